// The sha256 export, called through the loaded library as a host calls it,
// beside OpenSSL's EVP SHA-256 on the same bytes, and each transform alone;
// and bufferSha256 of a 64 MiB buffer of random bytes beside OpenSSL on them.
// "Without SHA extensions" does the export's work on the transform chosen
// where they are absent, to compare with OpenSSL run as OPENSSL_ia32cap=":~0x20000000". Google Benchmark's
// table goes to stderr; stdout gets the driver's lines: "ratio NAME VALUE goal GOAL" and "row NAME | what |
// library | OpenSSL".
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "support/library_host.h"
#include "util/sha256.h"

namespace {

struct Size {
  const char* name;   // in the ratio's name
  const char* label;  // in the table
  std::size_t bytes;
};

const Size SIZES[] = {{"64", "64 B", 64}, {"1KiB", "1 KiB", 1024}, {"1MiB", "1 MiB", 1 << 20}};

// The export takes a NUL-terminated string: every byte is 1..255.
std::vector<char> textOf(std::size_t size) {
  std::vector<char> text(size + 1, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + 3) % 255 + 1);
  return text;
}

void countBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void throughExport(benchmark::State& state, testhost::LibraryHost* host, std::size_t size) {
  std::vector<char> text = textOf(size);
  for (auto _ : state) benchmark::DoNotOptimize(host->x.sha256(text.data()));
  countBytes(state, size);
}

// OpenSSL at its quickest for repeated digests: the method fetched once and
// one context reused.
void openSslDigests(benchmark::State& state, const char* bytes, std::size_t size) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(context, md, nullptr);
    EVP_DigestUpdate(context, bytes, size);
    EVP_DigestFinal_ex(context, digest, &digestSize);
    benchmark::DoNotOptimize(digest);
  }
  if (md == nullptr || digestSize != 32) state.SkipWithError("OpenSSL gave no SHA-256");
  EVP_MD_CTX_free(context);
  EVP_MD_free(md);
  countBytes(state, size);
}

void throughOpenSsl(benchmark::State& state, std::size_t size) {
  std::vector<char> text = textOf(size);
  openSslDigests(state, text.data(), size);
}

// The library's own context, without the export's strlen and hex digits.
void transformAlone(benchmark::State& state, scriptsock::Sha256Transform transform, std::size_t size) {
  std::vector<char> text = textOf(size);
  std::uint8_t digest[scriptsock::SHA256_DIGEST_SIZE];
  for (auto _ : state) {
    scriptsock::Sha256Context context;
    scriptsock::sha256Init(context, transform);
    scriptsock::sha256Update(context, reinterpret_cast<const std::uint8_t*>(text.data()),
                             static_cast<std::uint32_t>(size));
    scriptsock::sha256Final(context, digest);
    benchmark::DoNotOptimize(digest);
  }
  countBytes(state, size);
}

// The transform the export would choose if the CPU lacked the SHA extensions.
scriptsock::Sha256Transform chosenWithoutShaExtensions() {
  for (auto transform :
       {scriptsock::Sha256Transform::twoBlockSchedule, scriptsock::Sha256Transform::vectorSchedule})
    if (scriptsock::sha256TransformAvailable(transform)) return transform;
  return scriptsock::Sha256Transform::portable;
}

// The export's steps (length, digest, hex digits) as it runs them on a CPU
// without the SHA extensions.
void exportWithoutShaExtensions(benchmark::State& state, std::size_t size) {
  std::vector<char> text = textOf(size);
  std::uint8_t digest[scriptsock::SHA256_DIGEST_SIZE];
  char hex[2 * scriptsock::SHA256_DIGEST_SIZE + 1];
  for (auto _ : state) {
    scriptsock::Sha256Context context;
    scriptsock::sha256Init(context, chosenWithoutShaExtensions());
    scriptsock::sha256Update(context, reinterpret_cast<const std::uint8_t*>(text.data()),
                             static_cast<std::uint32_t>(std::strlen(text.data())));
    scriptsock::sha256Final(context, digest);
    for (int i = 0; i < scriptsock::SHA256_DIGEST_SIZE; ++i) {
      hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
      hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    hex[2 * scriptsock::SHA256_DIGEST_SIZE] = '\0';
    benchmark::DoNotOptimize(hex);
  }
  countBytes(state, size);
}

std::string hexOf(const unsigned char* bytes, std::size_t size) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// A speed is worth comparing only if both sides give the same digest.
bool exportAgreesWithOpenSsl(testhost::LibraryHost& host) {
  for (const Size& size : SIZES) {
    std::vector<char> text = textOf(size.bytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    if (!EVP_Digest(text.data(), size.bytes, digest, &digestSize, EVP_sha256(), nullptr)) return false;
    if (host.x.sha256(text.data()) != hexOf(digest, digestSize)) {
      std::fprintf(stderr, "the export's digest of %s differs from OpenSSL's\n", size.label);
      return false;
    }
  }
  return true;
}

// ---- bufferSha256 ----

void repeated(benchmark::internal::Benchmark* benchmark);

using BufferOf1 = char*(HOST_CALL*)(double);
using LoadFile = double(HOST_CALL*)(double, char*);
constexpr std::size_t BUFFER_BYTES = 64u << 20;

std::vector<char> randomBytes(std::size_t size) {
  std::vector<char> bytes(size);
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  for (std::size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, size - i < 8 ? size - i : 8);
  }
  return bytes;
}

// The library's buffer, filled from a file in a folder of our own that is
// gone again before this returns; -1 when it cannot be made.
double bufferHolding(testhost::LibraryHost& host, const std::vector<char>& bytes) {
  auto load = reinterpret_cast<LoadFile>(host.find("bufferLoad"));
  if (load == nullptr) return -1;
  char folder[] = "/tmp/scriptsock-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return -1;
  std::string path = std::string(folder) + "/bytes";
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  double buffer = host.x.bufferCreate();
  bool loaded = load(buffer, const_cast<char*>(path.c_str())) == static_cast<double>(bytes.size());
  std::remove(path.c_str());
  rmdir(folder);
  return loaded ? buffer : -1;
}

void bufferThroughExport(benchmark::State& state, BufferOf1 digest, double buffer) {
  for (auto _ : state) benchmark::DoNotOptimize(digest(buffer));
  countBytes(state, BUFFER_BYTES);
}

void bufferThroughOpenSsl(benchmark::State& state, const std::vector<char>* bytes) {
  openSslDigests(state, bytes->data(), bytes->size());
}

// Registered only when the buffer is there and its digest is OpenSSL's.
bool registerBufferDigest(testhost::LibraryHost& host, const std::vector<char>& bytes) {
  auto digest = reinterpret_cast<BufferOf1>(host.find("bufferSha256"));
  double buffer = bufferHolding(host, bytes);
  if (digest == nullptr || buffer < 0) {
    std::fprintf(stderr, "no buffer of %zu bytes: buffer-sha256 left out\n", bytes.size());
    return false;
  }
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedSize = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), expected, &expectedSize, EVP_sha256(), nullptr) ||
      digest(buffer) != hexOf(expected, expectedSize)) {
    std::fprintf(stderr, "bufferSha256 differs from OpenSSL's digest\n");
    return false;
  }
  repeated(benchmark::RegisterBenchmark("buffer/export", bufferThroughExport, digest, buffer));
  repeated(benchmark::RegisterBenchmark("buffer/openssl", bufferThroughOpenSsl, &bytes));
  return true;
}

std::string keyOf(const char* side, const Size& size) { return std::string(side) + "/" + size.name; }

// Keeps the median throughput of each benchmark, and shows the table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : ConsoleReporter(OO_Tabular) {}

  std::map<std::string, double> bytesPerSecond;  // by benchmark name

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto counter = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred &&
          counter != run.counters.end())
        bytesPerSecond[run.run_name.function_name] = counter->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double megabytesPerSecond(const std::string& key) const {
    auto found = bytesPerSecond.find(key);
    return found == bytesPerSecond.end() ? 0 : found->second / 1e6;
  }
};

// Medians of several short runs, since the machine may be shared.
void repeated(benchmark::internal::Benchmark* benchmark) {
  benchmark->Repetitions(7)->ReportAggregatesOnly(true)->MinTime(0.1);
}

void registerAll(testhost::LibraryHost& host) {
  for (const Size& size : SIZES) {
    std::size_t bytes = size.bytes;
    repeated(benchmark::RegisterBenchmark(keyOf("export", size).c_str(), throughExport, &host, bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("openssl", size).c_str(), throughOpenSsl, bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("chosen", size).c_str(), transformAlone,
                                          scriptsock::sha256ChosenTransform(), bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("portable", size).c_str(), transformAlone,
                                          scriptsock::Sha256Transform::portable, bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("vector", size).c_str(), transformAlone,
                                          scriptsock::Sha256Transform::vectorSchedule, bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("twoblock", size).c_str(), transformAlone,
                                          scriptsock::Sha256Transform::twoBlockSchedule, bytes));
    repeated(benchmark::RegisterBenchmark(keyOf("nosha", size).c_str(), exportWithoutShaExtensions, bytes));
  }
}

// Goals: with the SHA extensions, 0.8 of OpenSSL up to 1 KiB and 0.9 at
// 1 MiB; without them, 0.8 throughout.
double goalFor(const Size& size, bool shaExtensions) {
  return shaExtensions && size.bytes >= (1u << 20) ? 0.9 : 0.8;
}

void printRatio(const std::string& name, double library, double openssl, double goal) {
  if (library == 0 || openssl == 0) return;  // left out by a filter
  bench::printRatio(name, bench::Ratio{name, library / openssl, goal});
}

const char* nameOf(scriptsock::Sha256Transform transform) {
  switch (transform) {
    case scriptsock::Sha256Transform::shaExtensions:
      return "SHA extensions";
    case scriptsock::Sha256Transform::twoBlockSchedule:
      return "two-block schedule";
    case scriptsock::Sha256Transform::vectorSchedule:
      return "vector schedule";
    case scriptsock::Sha256Transform::portable:
      break;
  }
  return "portable";
}

void printRatiosAndRows(const MedianReporter& reporter) {
  bool shaExtensions = scriptsock::sha256ChosenTransform() == scriptsock::Sha256Transform::shaExtensions;
  const char* chosen = nameOf(scriptsock::sha256ChosenTransform());
  // Only an OpenSSL told to leave its SHA extensions aside is a fair match
  // for the export as if they were absent; such a run reports that alone.
  bool opensslMasked = std::getenv("OPENSSL_ia32cap") != nullptr;
  const char* name = opensslMasked ? "sha256-without-sha-extensions" : "sha256";
  for (const Size& size : SIZES) {
    double openssl = reporter.megabytesPerSecond(keyOf("openssl", size));
    if (opensslMasked)
      printRatio(std::string(name) + "-" + size.name + "/native",
                 reporter.megabytesPerSecond(keyOf("nosha", size)), openssl, goalFor(size, false));
    else
      printRatio(std::string(name) + "-" + size.name + "/native",
                 reporter.megabytesPerSecond(keyOf("export", size)), openssl, goalFor(size, shaExtensions));
  }
  // The export takes the transform the CPU has: a fair match for OpenSSL unmasked alone.
  double bufferExport = reporter.megabytesPerSecond("buffer/export");
  double bufferOpenssl = reporter.megabytesPerSecond("buffer/openssl");
  if (!opensslMasked && bufferOpenssl > 0) {
    printRatio("buffer-sha256/native", bufferExport, bufferOpenssl, shaExtensions ? 0.9 : 0.8);
    std::printf(
        "row buffer-sha256/native | bufferSha256 of 64 MiB of random bytes, MB/s (%s) | %.0f | %.0f\n",
        chosen, bufferExport, bufferOpenssl);
  }
  if (!opensslMasked)
    std::printf("row %s/native | transform chosen at run time | %s | OpenSSL's own\n", name, chosen);
  for (const Size& size : SIZES) {
    double openssl = reporter.megabytesPerSecond(keyOf("openssl", size));
    if (openssl == 0) continue;
    auto row = [&](const std::string& what, const char* key) {
      std::printf("row %s/native | %s, MB/s: %s | %.0f | %.0f\n", name, size.label, what.c_str(),
                  reporter.megabytesPerSecond(keyOf(key, size)), openssl);
    };
    if (!opensslMasked) {
      row(std::string("export (") + chosen + ")", "export");
      row(std::string(chosen) + " transform alone", "chosen");
    }
    row("portable transform alone", "portable");
    row("vector schedule transform alone", "vector");
    row("two-block schedule transform alone", "twoblock");
    row(std::string("export's steps without SHA extensions (") + nameOf(chosenWithoutShaExtensions()) + ")",
        "nosha");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  testhost::LibraryHost host;
  if (!host.loaded() || host.x.sha256 == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", testhost::defaultLibraryPath().c_str());
    return 1;
  }
  if (!exportAgreesWithOpenSsl(host)) return 1;
  // Repetitions of the sides interleave, so that a busy spell on a shared
  // machine falls on both; a flag given on the command line still wins.
  std::vector<char*> arguments(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  arguments.insert(arguments.begin() + 1, interleave);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;
  registerAll(host);
  // The masked run compares the transforms without SHA extensions, which the export cannot be told to take.
  const std::vector<char> bufferBytes =
      std::getenv("OPENSSL_ia32cap") ? std::vector<char>() : randomBytes(BUFFER_BYTES);
  if (!bufferBytes.empty()) registerBufferDigest(host, bufferBytes);
  MedianReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatiosAndRows(reporter);
  return 0;
}
