// InstallVersion and its steps. The working folder is the only place written; entry names are
// checked before use and every entry is reached from the working folder's descriptor one folder at a
// time without following a symbolic link, so nothing lands outside it, and the patch tool gets only
// paths of descriptors opened that way.
#include "starter/update/install_version.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/named_objects.h"
#include "starter/launch/process_start.h"
#include "starter/launch/signature_check.h"
#include "starter/settings/settings_store.h"
#include "starter/support/environment.h"
#include "starter/support/error_text.h"
#include "starter/support/file_ops.h"
#include "starter/support/random_text.h"
#include "starter/support/starter_error.h"
#include "starter/support/text_format.h"
#include "starter/update/file_digest.h"

namespace zolm::starter {
namespace {

using platform::UniqueFd;

constexpr char kNullDevice[] = "/dev/null";
constexpr char kThroughLink[] = "the file path passes through a symbolic link (?!)";
// The new file of an entry is written under this name beside its place and renamed into it once its
// digest is right, a number making it its own. Entry names never start with ".", so it is nobody's name.
constexpr char kScratchName[] = ".zolm-new.";

std::string Call(const char *name, const std::string &path) { return std::string(name) + "(\"" + path + "\")"; }

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

const platform::codesign::TrustedRoots &RootsOf(const PatchTool &tool) {
    return tool.roots != nullptr ? *tool.roots : platform::codesign::TrustedRoots::BuiltIn();
}

std::string DescriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The working folder, opened once; entries are reached from it. path names it in messages.
struct Folder {
    UniqueFd fd;
    std::string path;
};

Folder OpenWorkingFolder(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) RaiseLastError(Call("CreateFile", path), errno);
    return {std::move(fd), path};
}

// A folder below dir by one name, never through a symbolic link. Nothing when it does not exist or
// is a file (then the path below it does not exist either).
std::optional<UniqueFd> OpenSubfolder(int dir, const std::string &name) {
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.Valid()) return fd;
    int error = errno;
    if (error == ENOENT) return std::nullopt;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) throw StarterError(kThroughLink);
        if (!S_ISDIR(st.st_mode)) return std::nullopt;
    }
    errno = error;
    return std::nullopt;
}

// An entry's place: the folder that holds it, opened one name at a time from the working folder,
// and its own name in that folder.
struct Place {
    UniqueFd parent;  // not Valid when a folder on the way does not exist or is a file
    std::string leaf;
    std::string path;  // in messages
};

// create: missing folders on the way are made ("ForceDirectories("%s")" when one cannot be, also
// when a file stands in its place).
Place FindPlace(const Folder &work, const std::string &relative, bool create) {
    Place place;
    place.path = work.path + "/" + relative;
    UniqueFd dir(::dup(work.fd.Get()));
    if (!dir.Valid()) RaiseLastError(Call("CreateFile", work.path), errno);
    size_t from = 0;
    for (size_t slash; (slash = relative.find('/', from)) != std::string::npos; from = slash + 1) {
        const std::string name = relative.substr(from, slash - from);
        const std::string folder = work.path + "/" + relative.substr(0, slash);
        std::optional<UniqueFd> next = OpenSubfolder(dir.Get(), name);
        if (!next && create) {
            if (::mkdirat(dir.Get(), name.c_str(), 0755) == 0)
                ::fchmodat(dir.Get(), name.c_str(), 0755, 0);  // whatever the umask left of it
            else if (errno != EEXIST)
                RaiseLastError(Call("ForceDirectories", folder), errno);
            next = OpenSubfolder(dir.Get(), name);
            if (!next)
                RaiseLastError(Call("ForceDirectories", folder), errno != 0 && errno != ENOENT ? errno : ENOTDIR);
        }
        if (!next) return place;
        dir = std::move(*next);
    }
    place.parent = std::move(dir);
    place.leaf = relative.substr(from);
    return place;
}

// The file at its place, opened for reading without following a link. Nothing when it does not
// exist or is a folder (a folder is not a file); a device or pipe is refused as FileSha1 does.
std::optional<UniqueFd> OpenFile(const Place &place) {
    if (!place.parent.Valid()) return std::nullopt;
    UniqueFd fd(::openat(place.parent.Get(), place.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        if (errno == ELOOP) throw StarterError(kThroughLink);
        RaiseLastError(Call("CreateFile", place.path), errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) RaiseLastError(Call("ReadFile", place.path), errno);
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    if (!S_ISREG(st.st_mode)) RaiseLastError(Call("CreateFile", place.path), EINVAL);
    return fd;
}

// The new size a BSDIFF40 patch declares in its header (bytes 24 to 31, sign and magnitude, least
// significant byte first); nothing when the data is no BSDIFF40 patch. Read from the start of the
// patch file without moving its offset.
std::optional<uint64_t> DeclaredNewSize(int patch) {
    uint8_t header[32];
    size_t got = 0;
    while (got < sizeof header) {
        ssize_t n = ::pread(patch, header + got, sizeof header - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseLastError("ReadFile(\"patch\")", errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof header || std::memcmp(header, "BSDIFF40", 8) != 0) return std::nullopt;
    const uint8_t *field = header + 24;
    if (field[7] & 0x80) return std::nullopt;  // negative
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size * 256 + field[i];
    return size;
}

// What an entry's patch may make, when a manifest rules the version: exactly the listed size, or
// for the manifest itself at most the size a manifest may have.
struct SizeRule {
    uint64_t size;
    bool exact;
};

// The patch tool child of one entry, so that another thread can stop it. Its id is cleared only
// while the ended child is still unreaped, so a stop never signals an id the system gave to another
// process.
class ChildWatch {
public:
    // Stops the child that runs now or that a later Started would make.
    void Stop() {
        std::lock_guard hold(mutex_);
        stopped_ = true;
        if (pid_ > 0) ::kill(pid_, SIGKILL);
    }
    bool Stopped() {
        std::lock_guard hold(mutex_);
        return stopped_;
    }
    void Started(pid_t pid) {
        std::lock_guard hold(mutex_);
        pid_ = pid;
        if (stopped_) ::kill(pid_, SIGKILL);
    }
    // Waits for the started child to end; its exit code as WaitForExit gives it.
    int Wait(pid_t pid) {
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        } while (rc != 0 && errno == EINTR);
        {
            std::lock_guard hold(mutex_);
            pid_ = 0;
        }
        return WaitForExit(pid);
    }

private:
    std::mutex mutex_;
    pid_t pid_ = 0;
    bool stopped_ = false;
};

// The patch tool of one patch: checked at its first start (an answer whose entries are all done
// already never starts it), then started from the verified copy for every further entry, from any
// number of threads at once.
class Patcher {
public:
    Patcher(const std::string &path, const PatchTool &tool) : path_(path), tool_(tool) {}

    // inherited: the descriptors the tool is given by their /proc/self/fd paths.
    int Run(const std::string &oldFile, const std::string &newFile, const std::string &patchFile,
            std::vector<int> inherited = {}, ChildWatch *watch = nullptr) {
        ProcessRequest request{{path_, oldFile, newFile, patchFile}, "", true, std::move(inherited)};
        if (watch != nullptr && watch->Stopped()) return 128 + SIGKILL;
        pid_t pid;
        if (IsWine()) {
            pid = StartFromPath(path_, request);
        } else {
            std::call_once(verified_, [&] { program_.emplace(path_, kRequiredSigner, RootsOf(tool_)); });
            if (!program_) throw StarterError(Call("CreateProcess", path_));  // an earlier check failed
            pid = program_->Start(request);
        }
        if (pid < 0) RaiseLastError(Call("CreateProcess", path_), errno);
        if (watch == nullptr) return WaitForExit(pid);
        watch->Started(pid);
        return watch->Wait(pid);
    }

private:
    const std::string &path_;
    const PatchTool &tool_;
    std::once_flag verified_;
    std::optional<VerifiedProgram> program_;
};

// The SHA-256 of the files entries wrote, taken from the read that checks their SHA-1, with the
// identity of each file as it was left: the whole-version check need not read them again.
class WrittenDigests {
public:
    void Add(const std::string &path, KnownDigest digest) {
        std::lock_guard hold(mutex_);
        digests_.insert_or_assign(path, std::move(digest));
    }
    KnownDigests Take() {
        std::lock_guard hold(mutex_);
        return std::move(digests_);
    }

private:
    std::mutex mutex_;
    KnownDigests digests_;
};

// Step 6 of an entry: the patch data (a memory file, or the file it streamed into), the tool
// writing a new file beside the entry's place, its digest, then the rename into the place. The tool
// reads the old file and the patch and writes the new file through the descriptors opened here.
// oldFile: not Valid for an empty source.
// written: where the new file's SHA-256 goes, by the entry's path relative.
void Apply(const AnswerEntry &entry, const Place &place, const UniqueFd &oldFile, const std::string &expected,
           const std::optional<SizeRule> &rule, Patcher &patcher, ChildWatch *watch, WrittenDigests *written,
           const std::string &relative) {
    UniqueFd patch = entry.PatchData();
    if (rule) {
        // Checked before the tool runs: a patch never makes more than the manifest allows.
        std::optional<uint64_t> declared = DeclaredNewSize(patch.Get());
        if (!declared) throw StarterError(install_texts::kNotBsdiff);
        if (rule->exact ? *declared != rule->size : *declared > rule->size)
            throw StarterError(
                FillFormat(install_texts::kOtherSize, {std::to_string(*declared), std::to_string(rule->size)}));
    }

    const int parent = place.parent.Get();
    // Entries of one folder may be applied at the same time: each new file has a name of its own.
    static std::atomic<uint64_t> scratchNumber{0};
    const std::string scratchName = kScratchName + std::to_string(scratchNumber.fetch_add(1));
    const std::string scratchPath = place.path.substr(0, place.path.size() - place.leaf.size()) + scratchName;
    if (::unlinkat(parent, scratchName.c_str(), 0) != 0 && errno != ENOENT)
        RaiseLastError(Call("DeleteFile", scratchPath), errno);
    UniqueFd made(::openat(parent, scratchName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.Valid()) RaiseLastError(Call("CreateFile", scratchPath), errno);
    try {
        std::vector<int> inherited{patch.Get(), made.Get()};
        if (oldFile.Valid()) inherited.push_back(oldFile.Get());
        const int code =
            patcher.Run(oldFile.Valid() ? DescriptorPath(oldFile.Get()) : kNullDevice, DescriptorPath(made.Get()),
                        DescriptorPath(patch.Get()), std::move(inherited), watch);
        patch.Reset();  // the memory file's pages go with it
        if (code != 0)
            throw StarterError("программа применения патча вернула код возврата " + std::to_string(code) + ".");
        std::string sha256;
        if ((written != nullptr ? FileSha1(made.Get(), place.path, sha256) : FileSha1(made.Get(), place.path)) !=
            expected)
            throw StarterError("после обновления файла контрольная сумма не совпадает с ожидаемой.");
        // A modified file keeps the mode of the file it replaces until the manifest gives each its own.
        struct stat st {};
        if (oldFile.Valid() && ::fstat(oldFile.Get(), &st) != 0)
            RaiseLastError(Call("SetFileAttributes", place.path), errno);
        if (::fchmod(made.Get(), oldFile.Valid() ? st.st_mode & 07777 : 0644) != 0)
            RaiseLastError(Call("SetFileAttributes", place.path), errno);
        if (::renameat(parent, scratchName.c_str(), parent, place.leaf.c_str()) != 0)
            RaiseLastError("MoveFile(\"" + scratchPath + "\" -> \"" + place.path + "\")", errno);
        // Identified as the rename left it (a rename sets the change time).
        if (written != nullptr && ::fstat(made.Get(), &st) == 0) {
            KnownDigest digest = IdentityOf(st);
            digest.sha256 = std::move(sha256);
            written->Add(relative, std::move(digest));
        }
    } catch (...) {
        ::unlinkat(parent, scratchName.c_str(), 0);
        throw;
    }
}

// Renames a folder to a name that must not exist. File systems without RENAME_NOREPLACE get the
// check and the rename apart.
bool MoveFolder(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool VersionIsNewer(std::string_view offered, std::string_view current) {
    // std::char_traits<char> compares as unsigned char, like memcmp.
    return offered.compare(current) > 0;
}

bool IsVersionName(std::string_view name) {
    if (name.empty() || name.size() > kMaxVersionName || name.front() == '.') return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // A settings value loses blanks around it and quotes enclosing it when it is read back.
    if (name.front() == ' ' || name.back() == ' ') return false;
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) return false;
    return true;
}

bool IsWorkingFolderName(std::string_view name) {
    if (name.size() < 6 || name.front() != '.' || name[name.size() - 4] != '.') return false;
    for (char c : name.substr(name.size() - 3))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return IsVersionName(name.substr(1, name.size() - 5));
}

std::string CheckRelativePath(const std::string &name) {
    if (name.empty()) throw StarterError("empty file path (?!)");
    if (!platform::codesign::FollowsEntryNameRule(name)) throw StarterError("invalid file path (?!)");
    return name;
}

int RunPatcher(const std::string &toolPath, const std::string &oldFile, const std::string &newFile,
               const std::string &patchFile, const PatchTool &tool) {
    return Patcher(toolPath, tool).Run(oldFile, newFile, patchFile);
}

namespace {

// manifest: the verified manifest that rules the version (null: the manifest entry itself, or no
// manifest at all when ruled is false).
void ApplyEntryWith(const Folder &work, const AnswerEntry &entry, Patcher &patcher, bool ruled,
                    const platform::codesign::Manifest *manifest, ChildWatch *watch = nullptr,
                    WrittenDigests *written = nullptr) {
    const std::string relative = CheckRelativePath(entry.Attribute("name").value_or(""));
    try {
        const std::string mode = entry.Mode();
        std::optional<SizeRule> rule;
        if (ruled && (mode == "add" || mode == "modify")) {
            if (manifest == nullptr) {
                rule = SizeRule{platform::codesign::kMaxManifestFileSize, false};
            } else {
                const platform::codesign::ManifestEntry *listed = manifest->Find(relative);
                if (listed == nullptr) throw StarterError(install_texts::kUnlisted);
                rule = SizeRule{listed->size, true};
            }
        }
        if (mode == "add") {
            const std::string expected = entry.Attribute("hash").value_or("");
            Place place = FindPlace(work, relative, false);
            std::optional<UniqueFd> have = OpenFile(place);
            if (!have) {
                if (!place.parent.Valid()) place = FindPlace(work, relative, true);
                Apply(entry, place, UniqueFd(), expected, rule, patcher, watch, written, relative);
            } else if (FileSha1(have->Get(), place.path) != expected) {
                throw StarterError("файл уже существует в текущей версии.");
            }
        } else if (mode == "remove") {
            Place place = FindPlace(work, relative, false);
            std::optional<UniqueFd> have = OpenFile(place);
            if (!have) return;  // absent, also below a file: nothing to do
            if (FileSha1(have->Get(), place.path) != entry.Attribute("hash").value_or(""))
                throw StarterError("файл в текущей версии отличается от ожидаемого.");
            if (::unlinkat(place.parent.Get(), place.leaf.c_str(), 0) != 0)
                RaiseLastError(Call("DeleteFile", place.path), errno);
        } else if (mode == "modify") {
            Place place = FindPlace(work, relative, false);
            std::optional<UniqueFd> have = OpenFile(place);
            if (!have) throw StarterError("файл не существует в текущей версии.");
            const std::string before = entry.Attribute("hash-before").value_or("");
            const std::string after = entry.Attribute("hash-after").value_or("");
            std::string digest = FileSha1(have->Get(), place.path);
            // The tool reads the working copy whose digest was just checked.
            if (digest == before) {
                Apply(entry, place, *have, after, rule, patcher, watch, written, relative);
            } else if (digest != after) {  // equal to it: patched before
                throw StarterError("файл в текущей версии отличается от ожидаемого.");
            }
        } else {
            throw StarterError("invalid patch mode: " + mode + " (?!)");
        }
    } catch (const std::exception &e) {
        throw StarterError("при обновлении файла \"" + relative + "\" произошла ошибка: " + e.what());
    }
}

}  // namespace

void ApplyEntry(const std::string & /*currentFolder: the tool reads the working copy*/,
                const std::string &workingFolder, const AnswerEntry &entry, const std::string &toolPath,
                const PatchTool &tool) {
    Patcher patcher(toolPath, tool);
    ApplyEntryWith(OpenWorkingFolder(workingFolder), entry, patcher, false, nullptr);
}

namespace {

// The free space of the folder's file system for this user.
uint64_t FreeSpace(int folder, const std::string &path) {
    struct statvfs disk {};
    if (::fstatvfs(folder, &disk) != 0) RaiseLastError(Call("GetDiskFreeSpaceEx", path), errno);
    return static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
}

uint64_t Plus(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// The regular files below folder with their sizes, by path relative to the top ("/" separators);
// links are not followed. False with errno when a folder cannot be listed.
bool ListSizes(const std::string &folder, const std::string &prefix, std::map<std::string, uint64_t> &sizes,
               int depth) {
    if (depth > 64) {
        errno = ELOOP;
        return false;
    }
    platform::UniqueDir dir(::opendir(folder.c_str()));
    if (!dir) return false;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) return errno == 0;
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (!ListSizes(folder + "/" + name, prefix + name + "/", sizes, depth + 1)) return false;
        } else if (S_ISREG(st.st_mode)) {
            sizes[prefix + name] = static_cast<uint64_t>(st.st_size);
        }
    }
}

// Entries applied by several patch tool children at once, as if one after another in answer order:
// an entry waits while one touching the same path (or a path below it) is applied, and a failure is
// reported as the first failing entry in answer order would be. Once a failure is known no further
// entry begins, those after it are stopped (their children killed) and those before it end, since one
// of them may fail first.
class EntryPool {
public:
    // work applies one entry; its child is started through the watch so that it can be stopped.
    using Work = std::function<void(const AnswerEntry &, ChildWatch &)>;
    explicit EntryPool(Work work) : work_(std::move(work)) {
        const uint64_t memory = static_cast<uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
        memoryBudget_ = std::max<uint64_t>(memory / 4, uint64_t{256} << 20);
    }

    ~EntryPool() {
        {
            std::lock_guard hold(mutex_);
            quit_ = true;
            for (Job &job : jobs_) job.watch.Stop();
            jobs_.remove_if([](const Job &job) { return !job.running; });
        }
        changed_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    EntryPool(const EntryPool &) = delete;
    EntryPool &operator=(const EntryPool &) = delete;

    // Hands the entry over once a hand is free and nothing it touches is being applied. weight: the
    // memory its child may need (the patch tool holds the old and the new file); children run at
    // once only while their weights fit into a quarter of the machine's memory. Raises the first
    // failure in answer order once it is known, after every entry before it has ended.
    void Add(std::shared_ptr<const AnswerEntry> entry, uint64_t weight) {
        std::string path = entry->Attribute("name").value_or("");
        std::unique_lock lock(mutex_);
        StartHands();
        if (threads_.empty()) {  // no thread could be made: one entry after another on this one
            lock.unlock();
            ChildWatch watch;
            work_(*entry, watch);
            ++done_;
            if (onDone) onDone();
            return;
        }
        changed_.wait(lock, [&] { return failure_ || Admits(path, weight); });
        if (failure_) RaiseAfterEnd(lock);
        jobs_.emplace_back(next_++, std::move(entry), std::move(path), weight);
        lock.unlock();
        changed_.notify_all();
    }

    // Raises the first failure in answer order once it is known, without waiting.
    void Check() {
        std::lock_guard hold(mutex_);
        if (!failure_) return;
        for (const Job &job : jobs_)
            if (job.index < failedIndex_) return;  // may still fail first
        std::rethrow_exception(failure_);
    }

    // Waits for every entry handed over; raises as Add.
    void Finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return jobs_.empty(); });
        if (failure_) std::rethrow_exception(failure_);
    }

    size_t Done() const { return done_; }
    // Called on the hand's thread after each entry applied.
    std::function<void()> onDone;

private:
    struct Job {
        Job(uint64_t i, std::shared_ptr<const AnswerEntry> e, std::string p, uint64_t w)
            : index(i), entry(std::move(e)), path(std::move(p)), weight(w) {}
        uint64_t index;
        std::shared_ptr<const AnswerEntry> entry;
        std::string path;
        uint64_t weight;
        bool running = false;
        ChildWatch watch;
    };

    static bool Overlap(const std::string &a, const std::string &b) {
        const std::string &shorter = a.size() <= b.size() ? a : b;
        const std::string &longer = a.size() <= b.size() ? b : a;
        return longer.compare(0, shorter.size(), shorter) == 0 &&
               (longer.size() == shorter.size() || longer[shorter.size()] == '/');
    }

    bool Admits(const std::string &path, uint64_t weight) const {
        if (jobs_.size() >= threads_.size()) return false;
        uint64_t weights = 0;
        for (const Job &job : jobs_) {
            if (Overlap(job.path, path)) return false;
            weights += job.weight;
        }
        return jobs_.empty() || weights + weight <= memoryBudget_;
    }

    void StartHands() {
        if (started_) return;
        started_ = true;
        const size_t hands = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 64);
        for (size_t i = 0; i < hands; ++i) {
            try {
                threads_.emplace_back([this] { Hand(); });
            } catch (const std::system_error &) {
                break;  // fewer hands do the same work
            }
        }
    }

    [[noreturn]] void RaiseAfterEnd(std::unique_lock<std::mutex> &lock) {
        changed_.wait(lock, [&] { return jobs_.empty(); });
        std::rethrow_exception(failure_);
    }

    void Hand() {
        std::unique_lock lock(mutex_);
        for (;;) {
            auto job = jobs_.end();
            changed_.wait(lock, [&] {
                job = std::find_if(jobs_.begin(), jobs_.end(), [](const Job &j) { return !j.running; });
                return quit_ || job != jobs_.end();
            });
            if (job == jobs_.end()) return;  // quit, nothing left to begin
            job->running = true;
            lock.unlock();
            std::exception_ptr failed;
            try {
                work_(*job->entry, job->watch);
            } catch (...) {
                failed = std::current_exception();
            }
            job->entry.reset();  // its data goes once it is applied, outside the lock
            if (!failed) {
                ++done_;
                if (onDone) onDone();  // before Finish can see the entry gone
            }
            lock.lock();
            if (failed && (!failure_ || job->index < failedIndex_)) {
                failure_ = failed;
                failedIndex_ = job->index;
                const uint64_t first = job->index;
                jobs_.remove_if([first](const Job &j) { return j.index > first && !j.running; });
                for (Job &j : jobs_)
                    if (j.index > first) j.watch.Stop();
            }
            jobs_.erase(job);
            changed_.notify_all();
        }
    }

    Work work_;
    uint64_t memoryBudget_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Job> jobs_;  // handed over and not ended, in answer order
    uint64_t next_ = 0;
    std::exception_ptr failure_;
    uint64_t failedIndex_ = 0;
    bool quit_ = false, started_ = false;
    std::atomic<size_t> done_{0};
    std::vector<std::thread> threads_;
};

// The entries of one installation in answer order, applied in the working folder as they come.
// With a version to expect, the manifest entry goes first wherever it stands: entries before it
// wait (their data stays where it is) until it has been applied and verified.
class EntryApplier {
public:
    EntryApplier(const std::string &workingFolder, const std::string &toolPath, const PatchTool &tool,
                 const ExpectedVersion *expected)
        : workingFolder_(workingFolder),
          toolPath_(toolPath),
          tool_(tool),
          patcher_(toolPath_, tool),
          work_(OpenWorkingFolder(workingFolder)),
          expected_(expected),
          pool_([this](const AnswerEntry &entry, ChildWatch &watch) {
              if (beforeEntry) beforeEntry(entry.Attribute("name").value_or(""));
              ApplyEntryWith(work_, entry, patcher_, expected_ != nullptr, manifest_ ? &*manifest_ : nullptr, &watch,
                             expected_ != nullptr ? &written_ : nullptr);
          }) {
        pool_.onDone = [this] {
            if (onApplied) onApplied(Applied());
        };
    }

    void Add(std::shared_ptr<const AnswerEntry> entry) {
        if (expected_ == nullptr || manifest_) {
            ToPool(std::move(entry));
        } else if (entry->Attribute("name") == platform::codesign::kManifestName) {
            ApplyManifest(*entry);
            ++applied_;
            if (onManifest) onManifest(*manifest_);
            if (onApplied) onApplied(Applied());
            std::vector<std::shared_ptr<const AnswerEntry>> waiting = std::move(waiting_);
            for (std::shared_ptr<const AnswerEntry> &early : waiting) ToPool(std::move(early));
        } else {
            waiting_.push_back(std::move(entry));
        }
    }

    size_t Applied() const { return applied_ + pool_.Done(); }

    std::function<void(const platform::codesign::Manifest &)> onManifest;
    // Called, on any thread, after each entry applied with the number applied so far.
    std::function<void(size_t)> onApplied;
    // Waits until every entry added so far is applied; raises the first failure.
    void WaitApplied() { pool_.Finish(); }
    // Raises the first failure once it is known.
    void Check() { pool_.Check(); }
    // Called once the manifest is verified, before any other entry: checks the disk's free space
    // (instead of the manifest's total against it) and prepares the folder.
    std::function<void(const platform::codesign::Manifest &, int workingFolder)> prepare;
    // Called on the applying thread before each entry but the manifest, with the entry's path.
    std::function<void(const std::string &)> beforeEntry;

    // No more entries. The verified manifest, when a version was expected.
    std::optional<platform::codesign::Manifest> Finish() {
        pool_.Finish();
        if (expected_ != nullptr && !manifest_) throw StarterError(install_texts::kNoManifest);
        return std::move(manifest_);
    }

    // The digests of the files the entries wrote, once they are all applied.
    KnownDigests TakeWritten() { return written_.Take(); }

private:
    void ToPool(std::shared_ptr<const AnswerEntry> entry) {
        uint64_t weight = 0;
        if (manifest_)
            if (const platform::codesign::ManifestEntry *listed =
                    manifest_->Find(entry->Attribute("name").value_or("")))
                weight = listed->size > UINT64_MAX / 2 ? UINT64_MAX / 2 : listed->size * 2;
        pool_.Add(std::move(entry), weight);
    }

    // The manifest touches no other file, and every other entry is checked against it before
    // anything of that entry is written.
    void ApplyManifest(const AnswerEntry &entry) {
        namespace codesign = platform::codesign;
        ApplyEntryWith(work_, entry, patcher_, true, nullptr);
        codesign::Manifest manifest;
        try {
            manifest = codesign::ReadVerifiedManifest(workingFolder_, RootsOf(tool_), kRequiredSigner);
        } catch (const platform::codesign::SignatureError &e) {
            throw StarterError(FillFormat(install_texts::kBadManifest, {SignatureRefusalText(e)}));
        } catch (const std::exception &e) {
            throw StarterError(FillFormat(install_texts::kBadManifest, {e.what()}));
        }
        if (manifest.product != expected_->product)
            throw StarterError(FillFormat(install_texts::kOtherProduct, {manifest.product, expected_->product}));
        if (manifest.version != expected_->version)
            throw StarterError(FillFormat(install_texts::kOtherVersion, {manifest.version, expected_->version}));
        // The byte comparison of the names let the version in; the signed number decides whether
        // it is really a later release, so no older signed version with a known hole comes back.
        if (manifest.sequence <= expected_->currentSequence || manifest.sequence <= expected_->recordedSequence)
            throw StarterError(
                FillFormat(install_texts::kRollback,
                           {manifest.version, std::to_string(manifest.sequence), expected_->current,
                            std::to_string(expected_->currentSequence), std::to_string(expected_->recordedSequence)}));
        if (prepare) {
            prepare(manifest, work_.fd.Get());
        } else {
            const uint64_t free = FreeSpace(work_.fd.Get(), workingFolder_);
            if (manifest.TotalSize() > free)
                throw StarterError(
                    FillFormat(install_texts::kNoSpace, {std::to_string(manifest.TotalSize()), std::to_string(free)}));
        }
        manifest_ = std::move(manifest);
    }

    std::string workingFolder_;
    std::string toolPath_;
    const PatchTool &tool_;
    Patcher patcher_;
    Folder work_;
    const ExpectedVersion *expected_;
    std::optional<platform::codesign::Manifest> manifest_;
    std::vector<std::shared_ptr<const AnswerEntry>> waiting_;
    std::atomic<size_t> applied_{0};  // on this thread: the manifest
    WrittenDigests written_;
    EntryPool pool_;                  // last: its hands use everything above until they are joined
};

std::vector<std::shared_ptr<const AnswerEntry>> EntriesOf(const PatchDocument &answer) {
    std::vector<std::shared_ptr<const AnswerEntry>> entries;
    for (const PatchEntry &entry : answer.Entries()) entries.push_back(std::make_shared<PatchEntry>(entry));
    return entries;
}

}  // namespace

std::optional<platform::codesign::Manifest> ApplyPatch(
    const std::string & /*currentFolder: the tool reads the working copy*/, const std::string &workingFolder,
    const PatchDocument &answer, const std::string &toolPath, const PatchTool &tool, const ExpectedVersion *expected) {
    EntryApplier applier(workingFolder, toolPath, tool, expected);
    for (std::shared_ptr<const AnswerEntry> &entry : EntriesOf(answer)) applier.Add(std::move(entry));
    return applier.Finish();
}

namespace {

// The rest of the copy of the installed version and the SHA-256 of the copied files, on a thread of
// its own while the entries are applied (the patch tool children leave the processors idle between
// them), so the final check reads again only what the entries wrote.
//
// The copy: files the installed version's record shows unchanged in the new version are copied here,
// after the others; an entry that names one of them (or a path above or below it) waits until they
// are all copied, and so does the final check. The digests: from the record while a copy is still
// the file the copy made (identities taken before any entry could touch it) and its source is still
// the file the record describes (its identity read after the copy, so the copy was made of that
// content); else read. Stopped, whatever it has not hashed is read by the check.
class EarlyHashing {
public:
    EarlyHashing(const std::string &currentFolder, const std::string &workingFolder, std::string copyCall,
                 KnownDigests record, KnownDigests copies, std::vector<LaterCopy> later)
        : current_(OpenWorkingFolder(currentFolder)), work_(OpenWorkingFolder(workingFolder)) {
        for (const LaterCopy &file : later) later_.insert(file.relative);
        copied_ = later.empty();
        thread_ = std::thread([this, copyCall = std::move(copyCall), record = std::move(record),
                               copies = std::move(copies), later = std::move(later)]() mutable {
            if (!later.empty()) {
                std::exception_ptr failure;
                const bool done = CopyLater(later, abort_);
                const int error = errno;
                if (abort_) {
                    failure = std::make_exception_ptr(StarterError("the installation was called off"));
                } else if (!done) {
                    try {
                        RaiseLastError(copyCall + work_.path + "\")", error);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                } else {
                    for (const LaterCopy &file : later) {
                        struct stat copy {};
                        if (::fstatat(work_.fd.Get(), file.relative.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(copy.st_mode))
                            copies.insert_or_assign(file.relative, IdentityOf(copy));
                    }
                }
                {
                    std::lock_guard hold(mutex_);
                    copied_ = true;
                    copyFailure_ = failure;
                }
                copiedChange_.notify_all();
                if (failure) return;
            }
            Hash(record, copies);
        });
    }
    ~EarlyHashing() {
        Abort();
        if (thread_.joinable()) thread_.join();
    }
    EarlyHashing(const EarlyHashing &) = delete;
    EarlyHashing &operator=(const EarlyHashing &) = delete;

    // Before an entry on path: waits while a file copied later lies on it, above it or below it;
    // raises the copy's failure.
    void WaitForCopy(const std::string &path) {
        bool touches = later_.count(path) != 0;
        auto below = later_.lower_bound(path + "/");
        touches = touches || (below != later_.end() && below->compare(0, path.size() + 1, path + "/") == 0);
        for (size_t slash = path.find('/'); !touches && slash != std::string::npos; slash = path.find('/', slash + 1))
            touches = later_.count(path.substr(0, slash)) != 0;
        if (touches) WaitCopied();
    }

    // Calls the copy and the hashing off: a wait for the copy ends with a failure.
    void Abort() {
        abort_ = true;
        stop_ = true;
    }

    // The copy complete (raising its failure), what is known until now; the thread is gone.
    const KnownDigests &Stop() {
        WaitCopied();
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return digests_;
    }

private:
    void WaitCopied() {
        std::unique_lock lock(mutex_);
        copiedChange_.wait(lock, [&] { return copied_; });
        if (copyFailure_) std::rethrow_exception(copyFailure_);
    }

    void Hash(const KnownDigests &record, const KnownDigests &copies) {
        for (const auto &[path, copy] : copies) {
            if (stop_) return;
            try {
                // Only hints for the final check, which takes each file's identity again without
                // following links: a stat of both files here, an open only for a file to read.
                struct stat st {
                }, was{};
                if (::fstatat(work_.fd.Get(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
                    continue;
                KnownDigest digest = IdentityOf(st);
                if (auto known = record.find(path);
                    known != record.end() && SameFile(copy, digest) &&
                    ::fstatat(current_.fd.Get(), path.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameFile(known->second, IdentityOf(was))) {
                    digest.sha256 = known->second.sha256;
                    digests_.emplace(path, std::move(digest));
                    continue;
                }
                std::optional<UniqueFd> file = OpenFile(FindPlace(work_, path, false));
                if (!file || ::fstat(file->Get(), &st) != 0) continue;
                digest = IdentityOf(st);
                uint64_t size = 0;
                digest.sha256 = platform::codesign::Sha256OfDescriptor(file->Get(), &size);
                if (size == static_cast<uint64_t>(st.st_size)) digests_.emplace(path, std::move(digest));
            } catch (const std::exception &) {
                // The final check reads it and reports what is wrong.
            }
        }
    }

    Folder current_, work_;
    std::set<std::string> later_;
    std::atomic<bool> stop_{false}, abort_{false};
    std::mutex mutex_;
    std::condition_variable copiedChange_;
    bool copied_ = true;
    std::exception_ptr copyFailure_;
    KnownDigests digests_;
    std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace

void CheckAgainstManifest(const std::string &workingFolder, const platform::codesign::Manifest &manifest,
                          const KnownDigests *early, KnownDigests *checked) {
    namespace codesign = platform::codesign;
    using Kind = codesign::FolderDifference::Kind;
    auto fail = [](Kind kind, const std::string &path) {
        const char *text = kind == Kind::kMissing    ? install_texts::kFileMissing
                           : kind == Kind::kUnlisted ? install_texts::kFileUnlisted
                           : kind == Kind::kSize     ? install_texts::kFileSize
                           : kind == Kind::kDigest   ? install_texts::kFileDigest
                                                     : install_texts::kFileNotRegular;
        throw StarterError(FillFormat(text, {path}));
    };
    // The set of files and their sizes first (no file read), then every listed file opened once,
    // without following a link: its SHA-256 compared and its listed mode given, on a few threads
    // (hashing is bound by the processor).
    if (std::optional<codesign::FolderDifference> difference = codesign::CompareFolder(workingFolder, manifest, false))
        fail(difference->kind, difference->path);
    Folder work = OpenWorkingFolder(workingFolder);
    const std::vector<codesign::ManifestEntry> &files = manifest.files;
    std::vector<char> wrong(files.size(), 0);
    std::vector<KnownDigest> taken(checked != nullptr ? files.size() : 0);
    std::atomic<size_t> next{0};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto checkOne = [&] {
        // The folder of the last file, kept open: a file whose digest is known and whose mode is
        // right takes a single fstatat.
        std::optional<std::string> lastFolder;
        Place last;
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            try {
                const std::string &path = files[i].path;
                auto known = early != nullptr ? early->find(path) : KnownDigests::const_iterator{};
                if (early != nullptr && known != early->end() && known->second.sha256 == files[i].sha256) {
                    const size_t slash = path.rfind('/');
                    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
                    if (folder != lastFolder) {
                        last = FindPlace(work, path, false);
                        lastFolder = folder;
                    }
                    struct stat st {};
                    if (last.parent.Valid() &&
                        ::fstatat(last.parent.Get(), path.c_str() + (slash + 1), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISREG(st.st_mode) && SameFile(known->second, IdentityOf(st)) &&
                        static_cast<uint64_t>(st.st_size) == files[i].size && (st.st_mode & 07777) == files[i].mode) {
                        if (checked != nullptr) taken[i] = known->second;
                        continue;
                    }
                }
                Place place = FindPlace(work, files[i].path, false);
                std::optional<UniqueFd> file = OpenFile(place);
                if (!file) RaiseLastError(Call("CreateFile", place.path), ENOENT);
                uint64_t size = 0;
                std::string digest;
                struct stat st {};
                const bool stated = ::fstat(file->Get(), &st) == 0;
                if (early != nullptr && stated) {
                    auto known = early->find(files[i].path);
                    if (known != early->end() && SameFile(known->second, IdentityOf(st))) {
                        digest = known->second.sha256;
                        size = static_cast<uint64_t>(st.st_size);
                    }
                }
                if (!digest.empty() && digest != files[i].sha256) digest.clear();  // read before it is reported
                if (digest.empty()) digest = codesign::Sha256OfDescriptor(file->Get(), &size);
                wrong[i] = digest != files[i].sha256 || size != files[i].size;
                // Most files have their listed mode already: no change, no system call.
                if (!stated || (st.st_mode & 07777) != files[i].mode) {
                    if (::fchmod(file->Get(), files[i].mode) != 0 || ::fstat(file->Get(), &st) != 0)
                        RaiseLastError(Call("SetFileAttributes", place.path), errno);
                }
                if (checked != nullptr && !wrong[i]) {
                    taken[i] = IdentityOf(st);
                    taken[i].sha256 = std::move(digest);
                }
            } catch (...) {
                std::lock_guard hold(failureLock);
                if (!failure) failure = std::current_exception();
                next = files.size();
            }
        }
    };
    RunOnFewThreads(files.size(), checkOne);
    if (failure) std::rethrow_exception(failure);
    for (size_t i = 0; i < files.size(); ++i)
        if (wrong[i]) fail(Kind::kDigest, files[i].path);
    if (checked != nullptr)
        for (size_t i = 0; i < files.size(); ++i) checked->insert_or_assign(files[i].path, std::move(taken[i]));
    Place place = FindPlace(work, codesign::kManifestName, false);
    std::optional<UniqueFd> manifestFile = OpenFile(place);
    if (!manifestFile || ::fchmod(manifestFile->Get(), 0644) != 0)
        RaiseLastError(Call("SetFileAttributes", place.path), manifestFile ? errno : ENOENT);
}

namespace {

// A version whose program does not carry the publisher's signature would be current and never start:
// it is refused while the installed version still is current.
void CheckMainProgram(const std::string &workingFolder, const platform::codesign::Manifest &manifest,
                      const PatchTool &tool) {
    if (IsWine()) return;  // as at the launch, nothing is signature-checked under Wine
    const std::string program = ReadSetting("application.main");
    const std::string path = workingFolder + "/" + program;
    if (manifest.Find(program) == nullptr) throw StarterError(FillFormat(install_texts::kProgramMissing, {program}));
    try {
        UniqueFd fd = VerifyFileSignature(path, kRequiredSigner, RootsOf(tool));
        if (!fd.Valid()) RaiseLastError(Call("CreateFile", path), errno);
    } catch (const std::exception &e) {
        throw StarterError(FillFormat(install_texts::kProgramUnsigned, {program, e.what()}));
    }
}

}  // namespace

struct VersionBuild::Work {
    std::string workingFolder;
    platform::UniqueFd lock;  // held while the folder is in use: a later start's tidying passes it over
    platform::UniqueFd toolProgram;
    std::string toolPath;
    ExpectedVersion expected;
    std::optional<EntryApplier> applier;
    std::unique_ptr<EarlyHashing> hashing;

    // Both go before the folder: an applying hand may be waiting for the later copy, so that is
    // called off first (the hand's entry then fails), the hands end, and the copying thread last.
    ~Work() {
        if (hashing) hashing->Abort();
        applier.reset();
        hashing.reset();
    }
};

VersionBuild::VersionBuild(const std::string &current, const std::string &next, bool full, const PatchTool &tool)
    : next_(next), tool_(tool) {
    // The new version's name comes from the answer: checked before anything is built, as a folder
    // name and as the value "versions.current" will hold, and never an older version than this one.
    if (!IsVersionName(next)) throw StarterError("invalid version name: " + next + " (?!)");  // may hold a NUL
    if (!VersionIsNewer(next, current)) throw StarterError(FillFormat(install_texts::kNotNewer, {next, current}));
    const std::string currentFolder = WithoutTrailingSlash(VersionDirectory(current));
    newFolder_ = WithoutTrailingSlash(VersionDirectory(next));

    if (DirectoryExists(newFolder_)) {
        // Built before (a run that ended between the move and the switch): only switch.
        if (!full) return;
        if (!DeleteDirectory(newFolder_)) RaiseLastError(Call("DeleteDirectory", newFolder_), errno);
    }

    // The working folder: a fresh name each time, so a leftover of an earlier run is never reused,
    // and one no version can have (IsWorkingFolderName), so tidying never takes a version for it.
    auto work = std::make_unique<Work>();
    const std::string copyCall = "SHFileOperation(FO_COPY, \"" + currentFolder + "\" -> \"";
    const std::string versionsFolder = newFolder_.substr(0, newFolder_.rfind('/') + 1);
    for (;;) {
        work->workingFolder = versionsFolder + "." + next + "." + RandomText(3);
        // Private while it is built; given the installed version's mode, or 0755, before it is used.
        if (::mkdir(work->workingFolder.c_str(), 0700) == 0) {
            work->lock = LockNewFolder(work->workingFolder);
            if (work->lock.Valid()) break;
            if (errno == EAGAIN) continue;  // another start took it for left over: a new name
            const int error = errno;
            ::rmdir(work->workingFolder.c_str());
            errno = error;
        } else if (errno == EEXIST) {
            continue;
        }
        RaiseLastError(full ? Call("CreateDirectory", work->workingFolder) : copyCall + work->workingFolder + "\")",
                       errno);
    }
    work_ = std::move(work);
    try {
        const std::string &workingFolder = work_->workingFolder;
        std::map<std::string, uint64_t> installed;
        if (!full) {
            // The copy waits for the manifest: only then is the space it and the new version need
            // known, so a patch that cannot fit is refused before anything is copied. Until then the
            // folder holds the installed manifest, which the manifest's entry may patch.
            if (!ListSizes(currentFolder, "", installed, 0)) RaiseLastError(copyCall + workingFolder + "\")", errno);
            UniqueFd from(::open((currentFolder + "/" + platform::codesign::kManifestName).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (from.Valid() && ::fstat(from.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
                UniqueFd to(::openat(work_->lock.Get(), platform::codesign::kManifestName,
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                if (!to.Valid() || !CopyContents(from.Get(), to.Get()) || ::fchmod(to.Get(), st.st_mode & 07777) != 0)
                    RaiseLastError(copyCall + workingFolder + "\")", errno);
            }
        } else {
            if (::chmod(workingFolder.c_str(), 0755) != 0)
                RaiseLastError(Call("CreateDirectory", workingFolder), errno);
            MakeTreeWritable(workingFolder);
        }

        // The patch tool never gets a name on disk: no other user can exchange it or plant a library
        // beside it, and nothing of it is left when the run is killed.
        work_->toolProgram = WriteResourceToProgramFile("BSPATCH_EXE", tool.resources);
        work_->toolPath = "/proc/self/fd/" + std::to_string(work_->toolProgram.Get());
        work_->expected.product = ReadSetting("versions.product");
        work_->expected.version = next;
        work_->expected.current = current;
        work_->expected.recordedSequence = RecordedSequence(ReadSetting(kSequenceSetting));
        try {
            work_->expected.currentSequence =
                platform::codesign::ReadVerifiedManifest(currentFolder, RootsOf(tool_), kRequiredSigner).sequence;
        } catch (const std::exception &) {
            // The installed version cannot vouch for a number; the recorded one still holds.
        }
        work_->applier.emplace(workingFolder, work_->toolPath, tool_, &work_->expected);
        if (!full)
            work_->applier->prepare = [work = work_.get(), current, currentFolder, copyCall,
                                       installed = std::move(installed)](const platform::codesign::Manifest &manifest,
                                                                         int folder) {
                const std::string &workingFolder = work->workingFolder;
                uint64_t copy = 0;
                for (const auto &[path, size] : installed)
                    if (path != platform::codesign::kManifestName) copy = Plus(copy, size);
                const uint64_t need = NeededSpace(installed, manifest);
                const uint64_t free = FreeSpace(folder, workingFolder);
                if (need > free)
                    throw StarterError(FillFormat(install_texts::kNoSpaceForCopy,
                                                  {std::to_string(copy), std::to_string(need), std::to_string(free)}));
                // Files the record of the installed version shows unchanged in the new one are copied
                // while the entries are applied; the others, which entries will replace, first.
                KnownDigests record = ReadDigestRecord(currentFolder.substr(0, currentFolder.rfind('/') + 1), current);
                auto unchanged = [&](const std::string &path) {
                    const platform::codesign::ManifestEntry *listed = manifest.Find(path);
                    auto known = record.find(path);
                    return listed != nullptr && known != record.end() && known->second.sha256 == listed->sha256;
                };
                std::vector<LaterCopy> later;
                struct stat st {};
                if (!CopyTree(currentFolder, workingFolder, platform::codesign::kManifestName, unchanged, later) ||
                    ::stat(currentFolder.c_str(), &st) != 0 ||
                    ::chmod(workingFolder.c_str(), st.st_mode & 07777 & ~mode_t{022}) != 0)
                    RaiseLastError(copyCall + workingFolder + "\")", errno);
                MakeTreeWritable(workingFolder);
                // What each copy is before any entry runs: an entry replaces a file, never writes it.
                KnownDigests copied;
                for (const platform::codesign::ManifestEntry &file : manifest.files) {
                    struct stat copy {};
                    if (file.path != platform::codesign::kManifestName && installed.count(file.path) != 0 &&
                        ::fstatat(folder, file.path.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(copy.st_mode))
                        copied.emplace(file.path, IdentityOf(copy));
                }
                try {
                    work->hashing = std::make_unique<EarlyHashing>(currentFolder, workingFolder, copyCall,
                                                                   std::move(record), std::move(copied), later);
                } catch (const std::exception &) {
                    // No thread: the rest is copied here, and the final check reads every file.
                    const std::atomic<bool> never{false};
                    if (!CopyLater(later, never)) RaiseLastError(copyCall + workingFolder + "\")", errno);
                }
            };
        // An entry on a file copied later waits for it.
        if (!full)
            work_->applier->beforeEntry = [work = work_.get()](const std::string &path) {
                if (work->hashing) work->hashing->WaitForCopy(path);
            };
    } catch (...) {
        Discard();
        throw;
    }
}

VersionBuild::~VersionBuild() {
    try {
        Discard();
    } catch (...) {
        // The error that ended the build is the one to report; a leftover working folder is removed
        // by the tidying of later starts.
    }
}

void VersionBuild::Discard() {
    if (!work_) return;
    const std::string workingFolder = work_->workingFolder;
    platform::UniqueFd lock = std::move(work_->lock);  // kept until the folder is gone
    work_.reset();
    if (!DeleteTree(workingFolder)) RaiseLastError("SHFileOperation(FO_DELETE, \"" + workingFolder + "\")", errno);
}

void VersionBuild::Add(std::shared_ptr<const AnswerEntry> entry) {
    if (!work_) return;
    try {
        work_->applier->Add(std::move(entry));
    } catch (...) {
        Discard();
        throw;
    }
}

void VersionBuild::OnManifest(std::function<void(const platform::codesign::Manifest &)> observer) {
    if (work_ && work_->applier) work_->applier->onManifest = std::move(observer);
}

size_t VersionBuild::Applied() const { return work_ && work_->applier ? work_->applier->Applied() : 0; }

void VersionBuild::OnApplied(std::function<void(size_t)> observer) {
    if (work_ && work_->applier) work_->applier->onApplied = std::move(observer);
}

void VersionBuild::WaitApplied() {
    if (!work_) return;
    try {
        work_->applier->WaitApplied();
    } catch (...) {
        Discard();
        throw;
    }
}

void VersionBuild::Check() {
    if (!work_) return;
    try {
        work_->applier->Check();
    } catch (...) {
        Discard();
        throw;
    }
}

void VersionBuild::Finish() {
    uint64_t sequence = 0;
    if (work_) {
        try {
            std::optional<platform::codesign::Manifest> manifest = work_->applier->Finish();
            // The whole version, before it becomes current: the digests taken of what the entries
            // wrote and of the copies they left are not taken again.
            KnownDigests known = work_->applier->TakeWritten();
            work_->applier.reset();
            work_->toolProgram = {};
            if (work_->hashing) {
                const KnownDigests &early = work_->hashing->Stop();
                known.insert(early.begin(), early.end());  // a copy an entry replaced is not it
            }
            KnownDigests checked;
            CheckAgainstManifest(work_->workingFolder, *manifest, &known, &checked);
            CheckMainProgram(work_->workingFolder, *manifest, tool_);
            sequence = manifest->sequence;
            // The new folder must not exist: the move never merges into or replaces a folder.
            if (!MoveFolder(work_->workingFolder, newFolder_))
                RaiseLastError("MoveFile(\"" + work_->workingFolder + "\" -> \"" + newFolder_ + "\")", errno);
            // Moving the folder leaves its files as they were: the next update copies them, and
            // takes their digests from here instead of reading them.
            WriteDigestRecord(newFolder_.substr(0, newFolder_.rfind('/') + 1), next_, checked);
        } catch (...) {
            Discard();
            throw;
        }
        work_.reset();
    } else {
        // Built by an earlier run that ended before the switch: its number is recorded all the same.
        try {
            sequence = platform::codesign::ReadVerifiedManifest(newFolder_, RootsOf(tool_), kRequiredSigner).sequence;
        } catch (const std::exception &) {
            // The launch refuses a version whose manifest does not verify.
        }
    }
    if (sequence > RecordedSequence(ReadSetting(kSequenceSetting)))
        WriteSetting(kSequenceSetting, std::to_string(sequence));
    WriteSetting("versions.current", next_);
}

uint64_t NeededSpace(const std::map<std::string, uint64_t> &installed, const platform::codesign::Manifest &manifest) {
    uint64_t need = 0, largestReplaced = 0;
    for (const auto &[path, size] : installed)
        if (path != platform::codesign::kManifestName) need = Plus(need, size);
    for (const platform::codesign::ManifestEntry &file : manifest.files) {
        if (file.path == platform::codesign::kManifestName) continue;
        auto old = installed.find(file.path);
        const uint64_t before = old == installed.end() ? 0 : old->second;
        if (file.size > before) need = Plus(need, file.size - before);
        if (old != installed.end()) largestReplaced = std::max(largestReplaced, file.size);
    }
    return Plus(need, largestReplaced);
}

void InstallVersion(const std::string &current, const std::string &next, const PatchDocument &answer, bool full,
                    const PatchTool &tool) {
    VersionBuild build(current, next, full, tool);
    if (build.Building())
        for (std::shared_ptr<const AnswerEntry> &entry : EntriesOf(answer)) build.Add(std::move(entry));
    build.Finish();
}

}  // namespace zolm::starter
