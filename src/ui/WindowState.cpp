#include "ui/WindowState.h"

#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "config/HvIni.h"

namespace {
const char* const kSection = "Window";
const char* const kRecentSection = "RecentConfigurations";

std::string RecentKey(int i) {
    return "File" + std::to_string(i + 1);
}
}  // namespace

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
        // Missing in files of older versions: no place on any screen is that far out.
        const int32_t cx = ini.ReadInteger(kSection, "ClientLeft", INT32_MIN);
        const int32_t cy = ini.ReadInteger(kSection, "ClientTop", INT32_MIN);
        if (cx != INT32_MIN && cy != INT32_MIN) {
            state.HasClient = true;
            state.Client = QPoint(cx, cy);
        }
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
        if (state.HasClient) {
            ini.WriteString(kSection, "ClientLeft", std::to_string(state.Client.x()));
            ini.WriteString(kSection, "ClientTop", std::to_string(state.Client.y()));
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The screen that shows most of frame, else the primary one; none without screens.
const QScreen* ScreenOf(const QRect& frame) {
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
    return best ? best : QGuiApplication::primaryScreen();
}

}  // namespace

QRect PullOntoScreen(const QRect& frame) {
    const QScreen* best = ScreenOf(frame);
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

QRect FitOnScreen(const QRect& client, const QMargins& frame, const QSize& minimum) {
    const QScreen* screen = ScreenOf(client.marginsAdded(frame));
    if (!screen)
        return client;
    const QSize room = screen->availableGeometry().marginsRemoved(frame).size();
    const auto fit = [](int want, int least, int room) {
        return std::max(std::min(want, room), std::min(least, room));
    };
    QRect r(client.topLeft(), QSize(fit(client.width(), minimum.width(), room.width()),
                                    fit(client.height(), minimum.height(), room.height())));
    const QRect framed = PullOntoScreen(r.marginsAdded(frame));
    r.moveTopLeft(framed.topLeft() + QPoint(frame.left(), frame.top()));
    return r;
}

std::vector<std::string> LoadRecentConfigs(const std::string& file) {
    std::vector<std::string> list;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return list;
    try {
        const THvPrivIniFile ini(file);
        for (int i = 0; i < kRecentConfigs; ++i) {
            const std::string path = ini.ReadString(kRecentSection, RecentKey(i), "");
            // A hand-edited file may repeat an entry or leave gaps.
            if (!path.empty() && std::find(list.begin(), list.end(), path) == list.end())
                list.push_back(path);
        }
    } catch (const std::exception&) {
        list.clear();
    }
    return list;
}

bool SaveRecentConfigs(const std::string& file, const std::vector<std::string>& list) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    try {
        THvPrivIniFile ini(file);
        // Every slot is written, so a shorter list leaves no old entry behind.
        for (int i = 0; i < kRecentConfigs; ++i)
            ini.WriteString(kRecentSection, RecentKey(i),
                            i < static_cast<int>(list.size()) ? list[static_cast<size_t>(i)] : "");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<std::string> WithRecentConfig(std::vector<std::string> list, const std::string& path) {
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    if (list.size() > static_cast<size_t>(kRecentConfigs))
        list.resize(kRecentConfigs);
    return list;
}
