// No TLS engine on this platform: every session fails to start, with the
// reason a handshake that cannot begin gives.
#include "net/tls.h"

namespace scriptsock {
namespace tls {

std::unique_ptr<Session> startClient(const ClientSettings&, platform::Failure& failure) {
  failure = platform::Failure::HANDSHAKE_FAILED;
  return nullptr;
}

void endTls() {}

}  // namespace tls
}  // namespace scriptsock
