// The TLS engine's reads beside raw OpenSSL, in memory: a server made here
// encrypts 256 MiB for each client, then one client is a session read 1 KiB
// a call (as a script reads) and the other a raw SSL object read 16 KiB a
// call into one buffer. Only the clients' time counts. No socket, so the
// figure is the engine's own cost.
//   tls_session_bench [MIB [ROOM]]
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "net/tls.h"

namespace {

using namespace scriptsock;
using Bytes = std::vector<unsigned char>;
constexpr std::size_t ARRIVAL = 65536;  // ciphertext handed over at a time

// A self-signed certificate and its key, made at run time.
SSL_CTX* serverContext() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // X.509 counts versions from zero, so 2 makes a version 3 certificate.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Valid from an hour before now to an hour after.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1,
                             -1, 0);
  // Issuer equal to subject is what makes it self-signed. Both names, the dates and the key must
  // be in place before X509_sign, because the signature covers them.
  X509_set_issuer_name(certificate, name);
  X509_sign(certificate, key, EVP_sha256());
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(context, certificate);
  SSL_CTX_use_PrivateKey(context, key);
  // The context keeps its own references, so these calls drop only the local ones.
  X509_free(certificate);
  EVP_PKEY_free(key);
  return context;
}

// One server end without a socket: `in` carries ciphertext to the server, `out` carries what it
// produces. SSL_set_bio hands both BIOs to `ssl`, so SSL_free releases them too.
struct Server {
  SSL* ssl;
  BIO* in;
  BIO* out;
};

Server startServer(SSL_CTX* context) {
  Server server{SSL_new(context), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem())};
  SSL_set_bio(server.ssl, server.in, server.out);
  SSL_set_accept_state(server.ssl);
  return server;
}

// Empties the BIO in one read; gives an empty vector when nothing is pending.
Bytes take(BIO* bio) {
  Bytes bytes(BIO_ctrl_pending(bio));
  if (!bytes.empty()) BIO_read(bio, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

void give(BIO* bio, const Bytes& bytes) {
  if (!bytes.empty()) BIO_write(bio, bytes.data(), static_cast<int>(bytes.size()));
}

// The server's records for `total` bytes of plaintext.
Bytes encrypt(Server& server, std::size_t total) {
  // 16384 bytes is the most plaintext a TLS record holds, so each SSL_write fills one record. A
  // `total` of 1 MiB takes 64 writes; one that is no multiple of 16384 would be rounded up.
  Bytes plain(16384, 'x'), records;
  // Room for record overhead, to avoid regrowing: 8 MiB extra for 256 MiB.
  records.reserve(total + total / 32);
  for (std::size_t done = 0; done < total; done += plain.size()) {
    SSL_write(server.ssl, plain.data(), static_cast<int>(plain.size()));
    // Taken after each write, so the BIO never holds the whole stream. Anything the server queued
    // as the handshake ended, such as TLS 1.3 session tickets, leaves with the first piece and
    // keeps the record order unbroken.
    Bytes piece = take(server.out);
    records.insert(records.end(), piece.begin(), piece.end());
  }
  return records;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256) << 20;
  std::size_t room = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  SSL_CTX* context = serverContext();

  Server forSession = startServer(context);
  tls::ClientSettings settings;
  settings.serverName = "bench";
  settings.verify = false;  // the certificate is not what is measured
  platform::Failure failure;
  auto session = tls::startClient(settings, failure);
  // Each turn carries the client's bytes to the server and the answer back, until the session
  // leaves HANDSHAKING.
  while (session && session->state() == tls::State::HANDSHAKING) {
    tls::Bytes out = session->outgoing();
    give(forSession.in, Bytes(out.data, out.data + out.size));
    session->consumeOutgoing(out.size);
    SSL_do_handshake(forSession.ssl);
    Bytes back = take(forSession.out);
    session->receive(back.data(), back.size());
  }
  if (!session || session->state() != tls::State::SECURE) {
    std::fprintf(stderr, "the session's handshake failed\n");
    return 1;
  }
  // A client can finish with its last flight still unsent; the server needs it before it can
  // complete the handshake and encrypt.
  tls::Bytes finished = session->outgoing();
  give(forSession.in, Bytes(finished.data, finished.data + finished.size));
  SSL_do_handshake(forSession.ssl);

  Server forRaw = startServer(context);
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL* raw = SSL_new(clientContext);
  BIO* rawIn = BIO_new(BIO_s_mem());
  BIO* rawOut = BIO_new(BIO_s_mem());
  SSL_set_bio(raw, rawIn, rawOut);
  SSL_set_connect_state(raw);
  // The same exchange for the raw client: SSL_do_handshake gives 1 only once done, and until then
  // wants the server's next bytes.
  while (SSL_do_handshake(raw) != 1) {
    give(forRaw.in, take(rawOut));
    SSL_do_handshake(forRaw.ssl);
    give(rawIn, take(forRaw.out));
  }
  give(forRaw.in, take(rawOut));
  SSL_do_handshake(forRaw.ssl);

  // Each connection has its own keys, so each needs its own records. Both sets are ready before
  // either clock starts, at a cost of over 512 MiB of memory by default.
  Bytes sessionRecords = encrypt(forSession, total), rawRecords = encrypt(forRaw, total);
  std::vector<unsigned char> area(std::max<std::size_t>(room, 16384));

  auto start = std::chrono::steady_clock::now();
  std::size_t sessionGot = 0;
  // Each arrival is drained before the next. A record cut by the 65536-byte boundary is completed
  // by the following arrival; the last may be shorter.
  for (std::size_t at = 0; at < sessionRecords.size(); at += ARRIVAL) {
    session->receive(sessionRecords.data() + at, std::min(ARRIVAL, sessionRecords.size() - at));
    while (std::size_t n = session->read(area.data(), room)) sessionGot += n;
  }
  double sessionSeconds = seconds(start);

  start = std::chrono::steady_clock::now();
  std::size_t rawGot = 0;
  for (std::size_t at = 0; at < rawRecords.size(); at += ARRIVAL) {
    // Inside the timed part, as the session's receive is.
    BIO_write(rawIn, rawRecords.data() + at, static_cast<int>(std::min(ARRIVAL, rawRecords.size() - at)));
    int n;
    while ((n = SSL_read(raw, area.data(), 16384)) > 0) rawGot += static_cast<std::size_t>(n);
  }
  double rawSeconds = seconds(start);

  // A shortfall on either side would make the speeds incomparable, so no ratio is printed.
  if (sessionGot != total || rawGot != total) {
    std::fprintf(stderr, "read %zu and %zu of %zu bytes\n", sessionGot, rawGot, total);
    return 1;
  }
  std::printf("session read(%zu): %.0f MiB/s; raw SSL_read(16384): %.0f MiB/s\n", room,
              (total >> 20) / sessionSeconds, (total >> 20) / rawSeconds);
  // Both sides read the same bytes, so raw time over session time is session speed over raw speed:
  // 0.20 s against 0.25 s gives 0.80.
  std::printf("ratio tls-session-read %.2f goal 0.8\n", rawSeconds / sessionSeconds);
  SSL_free(raw);
  SSL_CTX_free(clientContext);
  SSL_free(forSession.ssl);
  SSL_free(forRaw.ssl);
  SSL_CTX_free(context);
  // Dropped before endTls, so no session is alive when it runs.
  session.reset();
  tls::endTls();
  return 0;
}
