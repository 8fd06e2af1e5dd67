#pragma once
// The FTP client's names for the session errors it raises.
#include "session/Error.h"

namespace platform {

using FtpError = session::Error;
using FtpListingCut = session::ListingCut;
using FtpLoginError = session::LoginError;
using FtpTlsError = session::TlsError;
using FtpNotFtpError = session::NotFtpError;
using FtpCertError = session::CertError;

}  // namespace platform
