#pragma once
// The new-folder dialog: asks for the full path of a new local folder, creates it with its
// missing parents and reports a failure in a warning box.
#include <QDialog>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// The dialog's window; created anew by each THvMkDirDialog::Execute.
class THvMakeDirFm_ : public QDialog {
    Q_OBJECT
public:
    explicit THvMakeDirFm_(QWidget* parent = nullptr);

    QLabel* MakeDirLabel_;
    QLineEdit* Edit_;
    QPushButton* OkButton_;
    QPushButton* CancelButton_;
};

// Outcome of creating a folder with its missing parents.
struct MakeFolderResult {
    bool ok = false;
    std::string errorText;  // "Unable to create directory" for a relative path, else empty
};
// Creates path with every missing parent; an existing folder is success. A relative path whose
// first folder does not exist creates nothing and fails with "Unable to create directory".
MakeFolderResult MakeFolderWithParents(const std::string& path);

class THvMkDirDialog {
public:
    // Shows the form modally and returns the QDialog result. Tests replace it to fill the edit
    // and answer without blocking; empty means QDialog::exec().
    using ShowModalFn = std::function<int(THvMakeDirFm_&)>;

    // Stored with a trailing "/" ("" becomes "/").
    void SetInitialDir(const std::string& dir);
    const std::string& InitialDir() const { return initialDir_; }
    // The edit's text after the last Execute that returned true; empty after a false one.
    const std::string& CreatedDir() const { return createdDir_; }

    // Asks for the path and creates the folder; true when it exists afterwards.
    bool Execute();

    ShowModalFn ShowModal;
    // The window the form centres over; null means the active window.
    QWidget* Parent = nullptr;

private:
    std::string initialDir_;
    std::string createdDir_;
};
