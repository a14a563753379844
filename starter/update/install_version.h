// The patch installer of the update check: a new version is built in a fresh working folder beside the
// installed ones, checked file by file against the server's SHA-1 digests and as a whole against its
// signed manifest, moved into place, and only then made current. The installed version is never
// written.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/manifest.h"
#include "starter/launch/application_launch.h"
#include "starter/support/temp_file.h"
#include "starter/update/digest_record.h"
#include "starter/update/embedded_resources.h"
#include "starter/update/patch_answer.h"

namespace zolm::starter {

namespace install_texts {
inline constexpr char kNotNewer[] = "версия \"%s\" не новее установленной версии \"%s\".";
// The version's manifest (zolm-manifest) and what it binds.
inline constexpr char kNoManifest[] = "обновление не содержит списка файлов версии \"zolm-manifest\".";
inline constexpr char kBadManifest[] = "список файлов версии \"zolm-manifest\" не принят: %s";
inline constexpr char kOtherProduct[] =
    "список файлов версии \"zolm-manifest\" относится к продукту \"%s\", а не \"%s\".";
inline constexpr char kOtherVersion[] =
    "список файлов версии \"zolm-manifest\" относится к версии \"%s\", а не \"%s\".";
inline constexpr char kNoSpace[] = "недостаточно места на диске: для новой версии нужно %s байт, свободно %s байт.";
// A patch update: the copy of the installed version that becomes the new one, checked before it is made.
inline constexpr char kNoSpaceForCopy[] =
    "недостаточно места на диске: для копии установленной версии (%s байт) и её обновления нужно %s байт, "
    "свободно %s байт.";
inline constexpr char kUnlisted[] = "файла нет в списке файлов новой версии.";
inline constexpr char kNotBsdiff[] = "данные патча не являются патчем BSDIFF40.";
inline constexpr char kOtherSize[] =
    "патч создаёт файл длиной %s байт, а в списке файлов новой версии указано %s байт.";
// The working folder against the manifest, each naming the file.
inline constexpr char kFileMissing[] = "файл \"%s\" из списка файлов новой версии отсутствует.";
inline constexpr char kFileUnlisted[] = "файла \"%s\" нет в списке файлов новой версии.";
inline constexpr char kFileSize[] = "длина файла \"%s\" не совпадает со списком файлов новой версии.";
inline constexpr char kFileDigest[] = "контрольная сумма файла \"%s\" не совпадает со списком файлов новой версии.";
inline constexpr char kFileNotRegular[] = "\"%s\" в новой версии не является обычным файлом.";
// The release sequence number: never back to an older signed release.
inline constexpr char kRollback[] =
    "версия \"%s\" (порядковый номер выпуска %s) не может заменить версию \"%s\" (порядковый номер выпуска %s, "
    "наибольший установленный или запущенный %s): возврат к более старому выпуску запрещён.";
// The main program of the new version, checked before the version becomes current.
inline constexpr char kProgramUnsigned[] = "программа \"%s\" новой версии не прошла проверку подписи: %s";
inline constexpr char kProgramMissing[] = "программа \"%s\" не указана в списке файлов новой версии.";
}  // namespace install_texts

// The longest version name: the working folder's name (".", the version, ".", three characters) must
// be a file name of at most 255 bytes.
inline constexpr size_t kMaxVersionName = 250;

// Ordinal comparison of version names: byte by byte, a proper prefix being smaller.
bool VersionIsNewer(std::string_view offered, std::string_view current);

// Whether the name can be a version: a folder name beside the others (not empty, no "/" or "\\", at
// most kMaxVersionName bytes, not starting with "." — so neither "." nor ".." nor a working folder's
// name) that "versions.current" keeps as it is (no control character such as a line break, no blank
// at either end, not enclosed in quotes).
bool IsVersionName(std::string_view name);

// The working folder of an installation of version: ".<version>.XXX", XXX three characters from
// A-Z and 0-9. The leading "." keeps it apart from every version name.
bool IsWorkingFolderName(std::string_view name);

// Where the patch tool comes from and the roots the tool and the version's manifest must chain to;
// tests put their own in.
struct PatchTool {
    ResourceLookup resources = EmbeddedResource;              // provides "BSPATCH_EXE"
    const platform::codesign::TrustedRoots *roots = nullptr;  // null: the built-in roots
};

// What the version being built must be: its manifest's product and version, and a release sequence
// number above both the installed version's and the highest one recorded (the setting
// "versions.sequence", see RecordedSequence).
struct ExpectedVersion {
    std::string product;
    std::string version;
    std::string current;            // the installed version, named in kRollback
    uint64_t currentSequence = 0;   // its manifest's sequence number (0: none could be read)
    uint64_t recordedSequence = 0;  // the highest installed or started
};

// Makes the version n current, building its folder from the current version c and the answer
// unless it exists already (then, without the full flag, only "versions.current" is switched; with
// it, the old folder is deleted first). Before the switch the version's "application.main" must be
// listed (kProgramMissing) and carry the publisher's code signature (kProgramUnsigned), and the
// manifest's sequence number is recorded (kSequenceSetting) when it is the highest. Returns once "versions.current"
// names n. On failure the working folder is deleted and the error raised; c and "versions.current" are unchanged.
// Before anything is written, a name that is not IsVersionName is refused with "invalid version name: %s
// (?!)" and a name not greater than c (VersionIsNewer) with kNotNewer.
void InstallVersion(const std::string &current, const std::string &next, const PatchDocument &answer, bool full,
                    const PatchTool &tool = {});

// An installation fed entry by entry, the core of InstallVersion for an answer in memory and for one
// that arrives over the network: the constructor does InstallVersion's checks and builds the
// working folder (locked while the build lasts, so a later start's PruneVersions removes it only
// once its run is gone; empty for a full download, and for a patch the copy of c, made once the
// manifest is verified and the space it needs is known, see NeededSpace), Add applies entries as
// they come, and
// Finish checks the whole version, moves it into place and makes it current. Gone unfinished, or
// after any failure, the working folder is deleted; c and "versions.current" stay unchanged.
class VersionBuild {
public:
    VersionBuild(const std::string &current, const std::string &next, bool full, const PatchTool &tool = {});
    ~VersionBuild();
    VersionBuild(const VersionBuild &) = delete;
    VersionBuild &operator=(const VersionBuild &) = delete;

    // False when the version was built before and only needs switching on (entries are ignored).
    bool Building() const { return work_ != nullptr; }
    // The answer's next entry, in answer order (see ApplyPatch for the manifest's place).
    void Add(std::shared_ptr<const AnswerEntry> entry);
    // Entries applied so far. Entries are applied several at once: Add returns once the entry is
    // handed to a free hand, and raises the first failure in answer order once it is known.
    size_t Applied() const;
    // Called, on any thread, each time an entry has been applied, with Applied().
    void OnApplied(std::function<void(size_t)> observer);
    // Waits until every entry added is applied; raises as Add.
    void WaitApplied();
    // Raises the installation's failure once it is known, without waiting.
    void Check();
    // Called (on the thread that adds entries) as soon as the version's manifest is verified, before
    // any other entry is applied.
    void OnManifest(std::function<void(const platform::codesign::Manifest &)> observer);
    // After the last entry.
    void Finish();

private:
    void Discard();
    struct Work;
    std::string next_;
    std::string newFolder_;
    PatchTool tool_;
    std::unique_ptr<Work> work_;
};

// The disk space a patch update needs in the versions folder once its manifest is written: the copy
// of the installed version (installed: its regular files' sizes by path, the manifest aside), what
// the files grow by (each listed file's size above its installed one: a file that shrinks or goes
// may do so only after others grew), and the largest listed file that replaces an installed one
// (its new content stands beside the old until the rename). For a full download (nothing
// installed) that is the manifest's total.
uint64_t NeededSpace(const std::map<std::string, uint64_t> &installed, const platform::codesign::Manifest &manifest);

// Applies every entry of the answer, in document order, inside the working folder; the first
// failure ends it. Folders without trailing "/"; the tool reads the working copy, so the current
// folder is not read. The tool's signature is checked once, at its first
// start, and every entry runs the verified copy.
// With expected: the entry "zolm-manifest" is applied first wherever it stands (kNoManifest when
// there is none), and the manifest is verified at once (signer "Quillmoor LLC", kBadManifest), its
// product and version compared (kOtherProduct, kOtherVersion), and the sum of its sizes compared
// with the disk's free space (kNoSpace). Then no other entry writes a file the manifest does not
// list (kUnlisted), and the tool runs only for a BSDIFF40 patch (kNotBsdiff) whose declared new size
// is the listed one (kOtherSize). A manifest whose sequence number is not above both of expected's
// is refused (kRollback) before any other entry is applied. Returns the verified manifest.
std::optional<platform::codesign::Manifest> ApplyPatch(const std::string &currentFolder,
                                                       const std::string &workingFolder, const PatchDocument &answer,
                                                       const std::string &toolPath, const PatchTool &tool = {},
                                                       const ExpectedVersion *expected = nullptr);

// The whole version against its manifest before it becomes current: exactly the listed files with
// their sizes and SHA-256 digests (kFileMissing, kFileUnlisted, kFileSize, kFileDigest,
// kFileNotRegular), then each file given its listed mode and the manifest 0644. early: digests of
// files known before (those the entries wrote, taken as they were checked, and the copied files,
// taken while the entries were applied or from the installed version's record); one that disagrees
// with the manifest is read again before the file is reported.
// checked: every file's digest with its identity once it has its mode, for the version's record.
void CheckAgainstManifest(const std::string &workingFolder, const platform::codesign::Manifest &manifest,
                          const KnownDigests *early = nullptr, KnownDigests *checked = nullptr);

// One entry, without a manifest's rules. Errors of the entry's name are raised as they are; every
// other failure as "при обновлении файла "%s" произошла ошибка: %s". A path below a regular file
// does not exist.
void ApplyEntry(const std::string &currentFolder, const std::string &workingFolder, const AnswerEntry &entry,
                const std::string &toolPath, const PatchTool &tool = {});

// Runs the patch tool (signed start, no terminal, standard input from /dev/null) with old file, new
// file and patch file, waits without time limit and returns its exit code (128 plus the signal's
// number when a signal ended it, -1 when the wait failed). Raises "CreateProcess("%s")" when it
// cannot start, and the signature check's errors.
int RunPatcher(const std::string &toolPath, const std::string &oldFile, const std::string &newFile,
               const std::string &patchFile, const PatchTool &tool = {});

// Validates an entry name: not empty ("empty file path (?!)"); first and last character a letter,
// digit, "-" or "_", the others also "." or "/"; neither ".." nor "//" ("invalid file path (?!)").
// Returns the name as a path below a folder ("/" is the separator here, so it stays as it is).
std::string CheckRelativePath(const std::string &name);

}  // namespace zolm::starter
