// Process memory and the system's per-socket UDP counters.
#include "load/process_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/peer.h"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace testhost {

std::uint64_t residentBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
#else
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
#endif
}

long long udpSocketDrops(std::uint16_t port) {
  // Wine maps the Linux root to drive Z:.
  std::FILE* table = std::fopen(underWine() ? "Z:\\proc\\net\\udp" : "/proc/net/udp", "r");
  if (!table) return -1;
  char line[512];
  long long drops = -1;
  std::fgets(line, sizeof line, table);  // the column names
  while (std::fgets(line, sizeof line, table)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    unsigned localAddress = 0, localPort = 0;
    char rest[400];
    if (std::sscanf(line, " %*d: %x:%x %399[^\n]", &localAddress, &localPort, rest) != 3) continue;
    if (localPort != port) continue;
    const char* last = nullptr;
    for (char* field = std::strtok(rest, " \t"); field; field = std::strtok(nullptr, " \t")) last = field;
    if (last) drops = std::atoll(last);
    break;
  }
  std::fclose(table);
  return drops;
}

}  // namespace testhost
