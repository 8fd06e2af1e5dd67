// skyhaul --upload --dry-run run as a child process against pyftpdlib: the server's command log
// shows that nothing was written, the printed list names what a real run then stores, and a
// refused login ends it as it ends a real run.
#include <fcntl.h>
#include <unistd.h>

#include <QProcess>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TestSupport.h"

using testsupport::FtpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

struct Result {
    int code = -1;
    bool crashed = true;
    std::vector<std::string> out;  // standard output, one entry per line
    std::string err;
};

// Runs the program without a display, with its own journal folder and the password in the
// environment.
Result Run(const QStringList& args, const fs::path& state, const QString& password) {
    QProcessEnvironment env = programrun::NoDisplay();
    env.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(state.string()));
    env.insert(QStringLiteral("SKYHAUL_PASSWORD"), password);
    env.insert(QStringLiteral("HOME"), QString::fromStdString(state.string()));
    const programrun::Result run = programrun::Run(args, env);
    Result r;
    r.code = run.code;
    r.crashed = run.crashed;
    for (const QString& line : run.out)
        if (!line.isEmpty())
            r.out.push_back(line.toStdString());
    r.err = run.err.toStdString();
    return r;
}

// Every command that changes something on an FTP server.
bool Writes(const std::string& command) {
    static const std::regex kWrite(
        R"(^\d+ (STOR|STOU|APPE|MKD|XMKD|RMD|XRMD|DELE|RNFR|RNTO|MFMT|SITE|SETSTAT)( |$))",
        std::regex::icase);
    return std::regex_search(command, kWrite);
}

// The files under root with their bytes, by their path under root.
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = ReadFile(e.path());
    return files;
}

QStringList L(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* i : items)
        out << QString::fromUtf8(i);
    return out;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

// A source tree beside a server that holds some of it: one.txt as it is (a newer copy of the
// same size), a/two.txt changed, b/ and b/c/ not there at all.
struct Job {
    TempDir source, state;
    FtpServer server;
    Job() {
        WriteFile(source.Path() / "one.txt", "hello");
        WriteFile(source.Path() / "a" / "two.txt", "two, changed");
        WriteFile(source.Path() / "b" / "three.txt", "three");
        WriteFile(source.Path() / "b" / "c" / "four.txt", "four!");
        // Written well before the run: a file written just before its store is sent again.
        for (const auto& e : fs::recursive_directory_iterator(source.Path()))
            if (e.is_regular_file())
                fs::last_write_time(e.path(),
                                    fs::last_write_time(e.path()) - std::chrono::hours(1));
        const fs::path up = server.Root() / "up";
        WriteFile(up / "one.txt", "hello");
        fs::last_write_time(up / "one.txt",
                            fs::last_write_time(source.Path() / "one.txt") + std::chrono::hours(1));
        WriteFile(up / "a" / "two.txt", "two");
    }
    QStringList Args(const QStringList& options) const {
        return QStringList{QStringLiteral("--upload"), QStringLiteral("--source"),
                           QString::fromStdString(source.Str()),
                           QString::fromStdString("ftp://user@" + server.HostPort() + "/up")} +
               options;
    }
};

const std::regex kWouldUpload(R"(^would upload (.+) -> (\S+)( \((new|changed|no listing)\))?$)");
const std::regex kWouldSkip(R"(^would skip (.+) \(unchanged\)$)");

}  // namespace

class DryRunTest : public QObject {
    Q_OBJECT

private slots:
    void dryRunWritesNothingAndListsWhatARunStores_data();
    void dryRunWritesNothingAndListsWhatARunStores();
    void secondDryRunReadsTheJournalWhileARunHoldsItsLock();
    void refusedLoginEndsAsARealRun();
    void jsonEventsSayWhatWouldHappen();
};

void DryRunTest::dryRunWritesNothingAndListsWhatARunStores_data() {
    QTest::addColumn<QStringList>("options");
    // local file under the source -> the tag the dry run gives it ("skip": would skip)
    QTest::addColumn<QStringList>("tags");
    const QStringList tagged =
        L({"one.txt=skip", "a/two.txt=changed", "b/three.txt=new", "b/c/four.txt=new"});
    QTest::newRow("skip unchanged") << L({"--skip-unchanged"}) << tagged;
    QTest::newRow("skip unchanged, reused connections")
        << L({"--skip-unchanged", "--reuse", "--threads", "1"}) << tagged;
    QTest::newRow("skip unchanged, flat")
        << L({"--skip-unchanged", "--flat"})
        << L({"one.txt=skip", "a/two.txt=new", "b/three.txt=new", "b/c/four.txt=new"});
    QTest::newRow("every file sent")
        << L({"--no-skip-unchanged", "--safe"})
        << L({"one.txt=", "a/two.txt=", "b/three.txt=", "b/c/four.txt="});
}

void DryRunTest::dryRunWritesNothingAndListsWhatARunStores() {
    QFETCH(QStringList, options);
    QFETCH(QStringList, tags);
    Job job;
    const auto before = Tree(job.server.Root());

    const Result dry =
        Run(job.Args(options + L({"-n"})), job.state.Path(), QStringLiteral("secret"));
    QVERIFY(!dry.crashed);
    QVERIFY2(dry.code == 0, (Joined(dry.out) + dry.err).c_str());
    const std::vector<std::string> commands = job.server.Commands();
    QVERIFY2(std::count_if(commands.begin(), commands.end(), Writes) == 0,
             Joined(commands).c_str());
    QVERIFY(std::count_if(commands.begin(), commands.end(), [](const std::string& c) {
                return c.find(" PASS ") != std::string::npos;
            }) > 0);
    QVERIFY(Tree(job.server.Root()) == before);

    // The list: one line per file, with the tag the server's state gives it.
    std::map<std::string, std::string> seen;  // local path under the source -> tag
    std::map<std::string, std::string> serverPath;
    const std::string prefix = job.source.Str() + "/";
    for (const std::string& line : dry.out) {
        std::smatch m;
        if (std::regex_match(line, m, kWouldUpload)) {
            QVERIFY2(m[1].str().rfind(prefix, 0) == 0, line.c_str());
            const std::string local = m[1].str().substr(prefix.size());
            seen[local] = m[4].str();
            serverPath[local] = m[2].str();
        } else if (std::regex_match(line, m, kWouldSkip)) {
            seen[m[1].str().substr(prefix.size())] = "skip";
        }
    }
    std::map<std::string, std::string> want;
    for (const QString& t : tags) {
        const QStringList parts = t.split(QLatin1Char('='));
        want[parts[0].toStdString()] = parts[1].toStdString();
    }
    QVERIFY2(seen == want, Joined(dry.out).c_str());
    const std::string summary =
        "A real run would upload " + std::to_string(serverPath.size()) + " files (";
    QVERIFY2(std::any_of(dry.out.begin(), dry.out.end(),
                         [&](const std::string& l) { return l.rfind(summary, 0) == 0; }),
             Joined(dry.out).c_str());

    // The real run stores exactly the listed files, each at the listed server path.
    job.server.ClearCommands();
    const Result real = Run(job.Args(options), job.state.Path(), QStringLiteral("secret"));
    QVERIFY2(real.code == 0, (Joined(real.out) + real.err).c_str());
    std::multiset<std::string> stored, listed;
    for (const std::string& c : job.server.Commands()) {
        std::smatch m;
        static const std::regex kStore(R"(^\d+ STOR (.+)$)");
        if (std::regex_match(c, m, kStore))
            stored.insert(fs::path(m[1].str()).filename().string());
    }
    // Publishing only complete files stores under a temporary name first.
    if (!options.contains(QStringLiteral("--safe"))) {
        for (const auto& [local, path] : serverPath)
            listed.insert(fs::path(path).filename().string());
        QVERIFY2(stored == listed, Joined(job.server.Commands()).c_str());
    } else {
        QCOMPARE(stored.size(), serverPath.size());
    }
    const auto after = Tree(job.server.Root());
    for (const auto& [local, path] : serverPath) {
        const auto it = after.find(path);
        QVERIFY2(it != after.end(), path.c_str());
        QCOMPARE(it->second, ReadFile(job.source.Path() / local));
    }
    for (const auto& [path, bytes] : after)
        if (before.count(path) == 0 || before.at(path) != bytes)
            QVERIFY2(std::any_of(serverPath.begin(), serverPath.end(),
                                 [&](const auto& s) { return s.second == path; }),
                     path.c_str());
}

void DryRunTest::secondDryRunReadsTheJournalWhileARunHoldsItsLock() {
    Job job;
    const QStringList options = L({"--skip-unchanged"});
    const Result real = Run(job.Args(options), job.state.Path(), QStringLiteral("secret"));
    QVERIFY2(real.code == 0, (Joined(real.out) + real.err).c_str());
    // The journal decides now; a run holding the target's lock does not keep a dry run out.
    fs::path lockFile, journal;
    for (const auto& e : fs::recursive_directory_iterator(job.state.Path())) {
        if (e.path().extension() == ".lock")
            lockFile = e.path();
        if (e.path().extension() == ".sqlite")
            journal = e.path();
    }
    QVERIFY(!lockFile.empty() && !journal.empty());
    const std::string journalBefore = ReadFile(journal);
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    QVERIFY(fd >= 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    QVERIFY(::fcntl(fd, F_OFD_SETLK, &fl) == 0);
    // A file changed since: the journal's row no longer vouches for it.
    WriteFile(job.source.Path() / "b" / "three.txt", "three, again");
    job.server.ClearCommands();
    const Result dry =
        Run(job.Args(options + L({"--dry-run"})), job.state.Path(), QStringLiteral("secret"));
    ::close(fd);
    QVERIFY2(dry.code == 0, (Joined(dry.out) + dry.err).c_str());
    const std::vector<std::string> commands = job.server.Commands();
    QVERIFY2(std::count_if(commands.begin(), commands.end(), Writes) == 0,
             Joined(commands).c_str());
    QCOMPARE(ReadFile(journal), journalBefore);
    const std::string src = job.source.Str();
    std::vector<std::string> list;
    for (const std::string& l : dry.out)
        if (l.rfind("would ", 0) == 0)
            list.push_back(l);
    std::sort(list.begin(), list.end());
    const std::vector<std::string> want{
        "would skip " + src + "/a/two.txt (unchanged)",
        "would skip " + src + "/b/c/four.txt (unchanged)",
        "would skip " + src + "/one.txt (unchanged)",
        "would upload " + src + "/b/three.txt -> up/b/three.txt (changed)",
    };
    QVERIFY2(list == want, Joined(dry.out).c_str());
}

void DryRunTest::refusedLoginEndsAsARealRun() {
    Job job;
    const QStringList options = L({"--skip-unchanged", "--attempts", "1"});
    const Result real = Run(job.Args(options), job.state.Path(), QStringLiteral("wrong"));
    QCOMPARE(real.code, 4);
    job.server.ClearCommands();
    const Result dry =
        Run(job.Args(options + L({"-n"})), job.state.Path(), QStringLiteral("wrong"));
    QVERIFY(!dry.crashed);
    QCOMPARE(dry.code, real.code);
    QVERIFY2(dry.err.find("refused the login") != std::string::npos, dry.err.c_str());
    const std::vector<std::string> commands = job.server.Commands();
    QVERIFY2(std::count_if(commands.begin(), commands.end(), Writes) == 0,
             Joined(commands).c_str());
    for (const std::string& l : dry.out)
        QVERIFY2(l.rfind("would ", 0) != 0, l.c_str());
}

// With --json the verdicts are file events of their own and the summary says it was a dry run:
// nothing in it may read as uploaded. The folder the patterns leave out is counted.
void DryRunTest::jsonEventsSayWhatWouldHappen() {
    Job job;
    const Result dry = Run(job.Args(L({"--skip-unchanged", "-n", "--json", "--exclude", "c/"})),
                           job.state.Path(), QStringLiteral("secret"));
    QVERIFY(!dry.crashed);
    QVERIFY2(dry.code == 0, (Joined(dry.out) + dry.err).c_str());
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
import json, sys
events = [json.loads(l) for l in sys.stdin.read().splitlines()]
files = sorted((e["path"].split("/")[-1], e["outcome"], e.get("reason"))
               for e in events if e["event"] == "file")
s = events[-1]
print(files)
print(s["event"], s["dry_run"], s["would_upload"], s["would_skip"], s["failed"],
      s["excluded_by_patterns"], s["exit_code"], "uploaded" in s, "skipped" in s)
)")});
    QVERIFY(py.waitForStarted(30000));
    py.write(QByteArray::fromStdString(Joined(dry.out)));
    py.closeWriteChannel();
    QVERIFY(py.waitForFinished(60000));
    const QString got = QString::fromUtf8(py.readAllStandardOutput()).trimmed();
    QVERIFY2(py.exitCode() == 0, qPrintable(got + QString::fromUtf8(py.readAllStandardError())));
    QCOMPARE(got, QStringLiteral("[('one.txt', 'would_skip', None), "
                                 "('three.txt', 'would_upload', 'new'), "
                                 "('two.txt', 'would_upload', 'changed')]\n"
                                 "summary True 2 1 0 1 0 False False"));
}

QTEST_GUILESS_MAIN(DryRunTest)
#include "dry_run_test.moc"
