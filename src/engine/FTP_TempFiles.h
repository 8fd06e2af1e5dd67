#pragma once
// Publishing only complete files: the temporary files of ours the shared folder listings show,
// the temporary names handed out in this run, and what the servers refuse of the store's
// checks and renames (kept in each server's record, which the listings share). Safe from any
// thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/FTP_FolderListings.h"
#include "engine/FTP_FolderMap.h"
#include "engine/FTP_Journal.h"
#include "engine/FTP_Listing.h"

class TJournal;

class TFTP_TempFiles : public TFTP_FolderListings::TReader {
public:
    // The caller adds it to the readers of listings; the servers' records are the listings'.
    explicit TFTP_TempFiles(std::shared_ptr<TFTP_FolderListings> listings);

    // What this program stored on the run's target before; none without a usable journal.
    // Set before the first worker starts.
    std::shared_ptr<TJournal> Journal;
    // Names the temporary files of this run: the journal's own, or one of the run's.
    std::string Tag;
    const std::shared_ptr<TFTP_FolderListings> Listings;

    // A file of the run goes to folder under name. Main thread, before the workers start.
    void Expect(const std::string& host, const std::string& folder, const std::string& name);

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

    // Once per server: it refuses to rename over an existing file.
    void NoRenameOver(const std::string& host);
    // Once per server: it has no SIZE, so nothing is resumed.
    void SetSizeRefused(const std::string& host);
    bool SizeRefused(const std::string& host);

    // The temporary files of ours in a folder come in with its listing; those for files that
    // are no longer part of the run are removed, as nothing can ever resume them.
    std::unique_ptr<TFTP_FolderListings::TFolderShare> Share(const std::string& host,
                                                             const std::string& folder) override;
    void Retire(const std::string& host, const std::string& folder) override;
    void FreeRetired() override;

private:
    class TTempsShare;
    struct TFolder {
        bool Listed = false;
        // Files of the run by name.
        std::unordered_map<std::string, int> Copies;
        std::vector<TTempFile> Temps;
    };

    std::mutex mutex_;
    TFolderMap<TFolder> folders_;
    // Temporary names handed out in this run, by folder, with the local file each stands for;
    // a name handed out stays taken for the run.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> owners_;
    std::vector<std::unordered_map<std::string, int>> retired_;
};
