// The TLS engine on Schannel (secur32) with the library's own certificate
// check on CryptoAPI (crypt32). Schannel is told to check nothing itself:
// Wine's accepts any certificate, so the chain and the name are checked here,
// the same way on Wine and on Windows.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <wininet.h>
#include <security.h>
#include <schannel.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "net/tls.h"
#include "util/ipv6_text.h"

namespace scriptsock {
namespace tls {
namespace {

using platform::Failure;

// The largest record TLS 1.2 allows on the wire: 2^14 bytes of plaintext
// grown by at most 2048 in encryption, behind a 5-byte header. Schannel waits
// for a whole record, so without this bound a peer that announces a longer
// one could make the session hold all it sends.
constexpr std::size_t RECORD_HEADER = 5;
constexpr std::size_t LONGEST_RECORD = RECORD_HEADER + (1 << 14) + 2048;
// Record content types: the first and the last there are, and an alert's.
constexpr std::uint8_t CHANGE_CIPHER_SPEC = 20;
constexpr std::uint8_t ALERT = 21;
constexpr std::uint8_t HEARTBEAT = 24;
// All a handshake may take from the peer: far above a 100-certificate chain,
// so that a peer that never ends its handshake fails it instead.
constexpr std::size_t LONGEST_HANDSHAKE = 1 << 20;

constexpr DWORD CONTEXT_REQUESTS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                   ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;

// ---- credentials kept between sessions -----------------------------------

// One client credential serves every session: with manual validation it holds
// nothing that depends on the session's trust, and Schannel keys its session
// cache on it, so later handshakes to one server may resume.
class Credentials {
 public:
  // The handle, acquired on first use; null when Schannel refuses both forms.
  CredHandle* handle() {
    AcquireSRWLockExclusive(&lock_);
    if (!acquired_) acquired_ = acquireModern() || acquireLegacy();
    CredHandle* result = acquired_ ? &handle_ : nullptr;
    ReleaseSRWLockExclusive(&lock_);
    return result;
  }

  void release() {
    AcquireSRWLockExclusive(&lock_);
    if (acquired_) FreeCredentialsHandle(&handle_);
    acquired_ = false;
    ReleaseSRWLockExclusive(&lock_);
  }

 private:
  static constexpr DWORD FLAGS = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

  // SCH_CREDENTIALS: the form Windows 10 1809 and later need for TLS 1.3.
  bool acquireModern() {
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
    SCH_CREDENTIALS credentials{};
    credentials.dwVersion = SCH_CREDENTIALS_VERSION;
    credentials.dwFlags = FLAGS;
    credentials.cTlsParameters = 1;
    credentials.pTlsParameters = &parameters;
    return acquire(&credentials);
  }

  // SCHANNEL_CRED: what older systems take; TLS 1.2 only.
  bool acquireLegacy() {
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.dwFlags = FLAGS;
    credentials.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    return acquire(&credentials);
  }

  bool acquire(void* credentials) {
    TimeStamp expiry;
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                     nullptr, credentials, nullptr, nullptr, &handle_, &expiry) == SEC_E_OK;
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  bool acquired_ = false;
  CredHandle handle_{};
};

Credentials& credentials() {
  static Credentials kept;
  return kept;
}

// ---- names ---------------------------------------------------------------

// Exactly four decimal numbers of at most 255, as certificates' IP entries
// are compared: no short or octal forms.
bool parseIpv4(const std::string& text, std::uint8_t bytes[4]) {
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
    unsigned value = 0;
    std::size_t digits = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4; ++at, ++digits)
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
    if (digits == 0 || digits > 3 || value > 255) return false;
    bytes[part] = static_cast<std::uint8_t>(value);
  }
  return at == text.size();
}

// The name's bytes when it is an IP address (4 or 16 of them), else none.
std::vector<std::uint8_t> ipAddressBytes(const std::string& name) {
  std::uint8_t bytes[16];
  if (parseIpv4(name, bytes)) return {bytes, bytes + 4};
  if (parseIpv6(name.data(), name.size(), bytes)) return {bytes, bytes + 16};
  return {};
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], length);
  return result;
}

// ---- certificate checks --------------------------------------------------

template <typename T, BOOL(WINAPI* Free)(T)>
struct Owned {
  T value = nullptr;
  Owned() = default;
  explicit Owned(T v) : value(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (value) Free(value);
  }
};

BOOL WINAPI closeStore(HCERTSTORE store) { return CertCloseStore(store, 0); }
BOOL WINAPI freeChain(PCCERT_CHAIN_CONTEXT chain) {
  CertFreeCertificateChain(chain);
  return TRUE;
}
BOOL WINAPI freeLocal(void* memory) { return LocalFree(memory) == nullptr; }

using Store = Owned<HCERTSTORE, closeStore>;
using Certificate = Owned<PCCERT_CONTEXT, CertFreeCertificateContext>;
using Chain = Owned<PCCERT_CHAIN_CONTEXT, freeChain>;
using LocalMemory = Owned<void*, freeLocal>;

HCERTSTORE memoryStore() {
  return CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
}

bool sameBytes(const CERT_CONTEXT* certificate, const std::vector<std::uint8_t>& der) {
  return certificate->cbCertEncoded == der.size() &&
         std::memcmp(certificate->pbCertEncoded, der.data(), der.size()) == 0;
}

bool isAnchor(const CERT_CONTEXT* certificate, const Certificates& anchors) {
  return std::any_of(anchors.begin(), anchors.end(),
                     [&](const std::vector<std::uint8_t>& der) { return sameBytes(certificate, der); });
}

// Errors that say nothing against the chain: revocation is not asked for.
// Nor does a validity that does not lie within its issuer's: only each
// certificate's own validity counts, as in OpenSSL.
constexpr DWORD IGNORED_ERRORS =
    CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;

// The chain's own verdict, before the name: which anchor it ends at, and
// whether every certificate up to it is sound and in its validity.
Failure chainVerdict(const CERT_SIMPLE_CHAIN& chain, const ClientSettings& settings) {
  if (chain.cElement == 0) return Failure::CERT_NOT_TRUSTED;
  DWORD errors = 0;
  bool anchored = false;
  DWORD reached = 0;  // certificates up to the anchor, or the whole chain
  for (; reached < chain.cElement && !anchored; ++reached) {
    errors |= chain.rgpElement[reached]->TrustStatus.dwErrorStatus;
    anchored = isAnchor(chain.rgpElement[reached]->pCertContext, settings.anchors);
  }
  // The server's certificate and the anchor around the intermediates.
  if (reached > static_cast<DWORD>(DEEPEST_CHAIN) + 2) return Failure::CERT_NOT_TRUSTED;
  if (anchored) {
    // Above an anchor nothing counts, and an anchor is trusted as a root is.
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN);
  } else {
    if (settings.ownTrustOnly) return Failure::CERT_NOT_TRUSTED;
    errors |= chain.TrustStatus.dwErrorStatus;
  }
  errors &= ~IGNORED_ERRORS;
  if (errors & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) return Failure::CERT_NOT_TRUSTED;
  if (errors & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_VALID)) return Failure::CERT_NOT_TRUSTED;
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return Failure::CERT_EXPIRED;
  return Failure::NONE;
}

// Whether the certificate's subject alternative names hold this address.
bool namesAddress(const CERT_CONTEXT* certificate, const std::vector<std::uint8_t>& address) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (!extension) return false;
  void* decoded = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size))
    return false;
  LocalMemory owned(decoded);
  const auto* names = static_cast<const CERT_ALT_NAME_INFO*>(decoded);
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == address.size() &&
        std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0)
      return true;
  }
  return false;
}

// The SSL policy for what the chain verdict leaves: the DNS name (an address
// is matched above, since Wine's policy compares DNS entries only) and the
// certificate's purpose.
Failure policyVerdict(PCCERT_CHAIN_CONTEXT chain, const std::wstring& dnsName) {
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                  SECURITY_FLAG_IGNORE_REVOCATION |
                  (dnsName.empty() ? SECURITY_FLAG_IGNORE_CERT_CN_INVALID : 0);
  ssl.pwszServerName = dnsName.empty() ? nullptr : const_cast<wchar_t*>(dnsName.c_str());
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG | CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status))
    return Failure::CERT_NOT_TRUSTED;
  if (status.dwError == 0) return Failure::NONE;
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return Failure::CERT_NAME_MISMATCH;
  return Failure::CERT_NOT_TRUSTED;
}

// The whole check of the server's certificate and the chain it sent.
Failure verifyServer(const CERT_CONTEXT* server, const ClientSettings& settings) {
  Store anchors(memoryStore());
  Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!anchors.value || !extra.value) return Failure::OUT_OF_MEMORY;
  for (const std::vector<std::uint8_t>& der : settings.anchors)
    CertAddEncodedCertificateToStore(anchors.value, X509_ASN_ENCODING, der.data(),
                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
  CertAddStoreToCollection(extra.value, server->hCertStore, 0, 0);
  CertAddStoreToCollection(extra.value, anchors.value, 0, 0);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  // No fetching of missing issuers: a chain is whole as sent, or not at all.
  if (!CertGetCertificateChain(nullptr, server, nullptr, extra.value, &para, CERT_CHAIN_DISABLE_AIA, nullptr,
                               &built))
    return Failure::CERT_NOT_TRUSTED;
  Chain chain(built);
  if (chain.value->cChain == 0) return Failure::CERT_NOT_TRUSTED;

  Failure verdict = chainVerdict(*chain.value->rgpChain[0], settings);
  if (verdict != Failure::NONE) return verdict;
  std::vector<std::uint8_t> address = ipAddressBytes(settings.serverName);
  if (!address.empty() && !namesAddress(server, address)) return Failure::CERT_NAME_MISMATCH;
  return policyVerdict(chain.value, address.empty() ? wide(settings.serverName) : std::wstring());
}

// ---- the session ---------------------------------------------------------

std::string suiteName(DWORD suite) {
  struct Row {
    DWORD code;
    const char* name;
  };
  static const Row rows[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
      {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
      {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
      {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256"},
      {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384"},
      {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
      {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA"},
      {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},
      {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
      {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
      {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256"},
      {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
      {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256"},
      {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256"},
      {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
      {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA"},
  };
  for (const Row& row : rows)
    if (row.code == suite) return row.name;
  return {};
}

// Wine 8 gives no suite number, and names an AEAD suite without the hash
// that goes with it ("..._AES_256_GCM_<unknown>"): the cipher tells it.
std::string withAeadHash(std::string name) {
  static const std::string UNKNOWN = "_<unknown>";
  if (name.size() < UNKNOWN.size() ||
      name.compare(name.size() - UNKNOWN.size(), UNKNOWN.size(), UNKNOWN) != 0)
    return name;
  name.resize(name.size() - UNKNOWN.size());
  auto endsWith = [&](const char* tail) {
    std::size_t length = std::strlen(tail);
    return name.size() >= length && name.compare(name.size() - length, length, tail) == 0;
  };
  if (endsWith("_AES_256_GCM")) return name + "_SHA384";
  if (endsWith("_AES_128_GCM") || endsWith("_CHACHA20_POLY1305")) return name + "_SHA256";
  return name + UNKNOWN;
}

// What Schannel's refusal of the handshake means in our words.
Failure handshakeFailure(SECURITY_STATUS status) {
  switch (status) {
    case SEC_E_UNSUPPORTED_FUNCTION:
      return Failure::PROTOCOL_VERSION;
    case SEC_E_INSUFFICIENT_MEMORY:
      return Failure::OUT_OF_MEMORY;
    default:
      return Failure::HANDSHAKE_FAILED;
  }
}

class SchannelSession final : public Session {
 public:
  SchannelSession(const ClientSettings& settings, CredHandle* credentials)
      : settings_(settings), credentials_(credentials) {
    if (ipAddressBytes(settings.serverName).empty()) target_ = wide(settings.serverName);
  }

  ~SchannelSession() override {
    if (hasContext_) DeleteSecurityContext(&context_);
  }

  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  void begin() {
    guarded([&] { stepHandshake(); });
  }

  void receive(const std::uint8_t* data, std::size_t size) override {
    if ((state() != State::HANDSHAKING && state() != State::SECURE) || endAfterReads_) return;
    guarded([&] {
      incoming_.insert(incoming_.end(), data, data + size);
      if (state_ == State::HANDSHAKING) {
        handshakeTaken_ += size;
        if (handshakeTaken_ > LONGEST_HANDSHAKE) return fail(Failure::HANDSHAKE_FAILED);
        stepHandshake();
      }
      if (state_ == State::SECURE) decryptRecords();
    });
  }

  // A handshake the peer left unfinished failed; a stream cut after it is
  // truncated.
  void receiveEnd() override {
    if (state() == State::HANDSHAKING) fail(Failure::HANDSHAKE_FAILED);
    if (state() == State::SECURE) end(State::FAILED, Failure::CONNECTION_RESET);
  }

  std::size_t read(std::uint8_t* into, std::size_t room) override {
    std::size_t count = std::min(room, plaintext_.size() - plaintextRead_);
    if (count == 0) return 0;
    std::memcpy(into, plaintext_.data() + plaintextRead_, count);
    plaintextRead_ += count;
    dropFront(plaintext_, plaintextRead_);
    if (plaintext_.empty() && endAfterReads_) end(endState_, endFailure_);
    return count;
  }

  bool write(const std::uint8_t* data, std::size_t size) override {
    if (state() != State::SECURE || closing_) return false;
    bool written = false;
    guarded([&] {
      for (std::size_t done = 0; done < size && state() == State::SECURE;) {
        std::size_t piece = std::min<std::size_t>(size - done, sizes_.cbMaximumMessage);
        encryptPiece(data + done, piece);
        done += piece;
      }
      written = state() == State::SECURE;
    });
    return written;
  }

  void close() override {
    if (state_ != State::SECURE || closing_) return;
    closing_ = true;
    guarded([&] {
      DWORD token = SCHANNEL_SHUTDOWN;
      SecBuffer buffer{sizeof token, SECBUFFER_TOKEN, &token};
      SecBufferDesc description{SECBUFFER_VERSION, 1, &buffer};
      if (ApplyControlToken(&context_, &description) != SEC_E_OK) return;
      SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc outputs{SECBUFFER_VERSION, 1, &output};
      DWORD granted = 0;
      InitializeSecurityContextW(credentials_, &context_, target(), CONTEXT_REQUESTS, 0, 0, nullptr, 0,
                                 nullptr, &outputs, &granted, nullptr);
      takeToken(output);
    });
  }

  Bytes outgoing() override { return {outgoing_.data() + outgoingSent_, outgoing_.size() - outgoingSent_}; }

  void consumeOutgoing(std::size_t count) override {
    outgoingSent_ += std::min(count, outgoing_.size() - outgoingSent_);
    dropFront(outgoing_, outgoingSent_);
  }

  // A handshake after the first one is Schannel's business: records still
  // flow meanwhile.
  State state() const override {
    return renegotiating_ && state_ == State::HANDSHAKING ? State::SECURE : state_;
  }
  Failure failure() const override { return failure_; }
  std::string info() const override { return state() == State::SECURE ? info_ : std::string(); }

 private:
  wchar_t* target() { return target_.empty() ? nullptr : &target_[0]; }

  void fail(Failure why) {
    state_ = State::FAILED;
    failure_ = why;
    incoming_.clear();
  }

  // The stream's end, which takes effect once what came before it is read:
  // until then the session stays SECURE and takes nothing more in.
  void end(State ending, Failure why) {
    incoming_.clear();
    if (endAfterReads_ && ending == State::FAILED && endState_ == State::CLOSED)
      return;  // close_notify came first
    if (!plaintext_.empty()) {
      endAfterReads_ = true;
      endState_ = ending;
      endFailure_ = why;
      return;
    }
    endAfterReads_ = false;
    state_ = ending;
    failure_ = why;
  }

  // Out of memory ends the session rather than escaping into the socket.
  template <typename Step>
  void guarded(Step step) {
    try {
      step();
    } catch (const std::bad_alloc&) {
      fail(Failure::OUT_OF_MEMORY);
    }
  }

  // Appends what Schannel made for the peer, and gives its memory back.
  void takeToken(SecBuffer& token) {
    if (!token.pvBuffer) return;
    const auto* bytes = static_cast<const std::uint8_t*>(token.pvBuffer);
    try {
      outgoing_.insert(outgoing_.end(), bytes, bytes + token.cbBuffer);
    } catch (...) {
      FreeContextBuffer(token.pvBuffer);
      throw;
    }
    FreeContextBuffer(token.pvBuffer);
    token.pvBuffer = nullptr;
  }

  // Keeps the last `count` bytes of incoming_: what a call left unread.
  void keepLast(std::size_t count) {
    count = std::min(count, incoming_.size());
    incoming_.erase(incoming_.begin(), incoming_.end() - static_cast<std::ptrdiff_t>(count));
  }

  // Forgets the `done` bytes at the front of `bytes` once they are all of it,
  // or the larger half: a reader or sender that never quite catches up must
  // not keep all that went before.
  static void dropFront(std::vector<std::uint8_t>& bytes, std::size_t& done) {
    if (done == bytes.size()) {
      bytes.clear();
      done = 0;
    } else if (done >= (1u << 16) && done >= bytes.size() / 2) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(done));
      done = 0;
    }
  }

  // A record that will never be whole: one announced longer than TLS allows
  // (Schannel would wait for all of it), or what is no TLS record at all
  // (Wine's Schannel waits for more of that as well).
  bool waitsForImpossibleRecord() const {
    if (incoming_.empty()) return false;
    if (incoming_[0] < CHANGE_CIPHER_SPEC || incoming_[0] > HEARTBEAT) return true;
    if (incoming_.size() > 1 && incoming_[1] != 3) return true;
    if (incoming_.size() < RECORD_HEADER) return false;
    std::size_t length = (std::size_t{incoming_[3]} << 8) | incoming_[4];
    return RECORD_HEADER + length > LONGEST_RECORD;
  }

  // Whether the peer's answer is the alert that it speaks none of our
  // versions: Schannel reports that as any other failed handshake.
  bool peerRefusedVersion() const {
    constexpr std::uint8_t PROTOCOL_VERSION_ALERT = 70;
    return incoming_.size() >= RECORD_HEADER + 2 && incoming_[0] == ALERT && incoming_[3] == 0 &&
           incoming_[4] == 2 && incoming_[6] == PROTOCOL_VERSION_ALERT;
  }

  // Feeds Schannel what has come until it needs more, or the handshake ends.
  void stepHandshake() {
    while (state_ == State::HANDSHAKING) {
      SecBuffer inputs[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input{SECBUFFER_VERSION, 2, inputs};
      SecBuffer outputs[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc output{SECBUFFER_VERSION, 2, outputs};
      DWORD granted = 0;
      bool first = !hasContext_;
      if (!first && incoming_.empty()) return;
      SECURITY_STATUS status = InitializeSecurityContextW(
          credentials_, first ? nullptr : &context_, target(), CONTEXT_REQUESTS, 0, 0,
          first ? nullptr : &input, 0, first ? &context_ : nullptr, &output, &granted, nullptr);
      if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) hasContext_ = true;
      if (outputs[1].pvBuffer) FreeContextBuffer(outputs[1].pvBuffer);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (outputs[0].pvBuffer) FreeContextBuffer(outputs[0].pvBuffer);
        if (waitsForImpossibleRecord()) fail(Failure::HANDSHAKE_FAILED);
        return;
      }
      // A token may come with a failure too: the alert that tells the peer.
      takeToken(outputs[0]);
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && !askedForCredentials_) {
        // The server asks for a certificate; going on without one is the
        // server's to refuse.
        askedForCredentials_ = true;
        continue;
      }
      if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_OK)
        return fail(peerRefusedVersion() ? Failure::PROTOCOL_VERSION : handshakeFailure(status));
      std::size_t left = !first && inputs[1].BufferType == SECBUFFER_EXTRA ? inputs[1].cbBuffer : 0;
      bool tookSome = first || left < incoming_.size();
      keepLast(left);
      if (status == SEC_E_OK) return finishHandshake();
      // Going on with input that Schannel did not take would spin.
      if (!tookSome) return;
    }
  }

  void finishHandshake() {
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK ||
        sizes_.cbMaximumMessage == 0)
      return fail(Failure::HANDSHAKE_FAILED);
    // Wine's Schannel offers and accepts TLS 1.0 and 1.1 whatever the
    // credentials disable: the version is checked here.
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection) != SEC_E_OK)
      return fail(Failure::HANDSHAKE_FAILED);
    if (!(connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)))
      return fail(Failure::PROTOCOL_VERSION);
    protocol_ = connection.dwProtocol;
    if (settings_.verify) {
      PCCERT_CONTEXT server = nullptr;
      if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &server) != SEC_E_OK || !server)
        return fail(Failure::CERT_NOT_TRUSTED);
      Certificate owned(server);
      Failure verdict = verifyServer(server, settings_);
      if (verdict != Failure::NONE) return fail(verdict);
    }
    info_ = describe();
    state_ = State::SECURE;
    renegotiating_ = false;
  }

  std::string describe() {
    std::string text = (protocol_ & SP_PROT_TLS1_3_CLIENT) ? "TLSv1.3 " : "TLSv1.2 ";
    SecPkgContext_CipherInfo cipher{};
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    if (QueryContextAttributesW(&context_, SECPKG_ATTR_CIPHER_INFO, &cipher) == SEC_E_OK) {
      std::string name = suiteName(cipher.dwCipherSuite);
      if (name.empty()) {
        for (const wchar_t* c = cipher.szCipherSuite; *c && c < cipher.szCipherSuite + SZ_ALG_MAX_SIZE; ++c)
          name += static_cast<char>(*c < 0x80 ? *c : '?');
        name = withAeadHash(name);
      }
      text += name;
    }
    return text;
  }

  // Decrypts every whole record that has come, in place, then forgets
  // them in one step: a receive may bring many records.
  void decryptRecords() {
    std::size_t at = 0;
    while (state_ == State::SECURE && at < incoming_.size()) {
      std::uint8_t* record = incoming_.data() + at;
      std::size_t left = incoming_.size() - at;
      SecBuffer buffers[4] = {{static_cast<unsigned long>(left), SECBUFFER_DATA, record},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      bool alert = record[0] == ALERT;
      SECURITY_STATUS status = DecryptMessage(&context_, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) break;
      if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED && status != SEC_I_RENEGOTIATE)
        return fail(Failure::HANDSHAKE_FAILED);
      std::size_t extra = 0;
      std::size_t decrypted = 0;
      for (const SecBuffer& buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.pvBuffer) {
          const auto* bytes = static_cast<const std::uint8_t*>(buffer.pvBuffer);
          plaintext_.insert(plaintext_.end(), bytes, bytes + buffer.cbBuffer);
          decrypted += buffer.cbBuffer;
        }
        if (buffer.BufferType == SECBUFFER_EXTRA) extra = std::min<std::size_t>(buffer.cbBuffer, left);
      }
      at = incoming_.size() - extra;
      // Windows tells close_notify as the context's end; Wine's Schannel
      // decrypts the alert to nothing. A fatal alert fails either way.
      if (status == SEC_I_CONTEXT_EXPIRED || (alert && decrypted == 0))
        return end(State::CLOSED, Failure::NONE);
      if (status == SEC_I_RENEGOTIATE) {
        keepLast(extra);
        return renegotiate();
      }
    }
    keepLast(incoming_.size() - at);
    if (waitsForImpossibleRecord()) fail(Failure::HANDSHAKE_FAILED);
  }

  // A handshake message after the handshake (TLS 1.3 session tickets, a
  // key update): Schannel takes it through its handshake call, which may
  // answer it, then records flow again.
  void renegotiate() {
    state_ = State::HANDSHAKING;
    renegotiating_ = true;
    handshakeTaken_ = incoming_.size();
    stepHandshake();
    if (state_ == State::SECURE) decryptRecords();
  }

  void encryptPiece(const std::uint8_t* data, std::size_t size) {
    std::size_t start = outgoing_.size();
    outgoing_.resize(start + sizes_.cbHeader + size + sizes_.cbTrailer);
    std::uint8_t* at = outgoing_.data() + start;
    std::memcpy(at + sizes_.cbHeader, data, size);
    SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, at},
                            {static_cast<unsigned long>(size), SECBUFFER_DATA, at + sizes_.cbHeader},
                            {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, at + sizes_.cbHeader + size},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) {
      outgoing_.resize(start);
      return fail(Failure::HANDSHAKE_FAILED);
    }
    // The header has its full size; the trailer may come out shorter.
    outgoing_.resize(start + buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  }

  ClientSettings settings_;
  CredHandle* credentials_;
  std::wstring target_;  // the SNI name; empty for an IP address
  CtxtHandle context_{};
  bool hasContext_ = false;
  bool askedForCredentials_ = false;
  bool closing_ = false;
  bool renegotiating_ = false;
  bool endAfterReads_ = false;  // the end below waits for the reads
  State endState_ = State::CLOSED;
  Failure endFailure_ = Failure::NONE;
  State state_ = State::HANDSHAKING;
  Failure failure_ = Failure::NONE;
  SecPkgContext_StreamSizes sizes_{};
  DWORD protocol_ = 0;
  std::size_t handshakeTaken_ = 0;
  std::vector<std::uint8_t> incoming_;  // ciphertext not yet taken by Schannel
  std::vector<std::uint8_t> plaintext_;
  std::size_t plaintextRead_ = 0;
  std::vector<std::uint8_t> outgoing_;
  std::size_t outgoingSent_ = 0;
  std::string info_;
};

}  // namespace

std::unique_ptr<Session> startClient(const ClientSettings& settings, Failure& failure) {
  // No name would mean no name check at all, so a verified session needs one.
  const std::string& name = settings.serverName;
  if (settings.verify && (name.empty() || name.find('\0') != std::string::npos)) {
    failure = Failure::CERT_NAME_MISMATCH;
    return nullptr;
  }
  try {
    CredHandle* handle = credentials().handle();
    if (!handle) {
      failure = Failure::HANDSHAKE_FAILED;
      return nullptr;
    }
    auto session = std::make_unique<SchannelSession>(settings, handle);
    session->begin();
    if (session->state() == State::FAILED) {
      failure = session->failure();
      return nullptr;
    }
    failure = Failure::NONE;
    return session;
  } catch (const std::bad_alloc&) {
    failure = Failure::OUT_OF_MEMORY;
    return nullptr;
  }
}

void endTls() { credentials().release(); }

}  // namespace tls
}  // namespace scriptsock
