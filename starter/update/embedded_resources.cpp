// The table of the starter's embedded resources. The splash program is embedded by the splash keeper
// (splash_keeper/splash_resource.h), not here.
#include "starter/update/embedded_resources.h"

extern "C" const uint8_t zolm_resource_bspatch_begin[];
extern "C" const uint8_t zolm_resource_bspatch_end[];

namespace zolm::starter {

std::optional<std::span<const uint8_t>> EmbeddedResource(std::string_view name) {
    if (name == "BSPATCH_EXE")
        return std::span<const uint8_t>(zolm_resource_bspatch_begin,
                                        static_cast<size_t>(zolm_resource_bspatch_end - zolm_resource_bspatch_begin));
    return std::nullopt;
}

}  // namespace zolm::starter
