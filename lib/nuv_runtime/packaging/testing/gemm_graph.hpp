#pragma once
// Test and benchmark support: a planned blocked multiply as an executable graph whose host
// sends every left and right block and reads back every output block.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "nuv_compiler/gemm.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"

namespace nuv_runtime::testing {

// One slice per block, on the block's physical tile, of its home allocation's size, one after
// the other in the binding's bytes.
inline nuv_package::Binding blocks_binding(std::string name,
                                           std::span<const nuv_compiler::BlockPlacement> blocks,
                                           const nuv_compiler::Schedule& schedule,
                                           const nuv_exchange::Topology& topology) {
  nuv_package::Binding result{.name = std::move(name), .dtype = "f16", .shape = {}, .slices = {}};
  std::uint64_t offset = 0;
  for (const nuv_compiler::BlockPlacement& block : blocks) {
    const auto home = std::ranges::find_if(schedule.allocations, [&](const auto& allocation) {
      return allocation.tensor == block.tensor && allocation.tile == block.tile &&
             allocation.kind.is_home();
    });
    const std::uint32_t size = home == schedule.allocations.end() ? 0 : home->size;
    result.slices.push_back({.tile = topology.logical_to_physical.at(block.tile),
                             .tile_address = block.address,
                             .file_offset = offset,
                             .size = size});
    offset += size;
  }
  result.shape = {static_cast<std::uint32_t>(offset / 2)};
  return result;
}

// Host inputs "<prefix>left" and "<prefix>right" and the host output "<prefix>output" over the
// plan's blocks, appended to the graph's bindings (the plan's schedule gives the sizes).
inline void bind_gemm_blocks(ExecutableGraph& graph, const nuv_compiler::BlockedGemmPlan& plan,
                             const std::string& prefix, const nuv_exchange::Topology& topology) {
  graph.host_inputs.push_back(blocks_binding(prefix + "left", plan.left, plan.schedule, topology));
  graph.host_inputs.push_back(
      blocks_binding(prefix + "right", plan.right, plan.schedule, topology));
  graph.host_outputs.push_back(
      blocks_binding(prefix + "output", plan.output, plan.schedule, topology));
}

// The multiply planned on its own, as a whole graph.
inline std::expected<ExecutableGraph, nuv_compiler::CompileError> gemm_graph(
    const nuv_compiler::BlockedGemmConfig& config) {
  auto plan = nuv_compiler::plan_blocked_gemm(config);
  if (!plan) return std::unexpected(plan.error());
  ExecutableGraph graph;
  bind_gemm_blocks(graph, *plan, "", nuv_exchange::Topology::k350());
  graph.schedule = std::move(plan->schedule);
  return graph;
}

}  // namespace nuv_runtime::testing
