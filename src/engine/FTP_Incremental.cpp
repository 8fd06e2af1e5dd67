#include "engine/FTP_Incremental.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "common/HvCommon.h"
#include "session/Session.h"

namespace {

// Every time zone lies between UTC-12 and UTC+14.
constexpr int64_t kZoneWest = 12 * 3600;
constexpr int64_t kZoneEast = 14 * 3600;
int64_t FloorMod(int64_t a, int64_t b) {
    const int64_t m = a % b;
    return m < 0 ? m + b : m;
}

// Clocks within this many seconds of ours count as agreeing: the server stamps the file when
// its last byte arrives, we read our clock after its reply.
constexpr int64_t kClockSlack = 1;

std::string Quoted(const std::string& host) {
    return "\"" + host + "\"";
}

}  // namespace

TVerdict JudgeEntry(const TRemoteEntry* entry, int64_t localSize, int64_t localMtime,
                    std::optional<int64_t> tzOffset, int64_t clockOffset, bool mfmt) {
    if (!entry || !entry->IsFile || entry->Size < 0 || entry->Size != localSize ||
        entry->StoredThisRun)
        return TVerdict::Send;
    using P = TRemoteEntry::TPrecision;
    int64_t lo = entry->Time, hi = entry->Time;
    switch (entry->Precision) {
        case P::None:
            return TVerdict::Ask;
        case P::Second:
            break;
        case P::Minute:
            hi += 59;
            break;
        case P::Day:
            hi += 86399;
            break;
    }
    if (!entry->Utc) {
        if (tzOffset) {
            lo -= *tzOffset;
            hi -= *tzOffset;
        } else {
            lo -= kZoneEast;
            hi += kZoneWest;
        }
    }
    if (lo == hi && lo == localMtime)
        return mfmt ? TVerdict::Unchanged : TVerdict::Send;
    if (lo <= localMtime && localMtime <= hi)
        return TVerdict::Ask;
    // Without MFMT the server stamps the copy when it arrives: a local time in that very
    // second may be an edit made right after the upload.
    if (lo - clockOffset > localMtime || (mfmt && lo - clockOffset == localMtime))
        return TVerdict::Unchanged;
    if (hi - clockOffset < localMtime)
        return TVerdict::Send;
    return TVerdict::Ask;
}

TVerdict JudgeRow(const TRemoteEntry* entry, const TJournalRow& row, const TLocalIdentity& local,
                  std::optional<int64_t> tzOffset) {
    if (!entry || !entry->IsFile || entry->StoredThisRun || row.ServerSize < 0 ||
        !(row.Local == local) || entry->Size != row.ServerSize)
        return TVerdict::Send;
    if (!row.ServerTime)
        return TVerdict::Unchanged;
    using P = TRemoteEntry::TPrecision;
    int64_t t = *row.ServerTime;
    if (!entry->Utc) {
        // A LIST time is the server's wall clock: the row's time compares only where the zone
        // is known.
        if (!tzOffset)
            return TVerdict::Unchanged;
        t += *tzOffset;
    }
    switch (entry->Precision) {
        case P::None:
            return TVerdict::Unchanged;
        case P::Second:
            return entry->Time == t ? TVerdict::Unchanged : TVerdict::Send;
        case P::Minute:
            return entry->Time == t - FloorMod(t, 60) ? TVerdict::Unchanged : TVerdict::Send;
        case P::Day:
            return entry->Time == t - FloorMod(t, 86400) ? TVerdict::Unchanged : TVerdict::Send;
    }
    return TVerdict::Send;
}

int64_t ListZoneOffset(int64_t listedWall, int64_t mdtmUtc) {
    const double quarters = static_cast<double>(listedWall - mdtmUtc) / 900.0;
    return static_cast<int64_t>(std::llround(quarters)) * 900;
}

bool PlausibleZone(int64_t listedWall, int64_t mdtmUtc) {
    const int64_t diff = listedWall - mdtmUtc;
    const int64_t zone = ListZoneOffset(listedWall, mdtmUtc);
    // The listed time is the start of its minute: up to 59 s before the exact one.
    return zone >= -kZoneEast && zone <= kZoneEast && diff <= zone && diff > zone - 60;
}

std::string ZoneText(int64_t offsetSeconds) {
    if (offsetSeconds == 0)
        return "UTC";
    const int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                  static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
    return buf;
}

std::string TFTP_Incremental::FolderKey(const std::string& host, const std::string& folder) {
    return host + '\0' + folder;
}

void TFTP_Incremental::Notice(std::string line) {
    notices_.push_back(std::move(line));
}

std::vector<std::string> TFTP_Incremental::TakeNotices() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(notices_.begin()),
                                 std::make_move_iterator(notices_.end()));
    notices_.clear();
    return out;
}

TFTP_Incremental::TEnter TFTP_Incremental::EnterFolder(const std::string& host,
                                                       const std::string& folder,
                                                       const std::atomic<bool>& stopped) {
    std::unique_lock lock(mutex_);
    TFolder& f = folders_[FolderKey(host, folder)];
    for (;;) {
        switch (f.State) {
            case TFolderState::None:
                f.State = TFolderState::Listing;
                return TEnter::Claimed;
            case TFolderState::Ready:
                return TEnter::Ready;
            case TFolderState::Failed:
                return TEnter::Failed;
            case TFolderState::Listing:
                break;
        }
        if (stopped)
            return TEnter::Stopped;
        // The lister's own waits are bounded by the time-out; a stop is seen within 100 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void TFTP_Incremental::Expect(const std::string& host, const std::string& folder,
                              const std::string& name) {
    std::lock_guard lock(mutex_);
    TFolder& f = CachedFolder(host, folder);
    ++f.Pending;
    f.Names.try_emplace(name);
    if (SafeUpload)
        ++f.Copies[name];
}

TFTP_Incremental::TFolder& TFTP_Incremental::CachedFolder(const std::string& host,
                                                          const std::string& folder) {
    // The orders of a folder come one after the other: one lookup for all of them.
    if (!cachedFolder_ || cachedHost_ != host || cachedDir_ != folder) {
        cachedFolder_ = &folders_[FolderKey(host, folder)];
        cachedHost_ = host;
        cachedDir_ = folder;
    }
    return *cachedFolder_;
}

TFTP_Incremental::TNameFilter TFTP_Incremental::Filter(const std::string& host,
                                                       const std::string& folder) {
    TNameFilter filter;
    filter.Owner = this;
    filter.Temps = SafeUpload;
    if (SafeUpload && Journal) {
        filter.RecordedTemps = Journal->Temps(folder);
        for (const TJournalTemp& t : filter.RecordedTemps)
            filter.Recorded.insert(t.TempName);
    }
    std::lock_guard lock(mutex_);
    // Folders are nodes of their map: the pointer holds while the map grows.
    const TFolder& f = folders_[FolderKey(host, folder)];
    filter.Folder = &f;
    if (SafeUpload)
        for (const auto& [name, entry] : f.Names) {
            filter.Parts.insert(TempNamePart(name));
            filter.LegacyParts.insert(LegacyTempNamePart(name));
        }
    return filter;
}

void TFTP_Incremental::ExpectedOf(const TFolder* f, std::vector<TRemoteEntry>& batch,
                                  std::vector<char>& wanted) {
    std::lock_guard lock(mutex_);
    wanted.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i)
        wanted[i] = f->Names.count(batch[i].Name) > 0 ? 1 : 0;
}

void TFTP_Incremental::TNameFilter::KeepWanted(std::vector<TRemoteEntry>& batch,
                                               std::vector<TRemoteEntry>& kept) const {
    std::vector<char> wanted;
    Owner->ExpectedOf(static_cast<const TFolder*>(Folder), batch, wanted);
    for (size_t i = 0; i < batch.size(); ++i) {
        if (!wanted[i] && !KeepsTemp(batch[i].Name))
            continue;
        kept.push_back(std::move(batch[i]));
    }
    batch.clear();
}

bool TFTP_Incremental::TNameFilter::KeepsTemp(const std::string& name) const {
    if (!Temps)
        return false;
    std::string tag, part;
    int64_t size = 0, mtime = 0;
    if (ParseTempName(name, tag, part))
        return Parts.count(part) > 0 || Recorded.count(name) > 0;
    if (ParseLegacyTempName(name, size, mtime, part))
        return LegacyParts.count(part) > 0;
    return false;
}

void TFTP_Incremental::Finished(const std::string& host, const std::string& folder) {
    std::lock_guard lock(mutex_);
    TFolder& d = CachedFolder(host, folder);
    if (--d.Pending > 0)
        return;
    // Nothing of the run needs this folder any more; a worker that still holds it (a file
    // given up while another of its name was stored) finds it listed and empty, and sends.
    // The next lister frees it, off the thread that dispatches.
    retired_.push_back(
        {std::exchange(d.Names, {}), std::exchange(d.Copies, {}), std::exchange(d.Rows, {})});
    d.Temps = {};
    d.TempOwners = {};
}

void TFTP_Incremental::FreeRetired() {
    std::vector<TRetired> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
}

std::vector<std::string> TFTP_Incremental::Publish(const std::string& host,
                                                   const std::string& folder,
                                                   std::vector<TRemoteEntry> entries,
                                                   const TNameFilter& filter) {
    // The journal is read outside the lock: the folder is ours until it is Ready.
    std::unordered_map<std::string, TJournalRow> rows;
    if (Journal)
        rows = Journal->Rows(folder);
    const std::vector<TJournalTemp>& recorded = filter.RecordedTemps;
    std::vector<TJournalTemp> gone;
    std::vector<std::string> orphans;
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        f.Temps.clear();
        std::unordered_map<std::string, const TJournalTemp*> ours;
        for (const TJournalTemp& t : recorded)
            ours.emplace(t.TempName, &t);
        std::unordered_set<std::string> listedTemps;
        for (TRemoteEntry& e : entries) {
            if (e.IsFile && SafeUpload) {
                std::string tag, part;
                int64_t size = 0, mtime = 0;
                if (ParseTempName(e.Name, tag, part)) {
                    // Only what the journal says is ours: another machine's run may be
                    // storing it right now.
                    const auto o = ours.find(e.Name);
                    if (o != ours.end()) {
                        listedTemps.insert(e.Name);
                        if (f.Names.count(o->second->Name) > 0)
                            f.Temps.push_back({e, false, false, *o->second});
                        else
                            orphans.push_back(e.Name);
                    }
                    continue;
                }
                if (ParseLegacyTempName(e.Name, size, mtime, part)) {
                    if (filter.LegacyParts.count(part) > 0)
                        f.Temps.push_back({e, true, false, std::nullopt});
                    continue;
                }
            }
            const auto n = f.Names.find(e.Name);
            if (n != f.Names.end())
                n->second = std::move(e);
        }
        // Rows of files the run does not have cost nothing but their room.
        f.Rows = std::move(rows);
        for (const TJournalTemp& t : recorded)
            if (listedTemps.count(t.TempName) == 0)
                gone.push_back(t);
        f.State = TFolderState::Ready;
    }
    cv_.notify_all();
    // Recorded temporary files that are no longer there: another run renamed or removed them.
    for (const TJournalTemp& t : gone)
        Journal->ForgetTemp(t.Folder, t.TempName);
    return orphans;
}

void TFTP_Incremental::ListingFailed(const std::string& host, const std::string& folder,
                                     const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        f.State = TFolderState::Failed;
        for (auto& [name, entry] : f.Names)
            entry.reset();
        Notice("Server folder \"" + folder + "\" on " + Quoted(host) +
               " could not be listed, so its files are all sent: " + Trim(reason));
    }
    cv_.notify_all();
}

void TFTP_Incremental::Abandon(const std::string& host, const std::string& folder) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        if (f.State == TFolderState::Listing)
            f.State = TFolderState::None;
    }
    cv_.notify_all();
}

TFTP_Incremental::TFolderState TFTP_Incremental::FolderState(const std::string& host,
                                                             const std::string& folder) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    return f == folders_.end() ? TFolderState::None : f->second.State;
}

std::optional<TRemoteEntry> TFTP_Incremental::Entry(const std::string& host,
                                                    const std::string& folder,
                                                    const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end() || f->second.State != TFolderState::Ready)
        return std::nullopt;
    const auto e = f->second.Names.find(name);
    if (e == f->second.Names.end())
        return std::nullopt;
    return e->second;
}

std::optional<TVerdict> TFTP_Incremental::Judge(const std::string& host, const std::string& folder,
                                                const std::string& name, const struct stat& local) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end())
        return std::nullopt;
    if (f->second.State == TFolderState::Failed)
        return TVerdict::Send;
    if (f->second.State != TFolderState::Ready)
        return std::nullopt;
    const TServer& s = servers_[host];
    const auto e = f->second.Names.find(name);
    const TRemoteEntry* entry = e == f->second.Names.end() || !e->second ? nullptr : &*e->second;
    // A file this program stored is judged by what it recorded; the server's times only
    // where it has no record.
    const auto row = f->second.Rows.find(name);
    const std::optional<int64_t> zone = s.ZoneImplausible ? std::nullopt : s.ListZone;
    if (row != f->second.Rows.end())
        return JudgeRow(entry, row->second, IdentityOf(local), zone);
    if (entry && !entry->Utc && s.ZoneImplausible &&
        entry->Precision != TRemoteEntry::TPrecision::None && entry->IsFile &&
        entry->Size == local.st_size && !entry->StoredThisRun)
        return TVerdict::Ask;
    return JudgeEntry(entry, local.st_size, local.st_mtim.tv_sec, zone, s.ClockOffset, s.Mfmt);
}

std::vector<TFTP_Incremental::TTempFile> TFTP_Incremental::TempsOf(const std::string& host,
                                                                   const std::string& folder,
                                                                   const std::string& name,
                                                                   const std::string& localPath) {
    std::lock_guard lock(mutex_);
    std::vector<TTempFile> out;
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end() || f->second.State != TFolderState::Ready)
        return out;
    const std::string legacyPart = LegacyTempNamePart(name);
    const auto copies = f->second.Copies.find(name);
    const bool alone = copies == f->second.Copies.end() || copies->second <= 1;
    for (const TTempFile& t : f->second.Temps) {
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

bool TFTP_Incremental::ClaimTemp(const std::string& folder, const std::string& tempName,
                                 const std::string& localPath) {
    std::lock_guard lock(mutex_);
    auto& owners = folders_[FolderKey(std::string(1, '\0'), folder)].TempOwners;
    const auto [it, added] = owners.try_emplace(tempName, localPath);
    return added || it->second == localPath;
}

std::string TFTP_Incremental::TempFor(const std::string& folder, const std::string& name,
                                      const std::string& localPath) {
    std::lock_guard lock(mutex_);
    // Kept apart from the listing's folders: a name handed out stays taken for the run.
    auto& owners = folders_[FolderKey(std::string(1, '\0'), folder)].TempOwners;
    std::string temp = TempName(name, localPath, Tag);
    // Two local paths whose hashes meet get different names all the same.
    for (int n = 1;; ++n) {
        const auto [it, added] = owners.try_emplace(temp, localPath);
        if (added || it->second == localPath)
            return temp;
        temp = TempName(name, localPath + '\0' + std::to_string(n), Tag);
    }
}

void TFTP_Incremental::Stored(const std::string& host, const std::string& folder,
                              const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end() || f->second.State != TFolderState::Ready)
        return;
    std::optional<TRemoteEntry>& e = f->second.Names[name];
    if (!e)
        e.emplace();
    e->Name = name;
    e->IsFile = true;
    e->StoredThisRun = true;
}

void TFTP_Incremental::SetSizeRefused(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.SizeRefused)
        return;
    s.SizeRefused = true;
    Notice("Server " + Quoted(host) +
           " has no SIZE: interrupted files are sent again from their start, and the size of a "
           "stored file is not checked before it is published.");
}

void TFTP_Incremental::NoRenameOver(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.NoRenameOver)
        return;
    s.NoRenameOver = true;
    Notice("Server " + Quoted(host) +
           " refuses to rename a file over an existing one: the old copy of each file is "
           "deleted first, so for a moment the file is missing under its name.");
}

TFTP_Incremental::TServer TFTP_Incremental::Server(const std::string& host) {
    std::lock_guard lock(mutex_);
    return servers_[host];
}

void TFTP_Incremental::LoadFacts(TServer& s) {
    if (!factsLoaded_) {
        factsLoaded_ = true;
        if (Journal)
            facts_ = Journal->Facts();
    }
    // What earlier runs learnt: a run that stores nothing compares with them too.
    if (!s.ListZone && facts_.ListZone)
        s.ListZone = facts_.ListZone;
    // Measured again after this run's first store; until then the last run's value holds.
    if (facts_.ClockOffset && !s.ClockClaimed)
        s.ClockOffset = *facts_.ClockOffset;
}

TFTP_Incremental::TServer TFTP_Incremental::EnsureFeatures(const std::string& host,
                                                           session::Session& client) {
    {
        std::lock_guard lock(mutex_);
        TServer& s = servers_[host];
        if (s.FeaturesKnown)
            return s;
    }
    bool mlsd = false, mfmt = false;
    for (const std::string& f : client.Features()) {
        const std::string name = LowerAscii(f.substr(0, f.find(' ')));
        mlsd = mlsd || name == "mlst" || name == "mlsd";
        mfmt = mfmt || name == "mfmt";
    }
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (!s.FeaturesKnown) {
        s.FeaturesKnown = true;
        s.Mlsd = mlsd;
        s.Mfmt = mfmt;
        LoadFacts(s);
        Notice("Server " + Quoted(host) + ": " +
               (mlsd ? "folders are listed with MLSD" : "no MLSD, folders are listed with LIST") +
               "; " +
               (mfmt ? "modification times are set with MFMT."
                     : "no MFMT, so a file counts as unchanged when the server's copy has the "
                       "same size and is not older than the local file."));
    }
    return s;
}

void TFTP_Incremental::SetListZone(const std::string& host, int64_t offset,
                                   const std::string& fromFile) {
    {
        std::lock_guard lock(mutex_);
        TServer& s = servers_[host];
        if (s.ListZone || s.ZoneImplausible)
            return;
        s.ListZone = offset;
        Notice("Server " + Quoted(host) + ": its LIST shows times at " + ZoneText(offset) +
               " (learnt from the MDTM of \"" + fromFile + "\").");
    }
    if (Journal)
        Journal->SetListZone(offset);
}

void TFTP_Incremental::SetZoneImplausible(const std::string& host, const std::string& fromFile) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.ListZone || s.ZoneImplausible)
        return;
    s.ZoneImplausible = true;
    Notice("Server " + Quoted(host) + ": the LIST time of \"" + fromFile +
           "\" is no time zone away from its MDTM, so MDTM settles each file whose size is "
           "unchanged.");
}

void TFTP_Incremental::SetMdtmRefused(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.MdtmRefused)
        return;
    s.MdtmRefused = true;
    Notice("Server " + Quoted(host) +
           ": no MDTM, so files whose listed time cannot settle the question are sent.");
}

bool TFTP_Incremental::ClaimClockProbe(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.ClockClaimed || s.MdtmRefused)
        return false;
    s.ClockClaimed = true;
    return true;
}

void TFTP_Incremental::SetClockOffset(const std::string& host, int64_t offset) {
    {
        std::lock_guard lock(mutex_);
        TServer& s = servers_[host];
        const int64_t a = offset < 0 ? -offset : offset;
        s.ClockOffset = a <= kClockSlack ? 0 : offset;
        if (s.ClockOffset == 0)
            Notice("Server " + Quoted(host) + ": its clock agrees with ours.");
        else
            Notice("Server " + Quoted(host) + ": its clock is " + std::to_string(a) + " seconds " +
                   (offset > 0 ? "ahead of" : "behind") + " ours; comparisons allow for it.");
        offset = s.ClockOffset;
    }
    if (Journal)
        Journal->SetClockOffset(offset);
}

namespace incremental {

int64_t NowUtc() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The server refused a command but the connection holds: anything else is the caller's.
void RefusedOnly(const session::Error& e, const session::Session& client) {
    if (e.Code == 0 || !client.Connected())
        throw;
}

bool NotImplemented(const session::Error& e) {
    return e.Code == 500 || e.Code == 502;
}

void DeleteIfThere(const std::string& name, session::Session& client) {
    try {
        client.Delete(name);
    } catch (const session::Error& e) {
        RefusedOnly(e, client);
    }
}

void ListFolder(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                session::Session& client) {
    incr.FreeRetired();
    const TFTP_Incremental::TServer server = incr.EnsureFeatures(host, client);
    // Read as it arrives, keeping only what the run's files need: a folder of a million
    // entries costs the few the run has there.
    const TFTP_Incremental::TNameFilter filter = incr.Filter(host, folder);
    std::vector<TRemoteEntry> entries, batch;
    // In batches, so the run's other threads do not wait for the folder's names per entry.
    constexpr size_t kBatch = 1024;
    TListingReader reader(server.Mlsd, NowUtc(), [&](TRemoteEntry&& e) {
        batch.push_back(std::move(e));
        if (batch.size() >= kBatch)
            filter.KeepWanted(batch, entries);
    });
    try {
        // "-a": some servers (vsftpd) hide dot files otherwise.
        client.ListTo(server.Mlsd ? "MLSD" : "LIST", server.Mlsd ? "" : "-a",
                      [&](std::string_view chunk) { return reader.Feed(chunk); });
    } catch (const session::ListingCut&) {
        incr.ListingFailed(host, folder, reader.Exceeded());
        return;
    } catch (const session::Error& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        incr.ListingFailed(host, folder, e.what());
        return;
    }
    if (!reader.Finish()) {
        incr.ListingFailed(host, folder, reader.Exceeded());
        return;
    }
    filter.KeepWanted(batch, entries);
    if (!server.Mlsd && !server.ListZone && !server.ZoneImplausible && !server.MdtmRefused) {
        // One file with a clock time tells the zone of every LIST time of this server.
        for (TRemoteEntry& e : entries) {
            if (!e.IsFile || e.Precision != TRemoteEntry::TPrecision::Minute)
                continue;
            try {
                const int64_t utc = client.ModificationTime(e.Name);
                if (PlausibleZone(e.Time, utc))
                    incr.SetListZone(host, ListZoneOffset(e.Time, utc), e.Name);
                else
                    incr.SetZoneImplausible(host, e.Name);
                // Its exact time is known now: no second MDTM for it.
                e.Time = utc;
                e.Precision = TRemoteEntry::TPrecision::Second;
                e.Utc = true;
            } catch (const session::Error& err) {
                if (err.Code == 0 || !client.Connected())
                    throw;
                if (err.Code == 500 || err.Code == 502)
                    incr.SetMdtmRefused(host);
            }
            break;
        }
    }
    for (const std::string& orphan : incr.Publish(host, folder, std::move(entries), filter)) {
        // Ours, for a file that is gone from the run: nothing will ever resume it.
        DeleteIfThere(orphan, client);
        incr.Journal->ForgetTemp(folder, orphan);
    }
}

TVerdict AskServer(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                   const std::string& name, session::Session& client, int64_t localSize,
                   int64_t localMtime) {
    const TFTP_Incremental::TServer server = incr.Server(host);
    if (server.MdtmRefused)
        return TVerdict::Send;
    std::optional<TRemoteEntry> entry = incr.Entry(host, folder, name);
    if (!entry)
        return TVerdict::Send;
    int64_t utc = 0;
    try {
        utc = client.ModificationTime(name);
    } catch (const session::Error& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        if (e.Code == 500 || e.Code == 502)
            incr.SetMdtmRefused(host);
        return TVerdict::Send;
    }
    if (!entry->Utc && entry->Precision == TRemoteEntry::TPrecision::Minute && !server.ListZone) {
        if (PlausibleZone(entry->Time, utc))
            incr.SetListZone(host, ListZoneOffset(entry->Time, utc), name);
        else
            incr.SetZoneImplausible(host, name);
    }
    entry->Time = utc;
    entry->Precision = TRemoteEntry::TPrecision::Second;
    entry->Utc = true;
    const TFTP_Incremental::TServer now = incr.Server(host);
    return JudgeEntry(&*entry, localSize, localMtime, std::nullopt, now.ClockOffset, now.Mfmt);
}

std::optional<int64_t> AfterStore(TFTP_Incremental& incr, const std::string& host,
                                  const std::string& name, session::Session& client,
                                  int64_t localMtime, int64_t storeEndLocal) {
    std::optional<int64_t> serverTime;
    if (incr.ClaimClockProbe(host)) {
        try {
            const int64_t t = client.ModificationTime(name);
            incr.SetClockOffset(host, t - storeEndLocal);
            serverTime = t;
        } catch (const session::Error& e) {
            // The file is stored: a refused extra command costs it nothing.
            RefusedOnly(e, client);
            if (NotImplemented(e))
                incr.SetMdtmRefused(host);
        }
    }
    const TFTP_Incremental::TServer server = incr.Server(host);
    if (server.Mfmt) {
        try {
            client.SetModificationTime(name, localMtime);
            serverTime = localMtime;
        } catch (const session::Error& e) {
            RefusedOnly(e, client);
        }
        return serverTime;
    }
    // Without MFMT the copy carries the server's own time: the journal keeps it, so that a
    // copy of the same size another client leaves later is not taken for this one.
    if (!serverTime && incr.Journal && !server.MdtmRefused) {
        try {
            serverTime = client.ModificationTime(name);
        } catch (const session::Error& e) {
            RefusedOnly(e, client);
            if (NotImplemented(e))
                incr.SetMdtmRefused(host);
        }
    }
    return serverTime;
}

}  // namespace incremental
