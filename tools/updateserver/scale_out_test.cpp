// Two zolm-update-server instances behind nginx with the shipped configuration (deploy/), on loopback:
// clients keep asking through nginx while one instance is killed, and no request is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "server_test_support.h"

using namespace zolm::starter;
using namespace zolm::updateserver::testing;

namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";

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

TEST(ScaleOut, NoRequestIsLostWhenAnInstanceDies) {
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    peers::TempDir versions;
    Write(versions.File("00000002.xml"), kPatch);
    Write(versions.File("full.xml"), BigPatch(256 * 1024));
    // Both instances share the one folder.
    auto first = std::make_unique<ServerProcess>(std::vector<std::string>{"--versions", versions.Path()});
    ServerProcess second({"--versions", versions.Path()});
    ASSERT_GT(first->Port(), 0) << first->Errors();
    ASSERT_GT(second.Port(), 0) << second.Errors();
    Nginx nginx({first->Port(), second.Port()});
    ASSERT_TRUE(nginx.Running()) << nginx.Errors();

    constexpr int kClients = 8, kCalls = 60;
    std::atomic<int> done{0}, cut{0};
    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int n = 0; n < kClients; ++n) {
        clients.emplace_back([&, n] {
            std::unique_ptr<RawClient> client;
            for (int i = 0; i < kCalls && failures[n].empty(); ++i, ++done) {
                // As starters do: a connection kept for a few calls, then a new one.
                if (!client || i % 5 == 0) client = std::make_unique<RawClient>(nginx.Port());
                if (!client->Connected()) {
                    failures[n] = "nginx refused the connection";
                    break;
                }
                std::string id = NewRequestId();
                const char *method = i % 3 == 2 ? "Versions.GetPatch" : "Versions.GetPatchInfo";
                auto reply = client->Exchange(Post(CallBody(method, id, i % 2 ? "00000002" : "00000000")));
                if (reply.status == 200 && !reply.complete) {
                    // Cut while it was being passed on: nginx cannot send a request again once the
                    // client has part of its answer. The starter asks again on its next start.
                    ++cut;
                    client.reset();
                    continue;
                }
                std::string read = AsStarterReadsIt(reply.body, method, id);
                if (reply.status != 200 || read.rfind("response @type=", 0) != 0 ||
                    read.find("@request-id=" + id) == std::string::npos)
                    failures[n] =
                        "call " + std::to_string(i) + ": " + std::to_string(reply.status) + " " + read.substr(0, 300);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    while (done < kClients * kCalls / 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first->Signal(SIGKILL);  // a crash: no goodbye to nginx's kept connections
    for (auto &client : clients) client.join();
    for (int n = 0; n < kClients; ++n) EXPECT_EQ(failures[n], "") << "client " << n;
    EXPECT_EQ(done, kClients * kCalls);
    EXPECT_LE(cut, kClients);  // at most those being answered at the crash
    // Both did their share before the crash.
    EXPECT_NE(first->Output().find("POST /RPC2"), std::string::npos);
    EXPECT_NE(second.Output().find("POST /RPC2"), std::string::npos);

    // The starter's own transport through nginx, after the crash.
    HttpsStart("INTERNET_OPEN_TYPE_DIRECT", "", "");
    XmlDocument answer = XmlRpcCall("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/RPC2", "Versions.GetPatch",
                                    kTemplate, 10000, {std::string("Zolm"), std::string("00000002")});
    HttpsStop();
    EXPECT_EQ(answer.SelectSingleNode("/response/patch/@version")->Text(), "00000003");
}

}  // namespace
