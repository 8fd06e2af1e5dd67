/*
 * Issues throwaway certificates with the openssl tool and runs two kinds of FTP servers that use
 * them, vsftpd and a Python one, for tests of FTP over TLS. VsftpdServer writes a configuration
 * for a port that was just free, spawns the daemon and polls it until it greets with a banner
 * unique to this fixture, trying other ports when that fails. TlsPyServer leaves the port to its
 * child and reads it back through SpawnServerChild(). Both keep their logs in a temp folder, from
 * which the command lists are parsed, and both end their child through StopChild().
 */
#include "TlsServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/UniqueFd.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Connects to the port and reads the server's greeting, over TLS from the first byte when
// implicitTls; the greeting line, empty when there was none within a few seconds.
std::string Greeting(int port, bool implicitTls) {
    platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0)
        return {};
    // Bounds each receive and send to 2 s, also those OpenSSL makes on this socket, so a silent
    // program on the port cannot hold up the polling in VsftpdServer::Start().
    const timeval bound{2, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return {};
    // Destroyed in reverse order: the TLS session first, then its context, then the socket they
    // use.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (implicitTls) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx)
            return {};
        // The certificate may be self-signed, and the greeting text is what tells the servers
        // apart, so it is not checked here.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl || SSL_set_fd(ssl.get(), s.get()) != 1 || SSL_connect(ssl.get()) != 1)
            return {};
    }
    std::string line;
    char c = 0;
    // Reads single bytes up to the line end. The 512 byte cap ends the loop when some other
    // program on the port sends data without one.
    while (line.size() < 512 && line.find("\r\n") == std::string::npos) {
        const long n = ssl ? SSL_read(ssl.get(), &c, 1) : ::recv(s.get(), &c, 1, 0);
        // A timeout, an error and a closed connection all count as no greeting; a partial line is
        // not returned.
        if (n != 1)
            return {};
        line += c;
    }
    if (ssl)
        SSL_shutdown(ssl.get());  // the session ends as a client's would
    return line.substr(0, line.find("\r\n"));
}

// SIGTERM first, then about 2 s of polling (200 times 10 ms), then SIGKILL. Each way out after the
// signal has reaped the child, so the caller must not use the pid again.
void StopChild(pid_t pid) {
    // kill with 0 or -1 would reach the process group or every process it may signal, so a pid
    // that was never set must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

bool InCi() {
    // The value has to be exactly "true"; an unset variable or "1" does not count.
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

TestCerts::TestCerts() {
    const std::string d = dir_.Str();
    // Makes the authority that Issue() signs with. -nodes leaves the key without a passphrase,
    // since nobody could type one: RunTool() gives the tool /dev/null as input.
    MustRunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out",
                 d + "/ca.pem", "-days", "3", "-subj", "/CN=Skyhaul Test Authority"});
}

std::string TestCerts::CaFile() const {
    return dir_.Str() + "/ca.pem";
}

TestCerts::Pair TestCerts::Issue(const std::string& name, const std::vector<std::string>& altNames,
                                 bool selfSigned) {
    // Shared by all TestCerts objects of the process, so each call gets file names of its own:
    // srv1.pem, srv2.pem and so on.
    static int serial = 0;
    const std::string base = dir_.Str() + "/srv" + std::to_string(++serial);
    std::string alt = "subjectAltName=";
    for (size_t i = 0; i < altNames.size(); ++i)
        alt += (i ? "," : "") + altNames[i];
    Pair p{base + ".pem", base + ".key"};
    // One command makes key and certificate here; the authority has no part in it, so trusting
    // CaFile() does not cover this certificate.
    if (selfSigned) {
        MustRunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.Key, "-out", p.Cert,
                     "-days", "3", "-subj", "/CN=" + name, "-addext", alt});
        return p;
    }
    // The alternative names go into a file for the signing step, because "openssl x509 -req" does
    // not take extensions over from the request by default.
    WriteFile(base + ".ext", alt + "\n");
    MustRunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.Key, "-out", base + ".csr",
                 "-subj", "/CN=" + name});
    // -CAcreateserial makes the authority's serial number file at the first signing, when there is
    // none yet.
    MustRunTool({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", CaFile(), "-CAkey",
                 dir_.Str() + "/ca.key", "-CAcreateserial", "-out", p.Cert, "-days", "3",
                 "-extfile", base + ".ext"});
    return p;
}

std::string TestCerts::Fingerprint(const std::string& certFile) {
    TempDir tmp;
    const std::string out = tmp.Str() + "/fp";
    if (RunTool({"openssl", "x509", "-in", certFile, "-noout", "-fingerprint", "-sha256"}, {},
                out) != 0)
        return {};
    std::string text = ReadFile(out);
    // openssl prints a label, '=' and the digest; the part after '=' is kept and the line end cut,
    // so "...Fingerprint=AB:CD" gives "AB:CD". An unreadable certificate gave an empty string
    // above.
    const size_t eq = text.find('=');
    text = eq == std::string::npos ? text : text.substr(eq + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The checks run in order and why names the first one that fails; it is left untouched when all
// pass.
bool VsftpdServer::Available(std::string& why) {
    if (::access("/usr/sbin/vsftpd", X_OK) != 0) {
        why = "vsftpd is not installed";
        return false;
    }
    if (::geteuid() != 0) {
        why = "vsftpd needs root";
        return false;
    }
    if (!::getpwnam("ftp")) {
        why = "there is no ftp user for anonymous logins";
        return false;
    }
    return true;
}

VsftpdServer::VsftpdServer(VsftpdOptions options) : options_(std::move(options)) {
    // Without a certificate from the caller the server gets a self-signed one for its loopback
    // address. Its files live in certs_, as long as this object.
    cert_ = options_.cert.Cert.empty()
                ? certs_.Issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}, true)
                : options_.cert;
    // vsftpd refuses anonymous logins into a root the ftp user may write to: uploads go to a
    // folder of their own.
    fs::permissions(root_.Path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directories(UploadDir());
    // The pointer leads to storage that a later getpwnam call may overwrite, so it is used right
    // away.
    const passwd* ftp = ::getpwnam("ftp");
    if (!ftp || ::chown(UploadDir().c_str(), ftp->pw_uid, ftp->pw_gid) != 0)
        throw std::runtime_error("cannot give the upload folder to the ftp user");
    fs::create_directories(work_.Path() / "empty");
    // The temp folder was made for its owner alone. With the execute right, other users can reach
    // a known path in it, such as the empty folder vsftpd uses as its chroot, but cannot list it.
    fs::permissions(work_.Path(),
                    fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // Caps the protocol version through OpenSSL's own configuration; Start() points the server at
    // this file with OPENSSL_CONF.
    if (options_.tls12Only)
        WriteFile(work_.Path() / "openssl.cnf",
                  "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
                  "[ssl_sect]\nsystem_default = system_default_sect\n"
                  "[system_default_sect]\nMaxProtocol = TLSv1.2\nCipherString = "
                  "DEFAULT:@SECLEVEL=2\n");
    // Each attempt picks a new port, since the old one may have been taken. A failed Start() has
    // already ended its child, so nothing is left running when this throws.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (Start(FreeLoopbackPort()))
            return;
    throw std::runtime_error("vsftpd did not start: " + Log());
}

bool VsftpdServer::Start(int port) {
    // Written anew for each attempt, because the port is part of it.
    const fs::path conf = work_.Path() / "vsftpd.conf";
    // This server's own greeting (its work folder's name is unique): a greeting from another
    // server that holds the port does not pass for this one's.
    const std::string banner = "Skyhaul test vsftpd " + work_.Path().filename().string();
    std::ostringstream c;
    // background=NO keeps vsftpd in the process that was spawned, so pid_ stays the server's and
    // waitpid notices when it ends.
    c << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port
      << "\nbackground=NO\nrun_as_launching_user=NO\nseccomp_sandbox=NO\n"
      << "secure_chroot_dir=" << (work_.Path() / "empty").string() << "\n"
      << "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nanon_root=" << root_.Str()
      << "\nwrite_enable=YES\nanon_upload_enable=YES\n"
      << "anon_mkdir_write_enable=YES\nanon_other_write_enable=YES\nanon_umask=022\n"
      << "pasv_enable=YES\nport_enable=YES\nconnect_from_port_20=NO\n"
      << "max_clients=0\nmax_per_ip=0\nidle_session_timeout=120\ndata_connection_timeout=60\n"
      << "anon_max_rate=" << options_.maxRate << "\n"
      << "use_localtime=" << (options_.localTime ? "YES" : "NO") << "\n"
      << "ftpd_banner=" << banner << "\n";
    // With TLS on, anonymous logins and their data connections must be encrypted, and a data
    // connection has to reuse the TLS session of its control connection; a client that opens a
    // fresh session is refused.
    if (options_.tls)
        c << "ssl_enable=YES\nrsa_cert_file=" << cert_.Cert
          << "\nrsa_private_key_file=" << cert_.Key
          << "\nssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
          << "require_ssl_reuse=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\n"
          << "force_anon_data_ssl=YES\nstrict_ssl_read_eof=YES\nssl_request_cert=NO\n"
          << "implicit_ssl=" << (options_.implicitTls ? "YES" : "NO") << "\n";
    else
        c << "ssl_enable=NO\n";
    // These settings produce the protocol lines that Commands() parses.
    c << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file="
      << (work_.Path() / "vsftpd.log").string() << "\n";
    WriteFile(conf, c.str());

    std::vector<std::string> env;
    // An inherited OPENSSL_CONF is dropped in every case, so the machine's setting cannot change
    // what the server offers. An inherited TZ goes only when the options bring their own, or there
    // would be two.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("OPENSSL_CONF=", 0) != 0 &&
            (options_.tz.empty() || std::string(*e).rfind("TZ=", 0) != 0))
            env.emplace_back(*e);
    if (!options_.tz.empty())
        env.push_back("TZ=" + options_.tz);
    if (options_.tls12Only)
        env.push_back("OPENSSL_CONF=" + (work_.Path() / "openssl.cnf").string());
    // Holds pointers into the strings of env, so env must not change after this.
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prog = "/usr/sbin/vsftpd", confArg = conf.string();
    char* argv[] = {prog.data(), confArg.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string errLog = (work_.Path() / "stderr.log").string();
    // Appending keeps the messages of earlier attempts, so the error raised after the last one
    // shows them all.
    posix_spawn_file_actions_addopen(&fa, 1, errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        throw std::runtime_error("cannot start vsftpd");
    // The port was free when it was picked, not necessarily when vsftpd binds it: another
    // program (a data connection's listener, another test's server) may have taken it, and then
    // vsftpd ends while a bare connect still succeeds, to that program. Ready only when this
    // vsftpd greets, over TLS where it speaks implicit TLS.
    bool ended = false;
    // The predicate holds in two cases, a matching greeting or the end of the child, so that a
    // server that gave up does not cost the full 20 s. ended tells them apart.
    const bool greeted = WaitFor(
        [&] {
            // This reaps the child. Its pid may belong to another process afterwards, so ended
            // also keeps StopChild() from signalling it below.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                ended = true;
                return true;
            }
            // 220 is FTP's reply code for a ready service. Another server's greeting lacks this
            // banner and counts as not ready.
            return Greeting(port, options_.implicitTls) == "220 " + banner;
        },
        std::chrono::seconds(20));
    if (greeted && !ended) {
        port_ = port;
        return true;
    }
    if (!ended)
        StopChild(pid_);
    // The destructor and the next attempt then find no child.
    pid_ = -1;
    return false;  // most likely the port was taken meanwhile
}

VsftpdServer::~VsftpdServer() {
    StopChild(pid_);
}

std::vector<std::string> VsftpdServer::Commands() const {
    // log_ftp_protocol lines: ... FTP command: Client "127.0.0.1", "STOR name"
    std::vector<std::string> out;
    const std::string mark = "FTP command: Client \"";
    // Lines of other kinds, such as replies and connects, lack the mark and are skipped.
    for (const auto& line : FileLines(work_.Path() / "vsftpd.log")) {
        const size_t at = line.find(mark);
        if (at == std::string::npos)
            continue;
        // The search starts behind the mark, so it finds the quote that closes the address and the
        // one that opens the command.
        const size_t open = line.find("\", \"", at + mark.size());
        if (open == std::string::npos || line.back() != '"')
            continue;
        // The separator is 4 characters long and one quote ends the line, hence 5 in all. If the
        // rest from open is ", "STOR a" with its quotes, that is 11 characters, and 11 - 5 leaves
        // the 6 of STOR a.
        out.push_back(line.substr(open + 4, line.size() - open - 5));
    }
    return out;
}

std::string VsftpdServer::Log() const {
    // A file that does not exist yet adds nothing, so this also works when vsftpd ended before it
    // opened its log.
    return ReadFile(work_.Path() / "stderr.log") + ReadFile(work_.Path() / "vsftpd.log");
}

TlsPyServer::TlsPyServer(TlsPyServerOptions options) : host_(options.host) {
    // The pair holds paths alone; the files of an issued certificate stay in certs_ while the
    // server runs.
    const TestCerts::Pair cert =
        options.cert.Cert.empty()
            ? certs_.Issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"}, true)
            : options.cert;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(SKYHAUL_TEST_SUPPORT_DIR) + "/tls_ftp_server.py",
                                     "--root",
                                     root_.Str(),
                                     "--cert",
                                     cert.Cert,
                                     "--key",
                                     cert.Key,
                                     "--log",
                                     (work_.Path() / "commands.log").string(),
                                     "--host",
                                     options.host};
    // Passed on as it stands; without a fault the option is left out.
    if (!options.fault.empty()) {
        args.push_back("--fault");
        args.push_back(options.fault);
    }
    port_ = SpawnServerChild(std::move(args), "TLS test server", pid_, stdinFd_);
}

TlsPyServer::~TlsPyServer() {
    // Closing its standard input already tells the child to end; StopChild() then signals and
    // reaps it.
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    StopChild(pid_);
}

std::vector<std::string> TlsPyServer::CommandsOnly() const {
    std::vector<std::string> out;
    for (const auto& line : FileLines(work_.Path() / "commands.log")) {
        // Drops the session number before the first space, as FtpServer::CommandsOnly() does; a
        // line without a space stays whole because npos + 1 is 0. Trailing spaces of commands
        // without an argument go too.
        std::string c = line.substr(line.find(' ') + 1);
        while (!c.empty() && c.back() == ' ')
            c.pop_back();
        out.push_back(c);
    }
    return out;
}

TestCerts::Pair ExpiredSelfSignedCert(const TempDir& dir, const std::string& name,
                                      const std::vector<std::string>& altNames) {
    // "openssl req -x509" only counts days from now; "openssl ca" takes any start and end.
    const fs::path d = dir.Path() / "expired";
    // "openssl ca" keeps a small database: an index of issued certificates, which may start empty
    // but must exist, and the next serial number in hex. The folder also takes its copies of new
    // certificates.
    fs::create_directories(d / "db");
    WriteFile(d / "db" / "index.txt", "");
    WriteFile(d / "db" / "serial", "01\n");
    // The policy asks for a common name and nothing else, which matches the subject of the request
    // below.
    WriteFile(d / "ca.cnf",
              "[ca]\ndefault_ca = d\n[d]\ndatabase = " + (d / "db" / "index.txt").string() +
                  "\nnew_certs_dir = " + (d / "db").string() +
                  "\nserial = " + (d / "db" / "serial").string() +
                  "\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                  "[p]\ncommonName = supplied\n");
    // Marks it as a server's certificate rather than an authority's, with the alternative names
    // joined by commas as in Issue().
    std::string alt = "basicConstraints=CA:FALSE\nsubjectAltName=";
    for (size_t i = 0; i < altNames.size(); ++i)
        alt += (i ? "," : "") + altNames[i];
    WriteFile(d / "ext.cnf", alt + "\n");
    // The files belong to dir, so the pair is usable as long as the caller keeps that folder.
    TestCerts::Pair p{(d / "cert.pem").string(), (d / "key.pem").string()};
    MustRunTool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", p.Key, "-out",
                 (d / "req.csr").string(), "-subj", "/CN=" + name});
    // -selfsign signs with the key that made the request, so issuer and subject are the same.
    // Start and end both lie in the past, a month apart, which makes the certificate expired from
    // the outset. -batch answers the tool's questions, which could not be answered from /dev/null,
    // and -notext leaves just the PEM block in the file.
    MustRunTool({"openssl", "ca", "-batch", "-config", (d / "ca.cnf").string(), "-selfsign",
                 "-keyfile", p.Key, "-in", (d / "req.csr").string(), "-out", p.Cert, "-startdate",
                 "20200101000000Z", "-enddate", "20200201000000Z", "-extfile",
                 (d / "ext.cnf").string(), "-notext"});
    return p;
}

}  // namespace testsupport
