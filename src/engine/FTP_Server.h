#pragma once
// What one run knows about one server, in one record: its connections (the gate), whether it
// takes overlapped commands, what its listings and replies taught (features, MDTM, the time
// zone of LIST, its clock) and what it refuses of a safe store (SIZE, renaming over a file).
// The units that learn a fact log it; the record only says whether they were the first.
// Safe from any thread; its lock is taken last, so a unit may hold its own while it asks.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/FTP_ServerGate.h"

class TFTP_Server {
public:
    // name: the host as the run's settings name it, for the log.
    explicit TFTP_Server(const std::string& name);
    TFTP_Server(const TFTP_Server&) = delete;
    TFTP_Server& operator=(const TFTP_Server&) = delete;

    // Our connections to it, its pauses and deadline. Workers hold it through an aliasing
    // pointer, which keeps the record alive.
    TFTP_ServerGate Gate;

    // Overlapped commands. A refusal turns them off for the rest of the run; true when this
    // was the first, whose notice is the one kept.
    bool GiveUpOverlap(const std::string& notice);
    bool OverlapOff() const;
    std::string OverlapNotice() const;
    // A STOR was taken ahead of its data connection: later files need not wait for its reply.
    void StoreAheadTaken();
    bool StoreAheadShown() const;

    // What listing folders taught.
    struct TListingFacts {
        bool FeaturesKnown = false;
        bool Mlsd = false;
        bool Mfmt = false;
        bool MdtmRefused = false;
        std::optional<int64_t> ListZone;  // LIST wall clock minus UTC
        bool ZoneImplausible = false;     // what MDTM said is no time zone: MDTM settles each file
    };
    TListingFacts Listing() const;
    // Each returns true when it was the first to set its fact. SetFeatures takes knownZone (what
    // earlier runs learnt of the LIST times) where no zone is known yet; SetListZone and
    // SetZoneImplausible do nothing once either is set.
    bool SetFeatures(bool mlsd, bool mfmt, std::optional<int64_t> knownZone);
    bool SetListZone(int64_t offset);
    bool SetZoneImplausible();
    bool SetMdtmRefused();

    // The server's clock minus ours, once measured in this run.
    std::optional<int64_t> ClockOffset() const;
    // True once: the caller measures the clock offset. Never where MDTM is refused.
    bool ClaimClockProbe();
    void SetClockOffset(int64_t offset);

    // What a safe store met: no SIZE, no rename over an existing file.
    bool SetSizeRefused();
    bool SizeRefused() const;
    bool SetNoRenameOver();

private:
    mutable std::mutex mutex_;
    bool overlapOff_ = false;
    std::string overlapNotice_;
    bool storeAheadShown_ = false;
    TListingFacts listing_;
    bool clockClaimed_ = false;
    std::optional<int64_t> clockOffset_;
    bool sizeRefused_ = false;
    bool noRenameOver_ = false;
};

// The run's servers by host. Spellings of one server (" host", "host:21") share its record;
// the record's name is the first spelling, trimmed. Safe from any thread.
class TFTP_Servers {
public:
    // The port a host without one means (21; 990 for implicit TLS, 22 for SFTP). Set before
    // the first record is made: spellings already keyed by another port stay apart.
    void SetDefaultPort(uint16_t port);
    // The record of host (host, host:port, [v6], [v6]:port); made on first use.
    std::shared_ptr<TFTP_Server> Of(const std::string& host);
    // Every server of the run, in the order of their keys.
    std::vector<std::shared_ptr<TFTP_Server>> All() const;

private:
    std::string Key(const std::string& host) const;

    mutable std::mutex mutex_;
    uint16_t defaultPort_ = 21;
    std::map<std::string, std::shared_ptr<TFTP_Server>> servers_;
    // A run's files share their host text: the lookups of a pass find it at once.
    std::string lastHost_;
    std::shared_ptr<TFTP_Server> last_;
};
