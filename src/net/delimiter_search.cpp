// The resumable delimiter search (see delimiter_search.h).
#include "net/delimiter_search.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace scriptsock {

namespace {

// Patterns up to this long share their storage, so that switching between
// "\n" and "\r\n" allocates nothing; a longer one gets storage of its own
// size, so that a socket that once looked for a huge delimiter does not hold
// on to it for a smaller one.
constexpr std::size_t SMALL_PATTERN = 64;

}  // namespace

void DelimiterSearch::start(const std::uint8_t* pattern, std::size_t length) {
  if (static_cast<std::uint64_t>(length) > LONGEST)
    throw std::length_error("delimiter longer than its table can count");
  const std::size_t tableLength = length >= 2 ? length : 0;
  const bool reuse = pattern_.capacity() >= length && border_.capacity() >= tableLength &&
                     pattern_.capacity() <= std::max(length, SMALL_PATTERN) &&
                     border_.capacity() <= std::max(tableLength, SMALL_PATTERN);
  if (reuse) {
    // Within capacity neither allocates, so neither throws.
    pattern_.assign(pattern, pattern + length);
    border_.resize(tableLength);
  } else {
    std::vector<std::uint8_t> copy(pattern, pattern + length);
    std::vector<std::uint32_t> table(tableLength);
    pattern_.swap(copy);
    border_.swap(table);
  }
  forget();
  steps_ = 0;
  buildTable();
}

void DelimiterSearch::keepAfter(std::size_t count) {
  const std::size_t remaining = scanned_ - count;
  scanned_ = remaining;
  if (matched_ <= remaining) return;
  // The matched prefix (or the found occurrence) lost its first bytes: what
  // is left of it that still starts the pattern is its longest border that
  // fits. Only patterns of two bytes or more get here.
  std::size_t k = matched_ == pattern_.size() ? border_[matched_ - 1] : matched_;
  while (k > remaining) {
    k = border_[k - 1];
    ++steps_;
  }
  matched_ = k;
}

// Knuth-Morris-Pratt: while bytes match the pattern the matched length only
// grows; at a mismatch the failure links shorten it, each link paid for by a
// byte that grew it. With nothing matched, memchr finds the next candidate.
std::size_t DelimiterSearch::findLonger(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t length = pattern_.size();
  const std::uint8_t* pattern = pattern_.data();
  const std::uint32_t* border = border_.data();
  const std::size_t from = scanned_;
  std::size_t at = from;
  std::size_t k = matched_;
  std::uint64_t links = 0;
  while (at < size && k < length) {
    if (k == 0) {
      const void* hit = std::memchr(bytes + at, pattern[0], size - at);
      if (hit == nullptr) {
        at = size;
        break;
      }
      at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes) + 1;
      k = 1;
    } else if (pattern[k] == bytes[at]) {
      ++k;
      ++at;
    } else {
      // bytes[at] is compared again, against the shorter prefix.
      k = border[k - 1];
      ++links;
    }
  }
  scanned_ = at;
  matched_ = k;
  steps_ += at - from + links;
  return k == length ? at - length : NOT_FOUND;
}

void DelimiterSearch::buildTable() {
  const std::size_t length = border_.size();
  if (length == 0) return;
  const std::uint8_t* pattern = pattern_.data();
  std::uint32_t* border = border_.data();
  border[0] = 0;
  std::uint32_t k = 0;
  for (std::size_t i = 1; i < length; ++i) {
    for (;;) {
      ++steps_;
      if (pattern[i] == pattern[k]) {
        ++k;
        break;
      }
      if (k == 0) break;
      k = border[k - 1];
    }
    border[i] = k;
  }
}

}  // namespace scriptsock
