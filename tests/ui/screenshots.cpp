// Not a test: makes the README's pictures of the window during a run (scripts/screenshots runs
// it under Xvfb). A throttled loopback server, a tree with one big file among small ones, the
// window enlarged by the user.
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "WindowFixture.h"
#include "ui/QtPlatform.h"

namespace fs = std::filesystem;
using namespace windowtest;

namespace {

QPixmap Shot(QWidget* w) {
    // The screen's own pixels where there is a real display; the widget's rendering elsewhere.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return w->screen()->grabWindow(w->winId());
    return w->grab();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenshots OUTPUT-DIR\n");
        return 2;
    }
    // Absolute now: the run changes the current folder.
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    BoxesScope boxes;
    testsupport::FtpServerOptions opts;
    opts.readLimit = 8 * 1000 * 1000;
    testsupport::FtpServer server(opts);
    testsupport::TempDir home, cfg;
    const fs::path src = home.Path() / "Holiday 2026";
    fs::create_directories(src / "photos");
    fs::create_directories(src / "notes");
    std::ofstream(src / "holiday-video.mp4").close();
    fs::resize_file(src / "holiday-video.mp4", 400 * 1000 * 1000);
    for (int i = 1; i <= 60; ++i)
        testsupport::WriteFile(src / "photos" / ("IMG_" + std::to_string(4000 + i) + ".jpg"),
                               std::string(150000 + i * 1000, 'p'));
    for (int i = 1; i <= 8; ++i)
        testsupport::WriteFile(src / "notes" / ("day" + std::to_string(i) + ".txt"),
                               std::string(3000, 'n'));
    RunSettings s{src.string(), server.HostPort(), "/holiday"};
    s.threads = 3;
    s.logFiles = true;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    w->move(40, 30);
    if (!w->StartUpload()) {
        std::fprintf(stderr, "the run did not start\n");
        return 1;
    }
    // The user makes the window larger to read the log.
    w->resize(760, 640);
    QTest::qWait(500);
    if (!QTest::qWaitFor([&] { return !w->Busy || w->MeterNow().BytesDone > 120'000'000; },
                         60000)) {
        std::fprintf(stderr, "the run did not get far enough\n");
        return 1;
    }
    QTest::qWait(600);  // a fresh status line
    const QPixmap window = Shot(w.get());
    const QRect bar =
        w->ProgBar_->geometry().united(w->Status_label_->geometry()).adjusted(-6, -6, 6, 6);
    const QPixmap status = window.copy(bar.translated(w->Log_GrBox_->pos()));
    const bool ok = window.save(out + QStringLiteral("/window-during-run.png")) &&
                    status.save(out + QStringLiteral("/status-line.png"));
    std::printf("%s\n", w->Status_label_->text().toUtf8().constData());
    w->Stop_BitBtn_->click();
    return ok ? 0 : 1;
}
