// Test helpers: private temporary folders, files, and child processes run (optionally as nobody).
#pragma once

#include <string>
#include <vector>

namespace zolm::starter::testing {

// A folder under /tmp removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void WriteFile(const std::string &path, const std::string &content);

// size bytes that bsdiff and compression find no shortcut through, the same for the same seed.
std::string Pattern(size_t size, int seed);

// Copies the starter program into folder as an installation holds it: with libhttps.so beside it,
// which it finds through RUNPATH $ORIGIN.
void InstallStarter(const std::string &starter, const std::string &folder);
std::string ReadFile(const std::string &path);


struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out;    // standard output and error
};

// A started child process whose standard output and error come through a pipe.
struct Child {
    int pid = -1;
    int out = -1;
};

// Starts argv with exactly the given environment, optionally as the user nobody (through setpriv).
Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool asNobody = false);

// Reads one line of the child's output (without its line end); empty at the end of output.
std::string ReadLine(Child &child);

// Collects the rest of the child's output and its exit code, waiting at most timeoutSeconds (then
// the child is killed and exitCode is -1).
RunResult Wait(Child &child, int timeoutSeconds = 60);

// Runs argv with exactly the given environment, optionally as the user nobody (through setpriv),
// waiting at most timeoutSeconds (then the child is killed and exitCode is -1).
RunResult RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool asNobody = false,
              int timeoutSeconds = 60);

// A process started for a test (StartIn), killed and reaped when the object goes.
struct Running {
    int pid = -1;
    explicit Running(int started) : pid(started) {}
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running();
};

// Starts program with the arguments {program, "1000"} (for sleep: long enough) in folder, as uid
// when not 0; returns its pid once it runs (or has failed to), -1 when it could not be started.
int StartIn(const std::string &folder, const std::string &program, unsigned uid = 0);

// True when tests can switch to another user (they run as root).
bool CanRunAsNobody();
constexpr unsigned kNobody = 65534;

}  // namespace zolm::starter::testing
