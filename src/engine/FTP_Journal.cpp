/*
 * Remembers between runs what was stored on one upload target, in an SQLite database whose file
 * name is a hash of the target. Opening takes a lock file first, checks or makes the database
 * next, and may then start a thread that reads all rows ahead through its own connection. Changes
 * to file rows queue up under mutex_ and go out in batched transactions, and reads lay the queue
 * over what is stored. Where both mutexes are needed, mutex_ is taken before preloadMutex_. The
 * first database error after opening turns the journal off for the rest of the run. An orderly end
 * flushes and sets the 'clean' mark, which spares the next run the full check.
 */
#include "engine/FTP_Journal.h"

#include <cstdio>
#include <random>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "common/HvCommon.h"

namespace fs = std::filesystem;

namespace {

// Raised when the tables change in a way an older program cannot read.
const char* const kSchemaVersion = "1";
// A statement that meets another connection's lock retries for up to five seconds before it fails
// with SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 5000;

// WITHOUT ROWID keeps rows in primary key order, so the files of one folder lie together and a
// query by folder reads one range. The value column of meta has no type, which lets it hold the
// target key as a blob, zero bytes included. server_time may be NULL: the server's time of the
// copy is not always known.
const char* const kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value) WITHOUT ROWID;"
    "CREATE TABLE files(folder TEXT NOT NULL, name TEXT NOT NULL, local_path TEXT NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " inode INTEGER NOT NULL, device INTEGER NOT NULL, server_size INTEGER NOT NULL,"
    " server_time INTEGER, PRIMARY KEY(folder, name)) WITHOUT ROWID;"
    "CREATE TABLE temps(folder TEXT NOT NULL, temp_name TEXT NOT NULL, name TEXT NOT NULL,"
    " local_path TEXT NOT NULL, size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL,"
    " ctime_ns INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL,"
    " PRIMARY KEY(folder, temp_name)) WITHOUT ROWID;"
    "CREATE TABLE facts(key TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;";

// These keys are stored in the facts table. With another spelling, values written by earlier runs
// would no longer be found.
const char* const kListZone = "list_zone";
const char* const kClockOffset = "clock_offset";

// Ends the messages about an unusable journal. It brings its own semicolon and full stop, so the
// text before it must end without punctuation.
const char* const kWithout = "; this run goes on without a journal.";

// One number per time, so that times compare and store as plain integers: 2 s and 5 ns give
// 2'000'000'005. The range of int64_t lasts until the year 2262.
int64_t Ns(const timespec& t) {
    return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Taken from the steady clock, so that setting the system time neither delays nor hastens a flush.
// Only the difference of two values means anything.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The first 8 bytes of the SHA-256 as 16 lowercase hex digits, the byte 0xA3 giving "a3". The key
// itself could not be a file name, as it holds zero bytes and perhaps slashes. Should two targets
// share a hash, the full key kept in meta tells them apart.
std::string KeyHash(const std::string& key) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 15];
    }
    return hex;
}

// The pid the holder of the lock wrote into it; 0 when there is none to read.
int ReadPid(int fd) {
    char buf[32];
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    long long pid = 0;
    // Stops at the newline that ends the number: "1234\n" gives 1234, and a text without a leading
    // digit gives 0. The range check after each digit returns before pid could overflow.
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        pid = pid * 10 + (buf[i] - '0');
        if (pid > INT_MAX)
            return 0;
    }
    return int(pid);
}

struct TFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// The first column of the first row of sql as text; nullopt when there is no row.
bool QueryText(sqlite3* db, const char* sql, std::optional<std::string>& value,
               std::string& error) {
    // Cleared first, so that true with an empty value means the query ran and found no row, while
    // false means it failed and error says why.
    value.reset();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    const std::unique_ptr<sqlite3_stmt, TFinalize> stmt(raw);
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) {
        // Read as a blob with its length, because the target key contains zero bytes that would
        // end a C string early. SQLite turns a number into its text here, so a count of 0 arrives
        // as "0". The pointer is null for NULL and for an empty value.
        const auto* text = static_cast<const char*>(sqlite3_column_blob(raw, 0));
        value.emplace(text ? text : "", size_t(sqlite3_column_bytes(raw, 0)));
        return true;
    }
    if (rc == SQLITE_DONE)
        return true;
    error = sqlite3_errmsg(db);
    return false;
}

// Resets a statement when the scope ends, so that it holds no read transaction open.
struct TReset {
    sqlite3_stmt* stmt;
    // The reset is also what allows the next use: binding to a statement that was stepped but not
    // reset fails with SQLITE_MISUSE. Resetting does not clear the bound values.
    ~TReset() { sqlite3_reset(stmt); }
};

// SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so text must stay alive and
// unchanged until the statement has been stepped. An empty string is bound as empty text, not as
// NULL, which the NOT NULL columns would refuse.
void BindText(sqlite3_stmt* s, int i, const std::string& text) {
    sqlite3_bind_text(s, i, text.data(), int(text.size()), SQLITE_STATIC);
}

// NULL reads as an empty string. The text is fetched before its length, since that call may
// convert the value and so change the byte count.
std::string ColumnText(sqlite3_stmt* s, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return text ? std::string(text, size_t(sqlite3_column_bytes(s, i))) : std::string();
}

// Fills five parameters in a row, starting at number 4 for a files row and 5 for a temps row.
// SQLite integers are signed: an inode or device above 2^63-1 is stored as a negative number, and
// ColumnIdentity's cast gives back the same bits.
void BindIdentity(sqlite3_stmt* s, int first, const TLocalIdentity& id) {
    sqlite3_bind_int64(s, first, id.Size);
    sqlite3_bind_int64(s, first + 1, id.MtimeNs);
    sqlite3_bind_int64(s, first + 2, id.CtimeNs);
    sqlite3_bind_int64(s, first + 3, static_cast<int64_t>(id.Inode));
    sqlite3_bind_int64(s, first + 4, static_cast<int64_t>(id.Device));
}

// The counterpart of BindIdentity. The SELECT lists must keep the order size, mtime, ctime, inode,
// device from column first on, or values land in the wrong fields without an error.
TLocalIdentity ColumnIdentity(sqlite3_stmt* s, int first) {
    TLocalIdentity id;
    id.Size = sqlite3_column_int64(s, first);
    id.MtimeNs = sqlite3_column_int64(s, first + 1);
    id.CtimeNs = sqlite3_column_int64(s, first + 2);
    id.Inode = static_cast<uint64_t>(sqlite3_column_int64(s, first + 3));
    id.Device = static_cast<uint64_t>(sqlite3_column_int64(s, first + 4));
    return id;
}

// A row from its identity at column first on: size, times, inode, device, server size and
// time (without the local path, which is written for whoever reads the file but not read back).
TJournalRow ColumnRow(sqlite3_stmt* s, int first) {
    TJournalRow row;
    row.Local = ColumnIdentity(s, first);
    row.ServerSize = sqlite3_column_int64(s, first + 5);
    // With first = 1 the server's size is column 6 and its time column 7. NULL leaves ServerTime
    // unset, which JudgeRow treats differently from a time of 0: it then accepts a matching size
    // alone.
    if (sqlite3_column_type(s, first + 6) != SQLITE_NULL)
        row.ServerTime = sqlite3_column_int64(s, first + 6);
    return row;
}

// Uses lstat, so that a symbolic link counts as there even when its target does not exist.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Renames file and its -wal and -shm aside together, so the set-aside copy stays readable.
bool SetAside(const std::string& file, std::string& aside, std::string& error) {
    const std::string stamp = file + ".damaged-" + std::to_string(::time(nullptr));
    aside = stamp;
    // rename would silently replace an existing file, so a taken name gets a number: a second
    // damaged journal within the same second ends in "-2". The -wal name is tested too, because
    // the log moves along under the same stem.
    for (int n = 2; Exists(aside) || Exists(aside + "-wal"); ++n)
        aside = stamp + "-" + std::to_string(n);
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        error = ErrnoText(errno);
        return false;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = file + suffix;
        if (!Exists(from))
            continue;
        // A log left beside the new journal would be read into it.
        if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && ::unlink(from.c_str()) != 0) {
            error = ErrnoText(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// The change time is part of the identity because a program can set a modification time back but
// not this one. It also moves on a chmod or a rename, so such a file no longer matches its row.
TLocalIdentity IdentityOf(const struct stat& st) {
    TLocalIdentity id;
    id.Size = st.st_size;
    id.MtimeNs = Ns(st.st_mtim);
    id.CtimeNs = Ns(st.st_ctim);
    id.Inode = st.st_ino;
    id.Device = st.st_dev;
    return id;
}

// For messages only; Key is what identifies a target. An IPv6 host gets brackets to set it apart
// from the port: "::1" with port 21 becomes "[::1]:21". A top folder without a leading slash gets
// one here, so "www" and "/www" read the same although their keys differ.
std::string TJournalTarget::Text() const {
    const bool bracket = Host.find(':') != std::string::npos && Host.front() != '[';
    std::string text = Protocol + "://" + User + "@" + (bracket ? "[" + Host + "]" : Host) + ":" +
                       std::to_string(Port);
    if (TopFolder.empty() || TopFolder.front() != '/')
        text += '/';
    return text + TopFolder;
}

// The zero byte between the parts keeps different targets from running together: user "ab" with
// folder "c" and user "a" with folder "bc" give different keys. Only the host is lowercased, as
// host names ignore case while user and folder may not. A change to this format changes the file
// name too, so existing journals would not be found.
std::string TJournalTarget::Key() const {
    std::string host = Host;
    for (char& c : host)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    std::string key = Protocol;
    for (const std::string& part : {host, std::to_string(Port), User, TopFolder}) {
        key += '\0';
        key += part;
    }
    return key;
}

// sqlite3_close_v2 also accepts a connection with statements left: it then lives on until the last
// of them is finalized.
void TJournal::TDbCloser::operator()(sqlite3* db) const {
    sqlite3_close_v2(db);
}

void TJournal::TStmtFinalizer::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

// Eight lowercase hex digits, padded with zeros: 15 gives "0000000f". OpenDatabase accepts a
// stored id only in this form.
std::string RandomTag() {
    std::random_device random;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
    return tag;
}

// Drops the last character of what StateDir returns, so that result must not be empty.
std::string TJournal::DefaultFolder() {
    std::string dir = StateDir();
    dir.pop_back();
    return dir;
}

std::string TJournal::BusyMessage(const TJournalTarget& target, int pid) {
    const std::string who = pid > 0 ? "process " + std::to_string(pid) : "process unknown";
    return "Another upload to " + target.Text() + " is running (" + who +
           "); this run did not start.";
}

// Returns the journal, or null with the status and message in result: Busy when another run holds
// the lock, Unusable for everything else. The lock comes before any look at the database, so that
// only its holder ever repairs, replaces or makes the file.
std::unique_ptr<TJournal> TJournal::Open(const TJournalTarget& target, const std::string& folder,
                                         TOpenResult& result) {
    result = TOpenResult{};
    const auto unusable = [&result](std::string message) {
        result.Status = TOpenStatus::Unusable;
        result.Message = std::move(message);
        return nullptr;
    };
    try {
        const fs::path dir(folder);
        std::error_code ec;
        const bool made = fs::create_directories(dir, ec);
        // is_directory also returns false when it fails, and then its own error is kept instead of
        // being replaced by this one.
        if (!ec && !fs::is_directory(dir, ec) && !ec)
            ec = std::make_error_code(std::errc::not_a_directory);
        // Only a folder made just now is closed to other users; one that was there keeps its mode.
        if (!ec && made && ::chmod(dir.c_str(), 0700) != 0)
            ec = std::error_code(errno, std::generic_category());
        if (ec)
            return unusable("The journal folder " + folder + " cannot be made (" + ec.message() +
                            ")" + kWithout);

        const std::string base = "journal-" + KeyHash(target.Key());
        const std::string file = (dir / (base + ".sqlite")).string();
        const std::string lockFile = (dir / (base + ".lock")).string();

        // O_CLOEXEC keeps the lock from passing to a program this process starts, which could hold
        // it beyond the end of the run. Nothing here deletes the lock file: a second run could
        // then lock a new file of that name while the first still held the old one.
        platform::UniqueFd lock(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock.get() < 0)
            return unusable("The journal lock " + lockFile + " cannot be opened (" +
                            ErrnoText(errno) + ")" + kWithout);
        ::fchmod(lock.get(), 0600);
        // An OFD lock belongs to this open file: a second open in this process conflicts with
        // it, and it goes with the process however that ends.
        struct flock fl {};
        // The other fields stay zero from the initializer: a length of 0 locks the whole file
        // whatever its size, and an OFD lock requires l_pid to be 0.
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_OFD_SETLK does not wait. EAGAIN and EACCES mean that somebody else holds the lock; any
        // other error says nothing about another run, so this one goes on without a journal.
        if (::fcntl(lock.get(), F_OFD_SETLK, &fl) != 0) {
            if (errno != EAGAIN && errno != EACCES)
                return unusable("The journal lock " + lockFile + " cannot be taken (" +
                                ErrnoText(errno) + ")" + kWithout);
            result.Status = TOpenStatus::Busy;
            result.BusyPid = ReadPid(lock.get());
            result.Message = BusyMessage(target, result.BusyPid);
            return nullptr;
        }
        // Only for the message of a run that finds the lock taken, which says "process
        // unknown" without it.
        const std::string pid = std::to_string(::getpid()) + "\n";
        const bool written = ::ftruncate(lock.get(), 0) == 0 &&
                             ::pwrite(lock.get(), pid.data(), pid.size(), 0) == ssize_t(pid.size());
        (void)written;

        std::unique_ptr<TJournal> journal(new TJournal());
        journal->file_ = file;
        // From here the lock lives and ends with the journal object, also on the error returns
        // below.
        journal->lockFd_ = std::move(lock);
        const std::string key = target.Key();
        std::string reason;
        TDbOutcome outcome = journal->OpenDatabase(key, reason);
        if (outcome == TDbOutcome::Damaged) {
            // The connection must be closed before the files are renamed, or it would go on using
            // them under their new names.
            journal->CloseDatabase();
            std::string aside, error;
            if (!SetAside(file, aside, error))
                return unusable("The damaged journal " + file + " (" + reason +
                                ") cannot be set aside (" + error + ")" + kWithout);
            result.Notices.push_back("Journal " + file + " is damaged (" + reason +
                                     "); it was set aside as " + aside +
                                     ", and this run starts a new one.");
            // Tried once more only. If the new file fails as well, whatever the outcome, the run
            // ends up without a journal instead of looping.
            outcome = journal->OpenDatabase(key, reason);
        }
        if (outcome == TDbOutcome::Foreign)
            return unusable("The journal " + file + " belongs to another upload target than " +
                            target.Text() + kWithout);
        if (outcome != TDbOutcome::Ready)
            return unusable("The journal " + file + " cannot be opened (" + reason + ")" +
                            kWithout);
        // Starts the flush interval at the opening, not at whatever value the field held before.
        journal->lastFlushNs_ = NowNs();
        // A journal of a few hundred thousand rows is read ahead whole; a larger one would
        // hold too much memory for the run, and its folders are read as they are listed.
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0 && st.st_size <= kPreloadBytes)
            journal->StartPreload();
        result.Status = TOpenStatus::Opened;
        return journal;
    } catch (const std::exception& e) {
        // The filesystem calls, the number parsing in OpenDatabase and the start of the preload
        // thread can all throw. The caller sees them as Unusable like any other failure.
        return unusable(std::string("The journal cannot be opened (") + e.what() + ")" + kWithout);
    }
}

// Takes no lock file and sets nothing aside, so it can be used while an upload to the same target
// runs. With no journal there, it returns null and an empty message, as there is nothing to
// report; other failures explain themselves in the message.
std::unique_ptr<TJournal> TJournal::OpenForReading(const TJournalTarget& target,
                                                   const std::string& folder, TOpenResult& result) {
    result = TOpenResult{};
    const std::string file =
        (fs::path(folder) / ("journal-" + KeyHash(target.Key()) + ".sqlite")).string();
    if (!Exists(file))
        return nullptr;
    const auto unusable = [&](const std::string& reason) {
        result.Message = "The journal " + file + " cannot be read (" + reason +
                         "); every file is judged by the server's listing alone.";
        return nullptr;
    };
    std::unique_ptr<TJournal> journal(new TJournal());
    journal->file_ = file;
    journal->readOnly_ = true;
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    // Adopted before rc is looked at: a failed open usually still yields a handle, which holds the
    // error message and has to be closed. It is null only when SQLite had no memory for it.
    journal->db_.reset(raw);
    if (rc != SQLITE_OK)
        return unusable(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    std::optional<std::string> value;
    std::string reason;
    if (!QueryText(raw, "SELECT value FROM meta WHERE key='schema'", value, reason))
        return unusable(reason);
    // An empty optional is unequal to any text, so a missing version is refused here as well.
    if (value != kSchemaVersion)
        return unusable(value ? "unknown version " + *value : "no version");
    if (!QueryText(raw, "SELECT value FROM meta WHERE key='target'", value, reason))
        return unusable(reason);
    if (value != target.Key())
        return unusable("it belongs to another upload target than " + target.Text());
    if (!QueryText(raw, "SELECT value FROM meta WHERE key='id'", value, reason))
        return unusable(reason);
    // A journal without an id is accepted as it is, since nothing can be written here;
    // OpenDatabase would give it one.
    journal->id_ = value.value_or("");
    // The writing statements are prepared too (a read-only database allows that); none runs.
    if (!journal->PrepareAll())
        return unusable(sqlite3_errmsg(raw));
    result.Status = TOpenStatus::Opened;
    return journal;
}

// Damaged asks the caller to set the file aside and try again, Foreign and Failed to leave it
// where it is. The checks go from the file itself to its pages, its version and its target, and
// nothing is written to an existing journal before all of them have passed.
TJournal::TDbOutcome TJournal::OpenDatabase(const std::string& key, std::string& reason) {
    // Made here with mode 0600, as sqlite gives its -wal and -shm files the mode of the
    // database: all three stay private whatever the umask.
    bool made = false;
    {
        // O_EXCL tells whether this call made the file, which later decides if a failure may
        // delete it. O_NOFOLLOW refuses a symbolic link in its place.
        platform::UniqueFd fd(
            ::open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        made = fd.get() >= 0;
        if (!made && errno != EEXIST) {
            reason = ErrnoText(errno);
            return TDbOutcome::Failed;
        }
        if (!made)
            fd.reset(::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) {
            // There, but not a file sqlite could open (a folder, a link): set it aside.
            reason = ErrnoText(errno);
            return TDbOutcome::Damaged;
        }
        ::fchmod(fd.get(), 0600);
        struct stat st;
        if (!made && ::fstat(fd.get(), &st) == 0 && st.st_size == 0) {
            // Never ours: a journal has its first page from the moment it is made.
            reason = "empty file";
            return TDbOutcome::Damaged;
        }
    }
    // A file made by this call is deleted and the outcome becomes Failed, because there is nothing
    // left to set aside. The reason must be filled in before the call, as closing the connection
    // loses its error message.
    const auto failed = [&](TDbOutcome outcome) {
        if (made) {
            // Not left behind as an empty file that the next run would take for a damaged one.
            CloseDatabase();
            for (const char* suffix : {"", "-wal", "-shm"})
                ::unlink((file_ + suffix).c_str());
            return TDbOutcome::Failed;
        }
        return outcome;
    };

    sqlite3* raw = nullptr;
    // NOMUTEX means that SQLite does not guard the connection against simultaneous use. Once the
    // journal is handed out, mutex_ has to do so for every statement.
    const int rc =
        sqlite3_open_v2(file_.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        reason = db_ ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
        return failed(TDbOutcome::Damaged);
    }
    sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);

    std::optional<std::string> value;
    // Opening reads nothing from the file. This first query does, so a file that is no database at
    // all fails here.
    if (!QueryText(db_.get(), "SELECT count(*) FROM sqlite_master", value, reason))
        return failed(TDbOutcome::Damaged);
    const bool fresh = value == "0";
    // The whole check reads every page (a tenth of a second at a million rows): only where the
    // last run did not close the journal. A file cut short shows in its page count anyway.
    bool clean = false;
    // A failing query simply leaves clean false: the full check runs, and the query for the
    // version then reports what is wrong.
    if (!fresh && QueryText(db_.get(), "SELECT value FROM meta WHERE key='clean'", value, reason))
        clean = value == "1";
    std::optional<std::string> pages, pageSize;
    struct stat st {};
    if (!QueryText(db_.get(), "PRAGMA page_count", pages, reason) ||
        !QueryText(db_.get(), "PRAGMA page_size", pageSize, reason) ||
        ::stat(file_.c_str(), &st) != 0)
        return failed(TDbOutcome::Damaged);
    // For example, 100 pages of 4096 bytes need 409600 bytes, so a file of 300000 has lost its
    // end. With a -wal file present a short file proves nothing, since the newest pages may still
    // be in that log.
    if (!fresh && pages && pageSize &&
        std::stoll(*pages) * std::stoll(*pageSize) > static_cast<long long>(st.st_size) &&
        !Exists(file_ + "-wal")) {
        reason = "the file is shorter than its pages";
        return failed(TDbOutcome::Damaged);
    }
    if (!clean) {
        if (!QueryText(db_.get(), "PRAGMA quick_check", value, reason))
            return failed(TDbOutcome::Damaged);
        // quick_check answers with the single row "ok" or with one row per problem, of which the
        // first goes into the message.
        if (value != "ok") {
            reason = "integrity check: " + value.value_or("no answer");
            return failed(TDbOutcome::Damaged);
        }
    }
    if (!fresh) {
        if (!QueryText(db_.get(), "SELECT value FROM meta WHERE key='schema'", value, reason)) {
            reason = "not a journal: " + reason;
            return failed(TDbOutcome::Damaged);
        }
        if (value != kSchemaVersion) {
            reason = value ? "unknown version " + *value : "no version";
            return failed(TDbOutcome::Damaged);
        }
        if (!QueryText(db_.get(), "SELECT value FROM meta WHERE key='target'", value, reason))
            return failed(TDbOutcome::Damaged);
        // Not Damaged, because that would rename a sound journal which belongs to another target.
        if (value != key)
            return TDbOutcome::Foreign;
    }

    // The write-ahead log lets the preload thread and OpenForReading read while this connection
    // writes. With synchronous=NORMAL a commit does not wait for the disk: a power cut can lose
    // the last commits but does not corrupt the database.
    if (!QueryText(db_.get(), "PRAGMA journal_mode=WAL", value, reason) ||
        !Exec("PRAGMA synchronous=NORMAL", &reason))
        return failed(TDbOutcome::Failed);
    if (fresh) {
        // Tables, version and target go into one transaction, so a crash in between cannot leave
        // tables without the rows that identify them.
        if (!Exec("BEGIN IMMEDIATE", &reason) || !Exec(kSchema, &reason)) {
            Exec("ROLLBACK");
            return failed(TDbOutcome::Failed);
        }
        // Prepared only after the tables exist, since a statement on a missing table does not
        // compile.
        sqlite3_stmt* put = Prepare("INSERT INTO meta(key, value) VALUES(?1, ?2)");
        bool ok = put != nullptr;
        for (const auto& [name, text] :
             {std::pair<const char*, std::string>{"schema", kSchemaVersion}, {"target", key}}) {
            if (!ok)
                break;
            const TReset reset{put};
            sqlite3_bind_text(put, 1, name, -1, SQLITE_STATIC);
            // Bound as a blob because the target key has zero bytes between its parts.
            sqlite3_bind_blob(put, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(put) == SQLITE_DONE;
        }
        if (!ok)
            reason = sqlite3_errmsg(db_.get());
        if (!ok || !Exec("COMMIT", &reason)) {
            Exec("ROLLBACK");
            return failed(TDbOutcome::Failed);
        }
    }
    // The journal's own name for the temporary files of its runs.
    if (!QueryText(db_.get(), "SELECT value FROM meta WHERE key='id'", value, reason))
        return failed(TDbOutcome::Damaged);
    // The id is kept from run to run; a missing or malformed one is replaced. As it consists of
    // hex digits only, it can go into the SQL text below without quoting.
    if (value && value->size() == 8 &&
        value->find_first_not_of("0123456789abcdef") == std::string::npos) {
        id_ = *value;
    } else {
        id_ = RandomTag();
        const std::string sql =
            "INSERT OR REPLACE INTO meta(key, value) VALUES('id', '" + id_ + "')";
        if (!Exec(sql.c_str(), &reason))
            return failed(TDbOutcome::Failed);
    }
    // A journal of ours whose tables lack what the statements need is not ours after all.
    if (!PrepareAll()) {
        reason = "not a journal: " + std::string(sqlite3_errmsg(db_.get()));
        return failed(TDbOutcome::Damaged);
    }
    // Until this run closes it, the journal counts as not closed cleanly.
    if (!Exec("INSERT OR REPLACE INTO meta(key, value) VALUES('clean', '0')", &reason))
        return failed(TDbOutcome::Failed);
    return TDbOutcome::Ready;
}

// The bare pointers go first, then the statements that own them, and the connection last. It also
// works when nothing or only part was opened.
void TJournal::CloseDatabase() {
    putRow_ = deleteRow_ = selectRows_ = nullptr;
    putTemp_ = deleteTemp_ = selectTemps_ = nullptr;
    putFact_ = selectFacts_ = nullptr;
    statements_.clear();
    db_.reset();
}

// statements_ owns the result; the caller's pointer is valid until CloseDatabase. On failure the
// result is null and the connection holds the message. PERSISTENT tells SQLite that the statement
// will be used many times.
sqlite3_stmt* TJournal::Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
        return nullptr;
    statements_.emplace_back(stmt);
    return stmt;
}

// The parameter numbers and column order here are relied on by WritePendingLocked, RecordTemp,
// Rows and Temps and must change together with them. Preparing also proves that the tables have
// the columns needed.
bool TJournal::PrepareAll() {
    const std::pair<sqlite3_stmt * TJournal::*, const char*> statements[] = {
        {&TJournal::putRow_,
         "INSERT OR REPLACE INTO files(folder, name, local_path, size, mtime_ns, ctime_ns, inode,"
         " device, server_size, server_time) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
        {&TJournal::deleteRow_, "DELETE FROM files WHERE folder=?1 AND name=?2"},
        {&TJournal::selectRows_,
         "SELECT name, size, mtime_ns, ctime_ns, inode, device, server_size, server_time"
         " FROM files WHERE folder=?1"},
        {&TJournal::putTemp_,
         "INSERT OR REPLACE INTO temps(folder, temp_name, name, local_path, size, mtime_ns,"
         " ctime_ns, inode, device) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"},
        {&TJournal::deleteTemp_, "DELETE FROM temps WHERE folder=?1 AND temp_name=?2"},
        {&TJournal::selectTemps_,
         "SELECT temp_name, name, local_path, size, mtime_ns, ctime_ns, inode, device FROM temps"
         " WHERE folder=?1"},
        {&TJournal::putFact_, "INSERT OR REPLACE INTO facts(key, value) VALUES(?1, ?2)"},
        {&TJournal::selectFacts_, "SELECT key, value FROM facts"},
    };
    // Stops at the first failure, so that the connection's error message is about it.
    for (const auto& [member, sql] : statements)
        if (!(this->*member = Prepare(sql)))
            return false;
    return true;
}

// error may be null where the caller has no use for the text, as with a ROLLBACK after a failure
// already reported.
bool TJournal::Exec(const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    if (error)
        *error = message ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    return false;
}

// Covers a journal dropped without Close; after Close, failed_ is set and nothing more is written.
// The thread is joined first because it uses the members, and destroying a joinable std::thread
// ends the program.
TJournal::~TJournal() {
    StopPreload();
    const std::lock_guard lock(mutex_);
    FlushLocked();
    if (db_ && !failed_ && !readOnly_)
        Exec("INSERT OR REPLACE INTO meta(key, value) VALUES('clean', '1')");
}

// mutex_ must be held. The queues are emptied on every call, but the notice is added only once.
void TJournal::FailLocked(const std::string& reason) {
    pending_.clear();
    pendingTempForgets_.clear();
    if (failed_)
        return;
    failed_ = true;
    notices_.push_back("The journal " + file_ + " cannot be written (" + reason +
                       "); this run no longer uses it.");
}

// Must run inside the caller's transaction. Changes go out in the order they came, so the last one
// for a name wins: a Record followed by a Forget leaves no row. The queues stay as they are; the
// caller empties them once the COMMIT has succeeded.
bool TJournal::WritePendingLocked(std::string& error) {
    const auto step = [&](sqlite3_stmt* s) {
        const TReset reset{s};
        if (sqlite3_step(s) == SQLITE_DONE)
            return true;
        error = sqlite3_errmsg(db_.get());
        return false;
    };
    for (const TPending& p : pending_) {
        sqlite3_stmt* s = p.Row ? putRow_ : deleteRow_;
        BindText(s, 1, p.Folder);
        BindText(s, 2, p.Name);
        if (p.Row) {
            BindText(s, 3, p.Row->LocalPath);
            BindIdentity(s, 4, p.Row->Local);
            sqlite3_bind_int64(s, 9, p.Row->ServerSize);
            // NULL has to be bound explicitly, because bindings survive a reset: the row would
            // otherwise get the server time of the one before it.
            if (p.Row->ServerTime)
                sqlite3_bind_int64(s, 10, *p.Row->ServerTime);
            else
                sqlite3_bind_null(s, 10);
        }
        if (!step(s))
            return false;
    }
    for (const auto& [folder, tempName] : pendingTempForgets_) {
        BindText(deleteTemp_, 1, folder);
        BindText(deleteTemp_, 2, tempName);
        if (!step(deleteTemp_))
            return false;
    }
    return true;
}

// The time is noted even with nothing to write, which starts the interval anew. A batch is stored
// whole or not at all, and a failure drops it and turns the journal off.
void TJournal::FlushLocked() {
    lastFlushNs_ = NowNs();
    if (failed_ || (pending_.empty() && pendingTempForgets_.empty()))
        return;
    std::string error;
    if (!Exec("BEGIN IMMEDIATE", &error) || !WritePendingLocked(error) || !Exec("COMMIT", &error)) {
        Exec("ROLLBACK");
        FailLocked(error);
        return;
    }
    pending_.clear();
    pendingTempForgets_.clear();
}

// There is no timer: the age of the queue is looked at only when another change arrives. Until the
// flush the changes exist in memory alone, and a crash loses them.
void TJournal::MaybeFlushLocked() {
    if (pending_.size() + pendingTempForgets_.size() >= kBatchRows ||
        NowNs() - lastFlushNs_ >= int64_t(kBatchMs) * 1'000'000)
        FlushLocked();
}

// Reads the whole files table on a connection of its own, so that it needs neither mutex_ nor the
// prepared statements while the run goes on recording.
void TJournal::StartPreload() {
    const std::string file = file_;
    preloader_ = std::thread([this, file] {
        std::unordered_map<std::string, TFolderRows> all;
        sqlite3* raw = nullptr;
        bool ok = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                  nullptr) == SQLITE_OK;
        const std::unique_ptr<sqlite3, TDbCloser> db(raw);
        sqlite3_stmt* stmt = nullptr;
        ok = ok && sqlite3_prepare_v2(db.get(),
                                      "SELECT folder, name, size, mtime_ns, ctime_ns, inode, "
                                      "device, server_size, server_time FROM files",
                                      -1, &stmt, nullptr) == SQLITE_OK;
        // Declared after db and so destroyed before it: the statement is finalized, then the
        // connection closed.
        const TStmt finalize(stmt);
        int rc = SQLITE_DONE;
        // One SELECT sees one state of the database, so commits made while it runs do not show up
        // in it. The log replayed below supplies them, and replaying a change that was already
        // read gives the same row again.
        while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            all[ColumnText(stmt, 0)][ColumnText(stmt, 1)] = ColumnRow(stmt, 2);
        }
        ok = ok && rc == SQLITE_DONE;
        // Held from the replay until preloaded_ is set, so that a change from NotePreload lands
        // either in the log or in the finished map, not between the two.
        const std::lock_guard lock(preloadMutex_);
        if (ok) {
            // What the run wrote meanwhile goes on top, in order.
            for (TNoted& n : preloadLog_) {
                if (n.Row)
                    all[n.Folder][n.Name] = std::move(*n.Row);
                else
                    all[n.Folder].erase(n.Name);
            }
            preloadRows_ = std::move(all);
        }
        preloadLog_ = {};
        // A failed preload counts as done too, or TakePreloaded would wait forever; Rows then asks
        // the database.
        preloadFailed_ = !ok;
        preloaded_ = true;
        preloadDone_.notify_all();
    });
}

// Waits until the table has been read to its end, as the thread has no way to stop early. Does
// nothing when it was not started or is already joined.
void TJournal::StopPreload() {
    if (preloader_.joinable())
        preloader_.join();
}

void TJournal::NotePreload(const std::string& folder, const std::string& name,
                           const std::optional<TJournalRow>& row) {
    const std::lock_guard lock(preloadMutex_);
    if (!preloaded_) {
        preloadLog_.push_back({folder, name, row});
        return;
    }
    const auto f = preloadRows_.find(folder);
    if (f == preloadRows_.end()) {
        // A folder absent from the map was either taken already or had no rows. In the first case
        // the change is left to the database and the queue, which later calls of Rows read; in the
        // second the folder is added, so that the first Rows call finds the new row.
        if (!row || preloadTaken_.count(folder) > 0 || preloadFailed_)
            return;
        preloadRows_[folder][name] = *row;
        return;
    }
    if (row)
        f->second[name] = *row;
    else
        f->second.erase(name);
}

// Gives each folder out once, by moving it; a second request gets nullopt and Rows turns to the
// database. A folder without rows yields an empty map, which is a full answer and saves that
// query. Rows calls this with mutex_ held, so Record waits as well; the preload thread does not
// take mutex_ and can always finish.
std::optional<TJournal::TFolderRows> TJournal::TakePreloaded(const std::string& folder) {
    std::unique_lock lock(preloadMutex_);
    if (!preloader_.joinable() && !preloaded_)
        return std::nullopt;
    preloadDone_.wait(lock, [this] { return preloaded_; });
    if (preloadFailed_ || !preloadTaken_.insert(folder).second)
        return std::nullopt;
    TFolderRows rows;
    if (const auto f = preloadRows_.find(folder); f != preloadRows_.end()) {
        rows = std::move(f->second);
        preloadRows_.erase(f);
    }
    return rows;
}

// Empty when the folder has no rows and also when the journal has failed, so a caller cannot tell
// these apart from the result.
std::unordered_map<std::string, TJournalRow> TJournal::Rows(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    std::unordered_map<std::string, TJournalRow> rows;
    if (failed_)
        return rows;
    // The preload has this run's writes in it already.
    if (std::optional<TFolderRows> preloaded = TakePreloaded(folder))
        return std::move(*preloaded);
    {
        const TReset reset{selectRows_};
        BindText(selectRows_, 1, folder);
        int rc;
        while ((rc = sqlite3_step(selectRows_)) == SQLITE_ROW) {
            rows[ColumnText(selectRows_, 0)] = ColumnRow(selectRows_, 1);
        }
        if (rc != SQLITE_DONE) {
            // The rows read so far are dropped, so that a folder is not judged by part of its
            // rows.
            FailLocked(sqlite3_errmsg(db_.get()));
            return {};
        }
    }
    // The queue is laid over the stored rows in order of arrival: a row recorded and then
    // forgotten within one batch does not appear.
    for (const TPending& p : pending_) {
        if (p.Folder != folder)
            continue;
        if (p.Row)
            rows[p.Name] = *p.Row;
        else
            rows.erase(p.Name);
    }
    return rows;
}

// Returns without waiting for the database unless the batch is due. A journal opened for reading
// ignores the call.
void TJournal::Record(const std::string& folder, const std::string& name, const TJournalRow& row) {
    const std::lock_guard lock(mutex_);
    if (failed_ || readOnly_)
        return;
    pending_.push_back({folder, name, row});
    NotePreload(folder, name, row);
    MaybeFlushLocked();
}

void TJournal::Forget(const std::string& folder, const std::string& name) {
    const std::lock_guard lock(mutex_);
    if (failed_ || readOnly_)
        return;
    // A change without a row stands for a deletion, in the queue as in the preload log.
    pending_.push_back({folder, name, std::nullopt});
    NotePreload(folder, name, std::nullopt);
    MaybeFlushLocked();
}

// Committed before it returns, unlike Record: the name is then in the database even if the process
// dies right afterwards.
void TJournal::RecordTemp(const TJournalTemp& temp) {
    const std::lock_guard lock(mutex_);
    if (failed_ || readOnly_)
        return;
    // What is pending goes in the same transaction, before the name: a forget of an earlier
    // temporary file of this name must not undo it.
    std::string error;
    bool ok = Exec("BEGIN IMMEDIATE", &error) && WritePendingLocked(error);
    if (ok) {
        const TReset reset{putTemp_};
        BindText(putTemp_, 1, temp.Folder);
        BindText(putTemp_, 2, temp.TempName);
        BindText(putTemp_, 3, temp.Name);
        BindText(putTemp_, 4, temp.LocalPath);
        BindIdentity(putTemp_, 5, temp.Local);
        ok = sqlite3_step(putTemp_) == SQLITE_DONE;
        if (!ok)
            error = sqlite3_errmsg(db_.get());
    }
    // The queued changes share this transaction, so a failure here loses them too, and FailLocked
    // drops them from memory.
    if (!ok || !Exec("COMMIT", &error)) {
        Exec("ROLLBACK");
        FailLocked(error);
        return;
    }
    // They were written along with the name, so this counts as a flush: left in the queue they
    // would be written a second time.
    pending_.clear();
    pendingTempForgets_.clear();
    lastFlushNs_ = NowNs();
}

// Queued, as losing it does little harm: the name merely turns up in Temps again.
void TJournal::ForgetTemp(const std::string& folder, const std::string& tempName) {
    const std::lock_guard lock(mutex_);
    if (failed_ || readOnly_)
        return;
    pendingTempForgets_.emplace_back(folder, tempName);
    MaybeFlushLocked();
}

std::vector<TJournalTemp> TJournal::Temps(const std::string& folder) {
    const std::lock_guard lock(mutex_);
    std::vector<TJournalTemp> temps;
    if (failed_)
        return temps;
    const TReset reset{selectTemps_};
    BindText(selectTemps_, 1, folder);
    int rc;
    while ((rc = sqlite3_step(selectTemps_)) == SQLITE_ROW) {
        TJournalTemp t;
        t.Folder = folder;
        t.TempName = ColumnText(selectTemps_, 0);
        bool forgotten = false;
        // A forget still in the queue hides its row. It is always newer than the row, because
        // RecordTemp writes out the queue before it adds a name.
        for (const auto& [f, name] : pendingTempForgets_)
            forgotten = forgotten || (f == folder && name == t.TempName);
        if (forgotten)
            continue;
        t.Name = ColumnText(selectTemps_, 1);
        t.LocalPath = ColumnText(selectTemps_, 2);
        t.Local = ColumnIdentity(selectTemps_, 3);
        temps.push_back(std::move(t));
    }
    if (rc != SQLITE_DONE) {
        FailLocked(sqlite3_errmsg(db_.get()));
        return {};
    }
    return temps;
}

// A fact that was not stored stays unset, which is different from a measured 0. Keys this code
// does not know are skipped.
TServerFacts TJournal::Facts() {
    const std::lock_guard lock(mutex_);
    TServerFacts facts;
    if (failed_)
        return facts;
    const TReset reset{selectFacts_};
    int rc;
    while ((rc = sqlite3_step(selectFacts_)) == SQLITE_ROW) {
        const std::string key = ColumnText(selectFacts_, 0);
        const int64_t value = sqlite3_column_int64(selectFacts_, 1);
        if (key == kListZone)
            facts.ListZone = value;
        else if (key == kClockOffset)
            facts.ClockOffset = value;
    }
    if (rc != SQLITE_DONE) {
        FailLocked(sqlite3_errmsg(db_.get()));
        return {};
    }
    return facts;
}

// Written at once in a transaction of its own, outside the batches.
void TJournal::SetFact(const char* key, int64_t value) {
    const std::lock_guard lock(mutex_);
    if (failed_ || readOnly_)
        return;
    const TReset reset{putFact_};
    sqlite3_bind_text(putFact_, 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_int64(putFact_, 2, value);
    if (sqlite3_step(putFact_) != SQLITE_DONE)
        FailLocked(sqlite3_errmsg(db_.get()));
}

void TJournal::SetListZone(int64_t offset) {
    SetFact(kListZone, offset);
}

void TJournal::SetClockOffset(int64_t offset) {
    SetFact(kClockOffset, offset);
}

void TJournal::Close() {
    StopPreload();
    const std::lock_guard lock(mutex_);
    if (!db_)
        return;
    // Flushed before the mark is written: if the flush fails, failed_ is set, the mark stays '0',
    // and the next run checks the whole database.
    FlushLocked();
    if (!failed_ && !readOnly_)
        Exec("INSERT OR REPLACE INTO meta(key, value) VALUES('clean', '1')");
    // The database is closed before the lock goes, so that the next run to get the lock does not
    // meet this connection. A second Close returns early because db_ is null.
    CloseDatabase();
    lockFd_.reset();
    // Every later call finds nothing and writes nothing.
    failed_ = true;
}

void TJournal::Flush() {
    const std::lock_guard lock(mutex_);
    FlushLocked();
}

// Each notice is handed out once. Worth calling after Close as well, since the last flush may have
// added one.
std::vector<std::string> TJournal::TakeNotices() {
    const std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
}
