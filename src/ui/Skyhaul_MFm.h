#pragma once
// The main window: server and source settings, the Count command, the upload run with its
// dispatch tick, log and summary, the busy state, the log file, and the program settings.
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "CertTrust.h"
#include "FtpClient.h"
#include "HvDir.h"
#include "HvDirDlg.h"
#include "HvFTPQue.h"
#include "TransferMeter.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QToolButton;

// The settings variables, named after their INI keys: the bridge between the INI file and the
// window's controls.
namespace Skyhaul_MFm {
extern bool IsNotTreatSubfolders;
extern bool IsNotKeepStructure;
extern bool IsLogCompletedFiles;
extern int32_t TreadNum;
extern int32_t AttemptsNum;
extern std::string Host;
extern std::string TopDir;
extern std::string User;
extern std::string Password;
extern bool Passive;
extern bool ReuseConnections;
extern bool SkipUnchanged;
extern bool SafeUpload;
extern int32_t Timeout;
extern int32_t Security;  // 0 plain FTP, 1 explicit TLS, 2 implicit TLS
extern std::string CertFingerprint;
}  // namespace Skyhaul_MFm

// An up-down spinner attached to an edit: the edit shows the position, the spinner keeps it in
// its range.
class TUpDown : public QWidget {
    Q_OBJECT
public:
    explicit TUpDown(QWidget* parent);
    void Associate(QLineEdit* edit);
    void SetRange(int min, int max);
    int Min() const { return min_; }
    int Max() const { return max_; }
    // The edit's number kept inside the range; the last position when the edit holds no number.
    int Position() const;
    void SetPosition(int position);
    void Step(int delta);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolButton* up_;
    QToolButton* down_;
    QLineEdit* edit_ = nullptr;
    int min_ = 0;
    int max_ = 100;
    int position_ = 0;
};

class TSkyhaul_MFm_ : public QWidget, public IOrderOwner {
    Q_OBJECT
public:
    using TClock = std::chrono::system_clock;

    explicit TSkyhaul_MFm_(QWidget* parent = nullptr);
    ~TSkyhaul_MFm_() override;

    // The row the Timeout spinner added at the bottom of the server group: the window is that
    // much taller than the classic form.
    static constexpr int kTimeoutRow = 24;
    // The status line under the progress bar: the log panel is that much taller.
    static constexpr int kStatusRow = 17;
    // The row below it: skipping unchanged files and publishing files only when complete.
    static constexpr int kIncrementalRow = 24;

    // --- Controls (each also carries its name as objectName) ---
    QGroupBox* Server_GrBox_;
    QGroupBox* Local_GrBox_;
    QGroupBox* Log_GrBox_;
    QPushButton* Upload_BitBtn_;
    QPushButton* Pause_BitBtn_;
    QPushButton* Stop_BitBtn_;
    QPushButton* Quit_BitBtn_;
    QPushButton* Rename_BitBtn_;
    QLineEdit* Host_LEdit_;
    QLineEdit* TopDir_LEdit_;
    QLineEdit* UserName_LEdit_;
    QLineEdit* Password_LEdit_;
    QLineEdit* ThreadNum_LEdit_;
    TUpDown* ThreadNum_UpDown_;
    QLineEdit* AttNum_LEdit_;
    TUpDown* AttNum_UpDown_;
    QPushButton* SaveCfg_BitBtn_;
    QCheckBox* LogFiles_ChkBox_;
    QCheckBox* Passive_ChkBox_;
    QCheckBox* ReuseConn_ChkBox_;
    QCheckBox* SkipUnchanged_ChkBox_;
    QCheckBox* SafeUpload_ChkBox_;
    QLabel* Timeout_label_;
    QLineEdit* Timeout_LEdit_;
    TUpDown* Timeout_UpDown_;
    QLabel* Security_label_;
    QComboBox* Security_CmbBox_;  // Plain FTP / Explicit TLS / Implicit TLS
    QLabel* SrcDir_label_;
    QLineEdit* SrcDir_Edit_;
    QPushButton* SrcDir_BitBtn_;
    QCheckBox* Subfold_ChkBox_;
    QCheckBox* KeepStruc_ChkBox_;
    QPushButton* Count_BitBtn_;
    QLineEdit* Size_LEdit_;
    QLineEdit* FileNum_LEdit_;
    QProgressBar* ProgBar_;
    QPlainTextEdit* Log_Memo_;
    // Files, bytes, rate and time left of the run, under the progress bar.
    QLabel* Status_label_;
    QTimer* QueueCheck_Timer_;
    // Refreshes the status line during a run, at most four times a second.
    QTimer* Status_Timer_;
    // The run's figures for the status line and the headless progress line.
    TTransferMeter Meter;
    THvCfgDirectory Src_CfgDir_{"Src_CfgDir_"};
    THvBrowseDirDialog BrowseDirDlg_;
    // The rename command's own connection (workers have theirs).
    platform::FtpClient IdFTP_;
    // Asks about a server certificate nobody vouches for; empty where nobody can answer
    // (headless). Tests put their own answer here.
    CertQuestionFn CertQuestion;
    // The fingerprint the user trusted for the run being started ("Once" or "Always").
    std::string runAcceptedFp_;
    // The rename dialog, created with the window and reused so its fields keep their texts.
    class TRename_Fm_* Rename_Fm_ = nullptr;

    // --- State of the count and the run (main thread only) ---
    int32_t FileCount = 0;
    int64_t TotalSize = 0;
    bool Paused = false;
    bool LogPanelShown = false;
    bool Stopped = false;
    std::string IniFileName;
    bool Busy = false;
    std::unique_ptr<TFTP_Queue> Queue;
    int32_t FinishedSinceCheck = 0;
    int32_t UploadedCount = 0;
    int32_t FailedCount = 0;
    int32_t SkippedCount = 0;  // files whose server copy was unchanged
    TClock::time_point StartTime{};
    // Orders the walk of this run built, and what it could not account for: folders that
    // could not be walked or vanished since the count, files that could not be queued.
    int32_t OrdersBuilt = 0;
    int32_t WalkProblems = 0;

    // True when the run left nothing behind: every order built was uploaded or found
    // unchanged, none was given
    // up, and the walk found every folder of the count. What the count said does not matter.
    bool RunComplete() const {
        return FailedCount == 0 && WalkProblems == 0 && UploadedCount + SkippedCount == OrdersBuilt;
    }

    // The clock the run reads; tests may replace it.
    std::function<TClock::time_point()> Now = [] { return TClock::now(); };

    // Tells the desktop when a run ends while the window is behind others; none (the headless
    // mode, tests) tells nobody. Not owned.
    class IRunNotifier* Notifier = nullptr;

    // The window's size and position are kept in the window state file between starts (the
    // program sets this; windows made by tests and by the headless mode leave no trace).
    bool KeepWindowState = false;
    // The height the user last gave the window while the log panel showed; 0: none yet.
    int ShownHeight() const { return shownHeight_; }
    // The classic size of the window with the log panel shown or hidden: default and minimum.
    QSize ClassicSize(bool logShown) const;

    // The first command-line argument (the configuration file), read by FormShow.
    void SetCommandLineConfig(const std::string& argument) { commandLineConfig_ = argument; }

    // The meter's figures now, with the bytes the running transfers have sent so far.
    TTransferMeter::Figures MeterNow();
    // The status line's text now.
    std::string StatusText();

    // Every line the log holds, as the log file will get them.
    const std::vector<std::string>& LogLines() const { return logLines_; }

    // Starts an upload run as the Upload button does; true when the run began (the count
    // succeeded), whether or not it has ended already. For callers without a visible window.
    bool StartUpload();

    // True while a tree walk (count or order building) is under way.
    bool Walking() const { return counting_ || building_; }

    static std::string ToServerPath(const std::string& text);
    // The summary's elapsed time from start to now: the time of day of the difference.
    static std::string ElapsedText(TClock::time_point start, TClock::time_point now);
    std::string ElapsedText() const { return ElapsedText(StartTime, Now()); }

    // --- Handlers and operations ---
    void FormShow();
    bool FormCloseQuery();
    void FormClose();
    void FormDestroy();
    void Upload_BitBtn_Click();
    void Pause_BitBtn_Click();
    void Stop_BitBtn_Click();
    void Quit_BitBtn_Click();
    void Rename_BitBtn_Click();
    void SaveCfg_BitBtn_Click();
    // False when nothing was counted (no source folder text).
    bool Count_BitBtn_Click();
    void SrcDir_BitBtn_Click();
    // The source folder a drop of data would set: one local folder, or the folder of one local
    // file, while no run or walk is on; empty when the drop is refused.
    std::string DroppedFolder(const class QMimeData* data) const;
    // Takes a dropped folder as the browse dialog's choice is taken.
    void SetDroppedFolder(const std::string& folder);
    void SrcDir_Edit_Change();
    void SrcDir_Edit_Exit();
    void TopDir_LEdit_Change();
    void QueueCheck_Timer_Timer();

    bool CountFile(const TSearchRec& rec, const std::string& curDir);
    bool AddFileOrder(const TSearchRec& rec, const std::string& folder);
    // Handles window messages during a walk, at most every few milliseconds.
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
    // Over TLS: checks the server's certificate with one connection and asks where needed.
    // False, after its messages, when the command must not go on; accepted gets the
    // fingerprint trusted for this command only.
    bool SettleServerTrust(std::string& accepted);
    // "Always": writes [Server] CertFingerprint at once, and only that key.
    void StoreCertFingerprint(const std::string& fingerprint);
    void OrderDone(TFTP_Order& order) override;
    void OrderGaveUp(TFTP_Order& order) override;
    void QueueNotice(const std::string& line) override;
    bool CheckConnection();
    void SetPaused(bool flag);
    void ShowLogPanel(bool show);
    void SetBusy(bool busy);

    void LoadConfig();
    void ReadWriteConfig(bool write);
    void ApplySettings();
    void CollectSettings();

    // Appends text to the log; line breaks inside it make several lines.
    void AppendLog(const std::string& text);

signals:
    void logLineAppended(const QString& line);
    // The run ended by itself and its summary was shown.
    void runFinished(int fileCount, int uploadedCount, int failedCount);
    // The run was stopped (Stop button, close, or the run end itself).
    void runStopped();
    // A file used up its attempts; its full local path.
    void fileGivenUp(const QString& localPath);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    enum Anchor : uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
    struct AnchorInfo {
        QWidget* widget;
        uint8_t anchors;
        int right;   // distance to the parent's right edge when the anchors were set
        int bottom;  // distance to the parent's bottom edge
    };

    void BuildControls();
    QLineEdit* MakeLabeledEdit(QWidget* parent, const char* name, const QString& label, int x,
                               int y, int w, int h);
    QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                            const char* glyph, int x, int y, int w, int h);
    void SetAnchors(QWidget* widget, uint8_t anchors);
    void ApplyAnchors(QWidget* parent);
    void SetGlyph(QPushButton* button, const char* resource);

    // Runs a handler and shows what it raised in an error box, so no exception crosses the
    // event loop.
    void Guarded(const std::function<void()>& fn);
    void DispatchPass();
    void PostPromptDispatch();
    void FinishRun();
    // A run ended behind other windows: the desktop notification and the taskbar's alert.
    void NotifyRunEnd(const std::string& summary);
    void ProgressStep();
    // Keeps the log panel on its newest line unless the user scrolled up to read.
    void FollowLog();
    void KeepLogAtEnd();
    // Logs the folders the count entered that the order-building walk did not reach.
    void ReportVanishedFolders();
    // Restores the window state file's position, width and log height, at the first show.
    void RestoreWindowState();
    void SaveWindowStateFile();

    std::vector<AnchorInfo> anchors_;
    std::vector<std::string> logLines_;
    std::string commandLineConfig_;
    // Folders the last count entered; the order-building walk strikes off those it reaches.
    std::unordered_set<std::string> countedFolders_;
    bool logFollow_ = true;
    bool logAdjusting_ = false;
    bool shown_ = false;
    bool closed_ = false;
    bool counting_ = false;
    bool building_ = false;
    bool walkStopRequested_ = false;
    bool renaming_ = false;  // the rename command waits on its server
    std::chrono::steady_clock::time_point nextWalkPass_{};
    std::string orderHost_, orderUser_, orderPassword_, orderTop_;
    bool orderKeep_ = false;
    std::string orderDirLocal_, orderDirRemote_;  // the last folder's server folder
    bool orderDirValid_ = false;
    bool busyCursor_ = false;
    int classicWidth_ = 0;
    int shownHeight_ = 0;
    bool promptDispatchPosted_ = false;
    int orderDoneDepth_ = 0;
    uint64_t runId_ = 0;
};

// The program's main window, through which the queue reaches OrderDone and OrderGaveUp.
extern TSkyhaul_MFm_* Skyhaul_MFm_;
