// The update server's answers: a folder of "patch" elements made with zolm-patchmaker and the two
// methods of the update protocol answered from it, wrapped the way the starter's XML-RPC client reads.
// Every answer is prepared once per folder state (patches as base64 files in a private cache folder);
// a request only adds its request id.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/named_objects.h"

namespace zolm::updateserver {

// The folder's patches, prepared: "<from>.xml" turns version <from> into the newest version, "full.xml"
// (made with --full) builds the newest version from nothing. All name the same newest version.
class PreparedFolder;

// One answer body: front (in memory), then fileSize bytes of file from its start. keep holds the
// prepared folder state the file belongs to until the answer is sent.
struct Answer {
    std::string front;
    platform::UniqueFd file;
    uint64_t fileSize = 0;
    std::shared_ptr<const PreparedFolder> keep;
    std::string call;  // "method(product, version)", or why the call was refused; for the log
    std::string method;  // the method answered ("" for a call that could not be read)
    bool fault = false;  // an XML-RPC fault or an application error
    uint64_t Size() const { return front.size() + fileSize; }
};

// What a call in any other layout than the starter's may cost the parser; past any of them it is
// refused with a fault before a document is built. A document in an encoding that is not a superset
// of ASCII is refused too, so that the markup can be counted in its bytes.
struct CallLimits {
    size_t depth = 16;                    // nested elements
    size_t namespaces = 16;               // "xmlns" in the text, each a possible namespace declaration
    size_t tagLength = 4096;              // bytes from a "<" to the next ">" (one tag's attributes)
    std::chrono::milliseconds time{100};  // the parse of the call and its inner request together
};

struct Call;

class VersionStore {
public:
    // Reads and prepares the folder into a new private folder below cacheParent; raises
    // std::runtime_error when a file is unreadable, not a "patch" element, or names another newest
    // version than the others, or when the folder has no patch at all.
    // announced: the size GetPatchInfo announces for every update instead of the patch's own (a lying
    // server, for tests).
    VersionStore(const std::string &folder, const std::string &cacheParent, std::string product = "",
                 std::optional<uint64_t> announced = std::nullopt);
    ~VersionStore();
    VersionStore(const VersionStore &) = delete;
    VersionStore &operator=(const VersionStore &) = delete;

    std::string Newest() const;

    // The answer to a methodCall body: "Versions.GetPatchInfo" and "Versions.GetPatch" answered with
    // their inner documents (request id echoed), a malformed call with an XML-RPC fault. Safe to call
    // from many threads. A watcher looks at the folder once a second and prepares a changed folder
    // anew, answers coming from the previous state meanwhile. A call in another layout than the
    // starter's is parsed within the limits.
    Answer Respond(std::string_view methodCall);
    // The same answer when the call is in the starter's own layout (read without a parser, in a time
    // that only depends on its length); nothing otherwise.
    std::optional<Answer> RespondQuickly(std::string_view methodCall);

    void SetLimits(const CallLimits &limits) { limits_ = limits; }

    // The prepared state's generation (1 at the start) and when it was prepared.
    uint64_t Generation() const;
    std::chrono::system_clock::time_point PreparedAt() const;
    // Whether the last look at the folder found a state it could not prepare (the previous one serves).
    bool Stale() const { return stale_; }

    // Prepares the folder anew now when it changed; false when the new state could not be prepared
    // (the previous one stays, the reason goes to stderr).
    bool Refresh();

private:
    std::shared_ptr<const PreparedFolder> Current() const;
    Answer AnswerCall(const Call &call);
    void Watch();

    const std::string folder_;
    const std::string product_;  // empty: every product
    std::string cache_;          // the private cache folder (0700), removed at the end
    const std::optional<uint64_t> announced_;
    std::string headGetPatchInfo_, headGetPatch_;  // InnerHead of each method in base64
    std::atomic<uint64_t> answers_{0};
    CallLimits limits_;
    std::atomic<bool> stale_{false};
    std::mutex refreshMutex_;  // one preparation at a time
    uint64_t generation_ = 0;  // under refreshMutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::shared_ptr<const PreparedFolder> current_;
    std::thread watcher_;
};

}  // namespace zolm::updateserver
