#include "engine/FTP_FolderListings.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/HvCommon.h"
#include "session/Session.h"

namespace {

// Every time zone lies between UTC-12 and UTC+14.
constexpr int64_t kZoneEast = 14 * 3600;

std::string Quoted(const std::string& host) {
    return "\"" + host + "\"";
}

}  // namespace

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

TFTP_FolderListings::TFTP_FolderListings(std::shared_ptr<TFTP_Servers> servers)
    : servers_(std::move(servers)) {}

void TFTP_FolderListings::AddReader(const std::shared_ptr<TReader>& reader) {
    std::lock_guard lock(mutex_);
    readers_.push_back(reader);
}

void TFTP_FolderListings::NoticeLocked(std::string line) {
    notices_.push_back(std::move(line));
}

void TFTP_FolderListings::Notice(std::string line) {
    std::lock_guard lock(mutex_);
    NoticeLocked(std::move(line));
}

std::vector<std::string> TFTP_FolderListings::TakeNotices() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(notices_.begin()),
                                 std::make_move_iterator(notices_.end()));
    notices_.clear();
    return out;
}

TFTP_FolderListings::TEnter TFTP_FolderListings::EnterFolder(const std::string& host,
                                                             const std::string& folder,
                                                             const std::atomic<bool>& stopped) {
    std::unique_lock lock(mutex_);
    TFolder& f = folders_.Of(host, folder);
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

void TFTP_FolderListings::Expect(const std::string& host, const std::string& folder,
                                 const std::string& name) {
    std::lock_guard lock(mutex_);
    TFolder& f = folders_.Of(host, folder);
    ++f.Pending;
    f.Names.try_emplace(name);
}

TFTP_FolderListings::TNameFilter TFTP_FolderListings::Filter(const std::string& host,
                                                             const std::string& folder) {
    TNameFilter filter;
    filter.Owner = this;
    std::vector<std::shared_ptr<TReader>> readers;
    {
        std::lock_guard lock(mutex_);
        // Folders are nodes of their map: the pointer holds while the map grows.
        filter.Folder = &folders_.Of(host, folder);
        for (const std::weak_ptr<TReader>& r : readers_)
            if (std::shared_ptr<TReader> reader = r.lock())
                readers.push_back(std::move(reader));
    }
    for (const std::shared_ptr<TReader>& reader : readers)
        if (std::unique_ptr<TFolderShare> share = reader->Share(host, folder))
            filter.Shares.push_back(std::move(share));
    return filter;
}

void TFTP_FolderListings::ExpectedOf(const TFolder* f, std::vector<TRemoteEntry>& batch,
                                     std::vector<char>& wanted) {
    std::lock_guard lock(mutex_);
    wanted.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i)
        wanted[i] = f->Names.count(batch[i].Name) > 0 ? 1 : 0;
}

void TFTP_FolderListings::TNameFilter::KeepWanted(std::vector<TRemoteEntry>& batch,
                                                  std::vector<TRemoteEntry>& kept) const {
    std::vector<char> wanted;
    Owner->ExpectedOf(static_cast<const TFolder*>(Folder), batch, wanted);
    for (size_t i = 0; i < batch.size(); ++i) {
        bool keep = wanted[i] != 0;
        for (size_t p = 0; !keep && p < Shares.size(); ++p)
            keep = Shares[p]->Keeps(batch[i].Name);
        if (keep)
            kept.push_back(std::move(batch[i]));
    }
    batch.clear();
}

void TFTP_FolderListings::TNameFilter::Published(session::Session& client) {
    for (const std::unique_ptr<TFolderShare>& share : Shares)
        share->Published(client);
}

void TFTP_FolderListings::Finished(const std::string& host, const std::string& folder) {
    std::vector<std::shared_ptr<TReader>> readers;
    {
        std::lock_guard lock(mutex_);
        TFolder& d = folders_.Of(host, folder);
        if (--d.Pending > 0)
            return;
        // Nothing of the run needs this folder any more; a worker that still holds it (a file
        // given up while another of its name was stored) finds it listed and empty, and sends.
        // The next lister frees it, off the thread that dispatches.
        retired_.push_back(std::exchange(d.Names, {}));
        for (const std::weak_ptr<TReader>& r : readers_)
            if (std::shared_ptr<TReader> reader = r.lock())
                readers.push_back(std::move(reader));
    }
    for (const std::shared_ptr<TReader>& reader : readers)
        reader->Retire(host, folder);
}

void TFTP_FolderListings::FreeRetired() {
    std::vector<std::unordered_map<std::string, std::optional<TRemoteEntry>>> retired;
    std::vector<std::shared_ptr<TReader>> readers;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
        for (const std::weak_ptr<TReader>& r : readers_)
            if (std::shared_ptr<TReader> reader = r.lock())
                readers.push_back(std::move(reader));
    }
    for (const std::shared_ptr<TReader>& reader : readers)
        reader->FreeRetired();
}

void TFTP_FolderListings::Publish(const std::string& host, const std::string& folder,
                                  std::vector<TRemoteEntry> entries, TNameFilter& filter) {
    // The shares are the lister's own until the folder is Ready: no lock for them.
    std::vector<char> taken(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t p = 0; !taken[i] && entries[i].IsFile && p < filter.Shares.size(); ++p)
            taken[i] = filter.Shares[p]->Take(entries[i]) ? 1 : 0;
    for (const std::unique_ptr<TFolderShare>& share : filter.Shares)
        share->Publish();
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_.Of(host, folder);
        for (size_t i = 0; i < entries.size(); ++i) {
            if (taken[i])
                continue;
            const auto n = f.Names.find(entries[i].Name);
            if (n != f.Names.end())
                n->second = std::move(entries[i]);
        }
        f.State = TFolderState::Ready;
    }
    cv_.notify_all();
}

void TFTP_FolderListings::ListingFailed(const std::string& host, const std::string& folder,
                                        const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_.Of(host, folder);
        f.State = TFolderState::Failed;
        for (auto& [name, entry] : f.Names)
            entry.reset();
        NoticeLocked("Server folder \"" + folder + "\" on " + Quoted(host) +
                     " could not be listed, so its files are all sent: " + Trim(reason));
    }
    cv_.notify_all();
}

void TFTP_FolderListings::Abandon(const std::string& host, const std::string& folder) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_.Of(host, folder);
        if (f.State == TFolderState::Listing)
            f.State = TFolderState::None;
    }
    cv_.notify_all();
}

TFTP_FolderListings::TFolderState TFTP_FolderListings::FolderState(const std::string& host,
                                                                   const std::string& folder) {
    std::lock_guard lock(mutex_);
    TFolder* f = folders_.Find(host, folder);
    return !f ? TFolderState::None : f->State;
}

std::optional<TRemoteEntry> TFTP_FolderListings::Entry(const std::string& host,
                                                       const std::string& folder,
                                                       const std::string& name) {
    std::lock_guard lock(mutex_);
    TFolder* f = folders_.Find(host, folder);
    if (!f || f->State != TFolderState::Ready)
        return std::nullopt;
    const auto e = f->Names.find(name);
    if (e == f->Names.end())
        return std::nullopt;
    return e->second;
}

TFTP_FolderListings::TLook TFTP_FolderListings::Look(const std::string& host,
                                                     const std::string& folder,
                                                     const std::string& name) {
    TLook look;
    std::lock_guard lock(mutex_);
    TFolder* f = folders_.Find(host, folder);
    if (!f)
        return look;
    look.State = f->State;
    if (look.State != TFolderState::Ready)
        return look;
    look.Server = servers_->Of(host)->Listing();
    const auto e = f->Names.find(name);
    if (e != f->Names.end())
        look.Entry = e->second;
    return look;
}

void TFTP_FolderListings::Stored(const std::string& host, const std::string& folder,
                                 const std::string& name) {
    std::lock_guard lock(mutex_);
    TFolder* f = folders_.Find(host, folder);
    if (!f || f->State != TFolderState::Ready)
        return;
    std::optional<TRemoteEntry>& e = f->Names[name];
    if (!e)
        e.emplace();
    e->Name = name;
    e->IsFile = true;
    e->StoredThisRun = true;
}

TFTP_FolderListings::TServer TFTP_FolderListings::Server(const std::string& host) {
    return servers_->Of(host)->Listing();
}

const TServerFacts& TFTP_FolderListings::FactsLocked() {
    if (!factsLoaded_) {
        factsLoaded_ = true;
        if (Journal)
            facts_ = Journal->Facts();
    }
    return facts_;
}

TServerFacts TFTP_FolderListings::Facts() {
    std::lock_guard lock(mutex_);
    return FactsLocked();
}

TFTP_FolderListings::TServer TFTP_FolderListings::EnsureFeatures(const std::string& host,
                                                                 session::Session& client) {
    const std::shared_ptr<TFTP_Server> server = servers_->Of(host);
    if (const TServer s = server->Listing(); s.FeaturesKnown)
        return s;
    bool mlsd = false, mfmt = false;
    for (const std::string& f : client.Features()) {
        const std::string name = LowerAscii(f.substr(0, f.find(' ')));
        mlsd = mlsd || name == "mlst" || name == "mlsd";
        mfmt = mfmt || name == "mfmt";
    }
    std::lock_guard lock(mutex_);
    // What earlier runs learnt: a run that stores nothing compares with it too.
    if (server->SetFeatures(mlsd, mfmt, FactsLocked().ListZone)) {
        // SFTP lists with times in UTC and sets them: no zone to learn, nothing to choose.
        if (client.Kind() == session::Protocol::Sftp)
            NoticeLocked("Server " + Quoted(host) +
                         ": SFTP lists folders with their times in UTC and sets modification "
                         "times.");
        else
            NoticeLocked(
                "Server " + Quoted(host) + ": " +
                (mlsd ? "folders are listed with MLSD" : "no MLSD, folders are listed with LIST") +
                "; " +
                (mfmt ? "modification times are set with MFMT."
                      : "no MFMT, so a file counts as unchanged when the server's copy has the "
                        "same size and is not older than the local file."));
    }
    return server->Listing();
}

void TFTP_FolderListings::SetListZone(const std::string& host, int64_t offset,
                                      const std::string& fromFile) {
    {
        std::lock_guard lock(mutex_);
        if (!servers_->Of(host)->SetListZone(offset))
            return;
        NoticeLocked("Server " + Quoted(host) + ": its LIST shows times at " + ZoneText(offset) +
                     " (learnt from the MDTM of \"" + fromFile + "\").");
    }
    if (Journal)
        Journal->SetListZone(offset);
}

void TFTP_FolderListings::SetZoneImplausible(const std::string& host, const std::string& fromFile) {
    std::lock_guard lock(mutex_);
    if (!servers_->Of(host)->SetZoneImplausible())
        return;
    NoticeLocked("Server " + Quoted(host) + ": the LIST time of \"" + fromFile +
                 "\" is no time zone away from its MDTM, so MDTM settles each file whose size "
                 "is unchanged.");
}

void TFTP_FolderListings::SetMdtmRefused(const std::string& host) {
    std::lock_guard lock(mutex_);
    if (!servers_->Of(host)->SetMdtmRefused())
        return;
    NoticeLocked("Server " + Quoted(host) +
                 ": no MDTM, so files whose listed time cannot settle the question are sent.");
}

namespace listings {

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

void ListFolder(TFTP_FolderListings& listings, const std::string& host, const std::string& folder,
                session::Session& client) {
    listings.FreeRetired();
    const TFTP_FolderListings::TServer server = listings.EnsureFeatures(host, client);
    // Read as it arrives, keeping only what the run's files need: a folder of a million
    // entries costs the few the run has there.
    TFTP_FolderListings::TNameFilter filter = listings.Filter(host, folder);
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
        listings.ListingFailed(host, folder, reader.Exceeded());
        return;
    } catch (const session::Error& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        listings.ListingFailed(host, folder, e.what());
        return;
    }
    if (!reader.Finish()) {
        listings.ListingFailed(host, folder, reader.Exceeded());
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
                    listings.SetListZone(host, ListZoneOffset(e.Time, utc), e.Name);
                else
                    listings.SetZoneImplausible(host, e.Name);
                // Its exact time is known now: no second MDTM for it.
                e.Time = utc;
                e.Precision = TRemoteEntry::TPrecision::Second;
                e.Utc = true;
            } catch (const session::Error& err) {
                if (err.Code == 0 || !client.Connected())
                    throw;
                if (err.Code == 500 || err.Code == 502)
                    listings.SetMdtmRefused(host);
            }
            break;
        }
    }
    listings.Publish(host, folder, std::move(entries), filter);
    filter.Published(client);
}

}  // namespace listings
