// Attention planning speed and memory at the encoder's shape: 16 heads of 72 over 729 rows on
// all 1472 tiles. Measures the stand-alone plan (automatic 8-row query bands, and 13-row bands as
// the composition uses), appending the attention to a schedule that holds the query, key and
// value as 13/12-row shards of width 1152, and gathering its outputs back into row shards.
//
//   bench_attention [repetitions]    (default 3; the best time of each step is printed)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace nuv_compiler;
using attention::FlashAttentionConfig;
using attention::FlashAttentionPlan;
using nuv_bench::Clock;
using nuv_bench::seconds_since;
using rowwise::RowShardPlacement;

// These bounds serve the parent's row shards, the attention plans and the gather alike, so all of
// them place data in one address range.
constexpr std::uint32_t kBase = nuv_exchange::kOrdinaryHighBase;
constexpr std::uint32_t kLimit = nuv_exchange::kOrdinaryHighLimit;

// Unwraps a planning result, or prints the failed step with its error and ends the process with
// status 1, so callers never handle an error themselves. The result is taken by value, which lets
// the value be moved out instead of copied.
template <class T>
T must(std::expected<T, CompileError> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
  return std::move(*result);
}

// For results without a value. Both overloads match such a call and the non-template one wins,
// which matters because the template's body cannot dereference a void result.
void must(std::expected<void, CompileError> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s failed: %s\n", what, result.error().message().c_str());
    std::exit(1);
  }
}

// Only the band sizes vary between the measured cases: 0, 0 leaves the choice to the planner and
// 13, 13 fixes both. The width has to match the shards' 1152 columns, which gives 1152 / 16 = 72
// per head.
FlashAttentionConfig encoder_config(std::uint16_t query_block_rows, std::uint16_t key_block_rows) {
  return FlashAttentionConfig{.batch_size = 1,
                              .query_sequence_length = 729,
                              .sequence_length = 729,
                              .hidden_size = 1152,
                              .attention_heads = 16,
                              .query_block_rows = query_block_rows,
                              .key_block_rows = key_block_rows,
                              .tile_count = 1472,
                              .data_base = kBase,
                              .data_limit = kLimit};
}

// The patch-embedding multiply, its output turned into row shards three times.
struct Parent {
  // The placements below describe tensors of this schedule, so copy or replace all four members
  // together.
  Schedule schedule;
  std::vector<RowShardPlacement> query, key, value;
};

Parent encoder_parent() {
  const BlockedGemmConfig gemm = nuv_bench::patch_embedding_config();
  BlockedGemmPlan plan = must(plan_blocked_gemm(gemm), "GEMM planning");
  Parent parent;
  const rowwise::RowShardTransitionConfig wide{
      .columns = 1152, .data_base = kBase, .data_limit = kLimit};
  // Each pass appends to the same schedule from the same multiply output, giving three separate
  // sets of shards.
  for (auto* shards : {&parent.query, &parent.key, &parent.value}) {
    *shards =
        must(rowwise::append_c16_to_a16_row_shards(plan.schedule, plan.output, wide), "row shards");
  }
  // Moved only after the loop, because every append above still writes to the plan's schedule.
  parent.schedule = std::move(plan.schedule);
  return parent;
}

struct Shape {
  std::size_t phases = 0, transfers = 0, commands = 0, allocations = 0;
};

Shape shape_of(const Schedule& schedule) {
  // Positional, in the order of the fields; transfers and commands start at zero and are summed
  // over the phases below.
  Shape shape{schedule.phases.size(), 0, 0, schedule.allocations.size()};
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.as_exchange()) shape.transfers += exchange->transfers.size();
    if (const auto* compute = phase.as_compute()) shape.commands += compute->commands.size();
  }
  return shape;
}

// Takes seconds and prints milliseconds: 0.0125 becomes 12.50 ms.
void report(const char* step, double best, const Shape& shape) {
  std::printf("%-40s %9.2f ms  phases %5zu  transfers %7zu  commands %7zu  allocations %7zu\n",
              step, best * 1e3, shape.phases, shape.transfers, shape.commands, shape.allocations);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-4" all mean one repetition.
  // The loop therefore runs at least once and fills every time and shape.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const Parent parent = encoder_parent();
  std::printf("parent: %zu phases, %zu allocations; %d repetitions, best time shown\n",
              parent.schedule.phases.size(), parent.schedule.allocations.size(), repetitions);

  // Starting values far above any real time, so the first repetition replaces them.
  double plan_auto = 1e9, plan_13 = 1e9, append = 1e9, gather = 1e9;
  Shape auto_shape, shape_13, appended_shape, gathered_shape;
  double composed_peak = 0;  // MiB
  for (int r = 0; r < repetitions; ++r) {
    {
      // The composition first, so that the peak after it is that of one composed layer.
      Parent copy = parent;
      // Started after the parent is copied, so the copy is not part of the append time. Each
      // repetition needs a fresh copy because the append and the gather both change the schedule.
      auto start = Clock::now();
      const FlashAttentionPlan plan =
          must(attention::append_flash_attention_from_a16_qkv(copy.schedule, copy.query, copy.key,
                                                              copy.value, encoder_config(0, 0)),
               "composition");
      append = std::min(append, seconds_since(start));
      // Counted after the time is taken. The figures include the parent's own phases and
      // allocations.
      appended_shape = shape_of(copy.schedule);

      // Must follow the append, which reads these shards, and falls between the two timed steps,
      // so neither time includes it.
      must(rowwise::end_tensor_lifetimes(copy.schedule,
                                         rowwise::tensors_of(copy.query, copy.key, copy.value)),
           "ending the shards");
      start = Clock::now();
      must(attention::append_flash_attention_to_a16_row_shards(copy.schedule, plan, kBase, kLimit),
           "gather");
      gather = std::min(gather, seconds_since(start));
      gathered_shape = shape_of(copy.schedule);
      // The process peak never falls, so it is read in the first repetition, before any
      // stand-alone plan can raise it. It still includes the parent and its copy.
      if (r == 0) composed_peak = nuv_platform::peak_resident_mib();
    }
    {
      const auto start = Clock::now();
      const FlashAttentionPlan plan =
          must(attention::plan_flash_attention(encoder_config(0, 0)), "plan");
      plan_auto = std::min(plan_auto, seconds_since(start));
      // This schedule belongs to the plan alone, so unlike the appended figures it holds nothing
      // of the parent.
      auto_shape = shape_of(plan.schedule);
    }
    {
      const auto start = Clock::now();
      const FlashAttentionPlan plan =
          must(attention::plan_flash_attention(encoder_config(13, 13)), "plan");
      plan_13 = std::min(plan_13, seconds_since(start));
      shape_13 = shape_of(plan.schedule);
    }
  }
  report("plan (automatic 8-row bands)", plan_auto, auto_shape);
  report("plan (13-row bands, 13-row key blocks)", plan_13, shape_13);
  report("append from A16 q/k/v (whole schedule)", append, appended_shape);
  report("gather into row shards (whole schedule)", gather, gathered_shape);
  std::printf("peak RSS after the first composition and gather %.1f MiB, overall %.1f MiB\n",
              composed_peak, nuv_platform::peak_resident_mib());
  return 0;
}
