// A table of items under small whole-number handles that always gives out the
// lowest free handle, in logarithmic time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>

namespace scriptsock {

using Handle = std::uint32_t;

template <typename Item>
class HandleTable {
 public:
  explicit HandleTable(Handle first) : next_(first) {}

  // Stores the item under the lowest free handle and returns that handle.
  Handle add(Item item) {
    Handle handle = next_;
    if (!freed_.empty()) {
      handle = *freed_.begin();
      freed_.erase(freed_.begin());
    } else {
      ++next_;
    }
    entries_.emplace(handle, std::move(item));
    return handle;
  }

  // The item under the handle, or null; never creates an entry.
  Item* find(Handle handle) {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Takes the entry out, then destroys its item; false when there was none.
  bool remove(Handle handle) {
    auto node = entries_.extract(handle);
    if (node.empty()) return false;
    release(handle);
    return true;
  }

  bool empty() const { return entries_.empty(); }

 private:
  void release(Handle handle) {
    if (handle + 1 != next_) {
      freed_.insert(handle);
      return;
    }
    // Lower the high-water mark past every free handle right below it.
    --next_;
    while (!freed_.empty() && *freed_.rbegin() + 1 == next_) {
      freed_.erase(std::prev(freed_.end()));
      --next_;
    }
  }

  std::map<Handle, Item> entries_;
  std::set<Handle> freed_;  // free handles below next_
  Handle next_;             // this handle and every one above it are free
};

}  // namespace scriptsock
