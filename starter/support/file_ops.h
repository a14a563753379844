// File operations: folders, folder trees and the program directory.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/named_objects.h"

namespace zolm::starter {

// The directory of the running executable (/proc/self/exe), with a trailing "/".
std::string ProgramDirectory();

// True when path names an existing folder (following symbolic links).
bool DirectoryExists(const std::string &path);

// Creates the folder and all missing parents, each made with exactly mode whatever the umask
// (folders that exist are left as they are). False with errno set when a part cannot be created or
// exists but is not a folder.
bool ForceDirectories(const std::string &path, mode_t mode);

// Folder trees for building a version folder. None of these follows a symbolic link: a link is
// copied or removed as the link itself.

// DeleteDirectory: removes the folder with everything in it. A file its owner may not write (the
// read-only attribute of the system the starter was written for) is not deleted. Stops at the first
// failure and returns false with errno set; true when the folder and everything in it are gone.
bool DeleteDirectory(const std::string &path);

// Copies the rest of in to out, from their current offsets: with copy_file_range, so the file
// system may share blocks, else by reading and writing. False with errno.
bool CopyContents(int in, int out);

// The shell's copy: copies the folder from into the existing empty folder to, keeping file modes
// and copying symbolic links as links (regular files through copy_file_range, so the file system
// may share their blocks, and several at once). False with errno set on a failure; to is then left
// as it is. skip: a name in from that is not copied (the folder to may hold it already).
bool CopyTree(const std::string &from, const std::string &to, std::string_view skip = {});

// A file a tree copy leaves for later: relative is its path below the folders.
struct LaterCopy {
    std::string relative, from, to;
    mode_t mode;
};

// CopyTree, except that the regular files for which later(relative path) is true are not copied but
// listed in left, in the order met; every folder is made all the same, and the files of a folder its
// owner cannot write are copied now (it gets its mode at the end of this). Copy the rest with
// CopyLater.
bool CopyTree(const std::string &from, const std::string &to, std::string_view skip,
              const std::function<bool(const std::string &relative)> &later, std::vector<LaterCopy> &left);

// Copies the files a tree copy left, one after another on this thread, each writable by its owner;
// stops early, true, once stop is set. False with errno on a failure.
bool CopyLater(const std::vector<LaterCopy> &files, const std::atomic<bool> &stop);

// Working folders held while in use: an exclusive flock on an open descriptor of the folder, so a
// later start can tell the folders of a running installation from those a killed one left.

// Opens the folder just made at path (never through a symbolic link) and locks it (on a file system
// without locks it stays unlocked, and LockLeftFolderAt never takes it there either). Invalid, with
// errno EAGAIN, when another start took it for left over meanwhile (it holds the lock or removed the
// folder): the caller makes a new one. Other failures: invalid with errno.
platform::UniqueFd LockNewFolder(const std::string &path);

// The folder name in parent locked for removal when nobody holds it and it is this user's real
// folder (not a link); invalid otherwise. Keep it until the folder is gone.
platform::UniqueFd LockLeftFolderAt(int parent, const std::string &name);

// Runs work on this thread and on a few more (up to four in all, no more than the processor's
// cores, one per eight items), returning once every run has returned; a thread that cannot be had
// leaves the work to the others. For work that takes items from a shared counter until none is left.
void RunOnFewThreads(size_t items, const std::function<void()> &work);

// The shell's delete: removes the folder and everything in it, whatever the modes. False with errno.
bool DeleteTree(const std::string &path);

// Clearing attributes: makes the folder and every file and folder below it writable by its owner
// (folders also readable and searchable). Raises "SetFileAttributes("%s")" with the first path
// that could not be changed.
void MakeTreeWritable(const std::string &path);

}  // namespace zolm::starter
