// Finds a delimiter in a run of bytes that grows at the back and is taken
// from the front, in time linear in the bytes looked at, and remembers how far
// it has looked: searching again after more bytes arrived costs only the new
// bytes. Knuth-Morris-Pratt: the failure table is built once per pattern and
// the length of the matched prefix is carried from one call to the next, so
// over any sequence of calls the work is at most about 2 x (pattern + bytes).
// A one-byte pattern is a plain memchr; a longer one skips with memchr for its
// first byte whenever nothing is matched. Bytes compare as unsigned 0..255.
// Its state holds the pattern and a 32-bit table entry per byte: five times
// the pattern's length, or five times a small pattern's room, at most.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace scriptsock {

class DelimiterSearch {
 public:
  static constexpr std::size_t NOT_FOUND = ~std::size_t{0};
  // The longest pattern: its table holds 32-bit lengths.
  static constexpr std::size_t LONGEST = 0xFFFFFFFFu;

  // A new search is for the empty pattern, with nothing looked at.
  DelimiterSearch() = default;

  // Starts a search for a copy of `pattern` (length bytes; may be 0, then
  // `pattern` may be null), with nothing looked at. O(length) time and memory.
  // On bad_alloc, or std::length_error for a pattern longer than LONGEST, it
  // throws and leaves the search as it was.
  void start(const std::uint8_t* pattern, std::size_t length);
  // Whether the search in progress is for exactly these bytes: the caller's
  // check that the remembered progress still applies. O(length) at worst; a
  // plain loop for a short delimiter, since a token read makes this check on
  // every call and a call to memcmp would cost more than its search.
  bool isFor(const std::uint8_t* pattern, std::size_t length) const {
    if (length != pattern_.size()) return false;
    if (length > SHORT_PATTERN) return std::memcmp(pattern, pattern_.data(), length) == 0;
    for (std::size_t i = 0; i < length; ++i)
      if (pattern[i] != pattern_[i]) return false;
    return true;
  }

  // isFor(text, strlen(text)) in one pass: a token read handed a C string
  // needs no strlen while its delimiter stays the same. Reads `text` no
  // further than its terminating NUL.
  bool isForText(const char* text) const {
    const std::size_t length = pattern_.size();
    for (std::size_t i = 0; i < length; ++i)
      if (text[i] == '\0' || static_cast<std::uint8_t>(text[i]) != pattern_[i]) return false;
    return text[length] == '\0';
  }

  // Looks on through bytes[0, size), a run of which bytes[0, scanned()) are
  // the bytes an earlier call already looked at (the run only grew at the
  // back since, or shrank at the front through consumed()). Returns where the
  // first occurrence starts, and scanned() is then that position + length; or
  // NOT_FOUND, and scanned() == size. Calling again on the same run returns
  // the same position at no cost. An empty pattern is found at 0. If size <
  // scanned() the run cannot be the one looked at: the search starts over.
  std::size_t find(const std::uint8_t* bytes, std::size_t size) {
    if (size < scanned_) forget();
    // Found already; always so for the empty pattern, at 0.
    if (matched_ == pattern_.size()) return scanned_ - matched_;
    // Nothing new (an empty queue's bytes may be null: no memchr on them).
    if (size == scanned_) return NOT_FOUND;
    return matched_ == 0 ? findFresh(bytes, size) : findLonger(bytes, size);
  }
  // How many bytes at the front of the run have been looked at.
  std::size_t scanned() const { return scanned_; }
  // The length of the pattern searched for.
  std::size_t length() const { return pattern_.size(); }

  // The caller removed `count` bytes from the front of the run. Any count is
  // allowed: progress before the removed bytes is kept where that is sound,
  // and the search starts over when count >= scanned(). Removing the found
  // token with its delimiter (position + length bytes) always starts over, at
  // no cost. Otherwise the matched prefix may shrink, by failure links whose
  // cost is paid for by the bytes that grew it: linearity holds across calls.
  void consumed(std::size_t count) {
    if (count >= scanned_)
      forget();
    else
      keepAfter(count);
  }
  // The run changed in some other way (cleared, rewritten): start over with
  // the same pattern.
  void forget() {
    scanned_ = 0;
    matched_ = 0;
  }

  // Elementary steps taken since start(): bytes compared or skipped and
  // failure links followed, building the table included. For tests.
  std::uint64_t steps() const { return steps_; }
  // The bytes the state holds for its pattern. For tests.
  std::size_t heldBytes() const { return pattern_.capacity() + border_.capacity() * sizeof(border_[0]); }

 private:
  static constexpr std::size_t SHORT_PATTERN = 8;

  // With nothing matched: memchr for the first byte, which for a one-byte
  // pattern is the whole search, then the run of bytes that go on matching,
  // which for a short delimiter is usually all of it. Only a mismatch after
  // a partial match needs the failure links of findLonger.
  std::size_t findFresh(const std::uint8_t* bytes, std::size_t size) {
    const std::size_t from = scanned_;
    const void* hit = std::memchr(bytes + from, pattern_[0], size - from);
    if (hit == nullptr) {
      steps_ += size - from;
      scanned_ = size;
      return NOT_FOUND;
    }
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
    const std::size_t length = pattern_.size();
    const std::size_t most = length < size - at ? length : size - at;
    std::size_t k = 1;
    while (k < most && bytes[at + k] == pattern_[k]) ++k;
    steps_ += at + k - from;
    scanned_ = at + k;
    matched_ = k;
    if (k == length) return at;
    return k == most ? NOT_FOUND : findLonger(bytes, size);
  }
  std::size_t findLonger(const std::uint8_t* bytes, std::size_t size);
  void keepAfter(std::size_t count);
  void buildTable();

  std::vector<std::uint8_t> pattern_;
  // border_[i]: length of the longest proper prefix of pattern_[0, i] that is
  // also its suffix. Only for patterns of two bytes or more.
  std::vector<std::uint32_t> border_;
  std::size_t scanned_ = 0;
  // Length of the longest suffix of the scanned bytes that is a prefix of the
  // pattern; the whole pattern when the occurrence ending at scanned_ is found.
  std::size_t matched_ = 0;
  std::uint64_t steps_ = 0;
};

}  // namespace scriptsock
