// A table of items under small whole-number handles that always gives out the
// lowest free handle: finding takes constant time, adding and removing
// logarithmic time in the number of freed handles.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>

namespace scriptsock {

using Handle = std::uint32_t;

// FreedAllocator serves the set of freed handles (a test gives one that fails).
template <typename Item, typename FreedAllocator = std::allocator<Handle>>
class HandleTable {
  // Taking an item out must not fail half way.
  static_assert(std::is_nothrow_move_constructible_v<Item> && std::is_nothrow_destructible_v<Item>);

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
    spare_ = freed_.extract(freed_.begin());
    return handle;
  }

  // The item under the handle, or null; never creates an entry.
  Item* find(Handle handle) {
    std::optional<Item>* slot = slotOf(handle);
    return slot == nullptr || !slot->has_value() ? nullptr : &**slot;
  }

  // Takes the entry out, then destroys its item; false when there was none.
  // Out of memory, it throws with the entry still in place: the one step that
  // can fail, recording the handle as free, comes before the item moves. It
  // cannot fail right after an add that reused a handle (a failed open gives
  // its handle back so), which left a spare node behind.
  bool remove(Handle handle) {
    std::optional<Item>* slot = slotOf(handle);
    if (slot == nullptr || !slot->has_value()) return false;
    bool top = handle - first_ + 1 == slots_.size();
    if (!top) recordFree(handle);
    [[maybe_unused]] Item leaving = std::move(**slot);
    slot->reset();
    if (top) dropEmptyTop();
    return true;  // `leaving` ends here, with the table already without it
  }

  bool empty() const { return slots_.size() == freed_.size(); }
  // Every handle in use lies below it (and at or above the first).
  Handle limit() const { return first_ + static_cast<Handle>(slots_.size()); }

 private:
  std::optional<Item>* slotOf(Handle handle) {
    if (handle < first_ || handle - first_ >= slots_.size()) return nullptr;
    return &slots_[handle - first_];
  }

  using FreedSet = std::set<Handle, std::less<Handle>, FreedAllocator>;

  // Allocates only when there is no spare node.
  void recordFree(Handle handle) {
    if (spare_.empty()) {
      freed_.insert(handle);
      return;
    }
    spare_.value() = handle;
    freed_.insert(std::move(spare_));
  }

  // Drops the empty slots at the top, with every free handle among them.
  // Extracting and popping never throw.
  void dropEmptyTop() noexcept {
    slots_.pop_back();
    while (!slots_.empty() && !slots_.back().has_value()) {
      spare_ = freed_.extract(std::prev(freed_.end()));
      slots_.pop_back();
    }
  }

  std::deque<std::optional<Item>> slots_;  // slots_[i] holds handle first_ + i
  FreedSet freed_;                         // the empty slots' handles
  typename FreedSet::node_type spare_;     // a node taken out of freed_, kept for the next remove
  Handle first_;
};

}  // namespace scriptsock
