// The one registry of the library's buffers and sockets, touched only by the
// host's thread.
#pragma once

#include <memory>

#include "buffer/script_buffer.h"
#include "net/socket.h"
#include "registry/handle_table.h"
#include "registry/socket_wait.h"

namespace scriptsock {

class HandleRegistry {
 public:
  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  Handle addBuffer() { return buffers_.add(ScriptBuffer{}); }
  ScriptBuffer* findBuffer(Handle handle) { return buffers_.find(handle); }
  bool removeBuffer(Handle handle) { return buffers_.remove(handle); }

  Handle addSocket(std::unique_ptr<Socket> socket) {
    Socket& added = *socket;
    Handle handle = sockets_.add(std::move(socket));
    added.takeHandle(handle);
    return handle;
  }
  Socket* findSocket(Handle handle) {
    std::unique_ptr<Socket>* entry = sockets_.find(handle);
    return entry == nullptr ? nullptr : entry->get();
  }
  // Destroys the socket, which stops its reader thread first.
  bool removeSocket(Handle handle) {
    if (Socket* leaving = findSocket(handle)) forgetSocket(handle, *leaving);
    return sockets_.remove(handle);
  }
  // Socket handles in use lie in [FIRST_SOCKET, socketLimit()).
  static constexpr Handle FIRST_SOCKET = 1;
  Handle socketLimit() const { return sockets_.limit(); }

 private:
  // Members end in reverse order: every socket, with its reader thread, is
  // gone before the buffers are released.
  HandleTable<ScriptBuffer> buffers_{0};
  HandleTable<std::unique_ptr<Socket>> sockets_{FIRST_SOCKET};
};

}  // namespace scriptsock
