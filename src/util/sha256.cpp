// SHA-256 of FIPS 180-2, with the 64 rounds written out.
#include "util/sha256.h"

#include <cstring>
#include <initializer_list>

#include "util/sha256_blocks.h"

namespace scriptsock {

// Computes SHA-256 digests of data fed in pieces of any size. A context moves from sha256Init
// through any number of sha256Update calls to sha256Final; it carries the byte total, the eight
// state words and the bytes still short of a 64-byte block. Each full block goes through
// runBlocks, which picks the block function from the transform that sha256Init stored after
// checking that it can run here. sha256Hex does the whole sequence for one text. The table below
// also serves block functions that load it as vectors, four constants at a time.
alignas(16) const std::uint32_t SHA256_ROUND_CONSTANTS[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

namespace {

// One 0x80 byte, then 63 zeros from the aggregate initialisation. sha256Final takes between 1 and
// 64 bytes of it, so it must not get shorter.
const std::uint8_t SHA256_PADDING[64] = {0x80};

const std::uint32_t SHA256_INITIAL[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// n must lie in 1..31: at 0 the left shift would be by 32, which is undefined for a 32-bit word.
// The callers here pass 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t bigSigma0(std::uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline std::uint32_t bigSigma1(std::uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
// The last term of the two small sigmas is a plain shift, not a rotation, unlike in the big ones.
inline std::uint32_t smallSigma0(std::uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t smallSigma1(std::uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Takes the bit of y where x has a 1 and that of z where it has a 0: with x = 1, z ^ (y ^ z)
// leaves y.
inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return (x & y) | (z & (x | y));
}

// Schedule word i (16..63), computed in the 16-word window as the rounds reach it.
inline std::uint32_t schedule(std::uint32_t w[16], int i) {
  // Slot i & 15 still holds word i - 16, the fourth term of the sum, so += completes it. For i =
  // 16, slot 0 gains terms from slots 14, 9 and 1. Each i must be asked for exactly once and in
  // rising order, since the call overwrites a word that later ones count on.
  w[i & 15] += smallSigma1(w[(i - 2) & 15]) + w[(i - 7) & 15] + smallSigma0(w[(i - 15) & 15]);
  return w[i & 15];
}

// One round without moving eight variables: just d and h change, becoming the new e and the new a.
// The caller then passes the names shifted by one place, so the next round sees h as its a. After
// eight rounds the names are back where they began.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t k, std::uint32_t w) {
  // Reads the old h, so it has to come before h is overwritten below.
  std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + k + w;
  std::uint32_t t2 = bigSigma0(a) + majority(a, b, c);
  d += t1;
  h = t1 + t2;
}

// Built byte by byte, so neither the alignment of p nor the host's byte order matters: 61 62 63 80
// gives 0x61626380. Widening before the shift keeps a high first byte out of the sign bit of an
// int.
std::uint32_t loadBigEndian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void storeBigEndian(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Relies on sha256Init for a transform this CPU can run and does not ask again. Whatever no branch
// above takes ends in the portable function.
void runBlocks(Sha256Context& context, const std::uint8_t* blocks, std::size_t count) {
#if defined(SCRIPTSOCK_SHA_EXTENSIONS)
  if (context.transform == Sha256Transform::shaExtensions) {
    sha256BlocksShaExtensions(context.state, blocks, count);
    return;
  }
#endif
#if defined(SCRIPTSOCK_VECTOR_SCHEDULE)
  if (context.transform == Sha256Transform::vectorSchedule) {
    sha256BlocksVectorSchedule(context.state, blocks, count);
    return;
  }
  if (context.transform == Sha256Transform::twoBlockSchedule) {
    sha256BlocksTwoBlockSchedule(context.state, blocks, count);
    return;
  }
#endif
  sha256BlocksPortable(context.state, blocks, count);
}

}  // namespace

bool sha256TransformAvailable(Sha256Transform transform) noexcept {
#if defined(SCRIPTSOCK_SHA_EXTENSIONS)
  // CPUID once (under a hypervisor it traps), under the language's
  // thread-safe initialisation of statics.
  static const bool shaExtensions = cpuHasShaExtensions();
  if (transform == Sha256Transform::shaExtensions) return shaExtensions;
#endif
#if defined(SCRIPTSOCK_VECTOR_SCHEDULE)
  // Initialised on the first call that gets this far, then reused.
  static const bool ssse3 = cpuHasSsse3();
  if (transform == Sha256Transform::vectorSchedule) return ssse3;
  static const bool avx2 = cpuHasAvx2AndBmi2();
  if (transform == Sha256Transform::twoBlockSchedule) return avx2;
#endif
  // A transform whose branch is not built in reaches this line and is reported as unavailable; the
  // portable one is available in every build.
  return transform == Sha256Transform::portable;
}

Sha256Transform sha256ChosenTransform() noexcept {
  // The order of the list is the preference: the first available entry wins.
  for (Sha256Transform fastest :
       {Sha256Transform::shaExtensions, Sha256Transform::twoBlockSchedule, Sha256Transform::vectorSchedule})
    if (sha256TransformAvailable(fastest)) return fastest;
  return Sha256Transform::portable;
}

void sha256Init(Sha256Context& context, Sha256Transform transform) noexcept {
  context.totalLow = 0;
  context.totalHigh = 0;
  std::memcpy(context.state, SHA256_INITIAL, sizeof context.state);
  // Settles the transform for the life of the context, so all its blocks run through the same
  // function.
  context.transform = sha256TransformAvailable(transform) ? transform : Sha256Transform::portable;
}

void sha256Update(Sha256Context& context, const std::uint8_t* bytes, std::size_t count) noexcept {
  // Also keeps a null pointer with a count of 0 away from memcpy.
  if (count == 0) return;
  std::size_t waiting = context.totalLow % 64;
  std::size_t room = 64 - waiting;
  // A 64-bit total, whatever the width of size_t.
  std::uint64_t total = ((std::uint64_t{context.totalHigh} << 32) | context.totalLow) + count;
  context.totalLow = static_cast<std::uint32_t>(total);
  context.totalHigh = static_cast<std::uint32_t>(total >> 32);
  // Completes the waiting block first, as blocks must run in message order. With 60 bytes waiting
  // and 100 new ones, 4 fill the block, 64 run directly from the input and 32 are left waiting.
  if (waiting > 0 && count >= room) {
    std::memcpy(context.block + waiting, bytes, room);
    runBlocks(context, context.block, 1);
    bytes += room;
    count -= room;
    waiting = 0;
  }
  // Whole blocks run from the caller's bytes without a copy. Nothing is waiting at this point if
  // count is 64 or more: the step above has emptied the block.
  if (count >= 64) runBlocks(context, bytes, count / 64);
  bytes += count / 64 * 64;
  count %= 64;
  // When the input was too short to fill the block, waiting is still above 0 and the bytes are
  // appended; otherwise they start the block afresh. Fewer than 64 wait afterwards.
  if (count > 0) std::memcpy(context.block + waiting, bytes, count);
}

void sha256Final(Sha256Context& context, std::uint8_t out[SHA256_DIGEST_SIZE]) noexcept {
  std::uint8_t length[8];
  // The message length in bits, taken before the padding because sha256Update adds the padding to
  // the totals too. Times 8 is a shift by 3 across both words: 2^29 bytes give high word 1 and low
  // word 0.
  storeBigEndian(length, (context.totalHigh << 3) | (context.totalLow >> 29));
  storeBigEndian(length + 4, context.totalLow << 3);
  std::uint32_t waiting = context.totalLow % 64;
  // Pads until 56 bytes wait, leaving 8 for the length. With 3 waiting it adds 53; with 56 the
  // length no longer fits, so it adds 64 and runs into another block.
  std::uint32_t padding = waiting < 56 ? 56 - waiting : 120 - waiting;
  sha256Update(context, SHA256_PADDING, padding);
  // Fills the last block to exactly 64 bytes, which runs it; the state is the digest only after
  // this call. It now includes the padding, so another message needs sha256Init first.
  sha256Update(context, length, 8);
  for (int i = 0; i < 8; ++i) storeBigEndian(out + 4 * i, context.state[i]);
}

void sha256Hex(const char* text, std::size_t length, char out[SHA256_HEX_SIZE]) noexcept {
  static const char DIGITS[] = "0123456789abcdef";
  Sha256Context context;
  sha256Init(context);
  sha256Update(context, reinterpret_cast<const std::uint8_t*>(text), length);
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256Final(context, digest);
  for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    // High half of the byte first: 0x3c becomes "3c".
    out[2 * i] = DIGITS[digest[i] >> 4];
    out[2 * i + 1] = DIGITS[digest[i] & 0x0F];
  }
  out[2 * SHA256_DIGEST_SIZE] = '\0';
}

namespace {

void portableTransform(std::uint32_t state[8], const std::uint8_t block[64]) {
  std::uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  // The first sixteen rounds take the message words as loaded. The literals must stay equal to
  // SHA256_ROUND_CONSTANTS, or the transforms would give different digests.
  round(a, b, c, d, e, f, g, h, 0x428a2f98u, w[0]);
  round(h, a, b, c, d, e, f, g, 0x71374491u, w[1]);
  round(g, h, a, b, c, d, e, f, 0xb5c0fbcfu, w[2]);
  round(f, g, h, a, b, c, d, e, 0xe9b5dba5u, w[3]);
  round(e, f, g, h, a, b, c, d, 0x3956c25bu, w[4]);
  round(d, e, f, g, h, a, b, c, 0x59f111f1u, w[5]);
  round(c, d, e, f, g, h, a, b, 0x923f82a4u, w[6]);
  round(b, c, d, e, f, g, h, a, 0xab1c5ed5u, w[7]);
  round(a, b, c, d, e, f, g, h, 0xd807aa98u, w[8]);
  round(h, a, b, c, d, e, f, g, 0x12835b01u, w[9]);
  round(g, h, a, b, c, d, e, f, 0x243185beu, w[10]);
  round(f, g, h, a, b, c, d, e, 0x550c7dc3u, w[11]);
  round(e, f, g, h, a, b, c, d, 0x72be5d74u, w[12]);
  round(d, e, f, g, h, a, b, c, 0x80deb1feu, w[13]);
  round(c, d, e, f, g, h, a, b, 0x9bdc06a7u, w[14]);
  round(b, c, d, e, f, g, h, a, 0xc19bf174u, w[15]);
  // From here each round replaces the oldest word of the window just before using it, so these
  // lines cannot be reordered.
  round(a, b, c, d, e, f, g, h, 0xe49b69c1u, schedule(w, 16));
  round(h, a, b, c, d, e, f, g, 0xefbe4786u, schedule(w, 17));
  round(g, h, a, b, c, d, e, f, 0x0fc19dc6u, schedule(w, 18));
  round(f, g, h, a, b, c, d, e, 0x240ca1ccu, schedule(w, 19));
  round(e, f, g, h, a, b, c, d, 0x2de92c6fu, schedule(w, 20));
  round(d, e, f, g, h, a, b, c, 0x4a7484aau, schedule(w, 21));
  round(c, d, e, f, g, h, a, b, 0x5cb0a9dcu, schedule(w, 22));
  round(b, c, d, e, f, g, h, a, 0x76f988dau, schedule(w, 23));
  round(a, b, c, d, e, f, g, h, 0x983e5152u, schedule(w, 24));
  round(h, a, b, c, d, e, f, g, 0xa831c66du, schedule(w, 25));
  round(g, h, a, b, c, d, e, f, 0xb00327c8u, schedule(w, 26));
  round(f, g, h, a, b, c, d, e, 0xbf597fc7u, schedule(w, 27));
  round(e, f, g, h, a, b, c, d, 0xc6e00bf3u, schedule(w, 28));
  round(d, e, f, g, h, a, b, c, 0xd5a79147u, schedule(w, 29));
  round(c, d, e, f, g, h, a, b, 0x06ca6351u, schedule(w, 30));
  round(b, c, d, e, f, g, h, a, 0x14292967u, schedule(w, 31));
  round(a, b, c, d, e, f, g, h, 0x27b70a85u, schedule(w, 32));
  round(h, a, b, c, d, e, f, g, 0x2e1b2138u, schedule(w, 33));
  round(g, h, a, b, c, d, e, f, 0x4d2c6dfcu, schedule(w, 34));
  round(f, g, h, a, b, c, d, e, 0x53380d13u, schedule(w, 35));
  round(e, f, g, h, a, b, c, d, 0x650a7354u, schedule(w, 36));
  round(d, e, f, g, h, a, b, c, 0x766a0abbu, schedule(w, 37));
  round(c, d, e, f, g, h, a, b, 0x81c2c92eu, schedule(w, 38));
  round(b, c, d, e, f, g, h, a, 0x92722c85u, schedule(w, 39));
  round(a, b, c, d, e, f, g, h, 0xa2bfe8a1u, schedule(w, 40));
  round(h, a, b, c, d, e, f, g, 0xa81a664bu, schedule(w, 41));
  round(g, h, a, b, c, d, e, f, 0xc24b8b70u, schedule(w, 42));
  round(f, g, h, a, b, c, d, e, 0xc76c51a3u, schedule(w, 43));
  round(e, f, g, h, a, b, c, d, 0xd192e819u, schedule(w, 44));
  round(d, e, f, g, h, a, b, c, 0xd6990624u, schedule(w, 45));
  round(c, d, e, f, g, h, a, b, 0xf40e3585u, schedule(w, 46));
  round(b, c, d, e, f, g, h, a, 0x106aa070u, schedule(w, 47));
  round(a, b, c, d, e, f, g, h, 0x19a4c116u, schedule(w, 48));
  round(h, a, b, c, d, e, f, g, 0x1e376c08u, schedule(w, 49));
  round(g, h, a, b, c, d, e, f, 0x2748774cu, schedule(w, 50));
  round(f, g, h, a, b, c, d, e, 0x34b0bcb5u, schedule(w, 51));
  round(e, f, g, h, a, b, c, d, 0x391c0cb3u, schedule(w, 52));
  round(d, e, f, g, h, a, b, c, 0x4ed8aa4au, schedule(w, 53));
  round(c, d, e, f, g, h, a, b, 0x5b9cca4fu, schedule(w, 54));
  round(b, c, d, e, f, g, h, a, 0x682e6ff3u, schedule(w, 55));
  round(a, b, c, d, e, f, g, h, 0x748f82eeu, schedule(w, 56));
  round(h, a, b, c, d, e, f, g, 0x78a5636fu, schedule(w, 57));
  round(g, h, a, b, c, d, e, f, 0x84c87814u, schedule(w, 58));
  round(f, g, h, a, b, c, d, e, 0x8cc70208u, schedule(w, 59));
  round(e, f, g, h, a, b, c, d, 0x90befffau, schedule(w, 60));
  round(d, e, f, g, h, a, b, c, 0xa4506cebu, schedule(w, 61));
  round(c, d, e, f, g, h, a, b, 0xbef9a3f7u, schedule(w, 62));
  round(b, c, d, e, f, g, h, a, 0xc67178f2u, schedule(w, 63));
  // 64 rounds are eight full turns of the names, so a to h line up with state[0] to state[7]
  // again. Adding to the old state, rather than replacing it, chains this block to those before
  // it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

// Each block starts from the state the previous one left; a count of 0 leaves the state unchanged.
void sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) noexcept {
  for (; count > 0; --count, blocks += 64) portableTransform(state, blocks);
}

}  // namespace scriptsock
