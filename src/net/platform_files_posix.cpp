// Whole files on POSIX: open, write, rename.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "net/platform_files.h"

namespace scriptsock {
namespace platform {
namespace {

Failure fileFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return Failure::FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return Failure::PERMISSION_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Failure::DISK_FULL;
    case EISDIR:
      return Failure::IS_A_DIRECTORY;
    case ENAMETOOLONG:
      return Failure::BAD_PATH;
    case ENOMEM:
      return Failure::OUT_OF_MEMORY;
    case EMFILE:
    case ENFILE:
      return Failure::TOO_MANY_OPEN_FILES;
    default:
      return Failure::OTHER;
  }
}

constexpr std::size_t LOAD_PIECE = 64 * 1024;  // read beyond the size seen, or for a file of no known size

bool isDirectory(const char* path) {
  struct stat status;
  return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Unique within the process by its counter, across processes by the pid; a
// leading dot keeps it out of a plain listing while it exists.
std::string temporaryBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

bool writeAll(int file, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t written = ::write(file, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

Failure replaceFile(const char* path, const std::uint8_t* bytes, std::size_t count) {
  if (path == nullptr || path[0] == '\0') return Failure::BAD_PATH;
  // Refused before anything is written: the rename would refuse it after.
  if (isDirectory(path)) return Failure::IS_A_DIRECTORY;
  const std::string temporary = temporaryBeside(path);
  int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file < 0) return fileFailure(errno);
  // No fsync: a save must not hold the host's thread for the disk, which
  // for a large buffer takes longer than all the rest. The rename still
  // shows a reader the old file or the whole new one.
  bool written = writeAll(file, bytes, count);
  int error = errno;
  if (::close(file) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), path) == 0) return Failure::NONE;
  if (written) error = errno;
  ::unlink(temporary.c_str());
  return fileFailure(error);
}

Failure appendFile(const char* path, ByteStore& bytes) {
  if (path == nullptr || path[0] == '\0') return Failure::BAD_PATH;
  int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return fileFailure(errno);
  struct stat status;
  int error = ::fstat(file, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
  // Read to the end, which may lie beyond the size seen if the file grows;
  // the bytes join the buffer only once all of them are read.
  std::size_t expected = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  std::size_t read = 0;
  try {
    while (error == 0) {
      std::size_t room = expected > read ? expected - read + 1 : LOAD_PIECE;
      // Reserving may move the block: the bytes read so far move with it.
      std::uint8_t* area = bytes.reserveAtEnd(read + room) + read;
      ssize_t got = ::read(file, area, room);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) error = errno;
      if (got <= 0) break;
      read += static_cast<std::size_t>(got);
    }
  } catch (...) {
    ::close(file);
    throw;
  }
  ::close(file);
  if (error != 0) return fileFailure(error);
  bytes.commit(read);
  return Failure::NONE;
}

}  // namespace platform
}  // namespace scriptsock
