#pragma once
// What a run learns about its servers to skip unchanged files: one listing per server folder,
// shared by every worker of the run, the server's features, the time zone of its LIST times and
// its clock's offset from ours. Safe from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"
#include "engine/FTP_TempNames.h"

namespace session {
class Session;
class Error;
}  // namespace session

class TJournal;

// Whether a file must be sent.
enum class TVerdict : uint8_t {
    Send,       // no server copy, another size, or an older one
    Unchanged,  // same size, and not older than the local file
    Ask,        // the listed time cannot settle it: ask the server (MDTM)
};

// Judges a server entry against the local file (size, modification time in whole seconds) for a
// file the journal has no row of. tzOffset: the server's LIST wall clock minus UTC, when known.
// clockOffset: the server's clock minus ours, applied to times the server stamped itself.
// mfmt: the server sets times we send it, so a time equal to the local one to the second is the
// one an earlier upload set; without it an equal time may be an edit in the second of the upload,
// and the file is sent.
TVerdict JudgeEntry(const TRemoteEntry* entry, int64_t localSize, int64_t localMtime,
                    std::optional<int64_t> tzOffset, int64_t clockOffset, bool mfmt = true);

// Judges a server entry against the journal's row of the file: unchanged only when the local
// file is still the one that was sent (its inode and device say which file it is, the times and
// size that it is unchanged) and the listing shows the copy the store left. tzOffset as for
// JudgeEntry, to compare a LIST time with the row's.
TVerdict JudgeRow(const TRemoteEntry* entry, const TJournalRow& row, const TLocalIdentity& local,
                  std::optional<int64_t> tzOffset);

// The time zone of a LIST time: listed wall clock (start of its minute) against the MDTM of the
// same file; rounded to the quarter hour that every zone is a multiple of.
int64_t ListZoneOffset(int64_t listedWall, int64_t mdtmUtc);
// Whether such a difference is a time zone at all: within UTC-14 and UTC+14, and within the
// minute a LIST time hides of a multiple of 15 minutes.
bool PlausibleZone(int64_t listedWall, int64_t mdtmUtc);

// "UTC+05:30", "UTC-03:30", "UTC".
std::string ZoneText(int64_t offsetSeconds);

class TFTP_Incremental {
public:
    bool SkipUnchanged = false;
    bool SafeUpload = false;
    // What this program stored on the run's target before; none without a usable journal.
    // Set before the first worker starts.
    std::shared_ptr<TJournal> Journal;
    // Names the temporary files of this run: the journal's own, or one of the run's.
    std::string Tag;

    struct TServer {
        bool FeaturesKnown = false;
        bool Mlsd = false;
        bool Mfmt = false;
        bool MdtmRefused = false;
        bool SizeRefused = false;
        bool NoRenameOver = false;
        std::optional<int64_t> ListZone;  // LIST wall clock minus UTC
        bool ZoneImplausible = false;     // what MDTM said is no time zone: MDTM settles each file
        bool ClockClaimed = false;        // a worker measures the clock offset
        int64_t ClockOffset = 0;          // the server's clock minus ours
    };

    enum class TFolderState : uint8_t { None, Listing, Ready, Failed };

    // What a worker finds when it reaches its folder.
    enum class TEnter : uint8_t {
        Claimed,  // nobody listed the folder yet: this worker lists it and must Publish or Abandon
        Ready,    // the listing is there
        Failed,   // the folder could not be listed: send every file
        Stopped,  // stop was set while waiting
    };

    // A file of the run goes to folder under name: its listing entry is kept when the folder is
    // listed. Main thread, before the workers start.
    void Expect(const std::string& host, const std::string& folder, const std::string& name);
    // A file of folder is done with (uploaded, skipped or given up): once the last one is,
    // what the folder's listing held is dropped.
    void Finished(const std::string& host, const std::string& folder);

    // Which names of a folder's listing the run needs: its files' own, and temporary names of
    // ours that may stand for them. Taken by the lister before it reads the listing.
    class TNameFilter {
    public:
        // Moves the entries of batch the run needs into kept, with one look at the folder.
        void KeepWanted(std::vector<TRemoteEntry>& batch, std::vector<TRemoteEntry>& kept) const;

    private:
        friend class TFTP_Incremental;
        bool KeepsTemp(const std::string& name) const;
        TFTP_Incremental* Owner = nullptr;
        const void* Folder = nullptr;  // the folder's names, looked up under Owner's lock
        // Publishing only complete files: the temporary names that may stand for them, and
        // those the journal has for the folder.
        std::unordered_set<std::string> Parts, LegacyParts, Recorded;
        std::vector<TJournalTemp> RecordedTemps;
        bool Temps = false;
    };
    TNameFilter Filter(const std::string& host, const std::string& folder);

    // Waits while another worker lists the folder (until stopped is set).
    TEnter EnterFolder(const std::string& host, const std::string& folder,
                       const std::atomic<bool>& stopped);
    // The listing of folder, read with filter: only the entries of expected names and of
    // temporary files that stand for them are kept; the journal's rows of the folder are read
    // alongside. Returns the temporary files of ours it lists for files that are no longer part
    // of the run: they can never be resumed.
    std::vector<std::string> Publish(const std::string& host, const std::string& folder,
                                     std::vector<TRemoteEntry> entries, const TNameFilter& filter);
    // The folder could not be listed; reason goes to the log once.
    void ListingFailed(const std::string& host, const std::string& folder,
                       const std::string& reason);
    // The claiming worker ends without a listing: the next worker lists the folder.
    void Abandon(const std::string& host, const std::string& folder);

    TFolderState FolderState(const std::string& host, const std::string& folder);
    // Without waiting: the verdict on a file whose folder is listed; none when it is not.
    std::optional<TVerdict> Judge(const std::string& host, const std::string& folder,
                                  const std::string& name, const struct stat& local);
    // The entry of name in a listed folder.
    std::optional<TRemoteEntry> Entry(const std::string& host, const std::string& folder,
                                      const std::string& name);

    // What a listed folder holds of temporary files for the local file: new-form ones the
    // journal records for it, and old-form ones whose name stands for the file.
    struct TTempFile {
        TRemoteEntry Listed;
        bool Legacy = false;
        // An old-form name that stands for this file alone: its whole name, not shortened,
        // and no other file of the run has that name in the folder.
        bool LegacyOwn = false;
        std::optional<TJournalTemp> Recorded;  // the journal's record of a new-form one
    };
    std::vector<TTempFile> TempsOf(const std::string& host, const std::string& folder,
                                   const std::string& name, const std::string& localPath);
    // The temporary name of the local file in folder: never one another local file of the run
    // has.
    std::string TempFor(const std::string& folder, const std::string& name,
                        const std::string& localPath);
    // A temporary file found on the server is taken by one local file of the run only; false
    // when another one has it.
    bool ClaimTemp(const std::string& folder, const std::string& tempName,
                   const std::string& localPath);
    // A file of the run was stored under name: the listing no longer tells its server copy,
    // and a second local file of that name (folders flattened) is sent after it, as classic
    // runs do.
    void Stored(const std::string& host, const std::string& folder, const std::string& name);
    // Once per server: it refuses to rename over an existing file.
    void NoRenameOver(const std::string& host);
    // Once per server: it has no SIZE, so nothing is resumed.
    void SetSizeRefused(const std::string& host);

    TServer Server(const std::string& host);
    // Learns the server's features with FEAT on client, once per server; logs them. What the
    // journal knows of the server's clocks comes in here too.
    TServer EnsureFeatures(const std::string& host, session::Session& client);
    void SetListZone(const std::string& host, int64_t offset, const std::string& fromFile);
    // The zone MDTM gave is none: logged once, and MDTM settles each file from now on.
    void SetZoneImplausible(const std::string& host, const std::string& fromFile);
    void SetMdtmRefused(const std::string& host);
    // True once per server: the caller measures the clock offset after its store.
    bool ClaimClockProbe(const std::string& host);
    void SetClockOffset(const std::string& host, int64_t offset);

    // Frees what folders done with left behind; by a worker, before it lists a folder.
    void FreeRetired();

    // Lines for the run's log, taken by the main thread.
    std::vector<std::string> TakeNotices();

private:
    struct TFolder;
    void ExpectedOf(const TFolder* f, std::vector<TRemoteEntry>& batch, std::vector<char>& wanted);
    struct TFolder {
        TFolderState State = TFolderState::None;
        int Pending = 0;  // files of the run not yet done with
        // Expected names, with the listing's entry where it shows one.
        std::unordered_map<std::string, std::optional<TRemoteEntry>> Names;
        // Files of the run by name, when the run publishes complete files only.
        std::unordered_map<std::string, int> Copies;
        std::unordered_map<std::string, TJournalRow> Rows;
        std::vector<TTempFile> Temps;
        // Temporary names handed out in this run, with the local file each stands for.
        std::unordered_map<std::string, std::string> TempOwners;
    };
    static std::string FolderKey(const std::string& host, const std::string& folder);
    TFolder& CachedFolder(const std::string& host, const std::string& folder);  // mutex_ held
    // Folders are nodes of their map, so a pointer to one holds while the map grows.
    TFolder* cachedFolder_ = nullptr;
    std::string cachedHost_, cachedDir_;
    void Notice(std::string line);  // mutex_ held
    void LoadFacts(TServer& s);     // mutex_ held

    struct TRetired {
        std::unordered_map<std::string, std::optional<TRemoteEntry>> Names;
        std::unordered_map<std::string, int> Copies;
        std::unordered_map<std::string, TJournalRow> Rows;
    };
    std::vector<TRetired> retired_;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, TServer> servers_;
    std::unordered_map<std::string, TFolder> folders_;
    std::deque<std::string> notices_;
    bool factsLoaded_ = false;
    TServerFacts facts_;
};

// The worker's side, on its logged-in connection in the file's server folder.
namespace incremental {
// Lists the current folder (MLSD where the server offers it, else "LIST -a", its time zone
// learnt from one MDTM) and publishes the listing. A listing the server refuses is published
// as failed; a lost connection raises.
void ListFolder(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                session::Session& client);
// Settles an Ask verdict with MDTM of the file.
TVerdict AskServer(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                   const std::string& name, session::Session& client, int64_t localSize,
                   int64_t localMtime);
// After a store: measures the server clock once per server (MDTM against storeEndLocal) and
// sets the local modification time where the server offers MFMT; without MFMT and with a
// journal, reads the copy's time with MDTM. Returns the server's time of the copy where one of
// them told it.
std::optional<int64_t> AfterStore(TFTP_Incremental& incr, const std::string& host,
                                  const std::string& name, session::Session& client,
                                  int64_t localMtime, int64_t storeEndLocal);
int64_t NowUtc();
// For the store units, inside a catch of e: raises again unless the server only refused the
// command and the connection holds.
void RefusedOnly(const session::Error& e, const session::Session& client);
// 500 or 502: the server does not have the command at all.
bool NotImplemented(const session::Error& e);
// DELE name; a refusal (no such file) is no error, a lost connection raises.
void DeleteIfThere(const std::string& name, session::Session& client);
}  // namespace incremental
