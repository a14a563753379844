// Opening the display through Qt's platform list, with "offscreen" as the never-failing last entry.
#include "platform/qt_display.h"

#include <cstdlib>

namespace zolm::platform {
namespace {

constexpr char kLastResort[] = "offscreen";

std::string Variable(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

// True when the list names the platform itself (an entry "name" or "name:arguments").
bool Names(const std::string &list, const std::string &platform) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        if (entry.substr(0, entry.find(':')) == platform) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string RequestedQtPlatforms() {
    if (std::string explicitly = Variable("QT_QPA_PLATFORM"); !explicitly.empty()) return explicitly;
    std::string list;
    if (!Variable("WAYLAND_DISPLAY").empty()) list = "wayland";
    if (!Variable("DISPLAY").empty()) list += list.empty() ? "xcb" : ";xcb";
    return list;
}

std::unique_ptr<QApplication> OpenDisplay(const char *programName) {
    const std::string requested = RequestedQtPlatforms();
    if (requested.empty()) return nullptr;
    // "-platform" on the command line takes precedence over QT_QPA_PLATFORM, which stays as it is
    // for the programs this one starts. Qt keeps argc and argv for the application's lifetime.
    static std::string arguments[3];
    static char *argv[4];
    static int argc;
    arguments[0] = programName;
    arguments[1] = "-platform";
    arguments[2] = requested + ";" + kLastResort;
    for (int i = 0; i < 3; ++i) argv[i] = arguments[i].data();
    argv[3] = nullptr;
    argc = 3;
    auto application = std::make_unique<QApplication>(argc, argv);
    if (QGuiApplication::platformName() == kLastResort && !Names(requested, kLastResort)) return nullptr;
    return application;
}

}  // namespace zolm::platform
