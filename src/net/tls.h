// TLS for a connected stream, behind one interface: OpenSSL on POSIX,
// Schannel on Windows. A session holds no descriptor. The socket hands it what
// the peer sent and writes to the peer what it gives back, so that one engine
// serves the pump, the reader thread and the sender alike. Client side only:
// a script has no certificate of its own to offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/platform.h"

namespace scriptsock {
namespace tls {

// Certificates in DER, each one whole.
using Certificates = std::vector<std::vector<std::uint8_t>>;

// Intermediates a chain may hold between the server's certificate and its
// anchor. Real chains have a handful; a longer one only costs time, and is
// refused whatever the platform itself would take.
constexpr int DEEPEST_CHAIN = 10;

struct ClientSettings {
  // Sent as SNI (unless it is an IP address) and the name the certificate
  // must carry: a DNS name, or IPv4/IPv6 text matched against its IP entries.
  std::string serverName;
  bool verify = true;         // false: no chain or name check, for tests only
  bool ownTrustOnly = false;  // trust `anchors` alone, not the system's store
  Certificates anchors;       // trust anchors added to (or, above, instead of) the system's
};

enum class State : std::uint8_t {
  HANDSHAKING,
  SECURE,  // application data flows both ways
  CLOSED,  // the peer ended with close_notify: no more plaintext will come
  FAILED,  // see failure(); nothing more comes or goes
};

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
};

// Not thread-safe: the socket serializes every call on one session.
class Session {
 public:
  virtual ~Session() = default;

  // Ciphertext from the peer, all of it taken (a part record is kept until
  // the rest comes). Moves the handshake on; may leave plaintext to read and
  // records to send.
  virtual void receive(const std::uint8_t* data, std::size_t size) = 0;
  // The peer's stream ended. After close_notify the state is CLOSED; before
  // it, FAILED with CONNECTION_RESET (a truncated stream). Plaintext that
  // came before the end is still read first: the state changes once read()
  // has given all of it.
  virtual void receiveEnd() = 0;
  // Up to `room` bytes of decrypted data; 0 when none is ready now. May leave
  // records to send (a key update the peer asked for).
  virtual std::size_t read(std::uint8_t* into, std::size_t room) = 0;
  // Encrypts `size` bytes into records for the peer (SECURE only); false
  // when the session cannot take them (then state() says why).
  virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
  // Queues close_notify, when the session is SECURE.
  virtual void close() = 0;

  // What is to go to the peer now, in order; valid until the next call.
  virtual Bytes outgoing() = 0;
  // The front `count` bytes of outgoing() went to the system.
  virtual void consumeOutgoing(std::size_t count) = 0;

  virtual State state() const = 0;
  // Why the session FAILED: CERT_NOT_TRUSTED, CERT_NAME_MISMATCH,
  // CERT_EXPIRED, PROTOCOL_VERSION, HANDSHAKE_FAILED, CONNECTION_RESET or
  // OUT_OF_MEMORY. NONE otherwise.
  virtual platform::Failure failure() const = 0;
  // Protocol and cipher once SECURE, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384";
  // "" before.
  virtual std::string info() const = 0;
};

// A client session whose ClientHello is already in outgoing(). Null, with
// `failure` set, when the platform's TLS cannot start one, and with
// CERT_NAME_MISMATCH when verifying without a serverName (no name would mean
// no name check). Any thread.
std::unique_ptr<Session> startClient(const ClientSettings& settings, platform::Failure& failure);

// At unload, once no session is left: frees what the engine keeps between
// sessions (contexts, loaded stores).
void endTls();

}  // namespace tls
}  // namespace scriptsock
