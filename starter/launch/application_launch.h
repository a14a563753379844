// The launch of the current version's application with the connection settings of the
// run in its environment and the starter's own arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/manifest.h"
#include "starter/stages.h"

namespace zolm::starter {

// The highest release sequence number installed or started, kept per product beside
// "versions.current", so that a switch back by hand does not lower it.
inline constexpr char kSequenceSetting[] = "versions.sequence";
// The setting's value as a number; 0 when it is empty or not a decimal number, UINT64_MAX when larger.
uint64_t RecordedSequence(std::string_view settingValue);

// Raises StarterError unless the version folder (with or without a trailing "/"), the VERSIONS folder
// above it and every folder above that up to "/" belong to the effective user or to root and no
// other user can write to them; above VERSIONS a folder others may write is accepted when it has the
// sticky bit (others cannot rename or remove what is not theirs there).
void CheckVersionPlace(const std::string &folder);

// The check of a version before it starts: its manifest (folder with a trailing "/") signed by the
// publisher, CheckVersionPlace, the manifest naming product and version and listing program; the folder
// holds exactly the listed files with their listed sizes (digests are the installer's check, made
// before the version became current; nothing may have been added since). Returns the manifest;
// raises StarterError naming the folder or file.
platform::codesign::Manifest CheckVersion(const std::string &folder, const std::string &product,
                                          const std::string &version, const std::string &program,
                                          const platform::codesign::TrustedRoots &roots);

// What the launch needs from the rest of the starter; main wires the real ones.
struct LaunchServices {
    std::function<std::string(std::string_view)> readSetting;
    // Records the release sequence number of a version that starts (may be empty).
    std::function<void(std::string_view key, std::string_view value)> writeSetting;
    std::function<std::string(std::string_view)> versionDirectory;  // with trailing "/"
    std::string programDirectory;                                   // with trailing "/"
    // The error dialog in its final form (the splash goes for good).
    std::function<void(const std::string &)> showFinalError;
    bool isWine = false;
    const platform::codesign::TrustedRoots *roots = nullptr;  // null: the built-in roots
    // Tidies the versions folder (with trailing "/") once the current version runs; may be empty.
    std::function<void(const std::string &versionsFolder, const std::string &current)> pruneVersions;
};

// Sets the six variables of the application's environment in the starter's own environment:
// "HTTPS_PROXY_SERVER", "HTTPS_PROXY_USERNAME", "HTTPS_PROXY_PASSWORD", "CRYPTO_URL" (the setting
// "probe.url"), "SPLASH_GUID" and "START_DIRECTORY". Empty values stay set, as empty variables.
void SetApplicationEnvironment(const std::string &proxyServer, const std::string &proxyUsername,
                               const std::string &proxyPassword, const std::string &cryptoUrl,
                               const std::string &splashGuid, const std::string &startDirectory);

class ApplicationLauncher : public LaunchStage {
public:
    // arguments: the starter's own command-line arguments (without the program name).
    ApplicationLauncher(LaunchServices services, std::vector<std::string> arguments)
        : services_(std::move(services)), arguments_(std::move(arguments)) {}

    // RunApplication: the environment, then the check of the version folder against its signed
    // zolm-manifest (publisher, product "versions.product", version "versions.current", every
    // listed file present with its listed size; its release sequence number recorded in
    // "versions.sequence" when it is the highest), then the folder's "application.main" started in
    // that folder through the signed start (under Wine directly, without either check), each of the
    // starter's arguments passed as one argument exactly as it came; returns once the program runs,
    // after pruneVersions has tidied the folder the version lies in.
    // Every failure is shown with "При запуске приложения "%s" произошла ошибка:\r\n\r\n%s";
    // nothing escapes. True when the program was started.
    bool RunApplication(const std::string &proxyServer, const std::string &proxyUsername,
                        const std::string &proxyPassword, const std::string &splashGuid) override;

private:
    // started becomes true once the program runs (pruning comes after).
    void Launch(const std::string &proxyServer, const std::string &proxyUsername, const std::string &proxyPassword,
                const std::string &splashGuid, bool &started);

    LaunchServices services_;
    std::vector<std::string> arguments_;
};

}  // namespace zolm::starter
