// Appended CMS code signatures: layout, verification and signing on OpenSSL 3.
#include "platform/codesign/code_signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/codesign/openssl_handles.h"

namespace zolm::platform::codesign {

// Root store behind TrustedRoots. It is held through a shared_ptr, so every copy of a
// TrustedRoots, including one made by WithSignerPin, uses the same X509_STORE.
struct TrustedRoots::Store {
    X509StorePtr roots;
};

// Signer certificate, private key and intermediates. Signer::FromPem fills them once and copies of
// the Signer share them. MakeSignatureBlock hands chain to CMS_sign so the intermediates travel
// inside each signature.
struct Signer::Material {
    X509Ptr cert;
    PkeyPtr key;
    CertStackPtr chain;
};

namespace {

// Id-type byte for PKCS #7. MakeSignatureBlock writes it at trailer[2] and ParseTail requires it
// there.
constexpr uint8_t kIdPkcs7 = 2;

// The oldest queued OpenSSL reason, then clears the queue; "unknown reason" when there is none.
std::string OpenSslReason() {
    // ERR_get_error takes the oldest queued code. Clearing the rest means a later
    // ERR_peek_last_error sees only errors raised after this call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown reason";
    const char *reason = ERR_reason_error_string(code);
    // ERR_reason_error_string gives null for a code with no registered text, and the number is
    // shown instead.
    return reason != nullptr ? reason : "OpenSSL error " + std::to_string(code);
}

// Clears the OpenSSL queue before throwing so no error from this check lingers into the next one.
// The carried code is the Refusal's own value, matching the header's table.
[[noreturn]] void Refuse(Refusal refusal, const std::string &text) {
    ERR_clear_error();
    throw SignatureError(refusal, static_cast<int>(refusal), text);
}

// BIO_new_mem_buf takes an int length, so a span above INT32_MAX bytes is refused here rather than
// truncated by the cast.
BioPtr MemoryBio(std::span<const uint8_t> bytes) {
    // A read-only BIO over the caller's bytes; its length is an int.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("file too large to verify");
    // An empty span may have a null data(), so the BIO is given a non-null pointer with length 0
    // instead.
    BioPtr bio(
        BIO_new_mem_buf(bytes.empty() ? "" : static_cast<const void *>(bytes.data()), static_cast<int>(bytes.size())));
    if (!bio) throw std::bad_alloc();
    return bio;
}

// Gives the first commonName of the subject as UTF-8. It is empty when the subject has none or
// conversion fails. VerifyCms returns this as the signer's display name.
std::string CommonName(X509 *cert) {
    X509_NAME *subject = X509_get_subject_name(cert);
    int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at < 0) return {};
    unsigned char *utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates utf8 and returns its length, or a negative value on failure,
    // in which case nothing is freed.
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length < 0) return {};
    std::string name(reinterpret_cast<char *>(utf8), static_cast<size_t>(length));
    OPENSSL_free(utf8);
    return name;
}

// The lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo: the signer pin.
std::string KeyPin(X509 *cert) {
    // Starting from a null pointer makes i2d allocate the DER buffer itself; it is released with
    // OPENSSL_free below.
    unsigned char *der = nullptr;
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length <= 0) throw std::bad_alloc();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    int done = EVP_Digest(der, static_cast<size_t>(length), digest, &size, EVP_sha256(), nullptr);
    // Freed before the result is checked, so the buffer is released on both the success and the
    // failure path.
    OPENSSL_free(der);
    if (done != 1) throw std::bad_alloc();
    // The 32 digest bytes give the 64 lower-case hex digits that WithSignerPin stores, so the two
    // strings compare directly.
    return LowerHex({digest, size});
}

// The chain from the signer to a trusted root; every CA certificate in it that restricts extended
// key usages must allow code signing (an authority meant for web servers issues no code signers);
// then the code-signing usage of the signer's own certificate: the extended key usage must be
// present and name code signing, and a key usage, when present, must allow digital signatures;
// last, the pinned key when the roots carry a pin.
void CheckSigner(X509 *signer, STACK_OF(X509) * untrusted, const TrustedRoots &roots) {
    // The CMS's included certificates go in as untrusted. They can serve as intermediates, but
    // only a certificate in the roots' store can anchor the chain.
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), roots.store().roots.get(), signer, untrusted) != 1)
        throw std::bad_alloc();
    // Expired and not-yet-valid map to kExpired. Any other verification error, such as an unknown
    // issuer or a bad certificate signature, maps to kUntrustedRoot.
    if (X509_verify_cert(ctx.get()) != 1) {
        int error = X509_STORE_CTX_get_error(ctx.get());
        std::string reason = X509_verify_cert_error_string(error);
        if (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID)
            Refuse(Refusal::kExpired,
                   "a certificate of the code signature is outside its validity period (" + reason + ")");
        Refuse(Refusal::kUntrustedRoot,
               "the code signature's certificate does not chain to a trusted root (" + reason + ")");
    }
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx.get());
    // Index 0 of the built chain is the signer itself, so the loop starts at 1 and covers the
    // intermediates and the root. A CA without the extended key usage extension passes. One that
    // has it passes only with code signing or anyExtendedKeyUsage.
    for (int i = 1; i < sk_X509_num(chain); ++i) {
        X509 *authority = sk_X509_value(chain, i);
        if ((X509_get_extension_flags(authority) & EXFLAG_XKUSAGE) != 0 &&
            (X509_get_extended_key_usage(authority) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
            Refuse(Refusal::kWrongUsage,
                   "a certificate authority of the code signature's chain is not allowed to issue for code signing");
    }
    uint32_t flags = X509_get_extension_flags(signer);
    // Stricter than the CA rule. The signer must carry the extension and it must name code
    // signing; anyExtendedKeyUsage alone does not satisfy it.
    bool codeSigning = (flags & EXFLAG_XKUSAGE) != 0 && (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
    // An absent key usage extension is accepted. A present one must include digitalSignature.
    bool signingKey = (flags & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE) != 0;
    if (!codeSigning || !signingKey)
        Refuse(Refusal::kWrongUsage, "the code signature's certificate is not valid for code signing");
    // The pin is checked last, so a key that both fails the pin and chains to no root is reported
    // as kUntrustedRoot, not kWrongSigner.
    if (!roots.signerPin().empty() && KeyPin(signer) != roots.signerPin())
        Refuse(Refusal::kWrongSigner, "the code signature's key is not the publisher's pinned key");
}

// Reads the whole file as raw bytes. Failing to open it throws std::invalid_argument with errno's
// text, the same exception type Signer::FromPem uses for bad input.
std::string ReadTextFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixed end of every signed file: the 12-byte trailer plus the 28-byte magic, 40 bytes in all.
constexpr size_t kTailSize = kTrailerSize + kMagic.size();

// The trailer and magic at the end of a file of fileSize bytes.
std::optional<SignedLayout> ParseTail(std::span<const uint8_t> tail, uint64_t fileSize) {
    const uint8_t *magic = tail.data() + kTrailerSize;
    if (std::memcmp(magic, kMagic.data(), kMagic.size()) != 0) return std::nullopt;
    const uint8_t *trailer = tail.data();
    // algorithm, hash, id type, signer length, key id length: the kernel's values for PKCS #7.
    if (trailer[0] != 0 || trailer[1] != 0 || trailer[2] != kIdPkcs7 || trailer[3] != 0 || trailer[4] != 0)
        return std::nullopt;
    // Trailer bytes 8 to 11 hold the CMS length, most significant byte first; bytes 5 to 7 are not
    // inspected.
    uint32_t cmsLength = (uint32_t{trailer[8]} << 24) | (uint32_t{trailer[9]} << 16) | (uint32_t{trailer[10]} << 8) |
                         uint32_t{trailer[11]};
    // Callers ensure fileSize is at least kTailSize, so the subtraction cannot wrap. An empty CMS,
    // or one longer than what precedes the tail, means no signature. Example: a 1000-byte file
    // with cmsLength 600 yields contentLength 1000 - 40 - 600 = 360.
    if (cmsLength == 0 || cmsLength > fileSize - kTailSize) return std::nullopt;
    return SignedLayout{fileSize - kTailSize - cmsLength, cmsLength};
}

// Reads exactly length bytes at offset; a short read (the file shrank) is EIO.
void ReadAt(int fd, uint8_t *out, size_t length, uint64_t offset) {
    // pread leaves the descriptor's position untouched, as VerifyDescriptor promises. EINTR
    // retries, and end of file before length bytes is reported as EIO.
    size_t have = 0;
    while (have < length) {
        ssize_t got = ::pread(fd, out + have, length - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw SignatureError(Refusal::kReadFailed, errno, std::strerror(errno));
        if (got == 0) throw SignatureError(Refusal::kReadFailed, EIO, std::strerror(EIO));
        have += static_cast<size_t>(got);
    }
}

// A read-only BIO over [offset, end) of a descriptor, read with pread; error keeps the errno of a
// failed or short read.
struct DescriptorRange {
    // The BIO keeps a pointer to this struct, so it must outlive the BIO. offset advances as reads
    // succeed and end stays fixed.
    int fd;
    uint64_t offset;
    uint64_t end;
    int error;
};

// Never reads past end, so the digest covers exactly [0, contentLength) however large the file is.
// Returning 0 with error set stops CMS_verify, and VerifyCms then reports the errno rather than a
// bad digest.
int RangeRead(BIO *bio, char *out, size_t length, size_t *done) {
    auto *range = static_cast<DescriptorRange *>(BIO_get_data(bio));
    *done = 0;
    // Reaching end returns 0 with error left at 0, which the BIO layer treats as plain end of
    // data.
    if (range->offset >= range->end || length == 0) return 0;
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, range->end - range->offset));
    ssize_t got;
    do {
        got = ::pread(range->fd, out, want, static_cast<off_t>(range->offset));
    } while (got < 0 && errno == EINTR);
    // A 0 from pread before end means the file shrank, recorded as EIO so VerifyCms still reports
    // a read failure.
    if (got <= 0) {
        range->error = got < 0 ? errno : EIO;
        return 0;
    }
    range->offset += static_cast<uint64_t>(got);
    *done = static_cast<size_t>(got);
    return 1;
}

// Only end-of-file and flush are answered. Every other control returns 0, which BIO callers treat
// as unsupported.
long RangeControl(BIO *bio, int command, long, void *) {
    auto *range = static_cast<DescriptorRange *>(BIO_get_data(bio));
    if (command == BIO_CTRL_EOF) return range->offset >= range->end ? 1 : 0;
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BioPtr RangeBio(DescriptorRange &range) {
    // The method is built once per process on first use. A throw during initialisation leaves the
    // static unset, so the next call tries again.
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "descriptor range");
        if (m == nullptr || BIO_meth_set_read_ex(m, RangeRead) != 1 || BIO_meth_set_ctrl(m, RangeControl) != 1)
            throw std::bad_alloc();
        return m;
    }();
    BioPtr bio(BIO_new(method));
    if (!bio) throw std::bad_alloc();
    // The BIO only borrows range, and BIO_read refuses a BIO that is not marked initialised, hence
    // the set_init call.
    BIO_set_data(bio.get(), &range);
    BIO_set_init(bio.get(), 1);
    return bio;
}

// The CMS over the content read from content: structure, signatures over exactly those bytes, then
// each signer's certificate. range, when given, is where a read error is found.
std::string VerifyCms(std::span<const uint8_t> der, BIO *content, const TrustedRoots &roots,
                      const DescriptorRange *range) {
    // d2i advances cursor over the parsed DER. Requiring it to reach the end refuses extra bytes
    // inside cmsLength as "not signed".
    const unsigned char *cursor = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cms || cursor != der.data() + der.size() || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1)
        Refuse(Refusal::kNotSigned, "the file's code signature is not a detached CMS SignedData");

    // CMS_NO_SIGNER_CERT_VERIFY skips OpenSSL's own chain check, because CheckSigner applies this
    // file's rules afterwards. CMS_BINARY digests the content bytes with no line-end translation.
    bool signaturesHold =
        CMS_verify(cms.get(), nullptr, nullptr, content, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    // A read error is looked at before the verdict, so a failed or short read is never reported as
    // a bad digest.
    if (range != nullptr && range->error != 0)
        throw SignatureError(Refusal::kReadFailed, range->error, std::strerror(range->error));
    if (!signaturesHold) {
        // ERR_peek_last_error reads the newest queued error without removing it; Refuse clears the
        // queue afterwards.
        if (ERR_GET_REASON(ERR_peek_last_error()) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
            Refuse(Refusal::kUntrustedRoot, "the code signature does not carry its signer's certificate");
        Refuse(Refusal::kBadDigest, "the code signature does not match the file");
    }

    // Signatures are verified first, then every signer's certificate goes through CheckSigner, not
    // only the first. The included certificates serve as candidate intermediates.
    BorrowedCertStackPtr signers(CMS_get0_signers(cms.get()));
    CertStackPtr included(CMS_get1_certs(cms.get()));
    if (!signers || sk_X509_num(signers.get()) == 0)
        Refuse(Refusal::kNotSigned, "the file's code signature has no signer");
    for (int i = 0; i < sk_X509_num(signers.get()); ++i)
        CheckSigner(sk_X509_value(signers.get(), i), included.get(), roots);
    // Only the first signer's commonName is returned, even when several signers passed.
    return CommonName(sk_X509_value(signers.get(), 0));
}

}  // namespace

// Each byte becomes two digits, high nibble first: 0x3A gives "3a".
std::string LowerHex(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

std::optional<SignedLayout> FindSignature(std::span<const uint8_t> file) {
    // A file shorter than the 40-byte tail cannot carry a signature; ParseTail is handed exactly
    // the last 40 bytes.
    if (file.size() < kTailSize) return std::nullopt;
    return ParseTail(file.last(kTailSize), file.size());
}

// Reads certificates until PEM_read_bio_X509 finds no more. Only certificates the store accepted
// are counted, so text with only duplicates or no certificate fails.
TrustedRoots TrustedRoots::FromPem(std::string_view pem) {
    auto store = std::make_shared<Store>();
    store->roots.reset(X509_STORE_new());
    if (!store->roots) throw std::bad_alloc();
    BioPtr bio = MemoryBio({reinterpret_cast<const uint8_t *>(pem.data()), pem.size()});
    int count = 0;
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store->roots.get(), cert.get()) != 1) {
            ERR_clear_error();  // the same root listed twice
            continue;
        }
        ++count;
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    if (count == 0) throw std::invalid_argument("no trusted root certificate in the PEM text");
    TrustedRoots roots;
    roots.store_ = std::move(store);
    return roots;
}

// Upper-case hex is folded to lower case first, so the pin compares equal to KeyPin's output:
// "AB12…" becomes "ab12…". Length and digit checks follow the folding.
TrustedRoots TrustedRoots::WithSignerPin(std::string_view sha256Hex) const {
    std::string pin(sha256Hex);
    for (char &c : pin)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    bool hex =
        std::all_of(pin.begin(), pin.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (pin.size() != 64 || !hex)
        throw std::invalid_argument("a signer pin is the SHA-256 of a public key in 64 hex digits");
    // The copy shares store_ with this object; only pin_ differs.
    TrustedRoots pinned = *this;
    pinned.pin_ = std::move(pin);
    return pinned;
}

std::string VerifyBytes(std::span<const uint8_t> file, const TrustedRoots &roots) {
    // Clears leftover OpenSSL errors so the ERR_peek_last_error in VerifyCms sees only errors from
    // this verification.
    ERR_clear_error();
    auto layout = FindSignature(file);
    if (!layout) Refuse(Refusal::kNotSigned, "the file carries no code signature");
    // Content is [0, contentLength) and the CMS the next cmsLength bytes, as ParseTail laid them
    // out. A null range is passed because reading memory cannot fail.
    BioPtr content = MemoryBio(file.first(layout->contentLength));
    return VerifyCms(file.subspan(layout->contentLength, layout->cmsLength), content.get(), roots, nullptr);
}

std::string VerifyDescriptor(int fd, const TrustedRoots &roots) {
    // Only the 40-byte tail and the CMS are read into memory. The content is streamed from the
    // descriptor, and the size comes from a single fstat.
    ERR_clear_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SignatureError(Refusal::kReadFailed, errno, std::strerror(errno));
    // A pipe, device or folder is refused as a read failure with EINVAL rather than as unsigned.
    if (!S_ISREG(st.st_mode)) throw SignatureError(Refusal::kReadFailed, EINVAL, "not a regular file");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Uses the same refusal and text as VerifyBytes, so both paths give an identical verdict for
    // short files.
    if (size < kTailSize) Refuse(Refusal::kNotSigned, "the file carries no code signature");
    std::vector<uint8_t> tail(kTailSize);
    ReadAt(fd, tail.data(), tail.size(), size - kTailSize);
    auto layout = ParseTail(tail, size);
    if (!layout) Refuse(Refusal::kNotSigned, "the file carries no code signature");
    std::vector<uint8_t> der(layout->cmsLength);
    ReadAt(fd, der.data(), der.size(), layout->contentLength);
    // The signed bytes are streamed through the digest, never held whole in memory.
    DescriptorRange range{fd, 0, layout->contentLength, 0};
    BioPtr content = RangeBio(range);
    return VerifyCms(der, content.get(), roots, &range);
}

// The first certificate in certPem is the signer. Every later one goes to chain in file order and
// is included as an intermediate.
Signer Signer::FromPem(std::string_view certPem, std::string_view keyPem) {
    auto material = std::make_shared<Material>();
    BioPtr certs = MemoryBio({reinterpret_cast<const uint8_t *>(certPem.data()), certPem.size()});
    material->cert.reset(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!material->cert) throw std::invalid_argument("no certificate in the signer's PEM text");
    material->chain.reset(sk_X509_new_null());
    while (X509Ptr extra{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
        // sk_X509_push takes ownership only on success, so the smart pointer is released only
        // after it. A failed push throws while extra still owns and frees the certificate.
        if (sk_X509_push(material->chain.get(), extra.get()) == 0) throw std::bad_alloc();
        extra.release();
    }
    // The end of the certificate text leaves a "no start line" error in the queue, cleared so it
    // is not misreported later.
    ERR_clear_error();
    BioPtr key = MemoryBio({reinterpret_cast<const uint8_t *>(keyPem.data()), keyPem.size()});
    material->key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
    if (!material->key) {
        ERR_clear_error();
        throw std::invalid_argument("no private key in the signer's key PEM text");
    }
    // Refuses a key whose public half does not match the certificate before any signing is
    // attempted.
    if (X509_check_private_key(material->cert.get(), material->key.get()) != 1) {
        ERR_clear_error();
        throw std::invalid_argument("the private key does not belong to the signer's certificate");
    }
    Signer signer;
    signer.material_ = std::move(material);
    return signer;
}

Signer Signer::FromPemFiles(const std::string &certPath, const std::string &keyPath) {
    return FromPem(ReadTextFile(certPath), ReadTextFile(keyPath));
}

std::vector<uint8_t> MakeSignatureBlock(std::span<const uint8_t> content, const Signer &signer) {
    // CMS_DETACHED leaves the content out of the structure, CMS_BINARY signs the bytes unchanged,
    // and CMS_NOSMIMECAP leaves out the S/MIME capabilities attribute.
    ERR_clear_error();
    BioPtr data = MemoryBio(content);
    const Signer::Material &m = signer.material();
    CmsPtr cms(
        CMS_sign(m.cert.get(), m.key.get(), m.chain.get(), data.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) throw std::runtime_error("CMS signing failed: " + OpenSslReason());
    // Called with a null output, i2d only measures the DER length. The block is zero-filled, so
    // every trailer byte except the id type and the length is 0, as ParseTail requires.
    int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) throw std::runtime_error("CMS encoding failed: " + OpenSslReason());
    std::vector<uint8_t> block(static_cast<size_t>(length) + kTrailerSize + kMagic.size(), 0);
    unsigned char *out = block.data();
    // The second call writes the DER at the start of block and advances out.
    i2d_CMS_ContentInfo(cms.get(), &out);
    uint8_t *trailer = block.data() + length;
    trailer[2] = kIdPkcs7;
    uint32_t cmsLength = static_cast<uint32_t>(length);
    // Most significant byte first, as ParseTail reads it back: a length of 1500 (0x5DC) is stored
    // as 00 00 05 DC.
    trailer[8] = static_cast<uint8_t>(cmsLength >> 24);
    trailer[9] = static_cast<uint8_t>(cmsLength >> 16);
    trailer[10] = static_cast<uint8_t>(cmsLength >> 8);
    trailer[11] = static_cast<uint8_t>(cmsLength);
    std::memcpy(trailer + kTrailerSize, kMagic.data(), kMagic.size());
    return block;
}

// The temporary file sits beside target, so the final rename stays within one file system and
// replaces target in a single step.
void ReplaceFile(const std::string &target, std::initializer_list<std::span<const uint8_t>> parts, unsigned mode) {
    std::string temp = target + ".signing-XXXXXX";
    // mkostemp overwrites the six X's in place, so it needs a writable NUL-terminated buffer.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot create a file beside " + target + ": " + std::strerror(errno));
    auto fail = [&](const std::string &what) {
        // errno is captured before close and unlink, which may change it.
        int error = errno;
        ::close(fd);
        ::unlink(name.data());
        throw std::runtime_error(what + " " + target + ": " + std::strerror(error));
    };
    for (std::span<const uint8_t> part : parts) {
        const uint8_t *p = part.data();
        size_t left = part.size();
        while (left > 0) {
            ssize_t done = ::write(fd, p, left);
            if (done < 0 && errno == EINTR) continue;
            // A zero-byte write with data left would loop forever, so it is turned into an EIO
            // failure.
            if (done == 0) errno = EIO;
            if (done <= 0) fail("cannot write");
            p += done;
            left -= static_cast<size_t>(done);
        }
    }
    // Only the permission and special bits of mode are kept. fsync flushes the data before the
    // rename makes the file visible under target's name.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0 || ::fsync(fd) != 0) fail("cannot finish");
    // close can report a deferred write error, so it is checked before target is replaced.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(name.data());
        throw std::runtime_error("cannot finish " + target + ": " + std::strerror(error));
    }
    if (::rename(name.data(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(name.data());
        throw std::runtime_error("cannot replace " + target + ": " + std::strerror(error));
    }
}

// The whole file is read into memory. stat supplies the mode that ReplaceFile gives the result.
void SignFile(const std::string &path, const Signer &signer, const std::string &outPath) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));

    // Signing again replaces the old signature instead of signing it along.
    if (auto layout = FindSignature(bytes)) bytes.resize(layout->contentLength);
    std::vector<uint8_t> block = MakeSignatureBlock(bytes, signer);
    ReplaceFile(outPath.empty() ? path : outPath, {std::span<const uint8_t>(bytes), std::span<const uint8_t>(block)},
                st.st_mode);
}

}  // namespace zolm::platform::codesign
