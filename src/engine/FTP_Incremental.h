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
#include <vector>

#include "FTP_Listing.h"

namespace platform {
class FtpClient;
}

// Whether a file must be sent.
enum class TVerdict : uint8_t {
    Send,       // no server copy, another size, or an older one
    Unchanged,  // same size, and not older than the local file
    Ask,        // the listed time cannot settle it: ask the server (MDTM)
};

// Judges a server entry against the local file (size, modification time in whole seconds).
// tzOffset: the server's LIST wall clock minus UTC, when known. clockOffset: the server's clock
// minus ours, applied to times the server stamped itself. A time equal to the local one to the
// second is one we set (MFMT) and counts as unchanged whatever the clocks say.
TVerdict JudgeEntry(const TRemoteEntry* entry, int64_t localSize, int64_t localMtime,
                    std::optional<int64_t> tzOffset, int64_t clockOffset);

// The time zone of a LIST time: listed wall clock (start of its minute) against the MDTM of the
// same file; rounded to the quarter hour that every zone is a multiple of.
int64_t ListZoneOffset(int64_t listedWall, int64_t mdtmUtc);

// "UTC+05:30", "UTC-03:30", "UTC".
std::string ZoneText(int64_t offsetSeconds);

// The temporary name a file is stored under before it is renamed to its own name: a dot name
// (web servers do not serve those) that says it is ours and carries the local file's size and
// modification time, at most 255 bytes (a long file name is shortened, with a hash of the whole
// name so two long names do not meet).
std::string TempName(const std::string& name, int64_t size, int64_t mtime);
// What a temporary name carries; false for any other name.
bool ParseTempName(const std::string& tempName, int64_t& size, int64_t& mtime,
                   std::string& namePart);
// The part of TempName that stands for the file's own name.
std::string TempNamePart(const std::string& name);

class TFTP_Incremental {
public:
    bool SkipUnchanged = false;
    bool SafeUpload = false;

    struct TServer {
        bool FeaturesKnown = false;
        bool Mlsd = false;
        bool Mfmt = false;
        bool MdtmRefused = false;
        bool NoRenameOver = false;
        std::optional<int64_t> ListZone;  // LIST wall clock minus UTC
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

    // Waits while another worker lists the folder (until stopped is set).
    TEnter EnterFolder(const std::string& host, const std::string& folder,
                       const std::atomic<bool>& stopped);
    void Publish(const std::string& host, const std::string& folder,
                 std::vector<TRemoteEntry> entries);
    // The folder could not be listed; reason goes to the log once.
    void ListingFailed(const std::string& host, const std::string& folder,
                       const std::string& reason);
    // The claiming worker ends without a listing: the next worker lists the folder.
    void Abandon(const std::string& host, const std::string& folder);

    TFolderState FolderState(const std::string& host, const std::string& folder);
    // Without waiting: the verdict on a file whose folder is listed; none when it is not.
    std::optional<TVerdict> Judge(const std::string& host, const std::string& folder,
                                  const std::string& name, int64_t localSize, int64_t localMtime);
    // The entry of name in a listed folder.
    std::optional<TRemoteEntry> Entry(const std::string& host, const std::string& folder,
                                      const std::string& name);

    // Temporary files of ours in a listed folder that stand for the file name.
    std::vector<TRemoteEntry> TempsOf(const std::string& host, const std::string& folder,
                                      const std::string& name);
    // A file of the run was stored under name: the listing no longer tells its server copy,
    // and a second local file of that name (folders flattened) is sent after it, as classic
    // runs do.
    void Stored(const std::string& host, const std::string& folder, const std::string& name);
    // Once per server: it refuses to rename over an existing file.
    void NoRenameOver(const std::string& host);

    TServer Server(const std::string& host);
    // Learns the server's features with FEAT on client, once per server; logs them.
    TServer EnsureFeatures(const std::string& host, platform::FtpClient& client);
    void SetListZone(const std::string& host, int64_t offset, const std::string& fromFile);
    void SetMdtmRefused(const std::string& host);
    // True once per server: the caller measures the clock offset after its store.
    bool ClaimClockProbe(const std::string& host);
    void SetClockOffset(const std::string& host, int64_t offset);

    // Lines for the run's log, taken by the main thread.
    std::vector<std::string> TakeNotices();

private:
    struct TFolder {
        TFolderState State = TFolderState::None;
        std::unordered_map<std::string, TRemoteEntry> Entries;
        // Temporary names of ours, by the name part they stand for.
        std::unordered_map<std::string, std::vector<std::string>> Temps;
    };
    static std::string FolderKey(const std::string& host, const std::string& folder);
    void Notice(std::string line);  // mutex_ held

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, TServer> servers_;
    std::unordered_map<std::string, TFolder> folders_;
    std::deque<std::string> notices_;
};

// The worker's side, on its logged-in connection in the file's server folder.
namespace incremental {
// Lists the current folder (MLSD where the server offers it, else "LIST -a", its time zone
// learnt from one MDTM) and publishes the listing. A listing the server refuses is published
// as failed; a lost connection raises.
void ListFolder(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                platform::FtpClient& client);
// Settles an Ask verdict with MDTM of the file.
TVerdict AskServer(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                   const std::string& name, platform::FtpClient& client, int64_t localSize,
                   int64_t localMtime);
// After a store: measures the server clock once per server (MDTM against storeEndLocal) and
// sets the local modification time where the server offers MFMT.
void AfterStore(TFTP_Incremental& incr, const std::string& host, const std::string& name,
                platform::FtpClient& client, int64_t localMtime, int64_t storeEndLocal);
int64_t NowUtc();
// Stores the file under its temporary name (resuming our own earlier temporary file when the
// local file has not changed since), then renames it to name. resumedAt gets the offset a
// resumed store began at, 0 otherwise.
void SafeStore(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
               const std::string& localPath, const std::string& name, int64_t localSize,
               int64_t localMtime, platform::FtpClient& client, int64_t& resumedAt);
}  // namespace incremental
