// The Transfers page against a slow server: a file's bytes grow in its row while it is sent, a
// file the server refuses stays listed with its error after the run, and the summary box of such
// a run opens the list of the failed files.
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTest>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "WindowFixture.h"
#include "ui/TransfersView.h"

using namespace windowtest;
namespace fs = std::filesystem;

namespace {

const TTransfersModel::Row* RowOf(TSkyhaul_MFm_& w, const std::string& name) {
    for (const auto& r : w.Transfers_View_->Model().Rows())
        if (fs::path(r.LocalPath).filename() == name)
            return &r;
    return nullptr;
}

}  // namespace

class TransfersViewTest : public QObject {
    Q_OBJECT
private slots:
    void rowsDuringAndAfterRun() {
        BoxesScope boxes;
        testsupport::FtpServerOptions o;
        o.readLimit = 64 * 1024;
        o.steadyRead = true;
        o.rcvBuf = 64 * 1024;
        testsupport::FtpServer server(o);
        testsupport::TempDir src, cfg;
        testsupport::WriteFile(src.Path() / "big.bin", std::string(640 * 1024, 'b'));
        testsupport::WriteFile(src.Path() / "bad.bin", std::string(1000, 'x'));
        // A folder where the file should land: the server cannot store it.
        fs::create_directories(server.Root() / "up" / "bad.bin");
        RunSettings s{src.Str(), server.HostPort(), "/up"};
        s.threads = 2;
        s.attempts = 1;
        auto w = OpenWindow(WriteConfig(cfg.Path(), s));

        QTabBar* tabs = w->Pages_TabBar_;
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Log"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Transfers"));
        QCOMPARE(tabs->currentIndex(), 0);

        std::string summary;
        int asked = 0;
        w->FailedSummaryBox = [&](const std::string& text) {
            summary = text;
            ++asked;
            return true;
        };
        QVERIFY(w->StartUpload());
        tabs->setCurrentIndex(1);
        QVERIFY(w->Transfers_View_->isVisible());
        QVERIFY(!w->Log_Memo_->isVisible());
        QCOMPARE(w->Transfers_View_->geometry(), w->Log_Memo_->geometry());

        // The big file's row: its size, and bytes that grow while the server reads.
        int64_t first = 0;
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto* r = RowOf(*w, "big.bin");
                first = r ? r->Sent : 0;
                return first > 0;
            },
            60000));
        const auto* big = RowOf(*w, "big.bin");
        QCOMPARE(big->Size, int64_t{640 * 1024});
        QCOMPARE_S(big->ServerFolder, std::string("/up/"));
        QCOMPARE(big->Attempt, 1);
        QVERIFY(QTest::qWaitFor(
            [&] {
                const auto* r = RowOf(*w, "big.bin");
                return !r || r->Sent > first;
            },
            60000));
        QVERIFY(RowOf(*w, "big.bin"));
        QVERIFY(RowOf(*w, "big.bin")->Sent < 640 * 1024);

        QVERIFY(WaitIdle(*w));
        QCOMPARE(w->FailedCount, 1);
        QCOMPARE(w->UploadedCount, 1);
        // After the run only the refused file is left, with the server's reply.
        const auto& rows = w->Transfers_View_->Model().Rows();
        QCOMPARE(rows.size(), size_t{1});
        QCOMPARE(fs::path(rows[0].LocalPath).filename().string(), std::string("bad.bin"));
        QVERIFY2(rows[0].Error.find("550") != std::string::npos, rows[0].Error.c_str());
        QCOMPARE(w->Transfers_View_->model()->rowCount(), 1);

        // The summary keeps its text, and its second button opens the list.
        QCOMPARE(asked, 1);
        QCOMPARE(boxes.Count(platform::BoxKind::Information), 0);
        QVERIFY(summary.rfind("Uploading of 2 files finished.\r\n1 files were uploaded without "
                              "mistakes.\r\n1 files failed.\r\n",
                              0) == 0);
        QVERIFY(w->FailedFiles_Dlg_ && w->FailedFiles_Dlg_->isVisible());
        auto* text =
            w->FailedFiles_Dlg_->findChild<QPlainTextEdit*>(QStringLiteral("FailedFiles_Memo_"));
        QVERIFY(text->isReadOnly());
        QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
        const QString list = text->toPlainText();
        QVERIFY2(list.startsWith(QString::fromStdString(Real(src.Path()) + "/bad.bin\t")) ||
                     list.startsWith(QString::fromStdString(src.Str() + "/bad.bin\t")),
                 qPrintable(list));
        QVERIFY2(list.contains(QStringLiteral("550")), qPrintable(list));
        QCOMPARE(list.count(QLatin1Char('\n')), 1);
        w->FailedFiles_Dlg_->close();

        // The next run starts with an empty page.
        fs::remove(src.Path() / "bad.bin");
        QVERIFY(w->StartUpload());
        QVERIFY(w->Transfers_View_->Model().Rows().size() <= 1);
        QVERIFY(WaitIdle(*w));
        QCOMPARE(w->FailedCount, 0);
        QVERIFY(w->Transfers_View_->Model().Rows().empty());
        QCOMPARE(asked, 1);
        QCOMPARE(boxes.Count(platform::BoxKind::Information), 1);
    }
};

QTEST_MAIN(TransfersViewTest)
#include "transfers_view_test.moc"
