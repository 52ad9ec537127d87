// The memory of failed lookups on a clock of the test's own: each name kept
// for 30 s from its failure, 64 names at once, the oldest making room.
#include <gtest/gtest.h>

#include <string>

#include "util/failed_names.h"

namespace scriptsock {
namespace {

constexpr std::uint64_t SECOND_US = 1000000;

std::string nameOf(int i) { return "gone-" + std::to_string(i) + ".test"; }

TEST(FailedNames, AFailureIsKeptForItsTimeFromWhenItWasRemembered) {
  FailedNames names;
  const std::uint64_t failedAt = 1000 * SECOND_US;
  EXPECT_FALSE(names.contains("dead.invalid", failedAt));
  names.remember("dead.invalid", failedAt);
  struct Case {
    std::uint64_t later;
    bool kept;
  } cases[] = {{0, true},
               {29 * SECOND_US, true},
               {FailedNames::KEPT_US - 1, true},
               {FailedNames::KEPT_US, false},
               {3600 * SECOND_US, false}};
  for (const Case& c : cases)
    EXPECT_EQ(names.contains("dead.invalid", failedAt + c.later), c.kept) << c.later << " us later";
  EXPECT_FALSE(names.contains("other.invalid", failedAt));
  EXPECT_FALSE(names.contains("dead.invalid.", failedAt)) << "names match whole";

  // A second failure starts the time again.
  names.remember("dead.invalid", failedAt + 20 * SECOND_US);
  EXPECT_TRUE(names.contains("dead.invalid", failedAt + 45 * SECOND_US));
}

TEST(FailedNames, AFullMemoryForgetsTheOldestNameFirst) {
  FailedNames names;
  std::uint64_t now = 5 * SECOND_US;
  for (int i = 0; i < FailedNames::CAPACITY; ++i) names.remember(nameOf(i).c_str(), now);
  for (int i = 0; i < FailedNames::CAPACITY; ++i) EXPECT_TRUE(names.contains(nameOf(i).c_str(), now)) << i;
  // Failing again keeps one entry per name, and makes it the newest.
  names.remember(nameOf(0).c_str(), now);
  names.remember(nameOf(FailedNames::CAPACITY).c_str(), now);
  EXPECT_TRUE(names.contains(nameOf(0).c_str(), now));
  EXPECT_FALSE(names.contains(nameOf(1).c_str(), now)) << "the oldest made room";
  for (int i = 2; i <= FailedNames::CAPACITY; ++i) EXPECT_TRUE(names.contains(nameOf(i).c_str(), now)) << i;
}

TEST(FailedNames, ANameLongerThanAnyDnsNameIsNotKept) {
  FailedNames names;
  const std::string longest(FailedNames::LONGEST_NAME, 'a'), tooLong(FailedNames::LONGEST_NAME + 1, 'a');
  names.remember(longest.c_str(), 0);
  names.remember(tooLong.c_str(), 0);
  EXPECT_TRUE(names.contains(longest.c_str(), 0));
  EXPECT_FALSE(names.contains(tooLong.c_str(), 0));
}

}  // namespace
}  // namespace scriptsock
