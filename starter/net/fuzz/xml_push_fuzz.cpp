// Fuzz target for the pushed parses: any bytes, pushed in pieces (sized by the first byte), give the
// same verdict, diverted text and document text as the parse of the whole bytes, and the parser
// without a tree reports the same texts. Long plain texts take the shortcut past the parser's
// character loop, so this compares that shortcut with the parser's own reading.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "starter/net/xml_document.h"

namespace {

using namespace zolm::starter;

struct Texts : XmlEvents {
    std::string all;
    void StartElement(size_t, std::string_view, bool, const Attributes &) override {}
    void EndElement(size_t) override {}
    void Text(size_t, std::string_view text) override { all += text; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = data[0] % 64 + 1;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    std::string wholeText, reason;
    XmlStreamParser whole;
    whole.DivertText({"m", "v"}, [&](std::string_view text) { wholeText += text; });
    XmlDocument wholeDoc = whole.ParseAll(bytes.data(), bytes.size(), reason);

    std::string pushedText, pushedReason;
    XmlStreamParser pushed;
    pushed.DivertText({"m", "v"}, [&](std::string_view text) { pushedText += text; });
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!pushed.Push(bytes.data() + at, std::min(piece, bytes.size() - at))) break;
    XmlDocument pushedDoc = pushed.Finish(pushedReason);
    // Every reading of the same bytes gives one verdict (a NUL byte after the root element included).
    auto agree = [&](bool pushedOk) { return pushedOk == static_cast<bool>(wholeDoc); };
    if (!agree(static_cast<bool>(pushedDoc))) std::abort();
    if (pushedDoc && (pushedText != wholeText || pushedDoc.Node().Text() != wholeDoc.Node().Text())) std::abort();

    Texts events;
    XmlEventReader reader(events);
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (!reader.Push(bytes.data() + at, std::min(piece, bytes.size() - at))) break;
    std::string eventReason;
    const bool eventsOk = reader.Finish(eventReason);
    if (!agree(eventsOk)) std::abort();
    if (eventsOk) {
        std::string plainReason;
        XmlDocument plain = ParseXmlBytes(bytes.data(), bytes.size(), plainReason);
        if (events.all != plain.Node().Text()) std::abort();
    }
    return 0;
}
