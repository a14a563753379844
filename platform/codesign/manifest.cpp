// The version manifest: parsing, formatting, folder scans and comparisons. Folders are walked through
// directory descriptors with O_NOFOLLOW, so a symbolic link is seen as what it is and never followed.
#include "platform/codesign/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/codesign/openssl_handles.h"
#include "platform/named_objects.h"

namespace zolm::platform::codesign {
namespace {

// A 1 MiB read buffer, allocated once per thread in Sha256OfDescriptor.
constexpr size_t kHashBuffer = 1u << 20;

// Lines are counted from 1; the message names the manifest file and the line.
[[noreturn]] void LineError(size_t line, const std::string &what) {
    throw ManifestError(std::string(kManifestName) + " line " + std::to_string(line) + ": " + what);
}

[[noreturn]] void SystemError(const std::string &what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// Product and version names: not empty, no control characters (so no line ends) and no blank at
// either end, which would not survive a reader that trims.
bool IsValidName(std::string_view name) {
    // Checks the first and last bytes for a space, then every byte for control characters,
    // including DEL (0x7F).
    if (name.empty() || name.front() == ' ' || name.back() == ' ') return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

bool IsValidVersionName(std::string_view name) {
    // Besides the name rules, "." and ".." and any slash are refused, since the version is a
    // folder name.
    return IsValidName(name) && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool ParseSize(std::string_view text, uint64_t &size) {
    // A leading zero is refused except for "0" itself, so each number has one spelling and
    // std::to_string in FormatManifest writes it back identically. "007" fails, "0" passes.
    // from_chars also refuses signs and overflow, and the whole text must be consumed.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
    return error == std::errc() && end == text.data() + text.size();
}

bool IsDigest(std::string_view text) {
    // Lower case only, the form LowerHex produces.
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The next field of a line up to a blank; the rest of the line stays in line.
std::string_view Field(std::string_view &line) {
    // For "644 12 ab…" it returns "644" and leaves "12 ab…". With no blank, the whole line is the
    // field and line becomes empty.
    size_t blank = line.find(' ');
    std::string_view field = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    return field;
}

const EVP_MD *Sha256() {
    // Fetched once per process and never freed; every Sha256OfDescriptor call shares it. A failed
    // fetch throws and is retried on the next call.
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) throw std::runtime_error("SHA-256 is not available");
        return fetched;
    }();
    return md;
}

// What a walk of a folder found at one path.
struct Found {
    enum class Type { kRegular, kFolder, kOther };
    // Folders and other entries keep size 0 and mode 0644; only regular files set them.
    Found(std::string p, Type t, uint64_t s = 0, uint32_t m = 0644) : path(std::move(p)), type(t), size(s), mode(m) {}

    std::string path;
    Type type;
    uint64_t size;
    uint32_t mode;
    std::string sha256;  // when asked for
};

// Walks the folder open at fd (taken over) below prefix. digestOf(path, size) says whether a regular
// file's SHA-256 is wanted; only then is the file opened.
template <typename Want>
void Walk(UniqueFd fd, const std::string &prefix, bool atRoot, const Want &digestOf, std::vector<Found> &out) {
    // fdopendir takes over the descriptor only on success, so fd is released after the check. On
    // failure fd still closes it.
    UniqueDir dir(::fdopendir(fd.Get()));
    if (!dir) SystemError("cannot list " + (prefix.empty() ? std::string(".") : prefix), errno);
    fd.Release();
    const int dirFd = ::dirfd(dir.get());
    for (;;) {
        // errno is reset because readdir returns null both at the end of the listing and on error.
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) SystemError("cannot list " + (prefix.empty() ? std::string(".") : prefix), errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Only the top folder's manifest is skipped, so a folder does not list its own signed
        // manifest; a file of that name deeper down is walked.
        if (atRoot && name == kManifestName) continue;
        const std::string path = prefix + name;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a symbolic link as itself, so it lands in kOther below.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            SystemError("cannot examine " + path, errno);
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes a folder replaced by a link since fstatat fail to open instead of
            // being followed.
            UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.Valid()) SystemError("cannot open " + path, errno);
            // A folder is recorded before its contents; WalkFolder sorts everything afterwards.
            out.emplace_back(path, Found::Type::kFolder);
            Walk(std::move(child), path + "/", false, digestOf, out);
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            out.emplace_back(path, Found::Type::kOther);
            continue;
        }
        // When no digest is wanted, the fstatat size is kept. The mode becomes 0755 when any
        // execute bit is set and 0644 otherwise.
        if (!digestOf(path, static_cast<uint64_t>(st.st_size))) {
            out.emplace_back(path, Found::Type::kRegular, static_cast<uint64_t>(st.st_size),
                             (st.st_mode & 0111) != 0 ? 0755u : 0644u);
            continue;
        }
        // Hashed from one descriptor, typed and measured again there, so what is hashed is what was
        // typed. O_NONBLOCK: a file exchanged for a FIFO since fstatat must not block the open.
        UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!file.Valid()) {
            // ELOOP comes from O_NOFOLLOW on a link that replaced the file since fstatat, so it
            // counts as another type, not an error.
            if (errno == ELOOP) {
                out.emplace_back(path, Found::Type::kOther);
                continue;
            }
            SystemError("cannot open " + path, errno);
        }
        if (::fstat(file.Get(), &st) != 0) SystemError("cannot examine " + path, errno);
        if (!S_ISREG(st.st_mode)) {
            out.emplace_back(path, Found::Type::kOther);
            continue;
        }
        Found found(path, Found::Type::kRegular, 0, (st.st_mode & 0111) != 0 ? 0755u : 0644u);
        // The size is the number of bytes hashed, not fstat's, so size and digest describe the
        // same contents.
        found.sha256 = Sha256OfDescriptor(file.Get(), &found.size);  // the size the digest covers
        out.push_back(std::move(found));
    }
}

template <typename Want>
std::vector<Found> WalkFolder(const std::string &folder, const Want &digestOf) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) SystemError("cannot open " + folder, errno);
    std::vector<Found> found;
    Walk(std::move(fd), {}, true, digestOf, found);
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.path < b.path; });
    return found;
}

// The first difference in path order. unlistedCounts: files the manifest does not list are a
// difference (the installer's check) or not (the launch's).
std::optional<FolderDifference> Compare(const std::string &folder, const Manifest &m, bool checkDigests,
                                        bool unlistedCounts) {
    using Kind = FolderDifference::Kind;
    // Only files listed with the same size are hashed. Any other file already differs by being
    // unlisted or by size, so hashing it would change nothing.
    std::vector<Found> found = WalkFolder(folder, [&](const std::string &path, uint64_t size) {
        if (!checkDigests) return false;
        const ManifestEntry *entry = m.Find(path);
        return entry != nullptr && entry->size == size;
    });
    auto listed = m.files.begin();
    auto present = found.begin();
    for (;;) {
        // Folders matter only where a file is listed.
        while (present != found.end() && present->type == Found::Type::kFolder && m.Find(present->path) == nullptr)
            ++present;
        // A merge of two sorted sequences: the first path where they part is the difference
        // returned. Both exhausted together means the folder matches.
        if (listed == m.files.end() && present == found.end()) return std::nullopt;
        // A listed path that sorts before the next found one, or with nothing left found, is
        // missing. Listed "a/x" against found "a/y" reports "a/x".
        if (present == found.end() || (listed != m.files.end() && listed->path < present->path))
            return FolderDifference{Kind::kMissing, listed->path};
        // A found path with no listed entry is kUnlisted if regular and kNotRegular otherwise.
        // When unlistedCounts is false it is skipped. Folders reach here only when their path is
        // listed.
        if (listed == m.files.end() || present->path < listed->path) {
            if (!unlistedCounts) {
                ++present;
                continue;
            }
            return FolderDifference{present->type == Found::Type::kRegular ? Kind::kUnlisted : Kind::kNotRegular,
                                    present->path};
        }
        // Same path but not a regular file, such as a folder or a link where a file is listed.
        if (present->type != Found::Type::kRegular) return FolderDifference{Kind::kNotRegular, present->path};
        if (present->size != listed->size) return FolderDifference{Kind::kSize, present->path};
        // Size is compared first, so digests are compared only for files that digestOf chose to
        // hash.
        if (checkDigests && present->sha256 != listed->sha256) return FolderDifference{Kind::kDigest, present->path};
        ++listed;
        ++present;
    }
}

}  // namespace

// Binary search is valid because ParseManifest enforces strictly increasing paths and ScanFolder
// takes them from WalkFolder's sorted output.
const ManifestEntry *Manifest::Find(std::string_view path) const {
    auto at = std::lower_bound(files.begin(), files.end(), path,
                               [](const ManifestEntry &e, std::string_view p) { return e.path < p; });
    return at != files.end() && at->path == path ? &*at : nullptr;
}

uint64_t Manifest::TotalSize() const {
    uint64_t total = 0;
    // Saturates at UINT64_MAX instead of wrapping. A parsed manifest never reaches it, since
    // ParseManifest refuses sums above 2^64 - 1.
    for (const ManifestEntry &e : files) total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
    return total;
}

// Only letters, digits, '-', '_', '.' and '/', starting and ending with a letter, digit, '-' or
// '_'. "bin/app.so" passes, "./a" fails on its first byte, and "a/../b" fails on "..".
bool FollowsEntryNameRule(std::string_view path) {
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    if (path.empty() || !plain(path.front()) || !plain(path.back())) return false;
    for (char c : path)
        if (!plain(c) && c != '.' && c != '/') return false;
    return path.find("..") == std::string_view::npos && path.find("//") == std::string_view::npos;
}

bool IsValidEntryPath(std::string_view path) {
    // "a/./b" passes the name rule (no "..", no "//", plain ends) and is refused only by this
    // check.
    return FollowsEntryNameRule(path) && path.find("/./") == std::string_view::npos;
}

Manifest ParseManifest(std::string_view text) {
    Manifest m;
    size_t lineNumber = 0;
    uint64_t total = 0;
    while (!text.empty()) {
        ++lineNumber;
        size_t end = text.find('\n');
        if (end == std::string_view::npos) LineError(lineNumber, "the line does not end with a line feed");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // A carriage return is refused so that CRLF text fails rather than yielding names ending
        // in a CR.
        if (line.find('\r') != std::string_view::npos) LineError(lineNumber, "carriage return in the line");

        if (lineNumber == 1) {
            if (line != kManifestHeader) LineError(lineNumber, "expected \"" + std::string(kManifestHeader) + "\"");
            continue;
        }
        std::string_view keyword = Field(line);
        if (lineNumber == 2) {
            if (keyword != "product" || !IsValidName(line)) LineError(lineNumber, "expected \"product <name>\"");
            m.product = line;
            continue;
        }
        if (lineNumber == 3) {
            if (keyword != "version" || !IsValidVersionName(line))
                LineError(lineNumber, "expected \"version <version folder name>\"");
            m.version = line;
            continue;
        }
        if (lineNumber == 4 && keyword == "sequence") {
            // Zero is refused because FormatManifest writes no sequence line for 0, so a "sequence
            // 0" text would not format back the same.
            if (!ParseSize(line, m.sequence) || m.sequence == 0)
                LineError(lineNumber, "expected \"sequence <n>\" with n a decimal number from 1");
            continue;
        }
        if (keyword != "file") LineError(lineNumber, "expected \"file <mode> <size> <sha256> <path>\"");
        ManifestEntry entry;
        std::string_view mode = Field(line);
        std::string_view size = Field(line);
        std::string_view digest = Field(line);
        if (mode == "644")
            entry.mode = 0644;
        else if (mode == "755")
            entry.mode = 0755;
        else
            LineError(lineNumber, "the mode is not 644 or 755");
        if (!ParseSize(size, entry.size)) LineError(lineNumber, "the size is not a decimal number of bytes");
        if (!IsDigest(digest)) LineError(lineNumber, "the SHA-256 is not 64 lower-case hex digits");
        // The manifest's own name cannot be listed, matching Walk, which skips it at the top of
        // the folder.
        if (!IsValidEntryPath(line) || line == kManifestName) LineError(lineNumber, "invalid file path");
        // Checking each path only against the previous one is enough for strictly increasing
        // order, which Manifest::Find relies on; an equal path is a duplicate.
        if (!m.files.empty() && !(m.files.back().path < line))
            LineError(lineNumber, m.files.back().path == line ? "the path is listed twice"
                                                              : "the paths are not sorted in byte order");
        // A listed file cannot also be a folder of another listed file.
        for (size_t slash = line.find('/'); slash != std::string_view::npos; slash = line.find('/', slash + 1))
            if (m.Find(line.substr(0, slash)) != nullptr) LineError(lineNumber, "a listed file is used as a folder");
        // The running total is checked before adding, so TotalSize never needs to saturate for a
        // parsed manifest.
        if (entry.size > UINT64_MAX - total) LineError(lineNumber, "the sizes add up to more than 2^64 bytes");
        total += entry.size;
        entry.path = line;
        entry.sha256 = digest;
        m.files.push_back(std::move(entry));
    }
    if (lineNumber < 3) LineError(lineNumber + 1, "the manifest ends before its product and version");
    return m;
}

std::string FormatManifest(const Manifest &m) {
    std::string text;
    // Only a capacity guess: about 120 bytes per file line.
    text.reserve(64 + m.files.size() * 120);
    text.append(kManifestHeader).append("\nproduct ").append(m.product).append("\nversion ").append(m.version);
    text += '\n';
    if (m.sequence != 0) text.append("sequence ").append(std::to_string(m.sequence)).append("\n");
    for (const ManifestEntry &e : m.files) {
        // A mode other than 0644 or 0755 is written as "?", which fails the read-back check below.
        text.append("file ").append(e.mode == 0755 ? "755" : e.mode == 0644 ? "644" : "?");
        text.append(" ").append(std::to_string(e.size)).append(" ").append(e.sha256).append(" ").append(e.path);
        text += '\n';
    }
    // Whatever would not read back the same is refused here rather than by every reader.
    if (ParseManifest(text) != m) throw ManifestError("the manifest does not read back as written");
    return text;
}

Manifest VerifyManifest(std::span<const uint8_t> fileBytes, const TrustedRoots &roots,
                        const std::string &requiredSigner) {
    // The signature is checked first, then requiredSigner is compared with the signer's
    // commonName. Only the signed bytes are parsed, never the CMS or the trailer.
    std::string signer = VerifyBytes(fileBytes, roots);
    if (!requiredSigner.empty() && signer != requiredSigner)
        throw SignatureError(Refusal::kWrongSigner, static_cast<int>(Refusal::kWrongSigner), "signer is not trusted");
    // A layout is always present here, because VerifyBytes has already found and verified the
    // signature.
    auto layout = FindSignature(fileBytes);
    return ParseManifest(
        {reinterpret_cast<const char *>(fileBytes.data()), static_cast<size_t>(layout->contentLength)});
}

Manifest ReadVerifiedManifest(const std::string &folder, const TrustedRoots &roots, const std::string &requiredSigner) {
    // A slash is added only when folder is non-empty and does not end in one; an empty folder
    // gives the bare manifest name.
    const std::string path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + kManifestName;
    auto fail = [&](const std::string &why, int error) -> ManifestError {
        return ManifestError(path + ": " + why, error);
    };
    // O_NOFOLLOW turns a link into ELOOP, reported as "not a regular file". O_NONBLOCK keeps a
    // FIFO from blocking the open before the S_ISREG check.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.Valid()) throw fail(errno == ELOOP ? "not a regular file" : std::strerror(errno), errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) throw fail(std::strerror(errno), errno);
    if (!S_ISREG(st.st_mode)) throw fail("not a regular file", EINVAL);
    // The size cap is checked before the buffer is allocated.
    if (static_cast<uint64_t>(st.st_size) > kMaxManifestFileSize) throw fail("the file is too large", EFBIG);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::read(fd.Get(), bytes.data() + have, bytes.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw fail(std::strerror(errno), errno);
        // A file that shrank after fstat ends the loop early, and resize keeps only what was read,
        // which the signature check then judges.
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    bytes.resize(have);
    return VerifyManifest(bytes, roots, requiredSigner);
}

ManifestError::ManifestError(const std::string &text, int error) : std::runtime_error(text), error_(error) {}

std::string Sha256OfDescriptor(int fd, uint64_t *size) {
    // The buffer is reused across calls on one thread, so hashing many files allocates 1 MiB once
    // per thread.
    thread_local std::vector<uint8_t> buffer(kHashBuffer);
    ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), Sha256(), nullptr) != 1) throw std::bad_alloc();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t total = 0;
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) SystemError("read", errno);
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(got)) != 1) throw std::bad_alloc();
        total += static_cast<uint64_t>(got);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::bad_alloc();
    if (size != nullptr) *size = total;
    return LowerHex({digest, length});
}

// Hashes every regular file. Folders are dropped because file paths imply them, and links or other
// types make the scan fail.
Manifest ScanFolder(const std::string &folder, const std::string &product, const std::string &version) {
    Manifest m;
    m.product = product;
    m.version = version;
    for (Found &f : WalkFolder(folder, [](const std::string &, uint64_t) { return true; })) {
        if (f.type == Found::Type::kFolder) continue;
        if (f.type == Found::Type::kOther)
            throw ManifestError(f.path + ": a version holds only regular files and folders");
        if (!IsValidEntryPath(f.path)) throw ManifestError(f.path + ": invalid file path");
        // Entries arrive sorted from WalkFolder, as Find and FormatManifest's read-back require.
        m.files.push_back({std::move(f.path), f.mode, f.size, std::move(f.sha256)});
    }
    return m;
}

std::optional<FolderDifference> CompareFolder(const std::string &folder, const Manifest &m, bool checkDigests) {
    // The installer's check: unlisted files count as differences.
    return Compare(folder, m, checkDigests, true);
}

std::optional<FolderDifference> CheckListedFiles(const std::string &folder, const Manifest &m) {
    // The launch check: sizes and types only, no digests, and unlisted files are ignored.
    return Compare(folder, m, false, false);
}

void WriteSignedManifest(const std::string &folder, const std::string &product, const std::string &version,
                         uint64_t sequence, const Signer &signer) {
    // The scan, the sequence and the write happen in that order; files added after the scan are
    // not listed.
    Manifest m = ScanFolder(folder, product, version);
    m.sequence = sequence;
    WriteSignedManifest(folder, m, signer);
}

bool IsElfFile(int fd) {
    // pread at offset 0 leaves the descriptor's position alone; a file shorter than 4 bytes is not
    // ELF.
    char magic[4];
    ssize_t got;
    do got = ::pread(fd, magic, sizeof magic, 0);
    while (got < 0 && errno == EINTR);
    // The literal is split because a hex escape would otherwise also take 'E' and 'F', both hex
    // digits, into the escaped byte.
    return got == sizeof magic && std::memcmp(magic,
                                              "\x7f"
                                              "ELF",
                                              sizeof magic) == 0;
}

void WriteSignedManifest(const std::string &folder, const Manifest &m, const Signer &signer) {
    // FormatManifest's read-back check runs before anything is signed or written. The result
    // always gets mode 0644 and replaces any older manifest through a temporary file and a rename.
    std::string text = FormatManifest(m);
    std::span<const uint8_t> content(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    std::vector<uint8_t> block = MakeSignatureBlock(content, signer);
    ReplaceFile(folder + "/" + kManifestName, {content, std::span<const uint8_t>(block)}, 0644);
}

}  // namespace zolm::platform::codesign
