// Large blocks backed by huge pages where the system grants them on request: a block of a hundred
// megabytes filled once costs tens of thousands of page faults in small pages, which on a virtual
// machine take longer than the copying itself.
#pragma once

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace zolm {

// Blocks from this size on are worth the advice.
inline constexpr size_t kHugePagesFrom = size_t{4} << 20;

// Advises huge pages for a block of malloc of size bytes, before its pages are first written (a hint
// only: nothing changes where the system refuses it). The C library maps a block this large on its
// own, a 16-byte header before it and its usable end on a page boundary; the advice covers that
// whole mapping, since a mapping advised in part is split, and a split one cannot be grown in place
// by realloc. A block that is not mapped so is left as it is.
inline void AdviseHugePages(void *block, size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    if (block == nullptr || size < kHugePagesFrom) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block) - 16;
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + ::malloc_usable_size(block);
    if (page == 0 || begin % page != 0 || end % page != 0 || end - begin < size) return;
    ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

}  // namespace zolm
