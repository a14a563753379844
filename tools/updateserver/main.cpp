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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "http_server.h"
#include "version_store.h"
#include "zolm_version.h"

namespace {

// Printed whole on --help or -h with exit status 0, but only when reached: the arguments are read
// in order, so a bad argument before it ends the run with the usage error first.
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
    "  --min-rate BYTES    while a patch is sent, a client must take at least BYTES a second,\n"
    "                      measured over each time-out, else it is closed (default 4096; 0: none)\n"
    "  --body-limit BYTES  the largest request body, refused with 413 before it is read\n"
    "                      (default 8192; the starter's calls take a few hundred bytes)\n"
    "  --max-connections N open connections at most (default 10000), and ...\n"
    "  --max-per-address N ... from one client address (default 256); past them 503 and Retry-After\n"
    "  --metrics-path PATH answer GET PATH with the counters in the Prometheus text format (off)\n"
    "  --health-path PATH  answer GET PATH with the health: 200 \"ok ...\", or 503 when draining or\n"
    "                      stopping (off)\n"
    "  --drain-file FILE   while FILE exists, the health is 503 and every request gets 503 with\n"
    "                      Retry-After, so that a balancer sends the clients to the other instances\n"
    "  --log FILE          append the request log (Common Log Format) to FILE, \"-\": standard error\n"
    "  --cache-dir FOLDER  where the private folder of prepared answers goes (default: $TMPDIR or /tmp)\n"
    "  --help              this text\n"
    "  --version           the program's version (as the only argument)\n"
    "Exit status: 0 stopped, 1 failure, 2 usage error.\n";

// Every option but the port is kept as raw text and parsed after the loop, so an empty string
// means "not given" and the default, here or in HttpServerOptions, stays; a repeated option keeps
// its last value.
struct Options {
    std::string versions, portFile, cert, key, product, announceSize, threads, timeout, log, cacheDir;
    std::string minRate, bodyLimit, maxConnections, maxPerAddress, metricsPath, healthPath, drainFile;
    std::string probePath = "/probe", probeBody = "OK", rpcPath = "/RPC2", address = "127.0.0.1";
    int port = 0;
};

// Returns 2, the usage error's exit status, so that main can return the call's value directly.
int Usage(const std::string &why) {
    std::fprintf(stderr, "zolm-update-server: %s\nTry 'zolm-update-server --help'.\n", why.c_str());
    return 2;
}

// A decimal number within [low, high], or nothing.
std::optional<uint64_t> Number(const std::string &text, uint64_t low, uint64_t high) {
    // Only plain digits pass, so "+5", "-1" and " 5" are refused even though std::stoull would
    // take them; at most 19 digits keeps the value below 10^19, under 2^64, so std::stoull cannot
    // overflow. "0042" gives 42; a 20-digit text is refused even if its value would fit.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t value = std::stoull(text);
    // Both bounds are inclusive: Number("1024", 1, 1024) gives 1024, and Number("0", 1, 1024)
    // gives nothing.
    if (value < low || value > high) return std::nullopt;
    return value;
}

// One line per request on standard output, for whoever watches the server.
void Say(const std::string &line) {
    // One mutex, made once and thread-safely as a function-local static, is shared by every pool
    // thread that calls Say, so lines from concurrent requests never interleave.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // The line and its line feed go out in one fputs; the flush makes each line appear at once
    // even when standard output is a pipe and fully buffered.
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

// Reads and checks the arguments, builds the patch store, the TLS context and the log file, then
// the server; Run blocks until a stop. Exit status is 0 after a stop, 1 for an exception and 2 for
// a usage error.
int main(int argc, char **argv) {
    // A non-negative code means the version was asked for and answered; it becomes the exit
    // status.
    if (int code = ZolmVersionAnswer(argc, argv, "zolm-update-server"); code >= 0) return code;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // Maps each option that takes a text value to its field; all others, --port included, give
        // nullptr. The next argument is always taken as the value, even if it starts with "--".
        std::string *value = a == "--versions"          ? &options.versions
                             : a == "--port-file"       ? &options.portFile
                             : a == "--cert"            ? &options.cert
                             : a == "--key"             ? &options.key
                             : a == "--product"         ? &options.product
                             : a == "--probe-path"      ? &options.probePath
                             : a == "--probe-body"      ? &options.probeBody
                             : a == "--rpc-path"        ? &options.rpcPath
                             : a == "--announce-size"   ? &options.announceSize
                             : a == "--address"         ? &options.address
                             : a == "--threads"         ? &options.threads
                             : a == "--timeout"         ? &options.timeout
                             : a == "--log"             ? &options.log
                             : a == "--cache-dir"       ? &options.cacheDir
                             : a == "--min-rate"        ? &options.minRate
                             : a == "--body-limit"      ? &options.bodyLimit
                             : a == "--max-connections" ? &options.maxConnections
                             : a == "--max-per-address" ? &options.maxPerAddress
                             : a == "--metrics-path"    ? &options.metricsPath
                             : a == "--health-path"     ? &options.healthPath
                             : a == "--drain-file"      ? &options.drainFile
                                                        : nullptr;
        // --port is parsed here with strtol: trailing characters or a value outside 0..65535 give
        // a usage error; 0 lets the server choose a free port.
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
    // The only required option; everything else has a default.
    if (options.versions.empty()) return Usage("--versions is required");
    std::optional<uint64_t> announced;
    // The assignment inside the condition stores the parsed size; with no --announce-size,
    // announced stays empty and the store announces each patch's real size. The cap at half of
    // UINT64_MAX bounds the number given to the store.
    if (!options.announceSize.empty() && !(announced = Number(options.announceSize, 0, UINT64_MAX / 2)))
        return Usage("invalid size: " + options.announceSize);
    // Either both are given, for HTTPS, or neither, for HTTP.
    if (options.cert.empty() != options.key.empty()) return Usage("--cert and --key go together");
    boost::system::error_code badAddress;
    // The error_code overload reports instead of throwing; only the check matters here, and the
    // text itself goes on to the server, so host names are refused.
    boost::asio::ip::make_address(options.address, badAddress);
    if (badAddress) return Usage("not an IP address: " + options.address);
    // hardware_concurrency may return 0 when the count is unknown; std::max makes that one thread.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (!options.threads.empty()) {
        auto n = Number(options.threads, 1, 1024);
        if (!n) return Usage("invalid number of threads: " + options.threads);
        threads = static_cast<unsigned>(*n);
    }
    // Seconds from 1 to 86400 (a day), turned into milliseconds for the server further down.
    unsigned timeout = 30;
    if (!options.timeout.empty()) {
        auto n = Number(options.timeout, 1, 86400);
        if (!n) return Usage("invalid time-out: " + options.timeout);
        timeout = static_cast<unsigned>(*n);
    }
    zolm::updateserver::HttpServerOptions serverOptions;
    // Each entry holds a reference to the option text, its inclusive bounds, the error message and
    // a setter that writes straight into serverOptions, so a missing option leaves the
    // HttpServerOptions default. Example: --body-limit 100 is below 512 and ends with "invalid
    // body limit: 100" and status 2.
    const struct {
        const std::string &text;
        uint64_t low, high;
        const char *what;
        std::function<void(uint64_t)> set;
    } numbers[] = {
        {options.minRate, 0, 1ull << 30, "invalid rate", [&](uint64_t n) { serverOptions.minRate = n; }},
        {options.bodyLimit, 512, 64ull << 20, "invalid body limit",
         [&](uint64_t n) { serverOptions.bodyLimit = static_cast<size_t>(n); }},
        {options.maxConnections, 1, 1000000, "invalid number of connections",
         [&](uint64_t n) { serverOptions.maxConnections = static_cast<size_t>(n); }},
        {options.maxPerAddress, 1, 1000000, "invalid number of connections",
         [&](uint64_t n) { serverOptions.maxPerAddress = static_cast<size_t>(n); }},
    };
    for (const auto &number : numbers) {
        if (number.text.empty()) continue;
        auto n = Number(number.text, number.low, number.high);
        if (!n) return Usage(std::string(number.what) + ": " + number.text);
        number.set(*n);
    }
    // An empty path switches that answer off; a non-empty one must begin with "/", else usage
    // error.
    for (const std::string *path : {&options.metricsPath, &options.healthPath})
        if (!path->empty() && path->front() != '/') return Usage("not a path: " + *path);
    // TMPDIR is used only when set and non-empty; otherwise /tmp.
    if (options.cacheDir.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        options.cacheDir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    }

    // Any exception from here on, such as a store that cannot be prepared or a server that cannot
    // listen, prints one line on standard error and exits with status 1.
    try {
        // Ignoring SIGPIPE makes a write to a connection the client has closed fail with an error
        // instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        // Each connection takes a descriptor, and one more while it sends a patch: allow as many as
        // the system lets this process have.
        rlimit files{};
        // Raises the soft descriptor limit to the hard one only when it is lower; a failing
        // setrlimit leaves the old limit and is not treated as an error.
        if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
        }
        // Declared before the server, so it is destroyed after it: the handler and the health and
        // counter lambdas hold it by reference for as long as the server may call them.
        zolm::updateserver::VersionStore store(options.versions, options.cacheDir, options.product, announced);

        std::unique_ptr<boost::asio::ssl::context> tls;
        if (!options.cert.empty()) {
            // The context is owned here and only a raw pointer reaches the server, so it must
            // outlive the server, as it does by being declared first.
            tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            SSL_CTX *native = tls->native_handle();
            // TLS 1.2 at least; on 1.2 only forward-secret key exchange with authenticated encryption.
            // TLS 1.3's suites are all of that kind and stay as OpenSSL offers them.
            if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
                SSL_CTX_set_cipher_list(native, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1)
                throw std::runtime_error("cannot set the TLS protocols and ciphers");
            // The server's cipher order wins, renegotiation and TLS compression are off; the
            // returned option mask is not checked.
            SSL_CTX_set_options(native,
                                SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
            // Loads the chain, then the key, then checks that the key belongs to the certificate;
            // any of the three failing throws and ends with status 1.
            if (SSL_CTX_use_certificate_chain_file(native, options.cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(native, options.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(native) != 1)
                throw std::runtime_error("cannot load the certificate " + options.cert + " and key " + options.key);
        }
        // Closed by fclose when the scope ends, after the server that writes to it. Mode "a"
        // appends; "e" is the glibc flag that sets close-on-exec on the descriptor.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(nullptr, std::fclose);
        if (!options.log.empty() && options.log != "-") {
            logFile.reset(std::fopen(options.log.c_str(), "ae"));
            if (!logFile) throw std::runtime_error("cannot open " + options.log + ": " + std::strerror(errno));
        }

        serverOptions.address = options.address;
        serverOptions.port = static_cast<uint16_t>(options.port);
        serverOptions.threads = threads;
        serverOptions.timeout = std::chrono::seconds(timeout);
        serverOptions.tls = tls.get();
        // Three cases: the opened file, standard error for "-", or nullptr when --log was not
        // given.
        serverOptions.log = logFile ? logFile.get() : options.log == "-" ? stderr : nullptr;
        serverOptions.metricsPath = options.metricsPath;
        serverOptions.healthPath = options.healthPath;
        if (!options.drainFile.empty())
            serverOptions.drained = [file = options.drainFile]() -> std::string {
                return access(file.c_str(), F_OK) == 0 ? file + " exists" : "";
            };
        // Seconds, as a fraction, from the prepared state's time to now, both on the system clock.
        auto age = [&store] {
            return std::chrono::duration<double>(std::chrono::system_clock::now() - store.PreparedAt()).count();
        };
        // snprintf cuts off any text past 159 characters; LogText then escapes any unusual bytes
        // in the version name so the health answer stays one printable line.
        serverOptions.healthText = [&store, age] {
            char text[160];
            std::snprintf(text, sizeof text, "version %s generation %llu age %.0f s%s", store.Newest().c_str(),
                          static_cast<unsigned long long>(store.Generation()), age(),
                          store.Stale() ? " (the folder's new state could not be prepared)" : "");
            return zolm::updateserver::LogText(text);
        };
        // Three gauges: the generation, the age in seconds and a stale flag of 1 or 0, with their
        // HELP and TYPE lines, appended to the server's own counters.
        serverOptions.moreMetrics = [&store, age] {
            char text[600];
            std::snprintf(text, sizeof text,
                          "# HELP zolm_update_prepared_generation The prepared state's generation (1 at the start).\n"
                          "# TYPE zolm_update_prepared_generation gauge\nzolm_update_prepared_generation %llu\n"
                          "# HELP zolm_update_prepared_age_seconds Seconds since the prepared state was made.\n"
                          "# TYPE zolm_update_prepared_age_seconds gauge\nzolm_update_prepared_age_seconds %.3f\n"
                          "# HELP zolm_update_prepared_stale 1 while the folder's new state cannot be prepared.\n"
                          "# TYPE zolm_update_prepared_stale gauge\nzolm_update_prepared_stale %d\n",
                          static_cast<unsigned long long>(store.Generation()), age(), store.Stale() ? 1 : 0);
            return std::string(text);
        };
        // Every answer is made on the network threads but for calls in another layout than the
        // starter's, which go to the parser on the side lane.
        auto rpcAnswer = [](zolm::updateserver::Answer body, const std::string &line) {
            zolm::updateserver::HttpAnswer answer;
            answer.body = std::move(body);
            answer.contentType = "text/xml";
            answer.kind = answer.body.method.empty() ? "(malformed)" : answer.body.method;
            if (answer.body.fault) answer.kind += " fault";
            Say(line + " " + zolm::updateserver::LogText(answer.body.call));
            return answer;
        };
        // Runs on the pool threads, several at once. options, store and rpcAnswer are captured by
        // reference; all live in this scope longer than the server.
        auto handle = [&](const zolm::updateserver::HttpRequest &request) {
            zolm::updateserver::HttpAnswer answer;
            std::string line = zolm::updateserver::LogText(request.method + " " + request.target);
            // Method and target must match exactly, so "/probe?x" or "HEAD /probe" falls through
            // to 404.
            if (request.method == "GET" && request.target == options.probePath) {
                answer.body.front = options.probeBody;
                answer.kind = "probe";
            } else if (request.method == "POST" && request.target == options.rpcPath) {
                // When the store can answer at once, the answer is built on the network thread.
                // Otherwise only later is set, so the server runs store.Respond on the side lane,
                // or answers 503 past its queue.
                if (auto quick = store.RespondQuickly(request.body)) return rpcAnswer(std::move(*quick), line);
                // The body is copied into the closure because the request is only a reference
                // valid for this call, while the closure runs later on another thread.
                answer.later = [&store, &rpcAnswer, body = request.body, line] {
                    return rpcAnswer(store.Respond(body), line);
                };
                return answer;
            } else {
                // Any other method or path gets 404 and is printed with the "(not found)" mark.
                answer.status = 404;
                answer.body.front = "not found\n";
                line += " (not found)";
            }
            Say(line);
            return answer;
        };
        // The options are copied into the server, which starts listening here and throws if it
        // cannot.
        zolm::updateserver::HttpServer server(serverOptions, handle);
        // The port actually bound, also when 0 asked for a free one.
        int port = server.Port();

        // Written to a ".tmp" file and then renamed over the target, so a reader on the same file
        // system sees either no file or the whole number, never half of it.
        if (!options.portFile.empty()) {
            std::string temporary = options.portFile + ".tmp";
            std::ofstream(temporary) << port << "\n";
            std::rename(temporary.c_str(), options.portFile.c_str());
        }
        // An IPv6 address contains ':' and is put in brackets for the URL, e.g. "::1" becomes
        // "[::1]".
        std::string host =
            options.address.find(':') == std::string::npos ? options.address : "[" + options.address + "]";
        // The start-up line is flushed at once so that a watcher reading a pipe sees it before the
        // first request is served.
        std::printf("zolm-update-server: %s://%s:%d%s offers version %s\n", tls ? "https" : "http", host.c_str(), port,
                    options.rpcPath.c_str(), store.Newest().c_str());
        std::fflush(stdout);
        // Blocks until SIGTERM, SIGINT or Stop; on return the destructors run in reverse order:
        // server, log file, TLS context, store.
        server.Run();
        return 0;
    } catch (const std::exception &e) {
        // Status 1 marks a failure after the arguments were accepted, as opposed to 2 for a usage
        // error.
        std::fprintf(stderr, "zolm-update-server: %s\n", e.what());
        return 1;
    }
}
