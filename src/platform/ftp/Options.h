#pragma once
// The FTP client's names for the session options it connects by.
#include "session/Options.h"

namespace platform {

using FtpSecurity = session::Security;
using FtpOptions = session::Options;

}  // namespace platform
