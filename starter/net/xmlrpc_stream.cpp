// The streamed XML-RPC call: an answer of any size read as it arrives, on a thread of its own, with
// the whole-answer call's checks and texts.
#include "starter/net/xmlrpc_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_answer.h"
#include "starter/support/secure_memory.h"
#include "starter/support/text_format.h"

namespace zolm::starter {
namespace {

using namespace xmlrpc_answer;

// The inner answer read without a tree: its root checked as XmlRpcCall checks it, the texts of
// "errors/error" collected, and everything else below the root handed on while the answer shows no
// fault. The first failure of the root is kept for the end, where it takes its turn.
class InnerAnswer : public XmlEvents {
public:
    // markup: grows by the size of every element's tags below the root (see MarkupAllowance).
    InnerAnswer(std::string_view method, std::string_view requestId, XmlEvents &content, std::atomic<uint64_t> &markup)
        : method_(method), requestId_(requestId), content_(content), markup_(markup) {}

    void StartElement(size_t depth, std::string_view localName, bool inNamespace,
                      const Attributes &attributes) override {
        if (depth == 1) {
            rootSeen_ = true;
            CheckRoot(localName, inNamespace, attributes);
            return;
        }
        // "<name", ">" and "</name>", and ' key="value"' for each attribute, as written at least.
        uint64_t tags = 2 * localName.size() + 5;
        for (const auto &[key, value] : attributes) tags += key.size() + value.size() + 4;
        markup_.fetch_add(tags, std::memory_order_relaxed);
        if (depth == 2) inErrors_ = !inNamespace && localName == "errors";
        if (depth == 3 && inErrors_ && !inNamespace && localName == "error") {
            errors_.emplace_back();
            inError_ = true;
        }
        if (Passing()) content_.StartElement(depth, localName, inNamespace, attributes);
    }
    void EndElement(size_t depth) override {
        if (depth == 1) return;
        if (Passing()) content_.EndElement(depth);
        if (depth == 3) inError_ = false;
        if (depth == 2) inErrors_ = false;
    }
    void Text(size_t depth, std::string_view text) override {
        if (inError_) errors_.back().append(text);
        if (depth >= 2 && Passing()) content_.Text(depth, text);
    }

    // After the whole inner document was read and found well-formed.
    void Check() const {
        if (!rootSeen_) throw StarterError(kNoResponse);
        if (rootFailure_) throw StarterError(rootFailure_);
        if (!errors_.empty()) throw TXmlRpcError(errors_);
    }

private:
    bool Passing() const { return rootFailure_ == nullptr && errors_.empty(); }

    void CheckRoot(std::string_view localName, bool inNamespace, const Attributes &attributes) {
        auto find = [&](std::string_view name) -> std::optional<std::string_view> {
            for (const auto &[key, value] : attributes)
                if (key == name) return value;
            return std::nullopt;
        };
        std::optional<std::string_view> type = find("type"), requestId = find("request-id");
        if (inNamespace || localName != "response")
            rootFailure_ = kNoResponse;
        else if (!type)
            rootFailure_ = kNoType;
        else if (*type != method_)
            rootFailure_ = kWrongType;
        else if (!requestId)
            rootFailure_ = kNoRequestId;
        else if (*requestId != requestId_)
            rootFailure_ = kWrongRequestId;
        else if (!find("id"))
            rootFailure_ = kNoId;
    }

    std::string_view method_, requestId_;
    XmlEvents &content_;
    std::atomic<uint64_t> &markup_;
    bool rootSeen_ = false;
    const char *rootFailure_ = nullptr;
    bool inErrors_ = false, inError_ = false;
    std::vector<std::string> errors_;
};

// The caller's content: its first exception is kept, and it hears nothing more.
class GuardedEvents : public XmlEvents {
public:
    GuardedEvents(XmlEvents &inner, std::exception_ptr &failure) : inner_(inner), failure_(failure) {}
    void StartElement(size_t depth, std::string_view name, bool inNamespace, const Attributes &attributes) override {
        Guard([&] { inner_.StartElement(depth, name, inNamespace, attributes); });
    }
    void EndElement(size_t depth) override {
        Guard([&] { inner_.EndElement(depth); });
    }
    void Text(size_t depth, std::string_view text) override {
        Guard([&] { inner_.Text(depth, text); });
    }

private:
    template <typename Call>
    void Guard(Call call) {
        if (failure_) return;
        try {
            call();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }
    XmlEvents &inner_;
    std::exception_ptr &failure_;
};

// Works through the bytes of a transfer on a thread of its own, behind a short queue of blocks, so
// that the transfer goes on while the bytes before are being read. Bytes are gathered into blocks;
// a waiting thread gets the block being filled once it holds a good share of a block, or takes it
// itself after a moment, so a fast transfer wakes the thread about once per block (not once per TLS
// record) and the bytes of a slow or stalled one are still read as they come.
class PieceWorker {
public:
    explicit PieceWorker(std::function<void(const uint8_t *, size_t)> work) : work_(std::move(work)) {
        worker_ = std::thread([this] { Run(); });
    }
    ~PieceWorker() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    PieceWorker(const PieceWorker &) = delete;
    PieceWorker &operator=(const PieceWorker &) = delete;

    // Takes bytes in without letting the thread have them yet (see Release).
    void Stage(const uint8_t *data, size_t size) {
        std::lock_guard lock(mutex_);
        while (size > 0) {
            if (filling_.bytes.size() == 0) filling_ = FreeBlock();
            size_t take = std::min(size, filling_.bytes.size() - filling_.used);
            std::memcpy(filling_.bytes.data() + filling_.used, data, take);
            filling_.used += take;
            data += take;
            size -= take;
            if (filling_.used == filling_.bytes.size()) {
                staged_.push_back(std::move(filling_));
                filling_ = Block{};
                released_ = false;
            }
        }
    }

    // Lets the thread have what was staged: full blocks always, the block being filled as said
    // above. False once the work has failed; its exception comes out of Finish.
    bool Release() {
        for (Block &block : staged_) HandOver(block);
        staged_.clear();
        {
            std::lock_guard lock(mutex_);
            if (failure_) return false;
            if (filling_.used == 0) return true;
            const auto now = std::chrono::steady_clock::now();
            if (!released_) {
                released_ = true;
                fillingSince_ = now;
            }
            if (!idle_ || !full_.empty() || (filling_.used < kShare && now - fillingSince_ < kShortWait)) return true;
            full_.push_back(std::move(filling_));
            filling_ = Block{};
            released_ = false;
        }
        changed_.notify_all();
        return true;
    }

    // Works through everything put so far; raises what the work raised.
    void Finish() {
        for (Block &block : staged_) HandOver(block);
        staged_.clear();
        {
            std::lock_guard lock(mutex_);
            if (filling_.used != 0 && !failure_) full_.push_back(std::move(filling_));
            filling_ = Block{};
            released_ = false;
            closing_ = true;
        }
        changed_.notify_all();
        worker_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr size_t kBlock = size_t{256} << 10;
    static constexpr size_t kQueued = 8;
    // The block being filled goes to a waiting thread with the next bytes once it holds this much or
    // its first released bytes have waited kShortWait; without further bytes (a stall), the thread
    // takes it after kLongWait, looking every kLongWait while it waits.
    static constexpr size_t kShare = kBlock / 4;
    static constexpr std::chrono::milliseconds kShortWait{2};
    static constexpr std::chrono::milliseconds kLongWait{20};
    struct Block {
        SecureBytes bytes;
        size_t used = 0;
    };

    // Under the mutex.
    Block FreeBlock() {
        if (free_.empty()) return Block{SecureBytes(kBlock)};
        Block block = std::move(free_.back());
        free_.pop_back();
        return block;
    }

    void HandOver(Block &block) {
        if (block.used == 0) return;
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return full_.size() < kQueued || failure_; });
        if (!failure_) full_.push_back(std::move(block));
        block = Block{};
        lock.unlock();
        changed_.notify_all();
    }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait_for(lock, kLongWait, [&] { return quit_ || closing_ || !full_.empty(); });
            if (quit_) return;
            Block block;
            if (!full_.empty()) {
                block = std::move(full_.front());
                full_.pop_front();
            } else if (released_ && std::chrono::steady_clock::now() - fillingSince_ >= kLongWait) {
                // Released bytes that no later bytes followed: the transfer has stalled.
                block = std::move(filling_);
                filling_ = Block{};
                released_ = false;
            } else if (closing_) {
                return;
            } else {
                continue;
            }
            idle_ = false;
            lock.unlock();
            changed_.notify_all();
            try {
                if (!failure_) work_(block.bytes.data(), block.used);
            } catch (...) {
                std::lock_guard hold(mutex_);
                failure_ = std::current_exception();
            }
            block.used = 0;  // reused; wiped when it goes
            lock.lock();
            free_.push_back(std::move(block));
            idle_ = true;
            changed_.notify_all();
        }
    }

    std::function<void(const uint8_t *, size_t)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> full_;
    std::vector<Block> free_;
    std::vector<Block> staged_;  // the caller's only
    Block filling_;              // the caller's and, once released, the thread's: under the mutex
    bool released_ = false;      // part of the block being filled has passed Release
    std::chrono::steady_clock::time_point fillingSince_;  // when it first did
    bool idle_ = true, closing_ = false, quit_ = false;
    std::exception_ptr failure_;
    std::thread worker_;  // last: started once everything it uses exists
};

// Stands for an exception of the caller's callbacks on its way past the call's own error wrapping.
struct CallerFailure {};

// The answer bytes that the tags of elements below the inner root take: the inner document travels
// base64-encoded (4 bytes for 3), and a tag may be cut across base64 groups. The answer's limit
// covers its texts; markup pays for itself, so an answer of many small entries is not refused for
// their names and digests, and no answer can carry more text than the limit.
uint64_t MarkupAllowance(uint64_t markup) { return markup / 3 * 4 + 4; }

uint64_t Plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// What the transfer may be ahead of the reading: the reading thread's queue, the block being filled
// and what the parsers hold back (a tag is counted once it is whole).
constexpr uint64_t kReadAhead = uint64_t{12} << 20;

}  // namespace

void XmlRpcCallStreamed(std::string_view url, std::string_view method, std::string_view contentTemplate,
                        const HttpsStreamLimits &limits, const std::vector<XmlRpcArgument> &arguments, uint64_t maxBody,
                        XmlEvents &content, const std::function<void(uint64_t, uint64_t)> &progress) {
    // Exceptions of content (on the reading thread) and of progress (on this one): passed on as they
    // are, never wrapped.
    std::exception_ptr callerFailure, progressFailure;
    try {
        std::string requestId = NewRequestId();
        std::string envelope = Envelope(
            method, Base64Encode(RequestDocument(method, requestId, FillContentTemplate(contentTemplate, arguments))));

        GuardedEvents guarded(content, callerFailure);

        // Outer document → base64 → inner document, each as far as the bytes go. A document found
        // bad reads no further, but the transfer goes on: a fault at its end is still reported first.
        std::atomic<uint64_t> markup{0};
        InnerAnswer innerAnswer(method, requestId, guarded, markup);
        XmlEventReader inner(innerAnswer);
        bool innerGoing = true;
        Base64Decoder decoder([&](const uint8_t *bytes, size_t size) {
            if (innerGoing) innerGoing = inner.Push(bytes, size);
        });
        XmlStreamParser outer;
        outer.DivertText({"methodResponse", "params", "param", "value"},
                         [&](std::string_view text) { decoder.Feed(text); });
        bool outerGoing = true;
        // The documents are read on a thread of their own while the transfer goes on; the caller's
        // content hears from that thread only, its progress from this one.
        std::atomic<bool> contentFailed{false};
        // The exact check of the answer's length, on the reading thread, as each block has been read.
        uint64_t read = 0;
        PieceWorker reading([&](const uint8_t *bytes, size_t size) {
            read += size;
            if (outerGoing) outerGoing = outer.Push(bytes, size);
            if (callerFailure) contentFailed = true;
            uint64_t allowed = Plus(maxBody, MarkupAllowance(markup.load(std::memory_order_relaxed)));
            if (read > allowed)
                throw StarterError(FillFormat(kTooLong, {std::to_string(read), std::to_string(allowed)}));
        });

        // The status and Content-Type are checked before any byte of the body is read, so nothing of
        // an error page is ever parsed or handed on. A piece waits (staged) for the progress that
        // follows it, which stops an answer far longer than allowed before it is read.
        std::string tooLong;
        bool headChecked = false;
        HttpsStreamResponse response = HttpsRequestStream(
            "POST", url, "Content-Type: text/xml\r\n", envelope.data(), envelope.size(), limits,
            [&](uint16_t status, std::string_view headers) {
                CheckHead(status, headers);
                headChecked = true;
                return true;
            },
            [&](const void *data, size_t size) {
                reading.Stage(static_cast<const uint8_t *>(data), size);
                return true;
            },
            [&](uint64_t received, uint64_t total) {
                // Far beyond what the reading can have allowed: no need to wait for it to say so.
                uint64_t allowed = Plus(maxBody, MarkupAllowance(markup.load(std::memory_order_relaxed)));
                if (received > Plus(allowed, kReadAhead)) {
                    tooLong = FillFormat(kTooLong, {std::to_string(received), std::to_string(allowed)});
                    return false;
                }
                if (!reading.Release() || contentFailed) return false;
                if (progress) {
                    try {
                        progress(received, total);
                    } catch (...) {
                        progressFailure = std::current_exception();
                        return false;
                    }
                }
                return true;
            });
        if (progressFailure) throw CallerFailure{};
        if (!tooLong.empty()) throw StarterError(tooLong);
        reading.Finish();
        if (callerFailure) throw CallerFailure{};
        if (response.cancelled) throw StarterError("cancelled (?!)");

        if (!headChecked) CheckHead(response.status, response.headers);
        std::string reason;
        XmlDocument outerDocument = outer.Finish(reason);
        CheckOuter(outerDocument, reason);
        outerDocument.Reset();
        if (!decoder.Finish()) throw StarterError(FillFormat(kInvalidInner, {kInvalidBase64}));
        if (!inner.Finish(reason)) throw StarterError(FillFormat(kInvalidInner, {reason}));
        innerAnswer.Check();
        if (callerFailure) throw CallerFailure{};
    } catch (const CallerFailure &) {
        // The reading thread has ended with the scope.
        std::rethrow_exception(progressFailure ? progressFailure : callerFailure);
    } catch (const TXmlRpcError &) {
        throw;
    } catch (const std::exception &e) {
        throw StarterError(FillFormat(kCallFailed, {method, url, e.what()}));
    }
}

}  // namespace zolm::starter
