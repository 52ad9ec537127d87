// Whole files on Windows: UTF-8 paths as wide text, CreateFileW, WriteFile,
// MoveFileExW.
#include <windows.h>

#include <atomic>
#include <string>

#include "net/platform_files.h"

namespace scriptsock {
namespace platform {
namespace {

Failure fileFailure(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return Failure::FILE_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return Failure::PERMISSION_DENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Failure::DISK_FULL;
    case ERROR_DIRECTORY:
      return Failure::IS_A_DIRECTORY;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Failure::BAD_PATH;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return Failure::OUT_OF_MEMORY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return Failure::TOO_MANY_OPEN_FILES;
    default:
      return Failure::OTHER;
  }
}

// False for text that is no UTF-8.
bool widen(const char* path, std::wstring& wide) {
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return false;
  wide.resize(static_cast<std::size_t>(length));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &wide[0], length) != length) return false;
  wide.resize(static_cast<std::size_t>(length - 1));
  return true;
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Unique within the process by its counter, across processes by the id.
std::wstring temporaryBeside(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.find_last_of(L"\\/:");
  std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
  std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
  return folder + L"." + name + L".part-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// WriteFile and ReadFile take a DWORD: large buffers go in pieces.
constexpr DWORD FILE_PIECE = 1u << 30;
constexpr std::size_t LOAD_PIECE = 64 * 1024;  // read beyond the size seen

bool writeAll(HANDLE file, const std::uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    DWORD piece = count > FILE_PIECE ? FILE_PIECE : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(file, bytes, piece, &written, nullptr)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    bytes += written;
    count -= written;
  }
  return true;
}

}  // namespace

Failure replaceFile(const char* path, const std::uint8_t* bytes, std::size_t count) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !widen(path, wide)) return Failure::BAD_PATH;
  if (isDirectory(wide)) return Failure::IS_A_DIRECTORY;
  const std::wstring temporary = temporaryBeside(wide);
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileFailure(GetLastError());
  // Not flushed to the disk, as on POSIX: the save must not hold the host.
  bool written = writeAll(file, bytes, count);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (written &&
      MoveFileExW(temporary.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Failure::NONE;
  if (written) error = GetLastError();
  DeleteFileW(temporary.c_str());
  return fileFailure(error);
}

Failure appendFile(const char* path, ByteStore& bytes) {
  std::wstring wide;
  if (path == nullptr || path[0] == '\0' || !widen(path, wide)) return Failure::BAD_PATH;
  // CreateFileW refuses a folder as "access denied": told apart first.
  if (isDirectory(wide)) return Failure::IS_A_DIRECTORY;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fileFailure(GetLastError());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) size.QuadPart = 0;
  // Read to the end, which may lie beyond the size seen if the file grows;
  // the bytes join the buffer only once all of them are read.
  std::size_t expected = size.QuadPart > 0 ? static_cast<std::size_t>(size.QuadPart) : 0;
  std::size_t read = 0;
  DWORD error = 0;
  try {
    for (;;) {
      std::size_t left = expected > read ? expected - read + 1 : LOAD_PIECE;
      DWORD room = left > FILE_PIECE ? FILE_PIECE : static_cast<DWORD>(left);
      // Reserving may move the block: the bytes read so far move with it.
      std::uint8_t* area = bytes.reserveAtEnd(read + room) + read;
      DWORD got = 0;
      if (!ReadFile(file, area, room, &got, nullptr)) {
        error = GetLastError();
        break;
      }
      if (got == 0) break;
      read += got;
    }
  } catch (...) {
    CloseHandle(file);
    throw;
  }
  CloseHandle(file);
  if (error != 0) return fileFailure(error);
  bytes.commit(read);
  return Failure::NONE;
}

}  // namespace platform
}  // namespace scriptsock
