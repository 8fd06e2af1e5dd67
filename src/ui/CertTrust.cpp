#include "CertTrust.h"

#include <QMessageBox>
#include <QPushButton>

#include "MessageBoxes.h"

QString CertQuestionText(const platform::CertInfo& info) {
    const auto q = [](const std::string& s) { return QString::fromStdString(s); };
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
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == once)
        return CertAnswer::Once;
    if (box.clickedButton() == always)
        return CertAnswer::Always;
    return CertAnswer::Cancel;
}

bool SettleServerTrust(platform::FtpClient& probe, const CertQuestionFn& ask,
                       const std::function<void(const std::string&)>& storeAlways,
                       std::string& accepted) {
    accepted.clear();
    if (probe.Security == platform::FtpSecurity::Plain)
        return true;
    platform::CertInfo info;
    try {
        info = probe.CheckCertificate();
    } catch (const std::exception& e) {
        platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
        return false;
    }
    if (info.Trusted)
        return true;
    // The connection is closed while the question is open: no time-out runs meanwhile.
    if (!ask) {
        platform::Boxes().Show(platform::BoxKind::Error, platform::UntrustedCertMessage(info));
        return false;
    }
    switch (ask(info)) {
        case CertAnswer::Cancel:
            return false;
        case CertAnswer::Always:
            try {
                if (storeAlways)
                    storeAlways(info.Fingerprint);
            } catch (const std::exception& e) {
                // Trusted for this command all the same: the user said so.
                platform::Boxes().Show(platform::BoxKind::Error, std::string("Error: ") + e.what());
            }
            break;
        case CertAnswer::Once:
            break;
    }
    accepted = info.Fingerprint;
    return true;
}
