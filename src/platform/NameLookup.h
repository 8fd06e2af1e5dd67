#pragma once
// A host name lookup on a helper thread of its own. getaddrinfo cannot be interrupted: a name
// server that never answers holds it for as long as the resolver's own time-outs say. The caller
// waits on ReadyFd with its usual wake-up, so a stop or a time-out ends the wait at once; a
// result that comes after the caller gave up is simply dropped.
#include <netdb.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/UniqueFd.h"

namespace platform {

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

class NameLookup {
public:
    // Starts the lookup; raises std::system_error when no thread or event can be had.
    static std::shared_ptr<NameLookup> Start(const std::string& host, const std::string& service,
                                             const addrinfo& hints);
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Readable once the lookup has ended.
    int ReadyFd() const { return ready_.get(); }
    // After ReadyFd became readable: getaddrinfo's result code, errno for EAI_SYSTEM, and the
    // list (the caller owns it).
    int Take(AddrList& list, int& sysErr);

    // Only Start makes one (the lookup thread must share it from the start); make_shared needs
    // the constructor public, the token keeps it for Start.
    class Token {
        friend class NameLookup;
        Token() = default;
    };
    explicit NameLookup(Token);

private:
    void Run(const std::string& host, const std::string& service, const addrinfo& hints);

    std::mutex mutex_;
    bool done_ = false;
    int gai_ = 0;
    int err_ = 0;
    addrinfo* result_ = nullptr;
    UniqueFd ready_;
};

}  // namespace platform
