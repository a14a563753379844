// Connections on Boost.Beast: Beast parses requests (with its header and body limits) and keeps each
// connection's deadline; answers are written as a header and the answer's front in one write, then
// the prepared file in pieces, so a large answer costs one piece of memory per connection.
#include "http_server.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zolm::updateserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kPiece = 64 * 1024;       // file bytes per write on TLS connections
constexpr size_t kTurn = 4 * 1024 * 1024;  // file bytes sent before the other connections' turn

const char *Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Error";
    }
}

// The HTTP date of this second, made once a second per thread.
const std::string &HttpDate() {
    thread_local std::time_t made = 0;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != made) {
        char buffer[64];
        std::tm gmt{};
        gmtime_r(&now, &gmt);
        std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
        text = buffer;
        made = now;
    }
    return text;
}

std::string ClfTime() {
    char buffer[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(buffer, sizeof buffer, "%d/%b/%Y:%H:%M:%S %z", &local);
    return buffer;
}

// A request line safe for the log: printable ASCII, quotes and backslashes escaped.
std::string LogText(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Closes the connection when it waits for a request that has not begun; else it ends after its answer.
    virtual void StopIfIdle() = 0;
};

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
    HttpServerOptions options;
    HttpHandler handler;
    net::io_context ioc;
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::signal_set signals{ioc, SIGTERM, SIGINT};
    net::steady_timer acceptPause{acceptor.get_executor()};
    std::atomic<bool> stopping{false};
    std::mutex sessionsMutex;
    std::unordered_map<SessionBase *, std::weak_ptr<SessionBase>> sessions;
    std::mutex logMutex;

    void Accept();
    void StopNow();
    void Log(const std::string &remote, const std::string &requestLine, int status, uint64_t bytes) {
        if (options.log == nullptr) return;
        std::string line = remote + " - - [" + ClfTime() + "] \"" + LogText(requestLine) + "\" " +
                           std::to_string(status) + " " + (bytes == 0 ? std::string("-") : std::to_string(bytes)) +
                           "\n";
        std::lock_guard lock(logMutex);
        std::fputs(line.c_str(), options.log);
        std::fflush(options.log);
    }
    void Add(SessionBase *session, std::weak_ptr<SessionBase> weak) {
        std::lock_guard lock(sessionsMutex);
        sessions.emplace(session, std::move(weak));
    }
    void Remove(SessionBase *session) {
        std::lock_guard lock(sessionsMutex);
        sessions.erase(session);
    }
};

namespace {

template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

    Session(std::shared_ptr<HttpServer::State> server, tcp::socket socket)
        : server_(std::move(server)), stream_(MakeStream(std::move(socket))), waitLimit_(stream_.get_executor()) {
        boost::system::error_code ignored;
        auto endpoint = beast::get_lowest_layer(stream_).socket().remote_endpoint(ignored);
        remote_ = ignored ? "-" : endpoint.address().to_string();
    }
    ~Session() override { server_->Remove(this); }

    void Start() {
        server_->Add(this, this->weak_from_this());
        net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->Begin(); });
    }

    void StopIfIdle() override {
        net::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->waiting_ && self->buffer_.size() == 0 && !(self->parser_ && self->parser_->got_some()))
                beast::get_lowest_layer(self->stream_).cancel();
        });
    }

private:
    Stream MakeStream(tcp::socket socket) {
        if constexpr (kTls) {
            return Stream(std::move(socket), *server_->options.tls);
        } else {
            return Stream(std::move(socket));
        }
    }
    void Expire() { beast::get_lowest_layer(stream_).expires_after(server_->options.timeout); }

    void Begin() {
        if constexpr (kTls) {
            Expire();
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](beast::error_code ec) {
                                        if (ec) return self->Close(false);
                                        self->ReadRequest();
                                    });
        } else {
            ReadRequest();
        }
    }

    void ReadRequest() {
        if (server_->stopping) return Close(true);
        parser_.emplace();
        parser_->header_limit(static_cast<uint32_t>(server_->options.headerLimit));
        parser_->body_limit(server_->options.bodyLimit);
        waiting_ = true;
        Expire();
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    void OnHeader(beast::error_code ec) {
        waiting_ = false;
        if (ec) return OnReadError(ec);
        auto &request = parser_->get();
        if (beast::iequals(request[http::field::expect], "100-continue")) {
            // Clients that wait for a go-ahead before sending the body.
            auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
            net::async_write(stream_, net::buffer(*text),
                             [self = this->shared_from_this(), text](beast::error_code ec, size_t) {
                                 if (ec) return self->Close(false);
                                 self->ReadBody();
                             });
            return;
        }
        ReadBody();
    }

    void ReadBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
    }

    void OnReadError(beast::error_code ec) {
        if (ec == http::error::header_limit) return Refuse(431, "the request's header is too large\n");
        if (ec == http::error::body_limit) return Refuse(413, "the request's body is too large\n");
        if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return Refuse(400, "malformed request\n");
        Close(false);  // closed, timed out, reset, or cut short: nobody to answer
    }

    // "METHOD TARGET HTTP/x.y" of the request read, for the log.
    std::string RequestLine() const {
        const auto &request = parser_->get();
        return std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
               std::to_string(request.version() / 10) + "." + std::to_string(request.version() % 10);
    }

    // An answer to a request that cannot be served; the connection closes after it.
    void Refuse(int status, const std::string &text) {
        HttpAnswer answer;
        answer.status = status;
        answer.body.front = text;
        keepAlive_ = false;
        requestLine_ = parser_ && parser_->is_header_done() ? RequestLine() : "-";
        Send(std::move(answer));
    }

    void OnRequest(beast::error_code ec) {
        if (ec) return OnReadError(ec);
        auto &request = parser_->get();
        keepAlive_ = request.keep_alive() && !server_->stopping;
        requestLine_ = RequestLine();
        version_ = request.version();
        HttpRequest plain{std::string(request.method_string()), std::string(request.target()),
                          std::move(request.body())};
        HttpAnswer answer;
        try {
            answer = server_->handler(plain);
        } catch (const std::exception &e) {
            answer = HttpAnswer{};
            answer.status = 500;
            answer.body.front = std::string("internal error: ") + e.what() + "\n";
            std::fprintf(stderr, "zolm-update-server: %s\n", e.what());
        }
        Send(std::move(answer));
    }

    void Send(HttpAnswer answer) {
        if (server_->stopping) keepAlive_ = false;
        status_ = answer.status;
        answer_ = std::move(answer.body);
        head_ = "HTTP/1.1 " + std::to_string(status_) + " " + Reason(status_) +
                "\r\nServer: zolm-update-server\r\nDate: " + HttpDate() + "\r\nContent-Type: " + answer.contentType +
                "\r\nContent-Length: " + std::to_string(answer_.Size()) + "\r\n";
        if (!keepAlive_) {
            head_ += "Connection: close\r\n";
        } else if (version_ < 11) {
            head_ += "Connection: keep-alive\r\n";
        }
        head_ += "\r\n";
        sent_ = 0;
        Expire();
        std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(answer_.front)};
        net::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->sent_ += n;
            if (ec) return self->Finished(false);
            self->SendFile(0);
        });
    }

    // The prepared file from offset on: by sendfile on plain connections (no copy through the
    // program), in pieces read and written on TLS ones.
    void SendFile(uint64_t offset) {
        if (offset >= answer_.fileSize) return Finished(true);
        if constexpr (!kTls) return SendFileDirect(offset);
        if (!piece_) piece_ = std::make_unique<char[]>(kPiece);
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, answer_.fileSize - offset));
        ssize_t n;
        do {
            n = ::pread(answer_.file.Get(), piece_.get(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return FileFailed();
        Expire();
        net::async_write(stream_, net::buffer(piece_.get(), static_cast<size_t>(n)),
                         [self = this->shared_from_this(), offset](beast::error_code ec, size_t n) {
                             self->sent_ += n;
                             if (ec) return self->Finished(false);
                             self->SendFile(offset + n);
                         });
    }

    void SendFileDirect(uint64_t offset) {
        auto &socket = beast::get_lowest_layer(stream_).socket();
        boost::system::error_code ec;
        socket.native_non_blocking(true, ec);
        for (uint64_t turn = 0; offset < answer_.fileSize;) {
            off_t at = static_cast<off_t>(offset);
            size_t want = static_cast<size_t>(std::min<uint64_t>(kTurn, answer_.fileSize - offset));
            ssize_t n = ::sendfile(socket.native_handle(), answer_.file.Get(), &at, want);
            if (n > 0) {
                offset += static_cast<uint64_t>(n);
                sent_ += static_cast<uint64_t>(n);
                if ((turn += static_cast<uint64_t>(n)) >= kTurn) {
                    // A fast client does not keep this thread from the other connections.
                    net::post(stream_.get_executor(),
                              [self = this->shared_from_this(), offset] { self->SendFile(offset); });
                    return;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The client's side is full: wait until it takes more, at most the time-out.
                waitLimit_.expires_after(server_->options.timeout);
                waitLimit_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
                    boost::system::error_code ignored;
                    if (!ec) beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
                });
                socket.async_wait(tcp::socket::wait_write,
                                  [self = this->shared_from_this(), offset](beast::error_code ec) {
                                      self->waitLimit_.cancel();
                                      if (ec) return self->Finished(false);
                                      self->SendFile(offset);
                                  });
                return;
            } else if (n == 0) {
                return FileFailed();
            } else {
                return Finished(false);  // the client went
            }
        }
        Finished(true);
    }

    void FileFailed() {
        std::fprintf(stderr, "zolm-update-server: cannot read a prepared answer\n");
        Finished(false);
    }

    void Finished(bool complete) {
        server_->Log(remote_, requestLine_, status_, sent_ > head_.size() ? sent_ - head_.size() : 0);
        answer_ = Answer{};  // the prepared state may go now
        piece_.reset();
        if (complete && keepAlive_) return ReadRequest();
        Close(complete);
    }

    // polite: after a whole answer; the client's unread bytes are taken for a moment first, as closing
    // with them unread would reset the connection and could lose the answer on the client's side.
    void Close(bool polite) {
        auto &socket = beast::get_lowest_layer(stream_).socket();
        boost::system::error_code ignored;
        if (!polite) {
            socket.close(ignored);
            return;
        }
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        if constexpr (kTls) {
            stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            });
        } else {
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            Drain();
        }
    }

    void Drain() {
        buffer_.clear();
        beast::get_lowest_layer(stream_).async_read_some(
            buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t) {
                if (!ec) return self->Drain();
                boost::system::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().close(ignored);
            });
    }

    std::shared_ptr<HttpServer::State> server_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool waiting_ = false;  // reading the next request's header
    bool keepAlive_ = false;
    unsigned version_ = 11;
    std::string remote_, requestLine_, head_;
    int status_ = 0;
    Answer answer_;
    uint64_t sent_ = 0;
    std::unique_ptr<char[]> piece_;
    net::steady_timer waitLimit_;  // for sendfile's waits, which the stream's own deadline does not cover
};

}  // namespace

void HttpServer::State::Accept() {
    acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (!self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: wait a moment, the running connections go on.
            self->acceptPause.expires_after(std::chrono::milliseconds(50));
            self->acceptPause.async_wait([self](beast::error_code) {
                if (self->acceptor.is_open()) self->Accept();
            });
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        if (self->options.tls != nullptr) {
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(self, std::move(socket))->Start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(self, std::move(socket))->Start();
        }
        self->Accept();
    });
}

void HttpServer::State::StopNow() {
    net::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
        if (self->stopping.exchange(true)) return;
        boost::system::error_code ignored;
        self->acceptor.close(ignored);
        self->acceptPause.cancel();
        // A second signal ends the program at once, with the default action.
        self->signals.clear(ignored);
        self->signals.cancel(ignored);
        std::vector<std::shared_ptr<SessionBase>> live;
        {
            std::lock_guard lock(self->sessionsMutex);
            for (auto &[pointer, weak] : self->sessions)
                if (auto session = weak.lock()) live.push_back(std::move(session));
        }
        for (auto &session : live) session->StopIfIdle();
    });
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    boost::system::error_code ec;
    auto address = net::ip::make_address(state_->options.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + state_->options.address);
    tcp::endpoint endpoint(address, state_->options.port);
    auto &acceptor = state_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("cannot listen on " + state_->options.address + ": " + ec.message());
}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Port() const {
    boost::system::error_code ignored;
    return state_->acceptor.local_endpoint(ignored).port();
}

void HttpServer::Stop() { state_->StopNow(); }

void HttpServer::Run() {
    state_->signals.async_wait([state = state_](beast::error_code ec, int) {
        if (!ec) state->StopNow();
    });
    state_->Accept();
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < std::max(1u, state_->options.threads); ++i)
        pool.emplace_back([this] { state_->ioc.run(); });
    state_->ioc.run();
    for (auto &thread : pool) thread.join();
}

}  // namespace zolm::updateserver
