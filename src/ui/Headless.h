#pragma once
// One upload run without a window: the main window's own run logic, with the log on standard
// output and the message boxes on standard error.
#include <string>

namespace headless {

// Runs one upload with the settings of the configuration file chosen from config (as the window
// chooses it) and returns the exit status: 0 when every file was uploaded, 1 when a file was
// given up, the run could not start, or it was stopped by a signal. Creates the application
// object itself, so it must be called before any exists.
int RunUpload(int& argc, char** argv, const std::string& config);

}  // namespace headless
