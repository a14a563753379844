// A display that cannot be opened (DISPLAY naming no X server, WAYLAND_DISPLAY without a compositor,
// QT_QPA_PLATFORM naming a platform that cannot start) never aborts the splash or the starter: each
// runs exactly as without a display, the splash ending with code 0 after removing its events.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/named_objects.h"
#include "splash/tests/child_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zolm::platform::NamedEvent;
using zolm::testing::ChildProcess;

// Reads a whole file into a string; an unreadable file gives empty text.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// An X display number nobody serves: no socket file, no lock file, no abstract socket.
std::string UnservedXDisplay() {
    // Each line of /proc/net/unix ends with the socket's path, and abstract sockets carry a
    // leading @, so one substring search covers both kinds.
    const std::string sockets = ReadAll("/proc/net/unix");
    // Takes the first number from 180 up that has no socket file, no lock file and no listed
    // socket; if every number up to 999 is taken, it returns empty text.
    for (int n = 180; n < 1000; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (fs::exists(socket) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        // The trailing newline anchors the match at the end of a line: for n = 18,
        // "/tmp/.X11-unix/X18\n" does not occur in a line ending "X180\n".
        if (sockets.find(socket + "\n") != std::string::npos) continue;
        return ":" + std::to_string(n);
    }
    return "";
}

class PrivateFolder {
public:
    PrivateFolder() {
        const char *tmp = std::getenv("TMPDIR");
        // TMPDIR is used only when it is set and non-empty; mkdtemp replaces the six X in place
        // and creates the folder.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/display-test-XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~PrivateFolder() { fs::remove_all(path_); }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
};

struct DisplayCase {
    const char *name;
    std::vector<std::pair<std::string, std::string>> env;  // on top of an environment without display
};

std::vector<DisplayCase> Cases() {
    // The first case adds nothing and is the baseline that the starter test compares later cases
    // against, so it must stay first; each call scans anew for an unserved display.
    return {{"NoDisplay", {}},
            {"DisplayWithoutXServer", {{"DISPLAY", UnservedXDisplay()}}},
            {"WaylandWithoutCompositor", {{"WAYLAND_DISPLAY", "zolm-no-compositor"}}},
            {"UnknownQtPlatform", {{"DISPLAY", UnservedXDisplay()}, {"QT_QPA_PLATFORM", "zolm-no-such-platform"}}}};
}

// env -u for every display variable, then the case's own.
std::vector<std::string> WithoutDisplay(std::vector<std::string> argv) {
    // /usr/bin/env becomes the program that runs; it drops the three display variables and then
    // runs argv.
    std::vector<std::string> full = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool EventExists(const std::string &name) { return fs::exists("/dev/shm" + zolm::platform::EventObjectName(name)); }

std::string UniquePrefix() {
    // Seeded once per process; the pid and a 64-bit random number keep prefixes apart across cases
    // and across test processes.
    static std::mt19937_64 random{std::random_device{}()};
    return "DISPLAY-TEST-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

TEST(DisplayFallback, SplashEndsWithCodeZeroAndRemovesItsEvents) {
    for (const DisplayCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        PrivateFolder runtime;
        const std::string prefix = UniquePrefix();
        // The events are created as the starter would create them, with keep-alive already
        // signalled, so the check below shows that the splash removed events it did not create;
        // the returned handles are dropped at once.
        NamedEvent::CreateOrOpen(prefix + "-KEEP-ALIVE", true);
        NamedEvent::CreateOrOpen(prefix + "-HIDE", false);
        NamedEvent::CreateOrOpen(prefix + "-SHOW", false);
        auto env = c.env;
        env.emplace_back("ZOLM_SPLASH_DEBUG", "1");
        // A private, empty runtime folder, so a Wayland socket named by WAYLAND_DISPLAY cannot be
        // found in the user's real runtime folder.
        env.emplace_back("XDG_RUNTIME_DIR", runtime.Path());
        ChildProcess splash(WithoutDisplay({ZOLM_SPLASH_PROGRAM, prefix, "/nonexistent/picture.jpg"}), env);
        auto status = splash.WaitForExit(30s);
        ASSERT_TRUE(status.has_value()) << splash.Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << splash.Output();
        const std::string output = splash.Output();
        const std::string closed = "splash: closed (no display)\n";
        ASSERT_GE(output.size(), closed.size()) << output;
        // The closing line must be the last output; Qt's complaints about the display may come
        // before it.
        EXPECT_EQ(output.substr(output.size() - closed.size()), closed) << output;
        if (c.env.empty()) EXPECT_EQ(output, closed);
        for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
            EXPECT_FALSE(EventExists(prefix + suffix)) << suffix;
            NamedEvent::Remove(prefix + suffix);
        }
    }
}

// The starter's run (probe against a closed port, answered Abort) prints the same messages whatever
// display was named; Qt's own complaints may come first.
TEST(DisplayFallback, StarterRunsAsWithoutDisplay) {
    std::string baseline;
    for (const DisplayCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        PrivateFolder program, appdata, runtime;
        // The starter runs from a fresh folder holding its copy, the libhttps.so from beside the
        // built starter, and a start.ini.
        fs::copy_file(ZOLM_STARTER_PROGRAM, program.Path() + "/starter");
        fs::copy_file(fs::path(ZOLM_STARTER_PROGRAM).parent_path() / "libhttps.so", program.Path() + "/libhttps.so");
        // start.ini uses CRLF line ends and points the probe at port 1 on the loopback address.
        std::ofstream(program.Path() + "/start.ini") << "[application]\r\ntitle=Зольм\r\n[probe]\r\nurl=https://127.0.0.1:1/\r\n";
        auto env = c.env;
        env.emplace_back("APPDATA", appdata.Path());
        env.emplace_back("XDG_RUNTIME_DIR", runtime.Path());
        ChildProcess starter(WithoutDisplay({program.Path() + "/starter"}), env);
        auto status = starter.WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << starter.Output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << starter.Output();
        const std::string output = starter.Output();
        // The baseline must start with the probe line (rfind at position 0 is a starts-with test)
        // and must contain the Abort answer.
        if (c.env.empty()) {
            baseline = output;
            EXPECT_EQ(output.rfind("Проверка доступа в Интернет\n", 0), 0u) << output;
            EXPECT_NE(output.find("\nОтвет: Прервать\n"), std::string::npos) << output;
            continue;
        }
        ASSERT_FALSE(baseline.empty());
        // Each later case must end with exactly the baseline text; anything extra may only come
        // before it.
        ASSERT_GE(output.size(), baseline.size()) << output;
        EXPECT_EQ(output.substr(output.size() - baseline.size()), baseline);
    }
}

}  // namespace
