#pragma once
// Where the main window was and how large: window state, not settings. It lives apart from the
// settings INI (which only "Save Configuration" writes) in $XDG_STATE_HOME/skyhaul/window.ini.
#include <QRect>

#include <string>

class QWidget;

struct TWindowState {
    bool Valid = false;
    QRect Frame;        // position and size of the window (height of the moment it closed)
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
