// End to end in a real X server (its own Xvfb on a free display). The starter's question dialog
// opens as a real window over the splash, takes the keyboard focus and is answered through the
// window system (xdotool typing into it), which ends its modal loop; the key that answered it does
// not reach the dialog after it; the starter's connection error dialog comes back after a settings
// dialog whose write failed; the splash is a topmost splash window that Escape closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <QImage>

#include "platform/named_objects.h"
#include "platform/progress_block.h"
#include "splash/tests/child_process.h"
#include "test_support.h"
#include "testing/temp_path.h"

namespace {

using namespace std::chrono_literals;
using zolm::testing::ChildProcess;

bool OnPath(const char *program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The process id an X server wrote into the lock file of display number; -1 when unreadable.
pid_t LockHolder(int number) {
    FILE *file = fopen(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), "r");
    if (file == nullptr) return -1;
    long pid = -1;
    if (fscanf(file, "%ld", &pid) != 1) pid = -1;
    fclose(file);
    return static_cast<pid_t>(pid);
}

// Xvfb on the first free display from :90 on, stopped when the test ends. A display another server
// takes meanwhile is skipped: the one we start then ends at once and the next number is tried.
class Xvfb {
public:
    Xvfb() {
        for (int number = 90; number < 190 && display_.empty(); ++number) {
            if (Exists("/tmp/.X" + std::to_string(number) + "-lock") ||
                Exists("/tmp/.X11-unix/X" + std::to_string(number))) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            pid_ = fork();
            if (pid_ == 0) {
                int devnull = open("/dev/null", O_RDWR);
                dup2(devnull, 1);
                dup2(devnull, 2);
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                       static_cast<char *>(nullptr));
                _exit(127);
            }
            for (int attempt = 0; attempt < 100; ++attempt) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                // Ready, and ours: the display's lock file names our server.
                if (std::system(("xdpyinfo -display " + display + " >/dev/null 2>&1").c_str()) == 0) {
                    if (LockHolder(number) == pid_) display_ = display;
                    break;
                }
                usleep(100000);
            }
            if (display_.empty()) Stop();
        }
    }
    ~Xvfb() { Stop(); }
    // Empty when no server could be started.
    const std::string &Display() const { return display_; }

private:
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string display_;
};

// Runs a command with DISPLAY set; its standard output (trimmed) or "" on failure.
std::string RunOn(const std::string &display, const std::string &command) {
    const std::string line = "DISPLAY=" + display + " timeout 30 " + command + " 2>&1";
    FILE *pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string out;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool IsWindowId(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The window an xdotool search finds: the last one listed when it lists several (the newest), ""
// when none. A loaded machine has seen xdotool fail to connect once, so a failed search is repeated.
std::string FindWindow(const std::string &display, const std::string &search) {
    std::string out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        out = RunOn(display, "xdotool search --sync " + search);
        std::string last = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
        bool allIds = true;
        for (size_t at = 0; at <= out.size();) {
            size_t end = std::min(out.find('\n', at), out.size());
            allIds = allIds && IsWindowId(out.substr(at, end - at));
            at = end + 1;
        }
        if (allIds) return last;
    }
    std::fprintf(stderr, "xdotool search %s: %s\n", search.c_str(), out.c_str());
    return "";
}

bool HaveXTools() { return OnPath("Xvfb") && OnPath("xdotool") && OnPath("xdpyinfo"); }

// The environment of a program under test on display; sanitizer runs: libxkbcommon-x11 hands strndup
// a buffer of exactly n bytes without a NUL, which is legal but trips ASan's strict string checks, so
// that one check is off for them.
std::vector<std::pair<std::string, std::string>> DisplayEnv(const std::string &display) {
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    if (const char *asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && *asan != '\0') {
        env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":strict_string_checks=0");
    }
    return env;
}

// Gives the window the keyboard focus and lets the program take in what came before.
void Focus(const std::string &display, const std::string &window) {
    RunOn(display, "sh -c 'xdotool windowfocus --sync " + window + " && sleep 0.3'");
}

bool IsVisible(const std::string &display, const std::string &window, const std::string &search) {
    const std::string out = RunOn(display, "xdotool search --onlyvisible " + search);
    for (size_t at = 0; at <= out.size();) {
        size_t end = std::min(out.find('\n', at), out.size());
        if (out.substr(at, end - at) == window) return true;
        at = end + 1;
    }
    return false;
}

struct KeyCase {
    const char *name;
    const char *key;
    int result;  // ModalResult
};

class XvfbDialog : public ::testing::TestWithParam<KeyCase> {};

void PrintTo(const KeyCase &c, std::ostream *out) { *out << c.name; }

TEST_P(XvfbDialog, QuestionIsAnsweredThroughTheWindowSystem) {
    if (!OnPath("Xvfb") || !OnPath("xdotool") || !OnPath("xdpyinfo")) {
        GTEST_SKIP() << "Xvfb, xdotool and xdpyinfo are needed (scripts/packages/base.txt)";
    }
    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", x.Display()}, {"QT_QPA_PLATFORM", "xcb"}};
    // Sanitizer runs: libxkbcommon-x11 hands strndup a buffer of exactly n bytes without a NUL, which
    // is legal but trips ASan's strict string checks; keep every other check.
    if (const char *asan = std::getenv("ASAN_OPTIONS"); asan != nullptr && *asan != '\0') {
        env.emplace_back("ASAN_OPTIONS", std::string(asan) + ":strict_string_checks=0");
    }
    ChildProcess driver({ZOLM_DIALOG_DRIVER, "Продолжить запуск приложения ?"}, env);
    // The dialog waits until the splash has been up 3.1 s, then opens: search for its caption.
    const std::string window = FindWindow(x.Display(), "--onlyvisible --name 'Подтвердите выбор'");
    ASSERT_FALSE(window.empty()) << "no question window on " << x.Display() << "\n" << driver.Output();
    const std::string focused =
        RunOn(x.Display(), "sh -c 'xdotool windowfocus --sync " + window + " && sleep 0.3 && xdotool getwindowfocus'");
    EXPECT_EQ(focused, window) << "the dialog holds the keyboard focus";
    RunOn(x.Display(), std::string("xdotool key --clearmodifiers ") + GetParam().key);
    auto status = driver.WaitForExit(60s);
    ASSERT_TRUE(status.has_value()) << "the modal loop did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << driver.Output();
    EXPECT_NE(driver.Output().find("result=" + std::to_string(GetParam().result) + "\n"), std::string::npos)
        << driver.Output();
}

INSTANTIATE_TEST_SUITE_P(Keys, XvfbDialog,
                         ::testing::Values(KeyCase{"ReturnIsYes", "Return", 6}, KeyCase{"EscapeIsCancel", "Escape", 2},
                                           KeyCase{"TabTabReturnIsCancel", "Tab Tab Return", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// The update's question answered with Return sent to its window, and its success message opening
// after it: xdotool's way of sending to a window leaves Return held down in the X server, as a user
// who keeps it pressed does, so the server repeats it (release and press pairs) into whichever
// window has the focus, the message dialog. The message must take none of it and stay open until it
// is answered itself. The toolkit tells repeats from presses by timing, so the run is repeated.
TEST(XvfbDialogSequence, TheKeyThatAnsweredTheQuestionDoesNotCloseTheNextDialog) {
    if (!HaveXTools()) GTEST_SKIP() << "Xvfb, xdotool and xdpyinfo are needed (scripts/packages/base.txt)";
    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    const std::string information = "--name 'Обновление версии приложения'";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ChildProcess driver({ZOLM_DIALOG_DRIVER, "Скачать обновление ?", "Новая версия успешно установлена."},
                            DisplayEnv(x.Display()));
        const std::string question = FindWindow(x.Display(), "--onlyvisible --name 'Подтвердите выбор'");
        ASSERT_FALSE(question.empty()) << driver.Output();
        Focus(x.Display(), question);
        RunOn(x.Display(), "xdotool key --window " + question + " Return");
        const std::string message = FindWindow(x.Display(), "--onlyvisible " + information);
        ASSERT_FALSE(message.empty()) << "the information dialog closed unseen\n" << driver.Output();
        Focus(x.Display(), message);
        EXPECT_TRUE(IsVisible(x.Display(), message, information)) << "closed by the question's key";
        EXPECT_EQ(driver.Output().find("information closed"), std::string::npos) << driver.Output();
        RunOn(x.Display(), "xdotool keyup Return");  // the user lets go of the key at last
        RunOn(x.Display(), "sh -c 'sleep 0.3 && xdotool key --clearmodifiers Escape'");
        auto status = driver.WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the information dialog did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << driver.Output();
        EXPECT_NE(driver.Output().find("result=6\ninformation closed\n"), std::string::npos) << driver.Output();
    }
}

// "Да" to the update's question, then the main thread blocks (the download): the question leaves the
// screen at once, and the splash is back after the 750 ms the dialog is given to go, before the
// download blocks the main thread.
TEST(XvfbDialogSequence, TheSplashIsBackAfterYesWhileTheMainThreadBlocks) {
    if (!HaveXTools()) GTEST_SKIP() << "Xvfb, xdotool and xdpyinfo are needed (scripts/packages/base.txt)";
    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    ChildProcess driver({ZOLM_DIALOG_DRIVER, "Скачать обновление ?", "--busy"}, DisplayEnv(x.Display()));
    const std::string questionSearch = "--name 'Подтвердите выбор'";
    const std::string question = FindWindow(x.Display(), "--onlyvisible " + questionSearch);
    ASSERT_FALSE(question.empty()) << driver.Output();
    const std::string splash = FindWindow(x.Display(), "--class splash");
    ASSERT_FALSE(splash.empty()) << driver.Output();
    EXPECT_FALSE(IsVisible(x.Display(), splash, "--class splash")) << "the splash stepped aside for the question";
    Focus(x.Display(), question);
    RunOn(x.Display(), "xdotool key --clearmodifiers Return");
    // The show goes out 750 ms after the answer and the splash polls every 250 ms; the driver blocks
    // for 3 s once the keeper has waited for the splash to react.
    usleep(600000);
    EXPECT_FALSE(IsVisible(x.Display(), question, questionSearch)) << "the answered question stayed on screen";
    usleep(800000);
    EXPECT_TRUE(IsVisible(x.Display(), splash, "--class splash")) << "no splash 1.4 s after Да";
    ASSERT_TRUE(driver.WaitForLine("result=6", 10s)) << driver.Output();
    EXPECT_FALSE(driver.WaitForLine("busy over", 0ms)) << "the check came too late to mean anything";
    auto status = driver.WaitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << driver.Output();
}

// The starter itself on a real X server: its probe cannot reach the server, so the connection error
// dialog opens over the splash; Escape closes it, which counts as Abort, and the run ends with exit
// code 2 without starting anything.
TEST(XvfbStarter, ConnectionErrorDialogIsAnsweredThroughTheWindowSystem) {
    if (!HaveXTools()) GTEST_SKIP() << "Xvfb, xdotool and xdpyinfo are needed (scripts/packages/base.txt)";
    char folderTemplate[] = "/tmp/zolm-xvfb-starter-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string bin = std::filesystem::path(ZOLM_STARTER).parent_path();
    ASSERT_EQ(std::system(("cp '" + std::string(ZOLM_STARTER) + "' '" + bin + "/libhttps.so' '" + folder + "/' && mkdir '" + folder +
                           "/appdata' '" + folder + "/runtime' && chmod 700 '" + folder + "/runtime'")
                              .c_str()),
              0);
    FILE *ini = fopen((folder + "/start.ini").c_str(), "w");
    ASSERT_NE(ini, nullptr);
    fputs("[application]\ntitle=Зольм\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0\n"
          "[proxy]\ntype=INTERNET_OPEN_TYPE_DIRECT\n[probe]\nurl=https://127.0.0.1:1/probe.txt\ncontent=ok\n",
          ini);
    fclose(ini);

    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    std::vector<std::pair<std::string, std::string>> env = DisplayEnv(x.Display());
    env.emplace_back("APPDATA", folder + "/appdata");
    env.emplace_back("XDG_RUNTIME_DIR", folder + "/runtime");
    {
        ChildProcess starter({folder + "/starter"}, env);
        const std::string window = FindWindow(x.Display(), "--onlyvisible --name 'Проверка доступа в Интернет'");
        ASSERT_FALSE(window.empty()) << "no connection error window on " << x.Display() << "\n" << starter.Output();
        RunOn(x.Display(), "sh -c 'xdotool windowfocus --sync " + window + " && sleep 0.3'");
        RunOn(x.Display(), "xdotool key --clearmodifiers Escape");
        auto status = starter.WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the starter did not end";
        // Stopped at the connection check: nothing was started.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << starter.Output();
    }
    std::system(("rm -rf '" + folder + "'").c_str());
}

// A settings write that fails in the proxy settings dialog (the installation and, by the time the
// user presses OK, the per-user settings too are read-only): the error dialog tells it, the
// connection error dialog comes back and still answers, and the run ends at the connection check. As root the
// starter runs as nobody, for whom the folders are read-only.
TEST(XvfbStarter, AFailedSettingsWriteIsShownAndTheConnectionErrorDialogComesBack) {
    using zolm::starter::testing::CanRunAsNobody;
    using zolm::starter::testing::kNobody;
    if (!HaveXTools()) GTEST_SKIP() << "Xvfb, xdotool and xdpyinfo are needed (scripts/packages/base.txt)";
    const bool nobody = CanRunAsNobody();
    if (geteuid() == 0 && !nobody) GTEST_SKIP() << "root writes anywhere: needs setpriv to run as nobody";
    char folderTemplate[] = "/tmp/zolm-xvfb-settings-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string program = folder + "/program";
    const std::string libhttps = std::string(ZOLM_STARTER).substr(0, std::string(ZOLM_STARTER).rfind('/')) + "/libhttps.so";
    ASSERT_EQ(std::system(("mkdir '" + program + "' '" + folder + "/appdata' '" + folder + "/runtime' && cp '" +
                           ZOLM_STARTER + "' '" + libhttps + "' '" + program + "/' && chmod 700 '" + folder +
                           "/runtime'")
                              .c_str()),
              0);
    const std::string programIni =
        "[application]\ntitle=Зольм\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0\n"
        "[proxy]\ntype=INTERNET_OPEN_TYPE_DIRECT\n[probe]\nurl=https://127.0.0.1:1/probe.txt\ncontent=ok\n";
    FILE *ini = fopen((program + "/start.ini").c_str(), "w");
    ASSERT_NE(ini, nullptr);
    fputs(programIni.c_str(), ini);
    fclose(ini);
    chmod(folder.c_str(), 0755);
    if (nobody) {
        for (const char *mine : {"/appdata", "/runtime"}) ASSERT_EQ(chown((folder + mine).c_str(), kNobody, kNobody), 0);
    } else {
        chmod((program + "/start.ini").c_str(), 0444);
        chmod(program.c_str(), 0555);
    }

    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    std::vector<std::pair<std::string, std::string>> env = DisplayEnv(x.Display());
    env.emplace_back("APPDATA", folder + "/appdata");
    env.emplace_back("XDG_RUNTIME_DIR", folder + "/runtime");
    std::vector<std::string> argv = {program + "/starter"};
    if (nobody) {
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNobody), "--clear-groups"});
    }
    const std::string perUser = folder + "/appdata/Quillmoor/demo";
    {
        ChildProcess starter(argv, env);
        const std::string connection = "--name 'Проверка доступа в Интернет'";
        const std::string errorWindow = FindWindow(x.Display(), "--onlyvisible " + connection);
        ASSERT_FALSE(errorWindow.empty()) << "no connection error window\n" << starter.Output();
        // The start-up's write test made the per-user file; from now on nothing can be written.
        chmod((perUser + "/start.ini").c_str(), 0444);
        chmod(perUser.c_str(), 0555);

        Focus(x.Display(), errorWindow);
        RunOn(x.Display(), "xdotool key --clearmodifiers Tab Tab Tab Return");  // Настроить...
        const std::string settings = FindWindow(x.Display(), "--onlyvisible --name 'Настройка доступа в Интернет'");
        ASSERT_FALSE(settings.empty()) << "no settings dialog\n" << starter.Output();
        Focus(x.Display(), settings);
        RunOn(x.Display(), "xdotool key --clearmodifiers Return");  // ОК
        const std::string failure = FindWindow(x.Display(), "--onlyvisible --name 'Ошибка выполнения'");
        ASSERT_FALSE(failure.empty()) << "the failed write was not shown\n" << starter.Output();
        Focus(x.Display(), failure);
        RunOn(x.Display(), "xdotool key --clearmodifiers Return");  // Закрыть

        const std::string again = FindWindow(x.Display(), "--onlyvisible " + connection);
        ASSERT_FALSE(again.empty()) << "the connection error dialog did not come back\n" << starter.Output();
        Focus(x.Display(), again);
        RunOn(x.Display(), "xdotool key --clearmodifiers Escape");  // Прервать
        auto status = starter.WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the starter did not end";
        // Stopped at the connection check: nothing was started.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << starter.Output();
    }
    std::string perUserIni;
    if (FILE *file = fopen((perUser + "/start.ini").c_str(), "r")) {
        char buffer[512];
        size_t n = fread(buffer, 1, sizeof buffer, file);
        perUserIni.assign(buffer, n);
        fclose(file);
    }
    EXPECT_EQ(perUserIni, "[versions]\nproduct=demo\n") << "nothing of the settings dialog was stored";
    chmod(perUser.c_str(), 0755);
    chmod(program.c_str(), 0755);
    std::system(("rm -rf '" + folder + "'").c_str());
}

// The splash on a real X server: topmost splash window of the picture's size, closed by Escape,
// its events removed.
TEST(XvfbSplash, TopmostSplashWindowClosedByEscape) {
    if (!OnPath("Xvfb") || !OnPath("xdotool") || !OnPath("xdpyinfo") || !OnPath("xprop") || !OnPath("xwininfo")) {
        GTEST_SKIP() << "Xvfb, xdotool and x11-utils are needed (scripts/packages/base.txt)";
    }
    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    const std::string prefix = "XVFB-SPLASH-TEST-" + std::to_string(getpid());
    // Kept alive past the first check, so only Escape can end it within the test.
    zolm::platform::NamedEvent keepAlive = zolm::platform::NamedEvent::CreateOrOpen(prefix + "-KEEP-ALIVE", true);
    ChildProcess splash({ZOLM_SPLASH_PROGRAM, prefix, "/nonexistent.jpg"}, DisplayEnv(x.Display()));
    const std::string window = FindWindow(x.Display(), "--onlyvisible --class splash");
    ASSERT_FALSE(window.empty()) << splash.Output();
    const std::string geometry = RunOn(x.Display(), "xwininfo -id " + window);
    EXPECT_NE(geometry.find("Width: 600"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 420"), std::string::npos) << geometry;
    const std::string properties = RunOn(x.Display(), "xprop -id " + window);
    EXPECT_NE(properties.find("_NET_WM_STATE_ABOVE"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE_SPLASH"), std::string::npos) << properties;

    RunOn(x.Display(), "xdotool windowfocus --sync " + window + " key Escape");
    auto status = splash.WaitForExit(20s);
    ASSERT_TRUE(status.has_value()) << "Escape did not close the splash";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << splash.Output();
    for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
        EXPECT_FALSE(zolm::platform::NamedEvent::Open(prefix + suffix).has_value()) << suffix;
    }
}

// Keeps a splash alive from the test, as the starter's keeper does: a pulse every second.
class KeepAlivePulse {
public:
    explicit KeepAlivePulse(const std::string &prefix)
        : event_(zolm::platform::NamedEvent::CreateOrOpen(prefix + "-KEEP-ALIVE", true)), thread_([this] {
              while (!stop_) {
                  event_.Set();
                  for (int i = 0; i < 10 && !stop_; ++i) usleep(100000);
              }
          }) {}
    ~KeepAlivePulse() {
        stop_ = true;
        thread_.join();
    }

private:
    zolm::platform::NamedEvent event_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Pixels of the bar's gold in the bottom strip of a window's screenshot (ImageMagick's import);
// -1 when no screenshot could be taken. The built-in picture has no gold there: only the bar does.
int BarPixels(const std::string &display, const std::string &window, const std::string &folder) {
    const std::string shot = folder + "/shot.png";
    std::remove(shot.c_str());
    RunOn(display, "import -window " + window + " '" + shot + "'");
    QImage image(QString::fromStdString(shot));
    if (image.isNull()) return -1;
    int count = 0;
    for (int y = std::max(0, image.height() - 64); y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() > 165 && c.green() < 215 && c.blue() < 140) ++count;
        }
    }
    return count;
}

struct CancelCase {
    const char *name;
    const char *keys;  // typed into the question
    bool cancelled;
};

void PrintTo(const CancelCase &c, std::ostream *out) { *out << c.name; }

class XvfbSplashProgress : public ::testing::TestWithParam<CancelCase> {};

// While an update downloads, the splash draws the bar and its line; Escape asks whether to stop the
// update instead of closing the splash: "Да" sets the block's cancel request, "Нет" (the default)
// does not; the splash stays up either way. Once the update is over, Escape closes it as before.
TEST_P(XvfbSplashProgress, EscapeAsksAndTheAnswerReachesTheBlock) {
    using zolm::platform::ProgressBlock;
    using zolm::platform::ProgressPhase;
    if (!HaveXTools() || !OnPath("import")) GTEST_SKIP() << "Xvfb, xdotool, xdpyinfo and ImageMagick are needed";
    const CancelCase &c = GetParam();
    std::string folderTemplate = zolm::testing::TempPattern("zolm-xvfb-progress");
    ASSERT_NE(mkdtemp(folderTemplate.data()), nullptr);
    const std::string folder = folderTemplate;
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() { std::filesystem::remove_all(path); }
    } removeFolder{folder};
    Xvfb x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    const std::string prefix = "XVFB-PROGRESS-TEST-" + std::to_string(getpid()) + "-" + c.name;
    // Whatever way the test ends, no object of it is left in /dev/shm (a killed splash removes none).
    struct RemoveObjects {
        std::string prefix;
        ~RemoveObjects() {
            ProgressBlock::Remove(prefix);
            for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
                zolm::platform::NamedEvent::Remove(prefix + suffix);
            }
        }
    } removeObjects{prefix};
    KeepAlivePulse pulse(prefix);
    ProgressBlock writer = ProgressBlock::Create(prefix);
    std::vector<std::pair<std::string, std::string>> env = DisplayEnv(x.Display());
    env.emplace_back("ZOLM_SPLASH_DEBUG", "1");
    {
        ChildProcess splash({ZOLM_SPLASH_PROGRAM, prefix, "/nonexistent.jpg"}, env);
        const std::string window = FindWindow(x.Display(), "--onlyvisible --class splash");
        ASSERT_FALSE(window.empty()) << splash.Output();
        ASSERT_TRUE(splash.WaitForLine("splash: shown", 20s)) << splash.Output();
        usleep(500000);
        EXPECT_EQ(BarPixels(x.Display(), window, folder), 0) << "a bar with no update running";

        constexpr uint64_t kMiB = 1048576;
        writer.Publish(ProgressPhase::Downloading, 12 * kMiB + 3 * kMiB / 10 + 1, 48 * kMiB, 0, 0);
        ASSERT_TRUE(splash.WaitForLine("splash: progress Загрузка обновления: 12,3 из 48,0 МБ", 10s))
            << splash.Output();
        usleep(300000);
        const int quarter = BarPixels(x.Display(), window, folder);
        EXPECT_GT(quarter, 500) << "no bar drawn";
        writer.Publish(ProgressPhase::Downloading, 36 * kMiB, 48 * kMiB, 0, 0);
        ASSERT_TRUE(splash.WaitForLine("splash: progress Загрузка обновления: 36,0 из 48,0 МБ", 10s))
            << splash.Output();
        usleep(300000);
        EXPECT_GT(BarPixels(x.Display(), window, folder), 2 * quarter) << "the bar did not grow";

        RunOn(x.Display(), "xdotool windowfocus --sync " + window + " key Escape");
        ASSERT_TRUE(splash.WaitForLine("splash: cancel question", 10s)) << "Escape did not ask\n" << splash.Output();
        const std::string question = FindWindow(x.Display(), "--onlyvisible --name 'Подтвердите выбор'");
        ASSERT_FALSE(question.empty()) << splash.Output();
        Focus(x.Display(), question);
        RunOn(x.Display(), std::string("xdotool key --clearmodifiers ") + c.keys);
        ASSERT_TRUE(splash.WaitForLine(c.cancelled ? "splash: cancel requested" : "splash: cancel declined", 10s))
            << splash.Output();
        EXPECT_EQ(writer.CancelRequested(), c.cancelled);
        EXPECT_TRUE(IsVisible(x.Display(), window, "--class splash")) << "the splash left the screen";
        if (c.cancelled) {
            EXPECT_TRUE(splash.WaitForLine("splash: progress Отмена обновления...", 10s)) << splash.Output();
        }

        // The update is over: Escape closes the splash again.
        writer.Publish(ProgressPhase::Finished, 36 * kMiB, 48 * kMiB, 0, 0);
        ASSERT_TRUE(splash.WaitForLine("splash: progress none", 10s)) << splash.Output();
        RunOn(x.Display(), "xdotool windowfocus --sync " + window + " key Escape");
        auto status = splash.WaitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "Escape did not close the splash after the update";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << splash.Output();
    }
    EXPECT_FALSE(ProgressBlock::Open(prefix).has_value()) << "the block's name outlived the splash";
}

INSTANTIATE_TEST_SUITE_P(Answers, XvfbSplashProgress,
                         ::testing::Values(CancelCase{"YesStopsTheUpdate", "Tab space", true},
                                           CancelCase{"NoKeepsTheDownload", "Return", false},
                                           CancelCase{"EscapeKeepsTheDownload", "Escape", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
