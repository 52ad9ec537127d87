// The SHA-256 block functions behind Sha256Transform: each runs `count`
// whole 64-byte blocks into `state`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptsock {

// The 64 round constants, aligned for vector loads; the portable rounds
// carry them as literals.
alignas(16) extern const std::uint32_t SHA256_ROUND_CONSTANTS[64];

void sha256BlocksPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) noexcept;

#if defined(SCRIPTSOCK_SHA_EXTENSIONS)
// CPUID says SHA, SSE4.1 and SSSE3.
bool cpuHasShaExtensions() noexcept;
// Only where cpuHasShaExtensions().
void sha256BlocksShaExtensions(std::uint32_t state[8], const std::uint8_t* blocks,
                               std::size_t count) noexcept;
#endif

#if defined(SCRIPTSOCK_VECTOR_SCHEDULE)
// CPUID says SSSE3.
bool cpuHasSsse3() noexcept;
// Only where cpuHasSsse3().
void sha256BlocksVectorSchedule(std::uint32_t state[8], const std::uint8_t* blocks,
                                std::size_t count) noexcept;
// CPUID says AVX2 and BMI2, and the OS saves the YMM registers.
bool cpuHasAvx2AndBmi2() noexcept;
// Only where cpuHasAvx2AndBmi2().
void sha256BlocksTwoBlockSchedule(std::uint32_t state[8], const std::uint8_t* blocks,
                                  std::size_t count) noexcept;
#endif

}  // namespace scriptsock
