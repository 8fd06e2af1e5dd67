#pragma once
// skyhaul --store-password CONFIG: a password read from the terminal (without echo) or from
// standard input, written in its stored form into the configuration file, so that a script can
// make a configuration without the window.
#include <string>
#include <vector>

struct TStorePasswordResult {
    // 0 stored; 2 a usage error; 3 refused (too long, empty, unwritable file).
    int Exit = 0;
    // Said on standard error: the failure, or where the password went.
    std::string Message;
};

// The file a CONFIG argument names, as --upload reads it: extension "ini", relative to the
// current folder.
std::string StorePasswordFile(const std::string& config);

// Reads the first line of fd without its line end (a CR before the LF goes too). On a terminal
// the prompt goes to promptFd and echo is off while the line is typed; the terminal gets its
// settings back on every way out, a SIGINT, SIGTERM, SIGHUP or SIGQUIT among them. False with
// error set when nothing could be read.
bool ReadPasswordLine(int fd, int promptFd, const std::string& prompt, std::string& password,
                      std::string& error);

// Writes password in the stored form as [Server] Password of file, atomically and keeping every
// other line. A file that does not exist is made with that key alone, readable by its owner only.
TStorePasswordResult StorePassword(const std::string& file, const std::string& password);

// The whole command: args are those after the program name, "--store-password CONFIG" or
// "--store-password=CONFIG" among them, and nothing else.
TStorePasswordResult RunStorePassword(const std::vector<std::string>& args, int inFd, int promptFd);
