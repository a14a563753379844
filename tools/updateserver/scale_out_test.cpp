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
