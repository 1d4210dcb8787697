#pragma once
// Graphs on the whole card for the packaging tests, each built from the compiler's model alone:
//   F1  hand-built: a direct host input on tile 0 at 0x51000, a staged one at 0x60000 on
//       physical tile 130, a host output on logical tile 3; three exchange/compute pairs of a
//       zero-argument kernel on the same buffers (a compact run on tile 2); calls with 3 and 5
//       scalar arguments; every other tile idle.
//   F2  a block of F1 repeated three times as one static template, the instances differing in
//       operands, send addresses, kernel, activity, and one lacking a call.
//   F3  the tiny patch-embedding multiply (25 x 128 x 64) with host bindings over its blocks:
//       the host sends every left and right block and reads back every output block.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_elf/testing/device_kernels.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/static_template_region.hpp"
#include "nuv_runtime/packaging/testing/gemm_graph.hpp"

namespace nuv_runtime::testing {

using nuv_compiler::Allocation;
using nuv_compiler::AllocationKind;
using nuv_compiler::KernelCommand;
using nuv_compiler::PhaseIndex;
using nuv_compiler::TensorId;

struct PackagingFixture {
  std::string name;
  ExecutableGraph graph;
  std::vector<StaticTemplateRegion> templates;
};

inline const nuv_exchange::Topology& k350() {
  static const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  return topology;
}

inline std::uint16_t logical_of(std::uint16_t physical) {
  const auto& table = k350().logical_to_physical;
  return static_cast<std::uint16_t>(std::ranges::find(table, physical) - table.begin());
}

// The device objects of the test table, read once per test process.
inline const std::vector<std::vector<std::uint8_t>>& kernel_objects() {
  static const std::vector<std::vector<std::uint8_t>> objects = [] {
    auto built = nuv_elf::testing::device_objects();
    EXPECT_TRUE(built.has_value()) << built.error().message();
    return built.value_or(std::vector<std::vector<std::uint8_t>>{});
  }();
  return objects;
}

// The little-endian word at `offset` of `bytes`.
inline std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return word;
}

inline Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size = 64) {
  return {.tensor = tensor, .tile = tile, .address = address, .size = size};
}

// The landing buffer of exchange phase `phase`, read by the compute phase after it.
inline Allocation landing(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                          PhaseIndex phase) {
  return {.tensor = tensor,
          .tile = tile,
          .address = address,
          .size = 64,
          .live_from = phase,
          .live_until = phase + 1,
          .kind = AllocationKind::exchange_staging(phase)};
}

inline KernelCommand call(std::uint16_t tile, std::string operation, TensorId output,
                          std::vector<TensorId> inputs, std::vector<std::uint32_t> arguments = {}) {
  return {.tile = tile,
          .output = output,
          .inputs = std::move(inputs),
          .arguments = std::move(arguments),
          .specialization = {.operation = std::move(operation)}};
}

inline nuv_package::Binding binding(std::string name, std::uint32_t tile, std::uint32_t address,
                                    std::uint64_t size) {
  return {.name = std::move(name),
          .dtype = "f16",
          .shape = {static_cast<std::uint32_t>(size / 2)},
          .slices = {{.tile = tile, .tile_address = address, .file_offset = 0, .size = size}}};
}

// F1's host bindings and the tensors behind them.
inline void add_host_bindings(ExecutableGraph& graph) {
  const std::uint16_t staged_tile = logical_of(130);
  auto& allocations = graph.schedule.allocations;
  allocations.push_back(home(40, 0, 0x51000, 256));
  allocations.push_back(home(41, staged_tile, 0x60000, 512));
  allocations.push_back(home(42, 3, 0x61000, 128));
  graph.host_inputs = {binding("direct", 0, 0x51000, 256), binding("staged", 130, 0x60000, 512)};
  graph.host_outputs = {binding("result", k350().logical_to_physical[3], 0x61000, 128)};
}

// The tensors of the calls with arguments: on tile 4 (3 arguments) and tile 5 (5 arguments).
inline void add_argument_tensors(ExecutableGraph& graph) {
  auto& allocations = graph.schedule.allocations;
  for (const TensorId tensor : {20, 21, 22}) {
    allocations.push_back(
        home(tensor, 4, 0x64000 + 0x100 * static_cast<std::uint32_t>(tensor - 20)));
  }
  for (const TensorId tensor : {30, 31, 32}) {
    allocations.push_back(
        home(tensor, 5, 0x9A000 + 0x100 * static_cast<std::uint32_t>(tensor - 30)));
  }
}

inline PackagingFixture fixture_f1() {
  PackagingFixture fixture{.name = "F1", .graph = {}, .templates = {}};
  nuv_compiler::Schedule& schedule = fixture.graph.schedule;
  schedule.tile_count = nuv_exchange::kK350TileCount;
  // Tile 1 sends tensor 10 to tile 2 three times; tile 2 adds it to the same buffers each time.
  for (int pair = 0; pair < 3; ++pair) {
    const PhaseIndex exchange = schedule.push_exchange(
        {{.source_tile = 1, .destination_tile = 2, .tensor = 10, .bytes = 64}});
    schedule.allocations.push_back(landing(10, 2, 0x50400, exchange));
    schedule.push_compute({call(2, "add_f16", 11, {10, 12})});
  }
  schedule.push_compute({call(4, "layer_norm_affine_f16", 20, {21, 22}, {1, 2, 3}),
                         call(5, "gemm_f16_accumulate_small_rows", 30, {31, 32}, {1, 2, 3, 4, 5})});
  schedule.allocations.push_back(home(10, 1, 0x62000));
  schedule.allocations.push_back(home(11, 2, 0x63000));
  schedule.allocations.push_back(home(12, 2, 0x63100));
  add_argument_tensors(fixture.graph);
  add_host_bindings(fixture.graph);
  return fixture;
}

inline PackagingFixture fixture_f2() {
  PackagingFixture fixture{.name = "F2", .graph = {}, .templates = {}};
  nuv_compiler::Schedule& schedule = fixture.graph.schedule;
  schedule.tile_count = nuv_exchange::kK350TileCount;
  StaticTemplateRegion region{.name = "block", .phase_instances = {}};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const TensorId sent = 100 + k;
    // The send address differs; tile 2 receives in the first two instances, tile 3 in the third.
    const std::uint16_t receiver = k < 2 ? 2 : 3;
    const PhaseIndex exchange = schedule.push_exchange(
        {{.source_tile = 1, .destination_tile = receiver, .tensor = sent, .bytes = 64}});
    schedule.allocations.push_back(home(sent, 1, 0x62000 + 0x100 * k));
    schedule.allocations.push_back(landing(sent, receiver, 0x50400, exchange));
    std::vector<KernelCommand> calls = {
        // The output differs between instances.
        call(2, "add_f16", 110 + k, {sent, 12}),
        // The kernel differs, on a call of three arguments.
        call(4, k == 1 ? "add_f16" : "layer_norm_affine_f16", 20, {21, 22}, {1, 2, 3})};
    // The third instance lacks this call.
    if (k < 2)
      calls.push_back(call(5, "gemm_f16_accumulate_small_rows", 30, {31, 32}, {1, 2, 3, 4, 5}));
    schedule.push_compute(std::move(calls));
    schedule.allocations.push_back(home(110 + k, 2, 0x63200 + 0x100 * k));
    region.phase_instances.push_back({exchange, exchange + 2});
  }
  schedule.allocations.push_back(home(102, 2, 0x63800));  // read from home where not received
  schedule.allocations.push_back(home(12, 2, 0x63100));
  add_argument_tensors(fixture.graph);
  add_host_bindings(fixture.graph);
  fixture.templates = {std::move(region)};
  return fixture;
}

inline PackagingFixture fixture_f3() {
  auto graph = gemm_graph({.rows = 25,
                           .inner_dimension = 128,
                           .columns = 64,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 13,
                           .tile_count = nuv_exchange::kK350TileCount,
                           .data_base = 0x88000,
                           .data_limit = 0xE8000,
                           .data_type = {}});
  EXPECT_TRUE(graph.has_value()) << graph.error().message();
  PackagingFixture fixture{.name = "F3", .graph = {}, .templates = {}};
  if (graph) fixture.graph = std::move(*graph);
  return fixture;
}

inline std::vector<PackagingFixture (*)()> all_fixtures() {
  return {fixture_f1, fixture_f2, fixture_f3};
}

}  // namespace nuv_runtime::testing
