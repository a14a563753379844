// Opening the display through Qt's platform list, with "offscreen" as the never-failing last entry.
#include "platform/qt_display.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/named_objects.h"

namespace zolm::platform {
namespace {

constexpr char kLastResort[] = "offscreen";

// Qt's messages while the platform starts, held back until it is known whether one opened.
std::vector<std::pair<QtMsgType, QString>> g_heldBack;

void HoldBack(QtMsgType type, const QMessageLogContext &, const QString &message) {
    g_heldBack.emplace_back(type, message);
}

// Qt's runtime folder is XDG_RUNTIME_DIR; without it Qt makes "runtime-<user>" in the temporary
// folder and leaves it there. The system's private runtime folder stands in (created 0700).
void ProvideRuntimeFolder() {
    const char *set = std::getenv("XDG_RUNTIME_DIR");
    if (set != nullptr && *set != '\0') return;
    try {
        ::setenv("XDG_RUNTIME_DIR", RuntimeFolder().c_str(), 1);
    } catch (...) {
        // No private folder at all: Qt then finds its own.
    }
}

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

std::unique_ptr<QApplication> OpenDisplay(const char *programName, std::string *failure) {
    const std::string requested = RequestedQtPlatforms();
    if (requested.empty()) return nullptr;
    ProvideRuntimeFolder();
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
    g_heldBack.clear();
    const QtMessageHandler previous = qInstallMessageHandler(HoldBack);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previous);
    std::vector<std::pair<QtMsgType, QString>> messages = std::exchange(g_heldBack, {});
    if (QGuiApplication::platformName() == kLastResort && !Names(requested, kLastResort)) {
        if (failure != nullptr) {
            failure->clear();
            for (const auto &[type, text] : messages) *failure += text.toStdString() + "\n";
        }
        return nullptr;
    }
    for (const auto &[type, text] : messages) qt_message_output(type, QMessageLogContext(), text);
    return application;
}

}  // namespace zolm::platform
