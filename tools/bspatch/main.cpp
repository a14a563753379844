// zolm-bspatch oldfile newfile patchfile: applies a BSDIFF40 patch, as the bspatch program does,
// with its status (0, or 1 with a message).
//
// The installation starts it once per modified file, often hundreds of times in an update, so it is
// linked statically and does little besides its work: no dynamic loading, and its buffers are filled
// with pages in one system call each instead of a fault per page.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tools/bspatch/bsdiff40_apply.h"

namespace {

[[noreturn]] void Fail(const char *what, int error = 0) {
    if (error != 0)
        std::fprintf(stderr, "bspatch: %s: %s\n", what, std::strerror(error));
    else
        std::fprintf(stderr, "bspatch: %s\n", what);
    std::exit(1);
}

// size bytes of fresh memory, its pages already there unless it is large (a size a corrupt patch
// declares is only taken as it is filled). Left to the process's end.
uint8_t *Allocate(size_t size, const char *what) {
    if (size == 0) return nullptr;
    const int populate = size <= (size_t{64} << 20) ? MAP_POPULATE : 0;
    void *memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    if (memory == MAP_FAILED) Fail(what, ENOMEM);
    return static_cast<uint8_t *>(memory);
}

// The whole file. Anything else is as long as its end is far (/dev/null: an empty old file); a
// pipe, which has no end to seek, is refused.
std::span<const uint8_t> ReadWhole(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe must not wait for a writer
    if (fd < 0) Fail(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) Fail(path, errno);
    off_t end = st.st_size;
    if (!S_ISREG(st.st_mode) && ((end = ::lseek(fd, 0, SEEK_END)) < 0 || ::lseek(fd, 0, SEEK_SET) != 0))
        Fail(path, EINVAL);
    const size_t size = static_cast<size_t>(end);
    uint8_t *data = Allocate(size, path);
    size_t have = 0;
    while (have < size) {
        const ssize_t got = ::read(fd, data + have, size - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail(path, errno);
        if (got == 0) break;  // cut short while it was read: what it holds now
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    return {data, have};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s oldfile newfile patchfile\n", argc > 0 ? argv[0] : "bspatch");
        return 1;
    }
    const std::span<const uint8_t> patch = ReadWhole(argv[3]);
    const std::optional<uint64_t> newSize = zolm::bspatch::NewSizeOf(patch);
    if (!newSize) Fail("Corrupt patch");
    if (*newSize > SIZE_MAX / 2) Fail(argv[2], EFBIG);
    const std::span<const uint8_t> old = ReadWhole(argv[1]);
    const std::span<uint8_t> made(Allocate(static_cast<size_t>(*newSize), argv[2]), static_cast<size_t>(*newSize));
    if (!zolm::bspatch::ApplyPatch(old, patch, made)) Fail("Corrupt patch");

    const int fd = ::open(argv[2], O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) Fail(argv[2], errno);
    for (size_t written = 0; written < made.size();) {
        const ssize_t done = ::write(fd, made.data() + written, made.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) Fail(argv[2], done < 0 ? errno : EIO);
        written += static_cast<size_t>(done);
    }
    if (::close(fd) != 0) Fail(argv[2], errno);
    return 0;
}
