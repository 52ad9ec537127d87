// Readable buffers through the exports: a large binary body received into a
// buffer, its digest against our own SHA-256 and its file byte for byte;
// typed reads with the bits socReceiveReal gives; bad input that changes
// nothing and says why.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ext/extension_fixture.h"
#include "util/sha256.h"

namespace testhost {
namespace {

namespace fs = std::filesystem;

using TextOf2 = char*(HOST_CALL*)(double, double);

// NaN fails every ordered comparison, so it gets past range checks written as "too small or too
// large"; the bad-input tables pass it for that reason.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Null until SetUp looks each export up by name, so a failed lookup can be told from a found one.
struct BufferExports {
  RealOf3 socReceiveBuffer = nullptr;
  RealOf1 bufferSize = nullptr;
  RealOf2 bufferRead = nullptr;
  TextOf2 bufferReadText = nullptr;
  RealOf2 bufferSeek = nullptr;
  RealOf1 bufferClear = nullptr;
  TextOf1 bufferSha256 = nullptr;
};

using SaveOrLoad = double(HOST_CALL*)(double, char*);

// Compares doubles by representation: == would take -0 for 0 and would never match a NaN, whose
// payload matters here too.
std::uint64_t bitsOf(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The length is passed on, so NULs inside the bytes are hashed too. Returning hex as a string
// relies on sha256Hex ending it with a NUL.
std::string digestOf(const std::string& bytes) {
  char hex[scriptsock::SHA256_HEX_SIZE];
  scriptsock::sha256Hex(bytes.data(), bytes.size(), hex);
  return hex;
}

// A xorshift generator: the same seed gives the same bytes on each run. The seed must not be 0,
// which the shifts would leave at 0 for ever. Each step yields eight bytes, lowest first, and the
// inner bound cuts the last step short: for a count of 11 the second step writes three.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; i += 8) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    for (std::size_t j = 0; j < 8 && i + j < count; ++j) bytes[i + j] = static_cast<char>(seed >> (8 * j));
  }
  return bytes;
}

// Binary mode keeps Windows from translating line ends. A file that cannot be opened gives an
// empty string, not an error.
std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of the test's own, gone with everything in it at the end.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // The counter keeps two folders made by one process in the same millisecond apart.
    static unsigned made = 0;
    path_ = fs::temp_directory_path() /
            ("scriptsock-buffers-" + std::to_string(static_cast<unsigned long long>(nowMilliseconds())) +
             "-" + std::to_string(made++));
    fs::create_directories(path_);
  }
  ~TemporaryFolder() {
    // With an error code remove_all reports failure without throwing a filesystem error, which
    // would end the program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::string utf8(const fs::path& inside) const { return (path_ / inside).u8string(); }
  // Counts direct entries only: a subfolder is one, whatever it holds.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
  }

 private:
  fs::path path_;
};

class BufferTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    // The casts check nothing, so each pointer type must match the export's real signature and
    // calling convention; the assertion below proves only that the names were found.
    b.socReceiveBuffer = reinterpret_cast<RealOf3>(host.find("socReceiveBuffer"));
    b.bufferSize = reinterpret_cast<RealOf1>(host.find("bufferSize"));
    b.bufferRead = reinterpret_cast<RealOf2>(host.find("bufferRead"));
    b.bufferReadText = reinterpret_cast<TextOf2>(host.find("bufferReadText"));
    b.bufferSeek = reinterpret_cast<RealOf2>(host.find("bufferSeek"));
    b.bufferClear = reinterpret_cast<RealOf1>(host.find("bufferClear"));
    b.bufferSha256 = reinterpret_cast<TextOf1>(host.find("bufferSha256"));
    save = reinterpret_cast<SaveOrLoad>(host.find("bufferSave"));
    load = reinterpret_cast<SaveOrLoad>(host.find("bufferLoad"));
    // A fatal failure in SetUp keeps the test body from running, so no test calls through a null
    // pointer.
    ASSERT_TRUE(b.socReceiveBuffer && b.bufferSize && b.bufferRead && b.bufferReadText && b.bufferSeek &&
                b.bufferClear && b.bufferSha256 && save && load);
  }

  // A buffer holding these bytes, added one VT_BYTE at a time (NULs too).
  double bufferOf(const std::string& bytes) {
    double buffer = x.bufferCreate();
    // The cast keeps bytes from 0x80 up positive where char is signed: 0xFF is passed as 255, not
    // -1.
    for (char c : bytes) x.bufferAdd(buffer, VT_BYTE, static_cast<unsigned char>(c), text(""));
    return buffer;
  }

  std::string reason() { return e.socError(0); }

  BufferExports b;
  SaveOrLoad save = nullptr;
  SaveOrLoad load = nullptr;
};

// ---- a binary body end to end ----

struct BodyCase {
  // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  double flags;
};

class BinaryBodyTest : public BufferTest, public ::testing::WithParamInterface<BodyCase> {};

// 20 MiB with NULs everywhere, more than two queue limits: it must arrive
// whole, in order, through reads of "all queued" and of fixed counts alike.
TEST_P(BinaryBodyTest, ArrivesWholeDigestsAsOurOwnSha256AndSavesByteForByte) {
  const std::string body = randomBytes(20u << 20, 0x9E3779B97F4A7C15ull);
  PlainSocket peer;
  double h = connectClient(GetParam().flags, peer);
  ASSERT_GT(h, 0);
  double buffer = x.bufferCreate();
  {
    // The body is larger than the queues can hold, so it is sent alongside the reads; sent first
    // from this thread, it could block with nobody reading. The lambda refers to body and peer,
    // which are declared outside this block and so outlive it.
    Background send([&] {
      peer.sendAll(body);
      peer.close();
    });
    // A stalled transfer leaves the loop after two minutes and fails the size check below instead
    // of hanging.
    double until = nowMilliseconds() + 120000;
    for (int read = 0; b.bufferSize(buffer) < static_cast<double>(body.size()) && nowMilliseconds() < until;
         ++read) {
      // Every third read asks for a fixed count, which comes all or not at all.
      double count = read % 3 == 2 ? 100000 : 0;
      // The body is 20,971,520 bytes, no multiple of 100000, so a fixed read near the end may find
      // too little and move nothing. The reads with count 0 between them collect that remainder.
      double before = b.bufferSize(buffer);
      double moved = b.socReceiveBuffer(h, buffer, count);
      // Zero is allowed at any time, and an "all queued" read may move any amount, but a fixed one
      // must move exactly its count. An answer of -1 to count 0 passes here and fails on the next
      // line, as the size cannot shrink by one.
      ASSERT_TRUE(moved == 0 || count == 0 || moved == count) << moved;
      ASSERT_EQ(b.bufferSize(buffer), before + moved);
      if (moved == 0) sleepMilliseconds(1);
    }
  }
  ASSERT_EQ(b.bufferSize(buffer), static_cast<double>(body.size()));
  EXPECT_EQ(b.socReceiveBuffer(h, buffer, 1), 0) << "bytes beyond the body";
  EXPECT_EQ(std::string(b.bufferSha256(buffer)), digestOf(body));

  TemporaryFolder folder;
  const std::string path = folder.utf8("body.bin");
  EXPECT_EQ(save(buffer, text(path.c_str())), static_cast<double>(body.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 20 MiB strings.
  EXPECT_TRUE(fileBytes(folder.path() / "body.bin") == body) << "the file differs from the body";
  EXPECT_EQ(folder.entries(), 1u) << "a temporary file was left";

  // Loaded back it appends, and saved again it replaces the file whole.
  double loaded = x.bufferCreate();
  // A byte placed first tells appending from replacing: the digest must cover this 7 followed by
  // the body.
  x.bufferAdd(loaded, VT_BYTE, 7, text(""));
  EXPECT_EQ(load(loaded, text(path.c_str())), static_cast<double>(body.size()));
  EXPECT_EQ(std::string(b.bufferSha256(loaded)), digestOf(std::string(1, '\7') + body));
  EXPECT_EQ(b.bufferClear(loaded), 1);
  // Three bytes saved over a 20 MiB file: a save that overwrote without cutting the old length
  // would leave the body's tail behind.
  x.bufferAdd(loaded, VT_STRING, 3, text("abc"));
  EXPECT_EQ(save(loaded, text(path.c_str())), 3);
  EXPECT_EQ(fileBytes(folder.path() / "body.bin"), "abc");
  x.socDestroy(h);
}

INSTANTIATE_TEST_SUITE_P(Sockets, BinaryBodyTest,
                         ::testing::Values(BodyCase{"polled", 0}, BodyCase{"polled_blocking", SF_BLOCKING},
                                           BodyCase{"threaded", SF_THREADED}),
                         [](const ::testing::TestParamInfo<BodyCase>& row) { return row.param.name; });

// ---- typed reads ----

TEST_F(BufferTest, TypedReadsGiveTheBitsSocReceiveRealGives) {
  // The cases are joined into one stream and read back in order, so a read that consumes the wrong
  // number of bytes also upsets those after it. The explicit string lengths keep the NULs.
  struct Case {
    double type;
    std::string bytes;
    // Given as bits where a NaN is expected. Float 0x7F800001 widens its lowest fraction bit by 29
    // places to 0x20000000, and quieting sets bit 51, which together give 0x7FF8000020000000.
    std::uint64_t bits;  // of the double read back
  } cases[] = {
      {VT_BYTE, std::string("\xFF", 1), bitsOf(255)},
      {VT_BYTE, std::string("\0", 1), bitsOf(0)},
      {VT_SHORT, std::string("\x00\x80", 2), bitsOf(-32768)},
      {VT_SHORT, std::string("\xFF\x7F", 2), bitsOf(32767)},
      {VT_SHORT, std::string("\xFF\xFF", 2), bitsOf(-1)},
      {VT_INT, std::string("\x00\x00\x00\x80", 4), bitsOf(-2147483648.0)},
      {VT_INT, std::string("\xFF\xFF\xFF\x7F", 4), bitsOf(2147483647)},
      {VT_FLOAT, std::string("\xCD\xCC\xCC\x3D", 4), bitsOf(static_cast<double>(0.1f))},
      {VT_FLOAT, std::string("\x01\x00\x00\x00", 4), bitsOf(static_cast<double>(std::ldexp(1.0f, -149)))},
      {VT_FLOAT, std::string("\x00\x00\x80\xFF", 4), bitsOf(-INF)},
      {VT_FLOAT, std::string("\x01\x00\x80\x7F", 4), 0x7FF8000020000000ull},  // a signalling NaN, quiet
      {VT_DOUBLE, std::string("\x01\x00\x00\x00\x00\x00\xF0\x7F", 8), 0x7FF8000000000001ull},  // the same
      {VT_DOUBLE, std::string("\0\0\0\0\0\0\0\x80", 8), 0x8000000000000000ull},                // -0
      {VT_DOUBLE, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xEF\x7F", 8),
       bitsOf(std::numeric_limits<double>::max())},
  };
  std::string all;
  for (const Case& c : cases) all += c.bytes;
  double buffer = bufferOf(all);
  PlainSocket peer;
  double h = connectClient(0, peer);
  ASSERT_GT(h, 0);
  ASSERT_TRUE(peer.sendAll(all));
  // With everything queued beforehand, no socket read can meet a value that has only partly
  // arrived.
  ASSERT_TRUE(waitQueued(h, static_cast<double>(all.size())));
  for (const Case& c : cases) {
    EXPECT_EQ(bitsOf(b.bufferRead(buffer, c.type)), c.bits) << "type " << c.type;
    EXPECT_EQ(bitsOf(x.socReceiveReal(h, c.type)), c.bits) << "type " << c.type;
  }
  EXPECT_EQ(b.bufferRead(buffer, VT_BYTE), 0) << "read past the end";
  x.socDestroy(h);
}

// Appending leaves the read position where it was; a seek moves it anywhere
// in [0, size]; clearing empties the buffer and puts it back at 0.
TEST_F(BufferTest, AppendsKeepTheReadPositionAndClearingResetsIt) {
  // Five bytes, the NUL included. The first read leaves the position at 2, and "ef" then makes the
  // size 7 without moving it.
  double buffer = bufferOf(std::string("ab\0cd", 5));
  EXPECT_STREQ(b.bufferReadText(buffer, 2), "ab");
  x.bufferAdd(buffer, VT_STRING, 2, text("ef"));
  EXPECT_EQ(b.bufferRead(buffer, VT_BYTE), 0);  // the NUL
  EXPECT_STREQ(b.bufferReadText(buffer, 4), "cdef");
  EXPECT_EQ(b.bufferSeek(buffer, 1.9), 1) << "cut toward zero, as every count is";
  EXPECT_STREQ(b.bufferReadText(buffer, 1), "b");
  EXPECT_EQ(b.bufferSeek(buffer, 7), 1) << "the end itself is a position";
  EXPECT_STREQ(b.bufferReadText(buffer, 0), "");
  EXPECT_EQ(b.bufferClear(buffer), 1);
  EXPECT_EQ(b.bufferSize(buffer), 0);
  // Reading "xyz" from the front shows that the position went back to 0; before the clear it stood
  // at 7.
  x.bufferAdd(buffer, VT_STRING, 3, text("xyz"));
  EXPECT_STREQ(b.bufferReadText(buffer, 3), "xyz");
  // A text read takes at most 1024 bytes, as socReceiveString does.
  const std::string long_text(1500, 'q');
  x.bufferAdd(buffer, VT_STRING, 1500, text(long_text.c_str()));
  // 2000 is more than the 1500 bytes left, yet it is not refused: the 1024 limit applies before
  // the check against the end. The next read finds the remaining 476.
  EXPECT_EQ(std::string(b.bufferReadText(buffer, 2000)), long_text.substr(0, 1024));
  EXPECT_STREQ(b.bufferReadText(buffer, 476), long_text.substr(0, 476).c_str());
}

// ---- bad input ----

// Each refused call answers its failure value, says why in socError(0) and
// leaves the buffer as it was: its bytes and its read position.
TEST_F(BufferTest, BadInputChangesNothingAndSaysWhy) {
  TemporaryFolder folder;
  // A directory to aim saves and loads at. It stays the only entry in the temporary folder, which
  // the checks after the loop rely on.
  fs::create_directory(folder.path() / "folder");
  const std::string folderPath = folder.utf8("folder");
  const std::string missingFile = folder.utf8("missing.bin");
  const std::string inMissingFolder = folder.utf8("no-such-folder/file.bin");
  const std::string bytes = std::string("\x01\x02\x00", 3);
  double buffer = bufferOf(bytes);
  // Position 1 is neither the start nor the end, so a refused call that reset or advanced it would
  // be noticed.
  ASSERT_EQ(b.bufferRead(buffer, VT_BYTE), 1);  // the read position is 1

  // The calls are wrapped in lambdas so that each runs inside the loop, next to its checks, and
  // not while the table is built. Seeking to 3.5 is refused although 3 is a valid position, so the
  // range is judged before the fraction is cut; the same goes for -0.5.
  struct Case {
    const char* call;
    std::function<double()> run;  // the answer, or for a text 1 when it was ""
    double answer;
    const char* reason;
  } cases[] = {
      {"read past the end", [&] { return b.bufferRead(buffer, VT_INT); }, 0, "end of buffer"},
      {"read of VT_STRING", [&] { return b.bufferRead(buffer, VT_STRING); }, 0, "unknown type"},
      {"read of type 9", [&] { return b.bufferRead(buffer, 9); }, 0, "unknown type"},
      {"read of type NaN", [&] { return b.bufferRead(buffer, NaN); }, 0, "unknown type"},
      {"text past the end", [&] { return *b.bufferReadText(buffer, 3) == '\0' ? 1.0 : 0.0; }, 1,
       "end of buffer"},
      {"text count -1", [&] { return *b.bufferReadText(buffer, -1) == '\0' ? 1.0 : 0.0; }, 1, "bad count"},
      {"text count NaN", [&] { return *b.bufferReadText(buffer, NaN) == '\0' ? 1.0 : 0.0; }, 1, "bad count"},
      {"seek past the end", [&] { return b.bufferSeek(buffer, 4); }, 0, "position out of range"},
      {"seek to 3.5", [&] { return b.bufferSeek(buffer, 3.5); }, 0, "position out of range"},
      {"seek to -1", [&] { return b.bufferSeek(buffer, -1); }, 0, "position out of range"},
      {"seek to -0.5", [&] { return b.bufferSeek(buffer, -0.5); }, 0, "position out of range"},
      {"seek to NaN", [&] { return b.bufferSeek(buffer, NaN); }, 0, "position out of range"},
      {"seek to infinity", [&] { return b.bufferSeek(buffer, INF); }, 0, "position out of range"},
      {"save to \"\"", [&] { return save(buffer, text("")); }, -1, "bad path"},
      {"save to nil", [&] { return save(buffer, nullptr); }, -1, "bad path"},
      {"save onto a folder", [&] { return save(buffer, text(folderPath.c_str())); }, -1, "is a directory"},
      {"save into no folder", [&] { return save(buffer, text(inMissingFolder.c_str())); }, -1,
       "file not found"},
      {"load from \"\"", [&] { return load(buffer, text("")); }, -1, "bad path"},
      {"load a folder", [&] { return load(buffer, text(folderPath.c_str())); }, -1, "is a directory"},
      {"load no file", [&] { return load(buffer, text(missingFile.c_str())); }, -1, "file not found"},
  };
  const std::string digest = b.bufferSha256(buffer);
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.answer) << c.call;
    // Read straight after the call, before the checks below make further calls to the exports.
    EXPECT_EQ(reason(), c.reason) << c.call;
    EXPECT_EQ(b.bufferSize(buffer), 3) << c.call;
    EXPECT_EQ(b.bufferSha256(buffer), digest) << c.call;
    // The byte at position 1 is 2, so any other answer means the position moved. This read itself
    // advances to 2, hence the seek back to 1 for the next case.
    EXPECT_EQ(b.bufferRead(buffer, VT_BYTE), 2) << c.call << ": the read position moved";
    EXPECT_EQ(b.bufferSeek(buffer, 1), 1);
  }
  // The refused save onto this folder must neither replace it nor put anything inside it.
  EXPECT_TRUE(fs::is_directory(folder.path() / "folder"));
  EXPECT_TRUE(fs::is_empty(folder.path() / "folder"));
  EXPECT_EQ(folder.entries(), 1u) << "a file was left behind";

  // No buffer: -1 or "", whatever else is asked.
  const double none = 99;
  EXPECT_EQ(b.bufferSize(none), -1);
  EXPECT_EQ(b.bufferRead(none, VT_BYTE), -1);
  EXPECT_STREQ(b.bufferReadText(none, 1), "");
  EXPECT_EQ(b.bufferSeek(none, 0), -1);
  EXPECT_EQ(b.bufferClear(none), -1);
  EXPECT_STREQ(b.bufferSha256(none), "");
  EXPECT_EQ(save(none, text(missingFile.c_str())), -1);
  EXPECT_EQ(load(none, text(missingFile.c_str())), -1);
  // The save without a buffer must fail before it creates its target.
  EXPECT_FALSE(fs::exists(folder.path() / "missing.bin"));
}

TEST_F(BufferTest, SocReceiveBufferRefusesWhatItCannotDoAndTakesNothing) {
  PlainSocket peer;
  double h = connectClient(0, peer);
  ASSERT_GT(h, 0);
  // One byte is already present, so both an unwanted append and a lost byte would change the size
  // checked below.
  double buffer = bufferOf("z");
  ASSERT_TRUE(peer.sendAll(std::string("a\0c", 3)));
  ASSERT_TRUE(waitQueued(h, 3));
  struct Case {
    double handle, buffer, count, answer;
    // Compared only when it is neither null nor empty. Asking for 4 bytes with 3 queued answers 0
    // and its error text is not checked; a missing socket or buffer answers -1.
    const char* reason;  // socError(h)
  } cases[] = {
      {h, buffer, 4, 0, ""},   {h, buffer, -1, 0, "bad count"}, {h, buffer, NaN, 0, "bad count"},
      {h, 99, 0, -1, nullptr}, {99, buffer, 0, -1, nullptr},    {-1, -1, 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b.socReceiveBuffer(c.handle, c.buffer, c.count), c.answer) << c.handle << " " << c.count;
    if (c.reason != nullptr && *c.reason != '\0') {
      EXPECT_STREQ(e.socError(h), c.reason) << c.count;
    }
    EXPECT_EQ(b.bufferSize(buffer), 1);
    // Peeking for all three bytes succeeds only while none has left the queue.
    EXPECT_EQ(x.socPeek(h, VT_STRING, 3), 1) << "queued bytes were taken";
  }
  // The same socket and buffer still work after the refusals, and the digest shows the bytes added
  // after "z" with their NUL kept.
  EXPECT_EQ(b.socReceiveBuffer(h, buffer, 3), 3);
  EXPECT_EQ(std::string(b.bufferSha256(buffer)), digestOf(std::string("za\0c", 4)));
  EXPECT_EQ(b.socReceiveBuffer(h, buffer, 0), 0) << "nothing is queued";
  x.socDestroy(h);
}

}  // namespace
}  // namespace testhost
