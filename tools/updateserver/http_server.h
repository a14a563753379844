// The update server's HTTP(S) side on Boost.Beast: a pool of threads on one io_context, keep-alive,
// request limits, time-outs per connection and a minimum send rate per answer, caps on connections
// (in total and per client address), a side lane for work that must not hold the network threads,
// counters in the Prometheus text format, a health answer, a Common Log Format request log, and a
// graceful stop on SIGTERM or SIGINT (no new connections, running answers finished, idle connections
// closed).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "version_store.h"

namespace zolm::updateserver {

struct HttpRequest {
    std::string method;  // as sent, "GET", "POST", ...
    std::string target;
    std::string body;
};

struct HttpAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    Answer body;
    // The request's kind for the counters: one of a few fixed names ("probe", an XML-RPC method, ...).
    std::string kind = "other";
    // Set: the answer is made by this on the side lane instead (work whose cost depends on what the
    // client sent); the rest of this answer is not used. Past the side lane's queue the client gets 503.
    std::function<HttpAnswer()> later;
    int retryAfter = 0;  // seconds, for a 503
};

// Called on a pool thread for each request, possibly on several threads at once; must be quick. An
// exception is answered with status 500.
using HttpHandler = std::function<HttpAnswer(const HttpRequest &)>;

// A request log field as it may go into a line of text: printable ASCII, quotes and backslashes
// escaped, every other byte as \xHH (no line feed can forge a log line).
std::string LogText(std::string_view text);

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free one
    unsigned threads = 1;
    // A request must arrive whole within this time (for the next request on a kept connection, from
    // the end of the last answer); every part of an answer must be taken by the client within it.
    std::chrono::milliseconds timeout{30000};
    // While an answer with a prepared file is sent, the client must take at least this many bytes a
    // second, measured over each time-out; a slower one is closed (0: no such floor).
    uint64_t minRate = 4096;
    size_t headerLimit = 16 * 1024;
    size_t bodyLimit = 8 * 1024;  // applied to the declared length before the body is read
    // Open connections, in total and from one client address; past them a connection is answered
    // 503 with Retry-After and closed.
    size_t maxConnections = 10000;
    size_t maxPerAddress = 256;
    int retryAfter = 5;        // seconds, in those 503 answers
    unsigned sideThreads = 1;  // the side lane's threads
    size_t sideQueue = 32;     // answers waiting for or on the side lane, beyond which 503
    std::string metricsPath;   // GET answers the counters here; empty: no counters answered
    std::string healthPath;    // GET answers the health here; empty: none
    // Lines added to the counters (the prepared state's figures), in the Prometheus text format.
    std::function<std::string()> moreMetrics;
    // Why this instance should get no requests now (an operator drains it), or empty: then the health
    // answer and every other request get 503 with Retry-After, so a balancer passes them on.
    std::function<std::string()> drained;
    // Health figures after "ok" (the prepared state's generation and age).
    std::function<std::string()> healthText;
    boost::asio::ssl::context *tls = nullptr;  // HTTPS when set
    std::FILE *log = stderr;                   // Common Log Format lines
};

class HttpServer {
public:
    // Listens at once; raises std::runtime_error when it cannot.
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();
    uint16_t Port() const;
    // Serves until SIGTERM or SIGINT (or Stop), then lets running answers finish and returns.
    void Run();
    // Stops as the signals do; callable from any thread.
    void Stop();
    // The counters in the Prometheus text format.
    std::string Metrics() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zolm::updateserver
