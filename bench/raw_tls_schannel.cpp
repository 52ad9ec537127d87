// The Schannel baseline (see raw_tls.h): records decrypted in place, one
// receive of what fits after another.
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <schannel.h>
#include <security.h>

#include <cstring>
#include <vector>

#include "raw.h"
#include "raw_tls.h"

namespace rawtls {
namespace {

// Times a bulk TLS read through Schannel, which does no socket work itself: this code moves the
// bytes both ways. Credentials come first, then a handshake loop trades tokens with the server,
// then a loop decrypts records where they were received. Both loops share one area and its fill
// count: they receive behind what is there, hand Schannel the whole, and move what it left over to
// the front. Bytes left by the handshake thus carry into the read loop.
constexpr DWORD REQUESTS = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                           ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
constexpr std::size_t AREA = 64 * 1024;  // more than a whole record with its header and trailer

// The flags tell which handles are live, so an early return releases just those, the context
// before the credentials it was made from.
struct Session {
  CredHandle credentials{};
  CtxtHandle context{};
  bool haveCredentials = false, haveContext = false;
  ~Session() {
    if (haveContext) DeleteSecurityContext(&context);
    if (haveCredentials) FreeCredentialsHandle(&credentials);
  }
};

bool acquire(Session& session) {
  SCHANNEL_CRED settings{};
  settings.dwVersion = SCHANNEL_CRED_VERSION;
  settings.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  settings.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  TimeStamp expiry;
  session.haveCredentials =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                &settings, nullptr, nullptr, &session.credentials, &expiry) == SEC_E_OK;
  return session.haveCredentials;
}

// Schannel allocates the token (ISC_REQ_ALLOCATE_MEMORY), so it is freed here even when the send
// fails. An empty token counts as sent.
bool sendToken(raw::Socket& connection, SecBuffer& token) {
  const bool sent = token.cbBuffer == 0 || connection.sendAll(token.pvBuffer, token.cbBuffer);
  if (token.pvBuffer != nullptr) FreeContextBuffer(token.pvBuffer);
  return sent;
}

// Leaves in area[0, used) what came after the handshake's last message.
bool handshake(Session& session, raw::Socket& connection, std::vector<char>& area, std::size_t& used) {
  used = 0;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
  DWORD got = 0;
  TimeStamp expiry;
  SECURITY_STATUS status =
      InitializeSecurityContextW(&session.credentials, nullptr, const_cast<wchar_t*>(L"localhost"), REQUESTS,
                                 0, 0, nullptr, 0, &session.context, &outDesc, &got, &expiry);
  if (status != SEC_I_CONTINUE_NEEDED) return false;
  // Set before the send, so that a failed send still deletes the context.
  session.haveContext = true;
  if (!sendToken(connection, out)) return false;
  bool needMore = true;
  for (;;) {
    if (needMore) {
      // A full area that still holds no whole message can't be completed, and leaves no room to
      // receive into.
      if (used == area.size()) return false;
      const long received = connection.receive(area.data() + used, area.size() - used);
      if (received <= 0) return false;
      used += static_cast<std::size_t>(received);
    }
    // Schannel reads from the first buffer and turns the second into SECBUFFER_EXTRA when bytes
    // are left over.
    SecBuffer in[2] = {{static_cast<unsigned long>(used), SECBUFFER_TOKEN, area.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    // Cleared because sendToken has already freed the previous token.
    out = {0, SECBUFFER_TOKEN, nullptr};
    status = InitializeSecurityContextW(&session.credentials, &session.context, nullptr, REQUESTS, 0, 0,
                                        &inDesc, 0, nullptr, &outDesc, &got, &expiry);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needMore = true;
      continue;
    }
    if (!sendToken(connection, out)) return false;
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) return false;
    // What was not taken is the end of what came: keep it at the front.
    const std::size_t extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    // With 300 bytes used and 40 extra, bytes 260 to 299 move to the front. The ranges may
    // overlap, hence memmove.
    std::memmove(area.data(), area.data() + used - extra, extra);
    used = extra;
    if (status == SEC_E_OK) return true;
    // Leftover bytes may already hold the next message, so they are tried before a receive that
    // could wait forever.
    needMore = extra == 0;
  }
}

}  // namespace

double readStream(std::uint16_t port, const std::string&, std::size_t total) {
  Session session;
  if (!acquire(session)) return -1;
  raw::Socket connection = raw::Socket::connectTcp(port);
  if (!connection.valid()) return -1;
  std::vector<char> area(AREA);
  std::size_t used = 0;
  if (!handshake(session, connection, area, used)) return -1;
  const double start = raw::nowSeconds();
  bool needMore = used == 0;
  for (std::size_t taken = 0; taken < total;) {
    if (needMore) {
      if (used == area.size()) return -1;
      const long received = connection.receive(area.data() + used, area.size() - used);
      if (received <= 0) return -1;
      used += static_cast<std::size_t>(received);
    }
    // DecryptMessage wants four buffers for a stream: it decrypts in place and relabels them as
    // header, data, trailer and any extra.
    SecBuffer buffers[4] = {{static_cast<unsigned long>(used), SECBUFFER_DATA, area.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = DecryptMessage(&session.context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      // used stays as it is, so the next receive appends to the partial record.
      needMore = true;
      continue;
    }
    // A close notice from the server lands here too, as it is not SEC_E_OK.
    if (status != SEC_E_OK) return -1;
    std::size_t extra = 0;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA) taken += buffer.cbBuffer;
      if (buffer.BufferType == SECBUFFER_EXTRA) extra = buffer.cbBuffer;
    }
    // This may overwrite the plaintext, which has been counted and is not needed again.
    std::memmove(area.data(), area.data() + used - extra, extra);
    used = extra;
    needMore = extra == 0;
  }
  return raw::nowSeconds() - start;
}

}  // namespace rawtls
