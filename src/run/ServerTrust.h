#pragma once
// Trust in a TLS server's certificate, settled once per upload run or rename before anything
// else connects: the stored fingerprint where there is one (it alone decides), else the
// authorities, then the user. Without a window: the question itself is the caller's.
#include <functional>
#include <string>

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
