// The patch answer of "Versions.GetPatch" read as it arrives: each entry's data is decoded into a
// private file of its own (mode 0600, in a 0700 temporary folder) instead of into a document, and
// the entries go to an installation that applies them while later ones still arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "starter/net/xml_document.h"
#include "starter/update/install_version.h"
#include "starter/update/patch_answer.h"

namespace zolm::starter {

// An installation fed with an answer's entries as they arrive. Gone unfinished (a failure, a cancel,
// an answer found bad at its end), it leaves nothing behind and the installed version unchanged.
class PatchInstall {
public:
    virtual ~PatchInstall() = default;
    // The next entry in answer order; raises the installation's failure once it is known.
    virtual void Add(std::shared_ptr<const AnswerEntry> entry) = 0;
    // Raises the installation's failure once it is known; asked while the answer arrives.
    virtual void Check() = 0;
    // After the last entry of an answer found good: applies what is left, then makes the version
    // current. Until then waiting is called every tenth of a second with the entries applied and
    // received; what it throws (a cancel) ends the installation.
    virtual void Finish(const std::function<void(uint64_t done, uint64_t total)> &waiting) = 0;
};

// The installation of VersionBuild (current c, new n, full flag) on a thread of its own: entries are
// applied there in the order they were added, while the caller reads on.
std::unique_ptr<PatchInstall> StartPatchInstall(const std::string &current, const std::string &next, bool full,
                                                const PatchTool &tool = {});

// The inner answer's elements below "/response" (XmlRpcCallStreamed's content, called on its reading
// thread): the version of
// "/response/patch/@version" (the first one, as XPath finds it) and the entries of "/response/patch/*".
// Once the version is known and newer than the current one, begin starts the installation and the
// entries go to it (those that came before wait); for a version that is not newer the entries'
// data is not kept.
class PatchStreamReader : public XmlEvents {
public:
    using Begin = std::function<std::unique_ptr<PatchInstall>(const std::string &next)>;
    PatchStreamReader(std::string current, Begin begin);
    ~PatchStreamReader() override;

    void StartElement(size_t depth, std::string_view localName, bool inNamespace,
                      const Attributes &attributes) override;
    void EndElement(size_t depth) override;
    void Text(size_t depth, std::string_view text) override;

    const std::optional<std::string> &Version() const { return version_; }
    // Entries read so far.
    uint64_t Entries() const { return entries_; }
    // The installation once begun; null before, and for a version that is not newer.
    PatchInstall *Install() const { return install_.get(); }

private:
    class DataFolder;
    class EntryWriter;
    void Deliver(std::shared_ptr<const AnswerEntry> entry);

    std::string current_;
    Begin begin_;
    std::optional<std::string> version_;
    bool inPatch_ = false;
    uint64_t entries_ = 0;
    size_t checked_ = 0;  // text read since the installation was last asked
    std::shared_ptr<DataFolder> folder_;
    std::unique_ptr<EntryWriter> writer_;
    std::vector<std::shared_ptr<const AnswerEntry>> early_;  // before the version was known
    std::unique_ptr<PatchInstall> install_;
};

}  // namespace zolm::starter
