// libhttps.so through its C interface, against real servers and a real proxy on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/https/tests/https_client.h"
#include "testing/net_peers.h"

namespace zolm::https::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A fixed Date line, so answers' header lines can be compared exactly.
const char kDate[] = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// The 8-byte body "probe-ok" is why the expected headers carry Content-Length: 8.
std::string ProbeAnswer(const ReceivedRequest &) {
    return Response(200, std::string(kDate) + "Content-Type: text/plain\r\n", "probe-ok");
}

// With (5, 80000) this gives five lines of just over 80000 bytes each. Each line stays under the
// 100 KB single-line limit while the total passes the 300 KB limit.
std::string ManyHeaders(int count, size_t size) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-H" + std::to_string(i) + ": " + std::string(size, 'h') + "\r\n";
    return lines;
}

// Every test starts with the test CA trusted, no proxy in the environment and the transport closed.
class HttpsTest : public ::testing::Test {
protected:
    // One PKI for the whole suite, created before any fixture. ProxyTest's member servers read
    // pki_ while they are constructed.
    static void SetUpTestSuite() { pki_ = new TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    // Built in SetUp because it needs the suite's PKI; a new one is made for every test.
    void SetUp() override { env_.emplace(*pki_); }
    // Every test must end with Stop succeeding without text, which also checks that closing an
    // already closed transport is harmless.
    void TearDown() override { EXPECT_EQ(Stop(), ""); }
    void Env(const char *name, const char *value) { env_->Set(name, value); }

    static TestPki *pki_;
    std::optional<TestEnvironment> env_;
};

TestPki *HttpsTest::pki_ = nullptr;

TEST_F(HttpsTest, GetReturnsStatusHeaderLinesAndBodyOverHttpAndHttps) {
    // Round 0 gets a plain HTTP server (no PKI); round 1 gets a TLS server using the test CA.
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        TestServer server(secure ? pki_ : nullptr, ProbeAnswer);
        ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
        Answer answer = Request({.host = "localhost", .port = server.Port(), .secure = secure, .path = "/probe?x=1"});
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "probe-ok");
        EXPECT_TRUE(answer.bodyTerminated);
        // Header lines exclude the status line and have no CRLF after the last line. Response
        // evidently appends Content-Length and Connection: close after the given lines.
        EXPECT_EQ(answer.headers,
                  "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n"
                  "Connection: close");
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_THAT(server.Requests()[0].head, StartsWith("GET /probe?x=1 HTTP/1.1\r\n"));
        EXPECT_THAT(server.Requests()[0].head, HasSubstr("\r\nHost: localhost:" + std::to_string(server.Port())));
        // Closed inside the loop, so the second round starts from a closed transport, as each test
        // does.
        EXPECT_EQ(Stop(), "");
    }
}

TEST_F(HttpsTest, PostSendsExactlyTheCallersBodyAndHeaders) {
    // Echoes the request body back with status 500.
    TestServer server(pki_, [](const ReceivedRequest &request) { return Response(500, "", request.body); });
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    // 9 bytes including a NUL, 0x01 and 0xff, so any step that treats the body as C text would cut
    // it short.
    std::string binary("<x>\0\x01\xff</x>", 9);
    Answer typed = Request({.port = server.Port(),
                            .method = "POST",
                            .path = "/RPC2",
                            .headers = "Content-Type: text/xml\r\nX-Request: 1\r\n",
                            .body = binary});
    EXPECT_EQ(typed.error, "");
    EXPECT_EQ(typed.status, 500);  // any HTTP answer is a result, not an error
    EXPECT_EQ(typed.body, binary);
    // A large body is sent and received whole (the answer echoes it).
    std::string large(3 << 20, 'a');
    // Bytes every 4093 positions are changed, so a shifted or dropped range breaks the comparison.
    for (size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i);
    Answer echoed = Request({.port = server.Port(), .method = "POST", .headers = "X-Big: 1", .body = large});
    EXPECT_EQ(echoed.status, 500);
    // EXPECT_TRUE on ==, so a mismatch does not print two 3 MB strings.
    EXPECT_TRUE(echoed.body == large);
    // Lines may also end in a lone LF; empty lines are skipped.
    Answer bare = Request({.port = server.Port(), .method = "POST", .path = "/empty", .headers = "X-A: 1\n\r\nX-B: 2"});
    EXPECT_EQ(bare.status, 500);
    EXPECT_EQ(bare.body, "");

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_THAT(requests[0].head, StartsWith("POST /RPC2 HTTP/1.1\r\n"));
    EXPECT_THAT(requests[0].head, HasSubstr("\r\nContent-Type: text/xml\r\nX-Request: 1\r\n"));
    EXPECT_EQ(requests[0].body, binary);
    EXPECT_THAT(requests[1].head, HasSubstr("\r\nX-Big: 1\r\n"));
    EXPECT_EQ(requests[1].body.size(), large.size());
    // No header the caller did not ask for: no form Content-Type, no "Expect: 100-continue".
    for (const ReceivedRequest &request : requests) EXPECT_THAT(request.head, Not(HasSubstr("Expect:")));
    EXPECT_THAT(requests[2].head, Not(HasSubstr("Content-Type:")));
    EXPECT_THAT(requests[2].head, HasSubstr("\r\nContent-Length: 0\r\n"));
    EXPECT_THAT(requests[2].head, HasSubstr("\r\nX-A: 1\r\nX-B: 2\r\n"));
}

// Frames body as chunks with hexadecimal sizes. Example: 700000 bytes in pieces of 10000 gives 70
// chunks, each headed "2710\r\n", then the final "0\r\n\r\n".
std::string Chunked(const std::string &body, size_t piece) {
    std::string framed;
    char size[32];
    for (size_t at = 0; at < body.size(); at += piece) {
        std::string part = body.substr(at, piece);
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed += size + part + "\r\n";
    }
    return framed + "0\r\n\r\n";
}

TEST_F(HttpsTest, BodyArrivesWholeHoweverItIsFramed) {
    std::string body(700000, '\0');
    // A varied pattern, so reordered or duplicated data would not compare equal by chance.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    struct Case {
        const char *name;
        std::string answer;
    };
    const Case cases[] = {
        {"Content-Length", Response(200, "", body)},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 10000)},
        {"until the connection closes", "HTTP/1.0 200 OK\r\n\r\n" + body},
        // A keep-alive server leaves the connection open: the answer ends by its framing alone, at
        // once, not when the time-out strikes (TLS records read ahead of libcurl once hid the last bytes).
        {"Content-Length, connection kept open",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
        {"chunked, connection kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, 10000)},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case; the handler returns the case's fixed answer text whatever the
        // request is.
        TestServer server(pki_, [&](const ReceivedRequest &) { return c.answer; });
        Answer answer = Request({.port = server.Port()});
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), body.size());
        EXPECT_TRUE(answer.body == body);
        EXPECT_TRUE(answer.bodyTerminated);
    }
}

TEST_F(HttpsTest, RedirectIsReturnedNotFollowed) {
    TestServer server(pki_, [](const ReceivedRequest &) {
        return Response(302, "Location: https://127.0.0.1:1/elsewhere\r\n", "moved");
    });
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    Answer answer = Request({.port = server.Port()});
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.body, "moved");
    EXPECT_THAT(answer.headers, StartsWith("Location: https://127.0.0.1:1/elsewhere\r\n"));
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpsTest, EmptyBodyIsAnEmptyTerminatedBlock) {
    TestServer server(pki_, [](const ReceivedRequest &) { return Response(200, kDate, ""); });
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    Answer answer = Request({.port = server.Port()});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "");
    EXPECT_TRUE(answer.bodyTerminated);
}

// Each case changes one field of an otherwise valid call, and the error text must match in full.
// Status must stay 0, since nothing is sent.
TEST_F(HttpsTest, InvalidArgumentsAreRefusedWithTheirText) {
    struct Case {
        const char *name;
        Call call;
        const char *error;
    };
    const Case cases[] = {
        {"blank in host", {.host = "exa mple", .port = 443}, "Invalid host name \"exa mple\""},
        {"path in host", {.host = "a.example/x?", .port = 443}, "Invalid host name \"a.example/x?\""},
        {"user in host", {.host = "u@a.example", .port = 443}, "Invalid host name \"u@a.example\""},
        {"empty host", {.host = "", .port = 443}, "Invalid host name \"\""},
        {"port 0", {.port = 0}, "Invalid port 0"},
        {"port too big", {.port = 65536}, "Invalid port 65536"},
        {"secure 2", {.port = 443, .secure = 2}, "Invalid secure flag 2: expected 1 for https or 0 for http"},
        {"method", {.port = 443, .method = "PUT"}, "Unsupported method \"PUT\": expected GET or POST"},
        {"relative path",
         {.port = 443, .path = "probe"},
         "Invalid path \"probe\": expected \"/\" followed by characters without blanks"},
        {"line break in path",
         {.port = 443, .path = "/a\r\nX: y"},
         "Invalid path \"/a\r\nX: y\": expected \"/\" followed by characters without blanks"},
        {"header without colon",
         {.port = 443, .headers = "Content-Type: text/xml\r\nBroken"},
         "Invalid request header line \"Broken\": expected \"Name: value\""},
        {"carriage return inside a header",
         {.port = 443, .headers = "X-A: 1\rX-B: 2"},
         "Invalid request header line \"X-A: 1\rX-B: 2\": expected \"Name: value\""},
        {"GET with body", {.port = 443, .body = "x"}, "A GET request carries no body"},
        {"no time-out", {.port = 443, .timeoutMs = 0}, "Invalid time-out of 0 ms: it must be greater than 0"},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer answer = Request(c.call);
        EXPECT_EQ(answer.result, 1);
        EXPECT_EQ(answer.error, c.error);
        EXPECT_EQ(answer.status, 0);
    }

    // Pointers the call cannot work with.
    uint16_t status = 1;
    char *headers = nullptr;
    void *body = nullptr;
    uint32_t length = 1;
    char *error = nullptr;
    // POST with a NULL body and a length of 5 is refused before anything reads the body.
    EXPECT_EQ(https_Request("127.0.0.1", 443, 1, "POST", "/", "", nullptr, 5, 1000, &status, &headers, &body, &length,
                            &error),
              1);
    EXPECT_EQ(TakeText(error), "Request body is missing: NULL with a length of 5 bytes");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(
        https_Request("127.0.0.1", 443, 1, "GET", "/", "", nullptr, 0, 1000, &status, nullptr, &body, &length, &error),
        1);
    EXPECT_EQ(TakeText(error), "https_Request: an output pointer is NULL");
    // A null error pointer still gives result 1; the text just has nowhere to go.
    EXPECT_EQ(
        https_Request(nullptr, 443, 1, "GET", "/", "", nullptr, 0, 1000, &status, &headers, &body, &length, nullptr),
        1);
}

TEST_F(HttpsTest, TransportFailuresCarryCurlsText) {
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    // A port used twice: as a refused target here, and below as a proxy that points nowhere.
    uint16_t closed = FreePort();
    Answer refused = Request({.port = closed, .secure = 0});
    EXPECT_EQ(refused.result, 1);
    EXPECT_THAT(refused.error, StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(closed)));
    EXPECT_EQ(refused.headers, "");
    EXPECT_EQ(refused.body, "");

    // A proxy setting that points nowhere.
    TestServer server(nullptr, ProbeAnswer);
    // Starting again replaces the open direct transport without a Stop in between.
    ASSERT_EQ(Start(("127.0.0.1:" + std::to_string(closed)).c_str()), "");
    Answer noProxy = Request({.port = server.Port(), .secure = 0});
    EXPECT_EQ(noProxy.result, 1);
    EXPECT_THAT(noProxy.error, StartsWith("Failed to connect to 127.0.0.1 port " + std::to_string(closed)));
    // The request never reached the origin server, because the connection failed at the proxy
    // address.
    EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpsTest, ServerCertificateMustChainToTheTrustedStore) {
    TestServer server(pki_, ProbeAnswer);
    // Trusting only a different CA makes the server's chain fail; the error is libcurl's text
    // unchanged.
    Env("SSL_CERT_FILE", pki_->OtherCaFile().c_str());
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    Answer answer = Request({.port = server.Port()});
    EXPECT_EQ(answer.result, 1);
    EXPECT_EQ(answer.error, "SSL certificate problem: unable to get local issuer certificate");
}

TEST_F(HttpsTest, SilentServerTimesOutAfterTheCallersLimit) {
    TestServer server(pki_, [](const ReceivedRequest &) { return std::string(); });
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    auto started = std::chrono::steady_clock::now();
    Answer answer = Request({.port = server.Port(), .timeoutMs = 700});
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(answer.result, 1);
    EXPECT_THAT(answer.error, StartsWith("Operation timed out after "));
    // The 30 s bound is loose against the 700 ms limit; it checks that the call ends rather than
    // hangs.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST_F(HttpsTest, OversizedAnswersAreErrorsNotTruncation) {
    struct Case {
        const char *name;
        std::string answer;
        const char *error;
    };
    const Case cases[] = {
        {"body beyond 32-bit lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nabc",
         "Response body is larger than 4294967295 bytes"},
        // libcurl's own limits and texts: 100 KB for one header line, 300 KB for all of them.
        {"one header line of 2 MB",
         "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(2 << 20, 'h') + "\r\nContent-Length: 0\r\n\r\n", "Out of memory"},
        {"headers of 400 KB in all", "HTTP/1.1 200 OK\r\n" + ManyHeaders(5, 80000) + "Content-Length: 0\r\n\r\n",
         "Too large response headers: "},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(pki_, [&](const ReceivedRequest &) { return c.answer; });
        Answer answer = Request({.port = server.Port()});
        EXPECT_EQ(answer.result, 1);
        EXPECT_THAT(answer.error, StartsWith(c.error));
        EXPECT_EQ(answer.body, "");
    }
}

// Starts before any Start call, so the first request must find the transport closed.
TEST_F(HttpsTest, CallsOutsideAnOpenTransportAndForeignBlocks) {
    const char *notOpen = "https_Request: the transport is not open (https_Start first)";
    EXPECT_EQ(Request({.port = 443}).error, notOpen);
    EXPECT_EQ(Stop(), "");
    // An empty proxy text opens a transport; the proxy tests below show it follows the
    // environment.
    ASSERT_EQ(Start(""), "");
    EXPECT_EQ(Stop(), "");
    EXPECT_EQ(Stop(), "");  // closing twice is harmless
    EXPECT_EQ(Request({.port = 443}).error, notOpen);

    EXPECT_EQ(https_Release(nullptr), 0);
    int foreign = 0;
    // The address of a local int was never handed out, so it is refused and not freed.
    EXPECT_NE(https_Release(&foreign), 0);
    char *error = nullptr;
    EXPECT_EQ(https_Stop(&error), 0);
    EXPECT_EQ(error, nullptr);
    // "x" is not valid proxy text, so the failed start returns an error block to give back.
    ASSERT_NE(https_Start("x", "", "", &error), 0);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(https_Release(error), 0);
    EXPECT_NE(https_Release(error), 0);  // released once already: refused, not freed twice
}

TEST_F(HttpsTest, MalformedProxyTextsAreRefusedAndLeaveTheTransportClosed) {
    // Each text breaks host:port: a missing host or port, port 0 or over 65535, a non-digit port,
    // a blank in the host, or an access-type name other than the accepted ones.
    for (const char *text : {":", "proxy", "proxy:", ":8080", "proxy:0", "proxy:65536", "proxy:80a", "pro xy:3128",
                             "INTERNET_OPEN_TYPE_PROXY"}) {
        SCOPED_TRACE(text);
        // Opened first, so each refusal is also seen to close the transport that was open.
        ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
        EXPECT_EQ(Start(text),
                  "Invalid proxy server \"" + std::string(text) + "\": expected host:port with a port from 1 to 65535");
        EXPECT_EQ(Request({.port = 443}).error, "https_Request: the transport is not open (https_Start first)");
    }
    // Credentials typed into the proxy text stay out of the error.
    EXPECT_EQ(Start("user:pw@proxy:3128"),
              "Invalid proxy server \"proxy:3128\": the user name and password are given apart, not in the address");
    EXPECT_EQ(Start("http://user:pw@proxy:3128"),
              "Invalid proxy server \"http://proxy:3128\": the user name and "
              "password are given apart, not in the address");
}

// A body whose every byte depends on its place, so a lost, repeated or reordered piece shows in the digest.
std::string Patterned(size_t size) {
    std::string body(size, '\0');
    // i * 131 cycles every 256 bytes, and the i / 4099 term shifts that cycle every 4099 bytes, so
    // equal runs at different places are rare.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 131 + i / 4099);
    return body;
}

void ExpectProgressGrows(const StreamAnswer &answer, uint64_t contentLength) {
    ASSERT_EQ(answer.progress.size(), answer.pieces.size());  // one report after every piece
    uint64_t total = 0;
    for (size_t i = 0; i < answer.pieces.size(); ++i) {
        EXPECT_GT(answer.pieces[i], 0u);
        total += answer.pieces[i];
        // The first value of each report is the running total of bytes handed so far.
        EXPECT_EQ(answer.progress[i].first, total);
        // The second value is the declared length for every report.
        EXPECT_EQ(answer.progress[i].second, contentLength);
    }
    EXPECT_EQ(answer.received, total);
}

TEST_F(HttpsTest, StreamedBodyArrivesInPiecesExactlyAsSent) {
    const std::string large = Patterned(40 << 20);
    const std::string small = Patterned(900000);
    struct Case {
        const char *name;
        int32_t secure;
        const std::string &body;
        std::string answer;
        uint64_t contentLength;
    };
    // UINT64_MAX is the expected declared length when the answer has no Content-Length (chunked or
    // ended by close); the empty 204 declares 0.
    const Case cases[] = {
        {"40 MB with Content-Length over HTTPS", 1, large, Response(200, kDate, large), large.size()},
        {"40 MB with Content-Length over HTTP", 0, large, Response(200, kDate, large), large.size()},
        {"chunked", 1, small, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(small, 7000),
         UINT64_MAX},
        {"until the connection closes", 1, small, "HTTP/1.0 200 OK\r\n\r\n" + small, UINT64_MAX},
        {"empty", 1, std::string(), Response(204, kDate, ""), 0},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(c.secure ? pki_ : nullptr, [&](const ReceivedRequest &) { return c.answer; });
        StreamAnswer answer =
            RequestStream({.port = server.Port(), .secure = c.secure, .timeoutMs = 5000}, {.keepBody = false});
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.received, c.body.size());
        EXPECT_EQ(answer.sha256, Sha256(c.body));
        ExpectProgressGrows(answer, c.contentLength);
        // More than 100 pieces for bodies over 1 MB shows the body was streamed out in pieces, not
        // handed over at the end.
        if (c.body.size() > (1u << 20)) {
            EXPECT_GT(answer.pieces.size(), 100u);
        }
        if (c.contentLength != UINT64_MAX) {
            EXPECT_EQ(answer.headers, std::string(kDate) + "Content-Length: " + std::to_string(c.body.size()) +
                                          "\r\nConnection: close");
        }
    }
    // The status and header lines come back as https_Request gives them.
    TestServer server(pki_,
                      [](const ReceivedRequest &request) { return Response(500, "Location: /x\r\n", request.body); });
    // The default control keeps the body, so the echoed bytes can be compared directly.
    StreamAnswer posted = RequestStream(
        {.port = server.Port(), .method = "POST", .headers = "Content-Type: text/xml", .body = "<methodCall/>"});
    EXPECT_EQ(posted.result, 0);
    EXPECT_EQ(posted.status, 500);
    EXPECT_EQ(posted.body, "<methodCall/>");
    EXPECT_EQ(posted.headers, "Location: /x\r\nContent-Length: 13\r\nConnection: close");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].body, "<methodCall/>");
}

// The limit of a streamed request is on silence: a slow transfer that never pauses for that long
// succeeds however long it takes; one that stops sending fails with the transport's time-out text.
TEST_F(HttpsTest, StreamedRequestFailsOnSilenceNotOnDuration) {
    const std::string body = Patterned(200000);
    const std::string answer = Response(200, "", body);
    // head is the count of bytes before the body, so Pacing's first field counts from the start of
    // the answer.
    const size_t head = answer.size() - body.size();
    struct Case {
        const char *name;
        Pacing pacing;
        std::string error;  // pattern; empty for success
        uint64_t received;
    };
    const Case cases[] = {
        // 24 bytes, one every 100 ms: 2.4 s in all, never 600 ms without a byte.
        {"slow but steady", {.first = head + body.size() - 24, .piece = 1, .intervalMs = 100}, "", body.size()},
        {"stalls after 64 KB of body",
         {.first = head + 65536, .piece = 0},
         "Operation timed out after [0-9]+ milliseconds with 65536 out of 200000 bytes received",
         65536},
        {"stalls before the first byte",
         {.first = 0, .piece = 0},
         "Operation timed out after [0-9]+ milliseconds with 0 bytes received",
         0},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(
            pki_, [&](const ReceivedRequest &) { return answer; }, c.pacing);
        // A 600 ms silence limit against a transfer of about 2.4 s, and against the stalls of the
        // other cases.
        StreamAnswer got = RequestStream({.port = server.Port(), .timeoutMs = 600}, {.keepBody = false});
        if (c.error.empty()) {
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.sha256, Sha256(body));
        } else {
            EXPECT_THAT(got.error, MatchesRegex(c.error));
            EXPECT_EQ(got.result, 1);
            // On failure, status and headers stay empty even when the head had already arrived.
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.headers, "");
        }
        // received counts body bytes handed out even on failure; for example, 65536 when the stall
        // follows 64 KB of body.
        EXPECT_EQ(got.received, c.received);
    }
}

// The head callback has the status and header lines before any body byte, for a response with a
// body and one without; a head callback that says stop lets no body byte through.
TEST_F(HttpsTest, StreamedHeadComesBeforeTheBody) {
    const std::string body = Patterned(300000);
    struct Case {
        const char *name;
        std::string answer;
        bool cancel;
        std::vector<std::string> order;
        std::string headers;
    };
    const Case cases[] = {
        {"with a body",
         Response(500, "Content-Type: text/html\r\n", body),
         false,
         {"head 500", "piece"},
         "Content-Type: text/html\r\nContent-Length: 300000\r\nConnection: close"},
        {"without a body", Response(404, "", ""), false, {"head 404"}, "Content-Length: 0\r\nConnection: close"},
        {"cancelled at the head",
         Response(200, "", body),
         true,
         {"head 200"},
         "Content-Length: 300000\r\nConnection: close"},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(pki_, [&](const ReceivedRequest &) { return c.answer; });
        StreamAnswer got =
            RequestStream({.port = server.Port()}, {.keepBody = false, .withHead = true, .cancelHead = c.cancel});
        EXPECT_EQ(got.order, c.order);
        EXPECT_EQ(got.headHeaders, c.headers);
        if (c.cancel) {
            // A head callback that says stop gives result 2 with the text "cancelled", before any
            // body byte.
            EXPECT_EQ(got.result, 2);
            EXPECT_EQ(got.error, "cancelled");
            EXPECT_EQ(got.received, 0u);
            EXPECT_TRUE(got.pieces.empty());
        } else {
            EXPECT_EQ(got.result, 0) << got.error;
            EXPECT_EQ(got.headers, c.headers);
        }
    }
}

// The lowest rate: a line that never falls silent but moves fewer bytes than asked in a period fails
// with a text of its own; a steady one passes.
TEST_F(HttpsTest, StreamedRequestFailsBelowTheLowestRate) {
    const std::string body = Patterned(100000);
    const std::string answer = Response(200, "", body);
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    {
        // 8 bytes every 100 ms after the first 10 KB: 80 bytes a second against 1000 in 1 s.
        TestServer server(pki_, [&](const ReceivedRequest &) { return answer; },
                          {.first = 10000, .piece = 8, .intervalMs = 100});
        StreamAnswer got = RequestStream({.port = server.Port(), .timeoutMs = 5000},
                                         {.keepBody = false, .lowSpeedBytes = 1000, .lowSpeedMs = 1000});
        EXPECT_EQ(got.result, 1);
        EXPECT_THAT(
            got.error,
            MatchesRegex("Operation too slow. Less than 1000 bytes transferred in the last [0-9]+ milliseconds"));
        EXPECT_GT(got.received, 0u);
        EXPECT_LT(got.received, body.size());
    }
    {
        TestServer server(pki_, [&](const ReceivedRequest &) { return answer; },
                          {.first = 0, .piece = 20000, .intervalMs = 100});
        StreamAnswer got = RequestStream({.port = server.Port(), .timeoutMs = 5000},
                                         {.keepBody = false, .lowSpeedBytes = 1000, .lowSpeedMs = 1000});
        EXPECT_EQ(got.result, 0) << got.error;
        EXPECT_EQ(got.sha256, Sha256(body));
    }
}

TEST_F(HttpsTest, StreamedRequestIsCancelledByEitherCallback) {
    const std::string body = Patterned(8 << 20);
    struct Case {
        const char *name;
        StreamControl control;
        size_t handed;  // pieces whose bytes count as received
    };
    const Case cases[] = {
        {"body callback on the first piece", {.keepBody = false, .cancelPieceAfter = 1}, 0},
        {"body callback on the third piece", {.keepBody = false, .cancelPieceAfter = 3}, 2},
        {"progress callback after the second piece", {.keepBody = false, .cancelProgressAfter = 2}, 2},
    };
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(pki_, [&](const ReceivedRequest &) { return Response(200, "", body); });
        StreamAnswer answer = RequestStream({.port = server.Port()}, c.control);
        EXPECT_EQ(answer.result, 2);
        EXPECT_EQ(answer.error, "cancelled");
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.headers, "");
        // Nothing more is handed out once a callback said stop.
        size_t pieces = c.control.cancelPieceAfter != 0 ? c.control.cancelPieceAfter : c.control.cancelProgressAfter;
        ASSERT_EQ(answer.pieces.size(), pieces);
        uint64_t handed = 0;
        for (size_t i = 0; i < c.handed; ++i) handed += answer.pieces[i];
        EXPECT_EQ(answer.received, handed);
        EXPECT_LT(answer.received, body.size());
    }
}

TEST_F(HttpsTest, StreamedRequestRefusesWhatItCannotWorkWith) {
    uint16_t status = 1;
    char *headers = nullptr;
    uint64_t received = 1;
    char *error = nullptr;
    // Only a place for context; every call here fails before any callback runs.
    int context = 0;
    EXPECT_EQ(https_RequestStream("127.0.0.1", 443, 1, "GET", "/", "", nullptr, 0, 1000, TakePiece, nullptr, &context,
                                  &status, &headers, &received, &error),
              1);
    EXPECT_EQ(TakeText(error), "https_RequestStream: the transport is not open (https_Start first)");
    ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
    // The plain stream requires a body callback; a NULL one is refused with its own text.
    EXPECT_EQ(https_RequestStream("127.0.0.1", 443, 1, "GET", "/", "", nullptr, 0, 1000, nullptr, nullptr, &context,
                                  &status, &headers, &received, &error),
              1);
    EXPECT_EQ(TakeText(error), "https_RequestStream: the body callback is NULL");
    EXPECT_EQ(https_RequestStream("127.0.0.1", 443, 1, "GET", "/", "", nullptr, 0, 1000, TakePiece, nullptr, &context,
                                  &status, &headers, nullptr, &error),
              1);
    EXPECT_EQ(TakeText(error), "https_RequestStream: an output pointer is NULL");
    // The argument checks are https_Request's.
    StreamAnswer zero = RequestStream({.port = 443, .timeoutMs = 0});
    EXPECT_EQ(zero.result, 1);
    EXPECT_EQ(zero.error, "Invalid time-out of 0 ms: it must be greater than 0");
    EXPECT_EQ(RequestStream({.port = 443, .method = "PUT"}).error, "Unsupported method \"PUT\": expected GET or POST");
    // status and received started at 1 and the headers at NULL; the failed calls reset or kept
    // them at 0 and NULL.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(headers, nullptr);
}

// tinyproxy demanding "user"/"secret", and one origin server per scheme behind it.
class ProxyTest : public HttpsTest {
protected:
    // The proxy and both origin servers are created anew for each test. https_ uses pki_, which
    // SetUpTestSuite created earlier.
    Tinyproxy proxy_{"user", "secret"};
    TestServer http_{nullptr, ProbeAnswer};
    TestServer https_{pki_, ProbeAnswer};

    Answer Probe(int32_t secure) {
        return Request({.port = secure ? https_.Port() : http_.Port(), .secure = secure, .path = "/probe"});
    }
    void ExpectProxyWantsCredentials(const Answer &answer) {
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.result, 0);
        EXPECT_EQ(answer.status, 407);
        EXPECT_THAT(answer.headers, HasSubstr("Proxy-Authenticate: Basic"));
    }
    void ExpectProbeAnswer(const Answer &answer) {
        EXPECT_EQ(answer.error, "");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "probe-ok");
        EXPECT_THAT("\r\n" + answer.headers + "\r\n", HasSubstr("\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    }
};

TEST_F(ProxyTest, GivenProxyAnswers407UntilTheCredentialsAreRightForHttpAndTunnel) {
    // The proxy given by name is used even for an address that no_proxy lists.
    Env("no_proxy", "127.0.0.1,localhost");
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        ASSERT_EQ(Start(proxy_.Address().c_str()), "");
        ExpectProxyWantsCredentials(Probe(secure));
        // tinyproxy 1.11 refuses wrong credentials with 401 (where other proxies repeat 407); the proxy's
        // code comes through unchanged, for the tunnel too.
        ASSERT_EQ(Start(proxy_.Address().c_str(), "user", "wrong"), "");
        Answer refused = Probe(secure);
        EXPECT_EQ(refused.error, "");
        EXPECT_EQ(refused.status, 401);
        EXPECT_THAT(refused.headers, HasSubstr("Server: tinyproxy/"));
        ASSERT_EQ(Start(proxy_.Address().c_str(), "user", "secret"), "");
        ExpectProbeAnswer(Probe(secure));
        // A POST body survives the proxy's demand for credentials (it is sent again with them).
        Answer posted = Request({.port = secure ? https_.Port() : http_.Port(),
                                 .secure = secure,
                                 .method = "POST",
                                 .path = "/RPC2",
                                 .headers = "Content-Type: text/xml",
                                 .body = "<methodCall/>"});
        EXPECT_EQ(posted.status, 200);
        ASSERT_EQ(Stop(), "");
    }
    // Each origin sees exactly two requests: the probe with the right credentials and the POST.
    // The 407 and 401 answers came from the proxy alone.
    for (TestServer *server : {&http_, &https_}) {
        auto requests = server->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_THAT(requests[0].head, StartsWith("GET /probe HTTP/1."));  // tinyproxy speaks HTTP/1.0
        EXPECT_THAT(requests[1].head, StartsWith("POST /RPC2 HTTP/1."));
        EXPECT_EQ(requests[1].body, "<methodCall/>");
    }
}

TEST_F(ProxyTest, StreamedRequestPassesTheProxyByTheSameRules) {
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        Call call{.port = secure ? https_.Port() : http_.Port(), .secure = secure, .path = "/probe"};
        ASSERT_EQ(Start(proxy_.Address().c_str()), "");
        StreamAnswer wanted = RequestStream(call);
        // A 407 is an HTTP answer, so the streamed call also returns result 0.
        EXPECT_EQ(wanted.result, 0);
        EXPECT_EQ(wanted.status, 407);
        EXPECT_THAT(wanted.headers, HasSubstr("Proxy-Authenticate: Basic"));
        ASSERT_EQ(Start(proxy_.Address().c_str(), "user", "secret"), "");
        StreamAnswer passed = RequestStream(call);
        EXPECT_EQ(passed.error, "");
        EXPECT_EQ(passed.status, 200);
        EXPECT_EQ(passed.body, "probe-ok");
        // 8 bytes, the length of "probe-ok".
        EXPECT_EQ(passed.received, 8u);
    }
}

TEST_F(ProxyTest, PreconfigAndEmptyTextFollowTheEnvironmentProxy) {
    // The environment proxy is a URL with a scheme, unlike the host:port text given to Start.
    std::string url = "http://" + proxy_.Address();
    Env("http_proxy", url.c_str());
    Env("https_proxy", url.c_str());
    for (const char *text : {"INTERNET_OPEN_TYPE_PRECONFIG", ""}) {
        for (int32_t secure : {0, 1}) {
            SCOPED_TRACE(std::string(text) + (secure ? " https" : " http"));
            ASSERT_EQ(Start(text), "");
            ExpectProxyWantsCredentials(Probe(secure));
            ASSERT_EQ(Start(text, "user", "secret"), "");
            ExpectProbeAnswer(Probe(secure));
        }
    }
}

TEST_F(ProxyTest, PreconfigHonoursNoProxyAndDirectIgnoresTheEnvironment) {
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        ASSERT_EQ(Start("INTERNET_OPEN_TYPE_PRECONFIG"), "");  // nothing configured: direct
        ExpectProbeAnswer(Probe(secure));
    }
    std::string url = "http://" + proxy_.Address();
    Env("http_proxy", url.c_str());
    Env("https_proxy", url.c_str());
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        // DIRECT ignores http_proxy and https_proxy, so the probe reaches the origin without a
        // 407.
        ASSERT_EQ(Start("INTERNET_OPEN_TYPE_DIRECT"), "");
        ExpectProbeAnswer(Probe(secure));
    }
    Env("no_proxy", "127.0.0.1");
    for (int32_t secure : {0, 1}) {
        SCOPED_TRACE(secure);
        ASSERT_EQ(Start("INTERNET_OPEN_TYPE_PRECONFIG"), "");
        ExpectProbeAnswer(Probe(secure));
    }
}

}  // namespace
}  // namespace zolm::https::testing
