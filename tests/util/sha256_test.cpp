// SHA-256 against FIPS 180-2 and digests made by sha256sum, fed whole and in
// pieces, on each transform this CPU can run.
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scriptsock {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Feeds `size` bytes in pieces of `piece` bytes (0: all at once).
std::string digestOf(Sha256Transform transform, const std::uint8_t* bytes, std::size_t size,
                     std::size_t piece = 0) {
  Sha256Context context;
  sha256Init(context, transform);
  if (piece == 0) piece = size + 1;
  for (std::size_t at = 0; at < size; at += piece) {
    std::size_t n = std::min(piece, size - at);
    sha256Update(context, bytes + at, static_cast<std::uint32_t>(n));
  }
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256Final(context, out);
  return hex(out, sizeof out);
}

std::string digestOf(Sha256Transform transform, const std::vector<std::uint8_t>& bytes,
                     std::size_t piece = 0) {
  return digestOf(transform, bytes.data(), bytes.size(), piece);
}

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// Byte i is (7i + 3) mod 255 + 1; its digest was taken with sha256sum.
std::vector<std::uint8_t> patterned(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + 3) % 255 + 1);
  return v;
}

struct Vector {
  const char* name;
  std::vector<std::uint8_t> input;
  const char* digest;
};

std::vector<Vector> knownDigests() {
  return {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", bytesOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", bytesOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"55 bytes", std::vector<std::uint8_t>(55, 'a'),
       "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"56 bytes", std::vector<std::uint8_t>(56, 'a'),
       "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {"64 bytes", std::vector<std::uint8_t>(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::vector<std::uint8_t>(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"bytes above 0x7F",
       {0xC3, 0xA9, 0xFF, 0x80, 0x7F},
       "1b2462105c46519a624912e970ea1233e4805d648d958288c9e2d357f374db45"},
      {"a million a", std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"300001 patterned bytes", patterned(300001),
       "adff12f77e930f701d7b740aaea3a189ae0f287b4b823312774db7833c4463ca"},
  };
}

const char* nameOf(Sha256Transform transform) {
  switch (transform) {
    case Sha256Transform::portable:
      return "portable";
    case Sha256Transform::shaExtensions:
      return "shaExtensions";
    case Sha256Transform::vectorSchedule:
      return "vectorSchedule";
    case Sha256Transform::twoBlockSchedule:
      return "twoBlockSchedule";
  }
  return "unknown";
}

// Every case runs on each transform; one the CPU lacks is skipped.
class Sha256OnTransform : public testing::TestWithParam<Sha256Transform> {
 protected:
  void SetUp() override {
    if (!sha256TransformAvailable(GetParam()))
      GTEST_SKIP() << "this CPU or build lacks " << nameOf(GetParam());
  }
};

TEST_P(Sha256OnTransform, KnownDigestsFedWholeAndInPieces) {
  for (const Vector& v : knownDigests()) {
    EXPECT_EQ(digestOf(GetParam(), v.input), v.digest) << v.name;
    for (std::size_t piece : {1, 3, 63, 64, 65, 1000})
      EXPECT_EQ(digestOf(GetParam(), v.input, piece), v.digest) << v.name << " in pieces of " << piece;
  }
}

// Blocks read straight from the caller's bytes at any alignment, many in one
// call, agree with the portable transform fed a byte at a time.
TEST_P(Sha256OnTransform, AgreesWithThePortableOneAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> bytes = patterned(16 + 64 * 5);
  for (std::size_t offset = 0; offset < 16; offset += 5) {
    for (std::size_t size = 0; size <= 64 * 5; ++size) {
      const std::uint8_t* start = bytes.data() + offset;
      ASSERT_EQ(digestOf(GetParam(), start, size), digestOf(Sha256Transform::portable, start, size, 1))
          << size << " bytes at offset " << offset;
    }
  }
}

#if defined(__i386__)
// Calls run(argument) with the stack 4 bytes off the 16 the compiler assumes,
// as a 32-bit host may call the library.
void callOnMisalignedStack(void (*run)(void*), void* argument) {
  asm volatile(
      "mov %%esp, %%esi\n\t"
      "and $-16, %%esp\n\t"
      "sub $8, %%esp\n\t"
      "push %1\n\t"
      "call *%0\n\t"
      "mov %%esi, %%esp\n\t"
      :
      : "r"(run), "r"(argument)
      : "esi", "eax", "ecx", "edx", "memory", "cc");
}

struct MisalignedRun {
  Sha256Transform transform;
  std::string digest;
};

TEST_P(Sha256OnTransform, RunsOnAStackAlignedToFourBytesOnly) {
  MisalignedRun run{GetParam(), {}};
  callOnMisalignedStack(
      [](void* argument) {
        auto* r = static_cast<MisalignedRun*>(argument);
        std::vector<std::uint8_t> bytes(1000000, 'a');
        r->digest = digestOf(r->transform, bytes);
      },
      &run);
  EXPECT_EQ(run.digest, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}
#endif

INSTANTIATE_TEST_SUITE_P(EachTransform, Sha256OnTransform,
                         testing::Values(Sha256Transform::portable, Sha256Transform::shaExtensions,
                                         Sha256Transform::vectorSchedule, Sha256Transform::twoBlockSchedule),
                         [](const testing::TestParamInfo<Sha256Transform>& param) {
                           return std::string(nameOf(param.param));
                         });

TEST(Sha256, ChoosesTheFastestTransformTheCpuHas) {
  bool available = sha256TransformAvailable(Sha256Transform::shaExtensions);
  bool vectorSchedule = sha256TransformAvailable(Sha256Transform::vectorSchedule);
  bool twoBlockSchedule = sha256TransformAvailable(Sha256Transform::twoBlockSchedule);
#if !defined(__x86_64__) && !defined(__i386__)
  EXPECT_FALSE(available);
  EXPECT_FALSE(vectorSchedule);
  EXPECT_FALSE(twoBlockSchedule);
#elif !defined(__clang__)
  // GCC's own CPU check is a second opinion on our CPUID reading.
  EXPECT_EQ(available, __builtin_cpu_supports("sha") && __builtin_cpu_supports("ssse3") &&
                           __builtin_cpu_supports("sse4.1"));
  EXPECT_EQ(vectorSchedule, __builtin_cpu_supports("ssse3") != 0);
  // GCC's check also asks the OS whether it saves the YMM registers.
  EXPECT_EQ(twoBlockSchedule, __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"));
#endif
  EXPECT_TRUE(sha256TransformAvailable(Sha256Transform::portable));
  Sha256Transform expected = available          ? Sha256Transform::shaExtensions
                             : twoBlockSchedule ? Sha256Transform::twoBlockSchedule
                             : vectorSchedule   ? Sha256Transform::vectorSchedule
                                                : Sha256Transform::portable;
  EXPECT_EQ(sha256ChosenTransform(), expected);
  Sha256Context context;
  sha256Init(context);
  EXPECT_EQ(context.transform, expected);
}

TEST(Sha256, CountsBytesPastTheLowWord) {
  Sha256Context context;
  sha256Init(context);
  context.totalLow = 0xFFFFFFF0u;
  std::uint8_t bytes[32] = {};
  sha256Update(context, bytes, 32);
  EXPECT_EQ(context.totalHigh, 1u);
  EXPECT_EQ(context.totalLow, 16u);
}

}  // namespace

// For gtest's messages.
void PrintTo(Sha256Transform transform, std::ostream* out) { *out << nameOf(transform); }

}  // namespace scriptsock
