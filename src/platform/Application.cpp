/*
 * Keeps the process-wide stop flag and message boxes; Boxes falls back to a static RecordingBoxes
 * while no pointer is set.
 */
#include "platform/Application.h"

#include "platform/MessageBoxes.h"

namespace platform {

std::atomic<bool>& TerminateFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {
MessageBoxes* g_boxes = nullptr;
}

MessageBoxes& Boxes() {
    static RecordingBoxes fallback;
    return g_boxes ? *g_boxes : fallback;
}

void SetBoxes(MessageBoxes* boxes) {
    g_boxes = boxes;
}

}  // namespace platform
