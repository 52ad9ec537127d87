// Reading a script's buffer (see script_buffer.h).
#include "buffer/script_buffer.h"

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
  // On the bits alone, so that no flag is raised: every negative but -0 is
  // refused, and reaches() is false for NaN and for a position past the end
  // (2.5 in 2 bytes too).
  std::uint64_t whole = 0;
  if (!truncateToCount(position, whole) || !reaches(buffer.bytes.size(), position)) return false;
  buffer.readPosition = static_cast<std::size_t>(whole);
  return true;
}

void clearBuffer(ScriptBuffer& buffer) noexcept {
  buffer.bytes = ByteStore();  // a buffer that held hundreds of MiB gives them back
  buffer.readPosition = 0;
}

}  // namespace scriptsock
