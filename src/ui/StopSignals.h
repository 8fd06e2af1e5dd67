#pragma once
// SIGINT and SIGTERM as events: the handler only writes one byte to a pipe, whose read end an
// event loop watches. The handler resets itself, so a second signal ends the program at once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace stopsignals {
inline int gWriteFd = -1;

extern "C" inline void OnStopSignal(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gWriteFd, &byte, 1);
    errno = saved;
}
}  // namespace stopsignals

class StopSignals {
public:
    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("Cannot create the signal pipe");
        stopsignals::gWriteFd = fds_[1];
        struct sigaction sa = {};
        sa.sa_handler = stopsignals::OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_RESETHAND;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
    }
    ~StopSignals() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        stopsignals::gWriteFd = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int ReadFd() const { return fds_[0]; }
    void Drain() {
        char buf[16];
        while (::read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

private:
    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ = {};
    struct sigaction oldTerm_ = {};
};
