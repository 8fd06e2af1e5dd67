#include "protocols/Protocols.h"

#include "platform/ftp/Client.h"

namespace protocols {

std::unique_ptr<session::Session> NewSession(session::Protocol protocol) {
    switch (protocol) {
        case session::Protocol::Ftp:
            break;
    }
    return std::make_unique<platform::FtpClient>();
}

}  // namespace protocols
