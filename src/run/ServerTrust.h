#pragma once
// Trust in a TLS server's certificate, settled once per upload run or rename before anything
// else connects: the stored fingerprint where there is one (it alone decides), else the
// authorities, then the user. Without a window: the question itself is the caller's.
#include <functional>
#include <string>

#include "run/HostKeyTrust.h"
#include "session/Session.h"

enum class CertAnswer { Once, Always, Cancel };
// Asks the user about a certificate nobody vouches for. Empty: nobody can be asked (headless).
using CertQuestionFn = std::function<CertAnswer(const platform::CertInfo&)>;

// Connects once with probe (host, security, stored fingerprint, time-out set by the caller) and
// settles trust. True: go on; accepted is the fingerprint the user trusted for this command
// (empty when the authorities or the stored fingerprint vouch). False: every message was shown
// and the command ends. storeAlways writes the fingerprint for "Always"; it raises on failure.
// warn gets the one warning line of a certificate the stored fingerprint vouches for although
// it has expired or names another host. Plain FTP needs nothing and returns true at once.
// refusal, when given, says why it returned false.
// Why SettleServerTrust returned false.
enum class TTrustRefusal { None, Tls, Connection, Cancelled };

bool SettleServerTrust(session::Session& probe, const CertQuestionFn& ask,
                       const std::function<void(const std::string&)>& storeAlways,
                       std::string& accepted,
                       const std::function<void(const std::string&)>& warn = {},
                       TTrustRefusal* refusal = nullptr);

// How an SFTP session judges its server's host key (session::Options::CheckHostKey).
using SessionHostKeyCheck =
    std::function<std::string(const std::string& type, const std::string& blob)>;

// A check for one connection of a command of its own (the rename command): the known_hosts files
// decide, else ask (empty: nobody can be asked). Refuses with the text a box or the headless run
// shows.
SessionHostKeyCheck AskingHostKeyCheck(const std::string& hostField, const HostKeyQuestionFn& ask);

// SFTP: connects probe once, settles the host key its server shows and closes before any login.
// True: pin holds the settled key for every session of the run, and warn got the note when Always
// could not be saved. False: the key was refused (a box said why) or the user cancelled, or the
// server could not be reached (a box said so); refusal says which.
bool SettleSshHostKey(session::Session& probe, const HostKeyQuestionFn& ask, HostKeyCheckFn& pin,
                      const std::function<void(const std::string&)>& warn = {},
                      TTrustRefusal* refusal = nullptr);

// The run's pin in the form a session takes.
SessionHostKeyCheck PinnedHostKeyCheck(HostKeyCheckFn pin);
