/*
 * Decides which files need sending by comparing them with a listing of their server folder, and
 * stores them so that a broken transfer can resume. A worker that gets Claimed from EnterFolder
 * runs ListFolder while the others wait for the result. Judge then answers from the listing, and
 * AskServer settles its Ask answers with one MDTM. SafeStore uploads under a temporary name and
 * renames, after which AfterStore measures the server's clock and sets the file's time. What is
 * learnt about folders and servers is shared under mutex_, which is not held during calls to the
 * server.
 */
#include "FTP_Incremental.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "FtpClient.h"
#include "HvCommon.h"

namespace {

// Every time zone lies between UTC-12 and UTC+14.
constexpr int64_t kZoneWest = 12 * 3600;
constexpr int64_t kZoneEast = 14 * 3600;
// Clocks within this many seconds of ours count as agreeing: the server stamps the file when
// its last byte arrives, we read our clock after its reply.
constexpr int64_t kClockSlack = 1;

std::string Quoted(const std::string& host) {
    return "\"" + host + "\"";
}

}  // namespace

// Turns the listed time into the range lo to hi of UTC times it can stand for, then compares that
// range with the local time. A missing entry, an unknown or different size, or a file already
// stored in this run is sent without looking at times.
TVerdict JudgeEntry(const TRemoteEntry* entry, int64_t localSize, int64_t localMtime,
                    std::optional<int64_t> tzOffset, int64_t clockOffset) {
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
            // A listed 12:30 can mean anything from 12:30:00 to 12:30:59.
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
            // Local time is UTC plus the zone's offset. With the zone unknown, the true time is at
            // most 14 hours before the listed one and at most 12 hours after it.
            lo -= kZoneEast;
            hi += kZoneWest;
        }
    }
    // An exact match counts before any clock correction, because a time set with MFMT is a copy of
    // the local one and does not come from the server's clock.
    if (lo == hi && lo == localMtime)
        return TVerdict::Unchanged;
    if (lo <= localMtime && localMtime <= hi)
        return TVerdict::Ask;
    // The server's stamp is brought to our clock first. With a server 60 s ahead, a copy stamped
    // 1050 was stored at 990, so a local file of 1000 is newer and is sent.
    if (lo - clockOffset >= localMtime)
        return TVerdict::Unchanged;
    if (hi - clockOffset < localMtime)
        return TVerdict::Send;
    // Reached when the correction moves the range across the local time: 1010 to 1069 with an
    // offset of 30 becomes 980 to 1039 around 1000. An exact time has no width and cannot get
    // here.
    return TVerdict::Ask;
}

int64_t ListZoneOffset(int64_t listedWall, int64_t mdtmUtc) {
    // Zones are taken as multiples of 15 minutes, and rounding absorbs the seconds LIST leaves
    // out. Listed 14:30 against 12:30:45 UTC differs by 7155 s, or 7.95 quarters, which rounds to
    // 8 and gives 7200 s.
    const double quarters = static_cast<double>(listedWall - mdtmUtc) / 900.0;
    return static_cast<int64_t>(std::llround(quarters)) * 900;
}

std::string ZoneText(int64_t offsetSeconds) {
    if (offsetSeconds == 0)
        return "UTC";
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600
    // gives "UTC-03:30".
    const int64_t a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char buf[32];
    std::snprintf(buf, sizeof buf, "UTC%c%02d:%02d", offsetSeconds < 0 ? '-' : '+',
                  static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
    return buf;
}

namespace {
constexpr char kTempPrefix[] = ".skyhaul.";
constexpr size_t kMaxName = 255;

// The 32-bit FNV-1a hash. Its value becomes part of names left on the server, so a changed hash
// would no longer find the temporary files of long names from earlier runs.
uint32_t Fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Allows a leading minus because a modification time before 1970 is negative.
bool ParseSigned(std::string_view text, int64_t& value) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    if (!ParseDecimal(text, value))
        return false;
    if (negative)
        value = -value;
    return true;
}
}  // namespace

std::string TempNamePart(const std::string& name) {
    // Room for the prefix, two numbers of up to 20 characters and their dots.
    const size_t room = kMaxName - (sizeof kTempPrefix - 1) - 2 * 20 - 2;
    // room is 255 - 9 - 40 - 2 = 204 bytes; names up to that length are used unchanged.
    if (name.size() <= room)
        return name;
    char hash[16];
    std::snprintf(hash, sizeof hash, "~%08x", Fnv1a(name));
    // The hash text has 9 characters, which leaves 195 bytes of the name. It tells apart long
    // names that begin alike.
    size_t keep = room - std::strlen(hash);
    // Never cut a UTF-8 character in two.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return name.substr(0, keep) + hash;
}

// Size 5000 and time 1700000000 give ".skyhaul.5000.1700000000.a.txt" for "a.txt". ParseTempName
// reads this same layout, so the two must change together.
std::string TempName(const std::string& name, int64_t size, int64_t mtime) {
    return kTempPrefix + std::to_string(size) + "." + std::to_string(mtime) + "." +
           TempNamePart(name);
}

// Splits at the first two dots after the prefix, so the name part may contain dots of its own. On
// false, size and mtime may already have been overwritten.
bool ParseTempName(const std::string& tempName, int64_t& size, int64_t& mtime,
                   std::string& namePart) {
    const std::string_view prefix(kTempPrefix);
    std::string_view t(tempName);
    if (!t.starts_with(prefix))
        return false;
    t.remove_prefix(prefix.size());
    const size_t d1 = t.find('.');
    if (d1 == std::string_view::npos || !ParseSigned(t.substr(0, d1), size) || size < 0)
        return false;
    t.remove_prefix(d1 + 1);
    const size_t d2 = t.find('.');
    if (d2 == std::string_view::npos || !ParseSigned(t.substr(0, d2), mtime))
        return false;
    namePart = std::string(t.substr(d2 + 1));
    return !namePart.empty();
}

// The host is used exactly as spelled, so callers must pass the same text each time to reach the
// same folder.
std::string TFTP_Incremental::FolderKey(const std::string& host, const std::string& folder) {
    return host + '\0' + folder;
}

// Takes no lock; its callers hold mutex_.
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
    // f is kept across the waits below while other threads may add folders, so folders_ must be a
    // container whose references survive insertion.
    TFolder& f = folders_[FolderKey(host, folder)];
    for (;;) {
        switch (f.State) {
            case TFolderState::None:
                // The claim is made under the lock, so one worker gets it. That worker must end it
                // with Publish, ListingFailed or Abandon, or the others wait until a stop.
                f.State = TFolderState::Listing;
                return TEnter::Claimed;
            case TFolderState::Ready:
                return TEnter::Ready;
            case TFolderState::Failed:
                return TEnter::Failed;
            case TFolderState::Listing:
                break;
        }
        // Tested only while a listing is under way; a finished folder is reported even after a
        // stop.
        if (stopped)
            return TEnter::Stopped;
        // The lister's own waits are bounded by the time-out; a stop is seen within 100 ms.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void TFTP_Incremental::Publish(const std::string& host, const std::string& folder,
                               std::vector<TRemoteEntry> entries) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        f.Entries.clear();
        f.Temps.clear();
        f.Entries.reserve(entries.size());
        for (TRemoteEntry& e : entries) {
            // Copied because e is moved into the map below while the name is still needed as the
            // key.
            std::string name = e.Name;
            int64_t size = 0, mtime = 0;
            std::string part;
            // Temporary files are grouped by the name part they carry, which is what TempsOf looks
            // up. They stay in Entries too, where their sizes are found.
            if (e.IsFile && ParseTempName(name, size, mtime, part))
                f.Temps[part].push_back(name);
            f.Entries.insert_or_assign(std::move(name), std::move(e));
        }
        f.State = TFolderState::Ready;
    }
    cv_.notify_all();
}

void TFTP_Incremental::ListingFailed(const std::string& host, const std::string& folder,
                                     const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        // EnterFolder does not offer a failed folder again, and Judge answers Send for its files.
        f.State = TFolderState::Failed;
        f.Entries.clear();
        Notice("Server folder \"" + folder + "\" on " + Quoted(host) +
               " could not be listed, so its files are all sent: " + Trim(reason));
    }
    cv_.notify_all();
}

void TFTP_Incremental::Abandon(const std::string& host, const std::string& folder) {
    {
        std::lock_guard lock(mutex_);
        TFolder& f = folders_[FolderKey(host, folder)];
        // Gives back an unfinished claim, so a waiting worker can take it over. A folder that is
        // already Ready or Failed keeps its result.
        if (f.State == TFolderState::Listing)
            f.State = TFolderState::None;
    }
    cv_.notify_all();
}

TFTP_Incremental::TFolderState TFTP_Incremental::FolderState(const std::string& host,
                                                             const std::string& folder) {
    std::lock_guard lock(mutex_);
    // Uses find, so that asking about a folder does not create it.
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
    const auto e = f->second.Entries.find(name);
    if (e == f->second.Entries.end())
        return std::nullopt;
    // A copy, which the caller can read and change without the lock.
    return e->second;
}

// No value means that the folder has no finished listing yet. A name absent from a finished one
// reaches JudgeEntry as null and is sent.
std::optional<TVerdict> TFTP_Incremental::Judge(const std::string& host, const std::string& folder,
                                                const std::string& name, int64_t localSize,
                                                int64_t localMtime) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end())
        return std::nullopt;
    if (f->second.State == TFolderState::Failed)
        return TVerdict::Send;
    if (f->second.State != TFolderState::Ready)
        return std::nullopt;
    const TServer& s = servers_[host];
    const auto e = f->second.Entries.find(name);
    return JudgeEntry(e == f->second.Entries.end() ? nullptr : &e->second, localSize, localMtime,
                      s.ListZone, s.ClockOffset);
}

std::vector<TRemoteEntry> TFTP_Incremental::TempsOf(const std::string& host,
                                                    const std::string& folder,
                                                    const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<TRemoteEntry> out;
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end() || f->second.State != TFolderState::Ready)
        return out;
    // Looked up by the shortened form, since that is all a temporary name keeps of a long one. The
    // result can include uploads of other sizes and times of the same file.
    const auto t = f->second.Temps.find(TempNamePart(name));
    if (t == f->second.Temps.end())
        return out;
    for (const std::string& temp : t->second) {
        const auto e = f->second.Entries.find(temp);
        if (e != f->second.Entries.end())
            out.push_back(e->second);
    }
    return out;
}

void TFTP_Incremental::Stored(const std::string& host, const std::string& folder,
                              const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto f = folders_.find(FolderKey(host, folder));
    if (f == folders_.end() || f->second.State != TFolderState::Ready)
        return;
    // Adds the entry if the file is new. An existing one keeps its old size and time, which no
    // longer matter: StoredThisRun makes JudgeEntry answer Send before it compares them.
    TRemoteEntry& e = f->second.Entries[name];
    e.Name = name;
    e.IsFile = true;
    e.StoredThisRun = true;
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

// Returns a snapshot; what other workers learn later shows only in a new call.
TFTP_Incremental::TServer TFTP_Incremental::Server(const std::string& host) {
    std::lock_guard lock(mutex_);
    return servers_[host];
}

TFTP_Incremental::TServer TFTP_Incremental::EnsureFeatures(const std::string& host,
                                                           platform::FtpClient& client) {
    {
        std::lock_guard lock(mutex_);
        const TServer& s = servers_[host];
        // Most calls end here. The request below runs without the lock, so two workers may both
        // send it; the second check of FeaturesKnown keeps the first answer and a single notice.
        if (s.FeaturesKnown)
            return s;
    }
    bool mlsd = false, mfmt = false;
    for (const std::string& f : client.Features()) {
        // A feature line may carry parameters, as in "MLST type*;size*;", so only the word before
        // the first space is compared.
        const std::string name = LowerAscii(f.substr(0, f.find(' ')));
        // Servers announce MLSD under the name MLST, so either word counts.
        mlsd = mlsd || name == "mlst" || name == "mlsd";
        mfmt = mfmt || name == "mfmt";
    }
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (!s.FeaturesKnown) {
        s.FeaturesKnown = true;
        s.Mlsd = mlsd;
        s.Mfmt = mfmt;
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
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    // The first zone learnt stays and serves every LIST folder of this host.
    if (s.ListZone)
        return;
    s.ListZone = offset;
    Notice("Server " + Quoted(host) + ": its LIST shows times at " + ZoneText(offset) +
           " (learnt from the MDTM of \"" + fromFile + "\").");
}

void TFTP_Incremental::SetMdtmRefused(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.MdtmRefused)
        return;
    // From here on AskServer answers Send without a request, ListFolder skips its zone probe and
    // ClaimClockProbe gives no claim.
    s.MdtmRefused = true;
    Notice("Server " + Quoted(host) +
           ": no MDTM, so files whose listed time cannot settle the question are sent.");
}

bool TFTP_Incremental::ClaimClockProbe(const std::string& host) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    if (s.ClockClaimed || s.MdtmRefused)
        return false;
    // Set before the measurement, so one worker makes it. A failed probe does not give the claim
    // back.
    s.ClockClaimed = true;
    return true;
}

// offset is the server's time minus ours, so a positive one means its clock is ahead. A difference
// of 1 s is stored as 0, one of 90 s as it is.
void TFTP_Incremental::SetClockOffset(const std::string& host, int64_t offset) {
    std::lock_guard lock(mutex_);
    TServer& s = servers_[host];
    const int64_t a = offset < 0 ? -offset : offset;
    s.ClockOffset = a <= kClockSlack ? 0 : offset;
    if (s.ClockOffset == 0)
        Notice("Server " + Quoted(host) + ": its clock agrees with ours.");
    else
        Notice("Server " + Quoted(host) + ": its clock is " + std::to_string(a) + " seconds " +
               (offset > 0 ? "ahead of" : "behind") + " ours; comparisons allow for it.");
}

namespace incremental {

int64_t NowUtc() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The client must already be in folder: the listing names no path and MDTM gets the bare file
// name. folder itself serves only as the key for the result.
void ListFolder(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                platform::FtpClient& client) {
    const TFTP_Incremental::TServer server = incr.EnsureFeatures(host, client);
    std::string text;
    try {
        // "-a": some servers (vsftpd) hide dot files otherwise.
        text = server.Mlsd ? client.List("MLSD", "") : client.List("LIST", "-a");
    } catch (const platform::FtpError& e) {
        // Code 0 or a lost connection goes to the caller with the folder still claimed, so the
        // caller has to Abandon it. A refusal on a live connection is a result and marks the
        // folder as failed.
        if (e.Code == 0 || !client.Connected())
            throw;
        incr.ListingFailed(host, folder, e.what());
        return;
    }
    std::vector<TRemoteEntry> entries = ParseListing(text, server.Mlsd, NowUtc());
    if (!server.Mlsd && !server.ListZone && !server.MdtmRefused) {
        // One file with a clock time tells the zone of every LIST time of this server.
        for (TRemoteEntry& e : entries) {
            // A time known only to the day has no clock time from which to work out a zone.
            if (!e.IsFile || e.Precision != TRemoteEntry::TPrecision::Minute)
                continue;
            try {
                const int64_t utc = client.ModificationTime(e.Name);
                // Has to come before e.Time is overwritten, since the listed time is one side of
                // the difference.
                incr.SetListZone(host, ListZoneOffset(e.Time, utc), e.Name);
                // Its exact time is known now: no second MDTM for it.
                e.Time = utc;
                e.Precision = TRemoteEntry::TPrecision::Second;
                e.Utc = true;
            } catch (const platform::FtpError& err) {
                if (err.Code == 0 || !client.Connected())
                    throw;
                // 500 and 502 say that the server does not know the command at all. Another code
                // concerns this one file and leaves MDTM in use.
                if (err.Code == 500 || err.Code == 502)
                    incr.SetMdtmRefused(host);
            }
            // One file is tried per listing, even if its MDTM was refused.
            break;
        }
    }
    // Published after the probe, so workers released by it judge with the zone already known.
    incr.Publish(host, folder, std::move(entries));
}

// Settles an Ask from Judge with the file's exact time. Like ListFolder, it needs the client to be
// in folder. A refused MDTM or a missing entry gives Send, so doubt costs a transfer and not a
// skipped file.
TVerdict AskServer(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
                   const std::string& name, platform::FtpClient& client, int64_t localSize,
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
    } catch (const platform::FtpError& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        if (e.Code == 500 || e.Code == 502)
            incr.SetMdtmRefused(host);
        return TVerdict::Send;
    }
    // Learns the zone here if the listing's own probe did not, again before the listed time is
    // replaced.
    if (!entry->Utc && entry->Precision == TRemoteEntry::TPrecision::Minute && !server.ListZone)
        incr.SetListZone(host, ListZoneOffset(entry->Time, utc), name);
    // Changes the local copy only; the shared listing keeps its coarser time.
    entry->Time = utc;
    entry->Precision = TRemoteEntry::TPrecision::Second;
    entry->Utc = true;
    // No zone is needed for a UTC time. The server record is read again because another worker may
    // have measured the clock meanwhile. With an exact time the answer is Send or Unchanged, not
    // another Ask.
    return JudgeEntry(&*entry, localSize, localMtime, std::nullopt, incr.Server(host).ClockOffset);
}

void SafeStore(TFTP_Incremental& incr, const std::string& host, const std::string& folder,
               const std::string& localPath, const std::string& name, int64_t localSize,
               int64_t localMtime, platform::FtpClient& client, int64_t& resumedAt) {
    resumedAt = 0;
    const std::string temp = TempName(name, localSize, localMtime);
    // Only our own record of the local file decides a resume, never a server time: the name
    // says which size and time the file had when its store began.
    for (const TRemoteEntry& e : incr.TempsOf(host, folder, name)) {
        // An equal name means equal size and time, so the partial upload belongs to this state of
        // the file. With 2000 of 5000 bytes present, the store resumes at 2000; other leftovers,
        // including one of full size, are deleted.
        if (e.Name == temp && e.Size > 0 && e.Size < localSize) {
            resumedAt = e.Size;
            continue;
        }
        try {
            client.Delete(e.Name);
        } catch (const platform::FtpError& err) {
            // A refused delete is ignored, since an old leftover does not prevent the store; a
            // lost connection does.
            if (err.Code == 0 || !client.Connected())
                throw;
        }
    }
    // The final name is not touched until the whole content has arrived.
    client.Store(localPath, temp, resumedAt);
    try {
        client.Rename(temp, name);
    } catch (const platform::FtpError& e) {
        if (e.Code == 0 || !client.Connected())
            throw;
        // Some servers will not rename over an existing file: the old one goes first.
        try {
            client.Delete(name);
        } catch (const platform::FtpError& del) {
            if (del.Code == 0 || !client.Connected())
                throw;
            throw e;  // nothing was in the way: the rename itself is refused
        }
        client.Rename(temp, name);
        // Noted only once the second rename has worked, which shows that the old file was the
        // obstacle.
        incr.NoRenameOver(host);
    }
}

void AfterStore(TFTP_Incremental& incr, const std::string& host, const std::string& name,
                platform::FtpClient& client, int64_t localMtime, int64_t storeEndLocal) {
    // Rethrows with a bare throw, so it may be called only from inside a catch block.
    const auto refusedOnly = [&](const platform::FtpError& e) {
        // The file is stored: a refused extra command costs it nothing, a lost connection
        // is the caller's to see.
        if (e.Code == 0 || !client.Connected())
            throw;
    };
    // Must come before MFMT, which replaces the server's own stamp with the local time and leaves
    // nothing to measure.
    if (incr.ClaimClockProbe(host)) {
        try {
            // A stamp of 1060 for a store that ended at 1000 by our clock gives 60, a server one
            // minute ahead.
            incr.SetClockOffset(host, client.ModificationTime(name) - storeEndLocal);
        } catch (const platform::FtpError& e) {
            refusedOnly(e);
            if (e.Code == 500 || e.Code == 502)
                incr.SetMdtmRefused(host);
        }
    }
    const TFTP_Incremental::TServer server = incr.Server(host);
    if (!server.Mfmt)
        return;
    try {
        // Gives the server's copy the local time, so a later run finds the two equal and
        // JudgeEntry answers Unchanged.
        client.SetModificationTime(name, localMtime);
    } catch (const platform::FtpError& e) {
        refusedOnly(e);
    }
}

}  // namespace incremental
