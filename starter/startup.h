// The start-up sequence: the run itself, its stages and the values they hand on (stages.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "starter/stages.h"

namespace zolm::starter {

// The starter's exit codes. Only a run that started the application ends with 0, so a script or a
// desktop launcher can tell when nothing was started.
inline constexpr int kExitStarted = 0;
// An error ended the run before the sequence could run or finish: no "start.ini", settings that
// cannot be written, a splash that cannot start. Shown as an error message.
inline constexpr int kExitError = 1;
// The run ended at the connection check: the user chose "Прервать" or answered "Нет" to going on
// (without a display, every connection failure ends so).
inline constexpr int kExitStopped = 2;
// The application was not started: its launch failed (version manifest, product, code signature,
// program start); the error message said why.
inline constexpr int kExitNotStarted = 3;

// Runs the sequence: seed the random generator, toolkit, splash, skin, probe, and when the probe
// says go on the update check and the launch; then the clean-up (skin holder, splash). A step's
// error escapes after the clean-up of what had been started. readSetting reads the settings store.
// Returns the exit code: kExitStarted when the launch started the application (or the program has no
// launch stage), kExitStopped when the probe ended the run, kExitNotStarted when the launch failed.
// state, when given, receives the final values (for tests).
int RunStartupSequence(const StartupStages &stages, const std::function<std::string(std::string_view)> &readSetting,
                       bool isWine, StartupState *state = nullptr);

}  // namespace zolm::starter
