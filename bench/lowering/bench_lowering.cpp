// Lowering speed and memory: the patch-embedding multiply (729 x 640 x 1152, row block 13, on
// all 1472 tiles), then a stack of copies of it, appended one after another, as a stand-in for
// the encoder's thousands of exchange phases.
//
//   bench_lowering [copies]    (default 27)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace nuv_compiler;
using nuv_bench::Clock;
using nuv_bench::seconds_since;

// Plans from scratch on each call, so every stacked copy gets a plan of its own to renumber. A
// planning failure ends the process with status 1, which is why callers use the result without a
// check.
BlockedGemmPlan patch_embedding_plan() {
  auto plan = plan_blocked_gemm(nuv_bench::patch_embedding_config());
  if (!plan) {
    std::fprintf(stderr, "planning failed: %s\n", plan.error().message().c_str());
    std::exit(1);
  }
  return std::move(*plan);
}

struct Shape {
  std::size_t phases = 0;
  std::size_t transfers = 0;
  std::size_t commands = 0;
  std::size_t allocations = 0;
};

// Walks the phases once. A phase that is neither an exchange nor a compute phase adds to the phase
// count alone.
Shape shape_of(const Schedule& schedule) {
  // The values are matched to fields by position, so this line must change along with the field
  // order of `Shape`.
  Shape shape{schedule.phases.size(), 0, 0, schedule.allocations.size()};
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) shape.transfers += exchange->transfers.size();
    if (const auto* compute = phase.as_compute()) shape.commands += compute->commands.size();
  }
  return shape;
}

// Lowers `schedule` both ways and prints one line per measurement.
void measure(const char* name, const Schedule& schedule, const nuv_exchange::Topology& topology) {
  const Shape shape = shape_of(schedule);
  std::printf("%s: %zu phases, %zu transfers, %zu commands, %zu allocations (RSS %.1f MiB)\n", name,
              shape.phases, shape.transfers, shape.commands, shape.allocations,
              nuv_platform::resident_mib());

  // Wall and CPU clocks are both read right before the call and again right after it, ahead of the
  // error check and the tallies below, so neither is charged to the lowering.
  auto start = Clock::now();
  double cpu_start = nuv_platform::process_cpu_seconds();
  auto exchanges = lower_exchanges(schedule, topology);
  const double exchange_seconds = seconds_since(start);
  const double exchange_cpu = nuv_platform::process_cpu_seconds() - cpu_start;
  if (!exchanges) {
    std::fprintf(stderr, "exchange lowering failed: %s\n", exchanges.error().message().c_str());
    std::exit(1);
  }
  std::size_t groups = 0;
  std::uint64_t cycles = 0;
  std::size_t programs_words = 0;
  for (const auto& phase : *exchanges) {
    cycles += phase.cost.estimated_cycles;
    for (const auto& epoch : phase.epochs) {
      groups += epoch.groups.size();
      for (const auto& [tile, words] : epoch.tile_rows) programs_words += words.size();
    }
  }
  std::printf(
      "  lower_exchanges: %.3f s, CPU %.3f s (%zu exchange phases, %zu groups, %llu cycles, %zu "
      "program words)\n",
      exchange_seconds, exchange_cpu, exchanges->size(), groups,
      static_cast<unsigned long long>(cycles), programs_words);
  std::printf("  RSS with the lowered exchanges: %.1f MiB\n", nuv_platform::resident_mib());
  // `clear` destroys the lowered phases but keeps the vector's own buffer, so `shrink_to_fit` asks
  // for that back too. Dropping them here keeps them from being live beside the tile programs,
  // which would inflate the next RSS reading.
  exchanges->clear();
  exchanges->shrink_to_fit();

  start = Clock::now();
  cpu_start = nuv_platform::process_cpu_seconds();
  auto programs = lower_tile_programs(schedule, topology);
  const double program_seconds = seconds_since(start);
  const double program_cpu = nuv_platform::process_cpu_seconds() - cpu_start;
  if (!programs) {
    std::fprintf(stderr, "tile lowering failed: %s\n", programs.error().message().c_str());
    std::exit(1);
  }
  std::size_t steps = 0;
  for (const auto& program : *programs) steps += program.steps.size();
  std::printf("  lower_tile_programs: %.3f s, CPU %.3f s (%zu programs, %zu steps)\n",
              program_seconds, program_cpu, programs->size(), steps);
  // The peak belongs to the whole process up to this point: it also covers the exchange lowering
  // above and any earlier `measure` call, so a later, smaller run can't lower it.
  std::printf("  RSS with the programs: %.1f MiB; peak RSS so far: %.1f MiB\n",
              nuv_platform::resident_mib(), nuv_platform::peak_resident_mib());
}

}  // namespace

int main(int argc, char** argv) {
  const long copies = nuv_bench::count_argument(argc, argv, 27, 1, "bench_lowering [copies >= 1]");
  // Silence the lowering's own INFO events; only the measurements are printed.
  nuv_platform::log::CaptureSink quiet("off");

  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  auto start = Clock::now();
  BlockedGemmPlan plan = patch_embedding_plan();
  std::printf("planning the patch embedding: %.3f s\n", seconds_since(start));
  measure("patch embedding", plan.schedule, topology);

  // Copies appended after one another, each with its own tensors.
  Schedule stacked = plan.schedule;
  // Starts at 1 because `stacked` already holds the first copy: the default of 27 appends 26 more,
  // and 1 skips the loop.
  for (long copy = 1; copy < copies; ++copy) {
    BlockedGemmPlan next = patch_embedding_plan();
    // The base is read anew each round, since every append takes up more ids. Renumbering has to
    // come before the append, or the ids of `next` would collide with those already in `stacked`;
    // the `||` chain keeps that order and stops at the first failure.
    auto base = stacked.next_tensor_id();
    if (!base || !remap_gemm_tensors(next, *base) ||
        !append_child_schedule(stacked, next.schedule)) {
      std::fprintf(stderr, "stacking failed\n");
      return 1;
    }
  }
  measure(("stack of " + std::to_string(copies)).c_str(), stacked, topology);
  // As the encoder layers are lowered: their commands' profiling data emptied first.
  discard_profile_metadata(stacked, 0, stacked.phases.size());
  // Measured last because the discard alters `stacked` itself, after which the run with profile
  // data could not be repeated.
  measure(("stack of " + std::to_string(copies) + " without profile data").c_str(), stacked,
          topology);
  return 0;
}
