// A byte stream whose every position is known: numbered records of 15 hex
// digits and a line feed, 16 bytes each, never a NUL (the string reads stop
// at one). A byte lost, repeated or moved anywhere in a flood shows as the
// first offset where the bytes read differ from it. Allocates nothing, so it
// works where memory has run out.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace testhost {

class StreamPattern {
 public:
  static constexpr std::size_t RECORD = 16;

  explicit StreamPattern(std::uint64_t offset = 0) { seek(offset); }

  void seek(std::uint64_t offset) {
    offset_ = offset;
    std::uint64_t number = offset / RECORD;
    for (int i = DIGITS - 1; i >= 0; --i, number >>= 4) record_[i] = HEX[number & 0xF];
    record_[DIGITS] = '\n';
    at_ = static_cast<unsigned>(offset % RECORD);
  }

  std::uint64_t offset() const { return offset_; }

  // Writes the next `count` bytes of the stream.
  void fill(char* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = record_[at_];
      step();
    }
  }

  // Compares `bytes` with the next `count` bytes of the stream and moves on
  // past them; false from the first difference on, which fault() describes.
  bool take(const char* bytes, std::size_t count) {
    std::size_t i = 0;
    while (fault_[0] == '\0' && i < count) {
      if (at_ == 0 && count - i >= RECORD) {
        if (std::memcmp(bytes + i, record_, RECORD) != 0) return mismatch(bytes + i, RECORD);
        offset_ += RECORD;
        next();
        i += RECORD;
        continue;
      }
      if (bytes[i] != record_[at_]) return mismatch(bytes + i, count - i < RECORD ? count - i : RECORD);
      step();
      ++i;
    }
    offset_ += count - i;
    return fault_[0] == '\0';
  }

  const char* fault() const { return fault_; }

 private:
  static constexpr int DIGITS = 15;
  static constexpr const char* HEX = "0123456789abcdef";

  void step() {
    ++offset_;
    if (++at_ == RECORD) next();
  }

  // The next record's number, digit by digit as an odometer turns.
  void next() {
    at_ = 0;
    for (int i = DIGITS - 1; i >= 0; --i) {
      char& digit = record_[i];
      if (digit == '9') {
        digit = 'a';
        return;
      }
      if (digit != 'f') {
        ++digit;
        return;
      }
      digit = '0';
    }
  }

  bool mismatch(const char* got, std::size_t length) {
    char seen[RECORD + 1] = {0};
    for (std::size_t i = 0; i < length; ++i) seen[i] = got[i] == '\n' ? '|' : got[i] == '\0' ? '.' : got[i];
    char expected[RECORD + 1] = {0};
    for (unsigned i = 0; i < RECORD; ++i) expected[i] = record_[i] == '\n' ? '|' : record_[i];
    std::snprintf(fault_, sizeof fault_, "at byte %llu: '%s' where record '%s' (from its byte %u) belongs",
                  static_cast<unsigned long long>(offset_), seen, expected, at_);
    return false;
  }

  char record_[RECORD];
  unsigned at_ = 0;  // the next byte's place in record_
  std::uint64_t offset_ = 0;
  char fault_[128] = {0};
};

}  // namespace testhost
