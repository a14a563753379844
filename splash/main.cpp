// splash <event prefix> <picture path>: shows the picture until the keep-alive event stops, Escape is
// pressed or the process is asked to terminate; ends with exit code 0 in each case.
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/named_objects.h"
#include "platform/progress_block.h"
#include "platform/qt_display.h"
#include "splash/splash_form.h"

namespace {

bool HasValue(const char *variable) {
    const char *value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

std::string eventPrefix;

// The splash removes its three events (and the progress block's name) however it ends, short of a signal: also when the toolkit
// ends the process itself (exit after the display connection broke).
void RemoveEventsAtExit() {
    for (const char *suffix : {"-HIDE", "-SHOW", "-KEEP-ALIVE"}) {
        try {
            zolm::platform::NamedEvent::Remove(eventPrefix + suffix);
        } catch (...) {
        }
    }
    // The progress block is its writer's, but with the splash gone nobody shows it: a writer that
    // was killed leaves nothing behind either.
    zolm::platform::ProgressBlock::Remove(eventPrefix);
}

}  // namespace

int main(int argc, char **argv) {
    // Taken before the toolkit starts.
    eventPrefix = argc > 1 ? argv[1] : "";
    const QString picturePath = argc > 2 ? QFile::decodeName(argv[2]) : QString();
    const bool debug = HasValue("ZOLM_SPLASH_DEBUG");
    std::atexit(RemoveEventsAtExit);

    InstallTerminationHandlers();
    // Only Qt's own options go to Qt: the splash's arguments are never taken for them. The name is
    // fixed: started from a memory file, argv[0] is "/proc/self/fd/3", and Qt names the window's
    // class after it.
    std::unique_ptr<QApplication> app = zolm::platform::OpenDisplay("splash");

    // Without a display there is nothing to show (none named, or none could be opened): end at once
    // as a closed splash does.
    if (!app) {
        if (debug) std::fputs("splash: closed (no display)\n", stderr);
        return 0;
    }

    app->setQuitOnLastWindowClosed(false);  // hidden or shown, the splash ends only through CloseSplash
    TForm1 form(eventPrefix, picturePath, debug);
    form.show();
    form.raise();
    form.activateWindow();
    return app->exec();
}
