/*
 * Hands out memory blocks that cross the library boundary and records each live block's size in a
 * mutex-guarded registry. Because of that record, a release can turn away pointers it does not
 * hold and can zero a block's bytes before freeing it. NewBlock registers a block, and
 * ReleaseBlock removes the entry, then zeroes and frees the block. NewText and NewErrorText build
 * NUL-terminated texts on top of NewBlock. BodyBuffer grows a response body in such blocks and
 * always keeps one byte past its capacity, so Take can write a NUL there and give the block away.
 */
#include "platform/https/blocks.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/huge_pages.h"
#include "common/secure_zero.h"

namespace zolm::https {
namespace {

// Live blocks and their sizes. Kept apart from the blocks themselves so that a stray pointer is never
// read from before it is known to be ours.
struct Registry {
    std::mutex mutex;
    std::unordered_map<void *, size_t> sizes;
};

Registry &Blocks() {
    // Built once on first use and deliberately leaked, so a ReleaseBlock that runs late in process
    // exit still finds a live mutex and map.
    static Registry *registry = new Registry;  // never destroyed: blocks may outlive static destruction
    return *registry;
}

}  // namespace

void *NewBlock(size_t size) {
    // A zero-byte request still gets a real one-byte block, so the pointer is non-null and
    // distinct. The registry records the size as 0, so ReleaseBlock zeroes nothing.
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    AdviseHugePages(block, size);  // a response body of many megabytes is written once, start to end
    try {
        Registry &registry = Blocks();
        std::lock_guard lock(registry.mutex);
        registry.sizes.emplace(block, size);
    } catch (...) {
        std::free(block);
        throw;
    }
    return block;
}

char *NewText(std::string_view text) {
    char *block = static_cast<char *>(NewBlock(text.size() + 1));
    if (!text.empty()) std::memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    return block;
}

char *NewErrorText(std::string_view text) noexcept {
    try {
        return NewText(text);
    } catch (...) {
        // If the full text cannot be allocated, a short fixed text is tried. If that also fails,
        // the caller gets null and the call stays noexcept.
        try {
            return NewText("out of memory");
        } catch (...) {
            return nullptr;
        }
    }
}

bool ReleaseBlock(void *block) noexcept {
    if (block == nullptr) return true;
    size_t size;
    {
        Registry &registry = Blocks();
        std::lock_guard lock(registry.mutex);
        auto found = registry.sizes.find(block);
        // A pointer that is not registered is neither read nor freed. This also covers a block
        // already released once, so a second release returns false instead of freeing twice.
        if (found == registry.sizes.end()) return false;
        size = found->second;
        registry.sizes.erase(found);
    }
    // Runs after the entry is erased and outside the lock. The zeroing covers the recorded size,
    // not the extra byte from a zero-size request.
    SecureZero(block, size);
    std::free(block);
    return true;
}

BodyBuffer::BodyBuffer(BodyBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

BodyBuffer &BodyBuffer::operator=(BodyBuffer &&other) noexcept {
    if (this != &other) {
        ReleaseBlock(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

BodyBuffer::~BodyBuffer() { ReleaseBlock(data_); }

void BodyBuffer::MoveTo(size_t capacity) {
    // Asks for capacity + 1 bytes; the extra byte is the slot where Take writes the terminating
    // NUL.
    auto *moved = static_cast<uint8_t *>(NewBlock(capacity + 1));
    if (size_ != 0) std::memcpy(moved, data_, size_);
    ReleaseBlock(data_);
    data_ = moved;
    capacity_ = capacity;
}

void BodyBuffer::Reserve(size_t total) {
    if (data_ == nullptr || total > capacity_) MoveTo(total);
}

void BodyBuffer::Append(const void *data, size_t length) {
    if (length == 0) return;
    // Keeps size_ + length at or below SIZE_MAX / 2, so both the sum and the doubled capacity
    // below cannot overflow.
    if (length > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    if (data_ == nullptr || size_ + length > capacity_) {
        // Doubling starts at 4096, and a larger need wins. Example: appending 5000 bytes to an
        // empty buffer gives max(4096, 5000) = 5000. Appending 10 more then gives 10000.
        size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
        MoveTo(grown < size_ + length ? size_ + length : grown);
    }
    std::memcpy(data_ + size_, data, length);
    size_ += length;
}

void *BodyBuffer::Take() {
    // An empty buffer still yields a one-byte block holding only the NUL, so callers always
    // receive a non-null, terminated block.
    if (data_ == nullptr) MoveTo(0);
    data_[size_] = '\0';
    void *taken = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return taken;
}

}  // namespace zolm::https
