#pragma once
// Small helpers of the SSH tests: base64 as known_hosts lines and fingerprints write it, and a
// command's output (ssh-keygen, ssh-keyscan).
#include <openssl/evp.h>

#include <cstdio>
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

}  // namespace testsupport
