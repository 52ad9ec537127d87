// Feeds a TLS client session what a hostile peer might send, in pieces the
// input chooses, between reads, writes and the end of the stream. No peer can
// finish a handshake without the client's keys, so the session must stay
// HANDSHAKING or fail for one of the handshake's reasons, give no plaintext
// and take none, and a stream that ends must fail it.
//
// Input: one byte of settings (bit 0: verify off; bit 1: an IP address name),
// then operations of one byte each: receive (a two-byte length and that many
// bytes), read, write, end of stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_reader.h"
#include "net/tls.h"
#include "require.h"

using namespace fuzzing;
namespace tls = scriptsock::tls;
using scriptsock::platform::Failure;

namespace {

bool isHandshakeFailure(Failure failure) {
  switch (failure) {
    case Failure::CERT_NOT_TRUSTED:
    case Failure::CERT_NAME_MISMATCH:
    case Failure::CERT_EXPIRED:
    case Failure::HANDSHAKE_FAILED:
    case Failure::PROTOCOL_VERSION:
    case Failure::OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

void requireNotSecure(tls::Session& session) {
  tls::State state = session.state();
  REQUIRE(state == tls::State::HANDSHAKING || state == tls::State::FAILED, "state %d",
          static_cast<int>(state));
  if (state == tls::State::FAILED)
    REQUIRE(isHandshakeFailure(session.failure()), "failure %d", static_cast<int>(session.failure()));
  else
    REQUIRE(session.failure() == Failure::NONE, "failure %d while handshaking",
            static_cast<int>(session.failure()));
  REQUIRE(session.info().empty(), "info %s", session.info().c_str());
}

// Takes what the session has to send, sometimes in two steps.
void drain(tls::Session& session, std::uint8_t split) {
  tls::Bytes out = session.outgoing();
  if (out.size == 0) return;
  REQUIRE(out.data != nullptr, "no bytes for %zu", out.size);
  std::size_t first = out.size * split / 256;
  session.consumeOutgoing(first);
  REQUIRE(session.outgoing().size == out.size - first, "consumed %zu of %zu", first, out.size);
  session.consumeOutgoing(out.size);  // more than is left: the rest
  REQUIRE(session.outgoing().size == 0, "left %zu", session.outgoing().size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  std::uint8_t settingsByte = input.byte();
  tls::ClientSettings settings;
  settings.serverName = settingsByte & 2 ? "127.0.0.1" : "server.test";
  settings.verify = (settingsByte & 1) == 0;
  settings.ownTrustOnly = true;  // no system store to load for every input
  Failure failure = Failure::OTHER;
  auto session = tls::startClient(settings, failure);
  REQUIRE(session != nullptr, "no session: failure %d", static_cast<int>(failure));
  REQUIRE(session->outgoing().size > 0, "no ClientHello");
  bool ended = false;
  while (!input.done()) {
    std::uint8_t op = input.byte();
    switch (op % 4) {
      case 0: {
        std::string bytes = input.bytes(input.word(2));
        session->receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        break;
      }
      case 1: {
        std::uint8_t area[300];
        REQUIRE(session->read(area, op % sizeof area) == 0, "plaintext from a peer without the keys");
        break;
      }
      case 2: {
        std::uint8_t plain[16] = {};
        REQUIRE(!session->write(plain, op % sizeof plain), "a write before the handshake ended");
        break;
      }
      case 3:
        session->receiveEnd();
        ended = true;
        break;
    }
    requireNotSecure(*session);
    if (ended) REQUIRE(session->state() == tls::State::FAILED, "the stream ended mid-handshake");
    drain(*session, op);
  }
  return 0;
}
