// The real software CSP: contexts over container folders, keys sealed under the container's PIN,
// signing through OpenSSL's GOST engine.
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/softcsp/csp.h"
#include "platform/softcsp/csp_folder.h"
#include "platform/softcsp/gost.h"
#include "platform/softcsp/key_file.h"

namespace softcsp {

// Implementations are destroyed through a Csp pointer, which is what OpenSoftCsp returns.
Csp::~Csp() = default;

namespace {

// DER length and header, for the few structures the CSP assembles itself.
void AppendHeader(Bytes &out, uint8_t tag, size_t length) {
    out.push_back(tag);
    // Lengths below 128 use the short form, a single byte. Larger ones use 0x80 ORed with the
    // count of length bytes, followed by those bytes big-endian: 300 is 0x012C, so the header
    // after the tag is 0x82 0x01 0x2C.
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    Bytes digits;
    // Each round prepends the low byte until nothing is left: 300 yields 0x2C, then 0x01 in front
    // of it.
    for (size_t n = length; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
}

// Returns a complete DER element: the tag, the length, then the content.
Bytes Wrap(uint8_t tag, const Bytes &content) {
    Bytes out;
    AppendHeader(out, tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Whether der is exactly one SEQUENCE with a well-formed length.
bool IsOneSequence(const Bytes &der) {
    // Needs tag 0x30 and a short-form or long-form length such that the header plus the length
    // equals the whole input, with no trailing or missing bytes. For example, 30 82 01 00 has
    // header 4 and length 256, so the input must be 260 bytes. Only the outer header is checked.
    if (der.size() < 2 || der[0] != 0x30) return false;
    size_t length = der[1], header = 2;
    if (length & 0x80) {
        size_t count = length & 0x7F;
        // A count of 0 (indefinite length), a count above four, or too few bytes to hold the
        // length bytes is refused.
        if (count == 0 || count > 4 || der.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    return header + length == der.size();
}

bool OidToDer(const std::string &oid, Bytes *der) {
    // With the no_name argument 1, only dotted numeric text is accepted, not short or long object
    // names.
    ASN1_OBJECT *object = OBJ_txt2obj(oid.c_str(), 1);
    if (object == nullptr) return false;
    unsigned char *buffer = nullptr;
    // With a null output pointer i2d allocates the buffer, and it is freed after copying; the
    // encoding includes the OBJECT IDENTIFIER tag and length.
    int length = i2d_ASN1_OBJECT(object, &buffer);
    ASN1_OBJECT_free(object);
    if (length <= 0) return false;
    der->assign(buffer, buffer + length);
    OPENSSL_free(buffer);
    return true;
}

// Base name of a key's files. Every caller here has already limited keySpec to the two key types.
const char *KeyPrefix(uint32_t keySpec) { return keySpec == AT_KEYEXCHANGE ? "exchange" : "signature"; }

struct Provider {
    const char *name;
    uint32_t type;
};
// The providers CheckProvider accepts; each name is tied to exactly one type.
constexpr Provider kProviders[] = {
    {kProvider2012, PROV_GOST_2012_256}, {kProvider2012Strong, PROV_GOST_2012_512}, {kProvider2001, PROV_GOST_2001_DH}};

struct Context {
    // Set for CRYPT_VERIFYCONTEXT: such a context has no container, and key operations on it
    // answer NTE_NO_KEY or NTE_PERM.
    bool verify = false;
    ContainerName container;
    uint32_t providerType = 0;
    std::string paramSet;
    std::optional<SecretText> pin;  // offered PIN; checked against the keys when pinChecked
    bool pinChecked = false;
    // Indexed directly by the keySpec value; Forget empties the array whenever the PIN is replaced
    // or proves wrong.
    PkeyPtr keys[3];  // opened private keys by key type
    // The certificate signed with last, parsed and checked against its key once: a caller that signs
    // many messages hands in the same certificate every time.
    Bytes signerDer;
    X509Ptr signer;
    // The key spec the cached signer was matched against; a different spec forces a new check.
    uint32_t signerSpec = 0;
};

// Each public entry holds mutex_ while it touches contexts_ or a context, and the private helpers
// run under that lock. SignMessageWithLink takes the lock only around its signing step.
class SoftCsp final : public Csp {
public:
    SoftCsp(std::string root, uint32_t version) : folder_(std::move(root)), version_(version) {}

    uint32_t AcquireContext(ProvHandle *handle, const char *container, const char *providerName, uint32_t providerType,
                            uint32_t flags) override {
        std::lock_guard lock(mutex_);
        if (handle == nullptr) return ERROR_INVALID_PARAMETER;
        if (!GostReady()) return NTE_FAIL;
        if (uint32_t code = CheckProvider(providerName, providerType)) return code;
        Context context;
        context.providerType = providerType;
        // Only the flag exactly equal to CRYPT_VERIFYCONTEXT makes a verify context. Combined with
        // any other flag it falls through and is refused as NTE_BAD_FLAGS.
        if (flags == CRYPT_VERIFYCONTEXT) {
            context.verify = true;
            return Register(std::move(context), handle);
        }
        if (flags != 0 && flags != CRYPT_NEWKEYSET && flags != CRYPT_DELETEKEYSET) return NTE_BAD_FLAGS;
        std::string path = container == nullptr ? "" : container;
        auto name = ParseContainerPath(path);
        // An empty path, or one ending in a backslash, reports NTE_BAD_KEYSET; any other path that
        // cannot be parsed reports NTE_BAD_KEYSET_PARAM.
        if (!name) return path.empty() || path.back() == '\\' ? NTE_BAD_KEYSET : NTE_BAD_KEYSET_PARAM;
        std::string dir = folder_.ContainerDir(*name);
        // NEWKEYSET needs the container folder to be absent; plain opening and DELETEKEYSET need
        // it to be present.
        if (flags == CRYPT_NEWKEYSET) {
            if (folder_.Exists(dir)) return NTE_EXISTS;
            if (!folder_.CreateContainerDir(*name)) return NTE_FAIL;
        } else if (!folder_.Exists(dir)) {
            return NTE_BAD_KEYSET;
        } else if (flags == CRYPT_DELETEKEYSET) {
            *handle = 0;
            return folder_.RemoveTree(dir) ? 0 : NTE_FAIL;
        }
        context.container = *name;
        return Register(std::move(context), handle);
    }

    uint32_t ReleaseContext(ProvHandle handle) override {
        std::lock_guard lock(mutex_);
        // erase reports how many entries it removed, so an unknown or already released handle
        // gives NTE_BAD_UID; the context's cached keys go with it.
        return contexts_.erase(handle) == 1 ? 0 : NTE_BAD_UID;
    }

    uint32_t GetVersion(ProvHandle handle, uint32_t *version) override {
        std::lock_guard lock(mutex_);
        if (Find(handle) == nullptr) return NTE_BAD_UID;
        if (version == nullptr) return ERROR_INVALID_PARAMETER;
        *version = version_;
        return 0;
    }

    uint32_t ProbeContext(ProvHandle handle) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        // A verify context has no folder to check. Any other context fails once its container
        // folder is gone, for example after a delete through another context.
        if (!context->verify && !folder_.Exists(Dir(*context))) return NTE_BAD_KEYSET;
        return 0;
    }

    uint32_t SetSignatureParamSet(ProvHandle handle, const char *oid) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (oid == nullptr) return ERROR_INVALID_PARAMETER;
        // The parameter set is accepted only if its key kind is one the context's provider type
        // makes; the next GenerateKey on this context uses it.
        if (!ProviderMakes(context->providerType, ParamSetKeyKind(oid))) return NTE_BAD_ALGID;
        context->paramSet = oid;
        return 0;
    }

    uint32_t SetPin(ProvHandle handle, const char *pin) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (pin == nullptr) return ERROR_INVALID_PARAMETER;
        if (context->verify) return NTE_PERM;
        if (!folder_.Exists(Dir(*context))) return NTE_BAD_KEYSET;
        // Offering the PIN already proven right keeps the opened keys. Any other PIN drops them,
        // so no key opened under an earlier PIN stays usable.
        if (context->pinChecked && context->pin->Equals(pin)) return 0;
        Forget(*context);
        context->pin.emplace(pin);
        uint32_t keySpec = AnyKey(*context);
        if (keySpec == 0) return 0;  // no key yet: the PIN the next key is sealed under
        // With a key present, the new PIN is tried at once by opening one key. A wrong PIN returns
        // SCARD_W_WRONG_CHV, and OpenPrivateKey forgets the PIN again.
        return OpenPrivateKey(*context, keySpec, nullptr);
    }

    uint32_t ChangePin(ProvHandle handle, const char *newPin) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (newPin == nullptr) return ERROR_INVALID_PARAMETER;
        if (context->verify) return NTE_PERM;
        // With no key file there is nothing to reseal, and the new PIN is not kept.
        if (AnyKey(*context) == 0) return NTE_NO_KEY;
        // Every key is opened before any is rewritten, so a failure leaves all under the old PIN.
        std::map<uint32_t, Bytes> sealed;
        for (uint32_t keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
            if (!folder_.Exists(KeyFile(*context, keySpec, ".key"))) continue;
            EVP_PKEY *key = nullptr;
            // Opens under the context's current PIN, so a wrong PIN stops here before anything is
            // written.
            if (uint32_t code = OpenPrivateKey(*context, keySpec, &key)) return code;
            Bytes der = PrivateKeyToDer(key);
            sealed[keySpec] = SealKey(der, newPin);
            Wipe(der);
            if (sealed[keySpec].empty()) return NTE_FAIL;
        }
        for (auto &[keySpec, data] : sealed)
            if (!folder_.Write(KeyFile(*context, keySpec, ".key"), data)) return NTE_FAIL;
        // The cached keys stay valid because only their sealing changed; from now on the context
        // carries newPin.
        context->pin.emplace(newPin);
        return 0;
    }

    uint32_t GenerateKey(ProvHandle handle, uint32_t keySpec) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (context->verify) return NTE_PERM;
        if (keySpec != AT_SIGNATURE && keySpec != AT_KEYEXCHANGE) return NTE_BAD_ALGID;
        if (!folder_.Exists(Dir(*context))) return NTE_BAD_KEYSET;
        // An existing key of this spec is never overwritten.
        if (folder_.Exists(KeyFile(*context, keySpec, ".key"))) return NTE_EXISTS;
        // A second key of a container is sealed under the same PIN, which must be known to be right.
        if (uint32_t other = AnyKey(*context)) {
            // If the offered PIN does not open the existing key, this returns SCARD_W_WRONG_CHV,
            // so both keys of a container end up under one PIN.
            if (uint32_t code = OpenPrivateKey(*context, other, nullptr)) return code;
        }
        // With no parameter set chosen, the provider type's default is used; it is saved in
        // .paramset beside the key.
        std::string paramSet = context->paramSet.empty() ? DefaultParamSet(context->providerType) : context->paramSet;
        PkeyPtr key = GenerateGostKey(paramSet);
        if (!key) return NTE_FAIL;
        Bytes der = PrivateKeyToDer(key.get());
        // When no PIN was offered the key is sealed under the empty PIN, which then becomes the
        // context's PIN.
        Bytes sealed = SealKey(der, context->pin ? context->pin->str() : "");
        Wipe(der);
        Bytes spki = PublicKeyInfo(key.get());
        if (sealed.empty() || spki.empty()) return NTE_FAIL;
        // The public key and the parameter set are written before the sealed key. HasKey and
        // AnyKey test for the .key file, so a new key counts as present only once all three writes
        // have succeeded.
        if (!folder_.Write(KeyFile(*context, keySpec, ".pub"), spki) ||
            !folder_.Write(KeyFile(*context, keySpec, ".paramset"), Bytes(paramSet.begin(), paramSet.end())) ||
            !folder_.Write(KeyFile(*context, keySpec, ".key"), sealed))
            return NTE_FAIL;
        if (!context->pin) context->pin.emplace("");
        // The key was just sealed under this PIN, so the PIN counts as checked, and the generated
        // key is cached for signing.
        context->pinChecked = true;
        context->keys[keySpec] = std::move(key);
        return 0;
    }

    uint32_t ExportPublicKeyInfo(ProvHandle handle, uint32_t keySpec, Bytes *spki) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (spki == nullptr) return ERROR_INVALID_PARAMETER;
        if (context->verify || !ValidSpec(keySpec)) return NTE_NO_KEY;
        auto data = folder_.Read(KeyFile(*context, keySpec, ".pub"));
        // A missing .pub means no key while the container folder exists; otherwise the container
        // itself is gone.
        if (!data) return folder_.Exists(Dir(*context)) ? NTE_NO_KEY : NTE_BAD_KEYSET;
        *spki = std::move(*data);
        return 0;
    }

    uint32_t SignRequest(ProvHandle handle, uint32_t keySpec, const Bytes &requestInfo,
                         const std::string &signatureAlgorithmOid, Bytes *request) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (request == nullptr) return ERROR_INVALID_PARAMETER;
        EVP_PKEY *key = nullptr;
        // Opening the key checks the key spec and the PIN. The digest's kind must then match the
        // key's kind.
        if (uint32_t code = OpenPrivateKey(*context, keySpec, &key)) return code;
        int kind = 0;
        const EVP_MD *md = DigestForOid(signatureAlgorithmOid, &kind);
        if (md == nullptr || kind != KeyKind(key)) return NTE_BAD_ALGID;
        // The request info must be exactly one SEQUENCE, because it is signed and then embedded
        // unchanged.
        if (!IsOneSequence(requestInfo)) return CRYPT_E_ASN1_BADTAG;
        MdCtxPtr ctx(EVP_MD_CTX_new());
        // The first EVP_DigestSign, with a null buffer, only reports the largest signature length.
        // The second writes after the extra leading byte, and the buffer is cut to the length
        // actually written plus that byte.
        size_t length = 0;
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, requestInfo.data(), requestInfo.size()) != 1)
            return NTE_FAIL;
        Bytes signature(length + 1);  // leading byte: no unused bits
        if (EVP_DigestSign(ctx.get(), signature.data() + 1, &length, requestInfo.data(), requestInfo.size()) != 1)
            return NTE_FAIL;
        signature.resize(length + 1);
        Bytes oid;
        if (!OidToDer(signatureAlgorithmOid, &oid)) return NTE_BAD_ALGID;
        // Builds SEQUENCE { requestInfo, SEQUENCE { algorithm OID }, BIT STRING signature }. The
        // algorithm identifier holds the OID alone, with no parameters.
        Bytes body = requestInfo;
        Bytes algorithm = Wrap(0x30, oid);
        body.insert(body.end(), algorithm.begin(), algorithm.end());
        Bytes bits = Wrap(0x03, signature);
        body.insert(body.end(), bits.begin(), bits.end());
        *request = Wrap(0x30, body);
        return 0;
    }

    uint32_t SignMessage(ProvHandle handle, uint32_t keySpec, const Bytes &certificate, const std::string &digestOid,
                         const uint8_t *data, size_t length, Bytes *signature) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        return SignWith(*context, keySpec, certificate, digestOid, data, length, signature);
    }

    uint32_t EnumContainers(ProvHandle handle, std::vector<std::string> *containers) override {
        std::lock_guard lock(mutex_);
        if (Find(handle) == nullptr) return NTE_BAD_UID;
        if (containers == nullptr) return ERROR_INVALID_PARAMETER;
        containers->clear();
        // Lists every container in the folder, whatever container the handle has; each name comes
        // back as its full path.
        for (const auto &name : folder_.ListContainers()) containers->push_back(name.FullPath());
        return 0;
    }

    uint32_t HasKey(ProvHandle handle, uint32_t keySpec) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (context->verify || !ValidSpec(keySpec)) return NTE_NO_KEY;
        // Presence is judged only by the sealed .key file, so no PIN is needed.
        return folder_.Exists(KeyFile(*context, keySpec, ".key")) ? 0 : NTE_NO_KEY;
    }

    uint32_t GetKeyCertificate(ProvHandle handle, uint32_t keySpec, Bytes *certificate) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (certificate == nullptr) return ERROR_INVALID_PARAMETER;
        if (context->verify || !ValidSpec(keySpec) || !folder_.Exists(KeyFile(*context, keySpec, ".key")))
            return NTE_NO_KEY;
        auto data = folder_.Read(KeyFile(*context, keySpec, ".cer"));
        // A key without a stored certificate gives SCARD_E_NO_SUCH_CERTIFICATE, which is distinct
        // from NTE_NO_KEY for a missing key.
        if (!data) return SCARD_E_NO_SUCH_CERTIFICATE;
        *certificate = std::move(*data);
        return 0;
    }

    uint32_t SetKeyCertificate(ProvHandle handle, uint32_t keySpec, const Bytes &certificate) override {
        std::lock_guard lock(mutex_);
        Context *context = Find(handle);
        if (context == nullptr) return NTE_BAD_UID;
        if (context->verify || !ValidSpec(keySpec)) return NTE_NO_KEY;
        auto spki = folder_.Read(KeyFile(*context, keySpec, ".pub"));
        if (!spki) return NTE_NO_KEY;
        Bytes certificateKey;
        // The certificate must parse completely, and its SubjectPublicKeyInfo must equal the key's
        // .pub byte for byte. Only a certificate for this very key is stored.
        if (!CertificateKey(certificate, &certificateKey)) return CRYPT_E_ASN1_BADTAG;
        if (certificateKey != *spki) return NTE_BAD_PUBLIC_KEY;
        return folder_.Write(KeyFile(*context, keySpec, ".cer"), certificate) ? 0 : NTE_FAIL;
    }

    uint32_t ListStore(const std::string &store, std::vector<StoredCertificate> *certificates) override {
        std::lock_guard lock(mutex_);
        // Store names that IsSafeName rejects are reported as not found before any path is built
        // from them.
        if (!IsSafeName(store)) return CRYPT_E_NOT_FOUND;
        if (certificates == nullptr) return ERROR_INVALID_PARAMETER;
        certificates->clear();
        std::string dir = folder_.StoreDir(store);
        for (const auto &file : folder_.ListFiles(dir, ".cer")) {
            auto der = folder_.Read(dir + "/" + file);
            if (!der) continue;
            StoredCertificate entry{std::move(*der), std::nullopt};
            // The link file has the certificate file's name with its last four characters, the
            // .cer suffix, replaced by .link. A missing or short link leaves keyProv empty.
            auto link = folder_.Read(dir + "/" + file.substr(0, file.size() - 4) + ".link");
            if (link) entry.keyProv = ParseLink(std::string(link->begin(), link->end()));
            certificates->push_back(std::move(entry));
        }
        return 0;
    }

    uint32_t AddToStore(const std::string &store, const StoredCertificate &certificate) override {
        std::lock_guard lock(mutex_);
        if (!IsSafeName(store)) return CRYPT_E_NOT_FOUND;
        Bytes key;
        if (!CertificateKey(certificate.der, &key)) return CRYPT_E_ASN1_BADTAG;
        // Files are named by the certificate's SHA-1 thumbprint, so adding the same certificate
        // again overwrites its files rather than adding a copy.
        std::string base = folder_.StoreDir(store) + "/" + Thumbprint(certificate.der);
        if (!folder_.Write(base + ".cer", certificate.der)) return NTE_FAIL;
        // Without key information, any earlier .link for this certificate is removed, so the
        // stored certificate no longer points to a key.
        if (!certificate.keyProv) return folder_.Remove(base + ".link") ? 0 : NTE_FAIL;
        const KeyProvInfo &link = *certificate.keyProv;
        // The container, provider name, provider type and key spec, the numbers in decimal, each
        // ended by a newline, in the order ParseLink reads them.
        std::string text = link.container + "\n" + link.providerName + "\n" + std::to_string(link.providerType) + "\n" +
                           std::to_string(link.keySpec) + "\n";
        return folder_.Write(base + ".link", Bytes(text.begin(), text.end())) ? 0 : NTE_FAIL;
    }

    uint32_t SignMessageWithLink(const StoredCertificate &certificate, const std::string &digestOid,
                                 const uint8_t *data, size_t length, Bytes *signature) override {
        if (!certificate.keyProv) return CRYPT_E_NO_KEY_PROPERTY;
        const KeyProvInfo &link = *certificate.keyProv;
        ProvHandle handle = 0;
        // AcquireContext takes mutex_ itself, and std::mutex cannot be locked twice by one thread,
        // so the lock is held only around SignWith below. No PIN is offered, so only a key sealed
        // under the empty PIN can sign.
        if (AcquireContext(&handle, link.container.c_str(), link.providerName.c_str(), link.providerType, 0) != 0)
            return NTE_BAD_KEYSET;
        uint32_t code;
        {
            std::lock_guard lock(mutex_);
            Context &context = *Find(handle);
            code = SignWith(context, link.keySpec, certificate.der, digestOid, data, length, signature);
        }
        // The temporary context is released whatever the signing returned.
        ReleaseContext(handle);
        // Without a PIN dialog a protected key reads as a signature the user declined.
        return code == SCARD_W_WRONG_CHV ? NTE_BAD_KEYSET : code;
    }

    uint32_t Sha1(ProvHandle handle, const uint8_t *data, size_t length, Bytes *digest) override {
        std::lock_guard lock(mutex_);
        if (Find(handle) == nullptr) return NTE_BAD_UID;
        // A null data pointer is allowed only with length 0; the digest is always 20 bytes.
        if (digest == nullptr || (data == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
        digest->resize(SHA_DIGEST_LENGTH);
        SHA1(data, length, digest->data());
        return 0;
    }

private:
    // The type must be in the table, and an absent or empty name accepts it. A known name must
    // carry its own type, or the result is NTE_PROV_TYPE_NO_MATCH; an unknown name gives
    // NTE_KEYSET_NOT_DEF.
    uint32_t CheckProvider(const char *providerName, uint32_t providerType) {
        bool typeKnown = false;
        for (const auto &provider : kProviders) typeKnown = typeKnown || provider.type == providerType;
        if (!typeKnown) return NTE_PROV_TYPE_NOT_DEF;
        if (providerName == nullptr || *providerName == '\0') return 0;
        for (const auto &provider : kProviders)
            if (std::string(providerName) == provider.name)
                return provider.type == providerType ? 0 : NTE_PROV_TYPE_NO_MATCH;
        return NTE_KEYSET_NOT_DEF;
    }

    uint32_t Register(Context context, ProvHandle *handle) {
        // Each new context takes the current next_ value, which is then incremented.
        ProvHandle value = next_++;
        contexts_.emplace(value, std::move(context));
        *handle = value;
        return 0;
    }

    Context *Find(ProvHandle handle) {
        auto it = contexts_.find(handle);
        return it == contexts_.end() ? nullptr : &it->second;
    }

    static bool ValidSpec(uint32_t keySpec) { return keySpec == AT_SIGNATURE || keySpec == AT_KEYEXCHANGE; }
    std::string Dir(const Context &context) const { return folder_.ContainerDir(context.container); }
    std::string KeyFile(const Context &context, uint32_t keySpec, const char *suffix) const {
        return Dir(context) + "/" + KeyPrefix(keySpec) + suffix;
    }

    // The key type of a key the container holds, or 0.
    uint32_t AnyKey(const Context &context) const {
        // The signature key is checked first, so when both keys exist AT_SIGNATURE is returned.
        for (uint32_t keySpec : {AT_SIGNATURE, AT_KEYEXCHANGE})
            if (folder_.Exists(KeyFile(context, keySpec, ".key"))) return keySpec;
        return 0;
    }

    // Drops the PIN, every opened key and the cached signer, so the next use must open keys again
    // under a fresh PIN.
    static void Forget(Context &context) {
        context.pin.reset();
        context.pinChecked = false;
        for (auto &key : context.keys) key.reset();
        context.signer.reset();
        context.signerDer.clear();
    }

    // Opens a private key with the offered PIN (or the empty PIN when none was offered).
    uint32_t OpenPrivateKey(Context &context, uint32_t keySpec, EVP_PKEY **key) {
        if (context.verify || !ValidSpec(keySpec)) return NTE_NO_KEY;
        // A key already opened comes from the cache, with no file read and no new PIN check.
        // Otherwise the sealed file is opened with the offered PIN, or with the empty PIN, and a
        // wrong PIN forgets the whole context.
        if (!context.keys[keySpec]) {
            auto sealed = folder_.Read(KeyFile(context, keySpec, ".key"));
            if (!sealed) return folder_.Exists(Dir(context)) ? NTE_NO_KEY : NTE_BAD_KEYSET;
            auto der = OpenKey(*sealed, context.pin ? context.pin->str() : "");
            if (!der) {
                Forget(context);
                return SCARD_W_WRONG_CHV;
            }
            context.keys[keySpec] = PrivateKeyFromDer(*der);
            Wipe(*der);
            // Decryption worked but the DER gave no key: NTE_BAD_KEY, and the PIN is kept.
            if (!context.keys[keySpec]) return NTE_BAD_KEY;
            // Opening worked, so the PIN used, the empty one included, is recorded as proven.
            if (!context.pin) context.pin.emplace("");
            context.pinChecked = true;
        }
        if (key != nullptr) *key = context.keys[keySpec].get();
        return 0;
    }

    uint32_t SignWith(Context &context, uint32_t keySpec, const Bytes &certificate, const std::string &digestOid,
                      const uint8_t *data, size_t length, Bytes *signature) {
        if (signature == nullptr || (data == nullptr && length != 0)) return ERROR_INVALID_PARAMETER;
        // The data goes into a memory BIO whose length is an int, so larger inputs are refused.
        if (length > INT_MAX) return NTE_BAD_DATA;
        EVP_PKEY *key = nullptr;
        if (uint32_t code = OpenPrivateKey(context, keySpec, &key)) return code;
        // The certificate is parsed and matched to the private key only when nothing is cached, or
        // it differs from the cached DER, or it was checked for another key spec. Repeated signing
        // with the same certificate reuses the parsed object.
        if (!context.signer || context.signerSpec != keySpec || context.signerDer != certificate) {
            // The old signer is dropped first, so a failed parse or key check leaves nothing
            // cached and the next call checks again.
            context.signer.reset();
            const unsigned char *p = certificate.data();
            X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
            if (!cert) return CRYPT_E_ASN1_BADTAG;
            if (X509_check_private_key(cert.get(), key) != 1) return NTE_BAD_PUBLIC_KEY;
            context.signer = std::move(cert);
            context.signerDer = certificate;
            context.signerSpec = keySpec;
        }
        X509 *cert = context.signer.get();
        int kind = 0;
        const EVP_MD *md = DigestForOid(digestOid, &kind);
        if (md == nullptr || kind != KeyKind(key)) return NTE_BAD_ALGID;
        // When the length is 0, data may be null, so the memory BIO is pointed at a static byte
        // with length 0 instead.
        static const uint8_t kEmpty = 0;
        BioPtr in(BIO_new_mem_buf(length == 0 ? &kEmpty : data, static_cast<int>(length)));
        // A detached signature over the raw binary input. CMS_PARTIAL lets the signer be added
        // before CMS_final, and CMS_NOATTR leaves out signed attributes, so the signature is made
        // over the content itself.
        const unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
        CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
        if (!in || !cms || CMS_add1_signer(cms.get(), cert, key, md, flags | CMS_NOATTR) == nullptr ||
            CMS_final(cms.get(), in.get(), nullptr, flags) != 1)
            return NTE_FAIL;
        unsigned char *der = nullptr;
        int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
        if (derLength <= 0) return NTE_FAIL;
        signature->assign(der, der + derLength);
        OPENSSL_free(der);
        return 0;
    }

    static bool CertificateKey(const Bytes &certificate, Bytes *spki) {
        const unsigned char *p = certificate.data();
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())));
        // d2i must advance p to the very end, which proves there are no trailing bytes after the
        // certificate.
        if (!cert || p != certificate.data() + certificate.size()) return false;
        unsigned char *der = nullptr;
        // The public key is encoded again as DER, so it can be compared with a key's .pub file.
        int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
        if (length <= 0) return false;
        spki->assign(der, der + length);
        OPENSSL_free(der);
        return true;
    }

    static std::string Thumbprint(const Bytes &der) {
        uint8_t digest[SHA_DIGEST_LENGTH];
        // SHA-1 of the DER, written as 40 upper-case hex digits, high nibble first.
        SHA1(der.data(), der.size(), digest);
        static const char kHex[] = "0123456789ABCDEF";
        std::string text;
        for (uint8_t b : digest) {
            text.push_back(kHex[b >> 4]);
            text.push_back(kHex[b & 15]);
        }
        return text;
    }

    static std::optional<KeyProvInfo> ParseLink(const std::string &text) {
        std::vector<std::string> lines;
        size_t start = 0;
        // Only lines ended by a newline are collected, and text after the last newline is ignored.
        // Lines beyond the fourth are not used, and strtoul turns non-numeric text into 0.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        if (lines.size() < 4) return std::nullopt;
        KeyProvInfo info{lines[0], lines[1], static_cast<uint32_t>(std::strtoul(lines[2].c_str(), nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(lines[3].c_str(), nullptr, 10))};
        return info;
    }

    std::mutex mutex_;
    CspFolder folder_;
    uint32_t version_;
    std::map<ProvHandle, Context> contexts_;
    // The first handle value; Register hands it out and increments it.
    ProvHandle next_ = 0x5C5F0001;
};

}  // namespace

std::string DefaultCspFolder() {
    auto env = [](const char *name) -> std::string {
        const char *value = std::getenv(name);
        return value == nullptr ? "" : value;
    };
    // ZOLM_CSP_DIR wins when it is set and not empty, then $XDG_DATA_HOME/zolm-csp, then
    // $HOME/.local/share/zolm-csp.
    if (!env("ZOLM_CSP_DIR").empty()) return env("ZOLM_CSP_DIR");
    if (!env("XDG_DATA_HOME").empty()) return env("XDG_DATA_HOME") + "/zolm-csp";
    return env("HOME") + "/.local/share/zolm-csp";
}

uint32_t ConfiguredVersion() {
    const char *text = std::getenv("ZOLM_CSP_VERSION");
    if (text == nullptr || *text == '\0') return kDefaultVersion;
    char *end = nullptr;
    // Read as hexadecimal, and strtoul also accepts a 0x prefix: "500" gives 0x500. Trailing
    // characters, or a value above 32 bits, give kDefaultVersion.
    unsigned long value = std::strtoul(text, &end, 16);
    return *end == '\0' && value <= 0xFFFFFFFFul ? static_cast<uint32_t>(value) : kDefaultVersion;
}

std::unique_ptr<Csp> OpenSoftCsp() { return OpenSoftCsp(DefaultCspFolder(), ConfiguredVersion()); }

std::unique_ptr<Csp> OpenSoftCsp(const std::string &folder, uint32_t version) {
    // A CSP kept in a static (as the plug-ins keep theirs) must end before OpenSSL's exit handler.
    if (!InitOpenSslBeforeStaticState()) throw std::runtime_error("OpenSSL cannot be initialised");
    // Each call makes an independent CSP with its own contexts, handles and lock over the given
    // folder.
    return std::make_unique<SoftCsp>(folder, version);
}

}  // namespace softcsp
