// Version pruning. The versions folder may lie in the user's own data folder or beside the program;
// either way nothing outside it may be touched, so every step goes from its descriptor one name at a
// time with O_NOFOLLOW, and removal is unlinkat relative to the folder being emptied: a symbolic
// link put anywhere in the tree is removed as a link, never followed.
#include "starter/update/prune_versions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/named_objects.h"
#include "starter/support/file_ops.h"
#include "starter/update/digest_record.h"
#include "starter/update/install_version.h"

namespace zolm::starter {
namespace {

using platform::UniqueFd;

// Deeper trees are left alone: no version is that deep, and each level holds a descriptor.
constexpr int kMaxDepth = 64;

// The names in the folder of fd, without "." and "..". nullopt when it cannot be listed.
std::optional<std::vector<std::string>> ListNames(int fd) {
    int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    platform::UniqueDir dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent *entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    if (errno != 0) return std::nullopt;
    return names;
}

std::optional<std::string> ReadLink(const std::string &path, int *error) {
    std::string buffer(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0 || static_cast<size_t>(n) >= buffer.size()) {
        *error = n < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

// A small /proc file whole; nullopt when it cannot be read (the process has ended).
std::optional<std::string> ReadWhole(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return std::nullopt;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd.Get(), chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    if (n < 0) return std::nullopt;
    return text;
}

// Removes the folder name in parent with everything in it, on the same file system only. Folders
// without the owner's rights get them first: a version's folders may be read-only. False when
// anything stayed.
bool RemoveFolderAt(int parent, const std::string &name, dev_t device, int depth) {
    if (depth > kMaxDepth) return false;
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || st.st_dev != device) return false;
    if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd.Get(), (st.st_mode | S_IRWXU) & 07777);
    std::optional<std::vector<std::string>> names = ListNames(fd.Get());
    if (!names) return false;
    bool all = true;
    for (const std::string &entry : *names) {
        struct stat est {};
        if (::fstatat(fd.Get(), entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
        } else if (S_ISDIR(est.st_mode)) {
            all = RemoveFolderAt(fd.Get(), entry, device, depth + 1) && all;
        } else {
            all = ::unlinkat(fd.Get(), entry.c_str(), 0) == 0 && all;
        }
    }
    return all && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// A working folder of an installation: the installer's ".<version>.XXX", or the "<version>.XXX" of
// earlier starters where that name cannot be a version's (too long for one). An old-style name that
// can be a version's ("1.0.0.SP1") is a version.
bool IsLeftWorkingFolder(std::string_view name) {
    if (IsWorkingFolderName(name)) return true;
    if (IsVersionName(name) || name.size() < 5 || name[name.size() - 4] != '.') return false;
    for (char c : name.substr(name.size() - 3))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return IsVersionName(name.substr(0, name.size() - 4));
}

// The paths running processes use: their executables and working folders. Processes of this user
// whose links cannot be read (non-dumpable ones, a starter holding a proxy password among them)
// give their command line instead: the application was started by its full path, so one that hid
// itself so is still recognised. Processes of other users whose links cannot be read are passed
// over: a per-user versions folder is closed to them, and a program folder that other users can
// both write and run from has no owner to protect. nullopt when /proc cannot be read: then nothing
// may go.
std::optional<std::vector<std::string>> PathsInUse() {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc.Valid()) return std::nullopt;
    std::optional<std::vector<std::string>> pids = ListNames(proc.Get());
    if (!pids) return std::nullopt;
    std::vector<std::string> paths;
    for (const std::string &pid : *pids) {
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string base = "/proc/" + pid + "/";
        bool hidden = false;
        for (const char *link : {"exe", "cwd"}) {
            int error = 0;
            if (std::optional<std::string> path = ReadLink(base + link, &error)) {
                paths.push_back(std::move(*path));
            } else if (error == EACCES || error == EPERM) {
                hidden = true;
            }
            // ENOENT: the process has ended, or is a kernel thread without an executable.
        }
        if (!hidden) continue;
        // The owner from "status": a non-dumpable process's /proc entries belong to root.
        std::optional<std::string> status = ReadWhole(base + "status");
        if (!status) continue;  // ended meanwhile
        size_t uids = status->find("\nUid:");
        if (uids == std::string::npos) return std::nullopt;
        std::istringstream fields(status->substr(uids + 5, status->find('\n', uids + 1) - uids - 5));
        bool mine = false;
        for (unsigned long uid; fields >> uid;) mine = mine || uid == ::geteuid();
        if (!mine) continue;
        std::optional<std::string> text = ReadWhole(base + "cmdline");
        if (!text) continue;
        for (size_t at = 0; at < text->size();) {
            size_t end = text->find('\0', at);
            if (end == std::string::npos) end = text->size();
            paths.push_back(text->substr(at, end - at));
            at = end + 1;
        }
    }
    return paths;
}

bool LiesIn(const std::string &path, const std::string &folder) {
    return path.compare(0, folder.size(), folder) == 0 && (path.size() == folder.size() || path[folder.size()] == '/');
}

}  // namespace

size_t VersionsToKeep(std::string_view setting) {
    if (setting.empty() || setting.find_first_not_of("0123456789") != std::string_view::npos) return 1;
    size_t keep = 0;
    for (char digit : setting) {
        if (keep > (SIZE_MAX - 9) / 10) return SIZE_MAX;  // more than could ever be installed
        keep = keep * 10 + static_cast<size_t>(digit - '0');
    }
    return keep == 0 ? 1 : keep;
}

void PruneVersions(const std::string &versionsFolder, std::string_view current, size_t keep,
                   std::chrono::system_clock::time_point now) {
    try {
        std::string given = versionsFolder;
        while (given.size() > 1 && given.back() == '/') given.pop_back();
        UniqueFd versions(::open(given.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat folder {};
        if (!versions.Valid() || ::fstat(versions.Get(), &folder) != 0) return;
        int error = 0;
        std::optional<std::string> real = ReadLink("/proc/self/fd/" + std::to_string(versions.Get()), &error);
        std::optional<std::vector<std::string>> names = ListNames(versions.Get());
        if (!real || !names) return;

        std::vector<std::string> installed, working, records;
        std::vector<UniqueFd> locks;
        const auto oldest = now - kWorkingFolderAge;
        for (const std::string &name : *names) {
            struct stat st {};
            if (::fstatat(versions.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !VersionOfDigestRecord(name).empty())
                records.push_back(name);
            if (!S_ISDIR(st.st_mode)) continue;
            if (IsWorkingFolderName(name)) {
                // An installation holds its working folder locked: one nobody holds was left by a
                // killed run and goes at once (the lock is kept until it is gone).
                UniqueFd lock = LockLeftFolderAt(versions.Get(), name);
                if (lock.Valid()) {
                    working.push_back(name);
                    locks.push_back(std::move(lock));
                }
            } else if (IsLeftWorkingFolder(name)) {
                // An earlier starter's, which held no lock.
                auto at = [](const timespec &t) {
                    return std::chrono::system_clock::time_point(
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
                };
                if (at(st.st_mtim) <= oldest && at(st.st_ctim) <= oldest) working.push_back(name);
            } else if (IsVersionName(name)) {
                // A version newer than current: current was switched back by hand, and whatever
                // the user keeps stays.
                if (VersionIsNewer(name, current)) return;
                installed.push_back(name);
            }
        }
        // The keep newest versions below current stay for going back; older ones go.
        std::vector<std::string> older;
        for (const std::string &name : installed)
            if (VersionIsNewer(current, name)) older.push_back(name);
        std::sort(older.begin(), older.end(),
                  [](const std::string &a, const std::string &b) { return VersionIsNewer(a, b); });
        std::vector<std::string> doomed(older.begin() + static_cast<std::ptrdiff_t>(std::min(keep, older.size())),
                                        older.end());
        for (const std::string &name : working)
            if (name != current) doomed.push_back(name);

        std::optional<std::vector<std::string>> inUse = doomed.empty() ? std::vector<std::string>{} : PathsInUse();
        if (!inUse) return;
        for (const std::string &name : doomed) {
            bool used = false;
            for (const std::string &path : *inUse)
                used = used || LiesIn(path, *real + "/" + name) || LiesIn(path, given + "/" + name);
            if (!used) RemoveFolderAt(versions.Get(), name, folder.st_dev, 0);
        }
        // A version's digest record goes with its folder; an unfinished one was left by a killed run
        // (or is being written right now, and then the writer only fails to replace the record).
        for (const std::string &name : records) {
            struct stat st {};
            const std::string version = VersionOfDigestRecord(name);
            if (name != DigestRecordName(version) ||
                (::fstatat(versions.Get(), version.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT))
                ::unlinkat(versions.Get(), name.c_str(), 0);
        }
    } catch (...) {
        // Out of memory: nothing is lost by pruning at the next start instead.
    }
}

}  // namespace zolm::starter
