// What the two x86 SHA-256 block functions share. Included only by the files
// built for x86 instruction sets. Each function here is built for SSSE3 and
// always inlined into callers built for that set or a larger one, so no copy
// of it is called across files compiled with different options (the vector
// schedule is built apart from link-time optimisation on Windows).
#pragma once

#include <immintrin.h>

#include <cstdint>

#define SHA256_X86_INLINE __attribute__((target("ssse3"), always_inline)) inline

namespace scriptsock {
namespace sha256x86 {

constexpr unsigned CPUID_SSSE3 = 1u << 9;  // leaf 1, ECX

// Reverses the bytes of each 32-bit lane: big-endian message words to the CPU's order.
SHA256_X86_INLINE __m128i wordByteSwap() {
  return _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
}

// Four message words, big-endian in the input.
SHA256_X86_INLINE __m128i loadWords(const std::uint8_t* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wordByteSwap());
}

}  // namespace sha256x86
}  // namespace scriptsock

#undef SHA256_X86_INLINE
