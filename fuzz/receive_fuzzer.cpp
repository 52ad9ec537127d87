// Delivers the input's bytes into a socket's inbound queue in chunks that the
// input chooses and applies the reads it chooses, through the exports and
// through the internal reads, each checked against a plain byte-string model
// of the queue: every result and the bytes left over must agree. The queue
// limit changes as the input says, down to the least a script may set, so
// that the queue fills, hands out pieces and leaves arrivals to the system.
//
// The socket either has no descriptor, so that nothing is received from the
// system, or holds one end of a local socket pair (stream or datagrams) whose
// other end the harness writes to, so that the receive pump runs for real:
// pending counts, receives of at most 1024 bytes, oversized and empty
// datagrams, the wait for a first arrival and the end of a stream. A waiting
// read is made only where its input is there or can no longer come.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "buffer/encoding.h"
#include "edge_values.h"
#include "host/library.h"
#include "registry/handle_registry.h"
#include "input_reader.h"
#include "net/receiving.h"
#include "net/socket.h"
#include "reference_conversions.h"
#include "reference_values.h"
#include "require.h"
#include "scriptsock.h"

using namespace fuzzing;
namespace lib = scriptsock;

namespace scriptsock {
// The harness's way into a socket: what a test of the engine needs and a
// host never gets.
struct SocketProbe {
  static void setFlags(Socket& socket, std::uint32_t flags) { socket.takeFlags(flags); }
  static bool has(const Socket& socket, std::uint32_t flag) { return socket.has(flag); }
  static void setDescriptor(Socket& socket, platform::Descriptor descriptor) {
    socket.descriptor_.reset(descriptor);
  }
  static const std::uint8_t* front(const Socket& socket) { return socket.inbound_.front(); }
  // A delivery as a receive makes it, without the system, through the
  // producer interface: a stream takes what the limit leaves room for, a
  // datagram socket a datagram that is not too long while it has room for
  // the longest. False when nothing joined; `taken` bytes did.
  static bool deliver(Socket& socket, const std::uint8_t* bytes, std::size_t count,
                      const platform::Address& sender, std::size_t& taken) {
    platform::LockGuard guard(socket.lock_);
    Inbound& inbound = socket.inbound_;
    taken = 0;
    if (socket.isStream()) {
      taken = count < inbound.room() ? count : inbound.room();
      if (taken == 0) return false;
      std::uint8_t* area = inbound.reserve(taken);
      REQUIRE(area != nullptr, "out of memory");
      std::memcpy(area, bytes, taken);
      inbound.commit(taken);
      return true;
    }
    if (count > RECEIVE_CHUNK || inbound.room() < RECEIVE_CHUNK) return false;
    std::uint8_t* area = inbound.reserve(RECEIVE_CHUNK, 1);
    REQUIRE(area != nullptr, "out of memory");
    if (count > 0) std::memcpy(area, bytes, count);
    REQUIRE(inbound.commitDatagram(area, count, sender), "a datagram with room was dropped");
    taken = count;
    return true;
  }
  static std::size_t frontDatagramUnread(Socket& socket) {
    platform::LockGuard guard(socket.lock_);
    return socket.inbound_.frontDatagramUnread();
  }
  static bool full(Socket& socket) {
    platform::LockGuard guard(socket.lock_);
    return socket.inbound_.full();
  }
};
}  // namespace scriptsock

namespace {

using Probe = lib::SocketProbe;

constexpr std::size_t TEXT_LIMIT = 1024;  // the most text one string result holds

// The queue as a byte string: appended at the back, taken from the front;
// with the sizes of the datagrams among its bytes, which every take from the
// front uses up in order; and its limit. It is full from when it has less
// room than the longest receive (a byte, or a datagram) until it is read
// down to its low mark.
class QueueModel {
 public:
  void append(const std::string& bytes, bool datagram) {
    bytes_ += bytes;
    if (datagram && !bytes.empty()) datagrams_.push_back(bytes.size());
    noteFull();
  }
  void setLimit(std::size_t limit) {
    limit_ = limit;
    placeLowMark();
  }
  void setLongest(std::size_t longest) {
    longest_ = longest;
    placeLowMark();
  }
  std::size_t limit() const { return limit_; }
  bool refuses(const std::string& delimiter) const { return delimiter.size() > limit_; }
  bool full() const { return full_; }
  std::size_t room() {
    noteFull();
    return full_ ? 0 : limit_ - bytes_.size();
  }
  std::size_t size() const { return bytes_.size(); }
  const std::string& bytes() const { return bytes_; }
  std::size_t frontDatagramUnread() const { return datagrams_.empty() ? 0 : datagrams_.front(); }

  // Exactly `count` bytes from the front, or nothing when fewer are queued.
  bool take(std::size_t count, std::string& out) {
    if (bytes_.size() < count) return false;
    out = bytes_.substr(0, count);
    erase(count);
    return true;
  }

  // The bytes before the first occurrence of the delimiter, at most
  // `capacity` of them; the delimiter goes with the last piece of a token.
  // A delimiter longer than the limit is refused, taking nothing.
  bool takeToken(const std::string& delimiter, std::size_t capacity, std::string& out) {
    if (refuses(delimiter)) return false;
    std::size_t found = bytes_.find(delimiter);
    if (found == std::string::npos && full_) {
      // Nothing can join a full queue to complete the token: its first piece.
      out = bytes_.substr(0, capacity);
      erase(out.size());
      return true;
    }
    if (found == std::string::npos) return false;
    std::size_t length = found < capacity ? found : capacity;
    out = bytes_.substr(0, length);
    erase(length == found ? found + delimiter.size() : length);
    return true;
  }

 private:
  void erase(std::size_t count) {
    bytes_.erase(0, count);
    while (count > 0 && !datagrams_.empty()) {
      std::size_t part = count < datagrams_.front() ? count : datagrams_.front();
      datagrams_.front() -= part;
      count -= part;
      if (datagrams_.front() == 0) datagrams_.pop_front();
    }
    if (full_ && bytes_.size() <= lowMark()) full_ = false;
  }
  std::size_t needed() const { return longest_ < limit_ ? longest_ : limit_; }
  std::size_t lowMark() const { return limit_ / 2 < limit_ - needed() ? limit_ / 2 : limit_ - needed(); }
  void noteFull() {
    if (bytes_.size() + needed() > limit_) full_ = true;
  }
  void placeLowMark() {
    if (full_ && bytes_.size() <= lowMark()) full_ = false;
    noteFull();
  }

  std::string bytes_;
  std::deque<std::size_t> datagrams_;
  std::size_t limit_ = lib::QUEUE_LIMIT;
  std::size_t longest_ = 1;
  bool full_ = false;
};

// What a pump moves from the system into the queue: a stream's pending bytes
// as far as the limit leaves room, datagrams in order while the queue has
// room for the longest (one too long is dropped whole); the rest stays.
void pumpInto(QueueModel& model, std::string& stream, std::vector<std::string>& datagrams) {
  std::size_t bytes = stream.size() < model.room() ? stream.size() : model.room();
  model.append(stream.substr(0, bytes), false);
  stream.erase(0, bytes);
  std::size_t taken = 0;
  for (; taken < datagrams.size() && model.room() >= lib::RECEIVE_CHUNK; ++taken)
    if (datagrams[taken].size() <= lib::RECEIVE_CHUNK) model.append(datagrams[taken], true);
  datagrams.erase(datagrams.begin(), datagrams.begin() + static_cast<std::ptrdiff_t>(taken));
}

// The text a host sees in a result: the bytes up to the first NUL.
std::string asText(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

enum class Source { NONE, STREAM, DATAGRAMS };

struct Harness {
  Harness(lib::Socket* s, lib::Handle h, InputReader& reader) : socket(s), handle(h), in(reader) {}

  lib::Socket* socket;
  double handle;
  QueueModel model;
  InputReader& in;
  Source source = Source::NONE;
  int peer = -1;  // the harness's end of the pair, while open
  // Written to the pair and not yet moved into the queue by a pump.
  std::string pendingStream;
  std::vector<std::string> pendingDatagrams;
  std::thread writer;  // sends to the pair while a read waits

  // Gives the socket one end of a new pair; the socket closes it.
  void connectPair(Source kind) {
    int ends[2];
    int type = (kind == Source::STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
    REQUIRE(socketpair(AF_UNIX, type, 0, ends) == 0, "no socket pair");
    Probe::setDescriptor(*socket, static_cast<lib::platform::Descriptor>(ends[0]));
    peer = ends[1];
    source = kind;
  }

  void closePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }

  void pumped() { pumpInto(model, pendingStream, pendingDatagrams); }

  // A stream read that finds what it needs queued leaves the system's bytes
  // there; every other read pumps.
  void pumpedUnless(bool queueSuffices) {
    if (source != Source::STREAM || !queueSuffices) pumped();
  }
  void pumpedForCount(std::uint32_t count) { pumpedUnless(count != 0 && count <= model.size()); }
  // A full queue gives a piece at once; a refused delimiter receives nothing.
  void pumpedForToken(const std::string& delimiter) {
    if (model.refuses(delimiter)) return;
    pumpedUnless(model.full() || model.bytes().find(delimiter) != std::string::npos);
  }

  QueueModel afterPump() const {
    QueueModel after = model;
    std::string stream = pendingStream;
    std::vector<std::string> datagrams = pendingDatagrams;
    pumpInto(after, stream, datagrams);
    return after;
  }
  std::string queuedAfterPump() const { return afterPump().bytes(); }

  bool nothingPending() const { return pendingStream.empty() && pendingDatagrams.empty(); }

  bool waits() const { return source != Source::NONE && Probe::has(*socket, lib::SF_BLOCKING); }

  // A counted read of a blocking socket waits for one arrival when its queue
  // is empty: end the stream, or send an empty datagram, when none is coming.
  void readyForCountedRead() {
    if (!waits() || model.size() > 0 || !nothingPending()) return;
    if (source == Source::STREAM) return closePeer();
    REQUIRE(send(peer, "", 0, MSG_DONTWAIT) == 0, "no empty datagram");
    pendingDatagrams.emplace_back();
  }

  // A token read of a blocking socket waits until the delimiter is queued or
  // can no longer come: have it sent while the read waits, or end the
  // stream. False when the read would wait forever.
  bool readyForTokenRead(const std::string& delimiter) {
    if (!waits() || model.refuses(delimiter)) return true;
    QueueModel after = afterPump();
    if (after.full() || after.bytes().find(delimiter) != std::string::npos) return true;
    // Each part must arrive whole: one datagram that fits a receive, or a
    // send that the pair's buffer takes at once; and join the queue without
    // filling it, or the read would end with a piece before the last part.
    bool arrivesWhole =
        source == Source::STREAM ? pendingStream.size() < 16384 : delimiter.size() <= lib::RECEIVE_CHUNK;
    bool fits = after.bytes().size() + delimiter.size() + lib::RECEIVE_CHUNK <= after.limit();
    if (peer >= 0 && arrivesWhole && fits && (in.byte() & 1)) {
      sendWhileWaiting(delimiter);
      return true;
    }
    if (source == Source::DATAGRAMS) return false;
    closePeer();
    return true;
  }

  // Sends the delimiter in two parts, a moment apart, from another thread:
  // the read goes round its wait and searches on from where it stopped. The
  // first part never completes a delimiter, so the read ends only once the
  // second is there, and the pump that finds it takes all of it.
  void sendWhileWaiting(const std::string& delimiter) {
    std::size_t split = delimiter.size() / 2;
    if ((queuedAfterPump() + delimiter.substr(0, split)).find(delimiter) != std::string::npos) split = 0;
    std::string first = delimiter.substr(0, split), second = delimiter.substr(split);
    for (const std::string& part : {first, second}) {
      if (part.empty()) continue;
      if (source == Source::STREAM)
        pendingStream += part;
      else
        pendingDatagrams.push_back(part);
    }
    int end = peer;
    bool stream = source == Source::STREAM;
    writer = std::thread([end, stream, first, second] {
      for (const std::string& part : {first, second}) {
        usleep(200);
        for (std::size_t sent = 0; sent < part.size();) {
          ssize_t n = send(end, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
          REQUIRE(n > 0 && (stream || static_cast<std::size_t>(n) == part.size()), "the writer failed");
          sent += static_cast<std::size_t>(n);
        }
      }
    });
  }

  void joinWriter() {
    if (writer.joinable()) writer.join();
  }

  double pickReal() {
    std::uint8_t choice = in.byte();
    if (choice < 0xC0) return EDGE_REALS[choice % EDGE_REAL_COUNT];
    if (choice < 0xF0) return static_cast<double>(choice - 0xC0) + (choice & 1 ? 0.5 : 0);
    return in.real();
  }

  // Delimiters: none (a null pointer), common ones, multi-byte, empty, with
  // bytes above 0x7F, and any bytes of the input (a NUL among them ends the
  // delimiter, as it would for a host).
  std::string pickDelimiter(bool& none) {
    static const char* const COMMON[] = {"\n", "\r\n", "", "\xA7", "ab", "aab", "\xFF\xFE", "\r\n\r\n"};
    std::uint8_t choice = in.byte();
    none = choice == 0x7F;
    if (choice < 0x80) return COMMON[choice % 8];
    return in.bytes(choice < 0xF0 ? choice % 6 + 1 : 100 + in.byte() * 8);
  }

  // Bytes of the input, short or long, or a run of one byte with a few of the
  // input's bytes put in, which makes long tokens and near-misses cheap to reach.
  std::string pickChunk() {
    std::uint8_t choice = in.byte();
    bool run = choice & 0x40;
    std::size_t length = choice < 0x80   ? choice & 0x3F
                         : choice < 0xC0 ? (choice & 0x3F) * 32
                                         : 1000 + in.byte() * 4;
    if (!run) return in.bytes(length);
    std::string bytes(length, static_cast<char>(in.byte()));
    std::string insert = in.bytes(in.byte() % 4);
    if (!bytes.empty() && !insert.empty()) bytes.insert(in.byte() % bytes.size(), insert);
    return bytes;
  }

  void checkQueue() {
    REQUIRE(socket->queuedBytes() == model.size(), "%zu queued, model %zu", socket->queuedBytes(),
            model.size());
    REQUIRE(model.size() == 0 || std::memcmp(Probe::front(*socket), model.bytes().data(), model.size()) == 0,
            "queues differ");
    REQUIRE(Probe::frontDatagramUnread(*socket) == model.frontDatagramUnread(),
            "front datagram %zu unread, model %zu", Probe::frontDatagramUnread(*socket),
            model.frontDatagramUnread());
    REQUIRE(Probe::full(*socket) == model.full(), "full %d, model %d", Probe::full(*socket), model.full());
  }

  void deliver() {
    std::string chunk = pickChunk();
    if (peer >= 0 && in.byte() & 1) return write(chunk);
    lib::platform::Address sender{{in.byte(), in.byte(), in.byte(), in.byte()}, 0};
    std::size_t taken = 0;
    bool joined = Probe::deliver(*socket, reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(),
                                 sender, taken);
    bool datagram = Probe::has(*socket, lib::SF_UDP);
    bool expectJoined = datagram ? chunk.size() <= lib::RECEIVE_CHUNK && model.room() >= lib::RECEIVE_CHUNK
                                 : chunk.size() > 0 && model.room() > 0;
    std::size_t expectTaken = datagram ? chunk.size() : std::min(chunk.size(), model.room());
    REQUIRE(joined == expectJoined && (!joined || taken == expectTaken),
            "delivery of %zu: joined %d, %zu taken", chunk.size(), joined, taken);
    if (!joined) return;
    model.append(chunk.substr(0, taken), datagram);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", sender.ip[0], sender.ip[1], sender.ip[2],
                  sender.ip[3]);
    std::string expected = Probe::has(*socket, lib::SF_UDP) ? dotted : "";
    REQUIRE(expected == socIpAddress(handle), "sender %s, address %s", dotted, socIpAddress(handle));
  }

  // Through the pair, never waiting: what the system takes is pending.
  void write(const std::string& chunk) {
    ssize_t sent = send(peer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) return;
    if (source == Source::STREAM)
      pendingStream.append(chunk, 0, static_cast<std::size_t>(sent));
    else
      pendingDatagrams.push_back(chunk);
  }

  void receiveReal() {
    double type = pickReal();
    std::uint32_t code = referenceHandle(type);
    std::size_t size = referenceSize(code);
    if (size != 0) readyForCountedRead();
    double got = socReceiveReal(handle, type);
    if (size != 0) pumpedForCount(static_cast<std::uint32_t>(size));
    std::string taken;
    if (size == 0 || !model.take(size, taken)) {
      REQUIRE(bitsOf(got) == 0, "type %.17g with %zu queued gave %.17g", type, model.size(), got);
      return;
    }
    checkDecoded(code, reinterpret_cast<const std::uint8_t*>(taken.data()), got);
  }

  void receiveString() {
    double count = pickReal();
    std::int32_t wanted = referenceInt32(count);
    double unused = pickReal();
    readyForCountedRead();
    const char* got = socReceiveString(handle, unused, count);
    pumpedForCount(wanted < 0 ? static_cast<std::uint32_t>(wanted)
                              : static_cast<std::uint32_t>(wanted < 1024 ? wanted : 1024));
    std::string expected, taken;
    if (wanted == 0) {
      model.take(model.size(), taken);
    } else if (wanted > 0 &&
               model.take(static_cast<std::size_t>(wanted) < TEXT_LIMIT ? wanted : TEXT_LIMIT, taken)) {
      expected = asText(taken);
    }
    REQUIRE(got != nullptr && expected == got, "count %.17g gave %zu bytes of text, not %zu", count,
            got ? std::strlen(got) : 0, expected.size());
  }

  void receiveToken() {
    bool none = false;
    std::string delimiter = pickDelimiter(none);
    std::vector<char> exact(delimiter.begin(), delimiter.end());
    exact.push_back('\0');
    if (!readyForTokenRead(none ? "" : asText(delimiter))) return;
    const char* got = socReceiveToken(handle, none ? nullptr : exact.data());
    joinWriter();
    pumpedForToken(none ? "" : asText(delimiter));
    std::string token, expected;
    if (model.takeToken(none ? "" : asText(delimiter), TEXT_LIMIT, token)) expected = asText(token);
    REQUIRE(got != nullptr && expected == got, "token of %zu bytes, model %zu", got ? std::strlen(got) : 0,
            expected.size());
  }

  void peek() {
    double type = pickReal(), count = pickReal();
    std::uint32_t code = referenceHandle(type);
    double got = socPeek(handle, type, count);
    pumped();
    bool enough = code == 0 ? static_cast<double>(model.size()) >= count
                            : referenceSize(code) != 0 && model.size() >= referenceSize(code);
    REQUIRE(got == (enough ? 1 : 0), "peek type %.17g count %.17g with %zu queued gave %g", type, count,
            model.size(), got);
  }

  // The internal token read with a small result area of its own.
  void readUntilInto() {
    std::size_t capacity = 1 + in.byte() % 64;
    bool none = false;
    std::string delimiter = asText(pickDelimiter(none));
    std::vector<char> area(capacity + 1, '\x55');
    if (!readyForTokenRead(delimiter)) return;
    bool found = socket->readUntil(area.data(), capacity, delimiter.c_str());
    joinWriter();
    pumpedForToken(delimiter);
    std::string token;
    bool expected = model.takeToken(delimiter, capacity, token);
    REQUIRE(found == expected, "found %d", found);
    std::string got(area.data(), found ? token.size() : 0);
    REQUIRE(got == token && area[got.size()] == '\0', "token differs");
  }

  // The internal counted read: count 0 takes every queued byte.
  void readBytesInto() {
    std::uint8_t choice = in.byte();
    std::uint32_t count = choice < 0xF0 ? choice % 70 : static_cast<std::uint32_t>(in.word(4));
    readyForCountedRead();
    std::size_t queued = queuedAfterPump().size();
    std::size_t wanted = count == 0 ? queued : count;
    bool discard = choice & 0x80;
    // Room for exactly what the model says may be taken; a wrong success writes past it.
    std::vector<std::uint8_t> area(discard || wanted > queued ? 0 : wanted);
    bool ok = socket->readBytes(discard ? nullptr : area.data(), count);
    pumpedForCount(count);
    std::string taken;
    bool expected = model.take(wanted, taken);
    REQUIRE(ok == expected, "readBytes(%u) answered %d with %zu queued", count, ok, model.size());
    if (ok && !discard && !taken.empty())
      REQUIRE(std::memcmp(area.data(), taken.data(), taken.size()) == 0, "bytes differ");
  }

  // A limit a script may set: the least, those around one or two chunks, the
  // default, or any in between.
  void setLimit() {
    static const std::size_t LIMITS[] = {1024, 1500, 2047, 2048, 4096, lib::QUEUE_LIMIT};
    std::uint8_t choice = in.byte();
    std::size_t limit = choice < 0xC0 ? LIMITS[choice % 6] : 1024 + in.word(2);
    REQUIRE(socOption(handle, OPT_QUEUE_LIMIT, static_cast<double>(limit)) == 1, "limit %zu refused", limit);
    model.setLimit(limit);
  }

  // Any flags for a socket without a descriptor; for a pair, the ones of a
  // socket that pumps its own input and matches the pair's kind.
  void setFlags() {
    static const std::uint32_t FLAGS[] = {0,
                                          lib::SF_BLOCKING,
                                          lib::SF_THREADED,
                                          lib::SF_THREADED | lib::SF_BLOCKING,
                                          lib::SF_UDP,
                                          lib::SF_UDP | lib::SF_BLOCKING};
    std::uint8_t choice = in.byte();
    if (source == Source::NONE)
      Probe::setFlags(*socket, FLAGS[choice % 6]);
    else
      Probe::setFlags(*socket,
                      (choice & 1 ? lib::SF_BLOCKING : 0) | (source == Source::DATAGRAMS ? lib::SF_UDP : 0));
    model.setLongest(Probe::has(*socket, lib::SF_UDP) ? lib::RECEIVE_CHUNK : 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  auto owned = std::make_unique<lib::Socket>();
  lib::Socket* socket = owned.get();
  lib::Handle handle = lib::registry().addSocket(std::move(owned));
  REQUIRE(handle == 1, "the registry held a socket from an earlier input");
  Harness h(socket, handle, in);
  std::uint8_t source = in.byte() % 3;
  if (source != 0) h.connectPair(source == 1 ? Source::STREAM : Source::DATAGRAMS);
  h.setFlags();
  while (!in.done()) {
    switch (in.byte() % 10) {
      case 0:
      case 1:
        h.deliver();
        break;
      case 2:
        h.receiveReal();
        break;
      case 3:
        h.receiveString();
        break;
      case 4:
        h.receiveToken();
        break;
      case 5:
        h.peek();
        break;
      case 6:
        h.readUntilInto();
        break;
      case 7:
        h.readBytesInto();
        break;
      case 8:
        h.setLimit();
        break;
      default:
        h.setFlags();
    }
    h.checkQueue();
  }
  REQUIRE(socDestroy(h.handle) == 1, "the socket was gone");
  h.closePeer();
  return 0;
}
