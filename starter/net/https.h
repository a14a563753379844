// The HTTPS transport: the starter's wrappers around the functions of libhttps.so. Every other module makes
// its HTTP(S) requests through these; failures of the library become StarterError with the library's
// own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zolm::starter {

// A response body block of the transport. Owns it: released (the library zeroes it) when the object
// goes or Release is called. Views into it end with its release.
class HttpsBody {
public:
    HttpsBody() = default;
    HttpsBody(void *block, size_t size) : block_(block), size_(size) {}
    HttpsBody(HttpsBody &&other) noexcept : block_(other.block_), size_(other.size_) {
        other.block_ = nullptr;
        other.size_ = 0;
    }
    HttpsBody &operator=(HttpsBody &&other) noexcept;
    HttpsBody(const HttpsBody &) = delete;
    HttpsBody &operator=(const HttpsBody &) = delete;
    ~HttpsBody() { Release(); }

    const uint8_t *data() const { return static_cast<const uint8_t *>(block_); }
    size_t size() const { return size_; }
    std::string_view Text() const { return {static_cast<const char *>(block_), size_}; }
    void Release() noexcept;

private:
    void *block_ = nullptr;
    size_t size_ = 0;
};

struct HttpsResponse {
    uint16_t status = 0;
    std::string headers;  // "Name: value" lines joined by CR LF
    HttpsBody body;
};

// The parts of a request URL.
struct HttpsUrl {
    std::string host;
    int32_t port = 0;
    bool secure = false;
    std::string path;  // "/" followed by the rest of the URL after the host part, query included
};

// Splits "scheme://host[:port][/path]". The scheme is "http" (port 80) or "https" (port 443), in any
// letter case; anything else, also a URL without "://", raises "Invalid URL scheme: %s://". A port
// that is missing or not a decimal number gives the scheme's port.
HttpsUrl SplitUrl(std::string_view url);

// https_Start: opens the transport with a proxy text ("INTERNET_OPEN_TYPE_DIRECT",
// "INTERNET_OPEN_TYPE_PRECONFIG", "host:port" or empty) and proxy credentials.
void HttpsStart(const std::string &proxy, const std::string &username, const std::string &password);
// https_Stop.
void HttpsStop();

// One request: method "GET" or "POST", headers extra "Name: value" lines (CR LF separated), body of
// length bytes (may be null when length is 0).
HttpsResponse HttpsRequest(const std::string &method, std::string_view url, const std::string &headers,
                           const void *body, size_t length, uint32_t timeoutMs);

// A streamed request's outcome: status and headers as for HttpsRequest (0 and empty when cancelled).
struct HttpsStreamResponse {
    bool cancelled = false;
    uint16_t status = 0;
    std::string headers;
    uint64_t received = 0;  // body bytes handed to the piece callback
};

// What stops a streamed request on a stalled or crawling line.
struct HttpsStreamLimits {
    uint32_t silenceMs = 0;      // the longest time without a byte; greater than 0
    uint32_t lowSpeedBytes = 0;  // fewer bytes than this in a period of
    uint32_t lowSpeedMs = 0;     // this long fail the request; 0 in either: no such limit
};

// https_RequestStreamEx: head (may be empty) gets the status and header lines before the first body
// byte (for a response without a body, at its end), the body goes to piece as it arrives, progress
// (may be empty) follows every piece (body bytes so far, the declared length or UINT64_MAX). A
// callback returning false, or throwing, stops the transfer; what it threw comes out of this call
// once the transfer has stopped. Transport failures raise StarterError with the library's text.
HttpsStreamResponse HttpsRequestStream(const std::string &method, std::string_view url, const std::string &headers,
                                       const void *body, size_t length, const HttpsStreamLimits &limits,
                                       const std::function<bool(uint16_t status, std::string_view headers)> &head,
                                       const std::function<bool(const void *data, size_t size)> &piece,
                                       const std::function<bool(uint64_t received, uint64_t total)> &progress);

// Opens the transport for one scope and closes it (ignoring a closing error) when the scope ends.
class HttpsSession {
public:
    HttpsSession(const std::string &proxy, const std::string &username, const std::string &password) {
        HttpsStart(proxy, username, password);
    }
    ~HttpsSession();
    HttpsSession(const HttpsSession &) = delete;
    HttpsSession &operator=(const HttpsSession &) = delete;
};

}  // namespace zolm::starter
