// The splash and the starter as real processes.
// A display that cannot be opened (DISPLAY naming no X server, WAYLAND_DISPLAY without a compositor,
// QT_QPA_PLATFORM naming a platform that cannot start) never aborts the splash or the starter: each
// runs exactly as without a display, the splash ending with code 0 after removing its events.
// Against another local user: the loader never looks into the temporary folder for the starter or
// the splash, and a starter killed while its splash runs leaves nothing of the splash behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/named_objects.h"
#include "splash/tests/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zolm::platform::NamedEvent;
using zolm::testing::ChildProcess;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An X display number nobody serves: no socket file, no lock file, no abstract socket.
std::string UnservedXDisplay() {
    const std::string sockets = ReadAll("/proc/net/unix");
    for (int n = 180; n < 1000; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        if (sockets.find(socket + "\n") != std::string::npos) continue;
        return ":" + std::to_string(n);
    }
    return "";
}

class PrivateFolder {
public:
    PrivateFolder() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/display-test-XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~PrivateFolder() { fs::remove_all(path_); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

// The starter as installed (libhttps.so beside it), with a probe URL nobody answers.
void InstallStarter(const PrivateFolder &program) {
    fs::copy_file(ZOLM_STARTER_PROGRAM, program.Path() + "/starter");
    fs::copy_file(fs::path(ZOLM_STARTER_PROGRAM).parent_path() / "libhttps.so", program.Path() + "/libhttps.so");
    std::ofstream(program.Path() + "/start.ini") << "[application]\r\ntitle=Зольм\r\n[probe]\r\nurl=https://127.0.0.1:1/\r\n";
}

struct DisplayCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;  // on top of an environment without display
};

std::vector<DisplayCase> Cases() {
    return {{"NoDisplay", {}},
            {"DisplayWithoutXServer", {{"DISPLAY", UnservedXDisplay()}}},
            {"WaylandWithoutCompositor", {{"WAYLAND_DISPLAY", "zolm-no-compositor"}}},
            {"UnknownQtPlatform", {{"DISPLAY", UnservedXDisplay()}, {"QT_QPA_PLATFORM", "zolm-no-such-platform"}}}};
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// The command that runs argv without any display variable of the test's own environment, with env
// on top (through env(1), so env may name display variables again).
std::vector<std::string> WithoutDisplay(const Environment &env, const std::vector<std::string> &argv) {
    std::vector<std::string> full = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    for (const auto &[name, value] : env) full.push_back(name + "=" + value);
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool EventExists(const std::string &name) { return fs::exists("/dev/shm" + zolm::platform::EventObjectName(name)); }

std::string UniquePrefix() {
    static std::mt19937_64 random{std::random_device{}()};
    return "DISPLAY-TEST-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

// Processes whose environment holds the text (a variable only this test's processes carry).
std::vector<pid_t> ProcessesWith(const std::string &variable) {
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string environ = ReadAll(entry.path() / "environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        if (("\n" + environ).find("\n" + variable + "\n") != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Runs the starter with env and waits until it and every process it left (the splash, which may
// still be starting) have ended, so that the test's folders go only after everything that uses them.
std::pair<std::optional<int>, std::string> RunStarterToTheEnd(Environment env, const std::string &starter,
                                                              const std::vector<std::string> &unset = {}) {
    const std::string tag = UniquePrefix();
    env.emplace_back("ZOLM_DISPLAY_TEST_RUN", tag);
    std::vector<std::string> argv = WithoutDisplay(env, {starter});
    for (const std::string &name : unset) argv.insert(argv.begin() + 1, {"-u", name});
    ChildProcess child(argv, {});
    auto status = child.WaitForExit(60s);
    EXPECT_TRUE(WaitFor([&] { return ProcessesWith("ZOLM_DISPLAY_TEST_RUN=" + tag).empty(); }, 30s))
        << "the splash did not end";
    return {status, child.Output()};
}

TEST(DisplayFallback, SplashEndsWithCodeZeroAndRemovesItsEvents) {
    for (const DisplayCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        PrivateFolder runtime;
        const std::string prefix = UniquePrefix();
        NamedEvent::CreateOrOpen(prefix + "-KEEP-ALIVE", true);
        NamedEvent::CreateOrOpen(prefix + "-HIDE", false);
        NamedEvent::CreateOrOpen(prefix + "-SHOW", false);
        auto env = c.env;
        env.emplace_back("ZOLM_SPLASH_DEBUG", "1");
        env.emplace_back("XDG_RUNTIME_DIR", runtime.Path());
        ChildProcess splash(WithoutDisplay(env, {ZOLM_SPLASH_PROGRAM, prefix, "/nonexistent/picture.jpg"}), {});
        auto status = splash.WaitForExit(30s);
        ASSERT_TRUE(status.has_value()) << splash.Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << splash.Output();
        const std::string output = splash.Output();
        // Qt's complaints about the display it could not open are held back.
        EXPECT_EQ(output, "splash: closed (no display)\n");
        for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
            EXPECT_FALSE(EventExists(prefix + suffix)) << suffix;
            NamedEvent::Remove(prefix + suffix);
        }
    }
}

// libcurl's refusal names how long the connect took ("after 8 ms"): not the starter's to keep equal.
std::string WithoutConnectTime(std::string text) {
    static const std::regex connectTime(R"(after [0-9]+ ms)");
    return std::regex_replace(text, connectTime, "after N ms");
}

// The starter's run (probe against a closed port, answered Abort, exit code 2) prints the same
// messages whatever display was named, and only those: Qt's complaints are held back.
TEST(DisplayFallback, StarterRunsAsWithoutDisplay) {
    std::string baseline;
    for (const DisplayCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        PrivateFolder program, appdata, runtime;
        InstallStarter(program);
        auto env = c.env;
        env.emplace_back("APPDATA", appdata.Path());
        env.emplace_back("XDG_RUNTIME_DIR", runtime.Path());
        auto [status, out] = RunStarterToTheEnd(env, program.Path() + "/starter");
        ASSERT_TRUE(status.has_value()) << out;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << *status << "\n" << out;
        const std::string output = WithoutConnectTime(out);
        if (c.env.empty()) {
            baseline = output;
            EXPECT_EQ(output.rfind("Проверка доступа в Интернет\n", 0), 0u) << output;
            EXPECT_NE(output.find("\nОтвет: Прервать\n"), std::string::npos) << output;
            continue;
        }
        ASSERT_FALSE(baseline.empty());
        EXPECT_EQ(output, baseline);
    }
}

// Without XDG_RUNTIME_DIR Qt would make "runtime-<user>" in the temporary folder and leave it there;
// the starter hands it its own private runtime folder instead.
TEST(DisplayFallback, QtLeavesNothingInTheTemporaryFolder) {
    PrivateFolder program, appdata, temp;
    InstallStarter(program);
    Environment env = {{"DISPLAY", UnservedXDisplay()}, {"APPDATA", appdata.Path()}, {"TMPDIR", temp.Path()}};
    auto [status, out] = RunStarterToTheEnd(env, program.Path() + "/starter", {"XDG_RUNTIME_DIR"});
    ASSERT_TRUE(status.has_value()) << out;
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(temp.Path())) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << out;
}

// The command line's arguments of a process.
std::vector<std::string> Arguments(pid_t pid) {
    std::vector<std::string> arguments;
    std::string all = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Libraries the starter and the splash need, planted in the folder the run uses as TMPDIR as another
// user would plant them in /tmp. The loader's own log (LD_DEBUG) of every process of the run,
// the splash included, shows that it never even looked there.
TEST(SplashTrust, APlantedLibraryInTheTemporaryFolderIsNeverLoaded) {
    PrivateFolder program, appdata, runtime, temp, logs;
    InstallStarter(program);
    for (const char *name : {"libgcc_s.so.1", "libc.so.6", "libstdc++.so.6", "libm.so.6", "libQt6Widgets.so.6",
                             "libQt6Gui.so.6", "libQt6Core.so.6", "libhttps.so", "libuuid.so.1", "libcrypto.so.3",
                             "libxml2.so.2"}) {
        fs::copy_file(ZOLM_PLANTED_LIBRARY, temp.Path() + "/" + name);
    }
    const std::string marker = logs.Path() + "/planted-library-ran";
    ChildProcess starter(WithoutDisplay({{"TMPDIR", temp.Path()},
                                         {"APPDATA", appdata.Path()},
                                         {"XDG_RUNTIME_DIR", runtime.Path()},
                                         {"ZOLM_PLANTED_MARKER", marker},
                                         {"LD_DEBUG", "libs"},
                                         {"LD_DEBUG_OUTPUT", logs.Path() + "/ld"}},
                                        {program.Path() + "/starter"}),
                         {});
    auto status = starter.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << starter.Output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << starter.Output();  // stopped at the probe
    // The splash (without a display it ends at once) has written its log once it has ended.
    std::string splashLog;
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto &entry : fs::directory_iterator(logs.Path())) {
                const std::string log = ReadAll(entry.path());
                // The process that loaded Qt but is not the starter, and has ended.
                if (log.find("find library=libQt6Widgets.so.6") != std::string::npos &&
                    log.find(program.Path()) == std::string::npos && log.find("calling fini") != std::string::npos)
                    splashLog = log;
            }
            return !splashLog.empty();
        },
        30s))
        << "no loader log of the splash";
    for (const auto &entry : fs::directory_iterator(logs.Path())) {
        const std::string log = ReadAll(entry.path());
        EXPECT_EQ(log.find(temp.Path()), std::string::npos) << entry.path() << "\n" << log;
    }
    EXPECT_FALSE(fs::exists(marker));
}

// A starter killed (SIGKILL) while its splash runs: nothing of the splash was ever written to the
// temporary folder or the runtime folder (it runs from a memory file), the splash closes itself once
// the pulse stops and removes its events. Whoever kills cleans: a splash still there at the end is
// stopped and its events removed.
TEST(SplashTrust, AKilledStarterLeavesNoSplashProgramBehind) {
    PrivateFolder program, appdata, runtime, temp;
    InstallStarter(program);
    const std::string tag = "ZOLM_SPLASH_TRUST_TEST=" + UniquePrefix();
    // A display Qt can always open: the starter's dialogs and the splash run on it, so the starter
    // waits in its connection error dialog while the splash is kept alive.
    ChildProcess starter(WithoutDisplay({{"DISPLAY", UnservedXDisplay()},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"TMPDIR", temp.Path()},
                                         {"APPDATA", appdata.Path()},
                                         {"XDG_RUNTIME_DIR", runtime.Path()},
                                         {tag.substr(0, tag.find('=')), tag.substr(tag.find('=') + 1)}},
                                        {program.Path() + "/starter"}),
                         {});
    pid_t splash = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (pid_t pid : ProcessesWith(tag)) {
                if (pid != starter.Pid() && Arguments(pid).size() == 3 && Arguments(pid)[0] == "/proc/self/fd/3")
                    splash = pid;
            }
            return splash > 0;
        },
        30s))
        << starter.Output();
    const std::string guid = Arguments(splash)[1];
    std::error_code error;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(splash) + "/exe", error).string();
    EXPECT_TRUE(exe.starts_with("/memfd:SPLASH_EXE")) << exe;

    kill(starter.Pid(), SIGKILL);
    auto status = starter.WaitForExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    const bool ended = WaitFor([&] { return ProcessesWith(tag).empty(); }, 30s);
    EXPECT_TRUE(ended) << "the splash did not close itself";
    for (pid_t pid : ProcessesWith(tag)) kill(pid, SIGKILL);
    for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
        EXPECT_FALSE(ended && EventExists(guid + suffix)) << suffix;
        NamedEvent::Remove(guid + suffix);
    }
    EXPECT_TRUE(fs::is_empty(temp.Path()));
    for (const auto &entry : fs::directory_iterator(runtime.Path())) {
        EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
    }
}

}  // namespace
