// SHA-256 against FIPS 180-2 and digests made by sha256sum, fed whole and in pieces.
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

// Feeds the bytes in pieces of `piece` bytes (0: all at once).
std::string digestOf(const std::vector<std::uint8_t>& bytes, std::size_t piece = 0) {
  Sha256Context context;
  sha256Init(context);
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::size_t n = std::min(piece, bytes.size() - at);
    sha256Update(context, bytes.data() + at, static_cast<std::uint32_t>(n));
  }
  std::uint8_t out[SHA256_DIGEST_SIZE];
  sha256Final(context, out);
  return hex(out, sizeof out);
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

TEST(Sha256, KnownDigestsFedWholeAndInPieces) {
  for (const Vector& v : knownDigests()) {
    EXPECT_EQ(digestOf(v.input), v.digest) << v.name;
    for (std::size_t piece : {1, 3, 63, 64, 65, 1000})
      EXPECT_EQ(digestOf(v.input, piece), v.digest) << v.name << " in pieces of " << piece;
  }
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
}  // namespace scriptsock
