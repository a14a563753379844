// The display for the Qt programs (starter and splash). Qt ends the process (abort, exit code 134)
// when its platform plugin cannot start: a DISPLAY naming no X server, a WAYLAND_DISPLAY without a
// compositor, a QT_QPA_PLATFORM that cannot start. Qt tries every platform of a ";"-separated list in
// turn, so the list handed to it ends with "offscreen", which always starts: when Qt lands there
// although nothing asked for it, no display could be opened and the program runs as without one.
#pragma once

#include <QApplication>
#include <memory>
#include <string>

namespace zolm::platform {

// The platforms the environment asks for, in order: $QT_QPA_PLATFORM when set and not empty; else
// "wayland" when WAYLAND_DISPLAY is set and not empty, then "xcb" when DISPLAY is. Empty when the
// environment names no display at all.
std::string RequestedQtPlatforms();

// The process's QApplication on the requested platforms, or nothing (and no QApplication) when the
// environment names no display or none of the requested platforms could start. Qt's own messages
// about a failed platform are held back: the program goes on without a display, and says so in its
// own words. failure, when given, then receives them (one per line) for a diagnostic log; when a
// display opened, Qt's messages go out as usual. Without a usable XDG_RUNTIME_DIR, it is set to the
// system's own private runtime folder (RuntimeFolder), so Qt leaves no "runtime-<user>" folder in the
// shared temporary folder; the programs started later inherit it. Called once per process.
std::unique_ptr<QApplication> OpenDisplay(const char *programName, std::string *failure = nullptr);

}  // namespace zolm::platform
