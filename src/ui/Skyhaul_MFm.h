#pragma once
// The main window: server and source settings, the Count command, the upload run it holds (with
// its dispatch tick, log and summary) as the window shows it, the busy state, the log file, and
// the program settings.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocols/Protocols.h"
#include "run/UploadRun.h"
#include "ui/CertTrust.h"
#include "ui/HvDirDlg.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabBar;
class QTimer;
class QToolButton;
class TTransfersView;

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

class TSkyhaul_MFm_ : public QWidget, private TRunListener {
    Q_OBJECT
public:
    using TClock = TUploadRun::TClock;

    explicit TSkyhaul_MFm_(QWidget* parent = nullptr);
    ~TSkyhaul_MFm_() override;

private:
    // Before the names below, which refer into it.
    TUploadRun run_;

public:
    // The run the window shows.
    TUploadRun& UploadRun() { return run_; }

    // --- The run's state, under the names the window has always had ---
    int32_t& FileCount = run_.FileCount;
    int64_t& TotalSize = run_.TotalSize;
    bool& Paused = run_.Paused;
    bool& Stopped = run_.Stopped;
    std::string& IniFileName = run_.IniFileName;
    bool& Busy = run_.Busy;
    std::unique_ptr<TFTP_Queue>& Queue = run_.Queue;
    int32_t& FinishedSinceCheck = run_.FinishedSinceCheck;
    int32_t& UploadedCount = run_.UploadedCount;
    int32_t& FailedCount = run_.FailedCount;
    int32_t& SkippedCount = run_.SkippedCount;
    int32_t& DotNamesLeftOut = run_.DotNamesLeftOut;
    TClock::time_point& StartTime = run_.StartTime;
    int32_t& OrdersBuilt = run_.OrdersBuilt;
    int32_t& WalkProblems = run_.WalkProblems;
    TRunEnd& EndCause = run_.EndCause;
    TTransferMeter& Meter = run_.Meter;
    THvCfgDirectory& Src_CfgDir_ = run_.Src_CfgDir_;
    CertQuestionFn& CertQuestion = run_.CertQuestion;
    HostKeyQuestionFn& HostKeyQuestion = run_.HostKeyQuestion;
    std::function<TClock::time_point()>& Now = run_.Now;
    // The run's dispatch tick, a child of the window.
    QTimer* QueueCheck_Timer_ = nullptr;

    bool RunComplete() const { return run_.RunComplete(); }
    void SetCommandLineConfig(const std::string& argument) { run_.SetCommandLineConfig(argument); }
    const TRunFields& Fields() { return run_.Fields(); }
    bool SourceFolderExists() { return run_.SourceFolderExists(); }
    TTransferMeter::Figures MeterNow() { return run_.MeterNow(); }
    std::string StatusText() { return run_.StatusText(); }
    const std::vector<std::string>& LogLines() const { return run_.LogLines(); }
    bool StartUpload() { return run_.StartUpload(); }
    bool Walking() const { return run_.Walking(); }
    std::string ElapsedText() const { return run_.ElapsedText(); }
    static std::string ElapsedText(TClock::time_point start, TClock::time_point now) {
        return TUploadRun::ElapsedText(start, now);
    }
    static std::string ToServerPath(const std::string& text) {
        return TUploadRun::ToServerPath(text);
    }
    void AppendLog(const std::string& text) { run_.AppendLog(text); }
    void Guarded(const std::function<void()>& fn) { run_.Guarded(fn); }
    bool AddFileOrder(const TSearchRec& rec, const std::string& folder) {
        return run_.AddFileOrder(rec, folder);
    }
    void NoteSignalStop() { run_.NoteSignalStop(); }
    void LoadConfig() { run_.LoadConfig(); }
    void ReadWriteConfig(bool write) { run_.ReadWriteConfig(write); }
    void StoreCertFingerprint(const std::string& fingerprint) {
        run_.StoreCertFingerprint(fingerprint);
    }
    bool CheckConnection() { return run_.CheckConnection(); }

    // The row the Timeout spinner added at the bottom of the server group: the window is that
    // much taller than the classic form.
    static constexpr int kTimeoutRow = 24;
    // The status line under the progress bar: the log panel is that much taller.
    static constexpr int kStatusRow = 17;
    // The row below it: skipping unchanged files and publishing files only when complete.
    static constexpr int kIncrementalRow = 24;
    // The row below that: the bandwidth limit.
    static constexpr int kRateLimitRow = 24;
    // The row below that: the protocol and the SFTP key file.
    static constexpr int kProtocolRow = 24;
    // The row at the bottom of the local group: the exclusion patterns and the dot-file choice.
    static constexpr int kChoosingRow = 24;
    // The row of the log panel's tabs, "Log" and "Transfers", above their pages.
    static constexpr int kTabsRow = 22;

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
    QLabel* RateLimit_label_;
    QLineEdit* RateLimit_LEdit_;
    TUpDown* RateLimit_UpDown_;
    QLabel* Security_label_;
    QComboBox* Security_CmbBox_;  // Plain FTP / Explicit TLS / Implicit TLS
    QLabel* Protocol_label_;
    QComboBox* Protocol_CmbBox_;  // FTP / SFTP
    QLabel* KeyFile_label_;
    QLineEdit* KeyFile_LEdit_;
    QPushButton* KeyFile_BitBtn_;
    // Asks for the key file Browse chooses; empty when the user cancelled. The window sets a
    // file dialog; tests set their own choice.
    std::function<std::string()> KeyFileQuestion;
    void KeyFile_BitBtn_Click();
    // While SFTP is chosen FTP's own controls (passive mode, reuse, security) are disabled and
    // keep their values; the key file is SFTP's.
    void FollowProtocol();
    QLabel* Exclude_label_;
    QLineEdit* Exclude_LEdit_;
    QCheckBox* DotFiles_ChkBox_;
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
    QTabBar* Pages_TabBar_ = nullptr;
    TTransfersView* Transfers_View_ = nullptr;
    // The list "Show failed files" opens; made at its first use.
    QDialog* FailedFiles_Dlg_ = nullptr;
    // The summary box of a run with failed files, with its second button "Show failed files":
    // true when that was pressed. Tests put their own answer here.
    std::function<bool(const std::string& summary)> FailedSummaryBox;
    // Opens the list of the failed files of the last run, selectable for copying.
    void ShowFailedFiles();
    // Files, bytes, rate and time left of the run, under the progress bar.
    QLabel* Status_label_;
    // Refreshes the status line during a run, at most four times a second.
    QTimer* Status_Timer_;
    THvBrowseDirDialog BrowseDirDlg_;
    // The rename command's own connection (workers have theirs).
    const std::unique_ptr<session::Session> idFtpSession_ = protocols::NewSession();
    session::Session& IdFTP_ = *idFtpSession_;
    // The rename command's SFTP session, made when a rename first goes over SFTP.
    std::unique_ptr<session::Session> idSftpSession_;
    // The rename dialog, created with the window and reused so its fields keep their texts.
    class TRename_Fm_* Rename_Fm_ = nullptr;

    bool LogPanelShown = false;

    // Tells the desktop when a run ends while the window is behind others; none (tests) tells
    // nobody. Not owned.
    class IRunNotifier* Notifier = nullptr;

    // The window's size and position are kept in the window state file between starts (the
    // program sets this; windows made by tests leave no trace).
    bool KeepWindowState = false;
    // The window state is restored before the window exists on the display.
    void setVisible(bool visible) override;
    // The height the user last gave the window while the log panel showed; 0: none yet.
    int ShownHeight() const { return shownHeight_; }
    // The classic size of the window with the log panel shown or hidden: default and minimum.
    QSize ClassicSize(bool logShown) const;

    // --- Handlers and operations ---
    // Chooses the settings file, loads it and shows it.
    void FormShow();
    // May the window close? A busy run asks, and is stopped on Yes.
    bool FormCloseQuery() { return run_.MayClose(); }
    // Writes the log file; raises when it cannot.
    void FormClose() { run_.WriteLogFile(); }
    // Ends the run for good; false when it goes on.
    bool CloseRun() { return run_.Close(); }
    // Stops the workers and waits (bounded) for their ends; nothing starts afterwards.
    void FormDestroy() { run_.Shutdown(); }
    void Upload_BitBtn_Click() { run_.Start(); }
    void Stop_BitBtn_Click() { run_.Stop(); }
    void Pause_BitBtn_Click() { run_.TogglePause(); }
    bool Count_BitBtn_Click() { return run_.Count(); }
    void QueueCheck_Timer_Timer() { run_.DispatchTick(); }
    void Quit_BitBtn_Click();
    void Rename_BitBtn_Click();
    void SaveCfg_BitBtn_Click();
    void SrcDir_BitBtn_Click();
    // The source folder a drop of data would set: one local folder, or the folder of one local
    // file, while no run or walk is on; empty when the drop is refused.
    std::string DroppedFolder(const class QMimeData* data) const;
    // Takes a dropped folder as the browse dialog's choice is taken.
    void SetDroppedFolder(const std::string& folder);
    void SrcDir_Edit_Change();
    void SrcDir_Edit_Exit();
    void TopDir_LEdit_Change();
    bool SettleServerTrust(std::string& accepted) { return run_.SettleServerTrust(accepted); }
    void SetPaused(bool flag) { run_.SetPaused(flag); }
    void ShowLogPanel(bool show);
    void SetBusy(bool busy) { run_.SetBusy(busy); }

    // Shows the loaded settings in the controls.
    void ApplySettings();
    // Takes the controls into the settings to be saved.
    void CollectSettings();

    // --- The configuration by name ---
    // The configuration file's full name, as reads and writes use it.
    std::string ConfigFileName() const;
    // The title names the configuration file, with "(new)" while it does not exist yet.
    void ShowConfigName();
    // The program's argument: an existing folder becomes the source folder, an existing file
    // that is no configuration gives its folder (a file manager passes what was opened), and
    // anything else names the configuration file.
    void SetStartArgument(const std::string& argument);
    // The source folder the argument gave; empty when it named the configuration.
    const std::string& StartFolder() const { return startFolder_; }
    // True when a setting shown differs from what the configuration file held when it was
    // loaded or last saved.
    bool SettingsChanged() const;
    enum class TUnsavedAnswer { Save, Discard, Cancel };
    // Asks what to do with changed settings before the window closes; none (tests) drops them
    // as before. The program sets AskUnsavedQuestion.
    std::function<TUnsavedAnswer()> UnsavedQuestion;
    // The question in a box with Save, Discard and Cancel.
    TUnsavedAnswer AskUnsavedQuestion();
    // May the window close with the settings as they are? Asks when they changed; Save saves
    // them and allows closing only when that worked.
    bool SettleUnsavedSettings();

    // --- Open configuration and the configurations opened last ---
    // The menu button beside Save Configuration: "Open configuration..." and the list.
    QToolButton* Config_TlBtn_ = nullptr;
    QMenu* Config_Menu_ = nullptr;
    QAction* OpenCfg_Action_ = nullptr;  // Ctrl+O
    // Asks for the configuration file to open; empty when the user cancelled. The window sets
    // a file dialog; tests set their own choice.
    std::function<std::string()> OpenConfigQuestion;
    // Chooses a configuration file and opens it.
    void OpenCfg_Action_Click();
    // Loads file into the window in place of the loaded configuration, once changed settings
    // are settled; false when the current one stays (Cancel, a run, a file that is gone).
    bool OpenConfig(const std::string& file);
    // The configurations opened last, newest first.
    const std::vector<std::string>& RecentConfigs() const { return recent_; }
    // Drops the entries whose file is gone and lists the rest in the menu.
    void FillConfigMenu();

signals:
    void logLineAppended(const QString& line);
    // The run ended by itself and its summary was shown.
    void runFinished(int fileCount, int uploadedCount, int failedCount);
    // The run was stopped (Stop button, close, or the run end itself).
    void runStopped();
    // A file used up its attempts; its full local path.
    void fileGivenUp(const QString& localPath);

protected:
    // --- The run as the window shows it ---
    bool ReadFields(TRunFields& fields) override;
    bool SettingsLoaded() override;
    bool LogsCompletedFiles(const TRunFields& fields) override;
    void LogLineAdded(const std::string& line) override;
    void CountStarting() override;
    void CountEnded() override;
    void CountShown() override;
    void RunStarting(const TRunFields& fields) override;
    void RunStartRefused() override;
    void RunStarted() override;
    void ProgressStep() override;
    void RunStopped() override;
    void PausedChanged(bool paused) override;
    void BusyChanged(bool busy) override;
    void ServerCheckStarting() override;
    void ServerCheckEnded() override;
    void Summary(const std::string& summary) override;
    void RunFinished() override;
    void FileGivenUp(const std::string& localPath) override;
    void TransferStarted(const TTransferStart& transfer) override;
    void TransferBytes(uint64_t id, int64_t bytes) override;
    void TransferEnded(uint64_t id, TTransferEnd end, const std::string& error) override;

    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum Anchor : uint8_t { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
    struct AnchorInfo {
        QWidget* widget;
        uint8_t anchors;
        int right;   // distance to the parent's right edge when the anchors were set
        int bottom;  // distance to the parent's bottom edge
    };

    void BuildControls();
    // The keyboard commands of the configuration and the run.
    void BuildConfigCommands();

    // A control that shows a row of the settings table, and how: a check box its flag (or the
    // flag's opposite), a spinner or a combo box (by its index) its number, a line edit its text.
    using TSettingWidget = std::variant<QCheckBox*, TUpDown*, QComboBox*, QLineEdit*>;
    struct TSettingControl {
        const TSettingRow* Row;
        TSettingWidget Widget;
        bool Inverted;
    };
    // Ties the row of key to its control; a spinner takes the row's range.
    void BindSetting(const char* key, TSettingWidget widget, bool inverted = false);
    void ShowSettings(const TSettings& settings);
    void TakeSettings(TSettings& settings) const;
    QLineEdit* MakeLabeledEdit(QWidget* parent, const char* name, const QString& label, int x,
                               int y, int w, int h);
    QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                            const char* glyph, int x, int y, int w, int h);
    void SetAnchors(QWidget* widget, uint8_t anchors);
    void ApplyAnchors(QWidget* parent);
    void SetGlyph(QPushButton* button, const char* resource);
    // The source folder's text colour for the window's palette.
    void FollowPaletteSrcDir();
    void BuildTransfersPage();
    bool AskFailedSummary(const std::string& summary);

    // A run ended behind other windows: the desktop notification and the taskbar's alert.
    void NotifyRunEnd(const std::string& summary);
    // Keeps the log panel on its newest line unless the user scrolled up to read.
    void FollowLog();
    void KeepLogAtEnd();
    // Restores the window state file's position, width and log height, at the first show.
    void RestoreWindowState();
    void SaveWindowStateFile();
    // Shrinks and moves the window onto the screen that shows most of it.
    void KeepOnScreen();
    // The screen's free area less the frame: the window's size never goes below it for the
    // classic size's sake.
    QSize ScreenRoom() const;

    std::vector<AnchorInfo> anchors_;
    std::vector<TSettingControl> settingControls_;
    bool logFollow_ = true;
    bool logAdjusting_ = false;
    bool shown_ = false;
    bool renaming_ = false;  // the rename command waits on its server
    // Upload was enabled when the count began (a count disables it meanwhile).
    bool uploadWasEnabled_ = false;
    bool busyCursor_ = false;
    int classicWidth_ = 0;
    int shownHeight_ = 0;
    std::string startFolder_;
    // The settings and source folder text as the configuration file holds them.
    TSettings savedSettings_;
    std::string savedFolder_;
    void NoteSavedSettings();
    // What the question about changed settings is asked before.
    std::string unsavedBefore_ = "closing";
    std::vector<std::string> recent_;
    void BuildConfigMenu();
    // Puts file at the top of the list and keeps the list in the window state file.
    void RememberConfig(const std::string& file);
    void SaveRecentList();
    // The list of the last start, with a configuration the command line named at its top.
    void LoadRecentList();
};

// The program's main window (the first one made); its run is the queue's owner.
extern TSkyhaul_MFm_* Skyhaul_MFm_;
