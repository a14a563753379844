#include "bench/child_measure.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace zolm::bench {

Measured RunChild(const std::string &self, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &report) {
    std::vector<std::string> full = {self, "--measure", report};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (const std::string &arg : full) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : env) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    Measured measured;
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return measured;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(report);
    long maxKb = 0;
    in >> measured.seconds >> maxKb >> measured.status >> measured.cpuSeconds;
    measured.peakMb = static_cast<double>(maxKb) / 1024.0;
    return measured;
}

int MeasureChild(const std::string &report, char **args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ofstream(report) << seconds << " " << usage.ru_maxrss << " "
                          << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << " "
                          << usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6
                          << "\n";
    return 0;
}

}  // namespace zolm::bench
