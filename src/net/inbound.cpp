// A socket's inbound side (see inbound.h).
#include "net/inbound.h"

#include <cstring>

namespace scriptsock {
namespace {

std::size_t smallest(std::size_t a, std::size_t b) { return a < b ? a : b; }

}  // namespace

void Inbound::setLongestReceive(std::size_t longest) {
  longest_ = longest;
  placeLowMark();
}

void Inbound::setLimit(std::size_t limit) {
  limit_ = limit;
  queue_.limitCapacity(InboundQueue::largestWithin(storageBound(limit)));
  placeLowMark();
}

// The room above the limit lets the queue take bytes in while its front is
// read without moving what is queued on every receive.
std::size_t Inbound::storageBound(std::size_t limit) {
  constexpr std::size_t LEAST_MARGIN = 1u << 20;
  return limit + (limit / 4 > LEAST_MARGIN ? limit / 4 : LEAST_MARGIN);
}

// Read down to the low mark, the queue has room for a receive again, however
// small the limit: half of it, or less when the longest datagram needs more.
void Inbound::placeLowMark() {
  needed_ = smallest(longest_, limit_);
  lowMark_ = smallest(limit_ / 2, limit_ - needed_);
  if (full_ && queue_.size() <= lowMark_) full_ = false;
  noteFullness();
}

std::uint8_t* Inbound::reserve(std::size_t bytes, std::size_t datagrams) noexcept {
  std::uint8_t* area = queue_.reserve(bytes);
  // A datagram without room for its record is dropped like one without room for its bytes.
  if (area == nullptr || (datagrams > 0 && !datagrams_.reserve(datagrams))) return nullptr;
  return area;
}

bool Inbound::commitDatagram(const std::uint8_t* at, std::size_t size,
                             const platform::Address& sender) noexcept {
  if (queue_.size() + size > limit_) {
    full_ = true;
    return false;
  }
  state_.store(InputState::OPEN);
  lastSender_ = sender;
  hasSender_ = true;
  if (size == 0) return true;
  std::uint8_t* back = queue_.back();
  if (back != at) std::memmove(back, at, size);
  datagrams_.add(size, sender);
  commit(size);
  return true;
}

bool Inbound::takeToken(char* dest, std::size_t capacity, const char* delimiter) {
  std::size_t found = findDelimiter(delimiter);
  if (found != DelimiterSearch::NOT_FOUND) {
    takeTokenAt(dest, capacity, found);
    return true;
  }
  if (full_) {
    takePiece(dest, capacity);
    return true;
  }
  dest[0] = '\0';
  return false;
}

bool Inbound::fitsDelimiter(const char* delimiter) const {
  const std::size_t length = search_.isForText(delimiter) ? search_.length() : std::strlen(delimiter);
  return length <= limit_;
}

std::size_t Inbound::findDelimiter(const char* delimiter) {
  if (!search_.isForText(delimiter))
    search_.start(reinterpret_cast<const std::uint8_t*>(delimiter), std::strlen(delimiter));
  return search_.find(queue_.front(), queue_.size());
}

// A token longer than the area is handed out in pieces: the delimiter stays
// until the last piece.
void Inbound::takeTokenAt(char* dest, std::size_t capacity, std::size_t found) {
  std::size_t length = smallest(found, capacity);
  takeFront(reinterpret_cast<std::uint8_t*>(dest), length);
  dest[length] = '\0';
  if (length == found) takeFront(nullptr, search_.length());
}

void Inbound::takePiece(char* dest, std::size_t capacity) {
  std::size_t length = smallest(queue_.size(), capacity);
  takeFront(reinterpret_cast<std::uint8_t*>(dest), length);
  dest[length] = '\0';
}

}  // namespace scriptsock
