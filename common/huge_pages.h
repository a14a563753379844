// Large blocks backed by huge pages where the system grants them on request: a block of a hundred
// megabytes filled once costs tens of thousands of page faults in small pages, which on a virtual
// machine take longer than the copying itself.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zolm {

// Blocks from this size on are worth the advice.
inline constexpr size_t kHugePagesFrom = size_t{4} << 20;

// Advises huge pages for the whole 2 MiB spans inside a block of length bytes (a hint only: nothing
// changes where the system refuses it). Call before the block's pages are first written.
inline void AdviseHugePages(void *data, size_t length) noexcept {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kSpan = uintptr_t{2} << 20;
    if (data == nullptr || length < kHugePagesFrom) return;
    uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kSpan - 1) & ~(kSpan - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(data) + length) & ~(kSpan - 1);
    if (end > begin) ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)length;
#endif
}

}  // namespace zolm
