// install_bench: installs a synthetic application version with InstallVersion and, in the same run,
// with the shell pipeline doing the same work (cp -a, bspatch per entry, sha1sum -c, mv), and prints
// the time ratio and the installer's peak memory. Both versions carry signed manifests, so the
// installer's time includes the manifest's verification and the SHA-256 of every file.
// The end-to-end variant then fetches the same answer as "Versions.GetPatch" from a local HTTPS server
// and installs it as the starter's update check does (streamed: entries applied while later ones
// arrive), against curl fetching the answer followed by the same pipeline; it also prints the
// starter's own peak memory and, apart, that of the bspatch processes.
//   install_bench [--files N] [--megabytes M] [--rounds R]   (default 200 files, 40 MB, 3 rounds)
//   install_bench --full                                      (1,000 files, 200 MB)
//   install_bench ... --patch-only    (no full download end to end: the installation and the patch)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_measure.h"
#include "platform/codesign/manifest.h"
#include "starter/launch/signature_check.h"
#include "starter/net/base64.h"
#include "starter/net/xmlrpc_call.h"
#include "starter/settings/settings_store.h"
#include "starter/support/diagnostic_log.h"
#include "starter/support/temp_file.h"
#include "starter/update/install_version.h"
#include "starter/update/update_check.h"
#include "testing/net_peers.h"

extern char **environ;

namespace fs = std::filesystem;
using namespace zolm::starter;
using Clock = std::chrono::steady_clock;

namespace {

void Write(const std::string &path, const std::string &content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string Quoted(const std::string &path) { return "'" + path + "'"; }

void Run(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "install_bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Program-like content: runs of repeated bytes and noise, so bzip2 and bsdiff see realistic input.
std::string Content(std::mt19937_64 &random, size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size;) {
        size_t run = 16 + random() % 256;
        char c = static_cast<char>(random());
        bool noise = random() % 3 == 0;
        for (size_t j = 0; j < run && i < size; ++j, ++i) text[i] = noise ? static_cast<char>(random()) : c;
    }
    return text;
}

struct Measure {
    double seconds = 0;
    long peakKb = 0;
};

// Forks, runs body in the child, and returns the wall time and the child's peak resident size.
template <typename Body>
Measure InChild(Body body) {
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Measure m{std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "install_bench: a run failed\n");
        std::exit(1);
    }
    return m;
}

using zolm::bench::Measured;
using zolm::bench::RunChild;

// The update check's user in silent mode: never asked, nothing shown.
class SilentUser : public UpdateUser {
public:
    bool AskConfirmation(const std::string &) override { return true; }
    void ShowError(const std::string &message) override { std::fprintf(stderr, "install_bench: %s\n", message.c_str()); }
    void ShowInformation(const std::string &, const std::string &) override {}
};

// The streamed update in a process of its own: the update check of the installation in program
// against url; its own peak memory and that of its child processes (bspatch) into report.
int UpdateClient(const std::string &program, const std::string &url, const std::string &report) {
    OpenSettings(program + "/");
    OpenDiagnosticLog("file", [&] { return program + "/starter.log"; });  // shown when the run fails
    UpdateServices services;
    services.readSetting = [&](std::string_view key) { return key == "versions.url" ? url : ReadSetting(key); };
    services.versionDirectory = [](std::string_view v) { return VersionDirectory(v); };
    SilentUser user;
    UpdateChecker(user, std::move(services)).CheckForUpdate(true, "INTERNET_OPEN_TYPE_DIRECT", "", "");
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    std::ofstream(report) << self.ru_maxrss << " " << children.ru_maxrss << "\n";
    return ReadSetting("versions.current") == "1.0.1" ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return zolm::bench::MeasureChild(argv[2], argv + 3);
    if (argc == 5 && std::strcmp(argv[1], "--update-client") == 0) return UpdateClient(argv[2], argv[3], argv[4]);
    size_t files = 200, megabytes = 40;
    int rounds = 3;
    bool patchOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--full") {
            files = 1000;
            megabytes = 200;
        } else if (a == "--files" && i + 1 < argc) {
            files = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--megabytes" && i + 1 < argc) {
            megabytes = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--patch-only") {
            patchOnly = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: install_bench [--full] [--files N] [--megabytes M] [--rounds R] [--patch-only]\n");
            return 2;
        }
    }
    static char name[] = "/tmp/install-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) return 1;
    const std::string root = name;
    // Gone also when a run fails (forked children leave with _exit and keep it).
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(name, ignored);
    });
    const std::string v1 = root + "/src/1.0.0", v2 = root + "/src/1.0.1";

    // Version 1.0.0; 1.0.1 modifies 5% of the files, removes three and adds three.
    std::mt19937_64 random(42);
    size_t average = megabytes * 1024 * 1024 / std::max<size_t>(files, 1);
    size_t largest = 0;
    for (size_t i = 0; i < files; ++i) {
        std::string file = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".bin";
        std::string content = Content(random, average / 2 + random() % average);
        Write(v1 + "/" + file, content);
        if (i % 97 == 3) continue;
        if (i % 20 == 7) {
            for (int k = 0; k < 8; ++k) content[random() % content.size()] ^= 0x5A;
            content.insert(content.size() / 2, "inserted in 1.0.1");
            largest = std::max(largest, content.size());
        }
        Write(v2 + "/" + file, content);
    }
    for (int i = 0; i < 3; ++i) {
        std::string content = Content(random, average);
        largest = std::max(largest, content.size());
        Write(v2 + "/added/new" + std::to_string(i) + ".bin", content);
    }
    // The main program, signed by the build's development signer, is checked before the switch.
    fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v1 + "/app");
    fs::copy_file(ZOLM_CODESIGN_DIR "/bspatch", v2 + "/app");
    // Both versions carry their manifests, signed as the publisher signs them (the build's development
    // signer), so the installation includes the whole-version check.
    {
        const auto signer = zolm::platform::codesign::Signer::FromPemFiles(ZOLM_CODESIGN_DIR "/signer.pem",
                                                                           ZOLM_CODESIGN_DIR "/signer.key");
        zolm::platform::codesign::WriteSignedManifest(v1, "bench", "1.0.0", 1, signer);
        zolm::platform::codesign::WriteSignedManifest(v2, "bench", "1.0.1", 2, signer);
    }
    const std::string answerFile = root + "/answer.xml";
    Run(std::string(ZOLM_PATCHMAKER) + " " + Quoted(v1) + " " + Quoted(v2) + " --out " + Quoted(answerFile));
    std::string answerText;
    {
        std::ifstream in(answerFile, std::ios::binary);
        answerText = "<response>" + std::string(std::istreambuf_iterator<char>(in), {}) + "</response>";
    }

    // The baseline's inputs: one patch file per entry, the list of entries and the digests; a full
    // download starts from an empty folder. Sequential: one bspatch after another, as the pipeline
    // does by hand; parallel: as many bspatch at once as there are processors (xargs -P).
    int n = 0;
    auto makeBaseline = [&](const std::string &text, const std::string &name, bool full, bool parallel) {
        PatchDocument answer = PatchDocument::Parse(text.data(), text.size());
        std::string script = full ? "set -e\nmkdir \"$1/work\"\n" : "set -e\ncp -a \"$1/1.0.0\" \"$1/work\"\n", sums,
                    jobs;
        n = 0;
        for (const PatchEntry &e : answer.Entries()) {
            std::string file = *e.Attribute("name"), patch = root + "/" + name + std::to_string(n++);
            if (e.Mode() == "remove") {
                script += "rm \"$1/work/" + file + "\"\n";
                continue;
            }
            SecureBytes data = e.DecodeData();
            std::ofstream(patch, std::ios::binary)
                .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
            bool add = e.Mode() == "add";
            if (add) script += "mkdir -p \"$(dirname \"$1/work/" + file + "\")\"\n";
            if (parallel) {
                jobs += (add ? std::string("/dev/null") : "$1/1.0.0/" + file) + " $1/work/" + file + " " + patch + "\n";
            } else {
                script += "bspatch " + (add ? std::string("/dev/null") : "\"$1/1.0.0/" + file + "\"") + " \"$1/work/" +
                          file + "\" " + Quoted(patch) + "\n";
            }
            sums += *e.Attribute(add ? "hash" : "hash-after") + "  " + file + "\n";
        }
        if (parallel) {
            Write(root + "/" + name + ".jobs", jobs);
            script += "sed \"s|\\$1|$1|g\" " + Quoted(root + "/" + name + ".jobs") + " | xargs -P \"$(nproc)\" -n 3 bspatch\n";
        }
        for (auto &c : sums)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');  // sha1sum's lower case
        Write(root + "/" + name + ".sums", sums);
        script += "(cd \"$1/work\" && sha1sum --quiet -c " + Quoted(root + "/" + name + ".sums") +
                  ")\nmv \"$1/work\" \"$1/1.0.1\"\n";
        Write(root + "/" + name + ".sh", script);
        return root + "/" + name + ".sh";
    };
    PatchDocument answer = PatchDocument::Parse(answerText.data(), answerText.size());
    const std::string baselineScript = makeBaseline(answerText, "p", false, false);
    const int patchEntries = n;

    const zolm::platform::codesign::Manifest installedManifest = zolm::platform::codesign::ReadVerifiedManifest(
        v1, zolm::platform::codesign::TrustedRoots::BuiltIn(), kRequiredSigner);
    auto prepare = [&](const std::string &program) {
        fs::remove_all(program);
        fs::create_directories(program + "/VERSIONS");
        Run("cp -a " + Quoted(v1) + " " + Quoted(program + "/VERSIONS/1.0.0"));
        // 1.0.0 as the starter leaves a version it installed: checked, with the record of its digests.
        KnownDigests checked;
        CheckAgainstManifest(program + "/VERSIONS/1.0.0", installedManifest, nullptr, &checked);
        WriteDigestRecord(program + "/VERSIONS/", "1.0.0", checked);
        Write(program + "/start.ini", "[application]\nmain=app\n[versions]\nproduct=bench\ncurrent=1.0.0\n");
        Run("sync");
    };
    std::vector<double> ours, baseline;
    long peakKb = 0;
    const std::string program = root + "/program";
    auto runOurs = [&] {
        prepare(program);
        Measure m = InChild([&] {
            try {
                OpenSettings(program + "/");
                InstallVersion("1.0.0", "1.0.1", answer, false);
                return 0;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "install_bench: %s\n", e.what());
                return 1;
            }
        });
        ours.push_back(m.seconds);
        peakKb = std::max(peakKb, m.peakKb);
    };
    auto runBaseline = [&] {
        prepare(program);
        baseline.push_back(InChild([&] {
                               return std::system(("sh " + Quoted(baselineScript) + " " +
                                                   Quoted(program + "/VERSIONS"))
                                                      .c_str()) == 0
                                          ? 0
                                          : 1;
                           }).seconds);
    };
    // The order alternates, so neither side always finds the caches as the other left them.
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            runOurs();
            runBaseline();
        } else {
            runBaseline();
            runOurs();
        }
    }
    // End to end: the answer served as "Versions.GetPatch" over HTTPS on loopback.
    namespace peers = zolm::https::testing;
    peers::TestPki pki;
    setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
    std::string patchElement;  // the answer served: the patch element without <response>
    bool servedFull = false;
    peers::TestServer server(&pki, [&](const peers::ReceivedRequest &request) {
        size_t from = request.body.find("<string>"), to = request.body.find("</string>");
        if (from == std::string::npos || to == std::string::npos) return peers::Response(400, "", "");
        std::optional<SecureBytes> inner = Base64Decode(request.body.substr(from + 8, to - from - 8));
        if (!inner) return peers::Response(400, "", "");
        std::string document(reinterpret_cast<const char *>(inner->data()), inner->size());
        size_t type = document.find("type=\""), id = document.find(" id=\"");
        if (type == std::string::npos || id == std::string::npos) return peers::Response(400, "", "");
        std::string method = document.substr(type + 6, document.find('"', type + 6) - type - 6);
        bool info = method == "Versions.GetPatchInfo";
        std::string content =
            info ? std::string(servedFull ? "<full>" : "<patch>") + "<size>" + std::to_string(patchElement.size()) +
                       (servedFull ? "</size></full>" : "</size></patch>")
                 : patchElement;
        std::string answer = "<?xml version=\"1.0\" encoding=\"utf-8\"?><response type=\"" + method +
                             "\" request-id=\"" + document.substr(id + 5, 36) + "\" id=\"1\">" + content +
                             "</response>";
        return peers::Response(200, "Content-Type: text/xml\r\n",
                               "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>" +
                                   Base64Encode(answer) + "</string></value></param></params></methodResponse>");
    });
    const std::string url = "https://localhost:" + std::to_string(server.Port()) + "/RPC2";
    char selfPath[4096];
    ssize_t selfLength = readlink("/proc/self/exe", selfPath, sizeof selfPath - 1);
    selfPath[selfLength > 0 ? selfLength : 0] = '\0';
    const std::string self = selfPath;
    Write(root + "/request.xml", Envelope("Versions.GetPatch",
                                          Base64Encode(RequestDocument("Versions.GetPatch", NewRequestId(), ""))));
    struct EndToEnd {
        double streamed, fetched, fetchedParallel, curl, megabytes;
        long selfKb, toolKb;
        uint64_t peakTemporary;
    };
    // The most the update check's entry data takes in the temporary folder at once, sampled.
    std::atomic<uint64_t> peakTemporary{0};
    std::atomic<bool> sampling{false};
    std::thread sampler([&] {
        while (sampling.load() || peakTemporary.load() != UINT64_MAX) {
            if (!sampling.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            uint64_t bytes = 0;
            std::error_code error;
            for (fs::directory_iterator folder(root, error), end; !error && folder != end; folder.increment(error)) {
                if (folder->path().filename().string().rfind("zolm-patch-", 0) != 0) continue;
                std::error_code inner;
                for (fs::directory_iterator file(folder->path(), inner); !inner && file != end; file.increment(inner)) {
                    std::error_code size;
                    uint64_t n = fs::file_size(file->path(), size);
                    if (!size) bytes += n;
                }
            }
            uint64_t seen = peakTemporary.load();
            while (bytes > seen && seen != UINT64_MAX && !peakTemporary.compare_exchange_weak(seen, bytes)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    auto endToEnd = [&](const std::string &text, const std::string &script, const std::string &parallelScript,
                        bool full) {
    patchElement = text.substr(10, text.size() - 21);
    servedFull = full;
    std::vector<double> streamed, fetched, fetchedParallel;
    long selfKb = 0, toolKb = 0;
    peakTemporary = 0;
    const std::string report = root + "/memory";
    auto runStreamed = [&] {
        prepare(program);
        Write(program + "/start.ini", "[application]\nmain=app\n[versions]\nproduct=bench\ncurrent=1.0.0\nsilent=1\n");
        // A fresh process, started by a small helper: its peak is its own, not this process's.
        sampling = full;  // reported for the full download only: no sampling beside the patch update
        Measured run = RunChild(self, {self, "--update-client", program, url, report},
                                {"SSL_CERT_FILE=" + pki.CaFile(), "PATH=/usr/bin:/bin", "TMPDIR=" + root},
                                root + "/timing");
        sampling = false;
        if (run.status != 0) {
            std::ifstream log(program + "/starter.log");
            std::fprintf(stderr, "install_bench: the update check failed:\n%s\n",
                         std::string(std::istreambuf_iterator<char>(log), {}).c_str());
            std::exit(1);
        }
        streamed.push_back(run.seconds);
        long self = 0, tool = 0;
        std::ifstream(report) >> self >> tool;
        selfKb = std::max(selfKb, self);
        toolKb = std::max(toolKb, tool);
    };
    auto fetchThen = [&](const std::string &pipeline, std::vector<double> &times) {
        prepare(program);
        times.push_back(InChild([&] {
                            std::string command = "curl -s --fail -o " + Quoted(root + "/fetched.xml") +
                                                  " --cacert " + Quoted(pki.CaFile()) +
                                                  " -H 'Content-Type: text/xml' --data-binary @" +
                                                  Quoted(root + "/request.xml") + " " + url + " && sh " +
                                                  Quoted(pipeline) + " " + Quoted(program + "/VERSIONS");
                            return std::system(command.c_str()) == 0 ? 0 : 1;
                        }).seconds);
    };
    auto runFetched = [&] {
        fetchThen(script, fetched);
        if (!parallelScript.empty()) fetchThen(parallelScript, fetchedParallel);
    };
    std::vector<double> curlAlone;
    for (int r = 0; r < rounds; ++r) {
        curlAlone.push_back(InChild([&] {
                                std::string command = "curl -s --fail -o " + Quoted(root + "/fetched.xml") +
                                                      " --cacert " + Quoted(pki.CaFile()) +
                                                      " -H 'Content-Type: text/xml' --data-binary @" +
                                                      Quoted(root + "/request.xml") + " " + url;
                                return std::system(command.c_str()) == 0 ? 0 : 1;
                            }).seconds);
        if (r % 2 == 0) {
            runStreamed();
            runFetched();
        } else {
            runFetched();
            runStreamed();
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    return EndToEnd{median(streamed),
                    median(fetched),
                    median(fetchedParallel),
                    median(curlAlone),
                    static_cast<double>(text.size()) * 4 / 3 / (1 << 20),
                    selfKb,
                    toolKb,
                    peakTemporary.load()};
    };
    const EndToEnd patched = endToEnd(answerText, baselineScript, "", false);
    // A full download: a large answer, whose download the installation overlaps.
    size_t largestEntry = 0;
    std::optional<EndToEnd> full;
    if (!patchOnly) {
        Run(std::string(ZOLM_PATCHMAKER) + " --full " + Quoted(v2) + " --out " + Quoted(answerFile));
        {
            std::ifstream in(answerFile, std::ios::binary);
            answerText = "<response>" + std::string(std::istreambuf_iterator<char>(in), {}) + "</response>";
        }
        {
            PatchDocument fullAnswer = PatchDocument::Parse(answerText.data(), answerText.size());
            for (const PatchEntry &e : fullAnswer.Entries())
                largestEntry = std::max(largestEntry, e.DecodeData().size());
        }
        full = endToEnd(answerText, makeBaseline(answerText, "f", true, false),
                        makeBaseline(answerText, "g", true, true), true);
    }
    sampling = false;
    peakTemporary = UINT64_MAX;
    sampler.join();

    std::sort(ours.begin(), ours.end());
    std::sort(baseline.begin(), baseline.end());
    double a = ours[ours.size() / 2], b = baseline[baseline.size() / 2];
    double limitMb = 64 + 3.0 * static_cast<double>(largest) / (1024 * 1024);
    std::printf("install_bench: %zu files, %zu MB, %d entries, median of %d rounds\n", files, megabytes, patchEntries,
                rounds);
    std::printf("  InstallVersion        %.3f s\n", a);
    std::printf("  cp/bspatch/sha1sum/mv %.3f s\n", b);
    std::printf("  ratio                 %.2f (target <= 1.0)\n", a / b);
    std::printf("  peak memory           %.1f MB (target <= %.1f MB: 64 MB + 3 x largest entry)\n",
                static_cast<double>(peakKb) / 1024, limitMb);
    std::vector<std::pair<const char *, EndToEnd>> ends{{"patch", patched}};
    if (full) ends.emplace_back("full download", *full);
    for (const auto &[name, r] : ends) {
        const bool isFull = std::strcmp(name, "full download") == 0;
        std::printf("end to end, %s, answer of %.1f MB over HTTPS:\n", name, r.megabytes);
        std::printf("  update check (streamed GetPatch + install) %.3f s\n", r.streamed);
        std::printf("  curl, then cp/bspatch/sha1sum/mv          %.3f s (curl alone %.3f s)\n", r.fetched, r.curl);
        std::printf("  ratio                 %.2f (target <= %s)\n", r.streamed / r.fetched, isFull ? "0.6" : "0.8");
        if (isFull) {
            std::printf("  curl, then bspatch on all %u cores      %.3f s\n", std::thread::hardware_concurrency(),
                        r.fetchedParallel);
            std::printf("  ratio                 %.2f (target <= 1.1)\n", r.streamed / r.fetchedParallel);
            std::printf("  peak temporary data   %.1f MB (target <= 64 MiB + the largest entry, %.1f MB)\n",
                        static_cast<double>(r.peakTemporary) / (1 << 20),
                        64.0 + static_cast<double>(largestEntry) / (1 << 20));
        }
        std::printf("  starter peak memory   %.1f MB (target <= 32 MB); bspatch apart: %.1f MB\n",
                    static_cast<double>(r.selfKb) / 1024, static_cast<double>(r.toolKb) / 1024);
    }
    fs::remove_all(root);
    return 0;
}
