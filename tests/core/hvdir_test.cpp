// The configured folder component with Linux paths, real folders and a real INI file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "config/HvIni.h"
#include "folders/HvDir.h"
#include "platform/MessageBoxes.h"
#include "platform/Volumes.h"

namespace fs = std::filesystem;
using platform::BoxKind;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Message boxes go to a process-wide hook, which points at boxes_ for the length of one test.
// TearDown resets it before the fixture is destroyed, so the hook never outlives the recorder.
// Each test gets a new fixture and starts with no recorded boxes.
class HvDirTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetBoxes(&boxes_); }
    void TearDown() override { platform::SetBoxes(nullptr); }
    // Has no closing slash, which lets tests see the one that SetFolder adds.
    std::string Tmp() const { return tmp_.Str(); }

    platform::RecordingBoxes boxes_;
    TempDir tmp_;
};

// The case tables are built before a temp folder exists, so they hold a placeholder that is filled
// in here. The search restarts from the beginning after a replacement, so tmp itself must not
// contain "{tmp}", or the loop would not end.
std::string Expand(const std::string& text, const std::string& tmp) {
    std::string out = text;
    const std::string key = "{tmp}";
    for (size_t at; (at = out.find(key)) != std::string::npos;)
        out.replace(at, key.size(), tmp);
    return out;
}

// Tells whether SetFolder threw EHv_NoDir. A warning box alone counts as None.
enum class Raised { None, NoDir };

struct SetCase {
    const char* label;
    const char* value;   // {tmp} stands for the temp folder
    const char* folder;  // Folder afterwards; the component starts at "{tmp}/start/"
    Raised raised;
    const char* message;  // the warning box or the exception's text; empty for none
};
// GoogleTest finds this by argument type and prints the label in place of the raw bytes of the
// struct.
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.label;
}

// Joins the fixture's temp folder and box recorder with the parameter access that TEST_P needs.
class SetFolderCases : public HvDirTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetFolderCases, TakesValidatesAndReports) {
    const SetCase& c = GetParam();
    fs::create_directories(tmp_.Path() / "start");
    fs::create_directories(tmp_.Path() / "data");
    WriteFile(tmp_.Path() / "file.txt", "x");
    THvDirectory dir("Src_CfgDir_");
    dir.MsgCaption = "Source";
    // A known valid folder comes first, so that a row can tell a kept folder from a replaced one.
    dir.SetFolder(Tmp() + "/start");
    ASSERT_EQ(dir.Folder, Tmp() + "/start/");

    std::string error;
    Raised raised = Raised::None;
    // Just EHv_NoDir is expected; another exception type leaves the test body and fails the row.
    try {
        dir.SetFolder(Expand(c.value, Tmp()));
    } catch (const EHv_NoDir& e) {
        raised = Raised::NoDir;
        error = e.what();
    }
    EXPECT_EQ(raised, c.raised);
    EXPECT_EQ(dir.Folder, Expand(c.folder, Tmp()));
    const std::string message = Expand(c.message, Tmp());
    // A problem is reported in one way only: either by the exception, with no box shown, or by a
    // single box without an exception.
    if (c.raised != Raised::None) {
        EXPECT_EQ(error, message);
        EXPECT_TRUE(boxes_.shown.empty());
    } else if (!message.empty()) {
        // Must be an ASSERT, because the next lines read element 0.
        ASSERT_EQ(boxes_.shown.size(), 1u);
        EXPECT_EQ(boxes_.shown[0].kind, BoxKind::Warning);
        EXPECT_EQ(boxes_.shown[0].text, message);
    } else {
        EXPECT_TRUE(boxes_.shown.empty());
        // The "Empty" row gets here too, with the drive values left from the start folder.
        EXPECT_EQ(dir.DriveLetter, '/');
        EXPECT_EQ(dir.DriveType, platform::DRIVE_FIXED);
    }
}

// Relative text warns and keeps the old folder, while a missing folder is stored first and then
// reported by the exception. The message quotes the value as typed, but Folder already has its
// closing slash: "{tmp}/gone" is stored as "{tmp}/gone/". A regular file counts as a missing
// folder.
INSTANTIATE_TEST_SUITE_P(
    Values, SetFolderCases,
    ::testing::Values(SetCase{"Empty", "", "{tmp}/start/", Raised::None, ""},
                      SetCase{"AddsSlash", "{tmp}/data", "{tmp}/data/", Raised::None, ""},
                      SetCase{"KeepsSlash", "{tmp}/data/", "{tmp}/data/", Raised::None, ""},
                      SetCase{"Root", "/", "/", Raised::None, ""},
                      SetCase{"Relative", "data", "{tmp}/start/", Raised::None,
                              "Folder \"Source\" with value \"data\" does not consists disk name."},
                      SetCase{"Missing", "{tmp}/gone", "{tmp}/gone/", Raised::NoDir,
                              "Folder \"Source\" with value \"{tmp}/gone\" does not exist."},
                      SetCase{"MissingWithSlash", "{tmp}/gone/", "{tmp}/gone/", Raised::NoDir,
                              "Folder \"Source\" with value \"{tmp}/gone/\" does not exist."},
                      SetCase{"RegularFile", "{tmp}/file.txt", "{tmp}/file.txt/", Raised::NoDir,
                              "Folder \"Source\" with value \"{tmp}/file.txt\" does not exist."}),
    [](const auto& info) { return std::string(info.param.label); });

// GetFolder also records what it returned in ReturnedFolder, which SetFolder leaves untouched.
TEST_F(HvDirTest, LastFolderAndGetFolder) {
    THvCfgDirectory dir;
    EXPECT_EQ(dir.GetLastFolder(), "");
    dir.SetFolder("/");
    EXPECT_EQ(dir.GetLastFolder(), "");
    fs::create_directories(tmp_.Path() / "photos");
    dir.SetFolder(Tmp() + "/photos");
    EXPECT_EQ(dir.GetLastFolder(), "photos");
    EXPECT_EQ(dir.ReturnedFolder, "");
    EXPECT_EQ(dir.GetFolder(), Tmp() + "/photos/");
    EXPECT_EQ(dir.ReturnedFolder, Tmp() + "/photos/");
}

TEST_F(HvDirTest, ReadFromIniWithoutTheKeySetsNoFolder) {
    THvPrivIniFile ini(Tmp() + "/cfg.ini");
    THvDirectory dir("Src_CfgDir_");
    EXPECT_TRUE(dir.ReadWriteIni(false, ini));
    EXPECT_EQ(dir.Folder, "");
    EXPECT_FALSE(dir.StoredRootRefused);
    EXPECT_TRUE(boxes_.shown.empty());
}

// Older versions saved the root as the default; any text that names it is not taken.
TEST_F(HvDirTest, ReadFromIniRefusesAStoredRoot) {
    fs::create_symlink("/", tmp_.Path() / "to-root");
    for (const std::string& stored :
         {std::string("/"), std::string("//"), std::string("/tmp/.."), Tmp() + "/to-root/"}) {
        SCOPED_TRACE(stored);
        WriteFile(tmp_.Path() / "cfg.ini", "[Directories]\nSrc_CfgDir_=" + stored + "\n");
        THvPrivIniFile ini(Tmp() + "/cfg.ini");
        THvDirectory dir("Src_CfgDir_");
        EXPECT_TRUE(dir.ReadFromIni(ini));
        EXPECT_EQ(dir.Folder, "");
        EXPECT_TRUE(dir.StoredRootRefused);
        EXPECT_TRUE(boxes_.shown.empty());
    }
    // The flag is the last read's: a later read of a real folder clears it.
    WriteFile(tmp_.Path() / "cfg.ini", "[Directories]\nSrc_CfgDir_=" + Tmp() + "\n");
    THvPrivIniFile ini(Tmp() + "/cfg.ini");
    THvDirectory dir("Src_CfgDir_");
    dir.StoredRootRefused = true;
    EXPECT_TRUE(dir.ReadFromIni(ini));
    EXPECT_EQ(dir.Folder, Tmp() + "/");
    EXPECT_FALSE(dir.StoredRootRefused);
}

TEST_F(HvDirTest, ReadFromIniWithAnEmptyValueKeepsTheFolder) {
    WriteFile(tmp_.Path() / "cfg.ini", "[Directories]\nSrc_CfgDir_=\n");
    THvPrivIniFile ini(Tmp() + "/cfg.ini");
    THvDirectory dir("Src_CfgDir_");
    dir.SetFolder(Tmp());
    EXPECT_TRUE(dir.ReadFromIni(ini));
    EXPECT_EQ(dir.Folder, Tmp() + "/");
}

// Section and key are found although the file spells them in small letters. Unlike SetFolder, the
// read turns the missing folder into a warning box and a false result. The caption in the message
// is empty because MsgCaption was not set.
TEST_F(HvDirTest, ReadFromIniWithARemovedFolderWarnsAndKeepsThePath) {
    WriteFile(tmp_.Path() / "cfg.ini", "[directories]\nsrc_cfgdir_=" + Tmp() + "/removed/\n");
    THvPrivIniFile ini(Tmp() + "/cfg.ini");
    THvDirectory dir("Src_CfgDir_");
    EXPECT_FALSE(dir.ReadFromIni(ini));
    EXPECT_EQ(dir.Folder, Tmp() + "/removed/");
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes_.shown[0].text, "Wrong program configuration.\r\nFolder \"\" with value \"" +
                                        Tmp() + "/removed/\" does not exist.");
}

// The blank in the folder name must survive the file. The closing slash is stored as well, so the
// next read gives the identical text.
TEST_F(HvDirTest, WriteToIniStoresTheFolderForTheNextRead) {
    fs::create_directories(tmp_.Path() / "src dir");
    THvPrivIniFile ini(Tmp() + "/cfg.ini");
    THvDirectory out("Src_CfgDir_");
    out.SetFolder(Tmp() + "/src dir");
    EXPECT_TRUE(out.ReadWriteIni(true, ini));
    // The default "?" makes a missing key visible in the comparison.
    EXPECT_EQ(ini.ReadString("Directories", "Src_CfgDir_", "?"), Tmp() + "/src dir/");
    THvDirectory in("Src_CfgDir_");
    EXPECT_TRUE(in.ReadWriteIni(false, ini));
    EXPECT_EQ(in.Folder, Tmp() + "/src dir/");
}

// The write error does not reach the caller: WriteToIni shows it in a box and returns false. The
// second line of the box is the text of the write error itself.
TEST_F(HvDirTest, WriteToIniFailureIsShownAndGivesFalse) {
    WriteFile(tmp_.Path() / "plain", "x");
    // A path under a regular file cannot be created, whoever runs the test.
    THvPrivIniFile ini(Tmp() + "/plain/cfg.ini");
    THvDirectory dir("Src_CfgDir_");
    dir.MsgCaption = "Source";
    dir.SetFolder(Tmp());
    EXPECT_FALSE(dir.WriteToIni(ini));
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes_.shown[0].text,
              "Error to write \"Source\" folder value to INI faile: " + ini.FileName() +
                  "\r\nUnable to write to " + ini.FileName());
}

class FakeEdit : public IEditText {
public:
    std::string Text() const override { return text; }
    // Only this path counts. Tests assign text directly to play the user typing, so changes holds
    // nothing but the component's own updates.
    void SetText(const std::string& t) override {
        text = t;
        ++changes;
    }
    std::string text;
    int changes = 0;
};

// SetFolder alone would leave the missing path in Folder. ValidateFromEdit puts the old folder
// back, writes it to the edit once and still lets the exception through.
TEST_F(HvDirTest, ValidateFromEditRestoresFolderAndEditOnAFolderError) {
    THvDirectory dir;
    dir.SetFolder(Tmp());
    FakeEdit edit;
    edit.text = Tmp() + "/missing";
    EXPECT_THROW(dir.ValidateFromEdit(edit), EHv_NoDir);
    EXPECT_EQ(dir.Folder, Tmp() + "/");
    EXPECT_EQ(edit.text, Tmp() + "/");
    EXPECT_EQ(edit.changes, 1);
}

// Without an exception there is nothing to roll back, so the typed text stays for the user to
// correct.
TEST_F(HvDirTest, ValidateFromEditWithARelativePathWarnsAndChangesNothing) {
    THvDirectory dir;
    dir.SetFolder(Tmp());
    FakeEdit edit;
    edit.text = "relative";
    EXPECT_NO_THROW(dir.ValidateFromEdit(edit));
    EXPECT_EQ(dir.Folder, Tmp() + "/");
    EXPECT_EQ(edit.text, "relative");
    EXPECT_EQ(edit.changes, 0);
    EXPECT_EQ(boxes_.shown.size(), 1u);
}

TEST_F(HvDirTest, ValidateFromEditTakesAGoodFolder) {
    fs::create_directories(tmp_.Path() / "next");
    THvDirectory dir;
    dir.SetFolder(Tmp());
    FakeEdit edit;
    edit.text = Tmp() + "/next";
    dir.ValidateFromEdit(edit);
    EXPECT_EQ(dir.Folder, Tmp() + "/next/");
    // The edit is not refreshed on success, so it still shows the path without the slash that
    // Folder now has.
    EXPECT_EQ(edit.changes, 0);
}

// The folder "sub" comes into being only through WriteFile, which has to create missing parents.
void MakeFiles(const fs::path& dir) {
    for (const char* f : {"KEEP.TXT", "a.txt", ".hidden", "noext", "sub/inner.txt"})
        WriteFile(dir / f, "x");
    // The target is relative, so it names the a.txt beside the link.
    fs::create_symlink("a.txt", dir / "link");
}

// Only regular files directly in the folder are removed; subfolders are not entered and symbolic
// links stay.
TEST_F(HvDirTest, DeleteFilesExceptKeepsTheNamedFileWhateverItsCase) {
    MakeFiles(tmp_.Path());
    THvDirectory dir;
    dir.SetFolder(Tmp());
    EXPECT_TRUE(dir.DeleteFilesExcept("keep.txt"));
    EXPECT_TRUE(fs::exists(tmp_.Path() / "KEEP.TXT"));
    for (const char* f : {"a.txt", ".hidden", "noext"})
        EXPECT_FALSE(fs::exists(tmp_.Path() / f)) << f;
    EXPECT_TRUE(fs::exists(tmp_.Path() / "sub" / "inner.txt"));
    // exists() would follow the link to the deleted a.txt and give false, so the link itself is
    // asked.
    EXPECT_TRUE(fs::is_symlink(tmp_.Path() / "link"));
}

TEST_F(HvDirTest, DeleteAllFilesLeavesSubfolders) {
    MakeFiles(tmp_.Path());
    THvDirectory dir;
    EXPECT_FALSE(dir.DeleteAllFiles());  // no folder set
    dir.SetFolder(Tmp());
    EXPECT_TRUE(dir.DeleteAllFiles());
    for (const char* f : {"KEEP.TXT", "a.txt", ".hidden", "noext"})
        EXPECT_FALSE(fs::exists(tmp_.Path() / f)) << f;
    EXPECT_TRUE(fs::exists(tmp_.Path() / "sub" / "inner.txt"));
}

TEST_F(HvDirTest, DeleteAllFilesGoesOnAfterAFailure) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to nobody";
    // In a sticky folder nobody may delete its own file but not root's.
    const fs::path shared = tmp_.Path() / "shared";
    fs::create_directories(shared);
    // The child runs as another user and needs access to the parent folder to reach "shared".
    fs::permissions(tmp_.Path(), fs::perms::all, fs::perm_options::add);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    WriteFile(shared / "roots.txt", "x");
    WriteFile(shared / "mine.txt", "x");
    ASSERT_EQ(::chown((shared / "mine.txt").c_str(), 65534, 65534), 0);
    const std::string folder = shared.string() + "/";
    // Giving up root cannot be undone within a process, so it happens in a child and the parent
    // keeps its rights.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first, because after setuid the process may no longer change it.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        THvDirectory dir;
        // Assigned directly, past SetFolder's checks. The exit code carries the verdict: 10 for
        // failed user switching, 11 for a wrongly reported success, 0 for the expected false.
        // _exit skips the destructors of the fixture copied into the child.
        dir.Folder = folder;
        ::_exit(dir.DeleteAllFiles() ? 11 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(shared / "roots.txt"));
    // Whichever file is met first, the deletable one must be gone; stopping at the first failure
    // could leave it behind.
    EXPECT_FALSE(fs::exists(shared / "mine.txt"));
}

}  // namespace
