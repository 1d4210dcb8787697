/*
 * Turns a compiled graph's allocations into a per-tile memory profile whose regions carry readable
 * names. Two lookup structures are built first: binding slices grouped by physical tile, and an
 * index from the schedule to the commands that produce or read a tensor. The main pass then walks
 * the logical tiles, translates each to its physical tile, and asks both structures for a name per
 * allocation. Bindings are keyed by physical tile while allocations and commands use logical ones,
 * so the translation has to come before the binding lookup. The lookup structures hold pointers
 * and views into the graph, which must stay alive and unchanged meanwhile.
 */
#include "nuv_runtime/memory_profile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::KernelCommand;
using nuv_compiler::Schedule;
using nuv_package::memory_profile::MemoryRegion;

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping, so a range that runs past the 32-bit space keeps an end above its
// start. For example, 0xFFFFFFF0 + 0x20 gives 0xFFFFFFFF, where a plain cast would give 0x10.
std::uint32_t saturated(std::uint64_t value) {
  return value > kSaturated ? kSaturated : static_cast<std::uint32_t>(value);
}

// The result is a view into the command's own strings, so it must not outlive the command.
std::string_view command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? label->second
                                         : std::string_view(command.specialization.operation);
}

struct BindingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  // Borrowed from the binding in the graph; the views that names_over returns point at the same
  // string.
  const std::string* name = nullptr;
};

// One physical tile's binding slices sorted by (start, end), with the running maximum of their
// ends, so that an allocation's overlaps are found by a binary search and a walk back that
// stops once no earlier slice reaches the allocation.
struct TileBindings {
  std::vector<BindingInterval> intervals;
  std::vector<std::uint32_t> prefix_ends;

  // The names of the bindings sharing bytes with [address, end), each once, sorted.
  std::vector<std::string_view> names_over(std::uint32_t address, std::uint32_t end) const {
    // The number of slices that start before `end`. The binary search works only because the
    // slices are sorted by start; those past this point begin too late to overlap.
    auto count = static_cast<std::size_t>(
        std::ranges::partition_point(intervals,
                                     [end](const BindingInterval& i) { return i.start < end; }) -
        intervals.begin());
    std::vector<std::string_view> names;
    // Take slices [0,100), [10,20), [30,40) and the query [50,60). The prefix ends are 100, 100,
    // 100, so the walk passes the two short slices and still reaches [0,100). Without the running
    // maximum, stopping at the first slice that ends too early would miss it.
    while (count > 0 && address < prefix_ends[count - 1]) {
      const BindingInterval& interval = intervals[--count];
      if (interval.end > address) names.push_back(*interval.name);
    }
    // unique drops only neighbouring repeats, so the sort must come first. A binding with several
    // slices in the range would otherwise be named more than once.
    std::ranges::sort(names);
    const auto repeated = std::ranges::unique(names);
    names.erase(repeated.begin(), repeated.end());
    return names;
  }
};

// The binding slices of every physical tile of the card.
std::expected<std::vector<TileBindings>, RuntimeError> binding_intervals(
    const ExecutableGraph& graph, std::size_t tile_count) {
  std::vector<TileBindings> tiles(tile_count);
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const nuv_package::Binding& binding : *list) {
      for (const nuv_package::RegionSlice& slice : binding.slices) {
        // Checked before the tile number is used as an index; one bad slice fails the whole
        // profile.
        if (slice.tile >= tiles.size()) {
          return std::unexpected(RuntimeError::message(fmt::format(
              "binding {} names tile {} outside the topology", binding.name, slice.tile)));
        }
        // The size is clamped before the addition, so the 64-bit sum of two 32-bit values cannot
        // overflow, and the sum is then clamped again to fit the interval.
        tiles[slice.tile].intervals.push_back(
            {slice.tile_address,
             saturated(std::uint64_t{slice.tile_address} + saturated(slice.size)), &binding.name});
      }
    }
  }
  for (TileBindings& tile : tiles) {
    // names_over relies on this order, and the prefix maximum below has to be computed after it.
    std::ranges::stable_sort(tile.intervals, {},
                             [](const BindingInterval& i) { return std::pair(i.start, i.end); });
    std::uint32_t running = 0;
    tile.prefix_ends.reserve(tile.intervals.size());
    for (const BindingInterval& interval : tile.intervals) {
      running = std::max(running, interval.end);
      tile.prefix_ends.push_back(running);
    }
  }
  return tiles;
}

bool has_next_phase(const Schedule& schedule, std::size_t phase) {
  // The first test keeps phase + 1 from wrapping to zero when `phase` is the largest size_t value.
  return phase < schedule.phases.size() && phase + 1 < schedule.phases.size();
}

// The compute phases right after the exchanges that stage copies, with their commands indexed
// by tile, so that a staging buffer finds the command reading it without a scan of the phase.
std::vector<AllocationNameIndex::PhaseReaders> staged_reader_index(const Schedule& schedule) {
  // One entry per phase, left empty where nothing is staged, so that a phase number indexes the
  // vector directly.
  std::vector<AllocationNameIndex::PhaseReaders> phases(schedule.phases.size());
  std::vector<bool> read(schedule.phases.size(), false);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging() && has_next_phase(schedule, allocation.kind.phase)) {
      read[allocation.kind.phase + 1] = true;
    }
  }
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const nuv_compiler::ComputePhase* compute = schedule.phases[phase].as_compute();
    // A phase that follows a staging one but is not a compute phase keeps an empty reader list.
    if (!read[phase] || compute == nullptr) continue;
    auto& readers = phases[phase].by_tile;
    readers.reserve(compute->commands.size());
    for (std::size_t i = 0; i < compute->commands.size(); ++i) {
      readers.emplace_back(compute->commands[i].tile, static_cast<std::uint32_t>(i));
    }
    // Stability keeps commands of one tile in schedule order, which decides who counts as the
    // first reader. Commands on tiles 3, 1, 3 become (1, 1), (3, 0), (3, 2).
    std::ranges::stable_sort(readers, {}, [](const auto& entry) { return entry.first; });
  }
  return phases;
}

// "input to {}" for the first command of phase k + 1 on the tile that reads the tensor.
std::optional<std::string> staged_input_name(const Schedule& schedule,
                                             const AllocationNameIndex& index,
                                             const Allocation& allocation) {
  const std::size_t phase = allocation.kind.phase;
  if (!has_next_phase(schedule, phase)) return std::nullopt;
  const nuv_compiler::ComputePhase* compute = schedule.phases[phase + 1].as_compute();
  if (compute == nullptr || phase + 1 >= index.readers.size()) return std::nullopt;
  // Depends on the reader list being sorted by tile; an empty list gives an empty range and so no
  // name.
  const auto on_tile = std::ranges::equal_range(index.readers[phase + 1].by_tile, allocation.tile,
                                                {}, [](const auto& entry) { return entry.first; });
  for (const auto& [tile, command_index] : on_tile) {
    const KernelCommand& command = compute->commands[command_index];
    // Commands on the tile that do not take this tensor as an input are passed over.
    if (std::ranges::find(command.inputs, allocation.tensor) == command.inputs.end()) continue;
    return fmt::format("input to {}", command_label(command));
  }
  return std::nullopt;
}

}  // namespace

AllocationNameIndex allocation_name_index(const Schedule& schedule) {
  AllocationNameIndex index;
  for (const nuv_compiler::Phase& phase : schedule.phases) {
    if (const nuv_compiler::ComputePhase* compute = phase.as_compute()) {
      for (const KernelCommand& command : compute->commands) {
        // try_emplace leaves an existing entry alone, so the earliest command in phase order wins.
        // The stored address is that of the command inside the schedule, hence the loops by
        // reference.
        index.output_names.try_emplace({command.tile, command.output}, &command);
      }
    }
  }
  index.readers = staged_reader_index(schedule);
  return index;
}

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationNameIndex& index) {
  if (!binding_names.empty()) return fmt::format("{}", fmt::join(binding_names, ", "));
  // Looked up before the staging test, so a staged copy of a tensor that is also produced on this
  // tile takes the producer's name.
  if (const auto producer = index.output_names.find({allocation.tile, allocation.tensor});
      producer != index.output_names.end()) {
    return allocation_command_name(*producer->second);
  }
  if (allocation.kind.is_staging()) {
    if (auto name = staged_input_name(graph.schedule, index, allocation)) return std::move(*name);
    return fmt::format("tensor {} staging for phase {}", allocation.tensor, allocation.kind.phase);
  }
  return fmt::format("tensor {} home", allocation.tensor);
}

std::string allocation_command_name(const KernelCommand& command) {
  const auto row = command.metadata.find("output_block_row");
  const auto column = command.metadata.find("output_block_column");
  // Both block keys are needed. With row 2 and column 3 the name is "GEMM accumulator block (2,
  // 3)"; with either missing, the general form below applies.
  if (command.specialization.operation.starts_with("gemm_") && row != command.metadata.end() &&
      column != command.metadata.end()) {
    return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
  }
  return fmt::format("output of {}", command_label(command));
}

std::expected<nuv_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  const Schedule& schedule = graph.schedule;
  auto bindings = binding_intervals(graph, topology.tile_count());
  if (!bindings) return std::unexpected(std::move(bindings.error()));

  const AllocationNameIndex names = allocation_name_index(schedule);

  // Allocations bucketed by tile in one pass, in allocation order.
  std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) {
    // The bound protects the index: an allocation on a tile at or above the schedule's tile count
    // gets no region.
    if (allocation.tile < by_tile.size()) by_tile[allocation.tile].push_back(&allocation);
  }

  nuv_package::memory_profile::MemoryProfile profile{.memory_base = nuv_package::kTileMemoryBase,
                                                     .memory_size = nuv_package::kTileMemorySize,
                                                     .tiles = {}};
  profile.tiles.reserve(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    const auto physical = topology.physical(tile);
    if (!physical) return std::unexpected(RuntimeError(physical.error()));
    nuv_package::memory_profile::TileMemory entry{
        .logical_tile = tile, .physical_tile = *physical, .regions = {}};
    entry.regions.reserve(by_tile[tile].size());
    for (const Allocation* allocation : by_tile[tile]) {
      // The slices are looked up by physical tile, the bucket by logical tile. The views live only
      // for this iteration, as the region stores a formatted string of its own.
      const std::vector<std::string_view> binding_names =
          (*bindings)[*physical].names_over(allocation->address, allocation->end_saturating());
      entry.regions.push_back(
          MemoryRegion{.address = allocation->address,
                       .size = allocation->size,
                       .category = allocation->kind.is_home() ? "home" : "exchange_staging",
                       .name = allocation_profile_name(graph, *allocation, binding_names, names),
                       .tensor = allocation->tensor,
                       .live_from = allocation->live_from,
                       .live_until = allocation->live_until});
    }
    // Regions that reuse one address come out by the start of their lifetime, and full ties keep
    // allocation order.
    std::ranges::stable_sort(entry.regions, {}, [](const MemoryRegion& region) {
      return std::tuple(region.address, region.live_from, region.live_until);
    });
    profile.tiles.push_back(std::move(entry));
  }
  return profile;
}

}  // namespace nuv_runtime
