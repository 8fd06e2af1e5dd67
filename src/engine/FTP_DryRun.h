#pragma once
// A dry run: the workers log in, enter folders, list them and ask MDTM as a run does, and stop
// before the first command that would change the server.
#include <cstdint>
#include <string>

// Why a dry run's file would be sent.
enum class TSendReason : uint8_t {
    Any,        // the run does not skip unchanged files: every file is sent
    New,        // the server has no copy, or not even its folder
    Changed,    // the server's copy differs
    NoListing,  // its folder could not be listed
};

// " (new)", " (changed)", " (no listing)"; empty for Any.
inline std::string SendReasonText(TSendReason reason) {
    switch (reason) {
        case TSendReason::Any:
            return {};
        case TSendReason::New:
            return " (new)";
        case TSendReason::Changed:
            return " (changed)";
        case TSendReason::NoListing:
            return " (no listing)";
    }
    return {};
}
