// The SHA-256 block function on the x86 SHA extensions, and the CPUID check
// that allows it. Only these functions are built for those instructions; the
// rest of the library stays on the baseline instruction set.
#include <cpuid.h>
#include <immintrin.h>

#include "util/sha256_blocks.h"
#include "util/sha256_x86.h"

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// A 32-bit host may call with a stack aligned to 4 bytes only; realign it
// on entry so that spilled vector registers are safe.
#if defined(__i386__)
#define SHA_ENTRY SHA_TARGET __attribute__((force_align_arg_pointer))
#else
#define SHA_ENTRY SHA_TARGET
#endif

namespace scriptsock {
namespace {

using sha256x86::CPUID_SSSE3;
using sha256x86::loadWords;
constexpr unsigned CPUID_SSE4_1 = 1u << 19;  // leaf 1, ECX
constexpr unsigned CPUID_SHA = 1u << 29;     // leaf 7, EBX

// The next four schedule words from the last sixteen (w0 oldest).
SHA_TARGET inline __m128i nextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  __m128i sum = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(sum, w3);
}

// Rounds 4i..4i+3. The instruction keeps the state as ABEF and CDGH and does
// two rounds a time; after two, the old ABEF is the new CDGH.
SHA_TARGET inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words, int i) {
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_ROUND_CONSTANTS + 4 * i));
  __m128i wk = _mm_add_epi32(words, k);
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

SHA_TARGET inline void oneBlock(__m128i& abef, __m128i& cdgh, const std::uint8_t* block) {
  const __m128i abefBefore = abef, cdghBefore = cdgh;
  __m128i w0 = loadWords(block), w1 = loadWords(block + 16);
  __m128i w2 = loadWords(block + 32), w3 = loadWords(block + 48);
  fourRounds(abef, cdgh, w0, 0);
  fourRounds(abef, cdgh, w1, 1);
  fourRounds(abef, cdgh, w2, 2);
  fourRounds(abef, cdgh, w3, 3);
  for (int i = 4; i < 16; i += 4) {
    w0 = nextWords(w0, w1, w2, w3);
    fourRounds(abef, cdgh, w0, i);
    w1 = nextWords(w1, w2, w3, w0);
    fourRounds(abef, cdgh, w1, i + 1);
    w2 = nextWords(w2, w3, w0, w1);
    fourRounds(abef, cdgh, w2, i + 2);
    w3 = nextWords(w3, w0, w1, w2);
    fourRounds(abef, cdgh, w3, i + 3);
  }
  abef = _mm_add_epi32(abef, abefBefore);
  cdgh = _mm_add_epi32(cdgh, cdghBefore);
}

}  // namespace

bool cpuHasShaExtensions() noexcept {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  if ((ecx & (CPUID_SSSE3 | CPUID_SSE4_1)) != (CPUID_SSSE3 | CPUID_SSE4_1)) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return (ebx & CPUID_SHA) != 0;
}

SHA_ENTRY void sha256BlocksShaExtensions(std::uint32_t state[8], const std::uint8_t* blocks,
                                         std::size_t count) noexcept {
  // state[] is A..H; the instructions want ABEF and CDGH, A in the top lane
  // (lanes named from the top down).
  __m128i cdab = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; count > 0; --count, blocks += 64) oneBlock(abef, cdgh, blocks);
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace scriptsock
