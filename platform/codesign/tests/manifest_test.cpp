// The version manifest: its exact text, strict parsing, signatures, folder scans and comparisons.
#include "platform/codesign/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "test_pki.h"
#include "testing/temp_path.h"

namespace zolm::platform::codesign {
namespace {

namespace fs = std::filesystem;
using testing::Issued;
using Kind = FolderDifference::Kind;

// Tests the version manifest end to end: ScanFolder turns a temporary folder into a Manifest,
// FormatManifest and ParseManifest convert it to and from its exact text, WriteSignedManifest,
// ReadVerifiedManifest and VerifyManifest add and check a code signature, and CompareFolder and
// CheckListedFiles report the first difference between a folder and a manifest. One root and one
// signer certificate are made for the whole suite and freed after its last test. Each test gets
// its own new temporary folder, removed afterwards. MakeVersion fills that folder with a small
// fixed tree. Table-driven tests reset the folder before each case and compare exact error texts.
// The two digest constants are the ones listed for the zero-byte file and for the three-byte files
// holding abc.
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class ManifestTest : public ::testing::Test {
protected:
    // Runs once for all tests of the suite. The signer is issued by this root, so Roots() trusts
    // it, and its common name is the one the verifying tests demand.
    static void SetUpTestSuite() {
        root_ = new Issued(testing::MakeRoot("Test Root"));
        signer_ = new Issued(testing::MakeSigner(*root_, "Quillmoor LLC"));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete signer_;
    }
    void SetUp() override {
        // mkdtemp fills in the template in name's own buffer, so after the call name holds the
        // path of the created folder. A null return fails the test before anything is written.
        std::string name = zolm::testing::TempPattern("manifest-test");
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
    }
    // remove_all deletes symbolic links that cases create without following them, so their targets
    // outside the folder are untouched.
    void TearDown() override { fs::remove_all(dir_); }

    // Only the suite's own root is trusted, so a chain ending at any other root is refused.
    TrustedRoots Roots() const { return TrustedRoots::FromPem(root_->certPem); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Creates any missing parent folders and writes the bytes unchanged. It then sets the mode
    // explicitly, 0644 unless given, so the result does not depend on the process umask.
    void Write(const std::string &name, const std::string &text, fs::perms mode = fs::perms(0644)) const {
        fs::create_directories(fs::path(Path(name)).parent_path());
        std::ofstream(Path(name), std::ios::binary) << text;
        fs::permissions(Path(name), mode);
    }
    std::vector<uint8_t> ReadBytes(const std::string &name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A small version: a program, a library in a folder, an empty file, names that sort differently
    // in byte order than in a tree walk.
    void MakeVersion() const {
        // Both 0750 here and 0744 for d.f are listed as 755 in the expected text, and 0644 files
        // as 644, so the scan reduces permissions to one of the two modes a manifest allows.
        Write("app", "abc", fs::perms(0750));
        // In byte order d/x comes after d-e and d.f, because '/' sorts after '-' and '.'. A walk
        // that lists folder d's contents as soon as it reaches d would not give that order.
        Write("d/x", "");
        Write("d-e", "abc");
        Write("d.f", "abcd", fs::perms(0744));
        // Folders holding no file produce no line in the manifest.
        fs::create_directories(Path("empty/folder"));
        Write("sub/zolm-manifest", "abc");  // only the root's manifest is the manifest
    }

    // Allocated in SetUpTestSuite, deleted in TearDownTestSuite, and shared by every test of the
    // suite.
    static Issued *root_;
    static Issued *signer_;
    // Path of this test's temporary folder with no trailing slash; Path() appends names after a
    // slash.
    std::string dir_;
};
Issued *ManifestTest::root_ = nullptr;
Issued *ManifestTest::signer_ = nullptr;

TEST_F(ManifestTest, ScanFormatsTheExactTextAndParsesBack) {
    MakeVersion();
    // A manifest already in the root is left out of the scan, while sub/zolm-manifest is listed
    // like any other file.
    Write("zolm-manifest", "old manifest");
    // A non-ASCII product name is written byte for byte into the product line.
    Manifest m = ScanFolder(dir_, "Продукт", "1.2.3");
    // Files appear in byte order of path: app, d-e, d.f, d/x, sub/zolm-manifest. There is no
    // sequence line, because a scanned manifest has sequence 0, which formats without one.
    std::string expected = std::string("zolm-manifest 1\nproduct Продукт\nversion 1.2.3\n") + "file 755 3 " + kAbcSha +
                           " app\n" +                            //
                           "file 644 3 " + kAbcSha + " d-e\n" +  //
                           "file 755 4 88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589 d.f\n" +
                           "file 644 0 " + kEmptySha + " d/x\n" +  //
                           "file 644 3 " + kAbcSha + " sub/zolm-manifest\n";
    EXPECT_EQ(FormatManifest(m), expected);
    EXPECT_EQ(ParseManifest(expected), m);
    // 13 is the sum of the listed sizes: 3 + 3 + 4 + 0 + 3.
    EXPECT_EQ(m.TotalSize(), 13u);
    ASSERT_NE(m.Find("d.f"), nullptr);
    EXPECT_EQ(m.Find("d.f")->mode, 0755u);
    // Find matches only listed file paths, so neither the folder d nor the root manifest is an
    // entry.
    EXPECT_EQ(m.Find("d"), nullptr);
    EXPECT_EQ(m.Find("zolm-manifest"), nullptr);
}

TEST_F(ManifestTest, WrittenManifestVerifiesAndDescribesTheFolder) {
    MakeVersion();
    Signer signer = Signer::FromPem(signer_->certPem, signer_->keyPem);
    // Writes the signed manifest into the root of dir_ with sequence number 7.
    WriteSignedManifest(dir_, "demo", "2.0", 7, signer);
    WriteSignedManifest(dir_, "demo", "2.0", 7, signer);  // a second run does not list the first one's file
    // Checks that the signature chains to Roots() and that the signer is named Quillmoor LLC, then
    // returns the parsed content.
    Manifest m = ReadVerifiedManifest(dir_, Roots(), "Quillmoor LLC");
    EXPECT_EQ(m.sequence, 7u);
    Manifest scanned = ScanFolder(dir_, "demo", "2.0");
    // ScanFolder leaves the sequence at 0, so it is set to 7 before whole manifests are compared.
    scanned.sequence = 7;
    EXPECT_EQ(m, scanned);
    // The freshly written root zolm-manifest is not reported as unlisted by either check.
    EXPECT_EQ(CompareFolder(dir_, m, true), std::nullopt);
    EXPECT_EQ(CheckListedFiles(dir_, m), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(Path("zolm-manifest").c_str(), &st), 0);
    // Masking with 07777 keeps the set-id and sticky bits too, so the manifest must have exactly
    // 0644 with none of them.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // No file whose name contains signing is left in the folder after writing.
    for (const auto &entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find("signing"), std::string::npos) << entry.path();
    // The helper of every test installation writes the same.
    testing::WriteTestManifest(dir_, "demo", "2.0", 7, *signer_);
    EXPECT_EQ(ReadVerifiedManifest(dir_, Roots(), "Quillmoor LLC"), m);
}

TEST_F(ManifestTest, MalformedTextsAreRefusedNamingTheLine) {
    // The shortest valid manifest: the three header lines and no files. Cases append to it, so
    // their errors name lines from 4 on.
    const std::string head = "zolm-manifest 1\nproduct demo\nversion 1.0\n";
    const std::string sha = kAbcSha;
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "zolm-manifest line 1: the manifest ends before its product and version"},
        {"zolm-manifest 1\nproduct demo\n", "zolm-manifest line 3: the manifest ends before its product and version"},
        {"zolm-manifest 2\nproduct demo\nversion 1.0\n", "zolm-manifest line 1: expected \"zolm-manifest 1\""},
        {"zolm-manifest 1\r\nproduct demo\nversion 1.0\n", "zolm-manifest line 1: carriage return in the line"},
        {"zolm-manifest 1\nproduct demo\nversion 1.0", "zolm-manifest line 3: the line does not end with a line feed"},
        {"zolm-manifest 1\nproduct \nversion 1.0\n", "zolm-manifest line 2: expected \"product <name>\""},
        {"zolm-manifest 1\nproduct demo \nversion 1.0\n", "zolm-manifest line 2: expected \"product <name>\""},
        {"zolm-manifest 1\nproduct de\tmo\nversion 1.0\n", "zolm-manifest line 2: expected \"product <name>\""},
        {"zolm-manifest 1\nversion 1.0\nproduct demo\n", "zolm-manifest line 2: expected \"product <name>\""},
        {"zolm-manifest 1\nproduct demo\nversion ..\n",
         "zolm-manifest line 3: expected \"version <version folder name>\""},
        {"zolm-manifest 1\nproduct demo\nversion a/b\n",
         "zolm-manifest line 3: expected \"version <version folder name>\""},
        {head + "\n", "zolm-manifest line 4: expected \"file <mode> <size> <sha256> <path>\""},
        {head + "file  644 3 " + sha + " a\n", "zolm-manifest line 4: the mode is not 644 or 755"},
        {head + "file 0644 3 " + sha + " a\n", "zolm-manifest line 4: the mode is not 644 or 755"},
        {head + "file 700 3 " + sha + " a\n", "zolm-manifest line 4: the mode is not 644 or 755"},
        {head + "file 644 03 " + sha + " a\n", "zolm-manifest line 4: the size is not a decimal number of bytes"},
        {head + "file 644 -3 " + sha + " a\n", "zolm-manifest line 4: the size is not a decimal number of bytes"},
        {head + "file 644 +3 " + sha + " a\n", "zolm-manifest line 4: the size is not a decimal number of bytes"},
        {head + "file 644 18446744073709551616 " + sha + " a\n",
         "zolm-manifest line 4: the size is not a decimal number of bytes"},
        {head + "file 644 3 " + sha.substr(1) + " a\n",
         "zolm-manifest line 4: the SHA-256 is not 64 lower-case hex digits"},
        {head + "file 644 3 " + "BA7816BF" + sha.substr(8) + " a\n",
         "zolm-manifest line 4: the SHA-256 is not 64 lower-case hex digits"},
        {head + "file 644 3 " + sha + "\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " \n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " ../x\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " /x\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " a//b\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " a\\b\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " a b\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " x.\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " a/./b\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " zolm-manifest\n", "zolm-manifest line 4: invalid file path"},
        {head + "file 644 3 " + sha + " b\nfile 644 3 " + sha + " a\n",
         "zolm-manifest line 5: the paths are not sorted in byte order"},
        {head + "file 644 3 " + sha + " a\nfile 644 3 " + sha + " B\n",
         "zolm-manifest line 5: the paths are not sorted in byte order"},
        {head + "file 644 3 " + sha + " a\nfile 644 3 " + sha + " a\n",
         "zolm-manifest line 5: the path is listed twice"},
        {head + "file 644 3 " + sha + " d\nfile 644 3 " + sha + " d-e\nfile 644 3 " + sha + " d/x\n",
         "zolm-manifest line 6: a listed file is used as a folder"},
        {head + "file 644 18446744073709551615 " + sha + " a\nfile 644 1 " + sha + " b\n",
         "zolm-manifest line 5: the sizes add up to more than 2^64 bytes"},
        // The sequence number: line 4 only, from 1, one spelling.
        {head + "sequence 0\n", "zolm-manifest line 4: expected \"sequence <n>\" with n a decimal number from 1"},
        {head + "sequence 01\n", "zolm-manifest line 4: expected \"sequence <n>\" with n a decimal number from 1"},
        {head + "sequence \n", "zolm-manifest line 4: expected \"sequence <n>\" with n a decimal number from 1"},
        {head + "sequence 1 \n", "zolm-manifest line 4: expected \"sequence <n>\" with n a decimal number from 1"},
        {head + "sequence 18446744073709551616\n",
         "zolm-manifest line 4: expected \"sequence <n>\" with n a decimal number from 1"},
        {head + "sequence 2\nsequence 3\n", "zolm-manifest line 5: expected \"file <mode> <size> <sha256> <path>\""},
        {head + "file 644 3 " + sha + " a\nsequence 2\n",
         "zolm-manifest line 5: expected \"file <mode> <size> <sha256> <path>\""},
        {"zolm-manifest 1\nproduct demo\nsequence 2\nversion 1.0\n",
         "zolm-manifest line 3: expected \"version <version folder name>\""},
    };
    // SCOPED_TRACE prints the text of a failing case. A text that parses records a failure instead
    // of throwing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        try {
            ParseManifest(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    // The longest valid forms.
    Manifest m = ParseManifest(head + "file 755 18446744073709551615 " + sha + " a.b/c-d_e.txt\n");
    EXPECT_EQ(m.files.at(0).size, UINT64_MAX);
    // A manifest with no file lines is valid.
    EXPECT_EQ(ParseManifest(head).files.size(), 0u);
    // Without the sequence line (the first manifests) the sequence is 0; with it, written back the same.
    EXPECT_EQ(ParseManifest(head).sequence, 0u);
    // The sequence line sits right after the version line and before any file line. Formatting
    // writes it back in the same place, so this text round-trips byte for byte.
    const std::string sequenced = head + "sequence 18446744073709551615\nfile 644 3 " + sha + " a\n";
    m = ParseManifest(sequenced);
    EXPECT_EQ(m.sequence, UINT64_MAX);
    EXPECT_EQ(m.files.size(), 1u);
    EXPECT_EQ(FormatManifest(m), sequenced);
}

TEST_F(ManifestTest, FormatRefusesWhatWouldNotReadBack) {
    // Listing b before a would not parse back, so formatting throws instead of writing it.
    Manifest m{"demo", "1.0", {{"b", 0644, 1, kAbcSha}, {"a", 0644, 1, kAbcSha}}};
    EXPECT_THROW(FormatManifest(m), ManifestError);
    // A line feed in the product name would split the product line.
    EXPECT_THROW(FormatManifest({"de\nmo", "1.0", {}}), ManifestError);
    // 0700 is neither 644 nor 755, the only modes a file line can hold.
    EXPECT_THROW(FormatManifest({"demo", "1.0", {{"a", 0700, 1, kAbcSha}}}), ManifestError);
}

TEST_F(ManifestTest, SignatureAndSignerAreChecked) {
    std::string text = "zolm-manifest 1\nproduct demo\nversion 1.0\nfile 644 3 " + std::string(kAbcSha) + " a\n";
    // A signed manifest file is the content bytes followed directly by a signature block made over
    // those bytes with the given certificate and key.
    auto signedBy = [&](const std::string &content, const Issued &who) {
        std::vector<uint8_t> file(content.begin(), content.end());
        std::vector<uint8_t> block = MakeSignatureBlock(file, Signer::FromPem(who.certPem, who.keyPem));
        file.insert(file.end(), block.begin(), block.end());
        return file;
    };
    std::vector<uint8_t> good = signedBy(text, *signer_);
    // A valid file yields the same Manifest as parsing its text alone.
    EXPECT_EQ(VerifyManifest(good, Roots(), "Quillmoor LLC"), ParseManifest(text));

    Issued other = testing::MakeSigner(*root_, "Someone Else");
    // An empty expected signer name accepts any signer whose certificate chains to the trusted
    // root.
    EXPECT_EQ(VerifyManifest(signedBy(text, other), Roots(), "").product, "demo");  // any signer
    std::vector<uint8_t> tampered = good;
    // In "file 644 3" the size digit sits at offset 9, so this changes the signed bytes from size
    // 3 to 4 while the text stays a well-formed manifest.
    tampered[text.find("file 644 3") + 9] = '4';
    std::vector<uint8_t> unsignedFile(text.begin(), text.end());
    // A second root whose signer will carry the expected name, so only the chain check can fail.
    Issued otherRoot = testing::MakeRoot("Other Root");

    // Each refusal is checked both by its Refusal kind and by its exact message.
    struct Case {
        const char *name;
        std::vector<uint8_t> file;
        Refusal refusal;
        const char *text;
    } cases[] = {
        {"unsigned", unsignedFile, Refusal::kNotSigned, "the file carries no code signature"},
        {"changed after signing", tampered, Refusal::kBadDigest, "the code signature does not match the file"},
        {"another signer", signedBy(text, other), Refusal::kWrongSigner, "signer is not trusted"},
        {"another root", signedBy(text, testing::MakeSigner(otherRoot, "Quillmoor LLC")), Refusal::kUntrustedRoot,
         "the code signature's certificate does not chain to a trusted root (unable to get local issuer "
         "certificate)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VerifyManifest(c.file, Roots(), "Quillmoor LLC");
            ADD_FAILURE() << "accepted";
        } catch (const SignatureError &e) {
            EXPECT_EQ(e.refusal(), c.refusal);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // A well signed text that is no manifest.
    try {
        VerifyManifest(signedBy("zolm-manifest 1\n", *signer_), Roots(), "Quillmoor LLC");
        ADD_FAILURE() << "accepted";
    } catch (const ManifestError &e) {
        EXPECT_EQ(std::string(e.what()), "zolm-manifest line 2: the manifest ends before its product and version");
    }
}

TEST_F(ManifestTest, ManifestFileThatCannotBeRead) {
    // error is the errno value that ManifestError::error() reports. The too large case makes a
    // file of 16 << 20 = 16777216 bytes plus one.
    struct Case {
        const char *name;
        std::function<void()> make;
        int error;
        std::string text;
    } cases[] = {
        {"missing", [] {}, ENOENT, Path("zolm-manifest") + ": No such file or directory"},
        {"symbolic link",
         [&] {
             // The link is relative and points at real in the same folder, so it resolves, yet it
             // is still refused with ELOOP.
             Write("real", "x");
             fs::create_symlink("real", Path("zolm-manifest"));
         },
         ELOOP, Path("zolm-manifest") + ": not a regular file"},
        {"folder", [&] { fs::create_directory(Path("zolm-manifest")); }, EINVAL,
         Path("zolm-manifest") + ": not a regular file"},
        {"too large", [&] { fs::resize_file((Write("zolm-manifest", ""), Path("zolm-manifest")), (16u << 20) + 1); },
         EFBIG, Path("zolm-manifest") + ": the file is too large"},
    };
    // Each case starts from an empty folder, so nothing from an earlier case remains.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        c.make();
        try {
            // The folder is passed with a trailing slash, yet the error names dir_/zolm-manifest
            // with a single slash.
            ReadVerifiedManifest(dir_ + "/", Roots(), "Quillmoor LLC");
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError &e) {
            EXPECT_EQ(e.error(), c.error);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST_F(ManifestTest, ScanRefusesWhatAVersionCannotHold) {
    // Each case adds one bad entry next to a good lib/good.so. The scan must throw, naming the
    // entry by its path inside the folder. Symbolic links are refused whether their target exists
    // or not, and a non-ASCII folder name is refused even though product names may be non-ASCII.
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"symbolic link", [&] { fs::create_symlink("/etc/passwd", Path("lib/libc.so.6")); },
         "lib/libc.so.6: a version holds only regular files and folders"},
        {"dangling symbolic link", [&] { fs::create_symlink("nowhere", Path("lib/x")); },
         "lib/x: a version holds only regular files and folders"},
        {"linked folder", [&] { fs::create_directory_symlink("/etc", Path("lib/etc")); },
         "lib/etc: a version holds only regular files and folders"},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(Path("lib/pipe").c_str(), 0600), 0); },
         "lib/pipe: a version holds only regular files and folders"},
        {"blank in a name", [&] { Write("lib/a b", "x"); }, "lib/a b: invalid file path"},
        {"bad folder name", [&] { Write("lib/ü/x", "x"); }, "lib/ü/x: invalid file path"},
        {"name ends in a dot", [&] { Write("x.", "x"); }, "x.: invalid file path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        // Recreates dir_ together with lib, because remove_all removed dir_ itself.
        fs::create_directories(Path("lib"));
        Write("lib/good.so", "abc");
        c.make();
        try {
            ScanFolder(dir_, "demo", "1.0");
            ADD_FAILURE() << "accepted";
        } catch (const ManifestError &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST_F(ManifestTest, FirstDifferenceBetweenFolderAndManifest) {
    // The first difference each of the three checks must report, where nullopt means none.
    // CheckListedFiles looks only at listed paths, so unlisted files and links give it nothing to
    // report.
    struct Case {
        const char *name;
        std::function<void()> change;
        std::optional<FolderDifference> full;    // CompareFolder with digests
        std::optional<FolderDifference> sizes;   // CompareFolder without digests
        std::optional<FolderDifference> listed;  // CheckListedFiles
    } cases[] = {
        {"unchanged", [] {}, std::nullopt, std::nullopt, std::nullopt},
        {"listed file missing", [&] { fs::remove(Path("d/x")); }, FolderDifference{Kind::kMissing, "d/x"},
         FolderDifference{Kind::kMissing, "d/x"}, FolderDifference{Kind::kMissing, "d/x"}},
        {"listed folder missing", [&] { fs::remove_all(Path("d")); }, FolderDifference{Kind::kMissing, "d/x"},
         FolderDifference{Kind::kMissing, "d/x"}, FolderDifference{Kind::kMissing, "d/x"}},
        {"unlisted library", [&] { Write("d/libc.so.6", "evil"); }, FolderDifference{Kind::kUnlisted, "d/libc.so.6"},
         FolderDifference{Kind::kUnlisted, "d/libc.so.6"}, std::nullopt},
        {"unlisted file in a new folder", [&] { Write("e/f/g", ""); }, FolderDifference{Kind::kUnlisted, "e/f/g"},
         FolderDifference{Kind::kUnlisted, "e/f/g"}, std::nullopt},
        {"unlisted symbolic link", [&] { fs::create_symlink("/lib", Path("lnk")); },
         FolderDifference{Kind::kNotRegular, "lnk"}, FolderDifference{Kind::kNotRegular, "lnk"}, std::nullopt},
        {"other size", [&] { Write("d-e", "abcd"); }, FolderDifference{Kind::kSize, "d-e"},
         FolderDifference{Kind::kSize, "d-e"}, FolderDifference{Kind::kSize, "d-e"}},
        {"same size, other bytes", [&] { Write("d-e", "abd"); }, FolderDifference{Kind::kDigest, "d-e"}, std::nullopt,
         std::nullopt},
        {"listed file is a symbolic link",
         [&] {
             fs::remove(Path("app"));
             fs::create_symlink("d-e", Path("app"));
         },
         FolderDifference{Kind::kNotRegular, "app"}, FolderDifference{Kind::kNotRegular, "app"},
         FolderDifference{Kind::kNotRegular, "app"}},
        {"folder of a listed file is a symbolic link",
         [&] {
             // d/x stays readable through the link. Still, both CompareFolder modes name d as not
             // regular, and CheckListedFiles reports d/x missing, so listed files are not reached
             // through a linked folder.
             fs::rename(Path("d"), Path("real-d"));
             fs::create_directory_symlink("real-d", Path("d"));
         },
         FolderDifference{Kind::kNotRegular, "d"}, FolderDifference{Kind::kNotRegular, "d"},
         FolderDifference{Kind::kMissing, "d/x"}},
        {"listed file is a folder",
         [&] {
             fs::remove(Path("d.f"));
             fs::create_directory(Path("d.f"));
         },
         FolderDifference{Kind::kNotRegular, "d.f"}, FolderDifference{Kind::kNotRegular, "d.f"},
         FolderDifference{Kind::kNotRegular, "d.f"}},
        {"the first in path order is named",
         [&] {
             // Three differences at once. With digests the first in byte order is d-e's changed
             // bytes. Without digests d-e's size still matches, so d/x's size comes first. The
             // removed sub/zolm-manifest sorts after both and is never named.
             Write("d/x", "longer");
             fs::remove(Path("sub/zolm-manifest"));
             Write("d-e", "abd");
         },
         FolderDifference{Kind::kDigest, "d-e"}, FolderDifference{Kind::kSize, "d/x"},
         FolderDifference{Kind::kSize, "d/x"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakeVersion();
        // The manifest is scanned before the root zolm-manifest is written, so that file is never
        // listed; the comparisons must still ignore it.
        Manifest m = ScanFolder(dir_, "demo", "1.0");
        Write("zolm-manifest", "never compared");
        c.change();
        EXPECT_EQ(CompareFolder(dir_, m, true), c.full);
        EXPECT_EQ(CompareFolder(dir_, m, false), c.sizes);
        EXPECT_EQ(CheckListedFiles(dir_, m), c.listed);
    }
}

TEST_F(ManifestTest, DigestOfALargeFileIsReadInPieces) {
    // More than one read buffer, so the pieces are joined in order.
    std::string big(3u << 20, '\0');
    // 3 << 20 bytes are 3 MiB. Each byte depends on its position, and i >> 20 adds 0, 1 or 2 per
    // mebibyte, so pieces joined out of order or repeated would change the digest.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 20));
    Write("big", big);
    Manifest m = ScanFolder(dir_, "demo", "1.0");
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].size, big.size());
    std::string expected;
    {
        // sha256sum output starts with the 64 hex digits, and only those are kept, so a long path
        // cut off by the 128-byte buffer does not matter.
        FILE *p = ::popen(("sha256sum " + Path("big")).c_str(), "r");
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        ::pclose(p);
        expected.assign(line, 64);
    }
    EXPECT_EQ(m.files[0].sha256, expected);
}

}  // namespace
}  // namespace zolm::platform::codesign
