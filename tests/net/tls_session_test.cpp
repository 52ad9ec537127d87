// The TLS engine against the peers of tests/tls/tls_peers.py, over a plain
// loopback TCP connection that the test pumps itself: which certificates it
// trusts and why it refuses the others, what hostile peers get, and the
// plaintext both ways up to how the stream ends, and what the engine keeps
// between sessions. These tests hold for every engine; where Wine's Schannel
// cannot meet a row, the row says what it gives instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "load/process_state.h"
#include "net/tls.h"
#include "support/background.h"
#include "support/peer.h"
#include "util/pem.h"
#include "util/sha256.h"

namespace scriptsock {
namespace {

using platform::Failure;
using testhost::PlainSocket;
using tls::State;

constexpr int HANDSHAKE_MS = 30000;

std::string environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

std::uint16_t peerPort(const std::string& peer) {
  return static_cast<std::uint16_t>(std::atoi(environment("SCRIPTSOCK_TLS_PORT_" + peer).c_str()));
}

tls::Certificates certificatesIn(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string pem = text.str();
  return certificatesFromPem(pem.data(), pem.size());
}

tls::Certificates testCa() { return certificatesIn(environment("SCRIPTSOCK_TLS_CA")); }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Whom a session trusts. INTERMEDIATE pins the CA's intermediate, which
// issued the chained leaves; UNRELATED, the self-signed leaf alone.
enum class Trust {
  TEST_CA_ONLY,
  TEST_CA_AND_SYSTEM,
  INTERMEDIATE_ONLY,
  INTERMEDIATE_AND_SYSTEM,
  UNRELATED_ONLY,
  SYSTEM_ONLY,
  NOBODY_VERIFY_OFF
};

tls::Certificates anchorsFor(Trust trust) {
  switch (trust) {
    case Trust::TEST_CA_ONLY:
    case Trust::TEST_CA_AND_SYSTEM:
      return testCa();
    case Trust::INTERMEDIATE_ONLY:
    case Trust::INTERMEDIATE_AND_SYSTEM:
      return certificatesIn(environment("SCRIPTSOCK_TLS_INTERMEDIATE"));
    case Trust::UNRELATED_ONLY:
      return certificatesIn(environment("SCRIPTSOCK_TLS_SELF_SIGNED"));
    default:
      return {};
  }
}

tls::ClientSettings settingsFor(const std::string& serverName, Trust trust) {
  tls::ClientSettings settings;
  settings.serverName = serverName;
  settings.verify = trust != Trust::NOBODY_VERIFY_OFF;
  settings.ownTrustOnly =
      trust == Trust::TEST_CA_ONLY || trust == Trust::INTERMEDIATE_ONLY || trust == Trust::UNRELATED_ONLY;
  settings.anchors = anchorsFor(trust);
  return settings;
}

// A session over its own TCP connection to a peer, with the pump a socket
// would run: records out as soon as there are any, what arrives in.
class Link {
 public:
  Link(const std::string& peer, const char* address, const tls::ClientSettings& settings)
      : socket_(PlainSocket::connectTcp(peerPort(peer), address)) {
    Failure failure = Failure::NONE;
    if (socket_.valid()) session_ = tls::startClient(settings, failure);
  }

  bool started() const { return session_ != nullptr; }
  tls::Session& session() { return *session_; }

  // One round, sending at most `sendLimit` bytes at a time: false once the
  // stream has ended.
  bool pump(int waitMs = 50, std::size_t sendLimit = SIZE_MAX) {
    flush(sendLimit);
    if (ended_) return false;
    long got = socket_.receiveSome(area_.data(), area_.size(), waitMs);
    if (got > 0) session_->receive(area_.data(), static_cast<std::size_t>(got));
    if (got == 0) {
      session_->receiveEnd();
      ended_ = true;
    }
    flush(sendLimit);
    return !ended_;
  }

  State handshake() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANDSHAKE_MS);
    while (session_->state() == State::HANDSHAKING && std::chrono::steady_clock::now() < deadline)
      if (!pump()) break;
    return session_->state();
  }

  void send(const std::string& text) {
    ASSERT_TRUE(session_->write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    flush();
  }

  // Plaintext until `count` bytes came, the stream ended or 20 s passed,
  // read in rooms of the sizes given in turn.
  std::string read(std::size_t count, const std::vector<std::size_t>& rooms = {4096}) {
    std::string got;
    std::vector<std::uint8_t> into(*std::max_element(rooms.begin(), rooms.end()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (std::size_t turn = 0; got.size() < count && std::chrono::steady_clock::now() < deadline; ++turn) {
      std::size_t room = std::min(rooms[turn % rooms.size()], count - got.size());
      std::size_t n = session_->read(into.data(), room);
      got.append(reinterpret_cast<const char*>(into.data()), n);
      if (n == 0 && !pump()) {
        // What came before the end may still be waiting.
        while ((n = session_->read(into.data(), into.size())) > 0)
          got.append(reinterpret_cast<const char*>(into.data()), n);
        break;
      }
    }
    return got;
  }

  // Pumps without reading until the stream ends: false if it did not in 20 s.
  bool pumpUntilEnd() {
    for (int round = 0; round < 400; ++round)
      if (!pump()) return true;
    return false;
  }

  // Pumps until the session leaves SECURE or the stream ends.
  State settle() {
    std::uint8_t one;
    for (int round = 0; round < 200 && session_->state() == State::SECURE; ++round) {
      if (session_->read(&one, 1) != 0) ADD_FAILURE() << "plaintext after the end";
      if (!pump()) session_->read(&one, 1);
    }
    return session_->state();
  }

 private:
  void flush(std::size_t limit = SIZE_MAX) {
    tls::Bytes out = session_->outgoing();
    std::size_t count = std::min(out.size, limit);
    if (count == 0) return;
    socket_.sendAll(std::string(reinterpret_cast<const char*>(out.data), count));
    session_->consumeOutgoing(count);
  }

  PlainSocket socket_;
  std::unique_ptr<tls::Session> session_;
  std::vector<std::uint8_t> area_ = std::vector<std::uint8_t>(65536);
  bool ended_ = false;
};

class TlsPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(peerPort("GOOD"), 0) << "run through tests/tls/tls_peers.py, which starts the peers";
    ASSERT_FALSE(testCa().empty()) << "the test CA did not read";
  }
};

// ---- handshakes ------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  const char* peer;
  const char* address;
  const char* serverName;
  Trust trust;
  State state;
  std::vector<Failure> failures;  // any of them, when FAILED
  const char* infoStart = "";     // when SECURE
  // Wine's Schannel has no TLS 1.3: a peer that speaks nothing else refuses
  // its hello with a protocol_version alert there.
  bool tls13Only = false;
};

std::ostream& operator<<(std::ostream& out, const HandshakeCase& c) { return out << c.name; }

const HandshakeCase HANDSHAKES[] = {
    {"good_with_test_ca_only",
     "GOOD",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    {"good_with_test_ca_added_to_system",
     "GOOD",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_AND_SYSTEM,
     State::SECURE,
     {},
     "TLSv1."},
    {"good_without_test_ca",
     "GOOD",
     "127.0.0.1",
     "localhost",
     Trust::SYSTEM_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"name_in_other_case",
     "GOOD",
     "127.0.0.1",
     "LocalHost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    {"ipv4_address_name", "GOOD", "127.0.0.1", "127.0.0.1", Trust::TEST_CA_ONLY, State::SECURE, {}, "TLSv1."},
    {"ipv6_address_name", "GOOD", "::1", "::1", Trust::TEST_CA_ONLY, State::SECURE, {}, "TLSv1."},
    {"address_not_in_certificate",
     "GOOD",
     "127.0.0.1",
     "127.0.0.2",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NAME_MISMATCH}},
    {"name_only_begins_alike",
     "GOOD",
     "127.0.0.1",
     "local",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NAME_MISMATCH}},
    {"self_signed",
     "SELF_SIGNED",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"self_signed_with_system",
     "SELF_SIGNED",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_AND_SYSTEM,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"wrong_name",
     "WRONG_NAME",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NAME_MISMATCH}},
    {"expired",
     "EXPIRED",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_EXPIRED}},
    {"partial_chain",
     "PARTIAL_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"whole_chain",
     "WHOLE_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    // A pinned intermediate is trusted as a root is, with or without the
    // system's store, whether the peer sends it or not.
    {"intermediate_pinned_whole_chain",
     "WHOLE_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::INTERMEDIATE_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    {"intermediate_pinned_leaf_alone",
     "PARTIAL_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::INTERMEDIATE_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    {"intermediate_added_to_system",
     "WHOLE_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::INTERMEDIATE_AND_SYSTEM,
     State::SECURE,
     {},
     "TLSv1."},
    {"intermediate_pinned_other_issuer",
     "GOOD",
     "127.0.0.1",
     "localhost",
     Trust::INTERMEDIATE_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"only_an_unrelated_anchor",
     "GOOD",
     "127.0.0.1",
     "localhost",
     Trust::UNRELATED_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    // A leaf with IP entries and no DNS one.
    {"ip_only_ipv4", "IP_ONLY", "127.0.0.1", "127.0.0.1", Trust::TEST_CA_ONLY, State::SECURE, {}, "TLSv1."},
    {"ip_only_ipv6", "IP_ONLY", "::1", "::1", Trust::TEST_CA_ONLY, State::SECURE, {}, "TLSv1."},
    {"ip_only_dns_name",
     "IP_ONLY",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NAME_MISMATCH}},
    // As many intermediates as the library takes, and one more.
    {"deepest_chain",
     "DEEPEST_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1."},
    {"chain_one_too_deep",
     "TOO_DEEP_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED}},
    {"chain_of_100_certificates",
     "LONG_CHAIN",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NOT_TRUSTED, Failure::HANDSHAKE_FAILED}},
    {"peer_hangs_up_mid_handshake",
     "HANGS_UP",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::HANDSHAKE_FAILED}},
    {"peer_sends_garbage",
     "GARBAGE",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::HANDSHAKE_FAILED}},
    {"record_larger_than_allowed",
     "OVERSIZED",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::HANDSHAKE_FAILED}},
    // s_server gives the wrong-name certificate unless SNI asks for localhost.
    // Python prefers AES-256-GCM; an EC key makes the suite an ECDSA one.
    {"ecdsa_suite_tls12",
     "ECDSA_TLS12",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1.2 TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
    {"sni_chooses_certificate_tls12",
     "TLS12",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1.2 TLS_ECDHE_RSA_WITH_AES_"},
    {"no_sni_for_an_address",
     "TLS12",
     "127.0.0.1",
     "127.0.0.1",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::CERT_NAME_MISMATCH}},
    {"tls13",
     "TLS13",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::SECURE,
     {},
     "TLSv1.3 TLS_AES_",
     true},
    {"peer_below_tls12",
     "TLS11",
     "127.0.0.1",
     "localhost",
     Trust::TEST_CA_ONLY,
     State::FAILED,
     {Failure::PROTOCOL_VERSION}},
};

class Handshake : public TlsPeers, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, EndsAsTheCertificateAndThePeerDeserve) {
  const HandshakeCase& c = GetParam();
  const bool refusedHere = c.tls13Only && testhost::underWine();
  const State expected = refusedHere ? State::FAILED : c.state;
  const std::vector<Failure> failures =
      refusedHere ? std::vector<Failure>{Failure::PROTOCOL_VERSION} : c.failures;
  Link link(c.peer, c.address, settingsFor(c.serverName, c.trust));
  ASSERT_TRUE(link.started());
  ASSERT_EQ(link.handshake(), expected) << "failure " << static_cast<int>(link.session().failure());
  if (expected == State::FAILED) {
    Failure failure = link.session().failure();
    EXPECT_NE(std::find(failures.begin(), failures.end(), failure), failures.end())
        << "failure " << static_cast<int>(failure);
    EXPECT_EQ(link.session().info(), "");
    std::uint8_t byte = 'x';
    EXPECT_FALSE(link.session().write(&byte, 1));
    return;
  }
  EXPECT_EQ(link.session().failure(), Failure::NONE);
  EXPECT_EQ(link.session().info().rfind(c.infoStart, 0), 0u) << link.session().info();
  // Every peer that lets a session through answers: an echo, or s_server's reversed line.
  link.send("ping\n");
  std::string answer = link.read(5);
  EXPECT_TRUE(answer == "ping\n" || answer == "gnip\n") << answer;
}

INSTANTIATE_TEST_SUITE_P(Peers, Handshake, ::testing::ValuesIn(HANDSHAKES),
                         [](const ::testing::TestParamInfo<HandshakeCase>& row) { return row.param.name; });

TEST_F(TlsPeers, VerifyOffAcceptsWhatVerificationRefuses) {
  for (const char* peer : {"SELF_SIGNED", "WRONG_NAME", "EXPIRED", "PARTIAL_CHAIN"}) {
    Link link(peer, "127.0.0.1", settingsFor("localhost", Trust::NOBODY_VERIFY_OFF));
    ASSERT_TRUE(link.started()) << peer;
    ASSERT_EQ(link.handshake(), State::SECURE) << peer;
    link.send("unchecked");
    EXPECT_EQ(link.read(9), "unchecked") << peer;
  }
}

TEST_F(TlsPeers, AServerCertificateGivenAsAnAnchorIsTrusted) {
  tls::ClientSettings settings = settingsFor("localhost", Trust::TEST_CA_ONLY);
  settings.anchors = certificatesIn(environment("SCRIPTSOCK_TLS_SELF_SIGNED"));
  ASSERT_EQ(settings.anchors.size(), 1u);
  Link link("SELF_SIGNED", "127.0.0.1", settings);
  ASSERT_TRUE(link.started());
  EXPECT_EQ(link.handshake(), State::SECURE);
}

// ---- before and after the handshake ------------------------------------------

TEST_F(TlsPeers, NothingPassesBeforeTheHandshakeEnds) {
  Link link("GOOD", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
  ASSERT_TRUE(link.started());
  tls::Session& session = link.session();
  EXPECT_EQ(session.state(), State::HANDSHAKING);
  EXPECT_GT(session.outgoing().size, 0u) << "the ClientHello is ready at once";
  std::uint8_t area[16];
  EXPECT_EQ(session.read(area, sizeof area), 0u);
  EXPECT_FALSE(session.write(area, sizeof area));
  EXPECT_EQ(session.info(), "");
  session.close();  // nothing to end yet
  EXPECT_EQ(session.state(), State::HANDSHAKING);
  EXPECT_EQ(link.handshake(), State::SECURE) << "the refused write did not break the handshake";
}

TEST_F(TlsPeers, AVerifiedSessionNeedsAName) {
  Failure failure = Failure::NONE;
  EXPECT_EQ(tls::startClient(settingsFor("", Trust::TEST_CA_ONLY), failure), nullptr)
      << "no name would mean no name check";
  EXPECT_EQ(failure, Failure::CERT_NAME_MISMATCH);
  failure = Failure::OTHER;
  EXPECT_NE(tls::startClient(settingsFor("", Trust::NOBODY_VERIFY_OFF), failure), nullptr);
  EXPECT_EQ(failure, Failure::NONE);
}

TEST_F(TlsPeers, OurCloseNotifyIsAnsweredAndEndsTheSessionClosed) {
  Link link("GOOD", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
  ASSERT_TRUE(link.started());
  ASSERT_EQ(link.handshake(), State::SECURE);
  link.send("last words");
  EXPECT_EQ(link.read(10), "last words");
  link.session().close();
  EXPECT_FALSE(link.session().write(reinterpret_cast<const std::uint8_t*>("x"), 1)) << "after our close";
  EXPECT_EQ(link.settle(), State::CLOSED);
  EXPECT_EQ(link.session().failure(), Failure::NONE);
}

TEST_F(TlsPeers, ThePeersEndIsClosedWithCloseNotifyAndResetWithout) {
  struct Case {
    const char* peer;
    State state;
    Failure failure;
  } cases[] = {{"CLOSING", State::CLOSED, Failure::NONE},
               {"TRUNCATING", State::FAILED, Failure::CONNECTION_RESET}};
  for (const Case& c : cases) {
    Link link(c.peer, "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
    ASSERT_TRUE(link.started());
    ASSERT_EQ(link.handshake(), State::SECURE) << c.peer;
    EXPECT_EQ(link.read(3), "bye") << c.peer << ": what came before the end is read";
    EXPECT_EQ(link.settle(), c.state) << c.peer;
    EXPECT_EQ(link.session().failure(), c.failure) << c.peer;
    std::uint8_t area[8];
    EXPECT_EQ(link.session().read(area, sizeof area), 0u) << c.peer;
    link.session().receiveEnd();
    EXPECT_EQ(link.session().state(), c.state) << c.peer << ": a second end changes nothing";
  }
}

TEST_F(TlsPeers, PlaintextBeforeATruncationIsReadBeforeTheReset) {
  Link link("TRUNCATING", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
  ASSERT_TRUE(link.started());
  ASSERT_EQ(link.handshake(), State::SECURE);
  ASSERT_TRUE(link.pumpUntilEnd());
  EXPECT_EQ(link.session().state(), State::SECURE) << "\"bye\" is still to be read";
  std::uint8_t area[16];
  ASSERT_EQ(link.session().read(area, sizeof area), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(area), 3), "bye");
  EXPECT_EQ(link.session().state(), State::FAILED);
  EXPECT_EQ(link.session().failure(), Failure::CONNECTION_RESET);
}

TEST_F(TlsPeers, ABrokenRecordAfterTheHandshakeFailsTheSession) {
  // Announced longer than a record may be; of the right shape, but made by no key.
  for (const char* peer : {"OVERSIZED_RECORD", "GARBAGE_RECORD"}) {
    Link link(peer, "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
    ASSERT_TRUE(link.started()) << peer;
    ASSERT_EQ(link.handshake(), State::SECURE) << peer;
    // The peer waits for us: the session fails on the record, not on an end.
    EXPECT_EQ(link.settle(), State::FAILED) << peer;
    EXPECT_EQ(link.session().failure(), Failure::HANDSHAKE_FAILED) << peer;
    std::uint8_t byte = 'x';
    EXPECT_FALSE(link.session().write(&byte, 1)) << peer;
  }
}

TEST_F(TlsPeers, A64MiBStreamArrivesWhole) {
  Link link("BULK", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
  ASSERT_TRUE(link.started());
  ASSERT_EQ(link.handshake(), State::SECURE);
  constexpr std::size_t BULK = std::size_t{64} << 20;
  Sha256Context digest;
  sha256Init(digest);
  // Rooms smaller and larger than a record, and ones that cut records unevenly.
  const std::vector<std::size_t> rooms = {1, 1024, 16384, 1000, 70000, 16385};
  std::size_t total = 0;
  while (total < BULK) {
    std::string piece = link.read(std::min<std::size_t>(BULK - total, 1 << 20), rooms);
    if (piece.empty()) break;
    sha256Update(digest, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    total += piece.size();
  }
  ASSERT_EQ(total, BULK);
  std::uint8_t ours[SHA256_DIGEST_SIZE];
  sha256Final(digest, ours);
  std::string theirs = link.read(SHA256_DIGEST_SIZE);
  EXPECT_EQ(theirs, std::string(reinterpret_cast<const char*>(ours), sizeof ours));
  EXPECT_EQ(link.settle(), State::CLOSED);
}

TEST_F(TlsPeers, WritesSentAPartAtATimeArriveWholeAndInOrder) {
  Link link("GOOD", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
  ASSERT_TRUE(link.started());
  ASSERT_EQ(link.handshake(), State::SECURE);
  std::string sent(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7 + i / 65536) & 0xFF);
  // Writes of many sizes, while the socket takes only a part of the records
  // each round, as a full system buffer makes it.
  const std::size_t writes[] = {1, 50000, 16384, 16385, 300000, 7};
  std::size_t written = 0;
  std::string echoed;
  std::vector<std::uint8_t> area(65536);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (std::size_t turn = 0; echoed.size() < sent.size() && std::chrono::steady_clock::now() < deadline;
       ++turn) {
    if (written < sent.size() && link.session().outgoing().size < (1u << 20)) {
      std::size_t size = std::min(writes[turn % 6], sent.size() - written);
      ASSERT_TRUE(link.session().write(reinterpret_cast<const std::uint8_t*>(sent.data() + written), size));
      written += size;
    }
    std::size_t n = link.session().read(area.data(), area.size());
    echoed.append(reinterpret_cast<const char*>(area.data()), n);
    if (n == 0) {
      ASSERT_TRUE(link.pump(1, 7000));
    }
  }
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "the echo differs from what was written";
}

// ---- what the engine keeps between sessions --------------------------------

TEST_F(TlsPeers, SessionsStartOnManyThreadsWithManyTrusts) {
  tls::Certificates ca = testCa();
  std::atomic<int> started{0};
  // The tests' own threads: GCC's win32 thread model has no std::thread.
  std::vector<std::unique_ptr<testhost::Background>> threads;
  for (int t = 0; t < 8; ++t)
    threads.push_back(std::make_unique<testhost::Background>([&, t] {
      for (int i = 0; i < 6; ++i) {
        tls::ClientSettings settings;
        settings.serverName = "localhost";
        settings.ownTrustOnly = i % 2 == 0;
        // More distinct anchor sets than an engine would keep: a copy of the
        // CA with a different trailing byte does not decode, and trusts nothing.
        settings.anchors = ca;
        settings.anchors.push_back({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)});
        Failure failure = Failure::NONE;
        if (tls::startClient(settings, failure) != nullptr) ++started;
      }
    }));
  threads.clear();  // each waits for its work to end
  EXPECT_EQ(started.load(), 48);

  tls::endTls();
  Link after("GOOD", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_AND_SYSTEM));
  ASSERT_TRUE(after.started()) << "the engine starts again after endTls";
  EXPECT_EQ(after.handshake(), State::SECURE);
}

TEST_F(TlsPeers, HandshakesRunOnManyThreadsAtOnce) {
  constexpr int THREADS = 4;
  constexpr int EACH = 5;
  int secure[THREADS] = {};
  std::vector<std::unique_ptr<testhost::Background>> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.push_back(std::make_unique<testhost::Background>([t, &secure] {
      for (int i = 0; i < EACH; ++i) {
        Link link("GOOD", "127.0.0.1", settingsFor("localhost", Trust::TEST_CA_ONLY));
        if (link.started() && link.handshake() == State::SECURE) ++secure[t];
      }
    }));
  threads.clear();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(secure[t], EACH) << "thread " << t;
}

// Every way a session ends, many times over: what each left behind (a
// context, a certificate, a chain, a store) would add up to megabytes.
TEST_F(TlsPeers, SessionsLeaveNothingBehindHoweverTheyEnd) {
  if (SANITIZED) GTEST_SKIP() << "the sanitizer holds freed memory back";
  auto round = [] {
    const tls::ClientSettings settings = settingsFor("localhost", Trust::TEST_CA_ONLY);
    {
      Link link("GOOD", "127.0.0.1", settings);
      if (link.started() && link.handshake() == State::SECURE) {
        link.session().close();
        link.settle();
      }
    }
    for (const char* peer : {"PARTIAL_CHAIN", "HANGS_UP", "OVERSIZED_RECORD"}) {
      Link link(peer, "127.0.0.1", settings);
      if (link.started() && link.handshake() == State::SECURE) link.settle();
    }
    // Destroyed in the middle of its handshake.
    Failure failure = Failure::NONE;
    tls::startClient(settings, failure);
  };
  for (int i = 0; i < 30; ++i) round();
  std::uint64_t before = testhost::residentBytes();
  if (before == 0) GTEST_SKIP() << "no memory figure here";
  for (int i = 0; i < 200; ++i) round();
  std::uint64_t after = testhost::residentBytes();
  EXPECT_LT(after, before + (4u << 20)) << "grew from " << before << " to " << after << " bytes";
}

}  // namespace
}  // namespace scriptsock
