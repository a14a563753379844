// The settings store over the profile files, under the named mutex.
#include "starter/settings/settings_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "starter/settings/ini_file.h"
#include "starter/support/environment.h"
#include "starter/support/error_text.h"
#include "starter/support/file_ops.h"
#include "starter/support/split_by.h"
#include "starter/support/starter_error.h"
#include "starter/support/text_format.h"

namespace zolm::starter {
namespace {

// Default passed to the per-user read: getting it back means the key is absent there, so
// ReadLocked falls back to the program file. The reader keeps control characters when trimming, so
// the byte survives a read, and a per-user value that is exactly this byte also reads as absent.
constexpr char kMarker[] = "\x01";  // "absent from the per-user file"

struct Key {
    std::string section, name;
};

// "versions.product" gives section "versions" and name "product"; keys whose parts come out empty
// are rejected by CheckWritable before any write.
Key SplitKey(std::string_view key) {
    SplitResult parts = SplitBy(key, ".", true);
    return {parts.before, parts.after};
}

// The explicit length of 3 puts the NUL in the set; the reader cuts values at a NUL, so such a
// value would not read back whole.
bool HasLineBreak(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

constexpr char kInvalidKey[] = "Недопустимый ключ настроек \"%s\"";
constexpr char kInvalidValue[] = "Недопустимое значение ключа настроек \"%s\": переводы строк не допускаются";

// A write must not be able to change any line but its own.
void CheckWritable(std::string_view key, const Key &parts, std::string_view value) {
    // Each case would make the written line parse differently on reading: a "]" ends the section
    // header early, an "=" in the name moves the split, and a leading "[" or ";" turns the line
    // into a header or a comment. name[0] is reached only after the empty check.
    bool bad = parts.section.empty() || parts.name.empty() || HasLineBreak(parts.section) || HasLineBreak(parts.name) ||
               parts.section.find(']') != std::string::npos || parts.name.find('=') != std::string::npos ||
               parts.name[0] == '[' || parts.name[0] == ';';
    if (bad) throw StarterError(FillFormat(kInvalidKey, {key}));
    if (HasLineBreak(value)) throw StarterError(FillFormat(kInvalidValue, {key}));
}

// A lone "/" is kept; "/home/u//" becomes "/home/u".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

constexpr char kNotPrivate[] =
    "Нет личной папки для настроек: \"%s\" должна быть папкой пользователя, закрытой для других пользователей";
constexpr char kWritableByOthers[] =
    "Нет личной папки для настроек: \"%s\" должна быть папкой пользователя, в которую другие пользователи не "
    "могут писать";

// Set by OpenSettings; a second call replaces and destroys the earlier store.
std::unique_ptr<SettingsStore> g_store;

// "<base>/Quillmoor": base is APPDATA, XDG_DATA_HOME, HOME/.local/share, or (shared set) the
// temporary folder, as DataFolder describes.
std::string QuillmoorFolder(bool *shared) {
    // APPDATA counts whenever it is non-empty, XDG_DATA_HOME only when absolute, then HOME; shared
    // is true only when all three gave nothing.
    std::string base = GetEnvVar("APPDATA");
    if (base.empty()) {
        std::string xdg = GetEnvVar("XDG_DATA_HOME");
        if (!xdg.empty() && xdg[0] == '/') base = xdg;
    }
    if (base.empty() && !GetEnvVar("HOME").empty()) base = WithoutTrailingSlashes(GetEnvVar("HOME")) + "/.local/share";
    *shared = base.empty();
    if (base.empty()) {
        base = GetEnvVar("TEMP");
        if (base.empty()) base = GetEnvVar("TMPDIR");
        if (base.empty()) base = "/tmp";
    }
    return WithoutTrailingSlashes(base) + "/Quillmoor";
}

}  // namespace

// programFile_ is initialized after programDirectory_ because the members are declared in that
// order, so the directory is already moved in when the file name is built.
SettingsStore::SettingsStore(std::string programDirectory)
    : programDirectory_(std::move(programDirectory)), programFile_(programDirectory_ + "start.ini") {
    try {
        mutex_ = std::make_unique<platform::NamedMutex>(kSettingsMutexName);
    } catch (const std::system_error &e) {
        // The mutex's system error is raised with its code as a StarterError.
        RaiseLastError(std::string("CreateMutex(\"") + kSettingsMutexName + "\")", e.code().value());
    }
    // Read before the write test, so a read-only installation skips the program file on the very
    // first write.
    readOnly_ = ReadProfileString(programFile_, "install", "read_only", "") == "1";
    // On a writable program file this rewrites the same line. Otherwise it creates the per-user
    // file and its private folder, named by the product as read from the program file, since no
    // per-user file is set yet.
    WriteSetting("versions.product", ReadSetting("versions.product"));
}

std::optional<std::string> SettingsStore::PerUserFile() {
    // perUserFile_ can be set by a WriteSetting in another thread, so the copy is taken under the
    // lock.
    std::lock_guard<platform::NamedMutex> hold(*mutex_);
    return perUserFile_;
}

std::string SettingsStore::ReadLocked(const std::string &section, const std::string &name) {
    std::string value = perUserFile_ ? ReadProfileString(*perUserFile_, section, name, kMarker) : kMarker;
    if (value == kMarker) value = ReadProfileString(programFile_, section, name, "");
    return value;
}

std::string SettingsStore::ReadSetting(std::string_view key) {
    Key parts = SplitKey(key);
    std::lock_guard<platform::NamedMutex> hold(*mutex_);
    return ReadLocked(parts.section, parts.name);
}

void SettingsStore::WriteSetting(std::string_view key, std::string_view value) {
    Key parts = SplitKey(key);
    CheckWritable(key, parts, value);
    std::lock_guard<platform::NamedMutex> hold(*mutex_);
    // A failed program-file write is not reported; its errno is discarded and the per-user file is
    // tried.
    if (!readOnly_ && WriteProfileString(programFile_, parts.section, parts.name, value)) return;
    // Set once and kept; its folder uses the product value current at this first fallback.
    if (!perUserFile_) perUserFile_ = PrivateDataFolderLocked() + "start.ini";
    if (!WriteProfileString(*perUserFile_, parts.section, parts.name, value)) {
        // Saved before the message is built, because building it may change errno.
        const int code = errno;
        throw StarterError(
            FillFormat(kCannotWriteSettings,
                       {*perUserFile_, LastErrorText("WritePrivateProfileString(\"" + *perUserFile_ + "\")", code)}));
    }
}

SettingsStore::DataPlace SettingsStore::DataPlaceLocked() {
    DataPlace place;
    place.quillmoor = QuillmoorFolder(&place.shared);
    // With APPDATA=/a and product "demo" this is "/a/Quillmoor/demo/"; an empty product gives
    // "/a/Quillmoor//".
    place.folder = place.quillmoor + "/" + ReadLocked("versions", "product") + "/";
    return place;
}

std::optional<std::string> MissingSettingsMessage(const std::string &programDirectory) {
    const std::string programFile = programDirectory + "start.ini";
    struct stat st {};
    // stat follows links, so an existing target returns nullopt, as does any error other than a
    // missing path.
    if (::stat(programFile.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
    std::string target(4096, '\0');
    // Fails on a plain missing file, giving the plain message; a target that fills the whole
    // buffer is treated the same way.
    const ssize_t length = ::readlink(programFile.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return FillFormat(kSettingsMissing, {programFile});
    target.resize(static_cast<size_t>(length));
    // programDirectory ends with "/", so a relative target "etc/x" becomes "<dir>etc/x".
    if (target[0] != '/') target = programDirectory + target;
    return FillFormat(kSettingsLinkMissing, {target, programFile});
}

std::string SettingsStore::DataFolderLocked() { return DataPlaceLocked().folder; }

// The per-user settings and versions decide which server the starter trusts and where the proxy
// password goes: they live only where no other user can put or change anything. Under the user's
// own folders (APPDATA, XDG_DATA_HOME, HOME) "Quillmoor" and the product's folder must be the
// user's and closed to others' writes; in the shared temporary folder, the fallback, closed to
// others altogether, as the runtime folder is. Both are made 0700 when missing.
std::string SettingsStore::PrivateDataFolderLocked() {
    const DataPlace place = DataPlaceLocked();
    // For an empty product this equals place.quillmoor, so the loop checks that folder twice.
    const std::string product = WithoutTrailingSlashes(place.folder);
    auto failed = [&] { RaiseLastError("ForceDirectories(\"" + place.folder + "\")", errno); };
    // Creates the base folder and its parents up to the last "/" before "Quillmoor".
    if (!ForceDirectories(place.quillmoor.substr(0, place.quillmoor.rfind('/') + 1), 0700)) failed();
    for (const std::string &own : {place.quillmoor, product}) {
        // An existing folder is accepted here and judged only by the ownership and permission
        // check below.
        if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) failed();
        if (place.shared ? !platform::IsPrivateFolder(own) : !platform::IsGuardedFolder(own))
            throw StarterError(FillFormat(place.shared ? kNotPrivate : kWritableByOthers, {own}));
    }
    return place.folder;
}

std::string SettingsStore::DataFolder() {
    std::lock_guard<platform::NamedMutex> hold(*mutex_);
    return DataFolderLocked();
}

std::string SettingsStore::PrivateDataFolder() {
    std::lock_guard<platform::NamedMutex> hold(*mutex_);
    return PrivateDataFolderLocked();
}

std::string SettingsStore::VersionDirectory(std::string_view version) {
    std::string inProgram = programDirectory_ + "VERSIONS/" + std::string(version) + "/";
    std::string dataFolder;
    {
        std::lock_guard<platform::NamedMutex> hold(*mutex_);
        // The program directory's version folder wins whenever it exists or no per-user file is in
        // use; only otherwise is the private folder made and checked.
        if (!perUserFile_ || DirectoryExists(inProgram)) return inProgram;
        dataFolder = PrivateDataFolderLocked();
    }
    // Runs outside the lock; only the folder check and the per-user state need it.
    std::string versions = dataFolder + "VERSIONS/";
    if (!ForceDirectories(versions, 0700)) RaiseLastError("ForceDirectories(\"" + versions + "\")", errno);
    return versions + std::string(version) + "/";
}

void OpenSettings(const std::string &programDirectory) { g_store = std::make_unique<SettingsStore>(programDirectory); }

SettingsStore &Settings() {
    // Raised for any use before OpenSettings.
    if (!g_store) throw std::logic_error("settings store used before it was opened (?!)");
    return *g_store;
}

// Each wrapper goes through Settings(), so each one raises the same logic_error before the store
// is opened.
std::string ReadSetting(std::string_view key) { return Settings().ReadSetting(key); }
void WriteSetting(std::string_view key, std::string_view value) { Settings().WriteSetting(key, value); }
std::string DataFolder() { return Settings().DataFolder(); }
std::string VersionDirectory(std::string_view version) { return Settings().VersionDirectory(version); }

}  // namespace zolm::starter
