// Publishing in one step: patches made on every processor, each applied to a copy of its earlier
// version (or to nothing) with Debian's bspatch and the result compared with the new version's
// manifest, then the new folder of patches put in place and the served link switched by one rename.
#include "publish.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/codesign/manifest.h"
#include "starter/update/file_digest.h"
#include "starter/update/install_version.h"
#include "starter/update/patch_answer.h"

extern char **environ;

namespace zolm::patchmaker {

namespace fs = std::filesystem;
namespace codesign = platform::codesign;

namespace {

constexpr char kFullName[] = "full";

// A name the update server takes for a patch file: letters, digits, ".", "-", "_".
bool ServableName(const std::string &name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 64 || name == kFullName) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The new version's manifest as listed (its signature was checked when the patches were made).
codesign::Manifest NewManifest(const std::string &folder) {
    std::string text = ReadFile(folder + "/" + codesign::kManifestName);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    auto layout = codesign::FindSignature(bytes);
    if (!layout) throw std::runtime_error(folder + "/" + codesign::kManifestName + " carries no signature");
    return codesign::ParseManifest(std::string_view(text.data(), layout->contentLength));
}

// bspatch OLD NEW PATCH; raises when it fails.
void Bspatch(const std::string &oldFile, const std::string &newFile, const std::string &patchFile) {
    std::vector<std::string> argv = {"bspatch", oldFile, newFile, patchFile};
    std::vector<char *> pointers;
    for (auto &a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "bspatch", nullptr, nullptr, pointers.data(), environ) != 0)
        throw std::runtime_error("cannot start bspatch (Debian's bsdiff package)");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("bspatch failed on " + newFile);
}

// Applies the patch element to a copy of oldFolder ("" for nothing) in work, as the starter does,
// and compares the result with the new version's files and manifest; raises at the first difference.
void Check(const std::string &patch, const std::string &oldFolder, const std::string &newFolder,
           const codesign::Manifest &manifest, const std::string &work) {
    const std::string tree = work + "/tree", data = work + "/data", made = work + "/made";
    fs::create_directories(tree);
    if (!oldFolder.empty()) fs::copy(oldFolder, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string answer = "<response>" + patch + "</response>";
    auto document = starter::PatchDocument::Parse(answer.data(), answer.size());
    for (const auto &entry : document.Entries()) {
        const std::string mode = entry.Mode(), name = entry.Attribute("name").value_or("");
        starter::CheckRelativePath(name);
        const std::string path = tree + "/" + name;
        // The entry's digest of the file, when it gives one, must be the file's.
        auto require = [&](const char *attribute, const std::string &file) {
            auto expected = entry.Attribute(attribute);
            if (expected && starter::FileSha1(file) != *expected)
                throw std::runtime_error(name + ": the " + attribute + " digest differs");
        };
        if (mode == "remove") {
            require("hash", path);
            if (!fs::remove(path)) throw std::runtime_error(name + " is not there to remove");
            continue;
        }
        if (mode != "modify" && mode != "add") throw std::runtime_error("unknown entry " + mode);
        if (mode == "modify") require("hash-before", path);
        {
            platform::UniqueFd in = entry.PatchData();
            std::string bytes;
            char buffer[65536];
            for (ssize_t n; (n = ::read(in.Get(), buffer, sizeof buffer)) > 0;)
                bytes.append(buffer, static_cast<size_t>(n));
            WriteFile(data, bytes);
        }
        Bspatch(mode == "modify" ? path : "/dev/null", made, data);
        require(mode == "modify" ? "hash-after" : "hash", made);
        fs::create_directories(fs::path(path).parent_path());
        fs::rename(made, path);
    }
    if (auto difference = codesign::CompareFolder(tree, manifest, true))
        throw std::runtime_error("the result differs from the new version's manifest at " + difference->path);
    const std::string manifestName = std::string("/") + codesign::kManifestName;
    if (starter::FileSha1(tree + manifestName) != starter::FileSha1(newFolder + manifestName))
        throw std::runtime_error("the result's manifest is not the new version's");
}

// A folder removed with everything in it when the object goes, unless kept.
class Scratch {
public:
    explicit Scratch(std::string pattern) {
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
        path_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const std::string &Path() const { return path_; }
    void Keep() { path_.clear(); }

private:
    std::string path_;
};

}  // namespace

void Publish(const PublishOptions &options, const PatchMaker &make) {
    std::string served = options.served;
    while (served.size() > 1 && served.back() == '/') served.pop_back();
    std::error_code error;
    auto servedStatus = fs::symlink_status(served, error);
    if (fs::exists(servedStatus) && !fs::is_symlink(servedStatus))
        throw std::runtime_error(served +
                                 " is not a symbolic link: serve a link to the folder of patches (move the "
                                 "folder aside and link to it once)");
    if (!fs::is_directory(options.previous)) throw std::runtime_error(options.previous + " is not a folder");
    const std::string target = served + "." + options.version;
    if (fs::exists(fs::symlink_status(target, error)))
        throw std::runtime_error(target + " exists already: version " + options.version + " was published");

    // The earlier versions, oldest first; the full copy last.
    std::vector<std::string> bases;
    for (const auto &item : fs::directory_iterator(options.previous)) {
        std::string name = item.path().filename().string();
        if (!item.is_directory() || name == options.version) continue;
        if (!ServableName(name)) throw std::runtime_error("not a version name the server can offer: " + name);
        if (!starter::VersionIsNewer(options.version, name)) {
            std::printf("%s: skipped, not older than %s\n", name.c_str(), options.version.c_str());
            continue;
        }
        bases.push_back(name);
    }
    std::sort(bases.begin(), bases.end());
    bases.push_back("");

    Scratch out(target + ".partial-XXXXXX");
    ::chmod(out.Path().c_str(), 0755);  // read by the server's own user
    std::vector<std::string> failures(bases.size());
    std::atomic<size_t> next{0};
    std::mutex printing;
    auto work = [&] {
        for (size_t i; (i = next++) < bases.size();) {
            const std::string &base = bases[i];
            const std::string file = (base.empty() ? std::string(kFullName) : base) + ".xml";
            try {
                std::string oldFolder = base.empty() ? "" : options.previous + "/" + base;
                std::string patch = make(oldFolder, options.newFolder, options.version);
                WriteFile(out.Path() + "/" + file, patch);
                std::lock_guard lock(printing);
                std::printf("%s: %zu bytes\n", file.c_str(), patch.size());
                std::fflush(stdout);
            } catch (const std::exception &e) {
                failures[i] = file + ": " + e.what();
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned j = 1; j < std::max(1u, std::min<unsigned>(options.jobs, static_cast<unsigned>(bases.size()))); ++j)
        pool.emplace_back(work);
    work();
    for (auto &thread : pool) thread.join();
    for (const auto &failure : failures)
        if (!failure.empty()) throw std::runtime_error(failure);

    // Each patch applied as a starter would, against the new version's manifest.
    const codesign::Manifest manifest = NewManifest(options.newFolder);
    for (const auto &base : bases) {
        const std::string file = (base.empty() ? std::string(kFullName) : base) + ".xml";
        Scratch check(out.Path() + ".check-XXXXXX");
        try {
            Check(ReadFile(out.Path() + "/" + file), base.empty() ? "" : options.previous + "/" + base,
                  options.newFolder, manifest, check.Path());
        } catch (const std::exception &e) {
            throw std::runtime_error(file + " does not make version " + options.version + ": " + e.what());
        }
        std::printf("%s: checked\n", file.c_str());
    }

    // The folder in place, then the link: the server sees the old folder or the new one, never a mix.
    for (const auto &item : fs::directory_iterator(out.Path())) {
        platform::UniqueFd fd(::open(item.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.Valid() || ::fsync(fd.Get()) != 0) throw std::runtime_error("cannot write " + item.path().string());
    }
    fs::rename(out.Path(), target);
    out.Keep();
    const std::string link = served + ".switch";
    fs::remove(link, error);
    fs::create_symlink(fs::path(target).filename(), link);
    fs::rename(link, served);
    std::printf("%s now offers version %s (%zu patches and the full copy)\n", served.c_str(), options.version.c_str(),
                bases.size() - 1);
}

}  // namespace zolm::patchmaker
