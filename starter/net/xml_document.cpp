// libxml2 behind XmlDocument: a push parser over the caller's bytes, XPath, wiped texts.
#include "starter/net/xml_document.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "common/huge_pages.h"
#include "starter/net/processor_features.h"
#include "starter/support/split_by.h"

namespace zolm::starter {
namespace {

struct ParserDeleter {
    void operator()(xmlParserCtxt *context) const { xmlFreeParserCtxt(context); }
};
struct XPathContextDeleter {
    void operator()(xmlXPathContext *context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter {
    void operator()(xmlXPathObject *object) const { xmlXPathFreeObject(object); }
};

// Keeps the first error of a parse; nothing is printed.
struct ParseErrors {
    std::string first;
};

}  // namespace

// Counts the attributes of each start tag in the bytes before the parser sees them. libxml2 2.9
// compares every attribute of an element with every earlier one, so a tag with a hundred thousand
// attributes would hold the parser for seconds; such a tag is refused while it is being read. Texts
// are skipped with memchr; comments, CDATA sections, processing instructions and quoted values are
// followed so that nothing in them counts. UTF-16 and UTF-32 documents are read a character at a
// time, their ASCII characters being the ones that matter.
class AttributeCounter {
public:
    static constexpr size_t kMost = 256;
    static constexpr char kTooMany[] = "an element has more than 256 attributes";

    // False once a tag has more than kMost attributes.
    bool Feed(const char *data, size_t size) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data);
        for (size_t at = 0; at < size;) {
            if (width_ == 0) {
                if (!DecideWidth(bytes[at++])) continue;
                // the bytes seen so far are the first character(s)
                std::string first = std::move(head_);
                for (unsigned char c : first)
                    if (!Unit(c)) return false;
                continue;
            }
            if (width_ == 1) {
                if (state_ == kText) {
                    const void *open = std::memchr(bytes + at, '<', size - at);
                    if (open == nullptr) return true;
                    at = static_cast<size_t>(static_cast<const unsigned char *>(open) - bytes);
                }
                if (!Step(static_cast<char>(bytes[at++]))) return false;
                continue;
            }
            if (!Unit(bytes[at++])) return false;
        }
        return true;
    }

private:
    enum State { kText, kTagStart, kTag, kQuoted, kBang, kComment, kCData, kInstruction };

    // The encoding family from the first bytes, as the parser finds it: byte-order marks, or the
    // zero bytes around the first "<". False while more bytes are needed.
    bool DecideWidth(unsigned char byte) {
        head_ += static_cast<char>(byte);
        const std::string &h = head_;
        auto starts = [&](std::string_view prefix) { return h.compare(0, prefix.size(), prefix) == 0; };
        if (h.size() < 4 && !(h.size() >= 1 && h[0] != '\0' && h[0] != '\xFE' && h[0] != '\xFF' && h[0] != '<'))
            return false;
        width_ = 1;
        if (starts(std::string_view("\0\0\xFE\xFF", 4)) || starts(std::string_view("\0\0\0<", 4))) {
            width_ = 4, littleEndian_ = false;
        } else if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("<\0\0\0", 4))) {
            width_ = 4, littleEndian_ = true;
        } else if (starts("\xFE\xFF") || starts(std::string_view("\0<", 2))) {
            width_ = 2, littleEndian_ = false;
        } else if (starts("\xFF\xFE") || starts(std::string_view("<\0", 2))) {
            width_ = 2, littleEndian_ = true;
        }
        return true;
    }

    // One byte of a multi-byte character; a whole character that is ASCII goes to Step.
    bool Unit(unsigned char byte) {
        if (width_ == 1) return Step(static_cast<char>(byte));
        size_t index = littleEndian_ ? filled_ : width_ - 1 - filled_;
        if (index == 0)
            low_ = byte;
        else
            high_ |= byte;
        if (++filled_ < width_) return true;
        bool ascii = high_ == 0 && low_ < 0x80;
        char c = static_cast<char>(low_);
        filled_ = 0, high_ = 0;
        return ascii ? Step(c) : true;
    }

    bool Step(char c) {
        switch (state_) {
            case kText:
                if (c == '<') state_ = kTagStart;
                break;
            case kTagStart:
                count_ = 0;
                state_ = c == '!' ? kBang : c == '?' ? kInstruction : kTag;
                bang_.clear();
                run_ = 0;
                if (c == '>') state_ = kText;
                break;
            case kTag:
                if (c == '"' || c == '\'') {
                    quote_ = c;
                    state_ = kQuoted;
                } else if (c == '=') {
                    if (++count_ > kMost) return false;
                } else if (c == '>') {
                    state_ = kText;
                }
                break;
            case kQuoted:
                if (c == quote_) state_ = kTag;
                break;
            case kBang:
                bang_ += c;
                if (bang_ == "--") {
                    state_ = kComment;
                } else if (bang_ == "[CDATA[") {
                    state_ = kCData;
                } else if (std::string_view("--").substr(0, bang_.size()) != bang_ &&
                           std::string_view("[CDATA[").substr(0, bang_.size()) != bang_) {
                    state_ = kTag;  // a declaration: read as a tag (the parser refuses it anyway)
                    return Step(c);
                }
                break;
            case kComment:
            case kCData: {
                char mark = state_ == kComment ? '-' : ']';
                if (c == '>' && run_ >= 2) state_ = kText;
                run_ = c == mark ? run_ + 1 : 0;
                break;
            }
            case kInstruction:
                if (c == '>' && run_ >= 1) state_ = kText;
                run_ = c == '?' ? 1 : 0;
                break;
        }
        return true;
    }

    size_t width_ = 0;  // bytes per character; 0 until known
    bool littleEndian_ = true;
    std::string head_;
    size_t filled_ = 0;
    unsigned char low_ = 0;
    unsigned high_ = 0;
    State state_ = kText;
    size_t count_ = 0;
    char quote_ = '"';
    std::string bang_;
    size_t run_ = 0;
};

// A parse under way; the parser's private pointer leads here.
struct XmlStreamParser::State {
    ParseErrors errors;
    AttributeCounter attributes;
    std::unique_ptr<xmlParserCtxt, ParserDeleter> context;
    std::exception_ptr failure;  // raised by the text diversion's callback

    std::vector<std::string> path;
    std::function<void(std::string_view)> divert;
    size_t depth = 0;            // open elements
    std::vector<int> openLines;  // the line of each open element's start (pushed parses)
    size_t matched = 0;          // of them, how many from the root on follow the path
    bool inside = false;
    bool found = false;

    XmlEvents *events = nullptr;  // no tree: everything goes here
    XmlEvents::Attributes attributeViews;
    std::vector<std::string> attributeValues;  // values that needed a change
    bool stopped = false;                      // a pushed parse that wants no more bytes
};

namespace {

using StreamState = XmlStreamParser::State;

void Note(ParseErrors *errors, xmlError *error) {
    if (errors == nullptr || error == nullptr || error->level < XML_ERR_ERROR || !errors->first.empty()) return;
    errors->first = TrimBlanks(error->message != nullptr ? error->message : "unknown error");
    if (error->line > 0)
        errors->first += " (line " + std::to_string(error->line) + ", column " + std::to_string(error->int2) + ")";
}

// The parser's own errors; the context's private pointer leads to the parse's record.
void OnParseError(void *, xmlError *error) {
    auto *context = error != nullptr ? static_cast<xmlParserCtxt *>(error->ctxt) : nullptr;
    if (context != nullptr && context->_private != nullptr)
        Note(&static_cast<StreamState *>(context->_private)->errors, error);
}

// Errors raised without the parser at hand (input decoding): this thread's handler during a parse.
void OnOtherError(void *errors, xmlError *error) { Note(static_cast<ParseErrors *>(errors), error); }

// Routes this thread's libxml2 errors to a parse's record while it lives, so nothing is printed.
class ErrorRoute {
public:
    explicit ErrorRoute(ParseErrors *errors) : handler_(xmlStructuredError), data_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(errors, OnOtherError);
    }
    ~ErrorRoute() { xmlSetStructuredErrorFunc(data_, handler_); }
    ErrorRoute(const ErrorRoute &) = delete;
    ErrorRoute &operator=(const ErrorRoute &) = delete;

private:
    xmlStructuredErrorFunc handler_;
    void *data_;
};

void IgnoreError(void *, xmlError *) {}

// A document type declaration stops the parse. The answers never carry one, and with the limits for
// large documents lifted, entity definitions could expand without bound.
constexpr char kNoDtd[] = "a document type declaration (DOCTYPE) is not allowed";

void RefuseDocumentType(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    auto *parser = static_cast<xmlParserCtxt *>(context);
    auto *state = static_cast<StreamState *>(parser->_private);
    if (state != nullptr && state->errors.first.empty()) state->errors.first = kNoDtd;
    xmlStopParser(parser);
}

void Wipe(xmlNode *node, xmlDict *dict) {
    if (node->content == nullptr || (dict != nullptr && xmlDictOwns(dict, node->content) == 1)) return;
    explicit_bzero(node->content, std::strlen(reinterpret_cast<const char *>(node->content)));
}

// Zeroes every text, attribute value and comment of the document, walking without recursion.
void WipeTexts(xmlDoc *doc) {
    xmlNode *node = doc->children;
    while (node != nullptr) {
        Wipe(node, doc->dict);
        if (node->type == XML_ELEMENT_NODE)
            for (xmlAttr *attribute = node->properties; attribute != nullptr; attribute = attribute->next)
                for (xmlNode *text = attribute->children; text != nullptr; text = text->next) Wipe(text, doc->dict);
        if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
            node = node->children;
            continue;
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == reinterpret_cast<xmlNode *>(doc)) node = nullptr;
        }
        if (node != nullptr) node = node->next;
    }
}

std::string TakeXmlText(xmlChar *text) {
    std::string copy = text != nullptr ? reinterpret_cast<const char *>(text) : "";
    xmlFree(text);
    return copy;
}

}  // namespace

std::string XmlNode::LocalName() const {
    if (node_->type == XML_DOCUMENT_NODE || node_->name == nullptr) return {};
    return reinterpret_cast<const char *>(node_->name);
}

std::string XmlNode::Text() const { return TakeXmlText(xmlNodeGetContent(node_)); }

std::optional<std::string> XmlNode::Attribute(const char *name) const {
    xmlChar *value = xmlGetNoNsProp(node_, reinterpret_cast<const xmlChar *>(name));
    if (value == nullptr) return std::nullopt;
    return TakeXmlText(value);
}

std::string_view XmlNode::TextView(std::string &storage) const {
    // One text node below an element (possibly inside one child element, as in <value><string>):
    // its content as it stands.
    xmlNode *inner = node_;
    if (inner->type == XML_ELEMENT_NODE && inner->children != nullptr && inner->children->next == nullptr &&
        inner->children->type == XML_ELEMENT_NODE)
        inner = inner->children;
    if (inner->type == XML_ELEMENT_NODE && inner->children != nullptr && inner->children->next == nullptr &&
        (inner->children->type == XML_TEXT_NODE || inner->children->type == XML_CDATA_SECTION_NODE) &&
        inner->children->content != nullptr)
        return reinterpret_cast<const char *>(inner->children->content);
    storage = Text();
    return storage;
}

std::vector<XmlNode> XmlNode::SelectNodes(const char *xpath) const {
    std::vector<XmlNode> nodes;
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(xmlXPathNewContext(node_->doc));
    if (!context) throw std::bad_alloc();
    context->error = IgnoreError;
    context->node = node_;
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(xpath), context.get()));
    if (result && result->type == XPATH_NODESET && result->nodesetval != nullptr)
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) nodes.emplace_back(result->nodesetval->nodeTab[i]);
    return nodes;
}

std::optional<XmlNode> XmlNode::SelectSingleNode(const char *xpath) const {
    std::vector<XmlNode> nodes = SelectNodes(xpath);
    if (nodes.empty()) return std::nullopt;
    return nodes.front();
}

XmlNode XmlDocument::Node() const { return XmlNode(reinterpret_cast<xmlNode *>(doc_.get())); }

void XmlDocument::Free::operator()(_xmlDoc *doc) const {
    WipeTexts(doc);
    xmlFreeDoc(doc);
}

namespace {

StreamState &StateOf(void *context) {
    return *static_cast<StreamState *>(static_cast<xmlParserCtxt *>(context)->_private);
}

void Divert(void *context, const xmlChar *text, int length) {
    StreamState &state = StateOf(context);
    if (state.failure) return;
    try {
        state.divert(std::string_view(reinterpret_cast<const char *>(text), static_cast<size_t>(length)));
    } catch (...) {
        state.failure = std::current_exception();  // nothing may be thrown through the parser
        xmlStopParser(static_cast<xmlParserCtxt *>(context));
    }
}

void OnCharacters(void *context, const xmlChar *text, int length) {
    if (StateOf(context).inside)
        Divert(context, text, length);
    else
        xmlSAX2Characters(context, text, length);
}

void OnCData(void *context, const xmlChar *text, int length) {
    if (StateOf(context).inside)
        Divert(context, text, length);
    else
        xmlSAX2CDataBlock(context, text, length);
}

void OnStartElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *uri, int namespaces,
                    const xmlChar **namespaceList, int attributes, int defaulted, const xmlChar **attributeList) {
    xmlSAX2StartElementNs(context, localName, prefix, uri, namespaces, namespaceList, attributes, defaulted,
                          attributeList);
    StreamState &state = StateOf(context);
    ++state.depth;
    state.openLines.push_back(static_cast<xmlParserCtxt *>(context)->input->line);
    // The first element, in document order, at the end of the path: as an XPath of the names would find it.
    if (!state.found && state.matched + 1 == state.depth && state.matched < state.path.size() && uri == nullptr &&
        state.path[state.matched] == reinterpret_cast<const char *>(localName)) {
        ++state.matched;
        if (state.matched == state.path.size()) state.found = state.inside = true;
    }
}

void OnEndElement(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *uri) {
    StreamState &state = StateOf(context);
    if (state.matched == state.depth && state.depth > 0) {
        --state.matched;
        state.inside = false;
    }
    --state.depth;
    if (!state.openLines.empty()) state.openLines.pop_back();
    xmlSAX2EndElementNs(context, localName, prefix, uri);
}

// The handlers of a parse without a tree. Exceptions of the events wait in the state until the
// parser has returned.
template <typename Call>
void ToEvents(void *context, Call call) {
    StreamState &state = StateOf(context);
    if (state.failure) return;
    try {
        call(state);
    } catch (...) {
        state.failure = std::current_exception();
        xmlStopParser(static_cast<xmlParserCtxt *>(context));
    }
}

void EventText(void *context, const xmlChar *text, int length) {
    ToEvents(context, [&](StreamState &state) {
        state.events->Text(state.depth,
                           std::string_view(reinterpret_cast<const char *>(text), static_cast<size_t>(length)));
    });
}

void EventStart(void *context, const xmlChar *localName, const xmlChar *, const xmlChar *uri, int, const xmlChar **,
                int attributes, int, const xmlChar **attributeList) {
    ToEvents(context, [&](StreamState &state) {
        state.attributeViews.clear();
        state.attributeValues.clear();
        state.attributeValues.reserve(static_cast<size_t>(attributes));
        for (int i = 0; i < attributes; ++i) {
            const xmlChar **attribute = attributeList + 5 * i;  // local name, prefix, URI, value, end
            if (attribute[2] != nullptr) continue;
            std::string_view value(reinterpret_cast<const char *>(attribute[3]),
                                   static_cast<size_t>(attribute[4] - attribute[3]));
            // Without entity replacement the parser hands an "&" of a value on as "&#38;", for the
            // tree builder to decode; no other reference is left in it.
            if (value.find("&#38;") != std::string_view::npos) {
                std::string &decoded = state.attributeValues.emplace_back();
                for (size_t at = 0; at < value.size();) {
                    if (value.compare(at, 5, "&#38;") == 0) {
                        decoded += '&';
                        at += 5;
                    } else {
                        decoded += value[at++];
                    }
                }
                value = decoded;
            }
            state.attributeViews.emplace_back(reinterpret_cast<const char *>(attribute[0]), value);
        }
        ++state.depth;
        state.openLines.push_back(static_cast<xmlParserCtxt *>(context)->input->line);
        state.events->StartElement(state.depth, reinterpret_cast<const char *>(localName), uri != nullptr,
                                   state.attributeViews);
    });
}

void EventEnd(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    ToEvents(context, [&](StreamState &state) {
        state.events->EndElement(state.depth);
        --state.depth;
        if (!state.openLines.empty()) state.openLines.pop_back();
    });
}

}  // namespace

namespace {

// libxml2's own allocation, with the advice for large blocks: a long text grows in the tree by
// doubling its block, and each new block is written once, start to end.
xmlMallocFunc heapMalloc = nullptr;
xmlReallocFunc heapRealloc = nullptr;

void *AdvisedMalloc(size_t size) {
    void *block = heapMalloc(size);
    AdviseHugePages(block, size);
    return block;
}

void *AdvisedRealloc(void *block, size_t size) {
    void *moved = heapRealloc(block, size);
    AdviseHugePages(moved, size);
    return moved;
}

}  // namespace

XmlStreamParser::XmlStreamParser() : state_(std::make_unique<State>()) {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before parses on several threads. The functions wrap the ones in place, so blocks taken
        // before or after are freed alike.
        xmlFreeFunc heapFree = nullptr;
        xmlStrdupFunc heapStrdup = nullptr;
        if (xmlMemGet(&heapFree, &heapMalloc, &heapRealloc, &heapStrdup) == 0 && heapFree != nullptr &&
            heapMalloc != nullptr && heapRealloc != nullptr && heapStrdup != nullptr)
            xmlMemSetup(heapFree, AdvisedMalloc, AdvisedRealloc, heapStrdup);
        xmlInitParser();
    });
}

XmlStreamParser::~XmlStreamParser() {
    if (state_->context && state_->context->myDoc != nullptr) {
        XmlDocument unfinished(state_->context->myDoc);  // wiped and freed
        state_->context->myDoc = nullptr;
    }
}

void XmlStreamParser::DivertText(std::vector<std::string> path, std::function<void(std::string_view)> text) {
    state_->path = std::move(path);
    state_->divert = std::move(text);
}

bool XmlStreamParser::Diverted() const { return state_->found; }

void XmlStreamParser::Configure() {
    xmlParserCtxt *context = state_->context.get();
    context->_private = state_.get();
    context->sax->serror = OnParseError;
    context->sax->internalSubset = RefuseDocumentType;
    if (state_->events != nullptr) {
        context->sax->characters = EventText;
        context->sax->ignorableWhitespace = EventText;
        context->sax->cdataBlock = EventText;
        context->sax->startElementNs = EventStart;
        context->sax->endElementNs = EventEnd;
        context->sax->comment = nullptr;
        context->sax->processingInstruction = nullptr;
        context->sax->reference = nullptr;
    } else if (state_->divert) {
        context->sax->characters = OnCharacters;
        context->sax->ignorableWhitespace = OnCharacters;
        context->sax->cdataBlock = OnCData;
        context->sax->startElementNs = OnStartElement;
        context->sax->endElementNs = OnEndElement;
    }
    xmlCtxtUseOptions(context, XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

namespace {

int ReadThrough(void *context, char *buffer, int length) {
    auto &read = *static_cast<std::function<int(char *, int)> *>(context);
    return read(buffer, length);
}

}  // namespace

XmlDocument XmlStreamParser::ParseFrom(const std::function<int(char *, int)> &read, std::string &reason) {
    State &state = *state_;
    if (state.context) throw std::logic_error("XmlStreamParser: one parse per parser");
    // The reader is called from inside the parser: whatever it throws waits until the parse is over.
    // libxml2 reads as from a file: each read is filled, short only at the end. A reader giving
    // small pieces would hide a byte-order mark or an XML declaration from the parser's first look.
    std::function<int(char *, int)> guarded = [&](char *buffer, int length) {
        if (state.failure) return -1;
        try {
            int got = 0;
            while (got < length) {
                int more = read(buffer + got, length - got);
                if (more < 0 && got == 0) return -1;
                if (more <= 0) break;
                got += more;
            }
            if (!state.attributes.Feed(buffer, static_cast<size_t>(got))) {
                if (state.errors.first.empty()) state.errors.first = AttributeCounter::kTooMany;
                return -1;
            }
            return got;
        } catch (...) {
            state.failure = std::current_exception();
            return -1;
        }
    };
    {
        ErrorRoute route(&state.errors);
        state.context.reset(
            xmlCreateIOParserCtxt(nullptr, nullptr, ReadThrough, nullptr, &guarded, XML_CHAR_ENCODING_NONE));
        if (!state.context) throw std::bad_alloc();
        Configure();
        xmlParseDocument(state.context.get());
    }
    if (state.failure) std::rethrow_exception(state.failure);
    RefuseStopAtNul();
    return Result(reason);
}

void XmlStreamParser::RefuseStopAtNul() {
    // The reading parser takes a NUL character after the root element for the end of its input and
    // stops there; the pushing one refuses it, as XML does. One verdict for the same bytes: a parse
    // that ended with input left over failed.
    State &state = *state_;
    xmlParserCtxt *context = state.context.get();
    const xmlParserInput *input = context->input;
    if (context->wellFormed == 0 || !state.errors.first.empty() || input == nullptr || input->cur == nullptr ||
        input->end == nullptr || input->cur >= input->end)
        return;
    context->wellFormed = 0;
    state.errors.first = "Char 0x0 out of allowed range (line " + std::to_string(input->line) + ", column " +
                         std::to_string(input->col) + ")";
}

XmlDocument XmlStreamParser::ParseAll(const void *data, size_t size, std::string &reason) {
    // Read in pieces, as from a file: libxml2 2.9's in-place reading of a buffer misread valid
    // documents depending on the bytes after them, and scans a long text to its end before it
    // reports any of it.
    const char *bytes = static_cast<const char *>(data);
    size_t at = 0;
    return ParseFrom(
        [&](char *buffer, int length) {
            size_t take = std::min(static_cast<size_t>(length), size - at);
            std::memcpy(buffer, bytes + at, take);
            at += take;
            return static_cast<int>(take);
        },
        reason);
}

bool XmlStreamParser::Push(const void *data, size_t size) {
    State &state = *state_;
    if (!state.context) {
        ErrorRoute route(&state.errors);
        // The encoding is found from the first bytes once four have come.
        state.context.reset(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr));
        if (!state.context) throw std::bad_alloc();
        Configure();
    }
    if (state.stopped) return false;
    const char *bytes = static_cast<const char *>(data);
    if (!state.attributes.Feed(bytes, size)) {
        if (state.errors.first.empty()) state.errors.first = AttributeCounter::kTooMany;
        state.stopped = true;
        return false;
    }
    xmlParserCtxt *context = state.context.get();
    {
        ErrorRoute route(&state.errors);
        while (size > 0 && !state.failure && context->wellFormed != 0) {
            size_t passed = PassPlainText(bytes, size);
            bytes += passed;
            size -= passed;
            if (size == 0) break;
            // Small parts after a long text, so that the next long text is found soon.
            int part = static_cast<int>(std::min<size_t>(size, CanPassText() ? kMarkupPart : size_t{1} << 30));
            xmlParseChunk(context, bytes, part, 0);
            bytes += part;
            size -= static_cast<size_t>(part);
        }
    }
    if (state.failure) {
        state.stopped = true;
        std::rethrow_exception(state.failure);
    }
    if (context->wellFormed == 0 || !state.errors.first.empty() || context->instate == XML_PARSER_EOF)
        state.stopped = true;
    return !state.stopped;
}

namespace {

// Bytes that stand for themselves in character data: printable ASCII other than "<", "&" and "]"
// (which may close "]]>"), line feed and tab. A carriage return is normalised by the parser.
bool IsPlainText(unsigned char c) {
    return (c >= 0x20 && c < 0x7F && c != '<' && c != '&' && c != ']') || c == '\n' || c == '\t';
}

#ifdef __SSE2__
// The same test 32 bytes at a time where the processor has AVX2: the index of the first byte that is
// not plain text among the first size / 32 * 32 bytes, or that many.
__attribute__((target("avx2"))) size_t WidePlainPrefix(const char *bytes, size_t size) {
    const __m256i below = _mm256_set1_epi8(0x20 - 1), open = _mm256_set1_epi8('<'), amp = _mm256_set1_epi8('&'),
                  bracket = _mm256_set1_epi8(']'), lineFeed = _mm256_set1_epi8('\n'), tab = _mm256_set1_epi8('\t');
    size_t n = 0;
    for (; size - n >= 32; n += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + n));
        __m256i printable =
            _mm256_andnot_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(0x7E)), _mm256_cmpgt_epi8(v, below));
        __m256i markup = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, open), _mm256_cmpeq_epi8(v, amp)),
                                         _mm256_cmpeq_epi8(v, bracket));
        __m256i plain = _mm256_or_si256(_mm256_andnot_si256(markup, printable),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v, lineFeed), _mm256_cmpeq_epi8(v, tab)));
        auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(plain));
        if (mask != 0xFFFFFFFFu) return n + static_cast<size_t>(__builtin_ctz(~mask));
    }
    return n;
}
#endif

}  // namespace

size_t PlainTextPrefix(const char *bytes, size_t size) {
    size_t n = 0;
#ifdef __SSE2__
    if (ProcessorHasAvx2()) {
        n = WidePlainPrefix(bytes, size);
        if (size - n >= 32) return n;  // stopped at a byte that is not plain
    }
    // Sixteen bytes at a time: signed, the bytes from 0x80 on are below 0x20 too.
    const __m128i below = _mm_set1_epi8(0x20 - 1), above = _mm_set1_epi8(0x7F), open = _mm_set1_epi8('<'),
                  amp = _mm_set1_epi8('&'), bracket = _mm_set1_epi8(']'), lineFeed = _mm_set1_epi8('\n'),
                  tab = _mm_set1_epi8('\t');
    while (size - n >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + n));
        __m128i printable = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
        __m128i markup =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open), _mm_cmpeq_epi8(v, amp)), _mm_cmpeq_epi8(v, bracket));
        __m128i plain = _mm_or_si128(_mm_andnot_si128(markup, printable),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, lineFeed), _mm_cmpeq_epi8(v, tab)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(plain));
        if (mask != 0xFFFF) return n + static_cast<size_t>(__builtin_ctz(~mask));
        n += 16;
    }
#else
    // Eight bytes at a time: none at or above 0x7F, none below 0x20, none of "<", "&", "]". A word
    // with a line feed or tab goes the byte way.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    while (size - n >= 8) {
        uint64_t v;
        std::memcpy(&v, bytes + n, 8);
        if ((v & kHighs) | ((v - kOnes * 0x20) & ~v & kHighs) | hasZero(v ^ (kOnes * '<')) |
            hasZero(v ^ (kOnes * '&')) | hasZero(v ^ (kOnes * ']')) | hasZero(v ^ (kOnes * 0x7F))) {
            size_t end = n + 8;
            while (n < end && IsPlainText(static_cast<unsigned char>(bytes[n]))) ++n;
            if (n < end) return n;
            continue;
        }
        n += 8;
    }
#endif
    while (n < size && IsPlainText(static_cast<unsigned char>(bytes[n]))) ++n;
    return n;
}

namespace {

// The parser's place after text it did not read itself, as it would have counted it.
void Advance(xmlParserInput *input, const char *text, size_t size) {
    const void *last = memrchr(text, '\n', size);
    if (last == nullptr) {
        input->col += static_cast<int>(size);
        return;
    }
    for (size_t i = 0; i < size; ++i) input->line += text[i] == '\n';
    input->col = static_cast<int>(text + size - static_cast<const char *>(last));
}

}  // namespace

bool XmlStreamParser::CanPassText() const {
    const State &state = *state_;
    const xmlParserCtxt *context = state.context.get();
    return (state.events != nullptr || state.inside) && context->instate == XML_PARSER_CONTENT &&
           context->inputNr == 1 && context->input != nullptr && context->input->buf != nullptr &&
           context->input->buf->encoder == nullptr && context->disableSAX == 0 && context->wellFormed != 0 &&
           !state.failure;
}

size_t XmlStreamParser::PassPlainText(const char *bytes, size_t size) {
    // A long text (the base64 of a patch) need not go through the parser byte by byte: while the
    // parser stands in character data that is diverted or reported, with nothing but plain text
    // waiting in its buffer, that text and the plain text at the start of the new bytes go straight
    // to the handler the parser would call, and the parser's place moves past them. Documents in
    // other encodings than UTF-8 take the parser's way.
    if (!CanPassText()) return 0;
    xmlParserCtxt *context = state_->context.get();
    xmlParserInput *input = context->input;
    const char *waiting = reinterpret_cast<const char *>(input->cur);
    size_t pending = static_cast<size_t>(reinterpret_cast<const char *>(input->end) - waiting);
    if (PlainTextPrefix(waiting, pending) != pending) return 0;
    size_t plain = PlainTextPrefix(bytes, size);
    if (plain == 0 && pending == 0) return 0;
    auto deliver = [&](const char *text, size_t length) {
        while (length > 0 && !state_->failure && context->disableSAX == 0) {
            int part = static_cast<int>(std::min<size_t>(length, size_t{1} << 30));
            context->sax->characters(context, reinterpret_cast<const xmlChar *>(text), part);
            text += part;
            length -= static_cast<size_t>(part);
        }
    };
    if (pending != 0) {
        deliver(waiting, pending);
        Advance(input, waiting, pending);
        input->cur = input->end;
        context->checkIndex = 0;
    }
    deliver(bytes, plain);
    Advance(input, bytes, plain);
    return plain;
}

XmlDocument XmlStreamParser::Finish(std::string &reason) {
    State &state = *state_;
    if (!state.context) Push("", 0);
    if (!state.stopped) {
        ErrorRoute route(&state.errors);
        xmlParseChunk(state.context.get(), nullptr, 0, 1);
        state.stopped = true;
        // The pushing parser names a document that ends inside an element "extra content"; the
        // reason is the one the whole bytes give.
        xmlParserCtxt *context = state.context.get();
        const std::string extra = "Extra content at the end of the document";
        if (state.errors.first.compare(0, extra.size(), extra) == 0 && context->nameNr > 0 &&
            context->name != nullptr) {
            int line = !state.openLines.empty()   ? state.openLines.back()
                       : context->node != nullptr ? static_cast<int>(context->node->line)
                                                  : 0;
            state.errors.first = "Premature end of data in tag " +
                                 std::string(reinterpret_cast<const char *>(context->name)) + " line " +
                                 std::to_string(line) + state.errors.first.substr(extra.size());
        }
    }
    if (state.failure) std::rethrow_exception(state.failure);
    return Result(reason);
}

XmlEventReader::XmlEventReader(XmlEvents &events) { parser_.state_->events = &events; }

XmlEventReader::~XmlEventReader() = default;

bool XmlEventReader::Push(const void *data, size_t size) { return parser_.Push(data, size); }

bool XmlEventReader::Finish(std::string &reason) { return static_cast<bool>(parser_.Finish(reason)); }

XmlDocument XmlStreamParser::Result(std::string &reason) {
    State &state = *state_;
    xmlParserCtxt *context = state.context.get();
    XmlDocument doc(context->myDoc);
    context->myDoc = nullptr;
    if (context->wellFormed == 0 || !state.errors.first.empty() || !doc || doc.get()->intSubset != nullptr) {
        doc.Reset();
        reason = !state.errors.first.empty() ? state.errors.first : "the document could not be read";
    }
    return doc;
}

XmlDocument ParseXmlBytes(const void *data, size_t size, std::string &reason) {
    return XmlStreamParser().ParseAll(data, size, reason);
}

}  // namespace zolm::starter
