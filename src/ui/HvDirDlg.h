#pragma once
// The folder browse dialog: a volume box and a folder list to choose a local folder, with a
// button that creates a new folder through the new-folder dialog.
#include <QDialog>
#include <functional>
#include <string>

#include "ui/HvMkDir.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStatusBar;

// The dialog's window; created anew by each THvBrowseDirDialog::Execute.
class THvDirList_Fm_ : public QDialog {
    Q_OBJECT
public:
    explicit THvDirList_Fm_(QWidget* parent = nullptr);

    QComboBox* DriveComboBox_;
    QStatusBar* DirStatusBar_;
    QLabel* DiskLabel_;
    QLabel* TreeLabel_;
    QPushButton* OkButton_;
    QPushButton* CancelButton_;
    QPushButton* CreateBitBtn_;
    QListWidget* DirListBox_;
    THvMkDirDialog HvMkDirDialog_;
    std::string NewDirName;

    // The folder the list shows: no trailing "/" except the root.
    const std::string& Directory() const { return directory_; }
    // Lists folder (the path from the root down to it, then its subfolders). Throws
    // EInOutError, keeping the previous listing, when the folder cannot be read.
    void SetDirectory(const std::string& folder);
    // Selects the volume holding the listed folder, without moving the list.
    void SelectVolumeOfDirectory();

    void FormCreate();
    void DriveComboBox_Change();
    void CreateBitBtn_Click();

private:
    void DirListBox_DoubleClick(QListWidgetItem* item);

    std::string directory_;
};

class THvBrowseDirDialog {
public:
    // Shows the form modally and returns the QDialog result. Tests replace it to browse and
    // answer without blocking; empty means QDialog::exec().
    using ShowModalFn = std::function<int(THvDirList_Fm_&)>;

    THvBrowseDirDialog();

    bool UpdateInitialDir = false;
    bool MkDirEnabled = false;
    std::string Caption;  // empty keeps "Choose folder"
    std::string NewDirDefaultName;

    // Stored with a trailing "/" ("" becomes "/").
    void SetInitialDir(const std::string& dir);
    const std::string& InitialDir() const { return initialDir_; }
    // The folder chosen by the last Execute that returned true: no trailing "/" except the root.
    const std::string& SelectedDir() const { return selectedDir_; }
    // The last component of SelectedDir; empty for the root.
    const std::string& SelectedName() const { return selectedName_; }

    // True when the user closed the dialog with OK. A folder that cannot be read while the
    // dialog opens raises EInOutError.
    bool Execute();
    // Starts at the edit's folder when it exists; on OK writes the chosen folder into the edit
    // and returns it, otherwise returns the edit's text unchanged.
    std::string ExecuteForEdit(QLineEdit* edit);

    ShowModalFn ShowModal;
    // The window the form centres over; null means the active window.
    QWidget* Parent = nullptr;

private:
    std::string initialDir_;
    std::string selectedDir_;
    std::string selectedName_;
};
