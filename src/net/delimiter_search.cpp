// The resumable delimiter search (see delimiter_search.h).
#include "net/delimiter_search.h"

#include <algorithm>
#include <cstring>

namespace scriptsock {

namespace {

// Storage more than this many times what a pattern needs is handed back
// rather than kept: a socket that once looked for a huge delimiter should not
// hold on to it for "\n".
constexpr std::size_t OVERSIZED = 4;
constexpr std::size_t SMALL_PATTERN = 64;

}  // namespace

void DelimiterSearch::start(const std::uint8_t* pattern, std::size_t length) {
  const std::size_t tableLength = length >= 2 ? length : 0;
  const bool reuse = pattern_.capacity() >= length && border_.capacity() >= tableLength &&
                     pattern_.capacity() <= OVERSIZED * std::max(length, SMALL_PATTERN);
  if (reuse) {
    // Within capacity neither allocates, so neither throws.
    pattern_.assign(pattern, pattern + length);
    border_.resize(tableLength);
  } else {
    std::vector<std::uint8_t> copy(pattern, pattern + length);
    std::vector<std::size_t> table(tableLength);
    pattern_.swap(copy);
    border_.swap(table);
  }
  forget();
  steps_ = 0;
  buildTable();
}

bool DelimiterSearch::isFor(const std::uint8_t* pattern, std::size_t length) const {
  return length == pattern_.size() && (length == 0 || std::memcmp(pattern, pattern_.data(), length) == 0);
}

std::size_t DelimiterSearch::find(const std::uint8_t* bytes, std::size_t size) {
  if (size < scanned_) forget();
  switch (pattern_.size()) {
    case 0:
      return 0;
    case 1:
      return findByte(bytes, size);
    default:
      return findLonger(bytes, size);
  }
}

void DelimiterSearch::consumed(std::size_t count) {
  if (count >= scanned_) {
    forget();
    return;
  }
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

std::size_t DelimiterSearch::findByte(const std::uint8_t* bytes, std::size_t size) {
  if (matched_ == 1) return scanned_ - 1;
  const std::size_t from = scanned_;
  const void* hit = std::memchr(bytes + from, pattern_[0], size - from);
  if (hit == nullptr) {
    steps_ += size - from;
    scanned_ = size;
    return NOT_FOUND;
  }
  const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
  steps_ += at - from + 1;
  scanned_ = at + 1;
  matched_ = 1;
  return at;
}

std::size_t DelimiterSearch::findLonger(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t length = pattern_.size();
  if (matched_ == length) return scanned_ - length;
  const std::uint8_t* pattern = pattern_.data();
  const std::size_t* border = border_.data();
  std::size_t at = scanned_;
  std::size_t k = matched_;
  std::uint64_t steps = 0;  // kept in a register, stored once
  while (at < size) {
    if (k == 0) {
      const void* hit = std::memchr(bytes + at, pattern[0], size - at);
      if (hit == nullptr) {
        steps += size - at;
        at = size;
        break;
      }
      const auto first = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes);
      steps += first - at + 1;
      at = first + 1;
      k = 1;  // length >= 2: not yet the whole pattern
      continue;
    }
    const std::uint8_t byte = bytes[at++];
    for (;;) {
      ++steps;
      if (pattern[k] == byte) {
        ++k;
        break;
      }
      if (k == 0) break;
      k = border[k - 1];
    }
    if (k == length) break;
  }
  scanned_ = at;
  matched_ = k;
  steps_ += steps;
  return k == length ? at - length : NOT_FOUND;
}

void DelimiterSearch::buildTable() {
  const std::size_t length = border_.size();
  if (length == 0) return;
  const std::uint8_t* pattern = pattern_.data();
  std::size_t* border = border_.data();
  border[0] = 0;
  std::size_t k = 0;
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
