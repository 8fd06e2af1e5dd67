#pragma once
// Makes sessions: the one place that names the protocols' implementations.
#include <memory>

#include "session/Session.h"

namespace protocols {

// A new session of protocol, not connected (FTP is protected as its Security asks).
std::unique_ptr<session::Session> NewSession(session::Protocol protocol = session::Protocol::Ftp);

}  // namespace protocols
