// The wake a socWait makes lives until the library is unloaded, and no
// longer: loads and unloads that each waited leave no descriptor behind.
#include <gtest/gtest.h>

#include <memory>

#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

TEST(UnloadAfterAWait, LeavesNoDescriptorBehind) {
  ASSERT_NO_FATAL_FAILURE({
    LibraryHost warm;  // what the first load leaves of the system's own, as elsewhere
    ASSERT_EQ(warm.x.socCreate(SF_UDP + SF_THREADED, 0, text("")), 1);
  });
  sleepMilliseconds(50);
  const int threads = threadCount();
  const int descriptors = openDescriptorCount();
  const int rounds = 3;
  for (int round = 1; round <= rounds; ++round) {
    auto host = std::make_unique<LibraryHost>();
    ASSERT_TRUE(host->loaded());
    auto wait = reinterpret_cast<RealOf1>(host->find("socWait"));
    ASSERT_NE(wait, nullptr);
    ASSERT_EQ(host->x.socCreate(SF_UDP + SF_THREADED, 0, text("")), 1);
    EXPECT_EQ(wait(0.01), 0);
    host->unload();
  }
  const ProcessCounts after = settledCounts(threads, descriptorsAllowed(descriptors, rounds), 3000);
  EXPECT_EQ(after.threads, threads);
  EXPECT_LE(after.descriptors, descriptorsAllowed(descriptors, rounds));
}

}  // namespace
}  // namespace testhost
