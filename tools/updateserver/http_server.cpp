// Connections on Boost.Beast: Beast parses requests (with its header and body limits) and keeps each
// connection's deadline; answers are written as a header and the answer's front in one write, then
// the prepared file in pieces, so a large answer costs one piece of memory per connection. Every
// connection is counted against the caps when it is accepted, and every answer against the send rate.
#include "http_server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>
#include <map>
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
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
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

// The upper bounds of the latency histogram's buckets, in seconds (then +Inf).
constexpr double kLatencyBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                      0.25,   0.5,   1,      2.5,   5,    10,    30,   60};
constexpr size_t kBuckets = std::size(kLatencyBuckets) + 1;
// Bytes a closing connection's client may still send before it is reset (the rest of a refused body).
constexpr uint64_t kDrainLimit = 256 * 1024;
// Connections being answered 503 for the caps at once; beyond them a connection is closed unanswered.
constexpr size_t kMaxRefusing = 256;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class SessionBase {
public:
    virtual ~SessionBase() = default;
    // Closes the connection when it waits for a request that has not begun; else it ends after its answer.
    virtual void StopIfIdle() = 0;
};

std::string MetricsText(HttpServer::State &state);

}  // namespace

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

// What the counters answer; atomics, and a map of request kinds under its own lock.
struct Counters {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, uint64_t> requests;  // by kind and status
    std::atomic<uint64_t> bytesSent{0}, inFlight{0}, open{0}, accepted{0}, sideWaiting{0};
    std::atomic<uint64_t> refusedTotal{0}, refusedPerAddress{0}, refusedSide{0}, closedSlow{0};
    std::array<std::atomic<uint64_t>, kBuckets> latency{};
    std::atomic<uint64_t> latencyMicros{0};
    void Answered(const std::string &kind, int status, uint64_t bytes, std::chrono::steady_clock::duration took) {
        {
            std::lock_guard lock(mutex);
            ++requests[{kind, status}];
        }
        bytesSent += bytes;
        double seconds = Seconds(took);
        size_t bucket = 0;
        while (bucket < std::size(kLatencyBuckets) && seconds > kLatencyBuckets[bucket]) ++bucket;
        ++latency[bucket];
        latencyMicros += static_cast<uint64_t>(seconds * 1e6);
    }
};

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
    std::unordered_map<std::string, size_t> perAddress;  // open connections by client address, under sessionsMutex
    std::atomic<size_t> refusing{0};
    std::unique_ptr<net::thread_pool> side;
    Counters counters;
    std::mutex logMutex;
    // The drain state, looked at no more than every quarter second.
    std::mutex drainMutex;
    std::string drainReason;
    std::chrono::steady_clock::time_point drainChecked{};

    std::string Drained() {
        if (!options.drained) return "";
        std::lock_guard lock(drainMutex);
        auto now = std::chrono::steady_clock::now();
        if (now - drainChecked >= std::chrono::milliseconds(250)) {
            drainReason = options.drained();
            drainChecked = now;
        }
        return drainReason;
    }
    // Counts a new connection from the address; false past a cap (counted as refused).
    bool Admit(const std::string &address) {
        std::lock_guard lock(sessionsMutex);
        if (counters.open >= options.maxConnections) {
            ++counters.refusedTotal;
            return false;
        }
        size_t &from = perAddress[address];
        if (from >= options.maxPerAddress) {
            ++counters.refusedPerAddress;
            return false;
        }
        ++from;
        ++counters.open;
        ++counters.accepted;
        return true;
    }
    void Release(const std::string &address) {
        std::lock_guard lock(sessionsMutex);
        auto it = perAddress.find(address);
        if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
        --counters.open;
    }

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

    // admitted: counted against the caps (released when the session goes); else the connection
    // only gets a 503 for them.
    Session(std::shared_ptr<HttpServer::State> server, tcp::socket socket, std::string remote, bool admitted)
        : server_(std::move(server)),
          stream_(MakeStream(std::move(socket))),
          remote_(std::move(remote)),
          waitLimit_(stream_.get_executor()),
          rateCheck_(stream_.get_executor()),
          admitted_(admitted) {}
    ~Session() override {
        server_->Remove(this);
        if (admitted_) {
            server_->Release(remote_);
        } else {
            --server_->refusing;
        }
    }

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
                                        self->FirstRequest();
                                    });
        } else {
            FirstRequest();
        }
    }

    void FirstRequest() {
        if (admitted_) return ReadRequest();
        // Past a cap: the answer goes before any request is read, and the connection closes.
        received_ = std::chrono::steady_clock::now();
        kind_ = "refused";
        Refuse(503, "too many connections; try again later\n", server_->options.retryAfter);
    }

    void ReadRequest() {
        if (server_->stopping) return Close(true);
        if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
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
        received_ = std::chrono::steady_clock::now();
        kind_ = "other";
        if (ec) return OnReadError(ec);
        auto &request = parser_->get();
        // Only "chunked" is understood: a body in any other coding cannot be told from the next request.
        if (request.count(http::field::transfer_encoding) > 1 ||
            (request.count(http::field::transfer_encoding) == 1 &&
             !beast::iequals(Trimmed(request[http::field::transfer_encoding]), "chunked")))
            return Refuse(501, "transfer coding not implemented\n");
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

    static beast::string_view Trimmed(beast::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    }

    void ReadBody() {
        // Beast reads into what the buffer holds free, at least 512 bytes: room for a larger body
        // saves hundreds of reads (given back before the next request).
        if (auto length = parser_->content_length(); length && *length > 2048)
            buffer_.reserve(buffer_.size() + static_cast<size_t>(std::min<uint64_t>(*length, 64 * 1024)));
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
    void Refuse(int status, const std::string &text, int retryAfter = 0) {
        HttpAnswer answer;
        answer.status = status;
        answer.body.front = text;
        answer.retryAfter = retryAfter;
        keepAlive_ = false;
        requestLine_ = parser_ && parser_->is_header_done() ? RequestLine() : "-";
        Send(std::move(answer));
    }

    // The answers the server gives itself: counters, health, and 503 while drained.
    std::optional<HttpAnswer> OwnAnswer(const HttpRequest &request) {
        const auto &options = server_->options;
        std::optional<HttpAnswer> answer;
        if (request.method == "GET" && !options.metricsPath.empty() && request.target == options.metricsPath) {
            answer.emplace();
            answer->kind = "metrics";
            answer->contentType = "text/plain; version=0.0.4";
            answer->body.front = MetricsText(*server_);
            return answer;
        }
        std::string drained = server_->Drained();
        if (request.method == "GET" && !options.healthPath.empty() && request.target == options.healthPath) {
            answer.emplace();
            answer->kind = "health";
            if (!drained.empty() || server_->stopping) {
                answer->status = 503;
                answer->body.front = server_->stopping ? "stopping\n" : "draining: " + drained + "\n";
            } else {
                answer->body.front = "ok" + (options.healthText ? " " + options.healthText() : "") + "\n";
            }
            return answer;
        }
        if (!drained.empty()) {
            answer.emplace();
            answer->kind = "drained";
            answer->status = 503;
            answer->retryAfter = options.retryAfter;
            answer->body.front = "draining: " + drained + "\n";
            keepAlive_ = false;
        }
        return answer;
    }

    // An answer is under way from here until Finished.
    void Started() {
        if (inFlight_) return;
        inFlight_ = true;
        ++server_->counters.inFlight;
    }

    void OnRequest(beast::error_code ec) {
        if (ec) return OnReadError(ec);
        Started();
        auto &request = parser_->get();
        keepAlive_ = request.keep_alive() && !server_->stopping;
        requestLine_ = RequestLine();
        version_ = request.version();
        HttpRequest plain{std::string(request.method_string()), std::string(request.target()),
                          std::move(request.body())};
        if (auto own = OwnAnswer(plain)) {
            kind_ = own->kind;
            return Send(std::move(*own));
        }
        HttpAnswer answer;
        try {
            answer = server_->handler(plain);
        } catch (const std::exception &e) {
            answer = Failed(e);
        }
        kind_ = answer.kind;
        if (answer.later) return SendLater(std::move(answer.later));
        Send(std::move(answer));
    }

    static HttpAnswer Failed(const std::exception &e) {
        HttpAnswer answer;
        answer.status = 500;
        answer.body.front = std::string("internal error: ") + e.what() + "\n";
        std::fprintf(stderr, "zolm-update-server: %s\n", LogText(e.what()).c_str());
        return answer;
    }

    // The answer made on the side lane, then sent from this connection's strand. The side lane's
    // queue is bounded: past it the client is told to come back.
    void SendLater(std::function<HttpAnswer()> make) {
        auto &counters = server_->counters;
        if (++counters.sideWaiting > server_->options.sideQueue) {
            --counters.sideWaiting;
            ++counters.refusedSide;
            return Refuse(503, "busy; try again later\n", server_->options.retryAfter);
        }
        net::post(*server_->side, [self = this->shared_from_this(), make = std::move(make),
                                   work = net::make_work_guard(stream_.get_executor())]() mutable {
            HttpAnswer answer;
            try {
                answer = make();
            } catch (const std::exception &e) {
                answer = Failed(e);
            }
            --self->server_->counters.sideWaiting;
            auto executor = self->stream_.get_executor();
            net::post(executor, [self, answer = std::move(answer), work = std::move(work)]() mutable {
                self->kind_ = answer.kind;
                self->Send(std::move(answer));
            });
        });
    }

    void Send(HttpAnswer answer) {
        if (server_->stopping) keepAlive_ = false;
        status_ = answer.status;
        answer_ = std::move(answer.body);
        head_ = "HTTP/1.1 " + std::to_string(status_) + " " + Reason(status_) +
                "\r\nServer: zolm-update-server\r\nDate: " + HttpDate() + "\r\nContent-Type: " + answer.contentType +
                "\r\nContent-Length: " + std::to_string(answer_.Size()) + "\r\n";
        if (answer.retryAfter > 0) head_ += "Retry-After: " + std::to_string(answer.retryAfter) + "\r\n";
        if (!keepAlive_) {
            head_ += "Connection: close\r\n";
        } else if (version_ < 11) {
            head_ += "Connection: keep-alive\r\n";
        }
        head_ += "\r\n";
        sent_ = 0;
        Started();
        // Only answers with a prepared file are long enough to need the rate watched; the rest go
        // in one write under the time-out.
        if (answer_.fileSize > 0) WatchRate(0);
        Expire();
        std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(answer_.front)};
        net::async_write(stream_, buffers, [self = this->shared_from_this()](beast::error_code ec, size_t n) {
            self->sent_ += n;
            if (ec) return self->Finished(false);
            self->SendFile(0);
        });
    }

    // The bytes of this answer the client has taken: those written, less those the kernel still
    // holds for it (its send buffer grows to megabytes for a client that reads a little now and then).
    uint64_t Taken() {
        int queued = 0;
        if (::ioctl(beast::get_lowest_layer(stream_).socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0)
            queued = 0;
        return sent_ > static_cast<uint64_t>(queued) ? sent_ - static_cast<uint64_t>(queued) : 0;
    }

    // Every time-out while an answer is sent, the client must have taken minRate bytes a second of
    // it; a slower one is closed, which frees the prepared state its answer holds.
    void WatchRate(uint64_t mark) {
        const auto &options = server_->options;
        if (options.minRate == 0) return;
        rateCheck_.expires_after(options.timeout);
        rateCheck_.async_wait([self = this->shared_from_this(), mark](beast::error_code ec) {
            if (ec || !self->inFlight_) return;
            const auto &options = self->server_->options;
            double want = static_cast<double>(options.minRate) * Seconds(options.timeout);
            uint64_t taken = self->Taken();
            if (static_cast<double>(taken - std::min(taken, mark)) < want) {
                ++self->server_->counters.closedSlow;
                boost::system::error_code ignored;
                beast::get_lowest_layer(self->stream_).socket().cancel(ignored);
                self->waitLimit_.cancel();
                return;
            }
            self->WatchRate(taken);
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
        uint64_t body = sent_ > head_.size() ? sent_ - head_.size() : 0;
        server_->Log(remote_, requestLine_, status_, body);
        server_->counters.Answered(kind_, status_, sent_, std::chrono::steady_clock::now() - received_);
        --server_->counters.inFlight;
        inFlight_ = false;
        rateCheck_.cancel();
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
            // A reset: nothing of an unfinished answer stays queued in the kernel for a client that
            // does not take it.
            socket.set_option(net::socket_base::linger(true, 0), ignored);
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

    // Takes what the client still sends, up to kDrainLimit: a client that goes on sending a body
    // refused for its size gets a reset instead of costing a read per 4 KiB of it.
    void Drain() {
        buffer_.clear();
        beast::get_lowest_layer(stream_).async_read_some(
            buffer_.prepare(4096), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                self->drained_ += n;
                if (!ec && self->drained_ <= kDrainLimit) return self->Drain();
                auto &socket = beast::get_lowest_layer(self->stream_).socket();
                boost::system::error_code ignored;
                if (!ec) socket.set_option(net::socket_base::linger(true, 0), ignored);
                socket.close(ignored);
            });
    }

    std::shared_ptr<HttpServer::State> server_;
    Stream stream_;
    uint64_t drained_ = 0;  // bytes taken after the last answer
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::string remote_;    // the client's address
    bool waiting_ = false;  // reading the next request's header
    bool keepAlive_ = false;
    unsigned version_ = 11;
    std::string requestLine_, head_;
    int status_ = 0;
    Answer answer_;
    uint64_t sent_ = 0;
    std::unique_ptr<char[]> piece_;
    net::steady_timer waitLimit_;  // for sendfile's waits, which the stream's own deadline does not cover
    net::steady_timer rateCheck_;  // the minimum send rate's checks
    bool inFlight_ = false;        // an answer is being sent
    std::string kind_ = "other";   // the request's kind, for the counters
    std::chrono::steady_clock::time_point received_{};
    const bool admitted_;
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
        auto endpoint = socket.remote_endpoint(ec);
        std::string remote = ec ? "-" : endpoint.address().to_string();
        bool admitted = self->Admit(remote);
        // Past the caps the client is told to come back, within a bound of its own; beyond that the
        // connection is closed at once.
        if (!admitted && ++self->refusing > kMaxRefusing) {
            --self->refusing;
            socket.close(ec);
        } else if (self->options.tls != nullptr) {
            std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(self, std::move(socket), remote, admitted)
                ->Start();
        } else {
            std::make_shared<Session<beast::tcp_stream>>(self, std::move(socket), remote, admitted)->Start();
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

namespace {

std::string MetricsText(HttpServer::State &state) {
    auto &c = state.counters;
    std::string out;
    auto line = [&](const std::string &name, const std::string &labels, double value) {
        char number[64];
        std::snprintf(number, sizeof number, "%.17g", value);
        out += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
    };
    auto head = [&](const char *name, const char *type, const char *help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    head("zolm_update_requests_total", "counter", "Answers sent, by request kind and HTTP status.");
    {
        std::lock_guard lock(c.mutex);
        for (const auto &[key, count] : c.requests)
            line("zolm_update_requests_total",
                 "kind=\"" + LogText(key.first) + "\",status=\"" + std::to_string(key.second) + "\"",
                 static_cast<double>(count));
    }
    head("zolm_update_sent_bytes_total", "counter", "Bytes written to clients, headers included.");
    line("zolm_update_sent_bytes_total", "", static_cast<double>(c.bytesSent.load()));
    head("zolm_update_answers_in_flight", "gauge", "Answers being made or sent.");
    line("zolm_update_answers_in_flight", "", static_cast<double>(c.inFlight.load()));
    head("zolm_update_side_lane_waiting", "gauge", "Requests waiting for or on the side lane.");
    line("zolm_update_side_lane_waiting", "", static_cast<double>(c.sideWaiting.load()));
    head("zolm_update_connections_open", "gauge", "Connections open and counted against the caps.");
    line("zolm_update_connections_open", "", static_cast<double>(c.open.load()));
    head("zolm_update_connections_accepted_total", "counter", "Connections accepted within the caps.");
    line("zolm_update_connections_accepted_total", "", static_cast<double>(c.accepted.load()));
    head("zolm_update_connections_refused_total", "counter", "Connections and requests refused with 503, by cap.");
    line("zolm_update_connections_refused_total", "cap=\"total\"", static_cast<double>(c.refusedTotal.load()));
    line("zolm_update_connections_refused_total", "cap=\"per_address\"",
         static_cast<double>(c.refusedPerAddress.load()));
    line("zolm_update_connections_refused_total", "cap=\"side_lane\"", static_cast<double>(c.refusedSide.load()));
    head("zolm_update_slow_clients_closed_total", "counter", "Connections closed below the minimum send rate.");
    line("zolm_update_slow_clients_closed_total", "", static_cast<double>(c.closedSlow.load()));
    head("zolm_update_request_duration_seconds", "histogram", "From the whole request to the whole answer sent.");
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        cumulative += c.latency[i].load();
        char bound[32];
        if (i < std::size(kLatencyBuckets)) {
            std::snprintf(bound, sizeof bound, "%g", kLatencyBuckets[i]);
        } else {
            std::snprintf(bound, sizeof bound, "+Inf");
        }
        line("zolm_update_request_duration_seconds_bucket", std::string("le=\"") + bound + "\"",
             static_cast<double>(cumulative));
    }
    line("zolm_update_request_duration_seconds_sum", "", static_cast<double>(c.latencyMicros.load()) / 1e6);
    line("zolm_update_request_duration_seconds_count", "", static_cast<double>(cumulative));
    if (state.options.moreMetrics) out += state.options.moreMetrics();
    return out;
}

}  // namespace

std::string HttpServer::Metrics() const { return MetricsText(*state_); }

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    state_->handler = std::move(handler);
    state_->side = std::make_unique<net::thread_pool>(std::max(1u, state_->options.sideThreads));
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
    state_->side->join();
}

}  // namespace zolm::updateserver
