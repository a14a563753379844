// Disk space for a patch update: the copy of the installed version becomes the new one, so what has
// to fit is the copy plus what the update adds to it, not the copy plus the whole new version. The
// versions folder is a small tmpfs, mounted in a mount namespace of the installer's own (so nothing
// stays mounted), filled so that a chosen share of the version's size is free.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "starter/tests/test_support.h"
#include "starter/update/tests/signed_versions.h"

using namespace zolm::starter::testing;
namespace fs = std::filesystem;

namespace {

const std::string kIniBefore = "[application]\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0.0\nsequence=1\n";
const std::string kIniAfter = "[application]\nmain=app\n[versions]\nproduct=demo\ncurrent=1.0.1\nsequence=2\n";
constexpr uint64_t kPart = 256 << 10;

struct SpaceCase {
    const char *name;
    double freeShare;  // free space in the versions folder, as a share of the installed version's size
    bool installs;
};

class InstallSpace : public ::testing::TestWithParam<SpaceCase> {};

TEST_P(InstallSpace, APatchNeedsRoomForTheCopyAndWhatItAdds) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root and unshare";
    TempDir source, program, temp;
    std::mt19937 random(7);
    const std::string v1 = source / "1.0.0", v2 = source / "1.0.1";
    fs::create_directories(v1 + "/lib");
    fs::create_directories(v2 + "/lib");
    for (int i = 0; i < 8; ++i) {
        std::string content(kPart, '\0');
        for (auto &c : content) c = static_cast<char>(random());  // whole pages, nothing to compress
        const std::string name = "/lib/part" + std::to_string(i);
        WriteFile(v1 + name, content);
        if (i < 3) content.replace(1000, 500, std::string(500, 'z'));  // modified, same size
        WriteFile(v2 + name, content);
    }
    WriteFile(v2 + "/lib/added", std::string(64 << 10, 'a'));
    const std::string answer = source / "answer.xml";
    ASSERT_NO_FATAL_FAILURE(SignVersionsAndMakeAnswer(v1, v2, answer));
    uint64_t size = 0;
    for (const auto &entry : fs::recursive_directory_iterator(v1))
        if (entry.is_regular_file()) size += entry.file_size();
    // The copy (without the manifest, which the new one replaces), what the added file adds, and the
    // largest file rewritten beside its old content.
    const uint64_t copy = size - fs::file_size(v1 + "/zolm-manifest");
    const uint64_t need = copy + (64 << 10) + std::max<uint64_t>(kPart, fs::file_size(v1 + "/app"));

    WriteFile(program / "start.ini", kIniBefore);
    fs::create_directories(program / "VERSIONS");
    const uint64_t free = static_cast<uint64_t>(static_cast<double>(size) * GetParam().freeShare);
    const std::string script =
        "mount -t tmpfs -o size=64m tmpfs \"$1/VERSIONS\" || exit 77\n"
        "cp -a \"$2\" \"$1/VERSIONS/1.0.0\" || exit 78\n"
        "avail=$(df -B1 --output=avail \"$1/VERSIONS\" | tail -n 1)\n"
        "fallocate -l $((avail - $5)) \"$1/VERSIONS/.fill\" || exit 78\n"
        "TMPDIR=\"$6\" \"$3\" \"$1/\" \"$4\"\n"
        "echo \"exit $?\"\n"
        "ls -A \"$1/VERSIONS\"\n";
    RunResult r = RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                              program.path(), v1, ZOLM_INSTALL_CLIENT, answer, std::to_string(free), temp.path()},
                             {"PATH=/usr/bin:/bin"});
    if (r.exitCode == 77 || r.out.rfind("unshare:", 0) == 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << r.out;
    ASSERT_EQ(r.exitCode, 0) << r.out;
    if (GetParam().installs) {
        EXPECT_EQ(r.out, "exit 0\n.1.0.1.digests\n.fill\n1.0.0\n1.0.1\n");
        EXPECT_EQ(ReadFile(program / "start.ini"), kIniAfter);
    } else {
        // Refused before the copy, with the figures; nothing is left of the attempt.
        const std::string prefix = "install_client: недостаточно места на диске: для копии установленной версии (" +
                                   std::to_string(copy) + " байт) и её обновления нужно " + std::to_string(need) +
                                   " байт, свободно ";
        EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" байт.\nexit 1\n.fill\n1.0.0\n"), std::string::npos) << r.out;
        EXPECT_EQ(ReadFile(program / "start.ini"), kIniBefore);
    }
    EXPECT_TRUE(fs::is_empty(program / "VERSIONS")) << "the tmpfs was mounted in the installer's namespace only";
}

const SpaceCase kCases[] = {
    {"HalfTheVersionFreeBesideItInstalls", 1.5, true},
    {"TooLittleForTheCopyAndWhatItAddsIsRefusedEarly", 1.05, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, InstallSpace, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
