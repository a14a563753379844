// Measuring a child process for the benchmarks: wall time, processor time and peak resident memory.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zolm::bench {

struct Measured {
    double seconds = 0;
    double peakMb = 0;
    double cpuSeconds = 0;  // user and system time of the child
    int status = -1;
};

// Runs args in a child and waits. The child is forked by a small helper process (self with
// "--measure REPORT ARGS...", answered by MeasureChild), so its peak cannot include the calling
// process's memory, which a spawned child counts until it executes its program.
Measured RunChild(const std::string &self, const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &report);

// The helper's side: fork, exec args, wait; "seconds peak-KB exit-status cpu-seconds" into report.
int MeasureChild(const std::string &report, char **args);

// Runs call and baseline rounds times each, alternating which goes first (on a busy machine single
// runs move by a third either way), into calls and baselines. False, with both statuses on standard
// error, once a run failed.
bool AlternateRounds(int rounds, const std::function<Measured()> &call, const std::function<Measured()> &baseline,
                     std::vector<Measured> &calls, std::vector<Measured> &baselines);

// The run of median time, with the worst peak of them all.
Measured MedianOf(std::vector<Measured> runs);

// The lowest and highest ratio of a call's time to the baseline's of the same round.
std::pair<double, double> RoundRatioSpread(const std::vector<Measured> &calls, const std::vector<Measured> &baselines);

// For a profiler: prints the command that runs the client against the benchmark's server, then
// serves until standard input ends.
void ServeUntilEnd(const std::string &clientCommand);

}  // namespace zolm::bench
