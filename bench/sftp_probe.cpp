// Measures SFTP upload paths on one session, to choose the SSH library:
//   sftp_probe MODE HOST PORT USER KEYFILE LOCAL REMOTE
// MODE: libssh2 (libssh2_sftp_write with a large buffer), libssh (sync sftp_write), pipelined
// (our own SFTP packets on a non-blocking libssh2 channel, several files in flight),
// pipelined-libssh (the same packets on a non-blocking libssh channel). LOCAL is a
// file or a folder; REMOTE the name it gets, relative to the login folder. Prints one line:
// "MODE seconds=S bytes=B files=F cipher=C". Not part of the product.
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <libssh2.h>
#include <libssh2_sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace fs = std::filesystem;

namespace {

// Plan turns a local path into a Job, an ordered list of remote folders and files, and main times
// one upload of it. Two modes go through a library's own SFTP calls, one file after another. The
// other two hand the Job to Pipeline, which builds SFTP packets itself and moves them through a
// ChannelIo, so the same packet logic runs over either library. The timed span starts after
// planning and covers connecting, login, transfer and teardown. Failures travel as exceptions to
// main, which prints them and returns 1.
struct Job {
    std::vector<std::string> folders;                     // remote, parents first
    std::vector<std::pair<fs::path, std::string>> files;  // local, remote
    long long bytes = 0;
};

// A regular file becomes a single entry that takes the remote name as it stands, with no folder to
// create. Any other path is walked as a folder, and the walk throws if it cannot be opened.
Job Plan(const fs::path& local, const std::string& remote) {
    Job job;
    if (fs::is_regular_file(local)) {
        job.files.emplace_back(local, remote);
        job.bytes = static_cast<long long>(fs::file_size(local));
        return job;
    }
    // The root comes first because the folders found below are created inside it.
    job.folders.push_back(remote);
    std::vector<fs::directory_entry> entries(fs::recursive_directory_iterator(local), {});
    // Paths compare element by element and a prefix sorts first, so "a" comes before "a/b" and
    // "a/b" before "a/b/c". The uploads create folders in this order, and it also makes the order
    // the same from run to run.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& e : entries) {
        // With local "/d" and remote "up", the entry "/d/x/y.txt" becomes "up/x/y.txt".
        const std::string r = remote + "/" + fs::relative(e.path(), local).string();
        if (e.is_directory()) {
            job.folders.push_back(r);
        } else if (e.is_regular_file()) {
            job.files.emplace_back(e.path(), r);
            job.bytes += static_cast<long long>(e.file_size());
        }
    }
    return job;
}

// Holds the whole file in memory. Pipeline keeps that copy until the file's CLOSE is answered, so
// memory use grows with the size of the files open together.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

platform::UniqueFd Connect(const std::string& host, int port) {
    addrinfo hints{};
    // The address family stays unspecified, so the name may resolve to IPv4 or IPv6. The first
    // result is the one used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        throw std::runtime_error("cannot resolve " + host);
    // Frees the address list on every way out, including the throw below.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    platform::UniqueFd s(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(s.get(), res->ai_addr, res->ai_addrlen) != 0)
        throw std::runtime_error("cannot connect");
    // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
    // acknowledged. The libssh paths set the matching option, which keeps the comparison even.
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// --- libssh2 -------------------------------------------------------------------------------

struct Ssh2 {
    // Members are destroyed after the destructor body has run, so the disconnect message there
    // still finds this socket alive.
    platform::UniqueFd sock;
    LIBSSH2_SESSION* session = nullptr;
    std::string cipher;
    Ssh2(const std::string& host, int port, const std::string& user, const std::string& key) {
        sock = Connect(host, port);
        session = libssh2_session_init();
        // libssh2 takes milliseconds: blocking calls give up after 30 seconds, the same limit the
        // libssh paths set.
        libssh2_session_set_timeout(session, 30000);
        if (libssh2_session_handshake(session, sock.get()) != 0)
            throw std::runtime_error("libssh2 handshake failed");
        // CRYPT_CS is the client-to-server cipher, the direction the upload uses.
        cipher = libssh2_session_methods(session, LIBSSH2_METHOD_CRYPT_CS);
        // The public key is expected beside the private one, under the same name plus ".pub". No
        // passphrase is given.
        if (libssh2_userauth_publickey_fromfile(session, user.c_str(), (key + ".pub").c_str(),
                                                key.c_str(), nullptr) != 0)
            throw std::runtime_error("libssh2 key login failed");
    }
    ~Ssh2() {
        libssh2_session_disconnect(session, "done");
        libssh2_session_free(session);
    }
};

// Files go strictly one after another: open, writes, close. Only the writes within one file can
// overlap, so each small file pays for its own open and close round trips.
void UploadLibssh2(Ssh2& s, const Job& job) {
    LIBSSH2_SFTP* sftp = libssh2_sftp_init(s.session);
    if (!sftp)
        throw std::runtime_error("libssh2 sftp init failed");
    for (const auto& f : job.folders)
        libssh2_sftp_mkdir(sftp, f.c_str(), 0755);  // an existing folder is fine
    std::vector<char> buf(4 << 20);                 // large: libssh2 keeps this much in flight
    for (const auto& [local, remote] : job.files) {
        LIBSSH2_SFTP_HANDLE* h = libssh2_sftp_open(
            sftp, remote.c_str(), LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644);
        if (!h)
            throw std::runtime_error("libssh2 open failed: " + remote);
        std::ifstream in(local, std::ios::binary);
        // The last read comes up short and sets the fail state, which ends the loop, while gcount
        // still reports the bytes it got. A 5 MiB file gives 4194304 bytes, then 1048576. An empty
        // file gives 0, so it is created with nothing written.
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const size_t n = static_cast<size_t>(in.gcount());
            // A write may accept less than it was offered, so the loop goes on from the first byte
            // not yet taken.
            for (size_t sent = 0; sent < n;) {
                const ssize_t w = libssh2_sftp_write(h, buf.data() + sent, n - sent);
                if (w < 0)
                    throw std::runtime_error("libssh2 write failed");
                sent += static_cast<size_t>(w);
            }
        }
        if (libssh2_sftp_close_handle(h) != 0)
            throw std::runtime_error("libssh2 close failed");
    }
    libssh2_sftp_shutdown(sftp);
}

// --- libssh --------------------------------------------------------------------------------

void UploadLibssh(const std::string& host, int port, const std::string& user,
                  const std::string& key, const Job& job, std::string& cipher) {
    ssh_session s = ssh_new();
    // Disconnects and frees the session on every way out of the function, including the throws
    // below.
    std::unique_ptr<ssh_session_struct, void (*)(ssh_session)> guard(s, [](ssh_session x) {
        ssh_disconnect(x);
        ssh_free(x);
    });
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    // The option is read through a pointer to unsigned int, so the int port is converted into a
    // variable of that type first.
    const unsigned int p = static_cast<unsigned int>(port);
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    // libssh counts this option in seconds.
    const long timeout = 30;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    // Keeps the user's and the system's ssh configuration files from changing the settings of the
    // run.
    const int no = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // Without it, each small request waits out the peer's delayed acknowledgement.
    const int yes = 1;
    ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
    if (ssh_connect(s) != SSH_OK)
        throw std::runtime_error(std::string("libssh connect failed: ") + ssh_get_error(s));
    cipher = ssh_get_cipher_out(s);
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK)
        throw std::runtime_error("libssh cannot read the key");
    const int rc = ssh_userauth_publickey(s, nullptr, k);
    // Freed before the result is checked, so a refused login does not leak the key.
    ssh_key_free(k);
    if (rc != SSH_AUTH_SUCCESS)
        throw std::runtime_error("libssh key login failed");
    sftp_session sftp = sftp_new(s);
    if (!sftp || sftp_init(sftp) != SSH_OK)
        throw std::runtime_error("libssh sftp init failed");
    // The result is ignored so that a folder that already exists does not stop the run.
    for (const auto& f : job.folders)
        sftp_mkdir(sftp, f.c_str(), 0755);
    std::vector<char> buf(32768);  // sync: one request, one reply; a bigger one is capped
    for (const auto& [local, remote] : job.files) {
        sftp_file h = sftp_open(sftp, remote.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!h)
            throw std::runtime_error("libssh open failed: " + remote);
        std::ifstream in(local, std::ios::binary);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            const size_t n = static_cast<size_t>(in.gcount());
            for (size_t sent = 0; sent < n;) {
                const ssize_t w = sftp_write(h, buf.data() + sent, n - sent);
                if (w < 0)
                    throw std::runtime_error("libssh write failed");
                sent += static_cast<size_t>(w);
            }
        }
        if (sftp_close(h) != SSH_OK)
            throw std::runtime_error("libssh close failed");
    }
    // The SFTP session belongs to the SSH session, so it has to go before the guard frees that
    // one.
    sftp_free(sftp);
}

// --- our own SFTP packets on a libssh2 channel ----------------------------------------------

enum : uint8_t {
    // SFTP message type numbers. The server answers INIT with VERSION, OPEN with HANDLE, or with
    // STATUS on refusal, and WRITE, CLOSE and MKDIR with STATUS.
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kWrite = 6,
    kMkdir = 14,
    kStatus = 101,
    kHandle = 102,
};

// Appends the highest byte first, as SFTP requires: 32773 is 0x8005 and becomes 00 00 80 05.
void PutU32(std::string& b, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b += static_cast<char>(v >> shift & 0xff);
}
void PutU64(std::string& b, uint64_t v) {
    PutU32(b, static_cast<uint32_t>(v >> 32));
    PutU32(b, static_cast<uint32_t>(v));
}
// An SFTP string is a 32-bit length followed by raw bytes with no terminator, so it also carries
// binary handles and file data.
void PutStr(std::string& b, std::string_view s) {
    PutU32(b, static_cast<uint32_t>(s.size()));
    b += s;
}
// The caller must make sure that four bytes exist from at onwards. The cast to unsigned char
// matters where char is signed: a byte of 0x80 or more would otherwise extend its sign and
// overwrite the higher bytes.
uint32_t GetU32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

// The channel the pipeline speaks through: non-blocking reads and writes (0: nothing moved
// now) and a bounded wait on the socket.
class ChannelIo {
public:
    virtual ~ChannelIo() = default;
    // May take fewer than n bytes; the caller keeps the rest and offers it again. Failures are
    // thrown, not returned.
    virtual size_t Write(const char* data, size_t n) = 0;
    virtual size_t Read(char* buf, size_t n) = 0;
    virtual void Wait() = 0;
};

// Borrows the Ssh2 session and owns only the channel, so the session must outlive this object.
class Ssh2Io : public ChannelIo {
public:
    explicit Ssh2Io(Ssh2& s) : s_(s) {
        // Opening the channel and starting the subsystem need replies from the server. In blocking
        // mode each call finishes before it returns; the switch to non-blocking comes once the
        // channel is ready.
        libssh2_session_set_blocking(s_.session, 1);
        channel_ = libssh2_channel_open_session(s_.session);
        if (!channel_ || libssh2_channel_subsystem(channel_, "sftp") != 0)
            throw std::runtime_error("no sftp subsystem");
        libssh2_session_set_blocking(s_.session, 0);
    }
    ~Ssh2Io() override {
        // Blocking again, so that freeing the channel can complete its exchange with the server
        // instead of returning EAGAIN halfway. The session's own disconnect later runs in this
        // mode too.
        libssh2_session_set_blocking(s_.session, 1);
        libssh2_channel_free(channel_);
    }
    size_t Write(const char* data, size_t n) override {
        const ssize_t w = libssh2_channel_write(channel_, data, n);
        if (w == LIBSSH2_ERROR_EAGAIN)
            return 0;
        if (w < 0)
            throw std::runtime_error("channel write failed");
        return static_cast<size_t>(w);
    }
    size_t Read(char* buf, size_t n) override {
        const ssize_t r = libssh2_channel_read(channel_, buf, n);
        if (r == LIBSSH2_ERROR_EAGAIN)
            return 0;
        if (r < 0)
            throw std::runtime_error("channel read failed");
        return static_cast<size_t>(r);
    }
    void Wait() override {
        // libssh2 reports which direction stopped its last call. A read can be held up by output,
        // for instance during a key exchange, so the direction is asked for and not assumed.
        const int dir = libssh2_session_block_directions(s_.session);
        pollfd p{s_.sock.get(), 0, 0};
        if (dir & LIBSSH2_SESSION_BLOCK_INBOUND)
            p.events |= POLLIN;
        if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND)
            p.events |= POLLOUT;
        // With no direction reported, a reply from the server is the thing left to wait for. An
        // empty event mask would sleep through its arrival.
        if (!p.events)
            p.events = POLLIN;
        ::poll(&p, 1, 1000);
    }

private:
    Ssh2& s_;
    LIBSSH2_CHANNEL* channel_ = nullptr;
};

// libssh: ssh_channel_write queues into the session's output buffer and flushes what the
// socket takes; reading handles the socket both ways, so the output drains there too.
class LibsshIo : public ChannelIo {
public:
    // Uses the same options and login steps as UploadLibssh, so the two libssh modes differ only
    // in how the SFTP traffic is produced.
    LibsshIo(const std::string& host, int port, const std::string& user, const std::string& key,
             std::string& cipher) {
        s_ = ssh_new();
        ssh_options_set(s_, SSH_OPTIONS_HOST, host.c_str());
        const unsigned int p = static_cast<unsigned int>(port);
        ssh_options_set(s_, SSH_OPTIONS_PORT, &p);
        ssh_options_set(s_, SSH_OPTIONS_USER, user.c_str());
        const long timeout = 30;
        ssh_options_set(s_, SSH_OPTIONS_TIMEOUT, &timeout);
        const int no = 0;
        ssh_options_set(s_, SSH_OPTIONS_PROCESS_CONFIG, &no);
        const int yes = 1;
        ssh_options_set(s_, SSH_OPTIONS_NODELAY, &yes);
        if (ssh_connect(s_) != SSH_OK)
            throw std::runtime_error(std::string("libssh connect failed: ") + ssh_get_error(s_));
        cipher = ssh_get_cipher_out(s_);
        ssh_key k = nullptr;
        if (ssh_pki_import_privkey_file(key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK)
            throw std::runtime_error("libssh cannot read the key");
        const int rc = ssh_userauth_publickey(s_, nullptr, k);
        ssh_key_free(k);
        if (rc != SSH_AUTH_SUCCESS)
            throw std::runtime_error("libssh key login failed");
        ch_ = ssh_channel_new(s_);
        if (!ch_ || ssh_channel_open_session(ch_) != SSH_OK ||
            ssh_channel_request_subsystem(ch_, "sftp") != SSH_OK)
            throw std::runtime_error("no sftp subsystem");
        // The session stays blocking up to here so that connecting, login and channel setup each
        // run to completion. The pipeline needs the opposite from now on.
        ssh_set_blocking(s_, 0);
    }
    ~LibsshIo() override {
        // The channel belongs to the session and is freed first.
        if (ch_)
            ssh_channel_free(ch_);
        ssh_disconnect(s_);
        ssh_free(s_);
    }
    size_t Write(const char* data, size_t n) override {
        // Offers at most 1048576 bytes a call, which also keeps the size within uint32_t. Pump
        // calls again for the rest.
        const int w =
            ssh_channel_write(ch_, data, static_cast<uint32_t>(std::min<size_t>(n, 1 << 20)));
        if (w < 0)
            throw std::runtime_error(std::string("channel write failed: ") + ssh_get_error(s_));
        return static_cast<size_t>(w);
    }
    size_t Read(char* buf, size_t n) override {
        const int r = ssh_channel_read_nonblocking(ch_, buf, static_cast<uint32_t>(n), 0);
        // Zero means nothing has come yet, but the end of the channel is an error: replies may
        // still be owed, and Run would wait for them forever.
        if (r == SSH_EOF || r < 0)
            throw std::runtime_error(std::string("channel read failed: ") + ssh_get_error(s_));
        return static_cast<size_t>(r);
    }
    void Wait() override {
        pollfd p{ssh_get_fd(s_), POLLIN, 0};
        // A socket is writable most of the time, so asking for POLLOUT without pending output
        // would make poll return at once and the pipeline spin.
        if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING)
            p.events |= POLLOUT;
        ::poll(&p, 1, 1000);
    }

private:
    ssh_session s_ = nullptr;
    ssh_channel ch_ = nullptr;
};

// Keeps up to maxFiles files open at once and maxBytes of writes unacknowledged: the next
// file's OPEN goes out while the previous ones' WRITEs and CLOSEs are still on the wire, so one
// round trip serves many small files, and a big file's writes fill the link.
class Pipeline {
public:
    Pipeline(ChannelIo& io, size_t maxFiles, size_t maxBytes)
        : io_(io), maxFiles_(maxFiles), maxBytes_(maxBytes) {}

    void Run(const Job& job) {
        std::string init;
        // Asks for protocol version 3. INIT has no request id, which is why the id counter is not
        // used here.
        PutU32(init, 3);
        Queue(kInit, init);
        // The protocol allows no other request until the server's VERSION has arrived.
        while (!versionSeen_)
            Pump();
        // Folders in order, all in flight: sshd handles one channel's requests in turn, so a
        // parent exists before its child's MKDIR is read.
        for (const auto& f : job.folders) {
            std::string b;
            const uint32_t id = next_++;
            PutU32(b, id);
            PutStr(b, f);
            PutU32(b, 4);  // attrs: permissions
            PutU32(b, 0755);
            Queue(kMkdir, b);
            // Registering after Queue is early enough: Queue only appends to out_, and replies are
            // handled only inside Pump.
            pending_[id] = {Reply::Mkdir, nullptr};
        }
        size_t nextFile = 0;
        // Ends when every file has been started and closed, every reply has come and nothing is
        // left to send. A job with folders only still waits here for its MKDIR replies.
        while (nextFile < job.files.size() || !open_.empty() || !pending_.empty() ||
               !out_.empty()) {
            while (nextFile < job.files.size() && open_.size() < maxFiles_ && unacked_ < maxBytes_)
                StartFile(job.files[nextFile++]);
            // Files whose OPEN is unanswered are skipped inside Feed. Elements leave open_ only in
            // Handle, which Pump calls, so this loop's iterators stay valid.
            for (auto& f : open_)
                Feed(*f);
            Pump();
        }
    }

private:
    // Lives on the heap behind a unique_ptr, so the raw pointers in pending_ stay good while open_
    // grows and shrinks.
    struct File {
        std::string remote;
        std::string data;
        // Empty until the OPEN is answered; Feed takes that as the sign that the file cannot be
        // written yet.
        std::string handle;
        // The next byte to queue, not the last one acknowledged.
        uint64_t offset = 0;
        // Set once the CLOSE is queued, so that later passes do not send a second one.
        bool closing = false;
        int writesOut = 0;
    };
    enum class Reply { Mkdir, Open, Write, Close };
    struct Pending {
        Reply kind;
        // Not owned, and null for Mkdir. The File stays in open_ until its CLOSE is answered.
        File* file;
        // Set for writes only: the amount to give back to the window when the reply arrives.
        size_t bytes = 0;
    };

    void StartFile(const std::pair<fs::path, std::string>& f) {
        auto file = std::make_unique<File>();
        file->remote = f.second;
        file->data = Slurp(f.first);
        std::string b;
        const uint32_t id = next_++;
        PutU32(b, id);
        PutStr(b, file->remote);
        PutU32(b, 0x02 | 0x08 | 0x10);  // WRITE | CREAT | TRUNC
        PutU32(b, 4);
        PutU32(b, 0644);
        Queue(kOpen, b);
        // The raw pointer has to be taken before the next line moves the unique_ptr away.
        pending_[id] = {Reply::Open, file.get()};
        open_.push_back(std::move(file));
    }

    // Writes of 32 KiB while the window allows, then the CLOSE right behind them: the server
    // handles them in order, so the close waits for no acknowledgement.
    void Feed(File& f) {
        if (f.handle.empty() || f.closing)
            return;
        // The window is shared by all open files and tested before each write, so the total can
        // pass maxBytes_ by less than one write. With 2097152 bytes allowed, 64 full writes close
        // it. A 100000-byte file takes three writes of 32768 and one of 1696.
        while (f.offset < f.data.size() && unacked_ < maxBytes_) {
            const size_t n = std::min<size_t>(32768, f.data.size() - f.offset);
            std::string b;
            const uint32_t id = next_++;
            PutU32(b, id);
            PutStr(b, f.handle);
            PutU64(b, f.offset);
            PutStr(b, std::string_view(f.data).substr(f.offset, n));
            Queue(kWrite, b);
            pending_[id] = {Reply::Write, &f, n};
            f.offset += n;
            unacked_ += n;
            ++f.writesOut;
        }
        // An empty file gets here without any write and is closed at once. If the window shut
        // first, offset is still short of the end and a later pass continues.
        if (f.offset == f.data.size()) {
            std::string b;
            const uint32_t id = next_++;
            PutU32(b, id);
            PutStr(b, f.handle);
            Queue(kClose, b);
            pending_[id] = {Reply::Close, &f};
            f.closing = true;
        }
    }

    // Frames a packet and appends it to out_; Pump does the sending. The length counts the type
    // byte and the body but not itself. MKDIR "up" has a body of 4+4+2+4+4 = 18 bytes, so the
    // length is 19 and the frame 23 bytes.
    void Queue(uint8_t type, const std::string& body) {
        if (std::getenv("SFTP_PROBE_DEBUG"))
            std::fprintf(stderr, "send type %d len %zu\n", type, body.size());
        PutU32(out_, static_cast<uint32_t>(body.size() + 1));
        out_ += static_cast<char>(type);
        out_ += body;
    }

    // Sends what it can, reads what has come, and waits on the socket (at most a second, so a
    // stop would be seen) only when neither moved.
    void Pump() {
        bool moved = false;
        while (!out_.empty()) {
            const size_t n = io_.Write(out_.data(), out_.size());
            if (n == 0)
                break;
            // Whatever the channel did not take stays at the front, so the byte order holds across
            // calls.
            out_.erase(0, n);
            moved = true;
        }
        char buf[65536];
        for (;;) {
            const size_t n = io_.Read(buf, sizeof buf);
            if (n == 0)
                break;
            in_.append(buf, n);
            moved = true;
        }
        size_t at = 0;
        // A read may end in the middle of a packet. With 6 bytes buffered and a length of 17, only
        // 2 of the 17 are there, so the loop stops and leaves them for a later Pump. Since at
        // never passes the size, the subtraction cannot wrap.
        while (in_.size() - at >= 4) {
            const uint32_t len = GetU32(in_, at);
            if (in_.size() - at - 4 < len)
                break;
            // The view points into in_, so in_ must not change during Handle. That is why consumed
            // packets are erased once, after the loop.
            Handle(std::string_view(in_).substr(at + 4, len));
            at += 4 + len;
        }
        in_.erase(0, at);
        if (!moved)
            io_.Wait();
    }

    void Handle(std::string_view pkt) {
        const auto type = static_cast<uint8_t>(pkt[0]);
        if (std::getenv("SFTP_PROBE_DEBUG"))
            std::fprintf(stderr, "reply type %d len %zu id %u\n", type, pkt.size(),
                         pkt.size() >= 5 ? GetU32(pkt, 1) : 0);
        // VERSION carries no request id, so it has to be dealt with before the lookup.
        if (type == kVersion) {
            versionSeen_ = true;
            return;
        }
        const uint32_t id = GetU32(pkt, 1);
        const auto it = pending_.find(id);
        if (it == pending_.end())
            throw std::runtime_error("reply to no request");
        // Copied because erasing the entry invalidates the iterator. Each request is thus matched
        // by one reply only.
        const Pending p = it->second;
        pending_.erase(it);
        // The status code follows the type byte and the 4-byte id, at offset 5; zero is success.
        const uint32_t status = type == kStatus ? GetU32(pkt, 5) : 0;
        switch (p.kind) {
            case Reply::Mkdir:
                break;  // an existing folder is fine
            case Reply::Open:
                // The server refuses an OPEN with a STATUS in place of a HANDLE.
                if (type != kHandle)
                    throw std::runtime_error("open refused: " + p.file->remote);
                // The handle's length is at offset 5 and its bytes start at 9. They are opaque and
                // are sent back unchanged in WRITE and CLOSE.
                p.file->handle = std::string(pkt.substr(9, GetU32(pkt, 5)));
                break;
            case Reply::Write:
                if (status != 0)
                    throw std::runtime_error("write refused: " + p.file->remote);
                // Reopens the window, so the next pass of Run can queue more data.
                unacked_ -= p.bytes;
                --p.file->writesOut;
                break;
            case Reply::Close:
                if (status != 0)
                    throw std::runtime_error("close refused: " + p.file->remote);
                for (auto f = open_.begin(); f != open_.end(); ++f)
                    if (f->get() == p.file) {
                        // Destroys the File with its data and frees a slot for the next one.
                        // Nothing may use p.file after this.
                        open_.erase(f);
                        break;
                    }
                break;
        }
    }

    ChannelIo& io_;
    size_t maxFiles_, maxBytes_;
    // out_ holds framed bytes the channel has not taken yet; in_ holds received bytes that do not
    // yet form a whole packet.
    std::string out_, in_;
    std::map<uint32_t, Pending> pending_;
    std::deque<std::unique_ptr<File>> open_;
    uint32_t next_ = 1;
    // Bytes of WRITE data queued but not yet acknowledged, summed over all files.
    size_t unacked_ = 0;
    bool versionSeen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: sftp_probe libssh2|libssh|pipelined|pipelined-libssh HOST PORT USER "
                     "KEYFILE LOCAL "
                     "REMOTE\n");
        return 2;
    }
    const std::string mode = argv[1], host = argv[2], user = argv[4], key = argv[5];
    const int port = std::atoi(argv[3]);
    try {
        const Job job = Plan(argv[6], argv[7]);
        const auto t0 = std::chrono::steady_clock::now();
        std::string cipher;
        if (mode == "libssh") {
            UploadLibssh(host, port, user, key, job, cipher);
        } else if (mode == "pipelined-libssh") {
            LibsshIo io(host, port, user, key, cipher);
            // 64 files and 2097152 bytes, the same limits as the libssh2 run below, so that the
            // two differ only in the channel.
            Pipeline(io, 64, 2 << 20).Run(job);
        } else {
            libssh2_init(0);
            Ssh2 s(host, port, user, key);
            cipher = s.cipher;
            if (mode == "libssh2")
                UploadLibssh2(s, job);
            else if (mode == "pipelined") {
                // Declared after s and so destroyed before it, as the channel needs its session.
                Ssh2Io io(s);
                Pipeline(io, 64, 2 << 20).Run(job);
            } else
                throw std::runtime_error("unknown mode " + mode);
        }
        // Read after the blocks above have closed their sessions, so disconnecting is part of the
        // time.
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%s seconds=%.3f bytes=%lld files=%zu cipher=%s\n", mode.c_str(), secs,
                    job.bytes, job.files.size(), cipher.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp_probe: %s\n", e.what());
        return 1;
    }
}
