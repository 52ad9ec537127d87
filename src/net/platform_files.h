// Whole files for buffers: saved without ever leaving a partial file under
// the final name, and loaded onto a buffer's end. Paths are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include "buffer/byte_store.h"
#include "net/platform.h"

namespace scriptsock {
namespace platform {

// Writes the bytes to a new file beside `path`, flushes it to the disk, then
// renames it to `path`, replacing what was there. On failure the temporary
// file is gone and `path` holds what it held before.
Failure replaceFile(const char* path, const std::uint8_t* bytes, std::size_t count);

// Appends the file's bytes to `bytes`. On failure `bytes` is as it was;
// running out of memory throws, `bytes` as it was too.
Failure appendFile(const char* path, ByteStore& bytes);

}  // namespace platform
}  // namespace scriptsock
