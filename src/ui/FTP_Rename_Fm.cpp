#include "ui/FTP_Rename_Fm.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <exception>

#include "common/HvCommon.h"
#include "platform/MessageBoxes.h"
#include "run/ServerTrust.h"
#include "ui/ByteText.h"
#include "ui/Theme.h"

TRename_Fm_::TRename_Fm_(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Rename_Fm_"));
    setWindowTitle(QStringLiteral("Renaming file or folder on FTP server"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(484, 126);
    FollowPalette();
    setAutoFillBackground(true);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(11);
    setFont(f);

    Curr_Label_ = new QLabel(QStringLiteral("Current name (complete path required) :"), this);
    Curr_Label_->setObjectName(QStringLiteral("Curr_Label_"));
    Curr_Label_->setGeometry(4, 8, 475, 13);
    Curr_LEdit_ = new QLineEdit(this);
    Curr_LEdit_->setObjectName(QStringLiteral("Curr_LEdit_"));
    Curr_LEdit_->setGeometry(4, 24, 475, 21);
    Curr_Label_->setBuddy(Curr_LEdit_);

    New_Label_ = new QLabel(
        QStringLiteral("New name (For files: folder must exists. For folders: Top part must "
                       "exists, lowest not):"),
        this);
    New_Label_->setObjectName(QStringLiteral("New_Label_"));
    New_Label_->setGeometry(4, 52, 475, 13);
    New_LEdit_ = new QLineEdit(this);
    New_LEdit_->setObjectName(QStringLiteral("New_LEdit_"));
    New_LEdit_->setGeometry(4, 68, 475, 21);
    New_Label_->setBuddy(New_LEdit_);

    Ok_BitBtn_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                                 QStringLiteral("OK"), this);
    Ok_BitBtn_->setObjectName(QStringLiteral("Ok_BitBtn_"));
    Ok_BitBtn_->setGeometry(160, 96, 75, 25);
    Ok_BitBtn_->setDefault(true);
    connect(Ok_BitBtn_, &QPushButton::clicked, this, &QDialog::accept);

    Cancel_BitBtn_ = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                     QStringLiteral("Cancel"), this);
    Cancel_BitBtn_->setObjectName(QStringLiteral("Cancel_BitBtn_"));
    Cancel_BitBtn_->setGeometry(256, 96, 75, 25);
    connect(Cancel_BitBtn_, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(Curr_LEdit_, New_LEdit_);
    setTabOrder(New_LEdit_, Ok_BitBtn_);
    setTabOrder(Ok_BitBtn_, Cancel_BitBtn_);

    connect(Curr_LEdit_, &QLineEdit::textChanged, this, [this] { Curr_LEdit_Change(); });
    connect(New_LEdit_, &QLineEdit::textChanged, this, [this] { Curr_LEdit_Change(); });
    Curr_LEdit_Change();
}

void TRename_Fm_::Curr_LEdit_Change() {
    // QString equality compares every code unit: letter case and blanks count.
    const QString cur = Curr_LEdit_->text();
    const QString next = New_LEdit_->text();
    Ok_BitBtn_->setEnabled(!cur.isEmpty() && !next.isEmpty() && cur != next);
}

void TRename_Fm_::FormActivate() {
    // The fields may be unchanged since the last use, so the rule is applied here as well.
    Curr_LEdit_Change();
    New_LEdit_->setFocus();
}

int TRename_Fm_::ShowModalDialog() {
    return ShowModal ? ShowModal(*this) : exec();
}

void TRename_Fm_::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    FormActivate();
}

void TRename_Fm_::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
}

bool TRename_Fm_::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    // The application's palette may change while the dialog exists; a change of its window
    // colour alone would not reach the dialog as a palette change, since it sets that colour.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        FollowPalette();
    return handled;
}

void TRename_Fm_::FollowPalette() {
    if (followingPalette_)
        return;
    followingPalette_ = true;
    // The inherited palette first: it alone tells whether the palette is dark.
    setPalette(QPalette());
    if (!theme::IsDark(palette())) {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, kBackground);
        setPalette(pal);
    }
    followingPalette_ = false;
}

namespace {

std::string ServerPath(std::string text) {
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

// The field's bytes: a name that is not UTF-8 reaches the server as it was loaded.
std::string Text(const QLineEdit* edit) {
    return edit ? BytesFromQ(edit->text()) : std::string();
}

// The hourglass while the network calls wait; put back on every way out.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { Restore(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
    void Restore() {
        if (active_)
            QApplication::restoreOverrideCursor();
        active_ = false;
    }

private:
    bool active_ = true;
};

// Re-evaluates Upload and Rename however the command ends.
class ButtonsReevaluation {
public:
    explicit ButtonsReevaluation(RenameCommandContext& ctx) : ctx_(ctx) {}
    ~ButtonsReevaluation() {
        try {
            if (ctx_.SrcDirChange)
                ctx_.SrcDirChange();
            if (ctx_.TopDirChange)
                ctx_.TopDirChange();
        } catch (...) {
            // A destructor must not throw; the handlers only enable buttons and blank fields.
        }
    }
    ButtonsReevaluation(const ButtonsReevaluation&) = delete;
    ButtonsReevaluation& operator=(const ButtonsReevaluation&) = delete;

private:
    RenameCommandContext& ctx_;
};

}  // namespace

void RunRenameCommand(TRename_Fm_& dlg, RenameCommandContext& ctx) {
    // The top folder shows slashes from now on, also when the dialog is cancelled.
    if (ctx.TopDir)
        ctx.TopDir->setText(QFromBytes(ServerPath(Text(ctx.TopDir))));
    if (ctx.RenameButton)
        ctx.RenameButton->setEnabled(false);
    if (ctx.UploadButton)
        ctx.UploadButton->setEnabled(false);
    const ButtonsReevaluation reevaluate(ctx);

    session::Session& ftp = *ctx.Ftp;
    ftp.Host = Trim(Text(ctx.Host));
    ftp.UserName = Trim(Text(ctx.UserName));
    if (ftp.UserName.empty()) {
        ftp.UserName = "anonymous";
        ftp.Password = kAnonymousPassword;
    } else {
        ftp.Password = Text(ctx.Password);
    }

    dlg.Curr_LEdit_->setText(ctx.TopDir ? ctx.TopDir->text() : QString());
    if (dlg.ShowModalDialog() != QDialog::Accepted)
        return;

    ftp.Security = ctx.Security;
    ftp.Options.KeyFile = ctx.KeyFile;
    ftp.CertFingerprint = ctx.CertFingerprint;
    ftp.AcceptedFingerprint.clear();
    if (ctx.Protocol == session::Protocol::Ftp && ftp.Security != session::Security::Plain &&
        ctx.SettleTrust) {
        std::string accepted;
        if (!ctx.SettleTrust(accepted))
            return;
        ftp.AcceptedFingerprint = accepted;
    }
    ftp.Options.CheckHostKey = ctx.Protocol == session::Protocol::Sftp
                                   ? AskingHostKeyCheck(ftp.Host, ctx.HostKeyQuestion)
                                   : nullptr;

    WaitCursor hourglass;
    try {
        ftp.ConnectTimeoutMs = kRenameConnectTimeoutMs;
        // Every later wait (greeting, replies) gives up after the settings' Timeout.
        ftp.TimeoutSec = ctx.TimeoutSec;
        // The window keeps painting and answering input while the calls wait.
        ftp.Idle = [] { QCoreApplication::processEvents(); };
        ftp.Connect();
        // The dialog keeps the texts as typed; the server gets slashes.
        const std::string current = ServerPath(Text(dlg.Curr_LEdit_));
        const std::string renamed = ServerPath(Text(dlg.New_LEdit_));
        if (ftp.Connected()) {
            ftp.Rename(current, renamed);
            ftp.Disconnect();
            hourglass.Restore();
            platform::Boxes().Show(
                platform::BoxKind::Information,
                "\"" + current + "\" successfully renamed to \"" + renamed + "\"");
        }
    } catch (const std::exception& e) {
        // Closing the window broke the command off: nobody is left to read a box.
        if (ctx.Abandoned && ctx.Abandoned()) {
            if (ftp.Connected())
                ftp.Disconnect();
            return;
        }
        // The hourglass stays up while the error box is shown.
        platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
        if (ftp.Connected())
            ftp.Disconnect();
    }
}
