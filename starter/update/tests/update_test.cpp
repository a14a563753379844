// CheckForUpdate against a local XML-RPC server whose answers each case scripts, with a scripted user
// and a recording installer: what is asked, what is shown, what is installed, what reaches the server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include "platform/named_objects.h"
#include "starter/net/xml_document.h"
#include "starter/tests/rpc_documents.h"
#include "starter/tests/test_support.h"
#include "starter/update/update_check.h"
#include "testing/net_peers.h"

using namespace zolm::starter;
namespace peers = zolm::https::testing;

namespace {

// The application title; it appears quoted in every expected dialog text below (kQuestion4K,
// kSuccess, kFailure).
const char kTitle[] = "Демо";
// The installed version: the version the server is asked about (kInfoCall, kPatchCall), and the
// left side of every expected install line, as in "00000002 -> 00000003".
const char kCurrent[] = "00000002";

// One request as the server read it: method, request id and the content's texts.
struct Sent {
    std::string method, id, product, version;
};

// Turns a request body back into its method, id, product and version; a body whose inner request
// does not parse gives an empty Sent, so the server finds no reply for it and answers 404.
Sent ReadSent(const std::string &envelope) {
    XmlDocument inner = zolm::starter::testing::InnerRequest(envelope);
    if (!inner) return {};
    return {inner.SelectSingleNode("/request/@type")->Text(), inner.SelectSingleNode("/request/@id")->Text(),
            inner.SelectSingleNode("/request/product")->Text(), inner.SelectSingleNode("/request/version")->Text()};
}

// A well-formed XML-RPC answer carrying an inner document with the given content, sent with the
// given status and header lines.
std::string Good(const Sent &sent, const std::string &content, int status = 200,
                 const std::string &headers = "Content-Type: text/xml\r\n") {
    // Echoes the request's method as the response type and its id as request-id, so the answer is
    // tied to the call it answers; the response's own id is fixed at "1".
    std::string inner = "<?xml version=\"1.0\" encoding=\"utf-8\"?><response type=\"" + sent.method +
                        "\" request-id=\"" + sent.id + "\" id=\"1\">" + content + "</response>";
    return peers::Response(status, headers, zolm::starter::testing::MethodResponse(inner));
}

// What the server does for one method: an inner content, or a raw HTTP status without a body; or,
// with headers, the content's answer with that status and those header lines.
struct Reply {
    // The inner content of the answer; left empty when only a bare status is sent.
    std::string content;
    int status = 200;
    // When set, the server sends the full good answer with this status and these header lines,
    // even when the status is an error one.
    std::optional<std::string> headers = {};
};
// A normal answer: the given content with status 200 and the default text/xml header.
Reply Content(std::string content) { return {std::move(content), 200}; }
// A bare HTTP status with no body; the server sends no XML-RPC answer at all.
Reply Status(int status) { return {"", status}; }

// A patch that offers version 00000003 with one "add" entry, so a successful install logs
// "install: 00000002 -> 00000003 add".
const std::string kPatch = "<patch version=\"00000003\"><add name=\"a.txt\" sha1=\"X\">QQ==</add></patch>";

// The scripted user: answers questions as told and writes down every dialog.
class ScriptedUser : public UpdateUser {
public:
    // The answer to every question; the default true makes the user accept.
    bool yes = true;
    // Shared with the install services in Run, so dialogs and install lines land in one list in
    // the order they happened.
    std::vector<std::string> log;
    bool AskConfirmation(const std::string &question) override {
        log.push_back("ask: " + question);
        return yes;
    }
    void ShowError(const std::string &message) override { log.push_back("error: " + message); }
    void ShowInformation(const std::string &caption, const std::string &message) override {
        log.push_back("info: " + caption + " | " + message);
    }
};

struct Installed {
    std::string current, next;
    bool full = false;
    std::vector<std::string> modes;
};

// The process id and a per-process counter make each product name different, so the named update
// marker built from it never collides between tests or between test processes run in parallel;
// Calls cuts the name to its first 14 characters, "ZolmUpdateTest", so expectations do not depend
// on the suffix.
std::string Product() {
    static std::atomic<int> counter{0};
    return "ZolmUpdateTest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

class UpdateTest : public ::testing::Test {
protected:
    // mkdir fails if the folder already exists, which stops the test early; setenv replaces the
    // variable for the whole process, so every named lock the checker takes goes under this test's
    // folder.
    void SetUp() override {
        // The update markers' lock files go to a runtime folder of the test's own, removed with it.
        const std::string runtime = dir_ / "runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        settings_["application.title"] = kTitle;
        // Points at the local test server's port, which is known only at run time;
        // BadUrlsAreSilent overwrites this setting.
        settings_["versions.url"] = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/RPC2";
        settings_["versions.product"] = Product();
        settings_["versions.current"] = kCurrent;
    }

    // Runs the check; the log holds the dialogs, then "install: current -> next full modes".
    std::vector<std::string> Run(bool internet = true) {
        // The services are built anew on each Run, and every lambda reads settings_ at call time,
        // so a setting changed between two Runs of one test takes effect.
        UpdateServices services;
        // A key that is not set reads as an empty string, so the checker sees the same value for
        // "missing" and "empty".
        services.readSetting = [this](std::string_view key) {
            auto found = settings_.find(std::string(key));
            return found != settings_.end() ? found->second : std::string();
        };
        // Gives dir_/VERSIONS/<version>/; LocalDescriptionPath turns this into
        // VERSIONS/<version>.xml, which is where the local-description tests write their file.
        services.versionDirectory = [this](std::string_view version) {
            return dir_ / ("VERSIONS/" + std::string(version) + "/");
        };
        // Installs a whole parsed document. It throws installError_ to simulate a failure, and
        // otherwise logs the same "install: current -> next [full] modes" line as Recording, so
        // expectations hold whichever install path the checker takes.
        services.install = [this](const std::string &c, const std::string &n, const PatchDocument &a, bool f) {
            if (installError_) throw std::runtime_error(installError_);
            std::string modes;
            for (const PatchEntry &entry : a.Entries()) modes += " " + entry.Mode();
            user_.log.push_back("install: " + c + " -> " + n + (f ? " full" : "") + modes);
        };
        // A downloaded answer's entries arrive one by one; the record is written once the answer was good.
        struct Recording : PatchInstall {
            UpdateTest &test;
            std::string line;
            Recording(UpdateTest &t, std::string l) : test(t), line(std::move(l)) {}
            void Add(std::shared_ptr<const AnswerEntry> entry) override {
                // Counts every entry handed over, so TheHeadIsCheckedBeforeAnyEntryIsRead can
                // prove that none was handed over before the head was refused.
                ++test.entriesHandedOver_;
                line += " " + entry->Mode();
            }
            void Check() override {}
            // The progress callback is ignored; only the outcome is recorded.
            void Finish(const std::function<void(uint64_t, uint64_t)> &) override {
                if (test.installError_) throw std::runtime_error(test.installError_);
                test.user_.log.push_back(line);
            }
        };
        services.beginInstall = [this](const std::string &c, const std::string &n, bool f) {
            // Counts started installs, whether or not they finish.
            ++installsBegun_;
            return std::make_unique<Recording>(*this, "install: " + c + " -> " + n + (f ? " full" : ""));
        };
        UpdateChecker checker(user_, std::move(services));
        // The log is not cleared here, so it gathers the dialogs of every Run in a test; tests
        // that need each Run's log on its own clear user_.log themselves.
        checker.CheckForUpdate(internet, "INTERNET_OPEN_TYPE_DIRECT", "", "");
        return user_.log;
    }
    // The requests the server received, as "method product version".
    std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        for (const auto &request : server_.Requests()) {
            Sent sent = ReadSent(request.body);
            // Only the first 14 characters of the product are kept, which drops the per-test
            // suffix that Product adds.
            calls.push_back(sent.method + " " + sent.product.substr(0, 14) + " " + sent.version);
        }
        return calls;
    }

    zolm::starter::testing::TempDir dir_;
    std::map<std::string, std::string> settings_;
    // Keyed by XML-RPC method name; a method with no entry makes the server answer 404.
    std::map<std::string, Reply> replies_;
    ScriptedUser user_;
    // nullptr means installs succeed; otherwise both install paths throw this text, which the
    // checker should show after kFailure.
    const char *installError_ = nullptr;
    // Neither counter is reset between Runs in one test, so a check after several Runs sees their
    // sum.
    int installsBegun_ = 0, entriesHandedOver_ = 0;
    // The order of the checks matters. Explicit headers come first, so an error status can still
    // carry a whole good body. Without headers, a status other than 200 gets a bare response with
    // no body. Anything else gets the good answer with status 200.
    peers::TestServer server_{nullptr, [this](const peers::ReceivedRequest &request) {
                                  Sent sent = ReadSent(request.body);
                                  auto reply = replies_.find(sent.method);
                                  if (reply == replies_.end()) return peers::Response(404, "", "");
                                  if (reply->second.headers)
                                      return Good(sent, reply->second.content, reply->second.status,
                                                  *reply->second.headers);
                                  if (reply->second.status != 200) return peers::Response(reply->second.status, "", "");
                                  return Good(sent, reply->second.content);
                              }};
};

// The K figure is the size divided by 1024, rounded down: 4096 gives 4K, and the cases below show
// 1023 giving 0K and 1048576 giving 1024K.
const std::string kQuestion4K =
    "ask: На сервере доступна новая версия приложения \"Демо\", скачать обновление (4K) и установить новую версию ?";
const std::string kSuccess =
    "info: Обновление версии приложения | Новая версия приложения \"Демо\" успешно установлена.";
// The failure prefix; every error case adds its reason right after the colon and space.
const std::string kFailure = "error: При обновлении приложения \"Демо\" произошла ошибка: ";

struct ServerCase {
    const char *name;
    std::string patchInfo;  // content of the GetPatchInfo answer; "500": that status
    std::string patch;      // content of the GetPatch answer; "500": that status
    // When true, the test sets versions.silent to "1".
    bool silent;
    bool yes;
    // The expected dialogs and install lines; a literal "URL" is replaced with the real server URL
    // before comparison.
    std::vector<std::string> log;
    // The expected requests in "method product version" form, as Calls produces them.
    std::vector<std::string> calls;
};

const std::string kInfoCall = "Versions.GetPatchInfo ZolmUpdateTest 00000002";
const std::string kPatchCall = "Versions.GetPatch ZolmUpdateTest 00000002";
// A <full> answer makes the checker ask GetPatch for version 00000000 rather than the current
// version, and the install is marked "full".
const std::string kFullCall = "Versions.GetPatch ZolmUpdateTest 00000000";

// When the info answer has a <full> size, the patch size is ignored: 1048576 bytes gives 1024K
// rather than the patch's 5 bytes, and <full/> with no size fails even though the patch has one.
// The silent limit is inclusive: 1073741824 bytes downloads, one byte more does not. Silent mode
// hides errors, questions and the success message. An offered version that is not newer still
// shows success, with nothing installed. A size of 0 ends the check quietly after one request.
const ServerCase kServerCases[] = {
    {"PatchAcceptedAndInstalled",
     "<patch><size>4096</size></patch>",
     kPatch,
     false,
     true,
     {kQuestion4K, "install: 00000002 -> 00000003 add", kSuccess},
     {kInfoCall, kPatchCall}},
    {"UserSaysNo", "<patch><size>4096</size></patch>", kPatch, false, false, {kQuestion4K}, {kInfoCall}},
    {"SizeZeroIsNothingToUpdate", "<patch><size>0</size></patch>", kPatch, false, true, {}, {kInfoCall}},
    {"Size1023IsZeroK",
     "<patch><size>1023</size></patch>",
     kPatch,
     false,
     false,
     {"ask: На сервере доступна новая версия приложения \"Демо\", скачать обновление (0K) и установить новую "
      "версию ?"},
     {kInfoCall}},
    {"FullAnswerAsksForAnEmptyBase",
     "<full><size>1048576</size></full><patch><size>5</size></patch>",
     kPatch,
     false,
     true,
     {"ask: На сервере доступна новая версия приложения \"Демо\", скачать обновление (1024K) и установить новую "
      "версию ?",
      "install: 00000002 -> 00000003 full add", kSuccess},
     {kInfoCall, kFullCall}},
    {"SilentInstallsWithoutAsking",
     "<patch><size>4096</size></patch>",
     kPatch,
     true,
     false,
     {"install: 00000002 -> 00000003 add"},
     {kInfoCall, kPatchCall}},
    // Nobody agrees to a silent update's size: above versions.silent_limit_mb (1 GiB by default) it is
    // not downloaded at all.
    {"SilentAboveTheSizeLimitIsNotDownloaded",
     "<patch><size>1073741825</size></patch>",
     kPatch,
     true,
     false,
     {},
     {kInfoCall}},
    {"SilentAtTheSizeLimitDownloads",
     "<patch><size>1073741824</size></patch>",
     kPatch,
     true,
     false,
     {"install: 00000002 -> 00000003 add"},
     {kInfoCall, kPatchCall}},
    {"ServerDownIsSilent", "500", kPatch, false, true, {}, {kInfoCall}},
    {"PatchInfoApplicationErrorIsShown",
     "<errors><error>нет такого продукта</error></errors>",
     kPatch,
     false,
     true,
     {kFailure + "нет такого продукта"},
     {kInfoCall}},
    {"PatchApplicationErrorIsShown",
     "<patch><size>4096</size></patch>",
     "<errors><error>нет патча</error></errors>",
     false,
     true,
     {kQuestion4K, kFailure + "нет патча"},
     {kInfoCall, kPatchCall}},
    {"PatchTransportErrorIsShown",
     "<patch><size>4096</size></patch>",
     "500",
     false,
     true,
     {kQuestion4K,
      kFailure + "XMLRPC вызов Versions.GetPatch --> URL завершился с ошибкой: HTTP запрос вернул код 500"},
     {kInfoCall, kPatchCall}},
    {"SilentErrorLeavesNoTrace",
     "<errors><error>нет такого продукта</error></errors>",
     kPatch,
     true,
     true,
     {},
     {kInfoCall}},
    {"SizeNotDecimal",
     "<patch><size>12a</size></patch>",
     kPatch,
     false,
     true,
     {kFailure + "invalid update size \"12a\" (?!)"},
     {kInfoCall}},
    {"SizeNegative",
     "<patch><size>-5</size></patch>",
     kPatch,
     false,
     true,
     {kFailure + "invalid update size \"-5\" (?!)"},
     {kInfoCall}},
    {"SizeMissing",
     "<patch/>",
     kPatch,
     false,
     true,
     {kFailure + "the update server's answer has no size (?!)"},
     {kInfoCall}},
    {"FullWithoutSizeIgnoresThePatchSize",
     "<full/><patch><size>5</size></patch>",
     kPatch,
     false,
     true,
     {kFailure + "the update server's answer has no size (?!)"},
     {kInfoCall}},
    {"OfferedVersionNotNewer",
     "<patch><size>4096</size></patch>",
     "<patch version=\"00000002\"/>",
     false,
     true,
     {kQuestion4K, kSuccess},
     {kInfoCall, kPatchCall}},
    {"OfferedVersionMissing",
     "<patch><size>4096</size></patch>",
     "<patch/>",
     false,
     true,
     {kQuestion4K, kFailure + "the patch answer has no version (?!)"},
     {kInfoCall, kPatchCall}},
};

class UpdateServerTest : public UpdateTest, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(UpdateServerTest, AsksShowsAndInstallsAsTheAnswersSay) {
    const ServerCase &c = GetParam();
    // The text "500" stands for a bare status-500 answer; any other text is sent as inner content.
    auto reply = [](const std::string &text) { return text == "500" ? Status(500) : Content(text); };
    replies_["Versions.GetPatchInfo"] = reply(c.patchInfo);
    replies_["Versions.GetPatch"] = reply(c.patch);
    // Only "1" turns on silent mode, as SilentOnlyForExactlyOne checks.
    if (c.silent) settings_["versions.silent"] = "1";
    user_.yes = c.yes;
    std::vector<std::string> expected = c.log;
    for (std::string &line : expected)
        if (size_t at = line.find("URL"); at != std::string::npos) line.replace(at, 3, settings_["versions.url"]);
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(Calls(), c.calls);
}

// Each instance is named after its case, so a failure report names the scenario.
INSTANTIATE_TEST_SUITE_P(Cases, UpdateServerTest, ::testing::ValuesIn(kServerCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdateTest, SilentOnlyForExactlyOne) {
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    // Only "1" makes the check silent; "yes" leaves it asking, so the refused question is the
    // whole log.
    settings_["versions.silent"] = "yes";
    user_.yes = false;
    EXPECT_EQ(Run(), std::vector<std::string>{kQuestion4K});
}

TEST_F(UpdateTest, WithoutInternetNothingIsAsked) {
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    // Without Internet the server check is skipped entirely: no dialog and no request.
    EXPECT_EQ(Run(false), std::vector<std::string>{});
    EXPECT_TRUE(Calls().empty());
}

TEST_F(UpdateTest, BadUrlsAreSilent) {
    // An empty URL, one without a scheme and one with an ftp scheme each end the check with no
    // dialog; no request reaches the server for any of them.
    for (const char *url : {"", "127.0.0.1/RPC2", "ftp://127.0.0.1/RPC2"}) {
        SCOPED_TRACE(url);
        settings_["versions.url"] = url;
        EXPECT_EQ(Run(), std::vector<std::string>{});
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(UpdateTest, AnotherStarterHoldingTheMarkerKeepsThisOneAway) {
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    // The marker name is built from the per-test product name, so only this test's checker sees
    // it; has_value means the test itself now holds the lock.
    auto marker =
        zolm::platform::TryLockNamed("Dovetane starter: " + settings_["versions.product"] + " update in progress");
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(Run(), std::vector<std::string>{});
    EXPECT_TRUE(Calls().empty());
    // Releases the marker so that the second Run can take it.
    marker.reset();
    // Released on every path: the next check runs.
    user_.yes = false;
    // The user refuses, so the log is just the question; since Calls counts requests from both
    // Runs, a total of 1 shows the first Run sent none.
    EXPECT_EQ(Run(), std::vector<std::string>{kQuestion4K});
    EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(UpdateTest, InstallFailureIsShown) {
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    replies_["Versions.GetPatch"] = Content(kPatch);
    // The thrown text appears unchanged after kFailure, and no install line or success message
    // follows.
    installError_ = "при обновлении файла \"a.txt\" произошла ошибка: boom";
    EXPECT_EQ(Run(), (std::vector<std::string>{kQuestion4K, kFailure + installError_}));
}

TEST_F(UpdateTest, AnAnswerFarLongerThanAnnouncedIsRefused) {
    // 100 bytes announced: at most 2 × 100 + 1 MiB may come besides the tags of the entries (63 bytes
    // here, 88 once base64-encoded); a 1.5 MB answer is not read.
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>100</size></patch>");
    replies_["Versions.GetPatch"] = Content("<patch version=\"00000003\"><add name=\"a\" hash=\"X\">" +
                                            std::string(1100000, 'Q') + "</add></patch>");
    settings_["versions.silent"] = "1";
    // In silent mode the oversized answer is dropped with nothing shown; the figures behind the
    // limit check: AnswerLimit(100) is 200 + 1048576 = 1048776, plus 88 bytes for the entry tags,
    // gives the 1048864 in the message.
    EXPECT_EQ(Run(), std::vector<std::string>{});  // silent: dropped, nothing installed
    settings_.erase("versions.silent");
    std::vector<std::string> log = Run();
    // The question and the failure; the size stated in the middle of the message is not checked,
    // only its start and end.
    ASSERT_EQ(log.size(), 2u);
    const std::string prefix = kFailure + "XMLRPC вызов Versions.GetPatch --> " + settings_["versions.url"] +
                               " завершился с ошибкой: ответ сервера длиной ";
    EXPECT_EQ(log[1].substr(0, prefix.size()), prefix);
    EXPECT_TRUE(log[1].ends_with(" байт больше допустимых 1048864 байт")) << log[1];
}

// An error status or a wrong Content-Type in front of a whole good answer: the answer is refused with
// the head's message before any of it is read, so no installation begins and no entry reaches one.
TEST_F(UpdateTest, TheHeadIsCheckedBeforeAnyEntryIsRead) {
    struct {
        int status;
        std::string headers, reason;
    } cases[] = {
        {500, "Content-Type: text/xml\r\n", "HTTP запрос вернул код 500"},
        {404, "Content-Type: text/xml\r\n", "HTTP запрос вернул код 404"},
        {200, "Content-Type: text/html\r\n", "HTTP запрос вернул ответ с Content-Type: text/html"},
        {200, "X-Other: text/xml\r\n", "HTTP запрос вернул ответ без Content-Type"},
    };
    std::string entries = "<patch version=\"00000003\">";
    // Two hundred entries, so any entry read before the head check would show up in
    // entriesHandedOver_.
    for (int i = 0; i < 200; ++i) entries += "<add name=\"f" + std::to_string(i) + "\" hash=\"X\">QQ==</add>";
    entries += "</patch>";
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        // A Reply with headers sends the whole good body behind this status and these header
        // lines.
        replies_["Versions.GetPatch"] = Reply{entries, c.status, c.headers};
        user_.log.clear();
        EXPECT_EQ(Run(), (std::vector<std::string>{kQuestion4K, kFailure + "XMLRPC вызов Versions.GetPatch --> " +
                                                                    settings_["versions.url"] +
                                                                    " завершился с ошибкой: " + c.reason}));
        // The counters build up over the four cases, so each must still be zero after all of them.
        EXPECT_EQ(installsBegun_, 0);
        EXPECT_EQ(entriesHandedOver_, 0);
    }
    // The same answer with the right head is installed.
    replies_["Versions.GetPatch"] = Content(entries);
    user_.log.clear();
    // The question, the install line and the success message.
    EXPECT_EQ(Run().size(), 3u);
    // All 200 entries were handed to the install in this final Run; the earlier cases added none.
    EXPECT_EQ(entriesHandedOver_, 200);
}

// The tags of many entries pay for themselves, but not for the data between them: 100,000 entries of
// 40 bytes of data each are 4 MB of data for 100 bytes announced.
TEST_F(UpdateTest, ManyEntriesCannotSmuggleDataPastTheLimit) {
    // The answer carries 100,000 × 40 = 4,000,000 bytes of data against AnswerLimit(100) =
    // 1048776; only the presence of the length error is checked.
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>100</size></patch>");
    std::string entries = "<patch version=\"00000003\">";
    for (int i = 0; i < 100000; ++i) entries += "<add name=\"a\" hash=\"X\">" + std::string(40, 'Q') + "</add>";
    replies_["Versions.GetPatch"] = Content(entries + "</patch>");
    std::vector<std::string> log = Run();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("завершился с ошибкой: ответ сервера длиной "), std::string::npos) << log[1];
}

// The defaults are 600000 ms of silence, 1024 bytes and 60000 ms for low speed; times are given in
// seconds and multiplied by 1000. A silence of 0 falls back to the default, but low-speed 0 is
// kept. Leading spaces, suffixes and signs fall back to defaults. 4294967 s becomes 4294967000 ms,
// which fits in uint32; 4294968 s would not, so it takes the default. Likewise 4294967295 bytes is
// kept and 4294967296 is not.
TEST(UpdateRules, DownloadLimitsFromTheSettings) {
    struct {
        std::map<std::string, std::string> keys;
        uint32_t silenceMs, lowSpeedBytes, lowSpeedMs;
    } cases[] = {
        {{}, 600000, 1024, 60000},
        {{{"versions.silence", "30"}, {"versions.low_speed_bytes", "4096"}, {"versions.low_speed_time", "10"}},
         30000,
         4096,
         10000},
        {{{"versions.low_speed_bytes", "0"}}, 600000, 0, 60000},
        {{{"versions.low_speed_time", "0"}}, 600000, 1024, 0},
        {{{"versions.silence", "0"}}, 600000, 1024, 60000},
        {{{"versions.silence", " 30"}, {"versions.low_speed_bytes", "1k"}, {"versions.low_speed_time", "-5"}},
         600000,
         1024,
         60000},
        {{{"versions.silence", "4294967"}, {"versions.low_speed_bytes", "4294967295"}}, 4294967000u, UINT32_MAX, 60000},
        {{{"versions.silence", "4294968"}, {"versions.low_speed_bytes", "4294967296"}}, 600000, 1024, 60000},
    };
    for (const auto &c : cases) {
        HttpsStreamLimits limits = DownloadLimits([&](std::string_view key) {
            auto found = c.keys.find(std::string(key));
            return found != c.keys.end() ? found->second : std::string();
        });
        EXPECT_EQ(limits.silenceMs, c.silenceMs);
        EXPECT_EQ(limits.lowSpeedBytes, c.lowSpeedBytes);
        EXPECT_EQ(limits.lowSpeedMs, c.lowSpeedMs);
    }
}

// The limit is twice the announced size plus 1 MiB: 1000 gives 2000 + 1048576 = 1050576, and zero
// or negative sizes give 1 MiB alone. INT64_MAX would overflow, so the result stops at UINT64_MAX.
TEST(UpdateRules, AnswerLimit) {
    EXPECT_EQ(AnswerLimit(0), 1048576u);
    EXPECT_EQ(AnswerLimit(-5), 1048576u);
    EXPECT_EQ(AnswerLimit(1000), 1050576u);
    EXPECT_EQ(AnswerLimit(int64_t{1} << 40), (uint64_t{1} << 41) + 1048576u);
    EXPECT_EQ(AnswerLimit(INT64_MAX), UINT64_MAX);
}

struct LocalCase {
    const char *name;
    std::string file;
    std::vector<std::string> log;
};

// Versions compare character by character: "00000001999" differs from "00000002" first at the
// eighth character, '1' < '2', so it is not newer. Nothing is installed, yet success is still
// shown. Raw high bytes in a comment do not stop the file from parsing.
const LocalCase kLocalCases[] = {
    {"NewerVersionInstalled",
     "<patch version=\"00000003\"><remove name=\"b\"/><add name=\"a\">QQ==</add></patch>",
     {"install: 00000002 -> 00000003 remove add", kSuccess}},
    {"SameVersionStillShowsSuccess", "<patch version=\"00000002\"/>", {kSuccess}},
    {"LongerButOrdinallySmaller", "<patch version=\"00000001999\"/>", {kSuccess}},
    {"Windows1251Text",
     "<patch version=\"00000003\"><!-- \xc4\xe5\xec\xee --></patch>",
     {"install: 00000002 -> 00000003", kSuccess}},
    {"NoVersion", "<patch/>", {kFailure + "the patch answer has no version (?!)"}},
};

class UpdateLocalTest : public UpdateTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(UpdateLocalTest, LocalDescriptionTakesTheServersPlace) {
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    // Matches what LocalDescriptionPath gives for versionDirectory(kCurrent).
    std::string path = dir_ / "VERSIONS/00000002.xml";
    // The VERSIONS folder does not exist in a fresh TempDir, so it is made first.
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/VERSIONS'").c_str()), 0);
    zolm::starter::testing::WriteFile(path, GetParam().file);
    EXPECT_EQ(Run(), GetParam().log);
    EXPECT_TRUE(Calls().empty());  // the server is not asked, though the Internet is there
    EXPECT_EQ(zolm::starter::testing::ReadFile(path), GetParam().file);  // the file stays
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateLocalTest, ::testing::ValuesIn(kLocalCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdateTest, LocalDescriptionNeedsNoInternet) {
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/VERSIONS'").c_str()), 0);
    zolm::starter::testing::WriteFile(dir_ / "VERSIONS/00000002.xml", "<patch version=\"00000003\"/>");
    // In silent mode the install line is the whole log; no question and no success message are
    // shown.
    settings_["versions.silent"] = "1";
    EXPECT_EQ(Run(false), std::vector<std::string>{"install: 00000002 -> 00000003"});
}

// A folder named like the description is none: the server is asked as without one.
TEST_F(UpdateTest, AFolderNamedLikeTheDescriptionIsNoDescription) {
    // Makes a directory with the description's name; no file of that name exists.
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/VERSIONS/00000002.xml'").c_str()), 0);
    replies_["Versions.GetPatchInfo"] = Content("<patch><size>4096</size></patch>");
    user_.yes = false;
    EXPECT_EQ(Run(), std::vector<std::string>{kQuestion4K});
    EXPECT_EQ(Calls(), std::vector<std::string>{kInfoCall});
}

TEST_F(UpdateTest, UnreadableLocalDescriptionIsShownWithTheParsersReason) {
    std::string path = dir_ / "VERSIONS/00000002.xml";
    ASSERT_EQ(system(("mkdir -p '" + dir_.path() + "/VERSIONS'").c_str()), 0);
    // The unclosed root element makes the parse fail.
    zolm::starter::testing::WriteFile(path, "<patch version=\"3\">");
    std::vector<std::string> log = Run();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind(kFailure + "не удалось разобрать локальный файл \"" + path + "\": ", 0), 0u) << log[0];
    // Requires something after the colon, that is, the parser's reason is not empty.
    EXPECT_GT(log[0].size(), (kFailure + "не удалось разобрать локальный файл \"" + path + "\": ").size());
}

// Comparison is plain ordinal and not numeric: "10" is not newer than "9" because '1' < '9'. A
// string that extends the current one is newer, while a prefix of it is not. An empty offer is
// never newer. A byte above 0x7F ranks above 'Z', so bytes compare as unsigned.
TEST(UpdateRules, OrdinalVersionComparison) {
    struct {
        const char *offered, *current;
        bool newer;
    } cases[] = {{"00000003", "00000002", true},
                 {"00000002", "00000002", false},
                 {"00000001", "00000002", false},
                 {"10", "9", false},
                 {"9", "10", true},
                 {"1.0.1", "1.0.0", true},
                 {"1.0", "1.0.0", false},
                 {"1.0.0", "1.0", true},
                 {"", "1", false},
                 {"\xd0\x90", "Z", true}};
    for (const auto &c : cases)
        EXPECT_EQ(VersionIsNewer(c.offered, c.current), c.newer) << c.offered << " " << c.current;
}

// Only a run of plain decimal digits is accepted: no whitespace anywhere, no sign, no hex prefix
// and no empty text. INT64_MAX parses, and one more does not.
TEST(UpdateRules, SizeTexts) {
    struct {
        const char *text;
        std::optional<int64_t> size;
    } cases[] = {{"0", 0},
                 {"4096", 4096},
                 {"1023", 1023},
                 {" 1023", std::nullopt},
                 {"1023\n", std::nullopt},
                 {"\t7", std::nullopt},
                 {"9223372036854775807", INT64_MAX},
                 {"9223372036854775808", std::nullopt},
                 {"", std::nullopt},
                 {"-1", std::nullopt},
                 {"+1", std::nullopt},
                 {"0x10", std::nullopt},
                 {"1 2", std::nullopt}};
    for (const auto &c : cases) EXPECT_EQ(ParseUpdateSize(c.text), c.size) << c.text;
}

// A trailing slash on the version folder is optional; both forms give the same .xml path beside
// the folder.
TEST(UpdateRules, LocalDescriptionPath) {
    EXPECT_EQ(LocalDescriptionPath("/opt/app/VERSIONS/1.0.0/"), "/opt/app/VERSIONS/1.0.0.xml");
    EXPECT_EQ(LocalDescriptionPath("/opt/app/VERSIONS/1.0.0"), "/opt/app/VERSIONS/1.0.0.xml");
}

}  // namespace
