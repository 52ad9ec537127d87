// The SHA-256 block functions for x86 CPUs without the SHA extensions: the
// message schedule four words at a time in SSSE3 registers (or, with AVX2,
// of two blocks at once), the rounds in scalar code on the words with their
// constants already added. Only these functions are built for those
// instructions; the rest of the library stays on the baseline set.
#include <cpuid.h>
#include <immintrin.h>

#include "util/sha256_blocks.h"
#include "util/sha256_x86.h"

#define SIMD_TARGET __attribute__((target("ssse3")))
#define SIMD_INLINE SIMD_TARGET __attribute__((always_inline)) inline
#define AVX2_TARGET __attribute__((target("avx2,bmi2")))
#define AVX2_INLINE AVX2_TARGET __attribute__((always_inline)) inline

// A 32-bit host may call with a stack aligned to 4 bytes only; realign it
// on entry so that the aligned schedule array and spills are safe.
#if defined(__i386__)
#define SIMD_ENTRY SIMD_TARGET __attribute__((force_align_arg_pointer))
#define AVX2_ENTRY AVX2_TARGET __attribute__((force_align_arg_pointer))
#else
#define SIMD_ENTRY SIMD_TARGET
#define AVX2_ENTRY AVX2_TARGET
#endif

namespace scriptsock {
namespace {

using sha256x86::CPUID_SSSE3;
using sha256x86::loadWords;
using sha256x86::wordByteSwap;
constexpr unsigned CPUID_OSXSAVE = 1u << 27;  // leaf 1, ECX
constexpr unsigned CPUID_AVX = 1u << 28;      // leaf 1, ECX
constexpr unsigned CPUID_AVX2 = 1u << 5;      // leaf 7, EBX
constexpr unsigned CPUID_BMI2 = 1u << 8;      // leaf 7, EBX
constexpr unsigned XCR0_SSE_AND_AVX = 6;      // the OS saves XMM and YMM state

template <int N>
SIMD_INLINE __m128i rotateRight(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
}

SIMD_INLINE __m128i smallSigma0(__m128i x) {
  return _mm_xor_si128(_mm_xor_si128(rotateRight<7>(x), rotateRight<18>(x)), _mm_srli_epi32(x, 3));
}

// Sigma1 of two words, each held twice in a 64-bit lane: a 64-bit shift of
// such a lane rotates the word in its low half.
SIMD_INLINE __m128i smallSigma1OfPairs(__m128i pairs) {
  __m128i rotations = _mm_xor_si128(_mm_srli_epi64(pairs, 17), _mm_srli_epi64(pairs, 19));
  return _mm_xor_si128(rotations, _mm_srli_epi32(pairs, 10));
}

// Byte shuffles that take the low words of the two 64-bit lanes to words
// 0 and 1 (or 2 and 3), zeroing the others.
#define TO_LOW_WORDS -1, -1, -1, -1, -1, -1, -1, -1, 11, 10, 9, 8, 3, 2, 1, 0
#define TO_HIGH_WORDS 11, 10, 9, 8, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1

// The next four schedule words from the last sixteen (w0 oldest). The top
// two depend on the bottom two, so sigma1 runs twice on two words each.
SIMD_INLINE __m128i nextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i sum = _mm_add_epi32(w0, smallSigma0(_mm_alignr_epi8(w1, w0, 4)));
  sum = _mm_add_epi32(sum, _mm_alignr_epi8(w3, w2, 4));
  __m128i sigmaLow = smallSigma1OfPairs(_mm_shuffle_epi32(w3, 0xFA));
  __m128i low = _mm_add_epi32(sum, _mm_shuffle_epi8(sigmaLow, _mm_set_epi8(TO_LOW_WORDS)));
  __m128i sigmaHigh = smallSigma1OfPairs(_mm_shuffle_epi32(low, 0x50));
  return _mm_add_epi32(low, _mm_shuffle_epi8(sigmaHigh, _mm_set_epi8(TO_HIGH_WORDS)));
}

SIMD_INLINE void storeWithConstants(std::uint32_t* wk, __m128i words, int t) {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + t));
  _mm_store_si128(reinterpret_cast<__m128i*>(wk + t), _mm_add_epi32(words, k));
}

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round; wk is the schedule word plus its constant. Majority is written
// so that a ^ b here is the next round's b ^ c.
SIMD_INLINE void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                       std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t wk) {
  std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + (g ^ (e & (f ^ g))) + wk;
  std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + (((a ^ b) & (b ^ c)) ^ b);
  d += t1;
  h = t1 + t2;
}

// Four rounds from wk[0..3]; s is renamed so that it begins at the new a.
SIMD_INLINE void fourRounds(std::uint32_t s[8], const std::uint32_t* wk) {
  std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  round(a, b, c, d, e, f, g, h, wk[0]);
  round(h, a, b, c, d, e, f, g, wk[1]);
  round(g, h, a, b, c, d, e, f, wk[2]);
  round(f, g, h, a, b, c, d, e, wk[3]);
  s[0] = e, s[1] = f, s[2] = g, s[3] = h, s[4] = a, s[5] = b, s[6] = c, s[7] = d;
}

// Sixteen rounds from wk[t..t+15]; the names come back to where they began.
SIMD_INLINE void sixteenRounds(std::uint32_t s[8], const std::uint32_t* wk) {
  std::uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (int i = 0; i < 16; i += 8) {
    round(a, b, c, d, e, f, g, h, wk[i]);
    round(h, a, b, c, d, e, f, g, wk[i + 1]);
    round(g, h, a, b, c, d, e, f, wk[i + 2]);
    round(f, g, h, a, b, c, d, e, wk[i + 3]);
    round(e, f, g, h, a, b, c, d, wk[i + 4]);
    round(d, e, f, g, h, a, b, c, wk[i + 5]);
    round(c, d, e, f, g, h, a, b, wk[i + 6]);
    round(b, c, d, e, f, g, h, a, wk[i + 7]);
  }
  s[0] = a, s[1] = b, s[2] = c, s[3] = d, s[4] = e, s[5] = f, s[6] = g, s[7] = h;
}

SIMD_INLINE void oneBlock(std::uint32_t state[8], const std::uint8_t* block) {
  alignas(16) std::uint32_t wk[64];
  __m128i w0 = loadWords(block), w1 = loadWords(block + 16);
  __m128i w2 = loadWords(block + 32), w3 = loadWords(block + 48);
  storeWithConstants(wk, w0, 0);
  storeWithConstants(wk, w1, 4);
  storeWithConstants(wk, w2, 8);
  storeWithConstants(wk, w3, 12);
  std::uint32_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = state[i];
  // Four rounds, then the next four words, twelve rounds before the rounds
  // that take them: the CPU overlaps the vector and scalar work best in such
  // small steps, and the rounds, the longer chain, are issued first.
  for (int t = 16; t < 64; t += 16) {
    fourRounds(s, wk + t - 16);
    w0 = nextWords(w0, w1, w2, w3);
    storeWithConstants(wk, w0, t);
    fourRounds(s, wk + t - 12);
    w1 = nextWords(w1, w2, w3, w0);
    storeWithConstants(wk, w1, t + 4);
    fourRounds(s, wk + t - 8);
    w2 = nextWords(w2, w3, w0, w1);
    storeWithConstants(wk, w2, t + 8);
    fourRounds(s, wk + t - 4);
    w3 = nextWords(w3, w0, w1, w2);
    storeWithConstants(wk, w3, t + 12);
  }
  sixteenRounds(s, wk + 48);
  for (int i = 0; i < 8; ++i) state[i] += s[i];
}

// The same schedule on two blocks, one in each 128-bit half; the lane-wise
// instructions never cross the halves.
AVX2_INLINE __m256i loadWordsOfTwo(const std::uint8_t* first, const std::uint8_t* second) {
  const __m256i byteSwap = _mm256_broadcastsi128_si256(wordByteSwap());
  __m256i words = _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)));
  words = _mm256_inserti128_si256(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), 1);
  return _mm256_shuffle_epi8(words, byteSwap);
}

template <int N>
AVX2_INLINE __m256i rotateRight(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}

AVX2_INLINE __m256i smallSigma0(__m256i x) {
  return _mm256_xor_si256(_mm256_xor_si256(rotateRight<7>(x), rotateRight<18>(x)), _mm256_srli_epi32(x, 3));
}

AVX2_INLINE __m256i smallSigma1OfPairs(__m256i pairs) {
  __m256i rotations = _mm256_xor_si256(_mm256_srli_epi64(pairs, 17), _mm256_srli_epi64(pairs, 19));
  return _mm256_xor_si256(rotations, _mm256_srli_epi32(pairs, 10));
}

AVX2_INLINE __m256i nextWords(__m256i w0, __m256i w1, __m256i w2, __m256i w3) {
  __m256i sum = _mm256_add_epi32(w0, smallSigma0(_mm256_alignr_epi8(w1, w0, 4)));
  sum = _mm256_add_epi32(sum, _mm256_alignr_epi8(w3, w2, 4));
  __m256i sigmaLow = smallSigma1OfPairs(_mm256_shuffle_epi32(w3, 0xFA));
  __m256i low =
      _mm256_add_epi32(sum, _mm256_shuffle_epi8(sigmaLow, _mm256_set_epi8(TO_LOW_WORDS, TO_LOW_WORDS)));
  __m256i sigmaHigh = smallSigma1OfPairs(_mm256_shuffle_epi32(low, 0x50));
  return _mm256_add_epi32(low, _mm256_shuffle_epi8(sigmaHigh, _mm256_set_epi8(TO_HIGH_WORDS, TO_HIGH_WORDS)));
}

AVX2_INLINE void storeWithConstants(std::uint32_t* first, std::uint32_t* second, __m256i words, int t) {
  __m256i k = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + t)));
  __m256i sum = _mm256_add_epi32(words, k);
  _mm_store_si128(reinterpret_cast<__m128i*>(first + t), _mm256_castsi256_si128(sum));
  _mm_store_si128(reinterpret_cast<__m128i*>(second + t), _mm256_extracti128_si256(sum, 1));
}

// Runs the first block while the schedule of both is computed, in the steps
// of one block, then the second from the words kept. With one block, second
// is first again and its words are left unused.
AVX2_INLINE void twoBlocks(std::uint32_t state[8], const std::uint8_t* first, const std::uint8_t* second,
                           bool both) {
  alignas(16) std::uint32_t wk[64], wkSecond[64];
  __m256i w0 = loadWordsOfTwo(first, second), w1 = loadWordsOfTwo(first + 16, second + 16);
  __m256i w2 = loadWordsOfTwo(first + 32, second + 32), w3 = loadWordsOfTwo(first + 48, second + 48);
  storeWithConstants(wk, wkSecond, w0, 0);
  storeWithConstants(wk, wkSecond, w1, 4);
  storeWithConstants(wk, wkSecond, w2, 8);
  storeWithConstants(wk, wkSecond, w3, 12);
  std::uint32_t s[8];
  for (int i = 0; i < 8; ++i) s[i] = state[i];
  for (int t = 16; t < 64; t += 16) {
    fourRounds(s, wk + t - 16);
    w0 = nextWords(w0, w1, w2, w3);
    storeWithConstants(wk, wkSecond, w0, t);
    fourRounds(s, wk + t - 12);
    w1 = nextWords(w1, w2, w3, w0);
    storeWithConstants(wk, wkSecond, w1, t + 4);
    fourRounds(s, wk + t - 8);
    w2 = nextWords(w2, w3, w0, w1);
    storeWithConstants(wk, wkSecond, w2, t + 8);
    fourRounds(s, wk + t - 4);
    w3 = nextWords(w3, w0, w1, w2);
    storeWithConstants(wk, wkSecond, w3, t + 12);
  }
  sixteenRounds(s, wk + 48);
  for (int i = 0; i < 8; ++i) state[i] += s[i];
  if (!both) return;
  for (int i = 0; i < 8; ++i) s[i] = state[i];
  for (int t = 0; t < 64; t += 16) sixteenRounds(s, wkSecond + t);
  for (int i = 0; i < 8; ++i) state[i] += s[i];
}

unsigned extendedControlRegister0() {
  unsigned eax, edx;
  asm volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return eax;
}

}  // namespace

bool cpuHasSsse3() noexcept {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return (ecx & CPUID_SSSE3) != 0;
}

bool cpuHasAvx2AndBmi2() noexcept {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & (CPUID_OSXSAVE | CPUID_AVX)) != (CPUID_OSXSAVE | CPUID_AVX)) return false;
  if ((extendedControlRegister0() & XCR0_SSE_AND_AVX) != XCR0_SSE_AND_AVX) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & (CPUID_AVX2 | CPUID_BMI2)) == (CPUID_AVX2 | CPUID_BMI2);
}

SIMD_ENTRY void sha256BlocksVectorSchedule(std::uint32_t state[8], const std::uint8_t* blocks,
                                           std::size_t count) noexcept {
  for (; count > 0; --count, blocks += 64) oneBlock(state, blocks);
}

AVX2_ENTRY void sha256BlocksTwoBlockSchedule(std::uint32_t state[8], const std::uint8_t* blocks,
                                             std::size_t count) noexcept {
  for (; count >= 2; count -= 2, blocks += 128) twoBlocks(state, blocks, blocks + 64, true);
  if (count == 1) twoBlocks(state, blocks, blocks, false);
}

}  // namespace scriptsock
