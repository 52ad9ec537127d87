// Direct access to the x87 and SSE control and status words, so that tests can
// put the host's floating-point environment in an unusual state and check
// that the library leaves it exactly so. x86 and x86-64 only, every target.
#pragma once

#include <cstdint>

namespace testhost {

struct FpEnvironment {
  std::uint16_t x87Control;
  std::uint16_t x87Status;
  std::uint32_t mxcsr;
};

constexpr std::uint16_t X87_EXCEPTION_FLAGS = 0x3F;
constexpr std::uint32_t SSE_EXCEPTION_FLAGS = 0x3F;

inline FpEnvironment readFpEnvironment() {
  FpEnvironment e;
  asm volatile("fnstcw %0" : "=m"(e.x87Control));
  asm volatile("fnstsw %0" : "=m"(e.x87Status));
  asm volatile("stmxcsr %0" : "=m"(e.mxcsr));
  return e;
}

// Loads the control words and clears every exception flag.
inline void loadFpControl(std::uint16_t x87Control, std::uint32_t mxcsr) {
  std::uint32_t cleanMxcsr = mxcsr & ~SSE_EXCEPTION_FLAGS;
  asm volatile("fnclex");
  asm volatile("fldcw %0" : : "m"(x87Control));
  asm volatile("ldmxcsr %0" : : "m"(cleanMxcsr));
}

inline void clearFpFlags() {
  FpEnvironment e = readFpEnvironment();
  loadFpControl(e.x87Control, e.mxcsr);
}

// The exception flags raised since clearFpFlags, those of the x87 unit
// shifted up by 8. The 32-bit builds, tests and library alike, pass doubles
// in SSE2 registers, so a signalling NaN argument flags nothing there either.
inline unsigned raisedFpFlags() {
  FpEnvironment e = readFpEnvironment();
  return (e.mxcsr & SSE_EXCEPTION_FLAGS) | static_cast<unsigned>(e.x87Status & X87_EXCEPTION_FLAGS) << 8;
}

// A NaN that a comparison of doubles flags as invalid, quiet ones do not.
inline double signallingNaN() {
  const std::uint64_t bits = 0x7FF0000000000001ull;
  double value;
  __builtin_memcpy(&value, &bits, sizeof value);
  return value;
}

// Rounding upward, invalid and overflow unmasked, in both units.
inline void enterHostileFpMode(const FpEnvironment& base) {
  std::uint16_t x87 = static_cast<std::uint16_t>((base.x87Control & ~0x0C00 & ~0x0009) | 0x0800);
  std::uint32_t sse = (base.mxcsr & ~0x6000u & ~0x0480u) | 0x4000u;
  loadFpControl(x87, sse);
}

}  // namespace testhost
