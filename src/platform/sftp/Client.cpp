/*
 * Speaks version 3 of the SFTP protocol over an SshLink and offers it as a session with a current
 * folder, transfers, listings in MLSD form and FTP-like error codes. A request is built with the
 * Put helpers and queued by Send, which returns its id; Pump moves bytes both ways and files
 * replies under their ids in replies_, from where Await takes them. Replies nobody wants are
 * dropped through Forget, and those of stores that returned early are judged by SettleUnconfirmed
 * inside Pump. The current folder lives only on this side, so names are made absolute before they
 * are sent. Connect has to come first, and an error inside Pump closes the link and fails the
 * stores still waiting.
 */
#include "platform/sftp/Client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "common/HvCommon.h"
#include "platform/FileSnapshot.h"
#include "platform/TcpConnect.h"
#include "platform/UniqueFd.h"
#include "session/Error.h"

namespace platform {

namespace {

// These values go over the wire as the type byte of a packet, so they are fixed by the protocol
// and not free to renumber.
enum : uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kSetstat = 9,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kExtended = 200,
    kExtendedReply = 201,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
};

// Connect asks for version 3, whose own codes end at 8; 14 and 15 come from later versions and are
// understood in case a server sends them all the same.
enum : uint32_t {
    kOk = 0,
    kEof = 1,
    kNoSuchFile = 2,
    kPermissionDenied = 3,
    kFailure = 4,
    kBadMessage = 5,
    kNoConnection = 6,
    kConnectionLost = 7,
    kOpUnsupported = 8,
    kNoSpace = 14,
    kQuotaExceeded = 15,
};

// The flags say which fields follow in an attribute block. kAttrUidGid and kAttrTime each stand
// for two 32-bit numbers, the others for one field.
enum : uint32_t { kAttrSize = 1, kAttrUidGid = 2, kAttrPerms = 4, kAttrTime = 8 };
enum : uint32_t { kFxfRead = 1, kFxfWrite = 2, kFxfCreat = 8, kFxfTrunc = 0x10 };

// The upper bound for a packet's announced length, 263168 bytes. Without it a garbled length would
// make Pump gather input for a packet that never becomes complete.
constexpr size_t kMaxPacket = 256 * 1024 + 1024;

// The steady clock keeps the spacing of progress reports in Store right even when the system time
// is set.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes the highest byte first, as SFTP wants: 258 becomes the bytes 0, 0, 1, 2.
void PutU32(std::string& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b += static_cast<char>(v >> shift & 0xff);
}
void PutU64(std::string& b, uint64_t v) {
    PutU32(b, static_cast<uint32_t>(v >> 32));
    PutU32(b, static_cast<uint32_t>(v));
}
// A string is its length in four bytes and then its raw bytes, with no terminator: "ab" takes six
// bytes.
void PutStr(std::string& b, std::string_view s) {
    PutU32(b, static_cast<uint32_t>(s.size()));
    b += s;
}

// Reads a reply's fields; a reply too short for what it should hold is the server out of step.
class Reader {
public:
    explicit Reader(std::string_view b) : b_(b) {}
    uint32_t U32() {
        Need(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(b_[at_++]);
        return v;
    }
    uint64_t U64() {
        // The high half is read in a statement of its own because the order in which the operands
        // of | are evaluated is not fixed, and each U32 call moves at_.
        const uint64_t hi = U32();
        return hi << 32 | U32();
    }
    // The result points into the text the Reader was given, so a caller that outlives the packet
    // has to copy it, as OpenHandle does.
    std::string_view Str() {
        const uint32_t n = U32();
        Need(n);
        const std::string_view s = b_.substr(at_, n);
        at_ += n;
        return s;
    }
    bool AtEnd() const { return at_ >= b_.size(); }

private:
    // at_ never passes the end of b_, since each read checks here first; the subtraction therefore
    // cannot wrap. Comparing what is left with n also avoids adding a length sent by the server to
    // at_, which could overflow.
    void Need(size_t n) const {
        if (b_.size() - at_ < n)
            throw session::Error("The server sent a malformed SFTP reply.", 0, EPROTO);
    }
    std::string_view b_;
    size_t at_ = 0;
};

// v3 attributes: flags, then the fields they name.
template <class A>
A ReadAttrs(Reader& r) {
    // The fields have no lengths of their own, so even the unwanted ones must be read, in exactly
    // this order. In a folder listing the next entry's name begins where this block ends.
    A a;
    const uint32_t flags = r.U32();
    if (flags & kAttrSize) {
        a.HasSize = true;
        a.Size = r.U64();
    }
    if (flags & kAttrUidGid) {
        r.U32();
        r.U32();
    }
    if (flags & kAttrPerms) {
        a.HasPerms = true;
        a.Perms = r.U32();
    }
    if (flags & kAttrTime) {
        // The access time comes first and is passed over; the second number is the modification
        // time.
        r.U32();
        a.HasTime = true;
        a.Mtime = r.U32();
    }
    // The top bit announces a count of extra name and value pairs. They are skipped one by one so
    // that the reader stands behind the block; a count too large for the packet ends in Need's
    // error.
    if (flags & 0x80000000u) {
        const uint32_t n = r.U32();
        for (uint32_t i = 0; i < n; ++i) {
            r.Str();
            r.Str();
        }
    }
    return a;
}

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// A refused request as the error the rest of the program knows from FTP: 550 for a missing or
// forbidden file, 552 for a full disk or quota, the server's own text kept.
[[noreturn]] void FailStatus(const SftpClient::Packet& p, const std::string& what,
                             bool writing = false) {
    // The error code 0 marks a failure of the protocol or the connection, as opposed to an answer
    // about a file. JudgeFolderCheck relies on that difference.
    if (p.Type != kStatus)
        throw session::Error(what + ": the server sent an unexpected reply.", 0, EPROTO);
    Reader r(p.Body);
    const uint32_t status = r.U32();
    std::string text;
    // The text is optional here: a reply that ends after the number yields, for example, "status
    // 4" in its place.
    if (!r.AtEnd())
        text = std::string(r.Str());
    if (text.empty())
        text = "status " + std::to_string(status);
    const std::string message = what + ": " + text;
    const std::string lower = LowerAscii(text);
    switch (status) {
        case kNoConnection:
        case kConnectionLost:
            throw session::Error(message, 0, ECONNRESET);
        case kNoSpace:
        case kQuotaExceeded:
            throw session::Error(message, 552);
        case kOpUnsupported:
            throw session::Error(message, 502);
        case kBadMessage:
            throw session::Error(message, 501);
        case kFailure:
            // Some servers put the reason of a general failure only into the text. It is searched
            // in lower case, and only for writes, because 552 speaks of the server's space.
            if (writing && (lower.find("no space") != std::string::npos ||
                            lower.find("quota") != std::string::npos))
                throw session::Error(message, 552);
            throw session::Error(message, 550);
        default:
            throw session::Error(message, 550);
    }
}

// A reply of another type counts as a failure, so a test against kOk alone is enough for callers.
// FailStatus then looks at the type again and reports it as unexpected.
uint32_t StatusOf(const SftpClient::Packet& p) {
    return p.Type == kStatus ? Reader(p.Body).U32() : kFailure;
}

// Gives the 14 digits of an MLSD "modify" fact in UTC: 0 becomes "19700101000000".
std::string MlsdTime(int64_t utc) {
    int y, mo, d, h, mi, s;
    UtcFields(utc, y, mo, d, h, mi, s);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", y, mo, d, h, mi, s);
    return buf;
}

// "a/./b/../c" as "a/c"; keeps a leading "/".
std::string Normalize(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    // The bound includes the position just past the text, which only yields an empty last part:
    // "a/" gives "a" and "", and the empty one is dropped.
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        // A ".." takes away the name before it purely in the text, without asking the server about
        // links; at the root there is nothing to take and it vanishes.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    // Each part brings its own slash, so the result is absolute whatever came in: "/a/./b/../c"
    // gives "/a/c", and "/.." gives "/".
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

// The failure FailStatus raises, as a value.
std::exception_ptr StatusError(const SftpClient::Packet& p, const std::string& what, bool writing) {
    try {
        FailStatus(p, what, writing);
    } catch (...) {
        return std::current_exception();
    }
}

// From the reply to statvfs@openssh.com: a full disk when the server's disk has no room for
// left bytes; null when it has.
std::exception_ptr NoSpaceFrom(const SftpClient::Packet& vfs, const std::string& what,
                               uint64_t left) {
    if (vfs.Type != kExtendedReply)
        return nullptr;
    Reader r(vfs.Body);
    r.U64();  // f_bsize
    const uint64_t frsize = r.U64();
    r.U64();  // f_blocks
    r.U64();  // f_bfree
    const uint64_t avail = r.U64();
    // The free space is counted in fragments of frsize bytes: 10 available ones of 4096 make 40960
    // bytes, too few for 50000 left but enough for 30000. With left at 0 only a disk without any
    // available block counts as full.
    const uint64_t free = avail * frsize;
    if (avail != 0 && free >= left)
        return nullptr;
    return std::make_exception_ptr(
        session::Error(what + ": No space left on device (the server's disk has " +
                           std::to_string(free) + " bytes free).",
                       552));
}

}  // namespace

SftpClient::SftpClient() = default;

// Stores still waiting for their confirmation are failed on the way, so whoever holds one gets an
// outcome although the client is gone.
SftpClient::~SftpClient() {
    Disconnect();
}

void SftpClient::CloseLink(const std::exception_ptr& why) {
    connected_.store(false);
    link_.reset();
    out_.clear();
    in_.clear();
    replies_.clear();
    forgotten_.clear();
    folderCheck_ = 0;
    // The list is emptied before the first confirmation is failed, so Carries and Settle no longer
    // see these stores while the loop runs.
    std::vector<Unconfirmed> waiting = std::move(unconfirmed_);
    unconfirmed_.clear();
    // The server may or may not have taken these files: none of them counts as stored.
    for (Unconfirmed& u : waiting)
        u.Confirmation->Fail(
            why ? why
                : std::make_exception_ptr(session::Error(
                      "The connection closed before the server confirmed " + Quoted(u.Path) + ".",
                      0, ECONNABORTED)));
}

void SftpClient::Disconnect() {
    CloseLink();
}

void SftpClient::RequireConnected() const {
    if (!connected_.load() || !link_)
        throw session::Error("Not connected.", 0, ENOTCONN);
}

// Needs a cwd_ that is not empty, which Connect sets up. The test of its last character keeps a
// name in the root at "/x" and not "//x".
std::string SftpClient::Resolve(const std::string& name) const {
    if (!name.empty() && name.front() == '/')
        return name;
    if (name.empty())
        return cwd_;
    return cwd_.back() == '/' ? cwd_ + name : cwd_ + "/" + name;
}

// Only queues the request in out_; it leaves with the next MoveBytes. The length counts the type
// byte, the four id bytes and the rest, but not itself: a STAT of "/a" has 6 bytes after the id,
// so the length says 11 and 15 bytes are sent.
uint32_t SftpClient::Send(uint8_t type, std::string_view afterId) {
    const uint32_t id = nextId_++;
    PutU32(out_, static_cast<uint32_t>(afterId.size() + 5));
    out_ += static_cast<char>(type);
    PutU32(out_, id);
    out_ += afterId;
    return id;
}

bool SftpClient::MoveBytes() {
    bool moved = false;
    // Writing comes before reading, so a request queued just now is under way before its reply is
    // looked for. A count of 0 from Write or Read ends the loop for this call.
    while (!out_.empty()) {
        const size_t n = link_->Write(out_);
        if (n == 0)
            break;
        out_.erase(0, n);
        moved = true;
    }
    char buf[65536];
    for (;;) {
        const size_t n = link_->Read(buf, sizeof buf);
        if (n == 0)
            break;
        in_.append(buf, n);
        moved = true;
        waiter_.MarkProgress();
    }
    return moved;
}

// With wait set it blocks only when no byte moved, since bytes that did arrive may hold the very
// reply the caller is after. Callers therefore loop and look into replies_ again after each call.
void SftpClient::Pump(bool wait) {
    try {
        // A store that keeps sending never waits: the stop is looked at here too.
        waiter_.CheckStop();
        const bool moved = MoveBytes();
        size_t at = 0;
        while (in_.size() - at >= 4) {
            const uint32_t len = Reader(std::string_view(in_).substr(at, 4)).U32();
            // The smallest reply is a type byte and an id, 5 bytes. A length outside the range
            // means the stream can no longer be cut into packets, and the catch below gives the
            // link up.
            if (len < 5 || len > kMaxPacket)
                throw session::Error("The server sent a malformed SFTP packet.", 0, EPROTO);
            // An incomplete packet stays in in_, its length included, and is parsed afresh once
            // more bytes have come.
            if (in_.size() - at - 4 < len)
                break;
            const std::string_view pkt = std::string_view(in_).substr(at + 4, len);
            const uint32_t id = Reader(pkt.substr(1)).U32();
            // Erasing the id also ends its entry in forgotten_, which thus holds only ids whose
            // replies are still due. The body is copied because in_ is cut below.
            if (!forgotten_.erase(id))
                replies_[id] = Packet{static_cast<uint8_t>(pkt[0]), std::string(pkt.substr(5))};
            at += 4 + len;
        }
        in_.erase(0, at);
        if (!unconfirmed_.empty())
            SettleUnconfirmed();
        if (wait && !moved)
            link_->Wait();
    } catch (...) {
        // The link goes down with the real error, so the waiting stores fail with this cause and
        // not with the general text about a closed connection.
        CloseLink(std::current_exception());
        throw;
    }
}

// Takes each waiting store through its stages: the replies to its writes, the one to its CLOSE
// and, after an unexplained failure, one to a statvfs request. It never blocks; a store that lacks
// a reply stays in the list for the next Pump.
void SftpClient::SettleUnconfirmed() {
    const auto take = [&](uint32_t id) -> std::optional<Packet> {
        const auto it = replies_.find(id);
        if (it == replies_.end())
            return std::nullopt;
        Packet p = std::move(it->second);
        replies_.erase(it);
        return p;
    };
    for (auto u = unconfirmed_.begin(); u != unconfirmed_.end();) {
        for (auto w = u->Writes.begin(); w != u->Writes.end();) {
            std::optional<Packet> p = take(w->first);
            if (!p) {
                ++w;
                continue;
            }
            // Only the first refusal is kept, as later ones mostly follow from it. Left becomes
            // the sum over the writes not yet taken out, the refused one included: if three writes
            // of 100 bytes wait and the first succeeds and the second is refused, Left is 200.
            if (StatusOf(*p) != kOk && !u->Refusal) {
                u->Refusal = std::move(p);
                u->Left = 0;
                for (const auto& [id, n] : u->Writes)
                    u->Left += n;
            }
            w = u->Writes.erase(w);
        }
        if (u->CloseId != 0) {
            if (std::optional<Packet> p = take(u->CloseId)) {
                if (StatusOf(*p) != kOk && !u->Refusal)
                    u->Refusal = std::move(p);
                u->CloseId = 0;
            }
        }
        std::exception_ptr error;
        bool settled = false;
        // This stage is reached only after a refusal, so u->Refusal holds a value. If the disk has
        // room, or the server gave no figures, the refusal itself becomes the error.
        if (u->StatvfsId != 0) {
            if (std::optional<Packet> vfs = take(u->StatvfsId)) {
                error = NoSpaceFrom(*vfs, u->What, u->Left);
                if (!error)
                    error = StatusError(*u->Refusal, u->What, true);
                settled = true;
            }
        } else if (u->Writes.empty() && u->CloseId == 0) {
            if (!u->Refusal) {
                settled = true;
            } else if (StatusOf(*u->Refusal) == kFailure && statvfs_) {
                // OpenSSH says only "Failure" for a full disk: its statvfs tells.
                u->StatvfsId = SendStatvfs(u->Path);
            } else {
                error = StatusError(*u->Refusal, u->What, true);
                settled = true;
            }
        }
        if (!settled) {
            ++u;
            continue;
        }
        // Unreported lets the holder of the confirmation count the bytes that OnBytesSent was not
        // told of during Store.
        if (error)
            u->Confirmation->Fail(error);
        else
            u->Confirmation->Confirm(u->Unreported);
        u = unconfirmed_.erase(u);
    }
}

// Moving leaves the member null, so the confirmation of a store is handed out once; after a store
// that was confirmed before it returned, the result is null.
std::shared_ptr<session::StoreConfirmation> SftpClient::TakeUnconfirmed() {
    return std::move(lastUnconfirmed_);
}

// Compares addresses, not contents: the question is whether this very confirmation still waits on
// this connection, which may have been adopted from another client.
bool SftpClient::Carries(const session::StoreConfirmation& confirmation) const {
    for (const Unconfirmed& u : unconfirmed_)
        if (u.Confirmation.get() == &confirmation)
            return true;
    return false;
}

void SftpClient::Settle() {
    if (unconfirmed_.empty())
        return;
    RequireConnected();
    // Restarts the time-out, as the connection may have been idle since the store returned.
    waiter_.MarkProgress();
    while (!unconfirmed_.empty()) {
        Pump(true);
        RequireConnected();
    }
}

uint32_t SftpClient::SendStatvfs(const std::string& path) {
    std::string b;
    PutStr(b, "statvfs@openssh.com");
    PutStr(b, path);
    return Send(kExtended, b);
}

// Returns the reply to one request and takes it out of replies_; replies to others that arrive
// meanwhile stay there. An id given to Forget must not be awaited, because its reply is dropped
// and the loop would run until the time-out.
SftpClient::Packet SftpClient::Await(uint32_t id) {
    RequireConnected();
    // The time-out counts from the request: an idle connection was not a silent server.
    waiter_.MarkProgress();
    for (bool first = true;; first = false) {
        const auto it = replies_.find(id);
        // A folder entered ahead is judged before the answer that came behind its check.
        if (it != replies_.end() && (folderCheck_ == 0 || replies_.count(folderCheck_))) {
            Packet p = std::move(it->second);
            replies_.erase(it);
            if (folderCheck_ != 0)
                JudgeFolderCheck(p);
            return p;
        }
        // The first round sends the request without blocking; later rounds may wait.
        Pump(!first);
        RequireConnected();
    }
}

// Sends the check of a folder without waiting for it and already uses the folder as the current
// one, which saves a round trip. The next Await judges the check and raises FolderMissing if it
// failed. False means that nothing was sent and cwd_ is unchanged.
bool SftpClient::EnterAhead(const std::string& folder, bool make) {
    RequireConnected();
    if (folderCheck_ != 0)
        return false;  // one check at a time: the usual way
    const std::string path = Normalize(Resolve(folder));
    if (make) {
        // Refused when the folder is there already (another connection may just have made
        // it): the STAT behind it decides.
        std::string b;
        PutStr(b, path);
        PutU32(b, 0);
        Forget(Send(kMkdir, b));
    }
    folderCheck_ = SendStat(kStat, path);
    folderBefore_ = cwd_;
    cwd_ = path;
    return true;
}

// Await calls this only when the check's reply is in replies_, which is why the search result is
// used untested.
void SftpClient::JudgeFolderCheck(const Packet& answer) {
    const auto it = replies_.find(folderCheck_);
    const Packet check = std::move(it->second);
    replies_.erase(it);
    folderCheck_ = 0;
    // The old folder comes back first, so that each way out by an exception leaves cwd_ where it
    // was; only a confirmed folder sets it again.
    const std::string path = std::exchange(cwd_, folderBefore_);
    std::string why;
    if (check.Type == kAttrs) {
        Reader r(check.Body);
        const Attrs a = ReadAttrs<Attrs>(r);
        // A server that sends no permissions cannot show what the path is, so the path is accepted
        // as a folder.
        if (!a.HasPerms || S_ISDIR(a.Perms)) {
            cwd_ = path;
            return;
        }
        why = "not a folder";
    } else {
        try {
            FailStatus(check, "Cannot enter " + Quoted(path));
        } catch (const session::Error& e) {
            if (e.Code == 0)
                throw;  // not an answer about the folder
            why = e.what();
        }
    }
    // The request behind the check did nothing useful: a handle it opened is closed again.
    if (answer.Type == kHandle) {
        Reader r(answer.Body);
        CloseHandle(std::string(r.Str()));
    }
    // The text from FailStatus already starts with "Cannot enter", while "not a folder" does not;
    // the test keeps the words from appearing twice.
    throw session::FolderMissing(
        why.rfind("Cannot enter", 0) == 0 ? why : "Cannot enter " + Quoted(path) + ": " + why);
}

// The reply may be here already or still to come. Left in replies_ it would never be fetched, and
// ReusableNow would refuse the connection because of it.
void SftpClient::Forget(uint32_t id) {
    if (replies_.erase(id) == 0)
        forgotten_.insert(id);
}

void SftpClient::ExpectOk(uint32_t id, const std::string& what) {
    const Packet p = Await(id);
    if (StatusOf(p) != kOk)
        FailStatus(p, what);
}

std::string SftpClient::OpenHandle(uint32_t id, const std::string& what) {
    const Packet p = Await(id);
    if (p.Type != kHandle)
        FailStatus(p, what);
    Reader r(p.Body);
    return std::string(r.Str());
}

// Does not wait, and a refusal goes unnoticed. Store therefore sends its own CLOSE, whose result
// matters to it.
void SftpClient::CloseHandle(const std::string& handle) {
    std::string b;
    PutStr(b, handle);
    Forget(Send(kClose, b));
}

uint32_t SftpClient::SendStat(uint8_t type, const std::string& path) {
    std::string b;
    PutStr(b, path);
    return Send(type, b);
}

SftpClient::Attrs SftpClient::StatOf(uint32_t id, const std::string& what) {
    const Packet p = Await(id);
    if (p.Type != kAttrs)
        FailStatus(p, what);
    Reader r(p.Body);
    return ReadAttrs<Attrs>(r);
}

void SftpClient::Connect() {
    // Drops an earlier connection first, so buffers and ids of outstanding requests from it cannot
    // mix with the new one.
    Disconnect();
    std::string host;
    uint16_t port = 22;
    if (!SplitHostPort(Trim(Host), host, port, 22))
        throw session::Error("Invalid host name or port: \"" + Host + "\".");

    UniqueFd sock = ConnectTcp(waiter_, host, port, TimeoutSec, ConnectTimeoutMs);
    // Requests are small and often wait for an answer; without this option the kernel may hold one
    // back until earlier data is acknowledged.
    const int on = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    try {
        link_ = std::make_unique<SshLink>(waiter_);
        SshLogin login;
        login.User = UserName;
        login.Password = Password;
        login.KeyFile = Options.KeyFile;
        login.Passphrase = Options.KeyPassphrase;
        login.CheckHostKey = Options.CheckHostKey;
        login.OnKeyAccepted = OnGreeting;
        // release hands the socket over to the link, so sock no longer closes it.
        link_->Open(sock.release(), login);
        if (OnLoggedIn)
            OnLoggedIn();
        // Has to be set before the REALPATH request below, because Await refuses to work on a
        // client that is not connected.
        connected_.store(true);

        // INIT carries the version where a request has its id.
        std::string init;
        // The length 5 covers the type byte and the four bytes of the version, so nine bytes go
        // out in all.
        PutU32(init, 5);
        init += static_cast<char>(kInit);
        PutU32(init, 3);
        out_ += init;
        for (bool first = true;; first = false) {
            if (in_.size() >= 5) {
                const uint32_t len = Reader(std::string_view(in_).substr(0, 4)).U32();
                if (len > kMaxPacket || len < 5)
                    throw session::Error("The server's SFTP greeting is malformed.", 0, EPROTO);
                if (in_.size() >= 4 + len) {
                    if (in_[4] != static_cast<char>(kVersion))
                        throw session::Error("The server did not start SFTP.", 0, EPROTO);
                    // Starts behind the length and the type: first the version, then pairs of an
                    // extension's name and its data up to the end. The names decide whether Rename
                    // and the disk space query may use OpenSSH's extensions.
                    Reader r(std::string_view(in_).substr(5, len - 1));
                    r.U32();
                    while (!r.AtEnd()) {
                        const std::string_view name = r.Str();
                        r.Str();
                        posixRename_ = posixRename_ || name == "posix-rename@openssh.com";
                        statvfs_ = statvfs_ || name == "statvfs@openssh.com";
                    }
                    in_.erase(0, 4 + len);
                    break;
                }
            }
            // Only the version reply is due: read it raw, without the request parser.
            if (!MoveBytes() && !first)
                link_->Wait();
        }
        // Resolving "." gives the folder the server starts in. A NAME reply begins with a count,
        // and only the first name is used.
        std::string b;
        PutStr(b, ".");
        const Packet p = Await(Send(kRealpath, b));
        if (p.Type != kName)
            FailStatus(p, "Cannot learn the login folder");
        Reader r(p.Body);
        if (r.U32() < 1)
            throw session::Error("The server named no login folder.", 0, EPROTO);
        home_ = std::string(r.Str());
        // Resolve takes only names with a leading slash as absolute, so the folder gets one if the
        // server left it out.
        if (home_.empty() || home_.front() != '/')
            home_ = "/" + home_;
        cwd_ = home_;
    } catch (...) {
        CloseLink();
        throw;
    }
}

void SftpClient::ChangeDir(const std::string& folder) {
    RequireConnected();
    const std::string path = Normalize(Resolve(folder));
    // cwd_ changes only after this has succeeded, so a refused change leaves the current folder as
    // it was.
    const Attrs a = StatOf(SendStat(kStat, path), "Cannot enter " + Quoted(path));
    if (a.HasPerms && !S_ISDIR(a.Perms))
        throw session::Error("Cannot enter " + Quoted(path) + ": not a folder", 550);
    cwd_ = path;
}

void SftpClient::MakeDir(const std::string& folder) {
    RequireConnected();
    const std::string path = Resolve(folder);
    std::string b;
    PutStr(b, path);
    PutU32(b, 0);  // no attributes: the server's default mode
    ExpectOk(Send(kMkdir, b), "Cannot make " + Quoted(path));
}

// Works whether or not the folder exists: the MKDIR reply is ignored, and the STAT in ChangeDir
// decides. Both are sent before any waiting, so this costs one round trip.
void SftpClient::MakeAndChangeDir(const std::string& folder) {
    RequireConnected();
    const std::string path = Normalize(Resolve(folder));
    std::string b;
    PutStr(b, path);
    PutU32(b, 0);
    // The server handles one channel's requests in order: the STAT sees the new folder.
    Forget(Send(kMkdir, b));
    ChangeDir(path);
}

// Asks the server nothing. After EnterAhead this can be a folder whose check has not been judged
// yet.
std::string SftpClient::PrintDir() {
    RequireConnected();
    return cwd_;
}

// Lists the current folder whatever command and arg say. The entries are turned into MLSD lines
// and passed on batch by batch, one chunk for each READDIR reply.
void SftpClient::ListTo(const std::string& /*command*/, const std::string& /*arg*/,
                        const std::function<bool(std::string_view chunk)>& onData) {
    RequireConnected();
    std::string b;
    PutStr(b, cwd_);
    const std::string handle = OpenHandle(Send(kOpendir, b), "Cannot list " + Quoted(cwd_));
    std::string h;
    PutStr(h, handle);
    for (;;) {
        const Packet p = Await(Send(kReaddir, h));
        if (p.Type != kName) {
            // Closed before the end of the listing is told from a failure, as both need it.
            CloseHandle(handle);
            if (StatusOf(p) == kEof)
                return;
            FailStatus(p, "Cannot list " + Quoted(cwd_));
        }
        Reader r(p.Body);
        const uint32_t n = r.U32();
        std::string chunk;
        for (uint32_t i = 0; i < n; ++i) {
            const std::string name(r.Str());
            r.Str();  // the long name, for people
            const Attrs a = ReadAttrs<Attrs>(r);
            // A line break in a name would split one entry into two lines for whoever parses the
            // listing, so such names are left out.
            if (name == "." || name == ".." || name.find_first_of("\r\n") != std::string::npos)
                continue;
            // An entry without permissions is reported as a file. A file of 12 bytes comes out as
            // "type=file;size=12;modify=19700101000000; a.txt".
            const bool dir = a.HasPerms && S_ISDIR(a.Perms);
            const bool file = !a.HasPerms || S_ISREG(a.Perms);
            chunk += std::string("type=") + (dir ? "dir" : file ? "file" : "OS.unix=other") + ";";
            if (a.HasSize && !dir)
                chunk += "size=" + std::to_string(a.Size) + ";";
            if (a.HasTime)
                chunk += "modify=" + MlsdTime(a.Mtime) + ";";
            chunk += " " + name + "\r\n";
        }
        if (!chunk.empty() && !onData(chunk)) {
            CloseHandle(handle);
            throw session::ListingCut("The listing was broken off.");
        }
    }
}

std::string SftpClient::List(const std::string& command, const std::string& arg) {
    std::string all;
    ListTo(command, arg, [&](std::string_view chunk) {
        all += chunk;
        return true;
    });
    return all;
}

// Sends many writes without waiting for each, and collects their replies in between. It returns
// either with the server's confirmation or, with Options.ConfirmLater, once everything has been
// handed to the link; the outcome then comes through the confirmation that TakeUnconfirmed gives.
void SftpClient::Store(const std::string& localPath, const std::string& remoteName,
                       int64_t restartAt, struct stat* opened) {
    // Cleared before anything can fail, so TakeUnconfirmed cannot return an earlier store's
    // confirmation after this one.
    lastUnconfirmed_.reset();
    RequireConnected();
    UniqueFd file(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        throw session::Error("Cannot open \"" + localPath + "\": " + ErrnoText(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw session::Error("Cannot read \"" + localPath + "\": " + ErrnoText(errno));
    if (!S_ISREG(st.st_mode))
        throw session::Error("\"" + localPath + "\" is not a regular file.");
    if (opened)
        *opened = st;
    if (restartAt < 0 || restartAt > st.st_size)
        throw session::Error("Cannot resume \"" + localPath + "\" at " + std::to_string(restartAt) +
                             ": the file is shorter.");
    const std::string path = Resolve(remoteName);
    const std::string what = "Cannot store " + Quoted(path);
    waiter_.MarkProgress();

    std::string b;
    PutStr(b, path);
    // A resumed store must keep what the server already has, so only a start at 0 cuts the remote
    // file.
    PutU32(b, kFxfWrite | kFxfCreat | (restartAt > 0 ? 0u : uint32_t{kFxfTrunc}));
    PutU32(b, 0);
    const std::string handle = OpenHandle(Send(kOpen, b), what);
    if (restartAt > 0 && OnRestart)
        OnRestart(restartAt);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = static_cast<uint64_t>(restartAt);
    std::map<uint32_t, size_t> inFlight;
    size_t unacked = 0;
    uint64_t acked = 0, reported = 0;
    int64_t reportedAt = NowMs();
    std::string chunk(kWriteBytes, '\0');
    uint32_t closeId = 0;
    // Ends the store with whatever raise throws. Before that it disowns the replies still due and
    // closes the handle unless a CLOSE is already on its way, so the connection stays usable.
    // raise must throw, since the code behind the calls relies on not being reached.
    const auto fail = [&](auto&& raise) {
        for (const auto& [id, n] : inFlight)
            Forget(id);
        if (closeId)
            Forget(closeId);
        else
            CloseHandle(handle);
        raise();
    };
    for (;;) {
        bool sent = false;
        // Two limits hold the sender back, the number of writes and the bytes not yet
        // acknowledged. The bytes are tested before a block is added, so they can exceed
        // kInFlightBytes by less than one block.
        while (offset < size && inFlight.size() < kMaxWrites && unacked < kInFlightBytes) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(kWriteBytes, size - offset));
            // BeforeSend may shrink the block but not to nothing: an answer of 0 is raised to 1,
            // so the loop always advances.
            if (Options.BeforeSend)
                n = std::clamp<size_t>(Options.BeforeSend(n), 1, n);
            const ssize_t got = ::pread(file.get(), chunk.data(), n, static_cast<off_t>(offset));
            // Reading stops at the size seen at the start, so an end of file here means that the
            // file has become shorter since.
            if (got <= 0)
                fail([&] {
                    throw session::Error("\"" + localPath + "\" ended early or could not be read" +
                                         (got < 0 ? ": " + ErrnoText(errno) : "."));
                });
            // A short read is fine: only the bytes really read are sent, and the next block starts
            // right behind them.
            n = static_cast<size_t>(got);
            std::string w;
            PutStr(w, handle);
            PutU64(w, offset);
            PutStr(w, std::string_view(chunk).substr(0, n));
            inFlight[Send(kWrite, w)] = n;
            offset += n;
            unacked += n;
            sent = true;
        }
        // The CLOSE goes right behind the last WRITE: the server handles them in order, so it
        // costs no round trip of its own.
        if (offset == size && closeId == 0) {
            std::string c;
            PutStr(c, handle);
            closeId = Send(kClose, c);
            sent = true;
        }
        if (inFlight.empty() && replies_.count(closeId))
            break;
        // Everything is on its way: the confirmation comes with the next request's answer.
        if (Options.ConfirmLater && closeId != 0 && out_.empty())
            break;
        // After sending there may be room for more writes, so it does not block; it may wait only
        // when this round had nothing to send.
        Pump(!sent);
        if (!connected_.load())
            RequireConnected();
        for (auto it = inFlight.begin(); it != inFlight.end();) {
            const auto r = replies_.find(it->first);
            if (r == replies_.end()) {
                ++it;
                continue;
            }
            const Packet p = std::move(r->second);
            replies_.erase(r);
            const size_t n = it->second;
            // Taken out before the status is looked at: fail forgets what is left in inFlight, and
            // this reply has already been consumed.
            it = inFlight.erase(it);
            if (StatusOf(p) != kOk)
                fail([&] { FailWrite(p, what, path, size - acked); });
            unacked -= n;
            acked += n;
        }
        if (OnBytesSent && acked > reported && NowMs() - reportedAt >= kSentReportMs) {
            OnBytesSent(acked - reported);
            reported = acked;
            reportedAt = NowMs();
        }
    }
    // The server's copy is only right when the file held still while it was read; every read
    // is done by now.
    const FileSnapshot snap(st);
    const auto changed = [&] {
        return session::Error("\"" + localPath +
                              "\" changed while it was sent; the server's copy may be a mix.");
    };
    // Leaving the loop early does not mean that replies are missing. If all of them came in with
    // the last Pump, the store is finished below like one that waited.
    if (!replies_.count(closeId) || !inFlight.empty()) {
        if (!snap.HeldStill(file.get(), localPath))
            fail([&] { throw changed(); });
        Unconfirmed u;
        u.Confirmation = std::make_shared<session::StoreConfirmation>();
        u.Writes = std::move(inFlight);
        u.CloseId = closeId;
        // Covers all bytes of this store not passed to OnBytesSent, acknowledged or not: with a
        // size of 1000, a resume at 200 and 300 reported, 500 remain.
        u.Unreported = size - static_cast<uint64_t>(restartAt) - reported;
        u.What = what;
        u.Path = path;
        // The caller's copy and the one in unconfirmed_ share one object, through which
        // SettleUnconfirmed or CloseLink delivers the outcome.
        lastUnconfirmed_ = u.Confirmation;
        unconfirmed_.push_back(std::move(u));
        return;
    }
    // The reply is already in replies_. It counts as much as those to the writes, since a server
    // may report a failed write only when the file is closed.
    const Packet closed = Await(closeId);
    if (StatusOf(closed) != kOk)
        FailWrite(closed, what, path, 0);
    if (OnBytesSent && acked > reported)
        OnBytesSent(acked - reported);
    if (!snap.HeldStill(file.get(), localPath))
        throw changed();
}

// Appends to the local file and asks the server from its present size on, so an interrupted
// transfer goes on where it stopped: with 1000 bytes there, the first READ asks for offset 1000.
// It sends one READ at a time.
void SftpClient::Retrieve(const std::string& remoteName, const std::string& localPath) {
    RequireConnected();
    const std::string path = Resolve(remoteName);
    const std::string what = "Cannot retrieve " + Quoted(path);
    UniqueFd file(::open(localPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (file.get() < 0)
        throw session::Error("Cannot open \"" + localPath + "\": " + ErrnoText(errno));
    struct stat st {};
    ::fstat(file.get(), &st);
    std::string b;
    PutStr(b, path);
    PutU32(b, kFxfRead);
    PutU32(b, 0);
    const std::string handle = OpenHandle(Send(kOpen, b), what);
    uint64_t offset = static_cast<uint64_t>(st.st_size);
    for (;;) {
        std::string r;
        PutStr(r, handle);
        PutU64(r, offset);
        PutU32(r, kWriteBytes);
        const Packet p = Await(Send(kRead, r));
        if (p.Type != kData) {
            CloseHandle(handle);
            if (StatusOf(p) == kEof)
                return;
            FailStatus(p, what);
        }
        Reader rd(p.Body);
        const std::string_view data = rd.Str();
        if (::write(file.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            CloseHandle(handle);
            throw session::Error("Cannot write \"" + localPath + "\": " + ErrnoText(errno));
        }
        // Advances by what came, not by what was asked, because a server may answer a READ with
        // fewer bytes.
        offset += data.size();
    }
}

int64_t SftpClient::Size(const std::string& remoteName) {
    RequireConnected();
    const std::string path = Resolve(remoteName);
    const Attrs a = StatOf(SendStat(kStat, path), "Cannot read the size of " + Quoted(path));
    if (!a.HasSize)
        throw session::Error("The server tells no size of " + Quoted(path) + ".", 550);
    return static_cast<int64_t>(a.Size);
}

int64_t SftpClient::ModificationTime(const std::string& remoteName) {
    RequireConnected();
    const std::string path = Resolve(remoteName);
    const Attrs a = StatOf(SendStat(kStat, path), "Cannot read the time of " + Quoted(path));
    if (!a.HasTime)
        throw session::Error("The server tells no time of " + Quoted(path) + ".", 550);
    return a.Mtime;
}

void SftpClient::SetModificationTime(const std::string& remoteName, int64_t utcSeconds) {
    RequireConnected();
    const std::string path = Resolve(remoteName);
    std::string b;
    PutStr(b, path);
    // Version 3 has one flag for both times, so the access time is set along with the modification
    // time. Each has 32 bits, which utcSeconds has to fit.
    PutU32(b, kAttrTime);
    PutU32(b, static_cast<uint32_t>(utcSeconds));
    PutU32(b, static_cast<uint32_t>(utcSeconds));
    ExpectOk(Send(kSetstat, b), "Cannot set the time of " + Quoted(path));
}

// left is the number of bytes still to be stored, compared with the free space. The extra question
// is asked only for a plain failure and only if the server offers statvfs; otherwise the refusal
// is reported as it came.
void SftpClient::FailWrite(const Packet& p, const std::string& what, const std::string& path,
                           uint64_t left) {
    // SFTP version 3 has no status for a full disk: OpenSSH's server says only "Failure". Its
    // statvfs extension tells whether the disk is what refused, so that a full server stops the
    // run instead of every file trying all its attempts.
    if (StatusOf(p) == kFailure && statvfs_ && connected_.load())
        if (const std::exception_ptr full = NoSpaceFrom(Await(SendStatvfs(path)), what, left))
            std::rethrow_exception(full);
    FailStatus(p, what, true);
}

uint32_t SftpClient::SendPlainRename(const std::string& from, const std::string& to) {
    std::string b;
    PutStr(b, from);
    PutStr(b, to);
    return Send(kRename, b);
}

void SftpClient::Rename(const std::string& from, const std::string& to) {
    RequireConnected();
    const std::string src = Resolve(from), dst = Resolve(to);
    const std::string what = "Cannot rename " + Quoted(src) + " to " + Quoted(dst);
    if (posixRename_) {
        std::string b;
        PutStr(b, "posix-rename@openssh.com");
        PutStr(b, src);
        PutStr(b, dst);
        const Packet p = Await(Send(kExtended, b));
        if (StatusOf(p) == kOk)
            return;
        // Offered but refused: the plain request decides, and is used from now on when it works.
        const Packet plain = Await(SendPlainRename(src, dst));
        if (StatusOf(plain) != kOk)
            FailStatus(plain, what);
        // Reached only when the plain request succeeded where the extension was refused, so later
        // renames save the useless first round trip. If both fail, the extension stays in use.
        posixRename_ = false;
        return;
    }
    ExpectOk(SendPlainRename(src, dst), what);
}

void SftpClient::RenameFrom(const std::string& from) {
    RequireConnected();
    const std::string path = Resolve(from);
    // LSTAT looks at the name itself and does not follow a link, so a link whose target is gone
    // can still be renamed.
    StatOf(SendStat(kLstat, path), "Cannot rename " + Quoted(path));
    // Kept as an absolute path, so a change of folder before RenameTo does not alter what is
    // renamed.
    renameFrom_ = path;
}

void SftpClient::RenameTo(const std::string& to) {
    if (renameFrom_.empty())
        throw session::Error("Nothing to rename: no RenameFrom before.", 503);
    const std::string from = std::move(renameFrom_);
    // A string that was moved from has no certain content. Clearing it makes sure that a second
    // RenameTo is refused, also after a rename that failed.
    renameFrom_.clear();
    Rename(from, to);
}

void SftpClient::Delete(const std::string& remoteName) {
    RequireConnected();
    const std::string path = Resolve(remoteName);
    std::string b;
    PutStr(b, path);
    ExpectOk(Send(kRemove, b), "Cannot delete " + Quoted(path));
}

// Looks at what has arrived without blocking, which also brings out a link that fails on reading.
// A reply nobody fetched means that a request was left half done, so the connection is not offered
// for reuse.
bool SftpClient::ReusableNow() {
    if (!connected_.load() || !link_ || waiter_.StopRequested() || !out_.empty())
        return false;
    try {
        Pump(false);
    } catch (const std::exception&) {
        return false;
    }
    // A reply still coming in may be a waiting store's.
    return connected_.load() && replies_.empty() && (in_.empty() || !unconfirmed_.empty());
}

// Takes over the link with all state of its outstanding requests; renameFrom_, lastUnconfirmed_
// and the settings stay with the other client.
void SftpClient::AdoptConnection(session::Session& other) {
    auto* sftp = dynamic_cast<SftpClient*>(&other);
    if (!sftp)
        throw std::invalid_argument("An SFTP connection cannot take over another protocol's.");
    Disconnect();
    link_ = std::move(sftp->link_);
    // The link still waits through the other client's waiter, so it is given this client's, whose
    // time-out and stop requests apply from now on.
    if (link_)
        link_->SetWaiter(waiter_);
    out_ = std::move(sftp->out_);
    in_ = std::move(sftp->in_);
    replies_ = std::move(sftp->replies_);
    forgotten_ = std::move(sftp->forgotten_);
    unconfirmed_ = std::move(sftp->unconfirmed_);
    // Must be empty before the CloseLink below, which would otherwise touch stores that now belong
    // to this client.
    sftp->unconfirmed_.clear();
    folderCheck_ = std::exchange(sftp->folderCheck_, 0);
    folderBefore_ = sftp->folderBefore_;
    // Numbering goes on from the other client's, so new requests cannot get an id whose reply is
    // still due.
    nextId_ = sftp->nextId_;
    posixRename_ = sftp->posixRename_;
    statvfs_ = sftp->statvfs_;
    home_ = sftp->home_;
    cwd_ = sftp->cwd_;
    connected_.store(link_ && sftp->connected_.load());
    sftp->CloseLink();
}

// Copies only Options; the new client has no connection, and host and login have to be set before
// Connect.
std::unique_ptr<session::Session> SftpClient::NewLike() const {
    auto like = std::make_unique<SftpClient>();
    like->Options = Options;
    return like;
}

}  // namespace platform
