// The splash keeper. Puts the splash program into a file with no name on disk (see
// WriteResourceToProgramFile), starts it from there through the shell,
// keeps it alive with a pulse every second (TSplashKeeper) and steps it aside around every dialog
// through the events "<SplashGuid>-KEEP-ALIVE", "-HIDE" and "-SHOW".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/named_objects.h"
#include "platform/progress_block.h"
#include "starter/dialogs/splash_control.h"
#include "starter/stages.h"

namespace zolm::starter {

// Time as the keeper's waits see it; tests put a controllable clock in its place.
class SplashClock {
public:
    virtual ~SplashClock() = default;
    virtual std::chrono::steady_clock::time_point Now() = 0;
    virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The real clock: monotonic, so a clock correction during the run cannot stretch or skip a wait.
SplashClock &SystemSplashClock();

// What StartSplash needs from the rest of the starter.
struct SplashServices {
    // The embedded splash program (SPLASH_EXE) in a file with no name on disk: a read-only descriptor
    // to start it from; raises on failure (WriteResourceToProgramFile).
    std::function<platform::UniqueFd()> writeSplashProgram;
    // VersionDirectory of "versions.current" followed by "application.splash".
    std::function<std::string()> splashImagePath;
    // Raises the starter's error for a failed call with the system error text (RaiseLastError).
    std::function<void(std::string_view call, int code)> raiseLastError;
    // A new GUID in text form without braces, upper case.
    std::function<std::string()> newGuid;
    // The command processor.
    std::string shell = "/bin/sh";
    // Whether the splash can be seen at all (a display is open), asked once when it starts. Without
    // one the splash ends at once, and HideSplash and ShowSplash signal without waiting for it.
    // Empty: it can.
    std::function<bool()> visible;
    SplashClock *clock = &SystemSplashClock();
    std::chrono::milliseconds pulsePeriod{1000};
};

// A GUID from the system's generator, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in upper case.
std::string NewGuidText();

// text in single quotes for /bin/sh, embedded single quotes as '\'' : never expanded or split.
std::string ShellQuote(std::string_view text);

// The descriptor number the shell receives the splash program on, and the path it runs it by.
inline constexpr int kSplashProgramFd = 3;
inline constexpr char kSplashProgramPath[] = "/proc/self/fd/3";

// The shell command that runs the splash with its two arguments. The program has no name on disk, so
// there is nothing to delete afterwards.
std::string SplashCommandLine(const std::string &program, const std::string &guid, const std::string &imagePath);

// TSplashKeeper: signals the keep-alive event, then waits one period, until asked to terminate.
class TSplashKeeper {
public:
    TSplashKeeper(platform::NamedEvent &keepAlive, std::chrono::milliseconds period);
    // Terminates and waits for the thread.
    ~TSplashKeeper();
    TSplashKeeper(const TSplashKeeper &) = delete;
    TSplashKeeper &operator=(const TSplashKeeper &) = delete;

    // Asks the thread to end and waits for it; the pulse stops at once, not after the current wait.
    void Terminate();

private:
    void Execute();

    platform::NamedEvent &keepAlive_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool terminated_ = false;
    std::thread thread_;
};

// The process's splash control state: the start-up sequence's splash stage and the dialogs' splash
// control. All operations run on the main thread.
class SplashKeeper : public SplashStage, public SplashControl {
public:
    explicit SplashKeeper(SplashServices services);
    ~SplashKeeper() override;

    // Writes out and starts the splash, starts the pulse; returns SplashGuid. On failure the events
    // are removed and the error goes on.
    std::string StartSplash() override;
    // Waits until the splash has been visible 3.1 s (not with immediate), signals hide, waits 250 ms.
    // Without a visible splash it only signals.
    void HideSplash(bool immediate) override;
    // Waits 750 ms, signals show, waits 250 ms; the splash counts as shown from then. Without a
    // visible splash it only signals.
    void ShowSplash() override;
    void DismissSplash() override { dismissed_ = true; }
    // Hides at once and ends the pulse: the splash closes itself within about 5 s unless the
    // application keeps it alive. Safe when the splash never started.
    void StopSplash() override;

    bool Dismissed() const { return dismissed_; }
    const std::string &SplashGuid() const { return guid_; }
    // The progress block "<SplashGuid>-PROGRESS", made before the splash started (so its name was
    // never free for another to take once it could be known), for the update to publish to; empty
    // when it could not be made or was taken before. Its name goes with the update that took it,
    // else with this object (or the splash, if that ends first).
    std::optional<platform::ProgressBlock> TakeProgressBlock() { return std::exchange(progress_, std::nullopt); }

private:
    void RemoveEvents();

    SplashServices services_;
    std::string guid_;
    std::optional<platform::NamedEvent> keepAlive_;
    std::optional<platform::NamedEvent> hide_;
    std::optional<platform::NamedEvent> show_;
    std::optional<platform::ProgressBlock> progress_;
    std::unique_ptr<TSplashKeeper> keeper_;
    bool dismissed_ = false;
    bool visible_ = true;
    std::chrono::steady_clock::time_point lastShown_{};
};

}  // namespace zolm::starter
