// The inbound byte queue (see inbound_queue.h).
#include "net/inbound_queue.h"

#include <cstring>

namespace scriptsock {

void InboundQueue::append(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  if (head_ > 0 && head_ >= size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes, bytes + count);
  publish();
}

void InboundQueue::clear() {
  bytes_.clear();
  head_ = 0;
  publish();
}

std::size_t InboundQueue::find(const std::uint8_t* pattern, std::size_t length, std::size_t from) const {
  std::size_t queued = size();
  if (length == 0) return from <= queued ? from : NOT_FOUND;
  const std::uint8_t* data = front();
  for (std::size_t at = from; at + length <= queued; ++at) {
    const void* first = std::memchr(data + at, pattern[0], queued - length + 1 - at);
    if (first == nullptr) return NOT_FOUND;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(first) - data);
    if (std::memcmp(data + at, pattern, length) == 0) return at;
  }
  return NOT_FOUND;
}

}  // namespace scriptsock
