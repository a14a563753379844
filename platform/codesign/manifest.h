// The version manifest: the signed list of every file of an application version. A version folder is
// trusted as a whole through it: the product, the version and each file's mode, size and SHA-256.
//
// The file "zolm-manifest" at the root of the version folder, UTF-8 text with LF line ends:
//
//   zolm-manifest 1
//   product <product>
//   version <version folder name>
//   sequence <n>
//   file <644|755> <size> <sha256> <path>
//   ...
//
// then the code signature appended exactly as to a program (code_signature.h). <size> is decimal
// without leading zeros, <sha256> 64 lower-case hex digits, <path> relative to the version folder
// with "/" separators and valid by IsValidEntryPath. One line for every regular file of the version
// except the manifest itself, sorted by path in byte order, each path once. A version holds no
// symbolic links, devices or FIFOs. <n> is the publisher's release sequence number, decimal without
// leading zeros, at least 1, higher in every later release; the starter installs no manifest whose
// number is not above what it installed or started before, so an older signed version cannot come
// back. A manifest written before the line existed has none and counts as sequence 0.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/code_signature.h"

namespace zolm::platform::codesign {

inline constexpr char kManifestName[] = "zolm-manifest";
inline constexpr std::string_view kManifestHeader = "zolm-manifest 1";
// No real version needs a longer manifest; a longer file is refused before it is read.
inline constexpr uint64_t kMaxManifestFileSize = 16u << 20;

struct ManifestEntry {
    std::string path;      // "/" separators
    uint32_t mode = 0644;  // 0644 or 0755
    uint64_t size = 0;
    std::string sha256;  // 64 lower-case hex digits

    bool operator==(const ManifestEntry &) const = default;
};

struct Manifest {
    std::string product;
    std::string version;
    std::vector<ManifestEntry> files;  // sorted by path in byte order, each path once
    uint64_t sequence = 0;             // 0: the manifest has no sequence line

    // The entry of path, or null.
    const ManifestEntry *Find(std::string_view path) const;
    // The sum of the listed sizes (ParseManifest refuses sums that do not fit).
    uint64_t TotalSize() const;

    bool operator==(const Manifest &) const = default;
};

// A manifest that is malformed or does not describe a folder; what() is English text such as
// "zolm-manifest line 4: ...".
class ManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // error: the errno when the manifest file could not be read (ENOENT: there is none).
    ManifestError(const std::string &text, int error);
    int error() const noexcept { return error_; }

private:
    int error_ = 0;
};

// A patch entry's name rule: not empty; the first and the last character a letter A-Z or a-z, a
// digit, "-" or "_"; the others one of those or "." or "/"; no ".." and no "//".
bool FollowsEntryNameRule(std::string_view path);

// The rule for a file path inside a version: the entry-name rule, and no "/./", as a folder never
// lists a "." component, so such a path could never match one.
bool IsValidEntryPath(std::string_view path);

// The manifest text (the bytes before the signature). Strict: exactly the layout above; raises
// ManifestError naming the line.
Manifest ParseManifest(std::string_view text);

// The manifest's text; raises ManifestError when it could not be parsed back to the same manifest
// (an unsorted list, a bad path, a product with a line feed, ...).
std::string FormatManifest(const Manifest &m);

// The signed manifest file's bytes: the code signature (SignatureError), the signer's name when
// requiredSigner is not empty (SignatureError kWrongSigner, "signer is not trusted"), then the text
// of exactly the signed bytes (ManifestError).
Manifest VerifyManifest(std::span<const uint8_t> fileBytes, const TrustedRoots &roots,
                        const std::string &requiredSigner);

// Reads <folder>/zolm-manifest (never through a symbolic link, at most kMaxManifestFileSize bytes)
// and verifies it as VerifyManifest does. A manifest that is missing, not a regular file, too large
// or unreadable raises ManifestError.
Manifest ReadVerifiedManifest(const std::string &folder, const TrustedRoots &roots, const std::string &requiredSigner);

// The lower-case hex SHA-256 of everything readable from the descriptor's current position; size,
// when given, receives the number of bytes read. Raises std::system_error on a read error.
std::string Sha256OfDescriptor(int fd, uint64_t *size = nullptr);

// The manifest of a folder as it is: every regular file but the root's zolm-manifest, mode 755 when
// any execute bit is set (else 644), size and SHA-256. Nothing is followed through a symbolic link.
// A symbolic link, device, FIFO or socket, or a file whose path breaks IsValidEntryPath, raises
// ManifestError naming the path. Empty folders are not listed.
Manifest ScanFolder(const std::string &folder, const std::string &product, const std::string &version);

struct FolderDifference {
    enum class Kind {
        kMissing,     // listed, not in the folder
        kUnlisted,    // in the folder, not listed
        kSize,        // listed with another size
        kDigest,      // listed with another SHA-256
        kNotRegular,  // a symbolic link, device, FIFO or socket, or a folder where a file is listed
    } kind;
    std::string path;  // relative, "/" separators

    bool operator==(const FolderDifference &) const = default;
};

// The first difference, in path order, between the folder and the manifest's files; nullopt when
// the folder holds exactly the listed files with their sizes (and digests when checkDigests).
// The root's zolm-manifest is not compared. Modes are not compared (the installer sets them).
// A folder that cannot be read raises std::system_error.
std::optional<FolderDifference> CompareFolder(const std::string &folder, const Manifest &m, bool checkDigests);

// As CompareFolder without digests, but nothing unlisted is a difference: every listed file is
// present as a regular file with its listed size. The check of a version before it is started.
std::optional<FolderDifference> CheckListedFiles(const std::string &folder, const Manifest &m);

// Scans the folder, formats and signs its manifest and writes <folder>/zolm-manifest (mode 0644)
// through a temporary file and a rename. Raises ManifestError, or std::runtime_error when signing
// or writing fails.
void WriteSignedManifest(const std::string &folder, const std::string &product, const std::string &version,
                         uint64_t sequence, const Signer &signer);
// Formats and signs m (a ScanFolder result, say) and writes it to <folder>/zolm-manifest as above.
void WriteSignedManifest(const std::string &folder, const Manifest &m, const Signer &signer);

// Whether the file open at fd starts as an ELF object ("\x7fELF"); read with pread.
bool IsElfFile(int fd);

}  // namespace zolm::platform::codesign
