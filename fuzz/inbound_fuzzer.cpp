// A socket's inbound side on its own, with limits of a few bytes to a few
// hundred and short datagrams, so that the full state comes and goes often:
// producer and consumer calls as the input chooses them, checked against a
// byte-string model of the queue and against what "full" promises. Every
// take writes into an area exactly as large as the model allows, so that
// AddressSanitizer sees any byte too many.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "input_reader.h"
#include "net/inbound.h"
#include "require.h"

using namespace fuzzing;
namespace lib = scriptsock;

namespace {

struct Model {
  std::string bytes;
  std::deque<std::size_t> datagrams;  // sizes of the datagrams among the bytes, unread parts

  void append(const std::string& more, bool datagram) {
    bytes += more;
    if (datagram && !more.empty()) datagrams.push_back(more.size());
  }
  void erase(std::size_t count) {
    bytes.erase(0, count);
    while (count > 0 && !datagrams.empty()) {
      std::size_t part = count < datagrams.front() ? count : datagrams.front();
      datagrams.front() -= part;
      count -= part;
      if (datagrams.front() == 0) datagrams.pop_front();
    }
  }
};

struct Harness {
  explicit Harness(InputReader& reader) : in(reader) {}

  InputReader& in;
  lib::Inbound inbound{64};
  Model model;
  std::size_t longest = 1;  // 1: a stream
  bool kindIsDatagram = false;

  std::size_t needed() const { return longest < inbound.limit() ? longest : inbound.limit(); }
  std::size_t lowMark() const {
    std::size_t half = inbound.limit() / 2, roomy = inbound.limit() - needed();
    return half < roomy ? half : roomy;
  }

  void setKind() {
    kindIsDatagram = in.byte() & 1;
    longest = kindIsDatagram ? 1 + in.byte() % 80 : 1;
    inbound.setLongestReceive(longest);
  }

  void setLimit() { inbound.setLimit(1 + in.byte() % 200 + (in.byte() & 1 ? 0 : in.byte())); }

  // A stream receive: room asked for, some of it reserved, some of that filled.
  void receiveStream() {
    std::size_t room = inbound.room();
    if (inbound.full()) REQUIRE(room == 0, "a full queue offered %zu bytes of room", room);
    if (room == 0) return;
    std::size_t wanted = 1 + in.byte() % room;
    std::uint8_t* area = inbound.reserve(wanted);
    REQUIRE(area != nullptr, "out of memory");
    std::string bytes = in.bytes(in.byte() % (wanted + 1));
    std::memcpy(area, bytes.data(), bytes.size());
    inbound.commit(bytes.size());
    model.append(bytes, false);
  }

  // A batch of datagrams, one to a chunk of `longest` bytes, as many as the
  // room allows; now and then the limit is lowered between room and commit.
  void receiveDatagrams() {
    std::size_t room = inbound.room();
    // A limit below the longest datagram leaves room for one at a time.
    std::size_t batch = room / needed();
    if (batch > 1 + in.byte() % 4) batch = 1 + in.byte() % 4;
    if (batch == 0) {
      REQUIRE(room < needed() || inbound.full(), "room %zu refused", room);
      return;
    }
    std::uint8_t* area = inbound.reserve(batch * longest, batch);
    REQUIRE(area != nullptr, "out of memory");
    std::vector<std::string> received(batch);
    for (std::size_t i = 0; i < batch; ++i) {
      received[i] = in.bytes(in.byte() % (longest + 1));
      std::memcpy(area + i * longest, received[i].data(), received[i].size());
    }
    if (in.byte() == 0xFF) setLimit();
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t before = inbound.size();
      bool fits = before + received[i].size() <= inbound.limit();
      bool joined =
          inbound.commitDatagram(area + i * longest, received[i].size(),
                                 lib::platform::Address{{1, 2, 3, 4}, static_cast<std::uint16_t>(i)});
      REQUIRE(joined == fits, "datagram of %zu with %zu queued, limit %zu: joined %d", received[i].size(),
              before, inbound.limit(), joined);
      if (joined) model.append(received[i], true);
    }
  }

  void take() {
    std::uint8_t choice = in.byte();
    std::size_t count = choice % 96;
    bool enough = count <= model.bytes.size();
    bool discard = choice & 0x80;
    std::vector<std::uint8_t> area(discard || !enough ? 0 : count);
    const bool wasFull = inbound.full();
    bool ok = inbound.take(discard ? nullptr : area.data(), count);
    REQUIRE(ok == enough, "take(%zu) with %zu queued answered %d", count, model.bytes.size(), ok);
    if (!ok) return;
    if (!discard)
      REQUIRE(count == 0 || std::memcmp(area.data(), model.bytes.data(), count) == 0, "bytes differ");
    model.erase(count);
    checkLeftFull(wasFull);
  }

  void takeToken() {
    static const char* const COMMON[] = {"\n", "ab", "", "\r\n", "aab"};
    std::uint8_t choice = in.byte();
    std::string delimiter = choice < 0xC0 ? COMMON[choice % 5] : in.bytes(choice % 4);
    delimiter = delimiter.substr(0, delimiter.find('\0'));
    std::size_t capacity = 1 + in.byte() % 40;
    std::vector<char> area(capacity + 1, '\x55');
    const bool wasFull = inbound.full();
    bool got = inbound.takeToken(area.data(), capacity, delimiter.c_str());

    std::size_t found = model.bytes.find(delimiter);
    std::string expected;
    std::size_t erased = 0;
    if (found != std::string::npos) {
      expected = model.bytes.substr(0, found < capacity ? found : capacity);
      erased = found <= capacity ? found + delimiter.size() : capacity;
    } else if (wasFull) {
      expected = model.bytes.substr(0, capacity);
      erased = expected.size();
    }
    REQUIRE(got == (found != std::string::npos || wasFull), "token read answered %d, full %d", got, wasFull);
    REQUIRE(std::string(area.data(), got ? expected.size() : 0) == expected &&
                area[got ? expected.size() : 0] == 0,
            "token differs");
    model.erase(erased);
    checkLeftFull(wasFull);
  }

  // A take leaves a full queue full until it is down to the low mark.
  void checkLeftFull(bool wasFull) {
    if (wasFull && !inbound.full())
      REQUIRE(inbound.size() <= lowMark(), "free at %zu, low mark %zu", inbound.size(), lowMark());
    if (wasFull && inbound.full()) REQUIRE(inbound.size() > lowMark(), "full at %zu", inbound.size());
  }

  void check() {
    REQUIRE(inbound.size() == model.bytes.size(), "%zu queued, model %zu", inbound.size(),
            model.bytes.size());
    REQUIRE(inbound.publishedSize() == inbound.size(), "published %zu", inbound.publishedSize());
    REQUIRE(model.bytes.empty() || std::memcmp(inbound.front(), model.bytes.data(), model.bytes.size()) == 0,
            "queues differ");
    if (kindIsDatagram) {
      std::size_t front = model.datagrams.empty() ? 0 : model.datagrams.front();
      REQUIRE(inbound.frontDatagramUnread() == front, "front datagram %zu, model %zu",
              inbound.frontDatagramUnread(), front);
    }
    // Not full: room for the longest receive, and exactly the limit's room.
    if (!inbound.full()) {
      std::size_t room = inbound.room();
      REQUIRE(room >= needed() && room == inbound.limit() - inbound.size(),
              "not full with room %zu, %zu queued, limit %zu", room, inbound.size(), inbound.limit());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  Harness h(in);
  h.setLimit();
  h.setKind();
  while (!in.done()) {
    switch (in.byte() % 8) {
      case 0:
      case 1:
        if (h.kindIsDatagram)
          h.receiveDatagrams();
        else
          h.receiveStream();
        break;
      case 2:
      case 3:
        h.take();
        break;
      case 4:
      case 5:
        h.takeToken();
        break;
      case 6:
        h.setLimit();
        break;
      default:
        h.inbound.end(in.byte() & 1 ? lib::InputState::ENDED : lib::InputState::OPEN);
    }
    h.check();
  }
  return 0;
}
