// A TLS stream read 1024 bytes a call through a library socket, beside the
// platform's own TLS reading 16 KiB a call into one area. The server is
// tls_peer.py, which bench/run starts and names in SCRIPTSOCK_TLS_PEER_PORT
// and SCRIPTSOCK_TLS_PEER_CA (its authority's PEM file); without them the
// comparison reports nothing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"
#include "raw.h"
#include "raw_tls.h"
#include "scriptsock.h"

namespace bench {
namespace {

constexpr std::size_t PIECE = 1024;
constexpr double GIVE_UP_SECONDS = 120;
constexpr double TLS_OWN_TRUST_FLAG = 2;

using Start = double(HOST_CALL*)(double, char*, double);
using Status = double(HOST_CALL*)(double);
using Trust = double(HOST_CALL*)(double, char*);

struct Peer {
  std::uint16_t port = 0;
  std::string caPem;
};

bool findPeer(Peer& peer) {
  const char* port = std::getenv("SCRIPTSOCK_TLS_PEER_PORT");
  const char* ca = std::getenv("SCRIPTSOCK_TLS_PEER_CA");
  if (port == nullptr || ca == nullptr) return false;
#if defined(_WIN32)
  std::ifstream file(std::string("Z:") + ca, std::ios::binary);  // Wine's drive for the Unix root
#else
  std::ifstream file(ca, std::ios::binary);
#endif
  std::ostringstream pem;
  pem << file.rdbuf();
  peer.port = static_cast<std::uint16_t>(std::atoi(port));
  peer.caPem = pem.str();
  return peer.port != 0 && !peer.caPem.empty();
}

// Seconds from the first read to the last, or -1.
double libraryStream(testhost::LibraryHost& host, const Peer& peer, double flags, std::size_t total) {
  auto start = reinterpret_cast<Start>(host.find("socTlsStart"));
  auto status = reinterpret_cast<Status>(host.find("socTlsStatus"));
  auto trust = reinterpret_cast<Trust>(host.find("socTlsTrust"));
  if (start == nullptr || status == nullptr || trust == nullptr) return -1;
  double socket = host.x.socCreate(flags, peer.port, testhost::text("127.0.0.1"));
  if (socket <= 0) return -1;
  double seconds = -1;
  const double began = raw::nowSeconds();
  if (trust(socket, const_cast<char*>(peer.caPem.c_str())) >= 1 &&
      start(socket, testhost::text("localhost"), TLS_OWN_TRUST_FLAG) == 1) {
    std::size_t taken = 0;
    double first = 0;
    while (taken < total && raw::nowSeconds() - began < GIVE_UP_SECONDS) {
      const char* piece = host.x.socReceiveString(socket, 0, PIECE);
      if (piece[0] == '\0') {
        if (status(socket) == 3) break;
        continue;
      }
      if (taken == 0) first = raw::nowSeconds();
      if (piece[PIECE - 1] == '\0') break;  // a short piece: the library lost bytes
      taken += PIECE;
    }
    if (taken == total) seconds = raw::nowSeconds() - first;
  }
  host.x.socDestroy(socket);
  return seconds;
}

Report tlsBulk(testhost::LibraryHost& host, const Options& options) {
  Peer peer;
  if (!findPeer(peer)) return {};
  const std::size_t total = (options.quick ? 16u : 256u) << 20;
  const int repeats = options.quick ? 1 : 3;
  Fastest library, raw;
  for (int i = 0; i < repeats; ++i) {  // alternating, so a busy spell falls on both
    library.add(libraryStream(host, peer, 0, total));
    raw.add(rawtls::readStream(peer.port, peer.caPem, total));
  }
  const double libraryRate = library.failed() ? 0 : total / library.seconds() / 1e6;
  const double rawRate = raw.failed() ? 0 : total / raw.seconds() / 1e6;
#if defined(_WIN32)
  const double goal = 0.6;  // Schannel under Wine
  const char* baseline = "Schannel";
#else
  const double goal = 0.8;
  const char* baseline = "OpenSSL SSL_read";
#endif
  Report report;
  report.ratios.push_back({"", rawRate > 0 ? libraryRate / rawRate : 0, goal});
  char row[200];
  std::snprintf(row, sizeof row,
                "TLS stream, %zu MiB, library 1024 bytes a call, %s 16 KiB, MB/s | library %.1f | raw %.1f",
                total >> 20, baseline, libraryRate, rawRate);
  report.rows.push_back(row);
  return report;
}

const Registration registered("tls-bulk", tlsBulk);

}  // namespace
}  // namespace bench
