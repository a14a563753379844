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
    // How many bytes of data the entry of name may store, once the version's manifest is verified:
    // EntryDataLimit of its listed size, 0 when the data is not needed (a name the manifest does not
    // list, whose entry the installation refuses, or a version built before that only needs the
    // switch); nullopt while the manifest is not verified. With wait, waits until it is (or the
    // installation has failed: its failure is raised). An installation that checks no manifest
    // (a test's) leaves it unknown: all its data counts against kPreManifestData.
    virtual std::optional<uint64_t> DataAllowance(const std::string & /*name*/, bool /*wait*/) { return std::nullopt; }
};

// What an entry's stored data may be for a file of the listed size: a BSDIFF40 patch's blocks are
// compressed and hold at most the new file's bytes plus control data, so twice the size and 1 MiB
// are far more than any real patch needs.
inline constexpr uint64_t kEntryDataFactor = 2;
inline constexpr uint64_t kEntryDataConstant = uint64_t{1} << 20;
uint64_t EntryDataLimit(uint64_t listedSize);
// Before the manifest is verified no entry can be checked: all the data stored until then is at
// most this much (the manifest itself is at most 16 MiB; the patch maker puts it first).
inline constexpr uint64_t kPreManifestData = uint64_t{64} << 20;
// Once the manifest is verified, the download waits while the data of entries read whole and not yet
// applied passes this much: temporary storage stays below it plus the entry being read.
inline constexpr uint64_t kUnappliedData = uint64_t{64} << 20;

namespace stream_texts {
inline constexpr char kPreManifestCap[] =
    "ответ сервера содержит больше %s МиБ данных до списка файлов версии \"zolm-manifest\": обновление отклонено.";
inline constexpr char kEntryTooLarge[] =
    "данные файла \"%s\" в ответе сервера длиннее %s байт, больше, чем нужно для файла длиной %s байт: обновление "
    "отклонено.";
inline constexpr char kNoTempSpace[] =
    "недостаточно места во временной папке \"%s\": для загрузки обновления нужно %s байт, свободно %s байт.";
}  // namespace stream_texts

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
// Removes the entry-data folders of this user's downloads that no running start holds: what killed
// runs left in the temporary folder. Silent.
void RemoveLeftPatchData() noexcept;

class PatchStreamReader : public XmlEvents {
public:
    using Begin = std::function<std::unique_ptr<PatchInstall>(const std::string &next)>;
    PatchStreamReader(std::string current, Begin begin);
    ~PatchStreamReader() override;

    void StartElement(size_t depth, std::string_view localName, bool inNamespace,
                      const Attributes &attributes) override;
    void EndElement(size_t depth) override;
    void Text(size_t depth, std::string_view text) override;

    // The size the server announced: the temporary folder must have that much free space.
    void SetAnnouncedSize(uint64_t size) { announced_ = size; }
    // Called about every tenth of a second while the download waits for the installation to catch
    // up (kUnappliedData); what it throws (a cancel) ends the download.
    void SetWaiting(std::function<void()> waiting) { waiting_ = std::move(waiting); }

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
    uint64_t announced_ = 0;
    std::function<void()> waiting_;
    // Data stored before the manifest was verified, and whether the manifest entry went to the
    // installation (later entries wait for its verdict).
    std::shared_ptr<uint64_t> preManifest_ = std::make_shared<uint64_t>(0);
    bool manifestDelivered_ = false;
};

}  // namespace zolm::starter
