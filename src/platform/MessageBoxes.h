#pragma once
// Modal message boxes and the screen cursor, as the core and the windows ask for them. The Qt
// side shows QMessageBoxes; tests and the headless mode record or print them.
#include <string>
#include <vector>

namespace platform {

enum class BoxKind { Information, Warning, Error, Confirmation };
enum class BoxAnswer { Ok, Yes, No };

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Shows text modally; Confirmation asks Yes/No, the others have one OK button.
    virtual BoxAnswer Show(BoxKind kind, const std::string& text) = 0;
};

// Records every box and answers with a preset answer (tests, headless runs).
class RecordingBoxes final : public MessageBoxes {
public:
    struct Box {
        BoxKind kind;
        std::string text;
    };
    BoxAnswer Show(BoxKind kind, const std::string& text) override {
        shown.push_back({kind, text});
        return kind == BoxKind::Confirmation ? confirmAnswer : BoxAnswer::Ok;
    }
    std::vector<Box> shown;
    BoxAnswer confirmAnswer = BoxAnswer::Yes;
};

// The process-wide box interface; the program sets it at start. Never null: defaults to a
// recorder so the core can run without a window.
MessageBoxes& Boxes();
void SetBoxes(MessageBoxes* boxes);

}  // namespace platform
