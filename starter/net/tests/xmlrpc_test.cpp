// XmlRpcCall end to end against a real HTTPS server whose answers each case chooses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_call.h"
#include "starter/tests/rpc_documents.h"
#include "testing/net_peers.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace peers = zolm::https::testing;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

// The method name is sent as the XML-RPC methodName and as the type attribute of the inner
// request. The "wrong type" case shows that the answer's type must match it exactly, including
// case.
const char kMethod[] = "Versions.GetPatchInfo";
// The placeholders {0} and {1} are filled from the call's arguments by position. Text arguments
// appear XML-escaped in the inner request, as the first test checks byte for byte.
const char kTemplate[] = "<product>{0}</product><version>{1}</version>";

// What a request carries, read back from it: its type and id attributes, and its child elements
// flattened as name=text; in document order.
struct SentRequest {
    std::string type, id, content;
};

// The inner request document of an envelope as the server reads it.
SentRequest ReadRequest(const std::string &envelope) {
    // The parsed document is tested before use, so an envelope that yields no inner document gives
    // an empty SentRequest instead of a failed lookup.
    XmlDocument inner = InnerRequest(envelope);
    auto request = inner ? inner.SelectSingleNode("/request") : std::nullopt;
    if (!request) return {};
    std::string content;
    // Only element children are taken ("*"). For example,
    // <product>Zolm</product><version>1</version> becomes "product=Zolm;version=1;".
    for (auto child : request->SelectNodes("*")) content += child.LocalName() + "=" + child.Text() + ";";
    // Both attribute lookups are dereferenced unchecked, so this relies on every sent request
    // carrying type and id.
    return {request->SelectSingleNode("@type")->Text(), request->SelectSingleNode("@id")->Text(), content};
}

// The attributes string is inserted raw, so callers pass ready-quoted name="value" pairs, or leave
// some out to test their absence.
std::string Inner(const std::string &attributes, const std::string &content) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><response " + attributes + ">" + content + "</response>";
}

// The fault's struct members are given raw, so a case can omit faultCode or faultString entirely.
std::string Fault(const std::string &members) {
    return "<methodResponse><fault><value><struct>" + members + "</struct></value></fault></methodResponse>";
}

// The value must already carry its XML-RPC type tag, such as <int> or <string>.
std::string Member(const std::string &name, const std::string &value) {
    return "<member><name>" + name + "</name><value>" + value + "</value></member>";
}

// The body the server answers with, made from the request it received.
using Answer = std::function<std::string(const SentRequest &)>;

// Each test gets its own HTTPS server on localhost, whose status, headers and body are chosen
// through Answer_ before calling. The certificate authority is shared by the whole suite.
class XmlRpcTest : public ::testing::Test {
protected:
    // The PKI is created once, before any fixture object, because every fixture constructs server_
    // from pki_.
    static void SetUpTestSuite() { pki_ = new peers::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        // SSL_CERT_FILE points at the test CA so that the client accepts the test server's
        // certificate. The setting is held in env_ for the test.
        env_ = std::make_unique<peers::ScopedEnv>("SSL_CERT_FILE", pki_->CaFile().c_str());
        // HTTPS is started before any call in the test and stopped again in TearDown.
        HttpsStart("INTERNET_OPEN_TYPE_DIRECT", "", "");
    }
    void TearDown() override { HttpsStop(); }

    // The server answers with status, header lines and a body made from the request it received.
    void Answer_(int status, std::string headers, Answer body) {
        // server_'s handler reads these members on every request. A later Answer_ therefore
        // changes what the following calls see, which lets table-driven tests reuse one server.
        status_ = status;
        headers_ = std::move(headers);
        body_ = std::move(body);
    }
    // The path /RPC2 is what the first test expects in the request line.
    std::string Url() const { return "https://localhost:" + std::to_string(server_.Port()) + "/RPC2"; }
    // By default, two text arguments for the two placeholders and a ten-second time-out.
    XmlDocument Call(const std::vector<XmlRpcArgument> &arguments = {std::string("Zolm"), std::string("00000001")},
                     uint32_t timeoutMs = 10000) {
        return XmlRpcCall(Url(), kMethod, kTemplate, timeoutMs, arguments);
    }
    // Turns the outcome of a default Call into a string. TXmlRpcError is caught before
    // StarterError and gets a prefix, so server-reported errors can be told apart. A successful
    // call yields "(no error)".
    std::string CallError() {
        try {
            Call();
        } catch (const TXmlRpcError &e) {
            return std::string("TXmlRpcError: ") + e.what();
        } catch (const StarterError &e) {
            return e.what();
        }
        return "(no error)";
    }
    // The full message expected for failures other than server errors: method name and URL,
    // followed by the inner message.
    std::string Wrapped(const std::string &message) {
        return "XMLRPC вызов Versions.GetPatchInfo --> " + Url() + " завершился с ошибкой: " + message;
    }

    static peers::TestPki *pki_;
    std::unique_ptr<peers::ScopedEnv> env_;
    int status_ = 200;
    std::string headers_ = "Content-Type: text/xml\r\n";
    Answer body_;
    // The received envelope is parsed back, so answers can echo its type and id. With no body_
    // set, the server sends an empty body.
    peers::TestServer server_{pki_, [this](const peers::ReceivedRequest &request) {
                                  std::string body = body_ ? body_(ReadRequest(request.body)) : "";
                                  return peers::Response(status_, headers_, body);
                              }};
};

peers::TestPki *XmlRpcTest::pki_ = nullptr;

// A well-formed answer to the request received, with the given content.
Answer Good(const std::string &content) {
    // Good echoes the request's type into type and its id into request-id, both of which the call
    // checks against what it sent. id="7" fills the separate id attribute, which must be present.
    return [content](const SentRequest &sent) {
        return MethodResponse(Inner("type=\"" + sent.type + "\" request-id=\"" + sent.id + "\" id=\"7\"", content));
    };
}

TEST_F(XmlRpcTest, CallSendsTheEnvelopeAndReturnsTheInnerAnswer) {
    // The upper-case media type with a charset parameter is still accepted.
    Answer_(200, "Content-Type: TEXT/XML; charset=utf-8\r\n", Good("<patch><size>4096</size></patch>"));
    // The ampersand and angle brackets must reach the inner request escaped as &amp;, &lt; and
    // &gt;.
    XmlDocument answer = Call({std::string("Zolm & <Co>"), std::string("00000001")});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer.SelectSingleNode("/response/patch/size")->Text(), "4096");

    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].head, StartsWith("POST /RPC2 HTTP/1.1\r\n"));
    EXPECT_THAT(requests[0].head, ::testing::HasSubstr("\r\nContent-Type: text/xml\r\n"));
    const std::string &envelope = requests[0].body;
    // The envelope must be exactly one string param whose text uses only base64 characters.
    EXPECT_THAT(envelope, MatchesRegex("<\\?xml version=\"1.0\"\\?><methodCall><methodName>Versions.GetPatchInfo"
                                       "</methodName><params><param><value><string>[A-Za-z0-9+/=]+</string></value>"
                                       "</param></params></methodCall>"));
    // The inner request, byte for byte.
    size_t from = envelope.find("<string>") + 8;
    // The offset of 8 is the length of "<string>". Decoding by hand lets the exact bytes be
    // compared, not just the parsed content.
    auto inner = Base64Decode(envelope.substr(from, envelope.find("</string>") - from));
    ASSERT_TRUE(inner);
    std::string document(reinterpret_cast<const char *>(inner->data()), inner->size());
    SentRequest sent = ReadRequest(envelope);
    // The id must be an upper-case GUID: 8-4-4-4-12 hex digits.
    EXPECT_THAT(sent.id, MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"utf-8\"?><request type=\"Versions.GetPatchInfo\" id=\"" +
                            sent.id +
                            "\"><product>Zolm &amp; &lt;Co&gt;</product><version>00000001</version></request>");
    // A fresh identifier for every call.
    Call();
    // server_ records every request, so index 1 is the second call's request.
    EXPECT_NE(ReadRequest(server_.Requests()[1].body).id, sent.id);
}

TEST_F(XmlRpcTest, EveryMalformedAnswerGetsItsMessage) {
    // 600 characters is longer than the 512 at which a fault string is cut, as the "fault" case
    // expects.
    std::string longText(600, 'x');
    struct Case {
        const char *name;
        int status;
        std::string headers;
        Answer body;
        std::string error;  // before wrapping
    };
    // fixed ignores the request and always returns the same body. withAttributes puts chosen
    // /response attributes around empty content.
    auto fixed = [](std::string body) { return [body](const SentRequest &) { return body; }; };
    auto withAttributes = [](std::function<std::string(const SentRequest &)> attributes) {
        return [attributes](const SentRequest &sent) { return MethodResponse(Inner(attributes(sent), "")); };
    };
    // The cases walk the answer layer by layer: status, Content-Type, outer XML, XML-RPC shape and
    // fault, base64 value, inner XML, then each /response attribute. In the fault cases, a long
    // faultString is cut to 512 characters plus "...", and missing members show as "?". For
    // Content-Type, the later of two headers wins, whatever its case.
    const Case cases[] = {
        {"status 500", 500, "Content-Type: text/xml\r\n", Good(""), "HTTP запрос вернул код 500"},
        {"status 404", 404, "Content-Type: text/xml\r\n", Good(""), "HTTP запрос вернул код 404"},
        {"no Content-Type", 200, "", Good(""), "HTTP запрос вернул ответ без Content-Type"},
        {"empty Content-Type", 200, "Content-Type:  \r\n", Good(""), "HTTP запрос вернул ответ без Content-Type"},
        {"application/xml", 200, "Content-Type: application/xml\r\n", Good(""),
         "HTTP запрос вернул ответ с Content-Type: application/xml"},
        {"later header replaces earlier", 200, "Content-Type: text/xml\r\ncontent-type: text/html; charset=x\r\n",
         Good(""), "HTTP запрос вернул ответ с Content-Type: text/html; charset=x"},
        {"not XML", 200, "Content-Type: text/xml\r\n", fixed("<html"), "HTTP запрос вернул некорректный XML ответ: "},
        {"empty body", 200, "Content-Type: text/xml\r\n", fixed(""), "HTTP запрос вернул некорректный XML ответ: "},
        {"not XML-RPC", 200, "Content-Type: text/xml\r\n", fixed("<methodCall/>"),
         "HTTP запрос вернул не XMLRPC ответ"},
        {"fault", 200, "Content-Type: text/xml\r\n",
         fixed(Fault(Member("faultCode", "<int>4</int>") + Member("faultString", "<string>" + longText + "</string>"))),
         "XMLRPC/4 " + std::string(512, 'x') + "..."},
        {"fault without members", 200, "Content-Type: text/xml\r\n", fixed(Fault("")), "XMLRPC/? ?"},
        {"no params", 200, "Content-Type: text/xml\r\n", fixed("<methodResponse/>"),
         "HTTP запрос вернул XMLRPC ответ без содержимого"},
        {"value is not base64", 200, "Content-Type: text/xml\r\n",
         fixed("<methodResponse><params><param><value>QQ</value></param></params></methodResponse>"),
         "Некорректный XML ответ: "},
        {"inner is not XML", 200, "Content-Type: text/xml\r\n", fixed(MethodResponse("<response")),
         "Некорректный XML ответ: "},
        {"no /response", 200, "Content-Type: text/xml\r\n", fixed(MethodResponse("<answer/>")),
         "XMLRPC запрос вернул ответ без /response"},
        {"no type", 200, "Content-Type: text/xml\r\n",
         withAttributes([](const SentRequest &s) { return "request-id=\"" + s.id + "\" id=\"1\""; }),
         "XMLRPC запрос вернул ответ без /response/@type"},
        {"wrong type", 200, "Content-Type: text/xml\r\n", withAttributes([](const SentRequest &s) {
             // The lower-case method name is refused, so type is compared case-sensitively.
             return "type=\"versions.getpatchinfo\" request-id=\"" + s.id + "\" id=\"1\"";
         }),
         "XMLRPC запрос вернул ответ с неверным значением /response/@type"},
        {"no request-id", 200, "Content-Type: text/xml\r\n",
         withAttributes([](const SentRequest &s) { return "type=\"" + s.type + "\" id=\"1\""; }),
         "XMLRPC запрос вернул ответ без /response/@request-id"},
        {"other request-id", 200, "Content-Type: text/xml\r\n",
         [](const SentRequest &s) {
             std::string other = s.id;
             // The first character always changes: 'A' becomes 'B' and anything else becomes 'A',
             // so other never equals s.id.
             other[0] = other[0] == 'A' ? 'B' : 'A';
             return MethodResponse(Inner("type=\"" + s.type + "\" request-id=\"" + other + "\" id=\"1\"",
                                         "<patch><size>1</size></patch>"));
         },
         "XMLRPC запрос вернул ответ с неверным значением /response/@request-id"},
        {"lower-case request-id", 200, "Content-Type: text/xml\r\n", withAttributes([](const SentRequest &s) {
             std::string lower = s.id;
             // Lower-casing the GUID is refused too, so request-id must match the sent id exactly.
             for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return "type=\"" + s.type + "\" request-id=\"" + lower + "\" id=\"1\"";
         }),
         "XMLRPC запрос вернул ответ с неверным значением /response/@request-id"},
        {"no id", 200, "Content-Type: text/xml\r\n",
         withAttributes([](const SentRequest &s) { return "type=\"" + s.type + "\" request-id=\"" + s.id + "\""; }),
         "XMLRPC запрос вернул ответ без /response/@id"},
    };
    // One server serves all cases. StartsWith is used because some messages end with a parser
    // reason that is not fixed here.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer_(c.status, c.headers, c.body);
        EXPECT_THAT(CallError(), StartsWith(Wrapped(c.error)));
    }
}

TEST_F(XmlRpcTest, AnswersBeyondTheirBoundsAreRefused) {
    // A body longer than the caller allows is refused before it is parsed.
    Answer_(200, "Content-Type: text/xml\r\n", Good("<patch><size>4096</size></patch>"));
    // The sixth argument is the largest body accepted, in bytes. The small answer fits in 100000
    // but not in 100.
    EXPECT_NO_THROW(XmlRpcCall(Url(), kMethod, kTemplate, 10000, {}, 100000));
    try {
        XmlRpcCall(Url(), kMethod, kTemplate, 10000, {}, 100);
        FAIL() << "no error";
    } catch (const StarterError &e) {
        // The reported length is whatever the server sent, so only its digits are matched.
        EXPECT_THAT(e.what(), MatchesRegex(Wrapped("ответ сервера длиной [0-9]+ байт больше допустимых 100 байт")));
    }

    // An element with a megabyte of attributes would hold libxml2 2.9 for seconds (it compares every
    // attribute with every other): refused while it is read, in the outer and in the inner document.
    std::string attributes;
    // Attributes of the form aN="" are added until the string reaches 1 MiB (1 << 20 bytes), which
    // is far more than the 256 allowed.
    for (int i = 0; attributes.size() < (1 << 20); ++i) attributes += " a" + std::to_string(i) + "=\"\"";
    Answer_(200, "Content-Type: text/xml\r\n",
            [&](const SentRequest &) { return "<methodResponse" + attributes + "><params/></methodResponse>"; });
    // The outer failure carries the "HTTP" prefix and the inner one does not, which shows which
    // document was refused.
    EXPECT_EQ(CallError(),
              Wrapped("HTTP запрос вернул некорректный XML ответ: an element has more than 256 attributes"));
    Answer_(200, "Content-Type: text/xml\r\n", Good("<patch" + attributes + "/>"));
    EXPECT_EQ(CallError(), Wrapped("Некорректный XML ответ: an element has more than 256 attributes"));
}

// ParseXmlBytes allows at most 256 attributes on each element, counted separately per element. '='
// signs outside tags, or inside values, are not counted.
TEST(XmlAttributeCap, CountsAttributesOfTagsOnly) {
    auto attributes = [](int count) {
        std::string text;
        // Each attribute a<i>='=' holds two '=' signs, so 256 attributes contain 512 signs and are
        // still accepted.
        for (int i = 0; i < count; ++i) text += " a" + std::to_string(i) + "='='";
        return text;
    };
    const std::string many = std::string(300, '=');
    struct Case {
        const char *name;
        std::string document;
        bool accepted;
    } cases[] = {
        {"256 attributes", "<r" + attributes(256) + "/>", true},
        {"257 attributes", "<r" + attributes(257) + "/>", false},
        {"256 on each of two elements", "<r" + attributes(256) + "><e" + attributes(256) + "/></r>", true},
        {"signs in text, comments, CDATA, instructions and values",
         "<?pi " + many + "?><r a=\"" + many + "\"><!-- " + many + " -->" + many + "<![CDATA[<x " + many + "]]></r>",
         true},
        {"UTF-16LE with 257 attributes",
         std::string("\xFF\xFE", 2) +
             [&] {
                 // Widens each ASCII byte into a UTF-16LE unit by adding a zero byte; the FF FE
                 // byte order mark comes before it.
                 std::string narrow = "<r" + attributes(257) + "/>", wide;
                 for (char c : narrow) wide += std::string{c, '\0'};
                 return wide;
             }(),
         false},
        {"UTF-16LE text whose bytes look like signs",
         std::string("\xFF\xFE<\0r\0>\0", 8) +
             [&] {
                 std::string wide;
                 // 400 repetitions give 3200 bytes of text between the tags, all of which must be
                 // read as characters rather than single bytes.
                 for (int i = 0; i < 400; ++i) wide += std::string("\x3C\x04\x3D\x04", 4);  // "мн"
                 return wide;
             }() +
             std::string("<\0/\0r\0>\0", 8),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        // reason is filled only when parsing fails, and is streamed to help explain an unexpected
        // result.
        XmlDocument doc = ParseXmlBytes(c.document.data(), c.document.size(), reason);
        EXPECT_EQ(static_cast<bool>(doc), c.accepted) << reason;
        if (!c.accepted) {
            EXPECT_EQ(reason, "an element has more than 256 attributes");
        }
    }
}

// FillContentTemplate replaces {n} only when n is a decimal number without leading zeros that
// indexes an argument; anything else is kept as written.
TEST(ContentTemplateFormat, PlaceholdersAreExactlyDecimalPositions) {
    // Eleven arguments, so that index 10 exists and {11} is one past the end.
    std::vector<XmlRpcArgument> arguments(11, std::string("a"));
    arguments[0] = std::string("zero");
    arguments[1] = std::string("one");
    arguments[10] = std::string("ten");
    // "{{1}}" gives "{one}" because only the inner braces form a placeholder. The huge number
    // stays literal rather than wrapping around to an index.
    const std::pair<const char *, const char *> cases[] = {
        {"{0}", "zero"},
        {"{1}", "one"},
        {"{10}", "ten"},
        {"{01}", "{01}"},
        {"{00}", "{00}"},
        {"{010}", "{010}"},
        {"{0}{01}{1}", "zero{01}one"},
        {"{11}", "{11}"},
        {"{-1}", "{-1}"},
        {"{+1}", "{+1}"},
        {"{ 1}", "{ 1}"},
        {"{1 }", "{1 }"},
        {"{1", "{1"},
        {"{{1}}", "{one}"},
        {"{99999999999999999999999}", "{99999999999999999999999}"},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(FillContentTemplate(text, arguments), expected) << text;
}

TEST_F(XmlRpcTest, ServerErrorsPassUnchangedAsTXmlRpcError) {
    // 510 ASCII letters plus three two-byte Cyrillic letters make 513 characters in 516 bytes, so
    // the cut must count characters.
    std::string longText = std::string(510, 'a') + "яяя";  // 513 characters
    Answer_(200, "Content-Type: text/xml\r\n",
            Good("<errors><error>" + longText + "</error><error>второй</error></errors>"));
    try {
        Call();
        FAIL() << "no error";
    } catch (const TXmlRpcError &e) {
        // what() keeps the first 512 characters (510 'a' plus two letters) and adds "...", while
        // ErrorTexts keeps every text whole.
        EXPECT_EQ(std::string(e.what()), std::string(510, 'a') + "яя...");
        EXPECT_EQ(e.ErrorCount(), 2);
        EXPECT_THAT(e.ErrorTexts(), ::testing::ElementsAre(longText, "второй"));
    }
    Answer_(200, "Content-Type: text/xml\r\n", Good("<errors><error>нет такого продукта</error></errors>"));
    // With a single error, its text alone is the message, unwrapped.
    EXPECT_EQ(CallError(), "TXmlRpcError: нет такого продукта");
    // Errors elsewhere than /response/errors/error are content.
    Answer_(200, "Content-Type: text/xml\r\n", Good("<error>x</error><errors/>"));
    // Only /response/errors/error counts as a server error; a top-level <error> or an empty
    // <errors/> is plain content.
    EXPECT_NO_THROW(Call());
}

TEST_F(XmlRpcTest, TransportFailuresAreWrapped) {
    // A server that never answers: the caller's time-out ends the call.
    Answer_(200, "", nullptr);
    peers::TestServer silent(pki_, [](const peers::ReceivedRequest &) { return std::string(); });
    std::string url = "https://localhost:" + std::to_string(silent.Port()) + "/RPC2";
    try {
        // A 700 ms time-out keeps the test short.
        XmlRpcCall(url, kMethod, kTemplate, 700, {});
        FAIL() << "no error";
    } catch (const StarterError &e) {
        // Only the start is checked, because the message goes on with the elapsed time.
        EXPECT_THAT(e.what(), StartsWith("XMLRPC вызов Versions.GetPatchInfo --> " + url +
                                         " завершился с ошибкой: Operation timed out after "));
    }
    try {
        // A non-https scheme is refused before any connection is made, and wrapped like any other
        // failure.
        XmlRpcCall("ftp://localhost/RPC2", kMethod, kTemplate, 1000, {});
        FAIL() << "no error";
    } catch (const StarterError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "XMLRPC вызов Versions.GetPatchInfo --> ftp://localhost/RPC2 завершился с "
                  "ошибкой: Invalid URL scheme: ftp://");
    }
}

TEST_F(XmlRpcTest, LargeAnswerArrivesWhole) {
    // Beyond libxml2's default limit for one text node (10 MB), as in a large patch answer.
    std::string patch(9 << 20, '\0');
    // A varying byte pattern, so that a shifted or truncated decode cannot go unnoticed.
    for (size_t i = 0; i < patch.size(); ++i) patch[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string encoded = Base64Encode(patch);
    Answer_(200, "Content-Type: text/xml\r\n", Good("<patch><data>" + encoded + "</data></patch>"));
    XmlDocument answer = Call();
    ASSERT_TRUE(answer);
    std::string storage;
    auto data = answer.SelectSingleNode("/response/patch/data");
    ASSERT_TRUE(data);
    // storage is declared in the same scope as text, which may refer to it, so it must outlive the
    // comparison.
    std::string_view text = data->TextView(storage);
    EXPECT_EQ(text.size(), encoded.size());
    EXPECT_TRUE(text == encoded);
}

TEST_F(XmlRpcTest, LargeMalformedAnswersGetTheirMessagesToo) {
    // Answers of several megabytes are read on two threads; every way of failing must still end the
    // call with its message.
    std::string pad = "<pad>" + Base64Encode(std::string(6 << 20, 'p')) + "</pad>";
    auto inner = [&](const SentRequest &s, const std::string &content) {
        return Inner("type=\"" + s.type + "\" request-id=\"" + s.id + "\" id=\"1\"", content);
    };
    auto innerReason = [](const std::string &document) {
        std::string reason;
        // The expected reason comes from the same parser, so it can be compared exactly whatever
        // its wording.
        EXPECT_FALSE(ParseXmlBytes(document.data(), document.size(), reason));
        return "Некорректный XML ответ: " + reason;
    };
    std::string brokenAtTheEnd = Inner("type=\"x\" request-id=\"y\" id=\"1\"", pad + "<open>");
    // Removing the closing </response> leaves <open> unclosed at the very end of the inner
    // document.
    brokenAtTheEnd.erase(brokenAtTheEnd.size() - std::string("</response>").size());
    struct Case {
        const char *name;
        Answer body;
        std::string error;  // before wrapping, or the TXmlRpcError's text
        bool exact;
    } cases[] = {
        {"inner document cut at its end", [&](const SentRequest &) { return MethodResponse(brokenAtTheEnd); },
         innerReason(brokenAtTheEnd), true},
        {"inner document broken at its start",
         [&](const SentRequest &) { return MethodResponse("<response <" + pad + "</response>"); },
         "Некорректный XML ответ: ", false},
        {"base64 one sextet short",
         [&](const SentRequest &s) {
             std::string body = MethodResponse(inner(s, pad));
             // One extra base64 letter before </string> leaves the length one sextet off a whole
             // group.
             return body.insert(body.find("</string>"), "A");
         },
         "Некорректный XML ответ: текст в кодировке base64 не удаётся раскодировать", true},
        {"outer document broken after the content",
         [&](const SentRequest &s) { return MethodResponse(inner(s, pad)) + "<trailing>"; },
         "HTTP запрос вернул некорректный XML ответ: ", false},
        {"errors of the server",
         [&](const SentRequest &s) { return MethodResponse(inner(s, pad + "<errors><error>нет</error></errors>")); },
         "TXmlRpcError: нет", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer_(200, "Content-Type: text/xml\r\n", c.body);
        std::string error = CallError();
        // Server errors are compared as is, because CallError adds their prefix itself instead of
        // wrapping them.
        std::string expected = c.error.rfind("TXmlRpcError", 0) == 0 ? c.error : Wrapped(c.error);
        if (c.exact)
            EXPECT_EQ(error, expected);
        else
            EXPECT_THAT(error, StartsWith(expected));
    }
}

}  // namespace
