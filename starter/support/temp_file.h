// Temporary files and whole-file reading and writing. Failures raise StarterError through
// RaiseLastError with the call names below; nothing here retries or talks to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/named_objects.h"
#include "starter/support/secure_memory.h"

namespace zolm::starter {

// A new, empty file, created exclusively with mode 0600 in $TMPDIR (when set and not empty) or /tmp,
// named "tmp" plus a unique suffix. Raises "GetTempPath" when the folder is unusable and
// "GetTempFileName" when the file cannot be created. The caller deletes it.
std::string CreateTempFile();

// A new, empty folder of mode 0700 in the same place, named prefix plus a unique suffix; raises
// "GetTempPath" or "CreateDirectory". The caller removes it.
std::string CreateTempFolder(std::string_view prefix = "tmp");

// A new folder as CreateTempFolder, locked (LockNewFolder) for as long as the descriptor is held,
// so RemoveUnlockedTempFolders of another start leaves it alone. Raises as CreateTempFolder, and
// "CreateFile("%s")" when it cannot be opened or locked.
struct LockedFolder {
    std::string path;
    platform::UniqueFd lock;  // also the folder's descriptor
};
LockedFolder CreateLockedTempFolder(std::string_view prefix);

// Removes this user's folders named prefix plus anything in the temporary folder that no running
// start holds locked: what a killed run left there. Links and other users' folders stay. Silent: a
// failure is retried by the next run.
void RemoveUnlockedTempFolders(std::string_view prefix) noexcept;

// The whole file. Raises "CreateFile("%s")" when it does not open (or is not a regular file) and
// "ReadFile("%s")" when reading fails or ends early (then with EIO). The bytes are wiped when the
// buffer goes.
SecureBytes ReadWholeFile(const std::string &path);

// Writes length bytes (nothing when data is null or length is 0) and, unless flush is false (data
// that dies with the run, such as a patch handed to the patch tool), flushes them to disk. replace:
// create or truncate; otherwise the file must not exist yet. Raises "CreateFile("%s")",
// "WriteFile("%s")" (EIO on a short write) or "FlushFileBuffers("%s")".
void WriteWholeFile(const std::string &path, const void *data, size_t length, bool replace, bool flush = true);

// Looks up one of the starter's embedded resources by name; empty when there is none.
using ResourceLookup = std::optional<std::span<const uint8_t>> (*)(std::string_view name);

// A new temporary file holding the named resource's bytes, flushed; the path is the caller's to
// delete. Raises as CreateTempFile, "FindResource("%s")" when there is no such resource, and
// "CreateFile("%s")", "WriteFile("%s")", "FlushFileBuffers("%s")", "SetEndOfFile("%s")"; on failure the
// temporary file is removed again.
std::string WriteResourceToTempFile(std::string_view name, ResourceLookup lookup);

// A new memory file that may be run (memfd, close-on-exec, sealing allowed), or an invalid descriptor
// with errno set when the system has none or forbids running them.
platform::UniqueFd NewProgramMemoryFile(const char *name);

// Seals a memory file: no write, resize or further seal is possible afterwards. False with errno.
bool SealProgramMemoryFile(int fd);

// The named resource as a program that has no name on disk, so no other user can exchange it, no
// loader looks beside it, and nothing of it outlives the processes running it (even when they are
// killed): a sealed memory file, else (where memory files may not be run) an unnamed file (O_TMPFILE)
// in the user's private runtime folder. Returns a read-only, close-on-exec descriptor to start it
// from (a program open for writing cannot be executed). Raises "FindResource("%s")" when there is no
// such resource, "CreateFile("%s")" and "WriteFile("%s")" with the resource's name.
platform::UniqueFd WriteResourceToProgramFile(std::string_view name, ResourceLookup lookup);

}  // namespace zolm::starter
