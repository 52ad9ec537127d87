// A table of items under small whole-number handles that always gives out the
// lowest free handle: finding takes constant time, adding and removing
// logarithmic time in the number of freed handles.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

namespace scriptsock {

using Handle = std::uint32_t;

template <typename Item>
class HandleTable {
 public:
  explicit HandleTable(Handle first) : first_(first) {}

  // Stores the item under the lowest free handle and returns that handle.
  Handle add(Item item) {
    if (freed_.empty()) {
      // A deque grows at its back without moving the items already held.
      slots_.emplace_back(std::move(item));
      return first_ + static_cast<Handle>(slots_.size() - 1);
    }
    Handle handle = *freed_.begin();
    slots_[handle - first_].emplace(std::move(item));
    freed_.erase(freed_.begin());
    return handle;
  }

  // The item under the handle, or null; never creates an entry.
  Item* find(Handle handle) {
    std::optional<Item>* slot = slotOf(handle);
    return slot == nullptr || !slot->has_value() ? nullptr : &**slot;
  }

  // Takes the entry out, then destroys its item; false when there was none.
  bool remove(Handle handle) {
    std::optional<Item>* slot = slotOf(handle);
    if (slot == nullptr || !slot->has_value()) return false;
    [[maybe_unused]] Item leaving = std::move(**slot);
    slot->reset();
    release(handle);
    return true;  // `leaving` ends here, with the table already without it
  }

  bool empty() const { return slots_.size() == freed_.size(); }

 private:
  std::optional<Item>* slotOf(Handle handle) {
    if (handle < first_ || handle - first_ >= slots_.size()) return nullptr;
    return &slots_[handle - first_];
  }

  void release(Handle handle) {
    if (handle - first_ + 1 != slots_.size()) {
      freed_.insert(handle);
      return;
    }
    // Drop the empty slots at the top, with every free handle among them.
    slots_.pop_back();
    while (!slots_.empty() && !slots_.back().has_value()) {
      freed_.erase(std::prev(freed_.end()));
      slots_.pop_back();
    }
  }

  std::deque<std::optional<Item>> slots_;  // slots_[i] holds handle first_ + i
  std::set<Handle> freed_;                 // the empty slots' handles
  Handle first_;
};

}  // namespace scriptsock
