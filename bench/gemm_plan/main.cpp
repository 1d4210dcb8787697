// Plans the patch-embedding multiply of the SigLIP encoder on the whole card and reports how
// long planning takes and how much memory the process peaked at.
//
// 729 rows x 640 inner x 1152 columns, 64 x 64 blocks, row block 13, 1472 tiles, data window
// [0x88000, 0xE8000), FP16 (and FP8 weights for comparison).

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using nuv_bench::Clock;
using nuv_bench::seconds_since;

int bench(const char* name, nuv_compiler::GemmDataType type, int repetitions) {
  const nuv_compiler::BlockedGemmConfig config = nuv_bench::patch_embedding_config(type);
  std::vector<double> times;
  std::size_t phases = 0, allocations = 0, commands = 0, transfers = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    auto plan = nuv_compiler::plan_blocked_gemm(config);
    const double milliseconds = 1000 * seconds_since(start);
    if (!plan) {
      fmt::print(stderr, "{}: {}\n", name, plan.error().message());
      return 1;
    }
    times.push_back(milliseconds);
    phases = plan->schedule.phases.size();
    allocations = plan->schedule.allocations.size();
    commands = transfers = 0;
    for (const auto& phase : plan->schedule.phases) {
      if (const auto* compute = phase.as_compute()) commands += compute->commands.size();
      if (const auto* exchange = phase.as_exchange()) transfers += exchange->transfers.size();
    }
  }
  const double first = times.front();
  std::ranges::sort(times);
  fmt::print(
      "{}: {} phases, {} allocations, {} commands, {} transfers; plan wall time min {:.3f} ms, "
      "median {:.3f} ms, first {:.3f} ms over {} runs; peak RSS {:.0f} KiB\n",
      name, phases, allocations, commands, transfers, times.front(), times[times.size() / 2], first,
      repetitions, 1024 * nuv_platform::peak_resident_mib());
  return 0;
}

// Runs one benchmark in a child process, so that each data type starts from a fresh heap and
// reports its own peak memory: repeated plans in one process time the allocator's reuse of the
// previous plan's freed nodes as much as the planner.
int in_child(const char* name, nuv_compiler::GemmDataType type, int repetitions) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child < 0) {
    fmt::print(stderr, "{}: fork failed\n", name);
    return 1;
  }
  if (child == 0) {
    const int status = bench(name, type, repetitions);
    std::fflush(stdout);
    _exit(status);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

}  // namespace

int main() {
  const auto start = Clock::now();
  const auto row_block = nuv_compiler::choose_gemm_row_block_for(729, 64, 1152, 64, 1472,
                                                                 nuv_compiler::GemmDataType::f16());
  fmt::print("row-block choice: {} in {:.3f} ms\n", row_block.value_or(0),
             1000 * seconds_since(start));
  if (in_child("patch embedding F16", nuv_compiler::GemmDataType::f16(), 20) != 0) return 1;
  if (in_child("patch embedding FP8 weights", nuv_compiler::GemmDataType::f16_f8_weights(-3), 20) !=
      0) {
    return 1;
  }
  fmt::print("total wall time {:.1f} ms\n", 1000 * seconds_since(start));
  return 0;
}
