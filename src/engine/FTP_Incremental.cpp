#include "engine/FTP_Incremental.h"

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

TFTP_Incremental::TFTP_Incremental(std::shared_ptr<TFTP_FolderListings> listings)
    : Listings(std::move(listings)) {}

// The host is used exactly as spelled, so callers must pass the same text each time to reach the
// same folder.
std::string TFTP_Incremental::FolderKey(const std::string& host, const std::string& folder) {
    return host + '\0' + folder;
}

// The journal's rows of one folder, read while the folder is listed.
class TFTP_Incremental::TRowsShare : public TFTP_FolderListings::TFolderShare {
public:
    TRowsShare(TFTP_Incremental& owner, std::string host, std::string folder)
        : owner_(owner), host_(std::move(host)), folder_(std::move(folder)) {}
    bool Keeps(const std::string&) const override { return false; }
    bool Take(const TRemoteEntry&) override { return false; }
    void Publish() override {
        // Read outside the lock: the folder is the lister's until it is Ready.
        TRows rows = owner_.Journal->Rows(folder_);
        std::lock_guard lock(owner_.mutex_);
        // Rows of files the run does not have cost nothing but their room.
        owner_.rows_[FolderKey(host_, folder_)] = std::move(rows);
    }
    void Published(session::Session&) override {}

private:
    TFTP_Incremental& owner_;
    std::string host_, folder_;
};

std::unique_ptr<TFTP_FolderListings::TFolderShare> TFTP_Incremental::Share(
    const std::string& host, const std::string& folder) {
    if (!Journal)
        return nullptr;
    return std::make_unique<TRowsShare>(*this, host, folder);
}

void TFTP_Incremental::Retire(const std::string& host, const std::string& folder) {
    std::lock_guard lock(mutex_);
    const auto r = rows_.find(FolderKey(host, folder));
    if (r != rows_.end())
        retired_.push_back(std::exchange(r->second, {}));
}

void TFTP_Incremental::FreeRetired() {
    std::vector<TRows> retired;
    {
        std::lock_guard lock(mutex_);
        retired.swap(retired_);
    }
}

std::optional<TVerdict> TFTP_Incremental::Judge(const std::string& host, const std::string& folder,
                                                const std::string& name, const struct stat& local) {
    const TFTP_FolderListings::TLook look = Listings->Look(host, folder, name);
    if (look.State == TFTP_FolderListings::TFolderState::Failed)
        return TVerdict::Send;
    if (look.State != TFTP_FolderListings::TFolderState::Ready)
        return std::nullopt;
    const TFTP_FolderListings::TServer& s = look.Server;
    const TRemoteEntry* entry = look.Entry ? &*look.Entry : nullptr;
    const std::optional<int64_t> zone = s.ZoneImplausible ? std::nullopt : s.ListZone;
    {
        // A file this program stored is judged by what it recorded; the server's times only
        // where it has no record.
        std::lock_guard lock(mutex_);
        const auto f = rows_.find(FolderKey(host, folder));
        if (f != rows_.end()) {
            const auto row = f->second.find(name);
            if (row != f->second.end())
                return JudgeRow(entry, row->second, IdentityOf(local), zone);
        }
    }
    if (entry && !entry->Utc && s.ZoneImplausible &&
        entry->Precision != TRemoteEntry::TPrecision::None && entry->IsFile &&
        entry->Size == local.st_size && !entry->StoredThisRun)
        return TVerdict::Ask;
    return JudgeEntry(entry, local.st_size, local.st_mtim.tv_sec, zone, ClockOffset(host), s.Mfmt);
}

int64_t TFTP_Incremental::ClockOffset(const std::string& host) {
    if (const std::optional<int64_t> offset = Listings->Servers().Of(host)->ClockOffset())
        return *offset;
    // Measured again after this run's first store; until then the last run's value holds.
    return Listings->Facts().ClockOffset.value_or(0);
}

bool TFTP_Incremental::ClaimClockProbe(const std::string& host) {
    return Listings->Servers().Of(host)->ClaimClockProbe();
}

void TFTP_Incremental::SetClockOffset(const std::string& host, int64_t offset) {
    const int64_t a = offset < 0 ? -offset : offset;
    const int64_t kept = a <= kClockSlack ? 0 : offset;
    Listings->Servers().Of(host)->SetClockOffset(kept);
    if (kept == 0)
        Listings->Notice("Server " + Quoted(host) + ": its clock agrees with ours.");
    else
        Listings->Notice("Server " + Quoted(host) + ": its clock is " + std::to_string(a) +
                         " seconds " + (offset > 0 ? "ahead of" : "behind") +
                         " ours; comparisons allow for it.");
    if (Journal)
        Journal->SetClockOffset(kept);
}

namespace incremental {

TVerdict AskServer(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                   const std::string& name, session::Session& client, int64_t localSize,
                   int64_t localMtime) {
    const TFTP_FolderListings::TServer server = incr.Listings->Server(host);
    if (server.MdtmRefused)
        return TVerdict::Send;
    std::optional<TRemoteEntry> entry = incr.Listings->Entry(host, folder, name);
    if (!entry)
        return TVerdict::Send;
    int64_t utc = 0;
    try {
        utc = client.ModificationTime(name);
    } catch (const session::Error& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        if (e.Code == 500 || e.Code == 502)
            incr.Listings->SetMdtmRefused(host);
        return TVerdict::Send;
    }
    if (!entry->Utc && entry->Precision == TRemoteEntry::TPrecision::Minute && !server.ListZone) {
        if (PlausibleZone(entry->Time, utc))
            incr.Listings->SetListZone(host, ListZoneOffset(entry->Time, utc), name);
        else
            incr.Listings->SetZoneImplausible(host, name);
    }
    entry->Time = utc;
    entry->Precision = TRemoteEntry::TPrecision::Second;
    entry->Utc = true;
    const TFTP_FolderListings::TServer now = incr.Listings->Server(host);
    return JudgeEntry(&*entry, localSize, localMtime, std::nullopt, incr.ClockOffset(host),
                      now.Mfmt);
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
            listings::RefusedOnly(e, client);
            if (listings::NotImplemented(e))
                incr.Listings->SetMdtmRefused(host);
        }
    }
    const TFTP_FolderListings::TServer server = incr.Listings->Server(host);
    if (server.Mfmt) {
        try {
            client.SetModificationTime(name, localMtime);
            serverTime = localMtime;
        } catch (const session::Error& e) {
            listings::RefusedOnly(e, client);
        }
        return serverTime;
    }
    // Without MFMT the copy carries the server's own time: the journal keeps it, so that a
    // copy of the same size another client leaves later is not taken for this one.
    if (!serverTime && incr.Journal && !server.MdtmRefused) {
        try {
            serverTime = client.ModificationTime(name);
        } catch (const session::Error& e) {
            listings::RefusedOnly(e, client);
            if (listings::NotImplemented(e))
                incr.Listings->SetMdtmRefused(host);
        }
    }
    return serverTime;
}

}  // namespace incremental
