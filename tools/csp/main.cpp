// zolm-csp: the user's view of the software CSP. Lists and shows key containers, creates and deletes
// them, installs a certificate with a container's key and imports certificates into the store "My";
// for trying keys out, issues a test certificate for a container's key from a local test CA.
// Exit status: 0 success, 1 a failed operation, 2 a wrong command line.
#include <fcntl.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/gost_engine_problem.h"
#include "platform/openssl_handles.h"
#include "platform/softcsp/csp.h"
#include "zolm_version.h"

using namespace softcsp;

namespace {

// Printed only when the first argument is --help, -h or help; elsewhere --help is an unknown
// option.
const char kHelp[] =
    "Usage: zolm-csp <command> [arguments]\n"
    "\n"
    "Administers the software CSP: key containers and the personal certificate store \"My\".\n"
    "Containers are named \"\\\\.\\REGISTRY\\<name>\" or just <name>.\n"
    "\n"
    "Commands:\n"
    "  list                               list the containers with their keys and certificates\n"
    "  show <container>                   show a container's keys and certificates\n"
    "  create <container> [--exchange] [--strong] [--param-set OID]\n"
    "                                     make a container with a new signature key (or key-exchange\n"
    "                                     key); the PIN is taken from ZOLM_CSP_PIN (empty if unset);\n"
    "                                     --paramset is the same as --param-set\n"
    "  install-cert <container> <file> [--exchange]\n"
    "                                     keep a certificate (PEM or DER) with the container's key\n"
    "  import-my <file> [<container> [--exchange]]\n"
    "                                     add a certificate to \"My\", linked to the container's key\n"
    "  list-my                            list the certificates of \"My\"\n"
    "  issue-test-cert <container> --ca-dir DIR [--exchange] [--out FILE]\n"
    "                                     issue a certificate for the container's key from the test\n"
    "                                     CA in DIR (made there on first use: ca.pem, ca.key) and keep\n"
    "                                     it with the key; --out also writes it to FILE (PEM). For\n"
    "                                     tests only: the CA's key lies unencrypted in DIR\n"
    "  delete <container>                 delete a container and its keys\n"
    "  --help                             show this text\n"
    "  --version                          show the program's version (as the only argument)\n"
    "\n"
    "The CSP's folder is $ZOLM_CSP_DIR, else $XDG_DATA_HOME/zolm-csp, else ~/.local/share/zolm-csp.\n";

// This is the only exception type main catches. Its text follows "zolm-csp: " on stderr, and the
// exit status is 1.
struct Failure {
    std::string text;
};

// For example, code 5 with no known name gives "0x00000005", and with a name N it gives
// "0x00000005 (N)".
std::string CodeText(uint32_t code) {
    char buffer[64];
    const char *name = ErrorName(code);
    std::snprintf(buffer, sizeof buffer, "0x%08X%s%s%s", code, name ? " (" : "", name ? name : "", name ? ")" : "");
    return buffer;
}

// A code of 0 is success; any other code throws a Failure reading "<what> failed: <code text>".
void Check(uint32_t code, const std::string &what) {
    if (code == 0) return;
    std::string text = what + " failed: " + CodeText(code);
    // NTE_FAIL is all the CSP says when OpenSSL's GOST engine is missing; name the engine then.
    if (code == NTE_FAIL) {
        // An empty string from GostEngineProblem adds nothing, and the message stays the bare
        // code.
        if (std::string problem = zolm::GostEngineProblem(); !problem.empty()) text += ": " + problem;
    }
    throw Failure{text};
}

std::string FullPath(const std::string &container) {
    return container.rfind("\\\\.\\", 0) == 0 ? container : "\\\\.\\REGISTRY\\" + container;
}

// PEM ("-----BEGIN CERTIFICATE-----") or DER.
Bytes ReadCertificateFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot read " + path};
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A file with no "-----BEGIN" anywhere is returned byte for byte as DER, without any parsing.
    if (text.find("-----BEGIN") == std::string::npos) return Bytes(text.begin(), text.end());
    BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    // Only the first PEM certificate is read; the rest of the file is ignored.
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) throw Failure{path + " holds no PEM certificate"};
    unsigned char *der = nullptr;
    int length = i2d_X509(cert, &der);
    X509_free(cert);
    // The certificate is re-encoded from the parsed one. If encoding fails, length is not positive
    // and the result is empty.
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

// Upper-case with no separators; for example, {0x0A, 0xFF} gives "0AFF".
std::string Hex(const Bytes &bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (uint8_t b : bytes) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 15]);
    }
    return text;
}

// Attributes are listed in stored order. Several attributes in one RDN are flattened into the same
// comma-separated list.
std::string NameText(const Bytes &der) {
    DecodedName name;
    if (DecodeName(der, &name) != 0) return "(undecodable)";
    std::string text;
    for (const auto &rdn : name)
        for (const auto &attribute : rdn) {
            // Short names where OpenSSL knows the attribute (CN, C, SNILS...), else the OID.
            int nid = OBJ_txt2nid(attribute.oid.c_str());
            std::string type = nid == NID_undef ? attribute.oid : OBJ_nid2sn(nid);
            text += (text.empty() ? "" : ", ") + type + "=" + attribute.value;
        }
    return text;
}

std::string TimeText(uint64_t fileTime) {
    // fileTime counts 100-nanosecond ticks since 1601-01-01. Dividing by 10^7 gives seconds, and
    // 11644473600 seconds separate 1601 from 1970. For example, 116444736000000000 gives 0, which
    // prints as 1970-01-01 00:00:00 UTC.
    time_t seconds = static_cast<time_t>(fileTime / 10000000ULL) - 11644473600LL;
    char buffer[32];
    struct tm tm;
    gmtime_r(&seconds, &tm);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buffer;
}

// The test CA: a GOST R 34.10-2012 256-bit key and its self-signed certificate, kept as ca.key (0600,
// unencrypted: it only ever signs test certificates) and ca.pem in its folder.
struct TestCa {
    // Both handles own their objects, and OpenTestCa always fills both before it returns.
    zolm::ossl::PkeyPtr key;
    zolm::ossl::X509Ptr cert;
};

const EVP_MD *GostDigest() {
    // The digest is looked up by name at each call; it is found only while the GOST engine is
    // loaded.
    const EVP_MD *md = EVP_get_digestbyname("md_gost12_256");
    if (md == nullptr) throw Failure{"the GOST engine gives no GOST R 34.11-2012 digest"};
    return md;
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    // The issuer and subject certificates are set so that "hash" and "keyid:always" can read the
    // subject's public key and the issuer's key identifier. For that reason the public key must
    // already be set.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    zolm::ossl::ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // The extension is appended at the end (-1). Extensions must be added before X509_sign,
    // because the signature covers them.
    if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
        throw Failure{std::string("cannot add the extension ") + OBJ_nid2sn(nid)};
}

// A version 3 certificate with a random serial number, valid from an hour ago (clocks differ) for
// `days`, signed by the issuer's key after the extensions have been added.
zolm::ossl::X509Ptr NewCertificate(X509_NAME *subject, X509_NAME *issuer, EVP_PKEY *publicKey, long days) {
    zolm::ossl::X509Ptr cert(X509_new());
    unsigned char serial[8];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) throw Failure{"cannot make a certificate"};
    // Clearing the top bit keeps the DER INTEGER positive, which leaves 63 random bits.
    serial[0] &= 0x7F;  // a positive INTEGER
    BIGNUM *number = BN_bin2bn(serial, sizeof serial, nullptr);
    // The && chain stops at the first failing call. number is freed below in either case.
    bool ok = number != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr &&
              X509_set_subject_name(cert.get(), subject) == 1 && X509_set_issuer_name(cert.get(), issuer) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400L) != nullptr &&
              X509_set_pubkey(cert.get(), publicKey) == 1;
    BN_free(number);
    if (!ok) throw Failure{"cannot make a certificate"};
    return cert;
}

// Builds a name with one UTF-8 CN attribute holding the whole text.
zolm::ossl::X509NamePtr CommonName(const std::string &text) {
    zolm::ossl::X509NamePtr name(X509_NAME_new());
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char *>(text.data()),
                                            static_cast<int>(text.size()), -1, 0) != 1)
        throw Failure{"cannot make the name CN=" + text};
    return name;
}

// Writes a new file of the given mode (never over an existing one) through a PEM writer.
template <typename Write>
void WriteNewPem(const std::string &path, mode_t mode, Write write) {
    // O_EXCL makes an existing file an error (EEXIST) instead of overwriting it. The mode is still
    // reduced by the umask.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw Failure{"cannot write " + path + ": " + std::strerror(errno)};
    // With BIO_CLOSE the BIO owns fd and closes it when freed. Only when the BIO cannot be made is
    // fd closed by hand.
    zolm::ossl::BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) {
        close(fd);
        throw Failure{"cannot write " + path};
    }
    // The PEM writers return 1 on success. The flush makes sure the bytes reach the file before
    // the BIO is freed.
    if (write(bio.get()) != 1 || BIO_flush(bio.get()) != 1) throw Failure{"cannot write " + path};
}

TestCa OpenTestCa(const std::string &dir) {
    // An existing folder (EEXIST) is accepted as it is; 0700 applies only when the folder is
    // created here.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure{"cannot make " + dir + ": " + std::strerror(errno)};
    const std::string keyPath = dir + "/ca.key", certPath = dir + "/ca.pem";
    TestCa ca;
    // If either file exists, both are loaded. A half-present CA is refused rather than replaced,
    // so an existing ca.key is never overwritten.
    if (access(keyPath.c_str(), F_OK) == 0 || access(certPath.c_str(), F_OK) == 0) {
        FILE *keyFile = std::fopen(keyPath.c_str(), "r");
        FILE *certFile = std::fopen(certPath.c_str(), "r");
        if (keyFile != nullptr) ca.key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
        if (certFile != nullptr) ca.cert.reset(PEM_read_X509(certFile, nullptr, nullptr, nullptr));
        if (keyFile != nullptr) std::fclose(keyFile);
        if (certFile != nullptr) std::fclose(certFile);
        // X509_check_private_key confirms that ca.key belongs to the public key in ca.pem.
        if (!ca.key || !ca.cert || X509_check_private_key(ca.cert.get(), ca.key.get()) != 1)
            throw Failure{dir + " holds no test CA (ca.pem with its key ca.key)"};
        return ca;
    }
    zolm::ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr));
    EVP_PKEY *key = nullptr;
    // The key is a GOST R 34.10-2012 256-bit key with the "A" parameter set; a key type or engine
    // that is not available fails here.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", "A") <= 0 ||
        EVP_PKEY_keygen(ctx.get(), &key) != 1)
        throw Failure{"cannot generate the test CA's key"};
    ca.key.reset(key);
    zolm::ossl::X509NamePtr name = CommonName("zolm test CA");
    // Self-signed: the same name is subject and issuer, and the certificate lasts 3650 days.
    ca.cert = NewCertificate(name.get(), name.get(), ca.key.get(), 3650);
    AddExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    if (X509_sign(ca.cert.get(), ca.key.get(), GostDigest()) <= 0) throw Failure{"cannot sign the test CA"};
    // The key is written first with mode 0600, then the certificate with 0644; each is refused if
    // the file already exists.
    WriteNewPem(keyPath, 0600, [&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, ca.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    WriteNewPem(certPath, 0644, [&](BIO *bio) { return PEM_write_bio_X509(bio, ca.cert.get()); });
    return ca;
}

// Wraps one CSP instance. A verify context is opened lazily, shared by List and PrintCertificate,
// and released in the destructor. Each container operation opens and releases its own handle, and
// releases it before Check so a thrown Failure does not leave it open.
class Tool {
public:
    Tool() : csp_(OpenSoftCsp()) {}

    void PrintCertificate(const Bytes &der, const char *indent) {
        CertificateFacts facts;
        if (ReadCertificateFacts(der, &facts) != 0) {
            std::printf("%scertificate: (undecodable)\n", indent);
            return;
        }
        Bytes sha1;
        ProvHandle verify = Verify();
        // Hashing goes through the CSP's verify context. A failure throws and stops the whole
        // listing, not just this certificate.
        Check(csp_->Sha1(verify, der.data(), der.size(), &sha1), "SHA-1");
        std::printf("%ssubject:    %s\n", indent, NameText(facts.subject).c_str());
        std::printf("%sissuer:     %s\n", indent, NameText(facts.issuer).c_str());
        std::printf("%svalid:      %s to %s\n", indent, TimeText(facts.notBefore).c_str(),
                    TimeText(facts.notAfter).c_str());
        std::printf("%ssha1:       %s\n", indent, Hex(sha1).c_str());
    }

    void Show(const std::string &container) {
        ProvHandle h = 0;
        // Existing containers are always opened with provider type PROV_GOST_2012_512, whatever
        // type they were created with.
        Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, PROV_GOST_2012_512, 0),
              "opening " + FullPath(container));
        std::printf("%s\n", FullPath(container).c_str());
        for (uint32_t keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
            // HasKey returns 0 when the key is present; any other code skips that key spec without
            // a message.
            if (csp_->HasKey(h, keySpec) != 0) continue;
            std::printf("  %s key\n", keySpec == AT_SIGNATURE ? "signature" : "key-exchange");
            Bytes spki;
            // If the export or the decoding fails, the algorithm line is simply left out.
            if (csp_->ExportPublicKeyInfo(h, keySpec, &spki) == 0) {
                const unsigned char *p = spki.data();
                EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
                if (key != nullptr) {
                    std::printf("    algorithm:  %s, %d bits\n", OBJ_nid2ln(EVP_PKEY_get_base_id(key)),
                                EVP_PKEY_get_bits(key));
                    EVP_PKEY_free(key);
                }
            }
            Bytes cert;
            if (csp_->GetKeyCertificate(h, keySpec, &cert) == 0)
                PrintCertificate(cert, "    ");
            else
                std::printf("    certificate: none\n");
        }
        csp_->ReleaseContext(h);
    }

    void List() {
        std::vector<std::string> containers;
        Check(csp_->EnumContainers(Verify(), &containers), "listing containers");
        // An empty list is reported together with the folder the CSP uses.
        if (containers.empty()) std::printf("no containers in %s\n", DefaultCspFolder().c_str());
        // Show opens each container again by its name, as returned by EnumContainers.
        for (const auto &container : containers) Show(container);
    }

    void Create(const std::string &container, uint32_t keySpec, uint32_t type, const std::string &paramSet) {
        ProvHandle h = 0;
        Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, type, CRYPT_NEWKEYSET),
              "creating " + FullPath(container));
        const char *pin = std::getenv("ZOLM_CSP_PIN");
        // The steps run in this order (param set, PIN, key), and each one runs only if the one
        // before returned 0. Without --param-set the first step is skipped as success.
        uint32_t code = paramSet.empty() ? 0 : csp_->SetSignatureParamSet(h, paramSet.c_str());
        // If ZOLM_CSP_PIN is unset, the PIN is the empty string.
        if (code == 0) code = csp_->SetPin(h, pin == nullptr ? "" : pin);
        if (code == 0) code = csp_->GenerateKey(h, keySpec);
        csp_->ReleaseContext(h);
        if (code != 0) {
            // A container whose key could not be made is deleted again. The result of the deletion
            // is ignored, and the original code is reported.
            csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, type, CRYPT_DELETEKEYSET);
            Check(code, "generating the key");
        }
        std::printf("created %s\n", FullPath(container).c_str());
    }

    void InstallCertificate(const std::string &container, const std::string &file, uint32_t keySpec) {
        // The file is read before the container is opened, so an unreadable file fails with no
        // handle to release.
        Bytes cert = ReadCertificateFile(file);
        ProvHandle h = 0;
        Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, PROV_GOST_2012_512, 0),
              "opening " + FullPath(container));
        uint32_t code = csp_->SetKeyCertificate(h, keySpec, cert);
        csp_->ReleaseContext(h);
        Check(code, "installing the certificate");
        std::printf("installed the certificate in %s\n", FullPath(container).c_str());
    }

    void ImportMy(const std::string &file, const std::string &container, uint32_t keySpec) {
        // With no container given, keyProv stays nullopt, and the certificate is stored without a
        // key link.
        StoredCertificate entry{ReadCertificateFile(file), std::nullopt};
        if (!container.empty()) {
            ProvHandle h = 0;
            Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, PROV_GOST_2012_512, 0),
                  "opening " + FullPath(container));
            // Only checks that the key exists. The link records the full path with
            // PROV_GOST_2012_512 and kProvider2012Strong, whatever type the container was created
            // with.
            uint32_t code = csp_->HasKey(h, keySpec);
            csp_->ReleaseContext(h);
            Check(code, "finding the key");
            entry.keyProv = KeyProvInfo{FullPath(container), kProvider2012Strong, PROV_GOST_2012_512, keySpec};
        }
        Check(csp_->AddToStore("My", entry), "importing into \"My\"");
        std::printf("imported into \"My\"%s\n",
                    container.empty() ? "" : (", linked to " + FullPath(container)).c_str());
    }

    void ListMy() {
        std::vector<StoredCertificate> certificates;
        Check(csp_->ListStore("My", &certificates), "reading \"My\"");
        if (certificates.empty()) std::printf("no certificates in \"My\"\n");
        for (const auto &entry : certificates) {
            std::printf("certificate\n");
            PrintCertificate(entry.der, "  ");
            // Shows the linked container's full path, or "none".
            std::printf("  key:        %s\n", entry.keyProv ? entry.keyProv->container.c_str() : "none");
        }
    }

    void IssueTestCertificate(const std::string &container, uint32_t keySpec, const std::string &caDir,
                              const std::string &outFile) {
        ProvHandle h = 0;
        Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, PROV_GOST_2012_512, 0),
              "opening " + FullPath(container));
        Bytes spki;
        uint32_t code = csp_->ExportPublicKeyInfo(h, keySpec, &spki);
        // The handle is released before the CA work. The container is reopened below, only to
        // store the issued certificate.
        csp_->ReleaseContext(h);
        Check(code, "finding the key");
        const unsigned char *p = spki.data();
        zolm::ossl::PkeyPtr publicKey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
        if (!publicKey) throw Failure{"the key's public part cannot be read"};

        // The CA folder is opened or created only after the key was found, so a missing key leaves
        // no CA behind.
        TestCa ca = OpenTestCa(caDir);
        const std::string path = FullPath(container);
        // Takes the text after the last backslash; FullPath guarantees there is one. For example,
        // \\.\REGISTRY\alice gives CN=alice.
        zolm::ossl::X509NamePtr subject = CommonName(path.substr(path.rfind('\\') + 1));
        zolm::ossl::X509Ptr cert =
            NewCertificate(subject.get(), X509_get_subject_name(ca.cert.get()), publicKey.get(), 365);
        AddExtension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
        // A key-exchange key also gets keyEncipherment and keyAgreement; a signature key gets only
        // digitalSignature and nonRepudiation.
        AddExtension(cert.get(), ca.cert.get(), NID_key_usage,
                     keySpec == AT_SIGNATURE ? "critical,digitalSignature,nonRepudiation"
                                             : "critical,digitalSignature,nonRepudiation,keyEncipherment,keyAgreement");
        AddExtension(cert.get(), ca.cert.get(), NID_ext_key_usage, "clientAuth,emailProtection");
        AddExtension(cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
        // keyid:always takes the key identifier from the CA certificate, which carries one from
        // OpenTestCa.
        AddExtension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
        if (X509_sign(cert.get(), ca.key.get(), GostDigest()) <= 0) throw Failure{"cannot sign the certificate"};

        unsigned char *der = nullptr;
        int length = i2d_X509(cert.get(), &der);
        if (length <= 0) throw Failure{"cannot encode the certificate"};
        Bytes encoded(der, der + length);
        OPENSSL_free(der);
        Check(csp_->AcquireContext(&h, path.c_str(), nullptr, PROV_GOST_2012_512, 0), "opening " + path);
        code = csp_->SetKeyCertificate(h, keySpec, encoded);
        csp_->ReleaseContext(h);
        Check(code, "installing the certificate");
        // The certificate is already stored with the key at this point. The --out file is opened
        // with "w", so an existing file is overwritten, unlike the CA files.
        if (!outFile.empty()) {
            std::unique_ptr<FILE, int (*)(FILE *)> out(std::fopen(outFile.c_str(), "w"), std::fclose);
            if (!out || PEM_write_X509(out.get(), cert.get()) != 1 || std::fflush(out.get()) != 0)
                throw Failure{"cannot write " + outFile};
        }
        std::printf("issued a test certificate for %s by %s/ca.pem\n", path.c_str(), caDir.c_str());
    }

    void Delete(const std::string &container) {
        ProvHandle h = 0;
        // Deleting is done by opening with CRYPT_DELETEKEYSET; no handle stays open afterwards.
        Check(csp_->AcquireContext(&h, FullPath(container).c_str(), nullptr, PROV_GOST_2012_512, CRYPT_DELETEKEYSET),
              "deleting " + FullPath(container));
        std::printf("deleted %s\n", FullPath(container).c_str());
    }

    ~Tool() {
        // Releases the verify context only if Verify() ever opened it.
        if (verify_ != 0) csp_->ReleaseContext(verify_);
    }

private:
    // Opens with no container and CRYPT_VERIFYCONTEXT, for operations that need no key. Later
    // calls return the same handle.
    ProvHandle Verify() {
        if (verify_ == 0)
            Check(csp_->AcquireContext(&verify_, nullptr, nullptr, PROV_GOST_2012_512, CRYPT_VERIFYCONTEXT),
                  "opening the CSP");
        return verify_;
    }

    std::unique_ptr<Csp> csp_;
    // 0 means not yet opened, which is what both Verify and the destructor test.
    ProvHandle verify_ = 0;
};

int Usage(const char *problem) {
    std::fprintf(stderr, "zolm-csp: %s\nTry 'zolm-csp --help'.\n", problem);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A value of zero or more means the version was printed, and it is the exit status.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-csp"); code >= 0) return code;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Options anywhere after the command; the rest are positional.
    uint32_t keySpec = AT_SIGNATURE, type = PROV_GOST_2012_256;
    std::string paramSet, caDir, outFile;
    std::vector<std::string> positional;
    // Options are accepted anywhere after the command and apply to every command. Those a command
    // does not use are ignored, for example --strong with show.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--exchange") {
            keySpec = AT_KEYEXCHANGE;
        } else if (args[i] == "--strong") {
            type = PROV_GOST_2012_512;
        } else if (args[i] == "--param-set" || args[i] == "--paramset") {  // zolm-host's spelling; the older one stays
            // i is advanced first, so at the end args[i - 1] still names the option in the
            // message.
            if (++i == args.size()) return Usage((args[i - 1] + " needs an OID").c_str());
            paramSet = args[i];
        } else if (args[i] == "--ca-dir" || args[i] == "--out") {
            if (i + 1 == args.size()) return Usage((args[i] + " needs a path").c_str());
            (args[i] == "--ca-dir" ? caDir : outFile) = args[i + 1];
            ++i;
        } else if (args[i].rfind("--", 0) == 0) {
            return Usage(("unknown option " + args[i]).c_str());
        } else {
            positional.push_back(args[i]);
        }
    }
    const std::string &command = args[0];
    // The least and most number of positional arguments each command accepts.
    struct Shape {
        const char *command;
        size_t least, most;
    } shapes[] = {{"list", 0, 0},      {"show", 1, 1},    {"create", 1, 1}, {"install-cert", 2, 2},
                  {"import-my", 1, 2}, {"list-my", 0, 0}, {"delete", 1, 1},
                  {"issue-test-cert", 1, 1}};
    const Shape *shape = nullptr;
    for (const auto &s : shapes)
        if (command == s.command) shape = &s;
    if (shape == nullptr) return Usage(("unknown command " + command).c_str());
    // For example, import-my takes one or two positional arguments, and show exactly one.
    if (positional.size() < shape->least || positional.size() > shape->most)
        return Usage(("wrong number of arguments for " + command).c_str());
    if (command == "issue-test-cert" && caDir.empty()) return Usage("issue-test-cert needs --ca-dir DIR");
    try {
        // Built inside the try, so a Failure raised while opening the CSP or running any command
        // ends with status 1.
        Tool tool;
        // The command matched exactly one shape above, so exactly one of these calls runs.
        if (command == "list") tool.List();
        if (command == "show") tool.Show(positional[0]);
        if (command == "create") tool.Create(positional[0], keySpec, type, paramSet);
        if (command == "install-cert") tool.InstallCertificate(positional[0], positional[1], keySpec);
        if (command == "import-my") tool.ImportMy(positional[0], positional.size() > 1 ? positional[1] : "", keySpec);
        if (command == "list-my") tool.ListMy();
        if (command == "delete") tool.Delete(positional[0]);
        if (command == "issue-test-cert") tool.IssueTestCertificate(positional[0], keySpec, caDir, outFile);
    } catch (const Failure &failure) {
        std::fprintf(stderr, "zolm-csp: %s\n", failure.text.c_str());
        return 1;
    }
    return 0;
}
