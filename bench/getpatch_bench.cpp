// getpatch_bench: "Versions.GetPatch" streamed end to end (transfer, outer parse, base64 decoding,
// inner parse, the entry's data written to its file) on a large answer (about 100 MB of body: the
// base64 of an inner document holding the base64 of a 56 MB patch), against `curl -s -o /dev/null`
// fetching the same answer from the same local HTTPS server in the same run. Each side runs in a
// fresh child process, alternately; prints the median wall times, their ratio and the peak resident
// memory of both.
//   getpatch_bench [--rounds N] [--http] [--serve]   (default 5 rounds, HTTPS; --serve: serves the
//   answer and prints the client's command, for a profiler)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/child_measure.h"
#include "bench/prepared_answer.h"
#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_call.h"
#include "starter/net/xmlrpc_stream.h"
#include "starter/update/patch_stream.h"
#include "testing/net_peers.h"

// Modes: none (the benchmark), --client URL SIZE, --measure REPORT PROGRAM ARGS...

extern char **environ;

namespace {

using namespace zolm::starter;
namespace peers = zolm::https::testing;

const char kMethod[] = "Versions.GetPatch";
const size_t kPatchBytes = 56 << 20;  // base64 twice: about 100 MB of body

using zolm::bench::Measured;
using zolm::bench::RunChild;

// An installation that takes the entries and lets their data go: what is measured is the way to it.
class Dropping : public PatchInstall {
public:
    uint64_t bytes = 0;
    void Add(std::shared_ptr<const AnswerEntry> entry) override {
        zolm::platform::UniqueFd data = entry->PatchData();
        bytes += static_cast<uint64_t>(::lseek(data.Get(), 0, SEEK_END));
    }
    void Check() override {}
    void Finish(const std::function<void(uint64_t, uint64_t)> &) override {}
};

// The client side: one streamed call, the entry's data checked for its size.
int Client(const std::string &url, uint64_t expected) {
    try {
        HttpsSession session("INTERNET_OPEN_TYPE_DIRECT", "", "");
        Dropping *install = nullptr;
        PatchStreamReader reader("00000001", [&](const std::string &) {
            auto made = std::make_unique<Dropping>();
            install = made.get();
            return made;
        });
        XmlRpcCallStreamed(url, kMethod, "<product>{0}</product>", {.silenceMs = 600000}, {std::string("bench")},
                           UINT64_MAX, reader, {});
        if (install == nullptr || install->bytes != expected) {
            std::fprintf(stderr, "entry data of %llu bytes, expected %llu\n",
                         static_cast<unsigned long long>(install != nullptr ? install->bytes : 0),
                         static_cast<unsigned long long>(expected));
            return 2;
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return Client(argv[2], std::stoull(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return zolm::bench::MeasureChild(argv[2], argv + 3);
    int rounds = 5;
    bool http = false, serve = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--http") == 0) {
            http = true;
        } else if (std::strcmp(argv[i], "--serve") == 0) {
            serve = true;
        } else {
            std::fprintf(stderr, "usage: getpatch_bench [--rounds N] [--http] [--serve]   (default 5 rounds, HTTPS)\n");
            return 2;
        }
    }

    const zolm::bench::PreparedAnswer prepared =
        zolm::bench::PrepareGetPatchAnswer(kMethod, kPatchBytes, " hash=\"X\"");
    const std::string &body = prepared.body;
    peers::TestPki pki;
    peers::TestServer server(http ? nullptr : &pki, zolm::bench::SplicingHandler(prepared));
    peers::TempDir dir;
    // curl sends a request of the same form, so the server does the same work for both.
    std::ofstream(dir.File("request.xml"), std::ios::binary)
        << Envelope(kMethod, Base64Encode(RequestDocument(kMethod, NewRequestId(), "<product>bench</product>")));

    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    std::string url = std::string(http ? "http" : "https") + "://localhost:" + std::to_string(server.Port()) + "/RPC2";
    std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.CaFile(), "PATH=/usr/bin:/bin", "TMPDIR=" + dir.Path()};
    std::string report = dir.File("report.txt");
    std::vector<std::string> curl = {"curl",
                                     "-s",
                                     "-o",
                                     "/dev/null",
                                     "--fail",
                                     "--cacert",
                                     pki.CaFile(),
                                     "-H",
                                     "Content-Type: text/xml",
                                     "--data-binary",
                                     "@" + dir.File("request.xml"),
                                     url};
    if (serve) {
        zolm::bench::ServeUntilEnd("SSL_CERT_FILE=" + pki.CaFile() + " TMPDIR=" + dir.Path() + " " + path +
                                   " --client " + url + " " + std::to_string(kPatchBytes));
        return 0;
    }
    std::vector<Measured> calls, baselines;
    bool done = zolm::bench::AlternateRounds(
        rounds,
        [&] {
            return RunChild(path, {path, "--client", url, std::to_string(kPatchBytes)}, env, report);
        },
        [&] { return RunChild(path, curl, env, report); }, calls, baselines);
    if (!done) return 1;
    Measured call = zolm::bench::MedianOf(calls), baseline = zolm::bench::MedianOf(baselines);
    std::printf("Versions.GetPatch answer of %.1f MB over %s (entry data %.1f MB), median of %d rounds\n",
                static_cast<double>(body.size()) / (1 << 20), http ? "HTTP" : "HTTPS",
                static_cast<double>(kPatchBytes) / (1 << 20), rounds);
    std::printf("streamed GetPatch:       %.2f s (processor %.2f s), peak %.0f MB\n", call.seconds, call.cpuSeconds,
                call.peakMb);
    std::printf("curl -s -o /dev/null:    %.2f s (processor %.2f s), peak %.0f MB\n", baseline.seconds,
                baseline.cpuSeconds, baseline.peakMb);
    auto [low, high] = zolm::bench::RoundRatioSpread(calls, baselines);
    std::printf("time ratio %.2f (rounds %.2f-%.2f; target <= 1.1), peak memory %.0f MB (target <= 64 MB)\n",
                call.seconds / baseline.seconds, low, high, call.peakMb);
    return 0;
}
