// The one registry of the library's buffers and sockets, touched only by the
// host's thread.
#pragma once

#include "buffer/encoding.h"
#include "registry/handle_table.h"

namespace scriptsock {

class HandleRegistry {
 public:
  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  Handle addBuffer() { return buffers_.add(Buffer{}); }
  Buffer* findBuffer(Handle handle) { return buffers_.find(handle); }
  bool removeBuffer(Handle handle) { return buffers_.remove(handle); }

 private:
  HandleTable<Buffer> buffers_{0};
};

}  // namespace scriptsock
