/*
 * Reads FTP replies out of raw control-connection bytes and writes command lines for it. The
 * parser finds where one reply ends in a buffer that may hold part of a reply or several; three
 * small readers then take a folder or a port out of a reply's text. Nothing is kept between calls,
 * so after an incomplete result the caller passes the same bytes again with more behind them. Bad
 * input is told by a status, false or 0.
 */
#include "platform/ftp/Reply.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/HvCommon.h"

namespace platform {

namespace {

// Tells the last line of a multi-line reply: for code 226, "226" and "226 Done" end it, while
// "226-More" and "2261" are still text.
bool IsCode(std::string_view line, std::string_view code) {
    return line.size() >= 3 && line.substr(0, 3) == code && (line.size() == 3 || line[3] == ' ');
}

}  // namespace

ReplyParse ParseFtpReply(std::string_view bytes, size_t maxLine, size_t maxTotal) {
    ReplyParse out;
    size_t pos = 0;
    bool first = true;
    std::string_view code;
    for (;;) {
        const size_t nl = bytes.find('\n', pos);
        if (nl == std::string_view::npos) {
            // A line's CR may have come without its LF yet: it does not count against the
            // limit, just as it does not once the LF is there.
            const size_t pending = bytes.size() - pos;
            const size_t crAllowance = pending > 0 && bytes.back() == '\r' ? 1 : 0;
            if (pending > maxLine + crAllowance) {
                out.Status = ReplyStatus::Bad;
                out.Error = "The server sent a reply line longer than " + std::to_string(maxLine) +
                            " bytes.";
            } else if (bytes.size() > maxTotal) {
                out.Status = ReplyStatus::Bad;
                out.Error =
                    "The server sent a reply longer than " + std::to_string(maxTotal) + " bytes.";
            }
            // Without a limit broken the status is still Incomplete and Consumed 0, so the caller
            // drops nothing from its buffer.
            return out;
        }
        std::string_view line = bytes.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = nl + 1;
        if (line.size() > maxLine) {
            out.Status = ReplyStatus::Bad;
            out.Error =
                "The server sent a reply line longer than " + std::to_string(maxLine) + " bytes.";
            return out;
        }
        // Here pos counts this reply's bytes with their line ends, so replies queued behind it do
        // not use up its limit.
        if (pos > maxTotal) {
            out.Status = ReplyStatus::Bad;
            out.Error =
                "The server sent a reply longer than " + std::to_string(maxTotal) + " bytes.";
            return out;
        }
        // Line ends are made uniform: a bare LF becomes CR LF, so Text can be longer than
        // Consumed.
        out.Reply.Text.append(line);
        out.Reply.Text += "\r\n";
        if (first) {
            first = false;
            const bool digits = line.size() >= 3 && line[0] >= '1' && line[0] <= '5' &&
                                line[1] >= '0' && line[1] <= '9' && line[2] >= '0' &&
                                line[2] <= '9';
            if (!digits || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
                // Also wipes the line already added to Text above.
                out = {};
                out.Status = ReplyStatus::Bad;
                out.Error = "The server sent a malformed reply: " +
                            std::string(line.substr(0, std::min<size_t>(line.size(), 80)));
                return out;
            }
            code = line.substr(0, 3);
            out.Reply.Code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
            // A hyphen opens a multi-line reply. After "220-Hello", a line "230 x" is only text,
            // as its code differs; "220 Ready" ends it.
            if (line.size() > 3 && line[3] == '-')
                continue;
        } else if (!IsCode(line, code)) {
            continue;
        }
        out.Status = ReplyStatus::Complete;
        out.Consumed = pos;
        return out;
    }
}

bool BuildCommandLine(const std::string& command, const std::string& arg, std::string& line,
                      std::string& error) {
    // The length 3 is given because the literal would otherwise end at its NUL, and NUL would not
    // be looked for. On refusal line keeps its old content.
    if (arg.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        error = "The " + command +
                " command was not sent: its argument holds a line break or NUL character.";
        return false;
    }
    line = command;
    if (!arg.empty()) {
        line += ' ';
        for (const char c : arg) {
            line += c;
            // Where char is signed, byte 0xFF is -1 and would never equal 0xFF without the cast.
            if (static_cast<unsigned char>(c) == 0xFF)
                line += c;  // Telnet IAC escaped
        }
    }
    line += "\r\n";
    return true;
}

// For 257 "/a""b" the folder is /a"b. An empty name, or a quote not closed on its own line, gives
// false and leaves folder untouched.
bool ParsePwdReply(const std::string& replyText, std::string& folder) {
    const size_t open = replyText.find('"');
    if (open == std::string::npos)
        return false;
    std::string out;
    for (size_t i = open + 1; i < replyText.size(); ++i) {
        const char c = replyText[i];
        if (c == '\r' || c == '\n')
            return false;
        if (c == '"') {
            if (i + 1 < replyText.size() && replyText[i + 1] == '"') {
                out += '"';
                ++i;
                continue;
            }
            if (out.empty())
                return false;
            folder = std::move(out);
            return true;
        }
        out += c;
    }
    return false;
}

uint16_t ParseEpsvPort(const std::string& replyText) {
    const size_t open = replyText.find('(');
    // Makes sure that the three delimiters and one character after them exist before they are
    // read.
    if (open == std::string::npos || open + 4 >= replyText.size())
        return 0;
    // The delimiter is whatever follows the parenthesis, so "(!!!6446!)" gives 6446 just as
    // "(|||6446|)" does.
    const char d = replyText[open + 1];
    if (replyText[open + 2] != d || replyText[open + 3] != d)
        return 0;
    uint32_t port = 0;
    size_t i = open + 4;
    for (; i < replyText.size() && replyText[i] >= '0' && replyText[i] <= '9'; ++i) {
        port = port * 10 + static_cast<uint32_t>(replyText[i] - '0');
        // Checked at each digit, so a long run of digits cannot overflow port.
        if (port > 65535)
            return 0;
    }
    if (i == open + 4 || i >= replyText.size() || replyText[i] != d)
        return 0;
    return static_cast<uint16_t>(port);
}

// The parentheses are not needed: the first digit after the code starts the list. "227 Ok
// (10,0,0,1,19,137)" gives 19 * 256 + 137 = 5001.
uint16_t ParsePasvPort(const std::string& replyText) {
    // Skip the reply code, then read six comma-separated numbers.
    size_t i = replyText.size() > 3 ? 3 : replyText.size();
    while (i < replyText.size() && !(replyText[i] >= '0' && replyText[i] <= '9'))
        ++i;
    uint32_t n[6] = {};
    for (int k = 0; k < 6; ++k) {
        const size_t start = i;
        for (; i < replyText.size() && replyText[i] >= '0' && replyText[i] <= '9'; ++i) {
            n[k] = n[k] * 10 + static_cast<uint32_t>(replyText[i] - '0');
            if (n[k] > 255)
                return 0;
        }
        if (i == start)
            return 0;
        if (k < 5) {
            if (i >= replyText.size() || replyText[i] != ',')
                return 0;
            ++i;
        }
    }
    // Each number is at most 255, so the largest result is 65535 and the cast loses nothing.
    return static_cast<uint16_t>(n[4] * 256 + n[5]);
}

}  // namespace platform
