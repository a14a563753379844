// Looking for the shared data block and reading the current language from it.
//
// The block lives in /dev/shm, where every local user can create names. Only a regular file that the
// effective user owns is used, and its bytes are read with pread rather than through a mapping: a block
// that is truncated while held then reads short (and counts as no block) instead of raising SIGBUS in
// the host.
#include "common/shared_data.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zolm {
namespace {

// Process-wide; plug-in calls never overlap, so nothing guards it. Held once the version check passed:
// the open descriptor plays the part of the view that stays mapped.
int g_handle = -1;

void DropHandle() noexcept {
    if (g_handle >= 0) ::close(g_handle);
    g_handle = -1;
}

// Exactly `size` bytes at `offset`, or false (short block, read error).
bool ReadBytes(int fd, uint8_t *bytes, size_t size, off_t offset) noexcept {
    ssize_t got;
    do {
        got = ::pread(fd, bytes, size, offset);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(size);
}

// A block another user made (or could replace under us) is not ours to trust.
bool IsOwnBlock(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Opens the block; true when a block of version 6 is now held.
bool LookForBlock() {
    DropHandle();
    // shm_open adds O_NOFOLLOW and close-on-exec; O_NONBLOCK keeps a FIFO planted under the name from
    // blocking the open (it is then refused as not a regular file).
    int fd = ::shm_open(SharedDataName().c_str(), O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return false;
    uint8_t version[4];
    if (!IsOwnBlock(fd) || !ReadBytes(fd, version, sizeof version, 0)) {
        ::close(fd);
        return false;
    }
    uint32_t v =
        uint32_t(version[0]) | uint32_t(version[1]) << 8 | uint32_t(version[2]) << 16 | uint32_t(version[3]) << 24;
    if (static_cast<int32_t>(v) != kSharedDataVersion) {
        ::close(fd);
        return false;
    }
    g_handle = fd;
    return true;
}

}  // namespace

std::string SharedDataName() {
    const char *name = std::getenv("ZOLM_SHARED_DATA_NAME");
    if (name == nullptr || *name == 0) return kSharedDataDefaultName;
    return name[0] == '/' ? std::string(name) : "/" + std::string(name);
}

Language CurrentLanguage() noexcept {
    try {
        if (g_handle < 0 && !LookForBlock()) return kRussian;
    } catch (...) {
        return kRussian;
    }
    // Read afresh each time: the host may change the byte at any moment. A block cut below the language
    // byte is no block any more; it is looked for again at the next text.
    uint8_t language = 0;
    if (!ReadBytes(g_handle, &language, 1, kSharedDataLanguageOffset)) {
        DropHandle();
        return kRussian;
    }
    return language == kEnglish ? kEnglish : kRussian;
}

void ForgetSharedDataView() noexcept { DropHandle(); }

}  // namespace zolm
