// The datagram and wait exports linked in without an entry point: with no
// registry made, each answers its failure value at once.
#include <gtest/gtest.h>

#include "host/library.h"
#include "support/background.h"
#include "support/library_host.h"

extern "C" {
double HOST_CALL socDatagramSize(double) noexcept;
const char* HOST_CALL socDatagramAddress(double) noexcept;
double HOST_CALL socDatagramPort(double) noexcept;
double HOST_CALL socWait(double) noexcept;
}

namespace {

TEST(ExtensionExportsWithoutARegistry, AnswerTheirFailureValues) {
  ASSERT_FALSE(scriptsock::libraryLoaded());
  EXPECT_EQ(socDatagramSize(1), 0);
  EXPECT_STREQ(socDatagramAddress(1), "");
  EXPECT_EQ(socDatagramPort(1), 0);
  double start = testhost::nowMilliseconds();
  EXPECT_EQ(socWait(10), 0);
  EXPECT_LT(testhost::nowMilliseconds() - start, 5000);  // nothing to wait on, nothing to wait for
}

}  // namespace
