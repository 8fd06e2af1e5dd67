// The window's controls for choosing files: the exclusion patterns and the dot-file box show
// the settings file's values, the count follows them, a save writes them, and a pattern list
// longer than a value of the file keeps is refused by the save.
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

#include "WindowFixture.h"
#include "config/Settings.h"

using namespace windowtest;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class ChooseFilesWindowTest : public QObject {
    Q_OBJECT
private slots:
    void controlsShowSaveAndCount();
    void tooLongListIsNotSaved();
    void rowFitsTheGroupAndLocksWhileBusy();
};

void ChooseFilesWindowTest::controlsShowSaveAndCount() {
    BoxesScope boxes;
    TempDir src, cfg;
    for (const char* f : {"a.txt", "b.tmp", "build/x.o", "sub/c.txt", ".env", ".git/config"})
        WriteFile(src.Path() / f, "x");
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    THvPrivIniFile(config).WriteString("Options", "Exclude", "*.tmp");
    auto w = OpenWindow(config);
    QCOMPARE(w->Exclude_LEdit_->text(), QStringLiteral("*.tmp"));
    QVERIFY(!w->DotFiles_ChkBox_->isChecked());
    QVERIFY(w->Count_BitBtn_Click());
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("3"));  // a.txt, build/x.o, sub/c.txt

    // The count takes the controls as they stand.
    w->Exclude_LEdit_->setText(QStringLiteral("*.tmp; build/"));
    w->DotFiles_ChkBox_->setChecked(true);
    QVERIFY(w->Count_BitBtn_Click());
    QCOMPARE(w->FileNum_LEdit_->text(), QStringLiteral("4"));  // and .env, .git/config

    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    THvPrivIniFile ini(config);
    QCOMPARE_S(ini.ReadString("Options", "Exclude", "?"), std::string("*.tmp; build/"));
    QCOMPARE_S(ini.ReadString("Options", "UploadDotFiles", "?"), std::string("1"));
    auto again = OpenWindow(config);
    QCOMPARE(again->Exclude_LEdit_->text(), QStringLiteral("*.tmp; build/"));
    QVERIFY(again->DotFiles_ChkBox_->isChecked());
}

void ChooseFilesWindowTest::tooLongListIsNotSaved() {
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    auto w = OpenWindow(config);
    const std::string before = ReadFile(config);
    w->Exclude_LEdit_->setText(QString(2048, QLatin1Char('x')));
    // The field keeps all of it; nothing cuts the list silently.
    QCOMPARE(w->Exclude_LEdit_->text().size(), 2048);
    w->SaveCfg_BitBtn_->click();
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 1);
    QVERIFY(boxes.boxes.shown[0].text.find("the value of Exclude holds more than 2047 "
                                           "characters") != std::string::npos);
    QVERIFY(boxes.boxes.shown[0].text.find("Nothing was written.") != std::string::npos);
    QCOMPARE_S(ReadFile(config), before);
}

void ChooseFilesWindowTest::rowFitsTheGroupAndLocksWhileBusy() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"}));
    const QRect group = w->Local_GrBox_->rect();
    for (QWidget* c :
         {static_cast<QWidget*>(w->Exclude_label_), static_cast<QWidget*>(w->Exclude_LEdit_),
          static_cast<QWidget*>(w->DotFiles_ChkBox_)}) {
        QVERIFY2(group.contains(c->geometry()), qPrintable(c->objectName()));
        // Below the rows that were there before.
        QVERIFY(c->geometry().top() >= w->KeepStruc_ChkBox_->geometry().bottom());
        QVERIFY(c->geometry().top() >= w->Count_BitBtn_->geometry().bottom());
    }
    QVERIFY(!w->Exclude_LEdit_->geometry().intersects(w->DotFiles_ChkBox_->geometry()));
    QVERIFY(!w->Exclude_label_->geometry().intersects(w->Exclude_LEdit_->geometry()));
    // The buttons keep their distance below the grown group.
    QCOMPARE(w->Upload_BitBtn_->y() - (w->Local_GrBox_->geometry().bottom() + 1), 5);
    for (bool busy : {true, false}) {
        w->SetBusy(busy);
        QCOMPARE(w->Exclude_LEdit_->isReadOnly(), busy);
        QCOMPARE(w->DotFiles_ChkBox_->isEnabled(), !busy);
    }
    // The field follows the window's width; the box keeps to the right edge.
    const int fieldWidth = w->Exclude_LEdit_->width();
    const int boxX = w->DotFiles_ChkBox_->x();
    w->resize(w->width() + 40, w->height());
    QCOMPARE(w->Exclude_LEdit_->width(), fieldWidth + 40);
    QCOMPARE(w->DotFiles_ChkBox_->x(), boxX + 40);
}

QTEST_MAIN(ChooseFilesWindowTest)
#include "choose_files_window_test.moc"
