/*
 * Gives the caller sole ownership of a new FTP client for Ftp, and throws session::Error for Sftp
 * before creating anything.
 */
#include "protocols/Protocols.h"

#include "platform/ftp/Client.h"

namespace protocols {

std::unique_ptr<session::Session> NewSession(session::Protocol protocol) {
    switch (protocol) {
        case session::Protocol::Ftp:
            break;
        case session::Protocol::Sftp:
            throw session::Error("SFTP is not built in");
    }
    return std::make_unique<platform::FtpClient>();
}

}  // namespace protocols
