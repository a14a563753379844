// Why OpenSSL's GOST engine does not load, in words that name the file and the package.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/gost_engine_problem.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cstdlib>

namespace zolm {
namespace {

// The folder OpenSSL loads engines from: $OPENSSL_ENGINES, else the one it was built with
// (OpenSSL_version reports it as `ENGINESDIR: "/usr/lib/x86_64-linux-gnu/engines-3"`).
std::string EnginesFolder() {
    if (const char *env = std::getenv("OPENSSL_ENGINES"); env != nullptr && *env != '\0') return env;
    std::string built = OpenSSL_version(OPENSSL_ENGINES_DIR);
    auto first = built.find('"');
    auto last = built.rfind('"');
    if (first == std::string::npos || last <= first) return built;
    return built.substr(first + 1, last - first - 1);
}

}  // namespace

std::string GostEngineProblem() {
    ENGINE *engine = ENGINE_by_id("gost");
    bool loads = false;
    if (engine != nullptr) {
        loads = ENGINE_init(engine) == 1;
        if (loads) ENGINE_finish(engine);
        ENGINE_free(engine);
    }
    ERR_clear_error();
    if (loads) return {};
    const std::string file = EnginesFolder() + "/gost.so";
    if (access(file.c_str(), F_OK) != 0)
        return "OpenSSL's GOST engine " + file + " is missing (install the package " + kGostEnginePackage + ")";
    return "OpenSSL's GOST engine " + file + " does not load (reinstall the package " + kGostEnginePackage + ")";
}

}  // namespace zolm
