#pragma once
// The upload run without its window: the settings file, the count, the orders of the walk, the
// dispatch tick, the log and its file, the summary and the lost-connection pause. It runs on a
// platform::MainThread (its posts, timers and waits) and tells a TRunListener what to show:
// the main window holds one and shows it, the unattended mode runs one on the terminal.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/Settings.h"
#include "engine/HvFTPQue.h"
#include "engine/TransferMeter.h"
#include "folders/HvDir.h"
#include "platform/MainThread.h"
#include "run/ServerTrust.h"

class TJournal;

// The settings as loaded from the file or to be saved to it (the window collects its controls
// into them first). The names below are views of Settings' members, named after their keys.
namespace Skyhaul_MFm {
extern TSettings Settings;
extern bool& IsNotTreatSubfolders;
extern bool& IsNotKeepStructure;
extern bool& IsLogCompletedFiles;
extern int32_t& TreadNum;
extern int32_t& AttemptsNum;
extern std::string& Host;
extern std::string& TopDir;
extern std::string& User;
extern std::string& Password;
extern bool& Passive;
extern bool& ReuseConnections;
extern bool& SkipUnchanged;
extern bool& SafeUpload;
extern int32_t& Timeout;
extern int32_t& Security;  // 0 plain FTP, 1 explicit TLS, 2 implicit TLS
extern std::string& CertFingerprint;
}  // namespace Skyhaul_MFm

// What a run reads of its settings at the moments it reads them: the window's controls as they
// stand then, or the settings file's values kept in their ranges without a window. Texts are
// as typed (untrimmed). The fingerprint is the one trusted "Always": the run reads
// Skyhaul_MFm::CertFingerprint, which a trust question can change during a run start.
struct TRunFields : TSettings {
    // The window's spinners before any file is loaded.
    TRunFields() {
        TreadNum = 7;
        AttemptsNum = 5;
    }
    std::string SourceText;  // the source folder as the field shows it
};

// What ended a run, or kept it from starting, when that was more than some files: an
// unattended run turns it into its exit status.
enum class TRunEnd : uint8_t {
    None,         // the run ended on its own; its files say how it went
    Config,       // the settings file is missing or invalid, or names no usable source
    Login,        // the server refused the login
    Unreachable,  // no connection to the server until the deadline, or the connection was lost
    Tls,          // TLS was refused or the certificate cannot be trusted
    Signal,       // stopped by SIGINT or SIGTERM
    Busy,         // another run holds the target
    Full,         // the server has no space left for the files
};

// One file's transfer as the run reports it: the same Id for every attempt of the file.
struct TTransferStart {
    uint64_t Id = 0;
    std::string LocalPath;
    std::string ServerFolder;  // "/"-separated; empty: the login folder
    int64_t Size = 0;
    int32_t Attempt = 1;
};

enum class TTransferEnd : uint8_t {
    Done,     // uploaded, or found unchanged
    Failed,   // this attempt failed; the file may be started again (an empty error: it waits)
    GivenUp,  // no attempts left
};

// What a log line is about, for a listener that shows only some of them.
enum class TLogKind : uint8_t {
    Message,  // a failure, a warning, a folder or file left out: shown at every level
    Info,     // the run-start line, a file uploaded, skipped or resumed
    Notice,   // how the run adapts to the server (fewer connections, a wait, its clock)
    Summary,  // the summary's lines and the line of equals signs after them
};

// How a file ended, or one of its attempts.
// WouldUpload and WouldSkip: a dry run's verdicts, nothing was sent.
enum class TFileOutcome : uint8_t {
    Uploaded,
    Skipped,
    AttemptFailed,
    GivenUp,
    WouldUpload,
    WouldSkip
};

struct TFileReport {
    std::string LocalPath;
    std::string ServerPath;  // "/"-separated, as the orders name it
    std::string Reason;      // a dry run's why: "new", "changed", "no listing" or empty
    int64_t Bytes = 0;       // what the server has of it (a resumed part included); the
                             // local size for a skipped or given-up file
    int32_t Attempts = 0;    // attempts made so far
    int32_t MaxAttempts = 0;
    std::string Error;  // the last attempt's error text; empty when it went through
    std::string Reply;  // the server's reply that failed it (CR LF ended lines); empty: none
};

// The run waits: for a server that refuses new connections (it goes on by itself), or
// paused after a lost connection or a full server (until someone continues it).
enum class TRunWait : uint8_t { ServerBackOff, ConnectionLost, NoSpace };

// What shows a run: the main window, or the unattended mode's terminal. Every call comes in the
// main thread; the defaults show nothing.
class TRunListener {
public:
    // Copies the window's controls into fields. False without a window: the run keeps the
    // settings it loaded.
    virtual bool ReadFields(TRunFields& fields) {
        (void)fields;
        return false;
    }
    // The settings file was loaded into Skyhaul_MFm::Settings and the source folder. True when
    // the listener shows them (ReadFields then reads them back); false: the run takes them
    // itself, kept in the spinners' ranges.
    virtual bool SettingsLoaded() { return false; }
    // Whether finished files get a log line, asked at each file.
    virtual bool LogsCompletedFiles(const TRunFields& fields) { return fields.IsLogCompletedFiles; }
    virtual void LogLineAdded(const std::string& line) { (void)line; }
    virtual void CountStarting() {}
    virtual void CountEnded() {}
    // The count's figures are final.
    virtual void CountShown() {}
    // Upload pressed: the settings are read and the top folder put in server form.
    virtual void RunStarting(const TRunFields& fields) { (void)fields; }
    // The run did not start after all (the certificate question was declined).
    virtual void RunStartRefused() {}
    // The run's counters and meter are reset; the orders are built next.
    virtual void RunStarted() {}
    // A file was uploaded, found unchanged or given up.
    virtual void ProgressStep() {}
    virtual void RunStopped() {}
    virtual void PausedChanged(bool paused) { (void)paused; }
    virtual void BusyChanged(bool busy) { (void)busy; }
    // Around the trust check's connection, which waits on the server.
    virtual void ServerCheckStarting() {}
    virtual void ServerCheckEnded() {}
    // The run's summary, before the log gets it: the window shows it in a box, a terminal has
    // it from the log alone.
    virtual void Summary(const std::string& summary) { (void)summary; }
    // After the summary is logged.
    virtual void RunFinished() {}
    virtual void FileGivenUp(const std::string& localPath) { (void)localPath; }
    // A file's attempt began (also told late, at its end, for one that ended between ticks).
    virtual void TransferStarted(const TTransferStart& transfer) { (void)transfer; }
    // The bytes of the file the server has so far, resumed part included; told on the run's
    // ticks when they grew.
    virtual void TransferBytes(uint64_t id, int64_t bytes) {
        (void)id;
        (void)bytes;
    }
    // error: the attempt's error text (Failed, GivenUp).
    virtual void TransferEnded(uint64_t id, TTransferEnd end, const std::string& error) {
        (void)id;
        (void)end;
        (void)error;
    }

    // A file ended, or one of its attempts failed (outcome AttemptFailed).
    virtual void FileReported(TFileOutcome outcome, const TFileReport& file) {
        (void)outcome;
        (void)file;
    }
    // A wait began (detail: the host, or the server's reply) and ended. seconds: until the
    // next try; 0 when someone has to continue the run.
    virtual void WaitStarted(TRunWait wait, const std::string& detail, int64_t seconds) {
        (void)wait;
        (void)detail;
        (void)seconds;
    }
    virtual void WaitEnded(TRunWait wait, const std::string& detail) {
        (void)wait;
        (void)detail;
    }

protected:
    ~TRunListener() = default;
};

class TUploadRun final : public IOrderOwner {
public:
    using TClock = std::chrono::system_clock;

    // The ranges of the number settings, as the window's spinners keep them.
    static constexpr int32_t kMinThreads = TSettings::kMinThreads;
    static constexpr int32_t kMaxThreads = TSettings::kMaxThreads;
    static constexpr int32_t kMinAttempts = TSettings::kMinAttempts;
    static constexpr int32_t kMaxAttempts = TSettings::kMaxAttempts;
    static constexpr int32_t kMaxTimeout = TSettings::kMaxTimeout;
    // The dispatch tick of a running upload.
    static constexpr std::chrono::milliseconds kDispatchInterval{300};

    // main carries the workers' ends, the run's timers and its waits; it must outlive every
    // worker (a process-wide one for the window). listener is told what to show.
    TUploadRun(platform::MainThread& main, TRunListener& listener);
    ~TUploadRun();
    TUploadRun(const TUploadRun&) = delete;
    TUploadRun& operator=(const TUploadRun&) = delete;

    // The dispatch tick's timer: running while the run dispatches.
    platform::MainTimer& DispatchTimer() { return *dispatchTimer_; }
    // The run's figures for the status line and the headless progress line.
    TTransferMeter Meter;
    THvCfgDirectory Src_CfgDir_{"Src_CfgDir_"};
    // Asks about a server certificate nobody vouches for; empty where nobody can answer
    // (headless). Tests put their own answer here.
    CertQuestionFn CertQuestion;
    // Asks about an SFTP server's host key no known_hosts file holds; empty where nobody can
    // answer (headless).
    HostKeyQuestionFn HostKeyQuestion;
    // Asks for the passphrase of an encrypted key file when no agent can log in; empty where
    // nobody can answer (headless: the login says to use the agent).
    PassphraseQuestionFn PassphraseQuestion;
    // The passphrase typed for the run under way, for its sessions; wiped when the run ends.
    std::string runPassphrase_;
    // The host key settled for the run being started: its sessions accept that one only.
    HostKeyCheckFn runHostKeyPin_;
    // The fingerprint the user trusted for the run being started ("Once" or "Always").
    std::string runAcceptedFp_;
    // The run's journal while a run with incremental settings is on; it holds the target's
    // lock, so it is closed as soon as the run ends or stops.
    std::shared_ptr<TJournal> journal_;
    // Opens the journal of the run's target. False when another run holds it: the run must
    // not start (the user has been told). notices gets lines for the log.
    bool OpenJournal(std::vector<std::string>& notices);
    void CloseJournal();

    // --- State of the count and the run (main thread only) ---
    int32_t FileCount = 0;
    int64_t TotalSize = 0;
    bool Paused = false;
    bool Stopped = false;
    std::string IniFileName;
    bool Busy = false;
    std::unique_ptr<TFTP_Queue> Queue;
    int32_t FinishedSinceCheck = 0;
    int32_t UploadedCount = 0;
    int32_t FailedCount = 0;
    int32_t SkippedCount = 0;     // files whose server copy was unchanged
    int32_t DotNamesLeftOut = 0;  // files and folders left out for a name beginning with "."
    int32_t PatternsLeftOut = 0;  // files and folders left out by the exclusion patterns
    TClock::time_point StartTime{};
    // Orders the walk of this run built, and what it could not account for: folders that
    // could not be walked or vanished since the count, files that could not be queued.
    int32_t OrdersBuilt = 0;
    int32_t WalkProblems = 0;
    // Set by whatever ended the run or kept it from starting; reset by each Start.
    TRunEnd EndCause = TRunEnd::None;
    // A dry run, set before Start: the walk, the count, the logins, listings and MDTM as an
    // upload does them, the journal read without its lock; nothing is written on the server.
    // At its end the log lists per file what a real run would do, and how much it would send.
    bool DryRun = false;

    // True when the run left nothing behind: every order built was uploaded or found
    // unchanged, none was given up, and the walk found every folder of the count. What the
    // count said does not matter.
    bool RunComplete() const {
        return FailedCount == 0 && WalkProblems == 0 && UploadedCount + SkippedCount == OrdersBuilt;
    }

    // The clock the run reads; tests may replace it.
    std::function<TClock::time_point()> Now = [] { return TClock::now(); };

    // The first command-line argument (the configuration file), read by OpenSettings.
    void SetCommandLineConfig(const std::string& argument) { commandLineConfig_ = argument; }

    // The settings as the run reads them now.
    const TRunFields& Fields() {
        ReadFields();
        return fields_;
    }
    // True when the source folder field names an existing folder (Start can begin).
    bool SourceFolderExists();

    // The meter's figures now, with the bytes the running transfers have sent so far.
    TTransferMeter::Figures MeterNow();
    // The status line's text now.
    std::string StatusText();

    // Every line the log holds, as the log file will get them.
    const std::vector<std::string>& LogLines() const { return logLines_; }

    // Starts an upload run as the Upload button does; true when the run began (the count
    // succeeded), whether or not it has ended already. What it raised is shown in a box.
    bool StartUpload();

    // True while a tree walk (count or order building) is under way.
    bool Walking() const { return counting_ || building_; }
    // True once the run was ended for good (Close or Shutdown): nothing starts any more.
    bool Closed() const { return closed_; }

    static std::string ToServerPath(const std::string& text);
    // The summary's elapsed time from start to now: the time of day of the difference.
    static std::string ElapsedText(TClock::time_point start, TClock::time_point now);
    std::string ElapsedText() const { return ElapsedText(StartTime, Now()); }

    // --- Commands and operations ---
    // Chooses the settings file (the command line's, else the default) and loads it.
    void OpenSettings();
    // May the run end now? A busy run asks, and is stopped on Yes.
    bool MayClose();
    // Writes the log file; raises when it cannot.
    void WriteLogFile();
    // Ends the run for good: the question, the log file (a failure is shown), no more walks.
    // False when the run goes on.
    bool Close();
    // Stops the workers and waits (bounded) for their ends; nothing starts afterwards.
    void Shutdown();
    // Counts, settles the server's trust, builds the orders and dispatches them.
    void Start();
    void Stop();
    // Pause, or Continue when paused.
    void TogglePause();
    // False when nothing was counted (no source folder text).
    bool Count();

    bool CountFile(const TSearchRec& rec, const std::string& curDir);
    // The log line of a folder the count or the walk cannot read.
    static std::string FolderLeftOutLine(const EInOutError& error);
    bool AddFileOrder(const TSearchRec& rec, const std::string& folder);
    // Handles events during a walk, at most every few milliseconds.
    void HandleMessagesInWalk();
    // Builds the run's queue and its orders with the walk of the source folder.
    void BuildOrders();
    // Takes the server fields that every order of the run copies.
    void ReadOrderFields();
    // The server folder of the orders for the files of a local folder.
    std::string OrderRemoteDir(const std::string& folder) const;
    // The source folder's path as the walks report it: without its trailing slash.
    std::string SourceWalkDir() const;
    // A folder of the walk relative to the source folder, "" for the source folder itself.
    std::string RelativeFolder(const std::string& folder) const;
    // False, after an error box, when the host field cannot name a server.
    bool HostFieldValid();
    // The log line of a settings file whose source folder was the root of the file system.
    std::string StoredRootNotice() const;
    // Why the run cannot log in with the password of the settings file (it was not in the
    // stored form, and no other was typed since); empty when it can.
    std::string PasswordProblem();
    // Over TLS: checks the server's certificate with one connection and asks where needed.
    // False, after its messages, when the command must not go on; accepted gets the
    // fingerprint trusted for this command only.
    bool SettleServerTrust(std::string& accepted);
    // SFTP: the host key, settled before any order is built; runHostKeyPin_ gets it.
    bool SettleHostKey();
    // SFTP: the key file's passphrase where one is needed, asked before any order is built.
    // False, after its messages, when the run must not start.
    bool SettleKeyPassphrase();
    // "Always": writes [Server] CertFingerprint at once, and only that key.
    void StoreCertFingerprint(const std::string& fingerprint);
    void OrderDone(TFTP_Order& order) override;
    void OrderGaveUp(TFTP_Order& order) override;
    void QueueNotice(const std::string& line) override;
    void ServerTroubled(const std::string& host) override;
    void ServerWaiting(const std::string& host, const std::string& cause, int64_t seconds) override;
    void ServerBack(const std::string& host) override;
    void SlotFreed() override;
    bool CheckConnection();
    // A stop by SIGINT or SIGTERM: the log says so and names the files not uploaded, before
    // the run is closed.
    void NoteSignalStop();
    void SetPaused(bool flag);
    void SetBusy(bool busy);
    // One pass of the dispatch tick: handles pending events, then starts what may start and
    // ends the run when nothing is left.
    void DispatchTick();

    void LoadConfig();
    // Loads or saves Skyhaul_MFm::Settings and the source folder.
    void ReadWriteConfig(bool write);
    // Takes the loaded settings variables, or lets the listener show them.
    void ApplySettings();

    // Appends text to the log; line breaks inside it make several lines.
    void AppendLog(const std::string& text, TLogKind kind = TLogKind::Message);
    // The kind of the line LogLineAdded is telling.
    TLogKind LastLogKind() const { return lastLogKind_; }

    // Runs a handler and shows what it raised in an error box, so no exception crosses the
    // event loop.
    void Guarded(const std::function<void()>& fn);

private:
    // Tells the meter what the running transfers have sent so far.
    void FeedMeter(TTransferMeter::TimePoint now);
    // Tells the listener of a started attempt it has not heard of yet, and of its bytes.
    struct TTracked {
        uint64_t Id = 0;
        int32_t Attempt = 0;
        int64_t Bytes = -1;
    };
    TTracked& TrackTransfer(const TFTP_Order& order);
    // The order's attempt ended (OrderDone, OrderGaveUp).
    void EndTransfer(const TFTP_Order& order, TTransferEnd end);
    // Copies the listener's controls into fields_, where it has them.
    void ReadFields() { listener_.ReadFields(fields_); }
    void DispatchPass();
    // The queue met a refusal no connection gets past: say it once, then end the run when the
    // last worker has ended. A server with no space left pauses the run instead.
    void HaltRun();
    void ServerFull();
    // No new connection to host has logged in for the run's deadline: as a lost connection.
    void ServerLost(const std::string& host);
    void PostPromptDispatch();
    void FinishRun();
    // Logs the folders the count entered that the order-building walk did not reach.
    void ReportVanishedFolders();

    platform::MainThread& main_;
    TRunListener& listener_;
    // Ends with the run: calls posted to the main thread check it before they touch the run.
    std::shared_ptr<TUploadRun*> alive_;
    std::unique_ptr<platform::MainTimer> dispatchTimer_;
    // A Start that came while a worker's end was handled, tried again shortly.
    std::unique_ptr<platform::MainTimer> retryStartTimer_;
    TRunFields fields_;
    bool closed_ = false;
    std::vector<std::string> logLines_;
    std::string commandLineConfig_;
    // Folders the last count entered; the order-building walk strikes off those it reaches.
    std::unordered_set<std::string> countedFolders_;
    // Folders the last count could not read and has logged; the walk logs them no more.
    std::unordered_set<std::string> countFailedFolders_;
    // Why the last load of the settings file took no password from it; cleared by a save.
    std::string passwordNotLoaded_;
    bool counting_ = false;
    bool building_ = false;
    bool walkStopRequested_ = false;
    std::chrono::steady_clock::time_point nextWalkPass_{};
    std::string orderHost_, orderUser_, orderPassword_, orderTop_;
    bool orderKeep_ = false;
    std::string orderDirLocal_, orderDirRemote_;  // the last folder's server folder
    bool orderDirValid_ = false;
    bool promptDispatchPosted_ = false;
    int orderDoneDepth_ = 0;
    bool haltSaid_ = false;
    TTrustRefusal trustRefusal_ = TTrustRefusal::None;  // why the last trust check refused
    // A server began to refuse connections: the next pass checks that the host is reachable.
    bool checkDue_ = false;
    bool haltBoxOpen_ = false;
    uint64_t runId_ = 0;
    // The files whose attempts the listener has heard of, by order; ended files leave.
    std::unordered_map<const TFTP_Order*, TTracked> transfers_;
    uint64_t nextTransferId_ = 0;
    // A dry run's line per file, in the order of the walk ("" until its verdict came), and
    // the place of each order's line.
    std::vector<std::string> dryLines_;
    std::unordered_map<const TFTP_Order*, size_t> dryIndex_;
    int64_t dryBytes_ = 0;           // what a real run would send
    int64_t dryUnchangedBytes_ = 0;  // ... and what it would skip
    void NoteDryVerdict(const TFTP_Order& order);
    std::string DrySummary() const;
    TLogKind lastLogKind_ = TLogKind::Message;
    // Tells the listener how an order's file or attempt ended.
    void ReportFile(const TFTP_Order& order, TFileOutcome outcome);
};
