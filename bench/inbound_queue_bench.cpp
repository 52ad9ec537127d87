// The inbound queue taking small reads from the front of a large backlog,
// beside the naive way (moving every remaining byte on each read).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "net/inbound_queue.h"

namespace {

constexpr std::size_t BACKLOG = 1 << 20;
constexpr std::size_t READ = 4;  // a VT_INT at a time

void queueDrain(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(1024, 'x');
  std::uint8_t value[READ] = {};
  for (auto _ : state) {
    scriptsock::InboundQueue queue;
    for (std::size_t i = 0; i < BACKLOG / chunk.size(); ++i) queue.append(chunk.data(), chunk.size());
    while (queue.size() >= READ) queue.take(value, READ);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BACKLOG));
}

void naiveDrain(benchmark::State& state) {
  std::vector<std::uint8_t> chunk(1024, 'x');
  std::uint8_t value[READ] = {};
  for (auto _ : state) {
    std::vector<std::uint8_t> queue;
    for (std::size_t i = 0; i < BACKLOG / chunk.size(); ++i)
      queue.insert(queue.end(), chunk.begin(), chunk.end());
    while (queue.size() >= READ) {
      std::memcpy(value, queue.data(), READ);
      queue.erase(queue.begin(), queue.begin() + READ);
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BACKLOG));
}

}  // namespace

BENCHMARK(queueDrain)->Unit(benchmark::kMillisecond);
BENCHMARK(naiveDrain)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
