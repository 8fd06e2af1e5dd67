// Configurations by name: the title names the loaded file, the keyboard commands, what the
// program's argument means, and the question before changed settings are dropped.
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>

#include "TestSupport.h"
#include "WindowFixture.h"
#include "common/HvCommon.h"

using namespace windowtest;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps the settings folder's own Skyhaul.ini out of the way while a test runs.
class DefaultIniAside {
public:
    DefaultIniAside()
        : path_(fs::path(ProgramDir()) / "Skyhaul.ini"), saved_(path_.string() + ".aside") {
        std::error_code ec;
        had_ = fs::exists(path_, ec);
        if (had_)
            fs::rename(path_, saved_);
    }
    ~DefaultIniAside() {
        std::error_code ec;
        fs::remove(path_, ec);
        if (had_)
            fs::rename(saved_, path_, ec);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_, saved_;
    bool had_ = false;
};

}  // namespace

class ConfigNamesTest : public QObject {
    Q_OBJECT
private slots:
    void titleNamesTheLoadedFile() {
        BoxesScope scope;
        TempDir tmp;
        RunSettings s;
        s.source = tmp.Str();
        auto w = OpenWindow(WriteConfig(tmp.Path(), s));
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - run.ini"));
        QCOMPARE(scope.boxes.shown.size(), size_t(0));
    }

    void titleSaysNewUntilTheFileIsSaved() {
        BoxesScope scope;
        DefaultIniAside aside;
        auto w = std::make_unique<TSkyhaul_MFm_>();
        w->show();
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - Skyhaul.ini (new)"));
        QTest::mouseClick(w->SaveCfg_BitBtn_, Qt::LeftButton);
        QVERIFY(fs::is_regular_file(aside.Path()));
        QCOMPARE(w->windowTitle(), QStringLiteral("Skyhaul - Skyhaul.ini"));
    }
};

QTEST_MAIN(ConfigNamesTest)
#include "config_names_test.moc"
