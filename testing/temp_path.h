// Where tests make their temporary files and folders: $TMPDIR when set and not empty, else /tmp. The
// test command gives every run a private TMPDIR and fails when the run leaves anything in it.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace zolm::testing {

// A mkdtemp/mkstemp pattern "<temporary folder>/<prefix>-XXXXXX"; pass .data() to the call.
inline std::string TempPattern(std::string_view prefix) {
    const char *folder = std::getenv("TMPDIR");
    std::string pattern = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    return pattern.append("/").append(prefix).append("-XXXXXX");
}

}  // namespace zolm::testing
