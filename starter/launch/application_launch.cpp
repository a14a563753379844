// The application launch. Arguments travel as an argument vector, so the quoting a Windows command
// line needs (each argument in double quotes, inner quotes escaped) is not needed: every argument
// reaches the application unchanged, blanks and quotes included.
#include "starter/launch/application_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/codesign/manifest.h"
#include "starter/launch/signature_check.h"
#include "starter/support/diagnostic_log.h"
#include "starter/support/error_text.h"
#include "starter/support/starter_error.h"
#include "starter/support/text_format.h"

namespace zolm::starter {

namespace codesign = platform::codesign;

namespace {

// Why a version is not started although its program may be signed: its manifest does not vouch for
// it. Each names the manifest or the file concerned.
constexpr char kManifestMissing[] = "описание версии \"%s\" не найдено: версию нельзя проверить.";
constexpr char kManifestUnreadable[] = "не удалось прочитать описание версии \"%s\": %s";
constexpr char kManifestDamaged[] = "описание версии \"%s\" повреждено: %s";
constexpr char kManifestNotSigned[] = "подпись описания версии \"%s\" не принята: %s";
constexpr char kManifestOtherProduct[] = "описание версии \"%s\" относится к другому продукту (\"%s\").";
constexpr char kManifestOtherVersion[] = "описание версии \"%s\" относится к другой версии (\"%s\").";
constexpr char kFileMissing[] = "файл \"%s\" версии отсутствует, хотя указан в описании версии (zolm-manifest).";
constexpr char kFileChanged[] = "файл \"%s\" версии не совпадает с описанием версии (zolm-manifest).";
constexpr char kFileNotRegular[] = "файл \"%s\" версии не является обычным файлом.";
constexpr char kProgramNotListed[] = "программа \"%s\" не указана в описании версии (zolm-manifest).";
constexpr char kFilesUnreadable[] = "не удалось проверить файлы версии в папке \"%s\": %s";
constexpr char kFileUnlisted[] =
    "файл \"%s\" не указан в описании версии (zolm-manifest): в папку версии добавлено то, чего в ней не было.";
// Why a version is not started from where it lies: someone else could change it there.
constexpr char kFolderUnreadable[] = "не удалось проверить папку \"%s\": %s";
constexpr char kFolderNotOwned[] =
    "папка \"%s\" принадлежит другому пользователю (не вам и не root): версию из неё запускать нельзя.";
constexpr char kFolderWritable[] = "в папку \"%s\" могут писать другие пользователи: версию из неё запускать нельзя.";

}  // namespace

void CheckVersionPlace(const std::string &folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const uid_t self = ::geteuid();
    // The version folder and VERSIONS strictly; the folders above them may be shared ones with the
    // sticky bit (as /tmp is), where others may add entries but not replace this one.
    for (int depth = 0;; ++depth) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            throw StarterError(FillFormat(kFolderUnreadable, {path, std::strerror(errno)}));
        if (st.st_uid != self && st.st_uid != 0) throw StarterError(FillFormat(kFolderNotOwned, {path}));
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (othersWrite && (depth < 2 || (st.st_mode & S_ISVTX) == 0))
            throw StarterError(FillFormat(kFolderWritable, {path}));
        if (path == "/") break;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) break;  // relative: the rest is the current folder's business
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
}

codesign::Manifest CheckVersion(const std::string &folder, const std::string &product, const std::string &version,
                                const std::string &program, const codesign::TrustedRoots &roots) {
    const std::string manifestPath = folder + codesign::kManifestName;
    codesign::Manifest m;
    try {
        m = codesign::ReadVerifiedManifest(folder, roots, kRequiredSigner);
    } catch (const codesign::ManifestError &e) {
        if (e.error() == ENOENT) throw StarterError(FillFormat(kManifestMissing, {manifestPath}));
        if (e.error() != 0)
            throw StarterError(FillFormat(kManifestUnreadable, {manifestPath, std::strerror(e.error())}));
        throw StarterError(FillFormat(kManifestDamaged, {manifestPath, e.what()}));
    } catch (const codesign::SignatureError &e) {
        // Another publisher's signer is named as for a program; other refusals as the trust check's.
        std::string reason = e.refusal() == codesign::Refusal::kWrongSigner
                                 ? SignatureRefusalText(e)
                                 : CallErrorText("WinVerifyTrust", e.code(), SignatureRefusalText(e));
        throw StarterError(FillFormat(kManifestNotSigned, {manifestPath, reason}));
    }
    // Where the version lies decides whether what the manifest vouches for can still be as it was.
    CheckVersionPlace(folder);
    if (m.product != product) throw StarterError(FillFormat(kManifestOtherProduct, {manifestPath, m.product}));
    if (m.version != version) throw StarterError(FillFormat(kManifestOtherVersion, {manifestPath, m.version}));
    // The program started is one of the version's files, so its size is checked with theirs.
    if (m.Find(program) == nullptr) throw StarterError(FillFormat(kProgramNotListed, {folder + program}));
    std::optional<codesign::FolderDifference> difference;
    try {
        difference = codesign::CompareFolder(folder, m, false);
    } catch (const std::system_error &e) {
        throw StarterError(FillFormat(kFilesUnreadable, {folder, e.what()}));
    }
    if (!difference) return m;
    using Kind = codesign::FolderDifference::Kind;
    const char *format = difference->kind == Kind::kMissing      ? kFileMissing
                         : difference->kind == Kind::kNotRegular ? kFileNotRegular
                         : difference->kind == Kind::kUnlisted   ? kFileUnlisted
                                                                 : kFileChanged;
    throw StarterError(FillFormat(format, {folder + difference->path}));
}

uint64_t RecordedSequence(std::string_view settingValue) {
    uint64_t value = 0;
    for (char c : settingValue) {
        if (c < '0' || c > '9') return 0;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

void SetApplicationEnvironment(const std::string &proxyServer, const std::string &proxyUsername,
                               const std::string &proxyPassword, const std::string &cryptoUrl,
                               const std::string &splashGuid, const std::string &startDirectory) {
    const std::pair<const char *, const std::string *> variables[] = {
        {"HTTPS_PROXY_SERVER", &proxyServer},
        {"HTTPS_PROXY_USERNAME", &proxyUsername},
        {"HTTPS_PROXY_PASSWORD", &proxyPassword},
        {"CRYPTO_URL", &cryptoUrl},
        {"SPLASH_GUID", &splashGuid},
        {"START_DIRECTORY", &startDirectory},
    };
    for (const auto &[name, value] : variables)
        if (::setenv(name, value->c_str(), 1) != 0)
            RaiseLastError("SetEnvironmentVariable(\"" + std::string(name) + "\")");
}

void ApplicationLauncher::Launch(const std::string &proxyServer, const std::string &proxyUsername,
                                 const std::string &proxyPassword, const std::string &splashGuid, bool &started) {
    SetApplicationEnvironment(proxyServer, proxyUsername, proxyPassword, services_.readSetting("probe.url"), splashGuid,
                              services_.programDirectory);
    const std::string version = services_.readSetting("versions.current");
    std::string folder = services_.versionDirectory(version);
    const std::string program = services_.readSetting("application.main");
    std::string executable = folder + program;
    const codesign::TrustedRoots &roots =
        services_.roots != nullptr ? *services_.roots : codesign::TrustedRoots::BuiltIn();
    // Under Wine nothing is signature-checked, the manifest included.
    if (!services_.isWine) {
        const codesign::Manifest m =
            CheckVersion(folder, services_.readSetting("versions.product"), version, program, roots);
        // The highest release that ran: an update server can no longer bring back anything older,
        // also after the user switched back to a kept version by hand.
        if (m.sequence > RecordedSequence(services_.readSetting(kSequenceSetting)) && services_.writeSetting) {
            try {
                services_.writeSetting(kSequenceSetting, std::to_string(m.sequence));
            } catch (const std::exception &) {
                // A settings file that cannot be written does not keep the version from starting.
            }
        }
    }

    ProcessRequest request;
    request.argv.push_back(executable);
    request.argv.insert(request.argv.end(), arguments_.begin(), arguments_.end());
    request.currentDirectory = folder;
    pid_t pid = services_.isWine ? StartFromPath(executable, request)
                                 : SignedStart(executable, request, kRequiredSigner, roots);
    if (pid < 0) RaiseLastError("CreateProcess(\"" + executable + "\")", errno);
    started = true;
    LogStage("launch", "started " + executable + " (process " + std::to_string(pid) + ")");
    // The start has returned once the program runs: the Linux counterpart of waiting until it is
    // ready for input. The child is not waited for; it outlives the starter.
    if (services_.pruneVersions) {
        folder.pop_back();
        services_.pruneVersions(folder.substr(0, folder.rfind('/') + 1), version);
    }
}

bool ApplicationLauncher::RunApplication(const std::string &proxyServer, const std::string &proxyUsername,
                                         const std::string &proxyPassword, const std::string &splashGuid) {
    bool started = false;
    try {
        Launch(proxyServer, proxyUsername, proxyPassword, splashGuid, started);
    } catch (const std::exception &e) {
        LogStage("launch", e.what(), true);
        try {
            std::string title = services_.readSetting("application.title");
            services_.showFinalError("При запуске приложения \"" + title + "\" произошла ошибка:\r\n\r\n" + e.what());
        } catch (...) {
            // Nothing is left to tell the user with; the run ends normally.
        }
    }
    return started;
}

}  // namespace zolm::starter
