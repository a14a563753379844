// The process environment: variables, and whether the starter runs under Wine.
#pragma once

#include <string>

namespace zolm::starter {

// The variable's value; empty when it is unset or empty.
std::string GetEnvVar(const std::string &name);

// True when the process runs under Wine. A native Linux process never does: always false here.
bool IsWine();

}  // namespace zolm::starter
