// Fuzz target of the manifest parser: any text is a manifest or a ManifestError, and a text that
// parses is exactly the text the manifest formats back (the format has one spelling of each manifest).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/codesign/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zolm::platform::codesign;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    Manifest m;
    try {
        m = ParseManifest(text);
    } catch (const ManifestError &) {
        return 0;
    }
    if (FormatManifest(m) != text) std::abort();
    uint64_t total = 0;
    for (const ManifestEntry &e : m.files) {
        if (m.Find(e.path) != &e || !IsValidEntryPath(e.path) || e.sha256.size() != 64) std::abort();
        total += e.size;
    }
    if (total != m.TotalSize()) std::abort();
    return 0;
}
