#include "Headless.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "HvCommon.h"
#include "HvIni.h"
#include "MessageBoxes.h"
#include "Skyhaul_MFm.h"

namespace headless {

namespace {

// Standard output gets the log lines; standard error the messages and, on a terminal, one
// progress line that is redrawn in place and cleared before anything else is written.
class Terminal {
public:
    Terminal()
        : progress_(::isatty(STDERR_FILENO) == 1), stdoutTty_(::isatty(STDOUT_FILENO) == 1) {}
    ~Terminal() { ClearProgress(); }

    bool ProgressEnabled() const { return progress_; }

    void Out(const std::string& line) {
        // Both streams may share the terminal.
        if (stdoutTty_)
            ClearProgress();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void Err(const std::string& text) {
        ClearProgress();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    void Progress(const std::string& text) {
        if (!progress_)
            return;
        std::fprintf(stderr, "\r%s\033[K", text.c_str());
        std::fflush(stderr);
        progressShown_ = true;
    }

    void ClearProgress() {
        if (!progressShown_)
            return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        progressShown_ = false;
    }

private:
    bool progress_;
    bool stdoutTty_;
    bool progressShown_ = false;
};

// A box's line breaks (CR LF, or a lone CR) as output lines.
std::string Lines(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The boxes of a run without a window: nobody is there to press a button.
class StderrBoxes final : public platform::MessageBoxes {
public:
    explicit StderrBoxes(Terminal& term) : term_(term) {}
    platform::BoxAnswer Show(platform::BoxKind kind, const std::string& text) override {
        switch (kind) {
            case platform::BoxKind::Information:
                // The summary reaches standard output through the log right after its box.
                if (text.rfind("Uploading of ", 0) != 0)
                    term_.Err("Information: " + Lines(text));
                return platform::BoxAnswer::Ok;
            case platform::BoxKind::Warning:
                term_.Err("Warning: " + Lines(text));
                return platform::BoxAnswer::Ok;
            case platform::BoxKind::Error:
                term_.Err("Error: " + Lines(text));
                return platform::BoxAnswer::Ok;
            case platform::BoxKind::Confirmation:
                // Only a stop asks, and only the program itself stops a headless run.
                return platform::BoxAnswer::Yes;
        }
        return platform::BoxAnswer::Ok;
    }

private:
    Terminal& term_;
};

// SIGINT and SIGTERM reach the event loop through a pipe; the handler only writes one byte.
// The handler resets itself, so a second signal ends the program at once.
int gSignalWriteFd = -1;

extern "C" void OnStopSignal(int sig) {
    const int saved = errno;
    const char byte = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(gSignalWriteFd, &byte, 1);
    errno = saved;
}

class StopSignals {
public:
    StopSignals() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("Cannot create the signal pipe");
        gSignalWriteFd = fds_[1];
        struct sigaction sa = {};
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_RESETHAND;
        ::sigaction(SIGINT, &sa, &oldInt_);
        ::sigaction(SIGTERM, &sa, &oldTerm_);
    }
    ~StopSignals() {
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        gSignalWriteFd = -1;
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

std::string Bytes(int64_t n) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = static_cast<double>(n);
    int u = 0;
    while (v >= 1024.0 && u < 4) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    else
        std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

class Run {
public:
    explicit Run(Terminal& term)
        : term_(term),
          window_(std::make_unique<TSkyhaul_MFm_>()),
          tick_(std::make_unique<QTimer>()) {}

    ~Run() {
        // The window's destruction waits for stopping workers and handles events meanwhile.
        // Nothing of this run may act on the window any more.
        destroying_ = true;
        tick_->stop();
        notifier_.reset();
        window_.reset();
    }

    int Exec(const std::string& config) {
        TSkyhaul_MFm_& w = *window_;
        // The window falls back to the default file; an unattended run must not upload with
        // settings nobody chose.
        if (!config.empty()) {
            const std::string problem = MissingConfig(config);
            if (!problem.empty()) {
                term_.Err("skyhaul: " + problem + "; nothing was uploaded.");
                return 1;
            }
        }
        w.SetCommandLineConfig(config);
        // Nobody can answer a question about a certificate: an untrusted one fails the run
        // start with the fingerprint and the key that would trust it.
        w.CertQuestion = nullptr;
        try {
            w.FormShow();
        } catch (const std::exception& e) {
            term_.Err(std::string("Error: ") + Lines(e.what()));
            return 1;
        }
        // Without the key the source folder is the root of the file system.
        if (!HasSourceFolderKey(w.IniFileName)) {
            term_.Err("skyhaul: no source folder is set in \"" +
                      THvPrivIniFile(w.IniFileName).FileName() + "\"; nothing was uploaded.");
            return 1;
        }
        // The window enables Upload only for an existing source folder.
        if (!w.Upload_BitBtn_->isEnabled()) {
            term_.Err("skyhaul: no existing source folder is set in \"" + w.IniFileName +
                      "\"; nothing was uploaded.");
            return 1;
        }
        // No run can reach an empty host; do not walk the source tree for nothing (the
        // built-in source folder is the root of the file system).
        if (Trim(w.Host_LEdit_->text().toStdString()).empty()) {
            term_.Err("skyhaul: no server host is set in \"" + w.IniFileName +
                      "\"; nothing was uploaded.");
            return 1;
        }

        QObject::connect(&w, &TSkyhaul_MFm_::logLineAppended, &w,
                         [this, &w](const QString&) { term_.Out(w.LogLines().back()); });
        // Posted checks run after the window's own handling; skip them once it is going.
        QObject::connect(&w, &TSkyhaul_MFm_::runFinished, &w, [this, &w](int, int, int) {
            finished_ = true;
            // Not a comparison with the count: files added or removed since are no
            // failure; a file given up or a folder left out is.
            status_ = w.RunComplete() ? 0 : 1;
            QCoreApplication::exit(status_);
        });
        // The log line names the file only; the same name may be in a hundred folders.
        QObject::connect(&w, &TSkyhaul_MFm_::fileGivenUp, &w, [this](const QString& path) {
            term_.Err("skyhaul: not uploaded, all attempts failed: " + path.toStdString());
        });
        // A run that stops without its summary never reaches runFinished.
        QObject::connect(&w, &TSkyhaul_MFm_::runStopped, &w, [this] {
            QTimer::singleShot(0, window_.get(), [this] {
                if (!destroying_ && !finished_ && !window_->Busy)
                    QCoreApplication::exit(1);
            });
        });

        signals_ = std::make_unique<StopSignals>();
        notifier_ = std::make_unique<QSocketNotifier>(signals_->ReadFd(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            signals_->Drain();
            StopRequested();
        });
        QObject::connect(tick_.get(), &QTimer::timeout, [this] { Tick(); });
        tick_->start(250);

        const bool started = w.StartUpload();
        int status = 1;
        if (!started) {
            // The count failed; its message is already on standard error.
            status = 1;
        } else if (finished_) {
            status = status_;
        } else if (!stopRequested_ && w.Busy) {
            TrackSizes();
            status = QCoreApplication::exec();
        }
        if (stopRequested_)
            status = 1;
        tick_->stop();
        term_.ClearProgress();
        Close();
        return status;
    }

private:
    // Why the configuration file named on the command line cannot be used; empty when it can.
    static std::string MissingConfig(const std::string& config) {
        std::string name = ChangeFileExtension(config, "ini");
        std::error_code ec;
        if (!name.empty() && name.front() != '/') {
            const auto abs = std::filesystem::absolute(name, ec);
            if (!ec)
                name = abs.string();
        }
        struct stat st = {};
        if (::stat(name.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT)
                return "the configuration file \"" + name + "\" does not exist";
            return "the configuration file \"" + name + "\" cannot be read: " + std::strerror(err);
        }
        if (!S_ISREG(st.st_mode))
            return "the configuration file \"" + name + "\" is not a regular file";
        return {};
    }

    static bool HasSourceFolderKey(const std::string& iniName) {
        // Two different defaults: only a missing key returns each of them.
        const THvPrivIniFile ini(iniName);
        return ini.ReadString("Directories", "Src_CfgDir_", "\x01") != "\x01" ||
               ini.ReadString("Directories", "Src_CfgDir_", "\x02") != "\x02";
    }

    // Closes the window as a user would: a busy run is stopped and the log file written.
    void Close() {
        if (closed_)
            return;
        closed_ = true;
        window_->close();
    }

    void StopRequested() {
        if (stopRequested_)
            return;
        stopRequested_ = true;
        term_.Err("skyhaul: stopping the upload.");
        Close();
        QCoreApplication::exit(1);
    }

    void Tick() {
        TSkyhaul_MFm_& w = *window_;
        if (stopRequested_)
            return;
        // A lost connection pauses the run until someone continues it; there is nobody here.
        if (w.Busy && w.Paused && !w.Walking()) {
            term_.Err("skyhaul: the connection to the server was lost; the upload is stopped.");
            stopRequested_ = true;
            Close();
            QCoreApplication::exit(1);
            return;
        }
        if (!term_.ProgressEnabled() || !w.Busy)
            return;
        const int done = w.UploadedCount + w.SkippedCount + w.FailedCount;
        std::string text =
            std::to_string(done) + " of " + std::to_string(w.FileCount) + " files done";
        if (!sizes_.empty() && w.Queue) {
            int64_t left = 0;
            for (int32_t i = 0; i < w.Queue->Count(); ++i) {
                const TFTP_Order& o = w.Queue->Orders(i);
                if (o.State == osDone)
                    continue;
                const auto it = sizes_.find(&o);
                if (it != sizes_.end())
                    left += it->second;
            }
            const int64_t doneBytes = std::max<int64_t>(0, sizedTotal_ - left);
            text += ", " + Bytes(doneBytes) + " of " + Bytes(sizedTotal_);
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sizedAt_).count();
            if (secs >= 1.0)
                text += ", " + Bytes(static_cast<int64_t>(doneBytes / secs)) + "/s";
        }
        term_.Progress(text);
    }

    // The size of every queued file, once after the walk, for the progress line's bytes.
    void TrackSizes() {
        TSkyhaul_MFm_& w = *window_;
        if (!term_.ProgressEnabled() || !w.Queue)
            return;
        for (int32_t i = 0; i < w.Queue->Count(); ++i) {
            const TFTP_Order& o = w.Queue->Orders(i);
            struct stat st = {};
            const std::string path =
                (o.LocalDir.empty() || o.LocalDir.back() != '/' ? o.LocalDir + '/' : o.LocalDir) +
                o.FileName;
            const int64_t size = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
            sizes_[&o] = size;
            sizedTotal_ += size;
        }
        sizedAt_ = std::chrono::steady_clock::now();
    }

    Terminal& term_;
    std::unique_ptr<TSkyhaul_MFm_> window_;
    std::unique_ptr<QTimer> tick_;
    std::unique_ptr<StopSignals> signals_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unordered_map<const TFTP_Order*, int64_t> sizes_;
    int64_t sizedTotal_ = 0;
    std::chrono::steady_clock::time_point sizedAt_{};
    bool finished_ = false;
    bool stopRequested_ = false;
    bool closed_ = false;
    bool destroying_ = false;
    int status_ = 1;
};

// Qt's own notes (a missing runtime folder, font fallbacks) are noise in a terminal run; its
// critical and fatal messages still show.
void QtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int RunUpload(int& argc, char** argv, const std::string& config) {
    // No display is needed: the window is never shown.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qInstallMessageHandler(QtMessages);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Skyhaul"));
    QApplication::setApplicationDisplayName(QStringLiteral("Skyhaul"));
    QApplication::setQuitOnLastWindowClosed(false);

    Terminal term;
    StderrBoxes boxes(term);
    platform::SetBoxes(&boxes);
    int status = 1;
    try {
        Run run(term);
        status = run.Exec(config);
    } catch (const std::exception& e) {
        term.Err(std::string("Error: ") + Lines(e.what()));
        status = 1;
    }
    platform::SetBoxes(nullptr);
    return status;
}

}  // namespace headless
