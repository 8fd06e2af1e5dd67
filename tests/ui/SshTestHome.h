#pragma once
// For the tests that reach a real sshd from the program: a HOME of the test's own, so that no
// known_hosts file, key or agent of the machine counts, and the rule for a machine without sshd.
#include <QtGlobal>

#include <memory>
#include <string>

#include "SshServer.h"
#include "TestSupport.h"

namespace sshtest {

// True when sshd cannot run here (the test then skips); under CI that ends the test program.
inline bool NoSshd() {
    std::string why;
    if (testsupport::SshServer::Available(why))
        return false;
    if (testsupport::InCi())
        qFatal("sshd cannot run: %s", why.c_str());
    return true;
}

// Points HOME and XDG_CONFIG_HOME at a fresh folder and forgets any agent, for one test.
class OwnHome {
public:
    OwnHome() {
        qputenv("HOME", QByteArray::fromStdString(dir_.Str()));
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.Str() + "/.config"));
        qunsetenv("SSH_AUTH_SOCK");
    }
    const testsupport::TempDir& Dir() const { return dir_; }
    const std::filesystem::path& Path() const { return dir_.Path(); }
    std::string Str() const { return dir_.Str(); }

private:
    testsupport::TempDir dir_;
};

}  // namespace sshtest
