// The digest record between installations: what is written is read back, and a record that is in
// any doubt reads as none at all (then every file is read, which costs time and nothing else).
#include "starter/update/digest_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "starter/tests/test_support.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;

namespace {

// Builds a KnownDigest whose sha256 is 64 copies of digit; device, size and modification time are
// fixed, so entries differ only by inode, change-time nanoseconds and digest.
KnownDigest Known(char digit, ino_t inode, long nanoseconds) {
    KnownDigest known;
    known.device = 2049;
    known.inode = inode;
    known.size = 12345;
    known.changed = {1797180000, nanoseconds};
    known.modified = {1797170000, 999999999};
    known.sha256 = std::string(64, digit);
    return known;
}

TEST(DigestRecord, ReadsBackWhatWasWritten) {
    TempDir versions;
    // The paths cover blanks inside a name and a line break; inodes 7, 8, 9 and nanoseconds 5,
    // 123456789 and 0 check that every field round-trips.
    const KnownDigests written{{"app", Known('a', 7, 5)},
                               {"lib/a file with blanks.so", Known('B', 8, 123456789)},
                               {"bad\nname", Known('c', 9, 0)}};
    WriteDigestRecord(versions.path(), "1.0.1", written);
    struct stat st {};
    // The record lands as ".<version>.digests" with mode 0600, and the temporary ".new" file is
    // gone after the write.
    ASSERT_EQ(::stat((versions / ".1.0.1.digests").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(versions / ".1.0.1.digests.new"));

    // A trailing slash on the versions folder reads the same record as the plain path used
    // elsewhere.
    const KnownDigests read = ReadDigestRecord(versions.path() + "/", "1.0.1");
    ASSERT_EQ(read.size(), 2u);  // a path with a line break is left out
    for (const char *path : {"app", "lib/a file with blanks.so"}) {
        // SameFile compares the file identity and times; the digest is checked on its own on the
        // next line.
        EXPECT_TRUE(SameFile(read.at(path), written.at(path))) << path;
        EXPECT_EQ(read.at(path).sha256, written.at(path).sha256) << path;
    }
    EXPECT_TRUE(ReadDigestRecord(versions.path(), "1.0.2").empty());
    // Written again: the new record replaces the old one.
    WriteDigestRecord(versions.path(), "1.0.1", {{"app", Known('d', 7, 5)}});
    EXPECT_EQ(ReadDigestRecord(versions.path(), "1.0.1").at("app").sha256, std::string(64, 'd'));
}

TEST(DigestRecord, ADoubtfulRecordReadsAsNone) {
    TempDir versions;
    const std::string record = versions / ".9.digests";
    const std::string digest(64, 'e');
    // Fields in order: digest, size 10, device 2049, inode 7, change time and modification time as
    // seconds with nine-digit nanoseconds, then the path.
    const std::string line = digest + " 10 2049 7 1797180000.000000005 1797170000.999999999 app\n";
    struct Case {
        const char *why;
        std::string text;
        bool read;
    };
    // Every doubtful case must yield zero entries, not the lines read before the fault; only the
    // well formed text yields its one entry.
    const Case cases[] = {
        {"well formed", "zolm-digests 1\n" + line, true},
        {"empty", "", false},
        {"another format", "zolm-digests 2\n" + line, false},
        {"cut in its last line", "zolm-digests 1\n" + line.substr(0, line.size() - 1), false},
        {"short digest", "zolm-digests 1\n" + line.substr(1), false},
        {"not hexadecimal", "zolm-digests 1\nz" + line.substr(1), false},
        {"negative size", "zolm-digests 1\n" + digest + " -10 2049 7 1.000000005 1.000000000 app\n", false},
        {"nanoseconds not nine digits", "zolm-digests 1\n" + digest + " 10 2049 7 1.5 1.000000000 app\n", false},
        {"no path", "zolm-digests 1\n" + digest + " 10 2049 7 1.000000005 1.000000000 \n", false},
        {"a field missing", "zolm-digests 1\n" + digest + " 10 2049 1.000000005 1.000000000\n", false},
        {"a path twice", "zolm-digests 1\n" + line + line, false},
    };
    for (const Case &c : cases) {
        WriteFile(record, c.text);
        ::chmod(record.c_str(), 0600);
        EXPECT_EQ(ReadDigestRecord(versions.path(), "9").size(), c.read ? 1u : 0u) << c.why;
    }
    // Well formed, but another may write it, it is a link, or it is too large to be one.
    WriteFile(record, cases[0].text);
    ::chmod(record.c_str(), 0620);
    // Mode 0620 lets the group write the record, so well formed content is still refused.
    EXPECT_TRUE(ReadDigestRecord(versions.path(), "9").empty());
    ::chmod(record.c_str(), 0600);
    fs::rename(record, versions / "elsewhere");
    // The record name becomes a symbolic link to the good text, which must not be followed.
    fs::create_symlink(versions / "elsewhere", record);
    EXPECT_TRUE(ReadDigestRecord(versions.path(), "9").empty());
    fs::remove(record);
    fs::rename(versions / "elsewhere", record);
    // Truncate extends the good record with zero bytes to one past kMaxDigestRecord, so the size
    // alone refuses it.
    ASSERT_EQ(::truncate(record.c_str(), static_cast<off_t>(kMaxDigestRecord) + 1), 0);
    EXPECT_TRUE(ReadDigestRecord(versions.path(), "9").empty());
}

TEST(DigestRecord, NamesBelongToTheirVersion) {
    EXPECT_EQ(DigestRecordName("1.0.1"), ".1.0.1.digests");
    const std::pair<const char *, const char *> cases[] = {
        {".1.0.1.digests", "1.0.1"},
        {".1.0.1.digests.new", "1.0.1"},
        {".digests", ""},
        {"1.0.1.digests", ""},
        {".1.0.1.xml", ""},
        {".1.0.1.ABC", ""},
    };
    // Only ".<version>.digests" and its ".new" form give the version; a missing dot, an empty
    // version or another suffix give an empty string.
    for (const auto &[name, version] : cases) EXPECT_EQ(VersionOfDigestRecord(name), version) << name;
}

}  // namespace
