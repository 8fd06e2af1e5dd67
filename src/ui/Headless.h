#pragma once
// One upload run without a window: the run logic the main window shows, with the log on standard
// output and the message boxes on standard error.
#include <string>

namespace headless {

// Runs one upload with the settings of the configuration file chosen from config (as the window
// chooses it, but a named file that does not exist is an error) and returns the exit status:
// 0 when every file the walk found was uploaded, 1 when a file was given up, a folder was left
// out, the run could not start, or it was stopped by a signal. Creates the application
// object itself, so it must be called before any exists.
int RunUpload(int& argc, char** argv, const std::string& config);

}  // namespace headless
