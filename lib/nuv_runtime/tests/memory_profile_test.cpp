/*
 * Tests how a compiled graph's allocations become named, ordered memory regions per tile. One
 * hand-built graph pins exact names, addresses and order, and random graphs are compared with a
 * plain restatement of the rule that scans every allocation and binding slice. Both ways of making
 * a profile are covered: the whole one from allocator_memory_profile, and single tiles from
 * MemoryProfileTiles, which has to be prepared before its tiles are asked for. Smaller tests
 * isolate name precedence, sort order, tensor ids that agree in their low 32 bits, and refusal of
 * tiles off the card.
 */
#include "nuv_runtime/packaging/memory_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "host_test_support.hpp"
#include "nuv_exchange/topology.hpp"
#include "platform/random.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::AllocationKind;
using nuv_compiler::KernelCommand;
using nuv_compiler::Phase;
using testing::binding;
using testing::fails_with;
using testing::slice;

KernelCommand command(std::uint16_t tile, std::string operation, nuv_compiler::TensorId output,
                      std::vector<nuv_compiler::TensorId> inputs, nuv_compiler::Metadata metadata) {
  KernelCommand c;
  c.tile = tile;
  c.output = output;
  c.inputs = std::move(inputs);
  c.specialization.operation = std::move(operation);
  c.metadata = std::move(metadata);
  return c;
}

// With the default bounds the tensor is live from phase 0 with no end. Tests that care about
// lifetime order pass both bounds.
Allocation home_live(nuv_compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                     std::uint32_t size, std::size_t live_from = 0,
                     std::size_t live_until = nuv_compiler::kOpenEnd) {
  return {tensor, tile, address, size, live_from, live_until, AllocationKind::home()};
}

// The address follows from the tensor id, so staging buffers on one tile sort by id and, being
// 0x40 long at a spacing of 0x100, do not overlap. Tensor 20 lands at 0x50000 + 0x1400 = 0x51400.
Allocation staging(nuv_compiler::TensorId tensor, std::uint16_t tile, std::size_t phase) {
  return {tensor,
          tile,
          0x50000 + 0x100 * static_cast<std::uint32_t>(tensor),
          0x40,
          phase,
          phase + 1,
          AllocationKind::exchange_staging(phase)};
}

// Logical tile 90 is physical tile 1, logical 3 physical 66.
ExecutableGraph profiled_graph() {
  // Tests rely on the exact addresses, list order and labels here. Each allocation or binding sets
  // up one naming case, so changing one usually means changing the expected list in
  // NamesEveryRegion.
  ExecutableGraph graph;
  nuv_compiler::Schedule& schedule = graph.schedule;
  schedule.tile_count = 91;
  // Phases 0 and 2 are exchanges, 1 and 3 compute. Tensor 10 has two producers on tile 90 and
  // tensor 20 has readers on tiles 90 and 3, so a name shows which command was chosen and on which
  // tile.
  schedule.phases = {
      Phase::exchange({}),
      Phase::compute(
          1, {command(90, "gemm_f16", 10, {20},
                      {{"label", "qkv"}, {"output_block_row", "2"}, {"output_block_column", "5"}}),
              command(90, "layer_norm", 11, {}, {{"label", "ln1"}}),
              command(90, "gelu", 12, {}, {}), command(90, "gemm_f16", 13, {}, {{"label", "proj"}}),
              command(90, "copy", 10, {}, {{"label", "second producer"}}),
              command(3, "add", 14, {20}, {{"label", "reader"}})}),
      Phase::exchange({}),
      Phase::compute(3, {command(90, "copy", 15, {20}, {})}),
  };
  // Tensors 30, 31 and 32 are staged but no command reads them, so they fall back to a plain
  // staging name. Tensors 43 and 42 touch the bound ranges at either end without sharing a byte.
  // Tensors 50, 51 and 52 share an address and are told apart by lifetime, then by list position.
  schedule.allocations = {
      home_live(10, 90, 0x60000, 0x100),
      home_live(11, 90, 0x61000, 0x100),
      home_live(12, 90, 0x62000, 0x100),
      home_live(13, 90, 0x63000, 0x100),
      staging(20, 90, 0),
      staging(20, 3, 0),
      staging(30, 90, 2),
      staging(31, 90, 1),
      staging(32, 90, 3),
      home_live(40, 90, 0x64000, 0x40),
      home_live(41, 90, 0x70000, 0x200),
      home_live(42, 90, 0x70280, 0x40),
      home_live(43, 90, 0x6FF00, 0x100),
      home_live(50, 90, 0x66000, 0x40, 5, 9),
      home_live(51, 90, 0x66000, 0x40, 1, 4),
      home_live(52, 90, 0x66000, 0x40, 5, 9),
  };
  // Slices name physical tiles, so tile 1 here is logical tile 90. The two weights slices cover
  // 0x70000 to 0x70200 and bias covers 0x70180 to 0x70280, so both reach tensor 41. The slice of
  // "elsewhere" has the address of tensor 10 but lies on physical tile 0, so it must not name that
  // tensor.
  graph.host_inputs = {
      binding("weights", {slice(1, 0x70000, 0, 0x100), slice(1, 0x70100, 0x100, 0x100)}),
      binding("bias", {slice(1, 0x70180, 0, 0x100)}),
      binding("elsewhere", {slice(0, 0x60000, 0, 0x100)})};
  // Sixteen bytes inside tensor 11 are enough for the binding to replace the name "output of ln1".
  graph.outputs = {binding("result", {slice(1, 0x61080, 0, 0x10)})};
  return graph;
}

TEST(AllocatorMemoryProfile, NamesEveryRegion) {
  auto profile = allocator_memory_profile(profiled_graph());
  ASSERT_TRUE(profile.has_value()) << profile.error().message();
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  // There is one entry for each logical tile, in order, including tiles with no allocations, so
  // the vector can be indexed by logical tile.
  ASSERT_EQ(profile->tiles.size(), 91u);
  EXPECT_EQ(profile->tiles[5].logical_tile, 5u);
  EXPECT_TRUE(profile->tiles[5].regions.empty());

  const auto& tile = profile->tiles[90];
  EXPECT_EQ(tile.physical_tile, 1u);
  std::vector<std::pair<std::size_t, std::string>> names;
  for (const auto& region : tile.regions) names.emplace_back(*region.tensor, region.name);
  // Order is by address, so the staging buffers come first. At 0x66000 tensor 51 leads because it
  // is live from phase 1, and 50 precedes 52 only because it is listed first. Tensor 41 shows
  // binding names sorted and without repeats: weights has two slices there but appears once, after
  // bias.
  const std::vector<std::pair<std::size_t, std::string>> expected{
      {20, "input to qkv"},
      {30, "tensor 30 staging for phase 2"},
      {31, "tensor 31 staging for phase 1"},
      {32, "tensor 32 staging for phase 3"},
      {10, "GEMM accumulator block (2, 5)"},
      {11, "result"},
      {12, "output of gelu"},
      {13, "output of proj"},
      {40, "tensor 40 home"},
      {51, "tensor 51 home"},
      {50, "tensor 50 home"},
      {52, "tensor 52 home"},
      {43, "tensor 43 home"},
      {41, "bias, weights"},
      {42, "tensor 42 home"},
  };
  EXPECT_EQ(names, expected);

  const auto& staged = profile->tiles[90].regions[0];
  EXPECT_EQ(staged.category, "exchange_staging");
  EXPECT_EQ(staged.address, 0x51400u);
  EXPECT_EQ(staged.size, 0x40u);
  EXPECT_EQ(staged.live_from, 0u);
  EXPECT_EQ(staged.live_until, 1u);
  EXPECT_EQ(tile.regions.back().category, "home");
  EXPECT_EQ(tile.regions.back().live_until, nuv_compiler::kOpenEnd);

  // The same staged tensor 20 is "input to qkv" on tile 90 and "input to reader" here, because the
  // reader is looked up on the allocation's own tile.
  ASSERT_EQ(profile->tiles[3].regions.size(), 1u);
  EXPECT_EQ(profile->tiles[3].physical_tile, 66u);
  EXPECT_EQ(profile->tiles[3].regions[0].name, "input to reader");
}

// A region as a comparable tuple.
auto fields(const nuv_package::memory_profile::MemoryRegion& region) {
  return std::tuple(region.address, region.size, region.category, region.name, region.tensor,
                    region.live_from, region.live_until);
}

TEST(AllocatorMemoryProfile, TilesMadeOneAtATimeAreThoseOfTheWholeProfile) {
  const ExecutableGraph graph = profiled_graph();
  const auto whole = allocator_memory_profile(graph);
  ASSERT_TRUE(whole.has_value());
  auto tiles = MemoryProfileTiles::prepare(graph);
  ASSERT_TRUE(tiles.has_value());
  ASSERT_EQ(tiles->tile_count(), whole->tiles.size());
  // In any order and again: a tile entry owes nothing to the one made before it.
  for (const std::size_t index : {90, 3, 5, 90, 3}) {
    const auto& tile = tiles->tile(index);
    const auto& expected = whole->tiles[index];
    EXPECT_EQ(tile.logical_tile, expected.logical_tile);
    EXPECT_EQ(tile.physical_tile, expected.physical_tile);
    ASSERT_EQ(tile.regions.size(), expected.regions.size()) << index;
    for (std::size_t i = 0; i < tile.regions.size(); ++i) {
      EXPECT_EQ(fields(tile.regions[i]), fields(expected.regions[i])) << index << " " << i;
    }
  }
  const auto stream = tiles->stream();
  EXPECT_EQ(stream.memory_base, whole->memory_base);
  EXPECT_EQ(stream.memory_size, whole->memory_size);
  EXPECT_EQ(stream.tile_count, whole->tiles.size());
}

// A small schedule drawn from `seed` where every naming road is likely: tensor ids sharing their
// low 32 bits, open lifetimes, bindings overlapping one another and the allocations, byte ranges
// reaching the top of the address space, and commands and allocations on tiles past the tile
// count.
ExecutableGraph random_profiled_graph(std::uint64_t seed) {
  nuv_platform::Rng random(seed);
  // Gives a value from 0 to bound - 1. The bound must not be zero, since the subtraction would
  // wrap to the largest 64-bit value.
  const auto below = [&](std::uint64_t bound) { return random.uniform_inclusive(bound - 1); };
  const auto one_in = [&](std::uint64_t n) { return below(n) == 0; };
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();

  ExecutableGraph graph;
  nuv_compiler::Schedule& schedule = graph.schedule;
  schedule.tile_count = static_cast<std::uint16_t>(1 + below(5));
  // Tiles up to one past the count: the extra one is in no tile entry.
  const auto any_tile = [&] { return static_cast<std::uint16_t>(below(schedule.tile_count + 1)); };
  // Low words run from 1 to 4 and high words from 0 to 2, giving twelve ids. A lookup that kept
  // only 32 bits would mix up three tensors at a time.
  const auto tensor = [&] {
    return nuv_compiler::TensorId{1 + below(4)} | nuv_compiler::TensorId{below(3)} << 32;
  };
  // One address in ten is between 0xFFFFFF00 and 0xFFFFFFC0, where adding a size of up to 0x100
  // can pass the 32-bit limit. The rest fall on sixteen steps of 0x40, close enough for overlaps
  // and equal addresses to be common.
  const auto address = [&]() -> std::uint32_t {
    return one_in(10) ? 0xFFFFFF00u + 0x40 * static_cast<std::uint32_t>(below(4))
                      : 0x60000u + 0x40 * static_cast<std::uint32_t>(below(16));
  };
  // The two ends of a lifetime are drawn independently, so it may be empty or end before it
  // starts. A bound can also be up to one more than the phase count.
  const auto phase_bound = [&](std::size_t phases) -> nuv_compiler::PhaseIndex {
    return one_in(4) ? nuv_compiler::kOpenEnd : below(phases + 2);
  };

  const std::size_t phase_count = 1 + below(6);
  for (std::size_t phase = 0; phase < phase_count; ++phase) {
    if (one_in(2)) {
      schedule.phases.push_back(Phase::exchange({}));
      continue;
    }
    std::vector<KernelCommand> commands;
    for (std::size_t i = below(7); i > 0; --i) {
      std::vector<nuv_compiler::TensorId> inputs;
      for (std::size_t j = below(3); j > 0; --j) inputs.push_back(tensor());
      nuv_compiler::Metadata metadata;
      // Label, row and column are left out independently, so a GEMM command may have both block
      // coordinates, just one, or none, and each mix leads to a different naming choice.
      if (!one_in(3)) metadata.emplace("label", "label " + std::to_string(below(100)));
      if (!one_in(3)) metadata.emplace("output_block_row", std::to_string(below(9)));
      if (!one_in(3)) metadata.emplace("output_block_column", std::to_string(below(9)));
      const char* operations[] = {"gemm_f16", "copy", "add"};
      commands.push_back(command(any_tile(), operations[below(3)], tensor(), std::move(inputs),
                                 std::move(metadata)));
    }
    schedule.phases.push_back(Phase::compute(phase, std::move(commands)));
  }

  for (std::size_t i = below(40); i > 0; --i) {
    const std::uint32_t size = one_in(8) ? 0 : 0x40 * static_cast<std::uint32_t>(1 + below(4));
    // The staging phase is drawn without regard to the schedule, so it may be a compute phase or
    // one past the last phase, where no later command can be the reader.
    const nuv_compiler::AllocationKind kind =
        one_in(2) ? AllocationKind::home()
                  : AllocationKind::exchange_staging(below(phase_count + 1));
    schedule.allocations.push_back({tensor(), any_tile(), address(), size, phase_bound(phase_count),
                                    phase_bound(phase_count), kind});
  }

  for (auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (std::size_t b = below(3); b > 0; --b) {
      std::vector<nuv_package::RegionSlice> slices;
      for (std::size_t i = below(4); i > 0; --i) {
        // Mostly the tiles of the schedule, now and then one that is not.
        const auto logical = static_cast<std::uint16_t>(below(schedule.tile_count));
        // One slice in six is put on any physical tile of the card. The others translate a
        // scheduled logical tile, so that they can meet an allocation.
        const std::uint32_t physical =
            one_in(6) ? static_cast<std::uint32_t>(below(topology.tile_count()))
                      : *topology.physical(logical);
        // One size in ten is 2^33, which does not fit in 32 bits and tests the clamping of slice
        // ends. The others are multiples of 0x20, half the allocation step, so a slice can end in
        // the middle of an allocation.
        const std::uint64_t size = one_in(10) ? std::uint64_t{1} << 33 : 0x20 * (1 + below(6));
        slices.push_back(slice(physical, address(), 0, size));
      }
      // Only four names exist for up to six bindings across the three lists, so one region can
      // meet the same name twice and the duplicate has to be dropped.
      list->push_back(binding("binding " + std::to_string(below(4)), std::move(slices)));
    }
  }
  return graph;
}

// A tile's regions as the naming rule gives them: the tile's allocations in list order, named by
// allocation_profile_name with every binding slice that shares a byte with them (found by
// looking at each), then sorted stably by address and lifetime.
std::vector<nuv_package::memory_profile::MemoryRegion> regions_by_the_rule(
    const ExecutableGraph& graph, const AllocationNameIndex& index, std::uint16_t tile,
    std::uint32_t physical) {
  std::vector<nuv_package::memory_profile::MemoryRegion> regions;
  for (const Allocation& allocation : graph.schedule.allocations) {
    if (allocation.tile != tile) continue;
    std::vector<std::string_view> names;
    for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
      for (const nuv_package::Binding& binding : *list) {
        for (const nuv_package::RegionSlice& slice : binding.slices) {
          // Size and end are both capped at 0xFFFFFFFF, with the sum taken in 64 bits so it cannot
          // wrap. A slice of 2^33 bytes at 0x60000 therefore ends at 0xFFFFFFFF.
          const std::uint64_t size = std::min<std::uint64_t>(slice.size, 0xFFFFFFFF);
          const std::uint64_t end =
              std::min<std::uint64_t>(std::uint64_t{slice.tile_address} + size, 0xFFFFFFFF);
          // Both comparisons are strict, so ranges that only touch do not match: a slice ending at
          // 0x60040 leaves an allocation starting there unnamed.
          if (slice.tile == physical && slice.tile_address < allocation.end_saturating() &&
              end > allocation.address) {
            names.push_back(binding.name);
          }
        }
      }
    }
    // unique removes only neighbouring equals, so the sort has to come first. It also makes the
    // joined name independent of the order of the bindings.
    std::ranges::sort(names);
    names.erase(std::ranges::unique(names).begin(), names.end());
    regions.push_back({.address = allocation.address,
                       .size = allocation.size,
                       .category = allocation.kind.is_home() ? "home" : "exchange_staging",
                       .name = allocation_profile_name(graph, allocation, names, index),
                       .tensor = allocation.tensor,
                       .live_from = allocation.live_from,
                       .live_until = allocation.live_until});
  }
  // Stability matters: allocations with equal address and lifetime must stay in list order, as the
  // expected sequence depends on it.
  std::ranges::stable_sort(regions, {}, [](const auto& region) {
    return std::tuple(region.address, region.live_from, region.live_until);
  });
  return regions;
}

TEST(AllocatorMemoryProfile, TilesNameTheirRegionsByTheRule) {
  // The seed fully selects the graph, and the trace prints it on failure, so one failing case can
  // be rerun alone.
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    SCOPED_TRACE(seed);
    const ExecutableGraph graph = random_profiled_graph(seed);
    // The expected side calls allocation_profile_name as well, so this test checks which bindings
    // reach a region, how allocations are grouped by tile and how they are sorted. The wording of
    // names is pinned by the tests with literal strings.
    const AllocationNameIndex index = allocation_name_index(graph.schedule);
    auto tiles = MemoryProfileTiles::prepare(graph);
    ASSERT_TRUE(tiles.has_value()) << tiles.error().message();
    ASSERT_EQ(tiles->tile_count(), graph.schedule.tile_count);
    // Last tile first: an entry owes nothing to the one made before it.
    for (std::size_t t = tiles->tile_count(); t-- > 0;) {
      const auto logical = static_cast<std::uint16_t>(t);
      const std::uint16_t physical = *nuv_exchange::Topology::k350().physical(logical);
      const auto& entry = tiles->tile(t);
      EXPECT_EQ(entry.logical_tile, logical);
      EXPECT_EQ(entry.physical_tile, physical);
      const auto expected = regions_by_the_rule(graph, index, logical, physical);
      ASSERT_EQ(entry.regions.size(), expected.size()) << "tile " << t;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fields(entry.regions[i]), fields(expected[i])) << "tile " << t << " region " << i;
      }
    }
  }
}

TEST(AllocatorMemoryProfile, NamesTheFirstProducerOfTensorsWhoseIdsShareTheirLowBits) {
  constexpr nuv_compiler::TensorId kHigh = nuv_compiler::TensorId{1} << 32;
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  // Ids 7 and 2^32 + 7 agree in their low 32 bits, and the high one is produced first, so a
  // truncated lookup would call tensor 7 "output of high". The later "second high" must not
  // replace the first producer.
  graph.schedule.phases = {
      Phase::compute(0, {command(0, "copy", kHigh + 7, {}, {{"label", "high"}}),
                         command(0, "copy", 7, {}, {{"label", "low"}}),
                         command(0, "copy", kHigh + 7, {}, {{"label", "second high"}}),
                         command(0, "copy", 8, {}, {{"label", "other"}})})};
  // The third id, 2 * 2^32 + 7 = 8589934599, has no producer. It must get the plain home name and
  // not borrow one from the two ids it resembles.
  graph.schedule.allocations = {home_live(7, 0, 0x60000, 0x40),
                                home_live(kHigh + 7, 0, 0x61000, 0x40),
                                home_live(2 * kHigh + 7, 0, 0x62000, 0x40)};
  auto tiles = MemoryProfileTiles::prepare(graph);
  ASSERT_TRUE(tiles.has_value());
  std::vector<std::string> names;
  for (const auto& region : tiles->tile(0).regions) names.push_back(region.name);
  EXPECT_EQ(names, (std::vector<std::string>{"output of low", "output of high",
                                             "tensor 8589934599 home"}));
}

TEST(AllocatorMemoryProfile, OrdersRegionsByAddressThenLifetimeThenListOrder) {
  // The same order whether the keys fit in a word or not.
  struct Case {
    const char* name;
    std::uint32_t address;
    std::size_t phase;
  };
  // The wide case adds 0xF0000000 to addresses and 2^30 to phases, so address and both lifetime
  // bounds together need far more than 64 bits.
  const Case cases[] = {{"narrow keys", 0x60000, 0}, {"wide keys", 0xF0000000, 1u << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto at = [&](nuv_compiler::TensorId tensor, std::uint32_t offset, std::size_t from,
                        std::size_t until) {
      // An open end is passed through unshifted, because adding the phase offset would turn it
      // into some other bound.
      return home_live(tensor, 0, c.address + offset, 0x40, c.phase + from,
                       until == nuv_compiler::kOpenEnd ? until : c.phase + until);
    };
    ExecutableGraph graph;
    graph.schedule.tile_count = 1;
    // Each tensor id is the position expected after sorting. At offset 0x100, tensor 1 leads by
    // its start, 2 precedes 3 by its earlier end, and 3 and 4 tie and keep list order. At 0x300
    // the open end of tensor 7 puts it after 6.
    graph.schedule.allocations = {
        at(6, 0x300, 0, 2), at(3, 0x100, 2, 5), at(1, 0x100, 0, 9),
        at(2, 0x100, 2, 4), at(4, 0x100, 2, 5), at(7, 0x300, 0, nuv_compiler::kOpenEnd),
        at(0, 0x000, 8, 9), at(5, 0x200, 0, 1),
    };
    auto tiles = MemoryProfileTiles::prepare(graph);
    ASSERT_TRUE(tiles.has_value());
    std::vector<std::size_t> tensors;
    for (const auto& region : tiles->tile(0).regions) tensors.push_back(*region.tensor);
    EXPECT_EQ(tensors, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  }
}

TEST(AllocatorMemoryProfile, ARegionTakesItsBindingsNamesBeforeAnyOther) {
  const ExecutableGraph graph = profiled_graph();
  const AllocationNameIndex index = allocation_name_index(graph.schedule);
  const std::vector<std::string_view> bindings = {"bias", "weights"};
  struct Case {
    Allocation allocation;
    std::vector<std::string_view> bindings;
    std::string name;
  };
  // The first two cases differ only in the bindings passed, which shows that these override the
  // producer's name. In the last, tensor 20 has readers but the allocation is a home, so no "input
  // to" name is used, and with no producer the plain form remains.
  const std::vector<Case> cases{
      {home_live(10, 90, 0x60000, 0x100), bindings, "bias, weights"},
      {home_live(10, 90, 0x60000, 0x100), {}, "GEMM accumulator block (2, 5)"},
      {staging(20, 90, 0), {}, "input to qkv"},
      {staging(30, 90, 2), {}, "tensor 30 staging for phase 2"},
      {home_live(20, 90, 0x60000, 0x100), {}, "tensor 20 home"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allocation_profile_name(graph, c.allocation, c.bindings, index), c.name);
  }
}

TEST(AllocatorMemoryProfile, RefusesTilesOutsideTheCard) {
  ExecutableGraph graph = profiled_graph();
  graph.host_outputs = {binding("far", {slice(1472, 0x60000, 0, 4)})};
  EXPECT_TRUE(fails_with(allocator_memory_profile(graph),
                         "binding far names tile 1472 outside the topology"));
  // Dropping the bad binding leaves the tile count as the only fault. With 1473 tiles the highest
  // logical tile is 1472, the one the message names, and both ways of making a profile must refuse
  // it.
  graph.host_outputs.clear();
  graph.schedule.tile_count = 1473;
  EXPECT_TRUE(fails_with(allocator_memory_profile(graph), "logical tile 1472 is out of range"));
  EXPECT_TRUE(fails_with(MemoryProfileTiles::prepare(graph), "logical tile 1472 is out of range"));
}

TEST(AllocatorMemoryProfile, CommandNames) {
  struct Case {
    KernelCommand command;
    std::string name;
  };
  // The block name needs the GEMM operation and both coordinates. With the column missing the
  // label is used, and another operation uses its label even when both coordinates are there.
  // Without a label the operation's own name stands in.
  const std::vector<Case> cases{
      {command(0, "gemm_f16", 1, {}, {{"output_block_row", "2"}, {"output_block_column", "5"}}),
       "GEMM accumulator block (2, 5)"},
      {command(0, "gemm_f16", 1, {}, {{"label", "qkv"}, {"output_block_row", "2"}}),
       "output of qkv"},
      {command(0, "add_bias", 1, {},
               {{"label", "bias"}, {"output_block_row", "2"}, {"output_block_column", "5"}}),
       "output of bias"},
      {command(0, "layer_norm", 1, {}, {}), "output of layer_norm"},
  };
  for (const Case& c : cases) EXPECT_EQ(allocation_command_name(c.command), c.name);
}

}  // namespace
}  // namespace nuv_runtime
