// Packaging at full scale, step by step: lowering, the per-tile planning of steps 3 to 11, the
// preliminary links and programs, the final links, programs and audit, the assembly, and the
// package file. Workloads: the tiny patch-embedding multiply (F3), the full one (729 x 640 x
// 1152 on 1472 tiles), each with the host sending every input block and reading back every
// output block, and stacks of 2, about half of `copies` and `copies` copies of the full one, each
// packaged with one static template over its copies: a copy's marginal cost over the first half
// and over the second shows any term that grows faster than the schedule. The device objects
// are built first with the build tree's stand-in SDK.
//
//   bench_packaging [copies]     (default 27)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_elf/testing/device_kernels.hpp"
#include "nuv_runtime/packaging/application_assembly.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/packaging/testing/gemm_graph.hpp"
#include "nuv_runtime/packaging/tile_linking.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuv_runtime;
using nuv_bench::Clock;
using nuv_bench::seconds_since;

using nuv_bench::fail;
using nuv_bench::value_or_exit;

constexpr const char* kSteps[] = {
    "lowering", "steps 3-11",  "preliminary links and programs", "final links, programs, audit",
    "assembly", "package file"};

// Runs one step and prints its wall and CPU time, the resident memory before it, the peak while
// it ran (the peak is reset before it) and the resident memory after it, which holds what it
// kept. Returns the wall time.
template <class Step>
double step(std::size_t index, Step&& run) {
  const double before = nuv_platform::resident_mib();
  nuv_platform::reset_peak_resident();
  const auto start = Clock::now();
  const double cpu = nuv_platform::process_cpu_seconds();
  const std::string detail = run();
  const double wall = seconds_since(start);
  std::printf("  %-30s %7.3f s  CPU %7.3f s  RSS %7.1f -> peak %7.1f -> %7.1f MiB  %s\n",
              kSteps[index], wall, nuv_platform::process_cpu_seconds() - cpu, before,
              nuv_platform::peak_resident_since_reset_mib(), nuv_platform::resident_mib(),
              detail.c_str());
  return wall;
}

// The wall time of each step.
std::vector<double> bench(const std::string& name, const ExecutableGraph& graph,
                          std::span<const StaticTemplateRegion> templates, KernelObjects objects) {
  std::vector<double> walls;
  std::size_t transfers = 0;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *bindings) transfers += binding.slices.size();
  }
  std::printf("%s: %zu phases, %zu allocations, %zu host slices; RSS %.1f MiB\n", name.c_str(),
              graph.schedule.phases.size(), graph.schedule.allocations.size(), transfers,
              nuv_platform::resident_mib());
  const auto total = Clock::now();
  std::vector<nuv_compiler::LoweredTileProgram> programs;
  walls.push_back(step(0, [&] {
    programs = value_or_exit(
        nuv_compiler::lower_tile_programs(graph.schedule, nuv_exchange::Topology::k350()),
        "lowering");
    std::size_t steps = 0;
    for (const auto& program : programs) steps += program.steps.size();
    return std::to_string(steps) + " steps";
  }));
  std::optional<PackagingPlan> lists;
  walls.push_back(step(1, [&] {
    lists = value_or_exit(
        plan_packaging(graph, {}, std::span<const nuv_compiler::LoweredTileProgram>(programs),
                       templates),
        "planning");
    std::size_t records = 0;
    for (const auto& tile : lists->tiles) records += tile.template_record_ranges.size();
    return std::to_string(lists->host_transfers.size()) + " host transfers, " +
           std::to_string(records) + " template records";
  }));
  const ProgramEmitter emitter = program_emitter(*lists);
  std::optional<PreliminaryTiles> preliminary;
  walls.push_back(step(2, [&] {
    preliminary = value_or_exit(link_and_emit_preliminary(*lists, objects, emitter), "linking");
    std::size_t bytes = 0;
    for (const std::uint32_t length : preliminary->program_lengths) bytes += length;
    return std::to_string(preliminary->images.size()) + " links, " + std::to_string(bytes) +
           " program bytes";
  }));
  std::optional<LinkedTiles> linked;
  walls.push_back(step(3, [&] {
    linked = value_or_exit(
        link_and_emit_final(graph.schedule, *lists, objects, emitter, *preliminary), "linking");
    return std::to_string(linked->images.size()) + " links";
  }));
  const std::size_t links = preliminary->images.size() + linked->images.size();
  preliminary.reset();
  std::optional<nuv_package::Application> app;
  walls.push_back(step(4, [&] {
    app = value_or_exit(assemble_application(graph, *lists, std::move(*linked)), "assembly");
    return std::to_string(app->blobs.size()) + " blobs";
  }));
  linked.reset();
  const fs::path file =
      fs::temp_directory_path() / ("nuv-bench-packaging-" + std::to_string(::getpid()) + ".nuvpkg");
  walls.push_back(step(5, [&] {
    value_or_exit(app->write(file), "writing");
    const auto bytes = fs::file_size(file);
    fs::remove(file);
    return std::to_string(bytes) + " package bytes";
  }));
  std::printf("  total %.3f s; %zu distinct links; peak RSS of the process %.1f MiB\n",
              seconds_since(total), links, nuv_platform::peak_resident_mib());
  return walls;
}

nuv_compiler::BlockedGemmConfig tiny_config() {
  auto config = nuv_bench::patch_embedding_config();
  config.rows = 25;
  config.inner_dimension = 128;
  config.columns = 64;
  return config;
}

// Copies of the patch multiply one after another, each with its own tensors and bindings, and
// the phase range of each copy.
ExecutableGraph stack_of(long copies, std::vector<IndexRange>& instances) {
  ExecutableGraph graph;
  graph.schedule.tile_count = nuv_exchange::kK350TileCount;
  const auto topology = nuv_exchange::Topology::k350();
  for (long copy = 0; copy < copies; ++copy) {
    auto plan = value_or_exit(nuv_compiler::plan_blocked_gemm(nuv_bench::patch_embedding_config()),
                              "planning");
    const auto base = value_or_exit(graph.schedule.next_tensor_id(), "tensor ids");
    value_or_exit(nuv_compiler::remap_gemm_tensors(plan, base), "renumbering");
    testing::bind_gemm_blocks(graph, plan, "copy" + std::to_string(copy) + ".", topology);
    const std::size_t start = graph.schedule.phases.size();
    value_or_exit(nuv_compiler::append_child_schedule(graph.schedule, plan.schedule), "stacking");
    instances.push_back({start, graph.schedule.phases.size()});
  }
  return graph;
}

fs::path build_directory(const char* argv0) {
  if (const char* build = std::getenv("NUV_BUILD_DIR")) return build;
  // <build>/bench/packaging/bench_packaging
  return fs::absolute(fs::path(argv0)).parent_path().parent_path().parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  const long copies = nuv_bench::count_argument(argc, argv, 27, 6, "bench_packaging [copies >= 6]");
  nuv_platform::log::CaptureSink quiet("off");

  const fs::path objects_dir =
      fs::temp_directory_path() / ("nuv-bench-packaging-objects-" + std::to_string(::getpid()));
  auto start = Clock::now();
  const auto objects =
      value_or_exit(nuv_elf::testing::build_device_objects(
                        objects_dir, build_directory(argv[0]) / "standins" / "sdk"),
                    "building the device objects");
  fs::remove_all(objects_dir);
  std::printf("device objects: %zu built in %.3f s\n", objects.size(), seconds_since(start));

  bench("F3, tiny patch multiply", value_or_exit(testing::gemm_graph(tiny_config()), "planning"),
        {}, objects);
  bench("patch multiply 729 x 640 x 1152",
        value_or_exit(testing::gemm_graph(nuv_bench::patch_embedding_config()), "planning"), {},
        objects);
  // A copy's marginal cost over the first half of the copies and over the second: a step that
  // grows faster than linearly shows a ratio above 1.
  const std::vector<long> counts = {2, 2 + (copies - 2) / 2, copies};
  std::vector<std::vector<double>> stacks;
  for (const long count : counts) {
    std::vector<IndexRange> instances;
    const ExecutableGraph stacked = stack_of(count, instances);
    const std::vector<StaticTemplateRegion> regions = {{"copy", instances}};
    stacks.push_back(bench("stack of " + std::to_string(count) + " patch multiplies, one template",
                           stacked, regions, objects));
  }
  std::printf("marginal seconds per copy, from %ld to %ld copies and from %ld to %ld, and ratio\n",
              counts[0], counts[1], counts[1], counts[2]);
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    const double first = (stacks[1][i] - stacks[0][i]) / static_cast<double>(counts[1] - counts[0]);
    const double second =
        (stacks[2][i] - stacks[1][i]) / static_cast<double>(counts[2] - counts[1]);
    std::printf("  %-30s %8.4f %8.4f %6.2f\n", kSteps[i], first, second,
                first > 0 ? second / first : 0.0);
  }
  return 0;
}
