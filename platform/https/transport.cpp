#include "platform/https/transport.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/secure_zero.h"
#include "platform/https/curl_handles.h"
#include "platform/https/request_checks.h"

namespace zolm::https {
namespace {

// Responses larger than this are not reserved in one piece up front: a server's Content-Length is a
// promise, not memory it has sent.
constexpr size_t kMaxReservation = 256u << 20;

[[noreturn]] void Fail(const std::string &text) { throw std::runtime_error(text); }

void InitCurlOnce() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK) Fail(std::string("curl_global_init() failed: ") + curl_easy_strerror(result));
}

template <typename Value>
void Set(CURL *easy, CURLoption option, Value value) {
    CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) Fail(curl_easy_strerror(result));
}

std::string CollectHeaders(CURL *easy, unsigned origin) {
    std::string lines;
    curl_header *previous = nullptr;
    while (curl_header *header = curl_easy_nextheader(easy, origin, -1, previous)) {
        if (!lines.empty()) lines += "\r\n";
        lines += header->name;
        lines += ": ";
        lines += header->value;
        previous = header;
    }
    return lines;
}

std::string BodyTooLargeText() { return "Response body is larger than " + std::to_string(kMaxBodyLength) + " bytes"; }

}  // namespace

// Where a request's body goes. The callbacks run inside libcurl, so nothing is thrown through them:
// a receiver that stops the transfer remembers why, and Raise() reports it afterwards.
class Transport::Receiver {
public:
    virtual ~Receiver() = default;
    // The next piece; false stops the transfer.
    virtual bool Take(CURL *easy, const char *data, size_t length) noexcept = 0;
    // Limits on silence (no byte either way for that long) and on a crawling line, instead of one on
    // the whole request; silence 0: none.
    virtual StreamLimits Limits() const noexcept { return {}; }
    uint32_t SilenceMs() const noexcept { return Limits().silenceMs; }
    // After the transfer failed: raises the receiver's reason when it stopped the transfer, else returns.
    virtual void Raise() const = 0;

    static size_t Write(char *data, size_t size, size_t count, void *context) {
        size_t length = size * count;
        auto *receiver = static_cast<Receiver *>(context);
        return receiver->Take(receiver->easy_, data, length) ? length : 0;
    }

    // libcurl's progress hook, called as bytes move and about once a second while the line is idle.
    static int Tick(void *context, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
        auto *receiver = static_cast<Receiver *>(context);
        auto now = std::chrono::steady_clock::now();
        uint64_t moved = static_cast<uint64_t>(received) + static_cast<uint64_t>(sent);
        // The rate, over periods of lowSpeedMs one after the other from the start of the request.
        StreamLimits limits = receiver->Limits();
        if (limits.lowSpeedBytes != 0 && limits.lowSpeedMs != 0) {
            auto period = std::chrono::duration_cast<std::chrono::milliseconds>(now - receiver->periodStart_).count();
            if (period >= static_cast<long long>(limits.lowSpeedMs)) {
                if (moved - receiver->periodMoved_ < limits.lowSpeedBytes) {
                    try {
                        receiver->silence_ = "Operation too slow. Less than " + std::to_string(limits.lowSpeedBytes) +
                                             " bytes transferred in the last " + std::to_string(period) +
                                             " milliseconds";
                    } catch (...) {
                    }
                    return 1;
                }
                receiver->periodStart_ = now;
                receiver->periodMoved_ = moved;
            }
        }
        if (moved != receiver->moved_) {
            receiver->moved_ = moved;
            receiver->lastByte_ = now;
            return 0;
        }
        auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - receiver->lastByte_).count();
        if (silent < static_cast<long long>(receiver->SilenceMs())) return 0;
        // libcurl's own wording for its time-outs, so callers see one text for both kinds.
        curl_off_t declared = -1;
        curl_easy_getinfo(receiver->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        // Should the text not fit in memory, the transfer still stops, with libcurl's "Callback aborted".
        try {
            receiver->silence_ = "Operation timed out after " + std::to_string(silent) + " milliseconds with " +
                                 std::to_string(received) +
                                 (declared >= 0 ? " out of " + std::to_string(declared) : std::string()) +
                                 " bytes received";
        } catch (...) {
        }
        return 1;
    }

    void Start(CURL *easy) {
        easy_ = easy;
        lastByte_ = periodStart_ = std::chrono::steady_clock::now();
    }
    // The time-out text when the silence or speed limit stopped the transfer, else empty.
    const std::string &SilenceText() const noexcept { return silence_; }

private:
    CURL *easy_ = nullptr;
    uint64_t moved_ = 0, periodMoved_ = 0;
    std::chrono::steady_clock::time_point lastByte_, periodStart_;
    std::string silence_;
};

namespace {

// Collects the body for https_Request; overflow and exhaustion stop the transfer.
class BodySink final : public Transport::Receiver {
public:
    BodyBuffer body;

    bool Take(CURL *easy, const char *data, size_t length) noexcept override {
        if (body.Size() + static_cast<uint64_t>(length) > kMaxBodyLength) {
            tooLarge_ = true;
            return false;
        }
        try {
            if (!started_) {
                started_ = true;
                curl_off_t declared = -1;
                if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK && declared > 0)
                    body.Reserve(std::min(static_cast<size_t>(declared), kMaxReservation));
            }
            body.Append(data, length);
        } catch (...) {
            noMemory_ = true;
            return false;
        }
        return true;
    }
    void Raise() const override {
        if (tooLarge_) Fail(BodyTooLargeText());
        if (noMemory_) Fail("Out of memory for a response body of " + std::to_string(body.Size()) + " bytes");
    }

private:
    bool started_ = false;
    bool tooLarge_ = false;
    bool noMemory_ = false;
};

// Hands the response to the caller's callbacks for https_RequestStream.
class StreamSink final : public Transport::Receiver {
public:
    StreamSink(const StreamCallbacks &callbacks, const StreamLimits &limits, uint64_t &received)
        : callbacks_(callbacks), limits_(limits), received_(received) {}

    bool Take(CURL *easy, const char *data, size_t length) noexcept override {
        try {
            if (!headGiven_) {
                // Body bytes come only once the final response's header lines are all in.
                long code = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
                if (!GiveHead(static_cast<uint16_t>(code), CollectHeaders(easy, CURLH_HEADER))) return false;
            }
            if (!callbacks_.piece(data, length)) return Cancel();
            received_ += length;
            if (callbacks_.progress) {
                curl_off_t declared = -1;
                curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
                if (!callbacks_.progress(received_, declared >= 0 ? static_cast<uint64_t>(declared) : UINT64_MAX))
                    return Cancel();
            }
            return true;
        } catch (...) {
            // The callbacks are the caller's C functions and do not throw; should one, it ends the transfer.
            return Cancel();
        }
    }
    StreamLimits Limits() const noexcept override { return limits_; }
    void Raise() const override {
        if (cancelled_) throw Cancelled();
    }

    // The head once: false (cancelled) when the caller does not want the rest.
    bool GiveHead(uint16_t status, const std::string &headers) {
        if (headGiven_) return true;
        headGiven_ = true;
        if (callbacks_.head && !callbacks_.head(status, headers)) return Cancel();
        return true;
    }

private:
    bool Cancel() {
        cancelled_ = true;
        return false;
    }

    const StreamCallbacks &callbacks_;
    StreamLimits limits_;
    uint64_t &received_;
    bool headGiven_ = false;
    bool cancelled_ = false;
};

}  // namespace

SecretText::SecretText(std::string_view text) : text_(new char[text.size() + 1]), size_(text.size()) {
    if (size_ != 0) std::memcpy(text_.get(), text.data(), size_);
    text_[size_] = '\0';
}

SecretText::~SecretText() { SecureZero(text_.get(), size_); }

Transport::Transport(ProxyChoice proxy, std::string_view username, std::string_view password)
    : proxy_(std::move(proxy)), username_(username), password_(password) {
    InitCurlOnce();
    if (proxy_.mode == ProxyMode::kSystem) systemProxies_ = std::make_unique<SystemProxies>();
    if (const char *file = std::getenv("SSL_CERT_FILE"); file != nullptr) caFile_ = file;
}

RequestResult Transport::Perform(const RequestArgs &args) const {
    BodySink sink;
    StreamResult exchanged = Exchange(args, sink);
    RequestResult answer;
    answer.status = exchanged.status;
    answer.headers = std::move(exchanged.headers);
    answer.body = std::move(sink.body);
    return answer;
}

StreamResult Transport::PerformStream(const RequestArgs &args, const StreamLimits &limits,
                                      const StreamCallbacks &callbacks, uint64_t &received) const {
    received = 0;
    if (!callbacks.piece) Fail("https_RequestStream: the body callback is NULL");
    RequestArgs limited = args;
    limited.timeoutMs = limits.silenceMs;  // the connection phase has the same limit
    StreamSink sink(callbacks, limits, received);
    StreamResult result = Exchange(limited, sink);
    // A response without a body: its head comes now.
    if (!sink.GiveHead(result.status, result.headers)) throw Cancelled();
    return result;
}

StreamResult Transport::Exchange(const RequestArgs &args, Receiver &receiver) const {
    CheckedRequest checked = CheckRequest(args);
    const std::string &url = checked.url;
    bool post = checked.post;

    CurlHeaderList headers;
    bool contentType = AppendCallerHeaders(args.headers, headers);
    // libcurl would add headers of its own to a POST: a form Content-Type and a wait for
    // "100 Continue". The server gets only what the caller sends.
    if (post && !contentType) headers.Append("Content-Type:");
    headers.Append("Expect:");

    std::string proxy;
    if (proxy_.mode == ProxyMode::kFixed) proxy = proxy_.server;
    if (proxy_.mode == ProxyMode::kSystem) proxy = systemProxies_->CurlProxyFor(url);

    CurlEasy easy(curl_easy_init());
    if (!easy) Fail("curl_easy_init() failed");
    CURL *e = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};
    receiver.Start(e);

    Set(e, CURLOPT_ERRORBUFFER, errorText);
    Set(e, CURLOPT_NOSIGNAL, 1L);
    Set(e, CURLOPT_URL, url.c_str());
    Set(e, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(e, CURLOPT_FOLLOWLOCATION, 0L);
    // HTTP/1.1 keeps header names as the server wrote them.
    Set(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    long timeoutMs = static_cast<long>(std::min<uint64_t>(args.timeoutMs, LONG_MAX));
    Set(e, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    if (receiver.SilenceMs() == 0) {
        Set(e, CURLOPT_TIMEOUT_MS, timeoutMs);
    } else {
        // libcurl's low-speed limit counts whole seconds; the progress hook measures silence in ms.
        Set(e, CURLOPT_NOPROGRESS, 0L);
        Set(e, CURLOPT_XFERINFOFUNCTION, &Receiver::Tick);
        Set(e, CURLOPT_XFERINFODATA, &receiver);
    }
    Set(e, CURLOPT_HTTPHEADER, headers.Get());
    if (post) {
        static const char kEmpty[] = "";
        Set(e, CURLOPT_POST, 1L);
        Set(e, CURLOPT_POSTFIELDS, args.body != nullptr ? args.body : kEmpty);
        Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(args.bodyLength));
    } else {
        Set(e, CURLOPT_HTTPGET, 1L);
    }
    // No OpenSSL read-ahead: libcurl asks OpenSSL only for the current record's pending bytes, so
    // records already read ahead would wait for the next byte on the socket. A server that keeps the
    // connection open after a complete answer then made the request wait for its whole time-out.
    Set(e, CURLOPT_WRITEFUNCTION, &Receiver::Write);
    Set(e, CURLOPT_WRITEDATA, &receiver);
    if (receiver.SilenceMs() == 0) Set(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyLength));

    // An explicit proxy ("" for none) keeps libcurl from consulting the environment on its own: the
    // proxy choice of https_Start is the only one.
    Set(e, CURLOPT_PROXY, proxy.c_str());
    Set(e, CURLOPT_NOPROXY, "");
    if (!username_.empty() || !password_.empty()) {
        Set(e, CURLOPT_PROXYUSERNAME, username_.c_str());
        Set(e, CURLOPT_PROXYPASSWORD, password_.c_str());
        Set(e, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    }
    if (!caFile_.empty()) {
        Set(e, CURLOPT_CAINFO, caFile_.c_str());
        Set(e, CURLOPT_PROXY_CAINFO, caFile_.c_str());
    }

    CURLcode result = curl_easy_perform(e);
    long connectCode = 0;
    long responseCode = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &responseCode);

    StreamResult answer;
    if (result != CURLE_OK) {
        receiver.Raise();
        if (result == CURLE_FILESIZE_EXCEEDED) Fail(BodyTooLargeText());
        if (!receiver.SilenceText().empty()) Fail(receiver.SilenceText());
        // The proxy refused the tunnel (407 when it wants credentials): that answer is the result, as
        // it would be for a plain HTTP request through the same proxy.
        if (connectCode >= 300 && connectCode <= 999) {
            answer.status = static_cast<uint16_t>(connectCode);
            answer.headers = CollectHeaders(e, CURLH_CONNECT);
            return answer;
        }
        Fail(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));
    }
    if (responseCode < 100 || responseCode > 999) Fail("Invalid HTTP status code " + std::to_string(responseCode));
    answer.status = static_cast<uint16_t>(responseCode);
    answer.headers = CollectHeaders(e, CURLH_HEADER);
    return answer;
}

}  // namespace zolm::https
