// A host that unmasks the invalid and overflow exceptions and rounds upward,
// as some hosts run: no socket export may trap, raise a flag or change the
// mode, whatever reals the host passes and whatever values the network sends.
#include <cstring>

#include "net/socket_fixture.h"
#include "support/fp_environment.h"

namespace testhost {
namespace {

using HostileHostTest = SocketTest;

std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return bits;
}

void putBits(std::string& wire, std::uint64_t bits, int size) {
  for (int i = 0; i < size; ++i) wire += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

// What a value read from the network must come back as, by its bits. A
// signaling NaN comes back quiet: a 32-bit host takes the result in an x87
// register, and loading a signaling NaN there raises invalid.
struct WireCase {
  double type;
  std::uint64_t sent;
  std::uint64_t expected;
};

const WireCase WIRE_CASES[] = {
    {VT_DOUBLE, 0x7FF0000000000001ull, 0x7FF8000000000001ull},  // signaling NaN
    {VT_DOUBLE, 0xFFF4000000000000ull, 0xFFFC000000000000ull},  // signaling NaN, negative
    {VT_DOUBLE, 0x7FF8000000000000ull, 0x7FF8000000000000ull},  // quiet NaN
    {VT_DOUBLE, 0xFFF0000000000000ull, 0xFFF0000000000000ull},  // -infinity
    {VT_DOUBLE, 0x7FEFFFFFFFFFFFFFull, 0x7FEFFFFFFFFFFFFFull},  // largest double
    {VT_FLOAT, 0x7F800001u, 0x7FF8000020000000ull},             // signaling NaN
    {VT_FLOAT, 0x7FC00000u, 0x7FF8000000000000ull},             // quiet NaN
    {VT_FLOAT, 0xFF800000u, 0xFFF0000000000000ull},             // -infinity
    {VT_FLOAT, 0x00000001u, 0x36A0000000000000ull},             // smallest subnormal
    {VT_FLOAT, 0x7F7FFFFFu, 0x47EFFFFFE0000000ull},             // largest single
    {VT_INT, 0x80000000u, 0xC1E0000000000000ull},               // -2147483648
    {VT_SHORT, 0x8000u, 0xC0E0000000000000ull},                 // -32768
    {VT_BYTE, 0xFFu, 0x406FE00000000000ull},                    // 255
};

const std::uint64_t SUBNORMAL = 0x0000000000000001ull;  // the smallest subnormal double
const std::uint16_t X87_DENORMAL_FLAG = 0x02;

TEST_F(HostileHostTest, SocketExportsLeaveTheFloatingPointEnvironmentAsFound) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  PlainSocket peer;
  const double tcp = connectClient(0, peer);
  ASSERT_EQ(tcp, 1);
  std::string wire;
  for (const WireCase& c : WIRE_CASES)
    putBits(wire, c.sent, c.type == VT_DOUBLE ? 8 : c.type == VT_SHORT ? 2 : c.type == VT_BYTE ? 1 : 4);
  putBits(wire, SUBNORMAL, 8);
  ASSERT_TRUE(peer.sendAll(wire + "line\n"));
  ASSERT_TRUE(waitQueued(tcp, static_cast<double>(wire.size() + 5)));

  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  const FpEnvironment hostile = readFpEnvironment();
  // Results are kept as bits and strings; nothing is compared until the
  // host's mode is back.
  std::uint64_t values[sizeof WIRE_CASES / sizeof *WIRE_CASES];
  for (std::size_t i = 0; i < sizeof WIRE_CASES / sizeof *WIRE_CASES; ++i)
    values[i] = bitsOf(x.socReceiveReal(tcp, WIRE_CASES[i].type));
  const double answers[] = {
      x.socPeek(tcp, VT_STRING, NaN),                          // 0: a NaN count is never met
      x.socPeek(tcp, VT_STRING, INF),                          // 0
      x.socPeek(tcp, VT_STRING, -INF),                         // 1
      x.socPeek(tcp, NaN, 0),                                  // 0: no such type
      x.socReceiveReal(tcp, INF),                              // 0
      x.socReceiveReal(NaN, VT_DOUBLE),                        // -1: no such socket
      x.socCreate(NaN, INF, text("127.0.0.1")),                // -1: a client to port 0
      x.socCreate(SF_UDP + SF_THREADED, 3e9, text("")),        // 2: port 0, the system's choice
      x.socSendToken(tcp, text("x"), NaN, text("127.0.0.1")),  // 1
      x.socAccept(INF),                                        // 0
      x.socDestroy(NaN),                                       // 0
      x.socDestroy(-INF),                                      // 0
      x.socDestroy(2.5),                                       // 1
  };
  const FpEnvironment afterCalls = readFpEnvironment();
  // An x87 unit cannot take a subnormal double without raising its masked
  // denormal flag, as the host itself does whenever it loads one.
  const std::uint64_t subnormal = bitsOf(x.socReceiveReal(tcp, VT_DOUBLE));
  const FpEnvironment afterSubnormal = readFpEnvironment();
  enterHostileFpMode(base);
  const std::string texts[] = {
      x.socReceiveString(tcp, NaN, NaN),   // "": takes nothing
      x.socReceiveString(tcp, 0, 1e300),   // ""
      x.socReceiveToken(tcp, text("\n")),  // line
      x.socIpAddress(NaN),                 // ""
      x.socIpAddress(-INF),                // ""
  };
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);

  for (std::size_t i = 0; i < sizeof WIRE_CASES / sizeof *WIRE_CASES; ++i)
    EXPECT_EQ(values[i], WIRE_CASES[i].expected)
        << "case " << i << std::hex << ", sent " << WIRE_CASES[i].sent;
  const double expected[] = {0, 0, 1, 0, 0, -1, -1, 2, 1, 0, 0, 0, 1};
  for (std::size_t i = 0; i < sizeof answers / sizeof *answers; ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  const std::string expectedTexts[] = {"", "", "line", "", ""};
  for (std::size_t i = 0; i < sizeof texts / sizeof *texts; ++i) EXPECT_EQ(texts[i], expectedTexts[i]) << i;
  EXPECT_EQ(peer.receive(1), "x");
  EXPECT_EQ(subnormal, SUBNORMAL);
  EXPECT_EQ(afterCalls.x87Status & X87_EXCEPTION_FLAGS, 0) << std::hex << afterCalls.x87Status;
  EXPECT_EQ(afterCalls.mxcsr & SSE_EXCEPTION_FLAGS, 0u) << std::hex << afterCalls.mxcsr;
  EXPECT_EQ(afterSubnormal.x87Status & X87_EXCEPTION_FLAGS & ~X87_DENORMAL_FLAG, 0)
      << std::hex << afterSubnormal.x87Status;
  EXPECT_EQ(afterSubnormal.mxcsr & SSE_EXCEPTION_FLAGS, 0u) << std::hex << afterSubnormal.mxcsr;
  EXPECT_EQ(after.x87Control, hostile.x87Control);
  EXPECT_EQ(after.mxcsr & ~SSE_EXCEPTION_FLAGS, hostile.mxcsr & ~SSE_EXCEPTION_FLAGS);
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0) << std::hex << after.x87Status;
  EXPECT_EQ(after.mxcsr & SSE_EXCEPTION_FLAGS, 0u) << std::hex << after.mxcsr;
}

// bufferAdd puts a double on the wire exactly as the host passed it, bit
// for bit: the 32-bit DLL never moves a double through the x87 unit, which
// would quiet a signalling NaN (7FF0...01 would go out as 7FF8...01).
TEST_F(HostileHostTest, DoublesGoOutBitForBit) {
  const std::uint64_t CASES[] = {
      0x7FF0000000000001ull,  // signalling NaN
      0xFFF4000000000000ull,  // signalling NaN, negative
      0x7FF8000000000123ull,  // quiet NaN with a payload
      0x8000000000000000ull,  // -0
      0x0000000000000001ull,  // smallest subnormal
      0x7FEFFFFFFFFFFFFFull,  // largest double
  };
  PlainSocket peer;
  const double tcp = connectClient(0, peer);
  ASSERT_EQ(tcp, 1);
  const double b = x.bufferCreate();
  std::string expected;
  for (std::uint64_t bits : CASES) {
    double value;
    std::memcpy(&value, &bits, 8);
    EXPECT_EQ(x.bufferAdd(b, VT_DOUBLE, value, nullptr), 1);
    putBits(expected, bits, 8);
  }
  ASSERT_EQ(x.socSendBuffer(tcp, b, 0, text("")), 1);
  const std::string sent = peer.receive(expected.size());
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sizeof CASES / sizeof *CASES; ++i) {
    std::uint64_t got = 0;
    for (int k = 0; k < 8; ++k) got |= std::uint64_t{static_cast<unsigned char>(sent[8 * i + k])} << (8 * k);
    EXPECT_EQ(got, CASES[i]) << std::hex << "sent " << CASES[i] << ", went out as " << got;
  }
}

// A host that hands reals over in SSE registers (every 64-bit one, and a
// 32-bit one built for SSE2 as this test is) passes a signaling NaN
// untouched: every real argument of every export gets one.
TEST_F(HostileHostTest, SignalingNaNArgumentsRaiseNothing) {
  const double sNaN = signallingNaN();
  PlainSocket peer;
  const double tcp = connectClient(0, peer);
  ASSERT_EQ(tcp, 1);
  const double b = x.bufferCreate();
  ASSERT_EQ(b, 0);

  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  const FpEnvironment hostile = readFpEnvironment();
  const double answers[] = {
      x.socPeek(tcp, VT_STRING, sNaN),                  // 0: a NaN count is never met
      x.socPeek(sNaN, sNaN, sNaN),                      // 0
      x.socCreate(sNaN, sNaN, text("")),                // -1: a client to port 0
      x.socAccept(sNaN),                                // 0
      x.socReceiveReal(sNaN, sNaN),                     // -1
      x.socReceiveReal(tcp, sNaN),                      // 0
      x.socSendToken(sNaN, text("x"), sNaN, text("")),  // -1
      x.socSendBuffer(sNaN, sNaN, sNaN, text("")),      // -1
      x.socSendBuffer(tcp, sNaN, sNaN, text("")),       // 0: no such buffer
      x.bufferAdd(sNaN, sNaN, sNaN, text("")),          // 0
      x.bufferAdd(b, sNaN, sNaN, text("")),             // 1: an unknown type
      x.bufferAdd(b, VT_DOUBLE, sNaN, text("")),        // 1
      x.bufferAdd(b, VT_FLOAT, sNaN, text("")),         // 1
      x.bufferAdd(b, VT_INT, sNaN, text("")),           // 1
      x.socSendBuffer(tcp, b, sNaN, text("")),          // 1
      x.bufferDestroy(sNaN),                            // 0
      x.socDestroy(sNaN),                               // 0
  };
  const std::string texts[] = {
      x.socReceiveString(sNaN, sNaN, sNaN),
      x.socReceiveString(tcp, sNaN, sNaN),
      x.socReceiveToken(sNaN, text("\n")),
      x.socIpAddress(sNaN),
  };
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);

  const double expected[] = {0, 0, -1, 0, -1, 0, -1, -1, 0, 0, 1, 1, 1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < sizeof answers / sizeof *answers; ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  for (const std::string& t : texts) EXPECT_EQ(t, "");
  // The double goes out as it came in, the single as a NaN, the integer as
  // the integer of a NaN.
  const std::string sent = peer.receive(16);
  ASSERT_EQ(sent.size(), 16u);
  EXPECT_EQ(sent.substr(0, 8), std::string("\x01\x00\x00\x00\x00\x00\xF0\x7F", 8));
  std::uint32_t single = 0;
  for (int i = 0; i < 4; ++i) single |= std::uint32_t(static_cast<unsigned char>(sent[8 + i])) << (8 * i);
  EXPECT_TRUE((single & 0x7F800000u) == 0x7F800000u && (single & 0x007FFFFFu) != 0) << std::hex << single;
  EXPECT_EQ(sent.substr(12, 4), std::string("\x00\x00\x00\x80", 4));
  EXPECT_EQ(after.mxcsr, hostile.mxcsr) << std::hex << after.mxcsr;
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0) << std::hex << after.x87Status;
}

}  // namespace
}  // namespace testhost
