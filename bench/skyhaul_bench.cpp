// Measuring aids for bench/run.
//   sessions HOST SOURCE TOP THREADS passive|active [reuse]
//       uploads every file under SOURCE to TOP/<relative folder>/ with THREADS threads, each
//       file through the worker's own session (connect, login, folders, store, disconnect),
//       without window, queue or dispatch; prints the seconds the uploads took.
//   tcp FILE
//       sends FILE over a loopback TCP connection to a reader that discards it; prints the
//       seconds and the bytes per second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/FTP_ConnPool.h"
#include "engine/FTP_Thread.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs one of two measurements, picked by the first argument. Sessions lists the files under a
// folder, then lets its threads draw from that list through a shared counter, with a fresh
// TFTransfer_Thread for each file. Tcp pushes one file through a loopback connection to a reader
// thread that counts the bytes. Figures go to standard output only on success. The exit code is 2
// for wrong usage and 1 for a failed run.
struct Job {
    std::string localDir, name, remoteDir;
};

int Sessions(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: sessions HOST SOURCE TOP THREADS passive|active [reuse]\n");
        return 2;
    }
    const std::string host = argv[2];
    // Makes the path absolute and resolves its links; a missing folder throws here.
    const fs::path source = fs::canonical(argv[3]);
    std::string top = argv[4];
    const int threads = std::atoi(argv[5]);
    const bool passive = std::strcmp(argv[6], "passive") == 0;
    const bool reuse = argc > 7 && std::strcmp(argv[7], "reuse") == 0;
    // Folder names are appended directly to top, so it must end in a slash.
    if (top.empty() || top.back() != '/')
        top += '/';

    // The list is complete before the clock starts, so walking the folder is not timed.
    std::vector<Job> jobs;
    for (const auto& e : fs::recursive_directory_iterator(source)) {
        if (!e.is_regular_file())
            continue;
        const fs::path dir = e.path().parent_path();
        std::string rel = fs::relative(dir, source).string();
        std::string remote = top;
        // A file directly in SOURCE has the relative folder "." and goes to top itself. With TOP
        // "up", SOURCE/a/b.txt goes to "up/a/" and SOURCE/c.txt to "up/".
        if (rel != ".")
            remote += rel + "/";
        jobs.push_back({dir.string(), e.path().filename().string(), remote});
    }

    // Stays null without reuse; the workers are given it either way.
    std::shared_ptr<TFTP_ConnectionPool> pool;
    if (reuse) {
        pool = std::make_shared<TFTP_ConnectionPool>();
        pool->SetCapacity(threads);
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    std::atomic<bool> storAheadTaken{false};  // what the queue learns from its workers
    std::mutex errMutex;
    std::string firstError;
    const auto start = Clock::now();
    std::vector<std::thread> pool_threads;
    for (int t = 0; t < threads; ++t) {
        pool_threads.emplace_back([&] {
            // The atomic increment hands each index to one thread only, and a thread stops when it
            // draws one past the end.
            for (size_t i = next++; i < jobs.size(); i = next++) {
                std::string error;
                TFTransfer_Thread w(jobs[i].name, jobs[i].localDir, host, jobs[i].remoteDir, "", "",
                                    error, false, false);
                w.FTP.Passive = passive;
                // As a run of the program sets them.
                w.FTP.Overlap = passive || reuse;
                w.FTP.KeepForNext = reuse;
                // Passes on what earlier files found out. The flag only goes from false to true,
                // so threads may set it in any order.
                w.FTP.SetStoreAheadShown(storAheadTaken.load());
                w.Pool = pool;
                w.Execute();
                if (w.FTP.StoreAheadShown())
                    storAheadTaken = true;
                // Success needs both an exit code of 1 and an empty error text.
                if (w.ExitCode() != 1 || !error.empty()) {
                    ++failed;
                    std::lock_guard lock(errMutex);
                    // Keeps the first error that has a text; a failure without one leaves room for
                    // a later message.
                    if (firstError.empty())
                        firstError = error;
                }
            }
        });
    }
    // After the joins no worker is left, so firstError can be read without the lock.
    for (auto& t : pool_threads)
        t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Closing the pooled connections comes after the clock has been read and is not counted.
    if (pool)
        pool->CloseAll();
    if (failed > 0) {
        std::fprintf(stderr, "%d of %zu files failed: %s\n", failed.load(), jobs.size(),
                     firstError.c_str());
        return 1;
    }
    std::printf("%.4f\n", secs);
    return 0;
}

int Tcp(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tcp FILE\n");
        return 2;
    }
    const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file < 0 || ::fstat(file, &st) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port was left at 0, so the kernel picks a free one and getsockname writes it back into a
    // for the connect. Listening before the reader starts lets the connection queue even if accept
    // has not been reached.
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l, 1) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("listen");
        return 1;
    }
    std::atomic<long long> received{0};
    std::thread reader([&] {
        const int s = ::accept(l, nullptr, nullptr);
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
            // Zero arrives when the sender closes its end, which is what stops the reader.
            if (n <= 0)
                break;
            received += n;
        }
        ::close(s);
    });
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto start = Clock::now();
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        std::perror("connect");
        return 1;
    }
    off_t off = 0;
    // sendfile may send less than asked and moves off forward itself. A result of 0 before the
    // end, as when the file has shrunk, counts as a failure.
    while (off < st.st_size) {
        if (::sendfile(c, file, &off, st.st_size - off) <= 0) {
            std::perror("sendfile");
            return 1;
        }
    }
    ::close(c);
    // Waiting for the reader before taking the time makes the figure cover bytes received, not
    // just bytes handed to the kernel.
    reader.join();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(l);
    ::close(file);
    if (received != st.st_size)
        return 1;
    std::printf("%.4f %.0f\n", secs, static_cast<double>(st.st_size) / secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "sessions") == 0)
        return Sessions(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "tcp") == 0)
        return Tcp(argc, argv);
    std::fprintf(stderr, "usage: skyhaul_bench sessions|tcp ...\n");
    return 2;
}
