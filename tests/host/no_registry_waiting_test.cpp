// The extension exports linked in without an entry point: with no registry
// made, no socket can exist, so each answers what it answers for a handle
// that names none; and socWait still waits out its time.
#include <gtest/gtest.h>

#include <limits>

#include "host/library.h"
#include "support/background.h"
#include "support/library_host.h"

extern "C" {
double HOST_CALL socStatus(double) noexcept;
const char* HOST_CALL socError(double) noexcept;
double HOST_CALL socOption(double, double, double) noexcept;
double HOST_CALL socLocalPort(double) noexcept;
double HOST_CALL socDatagramSize(double) noexcept;
const char* HOST_CALL socDatagramAddress(double) noexcept;
double HOST_CALL socDatagramPort(double) noexcept;
double HOST_CALL socWait(double) noexcept;
double HOST_CALL socAvailable(double) noexcept;
double HOST_CALL socAddressFamily(double) noexcept;
double HOST_CALL socTlsStatus(double) noexcept;
double HOST_CALL socTlsStart(double, const char*, double) noexcept;
const char* HOST_CALL socTlsInfo(double) noexcept;
double HOST_CALL socTlsTrust(double, const char*) noexcept;
}

namespace {

using RealOfHandle = double(HOST_CALL*)(double) noexcept;

TEST(ExtensionExportsWithoutARegistry, AnswerAsForAHandleThatNamesNoSocket) {
  ASSERT_FALSE(scriptsock::libraryLoaded());
  const struct {
    const char* name;
    RealOfHandle call;
  } noSocket[] = {
      {"socStatus", socStatus},
      {"socLocalPort", socLocalPort},
      {"socDatagramSize", socDatagramSize},
      {"socDatagramPort", socDatagramPort},
      {"socAvailable", socAvailable},
      {"socAddressFamily", socAddressFamily},
      {"socTlsStatus", socTlsStatus},
  };
  for (const auto& e : noSocket)
    for (double handle : {0.0, 1.0}) EXPECT_EQ(e.call(handle), -1) << e.name << "(" << handle << ")";
  EXPECT_EQ(socOption(1, 1, 1), -1);
  EXPECT_EQ(socOption(0, 1, 1), 0);  // no default is set either
  EXPECT_STREQ(socError(0), "");
  EXPECT_STREQ(socError(1), "");
  EXPECT_STREQ(socDatagramAddress(1), "");
  EXPECT_EQ(socTlsStart(1, "localhost", 0), -1);
  EXPECT_STREQ(socTlsInfo(1), "");
  EXPECT_EQ(socTlsTrust(1, ""), -1);
  EXPECT_EQ(socTlsTrust(0, ""), 0);
}

// Far from the wait on both sides: a sleep may end a timer tick early, and a
// loaded machine under Wine may wake it late.
TEST(ExtensionExportsWithoutARegistry, AWaitWaitsOutItsTime) {
  ASSERT_FALSE(scriptsock::libraryLoaded());
  double start = testhost::nowMilliseconds();
  EXPECT_EQ(socWait(1), 0);
  double took = testhost::nowMilliseconds() - start;
  EXPECT_GE(took, 900) << "a socWait(1) loop would spin";
  EXPECT_LT(took, 10000);

  start = testhost::nowMilliseconds();
  for (double none : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) EXPECT_EQ(socWait(none), 0);
  EXPECT_LT(testhost::nowMilliseconds() - start, 5000);  // only looks
}

}  // namespace
