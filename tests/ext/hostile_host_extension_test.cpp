// The extension exports in a host that unmasks invalid and overflow and
// rounds upward: signalling NaNs and odd reals in every real argument, and
// times in seconds, raise no flag and change no mode.
#include <string>

#include "ext/extension_fixture.h"
#include "support/fp_environment.h"

namespace testhost {
namespace {

using HostileExtensionTest = ExtensionTest;

TEST_F(HostileExtensionTest, RealArgumentsRaiseNothing) {
  const double sNaN = signallingNaN();
  const double INF = std::numeric_limits<double>::infinity();
  PlainSocket peer;
  const double tcp = connectClient(0, peer);
  ASSERT_EQ(tcp, 1);

  const FpEnvironment base = readFpEnvironment();
  enterHostileFpMode(base);
  const FpEnvironment hostile = readFpEnvironment();
  const double answers[] = {
      e.socStatus(sNaN),                            // -1
      e.socStatus(tcp),                             // 1
      e.socLocalPort(sNaN),                         // -1
      e.socOption(sNaN, OPT_NODELAY, 1),            // -1
      e.socOption(tcp, sNaN, 1),                    // 0: an unknown code
      e.socOption(tcp, OPT_NODELAY, sNaN),          // 0: out of range
      e.socOption(tcp, OPT_SEND_TIMEOUT, sNaN),     // 0
      e.socOption(tcp, OPT_SEND_TIMEOUT, INF),      // 0
      e.socOption(tcp, OPT_SEND_TIMEOUT, 1e300),    // 0
      e.socOption(tcp, OPT_SEND_TIMEOUT, 0.1),      // 1: a tenth of a second, not exact in binary
      e.socOption(0, OPT_CONNECT_TIMEOUT, 5e-324),  // 1
      e.socOption(0, OPT_CONNECT_TIMEOUT, 0),       // 1
      e.socOption(tcp, OPT_QUEUE_LIMIT, 4096.7),    // 1
  };
  const std::string texts[] = {e.socError(sNaN), e.socError(tcp), e.socError(0)};
  const FpEnvironment after = readFpEnvironment();
  loadFpControl(base.x87Control, base.mxcsr);

  const double expected[] = {-1, 1, -1, -1, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  for (std::size_t i = 0; i < sizeof answers / sizeof *answers; ++i) EXPECT_EQ(answers[i], expected[i]) << i;
  for (const std::string& t : texts) EXPECT_EQ(t, "");
  EXPECT_EQ(optionOf(tcp, Probe::SEND_TIMEOUT_MS, false) / 10, 10);  // 100 ms, to the clock tick
  EXPECT_EQ(after.mxcsr, hostile.mxcsr) << std::hex << after.mxcsr;
  EXPECT_EQ(after.x87Status & X87_EXCEPTION_FLAGS, 0) << std::hex << after.x87Status;
}

}  // namespace
}  // namespace testhost
