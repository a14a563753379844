// zolm-update-server as the starter sees it: the starter's own XML-RPC client and transport against
// the running program, over HTTP and HTTPS, with a folder of patches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "server_test_support.h"

using namespace zolm::starter;
using namespace zolm::updateserver::testing;

namespace {

// Each test starts from a folder with 00000002.xml, a patch to 00000003 that removes old.txt, and
// full.xml, which adds a.txt. The starter's transport is started for direct connections before
// each test and stopped after it.
class UpdateServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Write(versions_.File("00000002.xml"), kPatch);
        Write(versions_.File("full.xml"), kFull);
        HttpsStart("INTERNET_OPEN_TYPE_DIRECT", "", "");
    }
    void TearDown() override { HttpsStop(); }
    // The host is given as "localhost", so the name is resolved by the starter's transport. The
    // caller picks the scheme: "https" in ServesHttps.
    std::string Url(const ServerProcess &server, const char *scheme = "http") {
        return std::string(scheme) + "://localhost:" + std::to_string(server.Port()) + "/RPC2";
    }
    // The inner answer as "local names: texts" of /response's children, or the error's text.
    static std::string Call(const std::string &url, const char *method, const std::string &product,
                            const std::string &version) {
        // A patch that removes old.txt reads as "patch: @version=00000003 remove;": attributes
        // first, then the names of child elements, and a text only when there are no child
        // elements. The TXmlRpcError handler is tried first, so its prefix sets these errors apart
        // from other failures, which come back as their bare message.
        try {
            XmlDocument answer = XmlRpcCall(url, method, kTemplate, 10000, {product, version});
            std::string text;
            for (const XmlNode &child : answer.SelectNodes("/response/*")) {
                text += child.LocalName() + ":";
                for (const XmlNode &attribute : child.SelectNodes("@*"))
                    text += " @" + attribute.LocalName() + "=" + attribute.Text();
                for (const XmlNode &element : child.SelectNodes("*")) text += " " + element.LocalName();
                if (child.SelectNodes("*").empty()) text += " " + child.Text();
                text += ";";
            }
            return text;
        } catch (const TXmlRpcError &e) {
            return std::string("TXmlRpcError: ") + e.what();
        } catch (const std::exception &e) {
            return e.what();
        }
    }

    peers::TempDir versions_;
};

// The target version 00000003 still gets patch info, while unknown versions and a path-like one
// such as "../etc" fall back to the full patch. The server was started with --product Zolm, so the
// product "Other" is refused as unknown.
TEST_F(UpdateServerTest, AnswersBothMethodsFromTheFolder) {
    ServerProcess server({"--versions", versions_.Path(), "--product", "Zolm"});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    struct {
        const char *method, *product, *version, *expected;
    } cases[] = {
        {"Versions.GetPatchInfo", "Zolm", "00000002", "patch: size;"},
        {"Versions.GetPatchInfo", "Zolm", "00000003", "patch: size;"},
        {"Versions.GetPatchInfo", "Zolm", "00000001", "full: size;"},
        {"Versions.GetPatchInfo", "Zolm", "../etc", "full: size;"},
        {"Versions.GetPatch", "Zolm", "00000002", "patch: @version=00000003 remove;"},
        {"Versions.GetPatch", "Zolm", "00000000", "patch: @version=00000003 add;"},
        {"Versions.GetPatch", "Zolm", "00000001", "TXmlRpcError: no patch from version 00000001"},
        {"Versions.GetPatchInfo", "Other", "00000002", "TXmlRpcError: unknown product: Other"},
        {"Versions.GetZolmConfig", "Zolm", "00000002", "TXmlRpcError: unknown method: Versions.GetZolmConfig"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Call(Url(server), c.method, c.product, c.version), c.expected) << c.method << " " << c.version;
}

// Sizes count the file's bytes, so the patch size equals kPatch.size(). Asking from 00000003, the
// version every patch already leads to, gives a size of 0.
TEST_F(UpdateServerTest, SizesAreTheAnswersBytes) {
    ServerProcess server({"--versions", versions_.Path()});
    auto size = [&](const std::string &version, const char *xpath) {
        XmlDocument answer = XmlRpcCall(Url(server), "Versions.GetPatchInfo", kTemplate, 10000, {"Zolm", version});
        auto node = answer.SelectSingleNode(xpath);
        return node ? node->Text() : "(none)";
    };
    EXPECT_EQ(size("00000002", "/response/patch/size"), std::to_string(kPatch.size()));
    EXPECT_EQ(size("00000001", "/response/full/size"), std::to_string(kFull.size()));
    EXPECT_EQ(size("00000003", "/response/patch/size"), "0");
}

// --announce-size only changes the size reported by GetPatchInfo; GetPatch still sends the real
// patch. A negative size is refused with exit code 2, the code used for bad options.
TEST_F(UpdateServerTest, CanAnnounceAnotherSizeThanItSends) {
    // A lying server, for trying the starter's bound on answers.
    ServerProcess server({"--versions", versions_.Path(), "--announce-size", "100"});
    XmlDocument answer = XmlRpcCall(Url(server), "Versions.GetPatchInfo", kTemplate, 10000, {"Zolm", "00000002"});
    EXPECT_EQ(answer.SelectSingleNode("/response/patch/size")->Text(), "100");
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
    ServerProcess refused({"--versions", versions_.Path(), "--announce-size", "-1"});
    EXPECT_EQ(refused.Exit(), 2);
}

// Each case adds one bad option after a valid --versions, so that option alone is at fault. The
// test expects exit code 2 and stderr holding exactly the message plus the hint to use --help.
TEST_F(UpdateServerTest, RefusesBadOptions) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--threads", "0"}, "invalid number of threads: 0"},
        {{"--threads", "many"}, "invalid number of threads: many"},
        {{"--timeout", "0"}, "invalid time-out: 0"},
        {{"--timeout", "1.5"}, "invalid time-out: 1.5"},
        {{"--address", "localhost"}, "not an IP address: localhost"},
        {{"--log"}, "option --log needs a value"},
        {{"--body-limit", "100"}, "invalid body limit: 100"},
        {{"--min-rate", "-1"}, "invalid rate: -1"},
        {{"--max-connections", "0"}, "invalid number of connections: 0"},
        {{"--metrics-path", "metrics"}, "not a path: metrics"},
    };
    // A new ServerProcess is started for every case; each one exits at once, so no port is waited
    // on.
    for (const auto &c : cases) {
        std::vector<std::string> args = {"--versions", versions_.Path()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServerProcess refused(args);
        EXPECT_EQ(refused.Exit(), 2) << c.message;
        EXPECT_EQ(refused.Errors(), "zolm-update-server: " + c.message + "\nTry 'zolm-update-server --help'.\n");
    }
}

// Besides the probe body, the response must carry a Date header. Other paths get 404, and a POST
// of the 4 bytes "<x/>" still gets an XML-RPC fault.
TEST_F(UpdateServerTest, ServesTheProbeWithADate) {
    ServerProcess server({"--versions", versions_.Path(), "--probe-path", "/ping", "--probe-body", "pong"});
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    HttpsResponse probe = HttpsRequest("GET", base + "/ping", "", nullptr, 0, 10000);
    EXPECT_EQ(probe.status, 200);
    EXPECT_EQ(probe.body.Text(), "pong");
    EXPECT_NE(probe.headers.find("Date: "), std::string::npos) << probe.headers;
    EXPECT_EQ(HttpsRequest("GET", base + "/other", "", nullptr, 0, 10000).status, 404);
    // A malformed call gets an XML-RPC fault, and the server goes on.
    EXPECT_NE(HttpsRequest("POST", base + "/RPC2", "", "<x/>", 4, 10000).body.Text().find("<fault>"),
              std::string::npos);
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
}

// The test CA is trusted through SSL_CERT_FILE, and the server is given the certificate and key
// from the same PKI.
TEST_F(UpdateServerTest, ServesHttps) {
    peers::TestPki pki;
    peers::ScopedEnv trust("SSL_CERT_FILE", pki.CaFile().c_str());
    HttpsStop();  // the transport reads the trusted roots when it starts
    HttpsStart("INTERNET_OPEN_TYPE_DIRECT", "", "");
    Write(versions_.File("00000001.xml"), BigPatch(3 << 20));  // sent in many pieces
    ServerProcess server({"--versions", versions_.Path(), "--cert", pki.CertFile(), "--key", pki.KeyFile()});
    EXPECT_EQ(Call(Url(server, "https"), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
    EXPECT_EQ(Call(Url(server, "https"), "Versions.GetPatch", "Zolm", "00000001"), "patch: @version=00000003 add;");
}

// An empty folder and a missing subfolder each exit with code 1 and exactly one line on stderr.
// The mixed folder holds 1.xml, which leads to version 2, and full.xml, which leads to 3, and is
// refused with a message containing " makes version ".
TEST_F(UpdateServerTest, RefusesFoldersItCannotServe) {
    peers::TempDir empty, mixed;
    Write(mixed.File("1.xml"), "<patch version=\"2\"/>");
    Write(mixed.File("full.xml"), "<patch version=\"3\"/>");
    struct {
        std::string folder, message;
    } cases[] = {
        {empty.Path(), "zolm-update-server: " + empty.Path() + " holds no patch (<version>.xml or full.xml)\n"},
        {mixed.Path() + "/none", "zolm-update-server: " + mixed.Path() + "/none is not a folder\n"},
    };
    for (const auto &c : cases) {
        ServerProcess server({"--versions", c.folder});
        EXPECT_EQ(server.Exit(), 1);
        EXPECT_EQ(server.Errors(), c.message);
    }
    ServerProcess server({"--versions", mixed.Path()});
    EXPECT_EQ(server.Exit(), 1);
    EXPECT_NE(server.Errors().find(" makes version "), std::string::npos) << server.Errors();
    // Files that could not stand inside an answer: another encoding, a document type, no patch.
    const struct {
        std::string text, message;
    } files[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><patch version=\"2\"/>", "/full.xml is not in UTF-8"},
        {"<!DOCTYPE patch [<!ELEMENT patch ANY>]><patch version=\"2\"/>",
         "/full.xml: a document type declaration is not allowed"},
        {"<patch version=\"2\">", "/full.xml: "},
        {"<other version=\"2\"/>", "/full.xml is not a patch element with a version"},
    };
    // Each bad file is the only full.xml in its own folder. Only the folder path plus the start of
    // the message is searched for, since an unclosed element gets a parser message after
    // "/full.xml: ".
    for (const auto &f : files) {
        peers::TempDir folder;
        Write(folder.File("full.xml"), f.text);
        ServerProcess refused({"--versions", folder.Path()});
        EXPECT_EQ(refused.Exit(), 1) << f.text;
        EXPECT_NE(refused.Errors().find(folder.Path() + f.message), std::string::npos) << refused.Errors();
    }
}

// Request ids of every length modulo three, and ids that need escaping, spliced into prepared answers,
// read by the starter's own client exactly as the same inner document made in one piece.
TEST_F(UpdateServerTest, SplicedAnswersReadAsWholeOnes) {
    // An XML declaration is put in front of the patch file, so the spliced answer must embed the
    // file without breaking the surrounding response. The reported size counts these extra bytes
    // too, which is why patchSize is read from the file's size on disk.
    Write(versions_.File("00000002.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + kPatch);
    peers::TempDir cache;
    // The store is used in-process, without a server. Respond returns an Answer, and WholeBody
    // joins its front with the prepared file.
    zolm::updateserver::VersionStore store(versions_.Path(), cache.Path());
    // A GUID like the starter's; ids of one, two and three characters, so the spliced Base64 meets
    // every length modulo three; an empty id; one that needs XML escaping; and a long one.
    const std::string ids[] = {
        "8A1B2C3D-0000-1111-2222-333344445555", "A", "AB", "ABC", "", "x\"<&>'y", std::string(100, 'Z')};
    const struct {
        const char *method, *version, *content;
    } calls[] = {
        {"Versions.GetPatch", "00000002", "<patch version=\"00000003\">\n  <remove name=\"old.txt\"/>\n</patch>\n"},
        {"Versions.GetPatch", "00000000",
         "<patch version=\"00000003\">\n  <add name=\"a.txt\" hash-after=\"X\">QQ==</add>\n</patch>\n"},
        {"Versions.GetPatchInfo", "00000002", nullptr},
        {"Versions.GetPatchInfo", "00000003", "<patch><size>0</size></patch>"},
        {"Versions.GetPatch", "00000009", "<errors><error>no patch from version 00000009</error></errors>"},
    };
    const std::string patchSize = std::to_string(std::filesystem::file_size(versions_.File("00000002.xml")));
    for (const auto &c : calls) {
        for (const std::string &id : ids) {
            std::string body = WholeBody(store.Respond(CallBody(c.method, id, c.version)));
            std::string content = c.content ? c.content : "<patch><size>" + patchSize + "</size></patch>";
            // The reference is the same inner document Base64-encoded in one piece, with id="7".
            // WithoutAnswerNumber masks that attribute on both sides.
            std::string whole =
                "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>" +
                Base64Encode("<?xml version=\"1.0\" encoding=\"utf-8\"?><response type=\"" + std::string(c.method) +
                             "\" request-id=\"" + XmlEscape(id) + "\" id=\"7\">" + content + "</response>") +
                "</string></value></param></params></methodResponse>";
            // The answer number differs; everything else is the same.
            EXPECT_EQ(WithoutAnswerNumber(AsStarterReadsIt(body, c.method, id)),
                      WithoutAnswerNumber(AsStarterReadsIt(whole, c.method, id)))
                << c.method << " " << c.version << " id " << id;
        }
    }
}

// The starter's own layout is read without the parser; every other layout of the same call, and the
// starter's layout with texts the quick way does not take, get the same answer from the parser.
TEST_F(UpdateServerTest, CallsAreAnsweredTheSameWhateverTheirLayout) {
    // This store is limited to product "Zolm", so a product the parser reads differently would
    // show up as an unknown product.
    peers::TempDir cache;
    zolm::updateserver::VersionStore store(versions_.Path(), cache.Path(), "Zolm");
    const std::string id = "8A1B2C3D-0000-1111-2222-333344445555";
    // The envelope puts newlines and indentation around the Base64 text, unlike the layout
    // CallBody builds.
    auto envelope = [](const std::string &method, const std::string &inner) {
        return "<?xml version=\"1.0\"?>\n<methodCall>\n  <methodName>" + method +
               "</methodName>\n  <params><param><value><string>\n" + Base64Encode(inner) +
               "\n</string></value></param></params>\n</methodCall>\n";
    };
    for (const char *method : {"Versions.GetPatch", "Versions.GetPatchInfo"}) {
        for (const char *version : {"00000002", "00000000", "00000003", "9"}) {
            auto read = [&](const std::string &body) {
                return WithoutAnswerNumber(AsStarterReadsIt(WholeBody(store.Respond(body)), method, id));
            };
            // The expected text comes from the starter's own layout, and must be an answer rather
            // than an XML-RPC error. The version "9" case is included as well.
            const std::string expected = read(CallBody(method, id, version));
            EXPECT_EQ(expected.find("error: XMLRPC"), std::string::npos) << expected;
            // The first layout uses single quotes, swapped attribute order and a character
            // reference in the product name. The second adds an XML declaration, double quotes and
            // whitespace between elements. Both must read the same as the expected text.
            const std::string inners[] = {
                "<request id='" + id + "' type='" + method + "'><product>Zol&#109;</product><version>" + version +
                    "</version></request>",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<request type=\"" + std::string(method) + "\" id=\"" + id +
                    "\">\n  <product>Zolm</product>\n  <version>" + version + "</version>\n</request>\n",
            };
            for (const std::string &inner : inners)
                EXPECT_EQ(read(envelope(method, inner)), expected) << method << " " << version << "\n" << inner;
        }
    }
    // Texts outside the quick way's letters are answered by the parser, escaped where they echo.
    std::string odd = AsStarterReadsIt(store.Respond(CallBody("Versions.GetPatchInfo", "a b<", "00000002")).front,
                                       "Versions.GetPatchInfo", "a b<");
    // 58 characters cover "response " (9), "@type=" (6), "Versions.GetPatchInfo" (21), "
    // @request-id=" (13), "a b<" (4) and " @id=" (5). The id reads back unescaped, showing it was
    // escaped on the way out.
    EXPECT_EQ(odd.substr(0, 58), "response @type=Versions.GetPatchInfo @request-id=a b< @id=") << odd;
    EXPECT_NE(odd.find(";patch;size[" + std::to_string(kPatch.size()) + "];"), std::string::npos) << odd;
}

// 50 clients share 4 worker threads. Each client keeps its own connection for 10 calls,
// alternating the two methods, and uses a fresh request id each time, so an answer sent to the
// wrong client would show as a foreign id.
TEST_F(UpdateServerTest, ManyConcurrentClientsGetTheirOwnAnswers) {
    ServerProcess server({"--versions", versions_.Path(), "--threads", "4"});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    constexpr int kClients = 50, kCalls = 10;
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n) {
        clients.emplace_back([&, n] {
            RawClient client(server.Port());  // one kept connection per client
            // The first failure stops that client's loop, so failures[n] holds the first bad
            // reply, not the last.
            for (int i = 0; i < kCalls && failures[n].empty(); ++i) {
                std::string id = NewRequestId();
                const char *method = i % 2 ? "Versions.GetPatch" : "Versions.GetPatchInfo";
                auto reply = client.Exchange(Post(CallBody(method, id, "00000002")));
                std::string read = AsStarterReadsIt(reply.body, method, id);
                if (reply.status != 200 || read.rfind("response @type=", 0) != 0 ||
                    read.find("@request-id=" + id) == std::string::npos)
                    failures[n] = std::to_string(reply.status) + " " + read;
            }
        });
    }
    for (auto &client : clients) client.join();
    for (int n = 0; n < kClients; ++n) EXPECT_EQ(failures[n], "") << "client " << n;
}

// With an 8 MiB patch, a single worker thread and a 2 s time-out, one stalled client would block
// everyone if it held the thread.
TEST_F(UpdateServerTest, SlowAndSilentClientsDoNotHoldOthers) {
    Write(versions_.File("00000002.xml"), BigPatch(8 << 20));
    ServerProcess server({"--versions", versions_.Path(), "--threads", "1", "--timeout", "2"});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    // One client asks for a large answer and takes nothing; another sends half a header and stops.
    RawClient slow(server.Port(), 4096), silent(server.Port());
    // The small receive buffer of the slow client fills soon after the first bytes, since it never
    // reads again. The silent client stops in the middle of a header field.
    slow.Send(Post(CallBody("Versions.GetPatch", "S", "00000002")));
    silent.Send("POST /RPC2 HTTP/1.1\r\nHost:");
    ASSERT_TRUE(slow.Began());
    // Everyone else is served meanwhile, on the one worker thread.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(Call(Url(server), "Versions.GetPatchInfo", "Zolm", "00000003"), "patch: size;") << i;
    // Both are dropped once they have kept their time-out.
    EXPECT_TRUE(silent.ClosedWithin(10000));
    // After the slow client is dropped, a full-patch download from 00000000 still works.
    EXPECT_TRUE(slow.ClosedWithin(10000));
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000000"), "patch: @version=00000003 add;");
}

// Each case uses a new connection, because the server may close one after refusing a request. "not
// XML-RPC" expects 200, as an XML-RPC fault is sent as a normal answer.
TEST_F(UpdateServerTest, RefusesMalformedAndOversizedRequestsAndGoesOn) {
    ServerProcess server({"--versions", versions_.Path()});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const struct {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage", "HELLO\r\n\r\n", 400},
        {"bad version", "GET /probe HTTP/9.x\r\n\r\n", 400},
        {"bad length", "POST /RPC2 HTTP/1.1\r\nContent-Length: x1\r\n\r\n", 400},
        {"two lengths", "POST /RPC2 HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"huge header", "GET /probe HTTP/1.1\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"huge body", "POST /RPC2 HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
        {"body past the limit", "POST /RPC2 HTTP/1.1\r\nContent-Length: 8193\r\n\r\n", 413},
        {"unknown transfer coding", "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n<x/>", 501},
        {"coding before chunked", "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"two coding fields",
         "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n0\r\n\r\n", 400},
        {"huge body, chunked",
         "POST /RPC2 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + std::string(100, 'a'), 413},
        {"unknown path", "GET /etc/passwd HTTP/1.1\r\n\r\n", 404},
        {"not XML-RPC", Post("<x/>"), 200},
    };
    // In the chunked case the chunk size line is hexadecimal and announces far more than the 100
    // bytes sent, so the refusal follows from the announced size.
    for (const auto &c : cases) {
        RawClient client(server.Port());
        auto reply = client.Exchange(c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.headers;
    }
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
    // A client that waits for the go-ahead before its body.
    RawClient client(server.Port());
    std::string body = CallBody("Versions.GetPatchInfo", "E", "00000003");
    // The client sends headers only. The server must first send an interim 100 answer, which Read
    // sees as a reply with no Content-Length and so an empty body; only then is the body sent, and
    // the second Read gets the real answer.
    client.Send("POST /RPC2 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    EXPECT_EQ(client.Read().status, 100);
    client.Send(body);
    auto reply = client.Read();
    EXPECT_EQ(AsStarterReadsIt(reply.body, "Versions.GetPatchInfo", "E").substr(0, 15), "response @type=");
}

// The cache folder holds exactly one private folder (mode 0700) while the server runs. After
// SIGTERM, an idle kept connection is closed at once, the download in progress is finished even
// though it is read slowly, and the exit code is 0 with the cache folder left empty.
TEST_F(UpdateServerTest, StopsGracefullyOnSigterm) {
    Write(versions_.File("00000002.xml"), BigPatch(4 << 20));
    peers::TempDir cache;
    ServerProcess server({"--versions", versions_.Path(), "--cache-dir", cache.Path()});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    // The prepared answers are in a private folder while the server runs, and go with it.
    std::vector<std::string> folders;
    for (const auto &item : std::filesystem::directory_iterator(cache.Path())) folders.push_back(item.path());
    ASSERT_EQ(folders.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(folders[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    RawClient downloading(server.Port()), idle(server.Port());
    downloading.Send(Post(CallBody("Versions.GetPatch", "D", "00000002")));
    ASSERT_TRUE(downloading.Began());
    ASSERT_EQ(idle.Exchange("GET /probe HTTP/1.1\r\n\r\n").status, 200);
    server.Signal(SIGTERM);
    EXPECT_TRUE(idle.ClosedWithin(5000));  // a kept connection without a request ends at once
    // The download goes on to its end, though read slowly.
    auto reply = downloading.Read(20, 256 * 1024);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(AsStarterReadsIt(reply.body, "Versions.GetPatch", "D").substr(0, 40),
              "response @type=Versions.GetPatch @reques");
    EXPECT_NE(AsStarterReadsIt(reply.body, "Versions.GetPatch", "D").find("add @name=big.bin"), std::string::npos);
    RawClient late(server.Port());
    // After SIGTERM a new client may fail to connect or may connect without getting a 200; only a
    // served probe would fail this check.
    EXPECT_FALSE(late.Connected() && late.Exchange("GET /probe HTTP/1.1\r\n\r\n").status == 200);
    EXPECT_EQ(server.Wait(), 0) << server.Errors();
    EXPECT_TRUE(std::filesystem::is_empty(cache.Path()));
}

// The stalled download with its small receive buffer keeps the graceful stop from finishing. The
// 200 ms pause gives the first SIGTERM time to be handled before Terminate sends a second one.
// ServerProcess reports a death by signal as 128 plus the signal number, so the expected value
// shows the second signal ended the process.
TEST_F(UpdateServerTest, ASecondSignalEndsItAtOnce) {
    Write(versions_.File("00000002.xml"), BigPatch(4 << 20));
    ServerProcess server({"--versions", versions_.Path()});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    RawClient stalled(server.Port(), 4096);
    stalled.Send(Post(CallBody("Versions.GetPatch", "D", "00000002")));
    ASSERT_TRUE(stalled.Began());
    server.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(server.Terminate(), 128 + SIGTERM);
}

// Three answers: the 2-byte probe body, a 404 with a 10-byte body for a path holding a quote, and
// an RPC answer of any size. In the log the quote is written as \". The log is read only after the
// server has exited with code 0.
TEST_F(UpdateServerTest, LogsRequestsInCommonLogFormat) {
    peers::TempDir logs;
    ServerProcess server({"--versions", versions_.Path(), "--log", logs.File("access.log")});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    RawClient client(server.Port());
    EXPECT_EQ(client.Exchange("GET /probe HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(client.Exchange("GET /x\"y HTTP/1.1\r\n\r\n").status, 404);
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
    EXPECT_EQ(server.Terminate(), 0);
    std::ifstream in(logs.File("access.log"));
    std::string line;
    const std::string date = R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\])";
    const std::regex expected[] = {
        std::regex("127\\.0\\.0\\.1 - - " + date + R"( "GET /probe HTTP/1\.1" 200 2)"),
        std::regex("127\\.0\\.0\\.1 - - " + date + R"( "GET /x\\"y HTTP/1\.1" 404 10)"),
        std::regex("127\\.0\\.0\\.1 - - " + date + R"( "POST /RPC2 HTTP/1\.1" 200 \d+)"),
    };
    // One line per answer, written once it is sent: in the order the answers ended.
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(expected));
    // Answers are logged in the order they finished, which may not be the order they were sent, so
    // each pattern must match exactly one line rather than a line in a fixed place.
    for (const auto &pattern : expected)
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string &l) { return std::regex_match(l, pattern); }),
                  1);
}

TEST_F(UpdateServerTest, OffersANewVersionOnceTheFolderChanges) {
    ServerProcess server({"--versions", versions_.Path()});
    ASSERT_GT(server.Port(), 0) << server.Errors();
    // A half-written folder keeps the last good one in service...
    Write(versions_.File("00000003.xml"), "<patch version=\"00000004\">");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Call(Url(server), "Versions.GetPatch", "Zolm", "00000002"), "patch: @version=00000003 remove;");
    // ... and the whole one is served within seconds.
    Write(versions_.File("00000003.xml"), "<patch version=\"00000004\"><remove name=\"b\"/></patch>");
    // 00000002.xml is rewritten to lead to 00000004 as well, and full.xml is removed, so every
    // patch has the same target. A folder with mixed targets is refused, as
    // RefusesFoldersItCannotServe shows.
    Write(versions_.File("00000002.xml"), "<patch version=\"00000004\"><remove name=\"a\"/></patch>");
    std::filesystem::remove(versions_.File("full.xml"));
    std::string got;
    // Polls for up to 100 rounds of 100 ms, about 10 s, until the patch from 00000003 to 00000004
    // is offered.
    for (int i = 0; i < 100 && got != "patch: @version=00000004 remove;"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = Call(Url(server), "Versions.GetPatch", "Zolm", "00000003");
    }
    EXPECT_EQ(got, "patch: @version=00000004 remove;");
    // The failed build from the half-written folder must have been reported on stderr along with
    // the version that stayed in service.
    EXPECT_NE(server.Errors().find("(still offering version 00000003)"), std::string::npos) << server.Errors();
}

}  // namespace
