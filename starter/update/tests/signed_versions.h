// Two versions of an update made ready as a publisher makes them, for the installation tests built
// with the build's development signer and patch maker (ZOLM_CODESIGN_DIR, ZOLM_PATCHMAKER).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/codesign/tests/test_pki.h"
#include "starter/tests/test_support.h"

namespace zolm::starter::testing {

// Gives the folders of 1.0.0 (v1) and 1.0.1 (v2) the build's signed program as their main program
// "app" and signed manifests of product "demo" (release numbers 1 and 2), and writes to answer the
// patch maker's answer between them as an answer document ("<response>...</response>").
inline void SignVersionsAndMakeAnswer(const std::string &v1, const std::string &v2, const std::string &answer) {
    namespace fs = std::filesystem;
    fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v1 + "/app");  // signed: checked before the switch
    fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v2 + "/app");
    const auto signer =
        platform::codesign::testing::ReadSigner(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    platform::codesign::testing::WriteTestManifest(v1, "demo", "1.0.0", 1, signer);
    platform::codesign::testing::WriteTestManifest(v2, "demo", "1.0.1", 2, signer);
    const std::string command = std::string(ZOLM_PATCHMAKER) + " '" + v1 + "' '" + v2 + "' --out '" + answer + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    WriteFile(answer, "<response>" + ReadFile(answer) + "</response>");
}

}  // namespace zolm::starter::testing
