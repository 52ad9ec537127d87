// A socket's inbound side: the bytes received and not yet read, the records
// of the datagrams among them, the search for a delimiter in them, the limit
// that holds the queue back and the state of the input. The fill paths (the
// pump and the reader thread) feed it through reserve, commit and end; the
// reads take from it, each a function of its state alone. It knows nothing
// of descriptors, threads or waiting. The socket's lock guards it; only
// publishedSize() and state() may be read without.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "buffer/byte_store.h"
#include "net/datagram_boundaries.h"
#include "net/delimiter_search.h"
#include "net/inbound_queue.h"
#include "net/platform.h"

namespace scriptsock {

constexpr std::size_t RECEIVE_CHUNK = 1024;  // the longest text read
// The longest datagram a socket keeps unless OPT_DATAGRAM_SIZE raises it, up
// to the most one UDP datagram over IPv4 carries.
constexpr std::size_t DEFAULT_DATAGRAM_SIZE = 1024;
constexpr std::size_t LARGEST_DATAGRAM = 65507;
static_assert(LARGEST_DATAGRAM <= DatagramBoundaries::LONGEST_RECORDED, "every datagram kept has its record");
// A queue at its limit takes nothing more from the system until the script
// has read it down to the low mark: a stream's bytes wait there, and a
// datagram that does not fit the system's own buffer is dropped by it.
constexpr std::size_t QUEUE_LIMIT = 8u << 20;
constexpr std::size_t QUEUE_LOW_MARK = QUEUE_LIMIT / 2;
// The bounds of a limit a script may set: room for a datagram of the default
// size, and
// a queue the process can hold beside its host. Its storage is one block of
// up to a quarter more than the limit: a 32-bit process under Wine finds
// about 560 MiB in one piece beside the library, and a host takes its share.
constexpr std::size_t QUEUE_LIMIT_MIN = 1024;
constexpr std::size_t QUEUE_LIMIT_MAX = sizeof(void*) == 4 ? 256u << 20 : 512u << 20;

enum class InputState : std::uint8_t {
  OPEN,
  ENDED,    // a stream whose peer closed it, that failed, or that ran out of memory
  FAILING,  // a datagram socket whose last receive failed
};

class Inbound {
 public:
  explicit Inbound(std::size_t limit = QUEUE_LIMIT) { setLimit(limit); }
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // The longest receive that must fit whole: 1 for a stream, whose queue
  // takes any byte that fits, or the longest datagram, which a datagram
  // queue takes only with room for it, so that none is received only to be
  // dropped.
  void setLongestReceive(std::size_t longest);
  std::size_t longestReceive() const { return longest_; }

  // ---- the limit ----

  std::size_t limit() const { return limit_; }
  // The most storage the queue holds at one moment under this limit, growth
  // included: a quarter more than the limit, or 1 MiB more when that is more.
  static std::size_t storageBound(std::size_t limit);
  // A lowered limit may make the queue full at once; a raised one frees it
  // only once it holds no more than the new low mark.
  void setLimit(std::size_t limit);
  // Full: no more bytes join until some are read. So from the moment the
  // limit leaves less room than a receive needs (a byte of a stream, the
  // longest datagram) until the queue is read down to its low mark.
  bool full() const { return full_; }

  // ---- the producer: the pump or the reader thread ----

  // Bytes the limit leaves room for; 0 when full.
  std::size_t room() {
    noteFullness();
    return full_ ? 0 : limit_ - queue_.size();
  }
  // An area of `bytes` at the back for a receive to write into, and room for
  // `datagrams` records; null when memory runs out. Reserved before bytes
  // leave the system, so that none is lost for want of memory.
  std::uint8_t* reserve(std::size_t bytes, std::size_t datagrams = 0) noexcept;
  // A stream's receive wrote `count` bytes (at most what was reserved) into the area.
  void commit(std::size_t count) noexcept {
    queue_.commit(count);
    noteFullness();
  }
  // A datagram that a receive wrote at `at`, inside the reserved area, joins
  // the queue behind the ones before it. False when it is dropped: the limit
  // was lowered since the room was counted. An empty one joins nothing, but
  // like any datagram says that the input works again.
  bool commitDatagram(const std::uint8_t* at, std::size_t size, const platform::Address& sender) noexcept;
  // Nothing more, or nothing for now, will come.
  void end(InputState state) { state_.store(state); }
  InputState state() const { return state_.load(); }

  // ---- the consumer: the reads on the host's thread ----

  std::size_t size() const { return queue_.size(); }
  bool empty() const { return queue_.empty(); }
  const std::uint8_t* front() const { return queue_.front(); }
  // See InboundQueue::publishedSize.
  std::size_t publishedSize() const { return queue_.publishedSize(); }

  // Takes exactly `count` bytes from the front into dest (a null dest
  // discards them). False, taking nothing, when fewer are queued.
  bool take(std::uint8_t* dest, std::size_t count) {
    if (count > queue_.size()) return false;
    takeFront(dest, count);
    return true;
  }
  // Appends exactly `count` bytes from the front to dest in one copy. False,
  // taking nothing, when fewer are queued; running out of memory throws, and
  // nothing is taken either.
  bool takeInto(ByteStore& dest, std::size_t count) {
    if (count > queue_.size()) return false;
    dest.append(queue_.front(), count);
    takeFront(nullptr, count);
    return true;
  }
  // Takes the bytes before the first occurrence of the delimiter into dest
  // as text, at most `capacity` of them; the delimiter goes too when all of
  // them fit, otherwise it stays for the last piece. A full queue without
  // the delimiter gives its first min(size, capacity) bytes as a piece:
  // nothing could join it to complete the token. False otherwise: dest holds
  // the empty text and nothing is taken. The search goes on from where the
  // last one for the same delimiter stopped.
  bool takeToken(char* dest, std::size_t capacity, const char* delimiter);
  // Whether a token read may look for this delimiter: one longer than the
  // limit could never be queued whole, and its search would cost memory
  // for nothing. Reads state that only the reads change.
  bool fitsDelimiter(const char* delimiter) const;

  // The unread bytes of the front datagram (0 when none is queued, always
  // for a stream) and its sender (all zeros then).
  std::size_t frontDatagramUnread() const { return datagrams_.frontUnread(); }
  platform::Address frontDatagramSender() const { return datagrams_.frontSender(); }
  // An IPv6 datagram socket's records keep IPv6 senders (see DatagramBoundaries).
  void holdIpv6Senders() noexcept { datagrams_.holdIpv6Senders(); }
  // The sender of the last datagram that joined; false before the first.
  bool lastSender(platform::Address& sender) const {
    sender = lastSender_;
    return hasSender_;
  }

  // Elementary steps of the delimiter search since its delimiter was set. For tests.
  std::uint64_t searchSteps() const { return search_.steps(); }
  // See InboundQueue::peakStorage. For tests.
  std::size_t peakStorage() const { return queue_.peakStorage(); }

 private:
  // Every take from the front comes through here, so that what is known
  // about the queued bytes moves with them.
  void takeFront(std::uint8_t* dest, std::size_t count) {
    if (dest == nullptr)
      queue_.discard(count);
    else
      queue_.take(dest, count);
    datagrams_.consumed(count);
    search_.consumed(count);
    if (full_ && queue_.size() <= lowMark_) full_ = false;
  }
  void noteFullness() {
    if (queue_.size() + needed_ > limit_) full_ = true;
  }
  std::size_t findDelimiter(const char* delimiter);
  void takeTokenAt(char* dest, std::size_t capacity, std::size_t found);
  void takePiece(char* dest, std::size_t capacity);
  void placeLowMark();

  InboundQueue queue_;
  DatagramBoundaries datagrams_;  // datagram sockets only
  DelimiterSearch search_;        // how far the queue has been searched, and for what
  std::size_t limit_ = QUEUE_LIMIT;
  std::size_t longest_ = 1;  // the longest receive that must fit whole: a byte of a stream, or a datagram
  std::size_t needed_ = 1;   // the least room a receive needs: the longest, or the whole limit if less
  std::size_t lowMark_ = QUEUE_LOW_MARK;
  bool full_ = false;
  std::atomic<InputState> state_{InputState::OPEN};
  platform::Address lastSender_{};  // formatted only when asked for
  bool hasSender_ = false;
};

}  // namespace scriptsock
