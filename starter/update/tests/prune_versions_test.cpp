// Version pruning over real folders: what goes and what stays, processes running from a version,
// symbolic links that lead out of the versions folder, and the age of working folders.
#include "starter/update/prune_versions.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>

#include "starter/support/file_ops.h"
#include "starter/tests/test_support.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;
using std::chrono::hours;
using Clock = std::chrono::system_clock;

namespace {

std::set<std::string> Names(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A version folder as the installer leaves it: files and a subfolder, some read-only.
void MakeVersion(const std::string &folder) {
    fs::create_directories(folder + "/lib");
    WriteFile(folder + "/app", "program");
    WriteFile(folder + "/lib/part.so", "library");
    fs::permissions(folder + "/lib/part.so", fs::perms::owner_read);
    fs::permissions(folder + "/lib", fs::perms::owner_read | fs::perms::owner_exec);
}

TEST(VersionsToKeep, ReadsTheSettingOrKeepsOne) {
    const std::pair<const char *, size_t> cases[] = {
        {"", 1},   {"0", 1},  {"1", 1},  {"3", 3},   {"007", 7},
        {"-2", 1}, {" 2", 1}, {"2x", 1}, {"1e3", 1}, {"99999999999999999999999", SIZE_MAX},
    };
    for (const auto &[setting, keep] : cases) EXPECT_EQ(VersionsToKeep(setting), keep) << '"' << setting << '"';
}

class PruneVersionsTest : public ::testing::Test {
protected:
    std::string versions() const { return root / "VERSIONS"; }
    std::string V(const std::string &name) const { return versions() + "/" + name; }
    void SetUp() override {
        fs::create_directories(versions());
        fs::create_directories(root / "outside");
        WriteFile(root / "outside/keep.txt", "not ours");
    }
    void TearDown() override {
        // The tests leave read-only folders; the temporary folder's removal needs them writable.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(root.path(), ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    TempDir root;
};

struct PruneCase {
    const char *name;
    std::vector<std::string> versions;  // version and working folders to make
    std::string current;
    size_t keep;                 // versions below current that stay
    hours later;                 // "now" this long after the folders were made
    std::set<std::string> kept;  // what VERSIONS holds afterwards, besides the fixed files
    bool nothingGoes = false;    // not even a digest record whose version is gone
};

// Beside every case's folders VERSIONS holds "1.3.xml" (a local update description), "notes.txt"
// (a file of the user's) and "0.9", a symbolic link to a folder outside: none of them is touched.
// It also holds the digest records of 1.2 and 1.3 and of 0.5, which is not installed, and an
// unfinished one of 1.3: a record stays while its version's folder does, an unfinished one goes.
const PruneCase kCases[] = {
    {"OlderVersionsGo", {"1.0", "1.1", "1.2", "1.3"}, "1.3", 1, hours(0), {"1.2", "1.3"}},
    // Byte by byte, a prefix first: 10 < 100 < 11 < 9.
    {"OrdinalOrderNotNumeric", {"10", "9", "11", "100"}, "9", 1, hours(0), {"11", "9"}},
    {"OnlyCurrentAndPrevious", {"1.2", "1.3"}, "1.3", 1, hours(0), {"1.2", "1.3"}},
    {"KeepThree", {"1.0", "1.1", "1.2", "1.3", "1.4"}, "1.4", 3, hours(0), {"1.1", "1.2", "1.3", "1.4"}},
    {"KeepMoreThanInstalled", {"1.0", "1.3"}, "1.3", SIZE_MAX, hours(0), {"1.0", "1.3"}},
    {"CurrentAlone", {"1.3"}, "1.3", 1, hours(0), {"1.3"}},
    {"SwitchedBackByHandKeepsAll",
     {"1.0", "1.1", "1.2", "1.3", ".1.4.Q7Z"},
     "1.2",
     1,
     hours(48),
     {"1.0", "1.1", "1.2", "1.3", ".1.4.Q7Z"},
     true},
    // Nobody holds them: left by killed installations, they go at once, whatever their age.
    {"UnheldWorkingFoldersGoAtOnce", {"1.2", "1.3", ".1.4.Q7Z", ".1.3.AB1"}, "1.3", 1, hours(0), {"1.2", "1.3"}},
    // ".1.4.q7z" is no working folder (lower case), nor a version: it stays, and prunes nothing.
    {"NotAWorkingFolderName", {"1.0", "1.2", "1.3", ".1.4.q7z"}, "1.3", 1, hours(25), {"1.2", "1.3", ".1.4.q7z"}},
    // Names that look like an earlier starter's working folders ("<version>.XXX") are versions.
    {"VersionsNamedLikeOldWorkingFolders",
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     "1.0.0",
     1,
     hours(48),
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     true},
    {"TheNewestOfThemCurrent",
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     "1.0.0.SP1",
     1,
     hours(48),
     {"1.0.0", "1.0.0.SP1"}},
    {"TheNewestOfThemCurrentKeepTwo",
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     "1.0.0.SP1",
     2,
     hours(48),
     {"0.9.0.RC2", "1.0.0", "1.0.0.SP1"}},
    {"TheOlderOfThemCurrent",
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     "0.9.0.RC2",
     1,
     hours(48),
     {"0.9.0", "0.9.0.RC2", "1.0.0", "1.0.0.SP1"},
     true},
    // An earlier starter's working folder whose name is too long for a version still goes.
    {"OldWorkingFolderThatCannotBeAVersion",
     {"1.2", "1.3", std::string(250, '1') + ".AB1"},
     "1.3",
     1,
     hours(25),
     {"1.2", "1.3"}},
};

class PruneTable : public PruneVersionsTest, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(PruneTable, KeepsWhatItMust) {
    const PruneCase &c = GetParam();
    for (const std::string &name : c.versions) MakeVersion(V(name));
    WriteFile(V("1.3.xml"), "<patch/>");
    WriteFile(V("notes.txt"), "mine");
    fs::create_directory_symlink(root / "outside", V("0.9"));
    const std::vector<std::string> records{".1.2.digests", ".1.3.digests", ".0.5.digests", ".1.3.digests.new"};
    for (const std::string &record : records) WriteFile(V(record), "zolm-digests 1\n");
    const auto made = Clock::now();

    PruneVersions(versions() + "/", c.current, c.keep, made + c.later);

    std::set<std::string> expected = c.kept;
    expected.insert({"1.3.xml", "notes.txt", "0.9"});
    for (const std::string &record : records)
        if (c.nothingGoes || (c.kept.count(record.substr(1, 3)) != 0 && record.size() == 12)) expected.insert(record);
    EXPECT_EQ(Names(versions()), expected);
    EXPECT_EQ(ReadFile(root / "outside/keep.txt"), "not ours");
    for (const std::string &name : c.kept) EXPECT_EQ(ReadFile(V(name) + "/lib/part.so"), "library") << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, PruneTable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The working folder of a running installation is held locked: it stays until the lock goes.
TEST_F(PruneVersionsTest, AHeldWorkingFolderStays) {
    for (const char *name : {"1.2", "1.3", ".1.4.Q7Z", ".1.4.AB1"}) MakeVersion(V(name));
    zolm::platform::UniqueFd held = LockNewFolder(V(".1.4.Q7Z"));
    ASSERT_TRUE(held.Valid());

    PruneVersions(versions(), "1.3", 1, Clock::now());
    EXPECT_EQ(Names(versions()), (std::set<std::string>{"1.2", "1.3", ".1.4.Q7Z"}));

    held.Reset();
    PruneVersions(versions(), "1.3", 1, Clock::now());
    EXPECT_EQ(Names(versions()), (std::set<std::string>{"1.2", "1.3"}));
}

// A link inside a version that goes is removed as a link: the folder it names is not emptied.
TEST_F(PruneVersionsTest, LinksInsideARemovedVersionAreNotFollowed) {
    for (const char *name : {"1.0", "1.2", "1.3"}) MakeVersion(V(name));
    fs::create_directory_symlink(root / "outside", V("1.0/lib/escape"));
    fs::create_symlink(root / "outside/keep.txt", V("1.0/file-link"));

    PruneVersions(versions(), "1.3", 1, Clock::now());

    EXPECT_EQ(Names(versions()), (std::set<std::string>{"1.2", "1.3"}));
    EXPECT_EQ(Names(root / "outside"), std::set<std::string>{"keep.txt"});
    EXPECT_EQ(ReadFile(root / "outside/keep.txt"), "not ours");
}

// The versions folder itself as a link: nothing is followed, nothing goes.
TEST_F(PruneVersionsTest, AVersionsFolderThatIsALinkIsLeftAlone) {
    for (const char *name : {"1.0", "1.2", "1.3"}) MakeVersion(root / ("outside/" + std::string(name)));
    fs::create_directory_symlink(root / "outside", root / "LINKED");

    PruneVersions(root / "LINKED/", "1.3", 1, Clock::now());

    EXPECT_EQ(Names(root / "outside"), (std::set<std::string>{"1.0", "1.2", "1.3", "keep.txt"}));
}

// A version whose folder a running process works in, or whose program runs, stays; the others go.
TEST_F(PruneVersionsTest, VersionsInUseByRunningProcessesStay) {
    for (const char *name : {"1.0", "1.1", "1.2", "1.3", "1.4"}) MakeVersion(V(name));
    fs::copy_file("/bin/sleep", V("1.1/sleep"));
    Running inFolder(StartIn(V("1.0/lib"), "/bin/sleep"));
    Running fromVersion(StartIn(root.path(), V("1.1/sleep")));
    ASSERT_GT(inFolder.pid, 0);
    ASSERT_GT(fromVersion.pid, 0);

    PruneVersions(versions(), "1.4", 1, Clock::now());

    EXPECT_EQ(Names(versions()), (std::set<std::string>{"1.0", "1.1", "1.3", "1.4"}));
}

// A process of the same user that cannot be looked into (here: non-dumpable, because its program
// is not readable to it) still keeps its version, recognised by its command line.
TEST_F(PruneVersionsTest, AHiddenProcessOfTheUserKeepsItsVersion) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root to run as nobody";
    for (const char *name : {"1.0", "1.1", "1.2", "1.3"}) MakeVersion(V(name));
    fs::copy_file("/bin/sleep", V("1.0/sleep"));
    ::chmod(V("1.0/sleep").c_str(), 0711);  // root's, executable but unreadable for nobody
    ::chmod(root.path().c_str(), 0755);
    for (const auto &entry : fs::recursive_directory_iterator(versions()))
        if (entry.path().filename() != "sleep") ::lchown(entry.path().c_str(), kNobody, kNobody);
    ::lchown(versions().c_str(), kNobody, kNobody);
    Running hidden(StartIn(root.path(), V("1.0/sleep"), kNobody));
    ASSERT_GT(hidden.pid, 0);

    pid_t pruner = ::fork();
    if (pruner == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(1);
        if (::access(versions().c_str(), X_OK) != 0) ::_exit(3);
        PruneVersions(versions(), "1.3", 1, Clock::now());
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pruner, &status, 0), pruner);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "nobody cannot reach " << versions();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(Names(versions()), (std::set<std::string>{"1.0", "1.2", "1.3"}));
}

}  // namespace
