// The levels of the byte kernels this processor runs: the one list every test that runs the
// kernels at each level takes them from.
#pragma once

#include <vector>

#include "kernels.h"

namespace rowpeek::testing {

// Every level of the byte kernels this processor runs, the plain one first.
inline std::vector<simd_level> processor_levels() {
    std::vector<simd_level> levels = {simd_level::plain};
    const simd_level best = detect_simd_level();
    if (best >= simd_level::sse2) levels.push_back(simd_level::sse2);
    if (best >= simd_level::avx2) levels.push_back(simd_level::avx2);
    if (best >= simd_level::avx512) levels.push_back(simd_level::avx512);
    return levels;
}

inline const char* level_name(simd_level level) {
    switch (level) {
        case simd_level::plain:
            return "plain";
        case simd_level::sse2:
            return "SSE2";
        case simd_level::avx2:
            return "AVX2";
        case simd_level::avx512:
            return "AVX-512";
    }
    return "?";
}

}  // namespace rowpeek::testing
