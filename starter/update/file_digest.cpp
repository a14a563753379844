// SHA-1 of files through OpenSSL's EVP interface, read in pieces so a large file costs no memory.
#include "starter/update/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/named_objects.h"
#include "starter/support/error_text.h"
#include "starter/support/secure_memory.h"

namespace zolm::starter {

std::string FileSha1(const std::string &path) {
    using zolm::platform::UniqueFd;
    const std::string open = "CreateFile(\"" + path + "\")";
    const std::string read = "ReadFile(\"" + path + "\")";
    // O_NONBLOCK keeps the open of a pipe from waiting for a writer; the type check below then
    // refuses anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        // A missing path, or one passing through a file, counts as no file and gives the empty
        // text.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        RaiseLastError(open, errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) RaiseLastError(read, errno);
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode)) RaiseLastError(open, EINVAL);
    return FileSha1(fd.Get(), path);
}

namespace {

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

MdCtx NewDigest(const EVP_MD *type) {
    MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A failed context allocation or digest setup is raised as std::bad_alloc.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), type, nullptr) != 1) throw std::bad_alloc();
    return ctx;
}

// Each byte becomes two digits, high half first: 0xA7 gives "A7" with the upper-case table (SHA-1)
// or "a7" with the lower-case one (SHA-256).
std::string Hex(EVP_MD_CTX *ctx, const char *digits) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw std::bad_alloc();
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// One pass over the file feeds both digests; pread reads at explicit offsets from 0 and leaves the
// descriptor's own offset untouched.
std::string Digests(int fd, const std::string &path, std::string *sha256) {
    const std::string read = "ReadFile(\"" + path + "\")";
    MdCtx sha1 = NewDigest(EVP_sha1());
    // Stays empty unless a SHA-256 was asked for, so a SHA-1-only read creates no second context.
    MdCtx second(nullptr, EVP_MD_CTX_free);
    if (sha256 != nullptr) second = NewDigest(EVP_sha256());
    SecureBytes buffer(size_t{64} << 10);  // file contents: wiped when done
    for (off_t at = 0;;) {
        ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        // An interrupted read is simply retried at the same offset.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) RaiseLastError(read, errno);
        // A read of zero bytes means the end of the file.
        if (got == 0) break;
        EVP_DigestUpdate(sha1.get(), buffer.data(), static_cast<size_t>(got));
        if (second) EVP_DigestUpdate(second.get(), buffer.data(), static_cast<size_t>(got));
        at += got;
    }
    if (sha256 != nullptr) *sha256 = Hex(second.get(), "0123456789abcdef");
    return Hex(sha1.get(), "0123456789ABCDEF");
}

}  // namespace

std::string FileSha1(int fd, const std::string &path) { return Digests(fd, path, nullptr); }

std::string FileSha1(int fd, const std::string &path, std::string &sha256) { return Digests(fd, path, &sha256); }

}  // namespace zolm::starter
