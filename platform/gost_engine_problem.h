// What a user needs to know when OpenSSL's GOST engine is not there: the engine is loaded at run
// time, so nothing but this text tells a machine without it from one with a broken key or store.
#pragma once

#include <string>

namespace zolm {

// The Debian package that carries the engine.
inline constexpr char kGostEnginePackage[] = "libengine-gost-openssl";

// Empty when the engine loads in this process. Otherwise one sentence naming the engine file that is
// missing or does not load (in $OPENSSL_ENGINES when set, else OpenSSL's engine folder) and the
// package that carries it. Leaves OpenSSL's error queue empty.
std::string GostEngineProblem();

}  // namespace zolm
