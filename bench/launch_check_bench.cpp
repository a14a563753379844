// Benchmark of the launch's check of a version of 1,000 files: the folders' owners and modes, the
// signed manifest, and the folder holding exactly the listed files with their sizes (CheckVersion),
// against the same run's baseline of the check before unlisted files and folders counted (the
// manifest and the listed files' sizes only). Prints the median milliseconds of each and the ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/codesign/manifest.h"
#include "starter/launch/application_launch.h"
#include "starter/launch/signature_check.h"

namespace {

namespace fs = std::filesystem;
namespace codesign = zolm::platform::codesign;

double MedianMs(int rounds, const std::function<void()> &op) {
    std::vector<double> took;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        op();
        took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
}

}  // namespace

int main() {
    char pattern[] = "/tmp/zolm-launch-check-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string root = pattern;
    const std::string folder = root + "/VERSIONS/1.0.0/";
    // 1,000 files in 20 folders of 50, the program among them, as a version's libraries and data lie.
    fs::create_directories(folder);
    fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", folder + "app");
    for (int d = 0; d < 20; ++d) {
        const std::string sub = folder + "lib" + std::to_string(d) + "/";
        fs::create_directories(sub);
        for (int f = 0; f < (d == 0 ? 49 : 50); ++f)
            std::ofstream(sub + "file" + std::to_string(f) + ".so") << std::string(1000 + f, 'x');
    }
    fs::permissions(root, fs::perms(0755));
    const auto signer =
        codesign::Signer::FromPemFiles(ZOLM_CODESIGN_DIR "/signer.pem", ZOLM_CODESIGN_DIR "/signer.key");
    codesign::WriteSignedManifest(folder, "bench", "1.0.0", 1, signer);
    const codesign::TrustedRoots roots = codesign::TrustedRoots::BuiltIn();

    size_t files = 0;
    const double baseline = MedianMs(51, [&] {
        codesign::Manifest m = codesign::ReadVerifiedManifest(folder, roots, zolm::starter::kRequiredSigner);
        if (codesign::CheckListedFiles(folder, m)) std::abort();
        files = m.files.size();
    });
    const double check = MedianMs(51, [&] { zolm::starter::CheckVersion(folder, "bench", "1.0.0", "app", roots); });
    std::printf("launch check of a version of %zu files (median of 51):\n", files);
    std::printf("  manifest and listed sizes (before): %.2f ms\n", baseline);
    std::printf("  CheckVersion (owners, modes, manifest, exactly the listed files): %.2f ms (ratio %.2f)\n", check,
                check / baseline);
    fs::remove_all(root);
    return 0;
}
