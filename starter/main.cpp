// The starter program: opens the settings, then runs the start-up sequence with the stages this
// build has. Its arguments are the application's; only "--help" or "--version" as the sole argument
// is the starter's own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "starter/dialogs/message_dialogs.h"
#include "starter/dialogs/probe_user_dialogs.h"
#include "starter/launch/application_launch.h"
#include "starter/probe/connectivity_probe.h"
#include "starter/settings/settings_store.h"
#include "starter/splash_keeper/progress_reporters.h"
#include "starter/splash_keeper/splash_services.h"
#include "starter/startup.h"
#include "starter/support/diagnostic_log.h"
#include "starter/support/environment.h"
#include "starter/support/file_ops.h"
#include "starter/support/text_format.h"
#include "starter/ui/dialogs_stage.h"
#include "starter/ui/qt_user_interface.h"
#include "starter/update/patch_stream.h"
#include "starter/update/prune_versions.h"
#include "starter/update/update_check.h"
#include "zolm_version.h"

namespace zolm::starter {
namespace {

// The probe's user is the run's dialogs, which exist only once the toolkit is up (the sequence's
// dialogs step comes before the probe); this defers to them at the first question.
class LateProbeUser : public ProbeUser {
public:
    LateProbeUser(QtDialogsStage &dialogs, SplashControl &splash) : dialogs_(dialogs), splash_(splash) {}
    void HideSplash() override { Get().HideSplash(); }
    void ShowSplash() override { Get().ShowSplash(); }
    void DismissSplash() override { Get().DismissSplash(); }
    ErrorChoice InternetError(const std::string &message) override { return Get().InternetError(message); }
    std::optional<Credentials> ProxyPassword() override { return Get().ProxyPassword(); }
    bool AskConfirmation(const std::string &question) override { return Get().AskConfirmation(question); }

private:
    ProbeUser &Get() {
        if (!user_) user_.emplace(dialogs_.Ui(), splash_);
        return *user_;
    }
    QtDialogsStage &dialogs_;
    SplashControl &splash_;
    std::optional<DialogsProbeUser> user_;
};

// An error before the settings are open (no "start.ini", none that can be written): the error
// dialog, or standard error without a display.
void ReportStartError(const std::string &message) {
    InitializeDialogToolkit();
    SettingsAccess none{[](std::string_view) { return std::string(); }, [](std::string_view, std::string_view) {}};
    MakeUserInterface(none)->Error(message);
}

constexpr char kRootWarning[] =
    "Предупреждение: стартер запущен от имени root; установка в \"%s\" не изменяется, настройки и версии "
    "приложения root хранятся в \"%s\"";

// The diagnostic log's first line: which settings this run reads and where it keeps its state.
void LogSettings() {
    if (!DiagnosticLogOn()) return;
    SettingsStore &store = Settings();
    std::string text = "settings " + store.ProgramFile();
    if (std::optional<std::string> perUser = store.PerUserFile()) text += " and " + *perUser;
    if (store.ReadOnlyInstallation()) text += "; the installation is read-only";
    text += "; product \"" + store.ReadSetting("versions.product") + "\", version \"" +
            store.ReadSetting("versions.current") + "\"";
    LogStage("start", text);
}

// root could write the package manager's installation; say that it does not, and where root's
// state goes instead (root's own per-user folder, which root's later runs use too).
void WarnWhenRoot() {
    if (::geteuid() != 0 || !Settings().ReadOnlyInstallation()) return;
    std::fprintf(stderr, "%s\n", FillFormat(kRootWarning, {ProgramDirectory(), DataFolder()}).c_str());
}

// The update check's user is the run's message dialogs (installed by the dialogs step).
class DialogsUpdateUser : public UpdateUser {
public:
    bool AskConfirmation(const std::string &question) override {
        return zolm::starter::AskConfirmation(question) == ModalResult::Yes;
    }
    void ShowError(const std::string &message) override { zolm::starter::ShowError(message, false); }
    void ShowInformation(const std::string &caption, const std::string &message) override {
        zolm::starter::ShowInformation(caption, message);
    }
};

// The update's progress goes where the user looks: the splash's bar (with its cancel question) when
// the splash runs on a display, standard error otherwise. Chosen at the first report, when the
// splash and the toolkit have long been started.
class RunUpdateProgress : public UpdateProgress {
public:
    explicit RunUpdateProgress(SplashKeeper &splash) : splash_(splash) {}
    void Downloading(uint64_t received, uint64_t total) override { Get().Downloading(received, total); }
    void Installing(uint64_t done, uint64_t total) override { Get().Installing(done, total); }
    void Finished() override { Get().Finished(); }
    bool CancelRequested() override { return Get().CancelRequested(); }

private:
    UpdateProgress &Get() {
        if (chosen_ == nullptr) {
            if (DialogToolkitRunning() && !splash_.SplashGuid().empty()) {
                chosen_ = &splashProgress_.emplace(splash_.SplashGuid(), splash_.TakeProgressBlock());
            } else {
                chosen_ = &StandardErrorProgress();
            }
        }
        return *chosen_;
    }
    SplashKeeper &splash_;
    std::optional<SplashProgress> splashProgress_;
    UpdateProgress *chosen_ = nullptr;
};

constexpr char kUsage[] =
    "Usage: starter [ARGUMENT...]\n"
    "       starter --help | --version\n"
    "\n"
    "Checks the connection to the update server named in start.ini, installs a newer version of the\n"
    "application when there is one, and starts the current version with the ARGUMENTs unchanged.\n"
    "\n"
    "  --help      show this text\n"
    "  --version   show the starter's version\n"
    "\n"
    "These two are the starter's own only as the sole argument; beside any other argument they go to\n"
    "the application, as every argument does. Settings: start.ini beside the program, and each user's\n"
    "own in ~/.local/share/Quillmoor/<product>/.\n";

// "--help" alone: the starter's usage, exit code 0 (1 when standard output could not take it).
// -1 for every other command line, which is the application's.
int HelpAnswer(int argc, char **argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") != 0) return -1;
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace
}  // namespace zolm::starter

int main(int argc, char **argv) {
    using namespace zolm::starter;
    if (int code = ZolmVersionAnswer(argc, argv, "starter"); code >= 0) return code;
    if (int code = HelpAnswer(argc, argv); code >= 0) return code;
    try {
        if (std::optional<std::string> missing = MissingSettingsMessage(ProgramDirectory())) {
            ReportStartError(*missing);
            return kExitError;
        }
        try {
            OpenSettings(ProgramDirectory());
        } catch (const std::exception &e) {
            ReportStartError(e.what());
            return kExitError;
        }
        OpenDiagnosticLog(ReadSetting("diagnostics.log"), [] { return Settings().PrivateDataFolder() + kLogFileName; });
        LogSettings();
        WarnWhenRoot();
        SettingsAccess settings{[](std::string_view key) { return ReadSetting(key); },
                                [](std::string_view key, std::string_view value) { WriteSetting(key, value); }};
        SplashServices splashServices = StarterSplashServices();
        // The toolkit is up before the splash starts: without a display nobody sees a splash to wait for.
        splashServices.visible = [] { return DialogToolkitRunning(); };
        SplashKeeper splash(std::move(splashServices));
        QtDialogsStage dialogs(settings, splash);

        LateProbeUser probeUser(dialogs, splash);
        ConnectionProbe probe(probeUser, settings.read);

        LaunchServices launch;
        launch.readSetting = settings.read;
        launch.writeSetting = settings.write;
        launch.versionDirectory = [](std::string_view version) { return VersionDirectory(version); };
        launch.programDirectory = ProgramDirectory();
        launch.showFinalError = [](const std::string &text) { ShowError(text, true); };
        launch.isWine = IsWine();
        launch.pruneVersions = [&settings](const std::string &versionsFolder, const std::string &current) {
            RemoveLeftPatchData();  // what killed downloads left in the temporary folder
            // The package manager's versions are its own to remove.
            if (Settings().ReadOnlyInstallation() && versionsFolder == ProgramDirectory() + "VERSIONS/") return;
            PruneVersions(versionsFolder, current, VersionsToKeep(settings.read("versions.keep")),
                          std::chrono::system_clock::now());
        };
        ApplicationLauncher launcher(std::move(launch), std::vector<std::string>(argv + 1, argv + argc));

        DialogsUpdateUser updateUser;
        RunUpdateProgress updateProgress(splash);
        UpdateServices update;
        update.progress = &updateProgress;
        update.readSetting = settings.read;
        update.versionDirectory = [](std::string_view version) { return VersionDirectory(version); };
        UpdateChecker updateChecker(updateUser, std::move(update));

        StartupStages stages;
        stages.splash = &splash;
        stages.dialogs = &dialogs;
        stages.probe = &probe;
        stages.update = &updateChecker;
        stages.launch = &launcher;
        return RunStartupSequence(stages, settings.read, IsWine());
    } catch (const std::exception &e) {
        // An error that escapes the sequence ends the run after its clean-up.
        LogStage("end", std::string("an error ended the run: ") + e.what(), true);
        std::fprintf(stderr, "starter: %s\n", e.what());
        return kExitError;
    }
}
