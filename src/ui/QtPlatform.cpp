/*
 * Runs callbacks, timers and waits on Qt's event loop behind the platform interfaces. Posted
 * functions are queued to the application object, timers wrap a QTimer that is held weakly, and
 * RunUntil pumps events itself until a predicate holds. Posted work and timeouts run only while
 * something processes events, be it the main loop or one of the pumping calls here.
 */
#include "ui/QtPlatform.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

namespace platform {

namespace {

// Owns a QTimer that may also get a QObject parent through QtTimerObject. The QPointer turns null
// once such a parent deletes the timer, so Start, Stop, Active and Interval test it before use.
class QtTimer final : public MainTimer {
public:
    QtTimer(const char* name, std::chrono::milliseconds interval, bool singleShot,
            std::function<void()> fn)
        : timer_(new QTimer) {
        timer_->setObjectName(QString::fromLatin1(name));
        timer_->setInterval(interval);
        timer_->setSingleShot(singleShot);
        // The timer is also the context object, so deleting it drops the connection and fn cannot
        // fire afterwards.
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fn));
    }
    // A parent that went first has deleted the timer already.
    ~QtTimer() override { delete timer_.data(); }
    QtTimer(const QtTimer&) = delete;
    QtTimer& operator=(const QtTimer&) = delete;

    void Start() override {
        if (timer_)
            timer_->start();
    }
    void Stop() override {
        if (timer_)
            timer_->stop();
    }
    bool Active() const override { return timer_ && timer_->isActive(); }
    std::chrono::milliseconds Interval() const override {
        return timer_ ? timer_->intervalAsDuration() : std::chrono::milliseconds(0);
    }
    QTimer* Object() const { return timer_; }

private:
    QPointer<QTimer> timer_;
};

class QtMainThreadImpl final : public MainThread {
public:
    void Post(std::function<void()> fn) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        // Queued, so the item runs in the main thread's event loop, never inside the caller.
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
    }

    std::unique_ptr<MainTimer> MakeTimer(const char* name, std::chrono::milliseconds interval,
                                         bool singleShot, std::function<void()> fn) override {
        return std::make_unique<QtTimer>(name, interval, singleShot, std::move(fn));
    }

    void HandlePending() override { QCoreApplication::processEvents(); }

    // Other handlers run inside this wait, so callers must expect state to change under them.
    // Without an application nothing can be pumped, and the predicate is tested just once.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) override {
        if (!QCoreApplication::instance())
            return pred();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Sleep until an event arrives instead of spinning; the timer bounds each wait.
        QTimer wake;
        // The tick also limits how late the deadline is noticed: with no other events, a 120 ms
        // timeout ends at about 150 ms.
        wake.start(50);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return pred();
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }
};

}  // namespace

MainThread& QtMainThread() {
    static QtMainThreadImpl instance;
    return instance;
}

QTimer* QtTimerObject(MainTimer& timer) {
    auto* qt = dynamic_cast<QtTimer*>(&timer);
    if (!qt)
        throw std::logic_error("Not a timer of the Qt main thread");
    return qt->Object();
}

void QtIdle() {
    QCoreApplication::processEvents();
}

}  // namespace platform
