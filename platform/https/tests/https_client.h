// The tests' view of libhttps.so: its C calls wrapped so that every returned block is copied and given
// back with https_Release at once.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/net_peers.h"
#include "zolm/https.h"

namespace zolm::https::testing {

struct Answer {
    // Stays -1 unless the export was actually called and returned.
    int32_t result = -1;
    uint16_t status = 0;
    std::string headers;
    std::string body;
    std::string error;
    bool bodyTerminated = false;  // the body block was non-NULL with a NUL after its bytes
};

struct Call {
    std::string host = "127.0.0.1";
    int32_t port = 0;
    int32_t secure = 1;
    std::string method = "GET";
    std::string path = "/";
    std::string headers = {};
    std::optional<std::string> body = {};
    uint32_t timeoutMs = 10000;
};

// Two lowercase hex digits per byte, high nibble first; for example, byte 0xA5 becomes "a5".
inline std::string HexSha256(const unsigned char *hash, unsigned int size) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[hash[i] >> 4];
        text += kHex[hash[i] & 15];
    }
    return text;
}

inline std::string Sha256(const std::string &data) {
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // For SHA-256, size is set to 32, so the hex text has 64 characters.
    EVP_Digest(data.data(), data.size(), hash, &size, EVP_sha256(), nullptr);
    return HexSha256(hash, size);
}

// Copies before releasing, so a null pointer gives "" (https_Release accepts null and returns 0).
inline std::string TakeText(char *text) {
    std::string copy = text != nullptr ? text : "";
    https_Release(text);
    return copy;
}

// The error text of https_Start ("" on success).
inline std::string Start(const char *proxy, const char *user = "", const char *password = "") {
    char *error = nullptr;
    int32_t result = https_Start(proxy, user, password, &error);
    std::string text = TakeText(error);
    // A failure never returns "": a failure without text becomes a fixed marker, so an ASSERT_EQ
    // against "" catches it.
    return result == 0 ? text : (text.empty() ? "(failed without text)" : text);
}

inline std::string Stop() {
    char *error = nullptr;
    int32_t result = https_Stop(&error);
    std::string text = TakeText(error);
    // The "(failed) " prefix keeps a failure from ever comparing equal to "".
    return result == 0 ? text : "(failed) " + text;
}

inline Answer Request(const Call &call) {
    Answer answer;
    char *headers = nullptr;
    void *body = nullptr;
    uint32_t length = 0;
    char *error = nullptr;
    answer.result = https_Request(call.host.c_str(), call.port, call.secure, call.method.c_str(), call.path.c_str(),
                                  call.headers.c_str(), call.body ? call.body->data() : nullptr,
                                  call.body ? static_cast<uint32_t>(call.body->size()) : 0, call.timeoutMs,
                                  &answer.status, &headers, &body, &length, &error);
    // Every returned block is released whatever the result, since null pointers are accepted.
    answer.headers = TakeText(headers);
    if (body != nullptr) {
        answer.body.assign(static_cast<const char *>(body), length);
        // Reads the byte just past length, which is safe only because the library's blocks keep a
        // NUL slot there.
        answer.bodyTerminated = static_cast<const char *>(body)[length] == '\0';
    }
    https_Release(body);
    answer.error = TakeText(error);
    return answer;
}

// What a streamed request gave: the pieces' sizes, every progress report, and the bytes themselves
// (kept only when asked; large bodies are checked through their digest instead).
struct StreamAnswer {
    int32_t result = -1;
    uint16_t status = 0;
    std::string headers;
    std::string error;
    uint64_t received = 0;
    std::vector<size_t> pieces;
    std::vector<std::pair<uint64_t, uint64_t>> progress;  // (received, Content-Length)
    std::string body;
    std::string sha256;  // hex of the bytes handed to the body callback
    // With a head callback: "head <status>" and the header lines it got, then "piece" once a piece
    // followed it.
    std::vector<std::string> order;
    std::string headHeaders;
};

// Which callback returns 0, and when: after the n-th piece (counting from 1), 0 for never.
struct StreamControl {
    bool keepBody = true;
    bool withProgress = true;
    // 0 never matches, because the count is at least 1 once a report has been recorded.
    size_t cancelPieceAfter = 0;
    size_t cancelProgressAfter = 0;
    // Through https_RequestStreamEx: a head callback (cancelling when cancelHead), a lowest rate.
    bool withHead = false;
    bool cancelHead = false;
    uint32_t lowSpeedBytes = 0;
    uint32_t lowSpeedMs = 0;
};

// Passed through the context pointer. It points at the caller's answer and control and at a live
// digest context, all valid only during RequestStream.
struct StreamState {
    StreamAnswer *answer;
    const StreamControl *control;
    EVP_MD_CTX *digest;
};

inline int32_t ZOLM_STDCALL TakeHead(void *context, uint16_t status, const char *headers) {
    auto *state = static_cast<StreamState *>(context);
    state->answer->order.push_back("head " + std::to_string(status));
    state->answer->headHeaders = headers;
    return state->control->cancelHead ? 0 : 1;
}

inline int32_t ZOLM_STDCALL TakePiece(void *context, const void *data, uint32_t length) {
    auto *state = static_cast<StreamState *>(context);
    // Appends "piece" only when the last entry is something else, so a run of pieces after "head
    // 500" records a single "piece".
    if (state->control->withHead && (state->answer->order.empty() || state->answer->order.back() != "piece"))
        state->answer->order.push_back("piece");
    state->answer->pieces.push_back(length);
    EVP_DigestUpdate(state->digest, data, length);
    if (state->control->keepBody) state->answer->body.append(static_cast<const char *>(data), length);
    // Returns 0 exactly when the piece count reaches cancelPieceAfter. The pieces list and digest
    // already include that piece.
    return state->answer->pieces.size() == state->control->cancelPieceAfter ? 0 : 1;
}

inline int32_t ZOLM_STDCALL TakeProgress(void *context, uint64_t received, uint64_t contentLength) {
    auto *state = static_cast<StreamState *>(context);
    state->answer->progress.emplace_back(received, contentLength);
    // Same rule for progress reports: 0 exactly at the cancelProgressAfter-th report.
    return state->answer->progress.size() == state->control->cancelProgressAfter ? 0 : 1;
}

inline StreamAnswer RequestStream(const Call &call, const StreamControl &control = {}) {
    StreamAnswer answer;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    StreamState state{&answer, &control, digest.get()};
    char *headers = nullptr;
    char *error = nullptr;
    // The Ex export is used only when a head callback or a lowest rate is wanted, so other tests
    // exercise the plain export.
    if (control.withHead || control.lowSpeedBytes != 0 || control.lowSpeedMs != 0)
        answer.result = https_RequestStreamEx(
            call.host.c_str(), call.port, call.secure, call.method.c_str(), call.path.c_str(), call.headers.c_str(),
            call.body ? call.body->data() : nullptr, call.body ? static_cast<uint32_t>(call.body->size()) : 0,
            call.timeoutMs, control.lowSpeedBytes, control.lowSpeedMs, control.withHead ? TakeHead : nullptr, TakePiece,
            control.withProgress ? TakeProgress : nullptr, &state, &answer.status, &headers, &answer.received, &error);
    else
        answer.result = https_RequestStream(
            call.host.c_str(), call.port, call.secure, call.method.c_str(), call.path.c_str(), call.headers.c_str(),
            call.body ? call.body->data() : nullptr, call.body ? static_cast<uint32_t>(call.body->size()) : 0,
            call.timeoutMs, TakePiece, control.withProgress ? TakeProgress : nullptr, &state, &answer.status, &headers,
            &answer.received, &error);
    // Runs even after a failed call. The digest is finalized either way, so sha256 covers exactly
    // the bytes handed out before any stop.
    answer.headers = TakeText(headers);
    answer.error = TakeText(error);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(digest.get(), hash, &size);
    answer.sha256 = HexSha256(hash, size);
    return answer;
}

}  // namespace zolm::https::testing
