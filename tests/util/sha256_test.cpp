// SHA-256 against FIPS 180-2 and digests made by sha256sum, fed whole and in
// pieces, on each transform this CPU can run.
#include "util/sha256.h"

#include <gtest/gtest.h>

#include <cstring>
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
      {"63 bytes", std::vector<std::uint8_t>(63, 'a'),
       "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {"64 bytes", std::vector<std::uint8_t>(64, 'a'),
       "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"65 bytes", std::vector<std::uint8_t>(65, 'a'),
       "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {"896 bits",
       bytesOf(
           "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
           "mnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // 65 whole blocks in one call: the two-block schedule's pairs, then one alone.
      {"4160 patterned bytes", patterned(4160),
       "16f92cc8b0bc993c84d4520b2548e4015bef2b5f0092b1056e72a150c3ce4794"},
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

// The state after 2^32 zero bytes, taken with this code; the digests of the
// whole inputs were taken with sha256sum, which confirms the state too. The
// bit count in the last block then needs more than 32 bits.
const std::uint32_t STATE_AFTER_4_GIB_OF_ZEROS[8] = {0x8ffe48e8u, 0xfe681595u, 0x06d4999eu, 0xe2b1ac4cu,
                                                     0x3e5b953cu, 0xd5f8bb95u, 0xe8082d4eu, 0x8df5e99au};

TEST_P(Sha256OnTransform, CountsTheLengthOfAMessagePast4GiB) {
  struct Case {
    std::vector<std::uint8_t> tail;  // after the 2^32 zero bytes
    const char* digest;
  } cases[] = {
      {bytesOf("abc"), "493aa9f5af1e681d1bcc8db0c96a2ae4b5e6b3e51cefddb7efe24bdc7bdefa91"},
      {std::vector<std::uint8_t>(60, 'a'),
       "a52c5a55b23fac09442e8c5e5d9e4cf2819f453894094234ec5ca3b4c64fd0db"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, c.tail.size()}) {
      Sha256Context context;
      sha256Init(context, GetParam());
      std::memcpy(context.state, STATE_AFTER_4_GIB_OF_ZEROS, sizeof context.state);
      context.totalLow = 0;
      context.totalHigh = 1;
      for (std::size_t at = 0; at < c.tail.size(); at += piece)
        sha256Update(context, c.tail.data() + at, piece);
      std::uint8_t out[SHA256_DIGEST_SIZE];
      sha256Final(context, out);
      EXPECT_EQ(hex(out, sizeof out), c.digest) << c.tail.size() << " bytes after, in pieces of " << piece;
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

// The export's form: exactly `length` bytes, a NUL among them included, as
// lowercase hex with its terminator.
TEST(Sha256, HexDigestOfExactlyTheGivenLength) {
  struct Case {
    const char* text;
    std::size_t length;
    const char* digest;
  } cases[] = {
      {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abc", 2, "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603"},
      {"abc\0def", 7, "516a5e926ce20c5f4d80f00e1a01abdf14986def6588d6abeed9fce090bc660c"},
  };
  for (const Case& c : cases) {
    char out[SHA256_HEX_SIZE + 1];
    std::memset(out, 'x', sizeof out);
    sha256Hex(c.text, c.length, out);
    EXPECT_STREQ(out, c.digest) << c.length;
    EXPECT_EQ(out[SHA256_HEX_SIZE], 'x');  // nothing written past the terminator
  }
}

}  // namespace

// For gtest's messages.
void PrintTo(Sha256Transform transform, std::ostream* out) { *out << nameOf(transform); }

}  // namespace scriptsock
