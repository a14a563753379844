// Temporary files, whole-file reading and writing, resources written out to temporary files.
#include "starter/support/temp_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/named_objects.h"
#include "starter/support/environment.h"
#include "starter/support/error_text.h"
#include "starter/support/file_ops.h"

namespace zolm::starter {
namespace {

using zolm::platform::UniqueFd;

std::string Quoted(std::string_view call, const std::string &path) { return std::string(call) + "(\"" + path + "\")"; }

// Writes all bytes, resuming after interrupted or partial writes; raises "WriteFile".
void WriteAll(int fd, const std::string &path, const uint8_t *data, size_t length) {
    while (length > 0) {
        ssize_t done = ::write(fd, data, length);
        if (done < 0) {
            if (errno == EINTR) continue;
            RaiseLastError(Quoted("WriteFile", path), errno);
        }
        if (done == 0) RaiseLastError(Quoted("WriteFile", path), EIO);
        data += done;
        length -= static_cast<size_t>(done);
    }
}

void Flush(int fd, const std::string &path) {
    if (::fsync(fd) != 0) RaiseLastError(Quoted("FlushFileBuffers", path), errno);
}

// $TMPDIR (when set and not empty) or /tmp, without trailing "/".
std::string TempFolder() {
    std::string folder = GetEnvVar("TMPDIR");
    if (folder.empty()) folder = "/tmp";
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) RaiseLastError("GetTempPath", errno);
    if (!S_ISDIR(st.st_mode)) RaiseLastError("GetTempPath", ENOTDIR);
    return folder;
}

}  // namespace

std::string CreateTempFolder(std::string_view prefix) {
    std::string name = TempFolder() + "/" + std::string(prefix) + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) RaiseLastError("CreateDirectory", errno);  // mode 0700
    return buffer.data();
}

LockedFolder CreateLockedTempFolder(std::string_view prefix) {
    for (;;) {
        LockedFolder folder{CreateTempFolder(prefix), UniqueFd()};
        folder.lock = LockNewFolder(folder.path);
        if (folder.lock.Valid()) return folder;
        if (errno != EAGAIN) {
            const int error = errno;
            DeleteTree(folder.path);
            RaiseLastError(Quoted("CreateFile", folder.path), error);
        }
        // Taken for left over by another start between its making and its lock: a new one.
    }
}

void RemoveUnlockedTempFolders(std::string_view prefix) noexcept {
    try {
        const std::string folder = TempFolder();
        platform::UniqueDir dir(::opendir(folder.c_str()));
        if (!dir) return;
        std::vector<std::string> names;
        while (const dirent *entry = ::readdir(dir.get())) {
            std::string_view name = entry->d_name;
            if (name.starts_with(prefix) && name.size() > prefix.size()) names.emplace_back(name);
        }
        for (const std::string &name : names) {
            // Only our own real folders nobody holds: another user's, a link planted under our
            // naming, or a running start's folder stays.
            UniqueFd lock = LockLeftFolderAt(::dirfd(dir.get()), name);
            if (lock.Valid()) DeleteTree(folder + "/" + name);
        }
    } catch (...) {
        // No usable temporary folder: nothing to tidy.
    }
}

std::string CreateTempFile() {
    std::string name = TempFolder() + "/tmpXXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = ::mkstemp(buffer.data());  // mode 0600, created exclusively
    if (fd < 0) RaiseLastError("GetTempFileName", errno);
    ::close(fd);
    return buffer.data();
}

SecureBytes ReadWholeFile(const std::string &path) {
    // Non-blocking open, so a named pipe cannot hang the starter; regular files read as usual.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) RaiseLastError(Quoted("CreateFile", path), errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) RaiseLastError(Quoted("ReadFile", path), errno);
    if (!S_ISREG(st.st_mode)) RaiseLastError(Quoted("CreateFile", path), S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    SecureBytes bytes(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::read(fd.Get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseLastError(Quoted("ReadFile", path), errno);  // bytes wiped on the way out
        if (got == 0) RaiseLastError(Quoted("ReadFile", path), EIO);   // the file shrank under us
        have += static_cast<size_t>(got);
    }
    return bytes;
}

void WriteWholeFile(const std::string &path, const void *data, size_t length, bool replace, bool flush) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd.Valid()) RaiseLastError(Quoted("CreateFile", path), errno);
    if (data != nullptr && length != 0) WriteAll(fd.Get(), path, static_cast<const uint8_t *>(data), length);
    if (flush) Flush(fd.Get(), path);
}

std::string WriteResourceToTempFile(std::string_view name, ResourceLookup lookup) {
    std::string path = CreateTempFile();
    try {
        auto resource = lookup(name);
        if (!resource) RaiseLastError(Quoted("FindResource", std::string(name)), ENOENT);
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd.Valid()) RaiseLastError(Quoted("CreateFile", path), errno);
        SecureBytes copy(resource->size());
        std::copy(resource->begin(), resource->end(), copy.data());
        WriteAll(fd.Get(), path, copy.data(), copy.size());
        Flush(fd.Get(), path);
        off_t end = ::lseek(fd.Get(), 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd.Get(), end) != 0) RaiseLastError(Quoted("SetEndOfFile", path), errno);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return path;
}

UniqueFd NewProgramMemoryFile(const char *name) {
#ifdef MFD_EXEC
    // Asked for explicitly where the system knows the flag (it may forbid running memory files).
    UniqueFd fd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
    if (fd.Valid() || errno != EINVAL) return fd;
#endif
    return UniqueFd(::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
}

bool SealProgramMemoryFile(int fd) {
    return ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
}

UniqueFd WriteResourceToProgramFile(std::string_view name, ResourceLookup lookup) {
    const std::string label(name);
    auto resource = lookup(name);
    if (!resource) RaiseLastError(Quoted("FindResource", label), ENOENT);
    bool sealable = true;
    UniqueFd file = NewProgramMemoryFile(label.c_str());
    if (!file.Valid()) {
        sealable = false;
        const std::string folder = platform::RuntimeFolder();
        file = UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700));
        if (!file.Valid()) RaiseLastError(Quoted("CreateFile", label), errno);
    }
    WriteAll(file.Get(), label, resource->data(), resource->size());
    if (sealable && !SealProgramMemoryFile(file.Get())) RaiseLastError(Quoted("CreateFile", label), errno);
    // The same file once more, read-only: the writable descriptor would make every exec fail (ETXTBSY).
    UniqueFd program(::open(("/proc/self/fd/" + std::to_string(file.Get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!program.Valid()) RaiseLastError(Quoted("CreateFile", label), errno);
    return program;
}

}  // namespace zolm::starter
