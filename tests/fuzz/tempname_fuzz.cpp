// Any name found on a server: the temporary-name readers take it without fault, and a name of
// the current form gives both its tag and its name part.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/FTP_TempNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    std::string tag;
    std::string namePart;
    if (ParseTempName(name, tag, namePart) && (tag.empty() || namePart.empty()))
        std::abort();
    int64_t legacySize = 0;
    int64_t legacyMtime = 0;
    (void)ParseLegacyTempName(name, legacySize, legacyMtime, namePart);
    return 0;
}
