// The splash keeper: the shell command and its quoting, the program run from a file with no name on
// disk, the events and the pulse, the waits of HideSplash and ShowSplash on a controllable clock, and
// runs of the real embedded splash program.
#include "starter/splash_keeper/start_splash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "starter/splash_keeper/progress_reporters.h"
#include "starter/splash_keeper/splash_resource.h"
#include "starter/support/temp_file.h"
#include "testing/temp_path.h"

namespace zolm::starter {
namespace {

using namespace std::chrono_literals;
using platform::NamedEvent;

class FakeClock : public SplashClock {
public:
    std::chrono::steady_clock::time_point now{std::chrono::hours(100)};
    std::vector<long> sleeps;
    std::function<void()> onSleep;  // sees the state at the start of each wait

    std::chrono::steady_clock::time_point Now() override { return now; }
    void Sleep(std::chrono::milliseconds duration) override {
        if (onSleep) onSleep();
        sleeps.push_back(static_cast<long>(duration.count()));
        now += duration;
    }
    std::vector<long> TakeSleeps() { return std::exchange(sleeps, {}); }
};

bool Exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool EventExists(const std::string &name) { return Exists("/dev/shm" + platform::EventObjectName(name)); }

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SplashKeeperTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = zolm::testing::TempPattern("keeper-test");
        folder = mkdtemp(pattern.data());
    }
    // Stand-ins may still be ending (and writing what they record) while the folder goes.
    void TearDown() override {
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(folder, error);
            std::this_thread::sleep_for(100ms);
            if (!Exists(folder)) return;
        }
        ADD_FAILURE() << "cannot remove " << folder;
    }

    // A stand-in splash: records $0 and its two arguments (when record) and ends with exitCode. The
    // script lies in the test's folder; the keeper gets it as an open read-only descriptor.
    platform::UniqueFd WriteStandIn(int exitCode, bool record = true) {
        std::string path = folder + "/standinXXXXXX";
        int fd = mkstemp(path.data());
        std::string script = "#!/bin/sh\n";
        if (record) {
            script += "printf '%s\\n%s\\n%s\\n' \"$0\" \"$1\" \"$2\" > '" + folder + "/args.tmp'\nmv '" + folder +
                      "/args.tmp' '" + folder + "/args'\n";
        }
        script += "exit " + std::to_string(exitCode) + "\n";
        EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
        close(fd);
        chmod(path.c_str(), 0700);
        return platform::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }

    SplashServices Services(std::function<platform::UniqueFd()> write) {
        SplashServices services;
        services.writeSplashProgram = write;
        services.splashImagePath = [this] { return image; };
        services.raiseLastError = [](std::string_view call, int code) {
            throw std::runtime_error(std::string(call) + " " + std::to_string(code));
        };
        services.newGuid = NewGuidText;
        return services;
    }

    std::string folder;
    std::string image = "/opt/app/VERSIONS/1.0/splash.jpg";
};

TEST(SplashCommand, EveryArgumentIsQuotedForTheShell) {
    EXPECT_EQ(ShellQuote("plain"), "'plain'");
    EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(ShellQuote(""), "''");
    EXPECT_EQ(SplashCommandLine("/proc/self/fd/3", "GUID", "/v/1 0/s.jpg"), "'/proc/self/fd/3' 'GUID' '/v/1 0/s.jpg'");
}

TEST(SplashCommand, GuidTextForm) {
    const std::string guid = NewGuidText();
    ASSERT_EQ(guid.size(), 36u);
    for (size_t i = 0; i < guid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = guid[i];
        EXPECT_TRUE(dash ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) << guid << " at " << i;
    }
    EXPECT_NE(guid, NewGuidText());
}

TEST_F(SplashKeeperTest, StartsTheProgramFromItsDescriptorWithBothArgumentsVerbatim) {
    image = folder + "/it's a \"picture\" $(touch " + folder + "/injected); `touch " + folder + "/injected`.jpg";
    SplashKeeper keeper(Services([this] { return WriteStandIn(0); }));
    const std::string guid = keeper.StartSplash();
    ASSERT_TRUE(WaitFor([&] { return Exists(folder + "/args"); }, 10s));
    EXPECT_EQ(ReadFile(folder + "/args"), "/proc/self/fd/3\n" + guid + "\n" + image + "\n");
    EXPECT_FALSE(Exists(folder + "/injected"));
    keeper.StopSplash();
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    platform::ProgressBlock::Remove(guid);  // the stand-in does not remove it as the splash does
}

// The descriptor may already have the number the shell gets it on (whatever the test process had as
// descriptor 3 is put back afterwards).
TEST_F(SplashKeeperTest, StartsWhenTheProgramDescriptorHasTheShellsNumber) {
    const int saved = fcntl(kSplashProgramFd, F_DUPFD_CLOEXEC, 10);
    SplashKeeper keeper(Services([this] {
        platform::UniqueFd standIn = WriteStandIn(0);
        EXPECT_EQ(dup3(standIn.Get(), kSplashProgramFd, O_CLOEXEC), kSplashProgramFd);
        return platform::UniqueFd(kSplashProgramFd);
    }));
    const std::string guid = keeper.StartSplash();
    if (saved >= 0) {
        dup3(saved, kSplashProgramFd, O_CLOEXEC);
        close(saved);
    }
    ASSERT_TRUE(WaitFor([&] { return Exists(folder + "/args"); }, 10s));
    EXPECT_EQ(ReadFile(folder + "/args"), "/proc/self/fd/3\n" + guid + "\n" + image + "\n");
    keeper.StopSplash();
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    platform::ProgressBlock::Remove(guid);  // the stand-in does not remove it as the splash does
}

TEST_F(SplashKeeperTest, AFailedStartRemovesTheEvents) {
    SplashServices services = Services([this] { return WriteStandIn(0); });
    services.shell = "/nonexistent/sh";
    std::string guid;
    services.newGuid = [&guid] { return guid = NewGuidText(); };
    SplashKeeper keeper(std::move(services));
    try {
        keeper.StartSplash();
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "CreateProcess(\"/proc/self/fd/3\") 2");
    }
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) EXPECT_FALSE(EventExists(guid + suffix)) << suffix;
    EXPECT_FALSE(Exists("/dev/shm" + platform::ProgressObjectName(guid))) << "nor the progress block";
    keeper.StopSplash();  // harmless after a failed start
}

// The GUID becomes visible with the splash's command line; the progress block under it exists, the
// user's own with mode 0600, before the splash runs. A name another user took first (here, before
// the keeper could) leaves the run without bar and cancel, and is neither written nor removed.
TEST_F(SplashKeeperTest, TheProgressBlockIsMadeBeforeTheSplashAndANameTakenFirstChangesNothing) {
    const std::string guid = NewGuidText();
    const std::string object = "/dev/shm" + platform::ProgressObjectName(guid);
    SplashServices services = Services([&] {
        std::string path = folder + "/standin";
        std::ofstream(path) << "#!/bin/sh\nstat -c '%a %u %s' '" << object << "' > '" << folder << "/block.tmp'\nmv '"
                            << folder << "/block.tmp' '" << folder << "/block'\n";
        chmod(path.c_str(), 0700);
        return platform::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    });
    services.newGuid = [&] { return guid; };
    {
        SplashKeeper keeper(services);
        keeper.StartSplash();
        ASSERT_TRUE(WaitFor([&] { return Exists(folder + "/block"); }, 10s));
        EXPECT_EQ(ReadFile(folder + "/block"), "600 " + std::to_string(geteuid()) + " 64\n");
        std::optional<platform::ProgressBlock> block = keeper.TakeProgressBlock();
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->Read()->phase, platform::ProgressPhase::None);
        keeper.StopSplash();
    }
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    platform::ProgressBlock::Remove(guid);

    // Taken first, by another user where the test may give it away.
    std::remove((folder + "/block").c_str());
    platform::ProgressBlock planted = platform::ProgressBlock::Create(guid);
    planted.RequestCancel();
    if (geteuid() == 0) {
        EXPECT_EQ(chown(object.c_str(), 4242, 4242), 0);
    }
    {
        SplashKeeper keeper(services);
        keeper.StartSplash();
        ASSERT_TRUE(WaitFor([&] { return Exists(folder + "/block"); }, 10s));
        SplashProgress progress(guid, keeper.TakeProgressBlock());
        progress.Downloading(1, 2);
        EXPECT_FALSE(progress.CancelRequested()) << "a block the run did not make decides nothing";
        progress.Finished();
        keeper.StopSplash();
    }
    EXPECT_TRUE(Exists(object)) << "not removed";
    EXPECT_EQ(planted.Read()->phase, platform::ProgressPhase::None) << "not written";
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    platform::ProgressBlock::Remove(guid);
}

TEST_F(SplashKeeperTest, EventsAndThePulse) {
    SplashKeeper keeper(Services([this] { return WriteStandIn(0); }));
    const std::string guid = keeper.StartSplash();
    ASSERT_EQ(guid.size(), 36u);
    auto keepAlive = NamedEvent::Open(guid + "-KEEP-ALIVE");
    auto hide = NamedEvent::Open(guid + "-HIDE");
    auto show = NamedEvent::Open(guid + "-SHOW");
    ASSERT_TRUE(keepAlive && hide && show);
    EXPECT_TRUE(keepAlive->Test()) << "signalled from the start";
    EXPECT_FALSE(hide->Test());
    EXPECT_FALSE(show->Test());
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(keepAlive->Test()) << "pulsed every second";

    keeper.StopSplash();
    EXPECT_TRUE(hide->Test()) << "hidden at once when stopping";
    keepAlive->Test();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(keepAlive->Test()) << "no pulse after the stop";
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
}

// Waits of HideSplash: at least 3.1 s visible after a show unless immediate, then 250 ms.
TEST_F(SplashKeeperTest, HideWaitsForTheMinimumVisibleTime) {
    struct Case {
        const char *name;
        std::chrono::milliseconds sinceShown;
        bool immediate;
        std::vector<long> sleeps;
    } cases[] = {{"right after the start", 0ms, false, {3100, 250}},
                 {"half a second", 500ms, false, {2600, 250}},
                 {"rounded to whole ms", 1234ms, false, {1866, 250}},
                 {"just under three seconds", 2999ms, false, {101, 250}},
                 {"three seconds", 3000ms, false, {250}},
                 {"long after", 60000ms, false, {250}},
                 {"immediate", 100ms, true, {250}}};
    for (const Case &c : cases) {
        FakeClock clock;
        SplashServices services = Services([this] { return WriteStandIn(0, false); });
        services.clock = &clock;
        SplashKeeper keeper(std::move(services));
        const std::string guid = keeper.StartSplash();
        auto hide = NamedEvent::Open(guid + "-HIDE");
        clock.now += c.sinceShown;
        keeper.HideSplash(c.immediate);
        EXPECT_EQ(clock.TakeSleeps(), c.sleeps) << c.name;
        EXPECT_TRUE(hide->Test()) << c.name;
        keeper.StopSplash();
        for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    }
}

TEST_F(SplashKeeperTest, ShowWaitsSignalsAndCountsAsShownAfterwards) {
    FakeClock clock;
    SplashServices services = Services([this] { return WriteStandIn(0, false); });
    services.clock = &clock;
    SplashKeeper keeper(std::move(services));
    const std::string guid = keeper.StartSplash();
    auto show = NamedEvent::Open(guid + "-SHOW");
    clock.now += 10s;
    keeper.HideSplash(false);
    EXPECT_EQ(clock.TakeSleeps(), (std::vector<long>{250}));
    // The closed dialog gets 750 ms to leave the screen before the show, the splash 250 ms to react.
    std::vector<bool> signalledAtWait;
    clock.onSleep = [&] { signalledAtWait.push_back(show->Test()); };
    keeper.ShowSplash();
    clock.onSleep = nullptr;
    EXPECT_EQ(clock.TakeSleeps(), (std::vector<long>{750, 250}));
    EXPECT_EQ(signalledAtWait, (std::vector<bool>{false, true}));
    // A dialog right after the show waits the whole 3.1 s again.
    keeper.HideSplash(false);
    EXPECT_EQ(clock.TakeSleeps(), (std::vector<long>{3100, 250}));
    keeper.StopSplash();
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
    platform::ProgressBlock::Remove(guid);  // the stand-in does not remove it as the splash does
}

// Without a display the splash never appears: the events are still signalled (the application may
// look at them), but no dialog waits for a splash nobody sees.
TEST_F(SplashKeeperTest, WithoutADisplayNothingWaits) {
    FakeClock clock;
    SplashServices services = Services([this] { return WriteStandIn(0, false); });
    services.clock = &clock;
    services.visible = [] { return false; };
    SplashKeeper keeper(std::move(services));
    const std::string guid = keeper.StartSplash();
    auto hide = NamedEvent::Open(guid + "-HIDE");
    auto show = NamedEvent::Open(guid + "-SHOW");
    keeper.HideSplash(false);
    EXPECT_TRUE(hide->Test());
    keeper.ShowSplash();
    EXPECT_TRUE(show->Test());
    keeper.HideSplash(false);
    keeper.StopSplash();
    EXPECT_TRUE(clock.TakeSleeps().empty());
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
}

TEST_F(SplashKeeperTest, AfterDismissNeitherHideNorShowHappens) {
    FakeClock clock;
    SplashServices services = Services([this] { return WriteStandIn(0, false); });
    services.clock = &clock;
    SplashKeeper keeper(std::move(services));
    const std::string guid = keeper.StartSplash();
    auto hide = NamedEvent::Open(guid + "-HIDE");
    auto show = NamedEvent::Open(guid + "-SHOW");
    keeper.DismissSplash();
    EXPECT_TRUE(keeper.Dismissed());
    keeper.HideSplash(false);
    keeper.ShowSplash();
    keeper.StopSplash();
    EXPECT_TRUE(clock.TakeSleeps().empty());
    EXPECT_FALSE(hide->Test());
    EXPECT_FALSE(show->Test());
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) NamedEvent::Remove(guid + suffix);
}

TEST(SplashResourceTest, EmbedsTheSplashProgramBuiltWithIt) {
    auto resource = SplashResource("SPLASH_EXE");
    ASSERT_TRUE(resource.has_value());
    std::ifstream in(ZOLM_SPLASH_PROGRAM, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(resource->size(), file.size());
    EXPECT_TRUE(std::equal(resource->begin(), resource->end(), reinterpret_cast<const uint8_t *>(file.data())));
    EXPECT_FALSE(SplashResource("BSPATCH_EXE").has_value());
}

// The splash started for one GUID (its command line begins with the program path), or -1.
pid_t FindProcess(const std::string &guid) {
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = ReadFile(entry.path() / "cmdline");
        if (cmdline.starts_with(kSplashProgramPath) && cmdline.find(guid) != std::string::npos)
            return std::stoi(name);
    }
    return -1;
}

std::string Readlink(const std::string &path) {
    std::error_code error;
    return std::filesystem::read_symlink(path, error).string();
}

// The real splash from the resource: it runs from a sealed memory file (its /proc/<pid>/exe names
// no file on disk), lives while pulsed, ends within about 5 s of the stop and removes its events.
TEST_F(SplashKeeperTest, RealSplashRunsFromMemoryLivesWhilePulsedAndEndsCleanlyAfterTheStop) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    SplashKeeper keeper(Services([] { return WriteResourceToProgramFile(kSplashResourceName, SplashResource); }));
    image = folder;  // a folder: the built-in picture
    const std::string guid = keeper.StartSplash();
    pid_t splash = -1;
    ASSERT_TRUE(WaitFor([&] { return (splash = FindProcess(guid)) > 0; }, 10s));
    EXPECT_TRUE(Readlink("/proc/" + std::to_string(splash) + "/exe").starts_with("/memfd:SPLASH_EXE"))
        << Readlink("/proc/" + std::to_string(splash) + "/exe");
    std::this_thread::sleep_for(6500ms);
    EXPECT_EQ(FindProcess(guid), splash) << "still running while the keeper pulses";
    const auto stopped = std::chrono::steady_clock::now();
    keeper.StopSplash();
    EXPECT_TRUE(WaitFor([&] { return FindProcess(guid) < 0; }, 20s)) << "splash ended";
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    for (const char *suffix : {"-KEEP-ALIVE", "-HIDE", "-SHOW"}) EXPECT_FALSE(EventExists(guid + suffix)) << suffix;
    unsetenv("QT_QPA_PLATFORM");
}

}  // namespace
}  // namespace zolm::starter
