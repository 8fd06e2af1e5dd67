#pragma once
// Skipping unchanged files: verdicts on the run's files from the shared folder listing and the
// journal's rows, and the server clock's offset from ours (kept in the server's record, which
// the listings share). Safe from any thread.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/FTP_FolderListings.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"

namespace session {
class Session;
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

class TFTP_Incremental : public TFTP_FolderListings::TReader {
public:
    // The caller adds it to the readers of listings; the servers' records are the listings'.
    explicit TFTP_Incremental(std::shared_ptr<TFTP_FolderListings> listings);

    // What this program stored on the run's target before; none without a usable journal.
    // Set before the first worker starts.
    std::shared_ptr<TJournal> Journal;
    const std::shared_ptr<TFTP_FolderListings> Listings;

    // Without waiting: the verdict on a file whose folder is listed; none when it is not.
    std::optional<TVerdict> Judge(const std::string& host, const std::string& folder,
                                  const std::string& name, const struct stat& local);

    // The server's clock minus ours: measured in this run, else what the last run measured.
    int64_t ClockOffset(const std::string& host);
    // True once per server: the caller measures the clock offset after its store.
    bool ClaimClockProbe(const std::string& host);
    void SetClockOffset(const std::string& host, int64_t offset);

    // The journal's rows of a folder come in with its listing.
    std::unique_ptr<TFTP_FolderListings::TFolderShare> Share(const std::string& host,
                                                             const std::string& folder) override;
    void Retire(const std::string& host, const std::string& folder) override;
    void FreeRetired() override;

private:
    class TRowsShare;
    using TRows = std::unordered_map<std::string, TJournalRow>;
    static std::string FolderKey(const std::string& host, const std::string& folder);

    std::mutex mutex_;
    std::unordered_map<std::string, TRows> rows_;
    std::vector<TRows> retired_;
};

// The worker's side, on its logged-in connection in the file's server folder.
namespace incremental {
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
}  // namespace incremental
