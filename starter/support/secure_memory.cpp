// Wipe-before-free for the starter's buffers.
#include "starter/support/secure_memory.h"

#include <sys/prctl.h>

#include "common/secure_zero.h"

namespace zolm::starter {

void WipeAndFree(std::unique_ptr<uint8_t[]> &buffer, size_t length) noexcept {
    if (!buffer) return;
    zolm::SecureZero(buffer.get(), length);
    buffer.reset();
}

void SecureBytes::Shrink(size_t size) noexcept {
    if (size >= size_) return;
    zolm::SecureZero(data_.get() + size, size_ - size);
    size_ = size;
}

SecureBytes &SecureBytes::operator=(SecureBytes &&other) noexcept {
    if (this != &other) {
        Wipe();
        data_ = std::move(other.data_);
        size_ = other.size_;
        other.size_ = 0;
    }
    return *this;
}

void SecretString::Wipe() noexcept {
    // Within the capacity resize never moves the text, so the whole block is zeroed in place.
    value_.resize(value_.capacity());
    zolm::SecureZero(value_.data(), value_.size());
    value_.clear();
}

void SecretString::Reserve(size_t capacity) {
    if (capacity <= value_.capacity()) return;
    std::string larger;
    larger.reserve(capacity);
    larger.assign(value_);
    Wipe();
    value_.swap(larger);
}

void SecretString::Assign(std::string_view text) {
    Wipe();
    Reserve(text.size());
    value_.assign(text);
}

void SecretString::Append(std::string_view text) {
    if (value_.size() + text.size() > value_.capacity()) Reserve(2 * (value_.size() + text.size()));
    value_.append(text);
}

SecretString::SecretString(SecretString &&other) noexcept : value_(std::move(other.value_)) {
    // A short text was copied out of the other's own buffer, where its bytes are still.
    other.Wipe();
}

SecretString &SecretString::operator=(const SecretString &other) {
    if (this != &other) Assign(other.value_);
    return *this;
}

SecretString &SecretString::operator=(SecretString &&other) noexcept {
    if (this != &other) {
        Wipe();
        value_ = std::move(other.value_);
        other.Wipe();
    }
    return *this;
}

void KeepSecretsFromDumps() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace zolm::starter
