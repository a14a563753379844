// CheckForUpdate: the update marker, the local description or the two server methods, the user's
// consent, and the hand-over to the patch installer; every failure ends at one error handler.
#include "starter/update/update_check.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

#include "common/secure_zero.h"
#include "platform/named_objects.h"
#include "starter/net/https.h"
#include "starter/net/xml_document.h"
#include "starter/net/xmlrpc_call.h"
#include "starter/net/xmlrpc_stream.h"
#include "starter/support/diagnostic_log.h"
#include "starter/support/starter_error.h"
#include "starter/support/temp_file.h"
#include "starter/support/text_format.h"
#include "starter/update/patch_stream.h"

namespace zolm::starter {

std::optional<int64_t> ParseUpdateSize(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A zero or negative announcement counts as 0, so the limit is never below the fixed 1 MiB. For
// example, an announced 3,000,000 gives 2*3,000,000 + 1,048,576 = 7,048,576 bytes.
uint64_t AnswerLimit(int64_t announced) {
    constexpr uint64_t kFixed = uint64_t{1} << 20;
    uint64_t size = announced > 0 ? static_cast<uint64_t>(announced) : 0;
    // Any size above (UINT64_MAX - 1 MiB)/2 would overflow 2*size + kFixed, so the limit saturates
    // at UINT64_MAX instead.
    if (size > (UINT64_MAX - kFixed) / 2) return UINT64_MAX;
    return 2 * size + kFixed;
}

HttpsStreamLimits DownloadLimits(const std::function<std::string(std::string_view key)> &readSetting) {
    // Seconds as milliseconds, when the text is a decimal number that fits.
    auto milliseconds = [&](const char *key, uint32_t fallback) -> uint32_t {
        // Reading through ParseUpdateSize means an absent, signed or non-numeric setting takes the
        // fallback. The bound UINT32_MAX/1000 (4,294,967 seconds) keeps the product within 32
        // bits, so "4294968" also falls back.
        std::optional<int64_t> seconds = ParseUpdateSize(readSetting(key));
        if (!seconds || *seconds > UINT32_MAX / 1000) return fallback;
        return static_cast<uint32_t>(*seconds * 1000);
    };
    HttpsStreamLimits limits;
    limits.silenceMs = milliseconds("versions.silence", kGetPatchTimeoutMs);
    // A silence of 0 is replaced by the default, while a low-speed value of 0 is kept as given.
    if (limits.silenceMs == 0) limits.silenceMs = kGetPatchTimeoutMs;
    std::optional<int64_t> bytes = ParseUpdateSize(readSetting("versions.low_speed_bytes"));
    // Bytes need no unit conversion, only the 32-bit bound; anything beyond it or not a number
    // takes kLowSpeedBytes.
    limits.lowSpeedBytes = bytes && *bytes <= UINT32_MAX ? static_cast<uint32_t>(*bytes) : kLowSpeedBytes;
    limits.lowSpeedMs = milliseconds("versions.low_speed_time", kLowSpeedMs);
    return limits;
}

// The result is later shifted left by 20 to get bytes. Values above UINT64_MAX>>20 are therefore
// refused so that shift cannot overflow, and 0, empty or non-numeric text gives
// kDefaultSilentLimitMb.
uint64_t SilentLimitMb(std::string_view settingValue) {
    std::optional<int64_t> value = ParseUpdateSize(settingValue);
    if (!value || *value < 1 || static_cast<uint64_t>(*value) > (UINT64_MAX >> 20)) return kDefaultSilentLimitMb;
    return static_cast<uint64_t>(*value);
}

std::string LocalDescriptionPath(const std::string &versionDirectory) {
    std::string folder = versionDirectory;
    // Only one trailing "/" is removed, so "versions/1.2/" becomes "versions/1.2.xml", a file
    // beside the version folder rather than inside it.
    if (!folder.empty() && folder.back() == '/') folder.pop_back();
    return FillFormat("%s.xml", {folder});
}

namespace {

namespace texts = update_texts;

// Read once at the start of CheckForUpdate; silent is true only for the exact text "1".
struct UpdateSettings {
    std::string title, url, product, current;
    bool silent = false;
};

// The local description wrapped into a patch answer and parsed; the wrapped copy is wiped.
PatchDocument ReadLocalDescription(const std::string &path) {
    // The file's bytes are spliced into the single "%s" of kLocalWrapper, so a bare description
    // parses like a server answer rooted at /response.
    SecureBytes bytes = ReadWholeFile(path);
    std::string_view wrapper(texts::kLocalWrapper);
    // The two characters of "%s" are skipped; the text before and after them surrounds the file's
    // bytes.
    size_t hole = wrapper.find("%s");
    std::string document;
    document.reserve(wrapper.size() + bytes.size());
    document.append(wrapper.substr(0, hole));
    document.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    document.append(wrapper.substr(hole + 2));
    bytes.Wipe();
    std::string reason;
    XmlDocument parsed = ParseXmlBytes(document.data(), document.size(), reason);
    // The joined copy is zeroed before the parse result is tested, so it is cleared on a failed
    // parse as well as on success.
    zolm::SecureZero(document.data(), document.size());
    // This StarterError reaches the general handler in CheckForUpdate, which logs it and, unless
    // silent, shows it to the user.
    if (!parsed) throw StarterError(FillFormat(texts::kLocalParseError, {path, reason}));
    return PatchDocument::Adopt(std::move(parsed));
}

}  // namespace

// The outer try with its catch-all keeps every error inside this stage. The inner try separates
// errors shown to the user from the early returns that only log.
void UpdateChecker::CheckForUpdate(bool internetAvailable, const std::string &proxyServer,
                                   const std::string &proxyUsername, const std::string &proxyPassword) {
    try {
        UpdateSettings settings;
        settings.title = services_.readSetting("application.title");
        settings.url = services_.readSetting("versions.url");
        settings.product = services_.readSetting("versions.product");
        settings.current = services_.readSetting("versions.current");
        settings.silent = services_.readSetting("versions.silent") == "1";

        // Another starter holding the marker is updating this product: leave it to that one.
        std::optional<platform::NamedLock> marker;
        // Failing to create the lock is only logged with the error flag; the stage ends without a
        // dialog.
        try {
            marker = platform::TryLockNamed(FillFormat(texts::kMarker, {settings.product}));
        } catch (const std::exception &e) {
            LogStage("update", std::string("the update marker cannot be taken, no update: ") + e.what(), true);
            return;
        }
        // An empty result means another holder has the lock. When the lock is taken, the object
        // stays in marker for the rest of this call, through download and installation.
        if (!marker) {
            LogStage("update", "another starter is updating \"" + settings.product + "\": no update in this run");
            return;
        }

        try {
            std::optional<PatchDocument> answer;
            bool full = false;
            // versionDirectory returns a path with a trailing "/", which LocalDescriptionPath
            // strips before adding ".xml".
            std::string localPath = LocalDescriptionPath(services_.versionDirectory(settings.current));
            // Only a regular file is a description: a folder of that name is none, and the server is asked.
            struct stat info {};
            if (::stat(localPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
                // The local description takes the server's place; the file stays.
                LogStage("update", "local update description " + localPath);
                // A local answer leaves full false and goes to the shared code after the server
                // branch.
                answer = ReadLocalDescription(localPath);
            } else {
                if (!internetAvailable) {
                    LogStage("update", "no Internet access: no update");
                    return;
                }
                std::optional<HttpsSession> session;
                // The session sits in an optional so it can be destroyed right after the download,
                // before installation and the dialogs.
                session.emplace(proxyServer, proxyUsername, proxyPassword);
                XmlDocument patchInfo;
                try {
                    // The query is bounded by kGetPatchInfoTimeoutMs and kPatchInfoAnswerLimit. A
                    // TXmlRpcError goes on to the general handler and to the user, while any other
                    // exception only logs and ends the check.
                    patchInfo =
                        XmlRpcCall(settings.url, rpc_methods::kGetPatchInfo, kPatchContentTemplate,
                                   kGetPatchInfoTimeoutMs, {settings.product, settings.current}, kPatchInfoAnswerLimit);
                } catch (const TXmlRpcError &) {
                    throw;  // the session closes on the way to the handler
                } catch (const std::exception &e) {
                    // The server is down or talks nonsense: the installed version starts, and only the
                    // log tells why.
                    LogStage("update", e.what(), true);
                    return;
                }
                // The presence of /response/full chooses which size is read. Later it also
                // switches the download base to kFullBaseVersion and tells the installer the
                // answer is a full version.
                full = patchInfo.SelectSingleNode("/response/full").has_value();
                auto sizeNode = patchInfo.SelectSingleNode(full ? "/response/full/size" : "/response/patch/size");
                if (!sizeNode) throw StarterError(texts::kNoSize);
                std::string sizeText = sizeNode->Text();
                std::optional<int64_t> size = ParseUpdateSize(sizeText);
                if (!size) throw StarterError(FillFormat(texts::kBadSize, {sizeText}));
                // The info document is released before the possibly long wait for the user's
                // answer.
                patchInfo.Reset();
                // A size of 0 ends the check with only a log line; no dialog is shown.
                if (*size == 0) {
                    LogStage("update", "\"" + settings.current + "\" is the newest version");
                    return;
                }
                // Nobody agrees to the size of a silent update: a limit of the publisher's does.
                if (settings.silent) {
                    const uint64_t limitMb = SilentLimitMb(services_.readSetting("versions.silent_limit_mb"));
                    // limitMb << 20 converts MiB to bytes. For example, a limit of 50 allows
                    // 52,428,800 bytes, so an announced 60,000,000 fails with kOverSilentLimit.
                    if (static_cast<uint64_t>(*size) > (limitMb << 20))
                        throw StarterError(
                            FillFormat(texts::kOverSilentLimit, {std::to_string(*size), std::to_string(limitMb)}));
                }
                // The question shows whole KiB rounded down, so 1,500,000 bytes appears as 1464.
                if (!settings.silent && !user_.AskConfirmation(FillFormat(
                                            texts::kQuestion, {settings.title, std::to_string(*size / 1024)}))) {
                    LogStage("update", "the user declined the download of " + sizeText + " bytes");
                    return;
                }
                std::string base = full ? std::string(kFullBaseVersion) : settings.current;

                // The answer is read as it arrives and its entries installed while later ones still
                // come; whatever ends the update ends the progress display.
                NoUpdateProgress noProgress;
                // noProgress lives for the whole block, so the reference stays valid for every
                // callback below.
                UpdateProgress &progress = services_.progress != nullptr ? *services_.progress : noProgress;
                // Calls Finished exactly once: through End after installation, or through the
                // destructor when an exception or a return leaves the block; the ended flag
                // prevents a second call.
                struct ProgressEnd {
                    UpdateProgress &progress;
                    bool ended = false;
                    void End() {
                        if (ended) return;
                        ended = true;
                        progress.Finished();
                    }
                    ~ProgressEnd() { End(); }
                } progressEnd{progress};
                // The reader calls this factory with the version it finds in the stream, so the
                // installation begins while later entries still arrive.
                PatchStreamReader reader(settings.current, [&](const std::string &next) {
                    return services_.beginInstall(settings.current, next, full);
                });
                reader.SetAnnouncedSize(static_cast<uint64_t>(*size));
                // A cancel while the reader waits throws UpdateCancelled out through the reader;
                // its handler only logs.
                reader.SetWaiting([&] {
                    if (progress.CancelRequested()) throw UpdateCancelled();
                });
                // Passed to Finish, so each installed file reports progress and can be cancelled.
                auto installing = [&](uint64_t done, uint64_t total) {
                    progress.Installing(done, total);
                    if (progress.CancelRequested()) throw UpdateCancelled();
                };
                try {
                    // The transfer limits are read from the settings at this point, and
                    // AnswerLimit of the announced size caps the body. Each received piece reports
                    // progress and checks for a cancel.
                    XmlRpcCallStreamed(settings.url, rpc_methods::kGetPatch, kPatchContentTemplate,
                                       DownloadLimits(services_.readSetting), {settings.product, base},
                                       AnswerLimit(*size), reader, [&](uint64_t received, uint64_t total) {
                                           progress.Downloading(received, total);
                                           if (progress.CancelRequested()) throw UpdateCancelled();
                                       });
                } catch (...) {
                    // The session is destroyed before any exception moves on, so the handlers and
                    // dialogs run without it.
                    session.reset();
                    throw;
                }
                session.reset();
                // A stream without a version fails even when the transfer itself succeeded.
                if (!reader.Version()) throw StarterError(texts::kNoVersion);
                // Install is null when no entry began an installation; then only the version is
                // logged.
                if (PatchInstall *install = reader.Install()) install->Finish(installing);
                // The bar goes before the news of the installed update takes its place.
                progressEnd.End();
                LogStage("update", "version \"" + reader.Version().value_or("") + "\" installed");
                if (!settings.silent)
                    user_.ShowInformation(texts::kSuccessCaption, FillFormat(texts::kSuccess, {settings.title}));
                // Returns here, so the code below runs only for a local description.
                return;
            }

            std::optional<std::string> next = answer->SelectText("/response/patch/@version");
            if (!next) throw StarterError(texts::kNoVersion);
            // An older or equal local version is only logged; in both branches the success message
            // follows unless silent.
            if (VersionIsNewer(*next, settings.current)) {
                services_.install(settings.current, *next, *answer, full);
                LogStage("update", "version \"" + *next + "\" installed");
            } else {
                LogStage("update", "the local description's version \"" + *next + "\" is not newer");
            }
            // The parsed description is released before the dialog is shown.
            answer.reset();
            if (!settings.silent)
                user_.ShowInformation(texts::kSuccessCaption, FillFormat(texts::kSuccess, {settings.title}));
        } catch (const UpdateCancelled &) {
            // The user's own choice: nothing to report; the installed version starts.
            LogStage("update", "the user cancelled the update");
        } catch (const std::exception &e) {
            // Logged with the error flag in every case; the dialog is shown only when not silent.
            LogStage("update", e.what(), true);
            if (!settings.silent) user_.ShowError(FillFormat(texts::kFailure, {settings.title, e.what()}));
        }
    } catch (...) {
        // Nothing escapes: the start-up sequence goes on to the launch.
    }
}

}  // namespace zolm::starter
