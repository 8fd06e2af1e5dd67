// The settings as the window loads and saves them: values that must reach the file byte for
// byte, values that cannot be stored, and the Timeout spinner.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <filesystem>

#include "ScriptedFtpServer.h"
#include "WindowFixture.h"
#include "platform/ftp/Client.h"
#include "ui/ByteText.h"
#include "ui/HvDirDlg.h"

using namespace windowtest;
using testsupport::FileLines;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The data tables name the fields by object name. A name that matches no QLineEdit gives null, so
// callers check the pointer before they use it.
QLineEdit* Field(TSkyhaul_MFm_& w, const QString& name) {
    return w.findChild<QLineEdit*>(name);
}

// The value of a key in the file, by plain line comparison.
std::string KeyLine(const std::string& file, const std::string& key) {
    // The "=" belongs to the prefix, so "Pass" would match neither "Password=..." nor
    // "Passive=...". Section headers are not looked at: the first line with the key wins,
    // whichever section it stands in.
    for (const auto& l : FileLines(file))
        if (l.rfind(key + "=", 0) == 0)
            return l;
    // A missing key gives an empty string, while a key with an empty value gives "Key=". Comparing
    // with the whole line therefore tells the two apart.
    return {};
}

}  // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data only fills the table
// for the slot without the suffix, which then runs once per row and reads the row with QFETCH. The
// tests share no state: each builds its own folders, configuration file and window.
class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void lineBreakCutWhenPasted_data();
    void lineBreakCutWhenPasted();
    void saveChecksEveryValueFirst_data();
    void saveChecksEveryValueFirst();
    void bytesThroughAField_data();
    void bytesThroughAField();
    void nonUtf8BytesSurviveLoadAndSave();
    void longPasswordRefusedOnLoad();
    void timeoutRoundTrip_data();
    void timeoutRoundTrip();
    void timeoutSpinnerPlacedAndLocked();
    void runTakesTheTimeout();
    void silentServerPausesTheRunAtTheDeadline();
    void storedPasswordForm_data();
    void storedPasswordForm();
    void storedRootLoadsEmpty();
};

// The expected text is what stands before the first line break, whether that is LF, CR or CR LF.
// Later lines are dropped, not joined on: "/up\n/down" must give "/up" and not "/up/down".
void SettingsTest::lineBreakCutWhenPasted_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("shown");
    QTest::newRow("host, trailing LF") << "Host_LEdit_"
                                       << "new.example.org\n"
                                       << "new.example.org";
    QTest::newRow("host, trailing CR LF") << "Host_LEdit_"
                                          << "new.example.org\r\n"
                                          << "new.example.org";
    QTest::newRow("top folder, two lines") << "TopDir_LEdit_"
                                           << "/up\n/down"
                                           << "/up";
    QTest::newRow("user") << "UserName_LEdit_"
                          << "me\n"
                          << "me";
    QTest::newRow("password") << "Password_LEdit_"
                              << "pw\r"
                              << "pw";
}

void SettingsTest::lineBreakCutWhenPasted() {
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, shown);
    // Locals are destroyed in reverse order, so the window goes first, then the folders with its
    // configuration file, and the record of message boxes last. Keep the window declared after the
    // other two.
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    auto w = OpenWindow(config);
    QLineEdit* e = Field(*w, field);
    QVERIFY(e);
    e->clear();
    // The clipboard belongs to the whole application and keeps this text, so the second paste
    // further down uses it again.
    QApplication::clipboard()->setText(pasted);
    e->setFocus();
    e->paste();
    QCOMPARE(e->text(), shown);
    // Typing a line break character does the same.
    e->clear();
    QTest::keyClicks(e, QStringLiteral("ab"));
    // insert() works at the cursor, which stands after the typed "ab". Only the inserted piece is
    // cut, so "c\nd" adds "c" and the field holds "abc".
    e->insert(QStringLiteral("c\nd"));
    QCOMPARE(e->text(), QStringLiteral("abc"));

    // The field is filled by pasting once more, so that the save works on a value that arrived
    // with a line break. No box may appear, because the break is already gone by then.
    e->clear();
    e->paste();
    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    // Catches a save that leaves the file empty or cut short without showing a box.
    QVERIFY(FileLines(config).size() > 8);
}

// The key column is the name the value has in the configuration file. The error message must
// contain it, and the test also uses it to pick out the source folder row.
void SettingsTest::saveChecksEveryValueFirst_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("key");
    QTest::newRow("host") << "Host_LEdit_"
                          << "Host";
    QTest::newRow("top folder") << "TopDir_LEdit_"
                                << "TopDir";
    QTest::newRow("user") << "UserName_LEdit_"
                          << "User";
    QTest::newRow("password") << "Password_LEdit_"
                              << "Password";
    QTest::newRow("source folder") << "SrcDir_Edit_"
                                   << "Src_CfgDir_";
}

void SettingsTest::saveChecksEveryValueFirst() {
    QFETCH(QString, field);
    QFETCH(QString, key);
    BoxesScope boxes;
    TempDir src, cfg;
    // A folder name may hold a line break; the file cannot.
    const fs::path odd = src.Path() / "two\nlines";
    // The folder really exists, so the only thing wrong with the source folder value is that the
    // file cannot hold it.
    fs::create_directories(odd);
    RunSettings s{src.Str(), "h", "/t"};
    s.threads = 3;
    const std::string config = WriteConfig(cfg.Path(), s);
    const std::string before = ReadFile(config);
    auto w = OpenWindow(config);
    // A valid change to another setting. The file holds 3 threads, so a save that wrote the values
    // one by one and stopped at the bad one could leave the 9 behind, and the comparison with the
    // earlier contents would fail.
    w->ThreadNum_UpDown_->SetPosition(9);
    // Set by the program (as the browse dialog does), so no cutting applies.
    QLineEdit* e = Field(*w, field);
    QVERIFY(e);
    if (key == QStringLiteral("Src_CfgDir_")) {
        e->setText(QString::fromStdString(odd.string()));
        // setText() does not make the field lose the focus, so the handler for leaving it is
        // called directly. It must accept the folder without a box; the refusal comes only with
        // the save.
        w->SrcDir_Edit_Exit();
        QVERIFY(boxes.boxes.shown.empty());
    } else {
        e->setText(QStringLiteral("a\nb"));
    }
    w->SaveCfg_BitBtn_->click();

    // Nothing written, one message that names the value.
    QCOMPARE_S(ReadFile(config), before);
    // The count comes first because a failed QCOMPARE leaves the function, so shown[0] below is
    // not read from an empty list.
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    const std::string text = boxes.boxes.shown[0].text;
    QVERIFY2(text.find(key.toStdString()) != std::string::npos, text.c_str());
    QVERIFY2(text.find("line break") != std::string::npos, text.c_str());
    QVERIFY2(text.find("Nothing was written") != std::string::npos, text.c_str());
}

// The rows marked false hold bytes that are not well-formed UTF-8. They must come back unchanged
// too, but the test does not say how they look in the field.
void SettingsTest::bytesThroughAField_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("utf8");  // shown as the text it encodes
    QTest::newRow("ascii") << QByteArray("ftp.example.org") << true;
    QTest::newRow("utf-8") << QByteArray("J\xC3\xB6rg \xE2\x82\xAC \xF0\x9F\x93\x81") << true;
    QTest::newRow("latin-1") << QByteArray("J\xF6rg") << false;
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF") << false;
    QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << false;
    // E2 82 are the first two bytes of the three-byte euro sign that the "utf-8" row has whole.
    QTest::newRow("cut sequence") << QByteArray("x\xE2\x82") << false;
    // These four bytes would decode to 0x110000, one more than the last code point.
    QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
    // The counter is an int because an unsigned char could not pass 0xFF and the loop would not
    // end. The row has 128 bytes and starts with 0x80, which cannot begin a UTF-8 sequence.
    QTest::newRow("every high byte") << [] {
        QByteArray all;
        for (int b = 0x80; b <= 0xFF; ++b)
            all += char(b);
        return all;
    }() << false;
}

// The text goes through a real QLineEdit and not straight from one conversion to the other, so
// whatever the widget itself changes in the text counts as well.
void SettingsTest::bytesThroughAField() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, utf8);
    const std::string in = bytes.toStdString();
    QLineEdit edit;
    edit.setText(QFromBytes(in));
    QVERIFY(BytesFromQ(edit.text()) == in);
    if (utf8)
        QCOMPARE(edit.text(), QString::fromUtf8(bytes));
}

void SettingsTest::nonUtf8BytesSurviveLoadAndSave() {
    BoxesScope boxes;
    TempDir src, cfg;
    // Latin-1 names, as an older system or another program wrote them.
    const std::string folder = src.Str() + "/d\xE9j\xE0";
    fs::create_directories(folder);
    const std::string config = (cfg.Path() / "latin1.ini").string();
    const std::string password = "p\xE4ss";
    // The file is put together by hand so that the raw Latin-1 bytes stand in it. Only the
    // password goes through EncodePassword, since a load takes it only in its stored form. The
    // source folder has a trailing slash here; the browse dialog below must report it without one.
    WriteFile(config, "[Directories]\nSrc_CfgDir_=" + folder +
                          "/\n[Options]\nTreadNum=2\nAttemptsNum=1\n[Server]\nHost=h\xF4te\n"
                          "TopDir=/d\xE9p\xF4t\nUser=J\xF6rg\nPassword=" +
                          EncodePassword(password) + "\n");
    auto w = OpenWindow(config);
    QVERIFY(boxes.boxes.shown.empty());
    // The folder is found as it is named.
    QVERIFY(w->Upload_BitBtn_->isEnabled());
    // The browse dialog opens in it.
    std::string opened;
    // This takes the place of the modal dialog, which would wait for a user. It notes the folder
    // the dialog was given and answers Accepted, so the window carries on as if the user had
    // confirmed that folder. That also changes the top folder from the value in the file.
    w->BrowseDirDlg_.ShowModal = [&](THvDirList_Fm_& f) {
        opened = f.Directory();
        return int(QDialog::Accepted);
    };
    w->SrcDir_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    QCOMPARE_S(opened, folder);

    // Nothing edited: every value goes back byte for byte.
    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    QCOMPARE_S(KeyLine(config, "Src_CfgDir_"), "Src_CfgDir_=" + folder + "/");
    QCOMPARE_S(KeyLine(config, "User"), std::string("User=J\xF6rg"));
    QCOMPARE_S(KeyLine(config, "Host"), std::string("Host=h\xF4te"));
    // The browse dialog named the top folder after the source folder.
    QCOMPARE_S(KeyLine(config, "TopDir"), std::string("TopDir=d\xE9j\xE0"));
    // The password is compared after decoding, so the test does not depend on what its stored form
    // looks like.
    THvPrivIniFile ini(config);
    std::string back;
    ini.RWPassword(false, "Server", "Password", back);
    QCOMPARE_S(back, password);

    // An edit elsewhere in a field keeps the bytes the user did not touch.
    w->UserName_LEdit_->end(false);
    // end(false) puts the cursor behind the last character without selecting anything, so the "2"
    // is added and replaces nothing. The F6 byte must still be there after the save.
    QTest::keyClicks(w->UserName_LEdit_, QStringLiteral("2"));
    w->SaveCfg_BitBtn_->click();
    QCOMPARE_S(KeyLine(config, "User"), std::string("User=J\xF6rg"
                                                    "2"));
}

void SettingsTest::longPasswordRefusedOnLoad() {
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    {
        // The inner block ends the life of this object before the window opens the same file.
        THvPrivIniFile ini(config);
        // As an older save stored it: a length of three digits.
        ini.WriteString("Server", "Password", EncodePassword(std::string(300, 'p')));
        ini.WriteString("Server", "Passive", "1");
        // A missing Timeout loads as 60, so finding 17 shows that the load went on after it
        // refused the password.
        ini.WriteString("Options", "Timeout", "17");
    }
    auto w = OpenWindow(config);
    QCOMPARE(boxes.boxes.shown.size(), size_t(1));
    QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
    QVERIFY2(boxes.boxes.shown[0].text.find("longer than 255 bytes") != std::string::npos,
             boxes.boxes.shown[0].text.c_str());
    QVERIFY(w->Password_LEdit_->text().isEmpty());
    // The settings after it still load.
    QVERIFY(w->Passive_ChkBox_->isChecked());
    QCOMPARE(w->Timeout_UpDown_->Position(), 17);
}

// The range is 0 to 3600. A number outside it moves to the nearer end (5000 becomes 3600, -5
// becomes 0), while a missing key or text that is not a number gives the default of 60.
void SettingsTest::timeoutRoundTrip_data() {
    QTest::addColumn<QString>("stored");  // "-" for a missing key
    QTest::addColumn<int>("shown");
    QTest::newRow("missing") << "-" << 60;
    QTest::newRow("zero waits for ever") << "0" << 0;
    QTest::newRow("ten") << "10" << 10;
    QTest::newRow("top") << "3600" << 3600;
    QTest::newRow("above the range") << "5000" << 3600;
    QTest::newRow("below the range") << "-5" << 0;
    QTest::newRow("no number") << "abc" << 60;
}

void SettingsTest::timeoutRoundTrip() {
    QFETCH(QString, stored);
    QFETCH(int, shown);
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    if (stored != QStringLiteral("-"))
        THvPrivIniFile(config).WriteString("Options", "Timeout", stored.toStdString());
    auto w = OpenWindow(config);
    QCOMPARE(w->Timeout_UpDown_->Position(), shown);
    QCOMPARE(w->Timeout_LEdit_->text(), QString::number(shown));
    // A save without an edit writes the value as shown, not as it was stored: a file with 5000
    // holds 3600 afterwards.
    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    QCOMPARE_S(KeyLine(config, "Timeout"), "Timeout=" + std::to_string(shown));
    // 25 is in no row and is not the default, so the second window can only have it from the file
    // just saved.
    w->Timeout_UpDown_->SetPosition(25);
    w->SaveCfg_BitBtn_->click();
    auto again = OpenWindow(config);
    QCOMPARE(again->Timeout_UpDown_->Position(), 25);
}

void SettingsTest::timeoutSpinnerPlacedAndLocked() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"}));
    QCOMPARE(w->Timeout_UpDown_->Min(), 0);
    QCOMPARE(w->Timeout_UpDown_->Max(), 3600);
    // One row added at the bottom of the server group; everything below moved down by it.
    QWidget* box = w->Server_GrBox_;
    const QRect inside = box->contentsRect();
    // Only direct children are compared, because a widget's geometry is relative to its own parent
    // and deeper ones would be measured from another origin. Hidden children take up no visible
    // room and are skipped.
    for (QWidget* c : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!c->isVisible())
            continue;
        QVERIFY2(inside.contains(c->geometry()), qPrintable(c->objectName()));
        for (QWidget* o : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            if (o != c && o->isVisible())
                QVERIFY2(
                    !o->geometry().intersects(c->geometry()),
                    qPrintable(c->objectName() + QStringLiteral(" overlaps ") + o->objectName()));
    }
    QVERIFY(w->Timeout_LEdit_->y() > w->Passive_ChkBox_->geometry().bottom());
    // QRect::bottom() is the last pixel row inside the box, so + 5 leaves four free rows: with a
    // bottom of 99 the next group starts at 104.
    QCOMPARE(w->Local_GrBox_->y(), box->geometry().bottom() + 5);
    auto* label = box->findChild<QLabel*>(QStringLiteral("Timeout_label_"));
    QVERIFY(label);
    // A label narrower than its size hint would cut off its text, and the geometry checks above
    // would not notice that.
    QVERIFY(label->width() >= label->sizeHint().width());

    // The busy state is set directly, without a run, and taken back again, so both the locking and
    // the unlocking are checked.
    w->SetBusy(true);
    QVERIFY(!w->Timeout_LEdit_->isEnabled());
    QVERIFY(!w->Timeout_UpDown_->isEnabled());
    w->SetBusy(false);
    QVERIFY(w->Timeout_LEdit_->isEnabled());
    QVERIFY(w->Timeout_UpDown_->isEnabled());
}

void SettingsTest::runTakesTheTimeout() {
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    WriteFile(src.Path() / "f", "content");
    const std::string config =
        WriteConfig(cfg.Path(), RunSettings{src.Str(), server.HostPort(), "/up"});
    // 7 lies inside the range and differs from the default of 60, so the queue can only have it
    // from this file. It must be written before the window opens, which is when the settings are
    // read.
    THvPrivIniFile(config).WriteString("Options", "Timeout", "7");
    auto w = OpenWindow(config);
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QVERIFY(w->Queue);
    QCOMPARE(w->Queue->TimeoutSec, 7);
    QCOMPARE(w->UploadedCount, 1);
}

void SettingsTest::silentServerPausesTheRunAtTheDeadline() {
    BoxesScope boxes;
    // Accepts and never greets: nobody presses Stop. Each try costs the file nothing; after
    // ten Timeouts without a login the run is paused as for a lost connection.
    testsupport::ScriptedFtpServer silent(
        [](testsupport::ScriptedFtpServer::Session& s) { s.WaitForClose(); });
    TempDir src, cfg;
    WriteFile(src.Path() / "f", "content");
    RunSettings s{src.Str(), silent.HostPort(), "/up"};
    // With a single attempt allowed, a failed connection that counted against the file would use
    // it up, and FailedCount would not stay 0.
    s.threads = 1;
    s.attempts = 1;
    const std::string config = WriteConfig(cfg.Path(), s);
    // One second per try makes the ten silent tries take about ten seconds, well within the 60
    // seconds the test waits for the pause.
    THvPrivIniFile(config).WriteString("Options", "Timeout", "1");
    auto w = OpenWindow(config);
    QVERIFY(w->StartUpload());
    QVERIFY(QTest::qWaitFor([&] { return w->Paused; }, 60000));
    QVERIFY(w->Busy);
    QCOMPARE(w->FailedCount, 0);
    QCOMPARE(w->UploadedCount, 0);
    // Counts the lines rather than just looking for one: the ten tries together must log the
    // waiting message once, not once each.
    int waiting = 0;
    bool lost = false;
    for (const auto& line : w->LogLines()) {
        waiting += line.find(
                       "does not accept connections (The server did not answer for 1 "
                       "second") != std::string::npos;
        lost = lost || line == "Connection to \"" + silent.HostPort() + "\" lost.";
    }
    QCOMPARE(waiting, 1);
    QVERIFY2(lost, "no connection-lost line");
    // A paused run is still busy, so it is stopped and waited for before the window, the folders
    // and the server are destroyed.
    w->Stop_BitBtn_Click();
    QVERIFY(WaitIdle(*w, 30000));
}

// A run is refused only when three things meet: a user name is set, the stored password cannot be
// decoded, and nothing was typed over it. Each of the other rows takes one of these away.
void SettingsTest::storedPasswordForm_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("stored");  // the Password value in the file
    QTest::addColumn<QString>("typed");   // typed into the field after the load
    QTest::addColumn<bool>("refused");
    QTest::newRow("stored form") << QStringLiteral("user")
                                 << QString::fromStdString(EncodePassword("secret")) << QString()
                                 << false;
    QTest::newRow("hand-written plain text")
        << QStringLiteral("user") << QStringLiteral("secret") << QString() << true;
    // An empty value counts as an empty password and not as a bad form. The server has a matching
    // account, "nopw:", so this run must complete.
    QTest::newRow("empty") << QStringLiteral("nopw") << QString() << QString() << false;
    QTest::newRow("anonymous user with a bad password")
        << QString() << QStringLiteral("secret") << QString() << false;
    // The typed text equals the text in the file on purpose: what lifts the refusal is that it
    // came through the window, not that it differs.
    QTest::newRow("hand-written, then typed in the window")
        << QStringLiteral("user") << QStringLiteral("secret") << QStringLiteral("secret") << false;
}

// A password typed into the file by hand is not decoded into something else: the run that would
// log in with it does not start, and the box says how to store one.
void SettingsTest::storedPasswordForm() {
    QFETCH(QString, user);
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    BoxesScope boxes;
    testsupport::FtpServerOptions o;
    o.users = {"user:secret", "nopw:"};
    FtpServer server(o);
    TempDir src, cfg;
    WriteFile(src.Path() / "a.txt", "a");
    const std::string config = WriteConfig(cfg.Path(), {src.Str(), server.HostPort(), "/up"});
    {
        THvPrivIniFile ini(config);
        ini.WriteString("Server", "User", user.toStdString());
        ini.WriteString("Server", "Password", stored.toStdString());
        ini.WriteString("Options", "Timeout", "17");
    }
    auto w = OpenWindow(config);
    // The load says nothing, and the settings after the password are in.
    QCOMPARE(boxes.boxes.shown.size(), size_t(0));
    // Timeout is read although the password was not usable, which shows that the load did not stop
    // there.
    QCOMPARE(w->Timeout_UpDown_->Position(), 17);
    if (!typed.isEmpty())
        w->Password_LEdit_->setText(typed);

    const bool started = w->StartUpload();

    QCOMPARE(started, !refused);
    if (refused) {
        QCOMPARE(boxes.boxes.shown.size(), size_t(1));
        QCOMPARE(boxes.boxes.shown[0].kind, platform::BoxKind::Error);
        QCOMPARE_S(boxes.boxes.shown[0].text,
                   "Configuration file \"" + config +
                       "\": The password in the configuration file is not in the form in which "
                       "the program stores passwords (a password written into the file by hand "
                       "is not read), so it was not loaded. To store a password, type it in the "
                       "window and press Save Configuration.");
        // The refusal comes before anything has started: the window is not busy, the log is empty,
        // Upload can be pressed again and the server has received no command.
        QVERIFY(w->EndCause == TRunEnd::Config);
        QVERIFY(!w->Busy);
        QVERIFY(w->LogLines().empty());
        QVERIFY(w->Upload_BitBtn_->isEnabled());
        QVERIFY(server.CommandsOnly().empty());
        // The checks below are for a run that took place, and a refused one uploads nothing.
        return;
    }
    QVERIFY(WaitIdle(*w));
    QCOMPARE(boxes.Count(platform::BoxKind::Error), 0);
    QCOMPARE_S(ReadFile(server.Root() / "up" / "a.txt"), "a");
    QVERIFY(w->RunComplete());
}

// Older versions saved the root of the file system as the default source folder.
void SettingsTest::storedRootLoadsEmpty() {
    BoxesScope boxes;
    TempDir cfg;
    const std::string config = WriteConfig(cfg.Path(), {"/", "h", "/t"});
    auto w = OpenWindow(config);
    // The dropped folder is reported by a line in the log, not by a box the user would have to
    // close.
    QCOMPARE(boxes.boxes.shown.size(), size_t(0));
    QCOMPARE(w->SrcDir_Edit_->text(), QString());
    QVERIFY(!w->Upload_BitBtn_->isEnabled());
    QCOMPARE(w->LogLines().size(), size_t(1));
    QCOMPARE_S(w->LogLines()[0], "The source folder stored in \"" + config +
                                     "\" was the root of the file system and is not used; "
                                     "choose the folder to upload.");
    // The other settings are in, and a save no longer stores the root.
    QCOMPARE(w->Host_LEdit_->text(), QStringLiteral("h"));
    // The key must remain with an empty value. Had the save left it out, KeyLine would return an
    // empty string and the comparison would fail.
    w->SaveCfg_BitBtn_->click();
    QCOMPARE_S(KeyLine(config, "Src_CfgDir_"), std::string("Src_CfgDir_="));
}

// Supplies main() with a QApplication, which the widgets need. The .moc file has to be included
// after the class because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
