// SHA-256 (FIPS 180-2): a small streaming context of our own.
#pragma once

#include <cstdint>

namespace scriptsock {

struct Sha256Context {
  std::uint32_t totalLow;   // bytes fed so far, low word
  std::uint32_t totalHigh;  // and high word
  std::uint32_t state[8];
  std::uint8_t block[64];  // totalLow % 64 bytes wait here
};

constexpr int SHA256_DIGEST_SIZE = 32;

void sha256Init(Sha256Context& context) noexcept;
void sha256Update(Sha256Context& context, const std::uint8_t* bytes, std::uint32_t count) noexcept;
// Pads and writes the digest; the context is left as it is.
void sha256Final(Sha256Context& context, std::uint8_t out[SHA256_DIGEST_SIZE]) noexcept;
void sha256Transform(Sha256Context& context, const std::uint8_t block[64]) noexcept;

}  // namespace scriptsock
