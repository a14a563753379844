// The XML-RPC call: the request documents out, and the whole answer read back and checked in the
// order the server's clients rely on.
#include "starter/net/xmlrpc_call.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_answer.h"
#include "starter/support/text_format.h"

namespace zolm::starter {
namespace {

using namespace xmlrpc_answer;

// Strings are escaped for XML; numbers and bools are written out as text. A double has four
// decimals (2.5 gives "2.5000"), and the 400-byte buffer holds even 1e308, which prints as 309
// digits plus ".0000".
std::string ArgumentText(const XmlRpcArgument &argument) {
    struct Visitor {
        std::string operator()(const std::string &text) const { return XmlEscape(text); }
        std::string operator()(int32_t value) const { return std::to_string(value); }
        std::string operator()(int64_t value) const { return std::to_string(value); }
        std::string operator()(bool value) const { return value ? "true" : "false"; }
        std::string operator()(double value) const {
            char text[400];
            std::snprintf(text, sizeof text, "%.4f", value);
            return text;
        }
    };
    return std::visit(Visitor{}, argument);
}

// The inner document, parsed from the decoded bytes as they come. A small answer's bytes are
// collected and parsed in one piece; for a large answer the parser runs on a thread of its own and
// reads the bytes from a short queue of blocks, while this thread goes on parsing and decoding the
// outer document. Both ways read the bytes with the same parser, so they give the same reasons.
class InnerParse {
public:
    // most: the most bytes the decoding can give.
    InnerParse(size_t most, size_t threadedFrom) {
        // The worker thread is used only when the bound reaches threadedFrom; if no thread can be
        // started, the bytes are collected on this thread instead.
        if (most >= threadedFrom) {
            try {
                worker_ = std::thread([this] { Run(); });
                return;
            } catch (const std::system_error &) {
                // No thread to be had: collected on this one.
            }
        }
        // The whole bound is reserved at once, so Feed never reallocates while it collects.
        collected_ = Block{SecureBytes(most)};
    }
    // quit_ makes Read return -1, so the parse gives up and the join returns. This matters when an
    // exception leaves the call before Finish; without it the worker would wait for bytes forever
    // and the join would hang.
    ~InnerParse() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    InnerParse(const InnerParse &) = delete;
    InnerParse &operator=(const InnerParse &) = delete;

    void Feed(const uint8_t *data, size_t size) {
        if (!worker_.joinable()) {
            // Without the thread, more decoded bytes than the bound is an error, not a
            // reallocation.
            if (size > collected_.bytes.size() - collected_.used)
                throw std::length_error("decoded bytes exceed their bound");
            std::memcpy(collected_.bytes.data() + collected_.used, data, size);
            collected_.used += size;
            return;
        }
        while (size > 0) {
            // An empty filling_ means no block is held: after HandOver, or before the first Feed.
            if (filling_.bytes.size() == 0) filling_ = TakeFreeBlock();
            size_t take = std::min(size, filling_.bytes.size() - filling_.used);
            std::memcpy(filling_.bytes.data() + filling_.used, data, take);
            filling_.used += take;
            data += take;
            size -= take;
            if (filling_.used == filling_.bytes.size()) HandOver(false);
        }
    }

    // Without the thread, the collected bytes are parsed here in one piece. With it, the partial
    // last block goes out with closing set, the worker is joined, and its exception is rethrown
    // before its reason and document are taken.
    XmlDocument Finish(std::string &reason) {
        if (!worker_.joinable()) return ParseXmlBytes(collected_.bytes.data(), collected_.used, reason);
        HandOver(true);
        worker_.join();
        if (failure_) std::rethrow_exception(failure_);
        reason = reason_;
        return std::move(result_);
    }

private:
    // Blocks are 1 MiB. Consumed blocks are reused from free_, so the hand-over holds roughly
    // kQueued plus a few blocks, whatever the answer's size.
    static constexpr size_t kBlock = size_t{1} << 20;
    static constexpr size_t kQueued = 4;  // blocks waiting at most: the memory the hand-over may take
    struct Block {
        SecureBytes bytes;
        size_t used = 0;
        size_t read = 0;
    };

    Block TakeFreeBlock() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return Block{SecureBytes(kBlock)};
        Block block = std::move(free_.back());
        free_.pop_back();
        return block;
    }

    // Blocks while kQueued blocks wait, and wakes when Read frees one. A worker exception is
    // rethrown here, into the decoder's callback, and from there out of the outer parse. Once the
    // worker is done, the block is dropped instead of queued.
    void HandOver(bool last) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return full_.size() < kQueued || failure_ || done_; });
        if (failure_) std::rethrow_exception(failure_);
        if (filling_.used != 0 && !done_) full_.push_back(std::move(filling_));
        filling_ = Block{};
        closing_ = last;
        lock.unlock();
        changed_.notify_all();
    }

    // The parser's reader: the next bytes of the queue; 0 at the end, -1 when abandoned.
    int Read(char *buffer, int size) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (quit_) return -1;
            if (!full_.empty()) {
                Block &block = full_.front();
                size_t take = std::min(static_cast<size_t>(size), block.used - block.read);
                std::memcpy(buffer, block.bytes.data() + block.read, take);
                block.read += take;
                if (block.read == block.used) {
                    block.used = block.read = 0;
                    free_.push_back(std::move(block));
                    full_.pop_front();
                    lock.unlock();
                    changed_.notify_all();
                }
                return static_cast<int>(take);
            }
            if (closing_) return 0;
            changed_.wait(lock);
        }
    }

    // Every exception is caught here so that it can be carried to Finish or HandOver on the
    // caller's thread.
    void Run() {
        std::exception_ptr failure;
        XmlDocument result;
        std::string reason;
        try {
            result = parser_.ParseFrom([this](char *buffer, int size) { return Read(buffer, size); }, reason);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(result);
            reason_ = std::move(reason);
            failure_ = failure;
            done_ = true;  // a parse that ended early wants no more bytes
            // Clearing the queue and setting done_ release a HandOver that waits for room.
            full_.clear();
        }
        changed_.notify_all();
    }

    XmlStreamParser parser_;
    // The mutex guards the queue, free_, the flags and the worker's result. filling_ and
    // collected_ are touched only by the caller's thread.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> full_;
    std::vector<Block> free_;
    Block filling_;
    bool closing_ = false;
    bool quit_ = false;
    bool done_ = false;
    XmlDocument result_;
    std::string reason_;
    std::exception_ptr failure_;
    Block collected_;     // without the thread
    std::thread worker_;  // last: started once everything it uses exists
};

}  // namespace

// The message is the first text, shortened, or empty when there is none; every text is kept.
TXmlRpcError::TXmlRpcError(std::vector<std::string> texts)
    : StarterError(texts.empty() ? std::string() : Shortened(texts.front())), texts_(std::move(texts)) {}

// Escapes all five predefined entities, so the result fits inside both element text and quoted
// attribute values. Other bytes, UTF-8 included, are copied unchanged.
std::string XmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Replaces "{n}" with argument n. With two arguments, "a{1}b" gives "a", then argument 1, then
// "b". "{2}" keeps its "{" and goes on at the next character, so "2}" stays as text. "{0}" is
// replaced.
std::string FillContentTemplate(std::string_view contentTemplate, const std::vector<XmlRpcArgument> &arguments) {
    std::string content;
    size_t at = 0;
    while (at < contentTemplate.size()) {
        size_t open = contentTemplate.find('{', at);
        if (open == std::string_view::npos) break;
        size_t close = open + 1;
        size_t index = 0;
        bool digits = false;
        while (close < contentTemplate.size() && std::isdigit(static_cast<unsigned char>(contentTemplate[close])) &&
               index <= arguments.size()) {
            index = index * 10 + static_cast<size_t>(contentTemplate[close] - '0');
            digits = true;
            ++close;
        }
        content.append(contentTemplate.substr(at, open - at));
        // Exactly the format "{%d}": "{01}" or "{00}" is text.
        bool leadingZero = digits && contentTemplate[open + 1] == '0' && close - open > 2;
        if (digits && !leadingZero && close < contentTemplate.size() && contentTemplate[close] == '}' &&
            index < arguments.size()) {
            content += ArgumentText(arguments[index]);
            at = close + 1;
        } else {
            content += '{';
            at = open + 1;
        }
    }
    // Appends the rest after the last replacement, including everything when no "{" is left.
    content.append(contentTemplate.substr(std::min(at, contentTemplate.size())));
    return content;
}

// 16 random bytes, written as 36 upper-case hex characters with hyphens, plus the terminating NUL:
// 37 bytes.
std::string NewRequestId() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::string RequestDocument(std::string_view method, std::string_view requestId, std::string_view content) {
    // The system's narrow texts are UTF-8 already: the document goes out as it is built.
    return FillFormat("<?xml version=\"1.0\" encoding=\"utf-8\"?><request type=\"%s\" id=\"%s\">%s</request>",
                      {method, requestId, content});
}

// The request document travels base64-encoded as one string parameter, and base64 characters need
// no XML escaping.
std::string Envelope(std::string_view method, std::string_view base64Request) {
    return FillFormat(
        "<?xml version=\"1.0\"?><methodCall><methodName>%s</methodName><params><param><value><string>%s</string>"
        "</value></param></params></methodCall>",
        {method, base64Request});
}

XmlDocument ReadXmlRpcAnswer(uint16_t status, std::string_view headers, std::string_view body,
                             const std::function<void()> &bodyDone, std::string_view method, std::string_view requestId,
                             size_t threadedFrom) {
    // Calls bodyDone once: after the outer parse, or from the destructor when an exception leaves
    // earlier.
    struct BodyGuard {
        const std::function<void()> &done;
        bool called = false;
        void Done() {
            if (!called && done) done();
            called = true;
        }
        ~BodyGuard() { Done(); }
    } guard{bodyDone};

    CheckHead(status, headers);

    // One pass over the body: the text of the content is decoded as the parser meets it, and the
    // decoded bytes are parsed as they come, instead of building the text, then the bytes, then
    // the inner document one after the other.
    std::string reason;
    // Four base64 characters decode to at most three bytes, and the +3 covers the rounding. A body
    // of 10 bytes gives 10/4*3+3 = 9. Markup in the body only raises the bound.
    InnerParse innerParse(body.size() / 4 * 3 + 3, threadedFrom);
    Base64Decoder decoder([&](const uint8_t *bytes, size_t size) { innerParse.Feed(bytes, size); });
    XmlStreamParser outerParse;
    // The encoded text under this path goes to the decoder instead of into the outer tree, so the
    // outer document never holds it.
    outerParse.DivertText({"methodResponse", "params", "param", "value"},
                          [&](std::string_view text) { decoder.Feed(text); });
    XmlDocument outer = outerParse.ParseAll(body.data(), body.size(), reason);
    // body must not be used after this point; the outer parse has finished with it, so its memory
    // can go before the checks.
    guard.Done();
    // A fault or a bad outer document is reported before any base64 or inner-document error.
    CheckOuter(outer, reason);
    // The outer document's texts are zeroed and freed before the inner parse is finished.
    outer.Reset();
    if (!decoder.Finish()) throw StarterError(FillFormat(kInvalidInner, {kInvalidBase64}));
    XmlDocument inner = innerParse.Finish(reason);
    if (!inner) throw StarterError(FillFormat(kInvalidInner, {reason}));

    // The inner checks run in order: the root, its type against method, its request-id against the
    // one sent, then the presence of id.
    std::optional<XmlNode> root = inner.SelectSingleNode("/response");
    if (!root) throw StarterError(kNoResponse);
    std::optional<XmlNode> type = root->SelectSingleNode("@type");
    if (!type) throw StarterError(kNoType);
    if (type->Text() != method) throw StarterError(kWrongType);
    std::optional<XmlNode> id = root->SelectSingleNode("@request-id");
    if (!id) throw StarterError(kNoRequestId);
    if (id->Text() != requestId) throw StarterError(kWrongRequestId);
    if (!root->SelectSingleNode("@id")) throw StarterError(kNoId);

    // Errors from the server become a TXmlRpcError carrying every error text.
    std::vector<XmlNode> errors = root->SelectNodes("errors/error");
    if (!errors.empty()) {
        std::vector<std::string> texts;
        for (const XmlNode &error : errors) texts.push_back(error.Text());
        throw TXmlRpcError(std::move(texts));
    }
    return inner;
}

// Builds and sends the request, limits the answer's size and reads it. Other exceptions are
// wrapped with method and url, while TXmlRpcError is caught first so that it leaves unchanged.
XmlDocument XmlRpcCall(std::string_view url, std::string_view method, std::string_view contentTemplate,
                       uint32_t timeoutMs, const std::vector<XmlRpcArgument> &arguments, uint64_t maxBody) {
    try {
        std::string requestId = NewRequestId();
        std::string envelope = Envelope(
            method, Base64Encode(RequestDocument(method, requestId, FillContentTemplate(contentTemplate, arguments))));
        HttpsResponse response =
            HttpsRequest("POST", url, "Content-Type: text/xml\r\n", envelope.data(), envelope.size(), timeoutMs);
        // An oversized body is released before the error is thrown, and its size is taken as text
        // first.
        if (response.body.size() > maxBody) {
            std::string size = std::to_string(response.body.size());
            response.body.Release();
            throw StarterError(FillFormat(kTooLong, {size, std::to_string(maxBody)}));
        }
        // The release lambda lets ReadXmlRpcAnswer free the body as soon as the outer parse is
        // done with it.
        return ReadXmlRpcAnswer(
            response.status, response.headers, response.body.Text(), [&] { response.body.Release(); }, method,
            requestId);
    } catch (const TXmlRpcError &) {
        throw;
    } catch (const std::exception &e) {
        throw StarterError(FillFormat(kCallFailed, {method, url, e.what()}));
    }
}

}  // namespace zolm::starter
