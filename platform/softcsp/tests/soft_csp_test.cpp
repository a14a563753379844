// The software CSP against its contract: contexts and containers, keys sealed under the PIN, requests
// and CMS signatures that OpenSSL verifies, the store "My" with key-provider links.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/softcsp/csp.h"
#include "platform/softcsp/key_file.h"
#include "platform/softcsp/tests/test_ca.h"
#include "testing/temp_path.h"

using namespace softcsp;
using softcsp::testing::TestCa;

namespace {

// A function-local static builds one test CA on first use and shares it with every test in the
// binary, including the plain TEST that has no fixture.
const TestCa &Ca() {
    static TestCa ca;
    return ca;
}

// Each test gets a fresh temporary folder as the CSP's storage root. Contexts acquired through
// Open are recorded so that TearDown releases them before the folder is deleted.
class SoftCspTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = zolm::testing::TempPattern("softcsp-test");
        // mkdtemp fills in the template in place and returns its data pointer, so dir_ holds the
        // path of the folder it created.
        dir_ = mkdtemp(templ.data());
        csp_ = OpenSoftCsp(dir_, kDefaultVersion);
    }
    void TearDown() override {
        // Contexts are released first, while their container folders still exist, and only then is
        // the whole root removed.
        for (ProvHandle h : handles_) csp_->ReleaseContext(h);
        std::filesystem::remove_all(dir_);
    }

    // Acquires a context on a container, with the 2012 provider type by default. A failed acquire
    // is reported, but the handle, which is then still 0, is recorded and returned anyway.
    ProvHandle Open(const std::string &container, uint32_t flags = 0, uint32_t type = PROV_GOST_2012_256) {
        ProvHandle h = 0;
        EXPECT_EQ(csp_->AcquireContext(&h, container.c_str(), nullptr, type, flags), 0u) << container;
        handles_.push_back(h);
        return h;
    }
    // A new container with a signature key under pin.
    ProvHandle NewKey(const std::string &container, const char *pin, const char *paramSet = "1.2.643.7.1.2.1.1.1",
                      uint32_t type = PROV_GOST_2012_256) {
        // GenerateKey comes last, so the key is made with the chosen parameter set and sealed
        // under the PIN set just before it.
        ProvHandle h = Open(container, CRYPT_NEWKEYSET, type);
        EXPECT_EQ(csp_->SetSignatureParamSet(h, paramSet), 0u);
        EXPECT_EQ(csp_->SetPin(h, pin), 0u);
        EXPECT_EQ(csp_->GenerateKey(h, AT_SIGNATURE), 0u);
        return h;
    }
    // Has the test CA issue a certificate with subject "Signer" over the context's exported public
    // key, so signing tests have a certificate that matches the key.
    Bytes Certificate(ProvHandle h) {
        Bytes spki;
        EXPECT_EQ(csp_->ExportPublicKeyInfo(h, AT_SIGNATURE, &spki), 0u);
        return Ca().Issue(spki, "Signer");
    }

    std::string dir_;
    std::unique_ptr<Csp> csp_;
    std::vector<ProvHandle> handles_;
};

// Each case pairs a provider name and type with the expected AcquireContext code. A null name is
// accepted for type 80, a known name with the wrong type gives NTE_PROV_TYPE_NO_MATCH, an unknown
// name gives NTE_KEYSET_NOT_DEF, and an unknown type gives NTE_PROV_TYPE_NOT_DEF.
TEST_F(SoftCspTest, ProviderNamesAndTypes) {
    struct Case {
        const char *name;
        uint32_t type;
        uint32_t code;
    } cases[] = {
        {kProvider2012, 80, 0},
        {kProvider2012Strong, 81, 0},
        {kProvider2001, 75, 0},
        {nullptr, 80, 0},
        {kProvider2012, 81, NTE_PROV_TYPE_NO_MATCH},
        {"Some Other Provider", 80, NTE_KEYSET_NOT_DEF},
        {kProvider2012, 1, NTE_PROV_TYPE_NOT_DEF},
    };
    for (const auto &c : cases) {
        ProvHandle h = 0;
        EXPECT_EQ(csp_->AcquireContext(&h, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT), c.code)
            << (c.name ? c.name : "(null)") << " " << c.type;
        // Only a successful acquire leaves a nonzero handle. Such a handle is released twice to
        // show that a released handle is no longer accepted.
        if (h != 0) {
            uint32_t version = 0;
            EXPECT_EQ(csp_->GetVersion(h, &version), 0u);
            EXPECT_EQ(version, 0x0500u);
            EXPECT_EQ(csp_->ReleaseContext(h), 0u);
            EXPECT_EQ(csp_->ReleaseContext(h), NTE_BAD_UID);
        }
    }
}

TEST_F(SoftCspTest, ContainerPathsAndExistence) {
    ProvHandle h = 0;
    struct Case {
        const char *path;
        uint32_t flags;
        uint32_t code;
    } cases[] = {
        {"\\\\.\\REGISTRY\\zolm-missing", 0, NTE_BAD_KEYSET},
        {"\\\\.\\REGISTRY\\zolm-", 0, NTE_BAD_KEYSET},
        {"\\\\.\\REGISTRY\\zolm-a", CRYPT_NEWKEYSET, 0},
        {"\\\\.\\REGISTRY\\zolm-a", CRYPT_NEWKEYSET, NTE_EXISTS},
        {"zolm-a", 0, 0},  // a bare name is the registry store's
        {"\\\\.\\REGISTRY\\..", CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {"\\\\.\\REGISTRY\\a/b", CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {"\\\\.\\..\\x", CRYPT_NEWKEYSET, NTE_BAD_KEYSET_PARAM},
        {"\\\\.\\REGISTRY\\zolm-a", 0x4, NTE_BAD_FLAGS},
    };
    // The cases run in order and depend on one another: zolm-a is created once, creating it again
    // gives NTE_EXISTS, and the bare name zolm-a then opens that same container. Paths with "..",
    // a slash in the name, or ".." in place of the store are refused with NTE_BAD_KEYSET_PARAM.
    for (const auto &c : cases) {
        h = 0;
        EXPECT_EQ(csp_->AcquireContext(&h, c.path, kProvider2012, 80, c.flags), c.code) << c.path;
        // Only successful acquires are recorded for release in TearDown.
        if (h != 0) handles_.push_back(h);
    }
    // The refused path with ".." must not have created anything at containers/x, which shows that
    // the segment was not followed.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/containers/x"));
    struct stat st;
    // Container folders live at containers/<store>/<name> under the root and are created with mode
    // 0700.
    ASSERT_EQ(stat((dir_ + "/containers/REGISTRY/zolm-a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Deleting a container makes contexts on it fail the probe.
    ProvHandle open = Open("\\\\.\\REGISTRY\\zolm-a");
    EXPECT_EQ(csp_->ProbeContext(open), 0u);
    // CRYPT_DELETEKEYSET hands back no handle and resets h to 0. The context opened earlier
    // survives, but its probe now fails with NTE_BAD_KEYSET, and handle 0 is never valid.
    EXPECT_EQ(csp_->AcquireContext(&h, "\\\\.\\REGISTRY\\zolm-a", nullptr, 80, CRYPT_DELETEKEYSET), 0u);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(csp_->ProbeContext(open), NTE_BAD_KEYSET);
    EXPECT_EQ(csp_->ProbeContext(0), NTE_BAD_UID);
}

TEST_F(SoftCspTest, KeysAreSealedInPrivateFiles) {
    NewKey("\\\\.\\REGISTRY\\zolm-k", "1234");
    std::string folder = dir_ + "/containers/REGISTRY/zolm-k/";
    // The sealed key, the public key and the parameter-set file are each written with mode 0600.
    for (const char *file : {"signature.key", "signature.pub", "signature.paramset"}) {
        struct stat st;
        ASSERT_EQ(stat((folder + file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    std::ifstream in(folder + "signature.key", std::ios::binary);
    Bytes sealed((std::istreambuf_iterator<char>(in)), {});
    ASSERT_GT(sealed.size(), 8u);
    // A sealed file begins with the eight-byte magic "ZCSPKEY1".
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 8), "ZCSPKEY1");
    // The plaintext key appears nowhere in the file; the right PIN opens it, a wrong one does not.
    auto pkcs8 = OpenKey(sealed, "1234");
    ASSERT_TRUE(pkcs8.has_value());
    // The last 32 bytes of the opened PKCS#8 serve as a probe: finding them anywhere in the sealed
    // bytes would mean the key material was written unsealed.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), pkcs8->end() - 32, pkcs8->end()), sealed.end());
    EXPECT_FALSE(OpenKey(sealed, "1235").has_value());
    // Flipping the lowest bit of the last byte must make opening fail even with the right PIN, so
    // the seal detects a change to its bytes.
    sealed.back() ^= 1;
    EXPECT_FALSE(OpenKey(sealed, "1234").has_value());
}

// Each case gives a provider type, a parameter set, the expected SetSignatureParamSet code and the
// expected key size in bits. Type 80 takes two 256-bit sets but rejects a set that type 81 accepts
// with 512-bit keys, and an unknown OID is rejected.
TEST_F(SoftCspTest, ParameterSetsFollowTheProvider) {
    struct Case {
        uint32_t type;
        const char *paramSet;
        uint32_t code;
        int bits;
    } cases[] = {
        {80, "1.2.643.7.1.2.1.1.1", 0, 256},           {80, "1.2.643.2.2.35.1", 0, 256},
        {80, "1.2.643.7.1.2.1.2.1", NTE_BAD_ALGID, 0}, {81, "1.2.643.7.1.2.1.2.1", 0, 512},
        {81, "1.2.643.7.1.2.1.2.2", 0, 512},           {80, "1.2.3.4", NTE_BAD_ALGID, 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        // Each case gets a new container, zolm-p0, zolm-p1 and so on, because a container holds
        // one signature key and a second GenerateKey gives NTE_EXISTS.
        ProvHandle h = Open("\\\\.\\REGISTRY\\zolm-p" + std::to_string(n++), CRYPT_NEWKEYSET, c.type);
        EXPECT_EQ(csp_->SetSignatureParamSet(h, c.paramSet), c.code) << c.paramSet;
        // Rejected parameter sets skip key generation and the checks that follow.
        if (c.code != 0) continue;
        ASSERT_EQ(csp_->GenerateKey(h, AT_SIGNATURE), 0u);
        EXPECT_EQ(csp_->GenerateKey(h, AT_SIGNATURE), NTE_EXISTS);
        Bytes spki;
        ASSERT_EQ(csp_->ExportPublicKeyInfo(h, AT_SIGNATURE, &spki), 0u);
        const unsigned char *p = spki.data();
        // d2i_PUBKEY advances the pointer it is given, so it gets p, a copy of the data pointer.
        // PkeyPtr owns the parsed key.
        PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
        ASSERT_TRUE(key);
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), c.bits) << c.paramSet;
        // The SubjectPublicKeyInfo names the chosen parameter set.
        Bytes oid;
        // OBJ_txt2obj with no_name set to 1 accepts only dotted numeric text. i2d_ASN1_OBJECT
        // allocates der and returns its length, which gives the full DER form of the OID (tag,
        // length and content) to search for in the SPKI bytes.
        ASN1_OBJECT *object = OBJ_txt2obj(c.paramSet, 1);
        unsigned char *der = nullptr;
        int length = i2d_ASN1_OBJECT(object, &der);
        oid.assign(der, der + length);
        OPENSSL_free(der);
        ASN1_OBJECT_free(object);
        EXPECT_NE(std::search(spki.begin(), spki.end(), oid.begin(), oid.end()), spki.end()) << c.paramSet;
    }
}

// Takes one context through the PIN checks: a wrong PIN is refused and leaves no usable key, and
// ChangePin needs an accepted PIN first. A fresh context then confirms that the change was stored
// in the container.
TEST_F(SoftCspTest, PinIsCheckedAndChanged) {
    const std::string path = "\\\\.\\REGISTRY\\zolm-pin";
    ProvHandle h = NewKey(path, "old");
    Bytes cert = Certificate(h);
    const uint8_t data[] = {1, 2, 3};
    Bytes signature;

    ProvHandle other = Open(path);
    // A second context on the same container starts without the first context's accepted PIN and
    // must set one itself.
    EXPECT_EQ(csp_->SetPin(other, "wrong"), SCARD_W_WRONG_CHV);
    // A refused PIN leaves the context without a usable key.
    EXPECT_EQ(csp_->SignMessage(other, AT_SIGNATURE, cert, "1.2.643.7.1.1.2.2", data, 3, &signature),
              SCARD_W_WRONG_CHV);
    EXPECT_EQ(csp_->ChangePin(other, "new"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(csp_->SetPin(other, "old"), 0u);
    EXPECT_EQ(csp_->SignMessage(other, AT_SIGNATURE, cert, "1.2.643.7.1.1.2.2", data, 3, &signature), 0u);
    // After a refusal the right PIN is set again before ChangePin, so the change does not depend
    // on what the refusal left behind.
    EXPECT_EQ(csp_->SetPin(other, "wrong"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(csp_->SetPin(other, "old"), 0u);
    EXPECT_EQ(csp_->ChangePin(other, "new"), 0u);

    // A fresh context accepts only the new PIN, so ChangePin resealed the stored key and did not
    // just change this context's state.
    ProvHandle fresh = Open(path);
    EXPECT_EQ(csp_->SetPin(fresh, "old"), SCARD_W_WRONG_CHV);
    EXPECT_EQ(csp_->SetPin(fresh, "new"), 0u);
    EXPECT_EQ(csp_->SignMessage(fresh, AT_SIGNATURE, cert, "1.2.643.7.1.1.2.2", data, 3, &signature), 0u);
    // The signature is checked against the test CA by the independent verifier helper, over the
    // same three bytes.
    EXPECT_TRUE(softcsp::testing::CmsVerifies(signature, Bytes(data, data + 3), Ca()));
}

// For each provider type, a request body is built by hand, signed and checked by the verifier
// helper. A mismatched algorithm OID and a truncated body must then be refused.
TEST_F(SoftCspTest, RequestSignatureVerifies) {
    for (auto [type, paramSet, algorithm] : {std::tuple{80u, "1.2.643.7.1.2.1.1.1", "1.2.643.7.1.1.3.2"},
                                             std::tuple{81u, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.3.3"}}) {
        ProvHandle h = NewKey("\\\\.\\REGISTRY\\zolm-req" + std::to_string(type), "pin", paramSet, type);
        Bytes spki;
        ASSERT_EQ(csp_->ExportPublicKeyInfo(h, AT_SIGNATURE, &spki), 0u);
        // CertificationRequestInfo: version 0, empty subject, the key, no attributes.
        Bytes info = {0x02, 0x01, 0x00, 0x30, 0x00};
        info.insert(info.end(), spki.begin(), spki.end());
        info.insert(info.end(), {0xA0, 0x00});
        // Wraps info in a SEQUENCE. Below 128 bytes it uses the DER short length form, otherwise
        // the one-byte long form 81 nn, which reaches up to 255 bytes: a 200-byte info becomes 30
        // 81 C8.
        Bytes body = {0x30};
        if (info.size() < 128) {
            body.push_back(static_cast<uint8_t>(info.size()));
        } else {
            body.insert(body.end(), {0x81, static_cast<uint8_t>(info.size())});
        }
        body.insert(body.end(), info.begin(), info.end());
        Bytes request;
        ASSERT_EQ(csp_->SignRequest(h, AT_SIGNATURE, body, algorithm, &request), 0u);
        EXPECT_TRUE(softcsp::testing::RequestVerifies(request)) << algorithm;
        // The signature algorithm must fit the key; the request info must be one DER structure.
        const char *mismatch = type == 80 ? "1.2.643.7.1.1.3.3" : "1.2.643.7.1.1.3.2";
        EXPECT_EQ(csp_->SignRequest(h, AT_SIGNATURE, body, mismatch, &request), NTE_BAD_ALGID);
        EXPECT_EQ(csp_->SignRequest(h, AT_SIGNATURE, body, "1.2.840.113549.1.1.11", &request), NTE_BAD_ALGID);
        // Dropping the last byte makes the outer length claim more content than there is, and this
        // is reported as CRYPT_E_ASN1_BADTAG.
        Bytes truncated(body.begin(), body.end() - 1);
        EXPECT_EQ(csp_->SignRequest(h, AT_SIGNATURE, truncated, algorithm, &request), CRYPT_E_ASN1_BADTAG);
    }
}

TEST_F(SoftCspTest, DetachedSignatureOverData) {
    // The key is made with an empty PIN. Data sizes run from empty to 70000 bytes.
    ProvHandle h = NewKey("\\\\.\\REGISTRY\\zolm-cms", "");
    Bytes cert = Certificate(h);
    for (size_t size : {0u, 1u, 1000u, 70000u}) {
        Bytes data(size, 0x5A);
        Bytes signature;
        ASSERT_EQ(csp_->SignMessage(h, AT_SIGNATURE, cert, "1.2.643.7.1.1.2.2", data.data(), data.size(), &signature),
                  0u);
        EXPECT_TRUE(softcsp::testing::CmsVerifies(signature, data, Ca())) << size;
        // Flipping one bit of nonempty data must make verification fail. Empty data has no byte to
        // flip.
        if (!data.empty()) {
            data[0] ^= 1;
            EXPECT_FALSE(softcsp::testing::CmsVerifies(signature, data, Ca())) << size;
        }
    }
    // Another key's certificate, a digest of the other size, bytes that are no certificate.
    ProvHandle other = NewKey("\\\\.\\REGISTRY\\zolm-cms2", "");
    Bytes otherCert = Certificate(other);
    Bytes signature;
    const uint8_t byte = 1;
    EXPECT_EQ(csp_->SignMessage(h, AT_SIGNATURE, otherCert, "1.2.643.7.1.1.2.2", &byte, 1, &signature),
              NTE_BAD_PUBLIC_KEY);
    EXPECT_EQ(csp_->SignMessage(h, AT_SIGNATURE, cert, "1.2.643.7.1.1.2.3", &byte, 1, &signature), NTE_BAD_ALGID);
    EXPECT_EQ(csp_->SignMessage(h, AT_SIGNATURE, Bytes{1, 2, 3}, "1.2.643.7.1.1.2.2", &byte, 1, &signature),
              CRYPT_E_ASN1_BADTAG);
    // The container holds only a signature key, so asking for the exchange key gives NTE_NO_KEY.
    EXPECT_EQ(csp_->SignMessage(h, AT_KEYEXCHANGE, cert, "1.2.643.7.1.1.2.2", &byte, 1, &signature), NTE_NO_KEY);
}

// Checks certificates stored in a container next to their key, and in the "My" store with a link
// back to the container.
TEST_F(SoftCspTest, CertificatesInContainersAndStore) {
    const std::string path = "\\\\.\\REGISTRY\\zolm-store";
    ProvHandle h = NewKey(path, "");
    Bytes cert = Certificate(h);
    Bytes read;
    EXPECT_EQ(csp_->GetKeyCertificate(h, AT_SIGNATURE, &read), SCARD_E_NO_SUCH_CERTIFICATE);
    // The CA's own certificate is refused because its public key is not the container's key.
    EXPECT_EQ(csp_->SetKeyCertificate(h, AT_SIGNATURE, Ca().Certificate()), NTE_BAD_PUBLIC_KEY);
    EXPECT_EQ(csp_->SetKeyCertificate(h, AT_SIGNATURE, cert), 0u);
    EXPECT_EQ(csp_->GetKeyCertificate(h, AT_SIGNATURE, &read), 0u);
    EXPECT_EQ(read, cert);
    EXPECT_EQ(csp_->GetKeyCertificate(h, AT_KEYEXCHANGE, &read), NTE_NO_KEY);

    ProvHandle verify = 0;
    // A verify context, here even one of the 2001 type, lists every container in the store; since
    // the root is fresh, only the one made here exists.
    ASSERT_EQ(csp_->AcquireContext(&verify, nullptr, kProvider2001, 75, CRYPT_VERIFYCONTEXT), 0u);
    handles_.push_back(verify);
    std::vector<std::string> containers;
    EXPECT_EQ(csp_->EnumContainers(verify, &containers), 0u);
    EXPECT_EQ(containers, std::vector<std::string>{path});

    // AddToStore takes the DER bytes and an optional KeyProvInfo naming the container, provider,
    // type and key spec. The CA certificate is stored without a link, and an empty SEQUENCE is
    // refused.
    EXPECT_EQ(csp_->AddToStore("My", {cert, KeyProvInfo{path, kProvider2012, 80, AT_SIGNATURE}}), 0u);
    EXPECT_EQ(csp_->AddToStore("My", {Ca().Certificate(), std::nullopt}), 0u);
    EXPECT_EQ(csp_->AddToStore("My", {Bytes{0x30, 0x00}, std::nullopt}), CRYPT_E_ASN1_BADTAG);
    std::vector<StoredCertificate> stored;
    ASSERT_EQ(csp_->ListStore("My", &stored), 0u);
    ASSERT_EQ(stored.size(), 2u);
    const uint8_t data[] = {'a', 'b'};
    // The test does not rely on the order ListStore returns; it tells the entries apart by
    // comparing their DER bytes.
    for (const auto &entry : stored) {
        Bytes signature;
        if (entry.der == cert) {
            ASSERT_TRUE(entry.keyProv.has_value());
            EXPECT_EQ(entry.keyProv->container, path);
            // SignMessageWithLink opens the linked container on its own, which succeeds here
            // because the key has an empty PIN.
            EXPECT_EQ(csp_->SignMessageWithLink(entry, "1.2.643.7.1.1.2.2", data, 2, &signature), 0u);
            EXPECT_TRUE(softcsp::testing::CmsVerifies(signature, Bytes(data, data + 2), Ca()));
        } else {
            // An entry without a link gives CRYPT_E_NO_KEY_PROPERTY.
            EXPECT_EQ(csp_->SignMessageWithLink(entry, "1.2.643.7.1.1.2.2", data, 2, &signature),
                      CRYPT_E_NO_KEY_PROPERTY);
        }
    }
    // A key that needs a PIN cannot be used without a dialog; a link to a missing container neither.
    ProvHandle locked = NewKey("\\\\.\\REGISTRY\\zolm-locked", "secret");
    StoredCertificate lockedEntry{Certificate(locked),
                                  KeyProvInfo{"\\\\.\\REGISTRY\\zolm-locked", kProvider2012, 80, AT_SIGNATURE}};
    Bytes signature;
    EXPECT_EQ(csp_->SignMessageWithLink(lockedEntry, "1.2.643.7.1.1.2.2", data, 2, &signature), NTE_BAD_KEYSET);
    // The same entry pointed at a container that was never created gives the same error.
    lockedEntry.keyProv->container = "\\\\.\\REGISTRY\\zolm-gone";
    EXPECT_EQ(csp_->SignMessageWithLink(lockedEntry, "1.2.643.7.1.1.2.2", data, 2, &signature), NTE_BAD_KEYSET);
}

// Runs the free helpers over the test CA's certificate: parsed facts, the subject decoded as a
// list of RDNs each holding attributes, the display name, and an error-name lookup.
TEST(CertificateHelpers, FactsNamesAndDigest) {
    Bytes cert = Ca().Certificate();
    CertificateFacts facts;
    ASSERT_EQ(ReadCertificateFacts(cert, &facts), 0u);
    EXPECT_EQ(facts.signatureAlgorithmOid, "1.2.643.7.1.1.3.2");
    EXPECT_EQ(facts.publicKeyAlgorithmOid, "1.2.643.7.1.1.1.1");
    EXPECT_EQ(facts.basicConstraintsCa, 1);
    EXPECT_GT(facts.notAfter, facts.notBefore);
    DecodedName name;
    ASSERT_EQ(DecodeName(facts.subject, &name), 0u);
    ASSERT_EQ(name.size(), 1u);
    EXPECT_EQ(name[0][0].oid, "2.5.4.3");
    EXPECT_EQ(name[0][0].value, "Test CA");
    EXPECT_EQ(SimpleDisplayName(cert), "Test CA");
    EXPECT_EQ(ReadCertificateFacts(Bytes{1, 2}, &facts), CRYPT_E_ASN1_BADTAG);
    std::string oid;
    ASSERT_EQ(ReadPublicKeyAlgorithm(cert, &oid), 0u);
    EXPECT_EQ(oid, "1.2.643.7.1.1.1.1");
    // Truncated, extended or empty input is no certificate.
    for (Bytes bad : {Bytes(cert.begin(), cert.end() - 1), Bytes{}, Bytes{0x30, 0x00}}) {
        EXPECT_EQ(ReadPublicKeyAlgorithm(bad, &oid), CRYPT_E_ASN1_BADTAG) << bad.size();
    }
    Bytes longer = cert;
    // A single trailing byte after the outer SEQUENCE is refused as well, so the input must be
    // exactly one certificate.
    longer.push_back(0);
    EXPECT_EQ(ReadPublicKeyAlgorithm(longer, &oid), CRYPT_E_ASN1_BADTAG);
    EXPECT_STREQ(ErrorName(0x80090016), "NTE_BAD_KEYSET");
}

TEST_F(SoftCspTest, Sha1OfData) {
    ProvHandle h = 0;
    // Sha1 works on a verify context with no provider name and type 75. The expected bytes are the
    // standard SHA-1 test vector for "abc".
    ASSERT_EQ(csp_->AcquireContext(&h, nullptr, nullptr, 75, CRYPT_VERIFYCONTEXT), 0u);
    handles_.push_back(h);
    Bytes digest;
    const uint8_t abc[] = {'a', 'b', 'c'};
    ASSERT_EQ(csp_->Sha1(h, abc, 3, &digest), 0u);
    EXPECT_EQ(digest, (Bytes{0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                             0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D}));
}

}  // namespace
