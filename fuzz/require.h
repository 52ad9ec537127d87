// What a harness checks: a failed condition prints itself and aborts, which
// libFuzzer records as a fault together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define REQUIRE(condition, ...)                                                   \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: %s failed: ", __FILE__, __LINE__, #condition); \
      std::fprintf(stderr, __VA_ARGS__);                                          \
      std::fprintf(stderr, "\n");                                                 \
      std::abort();                                                               \
    }                                                                             \
  } while (0)
