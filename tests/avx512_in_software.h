// The AVX-512 intrinsics the kernels use, done byte by byte in plain C++, so that the AVX-512
// versions can be tested on a processor without AVX-512 (the build option
// ROWPEEK_AVX512_IN_SOFTWARE). Each does what the instruction does, also in what it must not
// do: a masked load reads only the bytes its mask selects. From here on the macros below stand
// for the intrinsics' names, so this comes after <immintrin.h>; where the compiler's header
// defines an intrinsic as a macro (as some are in an unoptimised build), it is replaced.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace rowpeek::in_software {

struct alignas(64) vector512 {
    std::uint8_t b[64];
};

inline vector512 set1_epi8(char c) {
    vector512 r;
    std::memset(r.b, static_cast<unsigned char>(c), 64);
    return r;
}
inline vector512 setzero() {
    return set1_epi8(0);
}
inline vector512 loadu(const void* p) {
    vector512 r;
    std::memcpy(r.b, p, 64);
    return r;
}
// The aligned load faults where its address is not a multiple of 64.
inline vector512 load(const void* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % 64 != 0) __builtin_trap();
    return loadu(p);
}
// Reads only the bytes the mask selects, as the real masked load does.
inline vector512 maskz_loadu_epi8(std::uint64_t k, const void* p) {
    const auto* s = static_cast<const std::uint8_t*>(p);
    vector512 r{};
    for (int i = 0; i < 64; ++i) {
        if ((k >> i) & 1) r.b[i] = s[i];
    }
    return r;
}
inline std::uint64_t cmpeq_epi8_mask(vector512 a, vector512 b) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= std::uint64_t{a.b[i] == b.b[i]} << i;
    return m;
}
inline std::uint64_t mask_cmpeq_epi8_mask(std::uint64_t k, vector512 a, vector512 b) {
    return k & cmpeq_epi8_mask(a, b);
}
inline std::uint64_t movepi8_mask(vector512 a) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<std::uint64_t>(a.b[i] >> 7) << i;
    return m;
}
inline std::uint64_t test_epi8_mask(vector512 a, vector512 b) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= std::uint64_t{(a.b[i] & b.b[i]) != 0} << i;
    return m;
}
inline vector512 or_si512(vector512 a, vector512 b) {
    for (int i = 0; i < 64; ++i) a.b[i] |= b.b[i];
    return a;
}
// Bit by bit, the bit of `imm` that the bits of a, b and c index (a the highest).
inline vector512 ternarylogic(vector512 a, vector512 b, vector512 c, int imm) {
    vector512 r{};
    for (int i = 0; i < 64; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const int index =
                ((a.b[i] >> bit) & 1) << 2 | ((b.b[i] >> bit) & 1) << 1 | ((c.b[i] >> bit) & 1);
            r.b[i] |= static_cast<std::uint8_t>(((imm >> index) & 1) << bit);
        }
    }
    return r;
}
inline vector512 subs_epu8(vector512 a, vector512 b) {
    for (int i = 0; i < 64; ++i) a.b[i] = a.b[i] > b.b[i] ? a.b[i] - b.b[i] : 0;
    return a;
}
inline vector512 srli_epi16(vector512 a, unsigned n) {
    vector512 r{};
    for (int w = 0; w < 32; ++w) {
        const unsigned v = n > 15 ? 0 : (a.b[2 * w] | a.b[2 * w + 1] << 8) >> n;
        r.b[2 * w] = static_cast<std::uint8_t>(v);
        r.b[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return r;
}
inline vector512 maskz_permutexvar_epi8(std::uint64_t k, vector512 index, vector512 table) {
    vector512 r{};
    for (int i = 0; i < 64; ++i) {
        if ((k >> i) & 1) r.b[i] = table.b[index.b[i] & 63];
    }
    return r;
}
// Bit 6 of each index chooses between the two tables.
inline vector512 maskz_permutex2var_epi8(std::uint64_t k, vector512 a, vector512 index,
                                         vector512 b) {
    vector512 r{};
    for (int i = 0; i < 64; ++i) {
        if ((k >> i) & 1) r.b[i] = (index.b[i] & 64 ? b : a).b[index.b[i] & 63];
    }
    return r;
}
// Four 32-bit lanes repeated into sixteen, each kept where its bit is set.
inline vector512 maskz_broadcast_i32x4(std::uint16_t k, __m128i lanes) {
    vector512 r{};
    std::uint8_t s[16];
    std::memcpy(s, &lanes, 16);
    for (int i = 0; i < 64; ++i) {
        if ((k >> (i / 4)) & 1) r.b[i] = s[i % 16];
    }
    return r;
}
// The 128 bytes of a (high) and b (low), shifted right by `n` 64-bit words, the low eight kept.
inline vector512 maskz_alignr_epi64(std::uint8_t k, vector512 a, vector512 b, int n) {
    std::uint8_t both[128];
    std::memcpy(both, b.b, 64);
    std::memcpy(both + 64, a.b, 64);
    vector512 r{};
    for (int w = 0; w < 8; ++w) {
        if ((k >> w) & 1) std::memcpy(r.b + 8 * w, both + 8 * (w + (n & 7)), 8);
    }
    return r;
}
// In each 16-byte lane, the 32 bytes of a's lane (high) and b's (low) shifted right by `n`.
inline vector512 alignr_epi8(vector512 a, vector512 b, int n) {
    vector512 r{};
    for (int lane = 0; lane < 4; ++lane) {
        for (int j = 0; j < 16; ++j) {
            const int s = j + n;
            r.b[16 * lane + j] = s < 16 ? b.b[16 * lane + s] : s < 32 ? a.b[16 * lane + s - 16] : 0;
        }
    }
    return r;
}

}  // namespace rowpeek::in_software

#define __m512i ::rowpeek::in_software::vector512
#define __mmask64 std::uint64_t
#undef _mm512_set1_epi8
#define _mm512_set1_epi8(c) ::rowpeek::in_software::set1_epi8(c)
#undef _mm512_setzero_si512
#define _mm512_setzero_si512() ::rowpeek::in_software::setzero()
#undef _mm512_loadu_si512
#define _mm512_loadu_si512(p) ::rowpeek::in_software::loadu(p)
#undef _mm512_load_si512
#define _mm512_load_si512(p) ::rowpeek::in_software::load(p)
#undef _mm512_maskz_loadu_epi8
#define _mm512_maskz_loadu_epi8(k, p) ::rowpeek::in_software::maskz_loadu_epi8(k, p)
#undef _mm512_cmpeq_epi8_mask
#define _mm512_cmpeq_epi8_mask(a, b) ::rowpeek::in_software::cmpeq_epi8_mask(a, b)
#undef _mm512_mask_cmpeq_epi8_mask
#define _mm512_mask_cmpeq_epi8_mask(k, a, b) ::rowpeek::in_software::mask_cmpeq_epi8_mask(k, a, b)
#undef _mm512_movepi8_mask
#define _mm512_movepi8_mask(a) ::rowpeek::in_software::movepi8_mask(a)
#undef _mm512_test_epi8_mask
#define _mm512_test_epi8_mask(a, b) ::rowpeek::in_software::test_epi8_mask(a, b)
#undef _mm512_or_si512
#define _mm512_or_si512(a, b) ::rowpeek::in_software::or_si512(a, b)
#undef _mm512_ternarylogic_epi32
#define _mm512_ternarylogic_epi32(a, b, c, imm) ::rowpeek::in_software::ternarylogic(a, b, c, imm)
#undef _mm512_subs_epu8
#define _mm512_subs_epu8(a, b) ::rowpeek::in_software::subs_epu8(a, b)
#undef _mm512_srli_epi16
#define _mm512_srli_epi16(a, n) ::rowpeek::in_software::srli_epi16(a, n)
#undef _mm512_maskz_permutexvar_epi8
#define _mm512_maskz_permutexvar_epi8(k, i, t) \
    ::rowpeek::in_software::maskz_permutexvar_epi8(k, i, t)
#undef _mm512_maskz_permutex2var_epi8
#define _mm512_maskz_permutex2var_epi8(k, a, i, b) \
    ::rowpeek::in_software::maskz_permutex2var_epi8(k, a, i, b)
#undef _mm512_maskz_broadcast_i32x4
#define _mm512_maskz_broadcast_i32x4(k, v) ::rowpeek::in_software::maskz_broadcast_i32x4(k, v)
#undef _mm512_maskz_alignr_epi64
#define _mm512_maskz_alignr_epi64(k, a, b, n) ::rowpeek::in_software::maskz_alignr_epi64(k, a, b, n)
#undef _mm512_alignr_epi8
#define _mm512_alignr_epi8(a, b, n) ::rowpeek::in_software::alignr_epi8(a, b, n)
