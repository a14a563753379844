// The update's progress block: a small shared memory object beside the splash events through which
// the starter (or the application) publishes how far an update has come, and through which the
// splash (or the application) asks to cancel it. Per user, like the events; free of any starter
// dependency so every program of the system can link it.
//
// Name: the event object name (named_objects.h) of "<prefix>-PROGRESS", prefix being the splash's
// event prefix (SplashGuid): "/zolm-<uid>-<GUID>-PROGRESS" in /dev/shm, mode 0600, 64 bytes.
//
// Layout (host byte order, every field naturally aligned):
//   offset  type      field
//    0      uint32    magic        0x5A505247 ("ZPRG" read as a big-endian number)
//    4      uint32    version      1
//    8      uint32    size         64, the block's length
//   12      uint32    sequence     seqlock counter: odd while the writer changes the fields below
//   16      uint32    phase        0 none, 1 downloading, 2 installing, 3 finished
//   20      uint32    cancel       0; set to 1 by whoever asks the writer to stop (outside the seqlock)
//   24      uint64    received     bytes of the update received so far
//   32      uint64    total        bytes the update has in all; UINT64_MAX when unknown
//   40      uint64    files_done   files of the new version done so far
//   48      uint64    files_total  files of the new version in all
//   56      uint64    reserved     0
// Seqlock: the one writer increments sequence (to odd), writes phase and the four counters, then
// increments sequence again (to even), with release ordering; a reader takes sequence (acquire),
// retries while it is odd, reads the fields, and keeps them only when sequence is unchanged after
// them. The magic is stored last when the block is made, so a half-made block reads as absent.
// A block whose owner is another user, whose mode is not exactly 0600, whose length, magic, version
// or size differ, is absent: never read, never written.
//
// Failures of Create throw std::system_error; Open and the accessors never throw.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zolm::platform {

enum class ProgressPhase : uint32_t { None = 0, Downloading = 1, Installing = 2, Finished = 3 };

inline constexpr uint64_t kProgressUnknownTotal = UINT64_MAX;
inline constexpr uint32_t kProgressMagic = 0x5A505247;
inline constexpr uint32_t kProgressVersion = 1;
inline constexpr uint32_t kProgressBlockSize = 64;

// The block's fields as they stand in memory (see the layout above).
struct ProgressBlockLayout {
    uint32_t magic;
    uint32_t version;
    uint32_t size;
    uint32_t sequence;
    uint32_t phase;
    uint32_t cancel;
    uint64_t received;
    uint64_t total;
    uint64_t filesDone;
    uint64_t filesTotal;
    uint64_t reserved;
};
static_assert(sizeof(ProgressBlockLayout) == kProgressBlockSize);

// One consistent reading of the block.
struct ProgressSnapshot {
    ProgressPhase phase = ProgressPhase::None;
    uint64_t received = 0;
    uint64_t total = kProgressUnknownTotal;
    uint64_t filesDone = 0;
    uint64_t filesTotal = 0;
    bool cancelRequested = false;

    bool Active() const { return phase == ProgressPhase::Downloading || phase == ProgressPhase::Installing; }
    bool operator==(const ProgressSnapshot &) const = default;
};

// Name of the shared memory object for the splash prefix: EventObjectName(prefix + "-PROGRESS").
std::string ProgressObjectName(std::string_view prefix);

class ProgressBlock {
public:
    // Makes a new block (phase none, total unknown); fails when the name exists already, whoever
    // made it: a block found in place was not made by this writer and is not taken over.
    static ProgressBlock Create(std::string_view prefix);
    // Opens the block of that prefix; empty when there is none or it is not to be trusted.
    static std::optional<ProgressBlock> Open(std::string_view prefix) noexcept;
    // Removes the name; mappings already open stay usable. Absent names are not an error.
    static void Remove(std::string_view prefix) noexcept;

    ProgressBlock(ProgressBlock &&) noexcept = default;
    ProgressBlock &operator=(ProgressBlock &&) noexcept = default;
    ~ProgressBlock();

    // The writer's update of phase and counters (one writer at a time).
    void Publish(ProgressPhase phase, uint64_t received, uint64_t total, uint64_t filesDone,
                 uint64_t filesTotal) noexcept;
    // A consistent reading; empty when a writer held the block half-written throughout (for example
    // one that died while writing).
    std::optional<ProgressSnapshot> Read() const noexcept;
    void RequestCancel() noexcept;
    bool CancelRequested() const noexcept;

private:
    explicit ProgressBlock(void *mapping) noexcept : block_(static_cast<ProgressBlockLayout *>(mapping)) {}
    struct Unmap {
        void operator()(ProgressBlockLayout *block) const noexcept;
    };
    std::unique_ptr<ProgressBlockLayout, Unmap> block_;
};

}  // namespace zolm::platform
