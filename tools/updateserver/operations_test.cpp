// What an operator sees of zolm-update-server: the counters in the Prometheus text format, the health
// answer, and an instance drained through its health that nginx stops sending clients to.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "server_test_support.h"

using namespace zolm::starter;
using namespace zolm::updateserver::testing;

namespace {

// The value of one sample ("name{labels}") in a counters answer; -1 when it is missing.
double Sample(const std::string &metrics, const std::string &sample) {
    size_t at = metrics.find("\n" + sample + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + sample.size() + 2));
}

class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Write(versions_.File("00000002.xml"), kPatch);
        Write(versions_.File("full.xml"), kFull);
    }
    std::vector<std::string> Args() {
        return {"--versions",    versions_.Path(), "--metrics-path", "/metrics",
                "--health-path", "/health",        "--drain-file",   drain_.File("drain")};
    }
    static std::string Get(int port, const std::string &path, int *status = nullptr) {
        RawClient client(port);
        auto reply = client.Exchange("GET " + path + " HTTP/1.1\r\n\r\n");
        if (status != nullptr) *status = reply.status;
        return reply.body;
    }
    peers::TempDir versions_, drain_;
};

TEST_F(OperationsTest, CountersMoveWithTheLoad) {
    ServerProcess server(Args());
    ASSERT_GT(server.Port(), 0) << server.Errors();
    const std::string info = "zolm_update_requests_total{kind=\"Versions.GetPatchInfo\",status=\"200\"}";
    const std::string patch = "zolm_update_requests_total{kind=\"Versions.GetPatch\",status=\"200\"}";
    // The counters asked on one kept connection, counted once among the accepted ones.
    RawClient watcher(server.Port());
    auto metrics = [&] { return watcher.Exchange("GET /metrics HTTP/1.1\r\n\r\n").body; };
    // An answer is counted once its last byte is written, which its client may see a moment before:
    // the counters once the sample has the value (or after two seconds).
    auto once = [&](const std::string &sample, double value) {
        std::string text = metrics();
        for (int i = 0; i < 100 && Sample(text, sample) != value; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            text = metrics();
        }
        return text;
    };
    const std::string before = metrics();
    EXPECT_EQ(Sample(before, info), -1) << before;
    EXPECT_EQ(Sample(before, "zolm_update_prepared_generation"), 1);
    EXPECT_GE(Sample(before, "zolm_update_prepared_age_seconds"), 0);
    EXPECT_EQ(Sample(before, "zolm_update_answers_in_flight"), 1);  // this answer
    // Ten clients on kept connections, twenty calls each, while a patch is held half-read.
    RawClient held(server.Port(), 4096);
    Write(versions_.File("00000001.xml"), BigPatch(4 << 20));
    once("zolm_update_prepared_generation", 2);  // the new folder is prepared
    held.Send(Post(CallBody("Versions.GetPatch", "H", "00000001")));
    ASSERT_TRUE(held.Began());
    std::vector<std::thread> clients;
    for (int n = 0; n < 10; ++n) {
        clients.emplace_back([&] {
            RawClient client(server.Port());
            for (int i = 0; i < 20; ++i) {
                const char *method = i % 2 ? "Versions.GetPatch" : "Versions.GetPatchInfo";
                client.Exchange(Post(CallBody(method, "C", "00000002")));
            }
        });
    }
    for (auto &client : clients) client.join();
    const std::string during = once(patch, 100);
    EXPECT_EQ(Sample(during, info), 100) << during;
    EXPECT_EQ(Sample(during, patch), 100) << during;
    EXPECT_EQ(Sample(during, "zolm_update_answers_in_flight"), 2);  // the held patch and this answer
    EXPECT_GE(Sample(during, "zolm_update_connections_open"), 2);
    EXPECT_EQ(Sample(during, "zolm_update_connections_accepted_total"), 12);
    EXPECT_EQ(Sample(during, "zolm_update_prepared_generation"), 2);
    EXPECT_GE(Sample(during, "zolm_update_request_duration_seconds_count"), 201);
    EXPECT_EQ(Sample(during, "zolm_update_request_duration_seconds_bucket{le=\"+Inf\"}"),
              Sample(during, "zolm_update_request_duration_seconds_count"));
    EXPECT_GT(Sample(during, "zolm_update_sent_bytes_total"), Sample(before, "zolm_update_sent_bytes_total") + 50000);
    // A malformed call and an unknown path are counted apart.
    RawClient client(server.Port());
    client.Exchange(Post("<x/>"));
    client.Exchange("GET /none HTTP/1.1\r\n\r\n");
    const std::string after = once("zolm_update_requests_total{kind=\"other\",status=\"404\"}", 1);
    EXPECT_EQ(Sample(after, "zolm_update_requests_total{kind=\"(malformed) fault\",status=\"200\"}"), 1) << after;
    EXPECT_EQ(Sample(after, "zolm_update_requests_total{kind=\"other\",status=\"404\"}"), 1) << after;
}

TEST_F(OperationsTest, HealthFollowsTheDrainFile) {
    ServerProcess server(Args());
    ASSERT_GT(server.Port(), 0) << server.Errors();
    int status = 0;
    EXPECT_EQ(Get(server.Port(), "/health", &status).substr(0, 40), "ok version 00000003 generation 1 age 0 s");
    EXPECT_EQ(status, 200);
    Write(drain_.File("drain"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Get(server.Port(), "/health", &status), "draining: " + drain_.File("drain") + " exists\n");
    EXPECT_EQ(status, 503);
    RawClient client(server.Port());
    auto refused = client.Exchange("GET /probe HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.headers.find("\r\nRetry-After: 5\r\n"), std::string::npos) << refused.headers;
    // The counters are still answered, for whoever watches the drain.
    Get(server.Port(), "/metrics", &status);
    EXPECT_EQ(status, 200);
    std::filesystem::remove(drain_.File("drain"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Get(server.Port(), "/probe", &status), "OK");
    EXPECT_EQ(status, 200);
}

TEST_F(OperationsTest, NginxPassesTheClientsOfADrainedInstanceOn) {
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh installs it)";
    ServerProcess drained(Args());
    peers::TempDir otherDrain;
    ServerProcess serving(
        {"--versions", versions_.Path(), "--health-path", "/health", "--drain-file", otherDrain.File("drain")});
    ASSERT_GT(drained.Port(), 0) << drained.Errors();
    ASSERT_GT(serving.Port(), 0) << serving.Errors();
    Write(drain_.File("drain"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Nginx nginx({drained.Port(), serving.Port()});
    ASSERT_TRUE(nginx.Running()) << nginx.Errors();
    for (int i = 0; i < 20; ++i) {
        RawClient client(nginx.Port());
        std::string id = "N" + std::to_string(i);
        auto reply = client.Exchange(Post(CallBody("Versions.GetPatchInfo", id, "00000002")));
        EXPECT_EQ(reply.status, 200) << i;
        EXPECT_NE(AsStarterReadsIt(reply.body, "Versions.GetPatchInfo", id).find("@request-id=" + id),
                  std::string::npos);
    }
    // Every call was answered by the instance in service; the drained one answered none.
    auto calls = [](const std::string &output) {
        size_t n = 0;
        for (size_t at = output.find("Versions.GetPatchInfo("); at != std::string::npos;
             at = output.find("Versions.GetPatchInfo(", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(calls(serving.Output()), 20u);
    EXPECT_EQ(calls(drained.Output()), 0u);
    // The balancer's own look at the health goes through the site too, for the instances' checkers.
    int status = 0;
    RawClient client(nginx.Port());
    status = client.Exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").status;
    EXPECT_EQ(status, 404);  // not for the public
}

}  // namespace
