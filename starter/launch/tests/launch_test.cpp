// The signature check and the signed start in process, with roots and signers of the test's own:
// refusals with their exact texts, the start from the verified descriptor, failed execs, and the
// launch's environment and final error message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "platform/codesign/code_signature.h"
#include "starter/launch/application_launch.h"
#include "starter/launch/process_start.h"
#include "starter/launch/signature_check.h"
#include "starter/support/starter_error.h"
#include "starter/tests/test_support.h"
#include "test_pki.h"

using namespace zolm::starter;
using namespace zolm::starter::testing;
namespace codesign = zolm::platform::codesign;
namespace pki = zolm::platform::codesign::testing;
namespace fs = std::filesystem;

namespace {

// One root and two signers are made once for the whole suite and shared by every test, while each
// test gets its own dir for program copies. ours_ carries the name kRequiredSigner holds and
// theirs_ a different name under the same root, so only the signer comparison tells them apart.
class SignedPrograms : public ::testing::Test {
protected:
    // The certificates live behind raw pointers created here and deleted in TearDownTestSuite, so
    // they exist from the suite's first test to its last.
    static void SetUpTestSuite() {
        root_ = new pki::Issued(pki::MakeRoot("Test Root"));
        ours_ = new pki::Issued(pki::MakeSigner(*root_, "Quillmoor LLC"));
        theirs_ = new pki::Issued(pki::MakeSigner(*root_, "Other Publisher"));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete ours_;
        delete theirs_;
    }

    // A copy of a system program, signed by signer when given.
    std::string Program(const std::string &name, const std::string &from, const pki::Issued *signer) {
        // Names may hold a subfolder, as Launch's "VERSIONS/2.0/app" does; that folder must
        // already exist, because copy_file creates none.
        std::string path = dir / name;
        // overwrite_existing lets one test put a new program under the same name, as
        // FailuresEndInTheFinalErrorMessage does three times with the application.
        fs::copy_file(from, path, fs::copy_options::overwrite_existing);
        // With nullptr the copy stays unsigned, which is how the tests reach the not-signed
        // refusal.
        if (signer != nullptr) codesign::SignFile(path, codesign::Signer::FromPem(signer->certPem, signer->keyPem));
        return path;
    }
    // A new TrustedRoots is built from the suite root alone on every call, so the built-in roots
    // never take part in these checks.
    codesign::TrustedRoots Roots() const { return codesign::TrustedRoots::FromPem(root_->certPem); }

    TempDir dir;
    static pki::Issued *root_, *ours_, *theirs_;
};
pki::Issued *SignedPrograms::root_ = nullptr;
pki::Issued *SignedPrograms::ours_ = nullptr;
pki::Issued *SignedPrograms::theirs_ = nullptr;

// Folds the three outcomes of VerifyFileSignature into one comparable string: "accepted" for a
// valid descriptor, "not opened" for an invalid one (missing file or folder), or the StarterError
// text for a refusal.
std::string VerifyError(const std::string &path, const std::string &signer, const codesign::TrustedRoots &roots) {
    try {
        zolm::platform::UniqueFd fd = VerifyFileSignature(path, signer, roots);
        return fd.Valid() ? "accepted" : "not opened";
    } catch (const StarterError &e) {
        return e.what();
    }
}

// Each case compares VerifyError's string with its expected text. Both "unsigned" cases refuse,
// the one with an empty signer included, because the signature is checked before the signer's name
// is compared. The folder opens, but it is not a regular file, so it gives "not opened" rather
// than a refusal.
TEST_F(SignedPrograms, VerifyFileSignatureRefusals) {
    std::string ours = Program("ours", "/bin/true", ours_);
    std::string theirs = Program("theirs", "/bin/true", theirs_);
    std::string unsignedProgram = Program("unsigned", "/bin/true", nullptr);
    // Signed like ours and altered afterwards, so its signature no longer matches its bytes and
    // the bad-digest text is expected.
    std::string modified = Program("modified", "/bin/true", ours_);
    {
        // One byte changed after signing, in the middle of the program.
        int fd = ::open(modified.c_str(), O_RDWR);
        char byte = 0;
        // The assertion also catches a program shorter than 1001 bytes, where the read at offset
        // 1000 would return no byte.
        ASSERT_EQ(::pread(fd, &byte, 1, 1000), 1);
        // XOR with 0x20 flips one bit, so the byte written back always differs from the byte read,
        // whatever its value.
        byte ^= 0x20;
        ASSERT_EQ(::pwrite(fd, &byte, 1, 1000), 1);
        ::close(fd);
    }
    struct Case {
        const char *name;
        std::string path;
        std::string signer;
        std::string expected;
    } cases[] = {
        {"ours", ours, kRequiredSigner, "accepted"},
        {"any signer wanted", theirs, "", "accepted"},
        {"another publisher", theirs, kRequiredSigner, "signer is not trusted"},
        {"name compared case-sensitively", ours, "quillmoor llc", "signer is not trusted"},
        {"unsigned", unsignedProgram, kRequiredSigner,
         "Вызов WinVerifyTrust вернул ошибку -2146762496: у файла нет кодовой подписи"},
        {"unsigned, any signer", unsignedProgram, "",
         "Вызов WinVerifyTrust вернул ошибку -2146762496: у файла нет кодовой подписи"},
        {"one byte modified", modified, kRequiredSigner,
         "Вызов WinVerifyTrust вернул ошибку -2146869232: кодовая подпись не соответствует файлу"},
        {"missing", dir / "missing", kRequiredSigner, "not opened"},
        {"folder", dir.path(), kRequiredSigner, "not opened"},
    };
    // Each case gets fresh Roots, and c.name tells which row failed.
    for (const Case &c : cases) EXPECT_EQ(VerifyError(c.path, c.signer, Roots()), c.expected) << c.name;

    // A root the starter does not trust.
    auto otherRoots = codesign::TrustedRoots::FromPem(pki::MakeRoot("Elsewhere").certPem);
    // The same program that passes above is refused once only an unrelated root is trusted: the
    // chain to a trusted root matters, not just the signer's name.
    EXPECT_EQ(VerifyError(ours, kRequiredSigner, otherRoots),
              "Вызов WinVerifyTrust вернул ошибку -2146762487: сертификат кодовой подписи не выдан доверенным "
              "удостоверяющим центром");
}

// Every refusal reads in the user's language; another publisher keeps the trust check's own text.
TEST(SignatureRefusalText, EachRefusalHasItsOwnRussianReason) {
    using codesign::Refusal;
    const struct {
        Refusal refusal;
        int code;
        const char *what;
        const char *shown;
    } cases[] = {
        {Refusal::kNotSigned, 0, "the file carries no code signature", "у файла нет кодовой подписи"},
        {Refusal::kBadDigest, 0, "the code signature does not match the file",
         "кодовая подпись не соответствует файлу"},
        {Refusal::kUntrustedRoot, 0, "does not chain (unable to get local issuer certificate)",
         "сертификат кодовой подписи не выдан доверенным удостоверяющим центром"},
        {Refusal::kExpired, 0, "outside its validity period",
         "сертификат кодовой подписи просрочен или ещё не действует"},
        {Refusal::kWrongUsage, 0, "not valid for code signing",
         "сертификат кодовой подписи не предназначен для подписи программ"},
        {Refusal::kWrongSigner, 0, "the code signature's key is not the publisher's pinned key",
         "ключ кодовой подписи не является ключом издателя"},
        {Refusal::kWrongSigner, 0, "signer is not trusted", "signer is not trusted"},
        {Refusal::kReadFailed, EINVAL, "not a regular file", "не является обычным файлом"},
        {Refusal::kReadFailed, EIO, "read", std::strerror(EIO)},
    };
    // The errors are built directly, with no file involved. SignatureRefusalText reads only
    // refusal(), code() and what(): kWrongSigner is split by its what text, and kReadFailed by its
    // code (EINVAL gets its own text, any other code gets strerror). The code is 0 where it is not
    // consulted.
    for (const auto &c : cases)
        EXPECT_EQ(SignatureRefusalText(codesign::SignatureError(c.refusal, c.code, c.what)), c.shown) << c.what;
}

TEST_F(SignedPrograms, SignedStartRunsTheProgramAndReportsFailedStarts) {
    // The fields in order are argv {"prog"}, currentDirectory dir, detached true and no inherited
    // descriptors. argv[0] need not match the path, because the program runs from its descriptor.
    ProcessRequest request{{"prog"}, dir.path(), true, {}};
    pid_t pid = SignedStart(Program("true", "/bin/true", ours_), request, kRequiredSigner, Roots());
    ASSERT_GT(pid, 0);
    // The exit codes 0 from true and 1 from false show that the checked program ran and that
    // WaitForExit passes its status through unchanged.
    EXPECT_EQ(WaitForExit(pid), 0);
    pid = SignedStart(Program("false", "/bin/false", ours_), request, kRequiredSigner, Roots());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForExit(pid), 1);

    // errno is cleared so the check sees only what SignedStart leaves. Here open fails with
    // ENOENT, and SignedStart returns -1 before any process is made.
    errno = 0;
    EXPECT_EQ(SignedStart(dir / "missing", request, kRequiredSigner, Roots()), -1);
    EXPECT_EQ(errno, ENOENT);

    // Signed, but the exec fails: the close-on-exec pipe brings the reason back.
    std::string notExecutable = Program("plain", "/bin/true", ours_);
    ::chmod(notExecutable.c_str(), 0644);
    if (::geteuid() != 0) {  // root may execute any file with an execute bit; this one has none either way
        errno = 0;
        // The signature is accepted, but mode 0644 lacks execute permission. posix_spawn reports
        // the exec's EACCES, and SignedStart saves and restores errno around closing the
        // descriptor, so the value survives.
        EXPECT_EQ(SignedStart(notExecutable, request, kRequiredSigner, Roots()), -1);
        EXPECT_EQ(errno, EACCES);
    }
    // 4096 'x' bytes are no program format the kernel can run. Signing it and setting 0755 lets
    // the check and the permission pass, so only the exec fails, expected here as ENOEXEC.
    WriteFile(dir / "data", std::string(4096, 'x'));
    std::string data = dir / "data";
    codesign::SignFile(data, codesign::Signer::FromPem(ours_->certPem, ours_->keyPem));
    ::chmod(data.c_str(), 0755);
    errno = 0;
    EXPECT_EQ(SignedStart(data, request, kRequiredSigner, Roots()), -1);
    EXPECT_EQ(errno, ENOEXEC);

    // A folder that cannot be entered fails the start too.
    errno = 0;
    // The chdir file action runs in the child before the exec. Its ENOENT for the missing folder
    // comes back as posix_spawn's result, so the signed, runnable program still yields -1.
    EXPECT_EQ(SignedStart(Program("true2", "/bin/true", ours_), {{"prog"}, dir / "no-such-folder", false, {}},
                          kRequiredSigner, Roots()),
              -1);
    EXPECT_EQ(errno, ENOENT);
}

// Both descriptors are close-on-exec. Only the one listed in inherited must reach the child under
// the same number, and the starter's own flag on it must stay set.
TEST(ProcessStart, OnlyTheNamedDescriptorsAreInherited) {
    // Both close-on-exec, as every descriptor of the starter is: the child gets the named one only,
    // under its own number, and the starter's flag stays as it was.
    int named = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(named, 0);
    ASSERT_GE(other, 0);
    // The script exits 0 only when the shell has the named descriptor open and lacks the other
    // one, so WaitForExit's 0 proves both at once.
    const std::string script =
        "test -e /proc/self/fd/" + std::to_string(named) + " && ! test -e /proc/self/fd/" + std::to_string(other);
    pid_t pid = StartFromPath("/bin/sh", {{"sh", "-c", script}, "", true, {named}});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForExit(pid), 0);
    // F_GETFD still returns FD_CLOEXEC after the start, because the dup2 onto itself acted in the
    // child only.
    EXPECT_EQ(::fcntl(named, F_GETFD), FD_CLOEXEC);
    ::close(named);
    ::close(other);
}

// The descriptor from the check is kept across a rename that puts an unsigned /bin/false at the
// same path.
TEST_F(SignedPrograms, AFileSwappedAfterTheCheckDoesNotRun) {
    // The verified program ends with 0; the one put in its place afterwards ends with 1.
    std::string path = Program("app", "/bin/true", ours_);
    zolm::platform::UniqueFd fd = VerifyFileSignature(path, kRequiredSigner, Roots());
    ASSERT_TRUE(fd.Valid());
    std::string impostor = Program("impostor", "/bin/false", nullptr);
    // rename replaces only the directory entry. The open descriptor still refers to the file that
    // was checked.
    ASSERT_EQ(::rename(impostor.c_str(), path.c_str()), 0);
    // StartFromDescriptor executes /proc/self/fd/N, which is the verified file, so the exit code
    // is true's 0 and not false's 1.
    pid_t pid = StartFromDescriptor(fd.Get(), {{path}, "", true, {}});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitForExit(pid), 0);
    // The swapped file itself would have failed the check.
    EXPECT_EQ(VerifyError(path, kRequiredSigner, Roots()),
              "Вызов WinVerifyTrust вернул ошибку -2146762496: у файла нет кодовой подписи");
}

// Exit code 0 on both starts needs the sealed copy. Without it, Start would fall back to
// SignedStart on the path, where the impostor is /bin/false signed by ours_: it would pass the
// fresh check and end with 1.
TEST_F(SignedPrograms, AVerifiedProgramRunsTheCheckedBytesAtEveryStart) {
    std::string path = Program("tool", "/bin/true", ours_);
    VerifiedProgram program(path, kRequiredSigner, Roots());
    ASSERT_TRUE(program.Valid());
    // Changed in place and then replaced: every start still runs the checked program.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string impostor = Program("impostor", "/bin/false", ours_);
    ASSERT_EQ(::rename(impostor.c_str(), path.c_str()), 0);
    // Two starts show that the one check serves repeated starts.
    for (int i = 0; i < 2; ++i) {
        pid_t pid = program.Start({{path}, "", true, {}});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(WaitForExit(pid), 0);
    }

    // The refusals are those of the single check, raised when the program is loaded.
    std::string unsignedProgram = Program("unsigned", "/bin/true", nullptr);
    std::string theirs = Program("theirs", "/bin/true", theirs_);
    for (const std::string &refused : {unsignedProgram, theirs}) {
        try {
            // Construction runs the whole check, so a refused program throws here; ADD_FAILURE
            // reports any one that loads.
            VerifiedProgram p(refused, kRequiredSigner, Roots());
            ADD_FAILURE() << refused << " loaded";
        } catch (const StarterError &e) {
            EXPECT_EQ(std::string(e.what()), refused == theirs ? "signer is not trusted"
                                                               : "Вызов WinVerifyTrust вернул ошибку -2146762496: "
                                                                 "у файла нет кодовой подписи");
        }
    }
    errno = 0;
    // The constructor returns as soon as open fails, so neither sealed_ nor opened_ is set,
    // Valid() is false and errno holds open's ENOENT.
    EXPECT_FALSE(VerifiedProgram(dir / "missing", kRequiredSigner, Roots()).Valid());
    EXPECT_EQ(errno, ENOENT);

    // A file without execute permission does not become runnable through the copy.
    if (::geteuid() != 0) {
        std::string plain = Program("plain", "/bin/true", ours_);
        ::chmod(plain.c_str(), 0644);
        // access(X_OK) fails for 0644, so no sealed copy is made and the constructor only checks
        // the file. Start then goes through SignedStart, whose exec fails with EACCES as it would
        // from the path itself.
        VerifiedProgram notExecutable(plain, kRequiredSigner, Roots());
        errno = 0;
        EXPECT_EQ(notExecutable.Start({{plain}, "", true, {}}), -1);
        EXPECT_EQ(errno, EACCES);
    }
}

// The launch with its settings given as a map; the final error is recorded.
class Launch : public SignedPrograms {
protected:
    // Each test gets a VERSIONS/2.0 folder and the settings a launch needs. probe.url only becomes
    // CRYPTO_URL and is never fetched in these tests.
    void SetUp() override {
        fs::create_directories(dir / "VERSIONS/2.0");
        settings = {{"versions.current", "2.0"},
                    {"versions.product", "demo"},
                    {"application.main", "app"},
                    {"application.title", "Демо"},
                    {"probe.url", "https://probe.example/ok"}};
    }
    // Builds LaunchServices from the fixture's state. roots is held by the fixture so that the
    // pointer in s.roots stays valid through the whole run. The proxy, the two empty strings and
    // "GUID-1" become HTTPS_PROXY_SERVER, HTTPS_PROXY_USERNAME, HTTPS_PROXY_PASSWORD and
    // SPLASH_GUID.
    void Run(std::vector<std::string> args = {}, bool isWine = false) {
        roots = std::make_unique<codesign::TrustedRoots>(Roots());
        LaunchServices s;
        // Absent keys read as empty strings, just as settings that are present but blank would.
        s.readSetting = [this](std::string_view key) {
            auto it = settings.find(std::string(key));
            return it == settings.end() ? std::string() : it->second;
        };
        // Versions map to dir/VERSIONS/<v>/ with a trailing slash; the expected error texts build
        // their paths from the same form.
        s.versionDirectory = [this](std::string_view v) { return dir / ("VERSIONS/" + std::string(v) + "/"); };
        s.programDirectory = dir.path() + "/";
        // Final errors are collected in order instead of being shown, so a test may call Run
        // several times and check all the texts afterwards.
        s.showFinalError = [this](const std::string &text) { shown.push_back(text); };
        s.roots = roots.get();
        s.isWine = isWine;
        started.push_back(
            ApplicationLauncher(std::move(s), std::move(args)).RunApplication("proxy:3128", "", "", "GUID-1"));
    }

    // The version's signed manifest, by the publisher unless another signer is given.
    void Describe(const pki::Issued *signer = nullptr, const std::string &product = "demo",
                  const std::string &version = "2.0") {
        // Writes a manifest for the version folder's current files, signed by ours_ unless another
        // signer is passed; it must be written again after any change that should stay described.
        pki::WriteTestManifest(dir / "VERSIONS/2.0", product, version, 1, signer != nullptr ? *signer : *ours_);
    }

    std::map<std::string, std::string> settings;
    std::unique_ptr<codesign::TrustedRoots> roots;
    std::vector<std::string> shown;
    std::vector<bool> started;  // what each Run returned
};

TEST_F(Launch, TheEnvironmentIsSetAndASignedApplicationStarts) {
    Program("VERSIONS/2.0/app", "/bin/true", ours_);
    Describe();
    Run({"a b"});
    // The message is evaluated only when the expectation fails, so front() is taken only from a
    // non-empty vector.
    EXPECT_TRUE(shown.empty()) << shown.front();
    EXPECT_EQ(started, std::vector<bool>{true});
    const std::pair<const char *, std::string> expected[] = {
        {"HTTPS_PROXY_SERVER", "proxy:3128"},       {"HTTPS_PROXY_USERNAME", ""}, {"HTTPS_PROXY_PASSWORD", ""},
        {"CRYPTO_URL", "https://probe.example/ok"}, {"SPLASH_GUID", "GUID-1"},    {"START_DIRECTORY", dir.path() + "/"},
    };
    // The launch sets these variables in the test's own process, so the child gets them through
    // environ. The empty values stay set: getenv must return non-null for them.
    for (const auto &[name, value] : expected) {
        const char *actual = std::getenv(name);
        ASSERT_NE(actual, nullptr) << name << " is not set";  // empty values stay set
        EXPECT_EQ(actual, value) << name;
    }
}

// With isWine set, an unsigned program with no manifest at all starts without any final error.
TEST_F(Launch, UnderWineAnUnsignedApplicationStarts) {
    Program("VERSIONS/2.0/app", "/bin/true", nullptr);
    Run({}, true);
    EXPECT_TRUE(shown.empty()) << shown.front();
}

TEST_F(Launch, FailuresEndInTheFinalErrorMessage) {
    // The prefix uses \r\n line ends, and each Run appends one text to shown.
    const std::string prefix = "При запуске приложения \"Демо\" произошла ошибка:\r\n\r\n";
    // Described by a valid manifest, but signed by theirs_: the text is the signer comparison's
    // own.
    Program("VERSIONS/2.0/app", "/bin/true", theirs_);
    Describe();
    Run();
    Program("VERSIONS/2.0/app", "/bin/true", nullptr);
    Describe();
    Run();
    // Signed and described, but not executable: the start itself fails.
    Program("VERSIONS/2.0/app", "/bin/true", ours_);
    fs::permissions(dir / "VERSIONS/2.0/app", fs::perms(0644));
    Describe();
    Run();
    ASSERT_EQ(shown.size(), 3u);
    // RunApplication returns false for every one of the three failures.
    EXPECT_EQ(started, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(shown[0], prefix + "signer is not trusted");
    EXPECT_EQ(shown[1], prefix + "Вызов WinVerifyTrust вернул ошибку -2146762496: у файла нет кодовой подписи");
    EXPECT_EQ(shown[2], prefix + "Вызов CreateProcess(\"" + dir.path() +
                            "/VERSIONS/2.0/app\") вернул ошибку 13: Permission denied");
}

// The version is started only as its signed manifest describes it: publisher, product, version, and
// every listed file present with its listed size. Digests and unlisted files are the installer's
// check, not the launch's.
TEST_F(Launch, TheVersionMustMatchItsSignedManifest) {
    const std::string prefix = "При запуске приложения \"Демо\" произошла ошибка:\r\n\r\n";
    const std::string folder = dir / "VERSIONS/2.0/";
    const std::string manifest = folder + "zolm-manifest";
    // A signer with the required name but under a root the test does not trust, for the
    // untrusted-root refusal of the manifest.
    pki::Issued otherRoot = pki::MakeRoot("Elsewhere");
    pki::Issued elsewhere = pki::MakeSigner(otherRoot, "Quillmoor LLC");
    // The table covers the manifest's signature and content, the listed files, and the ownership
    // and write permissions of the folders above the version. The sticky bit excuses a shared
    // folder above VERSIONS, but not VERSIONS itself.
    struct Case {
        const char *name;
        std::function<void()> change;  // after a complete, described version
        std::string error;             // empty: the application starts
        bool asRoot = false;           // the change needs root
    } cases[] = {
        {"described", [] {}, ""},
        {"no manifest", [&] { fs::remove(manifest); },
         "описание версии \"" + manifest + "\" не найдено: версию нельзя проверить."},
        {"manifest signed by another publisher", [&] { Describe(theirs_); },
         "подпись описания версии \"" + manifest + "\" не принята: signer is not trusted"},
        {"manifest signed under another root", [&] { Describe(&elsewhere); },
         "подпись описания версии \"" + manifest +
             "\" не принята: Вызов WinVerifyTrust вернул ошибку -2146762487: сертификат кодовой подписи не выдан "
             "доверенным удостоверяющим центром"},
        {"manifest changed after signing",
         [&] {
             std::string text = ReadFile(manifest);
             // "product demo" is 12 characters and its replacement is too, so the file keeps its
             // size and only its signed bytes change.
             text.replace(text.find("product demo"), 12, "product dema");
             WriteFile(manifest, text);
         },
         "подпись описания версии \"" + manifest +
             "\" не принята: Вызов WinVerifyTrust вернул ошибку -2146869232: кодовая подпись не соответствует "
             "файлу"},
        {"unsigned manifest", [&] { WriteFile(manifest, "zolm-manifest 1\nproduct demo\nversion 2.0\n"); },
         "подпись описания версии \"" + manifest +
             "\" не принята: Вызов WinVerifyTrust вернул ошибку -2146762496: у файла нет кодовой подписи"},
        {"manifest is a symbolic link",
         [&] {
             // The real manifest moves out and a link takes its name. The expected text is the
             // system's ELOOP message, so the read must not follow the link.
             fs::rename(manifest, dir / "elsewhere");
             fs::create_symlink(dir / "elsewhere", manifest);
         },
         "не удалось прочитать описание версии \"" + manifest + "\": Too many levels of symbolic links"},
        {"other product", [&] { Describe(nullptr, "other"); },
         "описание версии \"" + manifest + "\" относится к другому продукту (\"other\")."},
        {"other version", [&] { Describe(nullptr, "demo", "1.0"); },
         "описание версии \"" + manifest + "\" относится к другой версии (\"1.0\")."},
        {"listed file missing", [&] { fs::remove(folder + "lib/libdemo.so"); },
         "файл \"" + folder + "lib/libdemo.so\" версии отсутствует, хотя указан в описании версии (zolm-manifest)."},
        {"listed program missing", [&] { fs::remove(folder + "app"); },
         "файл \"" + folder + "app\" версии отсутствует, хотя указан в описании версии (zolm-manifest)."},
        {"listed file of another size", [&] { WriteFile(folder + "lib/libdemo.so", "longer library"); },
         "файл \"" + folder + "lib/libdemo.so\" версии не совпадает с описанием версии (zolm-manifest)."},
        {"listed file is a symbolic link",
         [&] {
             fs::remove(folder + "lib/libdemo.so");
             // A link in a listed file's place is refused as not a regular file, even when its
             // target is a real program.
             fs::create_symlink("/bin/true", folder + "lib/libdemo.so");
         },
         "файл \"" + folder + "lib/libdemo.so\" версии не является обычным файлом."},
        {"folder of a listed file is a symbolic link",
         [&] {
             fs::rename(folder + "lib", dir / "elsewhere");
             // When the lib folder is itself a link, the error names lib and not the listed file
             // inside it.
             fs::create_directory_symlink(dir / "elsewhere", folder + "lib");
         },
         "файл \"" + folder + "lib\" версии не является обычным файлом."},
        {"program not listed",
         [&] {
             // The program is moved out, the manifest is rewritten and signed without it, and the
             // program is put back, leaving a valid manifest that does not list it.
             fs::rename(folder + "app", dir / "app");
             Describe();
             fs::rename(dir / "app", folder + "app");
         },
         "программа \"" + folder + "app\" не указана в описании версии (zolm-manifest)."},
        // Not checked at launch: the bytes of a listed file (its size holds; the installer checked them).
        {"listed file, same size, other bytes", [&] { WriteFile(folder + "lib/libdemo.so", "LIBRARY"); }, ""},
        // Nothing may be planted beside the version's files.
        {"unlisted file", [&] { WriteFile(folder + "lib/libplanted.so", "added"); },
         "файл \"" + folder +
             "lib/libplanted.so\" не указан в описании версии (zolm-manifest): в папку версии "
             "добавлено то, чего в ней не было."},
        {"unlisted empty folder", [&] { fs::create_directory(folder + "plugins"); }, ""},
        // Nor may anyone else be able to plant or change anything there.
        {"version folder writable by the group", [&] { fs::permissions(folder, fs::perms(0775)); },
         "в папку \"" + dir / "VERSIONS/2.0" + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"VERSIONS writable by others", [&] { fs::permissions(dir / "VERSIONS", fs::perms(0757)); },
         "в папку \"" + dir / "VERSIONS" + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"VERSIONS writable by others even with the sticky bit",
         [&] { fs::permissions(dir / "VERSIONS", fs::perms(01777)); },
         "в папку \"" + dir / "VERSIONS" + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"a folder above writable by others", [&] { fs::permissions(dir.path(), fs::perms(0777)); },
         "в папку \"" + dir.path() + "\" могут писать другие пользователи: версию из неё запускать нельзя."},
        {"a shared folder above with the sticky bit", [&] { fs::permissions(dir.path(), fs::perms(01777)); }, ""},
        {"version folder of another user", [&] { EXPECT_EQ(::chown(folder.c_str(), 4242, 4242), 0); },
         "папка \"" + dir / "VERSIONS/2.0" +
             "\" принадлежит другому пользователю (не вам и не root): версию из "
             "неё запускать нельзя.",
         true},
    };
    // Each case rebuilds the baseline from scratch, because earlier cases loosen permissions,
    // leave links or move folders to dir/elsewhere.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a folder to another owner, so that case is skipped for other users.
        if (c.asRoot && ::geteuid() != 0) continue;  // only root gives a folder away
        // 0700 and 0755 give the baseline that passes the writable-folder checks; a case then
        // loosens exactly one of them.
        fs::permissions(dir.path(), fs::perms(0700));
        fs::permissions(dir / "VERSIONS", fs::perms(0755));
        fs::remove_all(dir / "VERSIONS/2.0");
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(dir / "VERSIONS/2.0/lib");
        Program("VERSIONS/2.0/app", "/bin/true", ours_);
        // Seven bytes long: "LIBRARY" keeps that size and still starts, while the 14 bytes of
        // "longer library" are refused.
        WriteFile(folder + "lib/libdemo.so", "library");
        Describe();
        c.change();
        shown.clear();
        started.clear();
        Run();
        // A case must start the application exactly when it expects no error.
        EXPECT_EQ(started, std::vector<bool>{c.error.empty()});
        if (c.error.empty())
            EXPECT_TRUE(shown.empty()) << shown.front();
        else
            EXPECT_EQ(shown, std::vector<std::string>{prefix + c.error});
    }
}

}  // namespace
