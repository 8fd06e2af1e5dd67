#pragma once
// The main window: server and source settings, the Count command, the upload run with its
// dispatch tick, log and summary, the busy state, the log file, and the program settings.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocols/Protocols.h"
#include "ui/CertTrust.h"
#include "ui/HvDirDlg.h"
#include "ui/UploadRun.h"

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

class TSkyhaul_MFm_ : public QWidget, public TUploadRun {
    Q_OBJECT
public:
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
    // Refreshes the status line during a run, at most four times a second.
    QTimer* Status_Timer_;
    THvBrowseDirDialog BrowseDirDlg_;
    // The rename command's own connection (workers have theirs).
    const std::unique_ptr<session::Session> idFtpSession_ = protocols::NewSession();
    session::Session& IdFTP_ = *idFtpSession_;
    // The rename dialog, created with the window and reused so its fields keep their texts.
    class TRename_Fm_* Rename_Fm_ = nullptr;

    bool LogPanelShown = false;

    // Tells the desktop when a run ends while the window is behind others; none (tests) tells
    // nobody. Not owned.
    class IRunNotifier* Notifier = nullptr;

    // The window's size and position are kept in the window state file between starts (the
    // program sets this; windows made by tests leave no trace).
    bool KeepWindowState = false;
    // The height the user last gave the window while the log panel showed; 0: none yet.
    int ShownHeight() const { return shownHeight_; }
    // The classic size of the window with the log panel shown or hidden: default and minimum.
    QSize ClassicSize(bool logShown) const;

    // --- Handlers and operations ---
    void FormShow() override;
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
    bool SettleServerTrust(std::string& accepted) override;
    void SetPaused(bool flag) override;
    void ShowLogPanel(bool show);
    void SetBusy(bool busy) override;

    // Shows the loaded settings in the controls.
    void ApplySettings() override;
    // Takes the controls into the settings to be saved.
    void CollectSettings();

signals:
    void logLineAppended(const QString& line);
    // The run ended by itself and its summary was shown.
    void runFinished(int fileCount, int uploadedCount, int failedCount);
    // The run was stopped (Stop button, close, or the run end itself).
    void runStopped();
    // A file used up its attempts; its full local path.
    void fileGivenUp(const QString& localPath);

protected:
    void ReadFields() override;
    bool LogsCompletedFiles() override;
    void LogLineAdded(const std::string& line) override;
    void CountStarting() override;
    void CountEnded() override;
    void CountShown() override;
    void RunStarting() override;
    void RunStartRefused() override;
    void RunStarted() override;
    void ProgressStep() override;
    void RunStopped() override;
    void RunEnding(const std::string& summary) override;
    void RunFinished() override;
    void FileGivenUp(const std::string& localPath) override;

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

    // A run ended behind other windows: the desktop notification and the taskbar's alert.
    void NotifyRunEnd(const std::string& summary);
    // Keeps the log panel on its newest line unless the user scrolled up to read.
    void FollowLog();
    void KeepLogAtEnd();
    // Restores the window state file's position, width and log height, at the first show.
    void RestoreWindowState();
    void SaveWindowStateFile();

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
};

// The program's main window, through which the queue reaches OrderDone and OrderGaveUp.
extern TSkyhaul_MFm_* Skyhaul_MFm_;
