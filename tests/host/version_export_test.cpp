// scriptsockVersion, seen from a host that loads the library: the text the
// header announces, in the form a host can parse, the same every call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "scriptsock_version.h"
#include "support/library_host.h"

namespace {

using VersionOf0 = const char*(HOST_CALL*)();

TEST(VersionExport, AnswersTheHeadersVersionAsDottedNumbers) {
  testhost::LibraryHost host;
  ASSERT_TRUE(host.loaded()) << testhost::defaultLibraryPath();
  auto version = reinterpret_cast<VersionOf0>(host.find("scriptsockVersion"));
  ASSERT_NE(version, nullptr);
  const char* first = version();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, SCRIPTSOCK_VERSION);
  // Other calls write the result areas; the version text is not one of them.
  host.x.sha256(testhost::text("abc"));
  EXPECT_EQ(version(), first);

  int major = -1, minor = -1, patch = -1, end = 0;
  ASSERT_EQ(std::sscanf(first, "%d.%d.%d%n", &major, &minor, &patch, &end), 3);
  EXPECT_EQ(first[end], '\0');
  EXPECT_EQ(major * 10000 + minor * 100 + patch, SCRIPTSOCK_VERSION_NUMBER);
  EXPECT_EQ(major, SCRIPTSOCK_VERSION_MAJOR);
  EXPECT_EQ(minor, SCRIPTSOCK_VERSION_MINOR);
  EXPECT_EQ(patch, SCRIPTSOCK_VERSION_PATCH);
}

}  // namespace
