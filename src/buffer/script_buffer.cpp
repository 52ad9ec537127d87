// Reading a script's buffer (see script_buffer.h).
#include "buffer/script_buffer.h"

#include <cmath>
#include <cstring>

#include "buffer/encoding.h"
#include "util/real.h"

namespace scriptsock {
namespace {

std::size_t bytesLeft(const ScriptBuffer& buffer) { return buffer.bytes.size() - buffer.readPosition; }

}  // namespace

BufferRead readValue(ScriptBuffer& buffer, std::uint32_t type, double& value) noexcept {
  const std::size_t size = valueSize(type);
  if (size == 0) return BufferRead::NO_SUCH_TYPE;
  if (bytesLeft(buffer) < size) return BufferRead::TOO_FEW;
  value = decodeValue(type, buffer.bytes.data() + buffer.readPosition);
  buffer.readPosition += size;
  return BufferRead::DONE;
}

BufferRead readText(ScriptBuffer& buffer, std::size_t count, char* text) noexcept {
  text[0] = '\0';
  if (bytesLeft(buffer) < count) return BufferRead::TOO_FEW;
  if (count > 0) std::memcpy(text, buffer.bytes.data() + buffer.readPosition, count);
  text[count] = '\0';
  buffer.readPosition += count;
  return BufferRead::DONE;
}

bool seekTo(ScriptBuffer& buffer, double position) noexcept {
  // On the bits alone: every negative but -0 is refused, and reaches() is
  // false for NaN and for a position past the end (2.5 in 2 bytes too).
  if ((std::signbit(position) && !isZero(position)) || !reaches(buffer.bytes.size(), position)) return false;
  // Within [0, size] now, so the cut fits a size_t.
  buffer.readPosition = isZero(position) ? 0 : static_cast<std::size_t>(position);
  return true;
}

void clearBuffer(ScriptBuffer& buffer) noexcept {
  buffer.bytes.clear();
  buffer.readPosition = 0;
}

}  // namespace scriptsock
