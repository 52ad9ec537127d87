// What a load test needs of the process before it starts.
#pragma once

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace testhost {

// Two thousand descriptors and more: the library's ends and the plain peers'.
// Windows has no such limit.
inline void raiseDescriptorLimit() {
#if !defined(_WIN32)
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
#endif
}

}  // namespace testhost
