/*
 * Finds out which temporary files on the servers belong to the run's files, and hands out names
 * for new ones. Expect must have counted a folder's files before Share is called for it, since the
 * share copies their name parts. The share then collects entries in Take, hands them over in
 * Publish for TempsOf to read, and tidies journal and server in Published. TempFor and ClaimTemp
 * use one table of owners, so a name found on the server and a name made here cannot go to two
 * local files.
 */
#include "engine/FTP_TempFiles.h"

#include <unordered_set>
#include <utility>

#include "engine/FTP_TempNames.h"
#include "session/Session.h"

namespace {

std::string Quoted(const std::string& host) {
    return "\"" + host + "\"";
}

}  // namespace

TFTP_TempFiles::TFTP_TempFiles(std::shared_ptr<TFTP_FolderListings> listings)
    : Listings(std::move(listings)) {}

void TFTP_TempFiles::Expect(const std::string& host, const std::string& folder,
                            const std::string& name) {
    std::lock_guard lock(mutex_);
    // Two local files bound for the same name make the count 2, and TempsOf then no longer treats
    // an old-form temporary file as belonging to one of them alone.
    ++folders_.Of(host, folder).Copies[name];
}

// What one folder's listing shows of temporary files: the temporary names that may stand for
// the run's files there, and those the journal has for the folder.
class TFTP_TempFiles::TTempsShare : public TFTP_FolderListings::TFolderShare {
public:
    TTempsShare(TFTP_TempFiles& owner, const std::string& host, const std::string& folder)
        : owner_(owner), key_(TFolderMap<TFolder>::Key(host, folder)), folder_(folder) {
        if (owner.Journal) {
            recorded_ = owner.Journal->Temps(folder);
            // ours_ keeps pointers into recorded_, so recorded_ must not grow or be reassigned
            // after this loop.
            for (const TJournalTemp& t : recorded_)
                ours_.emplace(t.TempName, &t);
        }
        std::lock_guard lock(owner.mutex_);
        for (const auto& [name, copies] : owner.folders_[key_].Copies) {
            // Long names are stored in their shortened form, because that is all the parsers can
            // get back from a temporary name.
            parts_.insert(TempNamePart(name));
            legacyParts_.insert(LegacyTempNamePart(name));
        }
    }

    // Wider than Take for new-form names: a matching name part is enough here, whatever the tag,
    // while Take collects only names the journal has.
    bool Keeps(const std::string& name) const override {
        std::string tag, part;
        int64_t size = 0, mtime = 0;
        if (ParseTempName(name, tag, part))
            return parts_.count(part) > 0 || ours_.count(name) > 0;
        if (ParseLegacyTempName(name, size, mtime, part))
            return legacyParts_.count(part) > 0;
        return false;
    }

    bool Take(const TRemoteEntry& e) override {
        std::string tag, part;
        int64_t size = 0, mtime = 0;
        if (ParseTempName(e.Name, tag, part)) {
            // Only what the journal says is ours: another machine's run may be storing it
            // right now.
            const auto o = ours_.find(e.Name);
            // The record gives the file's full name, so RunHas can compare it exactly where the
            // name part may be shortened. A file still in the run can be offered for resuming;
            // otherwise the temporary file is an orphan.
            if (o != ours_.end()) {
                listedTemps_.insert(e.Name);
                if (RunHas(o->second->Name))
                    temps_.push_back({e, false, false, *o->second});
                else
                    orphans_.push_back(e.Name);
            }
            // True for every name of this form, even when nothing was collected from it.
            return true;
        }
        if (ParseLegacyTempName(e.Name, size, mtime, part)) {
            if (legacyParts_.count(part) > 0)
                temps_.push_back({e, true, false, std::nullopt});
            return true;
        }
        return false;
    }

    void Publish() override {
        // The list and its flag change together, so TempsOf sees either no listing or the complete
        // one. The list is moved out, so this works once per share.
        std::lock_guard lock(owner_.mutex_);
        TFolder& f = owner_.folders_[key_];
        f.Temps = std::move(temps_);
        f.Listed = true;
    }

    void Published(session::Session& client) override {
        // Recorded temporary files that are no longer there: another run renamed or removed
        // them.
        for (const TJournalTemp& t : recorded_)
            if (listedTemps_.count(t.TempName) == 0)
                owner_.Journal->ForgetTemp(t.Folder, t.TempName);
        for (const std::string& orphan : orphans_) {
            // Ours, for a file that is gone from the run: nothing will ever resume it.
            listings::DeleteIfThere(orphan, client);
            owner_.Journal->ForgetTemp(folder_, orphan);
        }
    }

private:
    // Takes the owner's lock itself, so Take must not be called with it held.
    bool RunHas(const std::string& name) {
        std::lock_guard lock(owner_.mutex_);
        return owner_.folders_[key_].Copies.count(name) > 0;
    }

    TFTP_TempFiles& owner_;
    std::string key_, folder_;
    std::vector<TJournalTemp> recorded_;
    std::unordered_map<std::string, const TJournalTemp*> ours_;
    std::unordered_set<std::string> parts_, legacyParts_, listedTemps_;
    std::vector<TTempFile> temps_;
    std::vector<std::string> orphans_;
};

std::unique_ptr<TFTP_FolderListings::TFolderShare> TFTP_TempFiles::Share(
    const std::string& host, const std::string& folder) {
    return std::make_unique<TTempsShare>(*this, host, folder);
}

// Moves the names aside instead of destroying them under the lock; FreeRetired does that later.
// Afterwards RunHas finds no name in this folder, so a new listing would treat its recorded
// temporary files as orphans: call this only when the folder is finished.
void TFTP_TempFiles::Retire(const std::string& host, const std::string& folder) {
    std::lock_guard lock(mutex_);
    TFolder& f = folders_.Of(host, folder);
    retired_.push_back(std::exchange(f.Copies, {}));
    f.Temps = {};
}

void TFTP_TempFiles::FreeRetired() {
    std::vector<std::unordered_map<std::string, int>> retired;
    {
        // The swap is all that happens under the lock. The maps are destroyed when the function
        // returns, after the inner block has released it.
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
}

std::vector<TFTP_TempFiles::TTempFile> TFTP_TempFiles::TempsOf(const std::string& host,
                                                               const std::string& folder,
                                                               const std::string& name,
                                                               const std::string& localPath) {
    std::lock_guard lock(mutex_);
    std::vector<TTempFile> out;
    TFolder* f = folders_.Find(host, folder);
    if (!f || !f->Listed)
        return out;
    const std::string legacyPart = LegacyTempNamePart(name);
    const auto copies = f->Copies.find(name);
    // A name that Expect never counted also passes as alone.
    const bool alone = copies == f->Copies.end() || copies->second <= 1;
    for (const TTempFile& t : f->Temps) {
        if (t.Legacy) {
            int64_t size = 0, mtime = 0;
            std::string part;
            if (ParseLegacyTempName(t.Listed.Name, size, mtime, part) && part == legacyPart) {
                out.push_back(t);
                // A shortened part may equally stand for a file named like the short form.
                out.back().LegacyOwn = alone && part == name && !LegacyPartShortened(part);
            }
        } else if (t.Recorded && t.Recorded->LocalPath == localPath) {
            out.push_back(t);
        }
    }
    return out;
}

bool TFTP_TempFiles::ClaimTemp(const std::string& folder, const std::string& tempName,
                               const std::string& localPath) {
    std::lock_guard lock(mutex_);
    auto& owners = owners_[folder];
    // try_emplace leaves an existing owner in place, so a repeated claim by the same local file
    // succeeds and one by another file fails.
    const auto [it, added] = owners.try_emplace(tempName, localPath);
    return added || it->second == localPath;
}

std::string TFTP_TempFiles::TempFor(const std::string& folder, const std::string& name,
                                    const std::string& localPath) {
    std::lock_guard lock(mutex_);
    auto& owners = owners_[folder];
    std::string temp = TempName(name, localPath, Tag);
    // Two local paths whose hashes meet get different names all the same.
    for (int n = 1;; ++n) {
        const auto [it, added] = owners.try_emplace(temp, localPath);
        if (added || it->second == localPath)
            return temp;
        // The next try hashes the path, a zero byte and 1, then 2, and so on. Owners are never
        // removed, so a later call for the same file takes the same steps and ends at the same
        // name.
        temp = TempName(name, localPath + '\0' + std::to_string(n), Tag);
    }
}

void TFTP_TempFiles::SetSizeRefused(const std::string& host) {
    // Only the first caller for a server gets past this test, so the notice appears once however
    // many workers meet the refusal.
    if (!Listings->Servers().Of(host)->SetSizeRefused())
        return;
    Listings->Notice(
        "Server " + Quoted(host) +
        " has no SIZE: interrupted files are sent again from their start, and the size of a "
        "stored file is not checked before it is published.");
}

bool TFTP_TempFiles::SizeRefused(const std::string& host) {
    return Listings->Servers().Of(host)->SizeRefused();
}

void TFTP_TempFiles::NoRenameOver(const std::string& host) {
    if (!Listings->Servers().Of(host)->SetNoRenameOver())
        return;
    Listings->Notice("Server " + Quoted(host) +
                     " refuses to rename a file over an existing one: the old copy of each file "
                     "is deleted first, so for a moment the file is missing under its name.");
}
