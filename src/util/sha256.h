// SHA-256 (FIPS 180-2): a small streaming context of our own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptsock {

// The block functions: the portable one runs everywhere, shaExtensions uses
// the x86 SHA extensions where the CPU has them; for x86 CPUs without them,
// vectorSchedule computes the message schedule in SSSE3 registers and
// twoBlockSchedule that of two blocks at once in AVX2 registers.
enum class Sha256Transform : std::uint8_t { portable, shaExtensions, vectorSchedule, twoBlockSchedule };

struct Sha256Context {
  std::uint32_t totalLow;   // bytes fed so far, low word
  std::uint32_t totalHigh;  // and high word
  std::uint32_t state[8];
  std::uint8_t block[64];  // totalLow % 64 bytes wait here
  Sha256Transform transform;
};

constexpr int SHA256_DIGEST_SIZE = 32;
constexpr std::size_t SHA256_HEX_SIZE = 2 * SHA256_DIGEST_SIZE + 1;  // hex digits and the terminator

// Whether this CPU (and this build) can run the transform.
bool sha256TransformAvailable(Sha256Transform transform) noexcept;
// The fastest available transform; the CPU is asked once.
Sha256Transform sha256ChosenTransform() noexcept;

// An unavailable transform runs as the portable one.
void sha256Init(Sha256Context& context, Sha256Transform transform = sha256ChosenTransform()) noexcept;
void sha256Update(Sha256Context& context, const std::uint8_t* bytes, std::size_t count) noexcept;
// Pads and writes the digest; the context is left as it is.
void sha256Final(Sha256Context& context, std::uint8_t out[SHA256_DIGEST_SIZE]) noexcept;

// The digest of `length` bytes of text as lowercase hex, terminated.
void sha256Hex(const char* text, std::size_t length, char out[SHA256_HEX_SIZE]) noexcept;

}  // namespace scriptsock
