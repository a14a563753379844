// Fuzz target of the code-signature reader: the trailer, the CMS and the chain, from memory and from a
// descriptor. Every input is accepted or refused with a SignatureError, and both ways agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/codesign/code_signature.h"
#include "platform/named_objects.h"

namespace {

// The root of the seed corpus's signers (valid for a hundred years); its key is not kept.
constexpr char kFuzzRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBjzCCATWgAwIBAgIUDf2rU+iYjbz7ba1o9zhbGO1kLNAwCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJRnV6eiBSb290MCAXDTI2MTIxMjIyMzAwOVoYDzIxMjYxMTE4\n"
    "MjIzMDA5WjAUMRIwEAYDVQQDDAlGdXp6IFJvb3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAATFM6TVd8et1RCzBC9wrvvmshPGhX8EEW+L0wwEHuKfgQlCiJDOL5OQ\n"
    "cuVZLSNUpJNd1sqWrlu4g++38kYU5omRo2MwYTAdBgNVHQ4EFgQUieaQaS/99lCi\n"
    "1/85Eqro79k80AkwHwYDVR0jBBgwFoAUieaQaS/99lCi1/85Eqro79k80AkwDwYD\n"
    "VR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwCgYIKoZIzj0EAwIDSAAwRQIg\n"
    "ZWKlhweVM6/fKI0xD7m6m8oj3LJZiVTw/AvXlnCzOZoCIQCkwK3tK8FsGpZemYnc\n"
    "w2++VmSMZCqrSPcqgCkOBhDdMQ==\n"
    "-----END CERTIFICATE-----\n";

using zolm::platform::codesign::SignatureError;

// The signer's name, or the refusal's code and text.
std::string Outcome(const std::function<std::string()> &verify) {
    try {
        return "signer " + verify();
    } catch (const SignatureError &e) {
        return "refused " + std::to_string(e.code()) + " " + e.what();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zolm::platform::codesign;
    static const TrustedRoots roots = TrustedRoots::FromPem(kFuzzRoot);
    std::span<const uint8_t> file(data, size);

    auto layout = FindSignature(file);
    if (layout && layout->contentLength + layout->cmsLength + kTrailerSize + kMagic.size() != size) std::abort();
    std::string inMemory = Outcome([&] { return VerifyBytes(file, roots); });
    if (!layout && inMemory != "refused " + std::to_string(static_cast<int>(Refusal::kNotSigned)) +
                                   " the file carries no code signature")
        std::abort();

    // The descriptor path streams the signed bytes instead of holding them: the same verdict.
    zolm::platform::UniqueFd fd(::memfd_create("signature-fuzz", MFD_CLOEXEC));
    if (!fd.Valid()) return 0;
    if (size > 0 && ::write(fd.Get(), data, size) != static_cast<ssize_t>(size)) return 0;
    std::string fromDescriptor = Outcome([&] { return VerifyDescriptor(fd.Get(), roots); });
    if (fromDescriptor != inMemory) std::abort();
    return 0;
}
