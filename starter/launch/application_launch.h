// The launch of the current version's application with the connection settings of the
// run in its environment and the starter's own arguments.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "starter/stages.h"

namespace zolm::starter {

// What the launch needs from the rest of the starter; main wires the real ones.
struct LaunchServices {
    std::function<std::string(std::string_view)> readSetting;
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
    // listed file present with its listed size), then the folder's "application.main" started in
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
