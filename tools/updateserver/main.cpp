// zolm-update-server: the update server a publisher runs. GET of the probe path answers the chosen
// body, POST of the XML-RPC path answers "Versions.GetPatchInfo" and "Versions.GetPatch" from a folder
// of patches, prepared once; many connections at once on a pool of threads, over HTTP or HTTPS.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_server.h"
#include "version_store.h"
#include "zolm_version.h"

namespace {

const char kHelp[] =
    "Usage: zolm-update-server --versions FOLDER [OPTION...]\n"
    "\n"
    "Serves the connection probe and the update server's XML-RPC endpoint, many connections at once,\n"
    "until it is stopped: SIGTERM or SIGINT stop it taking connections, let the answers being sent\n"
    "finish, and end it (a second signal ends it at once). Prints one line per request on standard\n"
    "output; with --log, a request log in Common Log Format as well.\n"
    "\n"
    "FOLDER holds \"patch\" elements written by zolm-patchmaker, all making the same newest version:\n"
    "  <from>.xml   the patch from version <from> to the newest one;\n"
    "  full.xml     the patch against an empty installation (zolm-patchmaker --full), offered as a\n"
    "               \"full\" answer to versions the folder has no patch for.\n"
    "\"Versions.GetPatchInfo\" answers size 0 for the newest version, the patch's size in bytes for a\n"
    "version with a patch, else the full copy's size; \"Versions.GetPatch\" answers the patch for the\n"
    "version asked (\"00000000\": the full copy). Inner answers echo the request's id.\n"
    "The answers are prepared at the start in a private folder below --cache-dir and prepared anew\n"
    "when the folder changes (checked every second); several servers may share one folder.\n"
    "\n"
    "Options:\n"
    "  --versions FOLDER   the folder of patches (required)\n"
    "  --address ADDRESS   the address to listen on (default 127.0.0.1)\n"
    "  --port N            the port (default 0: a free one)\n"
    "  --port-file FILE    write the port there once listening\n"
    "  --cert FILE         serve HTTPS with this PEM certificate (chain) ...\n"
    "  --key FILE          ... and this PEM private key\n"
    "  --probe-path PATH   the probe URL's path (default /probe)\n"
    "  --probe-body TEXT   the probe's body (default OK)\n"
    "  --rpc-path PATH     the XML-RPC path (default /RPC2)\n"
    "  --product NAME      answer only this product (others get an application error)\n"
    "  --announce-size N   announce N bytes for every update instead of the patch's size (to try a\n"
    "                      starter against a server that sends more than it announced)\n"
    "  --threads N         worker threads (default: one per processor)\n"
    "  --timeout SECONDS   a request must arrive within it, and a client must take each part of\n"
    "                      an answer within it, else the connection is closed (default 30)\n"
    "  --log FILE          append the request log (Common Log Format) to FILE, \"-\": standard error\n"
    "  --cache-dir FOLDER  where the private folder of prepared answers goes (default: $TMPDIR or /tmp)\n"
    "  --help              this text\n"
    "  --version           the program's version (as the only argument)\n"
    "Exit status: 0 stopped, 1 failure, 2 usage error.\n";

struct Options {
    std::string versions, portFile, cert, key, product, announceSize, threads, timeout, log, cacheDir;
    std::string probePath = "/probe", probeBody = "OK", rpcPath = "/RPC2", address = "127.0.0.1";
    int port = 0;
};

int Usage(const std::string &why) {
    std::fprintf(stderr, "zolm-update-server: %s\nTry 'zolm-update-server --help'.\n", why.c_str());
    return 2;
}

// A decimal number within [low, high], or nothing.
std::optional<uint64_t> Number(const std::string &text, uint64_t low, uint64_t high) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t value = std::stoull(text);
    if (value < low || value > high) return std::nullopt;
    return value;
}

// One line per request on standard output, for whoever watches the server.
void Say(const std::string &line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-update-server"); code >= 0) return code;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        std::string *value = a == "--versions"        ? &options.versions
                             : a == "--port-file"     ? &options.portFile
                             : a == "--cert"          ? &options.cert
                             : a == "--key"           ? &options.key
                             : a == "--product"       ? &options.product
                             : a == "--probe-path"    ? &options.probePath
                             : a == "--probe-body"    ? &options.probeBody
                             : a == "--rpc-path"      ? &options.rpcPath
                             : a == "--announce-size" ? &options.announceSize
                             : a == "--address"       ? &options.address
                             : a == "--threads"       ? &options.threads
                             : a == "--timeout"       ? &options.timeout
                             : a == "--log"           ? &options.log
                             : a == "--cache-dir"     ? &options.cacheDir
                                                      : nullptr;
        if (a == "--port") {
            if (i + 1 >= argc) return Usage("option --port needs a value");
            char *end = nullptr;
            long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return Usage("invalid port: " + std::string(argv[i]));
            options.port = static_cast<int>(port);
        } else if (value != nullptr) {
            if (i + 1 >= argc) return Usage("option " + a + " needs a value");
            *value = argv[++i];
        } else {
            return Usage("unknown argument: " + a);
        }
    }
    if (options.versions.empty()) return Usage("--versions is required");
    std::optional<uint64_t> announced;
    if (!options.announceSize.empty() && !(announced = Number(options.announceSize, 0, UINT64_MAX / 2)))
        return Usage("invalid size: " + options.announceSize);
    if (options.cert.empty() != options.key.empty()) return Usage("--cert and --key go together");
    boost::system::error_code badAddress;
    boost::asio::ip::make_address(options.address, badAddress);
    if (badAddress) return Usage("not an IP address: " + options.address);
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.threads.empty()) {
        auto n = Number(options.threads, 1, 1024);
        if (!n) return Usage("invalid number of threads: " + options.threads);
        threads = static_cast<unsigned>(*n);
    }
    unsigned timeout = 30;
    if (!options.timeout.empty()) {
        auto n = Number(options.timeout, 1, 86400);
        if (!n) return Usage("invalid time-out: " + options.timeout);
        timeout = static_cast<unsigned>(*n);
    }
    if (options.cacheDir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        options.cacheDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    try {
        signal(SIGPIPE, SIG_IGN);
        // Each connection takes a descriptor, and one more while it sends a patch: allow as many as
        // the system lets this process have.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        zolm::updateserver::VersionStore store(options.versions, options.cacheDir, options.product, announced);

        std::unique_ptr<boost::asio::ssl::context> tls;
        if (!options.cert.empty()) {
            tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            SSL_CTX *native = tls->native_handle();
            if (SSL_CTX_use_certificate_chain_file(native, options.cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(native, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(native) != 1)
                throw std::runtime_error("cannot load the certificate " + options.cert + " and key " + options.key);
        }
        std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(nullptr, std::fclose);
        if (!options.log.empty() && options.log != "-") {
            logFile.reset(std::fopen(options.log.c_str(), "ae"));
            if (!logFile) throw std::runtime_error("cannot open " + options.log + ": " + std::strerror(errno));
        }

        zolm::updateserver::HttpServerOptions serverOptions;
        serverOptions.address = options.address;
        serverOptions.port = static_cast<uint16_t>(options.port);
        serverOptions.threads = threads;
        serverOptions.timeout = std::chrono::seconds(timeout);
        serverOptions.tls = tls.get();
        serverOptions.log = logFile ? logFile.get() : options.log == "-" ? stderr : nullptr;
        auto handle = [&](const zolm::updateserver::HttpRequest &request) {
            zolm::updateserver::HttpAnswer answer;
            std::string line = request.method + " " + request.target;
            if (request.method == "GET" && request.target == options.probePath) {
                answer.body.front = options.probeBody;
            } else if (request.method == "POST" && request.target == options.rpcPath) {
                answer.body = store.Respond(request.body);
                answer.contentType = "text/xml";
                line += " " + answer.body.call;
            } else {
                answer.status = 404;
                answer.body.front = "not found\n";
                line += " (not found)";
            }
            Say(line);
            return answer;
        };
        zolm::updateserver::HttpServer server(serverOptions, handle);
        int port = server.Port();

        if (!options.portFile.empty()) {
            std::string temporary = options.portFile + ".tmp";
            std::ofstream(temporary) << port << "\n";
            std::rename(temporary.c_str(), options.portFile.c_str());
        }
        std::string host =
            options.address.find(':') == std::string::npos ? options.address : "[" + options.address + "]";
        std::printf("zolm-update-server: %s://%s:%d%s offers version %s\n", tls ? "https" : "http", host.c_str(), port,
                    options.rpcPath.c_str(), store.Newest().c_str());
        std::fflush(stdout);
        server.Run();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zolm-update-server: %s\n", e.what());
        return 1;
    }
}
