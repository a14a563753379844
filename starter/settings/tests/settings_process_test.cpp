// Settings through real processes: a program directory the user cannot write (run as nobody, since
// root writes anywhere), many starters writing at once while holders die, and the starter program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "starter/settings/ini_file.h"
#include "starter/tests/test_support.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;

namespace {

const char kProgramIni[] =
    "[versions]\nproduct=demo\ncurrent=1.0\n[probe]\nurl=https://127.0.0.1:1/\n[application]\ntitle=T\n";

// An installation whose program directory the running user cannot write: as root the programs run
// as nobody; otherwise the folder is made read-only.
class ReadOnlyInstall : public ::testing::Test {
protected:
    void SetUp() override {
        nobody_ = CanRunAsNobody();
        fs::copy_file(ZOLM_SETTINGS_CLIENT, program.path() + "/settings_client");
        InstallStarter(ZOLM_STARTER, program.path());
        WriteFile(program / "start.ini", kProgramIni);
        fs::create_directories(program / "VERSIONS/1.0");
        for (const TempDir *user : {&appdata, &runtime, &temp}) GiveToUser(user->path());
        chmod(program.path().c_str(), nobody_ ? 0755 : 0555);
    }
    void TearDown() override { chmod(program.path().c_str(), 0755); }

    void GiveToUser(const std::string &path) {
        if (nobody_) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }
    }
    std::vector<std::string> Env() const {
        return {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path(), "PATH=/usr/bin:/bin"};
    }
    RunResult Client(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
        if (env.empty()) env = Env();
        std::vector<std::string> argv = {program / "settings_client", program.path() + "/"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv, env, nobody_);
    }
    std::string PerUserIni() const { return appdata / "Quillmoor/demo/start.ini"; }

    bool nobody_ = false;
    TempDir program, appdata, runtime, temp;
};

}  // namespace

TEST_F(ReadOnlyInstall, FirstRunCreatesThePerUserFileWithTheProduct) {
    RunResult r = Client({"peruser"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, PerUserIni());
    EXPECT_EQ(ReadFile(PerUserIni()), "[versions]\nproduct=demo\n");
    EXPECT_EQ(ReadFile(program / "start.ini"), kProgramIni);
}

TEST_F(ReadOnlyInstall, PerUserValuesTakePrecedence) {
    ASSERT_EQ(Client({"write", "proxy.host", "h"}).exitCode, 0);
    EXPECT_EQ(Client({"read", "proxy.host"}).out, "h");
    EXPECT_EQ(Client({"read", "probe.url"}).out, "https://127.0.0.1:1/") << "absent per user: the program file's";
    // Empty per-user values count; the code-1 marker counts as absent.
    WriteFile(PerUserIni(), ReadFile(PerUserIni()) + "[probe]\nurl=\n[application]\ntitle=\x01\n");
    EXPECT_EQ(Client({"read", "probe.url"}).out, "");
    EXPECT_EQ(Client({"read", "application.title"}).out, "T");
    EXPECT_EQ(ReadFile(program / "start.ini"), kProgramIni);
}

TEST_F(ReadOnlyInstall, VersionDirectoryKeepsExistingProgramFoldersAndPutsNewOnesPerUser) {
    EXPECT_EQ(Client({"versiondir", "1.0"}).out, program.path() + "/VERSIONS/1.0/");
    EXPECT_EQ(Client({"versiondir", "2.0"}).out, appdata.path() + "/Quillmoor/demo/VERSIONS/2.0/");
    EXPECT_TRUE(fs::is_directory(appdata / "Quillmoor/demo/VERSIONS"));
    EXPECT_FALSE(fs::exists(appdata / "Quillmoor/demo/VERSIONS/2.0"));
}

// Every folder the starter makes for per-user data is private whatever the umask leaves: under
// umask 002 nothing of it becomes writable by the group.
TEST_F(ReadOnlyInstall, PerUserFoldersAreMadePrivateWhateverTheUmask) {
    TempDir home;
    GiveToUser(home.path());
    const mode_t previous = ::umask(002);
    RunResult r = Client({"versiondir", "2.0"},
                         {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(), "PATH=/usr/bin:/bin"});
    ::umask(previous);
    EXPECT_EQ(r.out, home.path() + "/.local/share/Quillmoor/demo/VERSIONS/2.0/");
    for (const char *made : {".local", ".local/share", ".local/share/Quillmoor", ".local/share/Quillmoor/demo",
                             ".local/share/Quillmoor/demo/VERSIONS"}) {
        struct stat st {};
        ASSERT_EQ(::stat((home / made).c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(ReadOnlyInstall, WithoutAppdataThePerUserFileGoesUnderTemp) {
    RunResult r = Client({"peruser"}, {"TEMP=" + temp.path(), "XDG_RUNTIME_DIR=" + runtime.path()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, temp.path() + "/Quillmoor/demo/start.ini");
    EXPECT_EQ(ReadFile(r.out), "[versions]\nproduct=demo\n");
}

TEST_F(ReadOnlyInstall, UnusablePerUserPlacesRaiseTheirErrors) {
    TempDir locked;  // a folder the user cannot create anything in
    chmod(locked.path().c_str(), 0555);
    RunResult r = Client({"peruser"}, {"APPDATA=" + locked.path(), "XDG_RUNTIME_DIR=" + runtime.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "error: Вызов ForceDirectories(\"" + locked.path() +
                         "/Quillmoor/demo/\") вернул ошибку 13: Permission denied");

    fs::create_directories(PerUserIni());  // a folder where the file should be
    for (const auto &p : {appdata / "Quillmoor", appdata / "Quillmoor/demo", PerUserIni()}) GiveToUser(p);
    r = Client({"peruser"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "error: Не удаётся записать файл настроек \"" + PerUserIni() +
                         "\":\r\n\r\nВызов WritePrivateProfileString(\"" + PerUserIni() +
                         "\") вернул ошибку 21: Is a directory");
}

// Where the per-user settings may go. They name the update server and the proxy that receives the
// proxy password, so no other user may be able to put or change anything there: the user's own
// folders (APPDATA here) when nobody else can write them, the shared temporary folder (the fallback
// when APPDATA, XDG_DATA_HOME and HOME are all unset) only as folders nobody else can open. Folders
// "another user" made are root's, seen from nobody; those cases need the switch to nobody.
TEST_F(ReadOnlyInstall, PerUserSettingsGoOnlyWhereNoOtherUserCanChangeThem) {
    const std::string notPrivate =
        "error: Нет личной папки для настроек: \"%s\" должна быть папкой пользователя, "
        "закрытой для других пользователей";
    const std::string writable =
        "error: Нет личной папки для настроек: \"%s\" должна быть папкой пользователя, в "
        "которую другие пользователи не могут писать";
    enum Owner { kUser, kOther };
    struct Folder {
        const char *path;  // below the base folder
        Owner owner;
        mode_t mode;
    };
    struct Case {
        const char *name;
        bool shared;  // TEMP, the fallback, rather than APPDATA
        std::vector<Folder> existing;
        const char *refused;  // the folder named in the error; nullptr: accepted
        const std::string *error;
    } cases[] = {
        {"shared fallback, made by the starter", true, {}, nullptr, nullptr},
        {"shared fallback, own and closed",
         true,
         {{"Quillmoor", kUser, 0700}, {"Quillmoor/demo", kUser, 0700}},
         nullptr,
         nullptr},
        {"shared fallback, made by another user for all",
         true,
         {{"Quillmoor", kOther, 01777}},
         "Quillmoor",
         &notPrivate},
        {"shared fallback, product folder of another user",
         true,
         {{"Quillmoor", kUser, 0700}, {"Quillmoor/demo", kOther, 0777}},
         "Quillmoor/demo",
         &notPrivate},
        {"shared fallback, own but readable by others", true, {{"Quillmoor", kUser, 0755}}, "Quillmoor", &notPrivate},
        {"user's folder, made by the starter", false, {}, nullptr, nullptr},
        {"user's folder, readable by others",
         false,
         {{"Quillmoor", kUser, 0755}, {"Quillmoor/demo", kUser, 0755}},
         nullptr,
         nullptr},
        {"user's folder, writable by others", false, {{"Quillmoor", kUser, 0777}}, "Quillmoor", &writable},
        {"user's folder, writable by the group",
         false,
         {{"Quillmoor", kUser, 0700}, {"Quillmoor/demo", kUser, 0770}},
         "Quillmoor/demo",
         &writable},
        {"user's folder, of another user", false, {{"Quillmoor", kOther, 0755}}, "Quillmoor", &writable},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool foreign = false;
        for (const Folder &f : c.existing) foreign = foreign || f.owner == kOther;
        if (foreign && !nobody_) continue;  // nobody else to own a folder
        TempDir base;
        GiveToUser(base.path());
        for (const Folder &f : c.existing) {
            const std::string path = base / f.path;
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            if (f.owner == kUser) GiveToUser(path);
            ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
        }
        std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(),
                                        (c.shared ? "TEMP=" : "APPDATA=") + base.path()};
        RunResult r = Client({"peruser"}, env);
        if (c.refused == nullptr) {
            EXPECT_EQ(r.exitCode, 0) << r.out;
            EXPECT_EQ(r.out, base / "Quillmoor/demo/start.ini");
            for (const char *made : {"Quillmoor", "Quillmoor/demo"}) {
                struct stat st {};
                ASSERT_EQ(lstat((base / made).c_str(), &st), 0);
                if (c.existing.empty()) {
                    EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
                }
            }
        } else {
            EXPECT_EQ(r.exitCode, 1);
            const std::string folder = base / c.refused;
            std::string expected = *c.error;
            expected.replace(expected.find("%s"), 2, folder);
            EXPECT_EQ(r.out, expected);
            EXPECT_FALSE(std::filesystem::exists(base / "Quillmoor/demo/start.ini"));
        }
    }
}

// A link in place of the shared fallback's folder is refused even when it leads to a private folder:
// whoever made the link decides where it leads.
TEST_F(ReadOnlyInstall, ALinkInPlaceOfThePerUserFolderIsRefused) {
    TempDir base, target;
    GiveToUser(base.path());
    GiveToUser(target.path());
    chmod(target.path().c_str(), 0700);
    ASSERT_EQ(symlink(target.path().c_str(), (base / "Quillmoor").c_str()), 0);
    RunResult r = Client({"peruser"}, {"XDG_RUNTIME_DIR=" + runtime.path(), "TEMP=" + base.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "error: Нет личной папки для настроек: \"" + base / "Quillmoor" +
                         "\" должна быть папкой пользователя, закрытой для других пользователей");
}

TEST(ReadOnlySettingsFile, AWritableFolderDoesNotMakeAReadOnlyFileWritable) {
    TempDir program, appdata, runtime;
    bool nobody = CanRunAsNobody();
    fs::copy_file(ZOLM_SETTINGS_CLIENT, program / "settings_client");
    WriteFile(program / "start.ini", kProgramIni);
    chmod((program / "start.ini").c_str(), 0444);
    for (const auto &path : {program.path(), appdata.path(), runtime.path(), program / "start.ini"}) {
        if (nobody) {
            ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        }
    }
    chmod(program.path().c_str(), 0755);
    RunResult r = RunProgram({program / "settings_client", program.path() + "/", "peruser"},
                             {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path()}, nobody);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out, appdata / "Quillmoor/demo/start.ini");
    EXPECT_EQ(ReadFile(program / "start.ini"), kProgramIni);
}

TEST_F(ReadOnlyInstall, StarterRunsTheSequenceAndStopsAtTheConnectionCheck) {
    RunResult r = RunProgram({program / "starter", "--no-such-option", "x y"}, Env(), nobody_);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    // Nothing listens at the probe URL: the probe's connection error, answered without a display.
    EXPECT_EQ(r.out.rfind("Проверка доступа в Интернет\n", 0), 0u) << r.out;
    EXPECT_EQ(ReadFile(PerUserIni()), "[versions]\nproduct=demo\n");
    EXPECT_EQ(ReadFile(program / "start.ini"), kProgramIni);
}

TEST(StarterProgram, RunsOnAWritableInstallation) {
    TempDir program, runtime, appdata;
    InstallStarter(ZOLM_STARTER, program.path());
    WriteFile(program / "start.ini", "[probe]\r\nurl=https://127.0.0.1:1/\r\n");
    RunResult r = RunProgram({program / "starter"}, {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path()});
    EXPECT_EQ(r.exitCode, 2) << r.out;  // stopped at the connection check
    EXPECT_EQ(ReadFile(program / "start.ini"), "[probe]\r\nurl=https://127.0.0.1:1/\r\n[versions]\r\nproduct=\r\n");
    EXPECT_TRUE(fs::is_empty(appdata.path()));
}

TEST(StarterProgram, AnErrorBeforeTheSequenceIsShownWithExitCodeOne) {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs another user";
    TempDir program, runtime, locked;
    InstallStarter(ZOLM_STARTER, program.path());
    WriteFile(program / "start.ini", "[versions]\nproduct=demo\n");
    chmod(program.path().c_str(), 0755);
    chown(runtime.path().c_str(), kNobody, kNobody);
    RunResult r =
        RunProgram({program / "starter"}, {"APPDATA=" + locked.path(), "XDG_RUNTIME_DIR=" + runtime.path()}, true);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Ошибка выполнения\nВызов ForceDirectories(\"" + locked.path() +
                         "/Quillmoor/demo/\") вернул ошибку 13: Permission denied\n\n");
}

// Run as root, an installation the packages mark read-only stays as it is: root's state goes to its
// own per-user folder, and a warning says so.
TEST(StarterProgram, RootLeavesAReadOnlyInstallationAsItIs) {
    if (geteuid() != 0) GTEST_SKIP() << "runs as root";
    TempDir program, runtime, appdata;
    InstallStarter(ZOLM_STARTER, program.path());
    const std::string ini =
        "[install]\nread_only=1\n[versions]\nproduct=demo\ncurrent=1.0\n[probe]\nurl=https://127.0.0.1:1/\n";
    WriteFile(program / "start.ini", ini);
    RunResult r = RunProgram({program / "starter"}, {"APPDATA=" + appdata.path(), "XDG_RUNTIME_DIR=" + runtime.path()});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.out.rfind("Предупреждение: стартер запущен от имени root; установка в \"" + program.path() +
                              "/\" не изменяется, настройки и версии приложения root хранятся в \"" + appdata.path() +
                              "/Quillmoor/demo/\"\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(ReadFile(program / "start.ini"), ini);
    EXPECT_EQ(ReadFile(appdata / "Quillmoor/demo/start.ini"), "[versions]\nproduct=demo\n");
    EXPECT_FALSE(fs::exists(program / "VERSIONS"));
}

// A full home folder at the first start: the per-user "start.ini" cannot be written. The error
// message names the file and the system's reason, and the run ends before anything else. The home
// is a small tmpfs filled up, mounted in a mount namespace of the starter's own (so nothing stays
// mounted); the installation is marked read-only, so root too needs the per-user file.
TEST(StarterProgram, AFullHomeFolderIsShownAsAnError) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root and unshare";
    TempDir program, runtime, home;
    InstallStarter(ZOLM_STARTER, program.path());
    const std::string ini = "[install]\nread_only=1\n[versions]\nproduct=demo\n";
    WriteFile(program / "start.ini", ini);
    const std::string script =
        "mount -t tmpfs -o size=64k,mode=0700 tmpfs \"$1\" || exit 77\n"
        "dd if=/dev/zero of=\"$1/fill\" bs=4k 2>/dev/null\n"
        "exec \"$2\"\n";
    RunResult r = RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                              home.path(), program / "starter"},
                             {"HOME=" + home.path(), "XDG_RUNTIME_DIR=" + runtime.path(), "PATH=/usr/bin:/bin"});
    if (r.exitCode == 77 || r.out.rfind("unshare:", 0) == 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.out;
    const std::string perUser = home / ".local/share/Quillmoor/demo/start.ini";
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.out, "Ошибка выполнения\nНе удаётся записать файл настроек \"" + perUser +
                         "\":\n\nВызов WritePrivateProfileString(\"" + perUser +
                         "\") вернул ошибку 28: No space left on device\n\n");
    EXPECT_EQ(ReadFile(program / "start.ini"), ini);
    EXPECT_TRUE(fs::is_empty(home.path())) << "the tmpfs was mounted in the starter's namespace only";
}

namespace {

bool Digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The only lines the writers produce: "[versions]", "[p<n>]", "[victim]", "product=", "k<n>=v<n>".
bool WellFormed(std::string_view line) {
    if (line == "[versions]" || line == "[victim]" || line == "product=") return true;
    if (line.size() > 3 && line.substr(0, 2) == "[p" && line.back() == ']')
        return Digits(line.substr(2, line.size() - 3));
    size_t equals = line.find("=v");
    return line.size() > 1 && line[0] == 'k' && equals != std::string_view::npos &&
           Digits(line.substr(1, equals - 1)) && Digits(line.substr(equals + 2));
}

}  // namespace

// 20 processes write 50 keys each while the mutex's first holder and another writer are killed.
TEST(SettingsConcurrency, NoWriteIsLostAndDeadHoldersReleaseTheMutex) {
    TempDir program, runtime;
    std::string dir = program.path() + "/";
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime.path(), "APPDATA=" + runtime.path()};

    Child holder = Spawn({ZOLM_SETTINGS_CLIENT, dir, "hold"}, env);
    ASSERT_EQ(ReadLine(holder), "held");
    constexpr int kWriters = 20, kWrites = 50;
    std::vector<Child> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.push_back(
            Spawn({ZOLM_SETTINGS_CLIENT, dir, "hammer", "p" + std::to_string(i), std::to_string(kWrites)}, env));
    Child victim = Spawn({ZOLM_SETTINGS_CLIENT, dir, "hammer", "victim", "1000000"}, env);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(holder.pid, SIGKILL);  // dies holding the mutex
    EXPECT_EQ(Wait(holder).exitCode, 128 + SIGKILL);
    // Kill the victim once it is writing.
    for (int i = 0; i < 500 && ReadFile(dir + "start.ini").find("[victim]") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(victim.pid, SIGKILL);
    EXPECT_EQ(Wait(victim).exitCode, 128 + SIGKILL);

    for (auto &writer : writers) {
        RunResult r = Wait(writer, 120);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    // One more write clears what the killed writer may have left half-written beside the file.
    Child lastWriter = Spawn({ZOLM_SETTINGS_CLIENT, dir, "hammer", "p99", "1"}, env);
    RunResult last = Wait(lastWriter, 60);
    EXPECT_EQ(last.exitCode, 0) << last.out;
    std::string ini = ReadFile(dir + "start.ini");
    for (int i = 0; i < kWriters; ++i)
        for (int k = 0; k < kWrites; ++k)
            ASSERT_EQ(ProfileGetString(ini, "p" + std::to_string(i), "k" + std::to_string(k), "<lost>"),
                      "v" + std::to_string(k));
    std::istringstream lines(ini);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(WellFormed(line)) << line;
    for (const auto &entry : fs::directory_iterator(program.path()))
        EXPECT_EQ(entry.path().filename(), "start.ini") << "a temporary file was left behind";
}
