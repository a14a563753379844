// The connectivity probe against a real HTTPS server with a test CA and a real authenticating proxy,
// with a scripted user in place of the dialogs and the splash; the clock arithmetic and the proxy text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <deque>
#include <map>
#include <stdexcept>

#include "starter/net/https.h"
#include "starter/probe/connectivity_probe.h"
#include "starter/stages.h"
#include "starter/support/diagnostic_log.h"
#include "starter/tests/test_support.h"
#include "testing/net_peers.h"

using namespace zolm::starter;
namespace peers = zolm::https::testing;
using ::testing::ElementsAre;
using ::testing::StartsWith;

namespace {

// The instant in this Date header is kServerTime; the scripted clock returns kServerTime plus a
// chosen shift, so the tests rely on the clock check measuring exactly that shift.
const char kServerDate[] = "Sun, 06 Nov 1994 08:49:37 GMT";
const std::chrono::system_clock::time_point kServerTime = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) +
                                                          std::chrono::hours(8) + std::chrono::minutes(49) +
                                                          std::chrono::seconds(37);
// Same text as the probe's cancelled-password error, compared in full after the "error: " prefix
// of the journal.
const char kError407[] = "HTTP прокси-сервер запрещает доступ в Интернет (код возврата 407)";

// Answers from queues and writes every call into one journal.
struct ScriptedUser : ProbeUser {
    std::vector<std::string> journal;
    std::deque<ErrorChoice> choices;
    std::deque<std::optional<Credentials>> passwords;
    std::deque<bool> confirmations;
    std::function<void()> onError;  // runs inside the error dialog (a settings change, say)

    // Only the error dialog and the question raise; the journal entry is written first, so a
    // failing dialog still shows up in the expected sequence.
    bool dialogsFail = false;  // the error dialog and the question raise (no display left, say)

    void HideSplash() override { journal.push_back("hide"); }
    void ShowSplash() override { journal.push_back("show"); }
    void DismissSplash() override { journal.push_back("dismiss"); }
    ErrorChoice InternetError(const std::string &message) override {
        journal.push_back("error: " + message);
        if (dialogsFail) throw std::runtime_error("dialog failed");
        // Runs before the choice is returned, so settings changed here are what the next attempt
        // reads after Retry.
        if (onError) onError();
        return Next(choices, ErrorChoice::Abort);
    }
    std::optional<Credentials> ProxyPassword() override {
        journal.push_back("password");
        return Next(passwords, std::optional<Credentials>());
    }
    bool AskConfirmation(const std::string &question) override {
        journal.push_back("ask: " + question);
        if (dialogsFail) throw std::runtime_error("dialog failed");
        return Next(confirmations, false);
    }
    template <typename T>
    static T Next(std::deque<T> &queue, T otherwise) {
        if (queue.empty()) return otherwise;
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
};

// An empty date leaves out the Date header, which turns the clock check off for that answer.
std::string ProbeAnswer(const std::string &body, const std::string &date = kServerDate) {
    return peers::Response(200, date.empty() ? "" : "Date: " + date + "\r\n", body);
}

class ProbeTest : public ::testing::Test {
protected:
    // One test PKI serves every test of the suite and the derived proxy suite; servers and the
    // environment are built per test from it.
    static void SetUpTestSuite() { pki_ = new peers::TestPki; }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }
    void SetUp() override {
        env_.emplace(*pki_);
        // A "probe.timedelta" of 600 allows the clocks to differ by up to ten minutes. Keys
        // missing from the map read as empty, e.g. "proxy.host" in direct mode.
        settings_ = {{"application.title", "Зольм"},
                     {"proxy.type", "INTERNET_OPEN_TYPE_DIRECT"},
                     {"probe.url", Url(server_, "/probe.txt?check=1")},
                     {"probe.content", "probe-ok"},
                     {"probe.timedelta", "600"}};
    }
    void Env(const char *name, const char *value) { env_->Set(name, value); }
    std::string Url(peers::TestServer &server, const std::string &path, bool secure = true) {
        return std::string(secure ? "https" : "http") + "://localhost:" + std::to_string(server.Port()) + path;
    }
    // clockAhead is positive when the local clock runs ahead of the server, negative when it runs
    // behind.
    bool Probe(std::chrono::system_clock::duration clockAhead = {}) {
        auto read = [this](std::string_view key) {
            auto found = settings_.find(std::string(key));
            return found == settings_.end() ? std::string() : found->second;
        };
        return ProbeConnection(state_, user_, read, [clockAhead] { return kServerTime + clockAhead; });
    }

    static peers::TestPki *pki_;
    std::optional<peers::TestEnvironment> env_;
    std::string answer_ = ProbeAnswer("probe-ok");
    // The handler reads answer_ at request time, so a test may change answer_ after construction
    // and before each probe.
    peers::TestServer server_{pki_, [this](const peers::ReceivedRequest &) { return answer_; }};
    std::map<std::string, std::string> settings_;
    ScriptedUser user_;
    StartupState state_;
};

peers::TestPki *ProbeTest::pki_ = nullptr;

TEST_F(ProbeTest, ReachableServerPassesWithoutAnyDialog) {
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(state_.InternetAvailable);
    EXPECT_EQ(state_.ProxyServer, "INTERNET_OPEN_TYPE_DIRECT");
    EXPECT_EQ(state_.ProxyUsername, "");
    EXPECT_EQ(state_.ProxyPassword, "");
    // No dialog and no splash call at all on success: the splash is only touched when something
    // has to be shown.
    EXPECT_TRUE(user_.journal.empty());
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_THAT(server_.Requests()[0].head, StartsWith("GET /probe.txt?check=1 HTTP/1.1\r\n"));
}

TEST_F(ProbeTest, FailedAttemptShowsTheErrorAndAbortEndsTheRun) {
    // A free port with nothing listening, for the connection failure case.
    uint16_t closed = peers::FreePort();
    struct Case {
        const char *name;
        std::string answer;
        std::string url;  // empty: the server's
        std::string error;
    };
    const Case cases[] = {
        {"status 500", peers::Response(500, "", "probe-ok"), "", "проверочный HTTP запрос вернул код возврата 500"},
        {"redirect", peers::Response(302, "Location: /x\r\n", ""), "",
         "проверочный HTTP запрос вернул код возврата 302"},
        {"trailing line break", ProbeAnswer("probe-ok\r\n"), "", "проверочный HTTP запрос вернул неожиданный ответ"},
        {"other case", ProbeAnswer("PROBE-OK"), "", "проверочный HTTP запрос вернул неожиданный ответ"},
        {"empty body", ProbeAnswer(""), "", "проверочный HTTP запрос вернул неожиданный ответ"},
        {"empty url", ProbeAnswer("probe-ok"), "-", "Invalid URL scheme: ://"},
        {"ftp url", ProbeAnswer("probe-ok"), "ftp://localhost/x", "Invalid URL scheme: ftp://"},
        {"nobody listening", ProbeAnswer("probe-ok"), "http://127.0.0.1:" + std::to_string(closed) + "/",
         "Failed to connect to 127.0.0.1 port " + std::to_string(closed)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer_ = c.answer;
        // "-" stands for an empty "probe.url", since an empty field in the table means the
        // server's own URL.
        if (!c.url.empty()) settings_["probe.url"] = c.url == "-" ? "" : c.url;
        user_ = ScriptedUser();
        state_ = StartupState();
        EXPECT_FALSE(Probe());
        // With no choice scripted the error dialog answers Abort: the splash is hidden, the error
        // is shown, then the splash is dismissed.
        ASSERT_EQ(user_.journal.size(), 3u);
        EXPECT_EQ(user_.journal[0], "hide");
        EXPECT_THAT(user_.journal[1], StartsWith("error: " + c.error));
        EXPECT_EQ(user_.journal[2], "dismiss");
        EXPECT_FALSE(state_.InternetAvailable);
        EXPECT_EQ(state_.ProxyServer, "");
        // Restores the server's URL so the next case starts from the fixture's settings.
        settings_["probe.url"] = Url(server_, "/probe.txt?check=1");
    }
}

// No error leaves the probe: a dialog that fails ends the run as Abort does.
TEST_F(ProbeTest, AFailingDialogEndsTheRunWithoutRaising) {
    user_.dialogsFail = true;
    answer_ = peers::Response(500, "", "");
    // The error dialog raises, ProbeConnection catches it, dismisses the splash and returns false
    // instead of propagating.
    EXPECT_FALSE(Probe());
    EXPECT_THAT(user_.journal,
                ElementsAre("hide", "error: проверочный HTTP запрос вернул код возврата 500", "dismiss"));
    // The failing clock question goes to the error dialog as the attempt's error, which fails too.
    user_ = ScriptedUser();
    user_.dialogsFail = true;
    answer_ = ProbeAnswer("probe-ok");
    // Five hours over a 600 s limit asks the clock question first, with no hide before it. Its
    // exception is caught inside the attempt and becomes the attempt's error, so the error dialog
    // follows and raises in turn.
    EXPECT_FALSE(Probe(std::chrono::hours(5)));
    EXPECT_THAT(user_.journal, ElementsAre(StartsWith("ask: "), "hide", "error: dialog failed", "dismiss"));
    EXPECT_FALSE(state_.InternetAvailable);
}

TEST_F(ProbeTest, RetryReadsTheSettingsAfresh) {
    // The first attempt gets the right body but compares it with the wrong expected text.
    settings_["probe.content"] = "something else";
    // The settings dialog, reached from the error dialog, corrects the settings before Retry.
    user_.onError = [this] {
        settings_["probe.content"] = "probe-ok";
        settings_["proxy.type"] = "INTERNET_OPEN_TYPE_PRECONFIG";
    };
    user_.choices = {ProbeUser::ErrorChoice::Retry};
    EXPECT_TRUE(Probe());
    EXPECT_THAT(user_.journal, ElementsAre("hide", "error: проверочный HTTP запрос вернул неожиданный ответ", "show"));
    EXPECT_EQ(state_.ProxyServer, "INTERNET_OPEN_TYPE_PRECONFIG");
    // Two requests: the failed attempt and the retry; the retry's proxy text proves "proxy.type"
    // was read again.
    EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ProbeTest, IgnoreAsksWhetherToGoOnWithoutInternet) {
    const std::string question =
        "ask: Приложение \"Зольм\" не будет нормально работать без доступа в Интернет. Вы все равно хотите "
        "продолжить его запуск ?";
    // Ignore returns the answer to the question as the probe's result, yet never marks the
    // Internet as available, and the splash comes back either way.
    for (bool yes : {true, false}) {
        SCOPED_TRACE(yes);
        answer_ = peers::Response(503, "", "");
        user_ = ScriptedUser();
        user_.choices = {ProbeUser::ErrorChoice::Ignore};
        user_.confirmations = {yes};
        state_ = StartupState();
        EXPECT_EQ(Probe(), yes);
        EXPECT_THAT(user_.journal,
                    ElementsAre("hide", "error: проверочный HTTP запрос вернул код возврата 503", question, "show"));
        EXPECT_FALSE(state_.InternetAvailable);
        EXPECT_EQ(state_.ProxyServer, "");
    }
}

// Each case runs with Yes and No; where the question is asked the result follows the answer,
// otherwise the probe passes silently.
TEST_F(ProbeTest, ClockCheck) {
    using namespace std::chrono;
    const std::string title = "Зольм";
    auto question = [&](int h, int m) {
        return "ask: Часы на Вашем компьютере расходятся с часами на сервере на " + std::to_string(h) + " ч " +
               std::to_string(m) + " мин. Для нормального функционирования приложения \"" + title +
               "\" требуется правильно установить время на Вашем компьютере. Вы все равно хотите продолжить "
               "запуск приложения ?";
    };
    struct Case {
        const char *name;
        std::string timedelta;
        system_clock::duration ahead;
        std::string date;
        std::string asked;  // empty: no question
    };
    // Worked numbers: 600001 ms is 600.001 s, over 600, giving 10.0000167 minutes, rounded to 0 h
    // 10 min. 2 h 59 min 40 s gives 59.67 minutes, rounded to 60 and carried to 3 h 0 min. Being
    // behind counts by absolute value, so minus 25 h 3 min asks with 25 h 3 min.
    const Case cases[] = {
        {"within the limit", "600", seconds(599), kServerDate, ""},
        {"exactly the limit", "600", seconds(600), kServerDate, ""},
        {"exactly the limit, clock behind", "600", -seconds(600), kServerDate, ""},
        {"just over", "600", milliseconds(600001), kServerDate, question(0, 10)},
        {"2 h 59 min 40 s", "600", hours(2) + minutes(59) + seconds(40), kServerDate, question(3, 0)},
        {"behind by a day and a bit", "600", -(hours(25) + minutes(3)), kServerDate, question(25, 3)},
        {"no check with 0", "0", hours(48), kServerDate, ""},
        {"no check when empty", "", hours(48), kServerDate, ""},
        {"no check with abc", "abc", hours(48), kServerDate, ""},
        {"no check with a negative value", "-5", hours(48), kServerDate, ""},
        {"no Date header", "600", hours(48), "", ""},
        {"another date format", "600", hours(48), "Sunday, 06-Nov-94 08:49:37 GMT", ""},
        {"wrong weekday", "600", hours(48), "Mon, 06 Nov 1994 08:49:37 GMT", ""},
    };
    for (const Case &c : cases) {
        for (bool yes : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (yes ? " yes" : " no"));
            answer_ = ProbeAnswer("probe-ok", c.date);
            settings_["probe.timedelta"] = c.timedelta;
            user_ = ScriptedUser();
            user_.confirmations = {yes};
            state_ = StartupState();
            bool goOn = Probe(c.ahead);
            if (c.asked.empty()) {
                EXPECT_TRUE(goOn);
                EXPECT_TRUE(user_.journal.empty());
            } else {
                EXPECT_EQ(goOn, yes);
                EXPECT_THAT(user_.journal, ElementsAre(c.asked));
            }
            // A No to the clock question returns before the state is filled, so availability
            // always matches the result.
            EXPECT_EQ(state_.InternetAvailable, goOn);
        }
    }
}

// tinyproxy demanding "user"/"secret" in front of the HTTPS server and a plain HTTP one.
class ProbeProxyTest : public ProbeTest {
protected:
    // This proxy answers 407 until it receives exactly these credentials.
    peers::Tinyproxy proxy_{"user", "secret"};
    // A null PKI gives a plain HTTP server, so the proxy is tested both forwarding HTTP and
    // tunnelling HTTPS.
    peers::TestServer plain_{nullptr, [this](const peers::ReceivedRequest &) { return answer_; }};

    void UseNamedProxy() {
        settings_["proxy.type"] = "INTERNET_OPEN_TYPE_PROXY";
        settings_["proxy.host"] = "127.0.0.1";
        settings_["proxy.port"] = std::to_string(proxy_.Port());
    }
    void UseUrl(bool secure) {
        settings_["probe.url"] = secure ? Url(server_, "/probe.txt") : Url(plain_, "/probe.txt", false);
    }
};

TEST_F(ProbeProxyTest, ProxyWantsCredentialsThePasswordDialogGivesThemAndTheProbePasses) {
    UseNamedProxy();
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https tunnel" : "http");
        UseUrl(secure);
        user_ = ScriptedUser();
        user_.passwords = {ProbeUser::Credentials{"user", "secret"}};
        state_ = StartupState();
        EXPECT_TRUE(Probe());
        // Straight to the next attempt: no error dialog.
        EXPECT_THAT(user_.journal, ElementsAre("hide", "password", "show"));
        EXPECT_TRUE(state_.InternetAvailable);
        EXPECT_EQ(state_.ProxyServer, "127.0.0.1:" + std::to_string(proxy_.Port()));
        EXPECT_EQ(state_.ProxyUsername, "user");
        EXPECT_EQ(state_.ProxyPassword, "secret");
    }
}

// From the password dialog on, the process cannot be dumped: no core file or debugger of the same
// user reads the password. A probe that never asks leaves the process as it was.
TEST_F(ProbeProxyTest, ThePasswordDialogKeepsTheProcessFromDumps) {
    // Set to dumpable first so the later check does not depend on how the test process started.
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    EXPECT_TRUE(Probe());
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "no proxy, no password";
    UseNamedProxy();
    UseUrl(true);
    user_.passwords = {std::nullopt};
    EXPECT_FALSE(Probe());
    // Dumps are turned off before the dialog opens, so cancelling does not undo it.
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "also when the dialog was cancelled";
    // Restores dumpability for the tests that follow in the same process.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

TEST_F(ProbeProxyTest, CancelledPasswordShowsThe407TextAndRetryStartsWithoutCredentials) {
    UseNamedProxy();
    UseUrl(true);
    user_.passwords = {std::nullopt, ProbeUser::Credentials{"user", "secret"}};
    user_.choices = {ProbeUser::ErrorChoice::Retry};
    EXPECT_TRUE(Probe());
    // The splash is hidden already when the error dialog comes, so it is not hidden twice.
    EXPECT_THAT(user_.journal, ElementsAre("hide", "password", std::string("error: ") + kError407, "show", "hide",
                                           "password", "show"));
    EXPECT_EQ(state_.ProxyPassword, "secret");
}

TEST_F(ProbeProxyTest, WrongCredentialsAreForgottenBeforeTheNextAttempt) {
    UseNamedProxy();
    UseUrl(false);
    // The first credentials are refused with a status other than 407, which wipes them before
    // raising the error.
    user_.passwords = {ProbeUser::Credentials{"user", "wrong"}, ProbeUser::Credentials{"user", "secret"}};
    user_.choices = {ProbeUser::ErrorChoice::Retry};
    EXPECT_TRUE(Probe());
    // tinyproxy refuses wrong credentials with 401; the retry starts without them and meets 407 again.
    EXPECT_THAT(user_.journal, ElementsAre("hide", "password", "show", "hide",
                                           "error: проверочный HTTP запрос вернул код возврата 401", "show", "hide",
                                           "password", "show"));
    EXPECT_EQ(state_.ProxyPassword, "secret");
}

// The diagnostic log tells each attempt's reason and the user's choice, and never the password.
TEST_F(ProbeProxyTest, TheDiagnosticLogTellsTheReasonsButNeverThePassword) {
    // The log goes to a file in a temporary folder and is closed before reading, so every line is
    // on disk.
    zolm::starter::testing::TempDir folder;
    const std::string file = folder.path() + "/starter.log";
    OpenDiagnosticLog("file", [&] { return file; });
    UseNamedProxy();
    UseUrl(false);
    user_.passwords = {ProbeUser::Credentials{"user", "wrong"}, ProbeUser::Credentials{"user", "secret"}};
    user_.choices = {ProbeUser::ErrorChoice::Retry};
    EXPECT_TRUE(Probe());
    CloseDiagnosticLog();
    const std::string log = zolm::starter::testing::ReadFile(file);
    EXPECT_NE(log.find("probe: " + settings_["probe.url"] + ": проверочный HTTP запрос вернул код возврата 401"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("probe: the user tries again"), std::string::npos) << log;
    // " with credentials" appears because a username was kept; the username and password
    // themselves are never logged.
    EXPECT_NE(
        log.find("answered as expected, proxy \"127.0.0.1:" + std::to_string(proxy_.Port()) + "\" with credentials"),
        std::string::npos)
        << log;
    // Neither the right nor the wrong password may appear anywhere in the log.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
}

TEST_F(ProbeProxyTest, PreconfigFollowsTheEnvironmentProxy) {
    // With PRECONFIG the transport takes the proxy from the http_proxy and https_proxy environment
    // variables, which the test environment sets.
    std::string proxyUrl = "http://" + proxy_.Address();
    Env("http_proxy", proxyUrl.c_str());
    Env("https_proxy", proxyUrl.c_str());
    settings_["proxy.type"] = "INTERNET_OPEN_TYPE_PRECONFIG";
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "https tunnel" : "http");
        UseUrl(secure);
        user_ = ScriptedUser();
        user_.passwords = {ProbeUser::Credentials{"user", "secret"}};
        state_ = StartupState();
        EXPECT_TRUE(Probe());
        EXPECT_THAT(user_.journal, ElementsAre("hide", "password", "show"));
        // The state keeps the type name, not the environment's proxy address.
        EXPECT_EQ(state_.ProxyServer, "INTERNET_OPEN_TYPE_PRECONFIG");
        EXPECT_EQ(state_.ProxyUsername, "user");
    }
    // Direct access ignores the environment.
    settings_["proxy.type"] = "INTERNET_OPEN_TYPE_DIRECT";
    user_ = ScriptedUser();
    // With direct access the proxy is bypassed, so no 407 comes and the journal stays empty.
    EXPECT_TRUE(Probe());
    EXPECT_TRUE(user_.journal.empty());
}

}  // namespace

TEST(ClockDifference, HoursCutMinutesRoundedHalfToEven) {
    struct Case {
        double seconds;
        int hours, minutes;
    };
    // 2 h 59 min 29 s gives 59.48 minutes, rounded down to 59; 61 s gives 1.02 minutes, rounded to
    // 1; 30 h 5 min splits exactly into 30 and 5.
    const Case cases[] = {
        {2 * 3600 + 59 * 60 + 40, 3, 0},  // 59.67 minutes round up to the next hour
        {2 * 3600 + 59 * 60 + 29, 2, 59},
        {61, 0, 1},
        {90, 0, 2},   // 1.5 rounds to even
        {150, 0, 2},  // 2.5 rounds to even
        {30 * 3600 + 5 * 60, 30, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        ClockDifference difference = SplitClockDifference(c.seconds / 86400.0);
        EXPECT_EQ(difference.hours, c.hours);
        EXPECT_EQ(difference.minutes, c.minutes);
    }
}

TEST(ProxyText, FollowsTheProxyType) {
    EXPECT_EQ(ProxyText("INTERNET_OPEN_TYPE_DIRECT", "h", "1"), "INTERNET_OPEN_TYPE_DIRECT");
    EXPECT_EQ(ProxyText("INTERNET_OPEN_TYPE_PRECONFIG", "h", "1"), "INTERNET_OPEN_TYPE_PRECONFIG");
    EXPECT_EQ(ProxyText("INTERNET_OPEN_TYPE_PROXY", "proxy.lan", "3128"), "proxy.lan:3128");
    // Host and port are joined without a check, so empty ones still give ":".
    EXPECT_EQ(ProxyText("INTERNET_OPEN_TYPE_PROXY", "", ""), ":");
    // The type is compared case-sensitively; any other spelling gives an empty text.
    EXPECT_EQ(ProxyText("internet_open_type_direct", "h", "1"), "");
    EXPECT_EQ(ProxyText("", "h", "1"), "");
}
