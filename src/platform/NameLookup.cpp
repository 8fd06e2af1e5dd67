/*
 * Runs one blocking getaddrinfo on a detached thread and signals its end through an eventfd. Start
 * gives that thread a share of the object, Run stores the outcome under the mutex, and Take hands
 * it to the caller, or answers EAI_AGAIN while the lookup still runs.
 */
#include "platform/NameLookup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace platform {

NameLookup::NameLookup(Token) : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (ready_.get() < 0)
        throw std::system_error(errno, std::generic_category());
}

NameLookup::~NameLookup() {
    // Still set only when no Take fetched the list.
    if (result_)
        ::freeaddrinfo(result_);
}

std::shared_ptr<NameLookup> NameLookup::Start(const std::string& host, const std::string& service,
                                              const addrinfo& hints) {
    auto job = std::make_shared<NameLookup>(Token{});
    // The thread holds the job too: whoever lets go last frees it.
    std::thread([job, host, service, hints] { job->Run(host, service, hints); }).detach();
    return job;
}

void NameLookup::Run(const std::string& host, const std::string& service, const addrinfo& hints) {
    addrinfo* found = nullptr;
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // Kept at once, before a later call on this thread can change errno.
    const int err = errno;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        gai_ = gai;
        err_ = err;
        result_ = gai == 0 ? found : nullptr;
    }
    // Written after the outcome is stored, so a caller woken by the eventfd finds done_ set.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(ready_.get(), &one, sizeof one);
}

int NameLookup::Take(AddrList& list, int& sysErr) {
    std::lock_guard lock(mutex_);
    if (!done_)
        return EAI_AGAIN;
    list.reset(result_);
    result_ = nullptr;
    sysErr = err_;
    return gai_;
}

}  // namespace platform
