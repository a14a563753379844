// What the processor offers beyond the build's baseline, asked once: the base64 decoding and the
// parser's plain-text scan take their AVX2 way only where it is there.
#pragma once

namespace zolm::starter {

// Whether AVX2 instructions run here (the processor has them and the system keeps their registers).
inline bool ProcessorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
#else
    return false;
#endif
}

}  // namespace zolm::starter
