// Where the window comes back: under a real window manager (openbox on Xvfb) a restart puts it
// where it was, a state file of older versions is read as before, a state saved at one scale fits
// at another, and the log panel never reaches below the screen.
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "TlsServers.h"
#include "ui/Skyhaul_MFm.h"
#include "ui/WindowState.h"

using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const QString kWindowProgram = QStringLiteral(SKYHAUL_WINDOW_PROGRAM);

// Runs a tool to its end (bounded) and returns its output; empty when it failed.
QString Tool(const QString& program, const QStringList& args, const QString& display) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return p.exitCode() == 0 ? QString::fromUtf8(p.readAllStandardOutput()) : QString();
}

void Stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// An X server of its own with openbox managing it; the display number is a free one.
class XSession {
public:
    static constexpr int kWidth = 1600, kHeight = 1200;

    bool Start(QString& why) {
        server_.start(QStringLiteral("Xvfb"),
                      {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(kWidth).arg(kHeight),
                       QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(10000)) {
            why = QStringLiteral("Xvfb does not start: ") + server_.errorString();
            return false;
        }
        // Xvfb writes its display number once it accepts clients.
        if (!testsupport::WaitFor(
                [&] {
                    server_.waitForReadyRead(100);
                    out_ += QString::fromUtf8(server_.readAllStandardOutput());
                    return out_.contains(QLatin1Char('\n')) ||
                           server_.state() == QProcess::NotRunning;
                },
                15s) ||
            !out_.contains(QLatin1Char('\n'))) {
            why = QStringLiteral("Xvfb gave no display: ") +
                  QString::fromUtf8(server_.readAllStandardError());
            return false;
        }
        display_ = QLatin1Char(':') + out_.trimmed();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        wm_.setProcessEnvironment(env);
        wm_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        if (!wm_.waitForStarted(10000)) {
            why = QStringLiteral("openbox does not start: ") + wm_.errorString();
            return false;
        }
        // Managing once it has announced itself on the root window.
        if (!testsupport::WaitFor(
                [&] {
                    return Tool(QStringLiteral("xprop"),
                                {QStringLiteral("-root"),
                                 QStringLiteral("_NET_SUPPORTING_WM_CHECK")},
                                display_)
                        .contains(QStringLiteral("window id"));
                },
                15s)) {
            why = QStringLiteral("openbox does not manage the display (or xprop is missing)");
            return false;
        }
        return true;
    }
    ~XSession() {
        Stop(wm_);
        Stop(server_);
    }
    const QString& Display() const { return display_; }

private:
    QProcess server_, wm_;
    QString out_, display_;
};

// The window as the X server shows it, in the screen's pixels.
struct Placed {
    QRect client;
    QMargins frame;  // what the window manager put around it
    QRect Frame() const { return client.marginsAdded(frame); }
};

QString Text(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// Starts the window program on the session's display with its own state and settings folder,
// waits until the window manager framed its window, reads where it is, and closes it as a
// session end would, so it writes its state.
// A window still to settle (it moves once framed) is read until settled holds or time is up.
std::optional<Placed> StartAndClose(const XSession& x, const TempDir& home,
                                    const QString& scale = QString(),
                                    const std::function<bool(const Placed&)>& settled = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), x.Display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(home.Str()));
    env.insert(QStringLiteral("SKYHAUL_PROGRAM_DIR"), QString::fromStdString(home.Str() + "/"));
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    if (!scale.isEmpty())
        env.insert(QStringLiteral("QT_SCALE_FACTOR"), scale);
    p.setProcessEnvironment(env);
    p.start(kWindowProgram, {});
    if (!p.waitForStarted(10000))
        return std::nullopt;
    const QString pid = QString::number(p.processId());
    const QString& d = x.Display();
    std::optional<Placed> placed;
    testsupport::WaitFor(
        [&] {
            const QString list =
                Tool(QStringLiteral("xprop"),
                     {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")}, d);
            static const QRegularExpression ids(QStringLiteral("0x[0-9a-f]+"));
            for (auto it = ids.globalMatch(list); it.hasNext();) {
                const QString id = it.next().captured();
                const QString props =
                    Tool(QStringLiteral("xprop"),
                         {QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID"),
                          QStringLiteral("_NET_FRAME_EXTENTS")},
                         d);
                if (!props.contains(QStringLiteral("_NET_WM_PID(CARDINAL) = ") + pid))
                    continue;
                static const QRegularExpression ext(QStringLiteral(
                    "_NET_FRAME_EXTENTS\\(CARDINAL\\) = (\\d+), (\\d+), (\\d+), (\\d+)"));
                const auto e = ext.match(props);
                const QString info =
                    Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}, d);
                if (!e.hasMatch() || !info.contains(QStringLiteral("IsViewable")))
                    return false;
                const auto num = [&](const char* label) {
                    const QRegularExpression re(QString::fromLatin1(label) +
                                                QStringLiteral(":\\s+(-?\\d+)"));
                    return re.match(info).captured(1).toInt();
                };
                placed = Placed{QRect(num("Absolute upper-left X"), num("Absolute upper-left Y"),
                                      num("Width"), num("Height")),
                                QMargins(e.captured(1).toInt(), e.captured(3).toInt(),
                                         e.captured(2).toInt(), e.captured(4).toInt())};
                return !settled || settled(*placed);
            }
            return false;
        },
        20s);
    Stop(p);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return std::nullopt;
    return placed;
}

// In a test slot: fails under CI, and skips elsewhere, when the X session cannot run.
#define START_X_SESSION(x)                                                  \
    XSession x;                                                             \
    do {                                                                    \
        QString why_;                                                       \
        if (!x.Start(why_)) {                                               \
            if (testsupport::InCi())                                        \
                QFAIL(qPrintable(QStringLiteral("no X session: ") + why_)); \
            QSKIP(qPrintable(QStringLiteral("no X session: ") + why_));     \
        }                                                                   \
    } while (0)

QSize Classic(bool logShown) {
    TSkyhaul_MFm_ w;
    w.FormShow();
    return w.ClassicSize(logShown);
}

void WriteOldState(const TempDir& home, const QRect& frame, int logHeight) {
    TWindowState old;
    old.Valid = true;
    old.Frame = frame;
    old.LogHeight = logHeight;
    QVERIFY(SaveWindowState(home.Str() + "/skyhaul/window.ini", old));
}

}  // namespace

class PlacementTest : public QObject {
    Q_OBJECT
private slots:
    // Framed by the window manager, the window comes back where it was, start after start.
    void restartKeepsThePlace() {
        START_X_SESSION(x);
        TempDir home;
        const auto first = StartAndClose(x, home);
        QVERIFY(first);
        // A frame with a title bar, or the test could not tell frame from client.
        QVERIFY(first->frame.top() > 0);
        for (int i = 0; i < 3; ++i) {
            const auto again = StartAndClose(x, home);
            QVERIFY(again);
            QCOMPARE(Text(again->client), Text(first->client));
            QCOMPARE(again->frame, first->frame);
        }
    }

    // A file of an older version is read as those versions read it: its corner is the client
    // area's, with its width; from the next start on the place holds.
    void olderStateFileIsRead() {
        START_X_SESSION(x);
        TempDir home;
        const QSize classic = Classic(false);
        WriteOldState(home, QRect(100, 120, classic.width() + 40, classic.height()), 0);
        const auto placed = StartAndClose(x, home);
        QVERIFY(placed);
        QCOMPARE(placed->client.topLeft(), QPoint(100, 120));
        QCOMPARE(placed->client.width(), classic.width() + 40);
        const auto again = StartAndClose(x, home);
        QVERIFY(again);
        QCOMPARE(Text(again->client), Text(placed->client));
    }

    // At 2x, a place and width saved at 1x near the screen's right edge: the window shrinks to
    // the screen (not below the classic size, which fits) and shows whole.
    void stateSavedAtOneFitsAtTwo() {
        START_X_SESSION(x);
        TempDir home;
        const QSize classic = Classic(false);
        WriteOldState(home, QRect(1000, 700, 900, classic.height()), 900);
        const auto placed = StartAndClose(x, home, QStringLiteral("2"));
        QVERIFY(placed);
        const QRect screen(0, 0, XSession::kWidth, XSession::kHeight);
        QVERIFY2(screen.contains(placed->client), qPrintable(Text(placed->client)));
        // The window manager's border of one pixel is half a device-independent pixel here. The
        // fit is made before the window is framed: the frame's bottom edge is not known then.
        const QRect frame = placed->Frame().adjusted(0, 0, 0, -placed->frame.bottom());
        QVERIFY2(screen.adjusted(-1, -1, 1, 1).contains(frame), qPrintable(Text(frame)));
        // In the screen's pixels, twice the device-independent classic width.
        QVERIFY2(placed->client.width() >= 2 * classic.width(), qPrintable(Text(placed->client)));
        QVERIFY2(placed->client.width() < 2 * 900, qPrintable(Text(placed->client)));
    }

    // A log height from a larger screen: the log panel opens on the screen, as tall as fits.
    void logPanelStaysOnTheScreen() {
        TempDir home;
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(home.Str()));
        const QSize classic = Classic(true);
        WriteOldState(home, QRect(40, 300, classic.width(), Classic(false).height()), 4000);
        TSkyhaul_MFm_ w;
        w.KeepWindowState = true;
        w.show();
        w.ShowLogPanel(true);
        const QRect screen = w.screen()->availableGeometry();
        QVERIFY2(screen.contains(w.frameGeometry()), qPrintable(Text(w.frameGeometry())));
        QCOMPARE(w.frameGeometry().height(), screen.height());
        QVERIFY(w.height() >= std::min(classic.height(), screen.height()));
        w.ShowLogPanel(false);
        QVERIFY(w.close());
    }
};

QTEST_MAIN(PlacementTest)
#include "placement_test.moc"
