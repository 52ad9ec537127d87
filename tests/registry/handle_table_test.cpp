// The lowest-free rule, checked against a plain model under random use.
#include "registry/handle_table.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace scriptsock {
namespace {

TEST(HandleTable, ReusesTheLowestFreeHandle) {
  HandleTable<int> sockets(1);
  EXPECT_EQ(sockets.add(10), 1u);
  EXPECT_EQ(sockets.add(20), 2u);
  EXPECT_EQ(sockets.add(30), 3u);
  EXPECT_TRUE(sockets.remove(2));
  EXPECT_EQ(sockets.add(40), 2u);
  EXPECT_EQ(sockets.add(50), 4u);
  EXPECT_EQ(*sockets.find(2), 40);
}

TEST(HandleTable, FindAndFailedRemoveCreateNothing) {
  HandleTable<int> buffers(0);
  EXPECT_EQ(buffers.find(7), nullptr);
  EXPECT_FALSE(buffers.remove(7));
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(buffers.add(1), 0u);
  EXPECT_TRUE(buffers.remove(0));
  EXPECT_FALSE(buffers.remove(0));
  EXPECT_EQ(buffers.add(1), 0u);
}

// An export holds an item found by its handle while it adds others (a
// connection accepted from a listener, say): the item must not move.
TEST(HandleTable, AFoundItemStaysPutWhileOthersComeAndGo) {
  HandleTable<std::string> table(1);
  Handle kept = table.add("kept");
  std::string* found = table.find(kept);
  for (int i = 0; i < 10000; ++i) table.add(std::string(32, 'x'));
  for (Handle h = 2; h < 10000; h += 3) table.remove(h);
  EXPECT_EQ(table.find(kept), found);
  EXPECT_EQ(*found, "kept");
}

TEST(HandleTable, AgreesWithALinearSearchUnderRandomUse) {
  std::mt19937 random(5);
  for (Handle first : {0u, 1u}) {
    HandleTable<Handle> table(first);
    std::set<Handle> used;
    for (int step = 0; step < 20000; ++step) {
      if (used.empty() || random() % 3 != 0) {
        Handle expected = first;
        while (used.count(expected)) ++expected;
        ASSERT_EQ(table.add(expected), expected);
        used.insert(expected);
      } else {
        auto it = used.begin();
        std::advance(it, random() % used.size());
        Handle h = *it;
        ASSERT_TRUE(table.remove(h));
        used.erase(it);
        ASSERT_EQ(table.find(h), nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace scriptsock
