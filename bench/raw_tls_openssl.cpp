// The OpenSSL baseline (see raw_tls.h): SSL_read of 16 KiB into one area.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

#include "raw.h"
#include "raw_tls.h"

namespace rawtls {
namespace {

// Times a bulk TLS read through OpenSSL over a raw loopback socket. The given certificate goes
// into the context's store, the handshake checks the peer against it, and a loop then counts
// decrypted bytes until the total is reached. One deleter overloaded per OpenSSL type serves the
// smart pointers, so every early return releases what was built up to that point.
struct Free {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

bool trust(SSL_CTX* context, const std::string& caPem) {
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size())));
  X509* ca = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (ca == nullptr) return false;
  // The store takes its own reference, so this one is dropped whether or not the add succeeded.
  const bool added = X509_STORE_add_cert(SSL_CTX_get_cert_store(context), ca) == 1;
  X509_free(ca);
  return added;
}

}  // namespace

double readStream(std::uint16_t port, const std::string& caPem, std::size_t total) {
  std::unique_ptr<SSL_CTX, Free> context(SSL_CTX_new(TLS_client_method()));
  if (!context || !trust(context.get(), caPem)) return -1;
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  raw::Socket connection = raw::Socket::connectTcp(port);
  if (!connection.valid()) return -1;
  std::unique_ptr<SSL, Free> ssl(SSL_new(context.get()));
  if (!ssl) return -1;
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  SSL_set1_host(ssl.get(), "localhost");
  // The descriptor is only lent: SSL_set_fd leaves closing it to the socket, which outlives ssl
  // because it is declared first.
  SSL_set_fd(ssl.get(), static_cast<int>(connection.descriptor()));
  if (SSL_connect(ssl.get()) != 1) return -1;
  static unsigned char area[16 * 1024];
  const double start = raw::nowSeconds();
  for (std::size_t taken = 0; taken < total;) {
    const int got = SSL_read(ssl.get(), area, sizeof area);
    // An end of stream before the total also counts as a failure.
    if (got <= 0) return -1;
    taken += static_cast<std::size_t>(got);
  }
  const double seconds = raw::nowSeconds() - start;
  SSL_shutdown(ssl.get());
  return seconds;
}

}  // namespace rawtls
