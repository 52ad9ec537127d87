// The lowest-free rule, checked against a plain model under random use.
#include "registry/handle_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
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

// An allocator for the freed set that runs out of memory while told to.
bool allocationsFail = false;

template <typename T>
struct FailingAllocator {
  using value_type = T;
  FailingAllocator() = default;
  template <typename U>
  FailingAllocator(const FailingAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (allocationsFail) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const FailingAllocator&, const FailingAllocator&) { return true; }
  friend bool operator!=(const FailingAllocator&, const FailingAllocator&) { return false; }
};

// A remove that runs out of memory leaves the entry where it was, so that its
// handle is neither lost from the lowest-free search nor given out twice.
TEST(HandleTable, ARemoveOutOfMemoryLeavesTheEntryInPlace) {
  HandleTable<std::unique_ptr<int>, FailingAllocator<Handle>> table(1);
  for (int i = 1; i <= 4; ++i) table.add(std::make_unique<int>(i));
  allocationsFail = true;
  EXPECT_THROW(table.remove(2), std::bad_alloc);
  EXPECT_TRUE(table.remove(4));  // the top slot needs no record
  allocationsFail = false;
  ASSERT_NE(table.find(2), nullptr);
  EXPECT_EQ(**table.find(2), 2);
  EXPECT_EQ(table.add(std::make_unique<int>(5)), 4u);
  EXPECT_TRUE(table.remove(2));
  EXPECT_EQ(table.add(std::make_unique<int>(6)), 2u);
  EXPECT_EQ(table.add(std::make_unique<int>(7)), 5u);
}

// A failed open gives back the handle its add just took: that remove must
// not need memory, or the handle would stay taken by a socket nobody knows.
TEST(HandleTable, AHandleJustReusedGoesBackWithoutMemory) {
  HandleTable<std::unique_ptr<int>, FailingAllocator<Handle>> table(1);
  for (int i = 1; i <= 3; ++i) table.add(std::make_unique<int>(i));
  EXPECT_TRUE(table.remove(2));
  EXPECT_EQ(table.add(std::make_unique<int>(4)), 2u);
  allocationsFail = true;
  EXPECT_TRUE(table.remove(2));
  EXPECT_EQ(table.add(std::make_unique<int>(5)), 2u);
  EXPECT_TRUE(table.remove(2));
  allocationsFail = false;
  EXPECT_EQ(table.find(2), nullptr);
  EXPECT_EQ(table.add(std::make_unique<int>(6)), 2u);
  EXPECT_EQ(table.add(std::make_unique<int>(7)), 4u);
}

}  // namespace
}  // namespace scriptsock
