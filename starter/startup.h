// The start-up sequence: the run itself, its stages and the values they hand on (stages.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "starter/stages.h"

namespace zolm::starter {

// Runs the sequence: seed the random generator, toolkit, splash, skin, probe, and when the probe
// says go on the update check and the launch; then the clean-up (skin holder, splash). A step's
// error escapes after the clean-up of what had been started. readSetting reads the settings store.
// Returns the exit code, 0. state, when given, receives the final values (for tests).
int RunStartupSequence(const StartupStages &stages, const std::function<std::string(std::string_view)> &readSetting,
                       bool isWine, StartupState *state = nullptr);

}  // namespace zolm::starter
