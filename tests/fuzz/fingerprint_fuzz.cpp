// Any pasted text: the fingerprint reader gives the canonical form or nothing, and reading
// its own output again gives the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string canonical = platform::NormalizeFingerprint(text);
    if (canonical.empty())
        return 0;
    // 32 hex pairs joined by colons.
    if (canonical.size() != 32 * 3 - 1 || platform::NormalizeFingerprint(canonical) != canonical)
        std::abort();
    return 0;
}
