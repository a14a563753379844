// One open transport: the proxy choice and credentials of https_Start, and the requests made with them
// on libcurl. A Transport is immutable once built, so requests may run while another thread replaces
// or closes the process-wide one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/https/blocks.h"
#include "platform/https/proxy_choice.h"
#include "platform/https/request_checks.h"

namespace zolm::https {

// A text that is zeroed when it is destroyed (the proxy password). Not copyable.
class SecretText {
public:
    explicit SecretText(std::string_view text);
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText();
    const char *c_str() const noexcept { return text_.get(); }
    bool empty() const noexcept { return size_ == 0; }

private:
    std::unique_ptr<char[]> text_;
    size_t size_;
};

struct RequestResult {
    uint16_t status = 0;
    std::string headers;  // "Name: value" lines joined by CR LF
    BodyBuffer body;
};

// What a streamed request does with the response as it arrives. None may throw; false cancels.
struct StreamCallbacks {
    // The final response's status and header lines, once, before its first body piece (for a
    // response without a body, once the transfer is over). May be empty.
    std::function<bool(uint16_t status, const std::string &headers)> head;
    std::function<bool(const void *data, size_t length)> piece;
    // Body bytes so far and the declared Content-Length, UINT64_MAX when there is none. May be empty.
    std::function<bool(uint64_t received, uint64_t contentLength)> progress;
};

// A streamed request's limits on a stalled or crawling line; 0 turns a limit off (silence excepted).
struct StreamLimits {
    uint32_t silenceMs = 0;      // no byte either way for this long fails the request
    uint32_t lowSpeedBytes = 0;  // fewer bytes than this either way ...
    uint32_t lowSpeedMs = 0;     // ... in a period this long fails it
};

struct StreamResult {
    uint16_t status = 0;
    std::string headers;  // as RequestResult::headers
};

// A streamed request stopped by its own callbacks; what() is "cancelled".
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("cancelled") {}
};

// Bodies beyond this cannot be described by the 32-bit lengths of the interface.
inline constexpr uint64_t kMaxBodyLength = UINT32_MAX;

class Transport {
public:
    // Raises std::runtime_error when the transport cannot be opened (libcurl or libproxy failing).
    Transport(ProxyChoice proxy, std::string_view username, std::string_view password);

    // One request. Invalid arguments and transport failures raise std::runtime_error with the error
    // text; any HTTP answer, a proxy's refusal of the tunnel included, is a result.
    RequestResult Perform(const RequestArgs &args) const;

    // One request whose body goes to callbacks.piece as it arrives; limits.silenceMs limits silence
    // (no byte either way for that long), not the whole transfer, and args.timeoutMs is not used.
    // Errors as Perform; Cancelled when a callback returned false. received counts the body bytes
    // handed out, also when it throws.
    StreamResult PerformStream(const RequestArgs &args, const StreamLimits &limits, const StreamCallbacks &callbacks,
                               uint64_t &received) const;

    class Receiver;  // where a request's body goes (transport.cpp)

private:
    StreamResult Exchange(const RequestArgs &args, Receiver &receiver) const;

    ProxyChoice proxy_;
    std::unique_ptr<SystemProxies> systemProxies_;  // kSystem only
    std::string username_;
    SecretText password_;
    std::string caFile_;  // SSL_CERT_FILE when set, else the system store
};

}  // namespace zolm::https
