#pragma once
// The configured folder component (validates and keeps one local folder, stores it in the INI
// file), the folder exceptions, and the walk over a local tree.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

class THvPrivIniFile;
class TExcludePatterns;

class EHv_DirError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EHv_NoDisk : public EHv_DirError {
public:
    using EHv_DirError::EHv_DirError;
};
class EHv_NoDir : public EHv_DirError {
public:
    using EHv_DirError::EHv_DirError;
};

// The I/O error of a folder that cannot be entered, with the system's error code and text.
class EInOutError : public std::runtime_error {
public:
    EInOutError(int errorCode, const std::string& message)
        : std::runtime_error(message), ErrorCode(errorCode) {}
    int ErrorCode;
};

// An edit box as the component sees it (the window wraps its QLineEdit).
class IEditText {
public:
    virtual std::string Text() const = 0;
    // Fires the edit's change handler as typing would.
    virtual void SetText(const std::string& text) = 0;

protected:
    ~IEditText() = default;
};

class THvDirectory {
public:
    explicit THvDirectory(std::string name = {}) : Name(std::move(name)) {}
    virtual ~THvDirectory() = default;

    std::string Name;        // the INI key under section Directories
    std::string MsgCaption;  // the folder's name in messages
    std::string Folder;      // with a trailing separator; empty until set
    char DriveLetter = '\0';
    uint8_t DriveType = 0;
    // The last read found the root of the file system stored (older versions saved it as the
    // default) and left Folder empty: nobody uploads a whole system by accident.
    bool StoredRootRefused = false;

    // May show a warning box, or raise EHv_NoDisk / EHv_NoDir (Folder then holds the new path).
    void SetFolder(const std::string& value);
    std::string GetLastFolder() const;
    virtual bool DeleteAllFiles();
    virtual bool DeleteFilesExcept(const std::string& name);
    bool ReadFromIni(THvPrivIniFile& ini);
    bool WriteToIni(THvPrivIniFile& ini);
    bool ReadWriteIni(bool write, THvPrivIniFile& ini);
    void ValidateFromEdit(IEditText& edit);
};

class THvCfgDirectory : public THvDirectory {
public:
    using THvDirectory::THvDirectory;
    std::string ReturnedFolder;
    std::string GetFolder();
};

// File attribute bits of the search record.
enum : uint32_t {
    faReadOnly = 1,
    faHidden = 2,
    faSysFile = 4,
    faVolumeID = 8,
    faDirectory = 16,
    faArchive = 32,
};

struct TSearchRec {
    std::string Name;  // without any folder part
    int64_t Size = 0;  // bytes
    uint32_t Attr = 0;
};

using TWalkCallback = std::function<bool(const TSearchRec& rec, const std::string& curDir)>;

// What a walk tells besides the files, for a caller that must account for every entry.
struct TWalkReport {
    // The path by which the caller entered the start folder; the folder texts of the walk are
    // built from it (a source folder reached through a link keeps the link's path). Empty: the
    // current folder as the system reports it, with links resolved.
    std::string StartDir;
    // Each folder the walk entered, the start folder excepted.
    std::function<void(const std::string& path)> FolderEntered;
    // An entry that is neither a regular file nor a folder (fifo, socket, device): it is not
    // passed to the callback.
    std::function<void(const std::string& path)> NotRegular;
    // A folder that could not be entered or listed, with the message of the error; the walk
    // goes on with the rest of the tree and its result is false. When not set, the walk raises
    // EInOutError instead.
    std::function<void(const std::string& path, const EInOutError& error)> FolderFailed;
    // Each file or folder left out because its name begins with "." ("." and ".." aside).
    std::function<void(const std::string& path)> DotNameLeftOut;
    // Names beginning with "." are walked like any other; DotNameLeftOut hears of none.
    bool DotNames = false;
    // Files and folders these patterns match, by their path under the start folder, are left
    // out; such a folder is not entered. Null or empty: none.
    const TExcludePatterns* Exclude = nullptr;
    // Each file or folder left out by Exclude (what lies in such a folder is never seen).
    std::function<void(const std::string& path)> PatternLeftOut;
};

// Visits the files of the process's current folder (and its subfolders unless noRecurse),
// depth-first in listing order, skipping names that begin with "." (unless report->DotNames)
// and what report->Exclude matches; ends early when
// platform::TerminateFlag() is set. Restores the current folder on every normal exit; a folder
// that cannot be entered raises EInOutError unless report->FolderFailed takes it. Without
// details, plain files are reported with Size 0 and faArchive, which saves a stat per file.
bool WalkTree(const std::string& mask, bool noRecurse, const TWalkCallback& callback,
              bool withDetails = true, const TWalkReport* report = nullptr);
