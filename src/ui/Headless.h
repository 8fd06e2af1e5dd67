#pragma once
// One upload run without a window: the run logic the main window shows, with the log on standard
// output and the message boxes on standard error.
#include <string>

#include "run/JobOptions.h"

namespace headless {

// Runs one upload with the settings of the configuration file chosen from config (as the window
// chooses it, but a named file that does not exist is an error) and returns the exit status:
// 0 when every file the walk found was uploaded, 1 when a file was given up, a folder was left
// out, the run could not start, or it was stopped by a signal. Creates the application
// object itself, so it must be called before any exists.
int RunUpload(int& argc, char** argv, const std::string& config);
// The same with the job of the command line: a URL, a source folder and options override the
// configuration's values for this run (and are never written back); a URL without a
// configuration file is a job of its own that reads no settings file.
int RunUpload(int& argc, char** argv, const TJobArgs& job);

}  // namespace headless
