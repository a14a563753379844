// The starter's network pieces without a network: URL splitting, HTTP dates, base64, the content
// template, the XML parser's encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "starter/net/base64.h"
#include "starter/net/http_date.h"
#include "starter/net/https.h"
#include "starter/net/xml_document.h"
#include "starter/net/xmlrpc_call.h"
#include "starter/support/starter_error.h"
#include "starter/tests/rpc_documents.h"

using namespace zolm::starter;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Gives the message of a StarterError thrown by call, or "(no error)"; any other exception leaves
// the test and fails it.
std::string ErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const StarterError &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(SplitUrl, SchemesPortsAndPaths) {
    struct Case {
        const char *url, *host;
        int port;
        bool secure;
        const char *path;
    };
    // Each row gives the expected host, port, secure flag and path; the last four rows show that a
    // bad port text silently falls back to the scheme's port.
    const Case cases[] = {
        {"https://update.example/probe.txt", "update.example", 443, true, "/probe.txt"},
        {"http://update.example", "update.example", 80, false, "/"},
        {"HTTPS://h:8443/a/b?x=1&y=/z", "h", 8443, true, "/a/b?x=1&y=/z"},
        {"http://h:/p", "h", 80, false, "/p"},         // empty port: the scheme's
        {"https://h:44x/p", "h", 443, true, "/p"},     // not a decimal number: the scheme's
        {"https://h:1:2/p", "h", 443, true, "/p"},     // "1:2" is not a number either
        {"http://h/p://q", "h", 80, false, "/p://q"},  // split at the first "://" only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        HttpsUrl parts = SplitUrl(c.url);
        EXPECT_EQ(parts.host, c.host);
        EXPECT_EQ(parts.port, c.port);
        EXPECT_EQ(parts.secure, c.secure);
        EXPECT_EQ(parts.path, c.path);
    }
    // The message is the text before "://" followed by "://"; with no "://" at all (also
    // "https:/h/x", which has one slash) the whole URL stands before it.
    for (auto [url, error] : std::initializer_list<std::pair<const char *, const char *>>{
             {"", "Invalid URL scheme: ://"},
             {"ftp://h/x", "Invalid URL scheme: ftp://"},
             {"update.example/probe", "Invalid URL scheme: update.example/probe://"},
             {"https:/h/x", "Invalid URL scheme: https:/h/x://"}}) {
        EXPECT_EQ(ErrorOf([&] { SplitUrl(url); }), error);
    }
}

// The expected value goes through ToLocalTime as well, so the comparisons hold in whatever time
// zone the test machine runs.
LocalTime Utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    using namespace std::chrono;
    return ToLocalTime(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

TEST(ParseHttpDate, ReadsTheFixedFormAsLocalTime) {
    // Each text names the weekday its date really has, or the weekday check would refuse it.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), Utc(1994, 11, 6, 8, 49, 37));
    EXPECT_EQ(ParseHttpDate("Thu, 29 Feb 2024 23:59:59 GMT"), Utc(2024, 2, 29, 23, 59, 59));
    EXPECT_EQ(ParseHttpDate("Sat, 01 Jan 2000 00:00:00 GMT"), Utc(2000, 1, 1, 0, 0, 0));
    // Far from today too (beyond what a nanosecond clock holds).
    EXPECT_EQ(ParseHttpDate("Mon, 01 Jan 0001 00:00:00 GMT"), Utc(1, 1, 1, 0, 0, 0));
    // The last second of year 9999, the other end of the four-digit range, still fits the
    // millisecond local time.
    EXPECT_EQ(ParseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"), Utc(9999, 12, 31, 23, 59, 59));
}

TEST(ParseHttpDate, RefusesEverythingElseWithItsText) {
    struct Case {
        const char *text, *error;
    };
    // Rows follow the order of the checks: length and suffix, month, year, day, hour, minute,
    // second, then the range check before the weekday check, which is why the range rows need no
    // correct weekday.
    const Case cases[] = {
        {"", "unexpected timestamp format: "},
        {"Sunday, 06-Nov-94 08:49:37 GMT", "unexpected timestamp format: Sunday, 06-Nov-94 08:49:37 GMT"},
        {"Sun Nov  6 08:49:37 1994", "unexpected timestamp format: Sun Nov  6 08:49:37 1994"},
        {"Sun, 06 Nov 1994 08:49:37 UTC", "unexpected timestamp format: Sun, 06 Nov 1994 08:49:37 UTC"},
        {"Sun, 6 Nov 1994 08:49:37 GMT", "unexpected timestamp format: Sun, 6 Nov 1994 08:49:37 GMT"},
        {"Sun, 06 nov 1994 08:49:37 GMT", "unexpected timestamp month: nov"},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", "unexpected timestamp month: Xyz"},
        {"Sun, 0x Nov 19x4 08:49:37 GMT", "invalid timestamp year: 19x4"},  // the year is read first
        {"Sun, 0x Nov 1994 08:49:37 GMT", "invalid timestamp day: 0x"},
        {"Sun, 06 Nov 1994 -8:49:37 GMT", "invalid timestamp hour: -8"},
        {"Sun, 06 Nov 1994 08:4 :37 GMT", "invalid timestamp minute: 4 "},
        {"Sun, 06 Nov 1994 08:49:+7 GMT", "invalid timestamp second: +7"},
        {"Mon, 06 Nov 1994 08:49:37 GMT", "invalid timestamp day of week"},
        {"sun, 06 Nov 1994 08:49:37 GMT", "invalid timestamp day of week"},
        {"Thu, 30 Feb 2023 08:49:37 GMT", "дата вне допустимого диапазона: Thu, 30 Feb 2023 08:49:37 GMT"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "дата вне допустимого диапазона: Sun, 06 Nov 1994 24:00:00 GMT"},
        {"Sun, 06 Nov 1994 08:60:37 GMT", "дата вне допустимого диапазона: Sun, 06 Nov 1994 08:60:37 GMT"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "дата вне допустимого диапазона: Sun, 00 Nov 1994 08:49:37 GMT"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Messages are compared whole, so any change to an error text must be made here too.
        EXPECT_EQ(ErrorOf([&] { ParseHttpDate(c.text); }), c.error);
    }
}

TEST(Base64, EncodesWithPadsAndNoLineBreaks) {
    EXPECT_EQ(Base64Encode(""), "");
    // One byte fills two sextets, the other two are pads.
    EXPECT_EQ(Base64Encode("A"), "QQ==");
    EXPECT_EQ(Base64Encode("AB"), "QUI=");
    EXPECT_EQ(Base64Encode("ABC"), "QUJD");
    // Four bytes make one full group of four characters plus one byte with two pads: eight
    // characters.
    EXPECT_EQ(Base64Encode("\xff\xfe\xfd\x00", 4), "//79AA==");
    std::string all;
    // 768 bytes, every byte value three times; a multiple of 3, so the text is 1024 characters
    // with no pads.
    for (int i = 0; i < 256 * 3; ++i) all += static_cast<char>(i);
    std::string text = Base64Encode(all);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(back->data()), back->size()), all);
}

TEST(Base64, DecodesByTheSextetRules) {
    struct Case {
        const char *name;
        std::string text;
        std::optional<std::string> bytes;
    };
    // 300 bytes encode to 400 characters, cut into lines of 76 plus CR LF (five full lines and one
    // of 20); the decoder must skip the line breaks.
    std::string wrapped;
    std::string long_(300, 'x');
    std::string encoded = Base64Encode(long_);
    for (size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n";
    // "QQ" and "QQ=" fail on a sextet count that is not a multiple of 4, and "Q===" and "QUJD===="
    // on more than two pads. In "QQ==QUJD" the middle pads decode as zero sextets, giving 'A', 0,
    // 0, 'A', 'B', 'C'; the two pads then drop one byte each from the end, which leaves "A\0\0A".
    const Case cases[] = {
        {"one byte", "QQ==", std::string("A")},
        {"two sextets", "QQ", std::nullopt},
        {"three sextets", "QQ=", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", " \r\n\t", std::nullopt},
        {"three pads", "Q===", std::nullopt},
        {"four pads", "QUJD====", std::nullopt},
        {"blanks anywhere", " Q U\nJ\tD ", std::string("ABC")},
        {"foreign characters skipped", "QU*J.D!", std::string("ABC")},
        {"two groups", "QUJDRA==", std::string("ABCD")},
        {"lines of 76", wrapped, long_},
        {"pad in the middle is a zero sextet", "QQ==QUJD", std::string("A\0\0A", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = Base64Decode(c.text);
        ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
        if (bytes) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes->data()), bytes->size()), *c.bytes);
        }
        // The same text in pieces of every size, so groups, pads and held bytes cross the pieces.
        for (size_t piece = 1; piece <= 9; ++piece) {
            // Piece sizes 1 to 9 make group ends, pads and the two held bytes fall on every side
            // of a piece boundary.
            std::string streamed;
            Base64Decoder decoder(
                [&](const uint8_t *data, size_t size) { streamed.append(reinterpret_cast<const char *>(data), size); });
            for (size_t at = 0; at < c.text.size(); at += piece)
                decoder.Feed(std::string_view(c.text).substr(at, piece));
            bool decoded = decoder.Finish();
            // Only the verdict is compared for failing texts; the sink may already have received
            // bytes before Finish fails.
            EXPECT_EQ(decoded, c.bytes.has_value()) << "pieces of " << piece;
            if (decoded && c.bytes) {
                EXPECT_EQ(streamed, *c.bytes) << "pieces of " << piece;
            }
        }
    }
}

TEST(Base64, DecoderOnALargeTextSendsEverythingButTheLastBytesAsItGoes) {
    std::string bytes(300000, '\0');
    // The last byte is dropped below: 299999 bytes leave a remainder of 2, so the 400000-character
    // text ends in one pad.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    std::string text = Base64Encode(bytes.substr(0, bytes.size() - 1));  // ends with one pad
    std::string streamed;
    size_t calls = 0;
    Base64Decoder decoder([&](const uint8_t *data, size_t size) {
        streamed.append(reinterpret_cast<const char *>(data), size);
        ++calls;
    });
    decoder.Feed(text);
    // More than one sink call shows that bytes go out in batches during a single Feed.
    EXPECT_GT(calls, 1u);
    // 400000 / 4 * 3 - 2 = 299998 bytes are sent during Feed; Finish adds the two held ones and
    // the pad removes one, for 299999.
    EXPECT_EQ(streamed.size(), text.size() / 4 * 3 - 2);  // two bytes wait for the end
    ASSERT_TRUE(decoder.Finish());
    EXPECT_EQ(streamed, bytes.substr(0, bytes.size() - 1));
}

TEST(Base64, TheVectorWayDecodesAsTheCharacterWay) {
    // Runs of the alphabet go 32 characters at a time where the processor allows; anything else
    // anywhere in or around such a run (blanks, CR LF, pads, foreign bytes), a group carried in from
    // the piece before and a run cut between pieces must give the bytes and the state of the
    // character-by-character decoding, and never write beyond the room the contract gives.
    std::string bytes(400, '\0');
    // A varied byte pattern, so that every sextet value is likely to occur in the text.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 167 + i / 5);
    const std::string run = Base64Encode(bytes);  // 536 characters, no pads
    // Prefixes of 47, 48 and 95 characters end a run just around 32-character blocks and group
    // ends; 299 bytes leave a remainder of 2 (one pad), 298 a remainder of 1 (two pads).
    std::vector<std::string> texts = {run,
                                      run.substr(0, 47),
                                      run.substr(0, 48),
                                      run.substr(0, 95),
                                      Base64Encode(bytes.substr(0, 299)),
                                      Base64Encode(bytes.substr(0, 298))};
    // Every byte value is placed at the edges of the first, second and third 32-character blocks
    // and a few other offsets, so the vector way must hand any of them to the character rules.
    for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{33}, size_t{47}, size_t{64}, size_t{100}})
        for (int c = 0; c < 256; ++c) texts.push_back(run.substr(0, at) + static_cast<char>(c) + run.substr(at));
    std::string lines;
    for (size_t i = 0; i < run.size(); i += 76) lines += run.substr(i, 76) + "\r\n";
    texts.push_back(lines);
    // Two pads in the middle of a long run, and below, blanks and a single pad cutting the run at
    // uneven places.
    texts.push_back(run.substr(0, 40) + "==" + run.substr(40));
    texts.push_back(run.substr(0, 70) + " \t \n" + run.substr(70, 201) + "=" + run.substr(271));
    // Carried prefixes leave the state holding zero to three sextets, or a pad already counted,
    // before the main text arrives.
    const std::string carried[] = {"", "Q", "QU", "QUJ", "Q=", "="};
    auto decode = [](bool wide, DecodeState &state, std::string_view text, std::string &out) {
        // The room DecodeInto promises to stay within; the extra 64 bytes filled with 0xA5 reveal
        // any write past it.
        const size_t room = text.size() / 4 * 3 + 8;
        std::vector<uint8_t> buffer(room + 64, 0xA5);
        size_t written = wide ? DecodeInto(state, text, buffer.data()) : DecodeIntoNarrow(state, text, buffer.data());
        EXPECT_LE(written, room);
        for (size_t i = room; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xA5) << "written beyond the room";
        out.append(reinterpret_cast<const char *>(buffer.data()), written);
    };
    for (const std::string &text : texts) {
        for (const std::string &before : carried) {
            // Cuts before, inside and after the first 32-character block, at the middle and at the
            // end; the min keeps cuts within short texts.
            for (size_t cut : {size_t{0}, size_t{5}, size_t{33}, text.size() / 2, text.size()}) {
                cut = std::min(cut, text.size());
                SCOPED_TRACE("\"" + before + "\" then " + text.substr(0, 12) + "... of " + std::to_string(text.size()) +
                             " cut at " + std::to_string(cut));
                DecodeState wideState, narrowState;
                std::string wideOut, narrowOut;
                // All three pieces go through one state per decoder, so groups carried across
                // pieces are compared as well.
                for (std::string_view piece : {std::string_view(before), std::string_view(text).substr(0, cut),
                                               std::string_view(text).substr(cut)}) {
                    decode(true, wideState, piece, wideOut);
                    decode(false, narrowState, piece, narrowOut);
                }
                ASSERT_EQ(wideOut, narrowOut);
                // The state is compared field by field as well as the output, since a later piece
                // would decode differently from a different state.
                ASSERT_EQ(wideState.group, narrowState.group);
                ASSERT_EQ(wideState.count, narrowState.count);
                ASSERT_EQ(wideState.sextets, narrowState.sextets);
                ASSERT_EQ(wideState.pads, narrowState.pads);
            }
        }
    }
    // And the result is the right one where it is known.
    auto decoded = Base64Decode(lines);
    // Equal results could be equally wrong, so one text is also checked against the bytes it came
    // from.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->data()), decoded->size()), bytes);
}

TEST(ContentTemplate, ArgumentsByPositionEscapedOnce) {
    // Each placeholder is escaped separately, so the "&" of "a&b" becomes "&amp;" at both places
    // {0} stands.
    EXPECT_EQ(FillContentTemplate("{0}{1}{0}", {std::string("a&b"), std::string("c")}), "a&amp;bca&amp;b");
    EXPECT_EQ(FillContentTemplate("<product>{0}</product><version>{1}</version>",
                                  {std::string("Zolm"), std::string("00000001")}),
              "<product>Zolm</product><version>00000001</version>");
    EXPECT_EQ(XmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    // An argument's text is never read as a placeholder itself.
    EXPECT_EQ(FillContentTemplate("{0}-{1}", {std::string("{1}"), std::string("x")}), "{1}-x");
    // Placeholders without an argument, and braces that are no placeholders, stay.
    EXPECT_EQ(FillContentTemplate("{2}{x}{}{0", {std::string("a")}), "{2}{x}{}{0");
    // Booleans become true or false and doubles get four decimals; 1 << 40 is 1099511627776.
    EXPECT_EQ(FillContentTemplate("{0}|{1}|{2}|{3}|{4}", {int32_t(-7), int64_t(1) << 40, true, false, 2.5}),
              "-7|1099511627776|true|false|2.5000");
    std::vector<XmlRpcArgument> eleven(11, std::string("a"));
    eleven[10] = std::string("ten");
    // {10} is read as one two-digit index, not as {1} followed by "0".
    EXPECT_EQ(FillContentTemplate("{1}{10}", eleven), "aten");
}

TEST(RequestDocuments, IdentifiersAndDocumentsAsSent) {
    std::string id = NewRequestId();
    // Uppercase hex in 8-4-4-4-12 groups, and a new value on each call.
    EXPECT_THAT(id, MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    EXPECT_NE(NewRequestId(), id);
    // The content is put in as given (its markup is not escaped) inside a request element carrying
    // the method name and id.
    EXPECT_EQ(RequestDocument("M.N", "ID", "<a>я</a>"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><request type=\"M.N\" id=\"ID\"><a>я</a></request>");
    EXPECT_EQ(Envelope("M.N", "QUJD"),
              "<?xml version=\"1.0\"?><methodCall><methodName>M.N</methodName><params><param><value><string>QUJD"
              "</string></value></param></params></methodCall>");
}

TEST(ParseXmlBytes, EncodingFromTheDocumentItself) {
    struct Case {
        const char *name;
        std::string bytes;
    };
    // Every encoding, whether taken from a byte-order mark, a declaration or the UTF-8 default,
    // must give the same text and local name.
    const Case cases[] = {
        {"UTF-8 by default", "<a>Привет</a>"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF<a>Привет</a>"},
        {"windows-1251 declared", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xCF\xF0\xE8\xE2\xE5\xF2</a>"},
        {"UTF-16LE with a byte-order mark",
         std::string("\xFF\xFE<\0a\0>\0\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x04<\0/\0a\0>\0", 28)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        XmlDocument doc = ParseXmlBytes(c.bytes.data(), c.bytes.size(), reason);
        ASSERT_TRUE(doc) << reason;
        EXPECT_EQ(reason, "");
        auto a = doc.SelectSingleNode("/a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Text(), "Привет");
        EXPECT_EQ(a->LocalName(), "a");
    }
}

TEST(ParseXmlBytes, FailuresGiveTheParsersReason) {
    // Empty input, no markup, mismatched tags, two root elements and bytes that are not UTF-8:
    // each must fail with a reason.
    for (std::string bytes : {std::string(), std::string("not xml"), std::string("<a><b></a>"), std::string("<a/><b/>"),
                              std::string("<a>\xff\xfe</a>")}) {
        SCOPED_TRACE(bytes);
        std::string reason;
        EXPECT_FALSE(ParseXmlBytes(bytes.data(), bytes.size(), reason));
        EXPECT_NE(reason, "");
    }
    std::string reason;
    EXPECT_FALSE(ParseXmlBytes("<a>", 3, reason));
    // A document cut off at its end reports where the parser stopped.
    EXPECT_THAT(reason, HasSubstr("line 1"));
}

// A NUL character anywhere, after the root element too, is refused by every reader of the bytes.
TEST(ParseXmlBytes, ANulCharacterIsRefusedByEveryReader) {
    // NUL bytes before, inside and after the root, in UTF-8 and UTF-16, each checked by the
    // whole-bytes and the pushed parse.
    const std::string cases[] = {
        std::string("<a/>\0", 5),         std::string("<a/>\0<b/>", 9),
        std::string("<a>x</a>\n\0 ", 11), std::string("<a>\0</a>", 8),
        std::string("\0<a/>", 5),         std::string("\xFF\xFE<\0a\0/\0>\0\0\0", 12),  // UTF-16: U+0000 after the root
    };
    for (const std::string &bytes : cases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        std::string reason;
        EXPECT_FALSE(ParseXmlBytes(bytes.data(), bytes.size(), reason));
        EXPECT_NE(reason, "");
        XmlStreamParser pushed;
        pushed.Push(bytes.data(), bytes.size());
        std::string pushedReason;
        EXPECT_FALSE(pushed.Finish(pushedReason));
        EXPECT_NE(pushedReason, "");
    }
    std::string reason;
    EXPECT_FALSE(ParseXmlBytes("<a/>\0", 5, reason));
    // Column 5 is the character after the four characters of "<a/>".
    EXPECT_EQ(reason, "Char 0x0 out of allowed range (line 1, column 5)");
}

TEST(ParseXmlBytes, DocumentTypesAreRefusedSoNoEntityIsLoadedOrExpanded) {
    // l0 is "lol" and each further entity holds ten references to the one before, so l9 would
    // expand to 10^9 copies; the parse must be refused before any expansion.
    std::string laughs = "<!DOCTYPE a [<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int j = 0; j < 10; ++j) ten += "&l" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">";
    laughs += "]><a b=\"&l9;\">&l9;</a>";
    // An external entity, an external DTD and the nested entities all get the same reason, since
    // the DOCTYPE itself is refused.
    for (const std::string &bytes : {std::string("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"),
                                     std::string("<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\"><a/>"), laughs}) {
        std::string reason;
        EXPECT_FALSE(ParseXmlBytes(bytes.data(), bytes.size(), reason));
        EXPECT_EQ(reason, "a document type declaration (DOCTYPE) is not allowed");
    }
}

}  // namespace

namespace {

// The bytes handed to the parser's reader at most piece at a time.
std::string ReadInPieces(const std::string &bytes, size_t piece, std::string &reason, bool &ok) {
    // The reader gives at most piece bytes per call, never more than the buffer's size or what is
    // left, and 0 at the end of the bytes.
    size_t at = 0;
    XmlDocument doc = XmlStreamParser().ParseFrom(
        [&](char *buffer, int size) {
            size_t take = std::min({piece, static_cast<size_t>(size), bytes.size() - at});
            std::memcpy(buffer, bytes.data() + at, take);
            at += take;
            return static_cast<int>(take);
        },
        reason);
    ok = static_cast<bool>(doc);
    // A failed parse gives an empty string, so the caller compares texts only after checking ok.
    return doc ? doc.Node().Text() : std::string();
}

}  // namespace

TEST(XmlStreamParser, AReaderGivingSmallPiecesReadsTheSameDocumentsAsTheWholeBytes) {
    // Good and bad documents alike: the reasons must match too, also when both are empty.
    const std::string documents[] = {
        "<a>Привет<b x=\"1\">мир</b></a>",
        "\xEF\xBB\xBF<a>bom</a>",
        std::string("\xFF\xFE<\0a\0>\0\x1F\x04<\0/\0a\0>\0", 16),
        "<?xml version=\"1.0\" encoding=\"windows-1251\"?><a>\xCF\xF0</a>",
        "",
        "not xml",
        "<a><b></a>",
        "<a>",
        "<!DOCTYPE a><a/>",
    };
    for (const std::string &bytes : documents) {
        SCOPED_TRACE(bytes);
        std::string reason;
        XmlDocument whole = ParseXmlBytes(bytes.data(), bytes.size(), reason);
        // Pieces of 1 split multi-byte characters, the byte-order mark and the declaration across
        // reader calls.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
            std::string pieceReason;
            bool ok = false;
            std::string text = ReadInPieces(bytes, piece, pieceReason, ok);
            EXPECT_EQ(ok, static_cast<bool>(whole)) << "pieces of " << piece;
            if (whole) {
                EXPECT_EQ(text, whole.Node().Text());
            }
            EXPECT_EQ(pieceReason, reason);
        }
    }
}

TEST(XmlStreamParser, TextOfTheFirstElementOnThePathGoesToTheCallback) {
    const std::vector<std::string> path = {"m", "p", "q", "v"};
    // Only the first element found at exactly m/p/q/v from the root, with no namespace, is
    // diverted: all text inside it (nested elements, CDATA, references) goes to the callback,
    // later matches and text around them stay in the tree.
    struct Case {
        const char *name;
        std::string document;
        bool diverted;
        std::string text;  // what the callback got
        std::string rest;  // the text left in the document
    } cases[] = {
        {"plain", "<m><p><q><v>abc</v></q></p></m>", true, "abc", ""},
        {"nested, CDATA and references", "<m><p><q><v><s>ab</s>c<![CDATA[d]]>&amp;&#65;</v></q></p></m>", true,
         "abcd&A", ""},
        {"the first one only", "<m><p><q><v>1</v><v>2</v></q><q><v>3</v></q></p></m>", true, "1", "23"},
        {"text around stays", "<m>t<p>u<q>w<v>1</v>x</q></p></m>", true, "1", "tuwx"},
        {"another root", "<x><p><q><v>1</v></q></p></x>", false, "", "1"},
        {"one level deeper", "<m><p><z><q><v>1</v></q></z></p></m>", false, "", "1"},
        {"in a namespace", "<m xmlns=\"urn:x\"><p><q><v>1</v></q></p></m>", false, "", "1"},
        {"empty element", "<m><p><q><v/></q></p></m>", true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool byteByByte : {false, true}) {
            std::string text, reason;
            XmlStreamParser parser;
            parser.DivertText(path, [&](std::string_view piece) { text += piece; });
            XmlDocument doc;
            // This reader returns one byte per call and ignores the buffer size.
            if (byteByByte) {
                size_t at = 0;
                doc = parser.ParseFrom(
                    [&](char *buffer, int) {
                        if (at == c.document.size()) return 0;
                        buffer[0] = c.document[at++];
                        return 1;
                    },
                    reason);
            } else {
                doc = parser.ParseAll(c.document.data(), c.document.size(), reason);
            }
            ASSERT_TRUE(doc) << reason;
            EXPECT_EQ(parser.Diverted(), c.diverted);
            EXPECT_EQ(text, c.text);
            // What was diverted is gone from the tree's text; the rest keeps its order.
            EXPECT_EQ(doc.Node().Text(), c.rest);
            // The element itself stays, for the checks made on the tree.
            EXPECT_EQ(c.diverted, doc.SelectSingleNode("/m/p/q/v").has_value());
        }
    }
}

TEST(XmlStreamParser, PlainTextRunsEndWhereTheFirstByteOfMarkupOrOddCharacterStands) {
    // The run a pushed parse hands on without the parser, found many bytes at a time: every byte
    // value at every place of a block and across the blocks, against the byte-by-byte rule.
    auto plain = [](unsigned char c) {
        // The byte rule of a plain run: printable ASCII except '<', '&' and ']', plus LF and TAB;
        // CR and any other control or non-ASCII byte end the run.
        return (c >= 0x20 && c < 0x7F && c != '<' && c != '&' && c != ']') || c == '\n' || c == '\t';
    };
    // 61 plain bytes, longer than one 32-byte block, so each changed byte is tested inside the
    // first block, inside the second and across the edge.
    const std::string base = "QUJDRE+/=xyz 09\t\nabcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
    for (size_t at = 0; at < base.size(); ++at) {
        for (int c = 0; c < 256; ++c) {
            std::string bytes = base;
            bytes[at] = static_cast<char>(c);
            // Sizes stopping just before the changed byte, just after it and at the end show that
            // no byte past size is looked at.
            for (size_t size : {at, at + 1, bytes.size()}) {
                size_t expected = 0;
                while (expected < size && plain(static_cast<unsigned char>(bytes[expected]))) ++expected;
                ASSERT_EQ(PlainTextPrefix(bytes.data(), size), expected) << "byte " << c << " at " << at;
            }
        }
    }
    EXPECT_EQ(PlainTextPrefix("", 0), 0u);
}

TEST(XmlStreamParser, PushedPiecesReadAsTheWholeBytes) {
    // Long texts skip the parser's character loop while they are diverted or reported: what comes
    // out, the reasons and their line and column must stay those of the parse of the whole bytes.
    const std::string longText = std::string(20000, 'A') + "\n" + std::string(9000, 'b') + "\t+/=";
    // Documents built around texts of about 29000 characters, long enough to take the shortcut
    // several times within one text.
    struct Document {
        std::string bytes;
        bool sameReason = true;
    };
    // sameReason false marks the one document where only the verdict must match.
    const Document documents[] = {
        {"<m><v>" + longText + "</v></m>"},
        {"<m><v><s>" + longText + "</s>" + longText + "</v>tail</m>"},
        {"<m><v>" + longText + "</v></x>"},  // bad closing tag at the end
        {"<m><v>" + longText + "&amp;&#65;<![CDATA[" + longText + "]]>" + longText + "</v></m>"},
        {"<m><v>" + longText + "\r\n" + longText + "</v></m>"},  // normalised line end
        {"<m><v>" + longText + "]]>" + longText + "</v></m>"},   // refused in text
        {"<m><v>" + longText + "\x01" + longText + "</v></m>"},  // not a character
        // Bad UTF-8: the pushing parser words it differently when the bytes come in some pieces.
        {"<m><v>" + longText + "\xD0\x9F\xFF" + "</v></m>", false},
        {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><m><v>" + longText + "\xCF</v></m>"},
        {"<m><v>" + longText},  // cut off
        {"<m><v><s>" + longText},
        {"<m><x>" + longText + "</x><v>1</v></m>"},  // not diverted: the tree keeps it
    };
    for (const auto &[bytes, sameReason] : documents) {
        SCOPED_TRACE(bytes.substr(0, 40) + " ... " + bytes.substr(bytes.size() - 20));
        std::string wholeText, reason;
        XmlStreamParser whole;
        whole.DivertText({"m", "v"}, [&](std::string_view piece) { wholeText += piece; });
        XmlDocument wholeDoc = whole.ParseAll(bytes.data(), bytes.size(), reason);
        // Pieces of 1 and 7 cut the long texts into many pushes; 5000 and the whole size keep long
        // runs together.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{5000}, bytes.size()}) {
            std::string text, pushedReason;
            XmlStreamParser pushed;
            pushed.DivertText({"m", "v"}, [&](std::string_view part) { text += part; });
            for (size_t at = 0; at < bytes.size(); at += piece)
                if (!pushed.Push(bytes.data() + at, std::min(piece, bytes.size() - at))) break;
            XmlDocument doc = pushed.Finish(pushedReason);
            EXPECT_EQ(static_cast<bool>(doc), static_cast<bool>(wholeDoc)) << "pieces of " << piece;
            if (sameReason) {
                EXPECT_EQ(pushedReason, reason) << "pieces of " << piece;
            }
            if (wholeDoc && doc) {
                EXPECT_EQ(text, wholeText) << "pieces of " << piece;
                EXPECT_EQ(doc.Node().Text(), wholeDoc.Node().Text()) << "pieces of " << piece;
            }
        }
        // Without a tree: every text in order, and the same verdict.
        struct Texts : XmlEvents {
            std::string all;
            void StartElement(size_t, std::string_view, bool, const Attributes &) override {}
            void EndElement(size_t) override {}
            void Text(size_t, std::string_view text) override { all += text; }
        } events;
        XmlEventReader reader(events);
        // 777-byte pieces, a size that shares no factor with the block sizes used by the scan.
        for (size_t at = 0; at < bytes.size(); at += 777)
            if (!reader.Push(bytes.data() + at, std::min<size_t>(777, bytes.size() - at))) break;
        std::string eventReason;
        EXPECT_EQ(reader.Finish(eventReason), static_cast<bool>(wholeDoc));
        if (sameReason) {
            EXPECT_EQ(eventReason, reason);
        }
        if (wholeDoc) {
            std::string plain;
            ParseXmlBytes(bytes.data(), bytes.size(), plain);
            // The event reader's texts, joined, must equal the text of the whole tree.
            EXPECT_EQ(events.all, ParseXmlBytes(bytes.data(), bytes.size(), plain).Node().Text());
        }
    }
}

TEST(XmlEventReader, AttributesWithoutNamespaceAndTheirValuesAsMeant) {
    // Logs depth, local name, an "ns" mark for elements in a namespace, and the attributes as
    // handed over.
    struct Seen : XmlEvents {
        std::vector<std::string> log;
        void StartElement(size_t depth, std::string_view name, bool ns, const Attributes &attributes) override {
            std::string line = std::to_string(depth) + " " + std::string(name) + (ns ? " ns" : "");
            for (const auto &[key, value] : attributes) line += " " + std::string(key) + "=" + std::string(value);
            log.push_back(line);
        }
        void EndElement(size_t depth) override { log.push_back("/" + std::to_string(depth)); }
        void Text(size_t, std::string_view) override {}
    } seen;
    // Attribute values hold every kind of reference: named, decimal and the predefined ones.
    const std::string document =
        "<r xmlns:p=\"urn:p\" a=\"x&amp;y&#38;&lt;&#65;\" p:b=\"no\"><p:e c=\"&quot;1&apos;\"/></r>";
    XmlEventReader reader(seen);
    reader.Push(document.data(), document.size());
    std::string reason;
    ASSERT_TRUE(reader.Finish(reason)) << reason;
    // Depth starts at 1; xmlns declarations and prefixed attributes are not handed over, and the
    // values arrive with their references resolved.
    EXPECT_EQ(seen.log, (std::vector<std::string>{"1 r a=x&y&<A", "2 e ns c=\"1'", "/2", "/1"}));
}

TEST(XmlStreamParser, FailuresOfCallbacksAndReadersComeOutOfTheParse) {
    std::string reason;
    XmlStreamParser diverting;
    // An exception from the divert callback leaves ParseAll with its own type.
    diverting.DivertText({"a"}, [](std::string_view) { throw std::runtime_error("sink failed"); });
    const std::string document = "<a>text</a>";
    EXPECT_THROW(diverting.ParseAll(document.data(), document.size(), reason), std::runtime_error);

    XmlStreamParser reading;
    // So does one from the reader callback, bad_alloc included.
    EXPECT_THROW(reading.ParseFrom([](char *, int) -> int { throw std::bad_alloc(); }, reason), std::bad_alloc);

    // A reader that gives up ends the parse with a reason.
    XmlStreamParser givingUp;
    int calls = 0;
    XmlDocument doc = givingUp.ParseFrom(
        [&](char *buffer, int) {
            // -1 after the first piece ends the parse as a failure with a reason, with nothing
            // thrown.
            if (calls++ > 0) return -1;
            std::memcpy(buffer, "<a>", 3);
            return 3;
        },
        reason);
    EXPECT_FALSE(doc);
    EXPECT_NE(reason, "");
}

TEST(ReadXmlRpcAnswer, TheThreadedWayEndsAsTheOtherOne) {
    // Small answers read the threaded way, as large ones are: every ending must be the same.
    const std::string id = "0F0F0F0F-1234-5678-9ABC-DEF012345678";
    auto wrap = [](const std::string &inner) { return zolm::starter::testing::MethodResponse(inner); };
    const std::string good = "<response type=\"M\" request-id=\"" + id + "\" id=\"1\"><patch/></response>";
    // Answers that succeed, carry errors, name another request id, are cut off, empty or UTF-16, a
    // value that is not valid base64, a fault and an empty body: each ending must be the same
    // either way.
    const std::string bodies[] = {
        wrap(good),
        wrap("<response type=\"M\" request-id=\"" + id + "\" id=\"1\"><errors><error>e1</error></errors></response>"),
        wrap("<response type=\"M\" request-id=\"other\" id=\"1\"/>"),
        wrap("<response type=\"M\""),
        wrap(""),
        wrap("\xFF\xFE<\0r\0/\0>\0"),
        "<methodResponse><params><param><value>QQ</value></param></params></methodResponse>",
        "<methodResponse><params><param><value>" + Base64Encode(good) + "</value></param></params>",
        "<methodResponse><fault><value><struct/></value></fault></methodResponse>",
        "<methodResponse/>",
        "",
    };
    // Gives the answer's text or the error message; the release callback must have run on every
    // ending.
    auto ending = [&](const std::string &body, size_t threadedFrom) {
        bool released = false;
        std::string result;
        try {
            XmlDocument doc = ReadXmlRpcAnswer(
                200, "Content-Type: text/xml", body, [&] { released = true; }, "M", id, threadedFrom);
            result = "document " + doc.Node().Text();
        } catch (const StarterError &e) {
            result = e.what();
        }
        EXPECT_TRUE(released);
        return result;
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body);
        // 0 sends every answer the threaded way, kThreadedInnerFrom only large ones, so small
        // answers compare the two ways.
        EXPECT_EQ(ending(body, 0), ending(body, kThreadedInnerFrom));
    }
    // The good answer holds only an empty patch element, so its text is empty.
    EXPECT_EQ(ending(bodies[0], 0), "document ");
}
