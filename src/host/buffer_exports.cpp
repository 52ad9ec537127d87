// The exports that read buffers, fill them from sockets and keep them in
// files. Guarded and converted as the fifteen are (see exports.cpp). A buffer
// call that fails says why through socError(0), as a failed socCreate does.
#include <new>

#include "buffer/script_buffer.h"
#include "host/convert.h"
#include "host/guarded.h"
#include "host/results.h"
#include "net/platform_files.h"
#include "net/receiving.h"
#include "registry/handle_registry.h"
#include "scriptsock.h"

using namespace scriptsock;

namespace {

// Puts the reason where socError(0) reads it, the slot a failed socCreate also writes, and passes
// the result through so that a caller can fail in one return. The slot holds one reason: a later
// failure replaces it, and a buffer call that succeeds leaves it standing.
template <typename Result>
Result failedWith(platform::Failure failure, Result result) {
  Socket::lastOpenFailure() = failure;
  return result;
}

// Meant for outcomes other than DONE, which would come out as END_OF_BUFFER; both callers test for
// DONE first.
platform::Failure readFailure(BufferRead outcome) {
  return outcome == BufferRead::NO_SUCH_TYPE ? platform::Failure::UNKNOWN_TYPE
                                             : platform::Failure::END_OF_BUFFER;
}

}  // namespace

extern "C" {

double SCRIPTSOCK_CALL socReceiveBuffer(double handle, double bufferHandle, double count) noexcept {
  return guarded(-1.0, [&] {
    Socket* socket = findSocket(handle);
    ScriptBuffer* buffer = findBuffer(bufferHandle);
    if (socket == nullptr || buffer == nullptr) return -1.0;
    // Caught here rather than in guarded, which would answer -1.0, the value for a handle that
    // names nothing, and record no reason. This reason goes to the socket, not to the slot of
    // socError(0).
    try {
      std::int64_t moved = receiveIntoBuffer(*socket, toInteger(count), buffer->bytes);
      return moved < 0 ? 0.0 : static_cast<double>(moved);
    } catch (const std::bad_alloc&) {
      socket->noteFailure(platform::Failure::OUT_OF_MEMORY);  // the bytes stay queued
      return 0.0;
    }
  });
}

double SCRIPTSOCK_CALL bufferSize(double handle) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    // Counts every byte held, those already read too: 10 bytes with the read position at 4 still
    // give 10.
    return buffer == nullptr ? -1.0 : static_cast<double>(buffer->bytes.size());
  });
}

double SCRIPTSOCK_CALL bufferRead(double handle, double type) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return -1.0;
    double value = 0.0;
    BufferRead outcome = readValue(*buffer, toTypeCode(type), value);
    return outcome == BufferRead::DONE ? value : failedWith(readFailure(outcome), 0.0);
  });
}

const char* SCRIPTSOCK_CALL bufferReadText(double handle, double count) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return EMPTY_TEXT;
    std::int32_t wanted = toInteger(count);
    // NaN and counts too large for an int arrive as INT32_MIN and are refused here too, while -0.5
    // is cut to 0 and reads no bytes.
    if (wanted < 0) return failedWith(platform::Failure::BAD_COUNT, EMPTY_TEXT);
    // At most what the result area holds, as socReceiveString.
    std::size_t length = static_cast<std::size_t>(wanted) < RESULT_TEXT_CAPACITY
                             ? static_cast<std::size_t>(wanted)
                             : RESULT_TEXT_CAPACITY;
    // All or nothing: with 5 bytes left, a count of 10 moves nothing and fails. readText ends the
    // text itself, so resultText needs RESULT_TEXT_CAPACITY + 1 bytes.
    BufferRead outcome = readText(*buffer, length, resultText);
    return outcome == BufferRead::DONE ? resultText : failedWith(readFailure(outcome), EMPTY_TEXT);
  });
}

double SCRIPTSOCK_CALL bufferSeek(double handle, double position) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return -1.0;
    return seekTo(*buffer, position) ? 1.0 : failedWith(platform::Failure::BAD_POSITION, 0.0);
  });
}

double SCRIPTSOCK_CALL bufferClear(double handle) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return -1.0;
    clearBuffer(*buffer);
    return 1.0;
  });
}

const char* SCRIPTSOCK_CALL bufferSha256(double handle) noexcept {
  return guarded<const char*>(EMPTY_TEXT, [&]() -> const char* {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return EMPTY_TEXT;
    sha256Hex(reinterpret_cast<const char*>(buffer->bytes.data()), buffer->bytes.size(), digestText);
    return digestText;
  });
}

double SCRIPTSOCK_CALL bufferSave(double handle, const char* path) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return -1.0;
    // The whole buffer is written, wherever the read position stands. Failure is -1.0 because 0 is
    // the answer for saving an empty buffer.
    platform::Failure failure = platform::replaceFile(path, buffer->bytes.data(), buffer->bytes.size());
    if (failure != platform::Failure::NONE) return failedWith(failure, -1.0);
    return static_cast<double>(buffer->bytes.size());
  });
}

double SCRIPTSOCK_CALL bufferLoad(double handle, const char* path) noexcept {
  return guarded(-1.0, [&] {
    ScriptBuffer* buffer = findBuffer(handle);
    if (buffer == nullptr) return -1.0;
    // appendFile adds behind what is there, so the answer is the growth: 10 bytes before and 25
    // after give 15.
    const std::size_t before = buffer->bytes.size();
    try {
      platform::Failure failure = platform::appendFile(path, buffer->bytes);
      if (failure != platform::Failure::NONE) return failedWith(failure, -1.0);
    } catch (const std::bad_alloc&) {
      // guarded would give the same -1.0, but socError(0) would not learn the reason.
      return failedWith(platform::Failure::OUT_OF_MEMORY, -1.0);
    }
    return static_cast<double>(buffer->bytes.size() - before);
  });
}

}  // extern "C"
