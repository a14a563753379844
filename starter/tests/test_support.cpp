// Test helpers shared by the starter's suites.
#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include "testing/temp_path.h"

namespace zolm::starter::testing {

TempDir::TempDir() {
    std::string tmpl = zolm::testing::TempPattern("zolm-starter-test");
    // mkdtemp rewrites the template in place in tmpl's buffer, so path_ takes the created name.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::string Pattern(size_t size, int seed) {
    std::string text(size, '\0');
    // The seed is scrambled into the start state. Each step of the linear congruential generator
    // then gives its top byte, since its low bits repeat with short periods.
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto &c : text) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return text;
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after writing, so an open failure and a write failure both throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void InstallStarter(const std::string &starter, const std::string &folder) {
    namespace fs = std::filesystem;
    fs::copy_file(starter, fs::path(folder) / "starter");
    fs::copy_file(fs::path(starter).parent_path() / "libhttps.so", fs::path(folder) / "libhttps.so");
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// setpriv can only switch users when the tests run as root, that is with effective uid 0.
bool CanRunAsNobody() { return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0; }

Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool asNobody) {
    std::vector<std::string> full;
    if (asNobody)
        full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args, envp;
    for (auto &a : full) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC closes the pipe's own ends at exec, but the copies that dup2 puts on 1 and 2 stay
    // open. End of output therefore comes once the child, and anything it started, has closed
    // them.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // execve does not search PATH, so argv[0] must be a path; 127 marks an exec that failed.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Reads one byte at a time so nothing past the line end is taken from the pipe; the rest is left
// for Wait.
std::string ReadLine(Child &child) {
    std::string line;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

RunResult Wait(Child &child, int timeoutSeconds) {
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool open = true;
    while (open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{child.out, POLLIN, 0};
        // A timeout or an interrupted poll just loops, and the deadline check ends the loop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t got = read(child.out, buffer, sizeof buffer);
        if (got <= 0) open = false;
        else result.out.append(buffer, static_cast<size_t>(got));
    }
    close(child.out);
    child.out = -1;
    if (open) {  // timed out
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        return result;
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    // A child ended by a signal gets 128 plus the signal number: SIGTERM (15) gives 143.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

RunResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool asNobody,
              int timeoutSeconds) {
    Child child = Spawn(argv, env, asNobody);
    return Wait(child, timeoutSeconds);
}

Running::~Running() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int StartIn(const std::string &folder, const std::string &program, unsigned uid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0) _exit(126);
        // Groups and gid are dropped before the uid, since after setresuid the process could no
        // longer change them. 126 marks a failed set-up, 127 a failed exec.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(126);
        const char *argv[] = {program.c_str(), "1000", nullptr};
        execv(program.c_str(), const_cast<char *const *>(argv));
        _exit(127);
    }
    close(ready[1]);
    // The child's copy of the write end closes at exec (or exit), so read returns then.
    char byte;
    // read returns 0 once exec or exit has closed the child's copy of the write end, and only
    // EINTR repeats it. A failed fork (pid -1) skips the wait and returns -1.
    while (pid > 0 && read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
}

}  // namespace zolm::starter::testing
