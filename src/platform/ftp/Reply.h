#pragma once
// The FTP control connection's text: reading a reply from the bytes received, building a
// command line, and the values a few replies carry. Pure functions, no sockets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/HvCommon.h"

namespace platform {

// Longest reply line we accept, and the most a multi-line reply may hold in total.
constexpr size_t kMaxReplyLine = 64 * 1024;
constexpr size_t kMaxReplyTotal = 1024 * 1024;

struct FtpReply {
    int Code = 0;
    std::string Text;  // every line, each followed by CR LF
};

enum class ReplyStatus { Incomplete, Complete, Bad };

struct ReplyParse {
    ReplyStatus Status = ReplyStatus::Incomplete;
    size_t Consumed = 0;  // bytes of the input that made up the reply (Complete only)
    FtpReply Reply;       // Complete only
    std::string Error;    // Bad only
};

// Reads one reply ("nnn text" or "nnn-..." up to "nnn text") from the front of bytes.
ReplyParse ParseFtpReply(std::string_view bytes, size_t maxLine = kMaxReplyLine,
                         size_t maxTotal = kMaxReplyTotal);

// Builds "CMD arg\r\n" with every Telnet IAC byte of arg doubled. False, with error set, when
// arg holds CR, LF or NUL: such a text could be read by the server as two commands.
bool BuildCommandLine(const std::string& command, const std::string& arg, std::string& line,
                      std::string& error);

// The folder of a 257 reply: the text between the first quote and its closing quote, a doubled
// quote standing for one. False when there is no such text.
bool ParsePwdReply(const std::string& replyText, std::string& folder);

// The port of a 229 reply "(|||port|)"; 0 when there is none.
uint16_t ParseEpsvPort(const std::string& replyText);
// The port of a 227 reply "(h1,h2,h3,h4,p1,p2)"; 0 when there is none. The address is ignored:
// the data connection always goes to the control connection's peer.
uint16_t ParsePasvPort(const std::string& replyText);

// The server time form lives with the other time routines; the listing parsers read it too.
using ::FormatFtpTime;
using ::ParseFtpTime;

}  // namespace platform
