// Finding a token's delimiter in the inbound queue: the standard library's
// find, started over on every call, beside the resumable search, on typical
// lines and on the inputs where starting over or matching naively costs most.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "net/delimiter_search.h"
#include "net/inbound_queue.h"

namespace {

using scriptsock::DelimiterSearch;
using scriptsock::InboundQueue;

// What a C++ program would write without the search: the standard library's
// find over the queued bytes, from the front every time.
std::size_t plainFind(const InboundQueue& queue, const std::uint8_t* pattern, std::size_t length) {
  std::string_view queued(reinterpret_cast<const char*>(queue.front()), queue.size());
  return queued.find(std::string_view(reinterpret_cast<const char*>(pattern), length));
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// About 1 MiB of lines of 10 to 90 bytes, each ending in the delimiter.
std::string lines(const std::string& delimiter) {
  std::string text;
  for (unsigned i = 0; text.size() < (1u << 20); ++i) {
    text.append(10 + (i * 37) % 81, static_cast<char>('a' + i % 26));
    text += delimiter;
  }
  return text;
}

const std::string LINE_FEED = "\n";
const std::string CRLF = "\r\n";

// Reads every line from a queue holding them all, as token reads do.
void plainLines(benchmark::State& state, const std::string& delimiter) {
  const std::string text = lines(delimiter);
  const char* delimiterText = delimiter.c_str();
  InboundQueue queue;
  std::size_t tokens = 0;
  for (auto _ : state) {
    queue.append(bytes(text), text.size());
    for (;;) {
      // A token read measures its C-string delimiter on every call.
      std::size_t length = std::strlen(delimiterText);
      std::size_t found = plainFind(queue, reinterpret_cast<const std::uint8_t*>(delimiterText), length);
      if (found == std::string_view::npos) break;
      queue.discard(found + delimiter.size());
      ++tokens;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void searchLines(benchmark::State& state, const std::string& delimiter) {
  const std::string text = lines(delimiter);
  const char* delimiterText = delimiter.c_str();
  InboundQueue queue;
  DelimiterSearch search;
  std::size_t tokens = 0;
  for (auto _ : state) {
    queue.append(bytes(text), text.size());
    for (;;) {
      // The check a token read makes before it trusts the remembered progress.
      if (!search.isForText(delimiterText))
        search.start(reinterpret_cast<const std::uint8_t*>(delimiterText), std::strlen(delimiterText));
      std::size_t found = search.find(queue.front(), queue.size());
      if (found == DelimiterSearch::NOT_FOUND) break;
      queue.discard(found + delimiter.size());
      search.consumed(found + delimiter.size());
      ++tokens;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(tokens));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A non-waiting token read polled after every 1 KiB arrival while a 1 MiB
// token without its delimiter builds up.
constexpr std::size_t POLLED = 1 << 20, ARRIVAL = 1024;

void plainPolled(benchmark::State& state) {
  const std::string piece(ARRIVAL, 'x');
  InboundQueue queue;
  for (auto _ : state) {
    queue.clear();
    for (std::size_t i = 0; i < POLLED / ARRIVAL; ++i) {
      queue.append(bytes(piece), piece.size());
      benchmark::DoNotOptimize(plainFind(queue, bytes(CRLF), CRLF.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * POLLED));
}

void searchPolled(benchmark::State& state) {
  const std::string piece(ARRIVAL, 'x');
  InboundQueue queue;
  DelimiterSearch search;
  search.start(bytes(CRLF), CRLF.size());
  for (auto _ : state) {
    queue.clear();
    search.forget();
    for (std::size_t i = 0; i < POLLED / ARRIVAL; ++i) {
      queue.append(bytes(piece), piece.size());
      benchmark::DoNotOptimize(search.find(queue.front(), queue.size()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * POLLED));
}

// A 4 KiB delimiter "aaa...ab" over 256 KiB of "a": every position a near
// match. Quadratic for a plain find (about a billion byte compares).
constexpr std::size_t NEAR_PATTERN = 4 * 1024, NEAR_RUN = 256 * 1024;

void plainNearMatches(benchmark::State& state) {
  const std::string pattern = std::string(NEAR_PATTERN - 1, 'a') + "b";
  const std::string run(NEAR_RUN, 'a');
  InboundQueue queue;
  queue.append(bytes(run), run.size());
  for (auto _ : state) benchmark::DoNotOptimize(plainFind(queue, bytes(pattern), pattern.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NEAR_RUN));
}

void searchNearMatches(benchmark::State& state) {
  const std::string pattern = std::string(NEAR_PATTERN - 1, 'a') + "b";
  const std::string run(NEAR_RUN, 'a');
  DelimiterSearch search;
  for (auto _ : state) {
    search.start(bytes(pattern), pattern.size());
    benchmark::DoNotOptimize(search.find(bytes(run), run.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * NEAR_RUN));
}

}  // namespace

BENCHMARK_CAPTURE(plainLines, lineFeed, LINE_FEED)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchLines, lineFeed, LINE_FEED)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(plainLines, crlf, CRLF)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(searchLines, crlf, CRLF)->Unit(benchmark::kMicrosecond);
BENCHMARK(plainPolled)->Unit(benchmark::kMillisecond);
BENCHMARK(searchPolled)->Unit(benchmark::kMillisecond);
BENCHMARK(plainNearMatches)->Unit(benchmark::kMillisecond);
BENCHMARK(searchNearMatches)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
