// The CryptoAPI failure text.
#include "zolm_cp_cryptopro/cryptoapi_error.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/formatted_exception.h"
#include "platform/gost_engine_problem.h"
#include "zolm_cp_cryptopro/texts.h"

namespace cryptopro {

constexpr uint32_t kNteFail = 0x80090020u;

void RaiseCryptoApiFailure(const char *operation, uint32_t code, const char *file, int line) {
    const char *base = file;
    for (const char *p = file; *p != '\0'; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    char hex[16] = "";
    if (code & 0x80000000u) std::snprintf(hex, sizeof hex, "/0x%08X", code);
    std::string detail = hex;
    // NTE_FAIL is all the CSP says when OpenSSL's GOST engine is missing; name the engine then.
    if (code == kNteFail) {
        if (std::string problem = zolm::GostEngineProblem(); !problem.empty()) detail += ", " + problem;
    }
    throw formatted_exception(kCryptoApiFailure, operation, code, detail.c_str(), base, line);
}

}  // namespace cryptopro
