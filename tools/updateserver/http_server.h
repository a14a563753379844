// The update server's HTTP(S) side on Boost.Beast: a pool of threads on one io_context, keep-alive,
// request limits, time-outs per connection, a Common Log Format request log, and a graceful stop on
// SIGTERM or SIGINT (no new connections, running answers finished, idle connections closed).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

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
};

// Called on a pool thread for each request, possibly on several threads at once. An exception is
// answered with status 500.
using HttpHandler = std::function<HttpAnswer(const HttpRequest &)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: a free one
    unsigned threads = 1;
    // A request must arrive whole within this time (for the next request on a kept connection, from
    // the end of the last answer); every part of an answer must be taken by the client within it.
    std::chrono::milliseconds timeout{30000};
    size_t headerLimit = 16 * 1024;
    size_t bodyLimit = 1024 * 1024;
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

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zolm::updateserver
