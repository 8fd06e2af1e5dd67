/*
 * Words the question from the certificate's details and turns the button pressed in a modal box
 * into a CertAnswer. It stores nothing itself; acting on the answer is the caller's part.
 */
#include "ui/CertTrust.h"

#include <QMessageBox>
#include <QPushButton>

QString CertQuestionText(const platform::CertInfo& info) {
    const auto q = [](const std::string& s) { return QString::fromStdString(s); };
    // One arg() call with all the values fills the places in a single pass, so a "%1" inside a
    // subject or issuer stays as it is; chained calls would replace it.
    return QStringLiteral(
               "The certificate of %1 is not trusted (%2).\n\n"
               "Subject: %3\nIssuer: %4\nValid from: %5\nValid until: %6\n"
               "SHA-256 fingerprint:\n%7\n\n"
               "Compare the fingerprint with the one the server's administrator "
               "gives you. Trust this certificate?")
        .arg(q(info.Host), q(info.Problem), q(info.Subject), q(info.Issuer), q(info.NotBefore),
             q(info.NotAfter), q(info.Fingerprint));
}

CertAnswer AskAboutCertificate(QWidget* parent, const platform::CertInfo& info) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Server certificate"),
                    CertQuestionText(info), QMessageBox::NoButton, parent);
    box.setObjectName(QStringLiteral("CertQuestion_Box_"));
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* once = box.addButton(QStringLiteral("&Once"), QMessageBox::AcceptRole);
    once->setToolTip(QStringLiteral("Trust the certificate for this upload or rename only"));
    QPushButton* always = box.addButton(QStringLiteral("&Always"), QMessageBox::YesRole);
    always->setToolTip(
        QStringLiteral("Trust the certificate from now on: its fingerprint is saved at once"));
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Enter in the newly opened box, like Escape, gives Cancel, so trust takes a deliberate
    // choice.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // The buttons belong to box, so their pointers are compared while it still exists.
    if (box.clickedButton() == once)
        return CertAnswer::Once;
    if (box.clickedButton() == always)
        return CertAnswer::Always;
    return CertAnswer::Cancel;
}
