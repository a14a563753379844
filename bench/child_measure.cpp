/*
 * Runs a benchmark's commands in child processes and reduces their timings. RunChild starts the
 * program itself again with "--measure REPORT" ahead of the command. That helper, in MeasureChild,
 * forks and executes the command, waits with wait4, and writes wall seconds, peak resident
 * kilobytes, exit status and processor seconds into the report. RunChild reads the report back
 * once the helper has exited. AlternateRounds gathers the results of both sides, and MedianOf and
 * RoundRatioSpread reduce them.
 */
#include "bench/child_measure.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace zolm::bench {

Measured RunChild(const std::string &self, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &report) {
    // The helper's arguments come first, so main finds "--measure" at argv[1] and passes argv + 3,
    // the command, to MeasureChild.
    std::vector<std::string> full = {self, "--measure", report};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (const std::string &arg : full) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    for (const std::string &entry : env) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    Measured measured;
    pid_t pid = -1;
    // On a failed spawn the status stays -1, which AlternateRounds counts as a failed run.
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return measured;
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(report);
    long maxKb = 0;
    in >> measured.seconds >> maxKb >> measured.status >> measured.cpuSeconds;
    // ru_maxrss is in kilobytes on Linux: 65536 KB gives 64.0 MB.
    measured.peakMb = static_cast<double>(maxKb) / 1024.0;
    return measured;
}

int MeasureChild(const std::string &report, char **args) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args);
        // _exit leaves the forked copy without running atexit handlers or flushing the parent's
        // buffers.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A death by signal is reported as 128 plus the signal, so SIGKILL (9) gives 137.
    std::ofstream(report) << seconds << " " << usage.ru_maxrss << " "
                          << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << " "
                          << usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6
                          << "\n";
    return 0;
}

bool AlternateRounds(int rounds, const std::function<Measured()> &call, const std::function<Measured()> &baseline,
                     std::vector<Measured> &calls, std::vector<Measured> &baselines) {
    for (int r = 0; r < rounds; ++r) {
        for (int side = 0; side < 2; ++side) {
            // Even rounds run call first and odd rounds baseline first.
            if ((side == 0) == (r % 2 == 0))
                calls.push_back(call());
            else
                baselines.push_back(baseline());
        }
        // Each round appended one run to each vector, so back() is this round's pair.
        if (calls.back().status != 0 || baselines.back().status != 0) {
            std::fprintf(stderr, "failed: call %d, baseline %d\n", calls.back().status, baselines.back().status);
            return false;
        }
    }
    return true;
}

Measured MedianOf(std::vector<Measured> runs) {
    std::sort(runs.begin(), runs.end(), [](const Measured &a, const Measured &b) { return a.seconds < b.seconds; });
    // With an even count the upper middle is taken: four runs give index 2.
    Measured m = runs[runs.size() / 2];
    for (const Measured &run : runs) m.peakMb = std::max(m.peakMb, run.peakMb);
    return m;
}

std::pair<double, double> RoundRatioSpread(const std::vector<Measured> &calls, const std::vector<Measured> &baselines) {
    double low = 0, high = 0;
    for (size_t i = 0; i < calls.size() && i < baselines.size(); ++i) {
        double ratio = calls[i].seconds / baselines[i].seconds;
        // The first pair seeds both bounds. With no pairs, both stay 0.
        low = i == 0 ? ratio : std::min(low, ratio);
        high = i == 0 ? ratio : std::max(high, ratio);
    }
    return {low, high};
}

void ServeUntilEnd(const std::string &clientCommand) {
    std::printf("%s\n(serving until standard input ends)\n", clientCommand.c_str());
    std::fflush(stdout);
    // Input is discarded until end of file, so the server stays up while the profiled client runs.
    while (std::getchar() != EOF) {
    }
}

}  // namespace zolm::bench
