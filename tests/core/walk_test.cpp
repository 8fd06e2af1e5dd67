// The local tree walk on real folder trees in temp folders.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "folders/HvDir.h"
#include "platform/Application.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Gives the path with links resolved, as getcwd does, and an empty string when getcwd fails.
std::string Cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// The walk starts in the process's working folder and changes it on the way down, so each test
// first enters its own temp folder. Working folder and terminate flag belong to the whole process:
// tests built on this fixture cannot run side by side in threads.
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Cwd();
        ASSERT_EQ(::chdir(root_.Str().c_str()), 0);
        // A flag left set by an earlier test would end the walk before its first callback.
        platform::TerminateFlag() = false;
    }
    void TearDown() override {
        platform::TerminateFlag() = false;
        // Leaves the temp folder before root_ is destroyed, which happens after TearDown, so the
        // process does not stay in a folder that is gone.
        ASSERT_EQ(::chdir(saved_.c_str()), 0);
    }
    // The path of a visited file relative to the walk's root.
    std::string Rel(const TSearchRec& rec, const std::string& curDir) const {
        // With root "/t/x", a file f in "/t/x/a/b" leaves "/a/b", which becomes "a/b/" and then
        // "a/b/f"; a file in the root itself keeps its bare name.
        const std::string root = root_.Str();
        EXPECT_EQ(curDir.rfind(root, 0), 0u) << curDir;
        // A failed EXPECT does not return, so min() keeps substr from throwing when curDir is
        // shorter than the root.
        std::string dir = curDir.substr(std::min(root.size(), curDir.size()));
        if (!dir.empty())
            dir = dir.substr(1) + "/";
        return dir + rec.Name;
    }
    std::vector<std::string> visited_;
    // The callback holds a pointer to the fixture and appends to visited_, which keeps growing
    // over several walks unless the test clears it. The answer is what each call returns to the
    // walk.
    TWalkCallback Recorder(bool answer = true) {
        return [this, answer](const TSearchRec& rec, const std::string& curDir) {
            visited_.push_back(Rel(rec, curDir));
            return answer;
        };
    }
    // A set hides a file visited twice, so tests that care compare the size of visited_ as well.
    std::set<std::string> VisitedSet() const { return {visited_.begin(), visited_.end()}; }

    TempDir root_;
    std::string saved_;
};

struct TreeCase {
    const char* label;
    std::vector<std::string> files;
    // Folders to create that need hold no file; the folders of the files above come into being
    // with those files.
    std::vector<std::string> dirs;
    bool noRecurse;
    std::set<std::string> expected;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.label;
}

class WalkTreeCases : public WalkTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(WalkTreeCases, VisitsExactlyTheExpectedFiles) {
    const TreeCase& c = GetParam();
    for (const auto& d : c.dirs)
        fs::create_directories(root_.Path() / d);
    for (const auto& f : c.files)
        WriteFile(root_.Path() / f, f);
    EXPECT_TRUE(WalkTree("*.*", c.noRecurse, Recorder()));
    EXPECT_EQ(VisitedSet(), c.expected);
    EXPECT_EQ(visited_.size(), c.expected.size()) << "a file was visited twice";
    // However deep it went, the walk has to end in the folder it started from.
    EXPECT_EQ(Cwd(), root_.Str());
}

// The mask "*.*" also takes names without a dot, such as "noext". A leading dot shuts out a folder
// with its contents: ".cache/inner" has a plain name itself and is still not expected.
INSTANTIATE_TEST_SUITE_P(
    Trees, WalkTreeCases,
    ::testing::Values(
        TreeCase{"OnlySubfoldersNoRecurse", {"a/x.txt", "b/c/y.txt"}, {}, true, {}},
        TreeCase{"NoRecurseKeepsTopFiles", {"top.txt", "a/x.txt"}, {}, true, {"top.txt"}},
        TreeCase{"DeepTree",
                 {"f1", "a/f2", "a/b/f3", "a/b/c/f4", "z/f5"},
                 {},
                 false,
                 {"f1", "a/f2", "a/b/f3", "a/b/c/f4", "z/f5"}},
        TreeCase{"EmptySubfolders", {"f"}, {"empty", "a/empty2"}, false, {"f"}},
        TreeCase{"EmptyStartFolder", {}, {}, false, {}},
        TreeCase{"DotNamesSkipped",
                 {".profile", "visible", ".cache/inner", "sub/.hidden", "sub/shown", "noext"},
                 {},
                 false,
                 {"visible", "sub/shown", "noext"}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(WalkTest, FalseFromOneCallbackStillVisitsEveryFile) {
    for (const char* f : {"a", "b", "sub/c", "sub/d"})
        WriteFile(root_.Path() / f, "x");
    // The one false comes from "c", a level below the start, so it has to be carried up into the
    // final result. It must not cut short "sub" or the start folder, whichever of them is listed
    // first.
    const bool result = WalkTree("*.*", false, [&](const TSearchRec& rec, const std::string& d) {
        visited_.push_back(Rel(rec, d));
        return rec.Name != "c";
    });
    EXPECT_FALSE(result);
    EXPECT_EQ(VisitedSet(), (std::set<std::string>{"a", "b", "sub/c", "sub/d"}));
}

TEST_F(WalkTest, SearchRecordCarriesSizeAttributesAndFolderText) {
    WriteFile(root_.Path() / "sub" / "ro.txt", "12345");
    fs::permissions(root_.Path() / "sub" / "ro.txt", fs::perms::owner_read);
    // Sparse, so a size beyond 32 bits costs no disk space.
    const fs::path big = root_.Path() / "big.bin";
    WriteFile(big, "");
    // 5,000,000,000 is above 4,294,967,296, so a size cut to 32 bits would show up as 705,032,704.
    fs::resize_file(big, 5'000'000'000LL);
    std::vector<std::pair<TSearchRec, std::string>> seen;
    WalkTree("*.*", false, [&](const TSearchRec& rec, const std::string& d) {
        seen.push_back({rec, d});
        return true;
    });
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [rec, dir] : seen) {
        EXPECT_EQ(rec.Attr & faDirectory, 0u);
        // The folder text ends without a slash, so callers add their own before the file name.
        EXPECT_NE(dir.back(), '/') << dir;
        if (rec.Name == "big.bin") {
            EXPECT_EQ(rec.Size, 5'000'000'000LL);
            EXPECT_EQ(dir, root_.Str());
            EXPECT_EQ(rec.Attr & faReadOnly, 0u);
        } else {
            EXPECT_EQ(rec.Size, 5);
            EXPECT_EQ(dir, root_.Str() + "/sub");
            EXPECT_NE(rec.Attr & faReadOnly, 0u);
        }
    }
}

TEST_F(WalkTest, FolderTextAtTheRootHasItsSlash) {
    ASSERT_EQ(::chdir("/"), 0);
    std::vector<std::string> dirs;
    // No recursion here: the walk starts at the real root folder and would otherwise go through
    // the whole system.
    WalkTree("*.*", true, [&](const TSearchRec&, const std::string& d) {
        dirs.push_back(d);
        return true;
    });
    for (const auto& d : dirs)
        EXPECT_EQ(d, "/");
    EXPECT_EQ(Cwd(), "/");
}

TEST_F(WalkTest, TerminateFlagThreeLevelsDownEndsEveryLevel) {
    // Names are spread over every level so that, whatever order the folders are listed in, work
    // can still be pending beside and above l3 when the flag goes up.
    for (const char* f : {"f0", "l1/f1", "l1/l2/f2", "l1/l2/l3/f3a", "l1/l2/l3/f3b", "l1/l2/l3/f3c",
                          "l1/z1/fz", "z0/fz0", "y0"})
        WriteFile(root_.Path() / f, "x");
    int callsAfterFlag = 0;
    WalkTree("*.*", false, [&](const TSearchRec& rec, const std::string& d) {
        if (platform::TerminateFlag())
            ++callsAfterFlag;
        visited_.push_back(Rel(rec, d));
        // 9 is the length of "/l1/l2/l3". The size test comes first because d.size() - 9 would
        // wrap around for a shorter path and make compare throw.
        if (d.size() >= 9 && d.compare(d.size() - 9, 9, "/l1/l2/l3") == 0)
            platform::TerminateFlag() = true;
        return true;
    });
    EXPECT_EQ(callsAfterFlag, 0);
    ASSERT_FALSE(visited_.empty());
    // The file that raised the flag has to be the last one visited, and it lies in l3.
    EXPECT_EQ(visited_.back().rfind("l1/l2/l3/", 0), 0u) << visited_.back();
    EXPECT_EQ(Cwd(), root_.Str());
}

TEST_F(WalkTest, FolderRemovedDuringTheWalkRaisesAndStopsTheWalk) {
    for (const char* f : {"d1/f", "d2/f", "d3/f", "d4/f"})
        WriteFile(root_.Path() / f, "x");
    int calls = 0;
    try {
        // The listing order decides which folder is entered first, so the callback spares the one
        // it is called for and removes the rest. The start folder holds no files: the single call
        // expected below comes from that first folder, and the next folder change fails with
        // ENOENT.
        WalkTree("*.*", false, [&](const TSearchRec&, const std::string& d) {
            ++calls;
            // Remove every other top folder while the listing still names them.
            for (const char* name : {"d1", "d2", "d3", "d4"})
                if (d != root_.Str() + "/" + name)
                    fs::remove_all(root_.Path() / name);
            return true;
        });
        FAIL() << "no error";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, ENOENT);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(WalkTest, FolderWithoutRightsRaisesForAnUnprivilegedUser) {
    // Mode bits do not hold root back, so the walk has to run under another user id, and only a
    // privileged process can switch to one.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to nobody";
    for (const char* f : {"a", "b", "c", "locked/secret", "m", "n", "sub/p"})
        WriteFile(root_.Path() / f, "x");
    // The other user needs rights on the start folder to list and enter it, while "locked" stays
    // open to its owner alone.
    fs::permissions(root_.Path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(root_.Path() / "locked", fs::perms::owner_all, fs::perm_options::replace);
    // The files listed after the locked folder must not be visited.
    std::vector<std::string> order;
    {
        DIR* d = ::opendir(root_.Str().c_str());
        ASSERT_NE(d, nullptr);
        while (const dirent* e = ::readdir(d))
            order.push_back(e->d_name);
        ::closedir(d);
    }
    const auto lockedAt = std::find(order.begin(), order.end(), "locked");
    ASSERT_NE(lockedAt, order.end());
    // Relies on the walk taking entries in the order readdir gives for the unchanged folder. The
    // set may also hold "sub", which does no harm: its file is reported as "sub/p", not as a line
    // "sub".
    std::set<std::string> after(lockedAt + 1, order.end());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Giving up root with setuid cannot be undone, so a child process does it and sends its
    // findings back through the pipe.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors and no TearDown, so the temp
    // folder stays in place for the parent.
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        // The group has to go first: once the user id is dropped, the process no longer has the
        // right to change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        try {
            WalkTree("*.*", false, [&](const TSearchRec& rec, const std::string& d) {
                // Any folder other than the root is written as "sub/". A file from "locked" would
                // thus come out as "sub/secret", which the search for "secret" below still
                // catches.
                out += (d == root_.Str() ? "" : "sub/") + rec.Name + "\n";
                return true;
            });
            out += "NOERROR\n";
        } catch (const EInOutError& e) {
            out += "ERROR " + std::to_string(e.ErrorCode) + "\n";
        }
        out += "CWD " + Cwd() + "\n";
        const bool ok = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
        ::_exit(ok ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // read returns 0 once every write end is closed, which is why the parent closes its own copy
    // first. Reading ahead of waitpid also means that the child cannot hang on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 3 means the ids could not be dropped, 4 that the report was not written in full.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(out.find("ERROR " + std::to_string(EACCES) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    // Whole lines only: the temp folder's name in the CWD line may end like a file name.
    const std::string lines = "\n" + out;
    for (const auto& name : after)
        EXPECT_EQ(lines.find("\n" + name + "\n"), std::string::npos)
            << name << " visited after the error";
    // The failure leaves the walk in the folder where the change was attempted.
    EXPECT_NE(out.find("CWD " + root_.Str() + "\n"), std::string::npos) << out;
}

// "up", "top" and "self" each lead to the start folder, which is on the current path whenever they
// are met; entering them would go round in circles. "alias" leads to a sibling. The check covers
// the current path and not every folder seen so far, so the same file is reported both as "real/g"
// and as "alias/g".
TEST_F(WalkTest, LinksBackIntoTheCurrentPathAreNotEntered) {
    WriteFile(root_.Path() / "a" / "f", "x");
    WriteFile(root_.Path() / "real" / "g", "x");
    fs::create_directory_symlink("..", root_.Path() / "a" / "up");
    fs::create_directory_symlink(root_.Path(), root_.Path() / "a" / "top");
    fs::create_directory_symlink(".", root_.Path() / "self");
    fs::create_directory_symlink("real", root_.Path() / "alias");
    EXPECT_TRUE(WalkTree("*.*", false, Recorder()));
    // A link to a folder outside the current path is entered like a folder, and its files
    // are reported under the link's path.
    EXPECT_EQ(VisitedSet(), (std::set<std::string>{"a/f", "real/g", "alias/g"}));
    EXPECT_EQ(visited_.size(), 3u);
    EXPECT_EQ(Cwd(), root_.Str());
}

TEST_F(WalkTest, SpecialFilesAreLeftOutAndDanglingLinksPassedOn) {
    WriteFile(root_.Path() / "plain", "abc");
    ASSERT_EQ(::mkfifo((root_.Path() / "pipe").c_str(), 0600), 0);
    // The target does not exist, so there is nothing to classify; the entry is handed to the
    // callback as a file of size 0.
    fs::create_symlink("nowhere", root_.Path() / "dangling");
    fs::create_symlink("plain", root_.Path() / "link-to-plain");
    fs::create_directory(root_.Path() / "real-dir");
    fs::create_directory_symlink("real-dir", root_.Path() / "link-to-dir");
    WriteFile(root_.Path() / "real-dir" / "inner", "x");
    // Skipping the stat of plain files must not let a fifo or a folder link through as a file.
    for (const bool withDetails : {true, false}) {
        SCOPED_TRACE(withDetails ? "with details" : "without details");
        std::vector<std::pair<TSearchRec, std::string>> recs;
        EXPECT_TRUE(WalkTree(
            "*.*", false,
            [&](const TSearchRec& rec, const std::string& d) {
                recs.push_back({rec, d});
                return true;
            },
            withDetails));
        // A multiset, so that a name reported twice fails the comparison.
        std::multiset<std::string> names;
        for (const auto& [r, d] : recs) {
            names.insert(Rel(r, d));
            EXPECT_EQ(r.Attr & faDirectory, 0u);
            if (withDetails) {
                // "dangling" has 0 bytes, "inner" 1, "plain" 3. "link-to-plain" also has 3, the
                // size of its target and not of the link itself.
                EXPECT_EQ(r.Size, r.Name == "dangling" ? 0 : r.Name == "inner" ? 1 : 3) << r.Name;
            }
        }
        EXPECT_EQ(names, (std::multiset<std::string>{"plain", "dangling", "link-to-plain",
                                                     "real-dir/inner", "link-to-dir/inner"}));
    }
}

// A caller that must account for every entry hears of each special file and of each folder the
// walk cannot go into, and the walk goes on with the rest.
TEST_F(WalkTest, ReportedWalkNamesWhatItLeavesOutAndGoesOn) {
    for (const char* f : {"a", "d1/f", "d2/f", "d3/f", "d4/f"})
        WriteFile(root_.Path() / f, "x");
    ASSERT_EQ(::mkfifo((root_.Path() / "pipe").c_str(), 0600), 0);
    // The link is judged by its target, a character device, but reported under its own path.
    fs::create_symlink("/dev/null", root_.Path() / "device");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (root_.Path() / "sock").string();
    // sun_path is a fixed array and the copy below includes the closing zero, so the path has to
    // be shorter than the array, not just as long.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    for (const bool withDetails : {true, false}) {
        SCOPED_TRACE(withDetails ? "with details" : "without details");
        // The round before removed three of these folders, so they are put back for the second
        // one.
        for (const char* f : {"d1/f", "d2/f", "d3/f", "d4/f"})
            WriteFile(root_.Path() / f, "x");
        visited_.clear();
        std::set<std::string> special, entered, failed;
        TWalkReport report;
        // insert gives false in second for a path already there, so a double report fails here.
        report.NotRegular = [&](const std::string& p) { EXPECT_TRUE(special.insert(p).second); };
        report.FolderEntered = [&](const std::string& p) { entered.insert(p); };
        // With this callback set, a folder that cannot be entered is reported here instead of
        // ending the walk with an exception.
        report.FolderFailed = [&](const std::string& p, const EInOutError& e) {
            EXPECT_EQ(e.ErrorCode, ENOENT);
            EXPECT_EQ(std::string(e.what()),
                      "Cannot enter folder \"" + p + "\": No such file or directory (error 2)");
            failed.insert(p);
        };
        std::string firstDir;
        const bool result = WalkTree(
            "*.*", false,
            [&](const TSearchRec& rec, const std::string& d) {
                visited_.push_back(Rel(rec, d));
                // The first folder entered removes the other three while the listing still
                // names them.
                if (firstDir.empty() && d != root_.Str()) {
                    firstDir = d;
                    for (const char* name : {"d1", "d2", "d3", "d4"})
                        if (d != root_.Str() + "/" + name)
                            fs::remove_all(root_.Path() / name);
                }
                return true;
            },
            withDetails, &report);
        // Every callback answered true, so the false comes from the folders that could not be
        // entered.
        EXPECT_FALSE(result);
        const std::string r = root_.Str() + "/";
        EXPECT_EQ(special, (std::set<std::string>{r + "pipe", r + "device", r + "sock"}));
        // The start folder itself is not reported as entered, just the folder below it.
        EXPECT_EQ(entered, std::set<std::string>{firstDir});
        EXPECT_EQ(failed.size(), 3u);
        EXPECT_EQ(failed.count(firstDir), 0u);
        // Cutting the root and its slash from firstDir leaves the bare name: "d3" gives "d3/f".
        EXPECT_EQ(VisitedSet(), (std::set<std::string>{"a", firstDir.substr(r.size()) + "/f"}));
        EXPECT_EQ(Cwd(), root_.Str());
    }
    ::close(sock);
}

// Entered through a link, the walk names every folder by the link's path, not the resolved one.
TEST_F(WalkTest, StartDirNamesFoldersByThePathTheCallerEntered) {
    WriteFile(root_.Path() / "real" / "f", "x");
    WriteFile(root_.Path() / "real" / "sub" / "g", "x");
    const fs::path link = root_.Path() / "link";
    fs::create_directory_symlink(root_.Path() / "real", link);
    // After this the system reports the working folder as ".../real", since getcwd resolves links.
    // The link's path is lost to the walk unless StartDir carries it.
    ASSERT_EQ(::chdir(link.c_str()), 0);
    std::set<std::string> dirs, entered;
    TWalkReport report;
    report.StartDir = link.string();
    report.FolderEntered = [&](const std::string& p) { entered.insert(p); };
    EXPECT_TRUE(WalkTree(
        "*.*", false,
        [&](const TSearchRec&, const std::string& d) {
            dirs.insert(d);
            return true;
        },
        false, &report));
    EXPECT_EQ(dirs, (std::set<std::string>{link.string(), link.string() + "/sub"}));
    EXPECT_EQ(entered, std::set<std::string>{link.string() + "/sub"});
    // Without it, the system's resolved path.
    dirs.clear();
    // No recursion, so a single folder text is expected, the resolved one.
    WalkTree("*.*", true, [&](const TSearchRec&, const std::string& d) {
        dirs.insert(d);
        return true;
    });
    EXPECT_EQ(dirs, std::set<std::string>{root_.Str() + "/real"});
}

// The files of a folder as a plain readdir lists them, depth first, with their sizes.
void ListInOrder(const fs::path& dir, const std::string& rel,
                 std::vector<std::pair<std::string, int64_t>>& out) {
    DIR* d = ::opendir(dir.c_str());
    // ASSERT macros return without a value, so the function has to be void and hands its result
    // out through a parameter. A failure ends this call alone, not the test that made it.
    ASSERT_NE(d, nullptr);
    // A subfolder is gone through at its place in the listing, between the files before and after
    // it, the order the walk is held to below.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Skips "." and "..", which would recurse without end, along with the dot names the walk
        // leaves out too.
        if (name[0] == '.')
            continue;
        if (fs::is_directory(dir / name))
            ListInOrder(dir / name, rel + name + "/", out);
        else
            out.push_back({rel + name, static_cast<int64_t>(fs::file_size(dir / name))});
    }
    ::closedir(d);
}

TEST_F(WalkTest, LargeFoldersKeepListingOrderAndEverySize) {
    // More files than one read-ahead chunk, with folders among them, so that sizes gathered
    // ahead of the callbacks must still land on the right files in the right order.
    for (int i = 0; i < 1300; ++i) {
        // 7, 407, 807 and 1207 go to the top folder, each with a "mid" folder beside it. The other
        // numbers stay on top below 650 and are spread over sub0 to sub2 from there on: 806 goes
        // to sub2, 807 stays on top.
        const std::string dir = i % 400 == 7 ? ""
                                : i < 650    ? ""
                                             : "sub" + std::to_string(i % 3) + "/";
        // Sizes run from 0 to 96 and start over, so files with neighbouring numbers differ in size
        // and a size put on the wrong file shows.
        WriteFile(root_.Path() / (dir + "f" + std::to_string(i)), std::string(i % 97, 'x'));
        if (i % 400 == 7)
            fs::create_directory(root_.Path() / ("mid" + std::to_string(i)));
    }
    WriteFile(root_.Path() / "mid7" / "deep", "12345");
    std::vector<std::pair<std::string, int64_t>> expected;
    ListInOrder(root_.Path(), "", expected);
    // 1300 numbered files and "mid7/deep"; the other three "mid" folders stay empty.
    ASSERT_EQ(expected.size(), 1301u);

    for (const bool withDetails : {true, false}) {
        SCOPED_TRACE(withDetails ? "with details" : "without details");
        std::vector<std::pair<std::string, int64_t>> seen;
        EXPECT_TRUE(WalkTree(
            "*.*", false,
            [&](const TSearchRec& rec, const std::string& d) {
                seen.push_back({Rel(rec, d), rec.Size});
                return true;
            },
            withDetails));
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, expected[i].first) << i;
            // Without details the walk leaves Size at 0, even for files that have content.
            EXPECT_EQ(seen[i].second, withDetails ? expected[i].second : 0) << seen[i].first;
        }
        EXPECT_EQ(Cwd(), root_.Str());
    }
}

TEST_F(WalkTest, TerminateFlagInALargeFolderStopsAtOnce) {
    for (int i = 0; i < 700; ++i)
        WriteFile(root_.Path() / ("f" + std::to_string(i)), "x");
    int calls = 0;
    WalkTree("*.*", false, [&](const TSearchRec&, const std::string&) {
        // The flag goes up inside the fifth call, and no sixth may follow, even for entries the
        // walk has already read ahead.
        if (++calls == 5)
            platform::TerminateFlag() = true;
        return true;
    });
    EXPECT_EQ(calls, 5);
}

}  // namespace
