// Any bytes from a server: the reply reader never reads past them, and what it reports holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ftp/Client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Small caps as well, so the limits are reached with short inputs.
    for (const size_t maxLine : {size_t{16}, platform::kMaxReplyLine}) {
        const platform::ReplyParse p = platform::ParseFtpReply(bytes, maxLine, 4 * maxLine);
        if (p.Status == platform::ReplyStatus::Complete) {
            if (p.Consumed == 0 || p.Consumed > size)
                std::abort();
            if (p.Reply.Code < 100 || p.Reply.Code > 999)
                std::abort();
        }
    }
    return 0;
}
