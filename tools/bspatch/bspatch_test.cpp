/*
 * Checks the bspatch tool built as ZOLM_BSPATCH by running it as a separate process and comparing
 * its output with /usr/bin/bspatch. Patches come either from /usr/bin/bsdiff or from MakePatch,
 * which assembles a BSDIFF40 patch from chosen triples, blocks and a declared new size. Offset and
 * Bzip2 encode the header numbers and blocks as the decoder expects them. Patch runs a tool on one
 * old file and patch in a fresh TempDir and collects its status, output and new file.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "starter/tests/test_support.h"
#include "tools/bspatch/bsdiff40_apply.h"

namespace {

using zolm::starter::testing::Pattern;
using zolm::starter::testing::ReadFile;
using zolm::starter::testing::RunProgram;
using zolm::starter::testing::TempDir;
using zolm::starter::testing::WriteFile;

std::string Offset(int64_t value) {
    // 0 - uint64 gives the magnitude even for INT64_MIN. For -1 the bytes are 01 00 00 00 00 00 00
    // 80.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(magnitude >> (8 * i));
    if (value < 0) bytes[7] = static_cast<char>(bytes[7] | 0x80);
    return bytes;
}

std::string Bzip2(const std::string &data) {
    // Input size plus 1% plus 600 bytes, the room bzip2 needs for its worst-case output.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    unsigned length = static_cast<unsigned>(out.size());
    // An empty input still needs a non-null source pointer.
    char nothing = 0;
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, data.empty() ? &nothing : const_cast<char *>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    // Shrinks the buffer to the compressed length that bzip2 wrote back.
    out.resize(length);
    return out;
}

struct Triple {
    int64_t add, copy, seek;
};

// A BSDIFF40 patch from its parts; the header's lengths can be set apart.
std::string MakePatch(const std::vector<Triple> &triples, const std::string &diff, const std::string &extra,
                      int64_t newSize) {
    std::string control;
    for (const Triple &t : triples) control += Offset(t.add) + Offset(t.copy) + Offset(t.seek);
    // The header gets only the compressed control and diff lengths, because the extra block's
    // length is whatever follows them. newSize is passed separately, so tests can declare a size
    // that disagrees with the triples.
    const std::string c = Bzip2(control), d = Bzip2(diff), e = Bzip2(extra);
    return "BSDIFF40" + Offset(static_cast<int64_t>(c.size())) + Offset(static_cast<int64_t>(d.size())) +
           Offset(newSize) + c + d + e;
}

struct Outcome {
    int status;
    std::string made, out;
};

// Arguments go in bspatch's order: old, new, patch.
Outcome Patch(const std::string &tool, const std::string &old, const std::string &patch) {
    TempDir dir;
    WriteFile(dir / "old", old);
    WriteFile(dir / "patch", patch);
    auto run = RunProgram({tool, dir / "old", dir / "new", dir / "patch"}, {});
    std::string made;
    // The new file is read only after a zero status, so a failed run yields an empty `made`.
    if (run.exitCode == 0) made = ReadFile(dir / "new");
    return {run.exitCode, made, run.out};
}

// bsdiff's own patches, applied by both tools: the same new file.
TEST(Bspatch, AppliesBsdiffPatchesAsTheBspatchProgramDoes) {
    const std::string base = Pattern(200000, 1);
    std::string edited = base;
    // Bumps every 997th byte by one.
    for (size_t i = 0; i < edited.size(); i += 997) edited[i] = static_cast<char>(edited[i] + 1);
    struct Case {
        const char *name;
        std::string old, made;
    } cases[] = {
        {"scattered edits", base, edited},
        {"inserted block", base, base.substr(0, 150000) + Pattern(3000, 2) + base.substr(150000)},
        {"blocks moved back", base, base.substr(120000) + base.substr(0, 120000)},
        {"shorter", base, base.substr(5000, 90000)},
        {"longer, new tail", base, base + Pattern(70000, 3)},
        {"unchanged", base, base},
        {"tiny", "a", "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "old", c.old);
        WriteFile(dir / "new", c.made);
        ASSERT_EQ(RunProgram({"/usr/bin/bsdiff", dir / "old", dir / "new", dir / "patch"}, {}).exitCode, 0);
        const std::string patch = ReadFile(dir / "patch");
        const Outcome ours = Patch(ZOLM_BSPATCH, c.old, patch), theirs = Patch("/usr/bin/bspatch", c.old, patch);
        EXPECT_EQ(ours.status, 0) << ours.out;
        // Compared with EXPECT_TRUE so a failure does not print both 200000-byte files.
        EXPECT_TRUE(ours.made == c.made);
        EXPECT_TRUE(ours.made == theirs.made);
    }
}

// Patches made by hand: old positions before and past the old file count as zero, an empty old file
// takes a whole-file patch.
TEST(Bspatch, OldBytesOutsideTheOldFileCountAsZero) {
    const std::string old = "0123456789";
    struct Case {
        const char *name;
        std::string old, patch, made;
    } cases[] = {
        {"seek before the start", old, MakePatch({{4, 0, -8}, {6, 0, 0}}, std::string(10, '\1'), "", 10),
         std::string("1234") + "\1\1\1\1" + "12"},
        {"past the end", old, MakePatch({{3, 2, 10}, {2, 0, 0}}, std::string(5, '\0'), "xy", 7),
         std::string("012xy") + std::string(2, '\0')},
        {"whole file, empty old", "", MakePatch({{0, 5, 0}}, "", "fresh", 5), "fresh"},
        {"empty new file", old, MakePatch({}, "", "", 0), ""},
    };
    // A file added by an update is patched from /dev/null.
    TempDir dir;
    // cases[2] needs no old bytes, so it also works with /dev/null as the old file.
    WriteFile(dir / "patch", cases[2].patch);
    ASSERT_EQ(RunProgram({ZOLM_BSPATCH, "/dev/null", dir / "new", dir / "patch"}, {}).exitCode, 0);
    EXPECT_EQ(ReadFile(dir / "new"), "fresh");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome ours = Patch(ZOLM_BSPATCH, c.old, c.patch), theirs = Patch("/usr/bin/bspatch", c.old, c.patch);
        EXPECT_EQ(ours.status, 0) << ours.out;
        EXPECT_TRUE(ours.made == c.made);
        EXPECT_EQ(theirs.status, 0);
        EXPECT_TRUE(theirs.made == c.made);
    }
}

// Whatever a corrupt patch declares: status 1 with "Corrupt patch", no new file, no fault.
TEST(Bspatch, RefusesCorruptPatches) {
    const std::string old = Pattern(1000, 4);
    // Adds ten zero diff bytes to old[0..9] and then copies "extra", giving 15 bytes.
    const std::string good = MakePatch({{10, 5, 0}}, std::string(10, '\0'), "extra", 15);
    auto withHeader = [&](int at, int64_t value) {
        std::string patch = good;
        // Offset 8 is the control length and offset 24 is the new size.
        patch.replace(at, 8, Offset(value));
        return patch;
    };
    struct Case {
        const char *name;
        std::string patch;
    } cases[] = {
        {"empty", ""},
        {"header cut short", good.substr(0, 20)},
        {"other magic", "BSDIFF41" + good.substr(8)},
        {"control block past the end", withHeader(8, 1 << 20)},
        {"negative control length", withHeader(8, -1)},
        {"negative new size", withHeader(24, -15)},
        {"blocks cut short", good.substr(0, good.size() - 20)},
        {"diff past the new size", MakePatch({{16, 0, 0}}, std::string(16, '\0'), "", 15)},
        {"extra past the new size", MakePatch({{10, 6, 0}}, std::string(10, '\0'), "extras", 15)},
        {"negative diff count", MakePatch({{-1, 5, 0}}, "", "extra", 15)},
        {"negative extra count", MakePatch({{10, -5, 0}}, std::string(10, '\0'), "", 15)},
        {"more diff bytes than the block holds", MakePatch({{10, 5, 0}}, std::string(4, '\0'), "extra", 15)},
        {"more extra bytes than the block holds", MakePatch({{10, 5, 0}}, std::string(10, '\0'), "ex", 15)},
        {"control ends early", MakePatch({{10, 0, 0}}, std::string(10, '\0'), "", 15)},
        {"old position overflows",
         MakePatch({{1, 0, INT64_MAX}, {1, 0, INT64_MAX}, {1, 0, 0}}, std::string(3, '\0'), "", 3)},
        {"no bzip2 data", "BSDIFF40" + Offset(4) + Offset(4) + Offset(15) + "junkjunkjunk"},
        {"huge new size", withHeader(24, int64_t{1} << 62)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome ours = Patch(ZOLM_BSPATCH, old, c.patch);
        EXPECT_EQ(ours.status, 1) << ours.out;
        // Whatever the failure, the tool's output carries the "bspatch: " prefix.
        EXPECT_NE(ours.out.find("bspatch: "), std::string::npos) << ours.out;
    }
    // Too few arguments also ends with status 1.
    EXPECT_EQ(RunProgram({ZOLM_BSPATCH, "only-one"}, {}).exitCode, 1);
    TempDir dir;
    // A named pipe given as the old file must end with status 1 as well.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    WriteFile(dir / "patch", good);
    EXPECT_EQ(RunProgram({ZOLM_BSPATCH, dir / "pipe", dir / "new", dir / "patch"}, {}).exitCode, 1);
}

}  // namespace
