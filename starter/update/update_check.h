// The update check: asks the update server (or a local update description beside the
// installed version) for a newer version, asks the user, downloads it and hands it to InstallVersion.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "starter/net/https.h"
#include "starter/stages.h"
#include "starter/update/install_version.h"
#include "starter/update/patch_stream.h"
#include "starter/update/update_progress.h"

namespace zolm::starter {

// The update check's texts, used exactly as they stand.
namespace update_texts {
inline constexpr char kMarker[] = "Dovetane starter: %s update in progress";
inline constexpr char kLocalWrapper[] = "<?xml version=\"1.0\" encoding=\"windows-1251\"?><response>%s</response>";
inline constexpr char kLocalParseError[] = "не удалось разобрать локальный файл \"%s\": %s";
inline constexpr char kQuestion[] =
    "На сервере доступна новая версия приложения \"%s\", скачать обновление (%dK) и установить новую версию ?";
inline constexpr char kSuccessCaption[] = "Обновление версии приложения";
inline constexpr char kSuccess[] = "Новая версия приложения \"%s\" успешно установлена.";
inline constexpr char kFailure[] = "При обновлении приложения \"%s\" произошла ошибка: %s";
// The implementer's texts for answers that lack what the check reads.
inline constexpr char kNoSize[] = "the update server's answer has no size (?!)";
inline constexpr char kBadSize[] = "invalid update size \"%s\" (?!)";
inline constexpr char kNoVersion[] = "the patch answer has no version (?!)";
}  // namespace update_texts

inline constexpr char kPatchContentTemplate[] = "<product>{0}</product><version>{1}</version>";
inline constexpr uint32_t kGetPatchInfoTimeoutMs = 10000;
// "Versions.GetPatch" fails only when no byte has come for this long, however long the transfer
// ("versions.silence" changes it).
inline constexpr uint32_t kGetPatchTimeoutMs = 600000;
// ... or when fewer than this many bytes came in a minute ("versions.low_speed_bytes" and
// "versions.low_speed_time" change it).
inline constexpr uint32_t kLowSpeedBytes = 1024;
inline constexpr uint32_t kLowSpeedMs = 60000;
inline constexpr char kFullBaseVersion[] = "00000000";

// What the update check needs of the user: the three message dialogs with their splash handling.
class UpdateUser {
public:
    virtual ~UpdateUser() = default;
    // The question dialog; true only for Yes.
    virtual bool AskConfirmation(const std::string &question) = 0;
    // The error dialog; the splash comes back afterwards.
    virtual void ShowError(const std::string &message) = 0;
    virtual void ShowInformation(const std::string &caption, const std::string &message) = 0;
};

struct UpdateServices {
    std::function<std::string(std::string_view key)> readSetting;
    std::function<std::string(std::string_view version)> versionDirectory;  // with trailing "/"
    // InstallVersion of the patch installer; tests may record instead.
    std::function<void(const std::string &current, const std::string &next, const PatchDocument &answer, bool full)>
        install = [](const std::string &c, const std::string &n, const PatchDocument &a, bool f) {
            InstallVersion(c, n, a, f);
        };
    // The installation of a downloaded answer, begun while the answer still arrives; tests may
    // record instead.
    std::function<std::unique_ptr<PatchInstall>(const std::string &current, const std::string &next, bool full)>
        beginInstall = [](const std::string &c, const std::string &n, bool f) { return StartPatchInstall(c, n, f); };
    // Where the download and installation report progress and learn of a cancel; null: nowhere.
    UpdateProgress *progress = nullptr;
};

// The user stopped the update (UpdateProgress::CancelRequested): not an error, nothing is shown.
class UpdateCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "the update was cancelled"; }
};

// The announced size's text as bytes: decimal digits only (at least one, no blank around them), within
// 64 bits; else empty.
std::optional<int64_t> ParseUpdateSize(std::string_view text);

// The longest answer body "Versions.GetPatch" may send after announcing size bytes, not counting
// the tags of its entries (names, digests: XmlRpcCallStreamed lets them pay for themselves, so an
// answer of any number of entries fits): twice the size plus 1 MiB. The answer carries the patches
// base64-encoded inside a document that travels base64-encoded again (16/9 of the patches' own
// size, 4/3 of the "patch" element the project's server announces); twice the size covers either
// meaning of the announced size, and the fixed part the envelope and the answer's wrapper.
// Saturates instead of overflowing.
uint64_t AnswerLimit(int64_t announced);
// The longest answer to "Versions.GetPatchInfo", which carries one number.
inline constexpr uint64_t kPatchInfoAnswerLimit = uint64_t{1} << 20;

// The limits of the "Versions.GetPatch" transfer from the settings, in seconds and bytes:
// "versions.silence" (the longest time without a byte; default 600), "versions.low_speed_bytes"
// and "versions.low_speed_time" (fewer bytes than the first in a period of the second fail the
// download; defaults 1024 and 60; 0 in either turns this off). A value that is not a decimal number
// (or a silence of 0, or one beyond the transport's 32-bit milliseconds) takes the default.
HttpsStreamLimits DownloadLimits(const std::function<std::string(std::string_view key)> &readSetting);

// The local update description of a version: its folder without the trailing "/" followed by ".xml".
std::string LocalDescriptionPath(const std::string &versionDirectory);

// The update check as a stage. Never lets an error escape; reports errors to the user unless
// "versions.silent" is "1".
class UpdateChecker : public UpdateStage {
public:
    UpdateChecker(UpdateUser &user, UpdateServices services) : user_(user), services_(std::move(services)) {}
    void CheckForUpdate(bool internetAvailable, const std::string &proxyServer, const std::string &proxyUsername,
                        const std::string &proxyPassword) override;

private:
    UpdateUser &user_;
    UpdateServices services_;
};

}  // namespace zolm::starter
