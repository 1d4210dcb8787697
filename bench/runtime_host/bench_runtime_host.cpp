// Host exchange at full size: some 10^5 weight blocks of 4096 bytes sent to tensor addresses
// over the 1472 tiles (every one staged) and three outputs read back. Times the host layout,
// then planning, relocating and writing every tile's host plans; memory must grow with
// transfers plus tiles, never with their product. Then the allocator memory profile of a
// stack of 27 patch-embedding multiplies with their weights and output bound.
//
//   bench_runtime_host [slices]    (default 100000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_runtime/packaging/host_layout.hpp"
#include "nuv_runtime/packaging/host_plans.hpp"
#include "nuv_runtime/packaging/memory_profile.hpp"
#include "platform/log.hpp"
#include "platform/process_usage.hpp"
#include "support/bench_support.hpp"

namespace {

using namespace nuv_runtime;
using nuv_bench::Clock;
using nuv_bench::seconds_since;

using nuv_platform::peak_resident_mib;

// Ends the process, so code after a failed check can dereference its result without a second test.
// std::exit runs no destructors of local objects on the way out.
[[noreturn]] void fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "%s failed: %s\n", what, message.c_str());
  std::exit(1);
}

// Weight-like bindings of 4096-byte blocks round-robin over the physical tiles, each block at
// the tile's next tensor address from 0x88000, and three one-slice-per-tile outputs.
ExecutableGraph host_graph(std::size_t slice_count) {
  constexpr std::size_t kSlicesPerBinding = 1000;
  constexpr std::uint32_t kTiles = nuv_exchange::kK350TileCount;
  ExecutableGraph graph;
  graph.schedule.tile_count = kTiles;
  std::vector<std::uint32_t> next_address(kTiles, nuv_exchange::kOrdinaryHighBase);
  // Slices are numbered across all bindings, but file offsets restart in each one. Slice 2500
  // falls in weight2 (first = 2000), on tile 2500 % 1472 = 1028, at offset 500 * 4096 = 2048000.
  // The last binding is shorter when the count is no multiple of 1000.
  for (std::size_t first = 0; first < slice_count; first += kSlicesPerBinding) {
    nuv_package::Binding binding{.name = "weight" + std::to_string(first / kSlicesPerBinding),
                                 .dtype = "f8-f143",
                                 .shape = {},
                                 .slices = {}};
    for (std::size_t i = first; i < std::min(slice_count, first + kSlicesPerBinding); ++i) {
      const auto tile = static_cast<std::uint32_t>(i % kTiles);
      binding.slices.push_back({.tile = tile,
                                .tile_address = next_address[tile],
                                .file_offset = 4096 * (i - first),
                                .size = 4096});
      // A tile's address goes back to the base once the next block would start at or past the
      // limit, so every start stays below the limit and later blocks reuse earlier addresses. The
      // default 100000 slices put 67 or 68 blocks on each tile.
      next_address[tile] = next_address[tile] + 4096 >= nuv_exchange::kOrdinaryHighLimit
                               ? nuv_exchange::kOrdinaryHighBase
                               : next_address[tile] + 4096;
    }
    graph.host_inputs.push_back(std::move(binding));
  }
  for (int output = 0; output < 3; ++output) {
    nuv_package::Binding binding{
        .name = "output" + std::to_string(output), .dtype = "f16", .shape = {}, .slices = {}};
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
      // The 0x400 stride keeps the three 256-byte slices on a tile apart, at 0x60000, 0x60400 and
      // 0x60800. In the file they lie in tile order without gaps, 1472 * 256 = 376832 bytes per
      // output.
      binding.slices.push_back(
          {.tile = tile,
           .tile_address = 0x60000 + 0x400 * static_cast<std::uint32_t>(output),
           .file_offset = 256 * std::uint64_t{tile},
           .size = 256});
    }
    graph.host_outputs.push_back(std::move(binding));
  }
  return graph;
}

// Times two stages separately: the layout of the whole graph, then the per-tile work on the
// transfers that layout yields. Building the graph is outside both timings.
void bench_host_plans(std::size_t slice_count) {
  const ExecutableGraph graph = host_graph(slice_count);
  std::printf(
      "host graph: %zu input slices of 4096 bytes, 3 x 1472 output slices (peak RSS %.1f MiB)\n",
      slice_count, peak_resident_mib());

  auto start = Clock::now();
  auto layout = build_static_host_layout(graph);
  if (!layout) fail("host layout", layout.error().message());
  std::printf(
      "  build_static_host_layout: %.3f s, %zu input + %zu output transfers, %u phases "
      "(peak RSS %.1f MiB)\n",
      seconds_since(start), layout->inputs.size(), layout->outputs.size(),
      layout->protocol.calls.at(0).phases, peak_resident_mib());

  // This timing also takes in joining the transfer lists and building the phase index, not just
  // the loop over the tiles.
  start = Clock::now();
  // Inputs come first and outputs after them. The planning call below gets this list together with
  // the input count, which marks the boundary, and the index is built from the same list, so its
  // order must not change in between.
  std::vector<StaticHostTransfer> transfers = layout->inputs;
  transfers.insert(transfers.end(), layout->outputs.begin(), layout->outputs.end());
  const auto index = index_host_phases(transfers);
  if (!index) fail("host phase index", index.error().message());
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  // Nothing reads these plans later. They are kept so that the peak memory printed at the end
  // covers the plans of all tiles at once, rather than one tile's at a time.
  std::vector<TileHostPlans> all_plans;
  all_plans.reserve(topology.tile_count());
  std::size_t active_phases = 0;
  std::size_t objects = 0;
  std::size_t written_bytes = 0;
  for (std::uint16_t logical = 0; logical < topology.tile_count(); ++logical) {
    auto plans = plan_tile_host_plans(logical, nuv_exchange::kExchangePlanBase, topology, transfers,
                                      layout->inputs.size(), *index);
    if (!plans) fail("host plans", plans.error().message());
    // Every object is mapped to its own start address, so relocation does its full lookup work
    // while the addresses stay as planned. A start that occurs twice is entered once.
    std::map<std::uint32_t, std::uint32_t> identity;
    for (const auto* list : {&plans->ordinary_objects, &plans->data_objects}) {
      for (const AddressRange& object : *list) identity.emplace(object.start, object.start);
    }
    if (auto relocated = relocate_tile_host_plans(*plans, identity); !relocated) {
      fail("relocation", relocated.error().message());
    }
    // One zero-filled buffer covers exactly the plan range from start to end. It lasts for this
    // iteration only, so just its size is added to the totals.
    std::vector<HostRegion> regions{
        {plans->start, std::vector<std::uint8_t>(plans->end - plans->start)}};
    // Planning takes the logical tile number, writing the physical one.
    const std::uint16_t physical = topology.logical_to_physical[logical];
    if (auto written = write_static_host_plans(physical, {transfers, *plans}, regions); !written) {
      fail("host plan writing", written.error().message());
    }
    // The counts must be read before the plans are moved into all_plans below.
    active_phases += plans->active_phases.size();
    objects += plans->ordinary_objects.size() + plans->data_objects.size();
    written_bytes += regions[0].bytes.size();
    all_plans.push_back(std::move(*plans));
  }
  std::printf(
      "  plan, relocate and write 1472 tiles: %.3f s, %zu active phases for %zu "
      "transfers (%zu index entries), %zu objects, %zu region bytes (peak RSS %.1f MiB)\n",
      seconds_since(start), active_phases, transfers.size(), index->phases.size(), objects,
      written_bytes, peak_resident_mib());
}

nuv_compiler::BlockedGemmPlan patch_embedding_plan() {
  auto plan = nuv_compiler::plan_blocked_gemm(nuv_bench::patch_embedding_config());
  if (!plan) fail("planning", plan.error().message());
  return std::move(*plan);
}

// One binding over a multiply's blocks, each block a slice of rows x columns FP16 values.
nuv_package::Binding blocks_binding(std::string name,
                                    const std::vector<nuv_compiler::BlockPlacement>& blocks,
                                    const nuv_exchange::Topology& topology) {
  nuv_package::Binding binding{.name = std::move(name), .dtype = "f16", .shape = {}, .slices = {}};
  std::uint64_t offset = 0;
  for (const nuv_compiler::BlockPlacement& block : blocks) {
    // Two bytes per FP16 value, with the 64-bit factor first so that the product is computed in 64
    // bits. A block of 13 x 64 takes 1664 bytes, and the next slice then starts 1664 bytes further
    // into the file.
    const std::uint64_t size = 2ull * block.rows * block.columns;
    // Block placements carry logical tiles while slices need physical ones, hence the translation.
    // The file order is simply the order of the blocks.
    binding.slices.push_back({.tile = topology.physical(block.tile).value(),
                              .tile_address = block.address,
                              .file_offset = offset,
                              .size = size});
    offset += size;
  }
  return binding;
}

// Builds the stack untimed, then times the profile alone. The first multiply supplies the initial
// schedule and the loop appends the others, so the loop starts at 1 and a count of 1 gives a
// single multiply.
void bench_memory_profile(int copies) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  ExecutableGraph graph;
  nuv_compiler::BlockedGemmPlan first = patch_embedding_plan();
  graph.host_inputs.push_back(blocks_binding("layer0.weight", first.right, topology));
  // Only the schedule is moved out of the plan; its output blocks are still intact for the copy on
  // the next line.
  graph.schedule = std::move(first.schedule);
  std::vector<nuv_compiler::BlockPlacement> last_output = first.output;
  for (int copy = 1; copy < copies; ++copy) {
    nuv_compiler::BlockedGemmPlan next = patch_embedding_plan();
    // The next free tensor id is taken from the stack as it stands, and the new copy is renumbered
    // from there before it is appended, so its ids do not clash with those already present. The
    // base has to be read anew for each copy, and the short-circuit keeps a failed one from being
    // dereferenced.
    auto base = graph.schedule.next_tensor_id();
    if (!base || !nuv_compiler::remap_gemm_tensors(next, *base) ||
        !nuv_compiler::append_child_schedule(graph.schedule, next.schedule)) {
      fail("stacking", "a copy does not compose");
    }
    graph.host_inputs.push_back(
        blocks_binding("layer" + std::to_string(copy) + ".weight", next.right, topology));
    // Overwritten on each pass, so only the last copy's output is bound for the host, while every
    // copy's weights are.
    last_output = next.output;
  }
  graph.host_outputs.push_back(blocks_binding("output", last_output, topology));
  std::printf("stack of %d: %zu phases, %zu allocations (peak RSS %.1f MiB)\n", copies,
              graph.schedule.phases.size(), graph.schedule.allocations.size(), peak_resident_mib());

  const auto start = Clock::now();
  auto profile = allocator_memory_profile(graph);
  if (!profile) fail("memory profile", profile.error().message());
  std::size_t regions = 0;
  for (const auto& tile : profile->tiles) regions += tile.regions.size();
  std::printf("  allocator_memory_profile: %.3f s, %zu regions (peak RSS %.1f MiB)\n",
              seconds_since(start), regions, peak_resident_mib());
}

}  // namespace

int main(int argc, char** argv) {
  const long slices =
      nuv_bench::count_argument(argc, argv, 100000, 1, "bench_runtime_host [slices >= 1]");
  // Named so that it lives until main returns and stays in force during both benchmarks.
  nuv_platform::log::CaptureSink quiet("off");
  bench_host_plans(static_cast<std::size_t>(slices));
  // Runs second in the same process, so the peak memory it prints includes whatever peak the host
  // plans reached before it.
  bench_memory_profile(27);
  return 0;
}
