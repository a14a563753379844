// The starter's side of libhttps.so: URL splitting, error texts taken over, blocks given back.
#include "starter/net/https.h"

#include <exception>
#include <limits>

#include "starter/support/split_by.h"
#include "starter/support/starter_error.h"
#include "starter/support/text_format.h"
#include "zolm/https.h"

namespace zolm::starter {
namespace {

// Templates filled by FillFormat, each %s taking the one argument given.
constexpr char kBodyTooLarge[] = "тело запроса длиной %s байт слишком велико";
constexpr char kNoErrorText[] = "вызов %s завершился ошибкой без описания";

// Takes over a text the library handed out.
std::string TakeText(char *text) {
    // Copied before the block goes back to the library; a null text becomes empty.
    std::string copy = text != nullptr ? text : "";
    https_Release(text);
    return copy;
}

// A failed call: its error text, or a text naming the call when the library gave none.
[[noreturn]] void RaiseTransportError(const char *call, char *error) {
    std::string text = TakeText(error);
    // An empty or missing library text is replaced by one naming the call, so the thrown error
    // never has an empty message.
    if (text.empty()) text = FillFormat(kNoErrorText, {call});
    throw StarterError(text);
}

bool IsDecimal(std::string_view text) {
    // At most nine digits, so std::stoi below cannot overflow; an empty port (as in "h:") keeps
    // the scheme's port.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string Lower(std::string_view text) {
    // Only ASCII A to Z are lowered, enough for "HTTPS" to match; other bytes stay as they are.
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

}  // namespace

HttpsBody &HttpsBody::operator=(HttpsBody &&other) noexcept {
    if (this != &other) {
        // The self-check keeps an object from releasing the block it is about to take; its own
        // block goes first.
        Release();
        block_ = other.block_;
        size_ = other.size_;
        // The source is emptied so its destructor does not release the block a second time.
        other.block_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void HttpsBody::Release() noexcept {
    if (block_ != nullptr) https_Release(block_);
    block_ = nullptr;
    size_ = 0;
}

HttpsUrl SplitUrl(std::string_view url) {
    SplitResult scheme = SplitBy(url, "://", false);
    HttpsUrl parts;
    std::string name = Lower(scheme.before);
    if (scheme.found && name == "http") {
        parts.port = 80;
    } else if (scheme.found && name == "https") {
        parts.port = 443;
        parts.secure = true;
    } else {
        throw StarterError("Invalid URL scheme: " + scheme.before + "://");
    }
    SplitResult host = SplitBy(scheme.after, "/", false);
    // host.after is everything past the first "/", so a URL without a path gets "/" and a query
    // stays part of the path.
    parts.path = "/" + host.after;
    // Splits at the first ":", so "h:1:2" leaves "1:2" as the port text, which IsDecimal refuses.
    SplitResult port = SplitBy(host.before, ":", false);
    parts.host = port.before;
    if (IsDecimal(port.after)) parts.port = std::stoi(port.after);
    return parts;
}

void HttpsStart(const std::string &proxy, const std::string &username, const std::string &password) {
    char *error = nullptr;
    // The error slot is given back on both paths: through RaiseTransportError on failure, by the
    // release below on success.
    if (https_Start(proxy.c_str(), username.c_str(), password.c_str(), &error) != 0)
        RaiseTransportError("https_Start", error);
    https_Release(error);
}

void HttpsStop() {
    char *error = nullptr;
    if (https_Stop(&error) != 0) RaiseTransportError("https_Stop", error);
    https_Release(error);
}

HttpsResponse HttpsRequest(const std::string &method, std::string_view url, const std::string &headers,
                           const void *body, size_t length, uint32_t timeoutMs) {
    HttpsUrl parts = SplitUrl(url);
    // The library takes a uint32_t length, so the check comes before the call and the cast there
    // never truncates.
    if (length > std::numeric_limits<uint32_t>::max())
        throw StarterError(FillFormat(kBodyTooLarge, {std::to_string(length)}));
    HttpsResponse response;
    char *responseHeaders = nullptr;
    void *responseBody = nullptr;
    uint32_t responseLength = 0;
    char *error = nullptr;
    int32_t result = https_Request(parts.host.c_str(), parts.port, parts.secure ? 1 : 0, method.c_str(),
                                   parts.path.c_str(), headers.c_str(), body, static_cast<uint32_t>(length), timeoutMs,
                                   &response.status, &responseHeaders, &responseBody, &responseLength, &error);
    // Headers are copied and given back at once; the body stays in its block until the caller is done.
    response.headers = TakeText(responseHeaders);
    // The body is owned before the result is checked, so on failure its block is released before
    // the error is thrown.
    response.body = HttpsBody(responseBody, responseLength);
    if (result != 0) {
        response.body.Release();
        RaiseTransportError("https_Request", error);
    }
    https_Release(error);
    return response;
}

namespace {

// What the C callbacks of a streamed request lead to; nothing is thrown through the library.
struct StreamCalls {
    // References to the caller's functions; this object lives on HttpsRequestStream's stack only
    // for the library call.
    const std::function<bool(uint16_t, std::string_view)> &head;
    const std::function<bool(const void *, size_t)> &piece;
    const std::function<bool(uint64_t, uint64_t)> &progress;
    // Set by a callback that threw; the callback then returns 0 so the library stops, and the
    // exception is rethrown only after the C call has returned.
    std::exception_ptr failure;
};

int32_t ZOLM_STDCALL OnStreamHead(void *context, uint16_t status, const char *headers) {
    auto &calls = *static_cast<StreamCalls *>(context);
    try {
        // A null header pointer is handed on as empty text.
        return calls.head(status, headers != nullptr ? headers : "") ? 1 : 0;
    } catch (...) {
        calls.failure = std::current_exception();
        return 0;
    }
}

int32_t ZOLM_STDCALL OnStreamPiece(void *context, const void *data, uint32_t length) {
    auto &calls = *static_cast<StreamCalls *>(context);
    try {
        return calls.piece(data, length) ? 1 : 0;
    } catch (...) {
        calls.failure = std::current_exception();
        return 0;
    }
}

int32_t ZOLM_STDCALL OnStreamProgress(void *context, uint64_t received, uint64_t total) {
    auto &calls = *static_cast<StreamCalls *>(context);
    try {
        return calls.progress(received, total) ? 1 : 0;
    } catch (...) {
        calls.failure = std::current_exception();
        return 0;
    }
}

}  // namespace

HttpsStreamResponse HttpsRequestStream(const std::string &method, std::string_view url, const std::string &headers,
                                       const void *body, size_t length, const HttpsStreamLimits &limits,
                                       const std::function<bool(uint16_t, std::string_view)> &head,
                                       const std::function<bool(const void *, size_t)> &piece,
                                       const std::function<bool(uint64_t, uint64_t)> &progress) {
    HttpsUrl parts = SplitUrl(url);
    if (length > std::numeric_limits<uint32_t>::max())
        throw StarterError(FillFormat(kBodyTooLarge, {std::to_string(length)}));
    // Empty head or progress functions are passed as null pointers, so the library skips them; the
    // piece callback is always registered.
    StreamCalls calls{head, piece, progress, nullptr};
    HttpsStreamResponse response;
    char *responseHeaders = nullptr;
    char *error = nullptr;
    int32_t result = https_RequestStreamEx(
        parts.host.c_str(), parts.port, parts.secure ? 1 : 0, method.c_str(), parts.path.c_str(), headers.c_str(), body,
        static_cast<uint32_t>(length), limits.silenceMs, limits.lowSpeedBytes, limits.lowSpeedMs,
        head ? OnStreamHead : nullptr, OnStreamPiece, progress ? OnStreamProgress : nullptr, &calls, &response.status,
        &responseHeaders, &response.received, &error);
    // Headers are taken over before any throw, so their block goes back on every path.
    response.headers = TakeText(responseHeaders);
    // A callback's own exception wins over the result code and any transport text.
    if (calls.failure) {
        https_Release(error);
        std::rethrow_exception(calls.failure);
    }
    // Result 2 is handled as a cancellation: status and headers are cleared so the caller sees 0
    // and empty text, and nothing is thrown.
    if (result == 2) {
        https_Release(error);
        response.cancelled = true;
        response.status = 0;
        response.headers.clear();
        return response;
    }
    if (result != 0) RaiseTransportError("https_RequestStream", error);
    https_Release(error);
    return response;
}

HttpsSession::~HttpsSession() {
    // A destructor must not throw, least of all during unwinding, so a failing HttpsStop is
    // swallowed.
    try {
        HttpsStop();
    } catch (...) {
        // Closing cannot undo anything; the next https_Start replaces the transport anyway.
    }
}

}  // namespace zolm::starter
