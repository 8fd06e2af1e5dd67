// Not a test: makes the README's pictures of the window during a run (scripts/screenshots runs
// it under Xvfb). A throttled loopback server, a tree with one big file among small ones, the
// window enlarged by the user; then a second run of a few clips, one of which the server cannot
// store, for the Transfers page during the run and the list of failed files after it.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "WindowFixture.h"
#include "ui/QtPlatform.h"
#include "ui/TransfersView.h"

namespace fs = std::filesystem;
using namespace windowtest;

namespace {

QPixmap Shot(QWidget* w) {
    // The screen's own pixels where there is a real display; the widget's rendering elsewhere.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        return w->screen()->grabWindow(w->winId());
    return w->grab();
}

// The files of the run still being sent that the server has part of.
int PartSent(TSkyhaul_MFm_& w) {
    int n = 0;
    for (const auto& r : w.Transfers_View_->Model().Rows())
        n += r.Running && r.Sent > r.Size / 5 && r.Sent < r.Size * 4 / 5 ? 1 : 0;
    return n;
}

// docs/window-transfers.png: the Transfers page with three clips in flight and the one the
// server refused; docs/failed-files.png: the list the summary box opens after that run.
bool TransfersPictures(const QString& out) {
    (void)::chdir("/");  // the first run's source folder is the current one
    testsupport::FtpServerOptions opts;
    opts.readLimit = 1000 * 1000;
    opts.steadyRead = true;
    testsupport::FtpServer server(opts);
    testsupport::TempDir home, cfg;
    const fs::path src = home.Path() / "Holiday 2026 clips";
    fs::create_directories(src);
    const std::pair<const char*, int> clips[] = {
        {"beach.mov", 9}, {"harbour.mov", 7}, {"market.mov", 6}, {"sunset.mov", 5}};
    for (const auto& [name, mb] : clips) {
        std::ofstream(src / name).close();
        fs::resize_file(src / name, static_cast<uintmax_t>(mb) * 1000 * 1000);
    }
    testsupport::WriteFile(src / "boat.jpg", std::string(240000, 'p'));
    // A folder where the file should land: the server cannot store it.
    fs::create_directories(server.Root() / "holiday" / "clips" / "boat.jpg");
    RunSettings s{src.string(), server.HostPort(), "/holiday/clips"};
    s.threads = 3;
    s.attempts = 1;
    auto w = OpenWindow(WriteConfig(cfg.Path(), s));
    w->move(40, 30);
    w->FailedSummaryBox = [](const std::string&) { return true; };  // "Show failed files"
    if (!w->StartUpload()) {
        std::fprintf(stderr, "the second run did not start\n");
        return false;
    }
    w->resize(760, 640);
    w->Pages_TabBar_->setCurrentIndex(1);
    if (!QTest::qWaitFor([&] { return !w->Busy || PartSent(*w) >= 3; }, 60000) || !w->Busy) {
        std::fprintf(stderr, "the clips were not in flight together\n");
        return false;
    }
    QTest::qWait(600);  // a fresh rate
    if (!Shot(w.get()).save(out + QStringLiteral("/window-transfers.png")))
        return false;
    if (!WaitIdle(*w) || !w->FailedFiles_Dlg_ ||
        !QTest::qWaitForWindowExposed(w->FailedFiles_Dlg_)) {
        std::fprintf(stderr, "no list of failed files after the run\n");
        return false;
    }
    // The user widens the list to read the errors.
    QDialog* list = w->FailedFiles_Dlg_;
    auto* text = list->findChild<QPlainTextEdit*>(QStringLiteral("FailedFiles_Memo_"));
    list->resize(list->width() + text->horizontalScrollBar()->maximum() + 12, list->height());
    QTest::qWait(300);
    return Shot(list).save(out + QStringLiteral("/failed-files.png"));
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
    if (!ok || !WaitIdle(*w))
        return 1;
    w.reset();
    return TransfersPictures(out) ? 0 : 1;
}
