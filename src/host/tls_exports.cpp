// The TLS exports: start a handshake on a stream, its status, trust anchors
// and what was agreed. Guarded and converted as the others are (see exports.cpp).
#include <cstring>

#include "host/guarded.h"
#include "host/results.h"
#include "scriptsock.h"
#include "util/pem.h"

using namespace scriptsock;

namespace {

constexpr std::uint32_t KNOWN_TLS_FLAGS = TLS_NO_VERIFY | TLS_OWN_TRUST;

// Anchors given with handle 0: every handshake started later trusts them (host thread only).
tls::Certificates& sharedTrust() {
  static tls::Certificates anchors;
  return anchors;
}

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socTlsStart(double handle, const char* serverName, double flags) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    const std::int32_t bits = toInteger(flags);  // NaN and what does not fit are negative
    if (bits < 0 || (static_cast<std::uint32_t>(bits) & ~KNOWN_TLS_FLAGS) != 0) {
      socket->noteFailure(platform::Failure::BAD_FLAGS);
      return 0.0;
    }
    tls::ClientSettings settings;
    settings.serverName = serverName == nullptr ? "" : serverName;
    settings.verify = (bits & TLS_NO_VERIFY) == 0;
    settings.ownTrustOnly = (bits & TLS_OWN_TRUST) != 0;
    settings.anchors = sharedTrust();
    settings.anchors.insert(settings.anchors.end(), socket->trust().begin(), socket->trust().end());
    return socket->startTls(std::move(settings)) ? 1.0 : 0.0;
  });
}

double SCRIPTSOCK_CALL socTlsStatus(double handle) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return -1.0;
    // A polled socket's handshake moves on as a script asks how it stands.
    if (socket->tlsStatus() == TlsStatus::HANDSHAKING) socket->available();
    return static_cast<double>(socket->tlsStatus());
  });
}

double SCRIPTSOCK_CALL socTlsTrust(double handle, const char* pem) noexcept {
  // Handle 0 is every handshake started later, and needs no socket.
  return guarded(isZero(handle) ? 0.0 : -1.0, [&] {
    Socket* socket = isZero(handle) ? nullptr : findSocket(handle);
    if (!isZero(handle) && socket == nullptr) return -1.0;
    if (pem == nullptr) return 0.0;
    tls::Certificates anchors = certificatesFromPem(pem, std::strlen(pem));
    if (socket == nullptr)
      sharedTrust().insert(sharedTrust().end(), anchors.begin(), anchors.end());
    else
      socket->addTrust(anchors);
    return static_cast<double>(anchors.size());
  });
}

const char* SCRIPTSOCK_CALL socTlsInfo(double handle) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    Socket* socket = findSocket(handle);
    if (socket == nullptr) return EMPTY_TEXT;
    std::string info = socket->tlsInfo();
    std::size_t length = info.size() < TLS_INFO_CAPACITY ? info.size() : TLS_INFO_CAPACITY;
    std::memcpy(tlsInfoText, info.data(), length);
    tlsInfoText[length] = '\0';
    return tlsInfoText;
  });
}

}  // extern "C"
