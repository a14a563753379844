// Test driver for the end-to-end dialog test: the starter's dialog wiring (toolkit, skin, splash
// keeper with the embedded splash) asking one question; prints "result=<ModalResult>" on standard error.
// With a second argument, the information dialog with that text follows at once, as the update's
// success message follows its question; "information closed" is printed when it was closed. With
// "--busy" as the second argument, the driver blocks for 3 s after the answer without running any
// loop, as the update's download does after "Да", and prints "busy over".
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "starter/dialogs/message_dialogs.h"
#include "starter/splash_keeper/splash_resource.h"
#include "starter/splash_keeper/start_splash.h"
#include "starter/support/error_text.h"
#include "starter/support/temp_file.h"
#include "starter/ui/dialogs_stage.h"

int main(int argc, char **argv) {
    using namespace zolm::starter;
    if (argc != 2 && argc != 3) return 2;
    try {
        SplashServices services;
        services.writeSplashProgram = [] { return WriteResourceToProgramFile(kSplashResourceName, SplashResource); };
        services.splashImagePath = [] { return std::string(); };
        services.raiseLastError = [](std::string_view call, int code) { RaiseLastError(call, code); };
        SplashKeeper splash(std::move(services));
        SettingsAccess settings{[](std::string_view) { return std::string(); },
                                [](std::string_view, std::string_view) {}};
        QtDialogsStage dialogs(settings, splash);
        dialogs.InitializeToolkit();
        std::fprintf(stderr, "splash=%s\n", splash.StartSplash().c_str());
        std::fflush(stderr);
        auto skin = dialogs.CreateSkinHolder();
        const ModalResult result = AskConfirmation(argv[1]);
        std::fprintf(stderr, "result=%d\n", static_cast<int>(result));
        std::fflush(stderr);
        if (argc == 3 && std::string(argv[2]) == "--busy") {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            std::fprintf(stderr, "busy over\n");
            std::fflush(stderr);
        } else if (argc == 3) {
            ShowInformation("Обновление версии приложения", argv[2]);
            std::fprintf(stderr, "information closed\n");
            std::fflush(stderr);
        }
        splash.StopSplash();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dialog_driver: %s\n", e.what());
        return 1;
    }
}
