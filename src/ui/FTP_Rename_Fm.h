#pragma once
// The rename dialog and the command that renames one file or folder on the FTP server.
#include <QColor>
#include <QDialog>
#include <functional>
#include <string>

#include "run/HostKeyTrust.h"
#include "session/Session.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

// Created once at program start and shown again for each use, so its fields keep their texts.
class TRename_Fm_ : public QDialog {
    Q_OBJECT
public:
    // Shows the form modally and returns the QDialog result. Tests replace it to fill the fields
    // and answer without blocking; empty means QDialog::exec().
    using ShowModalFn = std::function<int(TRename_Fm_&)>;

    explicit TRename_Fm_(QWidget* parent = nullptr);

    QLabel* Curr_Label_;
    QLineEdit* Curr_LEdit_;
    QLabel* New_Label_;
    QLineEdit* New_LEdit_;
    QPushButton* Ok_BitBtn_;
    QPushButton* Cancel_BitBtn_;

    // OK is enabled exactly when both names are given and differ (exact comparison).
    void Curr_LEdit_Change();
    // Each time the dialog becomes active: the OK rule, then the focus into the new name.
    void FormActivate();
    int ShowModalDialog();

    ShowModalFn ShowModal;

    // The background under a light palette; a dark palette keeps its own window colour, so that
    // its light text stays readable.
    static constexpr QColor kBackground{207, 220, 192};
    // Sets the background for the palette the dialog inherits now.
    void FollowPalette();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool followingPalette_ = false;
};

// The main window's parts that the rename command reads and changes.
struct RenameCommandContext {
    QLineEdit* TopDir = nullptr;
    QLineEdit* Host = nullptr;
    QLineEdit* UserName = nullptr;
    QLineEdit* Password = nullptr;
    QWidget* UploadButton = nullptr;
    QWidget* RenameButton = nullptr;
    // The window's change handlers that re-evaluate Upload and Rename.
    std::function<void()> SrcDirChange;
    std::function<void()> TopDirChange;
    session::Session* Ftp = nullptr;
    // Seconds without progress before a wait on the server fails (0: for ever).
    int TimeoutSec = 0;
    // True once the command's window has gone: a broken-off command then shows no box.
    std::function<bool()> Abandoned;
    session::Security Security = session::Security::Plain;
    // Ftp speaks it (the window picks the session of the chosen protocol); SFTP has no
    // certificate to settle, and may log in with KeyFile.
    session::Protocol Protocol = session::Protocol::Ftp;
    std::string KeyFile;
    std::string CertFingerprint;  // the stored trust in a certificate
    // Over TLS, before the connection: settles trust in the server's certificate (asking the
    // user where needed). False: the command ends, its messages shown; accepted gets the
    // fingerprint the user trusted for this command.
    std::function<bool(std::string& accepted)> SettleTrust;
    // SFTP: asks about a host key no known_hosts file holds; empty: such a key is refused.
    HostKeyQuestionFn HostKeyQuestion;
};

// The password sent with an empty user name.
inline constexpr const char* kAnonymousPassword = "skyhaul@example.com";
// How long the rename command waits for the server to accept the connection.
inline constexpr int kRenameConnectTimeoutMs = 120000;

// The Rename button's whole command: asks for the current and new server path, renames it with
// RNFR/RNTO and reports the outcome in a message box.
void RunRenameCommand(TRename_Fm_& dlg, RenameCommandContext& ctx);
