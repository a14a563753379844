// Test certificates made in memory: roots, intermediates and signers with chosen names and usages.
#pragma once

#include <cstdint>
#include <string>

namespace zolm::platform::codesign::testing {

struct Issued {
    std::string certPem;  // the certificate
    std::string keyPem;   // its private key (P-256, unencrypted)
};

struct LeafOptions {
    bool codeSigning = true;  // the code-signing extended key usage
    bool anyUsage = false;    // no extended key usage at all
    bool expired = false;     // validity ended yesterday
};

// A self-signed root CA; extendedKeyUsage, when given, is the OpenSSL text of the usages it lists
// ("serverAuth", "codeSigning,serverAuth", ...).
Issued MakeRoot(const std::string &commonName, const std::string &extendedKeyUsage = {});
// A CA certificate issued by issuer, listing extendedKeyUsage as MakeRoot does.
Issued MakeIntermediate(const Issued &issuer, const std::string &commonName, const std::string &extendedKeyUsage = {});
// A signer certificate issued by issuer.
Issued MakeSigner(const Issued &issuer, const std::string &commonName, const LeafOptions &options = {});

// Writes the signed zolm-manifest of a test's version folder as it stands, with the release sequence
// number sequence (each later version of a test a higher one), signed by signer
// (certificate PEM, followed by any intermediates, and key PEM; the build's development signer is
// ReadSigner(<build>/codesign/signer.pem, .../signer.key)). Call it after the folder is complete.
void WriteTestManifest(const std::string &folder, const std::string &product, const std::string &version,
                       uint64_t sequence, const Issued &signer);
// The signer of two PEM files.
Issued ReadSigner(const std::string &certPath, const std::string &keyPath);

}  // namespace zolm::platform::codesign::testing
