#include "engine/FTP_Failure.h"

#include <cerrno>
#include <string>

#include "common/HvCommon.h"

bool TooManyConnections(const session::Error& e) {
    if (e.Code == 421)
        return true;
    if (e.Code != 530)
        return false;
    const std::string text = LowerAscii(e.what());
    return text.find("too many") != std::string::npos ||
           text.find("maximum number") != std::string::npos;
}

bool NoSpaceLeft(const session::Error& e) {
    if (e.Code == 452 || e.Code == 552)
        return true;
    if (e.Code != 426 && e.Code != 451)
        return false;
    const std::string text = LowerAscii(e.what());
    return text.find("no space left on device") != std::string::npos ||
           text.find("quota") != std::string::npos;
}

TFailure ClassifyFailure(const std::exception& e, bool connecting) {
    const auto* f = dynamic_cast<const session::Error*>(&e);
    if (!f)
        return TFailure::Other;
    if (connecting) {
        if (dynamic_cast<const session::NotFtpError*>(f))
            return TFailure::NotFtp;
        if (dynamic_cast<const session::TlsError*>(f))
            return TFailure::Tls;
        if (dynamic_cast<const session::LoginError*>(f))
            return TooManyConnections(*f) ? TFailure::TooMany : TFailure::Login;
    }
    switch (f->Errno) {
        case EADDRNOTAVAIL:
        case EADDRINUSE:
            return TFailure::PortShortage;
        case ECONNREFUSED:
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENETRESET:
            return TFailure::Connection;
        default:
            break;
    }
    if (connecting && TooManyConnections(*f))
        return TFailure::TooMany;
    if (NoSpaceLeft(*f))
        return TFailure::NoSpace;
    if (f->Code == 421)  // the server is closing the connection: it is going away
        return TFailure::Connection;
    return TFailure::Other;
}
