#pragma once
// Where the main window was and how large: window state, not settings. It lives apart from the
// settings INI (which only "Save Configuration" writes) in $XDG_STATE_HOME/skyhaul/window.ini.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <string>
#include <vector>

class QWidget;

// All in device-independent pixels, so a state saved at one scale fits at another.
struct TWindowState {
    bool Valid = false;
    // The frame's top left corner and the client area's size (height of the moment it closed),
    // as every version writes them.
    QRect Frame;
    // The client area's top left corner. Files of older versions lack it: their only place is
    // the frame's corner, which the window manager alone can turn into a client position.
    bool HasClient = false;
    QPoint Client;
    int LogHeight = 0;  // the height the user last gave the window while the log showed; 0: none
};

// $XDG_STATE_HOME/skyhaul/window.ini; a relative XDG_STATE_HOME is ignored, as the XDG rules
// ask, for ~/.local/state.
std::string WindowStateFile();
// What the file holds; not Valid when it is missing or unreadable.
TWindowState LoadWindowState(const std::string& file);
// Writes the file, creating its folder; false when it cannot (the window closes anyway).
bool SaveWindowState(const std::string& file, const TWindowState& state);
// The frame moved onto the screen that shows most of it, or the primary one, so that at least
// its top part can be grabbed; a frame larger than the screen keeps its top left corner visible.
QRect PullOntoScreen(const QRect& frame);
// The client area client, with a frame of these margins around it, made to fit on the screen
// that shows most of it: shrunk to the screen's free area, but never below minimum unless that
// area is smaller, then moved so the whole frame shows.
QRect FitOnScreen(const QRect& client, const QMargins& frame, const QSize& minimum);

// The configurations opened last, newest first, at most this many. They are kept with the window
// state, never in a configuration file: they belong to the desktop, not to a configuration.
inline constexpr int kRecentConfigs = 5;
// The list the file holds; empty for files of older versions, which have none.
std::vector<std::string> LoadRecentConfigs(const std::string& file);
// Writes the list beside the window's place, creating the folder; false when it cannot.
bool SaveRecentConfigs(const std::string& file, const std::vector<std::string>& list);
// The list with path at its top (moved there when it was on it), cut to kRecentConfigs.
std::vector<std::string> WithRecentConfig(std::vector<std::string> list, const std::string& path);
