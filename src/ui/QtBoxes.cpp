// The message boxes as QMessageBoxes: the window's side of the platform, apart from the event
// loop parts the unattended mode shares (QtPlatform.cpp).
#include <QApplication>
#include <QMessageBox>

#include "ui/QtPlatform.h"

namespace platform {

namespace {

QString ToQ(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

BoxAnswer QtMessageBoxes::Show(BoxKind kind, const std::string& text) {
    QWidget* parent = QApplication::activeWindow();
    // A lone CR (as some messages carry) would show as nothing; break the line there.
    QString body = ToQ(text);
    body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    body.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    switch (kind) {
        case BoxKind::Information:
            QMessageBox::information(parent, QStringLiteral("Information"), body);
            return BoxAnswer::Ok;
        case BoxKind::Warning:
            QMessageBox::warning(parent, QStringLiteral("Warning"), body);
            return BoxAnswer::Ok;
        case BoxKind::Error:
            QMessageBox::critical(parent, QStringLiteral("Error"), body);
            return BoxAnswer::Ok;
        case BoxKind::Confirmation:
            return QMessageBox::question(parent, QStringLiteral("Confirm"), body,
                                         QMessageBox::Yes | QMessageBox::No,
                                         QMessageBox::No) == QMessageBox::Yes
                       ? BoxAnswer::Yes
                       : BoxAnswer::No;
    }
    return BoxAnswer::Ok;
}

void InstallQtBoxes() {
    static QtMessageBoxes boxes;
    SetBoxes(&boxes);
}

}  // namespace platform
