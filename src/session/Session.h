#pragma once
// One connection to a server, with the operations an upload needs, whatever the protocol: the
// worker, the connection pool, the folder steps, the incremental logic, the trust decision and
// the rename command use only this. A protocol implements it in a folder of its own beside
// platform/ftp/, and protocols::NewSession makes it.
// Every operation runs in the calling thread; only Connected(), Abort() and RequestStop() may
// be called from another thread while an operation is blocked. Failures raise session::Error
// or one of its kinds (session/Error.h).
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TlsTrust.h"
#include "session/Confirmation.h"
#include "session/Error.h"
#include "session/Options.h"

namespace session {

class Session {
public:
    Session() = default;
    virtual ~Session() = default;  // closes what is open without sending anything
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Where to connect and how; the names below refer into it.
    session::Options Options;
    std::string& Host = Options.Host;
    std::string& UserName = Options.UserName;
    std::string& Password = Options.Password;
    bool& Passive = Options.Passive;
    int& ConnectTimeoutMs = Options.ConnectTimeoutMs;
    int& TimeoutSec = Options.TimeoutSec;
    session::Security& Security = Options.Security;
    std::string& CertFingerprint = Options.CertFingerprint;
    std::string& AcceptedFingerprint = Options.AcceptedFingerprint;
    bool& Overlap = Options.Overlap;
    bool& KeepForNext = Options.KeepForNext;
    bool& ConfirmLater = Options.ConfirmLater;

    // Called about every 250 ms in the calling thread while an operation waits.
    std::function<void()> Idle;
    // Called in the calling thread while Store sends its file, with the bytes the server has
    // acknowledged since the last call (not those only handed to our socket, which may hold
    // megabytes): at most every kSentReportMs, and once more when the server has confirmed
    // the store, so that the calls add up to the bytes this store sent.
    std::function<void(uint64_t bytes)> OnBytesSent;
    // Called when a store goes on behind offset bytes the server holds already.
    std::function<void(int64_t offset)> OnRestart;
    static constexpr int kSentReportMs = 100;
    // Called in Connect, in the calling thread, once the server has greeted us.
    std::function<void()> OnGreeting;
    // Called in Connect, in the calling thread, once the server has accepted the login.
    std::function<void()> OnLoggedIn;
    // Called in Store, in the calling thread, once the server has read the whole file and ended
    // the data connection before its final reply; only that reply is awaited then.
    std::function<void()> OnDataEnded;

    // Opens the connection, reads the greeting and logs in. Closes the connection before
    // raising on any failure. A stop and the time-out end every wait, the name lookup too.
    virtual void Connect() = 0;
    virtual bool Connected() const = 0;
    // TLS only: connects, starts TLS and judges the server's certificate, then closes without
    // logging in. Trusted is false when the caller has to ask the user; a certificate that no
    // longer matches the stored fingerprint raises CertError.
    virtual platform::CertInfo CheckCertificate() = 0;
    // What the server says it offers, one entry each, trimmed, in FTP's FEAT form
    // ("MLST type*;size*;", "MFMT", "REST STREAM"); empty when it tells nothing.
    virtual std::vector<std::string> Features() = 0;

    virtual void ChangeDir(const std::string& folder) = 0;
    virtual void MakeDir(const std::string& folder) = 0;
    // Makes the folder, then enters it whether it was made or there already; raises what the
    // refusal to enter it says.
    virtual void MakeAndChangeDir(const std::string& folder) = 0;
    // Enters folder without waiting for the server (with make, after asking for it to be made,
    // as MakeAndChangeDir does): the check goes out now and the next request's answer brings
    // its own, raising FolderMissing in its place where the folder is not there. False where
    // the protocol cannot (a server-side current folder, as FTP's): the caller enters it the
    // usual way.
    virtual bool EnterAhead(const std::string& folder, bool make) {
        (void)folder;
        (void)make;
        return false;
    }
    // The current server folder; raises when the server will not tell it.
    virtual std::string PrintDir() = 0;

    // Lists the current folder (command "MLSD" or "LIST" with arg; a protocol with a listing of
    // its own maps or ignores them) and hands the listing to onData piece by piece as it
    // arrives. When onData returns false the listing is broken off and ListingCut raised once
    // the connection is back in step; where that fails, the error is that of a lost
    // connection.
    virtual void ListTo(const std::string& command, const std::string& arg,
                        const std::function<bool(std::string_view chunk)>& onData) = 0;
    // The same, read whole.
    virtual std::string List(const std::string& command, const std::string& arg) = 0;

    // Sends exactly the bytes the local file held when it was opened. Refuses anything that is
    // not a regular file; fails when the file ends early or changes in any way (size,
    // modification or change time, or the path now names another file) while it is sent, as
    // the server's copy may then hold a mix of both. restartAt > 0: the server already holds
    // that many bytes of the file under remoteName; only the rest is sent. opened gets the
    // file's status as the store opened it.
    virtual void Store(const std::string& localPath, const std::string& remoteName,
                       int64_t restartAt = 0, struct stat* opened = nullptr) = 0;
    // With ConfirmLater: the last Store's confirmation when that Store returned before the
    // server had confirmed the file, else null. Taken once. Whoever drives the connection next
    // (any operation, ReusableNow, Settle) settles it; Disconnect and a lost connection fail it.
    virtual std::shared_ptr<StoreConfirmation> TakeUnconfirmed() { return nullptr; }
    // True while this connection carries a store of confirmation that waits for the server.
    virtual bool Carries(const StoreConfirmation& confirmation) const {
        (void)confirmation;
        return false;
    }
    // Waits until no store on this connection waits for its confirmation; raises what ends
    // the connection meanwhile.
    virtual void Settle() {}
    // Resumes behind the end of an existing local file where the server allows it.
    virtual void Retrieve(const std::string& remoteName, const std::string& localPath) = 0;
    // The file's size in bytes.
    virtual int64_t Size(const std::string& remoteName) = 0;
    // The file's modification time, seconds since the epoch (UTC), fractions dropped.
    virtual int64_t ModificationTime(const std::string& remoteName) = 0;
    // Sets the file's modification time (seconds since the epoch, UTC).
    virtual void SetModificationTime(const std::string& remoteName, int64_t utcSeconds) = 0;
    virtual void Rename(const std::string& from, const std::string& to) = 0;
    // The two halves of Rename, for a caller that must know which one the server refused.
    virtual void RenameFrom(const std::string& from) = 0;
    virtual void RenameTo(const std::string& to) = 0;
    virtual void Delete(const std::string& remoteName) = 0;

    // True when the logged-in connection can carry another command sequence: nothing running,
    // no stop or abort, nothing unread and nothing pending from the server.
    virtual bool ReusableNow() = 0;
    // Takes over the logged-in connection of other, which is left disconnected. Both belong to
    // the calling thread at that moment. An implementation refuses a session of another
    // protocol (std::invalid_argument).
    virtual void AdoptConnection(Session& other) = 0;
    // A new session of the same protocol, not connected, with this one's options and what this
    // one has shown of its server: what a parked connection moves into.
    virtual std::unique_ptr<Session> NewLike() const = 0;
    // The server's port when Host names none (it may depend on the options: FTP over implicit
    // TLS has its own).
    virtual uint16_t DefaultPort() const = 0;
    // Which protocol this session speaks, for what the log says of its server.
    virtual session::Protocol Kind() const { return session::Protocol::Ftp; }

    // Any thread: breaks off a running command or transfer; like RequestStop, a wait that
    // does not end by itself fails soon after.
    virtual void Abort() = 0;
    // Any thread: whatever the session waits for (connect, reply, data) fails within about half
    // a second unless it completes sooner. A stopped session stays stopped: use a new one.
    virtual void RequestStop() = 0;
    // Closes the connection without sending anything more.
    virtual void Disconnect() = 0;

    // What this connection has shown of its server, for the log, the tests and the run's next
    // connections. A protocol without such things keeps these defaults.
    // "TLSv1.3", "TLSv1.2"; empty without TLS.
    virtual std::string TlsVersion() const { return {}; }
    // Data connections over TLS so far, and how many of them resumed the control session.
    virtual int TlsDataConnections() const { return 0; }
    virtual int TlsResumedDataConnections() const { return 0; }
    // Commands may go out together on this connection now: MakeAndChangeDir then costs one
    // round trip.
    virtual bool SendsAhead() const { return false; }
    // Why this connection gave up sending commands ahead of their turn; empty when it did not.
    virtual const std::string& OverlapNotice() const {
        static const std::string none;
        return none;
    }
    // The server takes the store command before its data connection is open (FTP: STOR ahead
    // of the passive connection), as a store of the run has shown; a later connection of the
    // run is told so before its first store.
    virtual bool StoreAheadShown() const { return false; }
    virtual void SetStoreAheadShown(bool /*shown*/) {}
};

}  // namespace session
