// The patch answer on the starter's XML documents, and the base64 entry data.
#include "starter/update/patch_answer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "starter/net/base64.h"
#include "starter/support/error_text.h"
#include "starter/support/starter_error.h"

namespace zolm::starter {
SecureBytes PatchEntry::DecodeData() const {
    std::string storage;
    std::string_view text = node_.TextView(storage);
    std::optional<SecureBytes> bytes = Base64Decode(text);
    // The copy in storage is wiped before a failed decode is raised, so the encoded text does not
    // outlive the call in either case.
    explicit_bzero(storage.data(), storage.size());
    if (!bytes) throw StarterError(kInvalidPatch);
    return std::move(*bytes);
}

platform::UniqueFd PatchEntry::PatchData() const {
    platform::UniqueFd patch(::memfd_create("zolm-patch", MFD_CLOEXEC));
    if (!patch.Valid()) RaiseLastError("CreateFile(\"memfd:zolm-patch\")", errno);
    SecureBytes data = DecodeData();
    // Writes until every byte is in, retrying on EINTR; a write of zero bytes sets no errno, so it
    // is reported as EIO.
    for (size_t done = 0; done < data.size();) {
        ssize_t wrote = ::write(patch.Get(), data.data() + done, data.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) RaiseLastError("WriteFile(\"memfd:zolm-patch\")", wrote < 0 ? errno : EIO);
        done += static_cast<size_t>(wrote);
    }
    // Rewinds so the caller reads from the start, as AnswerEntry::PatchData promises; after
    // writing 1000 bytes the offset would otherwise be 1000.
    if (::lseek(patch.Get(), 0, SEEK_SET) != 0) RaiseLastError("SetFilePointer(\"memfd:zolm-patch\")", errno);
    return patch;
}

PatchDocument PatchDocument::Parse(const void *data, size_t size) {
    std::string reason;
    XmlDocument doc = ParseXmlBytes(data, size, reason);
    // ParseXmlBytes fills reason when it returns no document.
    if (!doc) throw StarterError(reason);
    return Adopt(std::move(doc));
}

PatchDocument PatchDocument::Adopt(XmlDocument document) {
    if (!document) throw StarterError("no document (?!)");
    PatchDocument result;
    // Copies share this one document, so PatchEntry nodes taken from any copy stay valid while a
    // copy lives.
    result.doc_ = std::make_shared<XmlDocument>(std::move(document));
    return result;
}

std::optional<std::string> PatchDocument::SelectText(const char *xpath) const {
    std::optional<XmlNode> node = doc_->SelectSingleNode(xpath);
    // Nothing selected gives nullopt rather than an empty string, so a missing element differs
    // from an empty one.
    if (!node) return std::nullopt;
    return node->Text();
}

std::vector<PatchEntry> PatchDocument::Entries() const {
    std::vector<PatchEntry> entries;
    // Every child element becomes an entry, whatever its local name.
    for (const XmlNode &node : doc_->SelectNodes("/response/patch/*")) entries.emplace_back(node);
    return entries;
}

}  // namespace zolm::starter
