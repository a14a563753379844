// The appended code signature: round trip, every refusal, and interplay with the openssl tool.
#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_pki.h"
#include "testing/temp_path.h"

namespace zolm::platform::codesign {
namespace {

using testing::Issued;
using testing::LeafOptions;
using testing::MakeIntermediate;
using testing::MakeRoot;
using testing::MakeSigner;
using Bytes = std::vector<uint8_t>;

// Returns the same 5000 bytes on every call, byte i being (i * 7 + 3) mod 256: 3, 10, 17, … and at
// i = 37 the value 262 wraps to 6. Because the content never changes, a fresh call can be compared
// with the contentLength of a file signed earlier.
Bytes SomeProgram() {
    Bytes program(5000);
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 7 + 3);
    return program;
}

// Signs only the content bytes and appends the block after them. extraChain is PEM text added
// after the signer's certificate, so the Signer can carry an intermediate that the verifier needs
// to build the chain.
Bytes Signed(const Bytes &content, const Issued &signer, const std::string &extraChain = {}) {
    Bytes file = content;
    Bytes block = MakeSignatureBlock(content, Signer::FromPem(signer.certPem + extraChain, signer.keyPem));
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

// The root and the signer are made once per suite and shared through static pointers by every test
// here and by the SignedFiles fixture derived from it.
class CodeSignature : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new Issued(MakeRoot("Test Root"));
        signer_ = new Issued(MakeSigner(*root_, "Quillmoor LLC"));
    }
    static void TearDownTestSuite() {
        delete root_;
        delete signer_;
    }
    // Builds a fresh TrustedRoots object on each call, holding only the suite's root certificate.
    TrustedRoots Roots() const { return TrustedRoots::FromPem(root_->certPem); }

    static Issued *root_;
    static Issued *signer_;
};
Issued *CodeSignature::root_ = nullptr;
Issued *CodeSignature::signer_ = nullptr;

TEST_F(CodeSignature, SignedBytesVerifyAndNameTheSigner) {
    Bytes file = Signed(SomeProgram(), *signer_);
    EXPECT_EQ(VerifyBytes(file, Roots()), "Quillmoor LLC");

    // The kernel's layout: content, CMS, 12-byte trailer, magic.
    auto layout = FindSignature(file);
    // ASSERT rather than EXPECT, because the lines below dereference layout.
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->contentLength, SomeProgram().size());
    // The 28 bytes are the magic "~Module signature appended~\n": 27 characters and the line feed.
    // With 5000 content bytes, the file is 5040 bytes plus the CMS length.
    EXPECT_EQ(layout->contentLength + layout->cmsLength + 12 + 28, file.size());
    // The trailer begins 40 bytes from the end: 12 trailer bytes, then 28 magic bytes. Its first 8
    // bytes are fixed, and byte 2 (value 2) is the id type. The last 4 bytes hold the CMS length,
    // most significant byte first, as the shell script in SignaturesMadeByOpenssl writes them.
    const uint8_t *trailer = file.data() + file.size() - 40;
    EXPECT_EQ(Bytes(trailer, trailer + 8), (Bytes{0, 0, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(file.end() - 28, file.end()), "~Module signature appended~\n");
}

// An empty span still yields a complete block, and the block verifies.
TEST_F(CodeSignature, EmptyContentCanBeSigned) {
    EXPECT_EQ(VerifyBytes(Signed({}, *signer_), Roots()), "Quillmoor LLC");
}

TEST_F(CodeSignature, ChainThroughAnIncludedIntermediate) {
    Issued intermediate = MakeIntermediate(*root_, "Test Intermediate");
    Issued leaf = MakeSigner(intermediate, "Quillmoor LLC");
    EXPECT_EQ(VerifyBytes(Signed(SomeProgram(), leaf, intermediate.certPem), Roots()), "Quillmoor LLC");
    // Without the intermediate the chain cannot be built.
    try {
        // The same leaf without its intermediate in the block has no path to the root, so it is
        // refused as kUntrustedRoot.
        VerifyBytes(Signed(SomeProgram(), leaf), Roots());
        FAIL() << "accepted a chain without its intermediate";
    } catch (const SignatureError &e) {
        EXPECT_EQ(e.refusal(), Refusal::kUntrustedRoot);
    }
}

struct RefusalCase {
    const char *name;
    Refusal refusal;
    std::string expectedText;  // prefix of what()
};

TEST_F(CodeSignature, RefusedFiles) {
    Bytes good = Signed(SomeProgram(), *signer_);
    Issued otherRoot = MakeRoot("Other Root");
    // Copies the good file and inverts the lowest bit of one byte.
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    // Dereferenced without a check; good was just signed, and the first test shows that
    // FindSignature finds such a file.
    auto layout = *FindSignature(good);
    Bytes tooLong = good;
    // good.size() - 29 is the last byte of the 4-byte big-endian length, just before the 28 magic
    // bytes. Setting it to 0xFF makes the CMS appear longer than it is. Only the prefix "the file"
    // is expected, so the wording after it is left open.
    tooLong[good.size() - 29] = 0xFF;  // the CMS length's low byte
    Bytes wrongId = good;
    // Overwrites the trailer's id-type byte, which holds 2 in a good file.
    wrongId[good.size() - 40 + 2] = 1;
    // Drops the magic's final line feed.
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes appended = good;
    // The magic is no longer at the very end of the file.
    appended.push_back('\n');

    struct Case {
        const char *name;
        Bytes file;
        Refusal refusal;
        const char *text;
    } cases[] = {
        {"unsigned", SomeProgram(), Refusal::kNotSigned, "the file carries no code signature"},
        {"empty file", {}, Refusal::kNotSigned, "the file carries no code signature"},
        {"content byte flipped", flipped(100), Refusal::kBadDigest, "the code signature does not match the file"},
        {"last content byte flipped", flipped(layout.contentLength - 1), Refusal::kBadDigest,
         "the code signature does not match the file"},
        {"signature byte flipped", flipped(layout.contentLength + layout.cmsLength - 10), Refusal::kBadDigest,
         "the code signature does not match the file"},
        {"CMS length too long", tooLong, Refusal::kNotSigned, "the file"},
        {"trailer id type", wrongId, Refusal::kNotSigned, "the file carries no code signature"},
        {"truncated magic", truncated, Refusal::kNotSigned, "the file carries no code signature"},
        {"byte after magic", appended, Refusal::kNotSigned, "the file carries no code signature"},
        {"other root", Signed(SomeProgram(), MakeSigner(otherRoot, "Quillmoor LLC")), Refusal::kUntrustedRoot,
         "the code signature's certificate does not chain to a trusted root"},
        {"self-signed signer", Signed(SomeProgram(), otherRoot), Refusal::kUntrustedRoot,
         "the code signature's certificate does not chain to a trusted root"},
        {"e-mail usage only", Signed(SomeProgram(), MakeSigner(*root_, "Quillmoor LLC", {.codeSigning = false})),
         Refusal::kWrongUsage, "the code signature's certificate is not valid for code signing"},
        {"no extended key usage", Signed(SomeProgram(), MakeSigner(*root_, "Quillmoor LLC", {.anyUsage = true})),
         Refusal::kWrongUsage, "the code signature's certificate is not valid for code signing"},
        {"expired", Signed(SomeProgram(), MakeSigner(*root_, "Quillmoor LLC", {.expired = true})), Refusal::kExpired,
         "a certificate of the code signature is outside its validity period"},
    };
    // Each file is checked in memory and from a descriptor (which streams the signed bytes).
    auto fromDescriptor = [&](const Bytes &file) {
        // mkstemp creates and opens the file. Unlinking it at once removes the name, but the open
        // descriptor still reads the data until close.
        std::string name = zolm::testing::TempPattern("codesign-case");
        int fd = ::mkstemp(name.data());
        ::unlink(name.c_str());
        // An empty case writes nothing and leaves a zero-length file.
        if (!file.empty()) {
            EXPECT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        }
        try {
            // The write leaves the file offset at the end. As
            // SignFileKeepsModeAndResigningReplacesTheSignature shows with offset 17, verification
            // does not depend on that offset.
            std::string signer = VerifyDescriptor(fd, Roots());
            ::close(fd);
            return signer;
        } catch (...) {
            ::close(fd);
            // The descriptor is closed on both paths, and the SignatureError is passed on to the
            // loop's catch.
            throw;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool descriptor : {false, true}) {
            try {
                // Both branches yield std::string, so the conditional expression compiles. A call
                // that returns means the file was accepted.
                descriptor ? fromDescriptor(c.file) : VerifyBytes(c.file, Roots());
                // ADD_FAILURE, unlike FAIL, does not return from the test, so the remaining cases
                // and modes still run.
                ADD_FAILURE() << "accepted";
            } catch (const SignatureError &e) {
                EXPECT_EQ(e.refusal(), c.refusal);
                // code() is expected to be the numeric value of the Refusal enumerator.
                EXPECT_EQ(e.code(), static_cast<int>(c.refusal));
                EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
            }
        }
    }
    // The good file passes through the same helper, which shows that the refusals above come from
    // the bytes and not from the descriptor path.
    EXPECT_EQ(fromDescriptor(good), "Quillmoor LLC");
}

TEST_F(CodeSignature, EveryAuthorityOfTheChainMustAllowCodeSigning) {
    // An authority that lists extended key usages vouches only for those: one for web servers
    // issues no code signers, whatever the signer's own certificate claims.
    Issued webRoot = MakeRoot("Web Root", "serverAuth");
    struct Case {
        const char *name;
        const Issued &root;
        std::string intermediateUsage;  // empty: no intermediate
        const char *refusal;            // null: accepted
    } cases[] = {
        {"intermediate for web servers only", *root_, "serverAuth",
         "a certificate authority of the code signature's chain is not allowed to issue for code signing"},
        {"intermediate for e-mail and web", *root_, "emailProtection,serverAuth",
         "a certificate authority of the code signature's chain is not allowed to issue for code signing"},
        {"root for web servers only", webRoot, "",
         "a certificate authority of the code signature's chain is not allowed to issue for code signing"},
        {"intermediate for web servers and code", *root_, "serverAuth,codeSigning", nullptr},
        {"intermediate for any usage", *root_, "anyExtendedKeyUsage", nullptr},
        {"intermediate without usages", *root_, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrustedRoots roots = TrustedRoots::FromPem(c.root.certPem);
        // Only the web-root case compares equal by address. There, no intermediate is made: the
        // root signs the leaf itself, and no extra chain is appended.
        bool direct = &c.root == &webRoot;
        Issued intermediate = direct ? c.root : MakeIntermediate(c.root, "Test Intermediate", c.intermediateUsage);
        Issued leaf = MakeSigner(intermediate, "Quillmoor LLC");
        Bytes file = Signed(SomeProgram(), leaf, direct ? std::string() : intermediate.certPem);
        try {
            EXPECT_EQ(VerifyBytes(file, roots), "Quillmoor LLC");
            // Reached only when the file was accepted, which is right only for cases whose refusal
            // is null.
            EXPECT_EQ(c.refusal, nullptr) << "accepted";
        } catch (const SignatureError &e) {
            // ASSERT stops the test, so an unexpected refusal is not also compared against a null
            // text.
            ASSERT_NE(c.refusal, nullptr) << e.what();
            EXPECT_EQ(e.refusal(), Refusal::kWrongUsage);
            // Compares the whole message, not a prefix.
            EXPECT_EQ(std::string(e.what()), c.refusal);
        }
    }
}

TEST(TrustedRootsTest, SignerPinMustBeASha256) {
    TrustedRoots roots = TrustedRoots::FromPem(MakeRoot("R").certPem);
    EXPECT_TRUE(roots.signerPin().empty());
    const std::string pin(64, 'a');
    // The pin is kept in lower case: 32 'A' characters followed by 32 '0' characters come back as
    // 32 'a' characters followed by 32 '0' characters.
    EXPECT_EQ(roots.WithSignerPin(std::string(32, 'A') + std::string(32, '0')).signerPin(),
              std::string(32, 'a') + std::string(32, '0'));
    // Refused inputs: an empty string, 63 characters, 65 characters, a non-hex digit, and 63
    // digits plus a space. Each must raise std::invalid_argument.
    for (const std::string &bad : {std::string(), pin.substr(1), pin + "0", "g" + pin.substr(1), pin.substr(1) + " "})
        EXPECT_THROW(roots.WithSignerPin(bad), std::invalid_argument) << bad;
    // Neither the good call nor any failed call changed roots itself.
    EXPECT_TRUE(roots.signerPin().empty());  // pinning makes a new object
}

TEST_F(CodeSignature, SignerNameIsTheCommonNameAsWritten) {
    Issued other = MakeSigner(*root_, "Другой издатель");
    // The name comes back byte for byte as the UTF-8 common name, not transliterated or escaped.
    EXPECT_EQ(VerifyBytes(Signed(SomeProgram(), other), Roots()), "Другой издатель");
}

TEST(TrustedRootsTest, TextWithoutCertificatesIsRefused) {
    EXPECT_THROW(TrustedRoots::FromPem(""), std::invalid_argument);
    // A well-formed PEM frame whose body is not a certificate counts as no certificate.
    EXPECT_THROW(TrustedRoots::FromPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                 std::invalid_argument);
}

TEST(SignerTest, KeyOfAnotherCertificateIsRefused) {
    Issued root = MakeRoot("R");
    Issued a = MakeSigner(root, "A");
    Issued b = MakeSigner(root, "B");
    // The mismatch is caught when the Signer is built, before anything is signed.
    EXPECT_THROW(Signer::FromPem(a.certPem, b.keyPem), std::invalid_argument);
}

// Files on disk: descriptors, re-signing, and the openssl command line on both sides.
class SignedFiles : public CodeSignature {
protected:
    // Each test gets its own temporary folder, holding the suite's root and signer in PEM form for
    // the openssl command line.
    void SetUp() override {
        std::string name = zolm::testing::TempPattern("codesign-test");
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        dir_ = name;
        Write("root.pem", root_->certPem);
        Write("signer.pem", signer_->certPem);
        Write("signer.key", signer_->keyPem);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void Write(const std::string &name, const std::string &text) const {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete when Write returns.
        std::ofstream(Path(name), std::ios::binary) << text;
    }
    void WriteBytes(const std::string &name, const Bytes &bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Bytes ReadBytes(const std::string &name) const {
        std::ifstream in(Path(name), std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Returns std::system's status; 0 means every command joined by && succeeded.
    int Shell(const std::string &command) const { return std::system(("cd '" + dir_ + "' && " + command).c_str()); }

    std::string dir_;
};

TEST_F(SignedFiles, SignFileKeepsModeAndResigningReplacesTheSignature) {
    WriteBytes("prog", SomeProgram());
    ::chmod(Path("prog").c_str(), 0751);
    Signer signer = Signer::FromPemFiles(Path("signer.pem"), Path("signer.key"));
    SignFile(Path("prog"), signer);
    size_t once = ReadBytes("prog").size();
    SignFile(Path("prog"), signer);
    Bytes twice = ReadBytes("prog");
    // The content length is still 5000 after the second signing. The old block was therefore
    // removed and not signed over as content.
    EXPECT_EQ(FindSignature(twice)->contentLength, SomeProgram().size());
    // Each signing makes a new CMS, whose DER encoding may differ by a few length bytes.
    EXPECT_NEAR(static_cast<double>(twice.size()), static_cast<double>(once), 4.0);  // DER lengths may vary
    struct stat st {};
    ASSERT_EQ(::stat(Path("prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    int fd = ::open(Path("prog").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The offset is moved away from 0 to show that verification reads from the start of the file
    // anyway.
    ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
    EXPECT_EQ(VerifyDescriptor(fd, Roots()), "Quillmoor LLC");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);  // the position is left alone
    ::close(fd);
}

TEST_F(SignedFiles, OpensslVerifiesOurSignature) {
    Bytes file = Signed(SomeProgram(), *signer_);
    auto layout = *FindSignature(file);
    // Splits the file into the signed content and the DER CMS, which openssl checks as a detached
    // signature.
    WriteBytes("content", Bytes(file.begin(), file.begin() + static_cast<long>(layout.contentLength)));
    WriteBytes("sig.der", Bytes(file.begin() + static_cast<long>(layout.contentLength),
                                file.begin() + static_cast<long>(layout.contentLength + layout.cmsLength)));
    EXPECT_EQ(Shell(std::string(ZOLM_OPENSSL) +
                    " cms -verify -binary -inform DER -in sig.der -content content -CAfile root.pem"
                    " -purpose any -out /dev/null 2>/dev/null"),
              0);
    // One flipped content byte and openssl refuses as well.
    Bytes tampered = SomeProgram();
    // One changed bit in the content makes openssl's check fail as well.
    tampered[0] ^= 1;
    WriteBytes("content", tampered);
    EXPECT_NE(Shell(std::string(ZOLM_OPENSSL) +
                    " cms -verify -binary -inform DER -in sig.der -content content -CAfile root.pem"
                    " -purpose any -out /dev/null 2>/dev/null"),
              0);
}

TEST_F(SignedFiles, APinnedSignerKeyIsTheOnlyOneAccepted) {
    // The pin as the documentation computes it with the openssl command line.
    std::string command = std::string("cd '") + dir_ + "' && " + ZOLM_OPENSSL +
                          " x509 -in signer.pem -noout -pubkey | " + ZOLM_OPENSSL + " pkey -pubin -outform DER | " +
                          ZOLM_OPENSSL + " dgst -sha256 -r";
    FILE *pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    TrustedRoots pinned = Roots().WithSignerPin(std::string(line, 64));

    EXPECT_EQ(VerifyBytes(Signed(SomeProgram(), *signer_), pinned), "Quillmoor LLC");
    // Same name, same root, another key.
    Issued sameName = MakeSigner(*root_, "Quillmoor LLC");
    EXPECT_EQ(VerifyBytes(Signed(SomeProgram(), sameName), Roots()), "Quillmoor LLC");
    try {
        // With the pin, only the key hashed above is accepted, so the same name is refused as
        // kWrongSigner.
        VerifyBytes(Signed(SomeProgram(), sameName), pinned);
        FAIL() << "accepted another key";
    } catch (const SignatureError &e) {
        EXPECT_EQ(e.refusal(), Refusal::kWrongSigner);
        EXPECT_EQ(std::string(e.what()), "the code signature's key is not the publisher's pinned key");
    }
}

TEST_F(SignedFiles, SignaturesMadeByOpenssl) {
    // The kernel's sign-file signs without signed attributes and may name the signer by key id; a
    // signature without the signer's certificate cannot be checked against the roots.
    struct Case {
        const char *name;
        const char *options;
        std::string expected;
    } cases[] = {
        {"default", "", "Quillmoor LLC"},
        {"no signed attributes", " -noattr", "Quillmoor LLC"},
        {"signer by key id", " -keyid -noattr", "Quillmoor LLC"},
        {"SHA-512", " -md sha512", "Quillmoor LLC"},
        {"without certificates", " -nocerts", "the code signature does not carry its signer's certificate"},
    };
    // Written once; each case signs it anew and overwrites sig.der and signed.
    WriteBytes("prog", SomeProgram());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Shell(std::string(ZOLM_OPENSSL) + " cms -sign -binary -outform DER -in prog -signer signer.pem " +
                        "-inkey signer.key -out sig.der" + c.options),
                  0);
        // The kernel's trailer and magic, appended the way scripts/sign-file does.
        ASSERT_EQ(
            Shell("cat prog sig.der > signed && len=$(stat -c %s sig.der) && "
                  "printf '\\000\\000\\002\\000\\000\\000\\000\\000' >> signed && "
                  "printf \"$(printf '\\\\%03o\\\\%03o\\\\%03o\\\\%03o' $((len>>24&255)) $((len>>16&255)) "
                  "$((len>>8&255)) $((len&255)))\" >> signed && printf '~Module signature appended~\\n' >> signed"),
            0);
        // Opened fresh for each case, because signed is rewritten each time.
        int fd = ::open(Path("signed").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        try {
            // expected is either the signer name returned on acceptance or the exact what() of the
            // refusal, as in the -nocerts case.
            EXPECT_EQ(VerifyDescriptor(fd, Roots()), c.expected);
        } catch (const SignatureError &e) {
            EXPECT_EQ(e.what(), c.expected);
        }
        ::close(fd);
    }
}

}  // namespace
}  // namespace zolm::platform::codesign
