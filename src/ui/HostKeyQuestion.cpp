/*
 * Asks the user, in modal boxes over a parent window, about SSH host keys and key file
 * passphrases, and hands the answers back as return values. Nothing is stored or logged here:
 * acting on Once, Always or a passphrase is left to the caller. Each box lives on the stack of its
 * function, so its buttons and fields go away with it and the answer must be read before the
 * function returns.
 */
#include "ui/HostKeyQuestion.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

// The four values go into one arg() call, which fills all places in a single pass, so a "%1"
// inside a host name is not replaced again. That form takes only strings, hence the number
// conversion for the port.
QString HostKeyQuestionText(const THostKeyInfo& info) {
    QString text =
        QStringLiteral(
            "The host key of %1 (port %2) is not known.\n\n"
            "Key type: %3\nSHA-256 fingerprint:\n%4\n\n")
            .arg(Q(info.host), QString::number(info.port), Q(info.type), Q(info.fingerprint));
    // This part is filled in on its own and then appended, so the text already built is not
    // searched for place marks. With no other key types the sentence is left out entirely.
    if (!info.otherTypes.empty()) {
        QStringList types;
        for (const auto& t : info.otherTypes)
            types << Q(t);
        text += QStringLiteral("The host is known by another kind of key: %1.\n\n")
                    .arg(types.join(QStringLiteral(", ")));
    }
    return text + QStringLiteral(
                      "Compare the fingerprint with the one the host's owner gives you. Trust "
                      "this key?");
}

HostKeyAnswer AskAboutHostKey(QWidget* parent, const THostKeyInfo& info) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Host key"), HostKeyQuestionText(info),
                    QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("HostKeyQuestion_Box_"));
    // Lets the user select and copy the fingerprint to compare it elsewhere.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* once = box.addButton(QStringLiteral("&Once"), QMessageBox::AcceptRole);
    once->setToolTip(QStringLiteral("Trust the key for this upload or rename only"));
    QPushButton* always = box.addButton(QStringLiteral("&Always"), QMessageBox::YesRole);
    always->setToolTip(QStringLiteral("Trust the key from now on: it is added to %1 at once")
                           .arg(Q(platform::sftp::KnownHosts().OwnFile())));
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Enter and Escape both lead to Cancel, so a key is trusted only by a deliberate choice of one
    // of the other two buttons.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // The clicked button is compared by pointer, since exec() gives no useful standard code for
    // buttons with custom text. Whatever is neither Once nor Always, closing the box included,
    // counts as Cancel.
    if (box.clickedButton() == once)
        return HostKeyAnswer::Once;
    if (box.clickedButton() == always)
        return HostKeyAnswer::Always;
    return HostKeyAnswer::Cancel;
}

void ShowRefusedHostKey(QWidget* parent, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Host key"), Q(message), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("HostKeyRefused_Box_"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.exec();
}

// Cancel gives nullopt, while OK on an empty field gives an empty string, so a caller can tell "no
// answer" from "an empty passphrase".
std::optional<std::string> AskForPassphrase(QWidget* parent, const std::string& keyFile) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("Passphrase_Dlg_"));
    dialog.setWindowTitle(QStringLiteral("Key passphrase"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(
        QStringLiteral("The key file %1 is protected by a passphrase. Enter it to log in; it is "
                       "not saved.")
            .arg(Q(keyFile)),
        &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* edit = new QLineEdit(&dialog);
    edit->setObjectName(QStringLiteral("Passphrase_LEdit_"));
    edit->setEchoMode(QLineEdit::Password);
    // Asks input methods to treat the text as hidden and sensitive, so that they neither show it
    // nor learn it for predictions.
    edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
    label->setBuddy(edit);
    layout->addWidget(edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    edit->setFocus();
    const bool ok = dialog.exec() == QDialog::Accepted;
    std::optional<std::string> passphrase;
    if (ok)
        passphrase = edit->text().toStdString();
    // Nothing of the text stays behind in the widget once the answer is taken.
    edit->clear();
    return passphrase;
}
