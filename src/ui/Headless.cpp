#include "ui/Headless.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "platform/MessageBoxes.h"
#include "run/UploadRun.h"
#include "session/Options.h"
#include "ui/QtPlatform.h"
#include "ui/RunOutput.h"
#include "ui/StopSignals.h"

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
    // --json and -q: no progress line.
    void NoProgress() { progress_ = false; }
    // Gets every message too (the --log-file keeps them).
    std::function<void(const std::string&)> ErrCopy;

    void Out(const std::string& line) {
        // Both streams may share the terminal.
        if (stdoutTty_)
            ClearProgress();
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void Err(const std::string& text) {
        if (ErrCopy)
            ErrCopy(text);
        ClearProgress();
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

    void Progress(const std::string& text) {
        if (!progress_)
            return;
        // A line as wide as the terminal would wrap, and each redraw leave a copy above. The
        // width is read at each redraw, so a resized window is followed at once; the last
        // column stays free, as some terminals wrap on it.
        std::string shown = text;
        winsize ws{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            shown = CutToColumns(text, ws.ws_col - 1);
        std::fprintf(stderr, "\r%s\033[K", shown.c_str());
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

// The exit status of an unattended run.
enum Exit : int {
    kAllDone = 0,
    kIncomplete = 1,  // some files failed or were left out
    kConfig = 3,      // missing or invalid settings file, no source, a root source
    kLogin = 4,
    kUnreachable = 5,  // the server cannot be reached until the deadline, or was lost
    kTls = 6,
    kSignal = 7,
    kBusy = 8,  // another run holds the target
    kFull = 9,  // the server has no space left
};

int ExitFor(TRunEnd cause, bool complete) {
    switch (cause) {
        case TRunEnd::None:
            return complete ? kAllDone : kIncomplete;
        case TRunEnd::Config:
            return kConfig;
        case TRunEnd::Login:
            return kLogin;
        case TRunEnd::Unreachable:
            return kUnreachable;
        case TRunEnd::Tls:
            return kTls;
        case TRunEnd::Signal:
            return kSignal;
        case TRunEnd::Busy:
            return kBusy;
        case TRunEnd::Full:
            return kFull;
    }
    return kIncomplete;
}

// The boxes of a run without a window: nobody is there to press a button.
class StderrBoxes final : public platform::MessageBoxes {
public:
    explicit StderrBoxes(Terminal& term) : term_(term) {}
    platform::BoxAnswer Show(platform::BoxKind kind, const std::string& text) override {
        switch (kind) {
            case platform::BoxKind::Information:
                term_.Err("Information: " + Lines(text));
                return platform::BoxAnswer::Ok;
            case platform::BoxKind::Warning:
                term_.Err("Warning: " + Lines(text));
                return platform::BoxAnswer::Ok;
            case platform::BoxKind::Error:
                // Some messages of the window say "Error: " themselves.
                term_.Err(text.rfind("Error: ", 0) == 0 ? Lines(text) : "Error: " + Lines(text));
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

// The run with its log on standard output. Its ends reach the event loop of RunUpload.
class Upload final : public TRunListener {
public:
    Upload(Terminal& term, TRunOutput& output)
        : term_(term), output_(output), run_(platform::QtMainThread(), *this) {}
    ~Upload() {
        // Workers that still end call back into this object while they are waited for.
        run_.Shutdown();
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    TUploadRun& Run() { return run_; }

    bool Finished = false;
    int FinishStatus = 1;
    // Set when this object goes: ends that arrive then change nothing.
    bool Destroying = false;

private:
    void LogLineAdded(const std::string& line) override {
        output_.LogLine(line, run_.LastLogKind());
    }
    void RunStarted() override {
        const TRunFields& f = run_.Fields();
        std::string target = TargetUrl(f.Security, Trim(f.User), Trim(f.Host), f.TopDir);
        // SFTP's URL names no security: the same URL behind its own scheme.
        if (f.Protocol == static_cast<int32_t>(session::Protocol::Sftp))
            target = "sftp://" + target.substr(target.find("://") + 3);
        output_.RunStarted(run_.SourceWalkDir(), target, run_.FileCount, run_.TotalSize);
    }
    void FileReported(TFileOutcome outcome, const TFileReport& file) override {
        output_.FileReported(outcome, file);
    }
    void WaitStarted(TRunWait wait, const std::string& detail, int64_t seconds) override {
        output_.WaitStarted(wait, detail, seconds);
    }
    void WaitEnded(TRunWait wait, const std::string& detail) override {
        output_.WaitEnded(wait, detail);
    }
    // The summary reaches standard output through the log right after this.
    void Summary(const std::string&) override {}
    void RunFinished() override {
        Finished = true;
        // Not a comparison with the count: files added or removed since are no failure; a
        // file given up or a folder left out is.
        FinishStatus = ExitFor(run_.EndCause, run_.RunComplete());
        QCoreApplication::exit(FinishStatus);
    }
    // The log line names the file only; the same name may be in a hundred folders.
    void FileGivenUp(const std::string& localPath) override {
        term_.Err("skyhaul: not uploaded, all attempts failed: " + ShownName(localPath));
    }
    // A run that stops without its summary never reaches RunFinished. Checked after the
    // run's own handling of the stop.
    void RunStopped() override {
        QTimer::singleShot(0, &context_, [this] {
            if (!Destroying && !Finished && !run_.Busy)
                QCoreApplication::exit(ExitFor(run_.EndCause, false));
        });
    }

    Terminal& term_;
    TRunOutput& output_;
    QObject context_;
    TUploadRun run_;
};

class Run {
public:
    Run(Terminal& term, TRunOutput& output)
        : term_(term),
          upload_(std::make_unique<Upload>(term, output)),
          tick_(std::make_unique<QTimer>()) {}

    ~Run() {
        // The run's end waits for stopping workers and handles events meanwhile. Nothing of
        // this object may act on it any more.
        upload_->Destroying = true;
        tick_->stop();
        notifier_.reset();
        upload_.reset();
    }

    // The run's figures as the summary has them; Started false when no run began.
    TRunTotals Totals() {
        TUploadRun& u = upload_->Run();
        TRunTotals t;
        t.Started = u.StartTime != TUploadRun::TClock::time_point{};
        t.Files = u.FileCount;
        t.Bytes = u.TotalSize;
        t.Uploaded = u.UploadedCount;
        t.Failed = u.FailedCount;
        t.Skipped = u.SkippedCount;
        t.DryRun = u.DryRun;
        t.DotNamesLeftOut = u.DotNamesLeftOut;
        t.PatternsLeftOut = u.PatternsLeftOut;
        if (t.Started)
            t.ElapsedSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(u.Now() - u.StartTime).count();
        return t;
    }

    int Exec(const TJobArgs& job) {
        TUploadRun& u = upload_->Run();
        const std::string& config = job.Config;
        // A URL is a job of its own: without a configuration file it reads none.
        const bool urlOnly = job.Url && config.empty();
        // Nobody can answer a question about a certificate: an untrusted one fails the run
        // start with the fingerprint and the key that would trust it.
        u.CertQuestion = nullptr;
        if (urlOnly && job.Source.empty()) {
            term_.Err(
                "skyhaul: a URL job needs its source folder: --source DIR; nothing was "
                "uploaded.");
            return kConfig;
        }
        if (!urlOnly) {
            const int status = LoadConfig(config);
            if (status != kAllDone)
                return status;
        } else {
            // The window's values for a configuration never saved.
            Skyhaul_MFm::Settings = TRunFields();
            u.ApplySettings();
        }
        if (job.HasJobOptions()) {
            const int status = ApplyJob(job);
            if (status != kAllDone)
                return status;
        }
        if (const int status = TakePassword(job); status != kAllDone)
            return status;
        // A missing key or an empty value (a save before any folder was chosen).
        if (job.Source.empty() && !HasSourceFolder(u.IniFileName)) {
            term_.Err("skyhaul: no source folder is set in \"" +
                      THvPrivIniFile(u.IniFileName).FileName() + "\"; nothing was uploaded.");
            return kConfig;
        }
        // Older versions saved the root of the file system as the default: an unattended run
        // would walk the whole system with it. The load leaves such a source empty.
        if (job.Source.empty() && u.Src_CfgDir_.StoredRootRefused) {
            term_.Err("skyhaul: the source folder set in \"" + u.IniFileName +
                      "\" is the root of the file system; nothing was uploaded. Choose the "
                      "folder to upload in the window and save the configuration.");
            return kConfig;
        }
        // The window enables Upload only for an existing source folder.
        if (!u.SourceFolderExists()) {
            term_.Err("skyhaul: no existing source folder is set in \"" + u.IniFileName +
                      "\"; nothing was uploaded.");
            return kConfig;
        }
        // No run can reach an empty host; do not walk the source tree for nothing.
        if (Trim(u.Fields().Host).empty()) {
            term_.Err("skyhaul: no server host is set in \"" + u.IniFileName +
                      "\"; nothing was uploaded.");
            return kConfig;
        }

        signals_ = std::make_unique<StopSignals>();
        notifier_ = std::make_unique<QSocketNotifier>(signals_->ReadFd(), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            signals_->Drain();
            StopRequested();
        });
        QObject::connect(tick_.get(), &QTimer::timeout, [this] { Tick(); });
        tick_->start(250);

        u.DryRun = job.DryRun;
        const bool started = u.StartUpload();
        int status = kIncomplete;
        if (!started) {
            // The count failed, or the start was refused; its message is on standard error.
            status = ExitFor(u.EndCause, false);
        } else if (upload_->Finished) {
            status = upload_->FinishStatus;
        } else if (!stopRequested_ && u.Busy) {
            status = QCoreApplication::exec();
        }
        if (stopRequested_)
            status = ExitFor(u.EndCause, false);
        tick_->stop();
        term_.ClearProgress();
        Close();
        return status;
    }

private:
    // Loads the configuration file as the window would, with the checks of a run nobody
    // watches; kAllDone when the run may go on.
    int LoadConfig(const std::string& config) {
        TUploadRun& u = upload_->Run();
        // The window falls back to the default file; an unattended run must not upload with
        // settings nobody chose.
        if (!config.empty()) {
            const std::string problem = MissingConfig(config);
            if (!problem.empty()) {
                term_.Err("skyhaul: " + problem + "; nothing was uploaded.");
                return kConfig;
            }
        }
        u.SetCommandLineConfig(config);
        try {
            u.OpenSettings();
        } catch (const std::exception& e) {
            term_.Err(std::string("Error: ") + Lines(e.what()));
            return kConfig;
        }
        // A value the file holds and the run cannot use was said on standard error; the
        // window would go on with its default, but nobody here chose that default.
        if (u.EndCause == TRunEnd::Config)
            return kConfig;
        // Without a CONFIG the default file is used, which may never have been saved.
        if (const std::string file = THvPrivIniFile(u.IniFileName).FileName();
            config.empty() && !std::filesystem::exists(file)) {
            term_.Err("skyhaul: the configuration file \"" + file +
                      "\" does not exist; nothing was uploaded. Save a configuration from the "
                      "window first, or name one: skyhaul --upload CONFIG");
            return kConfig;
        }
        return kAllDone;
    }

    // Puts the command line's values over the loaded ones, for this run only: nothing of the
    // run writes the settings file.
    int ApplyJob(const TJobArgs& job) {
        TUploadRun& u = upload_->Run();
        TSettings settings = Skyhaul_MFm::Settings;
        job.ApplyTo(settings);
        Skyhaul_MFm::Settings = settings;
        if (!job.Source.empty()) {
            std::error_code ec;
            std::string folder = std::filesystem::absolute(job.Source, ec).lexically_normal();
            if (ec || !std::filesystem::is_directory(folder, ec)) {
                term_.Err("skyhaul: the source folder \"" + job.Source +
                          "\" is not an existing folder; nothing was uploaded.");
                return kConfig;
            }
            if (std::filesystem::canonical(folder, ec) == "/") {
                term_.Err(
                    "skyhaul: the source folder is the root of the file system; nothing "
                    "was uploaded. Name the folder to upload.");
                return kConfig;
            }
            try {
                u.Src_CfgDir_.SetFolder(folder);
            } catch (const std::exception& e) {
                term_.Err("skyhaul: " + Lines(e.what()) + " Nothing was uploaded.");
                return kConfig;
            }
            u.Src_CfgDir_.StoredRootRefused = false;
        }
        u.ApplySettings();
        return kAllDone;
    }

    // The password of the run, first found: --password-file, SKYHAUL_PASSWORD, ~/.netrc, and
    // last the settings file's. The window reads none of these.
    int TakePassword(const TJobArgs& job) {
        TUploadRun& u = upload_->Run();
        TSettings settings = Skyhaul_MFm::Settings;
        std::string password;
        if (job.PasswordFile) {
            std::ifstream in(*job.PasswordFile, std::ios::binary);
            if (!in || !std::getline(in, password)) {
                term_.Err("skyhaul: the password file \"" + *job.PasswordFile +
                          "\" cannot be read; nothing was uploaded.");
                return kConfig;
            }
            if (!password.empty() && password.back() == '\r')
                password.pop_back();
        } else if (const char* env = std::getenv("SKYHAUL_PASSWORD"); env && *env) {
            password = env;
        } else if (const char* home = std::getenv("HOME"); home && *home) {
            const std::string netrc = std::string(home) + "/.netrc";
            struct stat st = {};
            std::ifstream in(netrc, std::ios::binary);
            if (in && ::stat(netrc.c_str(), &st) == 0) {
                if ((st.st_mode & 077) != 0)
                    term_.Err("skyhaul: warning: " + netrc +
                              " can be read by others; chmod 600 it.");
                std::stringstream text;
                text << in.rdbuf();
                std::string name;
                uint16_t port = 0;
                if (!SplitHostPort(Trim(settings.Host), name, port))
                    name = Trim(settings.Host);
                const TNetrcEntry entry = FindNetrc(text.str(), name, Trim(settings.User));
                password = entry.Password;
                if (!password.empty() && Trim(settings.User).empty())
                    settings.User = entry.Login;
            }
        }
        if (password.empty())
            return kAllDone;
        settings.Password = password;
        Skyhaul_MFm::Settings = settings;
        u.ApplySettings();
        return kAllDone;
    }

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

    static bool HasSourceFolder(const std::string& iniName) {
        return !THvPrivIniFile(iniName).ReadString("Directories", "Src_CfgDir_", "").empty();
    }

    // Ends the run as closing the window would: a busy run is stopped and the log file
    // written (a failure to write it is said on standard error).
    void Close() {
        if (closed_)
            return;
        closed_ = true;
        upload_->Run().Close();
    }

    void StopRequested() {
        if (stopRequested_)
            return;
        stopRequested_ = true;
        term_.Err("skyhaul: stopping the upload.");
        upload_->Run().NoteSignalStop();
        Close();
        QCoreApplication::exit(kSignal);
    }

    void Tick() {
        TUploadRun& u = upload_->Run();
        if (stopRequested_)
            return;
        // A lost connection pauses the run until someone continues it; there is nobody here.
        if (u.Busy && u.Paused && !u.Walking()) {
            // A full server has said so in the log already.
            if (u.EndCause != TRunEnd::Full)
                term_.Err("skyhaul: the connection to the server was lost; the upload is stopped.");
            stopRequested_ = true;
            if (u.EndCause == TRunEnd::None)
                u.EndCause = TRunEnd::Unreachable;
            Close();
            QCoreApplication::exit(ExitFor(u.EndCause, false));
            return;
        }
        if (!term_.ProgressEnabled() || !u.Busy)
            return;
        // The window's status line, from the same meter.
        const std::string text = u.StatusText();
        term_.Progress(text);
    }

    Terminal& term_;
    std::unique_ptr<Upload> upload_;
    std::unique_ptr<QTimer> tick_;
    std::unique_ptr<StopSignals> signals_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool stopRequested_ = false;
    bool closed_ = false;
};

// Qt's own notes (a missing runtime folder, font fallbacks) are noise in a terminal run; its
// critical and fatal messages still show.
void QtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

}  // namespace

int RunUpload(int& argc, char** argv, const std::string& config) {
    TJobArgs job;
    job.Config = config;
    return RunUpload(argc, argv, job);
}

int RunUpload(int& argc, char** argv, const TJobArgs& job) {
    // No display is needed: the run has no window.
    qInstallMessageHandler(QtMessages);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Skyhaul"));

    Terminal term;
    TRunOutput output(job.Verbosity, job.Json,
                      [&term](const std::string& line) { term.Out(line); });
    if (job.Json || job.Verbosity < 0)
        term.NoProgress();
    // Before anything is sent: a log nobody can read later is a job that must not run.
    if (job.LogFile) {
        std::string error;
        if (!output.OpenLogFile(*job.LogFile, error)) {
            term.Err("skyhaul: " + error + "; nothing was uploaded.");
            output.Finished({}, kConfig);
            return kConfig;
        }
        term.ErrCopy = [&output](const std::string& text) { output.Message(text); };
    }
    StderrBoxes boxes(term);
    platform::SetBoxes(&boxes);
    int status = 1;
    TRunTotals totals;
    try {
        Run run(term, output);
        status = run.Exec(job);
        totals = run.Totals();
    } catch (const std::exception& e) {
        term.Err(std::string("Error: ") + Lines(e.what()));
        status = 1;
    }
    platform::SetBoxes(nullptr);
    output.Finished(totals, status);
    term.ErrCopy = nullptr;
    return status;
}

}  // namespace headless
