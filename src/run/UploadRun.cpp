#include "run/UploadRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/HvCommon.h"
#include "config/HvIni.h"
#include "engine/FTP_Journal.h"
#include "folders/ExcludePatterns.h"
#include "platform/Application.h"
#include "platform/MessageBoxes.h"
#include "platform/sftp/KeyFiles.h"
#include "protocols/Protocols.h"

namespace Skyhaul_MFm {
TSettings Settings;
bool& IsNotTreatSubfolders = Settings.IsNotTreatSubfolders;
bool& IsNotKeepStructure = Settings.IsNotKeepStructure;
bool& IsLogCompletedFiles = Settings.IsLogCompletedFiles;
int32_t& TreadNum = Settings.TreadNum;
int32_t& AttemptsNum = Settings.AttemptsNum;
std::string& Host = Settings.Host;
std::string& TopDir = Settings.TopDir;
std::string& User = Settings.User;
std::string& Password = Settings.Password;
bool& Passive = Settings.Passive;
bool& ReuseConnections = Settings.ReuseConnections;
bool& SkipUnchanged = Settings.SkipUnchanged;
bool& SafeUpload = Settings.SafeUpload;
int32_t& Timeout = Settings.Timeout;
int32_t& Security = Settings.Security;
std::string& CertFingerprint = Settings.CertFingerprint;
}  // namespace Skyhaul_MFm

namespace {

const char* const kLogFileName = "Skyhaul.log";
const char* const kDefaultIni = "Skyhaul.ini";

}  // namespace

TUploadRun::TUploadRun(platform::MainThread& main, TRunListener& listener)
    : main_(main), listener_(listener), alive_(std::make_shared<TUploadRun*>(this)) {
    dispatchTimer_ = main_.MakeTimer("QueueCheck_Timer_", kDispatchInterval, false,
                                     [this] { Guarded([this] { DispatchTick(); }); });
    retryStartTimer_ = main_.MakeTimer("RetryStart_Timer_", std::chrono::milliseconds(100), true,
                                       [this] { Guarded([this] { Start(); }); });
}

TUploadRun::~TUploadRun() {
    // A window stops its run while its controls still exist; this is for a run without one.
    Shutdown();
    alive_.reset();
}

bool TUploadRun::SourceFolderExists() {
    const std::string text = Fields().SourceText;
    std::error_code ec;
    return !text.empty() && std::filesystem::is_directory(text, ec);
}

bool TUploadRun::Count() {
    ReadFields();
    if (fields_.SourceText.empty()) {
        platform::Boxes().Show(platform::BoxKind::Error, "Source folder not defined");
        return false;
    }
    if (counting_)
        return false;
    listener_.CountStarting();
    counting_ = true;
    ScopeExit restore{[this] {
        counting_ = false;
        listener_.CountEnded();
    }};
    FileCount = 0;
    TotalSize = 0;
    const std::string folder = Src_CfgDir_.Folder;
    if (folder.empty() || ::chdir(folder.c_str()) != 0) {
        const int err = folder.empty() ? ENOENT : errno;
        throw EInOutError(err, "Cannot enter the folder \"" + folder + "\": " + ErrnoText(err) +
                                   " (error " + std::to_string(err) + ")");
    }
    nextWalkPass_ = {};
    countedFolders_.clear();
    countFailedFolders_.clear();
    TWalkReport report;
    report.StartDir = SourceWalkDir();
    // The count sees the files the run would send.
    const TExcludePatterns patterns(fields_.Exclude);
    report.Exclude = &patterns;
    report.DotNames = fields_.UploadDotFiles;
    report.FolderEntered = [this](const std::string& path) { countedFolders_.insert(path); };
    // A folder that cannot be read is left out and the rest counted; only the source folder
    // itself fails the count, as nothing of it could be uploaded.
    report.FolderFailed = [this, &report](const std::string& path, const EInOutError& error) {
        if (path == report.StartDir)
            throw error;
        countFailedFolders_.insert(path);
        AppendLog(FolderLeftOutLine(error));
    };
    WalkTree(
        "*.*", fields_.IsNotTreatSubfolders,
        [this](const TSearchRec& rec, const std::string& dir) { return CountFile(rec, dir); }, true,
        &report);
    listener_.CountShown();
    return true;
}

std::string TUploadRun::FolderLeftOutLine(const EInOutError& error) {
    return std::string(error.what()) + ". Its files are not uploaded.";
}

bool TUploadRun::CountFile(const TSearchRec& rec, const std::string&) {
    ++FileCount;
    TotalSize += rec.Size;
    HandleMessagesInWalk();
    return true;
}

void TUploadRun::HandleMessagesInWalk() {
    // A pass of message handling costs more than a file of the walk; one every few milliseconds
    // keeps the window just as responsive on a tree of a hundred thousand files.
    const auto now = std::chrono::steady_clock::now();
    if (now < nextWalkPass_)
        return;
    main_.HandlePending();
    nextWalkPass_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
}

std::string TUploadRun::ToServerPath(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string TUploadRun::ElapsedText(TClock::time_point start, TClock::time_point now) {
    using namespace std::chrono;
    // Only the time of day of the difference counts: whole days are dropped.
    int64_t ms = duration_cast<milliseconds>(now - start).count();
    if (ms < 0)
        ms = -ms;
    const int64_t s = (ms % 86400000) / 1000;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
    std::string text = buf;
    if (StrPos("0:", text, true) == 1)
        text = StrFrom(text, 3);
    return text + " minutes";
}

bool TUploadRun::StartUpload() {
    bool started = false;
    const uint64_t before = runId_;
    Guarded([this] { Start(); });
    started = runId_ != before;
    return started;
}

void TUploadRun::Start() {
    // One run start at a time; a click handled inside a walk would build into a freed queue.
    if (Walking() || Busy || closed_)
        return;
    if (orderDoneDepth_ > 0) {
        // A worker's end is still being handled (its host probe handles events); freeing the
        // queue now would free that order under it. Start as soon as the handling is done.
        retryStartTimer_->Start();
        return;
    }
    EndCause = TRunEnd::None;
    // Every worker would fail on it, and the failed probe would call it a lost connection.
    if (!HostFieldValid())
        return;
    ReadFields();
    // The server would only refuse the login, and say nothing of why.
    if (const std::string problem = PasswordProblem(); !problem.empty()) {
        EndCause = TRunEnd::Config;
        platform::Boxes().Show(platform::BoxKind::Error, problem);
        return;
    }
    fields_.TopDir = ToServerPath(fields_.TopDir);
    listener_.RunStarting(fields_);
    if (!Count() || closed_)
        return;
    // One question per run, asked before any order is built; Cancel ends the run start as a
    // failed count does.
    runAcceptedFp_.clear();
    trustRefusal_ = TTrustRefusal::None;
    if (!SettleServerTrust(runAcceptedFp_) || closed_) {
        if (trustRefusal_ == TTrustRefusal::Tls)
            EndCause = TRunEnd::Tls;
        else if (trustRefusal_ == TTrustRefusal::Connection)
            EndCause = TRunEnd::Unreachable;
        if (!closed_ && !Busy)
            listener_.RunStartRefused();
        return;
    }
    if (!SettleKeyPassphrase() || closed_) {
        if (!closed_ && !Busy)
            listener_.RunStartRefused();
        return;
    }
    ReadFields();
    std::vector<std::string> journalNotices;
    if (!OpenJournal(journalNotices)) {
        if (!closed_ && !Busy)
            listener_.RunStartRefused();
        return;
    }
    AppendLog((DryRun ? "=== Dry run of the upload to \"" + fields_.Host +
                            "\": nothing is written on the server. "
                      : "=== Upload to \"" + fields_.Host + "\" started. ") +
                  GroupDigits(std::to_string(FileCount), " ") + " files have " +
                  GroupDigits(std::to_string(TotalSize), " ") + " size",
              TLogKind::Info);
    ++runId_;
    haltSaid_ = false;
    checkDue_ = false;
    FinishedSinceCheck = 0;
    UploadedCount = 0;
    FailedCount = 0;
    SkippedCount = 0;
    DotNamesLeftOut = 0;
    PatternsLeftOut = 0;
    OrdersBuilt = 0;
    WalkProblems = 0;
    Stopped = false;
    // An empty run measures its time from here.
    StartTime = Now();
    Meter.Start(FileCount, TotalSize, TTransferMeter::Clock::now());
    transfers_.clear();
    for (const std::string& line : journalNotices)
        AppendLog(line);
    listener_.RunStarted();
    SetBusy(true);
    try {
        BuildOrders();
    } catch (const std::exception& e) {
        // Nothing would ever dispatch the orders built so far: end the run here, so neither
        // the window nor an unattended run waits for it.
        ++WalkProblems;
        AppendLog(std::string("The upload could not start: ") + e.what());
        if (Busy)
            Stop();
        throw;
    }
    // Stopped or closed during the walk: no worker starts. Paused: none until Continue.
    if (Stopped || closed_ || !Busy)
        return;
    if (!Paused)
        DispatchTick();
    if (Busy && !Paused && !Stopped)
        dispatchTimer_->Start();
}

void TUploadRun::BuildOrders() {
    Queue.reset();
    Queue = std::make_unique<TFTP_Queue>(this, main_);
    ReadFields();
    Queue->MaxThreads = fields_.TreadNum;
    Queue->MaxAttempts = fields_.AttemptsNum;
    Queue->Passive = fields_.Passive;
    Queue->TimeoutSec = fields_.Timeout;
    Queue->ReuseConnections = fields_.ReuseConnections;
    Queue->SkipUnchanged = fields_.SkipUnchanged;
    // A dry run leaves temporary files alone: they decide nothing about what is sent.
    Queue->SafeUpload = fields_.SafeUpload && !DryRun;
    Queue->DryRun = DryRun;
    dryLines_.clear();
    dryIndex_.clear();
    dryBytes_ = 0;
    dryUnchangedBytes_ = 0;
    Queue->Protocol = static_cast<session::Protocol>(fields_.Protocol);
    // FTP's choice of TLS is kept in the settings but means nothing to SFTP's sessions.
    Queue->Security = Queue->Protocol == session::Protocol::Sftp
                          ? session::Security::Plain
                          : static_cast<session::Security>(fields_.Security);
    Queue->KeyFile = fields_.KeyFile;
    Queue->KeyPassphrase = runPassphrase_;
    Queue->CertFingerprint = Skyhaul_MFm::CertFingerprint;
    Queue->AcceptedFingerprint = runAcceptedFp_;
    Queue->HostKeyCheck = PinnedHostKeyCheck(runHostKeyPin_);
    Queue->Journal = journal_;
    if (fields_.RateLimit > 0)
        Queue->RateLimit = std::make_shared<TFTP_RateLimit>(
            uint64_t{static_cast<uint32_t>(fields_.RateLimit)} * 1024,
            TFTP_RateLimit::Clock::now());
    // The count just made says how many orders come; files added since only grow the list.
    Queue->Reserve(FileCount);

    building_ = true;
    walkStopRequested_ = false;
    ScopeExit endWalk{[this] {
        building_ = false;
        // A Stop ended the walk through the terminate flag; clear it unless the window
        // has closed meanwhile.
        if (walkStopRequested_ && !closed_)
            platform::TerminateFlag() = false;
        walkStopRequested_ = false;
    }};
    nextWalkPass_ = {};
    ReadOrderFields();
    // The walk reports folders by the path the user chose, so a source folder reached through
    // a link keeps its place; and it reports what it leaves out instead of raising.
    const bool recurse = !fields_.IsNotTreatSubfolders;
    // A count made without recursion (the box was changed while it ran) entered no folder;
    // one made with it has nothing to compare with a walk that enters none.
    if (!recurse)
        countedFolders_.clear();
    TWalkReport report;
    report.StartDir = SourceWalkDir();
    report.FolderEntered = [this](const std::string& path) { countedFolders_.erase(path); };
    report.NotRegular = [this](const std::string& path) {
        AppendLog(ShownName(path) + " is not a regular file, not uploaded");
    };
    report.DotNameLeftOut = [this](const std::string&) { ++DotNamesLeftOut; };
    const TExcludePatterns patterns(fields_.Exclude);
    report.Exclude = &patterns;
    report.DotNames = fields_.UploadDotFiles;
    report.PatternLeftOut = [this](const std::string&) { ++PatternsLeftOut; };
    report.FolderFailed = [this](const std::string& path, const EInOutError& error) {
        countedFolders_.erase(path);
        ++WalkProblems;
        // The count of this run has said it already.
        if (countFailedFolders_.erase(path) == 0)
            AppendLog(FolderLeftOutLine(error));
    };
    // Orders need names only: no file sizes, so no stat per file.
    WalkTree(
        "*.*", !recurse,
        [this](const TSearchRec& rec, const std::string& folder) {
            return AddFileOrder(rec, folder);
        },
        false, &report);
    if (!Stopped && !closed_ && !platform::TerminateFlag())
        ReportVanishedFolders();
}

void TUploadRun::ReportVanishedFolders() {
    // A folder the count entered that the walk never reached was removed (or its parent was)
    // in between; only the topmost of such folders gets a line.
    std::vector<std::string> gone;
    for (const std::string& path : countedFolders_) {
        bool underGone = false;
        for (size_t p = path.find('/', 1); p != std::string::npos && !underGone;
             p = path.find('/', p + 1))
            underGone = countedFolders_.count(path.substr(0, p)) > 0;
        if (!underGone)
            gone.push_back(path);
    }
    countedFolders_.clear();
    std::sort(gone.begin(), gone.end());
    for (const std::string& path : gone) {
        ++WalkProblems;
        struct stat st {};
        const int err = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
        std::string line = "Cannot enter folder \"" + path + "\": ";
        if (err != 0)
            line += ErrnoText(err) + " (error " + std::to_string(err) + ")";
        else
            line += "it was not there when the files to upload were listed";
        AppendLog(line + ". Its files are not uploaded.");
    }
}

std::string TUploadRun::StoredRootNotice() const {
    return "The source folder stored in \"" + THvPrivIniFile(IniFileName).FileName() +
           "\" was the root of the file system and is not used; choose the folder to upload.";
}

std::string TUploadRun::PasswordProblem() {
    ReadFields();
    // An empty user logs in anonymously, without the password; a password typed since the
    // load is the one the run uses.
    if (passwordNotLoaded_.empty() || Trim(fields_.User).empty() || !fields_.Password.empty())
        return {};
    return "Configuration file \"" + THvPrivIniFile(IniFileName).FileName() +
           "\": " + passwordNotLoaded_ +
           " To store a password, type it in the window and press Save Configuration.";
}

bool TUploadRun::HostFieldValid() {
    ReadFields();
    const std::string host = Trim(fields_.Host);
    std::string name;
    uint16_t port = 0;
    if (host.empty() || SplitHostPort(host, name, port))
        return true;
    EndCause = TRunEnd::Config;
    platform::Boxes().Show(platform::BoxKind::Error,
                           "The server host \"" + host +
                               "\" is not valid. Write it as host, host:port, [IPv6 address] or "
                               "[IPv6 address]:port, with a port from 1 to 65535.");
    return false;
}

void TUploadRun::ReadOrderFields() {
    ReadFields();
    orderHost_ = Trim(fields_.Host);
    orderUser_ = Trim(fields_.User);
    orderPassword_ = fields_.Password;
    orderTop_ = fields_.TopDir;
    orderKeep_ = !fields_.IsNotKeepStructure;
    orderDirValid_ = false;
}

std::string TUploadRun::SourceWalkDir() const {
    std::string dir = Src_CfgDir_.Folder;
    while (dir.size() > 1 && dir.back() == kPathSep)
        dir.pop_back();
    return dir;
}

std::string TUploadRun::RelativeFolder(const std::string& folder) const {
    // The walk builds every folder text from the source folder's own text, so the relative
    // part is what follows it; searching the text for it anywhere would cut a folder reached
    // through a link at a place that only looks alike.
    const std::string base = SourceWalkDir();
    if (StrPos(base, folder, false) != 1)
        return {};
    std::string rest = folder.substr(base.size());
    if (!rest.empty() && base.back() != kPathSep) {
        if (rest.front() != kPathSep)
            return {};  // a sibling whose name begins like the source folder's
        rest.erase(0, 1);
    }
    return rest;
}

std::string TUploadRun::OrderRemoteDir(const std::string& folder) const {
    // Only the typed top folder turns backslashes into slashes; in local names a backslash is
    // part of the name, and a folder "x\y" must not land in the folder "x/y".
    std::string remote = orderTop_;
    if (remote.empty() || remote.back() != '\\')
        remote += '\\';
    remote = ToServerPath(remote);
    if (orderKeep_) {
        const std::string relative = RelativeFolder(folder);
        if (!relative.empty())
            remote += relative + '/';
    }
    return remote;
}

bool TUploadRun::AddFileOrder(const TSearchRec& rec, const std::string& folder) {
    if (Stopped || closed_ || !Queue)
        return false;
    StartTime = Now();
    if (std::chrono::steady_clock::now() >= nextWalkPass_) {
        HandleMessagesInWalk();
        if (Stopped || closed_ || !Queue)
            return false;
        // The fields can change only while messages are handled.
        ReadOrderFields();
    }
    try {
        auto order = std::make_unique<TFTP_Order>();
        order->Host = orderHost_;
        order->UserName = orderUser_;
        order->Password = orderPassword_;
        order->LocalDir = folder;
        // The files of one folder arrive together and share their server folder.
        if (!orderDirValid_ || folder != orderDirLocal_) {
            orderDirRemote_ = OrderRemoteDir(folder);
            orderDirLocal_ = folder;
            orderDirValid_ = true;
        }
        order->RemoteDir = orderDirRemote_;
        order->FileName = rec.Name;
        order->SetState(osUpload);
        if (DryRun) {
            dryIndex_[order.get()] = dryLines_.size();
            dryLines_.emplace_back();
        }
        Queue->AddOrder(order, false);
        ++OrdersBuilt;
        return true;
    } catch (const std::exception& e) {
        // Not dropped in silence: the run is then not complete.
        ++WalkProblems;
        AppendLog(ShownName(IncludeTrailingSeparator(folder) + rec.Name) +
                  " could not be queued (" + e.what() + "), not uploaded");
        return false;
    } catch (...) {
        ++WalkProblems;
        AppendLog(ShownName(IncludeTrailingSeparator(folder) + rec.Name) +
                  " could not be queued, not uploaded");
        return false;
    }
}

void TUploadRun::DispatchTick() {
    main_.HandlePending();
    // The rate is measured on the run's own beat, however often its figures are shown.
    FeedMeter(TTransferMeter::Clock::now());
    try {
        DispatchPass();
    } catch (...) {
        // Not one box per tick while the first is still open.
        dispatchTimer_->Stop();
        ScopeExit resume{[this] {
            if (Busy && !Paused && !Stopped && !building_)
                dispatchTimer_->Start();
        }};
        throw;
    }
}

void TUploadRun::DispatchPass() {
    // The events handled just before may have stopped, paused or ended the run.
    if (!Queue || !Busy || Paused || Stopped || building_ || haltBoxOpen_)
        return;
    if (Queue->Halted() == TFTP_Queue::THalt::NoSpace) {
        ServerFull();
        return;
    }
    if (Queue->Halted() != TFTP_Queue::THalt::None) {
        HaltRun();
        return;
    }
    if (std::string host; Queue->PastDeadline(host)) {
        ServerLost(host);
        return;
    }
    // A host that no longer answers at all is a lost connection at once; one that answers
    // while its server refuses is waited for until the deadline.
    if (checkDue_) {
        checkDue_ = false;
        if (!CheckConnection() || Paused || Stopped || !Queue)
            return;
    }
    // A file waiting for its server or for a local port may start once its time has come,
    // while the running workers go on.
    if (FinishedSinceCheck > 0 || Queue->RunCount == 0 || Queue->HasDueWaiting()) {
        if (Queue->DispatchOrders())
            FinishedSinceCheck = 0;
        else
            FinishRun();
    }
}

void TUploadRun::PostPromptDispatch() {
    if (promptDispatchPosted_)
        return;
    promptDispatchPosted_ = true;
    // A run gone meanwhile is not touched.
    main_.Post([alive = std::weak_ptr<TUploadRun*>(alive_)] {
        const auto run = alive.lock();
        if (!run)
            return;
        TUploadRun* self = *run;
        self->promptDispatchPosted_ = false;
        // Inside another end's handling (its probe handles events): that end posts again.
        if (self->orderDoneDepth_ > 0)
            return;
        self->Guarded([self] { self->DispatchPass(); });
    });
}

void TUploadRun::HaltRun() {
    if (!haltSaid_) {
        haltSaid_ = true;
        // One line for the run, whatever number of connections met the refusal.
        std::string cause = Trim(Queue->HaltCause());
        for (char& c : cause)
            if (c == '\r' || c == '\n')
                c = ' ';
        std::string line;
        switch (Queue->Halted()) {
            case TFTP_Queue::THalt::Login:
                EndCause = TRunEnd::Login;
                line = "The server refused the login (" + cause +
                       "): check the user name and password.";
                break;
            case TFTP_Queue::THalt::Tls:
                EndCause = TRunEnd::Tls;
                line = cause;
                break;
            default:
                EndCause = TRunEnd::Unreachable;
                line = cause;
                break;
        }
        AppendLog(line);
        haltBoxOpen_ = true;
        ScopeExit shut{[this] { haltBoxOpen_ = false; }};
        platform::Boxes().Show(platform::BoxKind::Error, line);
    }
    // The run ends once the stopped workers have.
    if (Queue && Busy && !Stopped && Queue->RunCount == 0)
        FinishRun();
}

void TUploadRun::ServerFull() {
    std::string reply = Trim(Queue->HaltCause());
    for (char& c : reply)
        if (c == '\r' || c == '\n')
            c = ' ';
    // As a lost connection: the run waits for someone to free space and continue.
    SetPaused(true);
    EndCause = TRunEnd::Full;
    const int32_t total = std::max(FileCount, OrdersBuilt);
    const int32_t left = std::max(0, total - UploadedCount - SkippedCount);
    AppendLog("The server has no space left (" + reply + "). The run stopped; " +
              std::to_string(left) + " files were not sent.");
    listener_.WaitStarted(TRunWait::NoSpace, reply, 0);
}

void TUploadRun::ServerLost(const std::string& host) {
    SetPaused(true);
    EndCause = TRunEnd::Unreachable;
    AppendLog("Connection to \"" + host + "\" lost.");
    listener_.WaitStarted(TRunWait::ConnectionLost, host, 0);
    if (Queue)
        Queue->StopAll();
}

void TUploadRun::NoteSignalStop() {
    EndCause = TRunEnd::Signal;
    if (!Busy && !Walking())
        return;
    const int32_t total = std::max(FileCount, OrdersBuilt);
    const int32_t left = std::max(0, total - UploadedCount - SkippedCount);
    AppendLog("Upload stopped by the user; " + std::to_string(left) + " files were not uploaded.");
    if (Queue)
        for (int32_t i = 0; i < Queue->Count(); ++i) {
            const TFTP_Order& o = Queue->Orders(i);
            if (o.State != osDone)
                AppendLog(ShownName(IncludeTrailingSeparator(o.LocalDir) + o.FileName));
        }
}

void TUploadRun::FinishRun() {
    // Files a refusal kept from being sent failed, though none spent its attempts.
    if (Queue && Queue->Halted() != TFTP_Queue::THalt::None)
        FailedCount = std::max(FailedCount, OrdersBuilt - UploadedCount - SkippedCount);
    Stop();
    if (DryRun) {
        // The list is what a dry run is for: kept by -q as the summary is.
        for (const std::string& line : dryLines_)
            if (!line.empty())
                AppendLog(line, TLogKind::Summary);
        const std::string summary = DrySummary();
        listener_.Summary(summary);
        AppendLog("=== " + summary, TLogKind::Summary);
        AppendLog(std::string(51, '='), TLogKind::Summary);
        listener_.RunFinished();
        return;
    }
    const std::string summary =
        "Uploading of " + std::to_string(FileCount) + " files finished.\r\n" +
        std::to_string(UploadedCount) + " files were uploaded without mistakes.\r\n" +
        std::to_string(FailedCount) + " files failed.\r\n" +
        (DotNamesLeftOut > 0 ? std::to_string(DotNamesLeftOut) +
                                   " files and folders whose names begin with \".\" were not "
                                   "uploaded.\r\n"
                             : std::string()) +
        (PatternsLeftOut > 0 ? std::to_string(PatternsLeftOut) +
                                   " files and folders were left out by the exclusion patterns.\r\n"
                             : std::string()) +
        (SkippedCount > 0 ? std::to_string(SkippedCount) + " files were unchanged and skipped.\r\n"
                          : std::string()) +
        "Upload process taked " + ElapsedText() + ".";
    listener_.Summary(summary);
    AppendLog("=== " + summary, TLogKind::Summary);
    AppendLog(std::string(51, '='), TLogKind::Summary);
    listener_.RunFinished();
}

void TUploadRun::NoteDryVerdict(const TFTP_Order& order) {
    const auto it = dryIndex_.find(&order);
    if (it == dryIndex_.end())
        return;
    const std::string local = IncludeTrailingSeparator(order.LocalDir) + order.FileName;
    std::string& line = dryLines_[it->second];
    dryIndex_.erase(it);
    if (order.Skipped) {
        dryUnchangedBytes_ += order.SkippedSize;
        line = "would skip " + ShownName(local) + " (unchanged)";
        return;
    }
    struct stat st {};
    dryBytes_ += ::stat(local.c_str(), &st) == 0 ? st.st_size : 0;
    line = "would upload " + ShownName(local) + " -> " +
           ShownName(order.RemoteDir + order.FileName) + SendReasonText(order.SendReason);
}

std::string TUploadRun::DrySummary() const {
    const auto files = [](int64_t n) {
        return GroupDigits(std::to_string(n), " ") + (n == 1 ? " file" : " files");
    };
    const auto bytes = [](int64_t n) { return GroupDigits(std::to_string(n), " ") + " bytes"; };
    std::string text = "Dry run of " + files(FileCount) +
                       " finished; nothing was written on the server.\r\n"
                       "A real run would upload " +
                       files(UploadedCount) + " (" + bytes(dryBytes_) + ").\r\n";
    if (SkippedCount > 0)
        text += files(SkippedCount) + " (" + bytes(dryUnchangedBytes_) +
                (SkippedCount == 1 ? ") is" : ") are") + " unchanged and would be skipped.\r\n";
    if (FailedCount > 0)
        text += files(FailedCount) + " could not be looked at on the server.\r\n";
    if (DotNamesLeftOut > 0)
        text += std::to_string(DotNamesLeftOut) +
                " files and folders whose names begin with \".\" were left out.\r\n";
    if (PatternsLeftOut > 0)
        text += std::to_string(PatternsLeftOut) +
                " files and folders were left out by the exclusion patterns.\r\n";
    return text + "The dry run took " + ElapsedText() + ".";
}

void TUploadRun::OrderDone(TFTP_Order& order) {
    ++orderDoneDepth_;
    ScopeExit leave{[this] {
        --orderDoneDepth_;
        if (orderDoneDepth_ == 0)
            PostPromptDispatch();
    }};
    EndTransfer(order, order.State == osDone ? TTransferEnd::Done : TTransferEnd::Failed);
    // The meter keeps a finished file's bytes and takes a failed attempt's off again.
    if (order.State == osDone && order.Skipped) {
        Meter.AttemptFailed(&order);  // a listing's worker sent nothing of it
        Meter.FileSkipped(order.SkippedSize);
    } else if (order.State == osDone) {
        Meter.Resumed(&order, order.ResumedAt);
        Meter.FileDone(&order, order.AttemptBytesSent(), TTransferMeter::Clock::now());
    } else {
        Meter.AttemptFailed(&order);
    }
    // Only a transfer that really completed counts: a worker stopped before it transferred
    // anything leaves no error text, but its order is failed and will be started again.
    if (order.State == osDone && DryRun) {
        NoteDryVerdict(order);
        ReportFile(order, order.Skipped ? TFileOutcome::WouldSkip : TFileOutcome::WouldUpload);
        listener_.ProgressStep();
        ++(order.Skipped ? SkippedCount : UploadedCount);
    } else if (order.State == osDone) {
        std::string dir = order.LocalDir;
        if (dir.empty() || dir.back() != kPathSep)
            dir += kPathSep;
        if (order.ResumedAt > 0)
            AppendLog(
                ShownName(dir + order.FileName) + " resumed at " + std::to_string(order.ResumedAt),
                TLogKind::Info);
        if (listener_.LogsCompletedFiles(fields_))
            AppendLog(ShownName(dir + order.FileName) +
                          (order.Skipped ? " unchanged, skipped" : " uploaded"),
                      TLogKind::Info);
        ReportFile(order, order.Skipped ? TFileOutcome::Skipped : TFileOutcome::Uploaded);
        listener_.ProgressStep();
        ++(order.Skipped ? SkippedCount : UploadedCount);
        // After a refusal that ends the run, the others' ends say the same or nothing.
    } else if (!order.ErrorText.empty() && !Paused && !Stopped &&
               !(Queue && Queue->Halted() != TFTP_Queue::THalt::None)) {
        AppendLog(order.ErrorText);
        ReportFile(order, TFileOutcome::AttemptFailed);
        // The probe handles events while it waits; the order may be gone afterwards.
        CheckConnection();
    }
    ++FinishedSinceCheck;
}

void TUploadRun::QueueNotice(const std::string& line) {
    AppendLog(line, TLogKind::Notice);
}

void TUploadRun::ServerWaiting(const std::string& host, const std::string& cause, int64_t seconds) {
    (void)cause;
    listener_.WaitStarted(TRunWait::ServerBackOff, host, seconds);
}

void TUploadRun::ServerBack(const std::string& host) {
    listener_.WaitEnded(TRunWait::ServerBackOff, host);
}

void TUploadRun::SlotFreed() {
    // The next file starts now, not on the next tick: its first request goes out behind the
    // file whose confirmation is still coming.
    ++FinishedSinceCheck;
    PostPromptDispatch();
}

void TUploadRun::ReportFile(const TFTP_Order& order, TFileOutcome outcome) {
    TFileReport file;
    file.LocalPath = IncludeTrailingSeparator(order.LocalDir) + order.FileName;
    file.ServerPath = order.RemoteDir + order.FileName;
    if (outcome == TFileOutcome::Uploaded) {
        file.Bytes = order.ResumedAt + order.AttemptBytesSent();
    } else if (outcome == TFileOutcome::Skipped || outcome == TFileOutcome::WouldSkip) {
        file.Bytes = order.SkippedSize;
    } else {
        struct stat st {};
        file.Bytes = ::stat(file.LocalPath.c_str(), &st) == 0 ? st.st_size : 0;
    }
    if (outcome == TFileOutcome::WouldUpload) {
        const std::string reason = SendReasonText(order.SendReason);  // " (new)"
        if (reason.size() > 3)
            file.Reason = reason.substr(2, reason.size() - 3);
    }
    file.Attempts = order.Attempts;
    file.MaxAttempts = order.MaxAttempts > 0 ? order.MaxAttempts : fields_.AttemptsNum;
    if (outcome == TFileOutcome::AttemptFailed || outcome == TFileOutcome::GivenUp) {
        file.Error = order.ErrorText;
        file.Reply = order.ServerReply;
    }
    listener_.FileReported(outcome, file);
}

void TUploadRun::ServerTroubled(const std::string&) {
    checkDue_ = true;
    PostPromptDispatch();
}

void TUploadRun::OrderGaveUp(TFTP_Order& order) {
    {
        // Its bytes no longer wait to be sent.
        struct stat st {};
        const std::string path = IncludeTrailingSeparator(order.LocalDir) + order.FileName;
        Meter.FileGaveUp(&order, ::stat(path.c_str(), &st) == 0 ? st.st_size : 0);
    }
    EndTransfer(order, TTransferEnd::GivenUp);
    dryIndex_.erase(&order);
    AppendLog("Error to upload \"" + ShownName(order.FileName) + "\". All attempts done.");
    ReportFile(order, TFileOutcome::GivenUp);
    listener_.FileGivenUp(IncludeTrailingSeparator(order.LocalDir) + order.FileName);
    ++FailedCount;
    listener_.ProgressStep();
}

bool TUploadRun::CheckConnection() {
    const uint64_t run = runId_;
    std::string reply;
    const std::string host = Fields().Host;
    const bool ok = PingHost(Trim(host), reply, [this] { main_.HandlePending(); });
    // The run may have been paused, stopped or replaced while the probe waited.
    if (ok || Paused || Stopped || run != runId_)
        return ok;
    SetPaused(true);
    EndCause = TRunEnd::Unreachable;
    AppendLog("Connection to \"" + host + "\" lost.");
    listener_.WaitStarted(TRunWait::ConnectionLost, host, 0);
    if (Queue)
        Queue->StopAll();
    return ok;
}

bool TUploadRun::OpenJournal(std::vector<std::string>& notices) {
    CloseJournal();
    if (!fields_.SkipUnchanged && !fields_.SafeUpload)
        return true;
    TJournalTarget target;
    const auto protocol = static_cast<session::Protocol>(fields_.Protocol);
    uint16_t port =
        session::DefaultPort(protocol, static_cast<session::Security>(fields_.Security));
    if (protocol == session::Protocol::Sftp)
        target.Protocol = "sftp";
    std::string host = Trim(fields_.Host);
    if (!SplitHostPort(host, target.Host, port, port))
        target.Host = host;
    target.Port = port;
    target.User = Trim(fields_.User).empty() ? "anonymous" : Trim(fields_.User);
    // "up" and "up/" are one folder, and one target.
    target.TopFolder = fields_.TopDir;
    while (target.TopFolder.size() > 1 && target.TopFolder.back() == '/')
        target.TopFolder.pop_back();
    TJournal::TOpenResult result;
    // A dry run only reads: another run of the target may hold the lock and go on.
    std::unique_ptr<TJournal> journal =
        DryRun ? TJournal::OpenForReading(target, TJournal::DefaultFolder(), result)
               : TJournal::Open(target, TJournal::DefaultFolder(), result);
    notices = result.Notices;
    switch (result.Status) {
        case TJournal::TOpenStatus::Opened:
            journal_ = std::move(journal);
            return true;
        case TJournal::TOpenStatus::Busy:
            EndCause = TRunEnd::Busy;
            platform::Boxes().Show(platform::BoxKind::Error,
                                   TJournal::BusyMessage(target, result.BusyPid));
            return false;
        case TJournal::TOpenStatus::Unusable:
            // Without a journal every file is judged by the server's listing alone.
            if (!result.Message.empty())
                notices.push_back(result.Message);
            return true;
    }
    return true;
}

void TUploadRun::CloseJournal() {
    if (journal_)
        journal_->Close();
    journal_.reset();
}

void TUploadRun::Stop() {
    Stopped = true;
    dispatchTimer_->Stop();
    if (Queue)
        Queue->StopAll();
    // The passphrase was for this run: the next one asks again.
    platform::sftp::WipeSecret(runPassphrase_);
    if (Queue)
        platform::sftp::WipeSecret(Queue->KeyPassphrase);
    // Workers still ending record nothing more: the next run of the target may start now.
    CloseJournal();
    SetBusy(false);
    SetPaused(false);
    if (building_ && !walkStopRequested_) {
        // End the order-building walk at its next file.
        walkStopRequested_ = true;
        platform::TerminateFlag() = true;
    }
    listener_.RunStopped();
}

void TUploadRun::TogglePause() {
    SetPaused(!Paused);
}

void TUploadRun::SetPaused(bool flag) {
    // Continue after a lost connection: the server gets a new deadline.
    if (Paused && !flag && Busy && Queue) {
        Queue->RestartDeadlines();
        if (EndCause == TRunEnd::Unreachable) {
            EndCause = TRunEnd::None;
            listener_.WaitEnded(TRunWait::ConnectionLost, Trim(fields_.Host));
        }
        // Continue after a full server: the files try again, in case space was freed.
        if (EndCause == TRunEnd::Full) {
            EndCause = TRunEnd::None;
            listener_.WaitEnded(TRunWait::NoSpace, std::string());
        }
        Queue->ResumeAfterNoSpace();
    }
    Paused = flag;
    Meter.SetPaused(flag, TTransferMeter::Clock::now());
    if (flag) {
        dispatchTimer_->Stop();
    } else {
        // During the walk the run start itself starts the timer once the orders are built.
        if (Busy && !building_)
            dispatchTimer_->Start();
        else
            dispatchTimer_->Stop();
    }
    listener_.PausedChanged(flag);
}

void TUploadRun::OpenSettings() {
    IniFileName = commandLineConfig_;
    if (!IniFileName.empty()) {
        IniFileName = ChangeFileExtension(IniFileName, "ini");
        // A relative name means the folder the program was started from, for the check and
        // for every later read and write alike.
        if (IniFileName.front() != '/') {
            std::error_code ec;
            const auto abs = std::filesystem::absolute(IniFileName, ec);
            if (!ec)
                IniFileName = abs.string();
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(IniFileName, ec)) {
            platform::Boxes().Show(
                platform::BoxKind::Information,
                "Configuration file set in the command line not found. Program sets default.\n" +
                    IniFileName);
            IniFileName = kDefaultIni;
        }
    } else {
        IniFileName = kDefaultIni;
    }
    LoadConfig();
    SetPaused(false);
}

void TUploadRun::LoadConfig() {
    ReadWriteConfig(false);
    ApplySettings();
}

void TUploadRun::ReadWriteConfig(bool write) {
    // A line of the file cannot hold a line break: every value is checked before the first key
    // is written, so a bad one leaves the whole file as it was. The source folder is not in
    // the table (its object reads and writes its own key), so it is checked first by hand.
    if (write) {
        const TSettingRow* bad = FirstUnwritableText(Skyhaul_MFm::Settings);
        const char* key = bad ? bad->Key : nullptr;
        if (!FitsOnOneLine(Src_CfgDir_.Folder))
            key = "Src_CfgDir_";
        if (key) {
            platform::Boxes().Show(platform::BoxKind::Error,
                                   "Error to write configuration file \"" + IniFileName +
                                       "\"\r\nCause: the value of " + key +
                                       " holds a line break or NUL character, which the file "
                                       "cannot store. Nothing was written.");
            return;
        }
        // A read cuts a longer value; a list of patterns must not lose its end that way.
        if (const TSettingRow* tooLong = FirstTooLongText(Skyhaul_MFm::Settings)) {
            platform::Boxes().Show(platform::BoxKind::Error,
                                   "Error to write configuration file \"" + IniFileName +
                                       "\"\r\nCause: the value of " + tooLong->Key + TooLongText() +
                                       ". Nothing was written.");
            return;
        }
    }
    THvPrivIniFile ini(IniFileName);
    Src_CfgDir_.ReadWriteIni(write, ini);
    TSettingsReport report;
    report.PasswordNotLoaded = passwordNotLoaded_;
    try {
        const ScopeExit keep{[&] { passwordNotLoaded_ = report.PasswordNotLoaded; }};
        ReadWriteSettings(write, ini, Skyhaul_MFm::Settings, report);
    } catch (const std::exception& e) {
        if (!write)
            EndCause = TRunEnd::Config;
        platform::Boxes().Show(platform::BoxKind::Error,
                               std::string("Error to ") + ReadWriteWord[write ? 1 : 0] +
                                   " configuration file \"" + IniFileName + "\"" + "\r\n" +
                                   "Cause: " + e.what() +
                                   "\rPlease fix INI file and start up program again.");
        return;
    }
    if (!report.Refused.empty()) {
        EndCause = TRunEnd::Config;
        platform::Boxes().Show(platform::BoxKind::Error,
                               "Configuration file \"" + IniFileName + "\": " + report.Refused);
    }
}

bool TUploadRun::SettleServerTrust(std::string& accepted) {
    accepted.clear();
    ReadFields();
    runHostKeyPin_ = nullptr;
    const auto security = static_cast<session::Security>(fields_.Security);
    if (static_cast<session::Protocol>(fields_.Protocol) == session::Protocol::Sftp)
        return SettleHostKey();
    if (security == session::Security::Plain)
        return true;
    listener_.ServerCheckStarting();
    const ScopeExit ended{[this] { listener_.ServerCheckEnded(); }};
    const auto probeSession = protocols::NewSession();
    session::Session& probe = *probeSession;
    probe.Host = Trim(fields_.Host);
    probe.Security = security;
    probe.CertFingerprint = Skyhaul_MFm::CertFingerprint;
    probe.TimeoutSec = fields_.Timeout;
    // The window keeps painting while the check waits; closing it ends the check.
    probe.Idle = [this, &probe] {
        main_.HandlePending();
        if (closed_)
            probe.RequestStop();
    };
    return ::SettleServerTrust(
        probe,
        CertQuestion ? CertQuestionFn([this](const platform::CertInfo& info) {
            return closed_ ? CertAnswer::Cancel : CertQuestion(info);
        })
                     : CertQuestionFn(),
        [this](const std::string& fp) { StoreCertFingerprint(fp); }, accepted,
        [this](const std::string& warning) { AppendLog(warning); }, &trustRefusal_);
}

bool TUploadRun::SettleHostKey() {
    listener_.ServerCheckStarting();
    const ScopeExit ended{[this] { listener_.ServerCheckEnded(); }};
    const auto probeSession = protocols::NewSession(session::Protocol::Sftp);
    session::Session& probe = *probeSession;
    probe.Host = Trim(fields_.Host);
    probe.TimeoutSec = fields_.Timeout;
    probe.Idle = [this, &probe] {
        main_.HandlePending();
        if (closed_)
            probe.RequestStop();
    };
    return ::SettleSshHostKey(
        probe,
        HostKeyQuestion ? HostKeyQuestionFn([this](const THostKeyInfo& info) {
            return closed_ ? HostKeyAnswer::Cancel : HostKeyQuestion(info);
        })
                        : HostKeyQuestionFn(),
        runHostKeyPin_, [this](const std::string& warning) { AppendLog(warning); }, &trustRefusal_);
}

bool TUploadRun::SettleKeyPassphrase() {
    platform::sftp::WipeSecret(runPassphrase_);
    if (static_cast<session::Protocol>(fields_.Protocol) != session::Protocol::Sftp)
        return true;
    std::string message;
    const auto outcome = platform::sftp::SettlePassphrase(
        fields_.KeyFile,
        PassphraseQuestion ? platform::sftp::AskPassphraseFn([this](const std::string& file) {
            return closed_ ? std::nullopt : PassphraseQuestion(file);
        })
                           : platform::sftp::AskPassphraseFn(),
        runPassphrase_, message);
    switch (outcome) {
        case platform::sftp::PassphraseOutcome::NotNeeded:
        case platform::sftp::PassphraseOutcome::Given:
            return true;
        case platform::sftp::PassphraseOutcome::Cancelled:
            return false;
        case platform::sftp::PassphraseOutcome::Refused:
            EndCause = TRunEnd::Login;
            platform::Boxes().Show(platform::BoxKind::Error, message);
            return false;
    }
    return false;
}

void TUploadRun::StoreCertFingerprint(const std::string& fingerprint) {
    std::string value = fingerprint;
    THvPrivIniFile ini(IniFileName);
    ini.RWString(true, "Server", "CertFingerprint", value);
    Skyhaul_MFm::CertFingerprint = fingerprint;
}

void TUploadRun::Guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Error, e.what());
    } catch (...) {
        platform::Boxes().Show(platform::BoxKind::Error, "Unexpected error");
    }
}

void TUploadRun::AppendLog(const std::string& text, TLogKind kind) {
    lastLogKind_ = kind;
    // A text with line breaks shows as several lines; a final break adds no empty line.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (end == text.size() && line.empty() && start > 0)
            break;
        logLines_.push_back(line);
        listener_.LogLineAdded(line);
        if (end == text.size())
            break;
        start =
            end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
}

TTransferMeter::Figures TUploadRun::MeterNow() {
    const auto now = TTransferMeter::Clock::now();
    FeedMeter(now);
    return Meter.Read(now);
}

void TUploadRun::FeedMeter(TTransferMeter::TimePoint now) {
    // The bytes the server has taken of the running transfers so far; finished ones told the
    // meter in OrderDone.
    if (Queue && Busy) {
        for (int32_t i = 0; i < Queue->Count(); ++i) {
            const TFTP_Order& o = Queue->Orders(i);
            if (o.WorkerRunning()) {
                Meter.Resumed(&o, o.AttemptResumedAt());
                Meter.Sent(&o, o.AttemptBytesSent(), now);
                TTracked& t = TrackTransfer(o);
                const int64_t bytes = o.AttemptResumedAt() + o.AttemptBytesSent();
                if (bytes != t.Bytes) {
                    t.Bytes = bytes;
                    listener_.TransferBytes(t.Id, bytes);
                }
            }
        }
    }
}

TUploadRun::TTracked& TUploadRun::TrackTransfer(const TFTP_Order& order) {
    auto [it, added] = transfers_.try_emplace(&order);
    TTracked& t = it->second;
    if (added)
        t.Id = ++nextTransferId_;
    if (added || t.Attempt != order.Attempts) {
        t.Attempt = order.Attempts;
        t.Bytes = -1;
        TTransferStart start;
        start.Id = t.Id;
        start.LocalPath = IncludeTrailingSeparator(order.LocalDir) + order.FileName;
        start.ServerFolder = order.RemoteDir;
        // Once per attempt: cheap beside the transfer itself.
        struct stat st {};
        start.Size = ::stat(start.LocalPath.c_str(), &st) == 0 ? st.st_size : 0;
        start.Attempt = std::max(order.Attempts, 1);
        listener_.TransferStarted(start);
    }
    return t;
}

void TUploadRun::EndTransfer(const TFTP_Order& order, TTransferEnd end) {
    const auto it = transfers_.find(&order);
    // A failure that cost no attempt, or a file found unchanged, before any tick saw it: the
    // listener has nothing to show for it.
    if (it == transfers_.end() &&
        (end == TTransferEnd::Done ? order.Skipped
                                   : order.ErrorText.empty() && end == TTransferEnd::Failed))
        return;
    // An attempt after a failure that no tick saw running is announced now.
    TTracked& t =
        it != transfers_.end() && (it->second.Attempt != 0 || end == TTransferEnd::GivenUp)
            ? it->second
            : TrackTransfer(order);
    if (end == TTransferEnd::Done && !order.Skipped) {
        const int64_t bytes = order.ResumedAt + order.AttemptBytesSent();
        if (bytes != t.Bytes)
            listener_.TransferBytes(t.Id, bytes);
    }
    const uint64_t id = t.Id;
    if (end == TTransferEnd::Failed)
        t.Attempt = 0;  // its next start is announced, whatever its attempt count then
    else
        transfers_.erase(&order);
    listener_.TransferEnded(id, end, end == TTransferEnd::Done ? std::string() : order.ErrorText);
}

std::string TUploadRun::StatusText() {
    return MeterText(MeterNow(), " ");
}

bool TUploadRun::MayClose() {
    if (!Busy)
        return true;
    const auto answer = platform::Boxes().Show(
        platform::BoxKind::Confirmation,
        "Program is uploading files.\r\nDo you want to stop process and quit program?");
    if (answer != platform::BoxAnswer::Yes)
        return false;
    Stop();
    return true;
}

void TUploadRun::WriteLogFile() {
    if (logLines_.empty())
        return;
    EnsureSettingsDir();
    const std::string name = SettingsDir() + kLogFileName;
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot create file \"" + name + "\". " + ErrnoText(errno));
    for (const auto& line : logLines_)
        out << line << "\r\n";
    out.close();
    if (!out)
        throw std::runtime_error("Cannot write file \"" + name + "\". " + ErrnoText(errno));
}

void TUploadRun::Shutdown() {
    // Nothing may start a run or a worker while the window goes.
    closed_ = true;
    Stopped = true;
    dispatchTimer_->Stop();
    retryStartTimer_->Stop();
    if (!Queue)
        return;
    // Workers of a stopped run end within about a second; let their ends arrive so they can
    // free themselves before their queue goes.
    Queue->StopAll();
    CloseJournal();
    main_.RunUntil([this] { return !Queue || Queue->RunCount == 0; }, std::chrono::seconds(5));
    Queue.reset();
}

void TUploadRun::ApplySettings() {
    if (listener_.SettingsLoaded())
        return;
    // Kept inside the ranges the window's spinners keep.
    static_cast<TSettings&>(fields_) = ClampedSettings(Skyhaul_MFm::Settings);
    fields_.SourceText = Src_CfgDir_.GetFolder();
}

bool TUploadRun::Close() {
    bool canClose = false;
    Guarded([&] { canClose = MayClose(); });
    if (!canClose)
        return false;
    try {
        WriteLogFile();
    } catch (const std::exception& e) {
        // The log could not be written: say so and go on, so nothing is lost silently.
        platform::Boxes().Show(platform::BoxKind::Error, e.what());
        return false;
    }
    closed_ = true;
    // A walk still under way (its callback handles events) ends at its next file.
    platform::TerminateFlag() = true;
    return true;
}

void TUploadRun::SetBusy(bool busy) {
    Busy = busy;
    listener_.BusyChanged(busy);
}
