// zolm-patchmaker: writes the "patch" element of a patch answer from two version folders, or
// publishes a new version to the update server's folder in one step.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bsdiff40.h"
#include "platform/codesign/manifest.h"
#include "publish.h"
#include "starter/update/file_digest.h"
#include "starter/update/install_version.h"
#include "zolm_version.h"

namespace fs = std::filesystem;
using zolm::patchmaker::MakePatch;

namespace {

constexpr char kHelp[] =
    "Usage:\n"
    "  zolm-patchmaker [--version NAME] [--out FILE] OLD_FOLDER NEW_FOLDER\n"
    "  zolm-patchmaker --full [--version NAME] [--out FILE] NEW_FOLDER\n"
    "  zolm-patchmaker --publish --previous FOLDER --served LINK [--version NAME] [--jobs N] NEW_FOLDER\n"
    "  zolm-patchmaker --help\n"
    "  zolm-patchmaker --version\n"
    "\n"
    "Writes the \"patch\" element of an update answer that turns OLD_FOLDER into NEW_FOLDER: the entry of\n"
    "the manifest first, then \"remove\" entries for files only in OLD_FOLDER, \"modify\" entries for changed\n"
    "files and \"add\" entries for new ones, in that order, each with the upper-case SHA-1 digests and\n"
    "a base64 BSDIFF40 patch.\n"
    "With --full every file of NEW_FOLDER is an \"add\" entry (a patch against an empty installation).\n"
    "NAME (default: NEW_FOLDER's name) becomes the element's version attribute. The output is plain\n"
    "ASCII without an XML declaration, usable as a local update description (\"<version>.xml\" beside\n"
    "the installed version's folder) or inside the server's answer.\n"
    "NEW_FOLDER must carry its signed \"zolm-manifest\" (zolm-codesign manifest) naming version NAME\n"
    "and listing exactly its files; the manifest travels as an ordinary entry. Its release sequence\n"
    "number must be above that of OLD_FOLDER's manifest (a folder without one counts as 0), as\n"
    "starters refuse a version that is not. A version holds no\n"
    "symbolic links; file names must be names the starter accepts (letters, digits, \"-\", \"_\", \".\"\n"
    "and \"/\").\n"
    "--version alone prints the tool's version; with a value it is the NAME above.\n"
    "\n"
    "--publish makes, in one step, what zolm-update-server serves for NEW_FOLDER: the patch from every\n"
    "earlier version in --previous (one folder per version, named by it; versions not older than NAME\n"
    "are skipped) and the full copy, N at once (default: one per processor). Each is checked by applying\n"
    "it with bspatch to a copy of its version (or to nothing) and comparing the result with NEW_FOLDER's\n"
    "manifest. Only then are they put in the new folder LINK.NAME and the symbolic link LINK (the\n"
    "server's --versions) switched to it with one rename; on any failure nothing served changes.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

// link is true only for symbolic links, and target then holds the text read from the link; regular
// files keep the defaults.
struct Item {
    bool link = false;
    std::string target;  // of a link
};

// Regular files and links below the folder by relative name; other kinds are refused.
std::map<std::string, Item> List(const std::string &folder) {
    std::map<std::string, Item> items;
    // An empty folder name stands for an empty installation, as --full uses it.
    if (folder.empty()) return items;
    if (!fs::is_directory(folder)) throw std::runtime_error(folder + " is not a folder");
    // The iterator does not follow links to folders, so such a link is listed as a link and not
    // descended into.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // Names are relative with "/" separators; the map's sorted order fixes the order of
        // entries within each group of the output.
        std::string name = it->path().lexically_relative(folder).generic_string();
        fs::file_status status = it->symlink_status();
        // Folders themselves give no entry, so an empty folder is not carried by a patch.
        if (fs::is_directory(status)) continue;
        if (fs::is_symlink(status)) {
            items[name] = {true, fs::read_symlink(it->path()).string()};
        } else if (fs::is_regular_file(status)) {
            items[name] = {};
        } else {
            throw std::runtime_error(it->path().string() + " is neither a file, a folder nor a link");
        }
    }
    return items;
}

// Standard alphabet with "=" padding; for example two bytes make one group whose last character is
// "=".
std::string Base64(const std::vector<uint8_t> &data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t group = uint32_t{data[i]} << 16;
        if (i + 1 < data.size()) group |= uint32_t{data[i + 1]} << 8;
        if (i + 2 < data.size()) group |= data[i + 2];
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < data.size() ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kAlphabet[group & 63] : '=';
        // A line ends after every 19 groups of four characters, and only when more data follows,
        // so the text never ends in a newline.
        if ((i / 3 + 1) % 19 == 0 && i + 3 < data.size()) out += '\n';  // lines of 76 characters
    }
    return out;
}

// Only the version attribute is escaped; file names are written as they are after passing
// CheckRelativePath.
std::string Escaped(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

namespace codesign = zolm::platform::codesign;

// The text of a folder's signed manifest (its signature is the starter's to check); nothing when the
// folder has none.
std::optional<codesign::Manifest> ReadManifest(const std::string &folder) {
    const std::string path = folder + "/" + codesign::kManifestName;
    std::ifstream in(path, std::ios::binary);
    // A folder without a manifest gives nothing, while a manifest without a signature is an error.
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<codesign::SignedLayout> layout = codesign::FindSignature(bytes);
    if (!layout) throw std::runtime_error(path + " carries no signature");
    // Only the bytes before the signature, contentLength of them, are parsed.
    return codesign::ParseManifest(
        std::string_view(reinterpret_cast<const char *>(bytes.data()), layout->contentLength));
}

// The new version must carry the manifest the starter checks: present, naming this version, listing
// exactly the folder's files, and numbered above the old version, which starters would otherwise
// refuse as a rollback.
void RequireManifest(const std::string &oldFolder, const std::string &folder, const std::string &version) {
    const std::string path = folder + "/" + codesign::kManifestName;
    std::optional<codesign::Manifest> found = ReadManifest(folder);
    if (!found) throw std::runtime_error(path + " is missing: sign the version with zolm-codesign manifest first");
    const codesign::Manifest &manifest = *found;
    // With --full there is no old folder and no sequence check.
    if (!oldFolder.empty()) {
        std::optional<codesign::Manifest> old = ReadManifest(oldFolder);
        const uint64_t oldSequence = old ? old->sequence : 0;
        if (manifest.sequence <= oldSequence)
            throw std::runtime_error(path + " has sequence " + std::to_string(manifest.sequence) +
                                     ", not above the old version's " + std::to_string(oldSequence) +
                                     ": starters would refuse it as a rollback");
    }
    if (manifest.version != version)
        throw std::runtime_error(path + " names version " + manifest.version + ", not " + version);
    if (auto difference = codesign::CompareFolder(folder, manifest, true))
        throw std::runtime_error(path + " does not describe the folder: first difference at " + difference->path);
}

std::string Make(const std::string &oldFolder, const std::string &newFolder, const std::string &version) {
    RequireManifest(oldFolder, newFolder, version);
    auto before = List(oldFolder);
    auto after = List(newFolder);
    // Names from both folders are checked, so a file that is only removed must also have a name
    // the starter accepts.
    for (const auto *items : {&before, &after})
        for (const auto &[name, item] : *items) {
            try {
                zolm::starter::CheckRelativePath(name);
            } catch (const std::exception &e) {
                throw std::runtime_error("the starter refuses the file name \"" + name + "\": " + e.what());
            }
        }
    // The manifest's entry goes first: the starter checks every later entry against it as it
    // arrives, and keeps only a fixed amount of data until it has come.
    std::string manifestEntry, removes, modifies, adds;
    // A link is allowed only when the new folder has a link of the same name with the same target,
    // and such a link gives no entry; a file that becomes a link, or a link that becomes a file,
    // is refused.
    for (const auto &[name, item] : before) {
        auto other = after.find(name);
        bool sameLink = item.link && other != after.end() && other->second.link && other->second.target == item.target;
        if (item.link && !sameLink) throw std::runtime_error("link " + name + " differs: a patch cannot carry links");
        if (!item.link && other != after.end() && other->second.link)
            throw std::runtime_error("link " + name + " differs: a patch cannot carry links");
        // A remove entry carries the hash of the old file being removed.
        if (other == after.end())
            removes +=
                "  <remove name=\"" + name + "\" hash=\"" + zolm::starter::FileSha1(oldFolder + "/" + name) + "\"/>\n";
    }
    for (const auto &[name, item] : after) {
        if (item.link) {
            // A link only in the new folder is refused; an unchanged link was already accepted in
            // the loop above.
            if (!before.count(name)) throw std::runtime_error("link " + name + " is new: a patch cannot carry links");
            continue;
        }
        std::string newFile = newFolder + "/" + name;
        std::string hashAfter = zolm::starter::FileSha1(newFile);
        if (before.count(name)) {
            std::string oldFile = oldFolder + "/" + name;
            std::string hashBefore = zolm::starter::FileSha1(oldFile);
            // Unchanged files give no entry at all.
            if (hashBefore == hashAfter) continue;
            (name == codesign::kManifestName ? manifestEntry : modifies) +=
                "  <modify name=\"" + name + "\" hash-before=\"" + hashBefore + "\" hash-after=\"" + hashAfter +
                "\">\n" + Base64(MakePatch(oldFile, newFile)) + "\n  </modify>\n";
        } else {
            (name == codesign::kManifestName ? manifestEntry : adds) +=
                "  <add name=\"" + name + "\" hash=\"" + hashAfter + "\">\n" + Base64(MakePatch("/dev/null", newFile)) +
                "\n  </add>\n";
        }
    }
    // Group order is the manifest's entry, then removes, modifies and adds, as the help text
    // promises.
    return "<patch version=\"" + Escaped(version) + "\">\n" + manifestEntry + removes + modifies + adds + "</patch>\n";
}

// Status 2 marks a usage error, as the help text states.
int Usage(const std::string &why) {
    std::fprintf(stderr, "zolm-patchmaker: %s\nTry 'zolm-patchmaker --help'.\n", why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // A non-negative result ends main at once with that code.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-patchmaker"); code >= 0) return code;
    std::vector<std::string> folders;
    std::string version, out, previous, served, jobs;
    bool full = false, publish = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --help is acted on where it appears; an unknown option earlier in the list ends with a
        // usage error first.
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (a == "--full") {
            full = true;
        } else if (a == "--publish") {
            publish = true;
        } else if (a == "--version" || a == "--out" || a == "--previous" || a == "--served" || a == "--jobs") {
            if (i + 1 >= argc) return Usage("option " + a + " needs a value");
            (a == "--version"    ? version
             : a == "--out"      ? out
             : a == "--previous" ? previous
             : a == "--served"   ? served
                                 : jobs) = argv[++i];
        } else if (a.rfind("--", 0) == 0) {
            return Usage("unknown option " + a);
        } else {
            folders.push_back(a);
        }
    }
    if (publish) {
        if (full || !out.empty()) return Usage("--publish makes the full copy and its own folder");
        if (previous.empty() || served.empty()) return Usage("--publish needs --previous and --served");
        if (folders.size() != 1u) return Usage("--publish takes one folder");
    } else if (!previous.empty() || !served.empty() || !jobs.empty()) {
        return Usage("--previous, --served and --jobs go with --publish");
    }
    // hardware_concurrency may return 0, hence the floor of one job.
    unsigned jobCount = std::max(1u, std::thread::hardware_concurrency());
    if (!jobs.empty()) {
        char *end = nullptr;
        long n = std::strtol(jobs.c_str(), &end, 10);
        // Trailing text, an empty value and numbers outside 1 to 256 are refused; for example "4x"
        // leaves end at "x".
        if (*end != '\0' || end == jobs.c_str() || n < 1 || n > 256) return Usage("invalid number of jobs: " + jobs);
        jobCount = static_cast<unsigned>(n);
    }
    // Without --publish the count of folders is checked here; with it, it was checked above.
    if (!publish && folders.size() != (full ? 1u : 2u))
        return Usage(full ? "--full takes one folder" : "two folders are needed");
    // With --full the old folder name is empty, which List and RequireManifest treat as an empty
    // installation.
    std::string oldFolder = full ? "" : folders[0];
    std::string newFolder = folders.back();
    while (newFolder.size() > 1 && newFolder.back() == '/') newFolder.pop_back();
    if (version.empty()) version = fs::path(newFolder).filename().string();
    try {
        if (publish) {
            // Publish gets Make to build each patch.
            zolm::patchmaker::Publish({newFolder, version, previous, served, jobCount}, Make);
            return 0;
        }
        std::string text = Make(oldFolder, newFolder, version);
        if (out.empty()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            // The flush result is checked so that a failed write to stdout ends with status 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        std::ofstream file(out, std::ios::binary | std::ios::trunc);
        file << text;
        // The file is closed before its state is tested, so a failure while flushing also counts.
        file.close();
        if (!file) throw std::runtime_error("cannot write " + out);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zolm-patchmaker: %s\n", e.what());
        return 1;
    }
}
