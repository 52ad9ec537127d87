// TLS on the library's sockets, through the exports, against the peers that
// tests/tls/tls_peers.py makes: what each peer's certificate or behaviour
// gives, driven by reads, by the reader thread and by socWait; the ends of a
// secure stream; 64 MiB each way checked by SHA-256; a destroy during a
// handshake and an unload with TLS sockets open.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ext/extension_fixture.h"
#include "util/sha256.h"

namespace testhost {
namespace {

using RealOfRSR = double(HOST_CALL*)(double, char*, double);
using RealOfRS = double(HOST_CALL*)(double, char*);

constexpr double TLS_NO_VERIFY = 1, TLS_OWN_TRUST = 2;
constexpr double PLAIN = 0, HANDSHAKING = 1, SECURE = 2, FAILED = 3;
constexpr int HANDSHAKE_MS = 30000;
constexpr std::size_t BULK_BYTES = 64u << 20;

std::string environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

double peerPort(const std::string& peer) {
  return std::atoi(environment("SCRIPTSOCK_TLS_PORT_" + peer).c_str());
}

std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// How the handshake is driven: the host's reads, the reader thread, or socWait.
enum class Drive { POLLED, THREADED, WAIT };
const char* nameOf(Drive drive) {
  return drive == Drive::POLLED ? "polled" : drive == Drive::THREADED ? "threaded" : "socWait";
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 15]};
  return text;
}

class TlsSocketTest : public ExtensionTest, public ::testing::WithParamInterface<Drive> {
 protected:
  void SetUp() override {
    if (environment("SCRIPTSOCK_TLS_CA").empty()) GTEST_SKIP() << "run through tests/tls/tls_peers.py";
    ExtensionTest::SetUp();
    socTlsStart = reinterpret_cast<RealOfRSR>(host.find("socTlsStart"));
    socTlsStatus = reinterpret_cast<RealOf1>(host.find("socTlsStatus"));
    socTlsTrust = reinterpret_cast<RealOfRS>(host.find("socTlsTrust"));
    socTlsInfo = reinterpret_cast<TextOf1>(host.find("socTlsInfo"));
    socWait = reinterpret_cast<RealOf1>(host.find("socWait"));
    socAvailable = reinterpret_cast<RealOf1>(host.find("socAvailable"));
    ASSERT_TRUE(socTlsStart && socTlsStatus && socTlsTrust && socTlsInfo && socWait && socAvailable);
    ca = fileText(environment("SCRIPTSOCK_TLS_CA"));
    ASSERT_FALSE(ca.empty());
  }

  Drive drive() const { return GetParam(); }
  double socketFlags() const { return drive() == Drive::THREADED ? SF_THREADED : 0; }

  // A client of the peer, its handshake begun with the test CA as its only trust.
  double startOn(const std::string& peer, const char* hostText, const char* serverName,
                 double flags = TLS_OWN_TRUST) {
    double h = x.socCreate(socketFlags(), peerPort(peer), text(hostText));
    EXPECT_GT(h, 0) << peer;
    EXPECT_EQ(socTlsTrust(h, text(ca.c_str())), 1);
    EXPECT_EQ(socTlsStart(h, text(serverName), flags), 1) << peer << ": " << e.socError(h);
    return h;
  }

  // Drives the handshake as the parameter says until it ends; its status.
  double finishHandshake(double h) {
    const double until = nowMilliseconds() + HANDSHAKE_MS;
    while (socTlsStatus(h) == HANDSHAKING && nowMilliseconds() < until) {
      if (drive() == Drive::WAIT) {
        socWait(1);
      } else {
        // A read before the handshake ends takes nothing, unless its own
        // pump ended the handshake and the peer's first bytes came with it.
        if (x.socPeek(h, VT_STRING, 1) != 0) {
          EXPECT_EQ(socTlsStatus(h), SECURE);
        }
        sleepMilliseconds(1);
      }
    }
    return socTlsStatus(h);
  }

  // The first socWait that reports `h`; 0 when none did in time.
  double waitFor(double h, int timeoutMs = HANDSHAKE_MS) {
    const double until = nowMilliseconds() + timeoutMs;
    double got = 0;
    while (got != h && nowMilliseconds() < until) got = socWait(1);
    return got;
  }

  // A line sent and the peer's answer read back, by the socket's own means.
  std::string exchange(double h, const std::string& line) {
    EXPECT_EQ(x.socSendToken(h, text((line + "\n").c_str()), 0, text("")), 1) << e.socError(h);
    const double until = nowMilliseconds() + HANDSHAKE_MS;
    std::string got;
    while (got.empty() && nowMilliseconds() < until) {
      if (drive() == Drive::WAIT) socWait(0.1);
      got = x.socReceiveToken(h, text("\n"));
      if (got.empty()) sleepMilliseconds(1);
    }
    return got;
  }

  RealOfRSR socTlsStart = nullptr;
  RealOf1 socTlsStatus = nullptr;
  RealOfRS socTlsTrust = nullptr;
  TextOf1 socTlsInfo = nullptr;
  RealOf1 socWait = nullptr;
  RealOf1 socAvailable = nullptr;
  std::string ca;
};

// What each peer's certificate (or misbehaviour) gives. An empty server
// name is the host the client was made with: 127.0.0.1 must match the
// certificate's IP entry. s_server serves a wrong-name certificate unless SNI
// asks for localhost.
TEST_P(TlsSocketTest, EachPeerGivesItsStatusAndReason) {
  const struct {
    const char* peer;
    const char* host;
    const char* serverName;
    double flags;
    double status;
    const char* reason;  // for a failure, or several as "a|b"; nullptr: any
    const char* answer;  // a secure peer's answer to "abc"
  } cases[] = {
      {"GOOD", "127.0.0.1", "", TLS_OWN_TRUST, SECURE, "", "abc"},
      {"GOOD", "localhost", "", TLS_OWN_TRUST, SECURE, "", "abc"},
      {"GOOD", "127.0.0.1", "localhost", TLS_OWN_TRUST, SECURE, "", "abc"},
      {"TLS12", "127.0.0.1", "localhost", TLS_OWN_TRUST, SECURE, "", "cba"},
      // Wine's Schannel has no TLS 1.3 (Windows' has, through SCH_CREDENTIALS).
      {"TLS13", "127.0.0.1", "localhost", TLS_OWN_TRUST, underWine() ? FAILED : SECURE,
       underWine() ? "protocol version" : "", underWine() ? nullptr : "cba"},
      {"TLS12", "127.0.0.1", "", TLS_OWN_TRUST, FAILED, "certificate name mismatch", nullptr},
      {"GOOD", "127.0.0.1", "other.test", TLS_OWN_TRUST, FAILED, "certificate name mismatch", nullptr},
      {"WRONG_NAME", "localhost", "", TLS_OWN_TRUST, FAILED, "certificate name mismatch", nullptr},
      {"SELF_SIGNED", "localhost", "", TLS_OWN_TRUST, FAILED, "certificate not trusted", nullptr},
      {"SELF_SIGNED", "localhost", "", 0, FAILED, "certificate not trusted", nullptr},
      {"PARTIAL_CHAIN", "localhost", "", TLS_OWN_TRUST, FAILED, "certificate not trusted", nullptr},
      {"EXPIRED", "localhost", "", TLS_OWN_TRUST, FAILED, "certificate expired", nullptr},
      {"LONG_CHAIN", "localhost", "", TLS_OWN_TRUST, FAILED, nullptr, nullptr},
      {"TLS11", "127.0.0.1", "localhost", TLS_OWN_TRUST, FAILED, "protocol version", nullptr},
      {"HANGS_UP", "127.0.0.1", "", TLS_OWN_TRUST, FAILED, "handshake failed|connection reset", nullptr},
      {"GARBAGE", "127.0.0.1", "", TLS_OWN_TRUST, FAILED, "handshake failed", nullptr},
      {"OVERSIZED", "127.0.0.1", "", TLS_OWN_TRUST, FAILED, nullptr, nullptr},
      // Verification off: what it lets through, and only that.
      {"SELF_SIGNED", "localhost", "", TLS_NO_VERIFY, SECURE, "", "abc"},
      {"WRONG_NAME", "127.0.0.1", "", TLS_NO_VERIFY, SECURE, "", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(drive())) + " " + c.peer + " as \"" + c.serverName + "\" on " + c.host);
    double h = startOn(c.peer, c.host, c.serverName, c.flags);
    // Only the reader thread can end the handshake before this send.
    if (drive() != Drive::THREADED) {
      EXPECT_EQ(x.socSendToken(h, text("early\n"), 0, text("")), 0) << "a send before the handshake ended";
    }
    ASSERT_EQ(finishHandshake(h), c.status) << e.socError(h);
    if (c.status == FAILED) {
      if (c.reason != nullptr) {
        EXPECT_NE(("|" + std::string(c.reason) + "|").find("|" + std::string(e.socError(h)) + "|"),
                  std::string::npos)
            << e.socError(h);
      }
      EXPECT_STRNE(e.socError(h), "");
      EXPECT_EQ(e.socStatus(h), 0);
      EXPECT_STREQ(socTlsInfo(h), "");
      EXPECT_EQ(x.socSendToken(h, text("late\n"), 0, text("")), 0);
    } else {
      EXPECT_STRNE(socTlsInfo(h), "");
      EXPECT_EQ(std::string(socTlsInfo(h)).rfind("TLSv1.", 0), 0u) << socTlsInfo(h);
      EXPECT_EQ(exchange(h, "abc"), c.answer);
    }
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

// Trust given with handle 0 holds for handshakes started later, not for
// sockets whose handshake has begun; bad PEM adds nothing.
TEST_P(TlsSocketTest, TrustForLaterHandshakes) {
  EXPECT_EQ(socTlsTrust(0, text("not PEM")), 0);
  EXPECT_EQ(socTlsTrust(0, text("-----BEGIN CERTIFICATE-----\nAAA\n")), 0);
  double before = x.socCreate(socketFlags(), peerPort("GOOD"), text("localhost"));
  ASSERT_EQ(socTlsStart(before, text(""), TLS_OWN_TRUST), 1);
  EXPECT_EQ(socTlsTrust(0, text((ca + ca).c_str())), 2);
  double after = x.socCreate(socketFlags(), peerPort("GOOD"), text("localhost"));
  ASSERT_EQ(socTlsStart(after, text(""), TLS_OWN_TRUST), 1);
  EXPECT_EQ(finishHandshake(before), FAILED);
  EXPECT_STREQ(e.socError(before), "certificate not trusted");
  EXPECT_EQ(finishHandshake(after), SECURE) << e.socError(after);
}

// A peer's close_notify ends the input as a plain close does; a stream cut
// without it is a reset. What came before stays readable either way.
TEST_P(TlsSocketTest, TheEndsOfASecureStream) {
  const struct {
    const char* peer;
    const char* reason;
  } cases[] = {{"CLOSING", "closed by peer"}, {"TRUNCATING", "connection reset"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(drive())) + " " + c.peer);
    double h = startOn(c.peer, "127.0.0.1", "");
    ASSERT_EQ(finishHandshake(h), SECURE) << e.socError(h);
    ASSERT_TRUE(eventually(
        [&] {
          if (drive() == Drive::WAIT) socWait(0.1);
          return e.socStatus(h) == 0;
        },
        HANDSHAKE_MS));
    EXPECT_STREQ(e.socError(h), c.reason);
    EXPECT_STREQ(x.socReceiveString(h, 0, 3), "bye");
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

// socWait reports the socket when its handshake ends, then not again for
// that alone, whatever drove it.
TEST_P(TlsSocketTest, TheHandshakesEndIsToldOnce) {
  double h = startOn("GOOD", "127.0.0.1", "");
  EXPECT_EQ(waitFor(h), h);
  EXPECT_EQ(socTlsStatus(h), SECURE) << e.socError(h);
  EXPECT_EQ(socWait(0.2), 0);
  EXPECT_EQ(exchange(h, "told"), "told");
}

// Asked for while a connect that does not wait is under way, the handshake
// begins once it is connected; a connect that fails fails it with its reason.
// One that failed already refuses the start, and keeps that reason.
TEST_P(TlsSocketTest, StartedWhileConnecting) {
  PlainSocket closed = PlainSocket::listenTcp();
  const double refusedPort = closed.port();
  closed.close();
  const struct {
    double port;
    double status;
    const char* reason;
  } cases[] = {{peerPort("GOOD"), SECURE, ""}, {refusedPort, FAILED, "connection refused"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(drive())) + " to port " + std::to_string(static_cast<int>(c.port)));
    double h = x.socCreate(socketFlags() + SF_NOWAIT, c.port, text("localhost"));
    ASSERT_GT(h, 0);
    ASSERT_EQ(socTlsTrust(h, text(ca.c_str())), 1);
    const double started = socTlsStart(h, text(""), TLS_OWN_TRUST);
    if (started == 0) {  // the refusal can come first on a slow machine
      EXPECT_EQ(c.status, FAILED);
      EXPECT_STREQ(e.socError(h), c.reason);
      EXPECT_EQ(socTlsStatus(h), PLAIN);
      EXPECT_EQ(x.socDestroy(h), 1);
      continue;
    }
    ASSERT_EQ(started, 1) << e.socError(h);
    if (drive() != Drive::THREADED) {  // a reader thread may end the handshake first
      EXPECT_EQ(x.socSendToken(h, text("early\n"), 0, text("")), 0);
    }
    ASSERT_EQ(finishHandshake(h), c.status) << e.socError(h);
    if (c.status == SECURE) {
      EXPECT_EQ(exchange(h, "connected"), "connected");
    } else {
      EXPECT_STREQ(e.socError(h), c.reason);
    }
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

// With a send queue, sends never wait: their records join the queue, which
// drains by itself; the peer reads every send once, in order. A shutdown
// sends close_notify, which the echo peer answers with its own.
TEST_P(TlsSocketTest, SendsThroughTheSendQueue) {
  constexpr double OPT_SEND_QUEUE = 9;
  const auto socPending = reinterpret_cast<RealOf1>(host.find("socPending"));
  const auto socShutdown = reinterpret_cast<RealOf1>(host.find("socShutdown"));
  ASSERT_TRUE(socPending && socShutdown);
  double h = startOn("GOOD", "127.0.0.1", "");
  ASSERT_EQ(e.socOption(h, OPT_SEND_QUEUE, 4 << 20), 1);
  ASSERT_EQ(finishHandshake(h), SECURE) << e.socError(h);
  std::string sent, echoed;
  for (int i = 0; i < 2000; ++i) {
    std::string line = std::to_string(i) + ":" + std::string(static_cast<std::size_t>(i % 900), 'q') + "\n";
    ASSERT_EQ(x.socSendToken(h, text(line.c_str()), 0, text("")), 1) << i << ": " << e.socError(h);
    sent += line;
  }
  const double until = nowMilliseconds() + HANDSHAKE_MS;
  while (echoed.size() < sent.size() && nowMilliseconds() < until) {
    if (drive() == Drive::WAIT) socWait(0.1);
    std::string line = x.socReceiveToken(h, text("\n"));
    if (!line.empty()) echoed += line + "\n";  // no line sent is empty
  }
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
  EXPECT_TRUE(eventually([&] { return socPending(h) == 0; }, HANDSHAKE_MS));
  ASSERT_EQ(socShutdown(h), 1);
  EXPECT_TRUE(eventually(
      [&] {
        if (drive() == Drive::WAIT) socWait(0.1);
        return e.socStatus(h) == 0;
      },
      HANDSHAKE_MS));
  EXPECT_STREQ(e.socError(h), "closed by peer");
  EXPECT_EQ(x.socSendToken(h, text("after\n"), 0, text("")), 0);
}

// A queue far smaller than a record: the session keeps what does not fit,
// and the system holds nothing more, yet each read that makes room brings
// the next part, and socWait reports it.
TEST_P(TlsSocketTest, ARecordLargerThanTheQueueComesWhole) {
  constexpr double OPT_QUEUE_LIMIT = 6;
  double h = startOn("GOOD", "127.0.0.1", "");
  ASSERT_EQ(e.socOption(h, OPT_QUEUE_LIMIT, 1024), 1);
  ASSERT_EQ(finishHandshake(h), SECURE) << e.socError(h);
  std::string line;
  for (int i = 0; line.size() < 15000; ++i) line += std::to_string(i) + ",";
  ASSERT_EQ(x.socSendToken(h, text((line + "\n").c_str()), 0, text("")), 1);
  std::string echoed;
  const double until = nowMilliseconds() + HANDSHAKE_MS;
  while (echoed.size() < line.size() + 1 && nowMilliseconds() < until) {
    if (drive() == Drive::WAIT) {
      ASSERT_EQ(socWait(5), h) << "after " << echoed.size() << " bytes";
    } else {
      sleepMilliseconds(1);
    }
    const double queued = socAvailable(h);
    if (queued > 0) echoed += x.socReceiveString(h, 0, queued < 1024 ? queued : 1024);
  }
  EXPECT_EQ(echoed, line + "\n");
}

// socReceiveBuffer moves the decrypted bytes, as every read takes them.
TEST_P(TlsSocketTest, ABufferTakesTheDecryptedBytes) {
  auto socReceiveBuffer = reinterpret_cast<RealOf3>(host.find("socReceiveBuffer"));
  auto bufferSize = reinterpret_cast<RealOf1>(host.find("bufferSize"));
  auto bufferReadText = reinterpret_cast<char*(HOST_CALL*)(double, double)>(host.find("bufferReadText"));
  ASSERT_TRUE(socReceiveBuffer && bufferSize && bufferReadText);
  double h = startOn("GOOD", "127.0.0.1", "");
  ASSERT_EQ(finishHandshake(h), SECURE) << e.socError(h);
  std::string line;
  for (int i = 0; line.size() < 3000; ++i) line += std::to_string(i) + ",";
  line += "\n";
  ASSERT_EQ(x.socSendToken(h, text(line.c_str()), 0, text("")), 1);
  double buffer = x.bufferCreate();
  const double until = nowMilliseconds() + HANDSHAKE_MS;
  while (bufferSize(buffer) < static_cast<double>(line.size()) && nowMilliseconds() < until) {
    if (drive() == Drive::WAIT) socWait(0.1);
    if (socReceiveBuffer(h, buffer, 0) == 0) sleepMilliseconds(1);
  }
  ASSERT_EQ(bufferSize(buffer), static_cast<double>(line.size()));
  std::string echoed;
  for (std::size_t at = 0; at < line.size(); at += 1000)
    echoed += bufferReadText(buffer, static_cast<double>(std::min<std::size_t>(1000, line.size() - at)));
  EXPECT_EQ(echoed, line);
  x.bufferDestroy(buffer);
}

// Every byte of 64 MiB each way, in order: the bulk peer's digest of what it
// sent, and the echo peer's copy of what we sent, against our own.
TEST_P(TlsSocketTest, SixtyFourMebibytesEachWay) {
  // Under Wine every polled read is a round trip to the Wine server: 64 MiB
  // four bytes a call would be 16 million of them, some 400 s. The threaded
  // drive moves the same bytes there; the polled ones run natively.
  if (underWine() && drive() != Drive::THREADED)
    GTEST_SKIP() << "polled reads of 64 MiB, 4 bytes a call, under Wine";
  // Down: read four bytes a call, as a script reads binary data.
  double down = startOn("BULK", "127.0.0.1", "");
  ASSERT_EQ(finishHandshake(down), SECURE) << e.socError(down);
  scriptsock::Sha256Context received;
  scriptsock::sha256Init(received);
  std::vector<std::uint8_t> all(BULK_BYTES + scriptsock::SHA256_DIGEST_SIZE);
  std::size_t got = 0;
  const double until = nowMilliseconds() + 240000;
  while (got < all.size() && nowMilliseconds() < until) {
    if (x.socPeek(down, VT_INT, 0) == 0) {
      if (drive() == Drive::WAIT) socWait(0.1);
      if (e.socStatus(down) == 0 && x.socPeek(down, VT_STRING, 1) == 0) break;
      continue;
    }
    auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(x.socReceiveReal(down, VT_INT)));
    for (int i = 0; i < 4 && got < all.size(); ++i) all[got++] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  ASSERT_EQ(got, all.size()) << e.socError(down);
  scriptsock::sha256Update(received, all.data(), BULK_BYTES);
  std::uint8_t digest[scriptsock::SHA256_DIGEST_SIZE];
  scriptsock::sha256Final(received, digest);
  EXPECT_EQ(hex(digest, sizeof digest), hex(all.data() + BULK_BYTES, sizeof digest));
  x.socDestroy(down);

  // Up: pieces of four patterns in an order of their own, the echo read back as it comes.
  double up = startOn("GOOD", "127.0.0.1", "");
  ASSERT_EQ(finishHandshake(up), SECURE) << e.socError(up);
  constexpr std::size_t PIECE = 64 * 1024;
  double buffers[4];
  std::vector<std::uint8_t> patterns[4];
  for (int b = 0; b < 4; ++b) {
    buffers[b] = x.bufferCreate();
    for (std::size_t i = 0; i < PIECE; i += 4) {
      std::uint32_t value = static_cast<std::uint32_t>(i * 2654435761u) ^ (b * 0x01010101u);
      x.bufferAdd(buffers[b], VT_INT, static_cast<double>(static_cast<std::int32_t>(value)), nullptr);
      for (int k = 0; k < 4; ++k) patterns[b].push_back(static_cast<std::uint8_t>(value >> (8 * k)));
    }
  }
  scriptsock::Sha256Context sent, echoed;
  scriptsock::sha256Init(sent);
  scriptsock::sha256Init(echoed);
  std::size_t back = 0;
  auto readEcho = [&] {
    while (x.socPeek(up, VT_INT, 0) == 1 && back < BULK_BYTES) {
      auto value = static_cast<std::uint32_t>(static_cast<std::int32_t>(x.socReceiveReal(up, VT_INT)));
      std::uint8_t bytes[4];
      for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
      scriptsock::sha256Update(echoed, bytes, 4);
      back += 4;
    }
  };
  for (std::size_t piece = 0; piece < BULK_BYTES / PIECE; ++piece) {
    const int b = static_cast<int>((piece * 7 + piece / 3) % 4);
    ASSERT_EQ(x.socSendBuffer(up, buffers[b], 0, text("")), 1) << piece << ": " << e.socError(up);
    scriptsock::sha256Update(sent, patterns[b].data(), PIECE);
    readEcho();
  }
  while (back < BULK_BYTES && nowMilliseconds() < until && e.socStatus(up) == 1) {
    if (drive() == Drive::WAIT) socWait(0.1);
    readEcho();
  }
  ASSERT_EQ(back, BULK_BYTES) << e.socError(up);
  std::uint8_t sentDigest[scriptsock::SHA256_DIGEST_SIZE], echoedDigest[scriptsock::SHA256_DIGEST_SIZE];
  scriptsock::sha256Final(sent, sentDigest);
  scriptsock::sha256Final(echoed, echoedDigest);
  EXPECT_EQ(hex(echoedDigest, sizeof echoedDigest), hex(sentDigest, sizeof sentDigest));
}

// Destroyed while its hello waits for an answer: the peer sees the stream
// end, and (under the sanitizers) nothing leaks.
TEST_P(TlsSocketTest, DestroyDuringAHandshake) {
  PlainSocket listener = PlainSocket::listenTcp();
  double h = x.socCreate(socketFlags(), listener.port(), text("127.0.0.1"));
  ASSERT_GT(h, 0);
  PlainSocket peer = listener.accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(socTlsStart(h, text("localhost"), 0), 1);
  std::string hello = peer.receive(5);
  ASSERT_EQ(hello.size(), 5u);
  EXPECT_EQ(hello[0], '\x16') << "not a handshake record";
  EXPECT_EQ(socTlsStatus(h), HANDSHAKING);
  if (drive() == Drive::WAIT) {
    EXPECT_EQ(socWait(0.05), 0);
  }
  EXPECT_EQ(x.socDestroy(h), 1);
  EXPECT_TRUE(peer.peerClosed());
}

// The library unloads at the end of each test: here with a secure socket, one
// handshaking and one whose handshake failed still open.
TEST_P(TlsSocketTest, UnloadWithTlsSocketsOpen) {
  double secure = startOn("GOOD", "127.0.0.1", "");
  double failed = startOn("WRONG_NAME", "localhost", "");
  PlainSocket listener = PlainSocket::listenTcp();
  double handshaking = x.socCreate(socketFlags(), listener.port(), text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  ASSERT_EQ(socTlsStart(handshaking, text(""), 0), 1);
  EXPECT_EQ(finishHandshake(secure), SECURE);
  EXPECT_EQ(finishHandshake(failed), FAILED);
  EXPECT_EQ(socTlsStatus(handshaking), HANDSHAKING);
  host.unload();
}

INSTANTIATE_TEST_SUITE_P(Drives, TlsSocketTest,
                         ::testing::Values(Drive::POLLED, Drive::THREADED, Drive::WAIT),
                         [](const ::testing::TestParamInfo<Drive>& param) { return nameOf(param.param); });

}  // namespace
}  // namespace testhost
