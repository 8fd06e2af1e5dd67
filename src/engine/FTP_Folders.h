#pragma once
// Entering, and making where missing, the server folder a file goes to, on a logged-in
// connection. A stop makes every step give up at once; only a lost connection raises.
#include <atomic>
#include <string>

#include "session/Session.h"

namespace remotedir {

// The absolute path of folder (relative to loginDir unless it starts with a slash); empty when
// it cannot be told without the walk.
std::string FromLogin(const std::string& loginDir, const std::string& folder);

// MKD folder, then CWD folder: true when the connection is in it. Raises only when the
// connection is lost.
bool MakeAndEnter(session::Session& ftp, const std::atomic<bool>& stopped,
                  const std::string& folder);

// How going straight to a folder from a parked connection ended.
enum class TDirect {
    Entered,  // the connection is in the folder
    Stopped,  // a stop came first
    Missing,  // neither there nor made in one step: the walk from the login folder must make it
    Lost,     // the connection is gone
};

// Straight into target, an absolute path. known: a connection of the run has been in it.
// ahead: the caller's next request is the store, which may bring the folder's check along
// (Session::EnterAhead, with the folder made first unless known) and then raises FolderMissing
// where the folder is not there.
TDirect EnterDirect(session::Session& ftp, const std::atomic<bool>& stopped,
                    const std::string& target, bool known, bool ahead = false);

// Leaves the connection in folder (relative to the current folder; a leading separator means
// the server's root), making what is missing. knownMissing: the folder was found missing
// already, so only the part-by-part walk is left. makeWhole: a missing folder is first made
// with one MKD of the whole path. False, with errorText set, when a part can neither be entered
// nor made. After a stop the result tells nothing: the caller looks at the stop itself. Raises
// only when the connection is lost.
bool Enter(session::Session& ftp, const std::atomic<bool>& stopped, const std::string& folder,
           bool knownMissing, bool makeWhole, std::string& errorText);

// Enter's walk without its MKD, for a dry run: false when a part of folder is not there (or
// cannot be entered). Raises only when the connection is lost.
bool EnterExisting(session::Session& ftp, const std::atomic<bool>& stopped,
                   const std::string& folder);

}  // namespace remotedir
