#include "ui/QtPlatform.h"

#include <QCoreApplication>
#include <QMetaObject>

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

}  // namespace

MainThread& QtMainThread() {
    static QtMainThreadImpl instance;
    return instance;
}

void QtIdle() {
    QCoreApplication::processEvents();
}

}  // namespace platform
