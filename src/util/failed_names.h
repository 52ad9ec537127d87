// Names whose lookup failed, each remembered for a while from when its
// lookup ended. The clock is the caller's, so that a test can move it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptsock {

class FailedNames {
 public:
  static constexpr int CAPACITY = 64;
  static constexpr std::uint64_t KEPT_US = 30000000;  // 30 s
  static constexpr std::size_t LONGEST_NAME = 255;    // longer than any DNS name

  constexpr FailedNames() = default;

  // Whether the name failed less than KEPT_US before `nowUs`.
  bool contains(const char* name, std::uint64_t nowUs) const;
  // Takes the place of the same name, else of the oldest entry (an unused one
  // counts as oldest). A name longer than LONGEST_NAME is not kept.
  void remember(const char* name, std::uint64_t nowUs);

 private:
  struct Entry {
    char name[LONGEST_NAME + 1] = {};
    std::uint64_t failedAt = 0;
    std::uint64_t order = 0;  // 0 while unused; a later failure has a higher one
  };
  bool fresh(const Entry& entry, std::uint64_t nowUs) const {
    return entry.order != 0 && nowUs - entry.failedAt < KEPT_US;
  }

  Entry entries_[CAPACITY] = {};
  std::uint64_t remembered_ = 0;
};

}  // namespace scriptsock
