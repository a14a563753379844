// What the update server's tests share: the program started on a free port, a raw HTTP client for
// what the starter's client never does (hold a connection, read slowly, send malformed requests), the
// starter's own reading of an answer, and nginx with the shipped configuration in front of instances.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "answer_layout.h"
#include "platform/named_objects.h"
#include "starter/net/base64.h"
#include "starter/net/https.h"
#include "starter/net/xmlrpc_call.h"
#include "testing/net_peers.h"
#include "version_store.h"

extern char **environ;

namespace zolm::updateserver::testing {

using namespace zolm::starter;
namespace peers = zolm::https::testing;

inline const char kTemplate[] = "<product>{0}</product><version>{1}</version>";
inline const std::string kPatch = "<patch version=\"00000003\">\n  <remove name=\"old.txt\"/>\n</patch>\n";
inline const std::string kFull =
    "<patch version=\"00000003\">\n  <add name=\"a.txt\" hash-after=\"X\">QQ==</add>\n</patch>\n";

inline void Write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

inline std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server program on a free port, stopped with SIGTERM when the object goes.
class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> args) {
        portFile_ = dir_.File("port");
        // Prepared answers in the test's own folder: a server that is killed leaves nothing elsewhere.
        std::vector<std::string> argv = {ZOLM_UPDATE_SERVER, "--port-file", portFile_, "--cache-dir", dir_.Path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> pointers;
        for (auto &a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.File("out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, dir_.File("err").c_str(), O_WRONLY | O_CREAT, 0600);
        if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // Listening once the port file is there, or ended.
        while (pid_ > 0 && access(portFile_.c_str(), F_OK) != 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                pid_ = -1;
                break;
            }
            usleep(10000);
        }
    }
    ~ServerProcess() { Terminate(); }
    // SIGTERM, then the exit status once it ended.
    int Terminate() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        return Wait();
    }
    // The exit status once it ended.
    int Wait() {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return exit_;
    }
    void Signal(int signal) const { kill(pid_, signal); }
    int Port() const {
        std::ifstream in(portFile_);
        int port = 0;
        in >> port;
        return port;
    }
    int Exit() const { return exit_; }
    std::string Errors() const { return ReadText(dir_.File("err")); }
    std::string Output() const { return ReadText(dir_.File("out")); }

private:
    peers::TempDir dir_;
    std::string portFile_;
    pid_t pid_ = -1;
    int exit_ = -1;
};

// A blocking HTTP/1.1 client on a plain socket, for what the starter's client never does: hold a
// connection, read slowly, send malformed requests.
class RawClient {
public:
    // receiveBuffer: a small one makes the server wait for the client soon.
    explicit RawClient(int port, int receiveBuffer = 0) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    bool Connected() const { return connected_; }
    int Fd() const { return fd_.Get(); }
    void Send(const std::string &data) {
        for (size_t sent = 0; sent < data.size();) {
            ssize_t n = send(fd_.Get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }
    // Up to size bytes, waiting at most timeoutMs; empty at the end of the stream or on time-out.
    std::string Receive(size_t size, int timeoutMs = 10000) {
        pollfd p{fd_.Get(), POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) return "";
        std::string data(size, '\0');
        ssize_t n = recv(fd_.Get(), data.data(), size, 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }
    // Waits for the answer's first bytes (kept for Read).
    bool Began(int timeoutMs = 10000) {
        std::string more = Receive(1000, timeoutMs);
        pending_ += more;
        return !more.empty();
    }
    // True when the server closed the connection within timeoutMs.
    bool ClosedWithin(int timeoutMs) {
        for (;;) {
            pollfd p{fd_.Get(), POLLIN, 0};
            if (poll(&p, 1, timeoutMs) != 1) return false;
            char buffer[4096];
            if (recv(fd_.Get(), buffer, sizeof buffer, 0) <= 0) return true;
        }
    }
    // One whole answer: status, headers and the Content-Length bytes of body (pauseMs between reads).
    struct Reply {
        int status = 0;
        std::string headers, body;
        bool complete = false;  // the whole Content-Length arrived
    };
    Reply Read(int pauseMs = 0, size_t piece = 65536) {
        Reply reply;
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            std::string more = Receive(piece);
            if (more.empty()) return reply;
            pending_ += more;
        }
        size_t end = pending_.find("\r\n\r\n");
        reply.headers = pending_.substr(0, end + 2);
        reply.status = std::atoi(reply.headers.c_str() + 9);
        size_t at = reply.headers.find("Content-Length: ");
        size_t length = at == std::string::npos ? 0 : std::stoul(reply.headers.substr(at + 16));
        reply.body = pending_.substr(end + 4);
        while (reply.body.size() < length) {
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            std::string more = Receive(std::min(piece, length - reply.body.size()));
            if (more.empty()) break;
            reply.body += more;
        }
        pending_ = reply.body.substr(std::min(length, reply.body.size()));
        reply.complete = reply.body.size() >= length;
        reply.body.resize(std::min(length, reply.body.size()));
        return reply;
    }
    Reply Exchange(const std::string &request) {
        Send(request);
        return Read();
    }

private:
    zolm::platform::UniqueFd fd_;
    bool connected_ = false;
    std::string pending_;
};

inline std::string Post(const std::string &body, const std::string &more = "") {
    return "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n" + more +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The starter's request for a method, with the request id given (escaped: the starter sends only GUIDs).
inline std::string CallBody(const char *method, const std::string &id, const std::string &version) {
    std::string content = FillContentTemplate(kTemplate, {std::string("Zolm"), version});
    return Envelope(method, Base64Encode(RequestDocument(method, XmlEscape(id), content)));
}

// What the starter's client makes of an answer body, as "name@attributes[text]" of every element.
inline std::string AsStarterReadsIt(const std::string &body, const char *method, const std::string &id) {
    try {
        XmlDocument doc = ReadXmlRpcAnswer(
            200, "Content-Type: text/xml", body, [] {}, method, id);
        std::string text;
        for (const XmlNode &node : doc.SelectNodes("//*")) {
            text += node.LocalName();
            for (const XmlNode &attribute : node.SelectNodes("@*"))
                text += " @" + attribute.LocalName() + "=" + attribute.Text();
            if (node.SelectNodes("*").empty()) text += "[" + node.Text() + "]";
            text += ";";
        }
        return text;
    } catch (const std::exception &e) {
        return std::string("error: ") + e.what();
    }
}

// An answer's body in one piece: its front and its prepared file.
inline std::string WholeBody(const Answer &answer) {
    std::string rest(answer.fileSize, '\0');
    if (answer.file.Valid() && pread(answer.file.Get(), rest.data(), rest.size(), 0) != ssize_t(rest.size()))
        return "(the prepared file is short)";
    return answer.front + rest;
}

// AsStarterReadsIt's text with the answer number (the id attribute, a counter) as "N".
inline std::string WithoutAnswerNumber(std::string text) {
    size_t at = text.find(" @id=");
    if (at != std::string::npos) text.replace(at, text.find_first_of(" ;", at + 1) - at, " @id=N");
    return text;
}

// A patch element of about size bytes.
inline std::string BigPatch(size_t size) {
    return "<patch version=\"00000003\"><add name=\"big.bin\" hash-after=\"X\">" + std::string(size / 4 * 4, 'Q') +
           "</add></patch>";
}

inline constexpr char kNginx[] = "/usr/sbin/nginx";

// nginx unprivileged in the foreground, with the shipped site configuration pointed at the instances.
class Nginx {
public:
    Nginx(const std::vector<int> &instances) {
        port_ = peers::FreePort();
        std::string site = ReadText(ZOLM_DEPLOY_DIR "/zolm-update.conf");
        std::string servers;
        for (int instance : instances)
            servers += "    server 127.0.0.1:" + std::to_string(instance) + " max_fails=1 fail_timeout=5s;\n";
        site = std::regex_replace(site, std::regex("    server 127\\.0\\.0\\.1:808[0-9][^\n]*\n"), "");
        site = std::regex_replace(site, std::regex("upstream zolm_update \\{\n"), "upstream zolm_update {\n" + servers);
        site = std::regex_replace(site, std::regex("listen 80;"), "listen 127.0.0.1:" + std::to_string(port_) + ";");
        Write(dir_.File("zolm-update.conf"), site);
        const std::string d = dir_.Path();
        Write(dir_.File("nginx.conf"), "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                                           "/nginx.pid;\nerror_log " + d +
                                           "/error.log info;\n"
                                           "events { worker_connections 512; }\n"
                                           "http {\n  access_log " +
                                           d +
                                           "/access.log;\n"
                                           "  client_body_temp_path " +
                                           d + "/body;\n  proxy_temp_path " + d + "/proxy;\n  fastcgi_temp_path " + d +
                                           "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
                                           "/scgi;\n  include " + d + "/zolm-update.conf;\n}\n");
        std::vector<std::string> argv = {kNginx, "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"};
        std::vector<char *> pointers;
        for (auto &a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        if (posix_spawn(&pid_, kNginx, nullptr, nullptr, pointers.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0; ++i) {  // listening within 5 s
            RawClient probe(port_);
            if (probe.Connected()) return;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
            usleep(10000);
        }
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    std::string Errors() const { return ReadText(dir_.File("error.log")); }

private:
    peers::TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zolm::updateserver::testing
