// The TLS engine on OpenSSL: a client SSL object between a memory BIO that
// holds what the peer sent and a BIO of ours that collects the records to
// send, so the session never touches a descriptor. Contexts, which load the
// system's store, are made once per distinct trust and shared by sessions.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <utility>

#include "net/tls.h"
#include "util/immortal.h"

namespace scriptsock {
namespace tls {
namespace {

using platform::Failure;

// Contexts kept for distinct anchor sets; the oldest goes when one more comes.
constexpr std::size_t CONTEXTS_KEPT = 8;
// Room for outgoing records a session keeps between sends.
constexpr std::size_t KEPT_OUTGOING_ROOM = 256 * 1024;

// ---- the outgoing BIO ----------------------------------------------------

// The records to send, appended by OpenSSL and taken from the front by the
// socket: a vector of ours, so that handing them out copies nothing.
struct Outgoing {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;  // the front that already went
};

int appendOutgoing(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* outgoing = static_cast<Outgoing*>(BIO_get_data(bio));
  // A socket that sends a part at a time must not make the front grow for good.
  if (outgoing->sent > 0 && outgoing->sent >= outgoing->bytes.size() / 2) {
    outgoing->bytes.erase(outgoing->bytes.begin(), outgoing->bytes.begin() + outgoing->sent);
    outgoing->sent = 0;
  }
  try {
    outgoing->bytes.insert(outgoing->bytes.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  *written = size;
  return 1;
}

long controlOutgoing(BIO* bio, int command, long, void*) {
  auto* outgoing = static_cast<Outgoing*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return static_cast<long>(outgoing->bytes.size() - outgoing->sent);
    default:
      return 0;
  }
}

int createOutgoing(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* makeOutgoingMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "scriptsock outgoing");
  if (method == nullptr) return nullptr;
  BIO_meth_set_write_ex(method, appendOutgoing);
  BIO_meth_set_ctrl(method, controlOutgoing);
  BIO_meth_set_create(method, createOutgoing);
  return method;
}

// ---- contexts ------------------------------------------------------------

struct Trust {
  bool ownOnly;
  Certificates anchors;
  bool operator==(const Trust& other) const { return ownOnly == other.ownOnly && anchors == other.anchors; }
};

struct Context {
  Trust trust;
  SSL_CTX* ssl;
};

// Certificates that do not decode trust nothing, so they are left out.
void addAnchors(SSL_CTX* context, const Certificates& anchors) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  for (const auto& der : anchors) {
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  ERR_clear_error();
}

// OpenSSL decodes a certificate's extensions on first use, under a lock of
// the certificate's own, yet two threads that both find them undecoded may
// both decode them, the second freeing what the first is reading (seen by
// ThreadSanitizer when handshakes on reader threads verified against one
// anchor). Decoded here, while the context is still this thread's alone,
// every certificate of its store is only read afterwards.
void decodeExtensionsOfStore(SSL_CTX* context) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) X509_check_purpose(certificate, -1, 0);
  }
}

SSL_CTX* makeContext(const Trust& trust) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_verify_depth(context, DEEPEST_CHAIN);
  if (!trust.ownOnly) SSL_CTX_set_default_verify_paths(context);
  addAnchors(context, trust.anchors);
  // A pinned intermediate is trusted as a root is, as Schannel does: the
  // chain may end at any certificate the caller gave.
  if (!trust.anchors.empty())
    X509_STORE_set_flags(SSL_CTX_get_cert_store(context), X509_V_FLAG_PARTIAL_CHAIN);
  decodeExtensionsOfStore(context);
  ERR_clear_error();
  return context;
}

// What sessions share. Every member is used under `lock`.
struct Engine {
  platform::Lock lock;
  BIO_METHOD* outgoingMethod = nullptr;
  std::vector<Context> contexts;  // the oldest first
};

// Immortal: a session may start while the runtime ends other objects.
Immortal<Engine> engine;

// A context for that trust, with a reference of the caller's; null when
// OpenSSL has no memory for one.
SSL_CTX* contextFor(const Trust& trust) {
  Engine& shared = engine.get();
  platform::LockGuard guard(shared.lock);
  auto found = std::find_if(shared.contexts.begin(), shared.contexts.end(),
                            [&](const Context& context) { return context.trust == trust; });
  if (found != shared.contexts.end()) {
    SSL_CTX_up_ref(found->ssl);
    return found->ssl;
  }
  SSL_CTX* made = makeContext(trust);
  if (made == nullptr) return nullptr;
  // Sessions hold references of their own, so a context dropped here lives
  // on until its last session ends.
  if (shared.contexts.size() == CONTEXTS_KEPT) {
    SSL_CTX_free(shared.contexts.front().ssl);
    shared.contexts.erase(shared.contexts.begin());
  }
  shared.contexts.push_back(Context{trust, made});
  SSL_CTX_up_ref(made);
  return made;
}

BIO* newOutgoingBio(Outgoing& outgoing) {
  Engine& shared = engine.get();
  platform::LockGuard guard(shared.lock);
  if (shared.outgoingMethod == nullptr) shared.outgoingMethod = makeOutgoingMethod();
  if (shared.outgoingMethod == nullptr) return nullptr;
  BIO* bio = BIO_new(shared.outgoingMethod);
  if (bio != nullptr) BIO_set_data(bio, &outgoing);
  return bio;
}

// ---- failures ------------------------------------------------------------

Failure verifyFailure(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Failure::CERT_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return Failure::CERT_NAME_MISMATCH;
    default:
      return Failure::CERT_NOT_TRUSTED;
  }
}

bool outOfMemory(unsigned long error) { return ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE; }

Failure protocolFailure(unsigned long error) {
  if (outOfMemory(error)) return Failure::OUT_OF_MEMORY;
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return Failure::HANDSHAKE_FAILED;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_VERSION_TOO_LOW:
      return Failure::PROTOCOL_VERSION;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return Failure::CONNECTION_RESET;
    default:
      return Failure::HANDSHAKE_FAILED;
  }
}

// SSL_get_error reads this thread's error queue, which must be empty before
// the call. It nearly always is, and looking costs less than clearing.
void emptyErrorQueue() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

bool isIpAddress(const std::string& name) {
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(name.c_str());
  ERR_clear_error();
  if (parsed == nullptr) return false;
  ASN1_OCTET_STRING_free(parsed);
  return true;
}

// ---- the session ---------------------------------------------------------

class OpenSslSession final : public Session {
 public:
  ~OpenSslSession() override { SSL_free(ssl_); }

  // The SSL object with its BIOs and the name to check; false when OpenSSL
  // cannot make them or the name is not one a certificate can carry.
  bool prepare(SSL_CTX* context, const ClientSettings& settings, Failure& failure);
  void begin() { handshake(); }

  void receive(const std::uint8_t* data, std::size_t size) override;
  void receiveEnd() override;
  std::size_t read(std::uint8_t* into, std::size_t room) override;
  bool write(const std::uint8_t* data, std::size_t size) override;
  void close() override;
  Bytes outgoing() override;
  void consumeOutgoing(std::size_t count) override;
  State state() const override { return state_; }
  Failure failure() const override { return failure_; }
  std::string info() const override;

 private:
  bool checkName(const ClientSettings& settings);
  void handshake();
  // Why the last SSL call returned `result`, once it is known to have failed.
  Failure failureOf(int result) const;
  // After a read that gave nothing: no plaintext yet, or the end of it.
  void settleRead(int result);
  void fail(Failure failure);

  SSL* ssl_ = nullptr;
  BIO* incoming_ = nullptr;  // owned by ssl_
  Outgoing outgoing_;
  bool ended_ = false;    // the peer's stream ended
  bool closing_ = false;  // our close_notify is queued
  State state_ = State::HANDSHAKING;
  Failure failure_ = Failure::NONE;
};

bool OpenSslSession::prepare(SSL_CTX* context, const ClientSettings& settings, Failure& failure) {
  failure = Failure::OUT_OF_MEMORY;
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return false;
  incoming_ = BIO_new(BIO_s_mem());
  BIO* outgoing = newOutgoingBio(outgoing_);
  if (incoming_ == nullptr || outgoing == nullptr) {
    BIO_free(incoming_);
    BIO_free(outgoing);
    incoming_ = nullptr;
    return false;
  }
  SSL_set_bio(ssl_, incoming_, outgoing);
  SSL_set_connect_state(ssl_);
  if (!settings.verify) {
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
  } else if (!checkName(settings)) {
    failure = Failure::CERT_NAME_MISMATCH;
    return false;
  }
  bool named = settings.serverName.empty() || isIpAddress(settings.serverName) ||
               SSL_set_tlsext_host_name(ssl_, settings.serverName.c_str()) == 1;
  failure = named ? Failure::NONE : Failure::CERT_NAME_MISMATCH;
  return named;
}

// No name would mean no name check at all, so a verified session needs one.
bool OpenSslSession::checkName(const ClientSettings& settings) {
  const std::string& name = settings.serverName;
  if (name.empty()) return false;
  X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
  if (isIpAddress(name)) return X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(parameters, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return X509_VERIFY_PARAM_set1_host(parameters, name.data(), name.size()) == 1;
}

void OpenSslSession::handshake() {
  emptyErrorQueue();
  int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    state_ = State::SECURE;
    return;
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ && !ended_) return;
  Failure reason = failureOf(result);
  // The peer gave up or the stream broke: before SECURE that is one reason.
  fail(reason == Failure::CONNECTION_RESET ? Failure::HANDSHAKE_FAILED : reason);
}

Failure OpenSslSession::failureOf(int result) const {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_READ:  // only once the stream has ended
    case SSL_ERROR_SYSCALL:
      return outOfMemory(ERR_peek_error()) ? Failure::OUT_OF_MEMORY : Failure::CONNECTION_RESET;
    case SSL_ERROR_SSL: {
      // Unverified sessions keep a verify result too, and ignore it.
      long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK && SSL_get_verify_mode(ssl_) != SSL_VERIFY_NONE)
        return verifyFailure(verified);
      return protocolFailure(ERR_peek_error());
    }
    default:
      return Failure::HANDSHAKE_FAILED;
  }
}

void OpenSslSession::fail(Failure failure) {
  ERR_clear_error();
  state_ = State::FAILED;
  failure_ = failure;
}

void OpenSslSession::receive(const std::uint8_t* data, std::size_t size) {
  if (state_ == State::FAILED || state_ == State::CLOSED || ended_) return;
  // A memory BIO takes at most INT_MAX bytes a call.
  while (size > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    if (BIO_write(incoming_, data, chunk) != chunk) return fail(Failure::OUT_OF_MEMORY);
    data += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  if (state_ == State::HANDSHAKING) handshake();
}

// Plaintext that came before the end is still read; the state says how the
// stream ended once nothing is left before it.
void OpenSslSession::receiveEnd() {
  if (ended_ || state_ == State::FAILED || state_ == State::CLOSED) return;
  ended_ = true;
  BIO_set_mem_eof_return(incoming_, 0);
  if (state_ == State::HANDSHAKING) return handshake();
  std::uint8_t next;
  std::size_t peeked = 0;
  emptyErrorQueue();
  int result = SSL_peek_ex(ssl_, &next, 1, &peeked);
  if (result != 1) settleRead(result);
}

std::size_t OpenSslSession::read(std::uint8_t* into, std::size_t room) {
  std::size_t total = 0;
  while (state_ == State::SECURE && total < room) {
    // Nothing to decrypt and the stream not over: a read would only say so,
    // and a polled socket asks on every read of the script's.
    if (!ended_ && SSL_pending(ssl_) == 0 && BIO_ctrl_pending(incoming_) == 0) break;
    std::size_t got = 0;
    emptyErrorQueue();
    int result = SSL_read_ex(ssl_, into + total, room - total, &got);
    if (result != 1) {
      settleRead(result);
      break;
    }
    total += got;
  }
  return total;
}

void OpenSslSession::settleRead(int result) {
  int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_ZERO_RETURN) {
    state_ = State::CLOSED;
  } else if (error != SSL_ERROR_WANT_READ || ended_) {
    fail(failureOf(result));
  }
}

// After our close_notify nothing more may go, but what the peer still sends
// is read.
bool OpenSslSession::write(const std::uint8_t* data, std::size_t size) {
  if (state_ != State::SECURE || closing_) return false;
  if (size == 0) return true;
  std::size_t written = 0;
  emptyErrorQueue();
  int result = SSL_write_ex(ssl_, data, size, &written);
  if (result == 1) return true;
  fail(outOfMemory(ERR_peek_error()) ? Failure::OUT_OF_MEMORY : failureOf(result));
  return false;
}

void OpenSslSession::close() {
  if (state_ != State::SECURE || closing_) return;
  closing_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

Bytes OpenSslSession::outgoing() {
  return Bytes{outgoing_.bytes.data() + outgoing_.sent, outgoing_.bytes.size() - outgoing_.sent};
}

void OpenSslSession::consumeOutgoing(std::size_t count) {
  outgoing_.sent += std::min(count, outgoing_.bytes.size() - outgoing_.sent);
  if (outgoing_.sent == outgoing_.bytes.size()) {
    // The room of ordinary records is kept for the next; that of one large
    // send is given back.
    if (outgoing_.bytes.capacity() > KEPT_OUTGOING_ROOM) std::vector<std::uint8_t>().swap(outgoing_.bytes);
    outgoing_.bytes.clear();
    outgoing_.sent = 0;
  }
}

std::string OpenSslSession::info() const {
  if (state_ != State::SECURE && state_ != State::CLOSED) return "";
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const char* name = cipher != nullptr ? SSL_CIPHER_standard_name(cipher) : nullptr;
  return std::string(SSL_get_version(ssl_)) + " " + (name != nullptr ? name : "");
}

}  // namespace

std::unique_ptr<Session> startClient(const ClientSettings& settings, Failure& failure) {
  try {
    SSL_CTX* context = contextFor(Trust{settings.ownTrustOnly, settings.anchors});
    if (context == nullptr) {
      ERR_clear_error();
      failure = Failure::OUT_OF_MEMORY;
      return nullptr;
    }
    auto session = std::make_unique<OpenSslSession>();
    bool prepared = session->prepare(context, settings, failure);
    SSL_CTX_free(context);  // the SSL object holds its own reference
    ERR_clear_error();
    if (!prepared) return nullptr;
    session->begin();
    failure = Failure::NONE;
    return session;
  } catch (const std::bad_alloc&) {
    failure = Failure::OUT_OF_MEMORY;
    return nullptr;
  }
}

void endTls() {
  Engine& shared = engine.get();
  platform::LockGuard guard(shared.lock);
  for (Context& context : shared.contexts) SSL_CTX_free(context.ssl);
  shared.contexts.clear();
  shared.contexts.shrink_to_fit();
  BIO_meth_free(shared.outgoingMethod);
  shared.outgoingMethod = nullptr;
}

}  // namespace tls
}  // namespace scriptsock
