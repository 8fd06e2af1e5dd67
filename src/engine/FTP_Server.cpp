/*
 * Holds the facts learnt about each server in a record behind its own mutex, and a map that leads
 * from a host's spelling to the shared record. The setters that return bool test and write under
 * one lock, so when several threads learn the same fact exactly one gets true and can log it. None
 * of these setters clears a fact again.
 */
#include "engine/FTP_Server.h"

#include "common/HvCommon.h"

TFTP_Server::TFTP_Server(const std::string& name) {
    Gate.Name = name;
}

bool TFTP_Server::GiveUpOverlap(const std::string& notice) {
    // Flag and notice change under one lock, so a thread that has seen OverlapOff return true also
    // reads the notice that belongs to it.
    std::lock_guard lock(mutex_);
    if (overlapOff_)
        return false;
    overlapOff_ = true;
    overlapNotice_ = notice;
    return true;
}

bool TFTP_Server::OverlapOff() const {
    std::lock_guard lock(mutex_);
    return overlapOff_;
}

std::string TFTP_Server::OverlapNotice() const {
    std::lock_guard lock(mutex_);
    return overlapNotice_;
}

void TFTP_Server::StoreAheadTaken() {
    std::lock_guard lock(mutex_);
    storeAheadShown_ = true;
}

bool TFTP_Server::StoreAheadShown() const {
    std::lock_guard lock(mutex_);
    return storeAheadShown_;
}

TFTP_Server::TListingFacts TFTP_Server::Listing() const {
    std::lock_guard lock(mutex_);
    return listing_;
}

bool TFTP_Server::SetFeatures(bool mlsd, bool mfmt, std::optional<int64_t> knownZone) {
    std::lock_guard lock(mutex_);
    if (listing_.FeaturesKnown)
        return false;
    listing_.FeaturesKnown = true;
    listing_.Mlsd = mlsd;
    listing_.Mfmt = mfmt;
    // A zone already measured in this run wins over knownZone. Once knownZone is taken,
    // SetListZone returns false and leaves it in place.
    if (!listing_.ListZone && knownZone)
        listing_.ListZone = knownZone;
    return true;
}

bool TFTP_Server::SetListZone(int64_t offset) {
    std::lock_guard lock(mutex_);
    if (listing_.ListZone || listing_.ZoneImplausible)
        return false;
    listing_.ListZone = offset;
    return true;
}

bool TFTP_Server::SetZoneImplausible() {
    std::lock_guard lock(mutex_);
    if (listing_.ListZone || listing_.ZoneImplausible)
        return false;
    listing_.ZoneImplausible = true;
    return true;
}

bool TFTP_Server::SetMdtmRefused() {
    std::lock_guard lock(mutex_);
    if (listing_.MdtmRefused)
        return false;
    listing_.MdtmRefused = true;
    return true;
}

std::optional<int64_t> TFTP_Server::ClockOffset() const {
    std::lock_guard lock(mutex_);
    return clockOffset_;
}

// The claim is never given back: ClockOffset stays empty until the one caller that got true hands
// its result to SetClockOffset.
bool TFTP_Server::ClaimClockProbe() {
    std::lock_guard lock(mutex_);
    if (clockClaimed_ || listing_.MdtmRefused)
        return false;
    clockClaimed_ = true;
    return true;
}

void TFTP_Server::SetClockOffset(int64_t offset) {
    std::lock_guard lock(mutex_);
    clockOffset_ = offset;
}

bool TFTP_Server::SetSizeRefused() {
    std::lock_guard lock(mutex_);
    if (sizeRefused_)
        return false;
    sizeRefused_ = true;
    return true;
}

bool TFTP_Server::SizeRefused() const {
    std::lock_guard lock(mutex_);
    return sizeRefused_;
}

bool TFTP_Server::SetNoRenameOver() {
    std::lock_guard lock(mutex_);
    if (noRenameOver_)
        return false;
    noRenameOver_ = true;
    return true;
}

void TFTP_Servers::SetDefaultPort(uint16_t port) {
    std::lock_guard lock(mutex_);
    defaultPort_ = port;
}

// Reads defaultPort_ without locking, so the caller must hold mutex_, as Of does; locking here
// again would deadlock. With default port 21, " host" and "host:21" both become host, a zero byte
// and 21. Text that SplitHostPort rejects is keyed by its trimmed form.
std::string TFTP_Servers::Key(const std::string& host) const {
    std::string name;
    uint16_t port = defaultPort_;
    std::string key = Trim(host);
    if (SplitHostPort(key, name, port, defaultPort_))
        key = name + '\0' + std::to_string(port);
    return key;
}

std::shared_ptr<TFTP_Server> TFTP_Servers::Of(const std::string& host) {
    std::lock_guard lock(mutex_);
    // Compares the raw text, before any trimming or splitting; another spelling of the same server
    // takes the way through the map and then becomes the remembered one.
    if (last_ && host == lastHost_)
        return last_;
    std::shared_ptr<TFTP_Server>& server = servers_[Key(host)];
    if (!server)
        server = std::make_shared<TFTP_Server>(Trim(host));
    lastHost_ = host;
    last_ = server;
    return server;
}

std::vector<std::shared_ptr<TFTP_Server>> TFTP_Servers::All() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TFTP_Server>> out;
    // The copied pointers let the caller walk the servers without the lock, while Of may be adding
    // more.
    out.reserve(servers_.size());
    for (const auto& [key, server] : servers_)
        out.push_back(server);
    return out;
}
