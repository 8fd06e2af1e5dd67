#pragma once
// One listing per server folder, shared by every worker of the run and by the units that read
// it (skipping unchanged files, publishing only complete ones). What the listing teaches about
// the server (its features, the time zone of its LIST times) goes to the server's record, and
// this unit logs it. Safe from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/FTP_FolderMap.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"
#include "engine/FTP_Server.h"

namespace session {
class Session;
class Error;
}  // namespace session

class TJournal;

// The time zone of a LIST time: listed wall clock (start of its minute) against the MDTM of the
// same file; rounded to the quarter hour that every zone is a multiple of.
int64_t ListZoneOffset(int64_t listedWall, int64_t mdtmUtc);
// Whether such a difference is a time zone at all: within UTC-14 and UTC+14, and within the
// minute a LIST time hides of a multiple of 15 minutes.
bool PlausibleZone(int64_t listedWall, int64_t mdtmUtc);

// "UTC+05:30", "UTC-03:30", "UTC".
std::string ZoneText(int64_t offsetSeconds);

class TFTP_FolderListings {
public:
    // servers: the run's records of its servers, shared with the units that read the listings;
    // a run of its own without one.
    explicit TFTP_FolderListings(
        std::shared_ptr<TFTP_Servers> servers = std::make_shared<TFTP_Servers>());

    // What earlier runs learnt of the server's clocks; set before the first worker starts.
    std::shared_ptr<TJournal> Journal;

    // The run's servers, where the facts below are kept.
    TFTP_Servers& Servers() const { return *servers_; }

    using TServer = TFTP_Server::TListingFacts;

    enum class TFolderState : uint8_t { None, Listing, Ready, Failed };

    // What a worker finds when it reaches its folder.
    enum class TEnter : uint8_t {
        Claimed,  // nobody listed the folder yet: this worker lists it and must Publish or Abandon
        Ready,    // the listing is there
        Failed,   // the folder could not be listed: send every file
        Stopped,  // stop was set while waiting
    };

    // Another unit's share of one folder's listing, held by the lister from before the
    // listing is read until it is published.
    class TFolderShare {
    public:
        virtual ~TFolderShare() = default;
        // An entry whose name no file of the run has: whether this unit needs it.
        virtual bool Keeps(const std::string& name) const = 0;
        // A kept file entry: true when it is this unit's alone and stands for no file of the run.
        virtual bool Take(const TRemoteEntry& entry) = 0;
        // Just before the folder is ready for the other workers.
        virtual void Publish() = 0;
        // After that, on the lister's connection.
        virtual void Published(session::Session& client) = 0;
    };

    // A unit that reads the run's folder listings.
    class TReader {
    public:
        virtual ~TReader() = default;
        virtual std::unique_ptr<TFolderShare> Share(const std::string& host,
                                                    const std::string& folder) = 0;
        // The last file of folder is done with: what the unit held of it goes.
        virtual void Retire(const std::string& host, const std::string& folder) = 0;
        // Frees what Retire left; by a worker, before it lists a folder.
        virtual void FreeRetired() = 0;
    };
    // Main thread, before the workers start.
    void AddReader(const std::shared_ptr<TReader>& reader);

    // A file of the run goes to folder under name: its listing entry is kept when the folder is
    // listed. Main thread, before the workers start.
    void Expect(const std::string& host, const std::string& folder, const std::string& name);
    // A file of folder is done with (uploaded, skipped or given up): once the last one is,
    // what the folder's listing held is dropped.
    void Finished(const std::string& host, const std::string& folder);

    // Which names of a folder's listing the run needs: its files' own, and those the reading
    // units ask for. Taken by the lister before it reads the listing.
    class TNameFilter {
    public:
        // Moves the entries of batch the run needs into kept, with one look at the folder.
        void KeepWanted(std::vector<TRemoteEntry>& batch, std::vector<TRemoteEntry>& kept) const;
        // After Publish, on the lister's connection: what the shares do once the folder is ready.
        void Published(session::Session& client);

    private:
        friend class TFTP_FolderListings;
        TFTP_FolderListings* Owner = nullptr;
        const void* Folder = nullptr;  // the folder's names, looked up under Owner's lock
        std::vector<std::unique_ptr<TFolderShare>> Shares;
    };
    TNameFilter Filter(const std::string& host, const std::string& folder);

    // Waits while another worker lists the folder (until stopped is set).
    TEnter EnterFolder(const std::string& host, const std::string& folder,
                       const std::atomic<bool>& stopped);
    // The listing of folder, read with filter: only the entries of expected names and those
    // the reading units keep. The units' shares take their own entries and publish with it.
    void Publish(const std::string& host, const std::string& folder,
                 std::vector<TRemoteEntry> entries, TNameFilter& filter);
    // The folder could not be listed; reason goes to the log once.
    void ListingFailed(const std::string& host, const std::string& folder,
                       const std::string& reason);
    // The claiming worker ends without a listing: the next worker lists the folder.
    void Abandon(const std::string& host, const std::string& folder);

    TFolderState FolderState(const std::string& host, const std::string& folder);
    // The entry of name in a listed folder.
    std::optional<TRemoteEntry> Entry(const std::string& host, const std::string& folder,
                                      const std::string& name);
    // One look at a file of a folder: its state, the entry of name once it is listed, and the
    // server.
    struct TLook {
        TFolderState State = TFolderState::None;
        std::optional<TRemoteEntry> Entry;
        TServer Server;
    };
    TLook Look(const std::string& host, const std::string& folder, const std::string& name);
    // A file of the run was stored under name: the listing no longer tells its server copy,
    // and a second local file of that name (folders flattened) is sent after it, as classic
    // runs do.
    void Stored(const std::string& host, const std::string& folder, const std::string& name);

    TServer Server(const std::string& host);
    // Learns the server's features with FEAT on client, once per server; logs them. What the
    // journal knows of the server's LIST times comes in here too.
    TServer EnsureFeatures(const std::string& host, session::Session& client);
    void SetListZone(const std::string& host, int64_t offset, const std::string& fromFile);
    // The zone MDTM gave is none: logged once, and MDTM settles each file from now on.
    void SetZoneImplausible(const std::string& host, const std::string& fromFile);
    void SetMdtmRefused(const std::string& host);
    // What earlier runs learnt of the server's clocks, read from the journal once.
    TServerFacts Facts();

    // Frees what folders done with left behind; by a worker, before it lists a folder.
    void FreeRetired();

    // A line for the run's log, from this unit or one that reads its listings.
    void Notice(std::string line);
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
    };
    void NoticeLocked(std::string line);  // mutex_ held
    const TServerFacts& FactsLocked();    // mutex_ held

    std::vector<std::unordered_map<std::string, std::optional<TRemoteEntry>>> retired_;
    std::vector<std::weak_ptr<TReader>> readers_;
    const std::shared_ptr<TFTP_Servers> servers_;

    // Taken before a server record's lock, never while one is held.
    std::mutex mutex_;
    std::condition_variable cv_;
    TFolderMap<TFolder> folders_;
    std::deque<std::string> notices_;
    bool factsLoaded_ = false;
    TServerFacts facts_;
};

// The worker's side, on its logged-in connection in the file's server folder.
namespace listings {
// Lists the current folder (MLSD where the server offers it, else "LIST -a", its time zone
// learnt from one MDTM) and publishes the listing. A listing the server refuses is published
// as failed; a lost connection raises.
void ListFolder(TFTP_FolderListings& listings, const std::string& host, const std::string& folder,
                session::Session& client);
int64_t NowUtc();
// For the store units, inside a catch of e: raises again unless the server only refused the
// command and the connection holds.
void RefusedOnly(const session::Error& e, const session::Session& client);
// 500 or 502: the server does not have the command at all.
bool NotImplemented(const session::Error& e);
// DELE name; a refusal (no such file) is no error, a lost connection raises.
void DeleteIfThere(const std::string& name, session::Session& client);
}  // namespace listings
