// The diagnostic log for administrators: what each stage of a run did, and why a step that the user
// is not told about (an update server that cannot be reached, a version left in place) ended as it
// did. Off unless "start.ini" switches it on ("diagnostics.log"). It goes to the systemd journal
// (identifier "zolm-starter") when the journal runs, else to a file in the user's data folder.
// Nothing secret is written: callers never pass passwords or PINs, and the user name and password
// part of any URL ("scheme://user:password@host") is cut out of every line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zolm::starter {

inline constexpr char kJournalIdentifier[] = "zolm-starter";
inline constexpr char kLogFileName[] = "starter.log";
// A log file that has grown beyond this is moved to "<file>.1" (replacing the older one) when a run
// opens it, so the log keeps the last runs and never fills the disk.
inline constexpr long long kLogFileLimit = 1 << 20;

// Where the log goes, from the setting's value: "1" switches it on (the journal when its socket is
// there, else the file), "file" always writes the file, anything else leaves it off. logFile names
// the file; it is asked only when the file is needed and may raise (the log then stays off).
// journalSocket: the journal's socket, looked at to see whether the journal runs.
void OpenDiagnosticLog(std::string_view setting, const std::function<std::string()> &logFile,
                       const std::string &journalSocket = "/run/systemd/journal/socket");

// Switches the log off again and closes the file (for tests; a run keeps it to the end).
void CloseDiagnosticLog();

bool DiagnosticLogOn();

// Writes "<stage>: <text>" as one line (line breaks inside become " | "), with the time and the
// process id in the file. warning marks a failure. Never raises; nothing when the log is off.
void LogStage(std::string_view stage, std::string_view text, bool warning = false);

// The text with the user-name and password part of every URL in it removed.
std::string WithoutUrlCredentials(std::string_view text);

}  // namespace zolm::starter
