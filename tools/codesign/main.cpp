// zolm-codesign: signs files with the appended code signature and verifies them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/manifest.h"
#include "zolm_version.h"

namespace {

using namespace zolm::platform::codesign;

// Printed whole by main when any argument is --help or -h. The exit statuses it lists are the ones
// main and Usage return: 2 comes only from Usage, and 1 from a refusal or from an exception caught
// in main.
constexpr char kHelp[] =
    "Usage:\n"
    "  zolm-codesign sign --cert CERT.pem --key KEY.pem [--out OUTPUT] FILE\n"
    "      Appends a code signature to FILE (or writes the signed copy to OUTPUT), replacing any\n"
    "      signature FILE already carries. CERT.pem holds the signer's certificate, then any\n"
    "      intermediate certificates; KEY.pem its unencrypted private key.\n"
    "  zolm-codesign verify [--roots ROOTS.pem] [--signer NAME] FILE\n"
    "      Checks FILE's signature against the roots built into this program (or those of\n"
    "      ROOTS.pem) and prints the signer's name. With --signer the name must be NAME.\n"
    "  zolm-codesign manifest --product PRODUCT --version VERSION --sequence N --cert CERT.pem\n"
    "                         --key KEY.pem [--roots ROOTS.pem] [--allow-unsigned] FOLDER\n"
    "      Writes FOLDER/zolm-manifest, the signed list of every file of the version folder FOLDER\n"
    "      (mode, size and SHA-256 of each) with the release sequence number N (a whole number from 1,\n"
    "      higher in every later release: starters refuse a version whose number is not above the\n"
    "      one they run), replacing any manifest there. Every ELF file of mode 755 must carry a code\n"
    "      signature that chains to the built-in roots (or those of ROOTS.pem); --allow-unsigned\n"
    "      lets through data that merely looks executable.\n"
    "  zolm-codesign verify-manifest [--roots ROOTS.pem] [--signer NAME] FOLDER\n"
    "      Checks the signature of FOLDER/zolm-manifest (by NAME when given) and that FOLDER holds\n"
    "      exactly the listed files with their sizes and digests; names the first difference.\n"
    "  zolm-codesign --help\n"
    "  zolm-codesign --version\n"
    "\n"
    "The signature is a detached CMS SignedData over the file's bytes, followed by the 12-byte\n"
    "trailer of a Linux kernel module signature and \"~Module signature appended~\\n\".\n"
    "A manifest is the text \"zolm-manifest 1\", \"product P\", \"version V\", \"sequence N\", then one line\n"
    "\"file <644|755> <size> <sha256> <path>\" per file sorted by path, signed the same way.\n"
    "Exit status: 0 success, 1 refused or failed, 2 usage error.\n";

// Every caller returns this 2 straight out of main, so a bad command line exits before any file is
// read or written.
int Usage(const std::string &why) {
    std::fprintf(stderr, "zolm-codesign: %s\nTry 'zolm-codesign --help'.\n", why.c_str());
    return 2;
}

// Throws std::runtime_error, which main's std::exception handler turns into exit status 1. The
// message carries strerror(errno) as it stands after the failed open.
std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Filled by Parse. An empty string means the option was not given; signer alone has signerGiven,
// so an explicit --signer "" still demands an empty signer name.
struct Options {
    std::string cert, key, out, roots, signer, product, version, sequence, file;
    bool signerGiven = false;
    bool allowUnsigned = false;
};

// Parses "--name value" pairs and one file; an unknown or repeated option is a usage error.
bool Parse(const std::vector<std::string> &args, const std::vector<std::string> &allowed, Options &o,
           std::string &error) {
    // Any argument beginning with "--" is taken as an option, so a file name starting with "--"
    // cannot be passed.
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.rfind("--", 0) == 0) {
            bool known = false;
            for (const auto &name : allowed) known = known || a == name;
            // The comma operator stores the message and returns false in one statement; the same
            // pattern is used for every error below.
            if (!known) return error = "unknown option " + a, false;
            // This is the only option that takes no value. It must be handled before the value
            // fetch, or it would swallow the next argument, which is usually the folder.
            if (a == "--allow-unsigned") {
                o.allowUnsigned = true;
                continue;
            }
            // For example, "sign --cert" with nothing after it ends here instead of reading past
            // the end of args.
            if (i + 1 >= args.size()) return error = "option " + a + " needs a value", false;
            // Consumes the value even if it starts with "--", so "--out --key" sets out to
            // "--key".
            const std::string &v = args[++i];
            // Only names from the allowed list get this far. Each command therefore sets only its
            // own fields, and the others stay empty.
            if (a == "--cert") o.cert = v;
            if (a == "--key") o.key = v;
            if (a == "--out") o.out = v;
            if (a == "--roots") o.roots = v;
            if (a == "--signer") o.signer = v, o.signerGiven = true;
            if (a == "--product") o.product = v;
            if (a == "--version") o.version = v;
            if (a == "--sequence") o.sequence = v;
        } else if (o.file.empty()) {
            o.file = a;
        } else {
            return error = "more than one file given", false;
        }
    }
    // Every command works on a file or folder, so none may finish parsing without one.
    if (o.file.empty()) return error = "no file given", false;
    return true;
}

int Sign(const Options &o) {
    if (o.cert.empty() || o.key.empty()) return Usage("sign needs --cert and --key");
    SignFile(o.file, Signer::FromPemFiles(o.cert, o.key), o.out);
    return 0;
}

// Without --roots, the built-in roots are used; with it, the roots come from the PEM text of that
// file.
TrustedRoots Roots(const Options &o) {
    return o.roots.empty() ? TrustedRoots::BuiltIn() : TrustedRoots::FromPem(ReadText(o.roots));
}

// The roots are loaded before the open, so a bad roots file fails without a descriptor to close.
int Verify(const Options &o) {
    TrustedRoots roots = Roots(o);
    int fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + o.file + ": " + std::strerror(errno));
    std::string name;
    // Catches everything only to close fd, then rethrows, so main still reports the original
    // error.
    try {
        name = VerifyDescriptor(fd, roots);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    // The name is compared only when --signer was given. The mismatch goes to stderr with exit 1,
    // and nothing is printed to stdout.
    if (o.signerGiven && name != o.signer) {
        std::fprintf(stderr, "zolm-codesign: %s: signer is not trusted (signed by \"%s\")\n", o.file.c_str(),
                     name.c_str());
        return 1;
    }
    std::printf("%s\n", name.c_str());
    return 0;
}

// The release sequence number: decimal without leading zeros, from 1.
bool ParseSequence(const std::string &text, uint64_t &value) {
    // A leading zero rules out "0" and "007". More than 20 digits cannot fit, since UINT64_MAX has
    // exactly 20.
    if (text.empty() || text.front() == '0' || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // This checks value*10+digit <= UINT64_MAX without overflowing. For example,
        // 1844674407370955161 followed by 5 gives 18446744073709551615, which is accepted;
        // followed by 6, (UINT64_MAX-6)/10 is 1844674407370955160, which is below value, so it is
        // rejected.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

// A program without its code signature would install and then never start: an ELF file of mode 755
// must carry a signature the roots accept before the version's manifest vouches for it.
void RequireSignedPrograms(const std::string &folder, const Manifest &m, const TrustedRoots &roots) {
    for (const ManifestEntry &e : m.files) {
        // Only entries of mode 0755 are checked, and only ELF ones are verified; a 0755 script
        // passes unchecked.
        if (e.mode != 0755) continue;
        const std::string path = folder + "/" + e.path;
        // O_NOFOLLOW makes the open fail on a symbolic link rather than checking the file it
        // points to.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        std::string refusal;
        try {
            // Only SignatureError is caught and turned into a refusal. Any other exception from
            // these calls propagates as it is.
            if (IsElfFile(fd)) VerifyDescriptor(fd, roots);
        } catch (const SignatureError &err) {
            refusal = err.what();
        }
        ::close(fd);
        // This is a runtime_error, not a SignatureError, so main prints it without the file
        // prefix; the path is already in the message.
        if (!refusal.empty())
            throw std::runtime_error(path + ": an executable ELF file without a valid code signature (" + refusal +
                                     "); sign it with zolm-codesign sign, or pass --allow-unsigned when it is data");
    }
}

int WriteManifest(const Options &o) {
    if (o.product.empty() || o.version.empty() || o.sequence.empty() || o.cert.empty() || o.key.empty())
        return Usage("manifest needs --product, --version, --sequence, --cert and --key");
    Manifest m;
    // The sequence is parsed before any key file is read, so a bad number is a usage error with
    // exit 2.
    if (!ParseSequence(o.sequence, m.sequence)) return Usage("--sequence takes a whole number from 1");
    // The signer is loaded before the folder is scanned, so a bad cert or key fails before every
    // file is hashed.
    const Signer signer = Signer::FromPemFiles(o.cert, o.key);
    const uint64_t sequence = m.sequence;
    // ScanFolder returns a whole new Manifest that replaces m. The sequence parsed above is saved
    // first and put back afterwards.
    m = ScanFolder(o.file, o.product, o.version);
    m.sequence = sequence;
    // The check runs on the scanned list and before writing, so a refused folder keeps whatever
    // manifest it had.
    if (!o.allowUnsigned) RequireSignedPrograms(o.file, m, Roots(o));
    WriteSignedManifest(o.file, m, signer);
    return 0;
}

const char *Describe(FolderDifference::Kind kind) {
    switch (kind) {
        case FolderDifference::Kind::kMissing:
            return "listed in zolm-manifest, but missing";
        case FolderDifference::Kind::kUnlisted:
            return "not listed in zolm-manifest";
        case FolderDifference::Kind::kSize:
            return "size differs from zolm-manifest";
        case FolderDifference::Kind::kDigest:
            return "SHA-256 differs from zolm-manifest";
        case FolderDifference::Kind::kNotRegular:
            return "not a regular file";
    }
    // This is reached only for a kind value outside the listed enumerators.
    return "differs from zolm-manifest";
}

int VerifyFolder(const Options &o) {
    Manifest m = ReadVerifiedManifest(o.file, Roots(o), o.signer);
    // Only the first difference CompareFolder reports is printed, and it gives exit status 1.
    if (auto difference = CompareFolder(o.file, m, true)) {
        std::fprintf(stderr, "zolm-codesign: %s: %s: %s\n", o.file.c_str(), difference->path.c_str(),
                     Describe(difference->kind));
        return 1;
    }
    std::printf("product %s, version %s, %zu files\n", m.product.c_str(), m.version.c_str(), m.files.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // A value of zero or more means the version question was answered, and that value is the exit
    // status.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-codesign"); code >= 0) return code;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command given");
    // --help anywhere wins, even where it would be an option's value, as in "sign --out --help".
    for (const auto &a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
    // The command word is removed, so Parse sees only the options and the file.
    std::string command = args.front();
    args.erase(args.begin());
    Options options;
    std::string error;
    try {
        if (command == "sign") {
            if (!Parse(args, {"--cert", "--key", "--out"}, options, error)) return Usage(error);
            return Sign(options);
        }
        if (command == "verify") {
            if (!Parse(args, {"--roots", "--signer"}, options, error)) return Usage(error);
            return Verify(options);
        }
        if (command == "manifest") {
            if (!Parse(args, {"--product", "--version", "--sequence", "--cert", "--key", "--roots", "--allow-unsigned"},
                       options, error))
                return Usage(error);
            return WriteManifest(options);
        }
        if (command == "verify-manifest") {
            if (!Parse(args, {"--roots", "--signer"}, options, error)) return Usage(error);
            return VerifyFolder(options);
        }
        return Usage("unknown command " + command);
    } catch (const SignatureError &e) {
        std::fprintf(stderr, "zolm-codesign: %s: %s\n", options.file.c_str(), e.what());
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zolm-codesign: %s\n", e.what());
        return 1;
    }
}
