// The TLS engine against the peers of tls_peers.py: which certificates it
// accepts and why it refuses the others, records both ways, the ends of a
// stream, and peers that misbehave. The engine is driven here as the socket
// drives it: bytes from a plain loopback socket in, bytes to it out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "net/platform.h"
#include "net/tls.h"
#include "load/process_state.h"
#include "support/background.h"

namespace {

using scriptsock::platform::Failure;
using scriptsock::tls::Certificates;
using scriptsock::tls::ClientSettings;
using scriptsock::tls::Session;
using scriptsock::tls::State;
namespace platform = scriptsock::platform;

// What tls_peers.py made: the peers' ports and the certificates in DER.
class Peers {
 public:
  // The function-local static is built once, on first use, even when several threads ask at the
  // same time, as the threaded tests do. Afterwards it is only read, so it needs no lock.
  static const Peers& get() {
    static Peers peers;
    return peers;
  }
  // The list stays empty when the environment variable is unset or peers.txt cannot be read; the
  // fixture then skips the tests.
  bool present() const { return !ports_.empty(); }
  std::uint16_t port(const std::string& name) const {
    auto found = ports_.find(name);
    // An unknown name gives port 0, which Client takes as having nothing to connect to.
    return found == ports_.end() ? 0 : found->second;
  }
  // A file that cannot be opened gives an empty vector rather than an error, so a misspelt anchor
  // name shows up only as a certificate that is not trusted.
  std::vector<std::uint8_t> der(const std::string& name) const {
    std::ifstream file(folder_ + "/" + name + ".der", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

 private:
  Peers() {
    const char* folder = std::getenv("SCRIPTSOCK_TLS_PEERS");
    if (!folder) return;
    folder_ = folder;
    std::ifstream list(folder_ + "/peers.txt");
    std::string name;
    unsigned port = 0;
    while (list >> name >> port) ports_[name] = static_cast<std::uint16_t>(port);
  }
  std::string folder_;
  std::map<std::string, std::uint16_t> ports_;
};

// One client session over one plain socket to a peer.
class Client {
 public:
  explicit Client(const std::string& peer) {
    socket_ = platform::openSocket(platform::SocketKind::STREAM);
    platform::Address address{};
    // The other two bytes are zero from the initialisation above, which makes this 127.0.0.1.
    address.ip[0] = 127;
    address.ip[3] = 1;
    address.port = Peers::get().port(peer);
    // The conditions are tried from left to right, so no connection is attempted without a
    // descriptor or a port. The constructor cannot report a failure itself; tests ask connected().
    connected_ =
        socket_ != platform::NO_DESCRIPTOR && address.port != 0 && platform::connectTo(socket_, address);
  }
  ~Client() {
    // Members are destroyed only after this body has run, so without the reset the session would
    // outlive its socket's descriptor.
    session_.reset();
    if (socket_ != platform::NO_DESCRIPTOR) platform::closeSocket(socket_);
  }
  // Two copies would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  Session* session() { return session_.get(); }

  // Starts the session and drives it until its handshake ends either way.
  State handshake(const ClientSettings& settings) {
    Failure failure = Failure::NONE;
    // The session is given the settings but no socket: pumpOnce carries the bytes between the two.
    // Without a session the reason is kept in startFailure_, so failure() can still tell it.
    session_ = scriptsock::tls::startClient(settings, failure);
    if (!session_) {
      startFailure_ = failure;
      return State::FAILED;
    }
    pumpWhile([&] { return session_->state() == State::HANDSHAKING; });
    // The pump also stops when the stream ends or the time is up, so this can still be HANDSHAKING
    // for a peer that stalls.
    return session_->state();
  }

  Failure failure() const { return session_ ? session_->failure() : startFailure_; }
  State state() const { return session_ ? session_->state() : State::FAILED; }

  // Sends what the session has for the peer, then takes one receive's worth.
  bool pumpOnce(int waitMs) {
    // Sending comes before waiting: the peer answers only what it has received, so a ClientHello
    // or a record held back here would leave both sides waiting.
    flush();
    // False means either that the stream has ended or that nothing came in time. pumpWhile tells
    // the two apart by looking at ended_.
    if (ended_ || !platform::waitReadable(socket_, waitMs)) return false;
    platform::Received got = platform::receiveFrom(socket_, area_, sizeof area_);
    // An orderly end, which is a count of 0, and a failed receive are treated alike. Setting
    // ended_ stops further receives, so the session is told of the end once.
    if (got.status != platform::ReceiveStatus::DELIVERED || got.count == 0) {
      ended_ = true;
      session_->receiveEnd();
    } else {
      session_->receive(area_, got.count);
    }
    // What just arrived may have made the engine produce an answer, such as its next handshake
    // message, which should not wait for the next round.
    flush();
    return true;
  }

  // Pumps while `more` holds, for at most 20 s.
  template <typename More>
  void pumpWhile(More more) {
    // The limit turns a stalled peer into a failed expectation instead of a hanging test. A round
    // waits 100 ms at most, so the condition and the clock are looked at often.
    double until = testhost::nowMilliseconds() + 20000;
    while (more() && !ended_ && testhost::nowMilliseconds() < until) pumpOnce(100);
  }

  // All plaintext until `count` bytes came or the session ended.
  std::vector<std::uint8_t> readAll(std::size_t count) {
    std::vector<std::uint8_t> got;
    std::uint8_t piece[4096];
    // The reading is done inside the condition, so plaintext the session already holds is taken
    // before the pump waits on the socket again. It also serves engines that decrypt only when
    // read.
    pumpWhile([&] {
      for (std::size_t n; (n = session_->read(piece, sizeof piece)) > 0;)
        got.insert(got.end(), piece, piece + n);
      // Whole pieces are appended, so the result can be longer than `count`. Callers that compare
      // it exactly thereby also notice surplus bytes.
      return got.size() < count && session_->state() == State::SECURE;
    });
    for (std::size_t n; (n = session_->read(piece, sizeof piece)) > 0;)
      got.insert(got.end(), piece, piece + n);
    return got;
  }

 private:
  void flush() {
    // The view is fetched anew after each send, since consuming changes what is left. If 1000
    // bytes are waiting and the socket takes 600, only those 600 are consumed and the next turn
    // offers the other 400.
    for (scriptsock::tls::Bytes out = session_->outgoing(); out.size > 0; out = session_->outgoing()) {
      long sent = platform::sendSome(socket_, out.data, out.size);
      // Bytes that could not be sent stay in the session and are offered again by the next flush.
      if (sent <= 0) return;
      session_->consumeOutgoing(static_cast<std::size_t>(sent));
    }
  }

  platform::Descriptor socket_ = platform::NO_DESCRIPTOR;
  bool connected_ = false;
  bool ended_ = false;
  std::unique_ptr<Session> session_;
  Failure startFailure_ = Failure::NONE;
  // A full TLS record carries 16384 bytes of plaintext plus its header and tag, so it does not fit
  // here. The engine is thus fed records in pieces and has to put them together.
  std::uint8_t area_[16384];
};

// Builds settings from the names of certificates made by the script. Verification keeps its
// default; a test that wants it off clears `verify` afterwards.
ClientSettings trusting(const std::string& name, const std::vector<std::string>& anchors,
                        bool ownOnly = false) {
  ClientSettings settings;
  settings.serverName = name;
  settings.ownTrustOnly = ownOnly;
  for (const std::string& anchor : anchors) settings.anchors.push_back(Peers::get().der(anchor));
  return settings;
}

class TlsEngine : public ::testing::Test {
 protected:
  // Without the peers there is nothing to connect to, so the tests are skipped rather than failed.
  void SetUp() override {
    platform::startSocketServices();
    if (!Peers::get().present()) GTEST_SKIP() << "run through tests/net/tls_peers.py";
  }
};

struct VerifyCase {
  const char* what;
  const char* peer;
  const char* serverName;
  std::vector<std::string> anchors;
  // True leaves only the anchors above to be trusted; false adds them to what the system trusts.
  bool ownTrustOnly;
  Failure expected;  // NONE: the session is secure
};

TEST_F(TlsEngine, AcceptsOnlyACertificateThatIsTrustedCurrentAndNamesTheServer) {
  const VerifyCase cases[] = {
      {"a leaf of the test root", "good", "localhost", {"root"}, false, Failure::NONE},
      {"its IP entry", "good", "127.0.0.1", {"root"}, false, Failure::NONE},
      {"the root as the only anchor", "good", "localhost", {"root"}, true, Failure::NONE},
      {"no anchor: the system does not know the root",
       "good",
       "localhost",
       {},
       false,
       Failure::CERT_NOT_TRUSTED},
      {"only an unrelated anchor", "good", "localhost", {"self_signed"}, true, Failure::CERT_NOT_TRUSTED},
      {"an intermediate sent with the leaf", "whole_chain", "localhost", {"root"}, false, Failure::NONE},
      {"the intermediate itself as the only anchor",
       "whole_chain",
       "localhost",
       {"intermediate"},
       true,
       Failure::NONE},
      {"the intermediate left out", "partial_chain", "localhost", {"root"}, false, Failure::CERT_NOT_TRUSTED},
      {"a self-signed certificate", "self_signed", "localhost", {"root"}, false, Failure::CERT_NOT_TRUSTED},
      {"a self-signed certificate trusted itself",
       "self_signed",
       "localhost",
       {"self_signed"},
       true,
       Failure::NONE},
      {"another DNS name", "other_name", "localhost", {"root"}, false, Failure::CERT_NAME_MISMATCH},
      {"out of its validity", "expired", "localhost", {"root"}, false, Failure::CERT_EXPIRED},
      {"IP entries only, an IPv4 name", "ip_only", "127.0.0.1", {"root"}, false, Failure::NONE},
      {"IP entries only, an IPv6 name", "ip_only", "::1", {"root"}, false, Failure::NONE},
      {"IP entries only, a DNS name", "ip_only", "localhost", {"root"}, false, Failure::CERT_NAME_MISMATCH},
      {"an address it does not carry", "good", "127.0.0.2", {"root"}, false, Failure::CERT_NAME_MISMATCH},
      {"no name to check it against", "good", "", {"root"}, false, Failure::CERT_NAME_MISMATCH},
      {"SNI chooses the first certificate", "sni", "first.test", {"root"}, false, Failure::NONE},
      {"SNI chooses the second certificate", "sni", "second.test", {"root"}, false, Failure::NONE},
      {"no SNI for an address: the default certificate",
       "sni",
       "127.0.0.1",
       {"root"},
       false,
       Failure::CERT_NAME_MISMATCH},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a connection of its own, as a session cannot be started over on a stream
    // already in use.
    Client client(c.peer);
    ASSERT_TRUE(client.connected());
    State state = client.handshake(trusting(c.serverName, c.anchors, c.ownTrustOnly));
    EXPECT_EQ(state, c.expected == Failure::NONE ? State::SECURE : State::FAILED);
    EXPECT_EQ(client.failure(), c.expected);
  }
}

TEST_F(TlsEngine, WithoutVerificationAcceptsWhatVerificationRefuses) {
  // Each of these is refused in the table above, for an unknown issuer, a wrong name, a past
  // validity or a missing intermediate.
  for (const char* peer : {"self_signed", "other_name", "expired", "partial_chain"}) {
    SCOPED_TRACE(peer);
    Client client(peer);
    ASSERT_TRUE(client.connected());
    // No anchors are given, so nothing but the cleared `verify` can let these peers through.
    ClientSettings settings = trusting("localhost", {});
    settings.verify = false;
    EXPECT_EQ(client.handshake(settings), State::SECURE);
  }
}

TEST_F(TlsEngine, TellsProtocolAndCipherOnceSecure) {
  Client client("good");
  ASSERT_TRUE(client.connected());
  Failure failure = Failure::NONE;
  // This second session is never joined to a socket, so it stays at the start of its handshake
  // while its info and write are tried. The client's own session begins further down.
  auto early = scriptsock::tls::startClient(trusting("localhost", {"root"}), failure);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->info(), "");
  std::uint8_t byte = 1;
  EXPECT_FALSE(early->write(&byte, 1)) << "nothing is sent before the handshake ends";
  ASSERT_EQ(client.handshake(trusting("localhost", {"root"})), State::SECURE);
  // The peer's key is EC and Python prefers AES-256-GCM; Wine's Schannel
  // has TLS 1.2 only, and Windows may speak 1.3.
  const std::string info = client.session()->info();
  EXPECT_TRUE(info == "TLSv1.2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384" ||
              info == "TLSv1.3 TLS_AES_256_GCM_SHA384")
      << info;
}

TEST_F(TlsEngine, TellsWhenNoVersionIsSharedWithThePeer) {
  // Wine's Schannel accepts TLS 1.1 (the engine refuses it after the
  // handshake) and has no TLS 1.3 (the peer refuses it with an alert).
  for (const char* peer : {"tls11", "tls13_only"}) {
    SCOPED_TRACE(peer);
    Client client(peer);
    ASSERT_TRUE(client.connected());
    State state = client.handshake(trusting("localhost", {"root"}));
    // An engine that has TLS 1.3 may rightly succeed with the second peer, so success is allowed
    // as long as that version was agreed.
    if (state == State::SECURE) {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means that the text begins with this prefix.
      EXPECT_EQ(client.session()->info().rfind("TLSv1.3 ", 0), 0u) << "only a 1.3 peer may be met";
      continue;
    }
    EXPECT_EQ(state, State::FAILED);
    EXPECT_EQ(client.failure(), Failure::PROTOCOL_VERSION);
  }
}

TEST_F(TlsEngine, EchoesBytesThroughManyRecordsThenClosesBothWays) {
  Client client("good");
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.handshake(trusting("localhost", {"root"})), State::SECURE);
  // Far more than one record, in one write.
  std::vector<std::uint8_t> sent(1 << 20);
  // i * 7 alone repeats every 256 bytes, so a lost or swapped block could go unseen. The shift
  // adds one more every 2048 bytes: byte 0 is 0, but byte 2048 is 14336 + 1, which is stored as 1.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  // The write hands the whole megabyte to the session; it reaches the socket when readAll pumps.
  ASSERT_TRUE(client.session()->write(sent.data(), sent.size()));
  EXPECT_EQ(client.readAll(sent.size()), sent);
  client.session()->close();
  std::uint8_t byte = 0;
  EXPECT_FALSE(client.session()->write(&byte, 1)) << "nothing goes after close_notify";
  // The pump carries our close_notify out and the peer's answer in. Only then is the end a clean
  // one, CLOSED and without a failure.
  client.pumpWhile([&] { return client.session()->state() == State::SECURE; });
  EXPECT_EQ(client.session()->state(), State::CLOSED);
  EXPECT_EQ(client.failure(), Failure::NONE);
}

TEST_F(TlsEngine, EndsAsThePeerEndedAndKeepsWhatCameBefore) {
  const struct {
    const char* peer;
    State state;
    Failure failure;
  } cases[] = {
      {"close_notify", State::CLOSED, Failure::NONE},
      {"truncated", State::FAILED, Failure::CONNECTION_RESET},
  };
  const std::string greeting = "hello from the peer";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Client client(c.peer);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.handshake(trusting("localhost", {"root"})), State::SECURE);
    // The greeting has 19 bytes and 20 are asked for, so the read does not stop at its last byte
    // but goes on to the end of the stream, and a surplus byte would show in the comparison.
    std::vector<std::uint8_t> got = client.readAll(greeting.size() + 1);
    client.pumpWhile([&] { return client.session()->state() == State::SECURE; });
    EXPECT_EQ(std::string(got.begin(), got.end()), greeting);
    // A TCP end without close_notify has to be told from a proper one, or a stream cut short would
    // pass for a complete one.
    EXPECT_EQ(client.session()->state(), c.state);
    EXPECT_EQ(client.failure(), c.failure);
  }
}

TEST_F(TlsEngine, FailsCleanlyOnAPeerThatMisbehaves) {
  const struct {
    const char* peer;
    // True for peers that complete a proper handshake and misbehave only afterwards; the session
    // must then have been SECURE before it fails.
    bool afterHandshake;
    Failure failure;
  } cases[] = {
      {"garbage", false, Failure::HANDSHAKE_FAILED},
      {"silent", false, Failure::HANDSHAKE_FAILED},
      {"oversized_hello", false, Failure::HANDSHAKE_FAILED},
      {"oversized_record", true, Failure::HANDSHAKE_FAILED},
      {"garbage_record", true, Failure::HANDSHAKE_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Client client(c.peer);
    ASSERT_TRUE(client.connected());
    State state = client.handshake(trusting("localhost", {"root"}));
    if (c.afterHandshake) {
      ASSERT_EQ(state, State::SECURE);
      // Reading as a socket does, for an engine that decrypts only then.
      EXPECT_TRUE(client.readAll(SIZE_MAX).empty());
    }
    // The state is asked again because the sessions of the later rows fail only during the reading
    // above, after handshake() had returned SECURE.
    EXPECT_EQ(client.state(), State::FAILED);
    EXPECT_EQ(client.failure(), c.failure);
  }
}

TEST_F(TlsEngine, EndsAHundredCertificateChainEitherWay) {
  Client client("long_chain");
  ASSERT_TRUE(client.connected());
  State state = client.handshake(trusting("localhost", {"root"}));
  // The flight of about 50 KB goes through; Wine's chain engine then refuses
  // so long a chain, which Windows may accept.
  EXPECT_NE(state, State::HANDSHAKING);
  // Both outcomes are accepted, but a refusal must be about trust: a HANDSHAKE_FAILED here would
  // mean that the long flight itself did not get through.
  if (state == State::FAILED) {
    EXPECT_EQ(client.failure(), Failure::CERT_NOT_TRUSTED);
  }
}

TEST_F(TlsEngine, StartsSessionsOnManyThreadsAtOnce) {
  constexpr int THREADS = 4;
  constexpr int EACH = 5;
  // Each thread counts in a slot of its own, so no lock is needed. The slots are read only after
  // the block below has destroyed the threads, which waits for their work.
  int secure[THREADS] = {};
  {
    std::vector<std::unique_ptr<testhost::Background>> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.push_back(std::make_unique<testhost::Background>([t, &secure] {
        for (int i = 0; i < EACH; ++i) {
          Client client("good");
          if (client.connected() && client.handshake(trusting("localhost", {"root"})) == State::SECURE)
            ++secure[t];
        }
      }));
  }
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(secure[t], EACH) << "thread " << t;
  // Called when the threads and their sessions are gone, so nothing still uses what it frees.
  scriptsock::tls::endTls();
  // Kept credentials are made again after they were freed.
  Client client("good");
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.handshake(trusting("localhost", {"root"})), State::SECURE);
}

// Every way a session ends, many times over: what each leaves behind (a
// context, a certificate, a chain, a store) would add up to megabytes.
TEST_F(TlsEngine, LeavesNothingBehindHoweverASessionEnds) {
  auto round = [] {
    {
      Client client("good");
      if (client.handshake(trusting("localhost", {"root"})) == State::SECURE) {
        client.session()->close();
        client.pumpWhile([&] { return client.state() == State::SECURE; });
      }
    }
    // One peer is refused for its certificate, one fails in the handshake and one fails after it.
    for (const char* peer : {"partial_chain", "silent", "oversized_record"}) {
      Client client(peer);
      if (client.handshake(trusting("localhost", {"root"})) == State::SECURE) client.readAll(SIZE_MAX);
    }
    // Destroyed in the middle of its handshake.
    Failure failure = Failure::NONE;
    // The returned pointer is not kept, so the session is destroyed at the end of this statement,
    // before any byte was exchanged.
    scriptsock::tls::startClient(trusting("localhost", {"root"}), failure);
  };
  // The first rounds let what is allocated once and then kept, such as credentials and the
  // allocator's own pools, settle before the first figure is taken.
  for (int i = 0; i < 30; ++i) round();
  std::uint64_t before = testhost::residentBytes();
  if (before == 0) GTEST_SKIP() << "no memory figure here";
  for (int i = 0; i < 200; ++i) round();
  std::uint64_t after = testhost::residentBytes();
  // 200 rounds of five sessions make 1000, so the 4194304 bytes allowed come to about 4 KB for
  // each. Some growth has to be tolerated, since resident memory also moves for reasons other than
  // the sessions.
  EXPECT_LT(after, before + (4u << 20)) << "grew from " << before << " to " << after << " bytes";
}

}  // namespace
