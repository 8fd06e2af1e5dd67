#pragma once
// The Qt side of the platform interfaces: worker ends delivered through the Qt event loop,
// message boxes as QMessageBoxes, and the anti-freeze that keeps the window alive while a
// blocking call of the main thread waits.
#include <string>

#include "platform/MainThread.h"
#include "platform/MessageBoxes.h"

namespace platform {

// Posts to the application's event loop. Process-wide, so it outlives every window and queue;
// items posted after the application object is gone are dropped.
MainThread& QtMainThread();

class QtMessageBoxes final : public MessageBoxes {
public:
    BoxAnswer Show(BoxKind kind, const std::string& text) override;
};

// Sets the QMessageBox implementation as the process-wide boxes.
void InstallQtBoxes();

// The idle callback for blocking calls of the main thread: handles pending window events once.
void QtIdle();

}  // namespace platform
