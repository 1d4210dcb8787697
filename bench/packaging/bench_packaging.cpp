// Packaging at full scale, step by step: lowering, the per-tile planning of steps 3 to 11, the
// preliminary links and programs, the final links, programs and audit, the assembly, and the
// package file. Workloads: the tiny patch-embedding multiply (F3), the full one (729 x 640 x
// 1152 on 1472 tiles), each with the host sending every input block and reading back every
// output block, and stacks of 2 and of `copies` copies of the full one, each packaged with one
// static template over its copies: the difference between the two stacks is the marginal cost
// of the copies, and shows any term that grows faster than the schedule. The device objects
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
#include "nuv_runtime/application_assembly.hpp"
#include "nuv_runtime/packaging.hpp"
#include "nuv_runtime/testing/gemm_graph.hpp"
#include "nuv_runtime/tile_linking.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nuv_runtime;
using nuv_bench::Clock;
using nuv_bench::seconds_since;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

template <class T, class E>
T value_or_exit(std::expected<T, E> result, const char* what) {
  if (!result) fail(std::string(what) + ": " + result.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs one step and prints its wall and CPU time, the peak resident memory while it ran (the
// peak is reset before it) and the resident memory after it, which holds what it kept.
template <class Step>
void step(const char* name, Step&& run) {
  nuv_platform::reset_peak_resident();
  const auto start = Clock::now();
  const double cpu = nuv_platform::process_cpu_seconds();
  const std::string detail = run();
  std::printf("  %-30s %8.3f s  CPU %8.3f s  peak RSS %8.1f MiB  RSS %8.1f MiB  %s\n", name,
              seconds_since(start), nuv_platform::process_cpu_seconds() - cpu,
              nuv_platform::peak_resident_since_reset_mib(), nuv_platform::resident_mib(),
              detail.c_str());
}

void bench(const std::string& name, const ExecutableGraph& graph,
           std::span<const StaticTemplateRegion> templates, KernelObjects objects) {
  std::size_t transfers = 0;
  for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs}) {
    for (const auto& binding : *bindings) transfers += binding.slices.size();
  }
  std::printf("%s: %zu phases, %zu allocations, %zu host slices; RSS %.1f MiB\n", name.c_str(),
              graph.schedule.phases.size(), graph.schedule.allocations.size(), transfers,
              nuv_platform::resident_mib());
  const auto total = Clock::now();
  std::vector<nuv_compiler::LoweredTileProgram> programs;
  step("lowering", [&] {
    programs = value_or_exit(
        nuv_compiler::lower_tile_programs(graph.schedule, nuv_exchange::Topology::k350()),
        "lowering");
    std::size_t steps = 0;
    for (const auto& program : programs) steps += program.steps.size();
    return std::to_string(steps) + " steps";
  });
  std::optional<PackagingLists> lists;
  step("steps 3-11", [&] {
    lists = value_or_exit(
        plan_packaging(graph, {}, std::span<const nuv_compiler::LoweredTileProgram>(programs),
                       templates),
        "planning");
    std::size_t records = 0;
    for (const auto& ranges : lists->template_record_ranges) records += ranges.size();
    return std::to_string(lists->host_transfers.size()) + " host transfers, " +
           std::to_string(records) + " template records";
  });
  const ProgramEmitter emitter = program_emitter(*lists);
  std::optional<PreliminaryTiles> preliminary;
  step("preliminary links and programs", [&] {
    preliminary = value_or_exit(link_and_emit_preliminary(*lists, objects, emitter), "linking");
    std::size_t bytes = 0;
    for (const std::uint32_t length : preliminary->program_lengths) bytes += length;
    return std::to_string(preliminary->images.size()) + " links, " + std::to_string(bytes) +
           " program bytes";
  });
  std::optional<LinkedTiles> linked;
  step("final links, programs, audit", [&] {
    linked = value_or_exit(
        link_and_emit_final(graph.schedule, *lists, objects, emitter, *preliminary), "linking");
    return std::to_string(linked->images.size()) + " links";
  });
  const std::size_t links = preliminary->images.size() + linked->images.size();
  preliminary.reset();
  std::optional<nuv_package::Application> app;
  step("assembly", [&] {
    app = value_or_exit(assemble_application(graph, *lists, std::move(*linked)), "assembly");
    return std::to_string(app->blobs.size()) + " blobs";
  });
  linked.reset();
  const fs::path file =
      fs::temp_directory_path() / ("nuv-bench-packaging-" + std::to_string(::getpid()) + ".nuvpkg");
  step("package file", [&] {
    value_or_exit(app->write(file), "writing");
    const auto bytes = fs::file_size(file);
    fs::remove(file);
    return std::to_string(bytes) + " package bytes";
  });
  std::printf("  total %.3f s; %zu distinct links; peak RSS of the process %.1f MiB\n",
              seconds_since(total), links, nuv_platform::peak_resident_mib());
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
  const long copies = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 27;
  if (copies < 3) {
    std::fprintf(stderr, "usage: bench_packaging [copies >= 3]\n");
    return 2;
  }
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
  for (const long count : {2L, copies}) {
    std::vector<IndexRange> instances;
    const ExecutableGraph stacked = stack_of(count, instances);
    const std::vector<StaticTemplateRegion> regions = {{"copy", instances}};
    bench("stack of " + std::to_string(count) + " patch multiplies, one template", stacked, regions,
          objects);
  }
  return 0;
}
