// The Passive mode and Reuse connections settings of the main window: their keys in the
// settings file, and upload runs that use them against the real test server.
#include <QCheckBox>
#include <QGroupBox>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "WindowFixture.h"

using namespace windowtest;
using testsupport::CountPrefix;
using testsupport::FileLines;
using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

// The keys of one section, in file order.
std::vector<std::string> SectionLines(const std::vector<std::string>& lines,
                                      const std::string& section) {
    std::vector<std::string> out;
    bool in = false;
    for (const auto& l : lines) {
        if (!l.empty() && l.front() == '[') {
            in = l == "[" + section + "]";
            continue;
        }
        if (in)
            out.push_back(l);
    }
    return out;
}

void AddKeys(const std::string& config, bool passive, bool reuse) {
    THvPrivIniFile ini(config);
    ini.WriteString("Server", "Passive", passive ? "1" : "0");
    ini.WriteString("Options", "ReuseConnections", reuse ? "1" : "0");
}

}  // namespace

class ConnectionSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void keysFollowTheOthers_data();
    void keysFollowTheOthers();
    void missingKeysMeanOff();
    void checkBoxesFitAndLockWhileBusy();
    void incrementalKeysRoundTrip();
    void runWithBoth_data();
    void runWithBoth();
};

void ConnectionSettingsTest::keysFollowTheOthers_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("reuse");
    QTest::newRow("passive only") << true << false;
    QTest::newRow("reuse only") << false << true;
}

void ConnectionSettingsTest::keysFollowTheOthers() {
    QFETCH(bool, passive);
    QFETCH(bool, reuse);
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    auto w = OpenWindow(config);
    QVERIFY(!w->Passive_ChkBox_->isChecked());
    QVERIFY(!w->ReuseConn_ChkBox_->isChecked());
    w->Passive_ChkBox_->setChecked(passive);
    w->ReuseConn_ChkBox_->setChecked(reuse);
    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());

    const auto lines = FileLines(config);
    const auto options = SectionLines(lines, "Options");
    const auto server = SectionLines(lines, "Server");
    QVERIFY(!options.empty() && !server.empty());
    // The later settings follow in the order they came: ReuseConnections, Timeout,
    // SkipUnchanged, SafeUpload, RateLimit, Exclude, UploadDotFiles.
    QVERIFY(options.size() >= 8);
    QCOMPARE_S(options.back(), "UploadDotFiles=0");
    QCOMPARE_S(options[options.size() - 2], "Exclude=");
    QCOMPARE_S(options[options.size() - 3], "RateLimit=0");
    QCOMPARE_S(options[options.size() - 4], "SafeUpload=0");
    QCOMPARE_S(options[options.size() - 5], "SkipUnchanged=0");
    QVERIFY(options[options.size() - 6].rfind("Timeout=", 0) == 0);
    QCOMPARE_S(options[options.size() - 7], std::string("ReuseConnections=") + (reuse ? "1" : "0"));
    QVERIFY(options[options.size() - 8].rfind("AttemptsNum=", 0) == 0);
    // Then Security, and the protocol's keys after it.
    QCOMPARE_S(server.back(), "KeyFile=");
    QCOMPARE_S(server[server.size() - 2], "Protocol=0");
    QCOMPARE_S(server[server.size() - 3], "Security=0");
    QCOMPARE_S(server[server.size() - 4], std::string("Passive=") + (passive ? "1" : "0"));
    QVERIFY(server[server.size() - 5].rfind("Password=", 0) == 0);

    auto again = OpenWindow(config);
    QCOMPARE(again->Passive_ChkBox_->isChecked(), passive);
    QCOMPARE(again->ReuseConn_ChkBox_->isChecked(), reuse);
}

void ConnectionSettingsTest::missingKeysMeanOff() {
    BoxesScope boxes;
    TempDir src, cfg1, cfg2;
    const std::string withKeys = WriteConfig(cfg1.Path(), RunSettings{src.Str(), "h", "/t"});
    AddKeys(withKeys, true, true);
    auto w = OpenWindow(withKeys);
    QVERIFY(w->Passive_ChkBox_->isChecked());
    QVERIFY(w->ReuseConn_ChkBox_->isChecked());
    // A file from before these settings existed: both off, whatever was loaded before.
    const std::string without = WriteConfig(cfg2.Path(), RunSettings{src.Str(), "h", "/t"});
    auto older = OpenWindow(without);
    QVERIFY(!older->Passive_ChkBox_->isChecked());
    QVERIFY(!older->ReuseConn_ChkBox_->isChecked());
}

void ConnectionSettingsTest::checkBoxesFitAndLockWhileBusy() {
    BoxesScope boxes;
    TempDir src, cfg;
    auto w = OpenWindow(WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"}));
    QWidget* box = w->Server_GrBox_;
    const QRect inside = box->contentsRect();
    std::vector<QWidget*> others;
    for (QWidget* c : box->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (c->isVisible())
            others.push_back(c);
    for (QCheckBox* c : {w->Passive_ChkBox_, w->ReuseConn_ChkBox_, w->SkipUnchanged_ChkBox_,
                         w->SafeUpload_ChkBox_}) {
        QVERIFY(c->isVisible());
        QVERIFY(inside.contains(c->geometry()));
        // Its whole text fits.
        QVERIFY(c->width() >= c->sizeHint().width());
        for (QWidget* o : others)
            if (o != c)
                QVERIFY2(
                    !o->geometry().intersects(c->geometry()),
                    qPrintable(c->objectName() + QStringLiteral(" overlaps ") + o->objectName()));
    }
    w->SetBusy(true);
    QVERIFY(!w->Passive_ChkBox_->isEnabled());
    QVERIFY(!w->ReuseConn_ChkBox_->isEnabled());
    QVERIFY(!w->SkipUnchanged_ChkBox_->isEnabled());
    QVERIFY(!w->SafeUpload_ChkBox_->isEnabled());
    w->SetBusy(false);
    QVERIFY(w->Passive_ChkBox_->isEnabled());
    QVERIFY(w->ReuseConn_ChkBox_->isEnabled());
    QVERIFY(w->SkipUnchanged_ChkBox_->isEnabled());
}

void ConnectionSettingsTest::incrementalKeysRoundTrip() {
    BoxesScope boxes;
    TempDir src, cfg;
    const std::string config = WriteConfig(cfg.Path(), RunSettings{src.Str(), "h", "/t"});
    auto w = OpenWindow(config);
    // Off unless the file says otherwise.
    QVERIFY(!w->SkipUnchanged_ChkBox_->isChecked());
    QVERIFY(!w->SafeUpload_ChkBox_->isChecked());
    w->SkipUnchanged_ChkBox_->setChecked(true);
    w->SaveCfg_BitBtn_->click();
    QVERIFY(boxes.boxes.shown.empty());
    auto again = OpenWindow(config);
    QVERIFY(again->SkipUnchanged_ChkBox_->isChecked());
    QVERIFY(!again->SafeUpload_ChkBox_->isChecked());
    THvPrivIniFile(config).WriteString("Options", "SafeUpload", "1");
    auto third = OpenWindow(config);
    QVERIFY(third->SafeUpload_ChkBox_->isChecked());
}

void ConnectionSettingsTest::runWithBoth_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("reuse");
    QTest::newRow("passive") << true << false;
    QTest::newRow("reuse, active") << false << true;
    QTest::newRow("passive and reuse") << true << true;
}

void ConnectionSettingsTest::runWithBoth() {
    QFETCH(bool, passive);
    QFETCH(bool, reuse);
    BoxesScope boxes;
    FtpServer server;
    TempDir src, cfg;
    const int kFiles = 6;
    for (int i = 0; i < kFiles; ++i)
        WriteFile(src.Path() / (i % 2 ? "odd" : "even") / ("f" + std::to_string(i)),
                  std::string(100 + i, static_cast<char>('a' + i)));
    // A relative top folder: the server folders are found from the login folder.
    RunSettings s{src.Str(), server.HostPort(), "up"};
    s.threads = 1;
    const std::string config = WriteConfig(cfg.Path(), s);
    AddKeys(config, passive, reuse);
    auto w = OpenWindow(config);
    QVERIFY(w->StartUpload());
    QVERIFY(WaitIdle(*w));
    QCOMPARE(w->UploadedCount, kFiles);
    for (int i = 0; i < kFiles; ++i)
        QCOMPARE_S(
            ReadFile(server.Root() / "up" / (i % 2 ? "odd" : "even") / ("f" + std::to_string(i))),
            std::string(100 + i, static_cast<char>('a' + i)));

    std::map<std::string, std::vector<std::string>> sessions;
    for (const auto& line : server.Commands()) {
        const size_t sp = line.find(' ');
        sessions[line.substr(0, sp)].push_back(line.substr(sp + 1));
    }
    const auto all = server.CommandsOnly();
    QCOMPARE(CountPrefix(all, "EPSV"), passive ? kFiles : 0);
    QCOMPARE(CountPrefix(all, "PORT"), passive ? 0 : kFiles);
    if (!reuse) {
        QCOMPARE(static_cast<int>(sessions.size()), kFiles);
        QCOMPARE(CountPrefix(all, "PWD"), 0);
        return;
    }
    // One thread: one session, one login, the login folder asked once. The walk hands over
    // each folder's files together: three to one folder, then three to the other, which the
    // connection reaches straight from the login folder instead of going back to it.
    QCOMPARE(static_cast<int>(sessions.size()), 1);
    const auto& cmds = sessions.begin()->second;
    QCOMPARE(CountPrefix(cmds, "USER"), 1);
    QCOMPARE(CountPrefix(cmds, "PWD"), 1);
    QCOMPARE_S(cmds[4], std::string("PWD"));
    int backToLogin = 0;
    for (const auto& c : cmds)
        backToLogin += c == "CWD /" ? 1 : 0;
    QCOMPARE(backToLogin, 0);
    // The first folder is tried before and after the MKD of its whole path, which fails while
    // "up" is missing; the second is made and entered by its path from the login folder. In
    // passive mode its MKD and CWD may go out together, without a CWD first: whether the server
    // has shown by then that it takes commands ahead of their turn is a race on loopback.
    QCOMPARE(CountPrefix(cmds, "CWD up/"), 2);
    QCOMPARE(CountPrefix(cmds, "MKD /up/"), 1);
    const int straight = CountPrefix(cmds, "CWD /up/");
    QVERIFY2(straight == 2 || (passive && straight == 1), std::to_string(straight).c_str());
    // The end of the run closed the parked connection.
    QCOMPARE(w->Queue->ParkedConnections(), 0);
}

QTEST_MAIN(ConnectionSettingsTest)
#include "connection_settings_test.moc"
