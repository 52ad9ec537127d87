// The flood tests trust StreamPattern to see every lost or moved byte: it
// must agree with itself over any cut of the stream and catch a single gap.
#include "support/stream_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace testhost {
namespace {

std::string streamOf(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  StreamPattern pattern(offset);
  pattern.fill(&bytes[0], count);
  return bytes;
}

TEST(StreamPattern, ReadsBackOverAnyCutAndFromAnyOffset) {
  // Past 16^2 records the odometer carries through several digits.
  const std::string whole = streamOf(0, 70000);
  EXPECT_EQ(whole.substr(0, 32), "000000000000000\n000000000000001\n");
  EXPECT_EQ(whole.substr(16 * 0x1ff, 16), "0000000000001ff\n");
  EXPECT_EQ(whole.find('\0'), std::string::npos);
  for (std::size_t piece : {1u, 7u, 16u, 1000u, 4096u}) {
    StreamPattern check;
    for (std::size_t at = 0; at < whole.size(); at += piece)
      ASSERT_TRUE(check.take(whole.data() + at, std::min(piece, whole.size() - at))) << check.fault();
    EXPECT_EQ(check.offset(), whole.size());
  }
  for (std::uint64_t offset : {5ull, 16ull * 0xfff + 3, (1ull << 40) + 9}) {
    StreamPattern check(offset);
    EXPECT_TRUE(check.take(streamOf(offset, 100).data(), 100)) << check.fault();
  }
  EXPECT_EQ(streamOf(16 * 0xfffff, 32), "0000000000fffff\n000000000100000\n");
}

TEST(StreamPattern, FindsOneByteMissingOrChanged) {
  const std::string whole = streamOf(0, 5000);
  for (std::size_t gap : {0u, 15u, 16u, 2049u, 4990u}) {
    std::string cut = whole;
    cut.erase(gap, 1);
    StreamPattern check;
    EXPECT_FALSE(check.take(cut.data(), cut.size())) << "gap at " << gap;
    EXPECT_NE(std::string(check.fault()).find("at byte "), std::string::npos);
  }
  std::string changed = whole;
  changed[3000] = 'x';
  StreamPattern check;
  EXPECT_FALSE(check.take(changed.data(), changed.size()));
  EXPECT_EQ(std::string(check.fault()).rfind("at byte 2992:", 0), 0u) << check.fault();
}

}  // namespace
}  // namespace testhost
