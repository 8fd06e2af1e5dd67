// Any listing text: both parsers and the chunked reader take it without fault, and the reader
// hands on no name that could leave the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/FTP_Listing.h"

namespace {
void CheckName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the form and where the text is cut into chunks.
    const bool mlsd = (data[0] & 1) != 0;
    const size_t chunk = 1 + (data[0] >> 1);
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int64_t now = 1'700'000'000;

    (void)ParseMlsdLine(text);
    (void)ParseListLine(text, now);
    for (const TRemoteEntry& e : ParseListing(text, mlsd, now))
        CheckName(e.Name);

    TListingReader reader(
        mlsd, now, [](TRemoteEntry&& e) { CheckName(e.Name); }, TListingLimits{4096, 64});
    for (size_t at = 0; at < text.size(); at += chunk)
        if (!reader.Feed(text.substr(at, chunk)))
            return 0;
    reader.Finish();
    return 0;
}
