// "Versions.GetPatch" streamed end to end against a paced local server, with the real installer: a
// large update in small slow pieces, stalls against the silence limit, answers found bad late, and
// a cancel, each leaving either the new version current or the installed one untouched and nothing
// else behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/codesign/tests/test_pki.h"
#include "platform/progress_block.h"
#include "starter/net/base64.h"
#include "starter/settings/settings_store.h"
#include "starter/splash_keeper/progress_reporters.h"
#include "starter/tests/rpc_documents.h"
#include "starter/tests/test_support.h"
#include "starter/tests/tree_snapshot.h"
#include "starter/update/patch_stream.h"
#include "starter/update/update_check.h"
#include "testing/net_peers.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;
namespace peers = zolm::https::testing;
namespace codesign_testing = zolm::platform::codesign::testing;
namespace platform = zolm::platform;

namespace {

const codesign_testing::Issued &DevelopmentSigner() {
    static const codesign_testing::Issued signer =
        codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    return signer;
}

constexpr size_t kBigFile = 12u << 20;  // the answer carries it base64 in base64: about 22 MB

// The user: every question answered yes, every dialog written down.
class User : public UpdateUser {
public:
    std::vector<std::string> log;
    bool AskConfirmation(const std::string &) override { return true; }
    void ShowError(const std::string &message) override { log.push_back("error: " + message); }
    void ShowInformation(const std::string &, const std::string &message) override {
        log.push_back("info: " + message);
    }
};

// Records what the update reports and cancels once the given number of bytes has come.
class Progress : public UpdateProgress {
public:
    uint64_t cancelAfter = UINT64_MAX;  // bytes; 0: once the installation reports
    std::vector<uint64_t> received, installed;
    int finished = 0;
    const std::vector<std::string> *dialogs = nullptr;  // the user's, to see what was shown before the end
    size_t dialogsAtFinish = 0;
    void Downloading(uint64_t got, uint64_t) override { received.push_back(got); }
    void Installing(uint64_t done, uint64_t) override { installed.push_back(done); }
    void Finished() override {
        ++finished;
        if (dialogs != nullptr) dialogsAtFinish = dialogs->size();
    }
    bool CancelRequested() override {
        if (cancelAfter == 0) return !installed.empty();
        return !received.empty() && received.back() >= cancelAfter;
    }
};

// How the server spoils its answer to "Versions.GetPatch" (the whole HTTP response, the request id).
using Spoil = std::function<std::string(const std::string &response, const std::string &requestId)>;

// Version 1.0.0 installed, 1.0.1 (with one large file) offered as a full download by a server whose
// answers come paced.
class GetPatch : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string v1 = source / "1.0.0", v2 = source / "1.0.1";
        fs::create_directories(v1);
        fs::create_directories(v2 + "/lib");
        WriteFile(v1 + "/readme.txt", "version one\n");
        WriteFile(v2 + "/readme.txt", "version two\n");
        WriteFile(v2 + "/lib/big.bin", Pattern(kBigFile, 7));
        WriteFile(v2 + "/lib/small.bin", Pattern(1000, 8));
        fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v1 + "/app");  // signed: checked before the switch
        fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v2 + "/app");
        codesign_testing::WriteTestManifest(v1, "demo", "1.0.0", 1, DevelopmentSigner());
        codesign_testing::WriteTestManifest(v2, "demo", "1.0.1", 2, DevelopmentSigner());
        fs::create_directories(program / "VERSIONS");
        fs::copy(v1, program / "VERSIONS/1.0.0", fs::copy_options::recursive);
        WriteFile(program / "start.ini", "[application]\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0.0\n");
        OpenSettings(program.path() + "/");

        std::string out = source / "patch.xml";
        std::string command = std::string(ZOLM_PATCHMAKER) + " --full '" + v2 + "' --out '" + out + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        patch_ = ReadFile(out);
        const std::string runtime = scratch / "runtime";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((scratch / "tmp").c_str(), 0700), 0);
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("XDG_RUNTIME_DIR", runtime.c_str()));
        env_.emplace_back(std::make_unique<peers::ScopedEnv>("TMPDIR", (scratch / "tmp").c_str()));
        before_ = TakeSnapshot(program / "VERSIONS");
    }

    // Runs the update check against a server with the given pacing; the log holds the dialogs.
    // silence: "versions.silence" in seconds; keys_ may hold more settings.
    std::vector<std::string> Run(peers::Pacing pacing, uint32_t silence, const Spoil &spoil = {},
                                 UpdateProgress *reporter = nullptr) {
        peers::TestServer server(
            nullptr,
            [&](const peers::ReceivedRequest &request) {
                XmlDocument inner = InnerRequest(request.body);
                std::string method = inner.SelectSingleNode("/request/@type")->Text();
                std::string id = inner.SelectSingleNode("/request/@id")->Text();
                bool info = method == "Versions.GetPatchInfo";
                std::string content =
                    info ? "<full><size>" + std::to_string(announced_.value_or(patch_.size())) + "</size></full>"
                         : patch_;
                std::string document = "<?xml version=\"1.0\" encoding=\"utf-8\"?><response type=\"" + method +
                                       "\" request-id=\"" + id + "\" id=\"1\">" + content + "</response>";
                std::string response =
                    peers::Response(200, "Content-Type: text/xml\r\nConnection: close\r\n", MethodResponse(document));
                return info || !spoil ? response : spoil(response, id);
            },
            pacing);
        url_ = "http://127.0.0.1:" + std::to_string(server.Port()) + "/RPC2";
        UpdateServices services;
        keys_["versions.silence"] = std::to_string(silence);
        services.readSetting = [&](std::string_view key) -> std::string {
            if (auto found = keys_.find(std::string(key)); found != keys_.end()) return found->second;
            if (key == "versions.url") return url_;
            if (key == "application.title") return "Демо";
            return ReadSetting(key);
        };
        services.versionDirectory = [](std::string_view version) { return VersionDirectory(version); };
        progress.dialogs = &user.log;
        services.progress = reporter != nullptr ? reporter : &progress;
        if (beginInstall_) services.beginInstall = beginInstall_;
        UpdateChecker checker(user, std::move(services));
        checker.CheckForUpdate(true, "INTERNET_OPEN_TYPE_DIRECT", "", "");
        return user.log;
    }

    // Nothing but the installed version, still current, and no patch data left.
    void ExpectUntouched() {
        EXPECT_EQ(TakeSnapshot(program / "VERSIONS"), before_);
        EXPECT_EQ(ReadSetting("versions.current"), "1.0.0");
        EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    }

    std::string Failure(const std::string &reason) const {
        return "error: При обновлении приложения \"Демо\" произошла ошибка: XMLRPC вызов Versions.GetPatch --> " +
               url_ + " завершился с ошибкой: " + reason;
    }

    TempDir source, program, scratch;
    User user;
    Progress progress;
    std::string patch_, url_;
    std::map<std::string, std::string> keys_;
    std::optional<uint64_t> announced_;  // the size GetPatchInfo announces; none: the patch's, as the server does
    // In place of the real installation, when set.
    std::function<std::unique_ptr<PatchInstall>(const std::string &, const std::string &, bool)> beginInstall_;
    Snapshot before_;
    std::vector<std::unique_ptr<peers::ScopedEnv>> env_;
};

TEST_F(GetPatch, ALargeUpdateInSmallSlowPiecesInstalls) {
    // 8 KiB every millisecond at most: thousands of pieces, base64 groups and tags cut anywhere.
    EXPECT_EQ(Run({.first = 1000, .piece = 8 << 10, .intervalMs = 1}, 5),
              std::vector<std::string>{"info: Новая версия приложения \"Демо\" успешно установлена."});
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(TakeSnapshot(program / "VERSIONS/1.0.1"), TakeSnapshot(source / "1.0.1"));
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    // Progress grew piece by piece, then the files, and ended once.
    ASSERT_GT(progress.received.size(), 100u);
    EXPECT_TRUE(std::is_sorted(progress.received.begin(), progress.received.end()));
    EXPECT_GT(progress.received.back(), kBigFile * 16 / 9);  // the patch, base64 twice
    ASSERT_FALSE(progress.installed.empty());
    EXPECT_TRUE(std::is_sorted(progress.installed.begin(), progress.installed.end()));
    EXPECT_EQ(progress.installed.back(), 5u);  // readme, app, big, small, manifest
    EXPECT_EQ(progress.finished, 1);
    EXPECT_EQ(progress.dialogsAtFinish, 0u);  // the bar went before the news of the new version came
}

TEST_F(GetPatch, SlowButSteadyOutlastsTheSilenceLimit) {
    // About thirteen seconds in all, never more than 0.25 s without a byte once the answer comes,
    // against a 6 s limit (which also leaves the server time to make its 22 MB answer on a busy
    // machine: the silence counts from the request).
    peers::Pacing pacing{.first = 0, .piece = 0, .intervalMs = 250};
    pacing.piece = patch_.size() / 40;
    EXPECT_EQ(Run(pacing, 6), std::vector<std::string>{"info: Новая версия приложения \"Демо\" успешно установлена."});
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(progress.finished, 1);
}

// A version of 20,000 small files from the patch maker, offered whole by a server that announces
// only the patches' own bytes: the answer is over twice that (every entry's name and digests, base64
// twice), yet within the limit, since the entries' tags pay for themselves. Every entry reaches the
// installation with its data (which here only counts them: 20,000 runs of the patch tool would take
// minutes, and installing is tested above).
TEST_F(GetPatch, AVersionOfTwentyThousandSmallFilesIsNotRefused) {
    const std::string v3 = source / "1.0.2";
    std::mt19937 random(5);
    for (int i = 0; i < 20000; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/data/d%03d/file%05d.txt", i / 200, i);
        if (i % 200 == 0) fs::create_directories(v3 + "/data/" + std::string(name + 6, 4));
        WriteFile(v3 + name, "file " + std::to_string(i) + "\n" + std::string(random() % 100, 'x'));
    }
    codesign_testing::WriteTestManifest(v3, "demo", "1.0.2", 3, DevelopmentSigner());
    const std::string out = source / "many.xml";
    const std::string command = std::string(ZOLM_PATCHMAKER) + " --full '" + v3 + "' --out '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    patch_ = ReadFile(out);
    std::string reason;
    XmlDocument parsed = ParseXmlBytes(patch_.data(), patch_.size(), reason);
    ASSERT_TRUE(parsed) << reason;
    uint64_t data = 0;
    for (const XmlNode &entry : parsed.SelectNodes("/patch/*")) data += Base64Decode(entry.Text())->size();
    parsed.Reset();
    announced_ = data;
    ASSERT_GT(patch_.size() * 4 / 3, 2 * data + (1u << 20)) << "the answer would be refused without the tags' share";

    struct Counting : PatchInstall {
        uint64_t &entries, &bytes;
        Counting(uint64_t &e, uint64_t &b) : entries(e), bytes(b) {}
        void Add(std::shared_ptr<const AnswerEntry> entry) override {
            ++entries;
            struct stat st {};
            if (::fstat(entry->PatchData().Get(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
        }
        void Check() override {}
        void Finish(const std::function<void(uint64_t, uint64_t)> &) override {}
    };
    uint64_t entries = 0, bytes = 0;
    std::string next;
    beginInstall_ = [&](const std::string &, const std::string &n, bool full) -> std::unique_ptr<PatchInstall> {
        next = n + (full ? " full" : "");
        return std::make_unique<Counting>(entries, bytes);
    };
    EXPECT_EQ(Run({}, 30), std::vector<std::string>{"info: Новая версия приложения \"Демо\" успешно установлена."});
    EXPECT_EQ(next, "1.0.2 full");
    EXPECT_EQ(entries, 20001u);  // and the manifest
    EXPECT_EQ(bytes, data);
    EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
}

// Answers that fail, found in the middle or only at their end: the failure's own message, the installed
// version untouched, the working folder and the patch data gone.
struct BadCase {
    const char *name;
    peers::Pacing pacing;
    Spoil spoil;
    std::string reason;  // in the call's failure message; empty: no dialog (cancelled)
    uint64_t cancelAfter = UINT64_MAX;
    uint32_t silence = 30;                              // seconds: the server takes its time to spoil a large answer
    std::string lowSpeedBytes = {}, lowSpeedTime = {};  // the settings, when given
    uint64_t announced = 0;                             // the size announced (0: the patch's)
};

std::string Replace(std::string text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The answer's methodResponse document re-made from its inner document.
std::string Body(const std::string &response) { return response.substr(response.find("\r\n\r\n") + 4); }
std::string WithBody(const std::string &body) {
    return peers::Response(200, "Content-Type: text/xml\r\nConnection: close\r\n", body);
}

const BadCase kBadCases[] = {
    {"StallPastTheSilenceLimit",
     {.first = 4u << 20, .piece = 0, .intervalMs = 0},
     {},
     "Operation timed out after",
     UINT64_MAX,
     1},
    // 16 bytes every 0.2 s after the first 2000: never silent, but under 1 KiB in 2 s.
    {"TrickleUnderTheLowestRate",
     {.first = 2000, .piece = 16, .intervalMs = 200},
     {},
     "Operation too slow. Less than 1024 bytes transferred in the last ",
     UINT64_MAX,
     30,
     "1024",
     "2"},
    // A whole good answer behind a status or Content-Type that refuses it: not a byte of it is used.
    {"ServerErrorWithAGoodAnswer",
     {},
     [](const std::string &response, const std::string &) {
         return peers::Response(500, "Content-Type: text/xml\r\nConnection: close\r\n", Body(response));
     },
     "HTTP запрос вернул код 500"},
    {"CutOffInTheMiddle",
     {},
     [](const std::string &response, const std::string &) {
         // The declared length stays, half of the body comes, and the connection closes.
         return response.substr(0, response.size() / 2);
     },
     "transfer closed with"},
    {"FaultAfterMegabytes",
     {},
     [](const std::string &response, const std::string &) {
         return WithBody(
             Replace(Body(response), "</params>",
                     "</params><fault><value><struct><member><name>faultCode</name><value>7</value></member>"
                     "<member><name>faultString</name><value>late</value></member></struct></value></fault>"));
     },
     "XMLRPC/7 late"},
    {"BadClosingTagAtTheEnd",
     {},
     [](const std::string &response, const std::string &) {
         return WithBody(Replace(Body(response), "</methodResponse>", "</methodResponsX>"));
     },
     "HTTP запрос вернул некорректный XML ответ: "},
    {"WrongRequestId",
     {},
     [](const std::string &response, const std::string &id) {
         std::string body = Body(response);
         size_t from = body.find("<string>") + 8, to = body.find("</string>");
         std::optional<SecureBytes> bytes = Base64Decode(body.substr(from, to - from));
         std::string document(reinterpret_cast<const char *>(bytes->data()), bytes->size());
         return WithBody(MethodResponse(Replace(document, id, "00000000-0000-0000-0000-000000000000")));
     },
     "XMLRPC запрос вернул ответ с неверным значением /response/@request-id"},
    // Storage is bounded whatever the server announces: before the manifest, one fixed amount of
    // entry data; after it, what each entry's listed size can need.
    {"AnEndlessEntryBeforeTheManifest",
     {},
     [](const std::string &, const std::string &id) {
         return WithBody(MethodResponse(
             "<?xml version=\"1.0\"?><response type=\"Versions.GetPatch\" request-id=\"" + id +
             "\" id=\"1\"><patch version=\"1.0.1\"><add name=\"lib/big.bin\" hash=\"0\">" +
             Base64Encode(std::string(kPreManifestData + (64u << 10), 'x')) + "</add></patch></response>"));
     },
     "!ответ сервера содержит больше 64 МиБ данных до списка файлов версии \"zolm-manifest\": обновление отклонено.",
     UINT64_MAX,
     30,
     {},
     {},
     uint64_t{1} << 30},
    {"AnEntryLongerThanItsListedSizeNeeds",
     {},
     [](const std::string &response, const std::string &) {
         std::string body = Body(response);
         size_t from = body.find("<string>") + 8, to = body.find("</string>");
         std::optional<SecureBytes> bytes = Base64Decode(body.substr(from, to - from));
         std::string document(reinterpret_cast<const char *>(bytes->data()), bytes->size());
         size_t entry = document.find("<add name=\"lib/small.bin\"");
         size_t data = document.find('>', entry) + 1;
         document.replace(data, document.find("</add>", data) - data,
                          Base64Encode(std::string((1u << 20) + 4096, 'x')));
         return WithBody(MethodResponse(document));
     },
     "!данные файла \"lib/small.bin\" в ответе сервера длиннее 1050576 байт, больше, чем нужно для файла длиной "
     "1000 байт: обновление отклонено."},
    {"CancelMidDownload", {.first = 0, .piece = 1u << 20, .intervalMs = 20}, {}, "", 5u << 20},
    {"CancelWhileInstalling", {}, {}, "", 0},
};

class GetPatchBad : public GetPatch, public ::testing::WithParamInterface<BadCase> {};

TEST_P(GetPatchBad, FailsCleanly) {
    const BadCase &c = GetParam();
    progress.cancelAfter = c.cancelAfter;
    if (!c.lowSpeedBytes.empty()) keys_["versions.low_speed_bytes"] = c.lowSpeedBytes;
    if (!c.lowSpeedTime.empty()) keys_["versions.low_speed_time"] = c.lowSpeedTime;
    if (c.announced != 0) announced_ = c.announced;
    std::vector<std::string> log = Run(c.pacing, c.silence, c.spoil);
    if (c.reason.empty()) {
        EXPECT_EQ(log, std::vector<std::string>{});
    } else if (c.reason[0] == '!') {  // the installer's own refusal, not the call's
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0], "error: При обновлении приложения \"Демо\" произошла ошибка: " + c.reason.substr(1));
    } else {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].substr(0, Failure(c.reason).size()), Failure(c.reason)) << log[0];
    }
    ExpectUntouched();
    EXPECT_EQ(progress.finished, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPatchBad, ::testing::ValuesIn(kBadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The reader of the inner answer alone: where the entries' data waits, when the installation begins,
// and what is kept of an answer whose version is not newer.
TEST(PatchStreamReader, EntryDataWaitsInPrivateFilesUntilTheInstallationTakesIt) {
    TempDir tmp;
    peers::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    struct Case {
        const char *name;
        std::string document;
        std::vector<std::string> seen;  // "begin V", then per entry "mode name data" as the installation got it
    } cases[] = {
        {"version first",
         "<r><patch version=\"2\"><add name=\"a\">QUJD</add><remove name=\"b\"/></patch></r>",
         {"begin 2", "add a ABC", "remove b invalid patch (?!)"}},
        // Entries before the version wait for it, their data in files.
        {"version later",
         "<r><patch><add name=\"a\">Q\nU J\tD</add></patch><patch version=\"3\"><modify name=\"c\">"
         "<![CDATA[WA==]]></modify></patch></r>",
         {"begin 3", "add a ABC", "modify c X"}},
        {"not newer", "<r><patch version=\"1\"><add name=\"a\">QUJD</add></patch></r>", {}},
        {"no version", "<r><patch><add name=\"a\">QUJD</add></patch></r>", {}},
        {"bad base64",
         "<r><patch version=\"2\"><add name=\"a\">QUJ</add><add name=\"b\"></add></patch></r>",
         {"begin 2", "add a invalid patch (?!)", "add b invalid patch (?!)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        struct Taking : PatchInstall {
            std::vector<std::string> &seen;
            explicit Taking(std::vector<std::string> &s) : seen(s) {}
            void Add(std::shared_ptr<const AnswerEntry> entry) override {
                std::string line = entry->Mode() + " " + entry->Attribute("name").value_or("?") + " ";
                try {
                    zolm::platform::UniqueFd data = entry->PatchData();
                    struct stat file {
                    }, folder{};
                    char target[4096] = {};
                    ::readlink(("/proc/self/fd/" + std::to_string(data.Get())).c_str(), target, sizeof target - 1);
                    ::fstat(data.Get(), &file);
                    std::string path = target;
                    if (S_ISREG(file.st_mode) && path.rfind("/memfd:", 0) != 0) {
                        ::stat(path.substr(0, path.rfind('/')).c_str(), &folder);
                        EXPECT_EQ(file.st_mode & 07777, 0600u) << path;
                        EXPECT_EQ(folder.st_mode & 07777, 0700u) << path;
                    }
                    std::string bytes(static_cast<size_t>(file.st_size), '\0');
                    EXPECT_EQ(::read(data.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
                    line += bytes;
                } catch (const std::exception &e) {
                    line += e.what();
                }
                seen.push_back(line);
            }
            void Check() override {}
            void Finish(const std::function<void(uint64_t, uint64_t)> &) override {}
        };
        {
            PatchStreamReader reader("1", [&](const std::string &next) {
                seen.push_back("begin " + next);
                return std::make_unique<Taking>(seen);
            });
            XmlEventReader events(reader);
            for (char byte : c.document) events.Push(&byte, 1);  // the smallest pieces there are
            std::string reason;
            ASSERT_TRUE(events.Finish(reason)) << reason;
            EXPECT_EQ(seen, c.seen);
        }
        EXPECT_TRUE(fs::is_empty(tmp.path()));  // every file and the folder gone with the reader
    }
}

// Once the manifest has come, the reading waits while the data of entries read and not yet applied
// passes its bound, and goes on as the installation lets entries go; a cancel asked meanwhile ends it.
TEST(PatchStreamReader, TheDownloadWaitsWhileUnappliedDataPassesItsBound) {
    TempDir tmp;
    peers::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // An installation that holds every entry it gets (and so its data) until it is told to let go.
    struct Holding : PatchInstall {
        std::vector<std::shared_ptr<const AnswerEntry>> held;
        size_t added = 0;
        void Add(std::shared_ptr<const AnswerEntry> entry) override {
            held.push_back(std::move(entry));
            ++added;
        }
        void Check() override {}
        void Finish(const std::function<void(uint64_t, uint64_t)> &) override {}
        std::optional<uint64_t> DataAllowance(const std::string &, bool) override { return UINT64_MAX; }
    };
    auto storedBytes = [&] {
        uint64_t bytes = 0;
        for (const auto &e : fs::recursive_directory_iterator(tmp.path()))
            if (e.is_regular_file()) bytes += e.file_size();
        return bytes;
    };
    const std::string chunk = Base64Encode(std::string(768u << 10, 'x'));  // 1 MiB of text
    constexpr uint64_t kEntry = 12u << 20;                                 // 16 chunks decoded
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while waiting" : "let go");
        Holding *install = nullptr;
        std::vector<std::pair<size_t, uint64_t>> waits;  // entries held and bytes stored at each wait
        struct Cancelled {};
        {
            PatchStreamReader reader("1", [&](const std::string &) {
                auto made = std::make_unique<Holding>();
                install = made.get();
                return made;
            });
            reader.SetWaiting([&] {
                waits.emplace_back(install->held.size(), storedBytes());
                if (cancel) throw Cancelled{};
                install->held.clear();
            });
            XmlEventReader events(reader);
            auto push = [&](const std::string &text) { return events.Push(text.data(), text.size()); };
            bool pushed = push("<r><patch version=\"2\"><add name=\"zolm-manifest\">QUJD</add>");
            try {
                for (int entry = 0; entry < 8 && pushed; ++entry) {
                    pushed = push("<add name=\"f" + std::to_string(entry) + "\">");
                    for (int i = 0; i < 16 && pushed; ++i) pushed = push(chunk);
                    pushed = pushed && push("</add>");
                }
                pushed = pushed && push("</patch></r>");
                std::string reason;
                EXPECT_TRUE(pushed && events.Finish(reason)) << reason;
                EXPECT_FALSE(cancel);
            } catch (const Cancelled &) {
                EXPECT_TRUE(cancel);
            }
            // The manifest and five entries stay within the bound; the sixth passes it.
            ASSERT_FALSE(waits.empty());
            EXPECT_EQ(waits.front().first, 7u);
            EXPECT_LE(waits.front().second, kUnappliedData + kEntry);
            EXPECT_GT(waits.front().second, kUnappliedData);
            EXPECT_EQ(install->added, cancel ? 7u : 9u);
        }
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

// The splash's side of a real update: what a reader of the progress block sees while the starter's
// SplashProgress publishes, and a cancel asked for through the block.
class GetPatchWithSplash : public GetPatch {
protected:
    std::string prefix = "GETPATCH-SPLASH-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());

    // Reads the block like the splash does until its writer says finished (or it is gone for good);
    // asks for a cancel once cancelAt bytes have come.
    struct Reader {
        std::vector<platform::ProgressSnapshot> seen;
        std::thread thread;
        Reader(const std::string &prefix, uint64_t cancelAt) {
            thread = std::thread([this, prefix, cancelAt] {
                std::optional<platform::ProgressBlock> block;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (std::chrono::steady_clock::now() < deadline) {
                    if (!block) block = platform::ProgressBlock::Open(prefix);
                    if (block) {
                        std::optional<platform::ProgressSnapshot> s = block->Read();
                        if (s && (seen.empty() || !(seen.back() == *s))) seen.push_back(*s);
                        if (s && s->received >= cancelAt) block->RequestCancel();
                        if (s && s->phase == platform::ProgressPhase::Finished) return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        ~Reader() {
            if (thread.joinable()) thread.join();
        }
    };

    bool BlockLeft() const {
        struct stat st {};
        return ::stat(("/dev/shm" + platform::ProgressObjectName(prefix)).c_str(), &st) == 0;
    }
};

TEST_F(GetPatchWithSplash, TheBlockShowsTheDownloadGrowThenTheFilesThenTheEnd) {
    Reader reader(prefix, UINT64_MAX);
    SplashProgress splash(prefix, platform::ProgressBlock::Create(prefix), std::chrono::milliseconds(20));
    EXPECT_EQ(Run({.first = 0, .piece = 256u << 10, .intervalMs = 5}, 5, {}, &splash),
              std::vector<std::string>{"info: Новая версия приложения \"Демо\" успешно установлена."});
    reader.thread.join();
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    ASSERT_GT(reader.seen.size(), 5u);
    uint64_t downloads = 0;
    bool installing = false;
    for (size_t i = 1; i < reader.seen.size(); ++i) {
        const auto &before = reader.seen[i - 1], &now = reader.seen[i];
        EXPECT_GE(now.received, before.received) << i;
        EXPECT_GE(static_cast<uint32_t>(now.phase), static_cast<uint32_t>(before.phase)) << i;
        downloads += now.phase == platform::ProgressPhase::Downloading;
        installing = installing || now.phase == platform::ProgressPhase::Installing;
    }
    EXPECT_GT(downloads, 3u) << "the download was seen growing";
    EXPECT_TRUE(installing);
    EXPECT_EQ(reader.seen.back().phase, platform::ProgressPhase::Finished);
    EXPECT_EQ(reader.seen.back().total, reader.seen.back().received) << "the answer's length was known";
    EXPECT_FALSE(BlockLeft()) << "nothing is left in /dev/shm";
}

TEST_F(GetPatchWithSplash, ACancelAskedThroughTheBlockStopsTheUpdate) {
    Reader reader(prefix, 5u << 20);
    SplashProgress splash(prefix, platform::ProgressBlock::Create(prefix));
    EXPECT_EQ(Run({.first = 0, .piece = 1u << 20, .intervalMs = 20}, 5, {}, &splash), std::vector<std::string>{});
    reader.thread.join();
    ExpectUntouched();
    ASSERT_FALSE(reader.seen.empty());
    EXPECT_TRUE(reader.seen.back().cancelRequested);
    EXPECT_LT(reader.seen.back().received, reader.seen.back().total) << "stopped before the end";
    EXPECT_FALSE(BlockLeft());
}

// Without a display, to a log: a handful of lines for a download of thousands of pieces.
TEST_F(GetPatchWithSplash, StandardErrorToALogGetsAFewLines) {
    std::ostringstream log;
    StreamProgress stream(log, false);
    Run({.first = 1000, .piece = 8 << 10, .intervalMs = 1}, 5, {}, &stream);
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    const std::string text = log.str();
    const size_t lines = std::count(text.begin(), text.end(), '\n');
    EXPECT_GE(lines, 5u) << text;
    EXPECT_LE(lines, 12u) << text;
    EXPECT_EQ(text.rfind("Загрузка обновления: ", 0), 0u) << text;
    EXPECT_NE(text.find(" МБ\nУстановка обновления: "), std::string::npos) << text;
    EXPECT_NE(text.find("из 5 файлов\n"), std::string::npos) << text;
}

}  // namespace
