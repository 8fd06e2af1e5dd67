#include "QtPlatform.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

namespace platform {

namespace {

class QtMainThreadImpl final : public MainThread {
public:
    void Post(std::function<void()> fn) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // Queued, so the item runs in the main thread's event loop, never inside the caller.
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }
};

QString ToQ(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

MainThread& QtMainThread() {
    static QtMainThreadImpl instance;
    return instance;
}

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

void QtIdle() {
    QCoreApplication::processEvents();
}

}  // namespace platform
