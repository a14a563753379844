// Real starters through nginx in front of two zolm-update-server instances sharing one folder: demo
// installations at 1.0.0 update to 1.0.1 while one instance is killed, and after it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/codesign/tests/test_pki.h"
#include "server_test_support.h"
#include "starter/tests/test_support.h"

namespace fs = std::filesystem;
namespace st = zolm::starter::testing;
namespace codesign_testing = zolm::platform::codesign::testing;
using zolm::updateserver::testing::kNginx;
using zolm::updateserver::testing::Nginx;
using zolm::updateserver::testing::ServerProcess;

namespace {

// One demo installation at 1.0.0 with its own user folders, pointed at url.
class Installation {
public:
    // Sets up the program folder with the starter and the 1.0.0 files under VERSIONS/1.0.0, then
    // writes start.ini with current=1.0.0, silent=1, the versions URL base + "/RPC2" and a probe
    // at base + "/probe.txt" that must read "probe-ok". The product "demo" and the probe path and
    // body must match the server options further down, or the starter would not get its update.
    Installation(const std::string &template100, const std::string &base) {
        st::InstallStarter(ZOLM_STARTER, program_.path());
        fs::create_directories(program_ / "VERSIONS/1.0.0");
        fs::copy(template100, program_ / "VERSIONS/1.0.0", fs::copy_options::recursive);
        st::WriteFile(program_ / "start.ini",
                      "[application]\ntitle=Demo\nmain=zolm-demoapp\n[proxy]\n"
                      "type=INTERNET_OPEN_TYPE_DIRECT\n[versions]\nproduct=demo\n"
                      "current=1.0.0\nsilent=1\nurl=" +
                          base + "/RPC2\n[probe]\nurl=" + base + "/probe.txt\ncontent=probe-ok\n");
    }
    // Each run gets its own APPDATA and XDG_RUNTIME_DIR, so the starters that run at once in one
    // round share no user or runtime folder.
    st::RunResult Start() {
        return st::RunProgram({program_ / "starter"},
                              {"APPDATA=" + appdata_.path(), "XDG_RUNTIME_DIR=" + runtime_.path()});
    }
    // Reads the version back from start.ini, which is how the test sees whether an update took.
    // For example, with "current=1.0.1\nsilent=1" the value starts 8 characters after "current="
    // and ends before the next newline, giving "1.0.1".
    std::string Current() const {
        std::string ini = st::ReadFile(program_ / "start.ini");
        size_t at = ini.find("current=");
        return ini.substr(at + 8, ini.find('\n', at) - at - 8);
    }

private:
    st::TempDir program_, appdata_, runtime_;
};

TEST(StartersBehindNginx, UpdateWhileAnInstanceDies) {
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    // The same signer signs the manifests of both version folders below.
    const auto signer = codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    st::TempDir versions, patches;
    const std::string v100 = versions / "1.0.0", v101 = versions / "1.0.1";
    fs::create_directories(v100);
    fs::create_directories(v101);
    fs::copy_file(ZOLM_DEMOAPP, v100 + "/zolm-demoapp");
    fs::copy_file(ZOLM_DEMOAPP, v101 + "/zolm-demoapp");
    st::WriteFile(v100 + "/readme.txt", "1.0.0\n");
    st::WriteFile(v101 + "/readme.txt", "1.0.1, changed\n");
    codesign_testing::WriteTestManifest(v100, "demo", "1.0.0", 1, signer);
    codesign_testing::WriteTestManifest(v101, "demo", "1.0.1", 2, signer);
    // The patch maker compares the 1.0.0 and 1.0.1 folders and writes the only file in the patches
    // folder, named after the version it starts from.
    ASSERT_EQ(st::RunProgram({ZOLM_PATCHMAKER, "--out", patches / "1.0.0.xml", v100, v101}, {}).exitCode, 0);

    // The probe path and body and the product repeat what each Installation writes into start.ini.
    const std::vector<std::string> options = {"--versions",   patches.path(), "--probe-path", "/probe.txt",
                                              "--probe-body", "probe-ok",     "--product",    "demo"};
    auto first = std::make_unique<ServerProcess>(options);
    ServerProcess second(options);
    ASSERT_GT(first->Port(), 0) << first->Errors();
    ASSERT_GT(second.Port(), 0) << second.Errors();
    Nginx nginx({first->Port(), second.Port()});
    ASSERT_TRUE(nginx.Running()) << nginx.Errors();
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.Port());

    // A round of starters at once; the first instance is killed once the first of them is done.
    constexpr int kStarters = 6;
    // Each round makes six fresh installations at 1.0.0, so the second round updates from scratch
    // rather than finding everything already at 1.0.1.
    auto round = [&](bool kill) {
        std::vector<std::unique_ptr<Installation>> installations;
        for (int i = 0; i < kStarters; ++i) installations.push_back(std::make_unique<Installation>(v100, base));
        std::vector<st::RunResult> results(kStarters);
        std::atomic<int> finished{0};
        std::vector<std::thread> runs;
        for (int i = 0; i < kStarters; ++i)
            runs.emplace_back([&, i] {
                results[i] = installations[i]->Start();
                ++finished;
            });
        // The kill waits until at least one starter has finished. The others may be anywhere in
        // their update, and every one of them must still end with exit code 0 at 1.0.1.
        if (kill) {
            while (finished == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            first->Signal(SIGKILL);
            std::fprintf(stderr, "killed with %d of %d starters done\n", finished.load(), kStarters);
        }
        for (auto &run : runs) run.join();
        for (int i = 0; i < kStarters; ++i) {
            EXPECT_EQ(results[i].exitCode, 0) << results[i].out;
            EXPECT_EQ(installations[i]->Current(), "1.0.1") << results[i].out;
        }
    };
    round(true);
    EXPECT_NE(first->Output().find("POST /RPC2"), std::string::npos);  // it had its share
    // With the first instance gone, the log line below shows that the second instance answered the
    // patch call from 1.0.0 itself.
    round(false);                                                      // only the second instance is left
    EXPECT_NE(second.Output().find("POST /RPC2 Versions.GetPatch(demo, 1.0.0)"), std::string::npos);
}

}  // namespace
