#include "ui/WindowState.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "config/HvIni.h"

namespace {
const char* const kSection = "Window";
}

std::string WindowStateFile() {
    return StateDir() + "window.ini";
}

TWindowState LoadWindowState(const std::string& file) {
    TWindowState state;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return state;
    try {
        const THvPrivIniFile ini(file);
        const int32_t w = ini.ReadInteger(kSection, "Width", 0);
        const int32_t h = ini.ReadInteger(kSection, "Height", 0);
        if (w <= 0 || h <= 0)
            return state;
        state.Frame =
            QRect(ini.ReadInteger(kSection, "Left", 0), ini.ReadInteger(kSection, "Top", 0), w, h);
        state.LogHeight = std::max(0, ini.ReadInteger(kSection, "LogHeight", 0));
        state.Valid = true;
    } catch (const std::exception&) {
        state = {};
    }
    return state;
}

bool SaveWindowState(const std::string& file, const TWindowState& state) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    try {
        THvPrivIniFile ini(file);
        ini.WriteString(kSection, "Left", std::to_string(state.Frame.x()));
        ini.WriteString(kSection, "Top", std::to_string(state.Frame.y()));
        ini.WriteString(kSection, "Width", std::to_string(state.Frame.width()));
        ini.WriteString(kSection, "Height", std::to_string(state.Frame.height()));
        ini.WriteString(kSection, "LogHeight", std::to_string(state.LogHeight));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

QRect PullOntoScreen(const QRect& frame) {
    const QScreen* best = nullptr;
    int bestArea = 0;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect common = s->availableGeometry().intersected(frame);
        const int area = common.isEmpty() ? 0 : common.width() * common.height();
        if (area > bestArea) {
            bestArea = area;
            best = s;
        }
    }
    if (!best)
        best = QGuiApplication::primaryScreen();
    if (!best)
        return frame;
    const QRect a = best->availableGeometry();
    QRect r = frame;
    // Right and bottom edges first, so that a window larger than the screen ends up with its
    // title bar and left edge on it.
    if (r.right() > a.right())
        r.moveRight(a.right());
    if (r.bottom() > a.bottom())
        r.moveBottom(a.bottom());
    if (r.left() < a.left())
        r.moveLeft(a.left());
    if (r.top() < a.top())
        r.moveTop(a.top());
    return r;
}
