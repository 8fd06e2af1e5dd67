#pragma once
// Process-wide application state that core routines consult.
#include <atomic>

namespace platform {

// Set once the main window has closed or the program was told to quit; long loops of the main
// thread (the tree walk) end when they see it.
std::atomic<bool>& TerminateFlag();

}  // namespace platform
