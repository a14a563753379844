// The settings store in one process with a writable program directory: the write test, DataFolder,
// VersionDirectory's program form, key checks and long values.
#include "starter/settings/settings_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "starter/support/starter_error.h"
#include "starter/tests/test_support.h"

using namespace zolm::starter;
using zolm::starter::testing::ReadFile;
using zolm::starter::testing::TempDir;
using zolm::starter::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary program, runtime and APPDATA folders. SetUp points
// XDG_RUNTIME_DIR and APPDATA at the last two, so anything the store puts there stays inside them
// and can be checked.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        setenv("APPDATA", appdata.path().c_str(), 1);
    }
    TempDir program, runtime, appdata;
    // The path ends in a slash so tests can append file names directly. It is declared after
    // program, so program.path() is already valid when it is initialised.
    std::string dir = program.path() + "/";
};

}  // namespace

TEST_F(Store, WritableProgramDirectoryNeverCreatesPerUserFiles) {
    SettingsStore store(dir);
    // An empty writable program folder gets start.ini with this exact content: a versions section
    // and an empty product.
    EXPECT_EQ(ReadFile(dir + "start.ini"), "[versions]\nproduct=\n");  // the write test
    EXPECT_FALSE(store.PerUserFile().has_value());
    store.WriteSetting("proxy.host", "h");
    EXPECT_EQ(store.ReadSetting("proxy.host"), "h");
    // In a writable installation the version folder is the program folder + "VERSIONS/<version>/".
    EXPECT_EQ(store.VersionDirectory("1.0"), dir + "VERSIONS/1.0/");
    EXPECT_TRUE(fs::is_empty(appdata.path()));
    EXPECT_FALSE(store.PerUserFile().has_value());
}

TEST_F(Store, WriteTestKeepsTheInstallersFile) {
    WriteFile(dir + "start.ini",
              "; installed\r\n[versions]\r\nproduct=demo\r\ncurrent=1.0\r\n[probe]\r\nurl=https://x/\r\n");
    std::string before = ReadFile(dir + "start.ini");
    SettingsStore store(dir);
    EXPECT_EQ(ReadFile(dir + "start.ini"), before);
    EXPECT_EQ(store.ReadSetting("versions.current"), "1.0");
    // Spaces around both parts are ignored and case does not matter, so " Probe . URL " finds url
    // in [probe].
    EXPECT_EQ(store.ReadSetting(" Probe . URL "), "https://x/");
    // A missing name, a key without a dot and an empty key all read as "" rather than raising.
    EXPECT_EQ(store.ReadSetting("versions.absent"), "");
    EXPECT_EQ(store.ReadSetting("no-dot"), "");
    EXPECT_EQ(store.ReadSetting(""), "");
}

// The packages' settings mark the installation read-only: the store writes neither the program file
// nor the program's VERSIONS, whoever runs it (root included). Only the program file can say so.
TEST_F(Store, AReadOnlyInstallationIsNeverWritten) {
    const std::string installed = "[install]\nread_only=1\n[versions]\nproduct=demo\ncurrent=1.0\n";
    WriteFile(dir + "start.ini", installed);
    fs::create_directories(dir + "VERSIONS/1.0");
    // The per-user folder is APPDATA + "/Quillmoor/<versions.product>/".
    const std::string perUser = appdata.path() + "/Quillmoor/demo/";
    fs::create_directories(perUser);
    WriteFile(perUser + "start.ini", "[install]\nread_only=0\n");
    SettingsStore store(dir);
    EXPECT_TRUE(store.ReadOnlyInstallation());
    EXPECT_EQ(store.PerUserFile(), perUser + "start.ini");
    store.WriteSetting("versions.current", "1.0.1");
    EXPECT_EQ(store.ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(store.VersionDirectory("1.0"), dir + "VERSIONS/1.0/");  // the packaged version is used there
    // 1.0 exists in the program's VERSIONS, created above, but 1.0.1 does not, so it resolves
    // under the per-user folder.
    EXPECT_EQ(store.VersionDirectory("1.0.1"), perUser + "VERSIONS/1.0.1/");
    EXPECT_EQ(ReadFile(dir + "start.ini"), installed);
    // The write is appended to the per-user file, and the product comes from the program file,
    // since the per-user file had none.
    EXPECT_EQ(ReadFile(perUser + "start.ini"), "[install]\nread_only=0\n[versions]\nproduct=demo\ncurrent=1.0.1\n");
    // The program's VERSIONS still holds only the packaged 1.0: nothing was created there.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir + "VERSIONS"), {}),
              std::vector<fs::path>{dir + "VERSIONS/1.0"});

    // Any other value leaves the installation writable.
    WriteFile(dir + "start.ini", "[install]\nread_only=yes\n[versions]\nproduct=demo\n");
    SettingsStore writable(dir);
    EXPECT_FALSE(writable.ReadOnlyInstallation());
    writable.WriteSetting("proxy.host", "h");
    // A new section is appended after the existing text, which stays unchanged.
    EXPECT_EQ(ReadFile(dir + "start.ini"), "[install]\nread_only=yes\n[versions]\nproduct=demo\n[proxy]\nhost=h\n");
}

TEST_F(Store, DataFolderSources) {
    WriteFile(dir + "start.ini", "[versions]\nproduct=demo\n");
    SettingsStore store(dir);
    // Expected order: APPDATA if non-empty, XDG_DATA_HOME only if absolute, HOME +
    // "/.local/share", TEMP, TMPDIR, then /tmp, each followed by "Quillmoor/<product>/".
    struct Case {
        const char *appdata, *xdg, *home, *temp, *tmpdir, *expected;
    } cases[] = {
        {"/a/", "/x", "/h", "/t", "/d", "/a/Quillmoor/demo/"},
        {"", "/x", "/h", "/t", "/d", "/x/Quillmoor/demo/"},
        {nullptr, "relative", "/h", "/t", "/d", "/h/.local/share/Quillmoor/demo/"},
        {nullptr, nullptr, nullptr, "/t", "/d", "/t/Quillmoor/demo/"},
        {nullptr, nullptr, nullptr, nullptr, "/d", "/d/Quillmoor/demo/"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, "/tmp/Quillmoor/demo/"},
    };
    for (const auto &c : cases) {
        auto set = [](const char *name, const char *value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        set("APPDATA", c.appdata);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        set("TEMP", c.temp);
        set("TMPDIR", c.tmpdir);
        // One store gives different answers here, so DataFolder reads the environment on every
        // call.
        EXPECT_EQ(store.DataFolder(), c.expected);
    }
    EXPECT_TRUE(fs::is_empty(appdata.path())) << "DataFolder creates nothing";
}

TEST_F(Store, InvalidWritesAreRefusedAndChangeNothing) {
    SettingsStore store(dir);
    std::string before = ReadFile(dir + "start.ini");
    struct Case {
        const char *key;
        // Keys need text on both sides of the dot and no '[', ']' or '='. Values may not contain
        // CR, LF or NUL, and all three give the line-break message.
        std::string value, error;
    } cases[] = {
        {"nodot", "v", "Недопустимый ключ настроек \"nodot\""},
        {"proxy.", "v", "Недопустимый ключ настроек \"proxy.\""},
        {".host", "v", "Недопустимый ключ настроек \".host\""},
        {"pro]xy.host", "v", "Недопустимый ключ настроек \"pro]xy.host\""},
        {"proxy.ho=st", "v", "Недопустимый ключ настроек \"proxy.ho=st\""},
        {"proxy.[host", "v", "Недопустимый ключ настроек \"proxy.[host\""},
        {"proxy.host", "a\nb=c", "Недопустимое значение ключа настроек \"proxy.host\": переводы строк не допускаются"},
        {"proxy.host", "a\rb", "Недопустимое значение ключа настроек \"proxy.host\": переводы строк не допускаются"},
        {"proxy.host", std::string("a\0b", 3),
         "Недопустимое значение ключа настроек \"proxy.host\": переводы строк не допускаются"},
    };
    for (const auto &c : cases) {
        try {
            store.WriteSetting(c.key, c.value);
            // Reached only if the write did not throw; the key names the failing case.
            ADD_FAILURE() << c.key;
        } catch (const StarterError &e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // Refused writes leave start.ini byte-for-byte unchanged and create no per-user file.
    EXPECT_EQ(ReadFile(dir + "start.ini"), before);
    EXPECT_FALSE(store.PerUserFile().has_value());
}

TEST_F(Store, LongValuesAreStoredWholeAndReadCut) {
    SettingsStore store(dir);
    std::string value(3000, 'v');
    store.WriteSetting("application.title", value);
    // Reads are cut at 2047 characters (3000 written, 2047 read back), while the file keeps all
    // 3000.
    EXPECT_EQ(store.ReadSetting("application.title"), std::string(2047, 'v'));
    EXPECT_NE(ReadFile(dir + "start.ini").find(value), std::string::npos);
}

TEST_F(Store, ProcessStoreMustBeOpenedFirst) {
    // The process-wide store throws logic_error until OpenSettings has run.
    EXPECT_THROW(Settings(), std::logic_error);
    OpenSettings(dir);
    WriteSetting("versions.current", "2.0");
    EXPECT_EQ(ReadSetting("versions.current"), "2.0");
    EXPECT_EQ(VersionDirectory("2.0"), dir + "VERSIONS/2.0/");
    // The fresh start.ini has an empty product, so the product part of the path is empty and the
    // slashes double.
    EXPECT_EQ(DataFolder(), appdata.path() + "/Quillmoor//");
}

TEST_F(Store, ThreadsOfOneProcessLoseNoWrite) {
    SettingsStore store(dir);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            // Four threads each write 10 keys in their own section. All 40 must read back, so
            // concurrent writes within one process must not overwrite one another.
            for (int i = 0; i < 10; ++i) store.WriteSetting("t" + std::to_string(t) + ".k" + std::to_string(i), "v");
        });
    for (auto &thread : threads) thread.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(store.ReadSetting("t" + std::to_string(t) + ".k" + std::to_string(i)), "v");
}
