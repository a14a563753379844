// The starter program launching the build's signed demonstration application: the environment,
// the current folder and the arguments the application receives, and the refusal of a program
// signed under the same root by another publisher, and the versions tidied after the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/codesign/code_signature.h"
#include "starter/tests/test_support.h"
#include "test_pki.h"
#include "testing/net_peers.h"

using namespace zolm::starter::testing;
namespace codesign = zolm::platform::codesign;
namespace pki = zolm::platform::codesign::testing;
namespace fs = std::filesystem;
namespace peers = zolm::https::testing;

namespace {

class StarterLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        InstallStarter(ZOLM_STARTER, program.path());
        fs::create_directories(program / "VERSIONS/1.0.0");
        fs::copy_file(ZOLM_DEMOAPP, program / "VERSIONS/1.0.0/zolm-demoapp");
        Describe();
        WriteSettings("");
    }
    // versions: more lines of the section versions.
    void WriteSettings(const std::string &versions) {
        WriteFile(program / "start.ini",
                  "[application]\ntitle=Demo\nmain=zolm-demoapp\n[versions]\nproduct=demo\ncurrent=1.0.0\n" + versions +
                      "[probe]\nurl=" + ProbeUrl() + "\ncontent=probe-ok\ntimedelta=0\n");
    }
    std::set<std::string> Versions() {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(program / "VERSIONS")) names.insert(entry.path().filename());
        return names;
    }
    RunResult Start(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {program / "starter"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path(),
                                 "HTTPS_PROXY_PASSWORD=leaked", "SSL_CERT_FILE=" + pki.CaFile()});
    }
    // The version's manifest, signed by the build's publisher as the demonstration is.
    void Describe() {
        pki::WriteTestManifest(program / "VERSIONS/1.0.0", "demo", "1.0.0", 1,
                               pki::ReadSigner(std::string(ZOLM_CODESIGN_DIR) + "/signer.pem",
                                               std::string(ZOLM_CODESIGN_DIR) + "/signer.key"));
    }
    // The probe passes against a local HTTPS server, so the run goes on to the launch.
    std::string ProbeUrl() const { return "https://localhost:" + std::to_string(server.Port()) + "/probe.txt"; }
    peers::TestPki pki;
    peers::TestServer server{&pki, [](const peers::ReceivedRequest &) { return peers::Response(200, "", "probe-ok"); }};
    TempDir program, appdata, runtime;
};

TEST_F(StarterLaunch, TheSignedApplicationGetsEnvironmentFolderAndArguments) {
    RunResult r = Start({"with blank", "quote\"inside", "", "'single'"});
    EXPECT_EQ(r.exitCode, 0);
    // The splash's event prefix is a fresh upper-case GUID; compare the rest exactly.
    const std::string guidKey = "SPLASH_GUID=";
    size_t at = r.out.find(guidKey);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string guid = r.out.substr(at + guidKey.size(), 36);
    EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << guid;
    r.out.erase(at + guidKey.size(), 36);
    EXPECT_EQ(r.out,
              "zolm-demoapp started\n"
              "HTTPS_PROXY_SERVER=\n"
              "HTTPS_PROXY_USERNAME=\n"
              "HTTPS_PROXY_PASSWORD=\n"
              "CRYPTO_URL=" +
                  ProbeUrl() +
                  "\n"
                  "SPLASH_GUID=\n"
                  "START_DIRECTORY=" +
                  program.path() +
                  "/\n"
                  "current folder: " +
                  program.path() +
                  "/VERSIONS/1.0.0\n"
                  "argument 1: [with blank]\n"
                  "argument 2: [quote\"inside]\n"
                  "argument 3: []\n"
                  "argument 4: ['single']\n");
}

// Once the version runs the starter tidies VERSIONS: the version before the current one stays for
// going back, one a running process works in stays, older ones and their link-free contents go; a
// local update description stays.
TEST_F(StarterLaunch, OlderVersionsGoOnceTheCurrentOneRuns) {
    for (const char *old : {"0.7", "0.8", "0.9"})
        fs::create_directories(program / ("VERSIONS/" + std::string(old) + "/sub"));
    WriteFile(program / "VERSIONS/0.7/sub/file", "old");
    WriteFile(program / "VERSIONS/0.7.xml", "<patch/>");
    Running user(StartIn(program / "VERSIONS/0.8/sub", "/bin/sleep"));
    ASSERT_GT(user.pid, 0);

    RunResult r = Start({});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("zolm-demoapp started\n", 0), 0u) << r.out;
    EXPECT_EQ(Versions(), (std::set<std::string>{"0.7.xml", "0.8", "0.9", "1.0.0"}));
}

// "versions.keep" keeps more versions for going back.
TEST_F(StarterLaunch, TheKeepSettingKeepsMore) {
    for (const char *old : {"0.6", "0.7", "0.8", "0.9"})
        fs::create_directories(program / ("VERSIONS/" + std::string(old)));
    WriteSettings("keep=3\n");
    RunResult r = Start({});
    EXPECT_EQ(r.out.rfind("zolm-demoapp started\n", 0), 0u) << r.out;
    EXPECT_EQ(Versions(), (std::set<std::string>{"0.7", "0.8", "0.9", "1.0.0"}));
}

TEST_F(StarterLaunch, AnotherPublisherUnderTheSameRootIsRefused) {
    pki::Issued root{ReadFile(std::string(ZOLM_CODESIGN_DIR) + "/root.pem"),
                     ReadFile(std::string(ZOLM_CODESIGN_DIR) + "/root.key")};
    pki::Issued other = pki::MakeSigner(root, "Quillmoor LLC (test)");
    codesign::SignFile(program / "VERSIONS/1.0.0/zolm-demoapp", codesign::Signer::FromPem(other.certPem, other.keyPem));
    Describe();  // the manifest vouches for the files; the program's own signature is still checked
    RunResult r = Start({});
    EXPECT_EQ(r.exitCode, 3);  // the application was not started
    EXPECT_EQ(r.out,
              "Ошибка выполнения\nПри запуске приложения \"Demo\" произошла ошибка:\n\nsigner is not trusted\n\n");
}

}  // namespace
