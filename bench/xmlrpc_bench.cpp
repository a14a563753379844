// Benchmark of XmlRpcCall end to end on a large patch answer (about 100 MB of body: the base64 of an
// inner document that holds the base64 of a patch), against the local HTTPS server, compared with
// `xmllint --noout --huge` reading the same outer body from a file as the baseline of the same run.
// Each side runs in a fresh child process, alternately, for a number of rounds; prints the median
// wall time and the highest peak resident memory of both, the ratios, and the peak memory of the
// call against the body size.
//   xmlrpc_bench [--rounds N]   (default 5)
//   xmlrpc_bench --serve        serves the answer and prints the client's command, for a profiler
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
#include <string>
#include <vector>

#include "bench/child_measure.h"
#include "bench/prepared_answer.h"
#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_call.h"
#include "testing/net_peers.h"

// Modes: none (the benchmark), --client URL SIZE, --raw URL, --measure REPORT PROGRAM ARGS...

extern char **environ;

namespace {

using namespace zolm::starter;
namespace peers = zolm::https::testing;

const char kMethod[] = "Versions.GetPatch";
const size_t kPatchBytes = 56 << 20;  // base64 twice: about 100 MB of body

using zolm::bench::Measured;
using zolm::bench::RunChild;

// The client side: one call, the patch text checked for its size.
int Client(const std::string &url, size_t expected) {
    try {
        HttpsSession session("INTERNET_OPEN_TYPE_DIRECT", "", "");
        XmlDocument answer = XmlRpcCall(url, kMethod, "<product>{0}</product>", 600000, {std::string("bench")});
        std::string storage;
        size_t size = answer.SelectSingleNode("/response/patch/add")->TextView(storage).size();
        if (size != expected) {
            std::fprintf(stderr, "patch text of %zu bytes, expected %zu\n", size, expected);
            return 2;
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

}  // namespace

// The transport alone, for a look at where the time goes.
int Raw(const std::string &url) {
    HttpsSession session("INTERNET_OPEN_TYPE_DIRECT", "", "");
    std::string envelope = Envelope(kMethod, Base64Encode(RequestDocument(kMethod, NewRequestId(), "")));
    auto start = std::chrono::steady_clock::now();
    HttpsResponse response =
        HttpsRequest("POST", url, "Content-Type: text/xml\r\n", envelope.data(), envelope.size(), 600000);
    std::fprintf(stderr, "transport: %.2f s for %zu bytes\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), response.body.size());
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) return Client(argv[2], std::stoul(argv[3]));
    if (argc == 3 && std::strcmp(argv[1], "--raw") == 0) return Raw(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "--measure") == 0) return zolm::bench::MeasureChild(argv[2], argv + 3);
    int rounds = 5;
    bool serve = argc == 2 && std::strcmp(argv[1], "--serve") == 0;
    if (argc == 3 && std::strcmp(argv[1], "--rounds") == 0) {
        rounds = std::max(1, std::atoi(argv[2]));
    } else if (argc != 1 && !serve) {
        std::fprintf(stderr, "usage: xmlrpc_bench [--rounds N | --serve]   (default 5 rounds)\n");
        return 2;
    }

    const zolm::bench::PreparedAnswer prepared = zolm::bench::PrepareGetPatchAnswer(kMethod, kPatchBytes, "");
    const std::string &body = prepared.body;
    peers::TestPki pki;
    peers::TestServer server(&pki, zolm::bench::SplicingHandler(prepared));
    peers::TempDir dir;
    std::ofstream(dir.File("body.xml"), std::ios::binary) << body;

    std::string self = "/proc/self/exe";
    char path[4096];
    ssize_t length = readlink(self.c_str(), path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    std::string url = "https://localhost:" + std::to_string(server.Port()) + "/RPC2";
    std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.CaFile(), "PATH=/usr/bin:/bin"};
    std::string report = dir.File("report.txt");
    if (serve) {
        zolm::bench::ServeUntilEnd("SSL_CERT_FILE=" + pki.CaFile() + " " + path + " --client " + url + " " +
                                   std::to_string(prepared.patchTextBytes));
        return 0;
    }
    if (std::getenv("ZOLM_BENCH_RAW") != nullptr) RunChild(path, {path, "--raw", url}, env, report);
    std::vector<Measured> calls, baselines;
    bool done = zolm::bench::AlternateRounds(
        rounds,
        [&] {
            return RunChild(path, {path, "--client", url, std::to_string(prepared.patchTextBytes)}, env, report);
        },
        [&] {
            return RunChild(path, {"xmllint", "--noout", "--huge", dir.File("body.xml")}, env, report);
        },
        calls, baselines);
    if (!done) return 1;
    Measured call = zolm::bench::MedianOf(calls), baseline = zolm::bench::MedianOf(baselines);
    double bodyMb = static_cast<double>(body.size()) / (1 << 20);
    std::printf("XML-RPC answer of %.1f MB (inner patch text %.1f MB), median of %d rounds\n", bodyMb,
                static_cast<double>(prepared.patchTextBytes) / (1 << 20), rounds);
    std::printf("XmlRpcCall end to end: %.2f s, peak %.0f MB\n", call.seconds, call.peakMb);
    std::printf("xmllint --noout --huge:  %.2f s, peak %.0f MB\n", baseline.seconds, baseline.peakMb);
    auto [low, high] = zolm::bench::RoundRatioSpread(calls, baselines);
    std::printf(
        "time ratio %.2f (rounds %.2f-%.2f; target <= 2.5), peak memory %.2f x body (target <= 5), %.2f x "
        "xmllint\n",
        call.seconds / baseline.seconds, low, high, call.peakMb / bodyMb, call.peakMb / baseline.peakMb);
    return 0;
}
