// Every library the project ships lets its host end without Done or dlclose: zolm-exit-host leaves
// each one holding keys, contexts or a connection and returns from main; the process must end with
// status 0 (no crash in static destructors, no leak report in sanitizer builds).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/softcsp/csp.h"
#include "testing/net_peers.h"
#include "zolm_pcsc/testing/test_pcscd.h"
#include "zolm_pcsc/testing/virtual_card.h"
#include "zolm_ukep/tests/cert_factory.h"

// environ is handed to posix_spawn so the host starts with this process's current environment,
// including a ZOLM_CSP_DIR set by a prepare step through setenv.
extern char **environ;

namespace {

using zolm::https::testing::TempDir;

// status holds the raw waitpid value; it stays -1 when the host could not be started, and
// WIFEXITED does not hold for -1, so such a run fails the test.
struct Outcome {
    int status = -1;
    std::string output;
};

// Runs zolm-exit-host and collects its exit status and everything it wrote.
Outcome RunExitHost(const std::vector<std::string> &args, const TempDir &work) {
    // stdout and stderr of the host both go to this one file in the work folder, which is read
    // back only after the host has ended.
    std::string log = work.File("exit-host.log");
    std::vector<std::string> all = {ZOLM_EXIT_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // std::string::data() gives a writable char pointer; the strings in all stay alive until this
    // function returns, past the spawn.
    for (auto &arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so the host never waits for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The dup2 action runs after the open of descriptor 1, so stderr points at the log too; in the
    // other order it would copy the test's own stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    Outcome outcome;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        outcome.output = "cannot start " + all[0];
        return outcome;
    }
    int status = 0;
    // waitpid is retried only when a signal interrupted it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = status;
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    outcome.output = text.str();
    return outcome;
}

// Describe turns the raw status into text for the failure message; a crash in the host's exit
// clean-up shows as killed by the signal's name rather than a number.
std::string Describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What a library needs around it while the host runs: a peer, files, an argument.
struct Peers {
    // argument is always passed as the host's fourth argument, as an empty string when the case
    // needs none.
    std::string argument;
    // The peers are owned here so they keep running until the test body ends, after the host has
    // exited.
    std::unique_ptr<zolm::https::testing::TestServer> server;
    std::unique_ptr<zolm::pcsc::testing::TestPcscd> pcscd;
    std::unique_ptr<zolm::pcsc::testing::VirtualCard> card;
};

// A CSP folder with one container whose exchange key carries its certificate, for zolm_ukep.
void PrepareUkep(const TempDir &work, Peers &) {
    // The folder lies inside the work folder; the test unsets ZOLM_CSP_DIR again once the host has
    // ended.
    std::string folder = work.File("csp");
    setenv("ZOLM_CSP_DIR", folder.c_str(), 1);
    std::unique_ptr<softcsp::Csp> csp = softcsp::OpenSoftCsp(folder, 0x0500);
    softcsp::ProvHandle handle = 0;
    ASSERT_EQ(csp->AcquireContext(&handle, "\\\\.\\REGISTRY\\exit", softcsp::kProvider2012, softcsp::PROV_GOST_2012_256,
                                  softcsp::CRYPT_NEWKEYSET),
              0u);
    ASSERT_EQ(csp->SetSignatureParamSet(handle, "1.2.643.7.1.2.1.1.1"), 0u);
    ASSERT_EQ(csp->GenerateKey(handle, softcsp::AT_KEYEXCHANGE), 0u);
    softcsp::Bytes spki;
    ASSERT_EQ(csp->ExportPublicKeyInfo(handle, softcsp::AT_KEYEXCHANGE, &spki), 0u);
    ASSERT_EQ(csp->SetKeyCertificate(handle, softcsp::AT_KEYEXCHANGE,
                                     ukep::testing::MakeCertificate({.subject = {{"CN", "Exit"}}}, spki)),
              0u);
    // The context is released before the host runs, so only what the CSP wrote under the folder is
    // left for the library.
    csp->ReleaseContext(handle);
}

void PreparePcsc(const TempDir &, Peers &peers) {
    using zolm::pcsc::testing::TestPcscd;
    using zolm::pcsc::testing::VirtualCard;
    peers.pcscd = std::make_unique<TestPcscd>();
    peers.pcscd->Start(true);
    peers.card =
        std::make_unique<VirtualCard>(zolm::pcsc::testing::HexBytes("3B800181"), VirtualCard::Script({"9000"}));
    // The host opens the reader only after WaitForCard reports the card present, so it does not
    // race the insertion.
    ASSERT_TRUE(peers.card->Insert(peers.pcscd->VpcdPort()));
    ASSERT_TRUE(TestPcscd::WaitForCard(TestPcscd::kVpcdReader, true));
    peers.argument = TestPcscd::kVpcdReader;
}

void PrepareHttps(const TempDir &, Peers &peers) {
    // Every request gets status 200 with body "ok", which is the only status the host's https case
    // accepts.
    peers.server = std::make_unique<zolm::https::testing::TestServer>(
        nullptr, [](const auto &) { return zolm::https::testing::Response(200, "", "ok"); });
    // The port goes as decimal text; the host reads it back with atoi.
    peers.argument = std::to_string(peers.server->Port());
}

// library is a path supplied by the build; it is empty for softcsp, which the host links rather
// than loads; prepare is null when no peer or file is needed.
struct LibraryCase {
    const char *name;
    const char *kind;
    const char *library;
    void (*prepare)(const TempDir &, Peers &);
};

const LibraryCase kLibraries[] = {
    {"zolm_cp_cryptopro", "cryptopro", ZOLM_CP_CRYPTOPRO, nullptr},
    {"zolm_cp_messagepro4", "messagepro", ZOLM_CP_MESSAGEPRO4, nullptr},
    {"zolm_ukep", "ukep", ZOLM_UKEP, PrepareUkep},
    {"zolm_pcsc", "pcsc", ZOLM_PCSC, PreparePcsc},
    {"libhttps", "https", ZOLM_HTTPS, PrepareHttps},
    {"libmespro", "mespro", ZOLM_MESPRO, nullptr},
    {"libsoftcsp", "softcsp", "", nullptr},
};

// Test names and messages show the library, not the struct's bytes.
void PrintTo(const LibraryCase &c, std::ostream *out) { *out << c.name; }

class LibraryExit : public ::testing::TestWithParam<LibraryCase> {};

TEST_P(LibraryExit, HostEndsWithoutDoneOrUnloading) {
    const LibraryCase &c = GetParam();
    TempDir work;
    Peers peers;
    if (c.prepare != nullptr) c.prepare(work, peers);
    // ASSERT inside a prepare function returns only from that function, so a fatal failure there
    // is caught here before the host runs.
    ASSERT_FALSE(HasFatalFailure());
    Outcome outcome = RunExitHost({c.kind, c.library, work.Path(), peers.argument}, work);
    // Unset in this process so a later case does not inherit a folder that goes away with its work
    // folder.
    unsetenv("ZOLM_CSP_DIR");
    // Only a normal exit with status 0 passes; a signal, status 2 or status 3 fails and prints the
    // host's log.
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << Describe(outcome.status) << "\n"
                                                                               << outcome.output;
}

// Each instance is named after the library, so a failure reads, for example,
// Libraries/LibraryExit.HostEndsWithoutDoneOrUnloading/zolm_ukep.
INSTANTIATE_TEST_SUITE_P(Libraries, LibraryExit, ::testing::ValuesIn(kLibraries),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
