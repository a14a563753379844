// The update protocol's two methods over a folder of patches, prepared once per folder state.
#include "version_store.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "answer_layout.h"
#include "starter/net/base64.h"
#include "starter/net/xml_document.h"
#include "starter/net/xmlrpc_call.h"

namespace zolm::updateserver {

namespace fs = std::filesystem;
using platform::UniqueFd;
using starter::XmlEscape;

// A call's parts, as the XML parser reads them.
struct Call {
    std::string method, requestId, product, version;
};

namespace {

constexpr char kFullBase[] = "00000000";
constexpr size_t kChunk = 3 * 64 * 1024;  // read size, whole base64 groups

// A version name usable as a file name here: letters, digits, ".", "-", "_", not "." or "..".
bool PlainName(const std::string &name) {
    // Empty, "." and ".." are refused outright even though their characters would pass the loop
    // below, and names over 64 bytes are refused before any byte is looked at.
    if (name.empty() || name == "." || name == ".." || name.size() > 64) return false;
    // Casting each byte through unsigned char keeps bytes above 127 in the range std::isalnum
    // accepts.
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// The text is escaped because it can carry the caller's product, method or version; AnswerCall's
// whole() marks an answer as a fault exactly when its content starts with "<errors>", which this
// wrapper always produces.
std::string Errors(const std::string &text) { return "<errors><error>" + XmlEscape(text) + "</error></errors>"; }

// strerror reads errno at the moment this runs, so it is called straight after the failing system
// call.
std::string SystemError(const std::string &what) { return what + ": " + std::strerror(errno); }

// Loops over partial writes until every byte is out, retries a write interrupted by a signal, and
// throws on an error or a write that moved nothing.
void WriteAll(int fd, const char *data, size_t size, const std::string &path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(SystemError("cannot write " + path));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Writes the base64 text of the bytes added, in whole groups as they come.
class Base64File {
public:
    // The descriptor is not owned: the caller's UniqueFd must outlive this writer.
    Base64File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // Only whole 3-byte groups are encoded, so no padding lands mid-stream; e.g. 2 carried bytes
    // plus 5 added make 7, the first 6 become 8 base64 characters and 1 byte stays carried.
    void Add(std::string_view bytes) {
        carry_.append(bytes);
        size_t whole = carry_.size() / 3 * 3;
        std::string text = starter::Base64Encode(carry_.data(), whole);
        WriteAll(fd_, text.data(), text.size(), path_);
        carry_.erase(0, whole);
    }
    // Encodes the last 0 to 2 carried bytes with padding; call it once, after the final Add, since
    // any later output would follow the padding.
    void Finish() {
        std::string text = starter::Base64Encode(carry_);
        WriteAll(fd_, text.data(), text.size(), path_);
        carry_.clear();
    }

private:
    int fd_;
    std::string path_;
    // At most 2 bytes remain here between calls to Add.
    std::string carry_;
};

// What the streaming check of a patch file learns: the root element and its version, and whether
// the file is well-formed. Text is never collected, so a patch of any size costs the same memory.
struct PatchScan {
    // Counts open elements; only the element opened at depth 0, the root, is recorded.
    int depth = 0;
    std::string root, version;
    bool doctype = false;
    // Only the first message at error level or worse is kept.
    std::string error;
};

// The push parser is created without user data, so libxml hands the parser context to each
// callback; its _private field carries the PatchScan.
void OnStart(void *context, const xmlChar *localName, const xmlChar *prefix, const xmlChar *, int, const xmlChar **,
             int attributeCount, int, const xmlChar **attributes) {
    auto &scan = *static_cast<PatchScan *>(static_cast<xmlParserCtxtPtr>(context)->_private);
    // Post-increment: every start raises the depth, but only the root (seen at depth 0) goes on to
    // record its name and version.
    if (scan.depth++ != 0) return;
    scan.root = reinterpret_cast<const char *>(localName);
    // The prefix is kept, so a root like "x:patch" does not pass the later check for "patch".
    if (prefix != nullptr) scan.root.insert(0, std::string(reinterpret_cast<const char *>(prefix)) + ":");
    for (int i = 0; i < attributeCount; ++i) {
        // The attribute value is not null-terminated, hence the copy from a[3] up to the end
        // pointer a[4].
        const xmlChar **a = attributes + 5 * i;  // local name, prefix, URI, value, value end
        // Only an unprefixed "version" attribute counts.
        if (a[1] == nullptr && std::strcmp(reinterpret_cast<const char *>(a[0]), "version") == 0)
            scan.version.assign(reinterpret_cast<const char *>(a[3]), static_cast<size_t>(a[4] - a[3]));
    }
}

void OnEnd(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    --static_cast<PatchScan *>(static_cast<xmlParserCtxtPtr>(context)->_private)->depth;
}

// Called when the file carries a document type declaration; PreparePatch refuses such a file after
// the pass.
void OnDoctype(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    static_cast<PatchScan *>(static_cast<xmlParserCtxtPtr>(context)->_private)->doctype = true;
}

void OnError(void *context, xmlError *error) {
    auto *scan = static_cast<PatchScan *>(static_cast<xmlParserCtxtPtr>(context)->_private);
    // Warnings, below XML_ERR_ERROR, are ignored; the trailing newline of libxml messages is
    // stripped for logging.
    if (scan->error.empty() && error != nullptr && error->level >= XML_ERR_ERROR && error->message != nullptr) {
        scan->error = error->message;
        while (!scan->error.empty() && scan->error.back() == '\n') scan->error.pop_back();
    }
}

// Where the element starts: after a UTF-8 byte-order mark and an XML declaration, which cannot
// stand inside the answer. Raises when the declaration names another encoding than UTF-8.
size_t ElementStart(std::string_view first, const std::string &path) {
    // A UTF-8 byte-order mark is skipped: for a file starting EF BB BF then "<?xml
    // version="1.0"?>", at is 3 and the result 3 + 21 = 24.
    size_t at = first.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    // Byte-order marks of UTF-16 are looked for at offset 0, whatever at is.
    if (first.substr(0, 2) == "\xFF\xFE" || first.substr(0, 2) == "\xFE\xFF")
        throw std::runtime_error(path + " is not in UTF-8");
    // Without a declaration the element starts right after the mark, or at 0.
    if (first.substr(at, 5) != "<?xml") return at;
    // The declaration must end within the first read chunk passed in.
    size_t end = first.find("?>", at);
    if (end == std::string_view::npos) throw std::runtime_error(path + ": unterminated XML declaration");
    std::string declaration(first.substr(at, end - at));
    // With no encoding named, UTF-8 is assumed and the file passes.
    if (size_t e = declaration.find("encoding"); e != std::string::npos) {
        size_t quote = declaration.find_first_of("\"'", e);
        size_t close = quote == std::string::npos ? quote : declaration.find(declaration[quote], quote + 1);
        // An unclosed quote gives an empty name, which the test below refuses.
        std::string name = close == std::string::npos ? "" : declaration.substr(quote + 1, close - quote - 1);
        // Compared case-blind: encoding='UTF-8' becomes "utf-8" and passes; "latin1" throws.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "utf-8" && name != "utf8") throw std::runtime_error(path + " is not in UTF-8");
    }
    // Just past "?>": for "<?xml version="1.0"?><patch", end is 19 and 21 is returned.
    return end + 2;
}

}  // namespace

struct PreparedPatch {
    // The file holds the patch body and "</response>" in one base64 stream, then the raw envelope
    // tail, so it can follow an answer's front unchanged.
    std::string path;        // base64 of the inner body, then the envelope's tail
    uint64_t patchSize = 0;  // the patch file's size, announced by GetPatchInfo
    // The size of that .b64 file on disk, sent as the answer's file length.
    uint64_t fileSize = 0;
};

// One immutable snapshot of the folder, shared by pointer; its cache files live until the last
// holder, including an Answer's keep, lets it go.
class PreparedFolder {
public:
    ~PreparedFolder() {
        std::error_code ignored;
        // dir is empty until Prepare created it, so a state that failed earlier removes nothing.
        if (!dir.empty()) fs::remove_all(dir, ignored);
    }
    std::string dir;        // this state's part of the cache folder, removed with it
    // Compared by Refresh with a fresh Signature to decide whether to prepare again.
    std::string signature;  // the folder's names, sizes and times when it was read
    // The version every patch in the folder makes.
    std::string newest;
    std::map<std::string, PreparedPatch> patches;   // by base version ("00000000" for the full one)
    // Numbers the cache subfolder this state was prepared in.
    uint64_t generation = 0;
    std::chrono::system_clock::time_point preparedAt;
    std::map<std::string, std::string> infoBodies;  // GetPatchInfo's inner body in base64, by base version
    // Served for a version that has neither an entry in infoBodies nor equals newest.
    std::string infoUnknown;                        // ... for versions without a patch
    std::string infoNewest;                         // ... for the newest version
};

namespace {

// Names, sizes and modification times of the folder's patch files: a changed folder has another.
std::string Signature(const std::string &folder) {
    // The folder's own modification time comes first, so adding, removing or renaming an entry
    // changes the result.
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        throw std::runtime_error(folder + " is not a folder");
    std::string signature = std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    std::map<std::string, std::string> items;
    std::error_code error;
    // With an error_code the iterator stops instead of throwing; the error is checked after the
    // loop.
    for (const auto &item : fs::directory_iterator(folder, error)) {
        if (item.path().extension() != ".xml") continue;
        // A file that vanishes between listing and stat is simply left out.
        if (::stat(item.path().c_str(), &info) != 0) continue;
        items[item.path().filename().string()] = std::to_string(info.st_size) + ":" +
                                                 std::to_string(info.st_mtim.tv_sec) + "." +
                                                 std::to_string(info.st_mtim.tv_nsec);
    }
    if (error) throw std::runtime_error("cannot read " + folder + ": " + error.message());
    // std::map keeps the names sorted, so listing order does not matter; e.g.
    // "12.5|1.2.xml=2048:10.0|full.xml=9000:11.0".
    for (const auto &[name, stamp] : items) signature += "|" + name + "=" + stamp;
    return signature;
}

// Checks one patch file in a streaming pass and writes the base64 text of its inner answer body and
// the envelope's tail to out. Returns the version the patch makes and the file's size.
std::pair<std::string, uint64_t> PreparePatch(const fs::path &source, const std::string &out) {
    const std::string path = source.string();
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) throw std::runtime_error("cannot read " + path);
    // O_EXCL makes this fail rather than overwrite an existing file; each generation writes into a
    // fresh folder.
    UniqueFd target(::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target.Valid()) throw std::runtime_error(SystemError("cannot create " + out));

    PatchScan scan;
    xmlSAXHandler sax{};
    // XML_SAX2_MAGIC makes libxml call the namespace-aware callbacks set below.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = OnStart;
    sax.endElementNs = OnEnd;
    sax.internalSubset = OnDoctype;
    sax.serror = OnError;
    // A push parser is fed each read chunk in turn, so the file is never held whole; the path only
    // names it in messages.
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(
        xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, path.c_str()), xmlFreeParserCtxt);
    if (!parser) throw std::runtime_error("cannot check " + path);
    parser->_private = &scan;
    // NONET keeps the parser from fetching anything over the network; HUGE lifts libxml's size
    // limits, since patch files can be large.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_HUGE);

    Base64File encoded(target.Get(), out);
    std::string chunk(kChunk, '\0');
    uint64_t size = 0;
    bool first = true;
    for (;;) {
        // A read of 0 bytes is end of file; it is still parsed below with terminate set, so
        // unclosed elements are reported before the loop ends.
        ssize_t n = ::read(in.Get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path);
        std::string_view bytes(chunk.data(), static_cast<size_t>(n));
        size += bytes.size();
        // A pass fails either by return code or by an error the callback recorded.
        if (xmlParseChunk(parser.get(), bytes.data(), static_cast<int>(bytes.size()), n == 0) != 0 ||
            !scan.error.empty())
            throw std::runtime_error(path + ": " + (scan.error.empty() ? "not well-formed" : scan.error));
        // Only the first chunk can hold a byte-order mark and declaration, which ElementStart cuts
        // off so the patch element can sit inside the answer.
        if (first) {
            bytes.remove_prefix(ElementStart(bytes, path));
            first = false;
        }
        // Bytes after the root element, such as trailing blanks or comments, are encoded too.
        encoded.Add(bytes);
        if (n == 0) break;
    }
    // Checked after the whole pass, since the root and doctype are only known once the parser has
    // run.
    if (scan.doctype) throw std::runtime_error(path + ": a document type declaration is not allowed");
    if (scan.root != "patch" || scan.version.empty())
        throw std::runtime_error(path + " is not a patch element with a version");
    // Encoded in the same stream as the patch bytes, so its base64 follows theirs without a
    // padding break.
    encoded.Add("</response>");
    encoded.Finish();
    // The envelope tail is written as plain text after the base64 ends.
    WriteAll(target.Get(), kEnvelopeTail.data(), kEnvelopeTail.size(), out);
    // size counts every byte of the source, declaration and mark included; this is what
    // GetPatchInfo announces unless a size was given.
    return {scan.version, size};
}

// Builds a complete new state in dir; on any throw the half-built state's destructor removes dir
// again.
std::shared_ptr<PreparedFolder> Prepare(const std::string &folder, const std::string &dir, uint64_t generation,
                                        const std::optional<uint64_t> &announced) {
    auto state = std::make_shared<PreparedFolder>();
    state->generation = generation;
    state->preparedAt = std::chrono::system_clock::now();
    // Taken before the files are read: if the folder changes during preparation, the next Refresh
    // sees a different signature and prepares again.
    std::string signature = Signature(folder);
    if (::mkdir(dir.c_str(), 0700) != 0) throw std::runtime_error(SystemError("cannot create " + dir));
    // Set only once mkdir has succeeded, so the destructor never removes a folder this call did
    // not create.
    state->dir = dir;
    state->signature = signature;
    std::error_code error;
    for (const auto &item : fs::directory_iterator(folder, error)) {
        const fs::path &path = item.path();
        // Entries not regular files, such as a folder named "x.xml", are skipped here.
        if (path.extension() != ".xml" || !item.is_regular_file()) continue;
        std::string base = path.stem().string();
        // "1.2.xml" gives key "1.2" and file dir/1.2.b64; "full.xml" is stored under kFullBase.
        if (base == "full") base = kFullBase;
        // One unusable name fails the whole preparation, leaving the previous state in service.
        if (!PlainName(base)) throw std::runtime_error("not a version name: " + path.string());
        PreparedPatch prepared;
        prepared.path = dir + "/" + base + ".b64";
        auto [version, size] = PreparePatch(path, prepared.path);
        // All patches must lead to the same version; the first one read sets it.
        if (!state->newest.empty() && version != state->newest)
            throw std::runtime_error(path.string() + " makes version " + version + ", the others " + state->newest);
        state->newest = version;
        prepared.patchSize = size;
        struct stat info {};
        // PreparePatch has closed its output by now, so stat sees the final size.
        if (::stat(prepared.path.c_str(), &info) != 0)
            throw std::runtime_error(SystemError("cannot read " + prepared.path));
        prepared.fileSize = static_cast<uint64_t>(info.st_size);
        state->patches[base] = std::move(prepared);
    }
    if (error) throw std::runtime_error("cannot read " + folder + ": " + error.message());
    // A folder without any .xml patch cannot be served.
    if (state->patches.empty()) throw std::runtime_error(folder + " holds no patch (<version>.xml or full.xml)");

    auto body = [](const std::string &content) { return starter::Base64Encode(InnerBody(content)); };
    // An announced size, when given, replaces every patch's real size in GetPatchInfo answers.
    auto size = [&](const PreparedPatch &patch) { return std::to_string(announced.value_or(patch.patchSize)); };
    for (const auto &[base, patch] : state->patches)
        if (base != kFullBase) state->infoBodies[base] = body("<patch><size>" + size(patch) + "</size></patch>");
    auto full = state->patches.find(kFullBase);
    // Unknown versions get the full copy, or size 0 when there is none to offer.
    state->infoUnknown = body(full != state->patches.end() ? "<full><size>" + size(full->second) + "</size></full>"
                                                           : "<patch><size>0</size></patch>");
    // A caller already at the newest version is told size 0.
    state->infoNewest = body("<patch><size>0</size></patch>");
    malloc_trim(0);  // the parser's buffers go back to the system before serving starts
    return state;
}

// Texts that read the same in XML with and without parsing: no markup, no entities, no blanks.
bool Literal(std::string_view text) {
    // Empty text counts as Literal.
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != '{' && c != '}') return false;
    return true;
}

// Takes prefix off text; false when text does not start with it.
bool Take(std::string_view &text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The text up to end (taken off with end), when it is Literal.
std::optional<std::string_view> LiteralUntil(std::string_view &text, std::string_view end) {
    // The first occurrence of end ends the value; when absent or the value is not Literal, text is
    // left as it was.
    size_t at = text.find(end);
    if (at == std::string_view::npos || !Literal(text.substr(0, at))) return std::nullopt;
    std::string_view value = text.substr(0, at);
    text.remove_prefix(at + end.size());
    return value;
}

// The call exactly as the starter writes it, read without building documents: every text in it is
// Literal, so the parser would read the same. Anything else (other spacing, entities, other order)
// goes the parser's way.
std::optional<Call> StarterCall(std::string_view body) {
    // The outer call must start byte for byte with this declaration and tag sequence.
    if (!Take(body, "<?xml version=\"1.0\"?><methodCall><methodName>")) return std::nullopt;
    auto method = LiteralUntil(body, "</methodName><params><param><value><string>");
    // The base64 parameter runs up to the next '<'.
    size_t end = body.find('<');
    if (!method || end == std::string_view::npos) return std::nullopt;
    std::string_view encoded = body.substr(0, end);
    body.remove_prefix(end);
    // Nothing may follow the closing tags, not even a newline.
    if (body != "</string></value></param></params></methodCall>") return std::nullopt;
    // Only base64 characters pass; line breaks or blanks in the parameter send the call the
    // parser's way.
    for (char c : encoded)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return std::nullopt;
    auto bytes = starter::Base64Decode(encoded);
    if (!bytes) return std::nullopt;
    std::string_view inner(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    // The inner request must match exactly, e.g. <?xml version="1.0" encoding="utf-8"?><request
    // type="M" id="7"><product>P</product><version>1.2</version></request>.
    if (!Take(inner, "<?xml version=\"1.0\" encoding=\"utf-8\"?><request type=\"")) return std::nullopt;
    auto type = LiteralUntil(inner, "\" id=\"");
    auto id = type ? LiteralUntil(inner, "\"><product>") : std::nullopt;
    auto product = id ? LiteralUntil(inner, "</product><version>") : std::nullopt;
    auto version = product ? LiteralUntil(inner, "</version></request>") : std::nullopt;
    // The inner type must equal the method, the same rule Respond applies after parsing.
    if (!version || !inner.empty() || *type != *method) return std::nullopt;
    return Call{std::string(*method), std::string(*id), std::string(*product), std::string(*version)};
}

// The SAX pass that checks a call's shape before a document is built.
struct ShapeScan {
    // depth is the current nesting, maxDepth the limit, elements a running count used to space out
    // clock reads.
    size_t depth = 0, maxDepth = 0, elements = 0;
    std::chrono::steady_clock::time_point deadline;
    std::string refused;  // why the pass was stopped
    std::string error;    // the parser's first error
};

ShapeScan &ScanOf(void *context) { return *static_cast<ShapeScan *>(static_cast<xmlParserCtxtPtr>(context)->_private); }

void ShapeStart(void *context, const xmlChar *, const xmlChar *, const xmlChar *, int, const xmlChar **, int, int,
                const xmlChar **) {
    auto &scan = ScanOf(context);
    // With maxDepth 32, the 33rd nested start refuses.
    if (++scan.depth > scan.maxDepth) {
        scan.refused = "nested more than " + std::to_string(scan.maxDepth) + " elements deep";
    } else if (++scan.elements % 64 == 0 && std::chrono::steady_clock::now() > scan.deadline) {
        scan.refused = "took too long to read";
    }
    // Stopping the parser makes later chunks do nothing, so Refusal's loop ends at once.
    if (!scan.refused.empty()) xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

void ShapeEnd(void *context, const xmlChar *, const xmlChar *, const xmlChar *) { --ScanOf(context).depth; }

void ShapeDoctype(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
    ScanOf(context).refused = "a document type declaration is not allowed";
    xmlStopParser(static_cast<xmlParserCtxtPtr>(context));
}

// Refusal returns only refused, so a parse error seen here does not refuse the text; the full
// parse that follows reports it.
void ShapeError(void *context, xmlError *error) {
    auto &scan = ScanOf(context);
    if (scan.error.empty() && error != nullptr && error->message != nullptr) {
        scan.error = error->message;
        while (!scan.error.empty() && scan.error.back() == '\n') scan.error.pop_back();
    }
}

// Encodings in which every ASCII byte stands for itself, so that the markup can be counted in bytes.
bool AsciiEncoding(std::string name) {
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // regex_match needs the whole name to match: "iso-8859-1" and "cp1252" pass, "utf-16" does
    // not.
    static const std::regex kNames("utf-?8|us-ascii|ascii|iso-8859-[0-9]{1,2}|windows-125[0-8]|cp125[0-8]|koi8-[ru]");
    return std::regex_match(name, kNames);
}

// Why a document may not be parsed within the limits, or "" when it may: its markup counted in its
// bytes first (linear in its length), then a SAX pass for its depth, stopped at the deadline.
std::string Refusal(std::string_view text, const CallLimits &limits, std::chrono::steady_clock::time_point deadline) {
    std::string_view rest = text;
    // A UTF-8 byte-order mark and leading blanks are skipped before looking for '<'.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    while (!rest.empty() &&
           (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' || rest.front() == '\n'))
        rest.remove_prefix(1);
    // A NUL byte means a wide encoding or binary data, whose markup cannot be counted byte by
    // byte.
    if (rest.find('\0') != std::string_view::npos || rest.empty() || rest.front() != '<')
        return "not a UTF-8 or single-byte document";
    if (rest.substr(0, 5) == "<?xml") {
        // Without "?>" the whole rest counts as the declaration.
        size_t end = rest.find("?>");
        std::string_view declaration = rest.substr(0, end);
        // A declaration with no encoding passes; a named encoding outside AsciiEncoding's list, or
        // an unclosed quote, refuses.
        if (size_t e = declaration.find("encoding"); e != std::string_view::npos) {
            size_t quote = declaration.find_first_of("\"'", e);
            size_t close = quote == std::string_view::npos ? quote : declaration.find(declaration[quote], quote + 1);
            if (close == std::string_view::npos ||
                !AsciiEncoding(std::string(declaration.substr(quote + 1, close - quote - 1))))
                return "not a UTF-8 or single-byte document";
        }
    }
    size_t namespaces = 0;
    // Every "xmlns" in the text counts, in text as well as in tags, so the count is never below
    // the real number.
    for (size_t at = rest.find("xmlns"); at != std::string_view::npos; at = rest.find("xmlns", at + 5))
        if (++namespaces > limits.namespaces)
            return "more than " + std::to_string(limits.namespaces) + " namespace declarations";
    // Each tag's length runs from '<' to the next '>'; with tagLength 1000 a 1001-byte attribute
    // list refuses.
    for (size_t at = rest.find('<'); at != std::string_view::npos; at = rest.find('<', at + 1)) {
        // Text in a CDATA section or a comment is no tag, however long (unterminated: the parser
        // refuses it below).
        for (auto [open, end] : {std::pair<std::string_view, std::string_view>{"<![CDATA[", "]]>"}, {"<!--", "-->"}})
            if (rest.substr(at, open.size()) == open) {
                // at moves to the terminator, so the '>' found next is the one ending "]]>" or
                // "-->".
                at = rest.find(end, at);
                break;
            }
        if (at == std::string_view::npos) break;
        size_t close = rest.find('>', at);
        // A tag with no '>' is measured to the end of the text.
        if ((close == std::string_view::npos ? rest.size() : close) - at > limits.tagLength)
            return "a tag longer than " + std::to_string(limits.tagLength) + " bytes";
    }
    ShapeScan scan;
    scan.maxDepth = limits.depth;
    scan.deadline = deadline;
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = ShapeStart;
    sax.endElementNs = ShapeEnd;
    sax.internalSubset = ShapeDoctype;
    sax.serror = ShapeError;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(
        xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr), xmlFreeParserCtxt);
    if (!parser) return "cannot be read";
    parser->_private = &scan;
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // Fed in 1 KiB pieces so the deadline is checked between pieces, not only after the whole
    // text.
    constexpr size_t kPiece = 1024;
    for (size_t at = 0; scan.refused.empty();) {
        size_t n = std::min(kPiece, text.size() - at);
        bool last = at + n == text.size();
        // The return value is not looked at: only depth, doctype and time refuse here.
        xmlParseChunk(parser.get(), text.data() + at, static_cast<int>(n), last);
        if (std::chrono::steady_clock::now() > deadline) scan.refused = "took too long to read";
        if (last) break;
        at += n;
    }
    return scan.refused;
}

}  // namespace

VersionStore::VersionStore(const std::string &folder, const std::string &cacheParent, std::string product,
                           std::optional<uint64_t> announced)
    : folder_(folder), product_(std::move(product)), announced_(announced) {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder with
    // owner-only access.
    std::string pattern = (cacheParent.empty() ? std::string("/tmp") : cacheParent) + "/zolm-update-server.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(SystemError("cannot create a cache folder in " + cacheParent));
    cache_ = pattern;
    // If the first preparation fails, the new cache folder is removed before the error reaches the
    // caller.
    try {
        if (!fs::is_directory(folder)) throw std::runtime_error(folder + " is not a folder");
        ++generation_;
        current_ = Prepare(folder_, cache_ + "/" + std::to_string(generation_), generation_, announced_);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(cache_, ignored);
        throw;
    }
    // Encoded once, as they do not change with the folder state.
    headGetPatchInfo_ = starter::Base64Encode(InnerHead(starter::rpc_methods::kGetPatchInfo));
    headGetPatch_ = starter::Base64Encode(InnerHead(starter::rpc_methods::kGetPatch));
    // Started last, after current_ is set, since Watch's Refresh reads Current().
    watcher_ = std::thread([this] { Watch(); });
}

VersionStore::~VersionStore() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the watcher's wait predicate cannot miss it.
        stop_ = true;
    }
    wake_.notify_all();
    // Joined before the cache is removed, so no Refresh is writing into it.
    watcher_.join();
    current_.reset();
    std::error_code ignored;
    fs::remove_all(cache_, ignored);
}

// Returns a copy of the pointer under the lock; callers then use that snapshot without holding the
// mutex.
std::shared_ptr<const PreparedFolder> VersionStore::Current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::string VersionStore::Newest() const { return Current()->newest; }

uint64_t VersionStore::Generation() const { return Current()->generation; }

std::chrono::system_clock::time_point VersionStore::PreparedAt() const { return Current()->preparedAt; }

void VersionStore::Watch() {
    std::unique_lock lock(mutex_);
    // Wakes after each second or on stop; the mutex is released around Refresh, which locks it
    // itself through Current().
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
        lock.unlock();
        Refresh();
        lock.lock();
    }
}

bool VersionStore::Refresh() {
    // Serialises refreshes, so generation_ and the cache folder names are never raced.
    std::lock_guard serial(refreshMutex_);
    auto current = Current();
    try {
        // An unchanged folder costs only a directory listing and stats.
        if (Signature(folder_) == current->signature) {
            stale_ = false;
            return true;
        }
        // Raised even if Prepare then fails, so every attempt gets a fresh folder name, as mkdir
        // and O_EXCL require.
        ++generation_;
        auto next = Prepare(folder_, cache_ + "/" + std::to_string(generation_), generation_, announced_);
        // The swap is the only step under mutex_; the old state lives on while answers still hold
        // it.
        std::lock_guard lock(mutex_);
        current_ = std::move(next);
        stale_ = false;
        return true;
    } catch (const std::exception &e) {
        stale_ = true;
        // Half-copied folders are common while a publisher uploads: keep answering from the last good state.
        std::fprintf(stderr, "zolm-update-server: %s (still offering version %s)\n", e.what(), current->newest.c_str());
        return false;
    }
}

// Only the exact starter format is answered here; nullopt means Respond must do the full, slower
// reading.
std::optional<Answer> VersionStore::RespondQuickly(std::string_view methodCall) {
    if (auto quick = StarterCall(methodCall)) return AnswerCall(*quick);
    return std::nullopt;
}

Answer VersionStore::Respond(std::string_view methodCall) {
    if (auto quick = StarterCall(methodCall)) return AnswerCall(*quick);
    Answer answer;
    answer.call = "(malformed call)";
    answer.fault = true;
    // Moving out is allowed because each path returns straight after calling this.
    auto fault = [&](const std::string &text) {
        answer.front = Fault(text);
        return std::move(answer);
    };
    // One deadline covers both the outer and inner Refusal passes.
    const auto deadline = std::chrono::steady_clock::now() + limits_.time;
    if (std::string why = Refusal(methodCall, limits_, deadline); !why.empty()) {
        answer.call = "(refused call: " + why + ")";
        return fault("refused: " + why);
    }
    std::string reason;
    // A document is built only after Refusal found it within the limits.
    starter::XmlDocument outer = starter::ParseXmlBytes(methodCall.data(), methodCall.size(), reason);
    if (!outer) return fault("invalid XML: " + reason);
    auto name = outer.SelectSingleNode("/methodCall/methodName");
    auto parameter = outer.SelectSingleNode("/methodCall/params/param/value/string");
    if (!name || !parameter) return fault("not an XML-RPC call with one string parameter");
    auto bytes = starter::Base64Decode(parameter->Text());
    if (!bytes) return fault("the parameter is not base64");
    std::string_view innerText(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    // The decoded inner request gets the same limits before it is parsed.
    if (std::string why = Refusal(innerText, limits_, deadline); !why.empty()) {
        answer.call = "(refused inner request: " + why + ")";
        return fault("refused inner request: " + why);
    }
    starter::XmlDocument inner = starter::ParseXmlBytes(bytes->data(), bytes->size(), reason);
    if (!inner) return fault("invalid inner request: " + reason);
    auto type = inner.SelectSingleNode("/request/@type");
    auto id = inner.SelectSingleNode("/request/@id");
    auto productNode = inner.SelectSingleNode("/request/product");
    auto versionNode = inner.SelectSingleNode("/request/version");
    if (!type || !id || !productNode || !versionNode)
        return fault("the inner request lacks type, id, product or version");
    if (type->Text() != name->Text()) return fault("the inner request's type is not the method");
    return AnswerCall(Call{name->Text(), id->Text(), productNode->Text(), versionNode->Text()});
}

Answer VersionStore::AnswerCall(const Call &call) {
    Answer answer;
    const std::string &method = call.method, &product = call.product, &requestId = call.requestId;
    // A version that is not PlainName becomes "", which matches no key and never equals newest, so
    // it is treated as unknown.
    const std::string version = PlainName(call.version) ? call.version : "";
    // The raw version goes into the log label; only the lookup uses the checked one.
    answer.call = method + "(" + product + ", " + call.version + ")";
    const bool known = method == starter::rpc_methods::kGetPatchInfo || method == starter::rpc_methods::kGetPatch;
    answer.method = known ? method : "(unknown)";
    // Numbers every answer, faults included, and is written into its id block.
    const uint64_t number = ++answers_;
    auto whole = [&](const std::string &content) {
        answer.front = WholeAnswer(method, requestId, number, content);
        answer.fault = content.rfind("<errors>", 0) == 0;
        return std::move(answer);
    };
    // An empty configured product accepts any product.
    if (!product_.empty() && product != product_) return whole(Errors("unknown product: " + product));

    // One snapshot serves the whole answer, even if Refresh swaps states meanwhile.
    auto state = Current();
    if (method == starter::rpc_methods::kGetPatchInfo) {
        const std::string *body = &state->infoUnknown;
        // newest is tested first: a caller on the newest version is told size 0 even when a patch
        // from that version exists.
        if (version == state->newest) {
            body = &state->infoNewest;
        } else if (auto info = state->infoBodies.find(version); info != state->infoBodies.end()) {
            body = &info->second;
        }
        // Assembled from pre-encoded pieces, so no XML is built per answer.
        answer.front = std::string(kEnvelopeHead) + headGetPatchInfo_ +
                       starter::Base64Encode(IdBlock(requestId, number)) + *body + std::string(kEnvelopeTail);
        return answer;
    }
    if (method == starter::rpc_methods::kGetPatch) {
        // Unlike GetPatchInfo there is no fallback: only a version equal to a key, including
        // kFullBase for the full copy, finds a file.
        auto patch = state->patches.find(version);
        if (patch == state->patches.end()) return whole(Errors("no patch from version " + call.version));
        answer.file = UniqueFd(::open(patch->second.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!answer.file.Valid()) throw std::runtime_error(SystemError("cannot open " + patch->second.path));
        answer.fileSize = patch->second.fileSize;
        // Holding the state keeps its cache folder, and so the open file's path, from being
        // removed while the answer is sent.
        answer.keep = state;
        // The front stops after the id block; the .b64 file supplies the body, "</response>" and
        // the envelope tail.
        answer.front = std::string(kEnvelopeHead) + headGetPatch_ + starter::Base64Encode(IdBlock(requestId, number));
        return answer;
    }
    return whole(Errors("unknown method: " + method));
}

}  // namespace zolm::updateserver
