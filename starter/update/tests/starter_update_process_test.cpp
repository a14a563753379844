// The starter program's update check end to end, as a user starts it: a demo installation at 1.0.0,
// zolm-update-server offering 1.0.1 from patches made with zolm-patchmaker, the real installer and the
// signed launch. Without a display, so every message goes to standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <thread>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/tests/test_pki.h"
#include "platform/named_objects.h"
#include "starter/net/base64.h"
#include "starter/tests/rpc_documents.h"
#include "starter/tests/test_support.h"
#include "starter/tests/tree_snapshot.h"
#include "starter/update/file_digest.h"
#include "starter/update/patch_stream.h"
#include "starter/update/prune_versions.h"
#include "testing/net_peers.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;
namespace codesign_testing = zolm::platform::codesign::testing;

namespace {

// The build's development signer: the one the starter's built-in roots trust.
const codesign_testing::Issued &DevelopmentSigner() {
    static const codesign_testing::Issued signer =
        codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    return signer;
}

// The update server on a free port; its request log (one line per request) once stopped.
class UpdateServer {
public:
    explicit UpdateServer(const std::string &patches, const std::vector<std::string> &more = {}) {
        std::vector<std::string> argv{ZOLM_UPDATE_SERVER, "--versions", patches,     "--probe-path", "/probe.txt",
                                      "--probe-body",     "probe-ok",   "--product", "demo"};
        argv.insert(argv.end(), more.begin(), more.end());
        child_ = Spawn(argv, {});
        std::string first = ReadLine(child_);  // "zolm-update-server: http://127.0.0.1:PORT/RPC2 offers ..."
        size_t from = first.find("127.0.0.1:");
        if (from != std::string::npos) port_ = std::stoi(first.substr(from + 10));
    }
    ~UpdateServer() { Stop(); }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string Stop() {
        if (child_.pid > 0) {
            kill(child_.pid, SIGTERM);
            log_ = Wait(child_).out;
            child_.pid = -1;
        }
        return log_;
    }

private:
    Child child_;
    int port_ = 0;
    std::string log_;
};

class StarterUpdate : public ::testing::Test {
public:
    void SetUp() override {
        InstallStarter(ZOLM_STARTER, program.path());
        fs::create_directories(program / "VERSIONS/1.0.0");
        fs::create_directories(offered / "1.0.1");
        fs::create_directories(patches.path());
        fs::copy_file(ZOLM_DEMOAPP, program / "VERSIONS/1.0.0/zolm-demoapp");
        fs::copy_file(ZOLM_DEMOAPP, offered / "1.0.1/zolm-demoapp");
        WriteFile(program / "VERSIONS/1.0.0/readme.txt", "1.0.0\n");
        WriteFile(offered / "1.0.1/readme.txt", "1.0.1, changed\n");
        WriteFile(offered / "1.0.1/notes.txt", "new in 1.0.1\n");
        codesign_testing::WriteTestManifest(program / "VERSIONS/1.0.0", "demo", "1.0.0", 1, DevelopmentSigner());
        codesign_testing::WriteTestManifest(offered / "1.0.1", "demo", "1.0.1", 2, DevelopmentSigner());
        Make({ZOLM_PATCHMAKER, "--out", patches / "1.0.0.xml", program / "VERSIONS/1.0.0", offered / "1.0.1"});
        Make({ZOLM_PATCHMAKER, "--full", "--out", patches / "full.xml", offered / "1.0.1"});
        server = std::make_unique<UpdateServer>(patches.path());
    }
    static void Make(const std::vector<std::string> &argv) {
        RunResult r = RunProgram(argv, {});
        ASSERT_EQ(r.exitCode, 0) << r.out;
    }
    // sequence: the recorded versions.sequence, when given; more: further lines of the section versions.
    void Settings(const std::string &current, const std::string &silent, const std::string &url,
                  const std::string &sequence = {}, const std::string &more = {}) {
        WriteFile(program / "start.ini",
                  "[application]\ntitle=Демо\nmain=zolm-demoapp\n[proxy]\n"
                  "type=INTERNET_OPEN_TYPE_DIRECT\n[versions]\nproduct=demo\ncurrent=" +
                      current + "\nsilent=" + silent + "\nurl=" + url +
                      (sequence.empty() ? "" : "\nsequence=" + sequence) + "\n" + more +
                      "[probe]\nurl=" + server->Base() + "/probe.txt\ncontent=probe-ok\n");
    }
    RunResult Start() {
        return RunProgram({program / "starter"},
                          {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path(), "TMPDIR=" + tmp.path()});
    }
    std::string Current() {
        std::string ini = ReadFile(program / "start.ini");
        size_t at = ini.find("current=");
        return ini.substr(at + 8, ini.find('\n', at) - at - 8);
    }

    TempDir program, offered, patches, appdata, runtime, tmp;
    std::unique_ptr<UpdateServer> server;
};

// One hostile update: how the offered version or its patch is made, and the message the installer
// gives (shown when the same patch is a local update description; empty: refused before it is read).
struct Hostile {
    const char *name;
    std::function<std::string(StarterUpdate &, const std::string &folder)> makePatch;  // the patch text
    std::string message;
    std::vector<std::string> serverOptions = {};
    std::string recordedSequence = {};  // "versions.sequence" before the run (empty: none)
};

void PrintTo(const Hostile &hostile, std::ostream *out) { *out << hostile.name; }

// The "add" entry of one file as zolm-patchmaker writes it.
std::string AddEntry(const std::string &name, const std::string &content) {
    TempDir one;
    fs::create_directories(fs::path(one / name).parent_path());
    WriteFile(one / name, content);
    codesign_testing::WriteTestManifest(one.path(), "demo", "x", 1, DevelopmentSigner());
    RunResult r = RunProgram({ZOLM_PATCHMAKER, "--full", "--version", "x", one.path()}, {});
    size_t from = r.out.find("<add name=\"" + name + "\"");
    size_t to = r.out.find("</add>", from);
    EXPECT_NE(to, std::string::npos) << r.out;
    return r.out.substr(from, to + 6 - from);
}

// The patch text without the entry of name.
std::string Without(std::string patch, const std::string &name) {
    size_t from = patch.find("<add name=\"" + name + "\"");
    size_t to = patch.find("</add>", from);
    return patch.erase(from, to + 6 - from);
}

std::string WithEntry(std::string patch, const std::string &entry) {
    return patch.insert(patch.find("</patch>"), entry + "\n");
}

// 1.0.1 offered in a folder of its own, signed as given; the patch from 1.0.0 to it.
std::string PatchTo(StarterUpdate &t, const std::string &folder, const codesign_testing::Issued &signer,
                    const std::string &product, const std::string &version,
                    const std::function<void(const std::string &)> &change = {}, uint64_t sequence = 2) {
    fs::copy(t.offered / "1.0.1", folder, fs::copy_options::recursive);
    fs::remove(folder + "/zolm-manifest");
    if (change) change(folder);
    codesign_testing::WriteTestManifest(folder, product, version, sequence, signer);
    RunResult r = RunProgram({ZOLM_PATCHMAKER, "--version", version, t.program / "VERSIONS/1.0.0", folder}, {});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return r.out;
}

const char kFile[] = "при обновлении файла \"";

// The patch from 1.0.0 to 1.0.1 signed with the given sequence number. The patch maker refuses one
// not numbered above 1.0.0, so it is made against 1.0.0 without its manifest and the manifest's
// "add" turned into the "modify" of the installed one, as a hostile server would send it.
std::string PatchNumbered(StarterUpdate &t, const std::string &folder, uint64_t sequence) {
    TempDir old;
    const std::string installed = t.program / "VERSIONS/1.0.0/zolm-manifest";
    fs::copy(t.program / "VERSIONS/1.0.0", old / "1.0.0", fs::copy_options::recursive);
    fs::remove(old / "1.0.0/zolm-manifest");
    fs::copy(t.offered / "1.0.1", folder, fs::copy_options::recursive);
    codesign_testing::WriteTestManifest(folder, "demo", "1.0.1", sequence, DevelopmentSigner());
    RunResult r = RunProgram({ZOLM_PATCHMAKER, "--version", "1.0.1", old / "1.0.0", folder}, {});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string patch = r.out;
    const size_t from = patch.find("<add name=\"zolm-manifest\"");
    const size_t to = patch.find("</add>", from) + 6;
    EXPECT_EQ(
        std::system(("bsdiff '" + installed + "' '" + folder + "/zolm-manifest' '" + old / "m.bsdiff" + "'").c_str()),
        0);
    return patch.replace(from, to - from,
                         "<modify name=\"zolm-manifest\" hash-before=\"" + zolm::starter::FileSha1(installed) +
                             "\" hash-after=\"" + zolm::starter::FileSha1(folder + "/zolm-manifest") + "\">" +
                             Base64Encode(ReadFile(old / "m.bsdiff")) + "</modify>");
}

// The program without its code signature, as a strip after signing leaves it.
void StripSignature(const std::string &path) {
    std::string bytes = ReadFile(path);
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    std::optional<zolm::platform::codesign::SignedLayout> layout = zolm::platform::codesign::FindSignature(view);
    ASSERT_TRUE(layout.has_value()) << path;
    WriteFile(path, bytes.substr(0, layout->contentLength));
    fs::permissions(path, fs::perms(0755));
}

const Hostile kHostile[] = {
    {"AnAddedUnsignedLibrary",
     [](StarterUpdate &t, const std::string &) {
         return WithEntry(ReadFile(t.patches / "1.0.0.xml"), AddEntry("libc.so.6",
                                                                      "\x7f"
                                                                      "ELF planted"));
     },
     std::string(kFile) + "libc.so.6\" произошла ошибка: файла нет в списке файлов новой версии."},
    {"AListedFileMissing",
     [](StarterUpdate &t, const std::string &) { return Without(ReadFile(t.patches / "1.0.0.xml"), "notes.txt"); },
     "файл \"notes.txt\" из списка файлов новой версии отсутствует."},
    {"AListedFileChanged",
     [](StarterUpdate &t, const std::string &) {
         return WithEntry(Without(ReadFile(t.patches / "1.0.0.xml"), "notes.txt"),
                          AddEntry("notes.txt", "NEW IN 1.0.1\n"));
     },
     "контрольная сумма файла \"notes.txt\" не совпадает со списком файлов новой версии."},
    {"AManifestSignedByAnotherKey",
     [](StarterUpdate &t, const std::string &folder) {
         codesign_testing::Issued root = codesign_testing::MakeRoot("Other Root");
         return PatchTo(t, folder, codesign_testing::MakeSigner(root, "Quillmoor LLC"), "demo", "1.0.1");
     },
     "список файлов версии \"zolm-manifest\" не принят: "},
    {"AManifestOfAnotherProduct",
     [](StarterUpdate &t, const std::string &folder) {
         return PatchTo(t, folder, DevelopmentSigner(), "other", "1.0.1");
     },
     "список файлов версии \"zolm-manifest\" относится к продукту \"other\", а не \"demo\"."},
    {"AnOlderBuildUnderANewerName",
     [](StarterUpdate &t, const std::string &folder) {
         std::string patch = PatchTo(t, folder, DevelopmentSigner(), "demo", "0.9.0",
                                     [](const std::string &f) { WriteFile(f + "/readme.txt", "0.9.0\n"); });
         return patch.replace(patch.find("version=\"0.9.0\""), 15, "version=\"1.0.1\"");
     },
     "список файлов версии \"zolm-manifest\" относится к версии \"0.9.0\", а не \"1.0.1\"."},
    {"ABzip2BombOfAListedFile",
     [](StarterUpdate &t, const std::string &) {
         return WithEntry(Without(ReadFile(t.patches / "1.0.0.xml"), "notes.txt"),
                          AddEntry("notes.txt", std::string(16 << 20, '\0')));
     },
     std::string(kFile) +
         "notes.txt\" произошла ошибка: патч создаёт файл длиной 16777216 байт, а в списке файлов новой версии "
         "указано 13 байт."},
    {"ABodyFarLongerThanAnnounced",
     [](StarterUpdate &t, const std::string &folder) {
         return PatchTo(t, folder, DevelopmentSigner(), "demo", "1.0.1", [](const std::string &f) {
             std::string noise(1200000, '\0');
             uint32_t x = 1;
             for (char &c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
             WriteFile(f + "/noise.bin", noise);
         });
     },
     "",
     {"--announce-size", "100"}},
    // A server announcing far more than it needs and streaming one endless entry before any
    // manifest: stopped once the fixed amount of data is stored, its folder removed at once.
    {"AnEndlessEntryBeforeTheManifest",
     [](StarterUpdate &, const std::string &) {
         return "<patch version=\"1.0.1\"><add name=\"notes.txt\" hash=\"0\">" +
                Base64Encode(std::string((64u << 20) + (64u << 10), 'x')) + "</add></patch>";
     },
     "",
     {"--announce-size", "1000000000"}},
    // A signed older release (its number not above the installed one's) under a name that sorts
    // higher: the byte comparison lets it in, the sequence number keeps it out.
    {"ARollbackToAnOlderRelease",
     [](StarterUpdate &t, const std::string &folder) { return PatchNumbered(t, folder, 1); },
     "версия \"1.0.1\" (порядковый номер выпуска 1) не может заменить версию \"1.0.0\" (порядковый номер "
     "выпуска 1, наибольший установленный или запущенный 0): возврат к более старому выпуску запрещён."},
    // Above the installed version's number, but not above the highest that ever ran here (the user
    // switched back to 1.0.0 by hand after release 7 had run).
    {"ARollbackBelowTheRecordedRelease",
     [](StarterUpdate &t, const std::string &folder) { return PatchNumbered(t, folder, 7); },
     "версия \"1.0.1\" (порядковый номер выпуска 7) не может заменить версию \"1.0.0\" (порядковый номер "
     "выпуска 1, наибольший установленный или запущенный 7): возврат к более старому выпуску запрещён.",
     {},
     "7"},
    // A manifest signed over a main program whose signature was stripped: refused before the switch.
    {"AnUnsignedMainProgram",
     [](StarterUpdate &t, const std::string &folder) {
         return PatchTo(t, folder, DevelopmentSigner(), "demo", "1.0.1",
                        [](const std::string &f) { StripSignature(f + "/zolm-demoapp"); });
     },
     "программа \"zolm-demoapp\" новой версии не прошла проверку подписи: Вызов WinVerifyTrust вернул ошибку"},
};

class HostileUpdates : public StarterUpdate, public ::testing::WithParamInterface<Hostile> {};

// Each hostile update through the real server (silent: refused without a word), then as a local
// update description (its message printed, as without a display every message is): the installed
// version untouched, nothing left beside it, and 1.0.0 started.
TEST_P(HostileUpdates, AreRefusedAndLeaveTheInstalledVersionAlone) {
    const Hostile &c = GetParam();
    TempDir work, served;
    std::string patch = c.makePatch(*this, work / "1.0.1");
    WriteFile(served / "1.0.0.xml", patch);
    server = std::make_unique<UpdateServer>(served.path(), c.serverOptions);
    const Snapshot before = TakeSnapshot(program / "VERSIONS");
    auto unchanged = [&](const RunResult &r) {
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.0\n"), std::string::npos) << r.out;
        EXPECT_EQ(Current(), "1.0.0");
        EXPECT_EQ(TakeSnapshot(program / "VERSIONS"), before);  // no working folder, no new folder
        EXPECT_TRUE(fs::is_empty(tmp.path()));                  // no patch data left
    };

    Settings("1.0.0", "1", server->Base() + "/RPC2", c.recordedSequence);
    unchanged(Start());
    const std::string calls =
        "GET /probe.txt\nPOST /RPC2 Versions.GetPatchInfo(demo, 1.0.0)\nPOST /RPC2 Versions.GetPatch(demo, 1.0.0)\n";
    if (c.message.empty()) {
        EXPECT_EQ(server->Stop(), calls);
        return;
    }

    // The same patch as a local update description: the installer's message is shown.
    Settings("1.0.0", "0", "http://127.0.0.1:1/RPC2", c.recordedSequence);
    WriteFile(program / "VERSIONS/1.0.0.xml", patch);
    RunResult local = Start();
    fs::remove(program / "VERSIONS/1.0.0.xml");
    unchanged(local);
    EXPECT_NE(local.out.find("При обновлении приложения \"Демо\" произошла ошибка: " + c.message), std::string::npos)
        << local.out;
    EXPECT_EQ(server->Stop(), calls + "GET /probe.txt\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileUpdates, ::testing::ValuesIn(kHostile),
                         [](const auto &info) { return std::string(info.param.name); });

struct Case {
    const char *name;
    std::string current, silent;
    bool serverUp;
    std::string expectedCurrent, startedFolder, calls;
    std::string message;  // a text the run must print (empty: none of the update's texts)
    // Without a display, a download shows its progress on standard error (here not a terminal:
    // a few plain lines), and nothing else of the update.
    bool progress = false;
};

const Case kCases[] = {
    {"SilentPatch", "1.0.0", "1", true, "1.0.1", "VERSIONS/1.0.1",
     "GET /probe.txt\nPOST /RPC2 Versions.GetPatchInfo(demo, 1.0.0)\nPOST /RPC2 Versions.GetPatch(demo, 1.0.0)\n", "",
     true},
    {"SilentFullForAnUnknownVersion", "0.9.9", "1", true, "1.0.1", "VERSIONS/1.0.1",
     "GET /probe.txt\nPOST /RPC2 Versions.GetPatchInfo(demo, 0.9.9)\nPOST /RPC2 Versions.GetPatch(demo, 00000000)\n",
     "", true},
    {"QuestionAnsweredNoWithoutADisplay", "1.0.0", "0", true, "1.0.0", "VERSIONS/1.0.0",
     "GET /probe.txt\nPOST /RPC2 Versions.GetPatchInfo(demo, 1.0.0)\n",
     "На сервере доступна новая версия приложения \"Демо\", скачать обновление ("},
    {"UpdateServerDownIsSilent", "1.0.0", "0", false, "1.0.0", "VERSIONS/1.0.0", "GET /probe.txt\n", ""},
};

class StarterUpdateCases : public StarterUpdate, public ::testing::WithParamInterface<Case> {};

TEST_P(StarterUpdateCases, UpdatesAndStartsTheCurrentVersion) {
    if (GetParam().current == "0.9.9") fs::rename(program / "VERSIONS/1.0.0", program / "VERSIONS/0.9.9");
    Settings(GetParam().current, GetParam().silent,
             GetParam().serverUp ? server->Base() + "/RPC2" : "http://127.0.0.1:1/RPC2");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::string folder = GetParam().startedFolder == "VERSIONS/1.0.0" && GetParam().current == "0.9.9"
                             ? "VERSIONS/0.9.9"
                             : GetParam().startedFolder;
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/" + folder + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(Current(), GetParam().expectedCurrent);
    EXPECT_EQ(server->Stop(), GetParam().calls);
    std::string out = r.out;
    if (GetParam().progress) {
        // The download's first line, then its files; the lines go before the rest is checked.
        EXPECT_NE(out.find("Загрузка обновления: "), std::string::npos) << out;
        EXPECT_NE(out.find("Установка обновления: "), std::string::npos) << out;
        for (const char *line : {"Загрузка обновления: ", "Установка обновления: "}) {
            for (size_t at; (at = out.find(line)) != std::string::npos;) out.erase(at, out.find('\n', at) + 1 - at);
        }
    }
    if (!GetParam().message.empty())
        EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
    else
        EXPECT_EQ(out.find("обновлени"), std::string::npos) << out;
    if (GetParam().expectedCurrent == "1.0.1") {
        EXPECT_EQ(ReadFile(program / "VERSIONS/1.0.1/readme.txt"), "1.0.1, changed\n");
        EXPECT_EQ(ReadFile(program / "VERSIONS/1.0.1/notes.txt"), "new in 1.0.1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StarterUpdateCases, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing planted beside the installed version, and no folder others could plant in: the real
// starter refuses the launch with its message, starts nothing and changes nothing.
TEST_F(StarterUpdate, AVersionOthersCouldChangeIsNotStarted) {
    const std::string folder = program / "VERSIONS/1.0.0";
    struct Row {
        const char *name;
        std::function<void()> change, undo;
        std::string message;
    } rows[] = {
        {"group-writable version folder", [&] { fs::permissions(folder, fs::perms(0775)); },
         [&] { fs::permissions(folder, fs::perms(0755)); },
         "в папку \"" + folder + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"VERSIONS writable by all", [&] { fs::permissions(program / "VERSIONS", fs::perms(0777)); },
         [&] { fs::permissions(program / "VERSIONS", fs::perms(0755)); },
         "в папку \"" + program / "VERSIONS" + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"unlisted library",
         [&] {
             WriteFile(folder + "/libplanted.so",
                       "\x7f"
                       "ELF planted");
         },
         [&] { fs::remove(folder + "/libplanted.so"); },
         "файл \"" + folder +
             "/libplanted.so\" не указан в описании версии (zolm-manifest): в папку версии "
             "добавлено то, чего в ней не было."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Settings("1.0.0", "1", "http://127.0.0.1:1/RPC2");
        const std::string ini = ReadFile(program / "start.ini");
        row.change();
        const Snapshot before = TakeSnapshot(program / "VERSIONS");
        RunResult r = Start();
        EXPECT_NE(r.out.find("При запуске приложения \"Демо\" произошла ошибка:"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(row.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("zolm-demoapp started"), std::string::npos) << r.out;
        EXPECT_EQ(TakeSnapshot(program / "VERSIONS"), before);
        EXPECT_EQ(ReadFile(program / "start.ini"), ini);
        row.undo();
    }
    // Put right, the same version starts.
    RunResult r = Start();
    EXPECT_NE(r.out.find("current folder: " + folder + "\n"), std::string::npos) << r.out;
}

// A new signer under the same root (the publisher rotated its code-signing key) needs no new
// starter: its release installs and starts, and its number is recorded. Switching back to the kept
// 1.0.0 by hand still starts 1.0.0; the record stays at the highest release.
TEST_F(StarterUpdate, ASecondSignerUnderTheSameRootIsAcceptedAndAHandSwitchBackStaysAllowed) {
    namespace codesign = zolm::platform::codesign;
    const codesign_testing::Issued root =
        codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/root.pem", ZOLM_CODESIGN_DIR "/root.key");
    const codesign_testing::Issued second = codesign_testing::MakeSigner(root, "Quillmoor LLC");
    codesign::SignFile(offered / "1.0.1/zolm-demoapp", codesign::Signer::FromPem(second.certPem, second.keyPem));
    codesign_testing::WriteTestManifest(offered / "1.0.1", "demo", "1.0.1", 2, second);
    Make({ZOLM_PATCHMAKER, "--out", patches / "1.0.0.xml", program / "VERSIONS/1.0.0", offered / "1.0.1"});
    server = std::make_unique<UpdateServer>(patches.path());

    Settings("1.0.0", "1", server->Base() + "/RPC2");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.1\n"), std::string::npos) << r.out;
    EXPECT_EQ(Current(), "1.0.1");
    EXPECT_NE(ReadFile(program / "start.ini").find("\nsequence=2\n"), std::string::npos);

    Settings("1.0.0", "1", "http://127.0.0.1:1/RPC2", "2");
    r = Start();
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.0\n"), std::string::npos) << r.out;
    EXPECT_NE(ReadFile(program / "start.ini").find("\nsequence=2\n"), std::string::npos);
}

// The patch maker makes no patch that starters would refuse as a rollback.
TEST_F(StarterUpdate, ThePatchMakerRefusesANewVersionNotNumberedAboveTheOld) {
    for (uint64_t sequence : {uint64_t{1}, uint64_t{0}}) {
        SCOPED_TRACE(sequence);
        if (sequence == 0)  // a manifest from before the sequence line: counts as 0
            fs::remove(program / "VERSIONS/1.0.0/zolm-manifest");
        codesign_testing::WriteTestManifest(offered / "1.0.1", "demo", "1.0.1", 1, DevelopmentSigner());
        RunResult r = RunProgram({ZOLM_PATCHMAKER, program / "VERSIONS/1.0.0", offered / "1.0.1"}, {});
        if (sequence == 1) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(
                r.out.find("has sequence 1, not above the old version's 1: starters would refuse it as a rollback"),
                std::string::npos)
                << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.out;
        }
    }
}

TEST_F(StarterUpdate, ASecondRunFindsNothingToUpdate) {
    Settings("1.0.0", "1", server->Base() + "/RPC2");
    ASSERT_EQ(Start().exitCode, 0);
    RunResult second = Start();
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_NE(second.out.find("current folder: " + program.path() + "/VERSIONS/1.0.1\n"), std::string::npos)
        << second.out;
    std::string log = server->Stop();
    EXPECT_EQ(log.substr(log.rfind("GET /probe.txt")),
              "GET /probe.txt\nPOST /RPC2 Versions.GetPatchInfo(demo, 1.0.1)\n");
}

// A wrong "versions.url" is silent for the user (the installed version starts); with the diagnostic
// log on, the administrator reads why, stage by stage.
TEST_F(StarterUpdate, TheDiagnosticLogTellsWhyNothingWasUpdated) {
    namespace peers = zolm::https::testing;
    peers::TestServer missing(nullptr, [](const peers::ReceivedRequest &) {
        return peers::Response(404, "Content-Type: text/html\r\n", "<p>no such page</p>");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(missing.Port()) + "/wrong";
    Settings("1.0.0", "1", url);
    WriteFile(program / "start.ini", ReadFile(program / "start.ini") + "[diagnostics]\nlog=file\n");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.0\n"), std::string::npos) << r.out;
    const std::string log = ReadFile(appdata / "Quillmoor/demo/starter.log");
    for (const std::string &line :
         {"] start: settings " + program.path() + "/start.ini; product \"demo\", version \"1.0.0\"\n",
          std::string("] probe: the server can be reached\n"),
          "] warning: update: XMLRPC вызов Versions.GetPatchInfo --> " + url +
              " завершился с ошибкой: HTTP запрос вернул код 404\n",
          "] launch: started " + program.path() + "/VERSIONS/1.0.0/zolm-demoapp (process ",
          std::string("] end: exit code 0\n")})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    struct stat st {};
    ASSERT_EQ(stat((appdata / "Quillmoor/demo/starter.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StarterUpdate, AStarterUpdatingTheSameProductKeepsTheOtherFromTheServer) {
    // This process plays the starter that is updating "demo": it holds the update marker.
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto marker = zolm::platform::TryLockNamed("Dovetane starter: demo update in progress");
    ASSERT_TRUE(marker.has_value());
    Settings("1.0.0", "1", server->Base() + "/RPC2");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(Current(), "1.0.0");
    EXPECT_EQ(server->Stop(), "GET /probe.txt\n");  // the probe only: no update call
}

TEST_F(StarterUpdate, AStalledDownloadEndsAtTheSilenceLimitAndTheInstalledVersionStarts) {
    // A server that answers "Versions.GetPatchInfo" whole and stops "Versions.GetPatch" after its first
    // bytes; "versions.silence" makes the starter give up after a second instead of ten minutes.
    namespace peers = zolm::https::testing;
    const std::string patch = ReadFile(patches / "1.0.0.xml");
    auto answer = [&](const std::string &method, const std::string &id) {
        std::string content = method == "Versions.GetPatch" ? patch : "<patch><size>4096</size></patch>";
        return peers::Response(200, "Content-Type: text/xml\r\n",
                               MethodResponse("<response type=\"" + method + "\" request-id=\"" + id + "\" id=\"1\">" +
                                              content + "</response>"));
    };
    const std::string sameLengthId(36, '0');
    const size_t infoLength = answer("Versions.GetPatchInfo", sameLengthId).size();
    ASSERT_GT(answer("Versions.GetPatch", sameLengthId).size(), infoLength + 100);
    peers::TestServer stalling(nullptr,
                               [&](const peers::ReceivedRequest &request) {
                                   XmlDocument inner = InnerRequest(request.body);
                                   if (!inner) return peers::Response(400, "", "");
                                   return answer(inner.SelectSingleNode("/request/@type")->Text(),
                                                 inner.SelectSingleNode("/request/@id")->Text());
                               },
                               {.first = infoLength, .piece = 0, .intervalMs = 0});
    Settings("1.0.0", "1", "http://127.0.0.1:" + std::to_string(stalling.Port()) + "/RPC2", {}, "silence=1\n");
    auto before = TakeSnapshot(program / "VERSIONS");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("current folder: " + program.path() + "/VERSIONS/1.0.0\n"), std::string::npos) << r.out;
    EXPECT_EQ(Current(), "1.0.0");
    EXPECT_EQ(TakeSnapshot(program / "VERSIONS"), before);  // no working folder left
    EXPECT_EQ(stalling.Requests().size(), 2u);
}

// Names in folder starting with prefix.
std::vector<std::string> NamesStartingWith(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

class KilledUpdates : public StarterUpdate, public ::testing::WithParamInterface<std::pair<const char *, double>> {};

// A starter killed in the middle of the download (part of the entries received), or with every entry
// received and applied and only the answer's end missing: its working folder and the folder of its
// entries' data stay behind, and the next start, which updates, removes both at once. A folder a
// running start holds is kept meanwhile.
TEST_P(KilledUpdates, TheNextStartLeavesNothingBehind) {
    namespace peers = zolm::https::testing;
    const std::string patch = ReadFile(patches / "1.0.0.xml");
    auto answer = [&](const std::string &method, const std::string &id) {
        std::string content =
            method == "Versions.GetPatch" ? patch : "<patch><size>" + std::to_string(patch.size()) + "</size></patch>";
        return peers::Response(200, "Content-Type: text/xml\r\n",
                               MethodResponse("<response type=\"" + method + "\" request-id=\"" + id + "\" id=\"1\">" +
                                              content + "</response>"));
    };
    const std::string sameLengthId(36, '0');
    const size_t infoLength = answer("Versions.GetPatchInfo", sameLengthId).size();
    const size_t patchLength = answer("Versions.GetPatch", sameLengthId).size();
    ASSERT_GT(patchLength, infoLength + 100);
    // The share of the answer sent before it stalls; 1: all but its last bytes.
    const double share = GetParam().second;
    const size_t first = share >= 1
                             ? patchLength - 40
                             : infoLength + static_cast<size_t>(static_cast<double>(patchLength - infoLength) * share);
    peers::TestServer stalling(nullptr,
                               [&](const peers::ReceivedRequest &request) {
                                   XmlDocument inner = InnerRequest(request.body);
                                   if (!inner) return peers::Response(400, "", "");
                                   return answer(inner.SelectSingleNode("/request/@type")->Text(),
                                                 inner.SelectSingleNode("/request/@id")->Text());
                               },
                               {.first = first, .piece = 0, .intervalMs = 0});
    Settings("1.0.0", "1", "http://127.0.0.1:" + std::to_string(stalling.Port()) + "/RPC2");
    Child run = Spawn({program / "starter"},
                      {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path(), "TMPDIR=" + tmp.path()});
    ASSERT_GT(run.pid, 0);
    bool stalled = false;
    for (int i = 0; i < 400 && !stalled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stalled = !NamesStartingWith(program / "VERSIONS", ".1.0.1.").empty() &&
                  !NamesStartingWith(tmp.path(), "zolm-patch-").empty();
    }
    // While that start runs, another one's tidying keeps both of its folders.
    PruneVersions(program / "VERSIONS/", "1.0.0", 1, std::chrono::system_clock::now());
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    RemoveLeftPatchData();
    ::unsetenv("TMPDIR");
    const bool kept = NamesStartingWith(program / "VERSIONS", ".1.0.1.").size() == 1 &&
                      NamesStartingWith(tmp.path(), "zolm-patch-").size() == 1;
    ::kill(run.pid, SIGKILL);
    Wait(run);
    ASSERT_TRUE(stalled) << "the download did not reach the moment to kill it";
    EXPECT_TRUE(kept) << "a running start's folders were removed";
    EXPECT_EQ(NamesStartingWith(program / "VERSIONS", ".1.0.1.").size(), 1u);
    EXPECT_EQ(NamesStartingWith(tmp.path(), "zolm-patch-").size(), 1u);
    EXPECT_EQ(Current(), "1.0.0");

    Settings("1.0.0", "1", server->Base() + "/RPC2");
    RunResult r = Start();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Current(), "1.0.1");
    std::vector<std::string> versions = NamesStartingWith(program / "VERSIONS", "");
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{".1.0.1.digests", "1.0.0", "1.0.1"}));
    EXPECT_EQ(NamesStartingWith(tmp.path(), ""), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledUpdates,
                         ::testing::Values(std::make_pair("DuringTheDownload", 0.5),
                                           std::make_pair("WithTheEntriesApplied", 1.0)),
                         [](const auto &info) { return std::string(info.param.first); });

}  // namespace
