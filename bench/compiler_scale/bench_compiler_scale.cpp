// The compiler core at full model scale: so400m-shaped encoder layers (729 tokens, hidden 1152,
// 16 heads of 72, MLP 4352, row block 13) appended to the patch-embedding plan of the whole card
// by the compiler's own appenders, as the SigLIP graph construction chains them, each layer's
// profiling data discarded as the program does; then both lowering passes on the result.
//
//   bench_compiler_scale [layers]    (default 27)
//
// Per layer: its append time, the time of each kind of appender, the schedule's size and the
// resident memory; then where the schedule's bytes go, and the lowering's time and peak memory:
// the plain tile lowering, which lowers the exchanges itself, then both passes as a caller holding
// the exchange lowering runs them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "encoder_chain.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace nuv_compiler;
using nuv_bench::Clock;
using nuv_bench::seconds_since;
using nuv_platform::peak_resident_mib;
using nuv_platform::process_cpu_seconds;
using nuv_platform::resident_mib;

[[noreturn]] void fail(const char* what, const CompileError& error) {
  std::fprintf(stderr, "%s failed: %s\n", what, error.message().c_str());
  std::exit(1);
}

// Times every call by its kind of appender.
struct TimedStage {
  std::map<std::string, double>* seconds;
  template <class Call>
  auto operator()(const char* kind, Call&& call) const {
    const auto start = Clock::now();
    auto result = call();
    (*seconds)[kind] += seconds_since(start);
    return result;
  }
};

struct Counts {
  std::size_t commands = 0;
  std::size_t transfers = 0;
};

Counts count(const Schedule& schedule) {
  Counts counts;
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) counts.transfers += exchange->transfers.size();
    if (const auto* compute = phase.as_compute()) counts.commands += compute->commands.size();
  }
  return counts;
}

// A heap block of n bytes as the allocator hands it out: a header and 16-byte granules.
std::size_t block(std::size_t n) {
  return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}
template <class T>
std::size_t heap_of(const std::vector<T>& list) {
  return block(list.capacity() * sizeof(T));
}
// Held once for the whole process.
std::size_t heap_of(const InternedText&) {
  return 0;
}
template <class T, std::size_t N>
std::size_t heap_of(const InlineVector<T, N>& list) {
  return list.size() > N ? block(std::bit_ceil(list.size()) * sizeof(T)) : 0;
}
// A map's block, carved from a shared chunk in 16-byte steps: its count and one 8-byte slot per
// entry (an interned key and where its value ends), then the value characters.
std::size_t heap_of(const Metadata& metadata) {
  if (metadata.empty()) return 0;
  std::size_t bytes = 8 * (metadata.size() + 1);
  for (const auto& [key, value] : metadata) bytes += value.size();
  return (bytes + 15) / 16 * 16;
}

// Where the schedule's bytes go, as the allocator sees them.
void print_bytes(const Schedule& schedule) {
  std::map<std::string, std::size_t> bytes;
  // The list grows well ahead of its length; only what is written is resident.
  bytes["allocations"] = block(schedule.allocations.size() * sizeof(Allocation));
  bytes["phases"] = heap_of(schedule.phases);
  bytes["peak SRAM map"] = schedule.peak_sram.size() * block(32 + 8);
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) {
      bytes["transfers"] += heap_of(exchange->transfers);
      continue;
    }
    const ComputePhase& compute = *phase.as_compute();
    bytes["command records"] += heap_of(compute.commands);
    for (const KernelCommand& c : compute.commands) {
      bytes["command inputs and arguments"] += heap_of(c.inputs) + heap_of(c.arguments);
      bytes["command operation names"] += heap_of(c.specialization.operation);
      bytes["command shapes and roles"] +=
          heap_of(c.specialization.shape) + heap_of(c.specialization.role);
      bytes["command metadata"] += heap_of(c.metadata);
    }
  }
  std::size_t total = 0;
  for (const auto& [what, size] : bytes) total += size;
  std::printf("schedule bytes: %.1f MiB in all\n", static_cast<double>(total) / (1 << 20));
  for (const auto& [what, size] : bytes) {
    std::printf("  %s: %.1f MiB\n", what.c_str(), static_cast<double>(size) / (1 << 20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long layers =
      nuv_bench::count_argument(argc, argv, 27, 1, "bench_compiler_scale [layers >= 1]");
  nuv_platform::log::CaptureSink quiet("off");
  const testing::EncoderShape& shape = testing::kSo400mShape;
  const auto memory = testing::encoder_memory_policy();
  if (!memory) fail("memory policy", memory.error());

  std::map<std::string, double> seconds;
  const TimedStage stage{&seconds};
  auto start = Clock::now();
  auto chain = testing::start_encoder_chain(shape, stage);
  if (!chain) fail("patch embedding", chain.error());
  std::printf("patch embedding and row shards: %.3f s, %zu phases, %zu allocations, RSS %.1f MiB\n",
              seconds_since(start), chain->schedule.phases.size(),
              chain->schedule.allocations.size(), resident_mib());

  double total = 0;
  double total_cpu = 0;
  for (long layer = 0; layer < layers; ++layer) {
    seconds.clear();
    start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    if (auto appended = testing::append_encoder_layer(*chain, shape, *memory, true, stage);
        !appended) {
      fail(("layer " + std::to_string(layer)).c_str(), appended.error());
    }
    const double elapsed = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    total += elapsed;
    total_cpu += cpu;
    const Counts counts = count(chain->schedule);
    std::printf("layer %ld: %.3f s (CPU %.3f s),", layer + 1, elapsed, cpu);
    for (const auto& [kind, time] : seconds) std::printf(" %s %.3f s,", kind.c_str(), time);
    std::printf(" %zu phases, %zu allocations, %zu commands, %zu transfers, RSS %.1f MiB\n",
                chain->schedule.phases.size(), chain->schedule.allocations.size(), counts.commands,
                counts.transfers, resident_mib());
    std::fflush(stdout);
  }
  std::printf("%ld layers appended: %.3f s (CPU %.3f s), RSS %.1f MiB, peak RSS %.1f MiB\n", layers,
              total, total_cpu, resident_mib(), peak_resident_mib());
  print_bytes(chain->schedule);

  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  // Times one tile lowering and prints its line; the programs are dropped at once.
  const auto time_programs = [&](const char* what, const char* failure, auto&& lower) {
    const auto began = Clock::now();
    const double cpu_began = process_cpu_seconds();
    auto programs = lower();
    if (!programs) fail(failure, programs.error());
    const double seconds = seconds_since(began);
    std::size_t steps = 0;
    for (const auto& program : *programs) steps += program.steps.size();
    std::printf(
        "%s: %.3f s (CPU %.3f s, %zu programs, %zu steps), RSS %.1f MiB, peak RSS %.1f MiB\n", what,
        seconds, process_cpu_seconds() - cpu_began, programs->size(), steps, resident_mib(),
        peak_resident_mib());
    return seconds;
  };
  // The plain function first, as packaging calls it (it lowers every exchange itself), so that
  // its peak is its own.
  time_programs("lower_tile_programs", "tile lowering",
                [&] { return lower_tile_programs(chain->schedule, topology); });

  // Both passes as a caller holding the exchange lowering runs them: the tile programs take the
  // exchanges' programs instead of lowering every exchange again.
  start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  auto exchanges = lower_exchanges(chain->schedule, topology);
  if (!exchanges) fail("exchange lowering", exchanges.error());
  const double exchange_seconds = seconds_since(start);
  std::printf(
      "lower_exchanges: %.3f s (CPU %.3f s, %zu exchange phases), RSS %.1f MiB, peak RSS %.1f "
      "MiB\n",
      exchange_seconds, process_cpu_seconds() - cpu_start, exchanges->size(), resident_mib(),
      peak_resident_mib());
  const double program_seconds = time_programs(
      "lower_tile_programs from those exchanges", "tile lowering from the exchanges",
      [&] { return lower_tile_programs(chain->schedule, topology, std::move(*exchanges)); });
  std::printf("both passes: %.3f s\n", exchange_seconds + program_seconds);

  return 0;
}
