// A user-space link between two TUN interfaces: every IP packet read from one is written to the
// other after a fixed delay, paced to a rate, with a bounded queue in front of the pacer (packets
// beyond it are dropped, as a router would). The kernels here have no netem, so this is how a
// wide-area round trip is made between two network namespaces.
//
//   netdelay --tun-a NAME --tun-b NAME [--delay-ms D] [--rate-mbit R] [--queue-kb Q]
//
// Creates both interfaces, prints "READY" on standard output once they exist (the caller then
// moves them into their namespaces and gives them addresses), and forwards until SIGTERM or
// SIGINT. On exit it prints what it moved in each direction to standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class Tun {
public:
    explicit Tun(const std::string& name) {
        fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
            Fail("open /dev/net/tun");
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (::ioctl(fd_, TUNSETIFF, &ifr) != 0)
            Fail("TUNSETIFF " + name);
    }
    ~Tun() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Tun(const Tun&) = delete;
    Tun& operator=(const Tun&) = delete;
    int fd() const { return fd_; }

private:
    [[noreturn]] static void Fail(const std::string& what) {
        std::fprintf(stderr, "netdelay: %s: %s\n", what.c_str(), std::strerror(errno));
        std::exit(1);
    }
    int fd_ = -1;
};

struct Packet {
    int64_t due;  // when it leaves the far end of the link
    std::vector<char> bytes;
};

// One direction of the link: a pacer that serialises packets at the rate, then the delay.
class Direction {
public:
    Direction(int64_t delayNs, double bitsPerNs, size_t queueLimit)
        : delayNs_(delayNs), bitsPerNs_(bitsPerNs), queueLimit_(queueLimit) {}

    void Arrive(int64_t now, const char* data, size_t size) {
        // Bytes still waiting for the pacer at this moment.
        const int64_t backlogNs = std::max<int64_t>(0, pacerFree_ - now);
        const size_t backlogBytes =
            bitsPerNs_ > 0 ? static_cast<size_t>(backlogNs * bitsPerNs_ / 8) : 0;
        if (backlogBytes + size > queueLimit_ && bitsPerNs_ > 0) {
            ++dropped_;
            return;
        }
        int64_t sent = std::max(now, pacerFree_);
        if (bitsPerNs_ > 0)
            sent += static_cast<int64_t>(static_cast<double>(size) * 8 / bitsPerNs_);
        pacerFree_ = sent;
        queue_.push_back({sent + delayNs_, std::vector<char>(data, data + size)});
        ++packets_;
        bytes_ += size;
    }

    // Writes every packet that is due; returns the time the next one is due, or -1.
    int64_t Deliver(int64_t now, int toFd) {
        while (!queue_.empty() && queue_.front().due <= now) {
            const auto& p = queue_.front().bytes;
            if (::write(toFd, p.data(), p.size()) < 0)
                ++dropped_;  // the far interface is down or full: lost, as on a wire
            queue_.pop_front();
        }
        return queue_.empty() ? -1 : queue_.front().due;
    }

    void Report(const char* name, double seconds) const {
        std::fprintf(
            stderr, "netdelay: %s: %llu packets, %llu bytes, %llu dropped, %.0f packets/s\n", name,
            static_cast<unsigned long long>(packets_), static_cast<unsigned long long>(bytes_),
            static_cast<unsigned long long>(dropped_),
            seconds > 0 ? static_cast<double>(packets_) / seconds : 0.0);
    }

private:
    int64_t delayNs_;
    double bitsPerNs_;  // 0: no rate limit
    size_t queueLimit_;
    int64_t pacerFree_ = 0;
    std::deque<Packet> queue_;
    uint64_t packets_ = 0, bytes_ = 0, dropped_ = 0;
};

// Reads every packet waiting on from into dir.
void Drain(int from, Direction& dir, std::vector<char>& buf) {
    for (int i = 0; i < 256; ++i) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n <= 0)
            return;
        dir.Arrive(NowNs(), buf.data(), static_cast<size_t>(n));
    }
}

int Usage() {
    std::fprintf(stderr,
                 "usage: netdelay --tun-a NAME --tun-b NAME [--delay-ms D] [--rate-mbit R] "
                 "[--queue-kb Q]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string nameA, nameB;
    double delayMs = 0, rateMbit = 0, queueKb = 1024;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const char* val = argv[i + 1];
        if (opt == "--tun-a")
            nameA = val;
        else if (opt == "--tun-b")
            nameB = val;
        else if (opt == "--delay-ms")
            delayMs = std::atof(val);
        else if (opt == "--rate-mbit")
            rateMbit = std::atof(val);
        else if (opt == "--queue-kb")
            queueKb = std::atof(val);
        else
            return Usage();
    }
    if (nameA.empty() || nameB.empty() || argc % 2 == 0)
        return Usage();

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    Tun a(nameA), b(nameB);
    const auto delayNs = static_cast<int64_t>(delayMs * 1e6);
    const double bitsPerNs = rateMbit * 1e6 / 1e9;
    const auto queueLimit = static_cast<size_t>(queueKb * 1024);
    Direction ab(delayNs, bitsPerNs, queueLimit), ba(delayNs, bitsPerNs, queueLimit);
    std::printf("READY\n");
    std::fflush(stdout);

    std::vector<char> buf(65536);
    const int64_t start = NowNs();
    while (!g_stop) {
        const int64_t now = NowNs();
        const int64_t nextAb = ab.Deliver(now, b.fd());
        const int64_t nextBa = ba.Deliver(now, a.fd());
        int64_t next = -1;
        for (const int64_t t : {nextAb, nextBa})
            if (t >= 0 && (next < 0 || t < next))
                next = t;
        timespec wait{};
        timespec* waitPtr = nullptr;
        if (next >= 0) {
            const int64_t left = std::max<int64_t>(0, next - NowNs());
            wait.tv_sec = left / 1'000'000'000;
            wait.tv_nsec = left % 1'000'000'000;
            waitPtr = &wait;
        }
        pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
        if (::ppoll(fds, 2, waitPtr, nullptr) < 0 && errno != EINTR) {
            std::perror("netdelay: ppoll");
            return 1;
        }
        if (fds[0].revents & POLLIN)
            Drain(a.fd(), ab, buf);
        if (fds[1].revents & POLLIN)
            Drain(b.fd(), ba, buf);
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    ab.Report("a->b", seconds);
    ba.Report("b->a", seconds);
    return 0;
}
