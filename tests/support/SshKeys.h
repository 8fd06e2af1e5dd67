#pragma once
// Small helpers of the SSH tests: base64 as known_hosts lines and fingerprints write it, a
// command's output (ssh-keygen, ssh-keyscan), and an ssh-agent of the test's own.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {

// With padding as in known_hosts lines; without, as OpenSSH prints a SHA256: fingerprint.
inline std::string Base64(const std::string& data, bool pad = true) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    if (!pad)
        while (!out.empty() && out.back() == '=')
            out.pop_back();
    return out;
}

inline std::string Base64Decode(const std::string& b64) {
    std::string out(b64.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    if (n < 0)
        throw std::runtime_error("bad base64 " + b64);
    out.resize(out.size() - (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0));
    return out;
}

// What the command printed on its standard output, and whether it ended with 0.
inline bool RunCommand(const std::string& cmd, std::string& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((cmd + " 2>/dev/null").c_str(), "r"), ::pclose);
    if (!p)
        return false;
    out.clear();
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;)
        out.append(buf, n);
    return ::pclose(p.release()) == 0;
}

// An ssh-agent of the test's own on a socket in folder, stopped by its process id. Add gives it a
// key; an encrypted key's passphrase comes from an askpass script, as ssh-add reads it without a
// terminal.
class SshAgent {
public:
    explicit SshAgent(const std::filesystem::path& folder)
        : folder_(folder), socket_((folder / "agent.sock").string()) {
        FILE* out = ::popen(("ssh-agent -s -a '" + socket_ + "'").c_str(), "r");
        if (!out)
            return;
        char line[512];
        while (std::fgets(line, sizeof line, out))
            if (const char* at = std::strstr(line, "SSH_AGENT_PID="))
                pid_ = std::atoi(at + std::strlen("SSH_AGENT_PID="));
        ::pclose(out);
    }
    ~SshAgent() {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }
    SshAgent(const SshAgent&) = delete;
    SshAgent& operator=(const SshAgent&) = delete;
    bool Running() const { return pid_ > 0; }
    const std::string& Socket() const { return socket_; }
    bool Add(const std::string& key, const std::string& passphrase = "") const {
        std::string env = "SSH_AUTH_SOCK='" + socket_ + "'";
        if (!passphrase.empty()) {
            const std::filesystem::path askpass = folder_ / "askpass.sh";
            std::ofstream(askpass) << "#!/bin/sh\necho '" << passphrase << "'\n";
            std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
            env += " SSH_ASKPASS='" + askpass.string() + "' SSH_ASKPASS_REQUIRE=force";
        }
        const std::string cmd = "env " + env + " ssh-add '" + key + "' </dev/null >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

private:
    std::filesystem::path folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace testsupport
