#pragma once
// Makes sessions: the one place that names the protocols' implementations.
#include <memory>

#include "session/Session.h"

namespace protocols {

// A new session, not connected; FTP, protected as its Security asks.
std::unique_ptr<session::Session> NewSession();

}  // namespace protocols
