// Test certificates with OpenSSL's X509 builder.
#include "test_pki.h"

#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/codesign/manifest.h"
#include "platform/codesign/openssl_handles.h"

namespace zolm::platform::codesign::testing {
namespace {

// Builds throwaway certificate chains for the codesign tests. Each certificate gets a fresh P-256
// key, a subject of O=Test plus the given common name, a serial from a shared counter and a
// validity window. Its issuer's key signs it with SHA-256, or its own key for a root, and it is
// returned as PEM certificate and key text. Roots and intermediates are CA certificates, while
// signers are end certificates for digital signatures whose extended key usage LeafOptions
// chooses. Issuers travel as PEM and are read back by Load, so any Issued can issue the next
// certificate.
PkeyPtr NewKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

// data points into the BIO's own buffer, so its n bytes are copied into the string before the BIO
// is freed.
std::string CertPem(X509 *cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

std::string KeyPem(EVP_PKEY *key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The key is written unencrypted, with no cipher and no password.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

void AddExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
    X509V3_CTX ctx;
    // The context names the issuer and the subject so that values such as hash for the key
    // identifier can be derived. X509_add_ext appends a copy at position -1, so the local
    // extension is freed afterwards.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr Build(const std::string &cn, EVP_PKEY *key, X509 *issuerCert, bool expired) {
    // One counter serves all calls, so serials start at 1001 and no two certificates of a run
    // share one.
    static long serial = 1000;
    X509Ptr cert(X509_new());
    // The value 2 means X.509 version 3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    // An expired certificate was valid from 30 days ago until one day ago. Otherwise it is valid
    // from an hour ago for 365 days.
    if (expired) {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L * 30);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400L);
    } else {
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    }
    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate is self-issued, and its issuer name is its own subject.
    X509_set_issuer_name(cert.get(), issuerCert != nullptr ? X509_get_subject_name(issuerCert) : name);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

Issued Finish(X509 *cert, EVP_PKEY *key, EVP_PKEY *issuerKey) {
    // Signing comes last, after every extension is added, because the signature covers the whole
    // certificate body.
    if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) throw std::runtime_error("certificate signing failed");
    return {CertPem(cert), KeyPem(key)};
}

struct Loaded {
    X509Ptr cert;
    PkeyPtr key;
};

Loaded Load(const Issued &issued) {
    // Reads back an issuer's PEM. A failed read leaves a null certificate or key.
    BioPtr c(BIO_new_mem_buf(issued.certPem.data(), static_cast<int>(issued.certPem.size())));
    BioPtr k(BIO_new_mem_buf(issued.keyPem.data(), static_cast<int>(issued.keyPem.size())));
    return {X509Ptr(PEM_read_bio_X509(c.get(), nullptr, nullptr, nullptr)),
            PkeyPtr(PEM_read_bio_PrivateKey(k.get(), nullptr, nullptr, nullptr))};
}

}  // namespace

Issued MakeRoot(const std::string &commonName, const std::string &extendedKeyUsage) {
    PkeyPtr key = NewKey();
    X509Ptr cert = Build(commonName, key.get(), nullptr, false);
    // A root passes itself as the issuer for its extensions and is signed with its own key.
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    if (!extendedKeyUsage.empty()) AddExtension(cert.get(), cert.get(), NID_ext_key_usage, extendedKeyUsage.c_str());
    return Finish(cert.get(), key.get(), key.get());
}

Issued MakeIntermediate(const Issued &issuer, const std::string &commonName, const std::string &extendedKeyUsage) {
    Loaded parent = Load(issuer);
    PkeyPtr key = NewKey();
    X509Ptr cert = Build(commonName, key.get(), parent.cert.get(), false);
    AddExtension(cert.get(), parent.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), parent.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!extendedKeyUsage.empty())
        AddExtension(cert.get(), parent.cert.get(), NID_ext_key_usage, extendedKeyUsage.c_str());
    return Finish(cert.get(), key.get(), parent.key.get());
}

Issued MakeSigner(const Issued &issuer, const std::string &commonName, const LeafOptions &options) {
    Loaded parent = Load(issuer);
    PkeyPtr key = NewKey();
    X509Ptr cert = Build(commonName, key.get(), parent.cert.get(), options.expired);
    AddExtension(cert.get(), parent.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), parent.cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), parent.cert.get(), NID_subject_key_identifier, "hash");
    // With anyUsage the signer carries no extended key usage at all. Otherwise it is limited to
    // codeSigning or to emailProtection.
    if (!options.anyUsage)
        AddExtension(cert.get(), parent.cert.get(), NID_ext_key_usage,
                     options.codeSigning ? "codeSigning" : "emailProtection");
    return Finish(cert.get(), key.get(), parent.key.get());
}

void WriteTestManifest(const std::string &folder, const std::string &product, const std::string &version,
                       uint64_t sequence, const Issued &signer) {
    WriteSignedManifest(folder, product, version, sequence, Signer::FromPem(signer.certPem, signer.keyPem));
}

// Reads both files whole in binary mode. A file that cannot be opened throws, naming its path.
Issued ReadSigner(const std::string &certPath, const std::string &keyPath) {
    auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    return {read(certPath), read(keyPath)};
}

}  // namespace zolm::platform::codesign::testing
