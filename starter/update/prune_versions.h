// Keeping the versions folder tidy: once the current version has started, the versions it no longer
// needs go, so ten updates do not keep ten copies of the application.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace zolm::starter {

// How long an earlier starter's working folder (made without a lock) may stand before it counts as
// left over by an interrupted installation.
inline constexpr std::chrono::hours kWorkingFolderAge{24};

// The setting "versions.keep": how many versions below the current one stay for going back. A
// decimal number of at least 1; anything else (empty included) keeps one.
size_t VersionsToKeep(std::string_view setting);

// Removes from the versions folder ("<...>/VERSIONS/", the parent of the current version's folder):
// - every version folder older (VersionIsNewer) than current but the keep newest of those, which
//   stay with current for going back;
// - every working folder (IsWorkingFolderName: ".<version>.XXX") of this user that no running
//   installation holds locked (see VersionBuild), and every earlier starter's working folder
//   ("<version>.XXX" whose name no version can have) whose modification and change times both lie
//   kWorkingFolderAge or more before now.
// - every digest record (".<version>.digests") of this user whose version folder is gone, and every
//   unfinished one (".<version>.digests.new", left by a killed run).
// A folder whose name can be a version's is a version, whatever it looks like.
// Removes nothing at all when a version newer than current is installed (current was switched back
// by hand) or the folder cannot be opened. A folder stays when the executable or the working folder
// of a running process lies in it; a process of this user whose executable and working folder
// cannot be read (one that made itself non-dumpable) is judged by its command line instead, and one
// of another user by neither (see the comment in the source). Apart from digest records only
// directories are touched: symbolic links, files (the local update descriptions "<version>.xml" among
// them) and names that are no version stay. Everything goes through descriptors from the versions folder, never
// following a link. Never fails: what cannot be removed now is tried again at the next start.
void PruneVersions(const std::string &versionsFolder, std::string_view current, size_t keep,
                   std::chrono::system_clock::time_point now);

}  // namespace zolm::starter
