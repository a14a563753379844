// zolm-update-server against clients that try to make a request cost more than it is worth: calls
// built to make the parser work, slow readers, too many connections, old TLS, forged log lines.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "http_server.h"
#include "server_test_support.h"

using namespace zolm::starter;
using namespace zolm::updateserver::testing;

namespace {

// Before each test, a patch from 00000002 and a full copy are put in the versions folder the
// server reads.
class HardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        Write(versions_.File("00000002.xml"), kPatch);
        Write(versions_.File("full.xml"), kFull);
    }
    peers::TempDir versions_;
};

// An envelope around an inner document in the starter's layout but one, so the parser reads it.
std::string Envelope(const std::string &methodName, const std::string &inner) {
    // The method name goes in unescaped, and only the inner document is base64-encoded.
    return "<?xml version=\"1.0\"?>\n<methodCall><methodName>" + methodName +
           "</methodName><params><param><value><string>" + Base64Encode(inner) +
           "</string></value></param></params></methodCall>";
}

// ~37,500 namespace prefixes declared over 150 levels, then the deepest one used 60,000 times: every
// use would walk the whole list of declarations.
std::string NamespaceBomb() {
    // 150 levels of 250 declarations each make 37,500 prefixes, p0 to p37499. The document comes
    // to about 1.3 MB, under the test's 2,000,000-byte body limit.
    std::string text = "<?xml version=\"1.0\"?><methodCall>";
    int prefix = 0;
    for (int level = 0; level < 150; ++level) {
        text += "<e";
        for (int i = 0; i < 250; ++i) text += " xmlns:p" + std::to_string(prefix++) + "=\"u\"";
        text += ">";
    }
    // After the loops prefix is 37500, so each use names p37499, the last prefix declared.
    for (int i = 0; i < 60000; ++i) text += "<p" + std::to_string(prefix - 1) + ":x/>";
    for (int level = 0; level < 150; ++level) text += "</e>";
    return text + "</methodCall>";
}

TEST_F(HardeningTest, CallsBuiltToMakeTheParserWorkAreRefusedWhileProbesAreServed) {
    // A large body limit, so that only the parser's own caps stand in the way.
    ServerProcess server({"--versions", versions_.Path(), "--threads", "2", "--body-limit", "2000000"});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    std::string attributes, deep;
    // 600 attributes of 7 to 9 bytes each come to about 5,300 bytes in one start tag, past the
    // 4096-byte cap.
    for (int i = 0; i < 600; ++i) attributes += " a" + std::to_string(i) + "=\"v\"";
    // 5,000 open elements, never closed; the depth cap of 16 is reached long before the end.
    for (int i = 0; i < 5000; ++i) deep += "<d>";
    // A UTF-16 little-endian byte order mark, with a zero byte after each ASCII character.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<methodCall/>")) utf16 += std::string(1, c) + '\0';
    const struct {
        const char *name;
        std::string body, fault;
    } cases[] = {
        {"namespace bomb", NamespaceBomb(), "refused: more than 16 namespace declarations"},
        {"deep nesting", "<methodCall>" + deep, "refused: nested more than 16 elements deep"},
        {"a tag with many attributes", "<methodCall" + attributes + "/>", "refused: a tag longer than 4096 bytes"},
        {"entities", "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><m>&b;</m>",
         "refused: a document type declaration is not allowed"},
        {"UTF-16", utf16, "refused: not a UTF-8 or single-byte document"},
        {"another encoding", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><methodCall/>",
         "refused: not a UTF-8 or single-byte document"},
        {"inner namespace bomb", Envelope("Versions.GetPatchInfo", NamespaceBomb().substr(0, 500000)),
         "refused inner request: more than 16 namespace declarations"},
    };
    // Plain probes go on while the hostile calls are sent over and over from two connections.
    std::atomic<bool> done{false};
    // Each thread writes only its own slot, so no lock is needed, and the slots are read only
    // after join.
    std::vector<std::string> wrong(2);
    std::vector<std::thread> attackers;
    for (int n = 0; n < 2; ++n) {
        // n is captured by value, so the two threads start at different cases and each walks
        // through all of them.
        attackers.emplace_back([&, n] {
            RawClient client(server.Port());
            for (size_t i = n; !done; ++i) {
                const auto &c = cases[i % std::size(cases)];
                auto reply = client.Exchange(Post(c.body));
                // A refusal must come back as HTTP 200 carrying an XML-RPC fault with code 1 and
                // the expected text.
                std::string read = AsStarterReadsIt(reply.body, "Versions.GetPatchInfo", "");
                if (reply.status != 200 || read != "error: XMLRPC/1 " + c.fault) {
                    wrong[n] = std::string(c.name) + ": " + std::to_string(reply.status) + " " + read;
                    return;
                }
            }
        });
    }
    // Each probe uses a new connection and must get 200 while both threads keep sending to a
    // two-thread server.
    for (int i = 0; i < 100; ++i) {
        RawClient probe(server.Port());
        ASSERT_EQ(probe.Exchange("GET /probe HTTP/1.1\r\n\r\n").status, 200) << i;
    }
    // The threads check done only between exchanges, so each finishes its current call before join
    // returns.
    done = true;
    for (auto &attacker : attackers) attacker.join();
    EXPECT_EQ(wrong[0], "");
    EXPECT_EQ(wrong[1], "");
    // The refusals are on the request lines, and an ordinary call in another layout still passes.
    EXPECT_NE(server.Output().find("(refused call: more than 16 namespace declarations)"), std::string::npos);
    RawClient client(server.Port());
    // Single quotes and a short id make a layout other than the starter's; it must still be parsed
    // and answered.
    std::string inner =
        "<request type='Versions.GetPatchInfo' id='I'><product>Zolm</product>"
        "<version>00000003</version></request>";
    auto reply = client.Exchange(Post(Envelope("Versions.GetPatchInfo", inner)));
    // The answer carries the size[0] field of a patch info reply.
    EXPECT_NE(AsStarterReadsIt(reply.body, "Versions.GetPatchInfo", "I").find("size[0]"), std::string::npos);
    // A long parameter in a CDATA section is text, not a long tag.
    std::string cdata =
        "<?xml version=\"1.0\"?><methodCall><methodName>Versions.GetPatchInfo</methodName><params>"
        "<param><value><string><![CDATA[" +
        Base64Encode(inner + "<!--" + std::string(5000, ' ') + "-->") +
        "]]></string></value></param></params></methodCall>";
    reply = client.Exchange(Post(cdata));
    EXPECT_NE(AsStarterReadsIt(reply.body, "Versions.GetPatchInfo", "I").find("size[0]"), std::string::npos)
        << reply.body;
}

// The side lane in the server itself: work handed to it does not hold the one network thread, and
// past its queue a request is told to come back.
TEST(SideLane, HoldsNoNetworkThreadAndIsBounded) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    zolm::updateserver::HttpServerOptions options;
    options.threads = 1;
    // With one network thread and room for two waiting requests, the third slow request overflows
    // the queue.
    options.sideQueue = 2;
    options.log = nullptr;
    // Every request gets "quick" at once; for /slow the answer's later step blocks until released
    // is set, and its result replaces the quick answer.
    zolm::updateserver::HttpServer server(options, [&](const zolm::updateserver::HttpRequest &request) {
        zolm::updateserver::HttpAnswer answer;
        answer.body.front = "quick";
        if (request.target == "/slow")
            answer.later = [&] {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return released; });
                zolm::updateserver::HttpAnswer late;
                late.body.front = "late";
                return late;
            };
        return answer;
    });
    std::thread running([&] { server.Run(); });
    // All three connections are opened before any request, so each is already accepted.
    RawClient first(server.Port()), second(server.Port()), third(server.Port());
    first.Send("GET /slow HTTP/1.1\r\n\r\n");
    second.Send("GET /slow HTTP/1.1\r\n\r\n");
    // Polls every 10 ms for up to 5 s until the metrics show two waiting requests, so the third is
    // known to find the queue full.
    for (int i = 0; i < 500 && server.Metrics().find("\nzolm_update_side_lane_waiting 2\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto refused = third.Exchange("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.headers.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.headers;
    // A new connection is served while two requests wait, which shows the waiting work holds no
    // network thread.
    RawClient quick(server.Port());
    EXPECT_EQ(quick.Exchange("GET /quick HTTP/1.1\r\n\r\n").body, "quick");
    {
        // released is set under the mutex before notify_all, so neither waiting step can miss the
        // change between testing its predicate and sleeping.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    EXPECT_EQ(first.Read().body, "late");
    EXPECT_EQ(second.Read().body, "late");
    // Only the third request was refused by the side lane cap.
    EXPECT_NE(server.Metrics().find("zolm_update_connections_refused_total{cap=\"side_lane\"} 1\n"), std::string::npos)
        << server.Metrics();
    // Stop makes Run return, so the thread can be joined.
    server.Stop();
    running.join();
}

// Directories of prepared states in the server's cache: one per generation still held.
std::vector<std::string> PreparedStates(const std::string &cache) {
    // The cache holds one folder per top entry, and inside each a folder per generation; this
    // returns the generation names, sorted.
    std::vector<std::string> names;
    for (const auto &top : std::filesystem::directory_iterator(cache))
        if (top.is_directory())
            for (const auto &state : std::filesystem::directory_iterator(top.path()))
                names.push_back(state.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes up to piece bytes every pauseMs until the server closes the connection (true) or limitMs passed.
bool ReadsSlowlyUntilClosed(RawClient &client, size_t piece, int pauseMs, int limitMs) {
    std::string buffer(piece, '\0');
    // With limitMs 20000 and a 500 ms pause there are 40 rounds; with a 2000 ms pause there are
    // 10.
    for (int waited = 0; waited < limitMs; waited += pauseMs) {
        for (size_t taken = 0; taken < piece;) {
            // MSG_DONTWAIT returns EAGAIN when nothing is queued. The buffer is reused, since only
            // the close matters, not the bytes.
            ssize_t n = recv(client.Fd(), buffer.data(), piece - taken, MSG_DONTWAIT);
            // A zero return (orderly close) or any error other than "would block" counts as
            // closed.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
            // Nothing queued now: this round ends, and the reader sleeps with its window full.
            if (n < 0) break;
            taken += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return false;
}

TEST_F(HardeningTest, ASlowReaderIsClosedAndItsPreparedStateFreed) {
    const struct {
        const char *name;
        size_t piece;
        int pauseMs;
        int receiveBuffer;  // small: the client sees the close soon, with little of the answer queued
        std::vector<std::string> options;
        bool byTheFloor;  // only the floor can close it: each piece goes within the time-out
    } cases[] = {
        {"1 MB every half second, below an 8 MB/s floor", 1 << 20, 500, 0, {"--min-rate", "8000000"}, true},
        {"2 KB every 2 s, below the default floor", 2048, 2000, 4096, {}, false},
    };
    for (const auto &c : cases) {
        // A 32 MB patch (32 << 20 bytes), so the answer cannot be read in full within the 20 s
        // limit at either rate.
        Write(versions_.File("00000002.xml"), BigPatch(32 << 20));
        Write(versions_.File("full.xml"), kFull);
        peers::TempDir cache;
        std::vector<std::string> args = {"--versions",  versions_.Path(), "--timeout",      "3",
                                         "--cache-dir", cache.Path(),     "--metrics-path", "/metrics"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ServerProcess server(args);
        ASSERT_GT(server.Port(), 0) << server.Errors();
        RawClient slow(server.Port(), c.receiveBuffer);
        slow.Send(Post(CallBody("Versions.GetPatch", "S", "00000002")));
        ASSERT_TRUE(slow.Began()) << c.name;
        // A new version comes while the slow reader holds the first state.
        Write(versions_.File("00000002.xml"), "<patch version=\"00000004\"><remove name=\"a\"/></patch>");
        std::filesystem::remove(versions_.File("full.xml"));
        std::vector<std::string> states;
        // Waits up to 5 s, in 100 ms steps, for both generations to be on disk.
        for (int i = 0; i < 50 && states != std::vector<std::string>{"1", "2"}; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            states = PreparedStates(cache.Path());
        }
        EXPECT_EQ(states, (std::vector<std::string>{"1", "2"})) << c.name;
        EXPECT_TRUE(ReadsSlowlyUntilClosed(slow, c.piece, c.pauseMs, 20000)) << c.name;
        // Gives the server 200 ms to drop the closed connection's state.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Only the newer generation is still held once the slow reader is gone.
        EXPECT_EQ(PreparedStates(cache.Path()), std::vector<std::string>{"2"}) << c.name;
        if (c.byTheFloor) {
            RawClient client(server.Port());
            auto metrics = client.Exchange("GET /metrics HTTP/1.1\r\n\r\n");
            EXPECT_NE(metrics.body.find("\nzolm_update_slow_clients_closed_total 1\n"), std::string::npos)
                << metrics.body;
        }
    }
}

TEST_F(HardeningTest, ConnectionsPastTheCapsGet503AndRetryAfter) {
    const struct { const char *option; } caps[] = {{"--max-connections"}, {"--max-per-address"}};
    for (const auto &cap : caps) {
        ServerProcess server({"--versions", versions_.Path(), cap.option, "3"});
        ASSERT_GT(server.Port(), 0) << server.Errors();
        std::vector<std::unique_ptr<RawClient>> held;
        // Each held connection finishes an exchange, so the server has counted it before the
        // fourth one comes.
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<RawClient>(server.Port()));
            ASSERT_EQ(held.back()->Exchange("GET /probe HTTP/1.1\r\n\r\n").status, 200) << cap.option;
        }
        RawClient over(server.Port());
        auto refused = over.Exchange("GET /probe HTTP/1.1\r\n\r\n");
        EXPECT_EQ(refused.status, 503) << cap.option;
        EXPECT_NE(refused.headers.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.headers;
        // After the 503 the server closes the connection itself, within 5 s.
        EXPECT_TRUE(over.ClosedWithin(5000));
        // One goes, and the next is served.
        held.pop_back();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RawClient next(server.Port());
        EXPECT_EQ(next.Exchange("GET /probe HTTP/1.1\r\n\r\n").status, 200) << cap.option;
    }
}

// A TLS handshake from a client limited to these versions and TLS 1.2 ciphers; true when it succeeds.
bool Handshake(int port, int minVersion, int maxVersion, const char *ciphers) {
    // The context and the SSL object are freed by unique_ptr on every return path.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), minVersion);
    SSL_CTX_set_max_proto_version(context.get(), maxVersion);
    // In OpenSSL the cipher list governs TLS 1.2 and older only; nullptr keeps the defaults. A
    // list the client library refuses also yields false.
    if (ciphers != nullptr && SSL_CTX_set_cipher_list(context.get(), ciphers) != 1) return false;
    RawClient tcp(port);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), tcp.Fd());
    // The server's certificate is not verified; the test asks only whether the server accepts the
    // version and suite.
    return SSL_connect(ssl.get()) == 1;
}

TEST_F(HardeningTest, TlsTakesOnlyModernVersionsAndForwardSecretAeadSuites) {
    peers::TempDir keys;
    const std::string key = keys.File("key.pem"), cert = keys.File("cert.pem");
    // A self-signed key and certificate for localhost, valid for one day, made with the openssl
    // command line.
    std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                          " -out " + cert + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ServerProcess server({"--versions", versions_.Path(), "--cert", cert, "--key", key});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const struct {
        const char *name;
        int low, high;
        const char *ciphers;
        bool accepted;
    } cases[] = {
        {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.2 AES128-SHA", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:@SECLEVEL=0", false},
        {"TLS 1.2 RSA key exchange with GCM", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256", false},
        {"TLS 1.2 ECDHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:@SECLEVEL=0", false},
        {"TLS 1.2 ECDHE with GCM", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"TLS 1.2 ECDHE with ChaCha20", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
    };
    // Every case uses a new connection, made inside Handshake.
    for (const auto &c : cases) EXPECT_EQ(Handshake(server.Port(), c.low, c.high, c.ciphers), c.accepted) << c.name;
}

TEST_F(HardeningTest, RequestLinesCannotForgeLogLines) {
    peers::TempDir logs;
    ServerProcess server({"--versions", versions_.Path(), "--log", logs.File("access.log")});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    // The character reference &#10; puts a newline into the product name after XML decoding.
    std::string inner =
        "<request type='Versions.GetPatchInfo' id='I'><product>Zolm&#10;GET /forged HTTP/1.1"
        "</product><version>00000003</version></request>";
    RawClient client(server.Port());
    EXPECT_EQ(client.Exchange(Post(Envelope("Versions.GetPatchInfo", inner))).status, 200);
    // A raw request target holding %0a, a quote and the byte 0xff; it names no path the server
    // serves.
    EXPECT_EQ(client.Exchange("GET /a%0a\"\xff HTTP/1.1\r\n\r\n").status, 404);
    // Terminate ends the server and returns its exit status; after it both logs are complete.
    EXPECT_EQ(server.Terminate(), 0);
    // In both stdout and the access log, no line may begin with the injected request, and every
    // byte must be printable ASCII.
    for (const std::string &log : {server.Output(), ReadText(logs.File("access.log"))}) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_EQ(line.rfind("GET /forged", 0), std::string::npos) << log;
            EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; }))
                << line;
        }
    }
    // The newline shows as \x0a, so the forged request stays inside the call's own line.
    EXPECT_NE(server.Output().find("Versions.GetPatchInfo(Zolm\\x0aGET /forged HTTP/1.1, 00000003)"), std::string::npos)
        << server.Output();
}

}  // namespace
