// Appends typed values to a buffer and checks every append against an
// encoder written here on its own (the hardware's conversions, shifts for the
// byte order), decodes the bytes back, and checks that neither the appends
// nor the host's real-to-integer conversions depend on or touch the
// floating-point environment, under each rounding mode.
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffer/encoding.h"
#include "edge_values.h"
#include "host/convert.h"
#include "input_reader.h"
#include "reference_conversions.h"
#include "reference_values.h"
#include "require.h"

using namespace scriptsock;
using namespace fuzzing;

namespace {

const int ROUNDING_MODES[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};

std::uint32_t singleBitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

void appendShifted(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// What one append must do, worked out under round-to-nearest.
struct Expected {
  bool result;
  std::vector<std::uint8_t> bytes;
};

Expected referenceAppend(std::uint32_t type, double value, const char* text) {
  Expected e{true, {}};
  switch (type) {
    case VT_STRING: {
      if (text == nullptr) return {false, {}};
      std::uint32_t count = static_cast<std::uint32_t>(referenceInt32(value));
      std::size_t length = std::strlen(text);
      if (count > length + 1) return {false, {}};  // past the terminator: refused
      e.bytes.assign(text, text + count);
      return e;
    }
    case VT_BYTE:
      appendShifted(e.bytes, static_cast<std::uint32_t>(referenceInt32(value)), 1);
      return e;
    case VT_SHORT:
      appendShifted(e.bytes, static_cast<std::uint16_t>(referenceInt16(value)), 2);
      return e;
    case VT_INT:
      appendShifted(e.bytes, static_cast<std::uint32_t>(referenceInt32(value)), 4);
      return e;
    case VT_FLOAT:
      appendShifted(e.bytes, singleBitsOf(static_cast<float>(value)), 4);
      return e;
    case VT_DOUBLE:
      appendShifted(e.bytes, bitsOf(value), 8);
      return e;
    default:
      return e;
  }
}

// Values near the places where conversions round or saturate.
double pickValue(InputReader& in) {
  std::uint8_t choice = in.byte();
  switch (choice % 6) {
    case 0:
      return EDGE_REALS[in.byte() % EDGE_REAL_COUNT];
    case 1:
      return in.real();
    case 2: {
      // Halfway between two neighbouring singles: ties go to the even one.
      float low = singleOf(static_cast<std::uint32_t>(in.word(4)));
      if (!std::isfinite(low)) low = 1.0f;
      float high = std::nextafter(low, std::numeric_limits<float>::infinity());
      double middle = (static_cast<double>(low) + static_cast<double>(high)) / 2;
      int nudge = in.byte() % 3;  // exactly halfway, or one double step to either side
      if (nudge == 1) middle = std::nextafter(middle, -std::numeric_limits<double>::infinity());
      if (nudge == 2) middle = std::nextafter(middle, std::numeric_limits<double>::infinity());
      return middle;
    }
    case 3: {
      // A power of two that bounds an integer type, give or take a little.
      static const double LIMITS[] = {128, 256, 32768, 65536, 2147483648.0, 4294967296.0};
      double limit = LIMITS[in.byte() % 6];
      std::uint8_t shape = in.byte();
      double value = shape & 1 ? -limit : limit;
      if (shape & 2) value = std::nextafter(value, shape & 4 ? 0.0 : value * 2);
      if (shape & 8) value += shape & 16 ? 0.5 : -0.5;
      if (shape & 32) value += shape & 64 ? 1 : -1;
      return value;
    }
    case 4:
      return static_cast<double>(static_cast<std::int32_t>(in.word(4)));
    default:
      return static_cast<double>(static_cast<std::int16_t>(in.word(2))) + (in.byte() % 4) * 0.25;
  }
}

std::uint32_t pickType(InputReader& in) {
  static const std::uint32_t UNKNOWN[] = {6, 7, 255, 0x80000000u, 0xFFFFFFFFu};
  std::uint8_t choice = in.byte();
  return choice < 240 ? choice % 6 : UNKNOWN[choice % 5];
}

// The text of a string append: none, or bytes of the input, which may hold
// a NUL that ends the text early, as a host's would.
std::string pickText(InputReader& in, bool& none) {
  std::uint8_t choice = in.byte();
  none = choice == 0xFF;
  if (none) return {};
  std::size_t length = choice < 0xF0 ? choice % 40 : 1000 + in.byte() * 8;
  return in.bytes(length);
}

// The host's conversions of handles, ports, codes and counts.
struct Converted {
  std::int32_t integer;
  std::uint32_t handle, typeCode;
  std::uint16_t port;
};

Converted convertAsHost(double value) {
  return {toInteger(value), toHandle(value), toTypeCode(value), toPort(value)};
}

void checkHostConversions(double value, const Converted& c) {
  std::int32_t expected = referenceInt32(value);
  REQUIRE(c.integer == expected, "%.17g truncated to %d", value, c.integer);
  REQUIRE(c.handle == static_cast<std::uint32_t>(expected), "handle of %.17g", value);
  REQUIRE(c.port == static_cast<std::uint16_t>(expected), "port of %.17g", value);
  REQUIRE(c.typeCode == static_cast<std::uint32_t>(expected), "type code of %.17g", value);
}

void checkEnvironmentKept(int mode, const char* what, double value) {
  int flags = std::fetestexcept(FE_ALL_EXCEPT);
  int after = std::fegetround();
  std::fesetround(FE_TONEAREST);
  REQUIRE(flags == 0, "%s of %.17g raised floating-point flags %#x", what, value, flags);
  REQUIRE(after == mode, "%s of %.17g changed the rounding mode", what, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  Buffer buffer;
  std::vector<std::uint8_t> expected;
  while (!in.done()) {
    std::uint32_t type = pickType(in);
    volatile double value = pickValue(in);
    bool noText = false;
    std::string text = pickText(in, noText);
    // An exact copy on the heap, so that reading past its end is caught.
    std::vector<char> exact(text.begin(), text.end());
    exact.push_back('\0');
    const char* textArgument = noText ? nullptr : exact.data();
    int mode = ROUNDING_MODES[in.byte() % 4];

    Expected e = referenceAppend(type, value, textArgument);

    std::fesetround(mode);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::size_t before = buffer.size();
    bool result = appendValue(buffer, type, value, textArgument);
    checkEnvironmentKept(mode, "appendValue", value);

    REQUIRE(result == e.result, "type %u value %.17g answered %d", type, static_cast<double>(value), result);
    REQUIRE(buffer.size() - before == e.bytes.size(), "type %u value %.17g appended %zu bytes, not %zu", type,
            static_cast<double>(value), buffer.size() - before, e.bytes.size());
    REQUIRE(std::equal(e.bytes.begin(), e.bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(before)),
            "type %u value %.17g (bits %016llx) appended other bytes", type, static_cast<double>(value),
            static_cast<unsigned long long>(bitsOf(value)));
    expected.insert(expected.end(), e.bytes.begin(), e.bytes.end());

    if (type != VT_STRING) {
      static const std::uint8_t NONE[MAX_VALUE_SIZE] = {};
      const std::uint8_t* encoded = e.bytes.empty() ? NONE : buffer.data() + before;
      std::fesetround(mode);
      std::feclearexcept(FE_ALL_EXCEPT);
      double decoded = decodeValue(type, encoded);
      checkEnvironmentKept(mode, "decodeValue", value);
      checkDecoded(type, encoded, decoded);
    }

    std::fesetround(mode);
    std::feclearexcept(FE_ALL_EXCEPT);
    Converted converted = convertAsHost(value);
    checkEnvironmentKept(mode, "conversion", value);
    checkHostConversions(value, converted);
  }
  REQUIRE(buffer.size() == expected.size() && std::equal(buffer.begin(), buffer.end(), expected.begin()),
          "the buffer as a whole differs");
  return 0;
}
