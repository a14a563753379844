// Wiped memory: buffers that held file or patch contents, and texts that hold secrets, are zeroed before
// their memory is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zolm::starter {

// If buffer holds memory, zeroes its first length bytes (a zeroing the compiler cannot drop), frees
// it and resets the reference.
void WipeAndFree(std::unique_ptr<uint8_t[]> &buffer, size_t length) noexcept;

// The buffer type for whole-file contents: owns its bytes and wipes them when it goes.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t size) : data_(size != 0 ? new uint8_t[size]() : nullptr), size_(size) {}
    SecureBytes(SecureBytes &&other) noexcept : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
    SecureBytes &operator=(SecureBytes &&other) noexcept;
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;
    ~SecureBytes() { Wipe(); }

    uint8_t *data() noexcept { return data_.get(); }
    const uint8_t *data() const noexcept { return data_.get(); }
    size_t size() const noexcept { return size_; }
    // Keeps the first size bytes (no more than it has); the rest is wiped.
    void Shrink(size_t size) noexcept;
    // Wipes and frees now; the buffer is empty afterwards.
    void Wipe() noexcept {
        WipeAndFree(data_, size_);
        size_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

// A text that holds a secret (the proxy password). Its bytes are zeroed before its memory is given
// back: when it is destroyed, replaced, moved from, or grows. Value() lends the text to the calls
// that pass it on (the transport, the application's environment); take no std::string copy of it.
class SecretString {
public:
    SecretString() = default;
    SecretString(std::string_view text) { Assign(text); }
    SecretString(const char *text) : SecretString(std::string_view(text)) {}
    SecretString(const SecretString &other) { Assign(other.value_); }
    SecretString(SecretString &&other) noexcept;
    SecretString &operator=(const SecretString &other);
    SecretString &operator=(SecretString &&other) noexcept;
    ~SecretString() { Wipe(); }

    const std::string &Value() const noexcept { return value_; }
    bool empty() const noexcept { return value_.empty(); }
    size_t size() const noexcept { return value_.size(); }
    bool operator==(std::string_view text) const noexcept { return value_ == text; }

    void Assign(std::string_view text);
    // Appends, moving to a larger block (and wiping the old one) when the text does not fit.
    void Append(std::string_view text);
    // Makes room for capacity bytes, so appends up to that size never move the text.
    void Reserve(size_t capacity);
    // Zeroes the whole block (the text and any spare room) and leaves the text empty.
    void Wipe() noexcept;

private:
    std::string value_;
};

// Keeps the process from being dumped (no core file, no ptrace or /proc/<pid>/mem access by other
// processes of the user) for the rest of its life: called before the process takes a secret in.
// The flag is not inherited across exec of another program, so the application starts dumpable.
void KeepSecretsFromDumps() noexcept;

}  // namespace zolm::starter
