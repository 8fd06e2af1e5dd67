#pragma once
// The run journal: what this program itself stored on one upload target (protocol, server,
// port, user, top folder), so that a rerun decides "unchanged" by facts it recorded instead of
// the server's idea of time. A SQLite database per target in $XDG_STATE_HOME/skyhaul/, readable
// by its owner only, and a lock beside it that lets one run at a time use the target.
// Safe from any thread: one connection behind a mutex.
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/UniqueFd.h"

struct sqlite3;
struct sqlite3_stmt;

// A local file as the system knows it: a change of any of these means its bytes may differ.
struct TLocalIdentity {
    int64_t Size = -1;
    int64_t MtimeNs = 0;  // modification time, nanoseconds since the epoch
    int64_t CtimeNs = 0;  // change time, nanoseconds since the epoch
    uint64_t Inode = 0;
    uint64_t Device = 0;
    bool operator==(const TLocalIdentity&) const = default;
};
TLocalIdentity IdentityOf(const struct stat& st);

// Eight random hex digits: what names the temporary files of a journal's runs, or of a run
// without a journal, so that no other run takes them for its own.
std::string RandomTag();

// Whose journal: every field takes part in the key.
struct TJournalTarget {
    std::string Protocol = "ftp";  // "ftp"; "sftp" keeps its uploads apart
    std::string Host;              // without the port; compared without regard to ASCII case
    uint16_t Port = 21;
    std::string User;       // the login name ("anonymous" for an anonymous login)
    std::string TopFolder;  // the server folder the run uploads into
    // "ftp://user@host:port/top" as a log line shows it.
    std::string Text() const;
    // The bytes the journal's file name is made from.
    std::string Key() const;
};

// One file this program stored, by its server folder and name.
struct TJournalRow {
    std::string LocalPath;  // the local file that was sent (written, not read back by Rows)
    TLocalIdentity Local;   // the local file when its store opened it
    int64_t ServerSize = -1;
    // The server's time for the copy, seconds since the epoch (UTC), where MDTM or a setting
    // with MFMT told it after the store; none when nothing did.
    std::optional<int64_t> ServerTime;
};

// A temporary name this program created for a file (publishing only complete files).
struct TJournalTemp {
    std::string Folder;
    std::string TempName;
    std::string Name;  // the file's own name
    std::string LocalPath;
    TLocalIdentity Local;  // the local file when the temporary file's store began
};

// What the runs learnt about a server's clocks.
struct TServerFacts {
    std::optional<int64_t> ListZone;     // LIST wall clock minus UTC, seconds
    std::optional<int64_t> ClockOffset;  // the server's clock minus ours, seconds
};

class TJournal {
public:
    enum class TOpenStatus : uint8_t {
        Opened,    // the journal is there (perhaps newly made) and this run holds its lock
        Busy,      // another run holds the lock: BusyPid says which process, 0 when unknown
        Unusable,  // no journal (the folder cannot be made, or the database cannot be opened
                   // even after a damaged one was set aside); Message says why
    };
    struct TOpenResult {
        TOpenStatus Status = TOpenStatus::Unusable;
        int BusyPid = 0;
        // Lines for the run's log: a damaged journal set aside, or why there is none.
        std::vector<std::string> Notices;
        std::string Message;
    };

    // $XDG_STATE_HOME/skyhaul (a relative XDG_STATE_HOME is ignored), else ~/.local/state/skyhaul.
    static std::string DefaultFolder();
    // Takes the target's lock, then opens or makes its journal in folder (made with mode 0700
    // when missing). A journal file that is not a database of ours, or fails its integrity
    // check, is renamed aside ("<file>.damaged-<time>") with a notice and a new one is made.
    // When the lock is held elsewhere, nothing is opened and the result says Busy.
    static std::unique_ptr<TJournal> Open(const TJournalTarget& target, const std::string& folder,
                                          TOpenResult& result);
    // For a dry run: opens the target's journal in folder read-only, without its lock, so a
    // run of the target may go on meanwhile. Nothing is made, set aside or written; every
    // write does nothing. Unusable with an empty Message when the target has no journal yet.
    static std::unique_ptr<TJournal> OpenForReading(const TJournalTarget& target,
                                                    const std::string& folder, TOpenResult& result);
    // The "Another upload to ... is running" line for a Busy result.
    static std::string BusyMessage(const TJournalTarget& target, int pid);

    ~TJournal();  // writes what is pending, closes the database, releases the lock
    TJournal(const TJournal&) = delete;
    TJournal& operator=(const TJournal&) = delete;

    const std::string& File() const { return file_; }
    // Eight hex digits drawn when the journal was made: the temporary names of its runs carry
    // it, so runs of other journals (other machines) never take them for their own.
    const std::string& Id() const { return id_; }

    // The rows of one server folder, by file name, without their local paths. Empty once a write
    // failed: what the journal holds may then be behind what the run did.
    std::unordered_map<std::string, TJournalRow> Rows(const std::string& folder);
    // A file was stored: written with the next batch (every kBatchRows rows or kBatchMs).
    void Record(const std::string& folder, const std::string& name, const TJournalRow& row);
    // The row of a file is no longer true (a store began over it, or it failed its check).
    void Forget(const std::string& folder, const std::string& name);

    // Committed before it returns: the temporary file's store may go out only after.
    void RecordTemp(const TJournalTemp& temp);
    // The temporary file was renamed to its own name or deleted.
    void ForgetTemp(const std::string& folder, const std::string& tempName);
    // The temporary names of ours in a folder (none once a write failed).
    std::vector<TJournalTemp> Temps(const std::string& folder);

    TServerFacts Facts();  // none once a write failed
    void SetListZone(int64_t offset);
    void SetClockOffset(int64_t offset);

    // Writes what is pending now.
    void Flush();
    // Writes what is pending, closes the database and releases the lock; every later call
    // does nothing (workers of a stopped run may still end after it).
    void Close();

    // Lines for the run's log since the last call: a write that failed (after which the journal
    // writes nothing more). The run collects them as it goes and at its end.
    std::vector<std::string> TakeNotices();

    static constexpr size_t kBatchRows = 2000;
    // Journals up to this size are read ahead whole while the run walks its tree.
    static constexpr int64_t kPreloadBytes = 64ll * 1024 * 1024;
    static constexpr int kBatchMs = 2000;

private:
    // Every row, read once on a connection and thread of its own while the run walks its
    // tree, so that the run's workers do not take turns at the database for each folder.
    using TFolderRows = std::unordered_map<std::string, TJournalRow>;
    void StartPreload();
    void StopPreload();
    // A write of this run, for the preload to take into account.
    void NotePreload(const std::string& folder, const std::string& name,
                     const std::optional<TJournalRow>& row);
    // The preloaded rows of folder once the preload is done; none when it failed or the folder
    // was taken before.
    std::optional<TFolderRows> TakePreloaded(const std::string& folder);
    std::mutex preloadMutex_;  // after mutex_ where both are taken
    std::condition_variable preloadDone_;
    bool preloaded_ = false;      // the preload has ended
    bool preloadFailed_ = false;  // ... without its rows
    std::unordered_map<std::string, TFolderRows> preloadRows_;
    std::unordered_set<std::string> preloadTaken_;
    struct TNoted {
        std::string Folder, Name;
        std::optional<TJournalRow> Row;
    };
    std::vector<TNoted> preloadLog_;  // writes while the preload reads
    std::thread preloader_;

    struct TDbCloser {
        void operator()(sqlite3* db) const;
    };
    struct TStmtFinalizer {
        void operator()(sqlite3_stmt* stmt) const;
    };
    using TStmt = std::unique_ptr<sqlite3_stmt, TStmtFinalizer>;

    enum class TDbOutcome : uint8_t { Ready, Damaged, Foreign, Failed };

    TJournal() = default;
    // Opens or makes file_ and checks that it is a sound journal of the target with this key.
    TDbOutcome OpenDatabase(const std::string& key, std::string& reason);
    void CloseDatabase();
    void FlushLocked();
    // Flushes when the batch is full or old enough.
    void MaybeFlushLocked();
    // The pending rows and temporary name forgets as statements of the open transaction.
    bool WritePendingLocked(std::string& error);
    // Runs a statement without results; false (with the reason in error) when it failed.
    bool Exec(const char* sql, std::string* error = nullptr);
    sqlite3_stmt* Prepare(const char* sql);
    bool PrepareAll();
    // Stored at once, in a transaction of its own.
    void SetFact(const char* key, int64_t value);
    // A write failed: the journal stops writing, and says so once.
    void FailLocked(const std::string& reason);

    std::mutex mutex_;
    platform::UniqueFd lockFd_;
    std::unique_ptr<sqlite3, TDbCloser> db_;  // declared before statements_: closed after them
    std::string file_;
    std::string id_;
    struct TPending {
        std::string Folder, Name;
        std::optional<TJournalRow> Row;  // none: forget the row
    };
    std::vector<TPending> pending_;
    std::vector<std::pair<std::string, std::string>> pendingTempForgets_;
    int64_t lastFlushNs_ = 0;
    bool failed_ = false;    // a write failed: the journal is no longer trusted or written
    bool readOnly_ = false;  // opened for reading: writes do nothing
    std::vector<std::string> notices_;
    std::vector<TStmt> statements_;
    sqlite3_stmt* putRow_ = nullptr;
    sqlite3_stmt* deleteRow_ = nullptr;
    sqlite3_stmt* selectRows_ = nullptr;
    sqlite3_stmt* putTemp_ = nullptr;
    sqlite3_stmt* deleteTemp_ = nullptr;
    sqlite3_stmt* selectTemps_ = nullptr;
    sqlite3_stmt* putFact_ = nullptr;
    sqlite3_stmt* selectFacts_ = nullptr;
};
