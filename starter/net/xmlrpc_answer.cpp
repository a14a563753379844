// The shared checks of an XML-RPC answer.
#include "starter/net/xmlrpc_answer.h"

#include <cctype>
#include <map>
#include <optional>

#include "starter/support/split_by.h"
#include "starter/support/starter_error.h"
#include "starter/support/text_format.h"

namespace zolm::starter::xmlrpc_answer {
namespace {

// Folds ASCII letters per byte; the cast to unsigned char keeps bytes above 127 valid for tolower,
// so UTF-8 bytes pass through unchanged.
std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Header lines by lower-case name; a later line replaces an earlier one of the same name.
std::map<std::string, std::string> HeaderValues(std::string_view headers) {
    std::map<std::string, std::string> values;
    size_t start = 0;
    // The loop runs while start equals the size, so a last line without a line feed is still read;
    // a trailing line feed leaves one empty line, which is skipped.
    while (start <= headers.size()) {
        size_t end = headers.find('\n', start);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            SplitResult parts = SplitBy(line, ":", true);
            // The name is trimmed and lower-cased so that lookups ignore case; the value is stored
            // as SplitBy gives it.
            values[Lower(TrimBlanks(parts.before))] = parts.after;
        }
        start = end + 1;
    }
    return values;
}

std::string TextOr(const std::optional<XmlNode> &node, const char *missing) { return node ? node->Text() : missing; }

}  // namespace

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a cut never splits a
// sequence. For example, 600 two-byte letters (1200 bytes) are cut at byte 1024, after 512
// characters, and "..." is added; exactly 512 characters come back whole.
std::string Shortened(const std::string &text) {
    size_t characters = 0, at = 0;
    while (at < text.size()) {
        if (characters == kMessageLimit) return text.substr(0, at) + "...";
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
        ++characters;
    }
    return text;
}

// Only status 200 passes. The first eight characters of Content-Type are compared without regard
// to case, so "text/xml; charset=utf-8" and "Text/XML" pass, while "application/xml" is refused.
void CheckHead(uint16_t status, std::string_view headers) {
    if (status != 200) throw StarterError(FillFormat(kStatus, {std::to_string(status)}));
    std::map<std::string, std::string> values = HeaderValues(headers);
    auto contentType = values.find("content-type");
    if (contentType == values.end() || contentType->second.empty()) throw StarterError(kNoContentType);
    if (Lower(contentType->second.substr(0, 8)) != "text/xml")
        throw StarterError(FillFormat(kContentType, {contentType->second}));
}

// The checks run in a fixed order: not well-formed, no methodResponse root, a fault, then no
// value. A missing fault code or string shows as "?", and only the fault string is shortened.
void CheckOuter(const XmlDocument &outer, const std::string &reason) {
    if (!outer) throw StarterError(FillFormat(kInvalidXml, {reason}));
    std::optional<XmlNode> response = outer.SelectSingleNode("/methodResponse");
    if (!response) throw StarterError(kNotXmlRpc);
    if (std::optional<XmlNode> fault = response->SelectSingleNode("fault")) {
        std::string code = TextOr(fault->SelectSingleNode("value/struct/member[name = 'faultCode']/value"), "?");
        std::string text = TextOr(fault->SelectSingleNode("value/struct/member[name = 'faultString']/value"), "?");
        throw StarterError(FillFormat(kFault, {code, Shortened(text)}));
    }
    if (!response->SelectSingleNode("params/param/value")) throw StarterError(kNoContent);
}

}  // namespace zolm::starter::xmlrpc_answer
