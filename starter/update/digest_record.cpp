// The record is a text file: a first line naming the format, then one line per file,
//   <sha256> <size> <device> <inode> <changed s>.<ns> <modified s>.<ns> <path>
// the path last, so it may hold blanks. Everything goes through the versions folder's descriptor
// without following a link.
#include "starter/update/digest_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "platform/named_objects.h"

namespace zolm::starter {
namespace {

using platform::UniqueFd;

// A record whose text does not start with exactly this line is rejected whole.
constexpr std::string_view kFirstLine = "zolm-digests 1\n";
// Version 2.4.1 gives ".2.4.1.digests" and, while it is being written, ".2.4.1.digests.new".
constexpr std::string_view kSuffix = ".digests", kNewSuffix = ".digests.new";

// Trailing slashes are stripped (a lone "/" is kept) so that O_NOFOLLOW applies to the folder's
// own name; O_DIRECTORY makes the open fail on anything but a directory.
UniqueFd OpenVersionsFolder(const std::string &versionsFolder) {
    std::string path = versionsFolder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string NameOf(std::string_view version, std::string_view suffix) {
    std::string name(1, '.');
    name.append(version).append(suffix);
    return name;
}

// Pads the nanoseconds to nine digits, which the reader demands: 5 s and 42000 ns become
// "5.000042000".
void AppendTime(std::string &out, const timespec &t) {
    std::string ns = std::to_string(t.tv_nsec);
    out += std::to_string(t.tv_sec) + "." + std::string(9 - std::min<size_t>(ns.size(), 9), '0') + ns;
}

// Reads the lines of a record one field at a time; any fault makes the whole record unreadable.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return at_ == text_.size(); }

    // The text up to the next blank.
    std::string_view Field() {
        // Only a blank ends a field well; hitting a newline or the end of the text fails the whole
        // record.
        const size_t end = text_.find_first_of(" \n", at_);
        return TakeUntil(end, end != std::string_view::npos && text_[end] == ' ');
    }

    template <typename Number>
    Number Whole(std::string_view field) {
        Number value{};
        auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        // Empty text, trailing characters, non-digits and values out of range all clear ok_. The
        // value is returned regardless, so callers must check Ok().
        if (field.empty() || error != std::errc() || end != field.data() + field.size()) ok_ = false;
        return value;
    }

    timespec Time() {
        std::string_view field = Field();
        size_t dot = field.find('.');
        timespec t{};
        // Requires a dot followed by exactly nine characters. The minus check is needed because
        // from_chars accepts a sign for long.
        if (dot == std::string_view::npos || field.size() - dot - 1 != 9 || field[dot + 1] == '-') {
            ok_ = false;
            return t;
        }
        t.tv_sec = Whole<time_t>(field.substr(0, dot));
        t.tv_nsec = Whole<long>(field.substr(dot + 1));
        return t;
    }

    // The rest of the line, not empty.
    std::string_view Rest() {
        const size_t end = text_.find('\n', at_);
        // The line must end with a newline and must not be empty, so the last entry of a record
        // needs its trailing newline.
        return TakeUntil(end, end != std::string_view::npos && end != at_);
    }

    bool Ok() const { return ok_; }

private:
    // The text up to end, past which reading goes on; when not good, nothing and no more reading.
    std::string_view TakeUntil(size_t end, bool good) {
        if (!good) {
            at_ = text_.size();
            ok_ = false;
            return {};
        }
        std::string_view piece = text_.substr(at_, end - at_);
        // Skips the separator, so the next read starts after it.
        at_ = end + 1;
        return piece;
    }

    std::string_view text_;
    size_t at_ = 0;
    bool ok_ = true;
};

// Accepts exactly 64 hex characters in either case.
bool IsDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

KnownDigest IdentityOf(const struct stat &st) {
    KnownDigest identity;
    identity.device = st.st_dev;
    identity.inode = st.st_ino;
    identity.size = st.st_size;
    identity.changed = st.st_ctim;
    identity.modified = st.st_mtim;
    return identity;
}

// Compares every field except sha256.
bool SameFile(const KnownDigest &a, const KnownDigest &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changed.tv_sec == b.changed.tv_sec &&
           a.changed.tv_nsec == b.changed.tv_nsec && a.modified.tv_sec == b.modified.tv_sec &&
           a.modified.tv_nsec == b.modified.tv_nsec;
}

std::string DigestRecordName(std::string_view version) { return NameOf(version, kSuffix); }

// Accepts either suffix, needs a leading dot and at least one character of version:
// ".2.4.1.digests.new" gives "2.4.1". Anything else gives an empty string.
std::string VersionOfDigestRecord(std::string_view name) {
    for (std::string_view suffix : {kSuffix, kNewSuffix}) {
        if (name.size() > suffix.size() + 1 && name.front() == '.' &&
            name.substr(name.size() - suffix.size()) == suffix)
            return std::string(name.substr(1, name.size() - suffix.size() - 1));
    }
    return {};
}

// Never throws; on any failure it returns quietly, leaving the old record or none.
void WriteDigestRecord(const std::string &versionsFolder, std::string_view version,
                       const KnownDigests &digests) noexcept {
    try {
        UniqueFd folder = OpenVersionsFolder(versionsFolder);
        if (!folder.Valid()) return;
        std::string text(kFirstLine);
        for (const auto &[path, known] : digests) {
            // A newline in a path would split its line, and an empty path would fail the reader's
            // Rest(); such entries and bad digests are left out.
            if (path.empty() || path.find('\n') != std::string::npos || !IsDigest(known.sha256)) continue;
            text += known.sha256 + " " + std::to_string(known.size) + " " + std::to_string(known.device) + " " +
                    std::to_string(known.inode) + " ";
            AppendTime(text, known.changed);
            text += ' ';
            AppendTime(text, known.modified);
            text += " " + path + "\n";
        }
        const std::string name = NameOf(version, kSuffix), fresh = NameOf(version, kNewSuffix);
        // Left by a run killed while writing: only one such file per version ever stands.
        ::unlinkat(folder.Get(), fresh.c_str(), 0);
        // O_EXCL with O_NOFOLLOW refuses any file or link that reappeared at this name after the
        // unlink.
        UniqueFd out(::openat(folder.Get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.Valid()) return;
        bool written = true;
        // Retries on EINTR; a zero-byte write counts as a failure so the loop cannot spin.
        for (size_t at = 0; written && at < text.size();) {
            ssize_t n = ::write(out.Get(), text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) continue;
            written = n > 0;
            if (written) at += static_cast<size_t>(n);
        }
        // Closes the file before the rename.
        out = {};
        // The rename replaces the record within one folder, so a reader sees either the old record
        // or the new one in full, never a mix.
        if (!written || ::renameat(folder.Get(), fresh.c_str(), folder.Get(), name.c_str()) != 0)
            ::unlinkat(folder.Get(), fresh.c_str(), 0);
    } catch (...) {
        // Out of memory: the next update reads every file.
    }
}

KnownDigests ReadDigestRecord(const std::string &versionsFolder, std::string_view version) noexcept {
    try {
        UniqueFd folder = OpenVersionsFolder(versionsFolder);
        if (!folder.Valid()) return {};
        // O_NONBLOCK keeps the open from blocking on a FIFO; the S_ISREG check below then rejects
        // it.
        UniqueFd in(
            ::openat(folder.Get(), DigestRecordName(version).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        // Only a regular file owned by the effective user, not writable by group or others, and no
        // larger than kMaxDigestRecord is read.
        if (!in.Valid() || ::fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 022) != 0 || static_cast<uint64_t>(st.st_size) > kMaxDigestRecord)
            return {};
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t length = 0;
        // A short read stops early and the text is cut to what arrived; a cut line then fails
        // parsing.
        while (length < text.size()) {
            ssize_t n = ::read(in.Get(), text.data() + length, text.size() - length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            length += static_cast<size_t>(n);
        }
        text.resize(length);
        if (text.compare(0, kFirstLine.size(), kFirstLine) != 0) return {};
        KnownDigests digests;
        LineReader lines(std::string_view(text).substr(kFirstLine.size()));
        while (!lines.AtEnd() && lines.Ok()) {
            KnownDigest known;
            std::string_view digest = lines.Field();
            known.sha256 = std::string(digest);
            known.size = lines.Whole<off_t>(lines.Field());
            known.device = lines.Whole<dev_t>(lines.Field());
            known.inode = lines.Whole<ino_t>(lines.Field());
            known.changed = lines.Time();
            known.modified = lines.Time();
            std::string path(lines.Rest());
            // Any bad field, a negative size or a path seen twice makes the whole record count as
            // absent.
            if (!lines.Ok() || !IsDigest(digest) || known.size < 0 || !digests.emplace(path, known).second) return {};
        }
        return lines.Ok() ? digests : KnownDigests{};
    } catch (...) {
        return {};
    }
}

}  // namespace zolm::starter
