#pragma once
// The Qt side of the platform interfaces: worker ends and timers delivered through the Qt event
// loop, message boxes as QMessageBoxes, and the anti-freeze that keeps the window alive while a
// blocking call of the main thread waits.
#include <string>

#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"

class QTimer;

namespace platform {

// Posts to the application's event loop, and makes its timers QTimers. Process-wide, so it
// outlives every window and queue; items posted after the application object is gone are
// dropped.
MainThread& QtMainThread();

// The QTimer behind a timer of QtMainThread (a window shows it as its child).
QTimer* QtTimerObject(MainTimer& timer);

class QtMessageBoxes final : public MessageBoxes {
public:
    BoxAnswer Show(BoxKind kind, const std::string& text) override;
};

// Sets the QMessageBox implementation as the process-wide boxes.
void InstallQtBoxes();

// The idle callback for blocking calls of the main thread: handles pending window events once.
void QtIdle();

}  // namespace platform
