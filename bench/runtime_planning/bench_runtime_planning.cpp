// The runtime's per-tile planning at full scale: the patch-embedding multiply (729 x 640 x 1152,
// row block 13, all 1472 tiles) and a stack of copies of it, each lowered without profiling data.
// For every tile: allocation ranges, exchange-plan rows with compact runs, rows with static
// templates (one region, one instance per copy), and a layout pass of the size packaging makes
// (two packings of a dozen host objects, one record placement per instance, the image and
// program code searches). The stack's times over the single copy's show any term that grows
// faster than the schedule.
//
//   bench_runtime_planning [copies]                 (default 27)
//   bench_runtime_planning copies keep-profile      lowering alone, profiling data kept

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace nuv_runtime;
using nuv_bench::Clock;
using nuv_bench::seconds_since;
using nuv_compiler::LoweredTileProgram;
using nuv_compiler::Schedule;

using nuv_bench::fail;
using nuv_bench::value_or_exit;

// Runs one stage `repeats` times and prints its line: mean wall and CPU seconds per run,
// resident memory after the last run, whose results the stage keeps.
template <class Stage>
double timed(const char* name, int repeats, Stage&& stage) {
  const auto start = Clock::now();
  const double cpu_start = nuv_platform::process_cpu_seconds();
  std::string detail;
  for (int run = 0; run < repeats; ++run) detail = stage();
  const double wall = seconds_since(start) / repeats;
  std::printf("  %-22s %8.4f s  CPU %8.4f s  RSS %8.1f MiB  %s\n", name, wall,
              (nuv_platform::process_cpu_seconds() - cpu_start) / repeats,
              nuv_platform::resident_mib(), detail.c_str());
  return wall;
}

nuv_compiler::BlockedGemmPlan patch_embedding_plan() {
  return value_or_exit(nuv_compiler::plan_blocked_gemm(nuv_bench::patch_embedding_config()),
                       "planning");
}

// Copies of the patch embedding one after another, each with its own tensors, and the phase
// range of each copy.
Schedule stack_of(long copies, std::vector<IndexRange>& instances) {
  Schedule stacked;
  stacked.tile_count = 1472;
  for (long copy = 0; copy < copies; ++copy) {
    nuv_compiler::BlockedGemmPlan next = patch_embedding_plan();
    const auto base = value_or_exit(stacked.next_tensor_id(), "tensor ids");
    if (!nuv_compiler::remap_gemm_tensors(next, base)) fail("renumbering failed");
    const std::size_t start = stacked.phases.size();
    if (!nuv_compiler::append_child_schedule(stacked, next.schedule)) fail("stacking failed");
    instances.push_back({start, stacked.phases.size()});
  }
  return stacked;
}

struct Times {
  double ranges = 0, rows_and_runs = 0, layout = 0;
};

// Planning stages run `repeats` times: the single copy's stages take milliseconds.
Times measure(const std::string& name, Schedule& schedule, const std::vector<IndexRange>& instances,
              int repeats) {
  nuv_compiler::discard_profile_metadata(schedule, 0, schedule.phases.size());
  std::printf("%s: %zu phases, %zu allocations; RSS with the schedule %.1f MiB\n", name.c_str(),
              schedule.phases.size(), schedule.allocations.size(), nuv_platform::resident_mib());
  Times times;
  std::vector<LoweredTileProgram> programs;
  timed("lower", 1, [&] {
    programs = value_or_exit(
        nuv_compiler::lower_tile_programs(schedule, nuv_exchange::Topology::k350()), "lowering");
    std::size_t steps = 0;
    for (const LoweredTileProgram& program : programs) steps += program.steps.size();
    return std::to_string(steps) + " steps";
  });

  std::vector<AllocationRanges> ranges;
  times.ranges = timed("allocation ranges", repeats, [&] {
    ranges = value_or_exit(allocation_ranges_by_tile(schedule), "allocation ranges");
    std::size_t kept = 0;
    for (const AllocationRanges& tile : ranges) kept += tile.sorted.size();
    return std::to_string(kept) + " ranges kept";
  });

  std::vector<TileExchangePlans> plans;
  times.rows_and_runs = timed("rows and runs", repeats, [&] {
    plans.clear();
    plans.reserve(programs.size());
    std::size_t rows = 0, runs = 0;
    for (const LoweredTileProgram& program : programs) {
      plans.push_back(value_or_exit(plan_tile_exchange_plans(program, {}, {}), "rows and runs"));
      rows += plans.back().rows.size();
      runs += plans.back().compute_runs.size();
    }
    return std::to_string(rows) + " stored rows, " + std::to_string(runs) + " runs";
  });

  if (instances.size() >= 2) {
    std::vector<TileExchangePlans> templated;
    const std::vector<StaticTemplateRegion> regions{{"layer", instances}};
    timed("rows and templates", repeats, [&] {
      templated.clear();
      templated.reserve(programs.size());
      std::size_t words = 0, steps = 0;
      for (const LoweredTileProgram& program : programs) {
        templated.push_back(
            value_or_exit(plan_tile_exchange_plans(program, regions, {}), "rows and templates"));
        for (const auto& plan : templated.back().templates) {
          steps += plan.steps.size();
          for (const auto& record : plan.records) words += record.size();
        }
      }
      return std::to_string(steps) + " template steps, " + std::to_string(words) + " record words";
    });
  }

  times.layout = timed("layout pass", repeats, [&] {
    std::uint32_t highest_code = 0;
    for (std::size_t tile = 0; tile < programs.size(); ++tile) {
      const auto logical = static_cast<std::uint16_t>(tile);
      const std::uint32_t plan_end = plans[tile].end;
      // A dozen host objects from the virtual base, as the host plans give them.
      std::vector<AddressRange> ordinary, data;
      std::uint32_t cursor = align_up(plan_end, 64);
      for (const std::uint32_t size : {12u, 48u, 64u, 96u, 128u, 200u, 2020u}) {
        ordinary.push_back({cursor, cursor + size});
        cursor = align_up(cursor + size, 8);
      }
      for (const std::uint32_t size : {40u, 80u, 100u, 160u, 8u}) {
        data.push_back({cursor, cursor + size});
        cursor = align_up(cursor + size, 8);
      }
      const auto first = value_or_exit(
          pack_data_objects_for_tile(ranges[tile], logical, plan_end, ordinary, false, {}),
          "packing ordinary objects");
      const auto second = value_or_exit(
          pack_data_objects_for_tile(ranges[tile], logical, plan_end, data, true, first.merged),
          "packing data objects");
      std::vector<AddressRange> reserved = first.merged;
      reserved.insert(reserved.end(), second.merged.begin(), second.merged.end());
      std::ranges::sort(reserved);
      for (std::size_t record = 0; record < std::max<std::size_t>(instances.size(), 1); ++record) {
        const std::uint32_t base = value_or_exit(
            data_region_base_for_tile(ranges[tile], logical, plan_end, 96, 4, reserved),
            "record placement");
        reserved.push_back({base, base + 96});
      }
      const auto code =
          value_or_exit(executable_region_bases_for_tile(ranges[tile], logical, plan_end, 0x6000,
                                                         0x3000, reserved),
                        "code placement");
      highest_code = std::max({highest_code, code.image_base, code.program_base});
    }
    char detail[64];
    std::snprintf(detail, sizeof detail, "highest code base 0x%x", highest_code);
    return std::string(detail);
  });
  std::printf("  peak RSS so far %.1f MiB\n", nuv_platform::peak_resident_mib());
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const long copies = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 27;
  const bool keep_profile = argc > 2 && std::string(argv[2]) == "keep-profile";
  if (copies < 2 || (argc > 2 && !keep_profile)) {
    std::fprintf(stderr, "usage: bench_runtime_planning [copies >= 2 [keep-profile]]\n");
    return 2;
  }
  nuv_platform::log::CaptureSink quiet("off");

  if (keep_profile) {
    // Lowering alone, in a process of its own, with the commands' profiling data kept: lowered
    // commands refer to it rather than copy it.
    std::vector<IndexRange> instances;
    const Schedule kept = stack_of(copies, instances);
    std::printf("stack of %ld with profiling data: RSS with the schedule %.1f MiB\n", copies,
                nuv_platform::resident_mib());
    timed("lower", 1, [&] {
      const auto programs = value_or_exit(
          nuv_compiler::lower_tile_programs(kept, nuv_exchange::Topology::k350()), "lowering");
      return std::to_string(programs.size()) + " programs";
    });
    std::printf("peak RSS %.1f MiB\n", nuv_platform::peak_resident_mib());
    return 0;
  }

  std::vector<IndexRange> one_instance;
  Schedule single = stack_of(1, one_instance);
  const Times one = measure("patch embedding", single, {}, 20);
  single = {};

  std::vector<IndexRange> instances;
  Schedule stacked = stack_of(copies, instances);
  const Times many = measure("stack of " + std::to_string(copies), stacked, instances, 3);
  std::printf(
      "stack / single: allocation ranges %.1f, rows and runs %.1f, layout pass %.1f (with one "
      "record placement per copy)\n",
      many.ranges / one.ranges, many.rows_and_runs / one.rows_and_runs, many.layout / one.layout);
  std::printf("peak RSS %.1f MiB\n", nuv_platform::peak_resident_mib());
  return 0;
}
