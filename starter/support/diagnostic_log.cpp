// The diagnostic log: the journal through libsystemd, or an append-only file of the user's.
#include "starter/support/diagnostic_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "platform/named_objects.h"

namespace zolm::starter {
namespace {

enum class Target { kOff, kJournal, kFile };

struct LogState {
    std::mutex mutex;
    Target target = Target::kOff;
    std::function<std::string()> logFile;
    platform::UniqueFd file;
    bool fileTried = false;
};

LogState &State() {
    static LogState state;
    return state;
}

// The user's own regular file, appended to; an oversized one is moved aside first.
platform::UniqueFd OpenLogFile(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogFileLimit)
        ::rename(path.c_str(), (path + ".1").c_str());
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) return {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
    return fd;
}

// The file, opened at the first line that needs it; false when there is none.
bool EnsureFile(LogState &state) {
    if (state.file.Valid()) return true;
    if (state.fileTried) return false;
    state.fileTried = true;
    try {
        state.file = OpenLogFile(state.logFile());
    } catch (...) {
        // No private place for the file: the log stays silent.
    }
    return state.file.Valid();
}

void WriteAll(int fd, const std::string &text) {
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t done = ::write(fd, data, left);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        data += done;
        left -= static_cast<size_t>(done);
    }
}

std::string OneLine(std::string_view text) {
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            line += " | ";
        } else {
            line += text[i];
        }
    }
    return line;
}

}  // namespace

std::string WithoutUrlCredentials(std::string_view text) {
    std::string out;
    size_t from = 0;
    for (;;) {
        const size_t scheme = text.find("://", from);
        if (scheme == std::string_view::npos) break;
        const size_t authority = scheme + 3;
        const size_t end = text.find_first_of("/?#\" \t\r\n'<>", authority);
        const std::string_view host = text.substr(authority, end == std::string_view::npos ? end : end - authority);
        out.append(text.substr(from, authority - from));
        const size_t at = host.rfind('@');
        from = at == std::string_view::npos ? authority : authority + at + 1;
    }
    out.append(text.substr(from));
    return out;
}

void OpenDiagnosticLog(std::string_view setting, const std::function<std::string()> &logFile,
                       const std::string &journalSocket) {
    LogState &state = State();
    std::lock_guard hold(state.mutex);
    state.file.Reset();
    state.fileTried = false;
    state.logFile = logFile;
    if (setting == "1") {
        state.target = ::access(journalSocket.c_str(), W_OK) == 0 ? Target::kJournal : Target::kFile;
    } else if (setting == "file") {
        state.target = Target::kFile;
    } else {
        state.target = Target::kOff;
    }
}

void CloseDiagnosticLog() {
    LogState &state = State();
    std::lock_guard hold(state.mutex);
    state.target = Target::kOff;
    state.file.Reset();
    state.fileTried = false;
    state.logFile = nullptr;
}

bool DiagnosticLogOn() {
    LogState &state = State();
    std::lock_guard hold(state.mutex);
    return state.target != Target::kOff;
}

void LogStage(std::string_view stage, std::string_view text, bool warning) {
    try {
        LogState &state = State();
        std::lock_guard hold(state.mutex);
        if (state.target == Target::kOff) return;
        const std::string line = WithoutUrlCredentials(std::string(stage) + ": " + OneLine(text));
        if (state.target == Target::kJournal &&
            sd_journal_send("MESSAGE=%s", line.c_str(), "PRIORITY=%d", warning ? LOG_WARNING : LOG_INFO,
                            "SYSLOG_IDENTIFIER=%s", kJournalIdentifier, nullptr) >= 0)
            return;
        if (!EnsureFile(state)) return;
        char stamp[32] = "";
        std::time_t now = std::time(nullptr);
        std::tm utc{};
        if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
        WriteAll(state.file.Get(), std::string(stamp) + " [" + std::to_string(::getpid()) + "] " +
                                       (warning ? "warning: " : "") + line + "\n");
    } catch (...) {
        // The log never stops the run.
    }
}

}  // namespace zolm::starter
