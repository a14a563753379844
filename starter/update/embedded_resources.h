// The starter's embedded resources by name: BSPATCH_EXE is Debian's bspatch, signed by the build's
// signer (embedded_resources.S).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zolm::starter {

// The resource's bytes, part of the program image; empty when there is no such resource.
std::optional<std::span<const uint8_t>> EmbeddedResource(std::string_view name);

}  // namespace zolm::starter
