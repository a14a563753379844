// install_client <program directory/> <answer file>: installs the answer's version over the current
// one as the update check does, so tests can kill a real installation at any moment.
#include <cstdio>
#include <exception>

#include "starter/settings/settings_store.h"
#include "starter/support/temp_file.h"
#include "starter/update/install_version.h"

int main(int argc, char **argv) {
    using namespace zolm::starter;
    if (argc != 3) {
        std::fprintf(stderr, "usage: install_client PROGRAM_DIRECTORY/ ANSWER_FILE\n");
        return 2;
    }
    try {
        OpenSettings(argv[1]);
        SecureBytes bytes = ReadWholeFile(argv[2]);
        PatchDocument answer = PatchDocument::Parse(bytes.data(), bytes.size());
        // As the update check: an answer whose version is not newer installs nothing.
        std::string current = ReadSetting("versions.current");
        std::string next = answer.SelectText("/response/patch/@version").value_or("");
        if (VersionIsNewer(next, current)) InstallVersion(current, next, answer, false);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "install_client: %s\n", e.what());
        return 1;
    }
}
