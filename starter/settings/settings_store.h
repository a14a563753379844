// The settings store. Two "start.ini" files (the program directory's, and a per-user
// one once the program directory has proved read-only), read and written under the named mutex
// "Dovetane starter: start.ini access mutex"; the folders application versions live in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/named_objects.h"

namespace zolm::starter {

inline constexpr char kSettingsMutexName[] = "Dovetane starter: start.ini access mutex";

class SettingsStore {
public:
    // Opens the store for a program directory (with trailing "/"): creates or opens the mutex, names
    // the program file, and runs the write test (reads "versions.product" and writes it back), which
    // switches to the per-user file when the program directory cannot be written. Raises StarterError
    // when the mutex cannot be made or the per-user write fails as well.
    // A program file with "install.read_only=1" (the packages' settings) belongs to the package
    // manager: the store never writes it, so every user, root too, gets the per-user file at once.
    explicit SettingsStore(std::string programDirectory);

    // The key's value, per-user file first; empty when absent from both. Never fails.
    std::string ReadSetting(std::string_view key);
    // Stores the value, program file first (unless the installation is read-only); on failure there,
    // in the per-user file (created with its folder on first need, see PrivateDataFolder below).
    // Raises "ForceDirectories("%s")" plus the system error text, the private folder's error, or
    // kCannotWriteSettings with the system error text; a key without section and name, or a key or
    // value with a line break, raises "Недопустимый ключ настроек ..." or "Недопустимое значение
    // ключа настроек ..." and writes nothing.
    void WriteSetting(std::string_view key, std::string_view value);
    // "<base>/Quillmoor/<versions.product>/": base is APPDATA when set and not empty, else
    // XDG_DATA_HOME, else HOME/.local/share, else (the shared fallback) TEMP, TMPDIR or /tmp. Creates
    // nothing. Before the store puts anything there, "<base>/Quillmoor" and the product's folder are
    // made (mode 0700) when missing and must be the effective user's real folders that no other user
    // can write, in the shared fallback that no other user can open at all; otherwise it raises
    // "Нет личной папки для настроек: ..." naming the folder.
    std::string DataFolder();
    // DataFolder, made and checked as above; raises as above.
    std::string PrivateDataFolder();
    // "<program directory>VERSIONS/<version>/", unless the per-user file is present and that folder
    // does not exist: then "<DataFolder>VERSIONS/<version>/", after checking DataFolder and creating
    // "<DataFolder>VERSIONS/" (failure raises "ForceDirectories("%s")").
    std::string VersionDirectory(std::string_view version);

    const std::string &ProgramDirectory() const { return programDirectory_; }
    // "install.read_only=1" in the program file: nothing in the program directory is written or
    // removed, neither settings nor versions.
    bool ReadOnlyInstallation() const { return readOnly_; }
    const std::string &ProgramFile() const { return programFile_; }
    // The per-user file once present (it stays present for the rest of the run).
    std::optional<std::string> PerUserFile();

private:
    struct DataPlace {
        std::string quillmoor;  // "<base>/Quillmoor"
        std::string folder;     // DataFolder
        bool shared = false;    // base is the shared temporary folder
    };
    std::string ReadLocked(const std::string &section, const std::string &name);
    DataPlace DataPlaceLocked();
    std::string DataFolderLocked();
    // DataFolder, made and checked as DataFolder's comment says.
    std::string PrivateDataFolderLocked();

    std::string programDirectory_;
    std::string programFile_;
    std::optional<std::string> perUserFile_;  // guarded by mutex_
    bool readOnly_ = false;
    std::unique_ptr<platform::NamedMutex> mutex_;
};

inline constexpr char kSettingsMissing[] = "Не найден файл настроек \"%s\"";
// The program directory's "start.ini" is a symbolic link (the packages link it to their conffile)
// whose target is missing: the file to restore is the target.
inline constexpr char kSettingsLinkMissing[] = "Не найден файл настроек \"%s\", на который указывает \"%s\"";
// The per-user file cannot be written (a full or read-only home folder): the file and the system's
// reason.
inline constexpr char kCannotWriteSettings[] = "Не удаётся записать файл настроек \"%s\":\r\n\r\n%s";

// Checked before the store is opened (its write test would create an empty program file): the
// program directory's "start.ini" is where the product and the server are named, so without it
// there is nothing to start. kSettingsMissing naming it, or kSettingsLinkMissing naming a dangling
// link's target; nullopt when it exists or cannot be looked at. (A per-user file alone cannot stand
// in: its place is named by the product, which only the program file gives.)
std::optional<std::string> MissingSettingsMessage(const std::string &programDirectory);

// The process's store, opened once before the start-up sequence and never closed.
void OpenSettings(const std::string &programDirectory);
SettingsStore &Settings();

// The store's operations on the process's store.
std::string ReadSetting(std::string_view key);
void WriteSetting(std::string_view key, std::string_view value);
std::string DataFolder();
std::string VersionDirectory(std::string_view version);

}  // namespace zolm::starter
