// A socCreate that runs out of memory fails as any failed open does: -1, its
// handle free again, and socError(0) saying "out of memory" instead of an
// older reason. The exports are linked in, so that this program's own
// operator new, which fails on demand, is the library's too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "host/library.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"

extern "C" {
double HOST_CALL socCreate(double, double, const char*) noexcept;
double HOST_CALL socDestroy(double) noexcept;
const char* HOST_CALL socError(double) noexcept;
}

namespace {

// Allocations left before the one that fails; negative: none fails.
std::atomic<long> allocationsBeforeFailure{-1};

void* allocate(std::size_t size) noexcept {
  long left = allocationsBeforeFailure.load();
  while (left >= 0 && !allocationsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size) {
  void* p = allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form the library and the runtime may use, so that each allocation
// pairs with its own release.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace testhost;

class CreateOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scriptsock::loadLibrary()); }
  void TearDown() override { scriptsock::unloadLibrary(); }
};

TEST_F(CreateOutOfMemory, FailsWithItsOwnReasonWhereverMemoryRunsOut) {
  PlainSocket taken = PlainSocket::bindUdp("0.0.0.0");
  PlainSocket server = PlainSocket::listenTcp();
  ASSERT_TRUE(taken.valid() && server.valid());
  const struct {
    const char* kind;
    double flags;
    double port;
    const char* host;
  } kinds[] = {
      {"UDP", SF_UDP, 0, ""},
      {"threaded UDP", SF_UDP + SF_THREADED, 0, ""},
      {"multicast member", SF_UDP + SF_MULTICAST, 0, "239.1.2.3"},
      {"listener", SF_LISTEN, 0, ""},
      {"TCP client", 0, static_cast<double>(server.port()), "127.0.0.1"},
  };
  const double held = socCreate(SF_UDP, 0, "");
  ASSERT_EQ(held, 1);
  for (const auto& k : kinds) {
    long failing = 0;
    for (;; ++failing) {
      // An older reason first, which the failure must replace.
      ASSERT_EQ(socCreate(SF_UDP, taken.port(), ""), -1);
      ASSERT_STREQ(socError(0), "address in use");
      allocationsBeforeFailure = failing;
      const double made = socCreate(k.flags, k.port, k.host);
      const bool failed = allocationsBeforeFailure.exchange(-1) < 0;
      if (!failed) {
        // Every allocation it makes has been failed in turn; this run needed none more.
        EXPECT_EQ(made, 2) << k.kind << ": a failed socCreate kept its handle";
        socDestroy(made);
        break;
      }
      if (made > 0) {  // a failure it can do without, as a reader thread that cannot start
        EXPECT_EQ(made, 2) << k.kind;
        socDestroy(made);
        continue;
      }
      EXPECT_EQ(made, -1) << k.kind << ", allocation " << failing;
      EXPECT_STREQ(socError(0), "out of memory") << k.kind << ", allocation " << failing;
    }
    EXPECT_GT(failing, 0) << k.kind << " allocated nothing";
  }
  socDestroy(held);
}

}  // namespace
