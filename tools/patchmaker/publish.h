// Publishing a new version in one step: the patch from every earlier version kept and the full copy,
// each checked by applying it, written into a new folder of patches, and the served folder (a
// symbolic link the update server reads) switched to it at once.
#pragma once

#include <functional>
#include <string>

namespace zolm::patchmaker {

struct PublishOptions {
    std::string newFolder;  // the new version, with its signed manifest
    std::string version;    // its name
    std::string previous;   // one folder per earlier version, named by the version
    std::string served;     // the link the update server's --versions names
    unsigned jobs = 1;      // patches made at once
};

// Makes the "patch" element that turns oldFolder ("" for the full copy) into newFolder.
using PatchMaker =
    std::function<std::string(const std::string &oldFolder, const std::string &newFolder, const std::string &version)>;

// Publishes, printing a line per patch on standard output; raises std::runtime_error with the reason
// (nothing served changes then, and no folder of patches is left half-made).
void Publish(const PublishOptions &options, const PatchMaker &make);

}  // namespace zolm::patchmaker
