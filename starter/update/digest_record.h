// Digests kept between installations. The whole-version check reads every file of a new version;
// most of them are copies of the installed version's files, whose digests the check of that version
// already took. The record keeps those digests with what identifies the file each was taken of, so
// the next patch update reads again only the files that changed since.
//
// Why the record can be believed: it lies beside the versions in the versions folder, belongs to the
// user, and nobody else may write it; whoever could change it could change the version's files just
// as well. A file's change time is set by every write, truncation, rename or mode change and cannot be
// set back by any program, so a file edited or replaced after its digest was taken never matches its
// line. A digest from the record that disagrees with the manifest is not trusted either: the file is
// read before it is reported, so a stale or damaged record costs time, never an update.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zolm::starter {

// A file's SHA-256 (lower-case hexadecimal) with what identifies the file it was taken of: it holds
// only while a path still names that file, unchanged (same device, inode, size, change and
// modification times).
struct KnownDigest {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{}, modified{};
    std::string sha256;
};
using KnownDigests = std::map<std::string, KnownDigest>;  // by path in the version folder

// The identity of a file from its fstat, without a digest.
KnownDigest IdentityOf(const struct stat &st);

// The same file, unchanged: every identifying field equal (the digests are not compared).
bool SameFile(const KnownDigest &a, const KnownDigest &b);

// The record's name in the versions folder: ".<version>.digests". No version name starts with ".",
// and a working folder's name (".<version>.XXX") ends otherwise.
std::string DigestRecordName(std::string_view version);

// The version a record's name (or the name its writer gives it until it is complete,
// ".<version>.digests.new") belongs to; empty when the name is neither.
std::string VersionOfDigestRecord(std::string_view name);

// A record larger than this is not read (ten thousand files take about 1.5 MB).
inline constexpr uint64_t kMaxDigestRecord = 32u << 20;

// Writes the record of version into the versions folder (trailing "/" or not): a new file of mode
// 0600, renamed over the one before. Paths holding a line break are left out. Never fails: without a
// record the next update reads every file.
void WriteDigestRecord(const std::string &versionsFolder, std::string_view version,
                       const KnownDigests &digests) noexcept;

// The record of version; empty when there is none, it is not a regular file of this user that nobody
// else may write, it is larger than kMaxDigestRecord, or any line of it is not well formed.
KnownDigests ReadDigestRecord(const std::string &versionsFolder, std::string_view version) noexcept;

}  // namespace zolm::starter
