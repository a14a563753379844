// Input: a 2-byte old-file length (little-endian, cut to what follows), the old file, then the patch.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/bspatch/bsdiff40_apply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t oldSize = data[0] | (size_t{data[1]} << 8);
    data += 2;
    size -= 2;
    if (oldSize > size) oldSize = size;
    const std::span<const uint8_t> old(data, oldSize), patch(data + oldSize, size - oldSize);
    const std::optional<uint64_t> newSize = zolm::bspatch::NewSizeOf(patch);
    if (!newSize || *newSize > (1u << 20)) return 0;
    std::vector<uint8_t> made(static_cast<size_t>(*newSize));
    zolm::bspatch::ApplyPatch(old, patch, made);
    return 0;
}
