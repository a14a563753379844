// The shared utilities: error texts, environment, splitting, random texts, files and resources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "starter/support/diagnostic_log.h"
#include "starter/support/environment.h"
#include "starter/support/error_text.h"
#include "starter/support/random_text.h"
#include "starter/support/secure_memory.h"
#include "starter/support/split_by.h"
#include "starter/support/starter_error.h"
#include "starter/support/temp_file.h"
#include "starter/tests/test_support.h"

using namespace zolm::starter;
using zolm::starter::testing::ReadFile;
using zolm::starter::testing::TempDir;
using zolm::starter::testing::WriteFile;
namespace fs = std::filesystem;

TEST(LastErrorText, FormsForKnownUnknownAndNoCode) {
    EXPECT_EQ(LastErrorText("CreateFile(\"/x\")", ENOENT),
              "Вызов CreateFile(\"/x\") вернул ошибку 2: No such file or directory");
    EXPECT_EQ(LastErrorText("X", 99999), "Вызов X вернул ошибку 99999 (?!)");
    errno = EACCES;
    EXPECT_EQ(LastErrorText("Y"), "Вызов Y вернул ошибку 13: Permission denied");
    errno = 0;
    EXPECT_EQ(LastErrorText("Y"), "");
}

TEST(LastErrorText, SecondTableAnswersCodesErrnoDoesNotKnow) {
    RegisterErrorTexts([](int code) -> const char * {
        return code == 12007 ? "  The server name could not be resolved\r\n" : nullptr;
    });
    EXPECT_EQ(LastErrorText("HttpSendRequest", 12007),
              "Вызов HttpSendRequest вернул ошибку 12007: The server name could not be resolved");
    EXPECT_EQ(LastErrorText("HttpSendRequest", 12999), "Вызов HttpSendRequest вернул ошибку 12999 (?!)");
    RegisterErrorTexts(nullptr);
}

TEST(RaiseLastError, RaisesTheTextAndNeverAnEmptyOne) {
    try {
        RaiseLastError("GetTempPath", ENOTDIR);
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_STREQ(e.what(), "Вызов GetTempPath вернул ошибку 20: Not a directory");
    }
    errno = 0;
    try {
        RaiseLastError("Z");
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_STREQ(e.what(), "Вызов Z вернул ошибку 0 (?!)");
    }
}

TEST(GetEnvVar, UnsetAndEmptyReadEmpty) {
    setenv("ZOLM_T_SET", "value", 1);
    setenv("ZOLM_T_EMPTY", "", 1);
    unsetenv("ZOLM_T_UNSET");
    EXPECT_EQ(GetEnvVar("ZOLM_T_SET"), "value");
    EXPECT_EQ(GetEnvVar("ZOLM_T_EMPTY"), "");
    EXPECT_EQ(GetEnvVar("ZOLM_T_UNSET"), "");
}

TEST(IsWine, NeverOnLinux) { EXPECT_FALSE(IsWine()); }

TEST(SplitBy, Cases) {
    struct Case {
        const char *text, *separator;
        bool trim, found;
        const char *before, *after;
    } cases[] = {
        {"Proxy.Host", ".", true, true, "Proxy", "Host"},
        {" proxy . host ", ".", true, true, "proxy", "host"},
        {" proxy . host ", ".", false, true, " proxy ", " host "},
        {"  no separator  ", ".", true, false, "  no separator  ", ""},
        {"a.b.c", ".", true, true, "a", "b.c"},
        {"KeyXvalue", "x", false, true, "Key", "value"},
        {"abc", "", true, false, "abc", ""},
        {"", ".", true, false, "", ""},
    };
    for (const auto &c : cases) {
        SplitResult r = SplitBy(c.text, c.separator, c.trim);
        EXPECT_EQ(r.found, c.found) << c.text;
        EXPECT_EQ(r.before, c.before) << c.text;
        EXPECT_EQ(r.after, c.after) << c.text;
    }
}

TEST(RandomText, DrawsFromTheAlphabetAndFollowsTheSeed) {
    EXPECT_EQ(RandomText(0), "");
    std::string text = RandomText(3);
    ASSERT_EQ(text.size(), 3u);
    std::string many = RandomText(2000);
    for (char c : text + many) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    EXPECT_NE(many.find('9'), std::string::npos);
    EXPECT_NE(many.find('A'), std::string::npos);
    SeedRandom(42);
    std::string first = RandomText(16);
    SeedRandom(42);
    EXPECT_EQ(RandomText(16), first);
}

class Files : public ::testing::Test {
protected:
    void SetUp() override { setenv("TMPDIR", dir.path().c_str(), 1); }
    void TearDown() override { unsetenv("TMPDIR"); }
    size_t Entries() const {
        size_t n = 0;
        for ([[maybe_unused]] auto &e : fs::directory_iterator(dir.path())) ++n;
        return n;
    }
    TempDir dir;
};

TEST_F(Files, TempFileIsNewPrivateAndInTmpdir) {
    std::string a = CreateTempFile(), b = CreateTempFile();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir.path() + "/tmp", 0), 0u) << a;
    struct stat st {};
    ASSERT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Files, TempFolderMissingRaisesGetTempPath) {
    setenv("TMPDIR", (dir / "missing").c_str(), 1);
    try {
        CreateTempFile();
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_STREQ(e.what(), "Вызов GetTempPath вернул ошибку 2: No such file or directory");
    }
}

// What a killed run left (nobody holds it) goes at once; a folder held by a running start, and
// anything else under the name, stays.
TEST_F(Files, UnlockedTempFoldersOfThePrefixGoAndNothingElse) {
    const std::string left = CreateTempFolder("zolm-patch-");
    EXPECT_EQ(left.rfind(dir.path() + "/zolm-patch-", 0), 0u) << left;
    WriteFile(left + "/entry", "data");
    ASSERT_EQ(::mkdir((left + "/sub").c_str(), 0500), 0);  // removed whatever its mode
    LockedFolder held = CreateLockedTempFolder("zolm-patch-");
    EXPECT_EQ(held.path.rfind(dir.path() + "/zolm-patch-", 0), 0u) << held.path;
    ASSERT_TRUE(held.lock.Valid());
    // Held by another process: a child locks it and waits to be told to go.
    const std::string busy = CreateTempFolder("zolm-patch-");
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = ::open(busy.c_str(), O_RDONLY | O_DIRECTORY);
        char byte = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        (void)!::read(go[0], &byte, 1);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    const std::string other = CreateTempFolder("other-");
    const std::string file = dir / "zolm-patch-file";
    WriteFile(file, "not a folder");
    const std::string target = CreateTempFolder("target-");
    const std::string link = dir / "zolm-patch-link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    WriteFile(target + "/kept", "behind a link");

    RemoveUnlockedTempFolders("zolm-patch-");
    EXPECT_FALSE(fs::exists(left));
    for (const std::string &kept : {held.path, busy, other, file, link, target + "/kept"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;

    // Once its start has ended, a folder goes at the next tidying.
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    held.lock.Reset();
    RemoveUnlockedTempFolders("zolm-patch-");
    EXPECT_FALSE(fs::exists(busy));
    EXPECT_FALSE(fs::exists(held.path));

    setenv("TMPDIR", (dir / "missing").c_str(), 1);
    RemoveUnlockedTempFolders("zolm-patch-");  // no temporary folder: nothing happens
}

TEST_F(Files, WholeFileRoundTripAndEdgeCases) {
    std::string path = dir / "data.bin";
    std::string bytes("a\0b\xff", 4);
    WriteWholeFile(path, bytes.data(), bytes.size(), false);
    SecureBytes read = ReadWholeFile(path);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(read.data()), read.size()), bytes);

    WriteWholeFile(path, nullptr, 0, true);  // replace with nothing
    EXPECT_EQ(ReadWholeFile(path).size(), 0u);

    try {
        WriteWholeFile(path, "x", 1, false);  // create only when absent
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_EQ(std::string(e.what()), "Вызов CreateFile(\"" + path + "\") вернул ошибку 17: File exists");
    }
    try {
        ReadWholeFile(dir / "missing");
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Вызов CreateFile(\"" + (dir / "missing") + "\") вернул ошибку 2: No such file or directory");
    }
    try {
        ReadWholeFile(dir.path());
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_EQ(std::string(e.what()), "Вызов CreateFile(\"" + dir.path() + "\") вернул ошибку 21: Is a directory");
    }
}

TEST_F(Files, WipeAndFreeZeroesAndResets) {
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4]{1, 2, 3, 4});
    WipeAndFree(buffer, 4);
    EXPECT_EQ(buffer, nullptr);
    WipeAndFree(buffer, 4);  // nothing to free: no error
    SecureBytes bytes(3);
    bytes.data()[0] = 7;
    SecureBytes moved = std::move(bytes);
    EXPECT_EQ(bytes.size(), 0u);
    EXPECT_EQ(moved.size(), 3u);
    moved.Wipe();
    EXPECT_EQ(moved.data(), nullptr);
}

namespace {
bool AllZero(const char *block, size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (block[i] != 0) return false;
    return true;
}
}  // namespace

// Blocks a SecretString keeps after it let go of a text hold no byte of it (freed blocks were zeroed
// by the same step before they went).
TEST(SecretStrings, LeaveNoBytesOfTheSecretBehind) {
    for (const std::string &text : {std::string("short"), std::string(100, 's')}) {
        SCOPED_TRACE(text.size());
        SecretString source(text);
        SecretString moved(std::move(source));
        EXPECT_EQ(moved, text);
        EXPECT_TRUE(source.empty());
        EXPECT_TRUE(AllZero(source.Value().data(), source.Value().capacity() + 1)) << "moved-from block";

        SecretString target("old secret");
        target = std::move(moved);
        EXPECT_EQ(target, text);
        EXPECT_TRUE(AllZero(moved.Value().data(), moved.Value().capacity() + 1)) << "moved-from block";

        SecretString copy = target;
        const char *block = copy.Value().data();
        const size_t capacity = copy.Value().capacity();
        copy.Assign("ab");
        ASSERT_EQ(copy.Value().data(), block) << "a shorter text stays in the block";
        EXPECT_EQ(std::string(block, 2), "ab");
        EXPECT_TRUE(AllZero(block + 2, capacity - 2)) << "the longer text's tail is gone";
        copy.Wipe();
        EXPECT_TRUE(copy.empty());
        EXPECT_TRUE(AllZero(block, capacity));
    }
}

TEST(SecretStrings, GrowWithoutLosingTheText) {
    SecretString grown;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        grown.Append("пароль");
        expected += "пароль";
    }
    EXPECT_EQ(grown, expected);
    SecretString reserved;
    reserved.Reserve(64);
    const char *block = reserved.Value().data();
    for (int i = 0; i < 64; ++i) reserved.Append("x");
    EXPECT_EQ(reserved.Value().data(), block) << "appends within the reserved room never move the text";
    EXPECT_EQ(reserved, std::string(64, 'x'));
}

namespace {
const uint8_t kSplash[] = {0x7f, 'E', 'L', 'F', 0, 1};
std::optional<std::span<const uint8_t>> TestResources(std::string_view name) {
    if (name == "SPLASH_EXE") return std::span<const uint8_t>(kSplash);
    return std::nullopt;
}
}  // namespace

TEST_F(Files, ResourceIsWrittenToANewTempFile) {
    std::string path = WriteResourceToTempFile("SPLASH_EXE", TestResources);
    EXPECT_EQ(ReadFile(path), std::string(reinterpret_cast<const char *>(kSplash), sizeof kSplash));
    EXPECT_EQ(path.rfind(dir.path() + "/tmp", 0), 0u);
}

TEST_F(Files, MissingResourceLeavesNoTempFileBehind) {
    try {
        WriteResourceToTempFile("BSPATCH_EXE", TestResources);
        FAIL();
    } catch (const StarterError &e) {
        EXPECT_STREQ(e.what(), "Вызов FindResource(\"BSPATCH_EXE\") вернул ошибку 2: No such file or directory");
    }
    EXPECT_EQ(Entries(), 0u);
}

// The diagnostic log: off unless switched on; the file when no journal runs; one line per call with
// the user-name and password part of URLs cut out; an oversized file moved aside.
TEST(DiagnosticLog, WritesOnlyWhenSwitchedOnAndNeverAUrlsCredentials) {
    TempDir folder;
    const std::string file = folder / "starter.log";
    const std::string noJournal = folder / "no-journal-socket";
    for (const char *off : {"", "0", "yes"}) {
        OpenDiagnosticLog(
            off, [&] { return file; }, noJournal);
        EXPECT_FALSE(DiagnosticLogOn()) << off;
        LogStage("update", "unseen");
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    OpenDiagnosticLog(
        "1", [&] { return file; }, noJournal);
    LogStage("update", "XMLRPC вызов --> https://admin:pa55@updates.example/RPC2 завершился с ошибкой:\r\nкод 404",
             true);
    LogStage("probe", "ok");
    CloseDiagnosticLog();
    LogStage("probe", "after the close");
    const std::string log = ReadFile(file);
    EXPECT_NE(log.find("] warning: update: XMLRPC вызов --> https://updates.example/RPC2 завершился с ошибкой: | код "
                       "404\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("] probe: ok\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const struct {
        const char *text, *shown;
    } urls[] = {
        {"http://u:p@h/x and ftp://h2/y", "http://h/x and ftp://h2/y"},
        {"\"https://a@b@c:8080?q\"", "\"https://c:8080?q\""},
        {"mail@example.org, no URL", "mail@example.org, no URL"},
        {"https://host/p@th", "https://host/p@th"},
        {"ends with scheme://", "ends with scheme://"},
    };
    for (const auto &u : urls) EXPECT_EQ(WithoutUrlCredentials(u.text), u.shown) << u.text;

    WriteFile(file, std::string(kLogFileLimit + 1, 'x'));
    OpenDiagnosticLog(
        "file", [&] { return file; }, noJournal);
    LogStage("start", "fresh");
    CloseDiagnosticLog();
    EXPECT_EQ(std::filesystem::file_size(file + ".1"), static_cast<uintmax_t>(kLogFileLimit + 1));
    EXPECT_NE(ReadFile(file).find("start: fresh"), std::string::npos);
}
