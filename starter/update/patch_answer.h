// The patch answer document (the inner document of "Versions.GetPatch", or a wrapped local update
// description): "/response/patch" with its attribute version and one child element per entry.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_objects.h"
#include "starter/net/xml_document.h"
#include "starter/support/secure_memory.h"

namespace zolm::starter {

// One entry of a patch answer as the installer reads it, wherever its data waits (a document in
// memory, or a file written as the answer streamed in).
class AnswerEntry {
public:
    virtual ~AnswerEntry() = default;
    // The element's local name: the entry's mode ("add", "remove", "modify").
    virtual std::string Mode() const = 0;
    // The attribute's value; empty when the element has no such attribute.
    virtual std::optional<std::string> Attribute(const char *name) const = 0;
    // The decoded patch data in a file open for reading at its start, only this process's; raises
    // "invalid patch (?!)" when the text does not decode (Base64Decode's rules, an empty text among
    // others).
    virtual platform::UniqueFd PatchData() const = 0;
};

inline constexpr char kInvalidPatch[] = "invalid patch (?!)";

// One entry element; valid while its document lives.
class PatchEntry : public AnswerEntry {
public:
    explicit PatchEntry(XmlNode node) : node_(node) {}
    std::string Mode() const override { return node_.LocalName(); }
    std::optional<std::string> Attribute(const char *name) const override { return node_.Attribute(name); }
    // The element's concatenated text decoded by Base64Decode's rules; raises kInvalidPatch
    // when they refuse it (an empty text among others). A copy of the text is wiped before it is freed.
    SecureBytes DecodeData() const;
    // The decoded bytes in a memory file (its pages go with the last descriptor).
    platform::UniqueFd PatchData() const override;

private:
    XmlNode node_;
};

// Shares its document between copies; the last one frees it (texts wiped).
class PatchDocument {
public:
    // Parses the bytes as ParseXmlBytes does (the document's own encoding, no network, no DTD).
    // Raises StarterError with the parser's reason.
    static PatchDocument Parse(const void *data, size_t size);
    // Takes a document parsed elsewhere (the XML-RPC client's answer, the local description).
    static PatchDocument Adopt(XmlDocument document);

    // The text of the first node the XPath expression selects; empty when it selects nothing.
    std::optional<std::string> SelectText(const char *xpath) const;
    // The nodes of "/response/patch/*" in document order.
    std::vector<PatchEntry> Entries() const;

private:
    std::shared_ptr<XmlDocument> doc_;
};

}  // namespace zolm::starter
