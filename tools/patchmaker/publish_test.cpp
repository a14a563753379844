// zolm-patchmaker --publish: every earlier version's patch and the full copy, checked, in a new
// folder behind the served link; a failed publication changes nothing served and leaves nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/codesign/tests/test_pki.h"
#include "starter/tests/test_support.h"

namespace fs = std::filesystem;
namespace st = zolm::starter::testing;
namespace codesign_testing = zolm::platform::codesign::testing;

namespace {

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The signer is read before any Version call, because Version signs each folder's manifest
        // with signer_.
        signer_ = codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
        // Three earlier versions with files added, changed and removed along the way.
        Version(previous_ / "1.0.0", {{"app.bin", std::string(50000, 'a')}, {"old.txt", "old\n"}});
        // As names, "0.9" sorts before "1.0.0", so std::sort in Publish puts it first and 0.9.xml
        // is made first.
        Version(previous_ / "1.0.1", {{"app.bin", std::string(50000, 'b')}, {"lib/one.so", "1\n"}});
        Version(previous_ / "0.9", {{"app.bin", "tiny"}});
        // The version to publish lives in new_, outside previous_, so it is never taken as an
        // earlier version to patch from.
        Version(new_ / "1.0.2",
                {{"app.bin", std::string(49000, 'b') + "c"}, {"lib/one.so", "1\n"}, {"lib/two.so", "2\n"}});
    }
    // Writes each file, creating parent folders such as lib/, then the signed manifest for the
    // folder.
    void Version(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &files) {
        for (const auto &[name, text] : files) {
            fs::create_directories(fs::path(folder + "/" + name).parent_path());
            st::WriteFile(folder + "/" + name, text);
        }
        // Release sequence numbers in the order of the versions.
        const std::map<std::string, uint64_t> sequences = {
            {"0.9", 1}, {"1.0.0", 2}, {"1.0.1", 3}, {"1.0.2", 4}, {"1.0.3", 5}};
        // The folder's last path part is the version name, so every folder made here must be named
        // as a key of sequences, or sequences.at throws.
        const std::string version = fs::path(folder).filename();
        codesign_testing::WriteTestManifest(folder, "demo", version, sequences.at(version), signer_);
    }
    // Runs the built program as a child process with two jobs, so two patches are made at once;
    // extra options go before the new folder, which stays the last argument.
    st::RunResult Publish(const std::string &version, const std::vector<std::string> &more = {}) {
        std::vector<std::string> argv = {ZOLM_PATCHMAKER, "--publish", "--previous", previous_.path(),
                                         "--served",      served_,     "--jobs",     "2"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back(new_ / version);
        return st::RunProgram(argv, {});
    }
    // The served folder's files, "name" each, sorted.
    std::vector<std::string> Served() const {
        std::vector<std::string> names;
        // directory_iterator follows the served link, so this lists the folder the link names now.
        for (const auto &item : fs::directory_iterator(served_)) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Lists site_ itself: the link and each patches.VERSION folder, so any leftover .partial or
    // .check folder would show up here.
    std::vector<std::string> Top() const {
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator(site_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    codesign_testing::Issued signer_;
    st::TempDir previous_, new_, site_;
    // Initialised from site_, which is declared before it and so is already constructed.
    const std::string served_ = site_ / "patches";
};

TEST_F(PublishTest, MakesChecksAndSwitchesInOneStep) {
    auto first = Publish("1.0.2");
    ASSERT_EQ(first.exitCode, 0) << first.out;
    // The link holds only the target's file name, so it stays relative to site_.
    EXPECT_EQ(fs::read_symlink(served_), "patches.1.0.2");
    // The three earlier versions and the full copy, sorted by name.
    EXPECT_EQ(Served(), (std::vector<std::string>{"0.9.xml", "1.0.0.xml", "1.0.1.xml", "full.xml"}));
    for (const char *line : {"0.9.xml: checked", "1.0.0.xml: checked", "1.0.1.xml: checked", "full.xml: checked",
                             "now offers version 1.0.2 (3 patches and the full copy)"})
        EXPECT_NE(first.out.find(line), std::string::npos) << line << "\n" << first.out;
    // The next version: 1.0.2 has joined the earlier ones, 1.0.3 is skipped as not older.
    fs::copy(new_ / "1.0.2", previous_ / "1.0.2", fs::copy_options::recursive);
    // 1.0.9 is a copy of 1.0.2 with its manifest; VersionIsNewer("1.0.3", "1.0.9") is false, so
    // Publish prints the skip line and makes no 1.0.9.xml.
    fs::copy(new_ / "1.0.2", previous_ / "1.0.9", fs::copy_options::recursive);
    Version(new_ / "1.0.3", {{"app.bin", "three"}});
    auto second = Publish("1.0.3");
    ASSERT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("1.0.9: skipped, not older than 1.0.3"), std::string::npos) << second.out;
    EXPECT_EQ(fs::read_symlink(served_), "patches.1.0.3");
    // The patch from 1.0.2 joins the earlier ones, and 1.0.9 is absent.
    EXPECT_EQ(Served(), (std::vector<std::string>{"0.9.xml", "1.0.0.xml", "1.0.1.xml", "1.0.2.xml", "full.xml"}));
    // The previous folder stays for the answers being sent from it.
    EXPECT_EQ(Top(), (std::vector<std::string>{"patches", "patches.1.0.2", "patches.1.0.3"}));
    // The patch from 1.0.2 names the version it makes, 1.0.3.
    EXPECT_NE(st::ReadFile(served_ + "/1.0.2.xml").find("<patch version=\"1.0.3\">"), std::string::npos);
}

TEST_F(PublishTest, AFailedPublicationChangesNothingServed) {
    // A first publication gives each case below a served link and folder that must survive it.
    ASSERT_EQ(Publish("1.0.2").exitCode, 0);
    const std::vector<std::string> before = Top();
    Version(new_ / "1.0.3", {{"app.bin", "three"}});
    // Overwritten after WriteTestManifest, so the signed manifest no longer describes app.bin.
    st::WriteFile(new_ / "1.0.3/app.bin", "changed after signing");
    // 1.0.4 gets a file but no manifest at all.
    fs::create_directories(new_ / "1.0.4");
    st::WriteFile(new_ / "1.0.4/app.bin", "never signed");
    const struct {
        const char *name, *version, *message;
    } cases[] = {
        {"changed after signing", "1.0.3", "does not describe the folder: first difference at app.bin"},
        {"not signed", "1.0.4", "zolm-manifest is missing"},
        {"published before", "1.0.2", "patches.1.0.2 exists already: version 1.0.2 was published"},
    };
    // Each failure must exit with 1, leave the link on patches.1.0.2 and leave site_ exactly as
    // before.
    for (const auto &c : cases) {
        auto result = Publish(c.version);
        EXPECT_EQ(result.exitCode, 1) << c.name;
        EXPECT_NE(result.out.find(c.message), std::string::npos) << c.name << "\n" << result.out;
        EXPECT_EQ(fs::read_symlink(served_), "patches.1.0.2") << c.name;
        EXPECT_EQ(Top(), before) << c.name;  // no half-made folder left
    }
    // A served folder that is not a link is left alone.
    fs::remove(served_);
    // A real folder in the link's place must be refused before anything is made.
    fs::create_directory(served_);
    auto result = Publish("1.0.3");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("is not a symbolic link"), std::string::npos) << result.out;
    // --publish without --previous and --served is a usage error, with exit code 2.
    auto usage = st::RunProgram({ZOLM_PATCHMAKER, "--publish", new_ / "1.0.2"}, {});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.out.find("--publish needs --previous and --served"), std::string::npos) << usage.out;
}

}  // namespace
