// Applying BSDIFF40 patches, the format bsdiff makes: "BSDIFF40", three 64-bit sign-magnitude
// little-endian lengths (control block, diff block, new file), then the bzip2-compressed control,
// diff and extra blocks. Each control triple (x, y, z) adds x diff bytes to the old file's bytes at
// the old position, copies y extra bytes, and moves the old position by x + z; old bytes outside the
// old file count as zero.
//
// Patches come from the network: every length a patch declares is checked before it is used, and
// one that does not add up is corrupt, whatever it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zolm::bspatch {

// The new file's size the patch's header declares; nothing when it is no BSDIFF40 patch or its
// lengths do not fit in it.
std::optional<uint64_t> NewSizeOf(std::span<const uint8_t> patch);

// Applies patch to old into made, which holds exactly the size NewSizeOf declares. False when the
// patch is corrupt (made then holds nothing of use).
bool ApplyPatch(std::span<const uint8_t> old, std::span<const uint8_t> patch, std::span<uint8_t> made);

}  // namespace zolm::bspatch
