#include "platform/ftp/Overlap.h"

#include <utility>

namespace platform {

void FtpOverlap::GiveUp(const std::string& why) {
    Off = true;
    if (Notice.empty())
        Notice = "The server does not take commands ahead of their turn (" + why +
                 "); its connections use the plain command sequence from now on.";
}

void FtpOverlap::TakeOver(FtpOverlap& other) {
    Off = other.Off;
    StorAheadTaken = StorAheadTaken || other.StorAheadTaken;
    CommandsAheadTaken = other.CommandsAheadTaken;
    PasvOnly = other.PasvOnly;
    NextPort = std::exchange(other.NextPort, 0);
    NextPortAt = other.NextPortAt;
    EarlyPending = false;
}

}  // namespace platform
