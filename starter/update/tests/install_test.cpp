// Patch application: a create -> apply round trip with the patch maker, full downloads, and every
// refused input leaving the installed version and "versions.current" as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/codesign/manifest.h"
#include "platform/codesign/tests/test_pki.h"
#include "starter/launch/signature_check.h"
#include "starter/net/base64.h"
#include "starter/settings/settings_store.h"
#include "starter/support/file_ops.h"
#include "starter/support/starter_error.h"
#include "starter/tests/test_support.h"
#include "starter/tests/tree_snapshot.h"
#include "starter/update/file_digest.h"
#include "starter/update/install_version.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace fs = std::filesystem;
namespace codesign_testing = zolm::platform::codesign::testing;

namespace {

// The build's development signer, which the built-in roots trust.
const codesign_testing::Issued &DevelopmentSigner() {
    // Built on first use and kept for the rest of the process; every test that writes a manifest
    // signs it with this one signer.
    static const codesign_testing::Issued signer =
        codesign_testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    return signer;
}

// The digest FileSha1 returns for a file with no content, in its upper-case hex form; the
// full-download test and FileSha1Test compare against it.
constexpr char kEmptySha1[] = "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709";

// Version 1.0.0 and its successor 1.0.1 side by side in a source folder, and an installation of
// 1.0.0 whose settings are open.
class Install : public ::testing::Test {
protected:
    // Builds two versions that differ in each way an answer can express: lib/data.bin is modified,
    // readme.txt and run.sh get new content, removed.txt goes, fixed.txt stays the same, and new
    // files, an empty file and a nested folder appear.
    void SetUp() override {
        const std::string v1 = source / "1.0.0", v2 = source / "1.0.1";
        fs::create_directories(v1 + "/lib");
        fs::create_directories(v2 + "/lib");
        // The main program carries the development signature: it is checked before the switch.
        fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v1 + "/app");
        // 1.0.1's data.bin starts from the same Pattern(200000, 1), so the two differ only in the
        // 50 bytes replaced at offset 1000 and the appended text.
        WriteFile(v1 + "/lib/data.bin", Pattern(200000, 1));
        WriteFile(v1 + "/readme.txt", "version one\n");
        WriteFile(v1 + "/removed.txt", "gone in 1.0.1\n");
        WriteFile(v1 + "/run.sh", "#!/bin/sh\necho one\n");
        ::chmod((v1 + "/run.sh").c_str(), 0750);
        // It is read-only and has the same content in both versions, so no entry touches it; the
        // round trip then shows its mode still comes out as the manifest lists it.
        WriteFile(v1 + "/fixed.txt", "read only\n");
        ::chmod((v1 + "/fixed.txt").c_str(), 0444);

        fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v2 + "/app");
        std::string data = Pattern(200000, 1);
        data.replace(1000, 50, std::string(50, 'x'));
        data += "appended";
        WriteFile(v2 + "/lib/data.bin", data);
        WriteFile(v2 + "/readme.txt", "version two\n");
        WriteFile(v2 + "/run.sh", "#!/bin/sh\necho two\n");
        ::chmod((v2 + "/run.sh").c_str(), 0750);
        WriteFile(v2 + "/fixed.txt", "read only\n");
        ::chmod((v2 + "/fixed.txt").c_str(), 0444);
        fs::create_directories(v2 + "/sub/dir");
        WriteFile(v2 + "/sub/dir/new.txt", "new file\n");
        WriteFile(v2 + "/empty.txt", "");
        // Any executable will do here: the full-download test checks that a program with execute
        // bits ends up 0755.
        fs::copy_file("/bin/false", v2 + "/sub/tool");
        // The manifests are written last so they list every file above; the sequence numbers rise
        // with the version, 1 then 2.
        codesign_testing::WriteTestManifest(v1, "demo", "1.0.0", 1, DevelopmentSigner());
        codesign_testing::WriteTestManifest(v2, "demo", "1.0.1", 2, DevelopmentSigner());

        fs::create_directories(program / "VERSIONS");
        // Installs 1.0.0 as a plain copy of the source; copy_symlinks copies a link as a link
        // instead of copying what it points to.
        fs::copy(v1, program / "VERSIONS/1.0.0", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // There is no sequence line; the digest-record test writes one with WriteSetting before
        // each of its updates.
        WriteFile(program / "start.ini", "[application]\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0.0\n");
        // The program directory is passed with its trailing slash, as install_client also passes
        // it; ReadSetting and WriteSetting in the tests work on this store.
        OpenSettings(program.path() + "/");
    }

    // The patch maker's output for the two folders, wrapped as an answer document.
    std::string MakePatch(bool full = false) {
        // With full set, the installed version's folder is left out of the command and --full is
        // passed instead.
        std::string out = source / "patch.xml";
        std::string command = std::string(ZOLM_PATCHMAKER) + (full ? " --full" : " '" + source / "1.0.0" + "'") + " '" +
                              source / "1.0.1" + "' --out '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // The maker's output is wrapped in a response element, because the answer's version is
        // selected under /response/patch.
        return "<response>" + ReadFile(out) + "</response>";
    }
    // Parse throws StarterError on malformed text, as PatchDocumentTest shows, so a bad answer
    // fails at the call site.
    static PatchDocument Doc(const std::string &text) { return PatchDocument::Parse(text.data(), text.size()); }

    std::string Versions() const { return program / "VERSIONS"; }
    // Only directories are listed, so a digest record file beside the folders is not counted while
    // a leftover working folder would be; sorting makes the comparisons independent of directory
    // order.
    std::vector<std::string> VersionFolders() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(Versions()))
            if (e.is_directory()) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir source, program;
};

// Covers both copying modes: a whole tree at once, and a copy that makes every folder first and
// leaves chosen files in a LaterCopy list for CopyLater.
TEST(CopyTree, CopiesManyFilesWithModesLinksAndReadOnlyFolders) {
    TempDir from, to;
    // Enough files for several copying threads, in folders that are read-only afterwards.
    for (int d = 0; d < 4; ++d) {
        std::string folder = from / ("d" + std::to_string(d) + "/inner");
        fs::create_directories(folder);
        // Four folders of 40 files, 160 in all; sizes run from 1000 bytes for f0 to 1000 + 37 × 39
        // = 2443 bytes for f39, each with its own pattern seed.
        for (int f = 0; f < 40; ++f) WriteFile(folder + "/f" + std::to_string(f), Pattern(1000 + 37 * f, d * 100 + f));
        ::chmod((folder + "/f0").c_str(), 0400);
        // A relative link to a sibling; the snapshot comparison shows it arrives as a link and not
        // as a copy of f1.
        fs::create_symlink("f1", folder + "/link");
        ::chmod(folder.c_str(), 0555);
    }
    // An empty file at the top, so zero-length content is copied too.
    WriteFile(from / "empty", "");
    ASSERT_TRUE(CopyTree(from.path(), to.path()));
    // The snapshots compare kinds, modes and digests, so the copy must keep the 0400 file, the
    // link and the 0555 folders as they were.
    EXPECT_EQ(TakeSnapshot(to.path()), TakeSnapshot(from.path()));

    // A pipe has no place in an application folder: refused with EINVAL.
    TempDir bad, target;
    WriteFile(bad / "a", "x");
    ASSERT_EQ(::mkfifo((bad / "pipe").c_str(), 0600), 0);
    // Cleared first so the check below sees the value CopyTree set and not one left from earlier
    // calls.
    errno = 0;
    EXPECT_FALSE(CopyTree(bad.path(), target.path()));
    EXPECT_EQ(errno, EINVAL);

    // d0's folder stays 0555 for the deferred-copy check below; the other three are writable
    // again.
    for (int d = 1; d < 4; ++d) ::chmod((from / ("d" + std::to_string(d) + "/inner")).c_str(), 0755);
    // The copy kept the 0555 folders, so they are opened up before the tree is removed.
    MakeTreeWritable(to.path());

    // Files left for later: every folder is made, the files listed by their paths below it, and
    // copied afterwards (writable by their owner); those of a read-only folder (d0) are copied at once.
    TempDir some;
    std::vector<LaterCopy> later;
    // The predicate picks each path ending in "/f2", one per folder, four in all.
    ASSERT_TRUE(CopyTree(
        from.path(), some.path(), {},
        [](const std::string &path) { return path.size() > 3 && path.compare(path.size() - 3, 3, "/f2") == 0; },
        later));
    // Three and not four: d0's folder is still 0555, so its f2 is copied at once and only those of
    // d1, d2 and d3 are listed.
    ASSERT_EQ(later.size(), 3u);
    // The relative path begins with the two-character folder name such as "d1"; dropping it leaves
    // the part every listed entry shares.
    EXPECT_EQ(later[0].relative.substr(2), "/inner/f2");
    EXPECT_FALSE(fs::exists(some / later[0].relative));
    EXPECT_TRUE(fs::exists(some / "d0/inner/f2"));
    EXPECT_TRUE(fs::is_directory(some / "d3/inner"));
    // Never set, so CopyLater has to copy every listed file.
    const std::atomic<bool> stop{false};
    ASSERT_TRUE(CopyLater(later, stop));
    EXPECT_EQ(TakeSnapshot(some.path()), TakeSnapshot(from.path()));
    // Both trees are made writable again, because d0's 0555 folder would keep its files from being
    // deleted.
    MakeTreeWritable(some.path());
    MakeTreeWritable(from.path());
}

TEST_F(Install, RoundTripWithThePatchMaker) {
    Snapshot before = TakeSnapshot(Versions() + "/1.0.0");
    std::string answer = MakePatch();
    // The last argument is false for a patch answer and true for a --full one, as the
    // full-download tests pass it.
    InstallVersion("1.0.0", "1.0.1", Doc(answer), false);

    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(TakeSnapshot(Versions() + "/1.0.0"), before);  // never written
    // Compared with the source folder except for modes, which the installer takes from the
    // manifest.
    Snapshot built = TakeSnapshot(Versions() + "/1.0.1");
    Snapshot expected = TakeSnapshot(source / "1.0.1");
    // Every file gets the mode its manifest lists: 755 for any execute bit, else 644.
    expected["fixed.txt"].mode = 0644;
    expected["run.sh"].mode = 0755;
    EXPECT_EQ(built, expected);
    // A working folder left behind would appear in this list beside the two versions.
    EXPECT_EQ(VersionFolders(), (std::vector<std::string>{"1.0.0", "1.0.1"}));  // no working folder left

    // The same answer again: the folder exists, only the switch happens.
    WriteSetting("versions.current", "1.0.0");
    // With 1.0.1 already built, this call only moves versions.current back to it; the snapshot
    // shows the folder was not changed.
    InstallVersion("1.0.0", "1.0.1", Doc(answer), false);
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(TakeSnapshot(Versions() + "/1.0.1"), built);
}

TEST_F(Install, FullDownloadBuildsFromAnEmptyFolderAndReplacesAnExistingOne) {
    // A stale file in the target folder: after a full download it must not survive, since the
    // version is built from nothing.
    fs::create_directories(Versions() + "/1.0.1/stale");
    WriteFile(Versions() + "/1.0.1/stale/file", "old");
    InstallVersion("1.0.0", "1.0.1", Doc(MakePatch(true)), true);
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    Snapshot built = TakeSnapshot(Versions() + "/1.0.1");
    // count is used because operator[] would add an empty entry to the snapshot.
    EXPECT_EQ(built.count("stale/file"), 0u);
    // Programs and scripts get the manifest's 755; other files 644.
    EXPECT_EQ(built["app"].mode, 0755u);
    EXPECT_EQ(built["sub/tool"].mode, 0755u);
    EXPECT_EQ(built["run.sh"].mode, 0755u);
    EXPECT_EQ(built["readme.txt"].mode, 0644u);
    // lib/data.bin is the largest file; its digest shows the whole content came through the full
    // answer.
    EXPECT_EQ(built["lib/data.bin"].digest, FileSha1(source / "1.0.1/lib/data.bin"));
    EXPECT_EQ(built["empty.txt"].digest, kEmptySha1);
}

// 1.0.1 already exists and holds a 0444 file; the test expects the full download to stop on
// deleting that folder, with DeleteDirectory and error 13 in the message.
TEST_F(Install, FullDownloadOverAFolderThatCannotBeDeleted) {
    fs::create_directories(Versions() + "/1.0.1");
    WriteFile(Versions() + "/1.0.1/locked", "x");
    ::chmod((Versions() + "/1.0.1/locked").c_str(), 0444);
    try {
        InstallVersion("1.0.0", "1.0.1", Doc(MakePatch(true)), true);
        FAIL() << "installed";
    } catch (const StarterError &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Вызов DeleteDirectory(\"" + Versions() + "/1.0.1\") вернул ошибку 13: Permission denied");
    }
    // A failed full download leaves versions.current on the installed version.
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.0");
}

// ApplyPatch alone, without InstallVersion's checks and switch: the installed folder is the base
// and the working copy is what gets written.
TEST_F(Install, AnEntryAlreadyAppliedIsSkipped) {
    // Running the same answer twice into one working folder is harmless.
    std::string working = program / "work";
    fs::copy(Versions() + "/1.0.0", working, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // Made writable because the copy keeps 1.0.0's read-only fixed.txt.
    MakeTreeWritable(working);
    PatchDocument doc = Doc(MakePatch());
    // The patch tool is written out from the embedded resources to a temporary file, made
    // executable, and unlinked after both passes.
    std::string tool = WriteResourceToTempFile("BSPATCH_EXE", EmbeddedResource);
    ::chmod(tool.c_str(), 0700);
    ApplyPatch(Versions() + "/1.0.0", working, doc, tool);
    Snapshot once = TakeSnapshot(working);
    // The second pass finds each entry's result already in place; equal snapshots show it changed
    // nothing.
    ApplyPatch(Versions() + "/1.0.0", working, doc, tool);
    ::unlink(tool.c_str());
    EXPECT_EQ(TakeSnapshot(working), once);
}

// One refused answer: the error text and the untouched installation.
struct Refused {
    // Shown through SCOPED_TRACE when a case fails.
    const char *name;
    std::string answer;
    // The exact text the StarterError must carry.
    std::string error;
};

// A fixture name of its own for tests of refused input, with Install's set-up unchanged.
class RefusedAnswers : public Install {};

// Puts entries in a patch element claiming version 1.0.1, the form ApplyPatch and InstallVersion
// read.
std::string Answer(const std::string &entries) {
    return "<response><patch version=\"1.0.1\">" + entries + "</patch></response>";
}

TEST_F(RefusedAnswers, LeaveTheInstallationUntouched) {
    const std::string readmeSha = FileSha1(Versions() + "/1.0.0/readme.txt");
    // The same digest in lower case; FileSha1 gives upper case, and the lower-case cases below
    // expect it to count as a different digest.
    std::string lower = readmeSha;
    for (auto &c : lower) c = static_cast<char>(std::tolower(c));
    // Real patches to tamper with: the full answer's "add" of lib/data.bin.
    PatchDocument full = Doc(MakePatch(true));
    std::string addData, addDataHash;
    // The full answer's add of lib/data.bin holds a patch for the whole file; its data and hash
    // are reused below under other names, with other hashes or damaged bytes.
    for (const PatchEntry &e : full.Entries())
        if (e.Attribute("name") == "lib/data.bin") {
            SecureBytes bytes = e.DecodeData();
            addData.assign(reinterpret_cast<const char *>(bytes.data()), bytes.size());
            addDataHash = *e.Attribute("hash");
        }
    // Fails here if the full answer held no entry named lib/data.bin.
    ASSERT_FALSE(addData.empty());
    // Standard base64 of a byte string: each group of three bytes becomes four characters; a last
    // group of one byte gives two characters and two pads, of two bytes three characters and one
    // pad.
    auto base64 = [](const std::string &bytes) {
        static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            // The first byte fills bits 16 to 23, the next ones bits 8 to 15 and 0 to 7 when
            // present; a missing byte leaves zeros.
            uint32_t g = uint32_t(uint8_t(bytes[i])) << 16;
            if (i + 1 < bytes.size()) g |= uint32_t(uint8_t(bytes[i + 1])) << 8;
            if (i + 2 < bytes.size()) g |= uint8_t(bytes[i + 2]);
            // Each output character takes six bits from the top, by shifts of 18, 12, 6 and 0.
            out += k[g >> 18 & 63];
            out += k[g >> 12 & 63];
            out += i + 1 < bytes.size() ? k[g >> 6 & 63] : '=';
            out += i + 2 < bytes.size() ? k[g & 63] : '=';
        }
        return out;
    };
    // Builds one add element with the name and hash inserted as given, so cases can pass any text.
    auto add = [&](const std::string &name, const std::string &patch, const std::string &hash) {
        return "<add name=\"" + name + "\" hash=\"" + hash + "\">" + base64(patch) + "</add>";
    };
    std::string flipped = addData;
    // One byte in the middle XORed with 0x55: the patch keeps its length but its content is wrong.
    flipped[flipped.size() / 2] ^= 0x55;
    // The same patch with its last 40 bytes cut off.
    std::string truncated = addData.substr(0, addData.size() - 40);
    // Every entry-level error starts with this text followed by the entry's name.
    const std::string fileError = "при обновлении файла \"";

    // Outside the installation: a folder and a file that links in the current version point to.
    TempDir outside;
    WriteFile(outside / "victim", "outside");
    // Links inside the installed version that point outside it; the cases below try to add, modify
    // and remove through them.
    fs::create_symlink(outside.path(), Versions() + "/1.0.0/outlink");
    fs::create_symlink(outside / "victim", Versions() + "/1.0.0/filelink");
    const std::string victimSha = FileSha1(outside / "victim");
    // Taken after the links exist, so each case's comparison covers them too.
    Snapshot before = TakeSnapshot(Versions() + "/1.0.0");

    // Every case must fail in ApplyPatch with exactly this text; the loop then checks that nothing
    // inside or outside the installation changed.
    const Refused cases[] = {
        {"parent folder", Answer(add("../x", addData, addDataHash)), "invalid file path (?!)"},
        {"absolute", Answer(add("/x", addData, addDataHash)), "invalid file path (?!)"},
        {"double slash", Answer(add("a//b", addData, addDataHash)), "invalid file path (?!)"},
        {"backslash", Answer(add("a\\b", addData, addDataHash)), "invalid file path (?!)"},
        {"blank", Answer(add("a b", addData, addDataHash)), "invalid file path (?!)"},
        {"trailing dot", Answer(add("x.", addData, addDataHash)), "invalid file path (?!)"},
        {"empty name", Answer(add("", addData, addDataHash)), "empty file path (?!)"},
        {"no name", Answer("<remove hash=\"" + readmeSha + "\"/>"), "empty file path (?!)"},
        {"through a linked folder", Answer(add("outlink/new", addData, addDataHash)),
         fileError + "outlink/new\" произошла ошибка: the file path passes through a symbolic link (?!)"},
        {"modify a linked file",
         Answer("<modify name=\"filelink\" hash-before=\"" + victimSha + "\" hash-after=\"" + addDataHash + "\">" +
                base64(addData) + "</modify>"),
         fileError + "filelink\" произошла ошибка: the file path passes through a symbolic link (?!)"},
        {"remove a linked file", Answer("<remove name=\"filelink\" hash=\"" + victimSha + "\"/>"),
         fileError + "filelink\" произошла ошибка: the file path passes through a symbolic link (?!)"},
        {"lower-case remove", Answer("<remove name=\"readme.txt\" hash=\"" + lower + "\"/>"),
         fileError + "readme.txt\" произошла ошибка: файл в текущей версии отличается от ожидаемого."},
        {"lower-case modify",
         Answer("<modify name=\"readme.txt\" hash-before=\"" + lower + "\" hash-after=\"" + lower + "\">" +
                base64(addData) + "</modify>"),
         fileError + "readme.txt\" произошла ошибка: файл в текущей версии отличается от ожидаемого."},
        {"digest mismatch after patching", Answer(add("new.bin", addData, readmeSha)),
         fileError + "new.bin\" произошла ошибка: после обновления файла контрольная сумма не совпадает с ожидаемой."},
        {"corrupt patch", Answer(add("new.bin", flipped, addDataHash)),
         fileError + "new.bin\" произошла ошибка: программа применения патча вернула код возврата 1."},
        {"truncated patch", Answer(add("new.bin", truncated, addDataHash)),
         fileError + "new.bin\" произошла ошибка: программа применения патча вернула код возврата 1."},
        {"not a patch", Answer(add("new.bin", "BSDIFF41 plain text", addDataHash)),
         fileError + "new.bin\" произошла ошибка: программа применения патча вернула код возврата 1."},
        {"not base64", Answer("<add name=\"new.bin\" hash=\"" + addDataHash + "\">QUJDR</add>"),
         fileError + "new.bin\" произошла ошибка: invalid patch (?!)"},
        {"add over an existing file", Answer(add("readme.txt", addData, addDataHash)),
         fileError + "readme.txt\" произошла ошибка: файл уже существует в текущей версии."},
        {"modify below a file",
         Answer("<modify name=\"readme.txt/x\" hash-before=\"" + readmeSha + "\" hash-after=\"" + readmeSha + "\"/>"),
         fileError + "readme.txt/x\" произошла ошибка: файл не существует в текущей версии."},
        {"add below a file", Answer(add("readme.txt/x", addData, addDataHash)),
         fileError + "readme.txt/x\" произошла ошибка: Вызов ForceDirectories(\"" + program / "work" +
             "/readme.txt\") вернул ошибку 20: Not a directory"},
        {"modify a missing file",
         Answer("<modify name=\"nothing\" hash-before=\"" + readmeSha + "\" hash-after=\"" + readmeSha + "\"/>"),
         fileError + "nothing\" произошла ошибка: файл не существует в текущей версии."},
        {"unknown mode", Answer("<rename name=\"readme.txt\"/>"),
         fileError + "readme.txt\" произошла ошибка: invalid patch mode: rename (?!)"},
        {"late failure after good entries",
         Answer("<remove name=\"removed.txt\" hash=\"" + FileSha1(Versions() + "/1.0.0/removed.txt") + "\"/>" +
                add("late/new.bin", addData, addDataHash) + add("../escape", addData, addDataHash)),
         "invalid file path (?!)"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string working = program / "work";
        // A fresh working copy per case, so no case sees what an earlier one wrote.
        fs::copy(Versions() + "/1.0.0", working, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        MakeTreeWritable(working);
        // A new tool file per case, unlinked afterwards.
        std::string tool = WriteResourceToTempFile("BSPATCH_EXE", EmbeddedResource);
        ::chmod(tool.c_str(), 0700);
        try {
            ApplyPatch(Versions() + "/1.0.0", working, Doc(c.answer), tool);
            // Reached only if the answer was applied, which no case here allows.
            ADD_FAILURE() << "applied";
        } catch (const StarterError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        ::unlink(tool.c_str());
        // The working copy must be deletable whatever state the failed case left it in.
        EXPECT_TRUE(DeleteTree(working));
        EXPECT_EQ(TakeSnapshot(Versions() + "/1.0.0"), before);
        // Nothing went through the links: the outside file keeps its content and its folder still
        // holds only that file.
        EXPECT_EQ(ReadFile(outside / "victim"), "outside");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    }
}

TEST_F(Install, EntriesAppliedTogetherActAsIfOneAfterAnother) {
    // A version of many files in one folder and one large file: its full answer's entries are
    // applied several at once. A large entry takes far longer than a quick failure, so the order of
    // failures in time is not their order in the answer.
    const std::string many = source / "many";
    // 8 MiB, so its entry is still being applied when a small entry's failure has already come
    // back.
    fs::create_directories(many + "/lib");
    WriteFile(many + "/big.bin", Pattern(8 << 20, 3));
    // Forty small files of 3000 to 3039 bytes.
    for (int i = 0; i < 40; ++i) WriteFile(many + "/lib/f" + std::to_string(i) + ".txt", Pattern(3000 + i, i));
    // With the manifest, the full answer holds 40 + 1 + 1 = 42 adds.
    codesign_testing::WriteTestManifest(many, "demo", "2.0.0", 5, DevelopmentSigner());
    const std::string out = source / "many.xml";
    const std::string command =
        std::string(ZOLM_PATCHMAKER) + " --full --version 2.0.0 '" + many + "' --out '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string answer = ReadFile(out);
    // Each entry's text by the name it writes.
    std::map<std::string, std::string> entries;
    // Cuts each add element out of the raw text, from "<add " to the end of its "</add>" (6
    // characters), keyed by the name whose value starts 6 characters after name=".
    for (size_t at = answer.find("<add "); at != std::string::npos; at = answer.find("<add ", at + 1)) {
        const size_t name = answer.find("name=\"", at) + 6;
        entries[answer.substr(name, answer.find('"', name) - name)] =
            answer.substr(at, answer.find("</add>", at) + 6 - at);
    }
    ASSERT_EQ(entries.size(), 42u);
    // Replaces the value of an entry's hash attribute; renamed below does the same for the name,
    // so one entry's data can be reused for another path.
    auto withHash = [](std::string entry, const std::string &hash) {
        const size_t at = entry.find("hash=\"") + 6;
        return entry.replace(at, entry.find('"', at) - at, hash);
    };
    auto renamed = [](std::string entry, const std::string &name) {
        const size_t at = entry.find("name=\"") + 6;
        return entry.replace(at, entry.find('"', at) - at, name);
    };
    // 40 characters, the length of the hex SHA-1 digests in answers.
    const std::string wrongHash(40, '0');
    // A small add whose data the patch tool rejects at once, as the expected exit code 1 shows.
    const std::string notAPatch = "<add name=\"bad.bin\" hash=\"" + wrongHash + "\">QlNESUZGNDEgcGxhaW4=</add>";
    const std::string fileError = "при обновлении файла \"";
    std::string all;
    // entries is a map, so the "every entry" answer lists them in name order.
    for (const auto &[name, entry] : entries) all += entry;
    const std::string firstHash = FileSha1(many + "/lib/f0.txt");

    struct Case {
        const char *name;
        std::string entries;
        std::string error;  // empty: installs
    };
    // Each error is that of the first failing entry in answer order, not the first to fail in
    // time; an empty error means all entries must apply.
    const Case cases[] = {
        {"every entry", all, ""},
        {"the slow failure comes first", withHash(entries["big.bin"], wrongHash) + notAPatch,
         fileError + "big.bin\" произошла ошибка: после обновления файла контрольная сумма не совпадает с ожидаемой."},
        {"the quick failure comes first", notAPatch + entries["big.bin"] + all,
         fileError + "bad.bin\" произошла ошибка: программа применения патча вернула код возврата 1."},
        // One path: an entry waits for the one before it.
        {"added, removed and added again",
         renamed(entries["lib/f1.txt"], "lib/again.txt") + "<remove name=\"lib/again.txt\" hash=\"" +
             FileSha1(many + "/lib/f1.txt") + "\"/>" + renamed(entries["lib/f0.txt"], "lib/again.txt"),
         ""},
        {"a file, then a folder of its name",
         renamed(entries["lib/f1.txt"], "lib/x") + renamed(entries["lib/f0.txt"], "lib/x/y"),
         fileError + "lib/x/y\" произошла ошибка: Вызов ForceDirectories(\"" + program / "work" +
             "/lib/x\") вернул ошибку 20: Not a directory"},
    };
    // One tool file for every case here, unlinked after the loop.
    std::string tool = WriteResourceToTempFile("BSPATCH_EXE", EmbeddedResource);
    ::chmod(tool.c_str(), 0700);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string working = program / "work";
        // An empty working folder: each case here is made of adds, apart from the remove that
        // follows the add it undoes.
        fs::create_directories(working);
        try {
            ApplyPatch(Versions() + "/1.0.0", working, Doc(Answer(c.entries)), tool);
            EXPECT_EQ(c.error, "");
        } catch (const StarterError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Only the all-entries case compares every file; the one other case that installs is the
        // one-path case, whose last add wrote f0's content to lib/again.txt.
        if (c.error.empty() && c.entries == all) {
            for (const auto &[name, entry] : entries)
                EXPECT_EQ(ReadFile(working + "/" + name), ReadFile(many + "/" + name)) << name;
        } else if (c.error.empty()) {
            EXPECT_EQ(FileSha1(working + "/lib/again.txt"), firstHash);
        }
        // No new file is left beside its place, whatever was stopped.
        for (const auto &e : fs::recursive_directory_iterator(working))
            EXPECT_EQ(e.path().filename().string().rfind(".zolm-new", 0), std::string::npos) << e.path();
        // Removed so the next case starts from an empty folder again.
        EXPECT_TRUE(DeleteTree(working));
    }
    ::unlink(tool.c_str());
}

// A KnownDigest ties a SHA-256 to a file's identity from stat; CheckAgainstManifest may take it
// instead of reading the file, and records in checked what it ends up with.
TEST_F(Install, AKnownDigestCountsOnlyForTheFileItWasTakenOf) {
    namespace codesign = zolm::platform::codesign;
    const std::string version = source / "1.0.1";
    // The 1.0.1 source folder is checked against its own manifest, with nothing installed.
    const codesign::Manifest manifest =
        codesign::ReadVerifiedManifest(version, codesign::TrustedRoots::BuiltIn(), kRequiredSigner);
    // The identity comes from stat of the file as it is at this call; only the sha256 is set by
    // hand.
    auto digestOf = [&](const std::string &path, const std::string &sha256) {
        struct stat st {};
        EXPECT_EQ(::stat((version + "/" + path).c_str(), &st), 0);
        KnownDigest digest = IdentityOf(st);
        digest.sha256 = sha256;
        return digest;
    };
    const std::string wrong(64, '0');
    const std::string digestError =
        "контрольная сумма файла \"readme.txt\" не совпадает со списком файлов новой версии.";
    const std::string listed = manifest.Find("readme.txt")->sha256;
    KnownDigests checked;
    // Returns the error text, or an empty string when every file matches; checked is cleared first
    // and filled by the call.
    auto check = [&](const KnownDigests &early) {
        checked.clear();
        try {
            CheckAgainstManifest(version, manifest, &early, &checked);
            return std::string();
        } catch (const StarterError &e) {
            return std::string(e.what());
        }
    };
    // A known digest that disagrees with the manifest is not believed: the file is read first.
    EXPECT_EQ(check({{"readme.txt", digestOf("readme.txt", wrong)}}), "");
    // What the check took is every listed file's digest with the identity it has now.
    ASSERT_EQ(checked.size(), manifest.files.size());
    EXPECT_EQ(checked["readme.txt"].sha256, listed);
    // Compared with an identity whose sha256 is empty, and still equal, so SameFile compares
    // identity alone.
    EXPECT_TRUE(SameFile(checked["readme.txt"], digestOf("readme.txt", "")));
    KnownDigests before{{"readme.txt", digestOf("readme.txt", listed)}};
    // Written in place since, same size: read again, and the change is found.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time, on any clock
    {
        // Opened for reading and writing so the length stays the same; the first byte becomes 'V'.
        std::fstream file(version + "/readme.txt", std::ios::in | std::ios::out | std::ios::binary);
        file.write("V", 1);
    }
    // before holds the identity from before the write, so the file is read and its digest found
    // wrong.
    EXPECT_EQ(check(before), digestError);
    // Taken of the very file as it is now: believed without reading it (which is why it must be of
    // the very file).
    EXPECT_EQ(check({{"readme.txt", digestOf("readme.txt", listed)}}), "");
    // Replaced by another file of the right content: read again, and right.
    WriteFile(version + "/readme.new", "version two\n");
    ASSERT_EQ(::rename((version + "/readme.new").c_str(), (version + "/readme.txt").c_str()), 0);
    EXPECT_EQ(check(before), "");
    // Believed, and still given its listed mode.
    ASSERT_EQ(::chmod((version + "/readme.txt").c_str(), 0600), 0);
    // The listed digest is believed, yet the mode is still set to the manifest's value, as the
    // stat below shows.
    EXPECT_EQ(check({{"readme.txt", digestOf("readme.txt", listed)}}), "");
    struct stat st {};
    ASSERT_EQ(::stat((version + "/readme.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, manifest.Find("readme.txt")->mode);

    // The SHA-256 an entry's SHA-1 check takes along is the file's.
    const int fd = ::open((version + "/readme.txt").c_str(), O_RDONLY | O_CLOEXEC);
    // This FileSha1 form reads an open descriptor once and returns the SHA-1 while filling in the
    // SHA-256.
    ASSERT_GE(fd, 0);
    std::string sha256;
    EXPECT_EQ(FileSha1(fd, "readme.txt", sha256), FileSha1(version + "/readme.txt"));
    // The rename put back 1.0.1's content, so the SHA-256 equals the manifest's.
    EXPECT_EQ(sha256, listed);
    ::close(fd);
}

TEST_F(Install, TheNextUpdateTakesDigestsOfUnchangedCopiesFromTheRecord) {
    namespace codesign = zolm::platform::codesign;
    // After this install, the record of 1.0.1 is checked, then updates from 1.0.1 to 1.0.2 run
    // with right, wrong, stale and current records.
    InstallVersion("1.0.0", "1.0.1", Doc(MakePatch()), false);
    // The record of the new version: every listed file's digest with the identity it has now, for
    // the user alone.
    const codesign::Manifest manifest =
        codesign::ReadVerifiedManifest(Versions() + "/1.0.1", codesign::TrustedRoots::BuiltIn(), kRequiredSigner);
    // Read from the versions folder by version name; it must hold one line per manifest file.
    const KnownDigests record = ReadDigestRecord(Versions(), "1.0.1");
    ASSERT_EQ(record.size(), manifest.files.size());
    for (const codesign::ManifestEntry &file : manifest.files) {
        struct stat st {};
        // lstat, so a link would show as itself; each listed path must match its line's identity.
        ASSERT_EQ(::lstat((Versions() + "/1.0.1/" + file.path).c_str(), &st), 0);
        EXPECT_TRUE(SameFile(record.at(file.path), IdentityOf(st))) << file.path;
        EXPECT_EQ(record.at(file.path).sha256, file.sha256) << file.path;
    }
    struct stat st {};
    ASSERT_EQ(::stat((Versions() + "/" + DigestRecordName("1.0.1")).c_str(), &st), 0);
    // Only the owner can read or write the record.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // 1.0.2 changes one file; the others are copies of 1.0.1's.
    const std::string v2 = source / "1.0.1", v3 = source / "1.0.2";
    fs::copy(v2, v3, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The copied manifest is removed so the one written next lists 1.0.2's files.
    fs::remove(v3 + "/" + codesign::kManifestName);
    // readme.txt is the only file that differs between 1.0.1 and 1.0.2.
    WriteFile(v3 + "/readme.txt", "version three\n");
    codesign_testing::WriteTestManifest(v3, "demo", "1.0.2", 3, DevelopmentSigner());
    const std::string out = source / "patch3.xml";
    const std::string command = std::string(ZOLM_PATCHMAKER) + " '" + v2 + "' '" + v3 + "' --out '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string answer = "<response>" + ReadFile(out) + "</response>";
    const std::string fixed = Versions() + "/1.0.1/fixed.txt";
    // Puts the installation back to 1.0.1 with the given record and sequence 2, and deletes any
    // 1.0.2 folder, so each call is a fresh update; returns the error text or an empty string.
    auto update = [&](const KnownDigests &kept) {
        WriteDigestRecord(Versions(), "1.0.1", kept);
        WriteSetting("versions.current", "1.0.1");
        WriteSetting(kSequenceSetting, "2");
        fs::remove_all(Versions() + "/1.0.2");
        try {
            InstallVersion("1.0.1", "1.0.2", Doc(answer), false);
            return std::string();
        } catch (const StarterError &e) {
            return std::string(e.what());
        }
    };
    // A record line for the installed fixed.txt with its identity at this call and the given
    // digest.
    auto now = [&](const std::string &sha256) {
        struct stat file {};
        EXPECT_EQ(::stat(fixed.c_str(), &file), 0);
        KnownDigest known = IdentityOf(file);
        known.sha256 = sha256;
        return known;
    };
    // fixed.txt is the same in every version here, so its listed digest holds for 1.0.2 too.
    const std::string listed = record.at("fixed.txt").sha256;

    // A digest of the record that disagrees with the manifest is not believed: the file is read.
    KnownDigests kept = record;
    // 64 characters, the length of a hex SHA-256, in place of the listed value.
    kept["fixed.txt"].sha256 = std::string(64, '0');
    EXPECT_EQ(update(kept), "");
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.2");
    EXPECT_EQ(ReadFile(Versions() + "/1.0.2/readme.txt"), "version three\n");
    // The new version's record carries the digest the file really has.
    EXPECT_EQ(ReadDigestRecord(Versions(), "1.0.2").at("fixed.txt").sha256, listed);

    // A record that shows unchanged a file an entry replaces: the file is copied with the unchanged
    // ones, after the entries began, and the entry waits for it.
    kept = record;
    // readme.txt's line now shows 1.0.2's digest though the file holds 1.0.1's content, so the
    // copy treats it as unchanged; the modify entry still has to produce "version three".
    kept["readme.txt"].sha256 = codesign::ReadVerifiedManifest(v3, codesign::TrustedRoots::BuiltIn(), kRequiredSigner)
                                    .Find("readme.txt")
                                    ->sha256;
    EXPECT_EQ(update(kept), "");
    EXPECT_EQ(ReadFile(Versions() + "/1.0.2/readme.txt"), "version three\n");

    // A file written since its line (same size): read, and the change found.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later change time, on any clock
    ::chmod(fixed.c_str(), 0644);
    {
        // fixed.txt is 0444 as listed, so it was made 0644 above before being opened for writing;
        // the first byte becomes 'R'.
        std::fstream file(fixed, std::ios::in | std::ios::out | std::ios::binary);
        file.write("R", 1);
    }
    // The record holds the identity from before the write, so the file is read and the change
    // found; the update is refused.
    EXPECT_EQ(update(record), "контрольная сумма файла \"fixed.txt\" не совпадает со списком файлов новой версии.");
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");

    // A line of the file as it is now is believed without reading it, which is why a line holds
    // only for the very file it was taken of.
    kept = record;
    // The line matches the file's present identity and the listed digest, so it is believed
    // without reading.
    kept["fixed.txt"] = now(listed);
    EXPECT_EQ(update(kept), "");
    // The written 'R' is carried into 1.0.2 because the file was never read.
    EXPECT_EQ(ReadFile(Versions() + "/1.0.2/fixed.txt"), "Read only\n");
}

TEST_F(Install, AnEntryBelowAFileIsAbsent) {
    // "remove" of a path below a file: absent, nothing to do; the rest of the answer is installed.
    std::string answer = MakePatch();
    // Inserted right after the opening patch tag, before every other entry: the tag ends at the
    // first '>' after "<patch".
    answer.insert(answer.find('>', answer.find("<patch")) + 1,
                  "<remove name=\"readme.txt/x\" hash=\"" + FileSha1(Versions() + "/1.0.0/readme.txt") + "\"/>");
    // Installs although the remove names a path below readme.txt.
    InstallVersion("1.0.0", "1.0.1", Doc(answer), false);
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.1");
    EXPECT_EQ(ReadFile(Versions() + "/1.0.1/readme.txt"), "version two\n");
}

// The working folder's name is none a version can have, and the longest one still fits a file name.
TEST(WorkingFolderNames, NoVersionCanTakeOne) {
    // A name and whether it is a working folder name. The accepted ones are a dot, a version, a
    // dot and three upper-case letters or digits; 1 + 250 + 4 = 255 characters passes, 1 + 251 + 4
    // = 256 does not.
    const std::pair<std::string, bool> cases[] = {
        {".1.0.1.AB1", true}, {".1.0.0.SP1.Z9Z", true}, {"." + std::string(250, '9') + ".ABC", true},
        {"1.0.1.AB1", false}, {".1.0.1.ab1", false},    {".1.0.1.AB", false},
        {".1.0.1", false},    {"..AB1", false},         {"." + std::string(251, '9') + ".ABC", false},
    };
    for (const auto &[name, working] : cases) {
        EXPECT_EQ(IsWorkingFolderName(name), working) << name;
        if (working) {
            // No working folder name may also pass as a version name, so the two kinds of folder
            // can never be taken for each other.
            EXPECT_FALSE(IsVersionName(name)) << name;
            // 255 bytes, the usual file name limit.
            EXPECT_LE(name.size(), 255u) << name;
        }
    }
}

TEST_F(RefusedAnswers, VersionNamesAreCheckedBeforeAnythingIsBuilt) {
    // The same valid answer for every name, so only the version name decides.
    PatchDocument doc = Doc(MakePatch());
    // Not a folder name, or not a value "versions.current" would give back as it was written.
    const std::string invalid[] = {"",
                                   ".",
                                   "..",
                                   "../../escape",
                                   "1.0.1/x",
                                   "a\\b",
                                   "9.9.9\nx",
                                   "9.9.9\r",
                                   std::string("9.9.9\0x", 7),
                                   "9.9.9\t",
                                   " 9.9.9",
                                   "9.9.9 ",
                                   "\"9.9.9\"",
                                   "'9.9.9'",
                                   "9.9.9\x7f",
                                   std::string(251, '9'),
                                   ".9.9.9",
                                   ".9.9.9.ABC"};
    for (const std::string &version : invalid) {
        try {
            // Refused before anything is built; the checks after the loop show no folder and no
            // escape path was made.
            InstallVersion("1.0.0", version, doc, false);
            ADD_FAILURE() << "installed " << version;
        } catch (const StarterError &e) {
            // EXPECT_STREQ compares C strings, so for the name holding a NUL both sides end at
            // "9.9.9".
            EXPECT_STREQ(e.what(), ("invalid version name: " + version + " (?!)").c_str());  // up to a NUL
        }
    }
    // 250 characters pass where 251 fail; a leading quote and an inner space are allowed, unlike
    // the blanks and quoted forms above.
    EXPECT_TRUE(IsVersionName(std::string(250, '9')));
    EXPECT_TRUE(IsVersionName("1.0.0.SP1"));
    EXPECT_TRUE(IsVersionName("\"9.9.9"));
    EXPECT_TRUE(IsVersionName("2.0 beta"));
    // Never an older version, nor the same again, whatever the answer builds.
    for (const std::string version : {"1.0.0", "0.9.9", "1.0", "1"}) {
        // full is true, so the refusal comes from the version comparison: "1.0" and "1" are not
        // newer than "1.0.0".
        try {
            InstallVersion("1.0.0", version, doc, true);
            ADD_FAILURE() << "installed " << version;
        } catch (const StarterError &e) {
            EXPECT_EQ(std::string(e.what()), "версия \"" + version + "\" не новее установленной версии \"1.0.0\".");
        }
    }
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.0");
    // No folder was made for any refused name.
    EXPECT_EQ(VersionFolders(), (std::vector<std::string>{"1.0.0"}));
    EXPECT_FALSE(fs::exists(program / "escape"));
}

TEST_F(RefusedAnswers, APatchToolWithoutOurSignatureDoesNotRun) {
    // A PatchTool whose resources callback hands out a system bspatch instead of the signed one.
    PatchTool tool;
    tool.resources = [](std::string_view name) -> std::optional<std::span<const uint8_t>> {
        // Read once into a static so the returned span stays valid after the lambda returns.
        static const std::string unsignedTool = ReadFile(ZOLM_SYSTEM_BSPATCH);
        // Any other resource name is reported missing.
        if (name != "BSPATCH_EXE") return std::nullopt;
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(unsignedTool.data()), unsignedTool.size());
    };
    try {
        InstallVersion("1.0.0", "1.0.1", Doc(MakePatch()), false, tool);
        FAIL() << "installed";
    } catch (const StarterError &e) {
        // The error names the signature check that refused the tool, under the manifest entry
        // being applied.
        EXPECT_EQ(std::string(e.what()),
                  "при обновлении файла \"zolm-manifest\" произошла ошибка: Вызов WinVerifyTrust вернул ошибку "
                  "-2146762496: у файла нет кодовой подписи");
    }
    EXPECT_EQ(ReadSetting("versions.current"), "1.0.0");
    EXPECT_EQ(VersionFolders(), (std::vector<std::string>{"1.0.0"}));
}

// The whole version against its manifest, as InstallVersion checks it; each case changes the answer
// or the installed version it is applied to. (Hostile servers end to end: the starter's process tests.)
TEST_F(RefusedAnswers, VersionsThatDoNotMatchTheirManifest) {
    // One patch answer whose entries the helpers below cut out or rewrite.
    const std::string patch = MakePatch();
    auto entryNamed = [&](const std::string &name) {
        // An entry starts at the last '<' before its name attribute and ends at the '>' after the
        // first "</" that follows, so only entries with a closing tag can be found this way.
        size_t from = patch.rfind("<", patch.find("name=\"" + name + "\""));
        size_t end = patch.find("</", from);
        return std::pair{from, patch.find('>', end) + 1 - from};
    };
    auto without = [&](const std::string &name) {
        auto [from, length] = entryNamed(name);
        // The answer without that entry.
        return std::string(patch).erase(from, length);
    };
    auto withData = [&](const std::string &name, const std::string &base64) {
        auto [from, length] = entryNamed(name);
        std::string entry = patch.substr(from, length);
        size_t open = entry.find('>') + 1;
        // The text between the entry's opening and closing tags replaced by other base64.
        entry.replace(open, entry.find("</") - open, base64);
        return std::string(patch).replace(from, length, entry);
    };
    const std::string current = Versions() + "/1.0.0";
    // A manifest signed by the publisher that lists more than any disk holds, shipped as a patch of
    // the installed manifest.
    auto InstalledSize = [&] {
        // The installed files without the manifest: the copy size the disk-space error reports.
        uint64_t size = 0;
        for (const auto &entry : fs::recursive_directory_iterator(source / "1.0.0"))
            if (entry.is_regular_file() && entry.path().filename() != "zolm-manifest") size += entry.file_size();
        return size;
    };
    auto tooBig = [&] {
        namespace codesign = zolm::platform::codesign;
        // A manifest of 1.0.1's files plus one listed file of 1 << 60 bytes, signed by the
        // development signer, so only the size makes the install fail.
        codesign::Manifest manifest = codesign::ScanFolder(source / "1.0.1", "demo", "1.0.1");
        manifest.files.push_back({"zz-huge.bin", 0644, uint64_t{1} << 60, std::string(64, '0')});
        manifest.sequence = 2;
        const std::string signedFile = source / "huge-manifest", bsdiffFile = source / "huge.bsdiff";
        WriteFile(signedFile, codesign::FormatManifest(manifest));
        codesign::SignFile(signedFile,
                           codesign::Signer::FromPem(DevelopmentSigner().certPem, DevelopmentSigner().keyPem));
        // bsdiff is run through the shell; its patch turns the installed manifest into the signed
        // large one.
        EXPECT_EQ(
            std::system(
                ("bsdiff '" + source / "1.0.0/zolm-manifest" + "' '" + signedFile + "' '" + bsdiffFile + "'").c_str()),
            0);
        // An answer that only modifies the manifest, with digests of its old and new forms.
        return "<response><patch version=\"1.0.1\"><modify name=\"zolm-manifest\" hash-before=\"" +
               FileSha1(source / "1.0.0/zolm-manifest") + "\" hash-after=\"" + FileSha1(signedFile) + "\">" +
               Base64Encode(ReadFile(bsdiffFile)) + "</modify></patch></response>";
    };
    struct Case {
        const char *name;
        std::string answer;
        // Run on the fresh installed copy before installing; nullptr leaves it as copied.
        std::function<void()> change;  // of the installed version
        std::string error;
    } cases[] = {
        {"no manifest in the answer", without("zolm-manifest"), nullptr,
         "обновление не содержит списка файлов версии \"zolm-manifest\"."},
        {"a manifest bigger than any manifest",
         withData("zolm-manifest", "QlNESUZGNDAAAAAAAAAAAAAAAAAAAAAAAQAAAQAAAAA="),  // declares 16 MiB + 1
         nullptr,
         "при обновлении файла \"zolm-manifest\" произошла ошибка: патч создаёт файл длиной 16777217 байт, а в "
         "списке файлов новой версии указано 16777216 байт."},
        {"not a BSDIFF40 patch", withData("sub/dir/new.txt", "QlNESUZGNDEgcGxhaW4gdGV4dA=="), nullptr,
         "при обновлении файла \"sub/dir/new.txt\" произошла ошибка: данные патча не являются патчем BSDIFF40."},
        // Refused before the copy is made, with the copy's size (the installed files but the manifest).
        {"more than the disk holds", tooBig(), nullptr,
         "недостаточно места на диске: для копии установленной версии (" + std::to_string(InstalledSize()) +
             " байт) и её обновления нужно *"},
        {"an installed file the new version does not list", patch, [&] { WriteFile(current + "/zz-extra.txt", "x"); },
         "файла \"zz-extra.txt\" нет в списке файлов новой версии."},
        {"an installed file changed in length", patch, [&] { WriteFile(current + "/app", "changed\n"); },
         "длина файла \"app\" не совпадает со списком файлов новой версии."},
        {"an installed file changed", patch,
         [&] {
             std::string app = ReadFile(current + "/app");
             // One bit flipped in the middle: same length, different digest, so only the content
             // check can catch it.
             app[app.size() / 2] ^= 1;
             WriteFile(current + "/app", app);
         },
         "контрольная сумма файла \"app\" не совпадает со списком файлов новой версии."},
        {"a link in the installed version", patch, [&] { fs::create_symlink("readme.txt", current + "/a.link"); },
         "\"a.link\" в новой версии не является обычным файлом."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The installed version is restored from the source for each case, since cases change it.
        fs::remove_all(current);
        fs::copy(source / "1.0.0", current, fs::copy_options::recursive);
        if (c.change) c.change();
        // Taken after the change, so the comparison shows the refused install wrote nothing into
        // it.
        Snapshot before = TakeSnapshot(current);
        try {
            InstallVersion("1.0.0", "1.0.1", Doc(c.answer), false);
            ADD_FAILURE() << "installed";
        } catch (const StarterError &e) {
            // A trailing * marks a prefix match: only the part before it is compared.
            if (c.error.ends_with("*"))  // the rest varies (free space)
                EXPECT_EQ(std::string(e.what()).substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
            else
                EXPECT_EQ(std::string(e.what()), c.error);
        }
        // Each case must leave versions.current, the folder list and the installed files as they
        // were.
        EXPECT_EQ(ReadSetting("versions.current"), "1.0.0");
        EXPECT_EQ(VersionFolders(), (std::vector<std::string>{"1.0.0"}));
        EXPECT_EQ(TakeSnapshot(current), before);
    }
}

TEST(CheckRelativePathTest, Names) {
    // A valid name comes back unchanged; otherwise the error text is the result. Accepted:
    // letters, digits, '.', '-', '_' and '/' between non-empty parts; refused: a leading or
    // trailing dot, "..", blanks, backslashes, colons and non-ASCII letters.
    const std::pair<const char *, const char *> cases[] = {
        {"a.b/c-d_e.txt", "a.b/c-d_e.txt"},
        {"x", "x"},
        {"_", "_"},
        {"A/b/C", "A/b/C"},
        {"", "empty file path (?!)"},
        {".", "invalid file path (?!)"},
        {"x.", "invalid file path (?!)"},
        {".x", "invalid file path (?!)"},
        {"../x", "invalid file path (?!)"},
        {"a/../b", "invalid file path (?!)"},
        {"/x", "invalid file path (?!)"},
        {"x/", "invalid file path (?!)"},
        {"a//b", "invalid file path (?!)"},
        {"a\\b", "invalid file path (?!)"},
        {"a b", "invalid file path (?!)"},
        {"a:b", "invalid file path (?!)"},
        {"ж", "invalid file path (?!)"},
    };
    for (const auto &[name, expected] : cases) {
        std::string result;
        try {
            // Returns the checked path on success.
            result = CheckRelativePath(name);
        } catch (const StarterError &e) {
            result = e.what();
        }
        EXPECT_EQ(result, expected) << name;
    }
}

TEST(FileSha1Test, FilesFoldersAndAbsence) {
    TempDir dir;
    WriteFile(dir / "empty", "");
    WriteFile(dir / "abc", "abc");
    EXPECT_EQ(FileSha1(dir / "empty"), kEmptySha1);
    EXPECT_EQ(FileSha1(dir / "abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // A folder, a missing path and a path below a file each give an empty string rather than an
    // error.
    EXPECT_EQ(FileSha1(dir.path()), "");
    EXPECT_EQ(FileSha1(dir / "missing"), "");
    EXPECT_EQ(FileSha1(dir / "abc/below"), "");
}

TEST(PatchDocumentTest, MalformedAndHostileDocumentsAreRefused) {
    // Empty text, an unclosed element, mismatched tags and a document type declaring an entity are
    // each refused with StarterError.
    for (const std::string text : {"", "<response>", "<response><patch></response>",
                                   "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><response>&a;</response>"})
        EXPECT_THROW(PatchDocument::Parse(text.data(), text.size()), StarterError) << text;
    // Entries are the element children of every patch element, comments and texts aside.
    std::string text =
        "<response><patch version=\"2\"> <add name=\"a\"/><!-- c --><remove name=\"b\"/>x</patch></response>";
    // The blank text, the comment and the trailing "x" are not entries, so two remain.
    PatchDocument doc = PatchDocument::Parse(text.data(), text.size());
    ASSERT_EQ(doc.Entries().size(), 2u);
    EXPECT_EQ(doc.Entries()[1].Mode(), "remove");
    EXPECT_EQ(doc.SelectText("/response/patch/@version"), "2");
    // A missing attribute is nullopt, not an empty string.
    EXPECT_EQ(doc.Entries()[0].Attribute("hash"), std::nullopt);
}

TEST(PatchDocumentTest, EntryDataIsDecodedByTheBase64Rules) {
    // Blanks and line breaks anywhere; the text of inner elements counts; a pad stands for a zero
    // sextet wherever it stands; three sextets and an empty text are refused.
    std::string text =
        "<response><patch><add name=\"a\">\n  SGVs\r\n bG8s IHdv\tcmxk\n</add><add>SGk=</add>"
        "<add>SGk</add><add>S=Gk</add><add></add><add>SG<x>k=</x></add></patch></response>";
    // Entry 0 spreads its groups over blanks, line breaks and a tab; entry 1 is padded; entry 2
    // has three characters; entry 3 puts the pad early; entry 4 is empty; entry 5 has part of its
    // text in an inner element.
    PatchDocument doc = PatchDocument::Parse(text.data(), text.size());
    auto entries = doc.Entries();
    SecureBytes hello = entries[0].DecodeData();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(hello.data()), hello.size()), "Hello, world");
    // Four characters with one pad give two bytes.
    EXPECT_EQ(entries[1].DecodeData().size(), 2u);
    // Three sextets are 18 bits, two bytes and two bits over, so the text is refused.
    EXPECT_THROW(entries[2].DecodeData(), StarterError);
    // The pad counts as a zero sextet though not at the end, still giving two bytes.
    EXPECT_EQ(entries[3].DecodeData().size(), 2u);
    EXPECT_THROW(entries[4].DecodeData(), StarterError);
    SecureBytes hi = entries[5].DecodeData();
    // The inner element's text is joined to the entry's own before decoding.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(hi.data()), hi.size()), "Hi");
}

}  // namespace
