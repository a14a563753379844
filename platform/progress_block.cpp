// The progress block in POSIX shared memory, checked before it is mapped and read under its seqlock.
#include "platform/progress_block.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/named_objects.h"

namespace zolm::platform {
namespace {

// The block is shared between processes through the mapping, so the atomics must work on the
// memory itself; this fails the build unless atomic_ref on both field widths is lock-free on every
// object.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free && std::atomic_ref<uint64_t>::is_always_lock_free,
              "the block needs address-free atomics");

// How often a reader tries before it gives up on a block held half-written.
constexpr int kReadAttempts = 1000;

// Every read and write of a shared field in this file goes through this wrapper, never a plain
// load or store, so the writer and readers in other processes never race on a field.
template <typename T>
std::atomic_ref<T> At(T &field) {
    return std::atomic_ref<T>(field);
}

// Carries the errno saved by the caller, so the exception names both the failing call and the
// object.
[[noreturn]] void Fail(const std::string &what, int code) {
    throw std::system_error(code, std::generic_category(), what);
}

// Only a regular object of the user, closed to everybody else, of exactly the block's length.
bool Trusted(int fd) {
    // fstat must succeed. The object must be a regular object owned by the effective user, with
    // its permission bits, setuid, setgid and sticky included, exactly 0600 and its size exactly
    // 64 bytes; anything else makes Open report no block.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
           st.st_size == static_cast<off_t>(kProgressBlockSize);
}

void *Map(int fd) {
    // A shared read-write mapping, so one process's stores are seen by every process that maps the
    // same object; the mapping outlives the descriptor it was made from.
    void *mapping = ::mmap(nullptr, kProgressBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

}  // namespace

std::string ProgressObjectName(std::string_view prefix) { return EventObjectName(std::string(prefix) + "-PROGRESS"); }

void ProgressBlock::Unmap::operator()(ProgressBlockLayout *block) const noexcept {
    ::munmap(static_cast<void *>(block), kProgressBlockSize);
}

ProgressBlock::~ProgressBlock() = default;

ProgressBlock ProgressBlock::Create(std::string_view prefix) {
    const std::string object = ProgressObjectName(prefix);
    // O_EXCL fails with EEXIST when the name already exists, so an object left by anyone else is
    // never reused.
    UniqueFd fd(::shm_open(object.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!fd.Valid()) Fail("shm_open(" + object + ")", errno);
    // From here on the name is ours: a failure takes it away again.
    auto unlinkOnFailure = [&](const std::string &call) {
        // errno is saved before shm_unlink, which could overwrite it.
        const int code = errno;
        ::shm_unlink(object.c_str());
        Fail(call + "(" + object + ")", code);
    };
    // The umask may have taken bits away; the mode readers trust is exactly 0600.
    if (::fchmod(fd.Get(), 0600) != 0) unlinkOnFailure("fchmod");
    // A new object has length zero. ftruncate gives it exactly the size readers require, and the
    // added bytes read as zero, so sequence, cancel and the counters start at 0.
    if (::ftruncate(fd.Get(), kProgressBlockSize) != 0) unlinkOnFailure("ftruncate");
    void *mapping = Map(fd.Get());
    if (mapping == nullptr) unlinkOnFailure("mmap");
    // From here the block owns the mapping and unmaps it when destroyed.
    ProgressBlock block(mapping);
    ProgressBlockLayout &b = *block.block_;
    At(b.version).store(kProgressVersion, std::memory_order_relaxed);
    At(b.size).store(kProgressBlockSize, std::memory_order_relaxed);
    At(b.phase).store(static_cast<uint32_t>(ProgressPhase::None), std::memory_order_relaxed);
    At(b.total).store(kProgressUnknownTotal, std::memory_order_relaxed);
    // The release store orders the magic after the four stores above: a reader whose acquire load
    // sees the magic also sees the version, size, phase and total.
    At(b.magic).store(kProgressMagic, std::memory_order_release);
    return block;
}

std::optional<ProgressBlock> ProgressBlock::Open(std::string_view prefix) noexcept {
    try {
        const std::string object = ProgressObjectName(prefix);
        UniqueFd fd(::shm_open(object.c_str(), O_RDWR, 0));
        if (!fd.Valid() || !Trusted(fd.Get())) return std::nullopt;
        void *mapping = Map(fd.Get());
        if (mapping == nullptr) return std::nullopt;
        ProgressBlock block(mapping);
        ProgressBlockLayout &b = *block.block_;
        // The acquire load pairs with Create's release store of the magic. Any mismatch returns
        // nullopt, and the local block unmaps the mapping as it goes out of scope.
        if (At(b.magic).load(std::memory_order_acquire) != kProgressMagic ||
            At(b.version).load(std::memory_order_relaxed) != kProgressVersion ||
            At(b.size).load(std::memory_order_relaxed) != kProgressBlockSize)
            return std::nullopt;
        return block;
    } catch (...) {
        return std::nullopt;  // no memory for the name: no block as far as this reader can tell
    }
}

// The result of shm_unlink is ignored, and a failure to build the name is swallowed.
void ProgressBlock::Remove(std::string_view prefix) noexcept {
    try {
        ::shm_unlink(ProgressObjectName(prefix).c_str());
    } catch (...) {
    }
}

void ProgressBlock::Publish(ProgressPhase phase, uint64_t received, uint64_t total, uint64_t filesDone,
                            uint64_t filesTotal) noexcept {
    ProgressBlockLayout &b = *block_;
    // A relaxed load is enough because only one writer changes sequence. From an even S it goes to
    // S+1 before any field changes and to S+2 after all of them, so 4 reads as 5 while writing and
    // then as 6; wrapping from 0xFFFFFFFE to 0 keeps the parity.
    const uint32_t sequence = At(b.sequence).load(std::memory_order_relaxed);
    At(b.sequence).store(sequence + 1, std::memory_order_relaxed);
    // The release fence keeps the odd store ahead of the field stores, and the final release store
    // keeps them ahead of the even value.
    std::atomic_thread_fence(std::memory_order_release);
    At(b.phase).store(static_cast<uint32_t>(phase), std::memory_order_relaxed);
    At(b.received).store(received, std::memory_order_relaxed);
    At(b.total).store(total, std::memory_order_relaxed);
    At(b.filesDone).store(filesDone, std::memory_order_relaxed);
    At(b.filesTotal).store(filesTotal, std::memory_order_relaxed);
    At(b.sequence).store(sequence + 2, std::memory_order_release);
}

std::optional<ProgressSnapshot> ProgressBlock::Read() const noexcept {
    ProgressBlockLayout &b = *block_;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // An odd value means a write is under way: the reader yields and tries again, and these
        // tries count toward kReadAttempts as well.
        const uint32_t before = At(b.sequence).load(std::memory_order_acquire);
        if ((before & 1u) != 0) {
            sched_yield();
            continue;
        }
        ProgressSnapshot s;
        // Phase is read as a raw number so that an unknown value can be mapped to None further
        // down.
        const uint32_t phase = At(b.phase).load(std::memory_order_relaxed);
        s.received = At(b.received).load(std::memory_order_relaxed);
        s.total = At(b.total).load(std::memory_order_relaxed);
        s.filesDone = At(b.filesDone).load(std::memory_order_relaxed);
        s.filesTotal = At(b.filesTotal).load(std::memory_order_relaxed);
        // The acquire fence keeps the field loads ahead of the second sequence load. If sequence
        // changed meanwhile, say from 6 to 8, the fields may mix two writes and are read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (At(b.sequence).load(std::memory_order_relaxed) != before) continue;
        // A phase this reader does not know counts as none: nothing to show.
        s.phase = phase <= static_cast<uint32_t>(ProgressPhase::Finished) ? static_cast<ProgressPhase>(phase)
                                                                          : ProgressPhase::None;
        // The cancel flag lies outside the seqlock and is read on its own, after the consistent
        // fields.
        s.cancelRequested = CancelRequested();
        return s;
    }
    return std::nullopt;
}

// Nothing in this file clears cancel once it is set. Create leaves it at 0 through ftruncate, and
// this release store pairs with the acquire load in CancelRequested.
void ProgressBlock::RequestCancel() noexcept { At(block_->cancel).store(1u, std::memory_order_release); }

bool ProgressBlock::CancelRequested() const noexcept { return At(block_->cancel).load(std::memory_order_acquire) != 0; }

}  // namespace zolm::platform
