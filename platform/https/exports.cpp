// The six exports of libhttps.so: argument checks, the process-wide open transport, and the result
// convention (0, or 1 with an error text from this library's heap).
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/https/blocks.h"
#include "platform/https/transport.h"
#include "zolm/https.h"

using zolm::https::Transport;

namespace {

// Guards only reading and swapping g_transport. Each request copies the shared_ptr under the lock
// and then works on its own copy, so a Stop or a new Start during a request keeps that request's
// Transport alive until it returns.
std::mutex g_mutex;
std::shared_ptr<const Transport> g_transport;  // NULL while closed

// A null C string becomes an empty view, so the argument checks see "" and never dereference null.
std::string_view Text(const char *text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

// Runs work; on an exception hands its text out through *error (when the caller gave a place for it).
// Result 1 for a failure, 2 for a transfer the caller's callbacks cancelled.
template <typename Work>
int32_t Report(char **error, Work &&work) noexcept {
    // Cleared first, so a caller never mistakes a stale pointer for an error text after success.
    if (error != nullptr) *error = nullptr;
    std::string_view text;
    try {
        work();
        return 0;
    } catch (const zolm::https::Cancelled &e) {
        if (error != nullptr) *error = zolm::https::NewErrorText(e.what());
        return 2;
    } catch (const std::bad_alloc &) {
        // bad_alloc gets a fixed text instead of what(). NewErrorText falls back to "out of
        // memory" and then to null when even that cannot be allocated.
        text = "out of memory";
    } catch (const std::exception &e) {
        if (error != nullptr) *error = zolm::https::NewErrorText(e.what());
        return 1;
    } catch (...) {
        text = "unexpected exception";
    }
    if (error != nullptr) *error = zolm::https::NewErrorText(text);
    return 1;
}

std::shared_ptr<const Transport> OpenTransport(const char *call) {
    std::shared_ptr<const Transport> transport;
    {
        std::lock_guard lock(g_mutex);
        transport = g_transport;
    }
    // The export's name leads the text, so the caller sees which call needed https_Start.
    if (!transport) throw std::runtime_error(std::string(call) + ": the transport is not open (https_Start first)");
    return transport;
}

}  // namespace

// Builds the new Transport before taking the lock, then swaps it in. Calling it again while a
// transport is open replaces that transport.
int32_t ZOLM_STDCALL https_Start(const char *proxy, const char *username, const char *password, char **error) {
    return Report(error, [&] {
        // Declared outside the try block, so the replaced Transport is destroyed after the
        // lock_guard has released g_mutex, when the lambda returns.
        std::shared_ptr<const Transport> previous;
        try {
            auto opened = std::make_shared<const Transport>(zolm::https::ParseProxyText(Text(proxy)), Text(username),
                                                            Text(password));
            std::lock_guard lock(g_mutex);
            previous = std::exchange(g_transport, std::move(opened));
        } catch (...) {
            // A failed start leaves the transport closed, not half-replaced.
            std::lock_guard lock(g_mutex);
            // Any failure, whether in proxy parsing or in Transport construction, also drops the
            // transport that was open before.
            previous = std::exchange(g_transport, nullptr);
            throw;
        }
    });
}

// Fills all four outputs together or leaves them at 0 and NULL. The headers and body blocks come
// from NewText and BodyBuffer::Take, so the caller gives each one back with https_Release.
int32_t ZOLM_STDCALL https_Request(const char *host, int32_t port, int32_t secure, const char *method, const char *path,
                                   const char *headers, const void *body, uint32_t bodyLength, uint32_t timeoutMs,
                                   uint16_t *status, char **responseHeaders, void **responseBody,
                                   uint32_t *responseBodyLength, char **error) {
    // Outputs are zeroed before any check, so every failure path leaves them at 0 or NULL,
    // including the error thrown for a null output pointer.
    if (status != nullptr) *status = 0;
    if (responseHeaders != nullptr) *responseHeaders = nullptr;
    if (responseBody != nullptr) *responseBody = nullptr;
    if (responseBodyLength != nullptr) *responseBodyLength = 0;
    return Report(error, [&] {
        if (status == nullptr || responseHeaders == nullptr || responseBody == nullptr || responseBodyLength == nullptr)
            throw std::runtime_error("https_Request: an output pointer is NULL");
        zolm::https::RequestResult result = OpenTransport("https_Request")
                                                ->Perform({.host = Text(host),
                                                           .port = port,
                                                           .secure = secure,
                                                           .method = Text(method),
                                                           .path = Text(path),
                                                           .headers = Text(headers),
                                                           .body = body,
                                                           .bodyLength = bodyLength,
                                                           .timeoutMs = timeoutMs});
        // The headers are copied into a registered block before the body is taken. If Take throws,
        // that block is released, so nothing leaks and no output has been written yet.
        char *headersText = zolm::https::NewText(result.headers);
        size_t length = result.body.Size();
        void *bodyBlock;
        try {
            bodyBlock = result.body.Take();
        } catch (...) {
            zolm::https::ReleaseBlock(headersText);
            throw;
        }
        *status = result.status;
        *responseHeaders = headersText;
        *responseBody = bodyBlock;
        *responseBodyLength = static_cast<uint32_t>(length);  // bounded by kMaxBodyLength
    });
}

// Streams the body through onPiece, with optional head and progress callbacks that receive context
// unchanged. A callback returning 0 ends the transfer, and Report turns that into result 2.
// *received is written on success and on failure alike.
int32_t ZOLM_STDCALL https_RequestStreamEx(const char *host, int32_t port, int32_t secure, const char *method,
                                           const char *path, const char *headers, const void *body, uint32_t bodyLength,
                                           uint32_t silenceMs, uint32_t lowSpeedBytes, uint32_t lowSpeedMs,
                                           https_Head_fn *onHead, https_BodyPiece_fn *onPiece,
                                           https_Progress_fn *onProgress, void *context, uint16_t *status,
                                           char **responseHeaders, uint64_t *received, char **error) {
    if (status != nullptr) *status = 0;
    if (responseHeaders != nullptr) *responseHeaders = nullptr;
    if (received != nullptr) *received = 0;
    return Report(error, [&] {
        if (status == nullptr || responseHeaders == nullptr || received == nullptr)
            throw std::runtime_error("https_RequestStream: an output pointer is NULL");
        std::shared_ptr<const Transport> transport = OpenTransport("https_RequestStream");
        zolm::https::StreamCallbacks callbacks;
        if (onHead != nullptr)
            callbacks.head = [&](uint16_t code, const std::string &lines) {
                return onHead(context, code, lines.c_str()) != 0;
            };
        if (onPiece != nullptr)
            callbacks.piece = [&](const void *data, size_t length) {
                // libcurl hands out pieces of at most CURL_MAX_WRITE_SIZE; split anyway rather than truncate.
                const char *at = static_cast<const char *>(data);
                for (size_t left = length; left != 0;) {
                    // Splits oversized pieces to fit the callback's 32-bit length. Example:
                    // 4294967306 bytes would be handed as 4294967295 and then 11.
                    uint32_t part = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
                    // Stops at the first zero, so the rest of the piece is never handed out.
                    if (onPiece(context, at, part) == 0) return false;
                    at += part;
                    left -= part;
                }
                return true;
            };
        if (onProgress != nullptr)
            callbacks.progress = [&](uint64_t so_far, uint64_t declared) {
                return onProgress(context, so_far, declared) != 0;
            };
        // PerformStream updates this count of bytes given to the body callback. On failure it is
        // still copied to *received before rethrowing, so the caller learns how much arrived
        // before a stall or a cancel.
        uint64_t handed = 0;
        zolm::https::StreamResult result;
        try {
            // The silence limit is also passed as the request's timeoutMs, so the argument checks
            // of https_Request, such as refusing 0 ms, apply here too.
            result = transport->PerformStream(
                {.host = Text(host),
                 .port = port,
                 .secure = secure,
                 .method = Text(method),
                 .path = Text(path),
                 .headers = Text(headers),
                 .body = body,
                 .bodyLength = bodyLength,
                 .timeoutMs = silenceMs},
                {.silenceMs = silenceMs, .lowSpeedBytes = lowSpeedBytes, .lowSpeedMs = lowSpeedMs}, callbacks, handed);
        } catch (...) {
            *received = handed;
            throw;
        }
        *responseHeaders = zolm::https::NewText(result.headers);
        *status = result.status;
        *received = handed;
    });
}

int32_t ZOLM_STDCALL https_RequestStream(const char *host, int32_t port, int32_t secure, const char *method,
                                         const char *path, const char *headers, const void *body, uint32_t bodyLength,
                                         uint32_t silenceMs, https_BodyPiece_fn *onPiece, https_Progress_fn *onProgress,
                                         void *context, uint16_t *status, char **responseHeaders, uint64_t *received,
                                         char **error) {
    // The plain variant has no head callback and no lowest rate: both rate fields are 0.
    return https_RequestStreamEx(host, port, secure, method, path, headers, body, bodyLength, silenceMs, 0, 0, nullptr,
                                 onPiece, onProgress, context, status, responseHeaders, received, error);
}

int32_t ZOLM_STDCALL https_Stop(char **error) {
    return Report(error, [] {
        // Declared before the lock_guard, so it is destroyed after the guard. The closing
        // Transport's destructor therefore runs with g_mutex already unlocked.
        std::shared_ptr<const Transport> closed;
        std::lock_guard lock(g_mutex);
        closed = std::exchange(g_transport, nullptr);
    });
}

// Returns 0 for null and for a registered block. Returns 1 for any pointer not currently
// registered, such as one never handed out or one already released.
int32_t ZOLM_STDCALL https_Release(void *pointer) { return zolm::https::ReleaseBlock(pointer) ? 0 : 1; }
