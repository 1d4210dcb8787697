#include "nuv_runtime/memory_profile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::KernelCommand;
using nuv_package::memory_profile::MemoryRegion;

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

struct BindingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  const std::string* name = nullptr;
};

// One physical tile's binding slices sorted by (start, end), with the running maximum of their
// ends, so that an allocation's overlaps are found by a binary search and a short walk back.
struct TileBindings {
  std::vector<BindingInterval> intervals;
  std::vector<std::uint32_t> prefix_ends;
};

// Key of a (tile, tensor) pair, and of a (phase, tile, tensor) triple.
struct TileTensor {
  std::size_t phase = 0;
  std::uint16_t tile = 0;
  nuv_compiler::TensorId tensor = 0;
  friend bool operator==(const TileTensor&, const TileTensor&) = default;
};
struct TileTensorHash {
  std::size_t operator()(const TileTensor& key) const {
    std::uint64_t hash = key.tensor * 0x9E3779B97F4A7C15ull;
    hash ^= (std::uint64_t{key.tile} << 48) ^ (key.phase * 0xC2B2AE3D27D4EB4Full);
    return static_cast<std::size_t>(hash ^ (hash >> 29));
  }
};

bool has_next_phase(const nuv_compiler::Schedule& schedule, std::size_t phase) {
  return phase < schedule.phases.size() && phase + 1 < schedule.phases.size();
}

std::string command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? label->second : command.specialization.operation;
}

// The binding names whose slices on the tile share bytes with [address, end), sorted, joined.
std::optional<std::string> overlapping_binding_names(const TileBindings& tile,
                                                     std::uint32_t address, std::uint32_t end) {
  const auto& intervals = tile.intervals;
  std::size_t count = static_cast<std::size_t>(
      std::ranges::partition_point(intervals,
                                   [end](const BindingInterval& i) { return i.start < end; }) -
      intervals.begin());
  std::vector<std::string_view> names;
  while (count > 0 && address < tile.prefix_ends[count - 1]) {
    const BindingInterval& interval = intervals[--count];
    if (interval.end > address) names.push_back(*interval.name);
  }
  if (names.empty()) return std::nullopt;
  std::ranges::sort(names);
  const auto repeated = std::ranges::unique(names);
  names.erase(repeated.begin(), repeated.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const auto row = command.metadata.find("output_block_row");
  const auto column = command.metadata.find("output_block_column");
  if (command.specialization.operation.starts_with("gemm_") && row != command.metadata.end() &&
      column != command.metadata.end()) {
    return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
  }
  return fmt::format("output of {}", command_label(command));
}

std::expected<nuv_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  const nuv_compiler::Schedule& schedule = graph.schedule;

  std::vector<TileBindings> bindings(topology.tile_count());
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const nuv_package::Binding& binding : *list) {
      for (const nuv_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= bindings.size()) {
          return std::unexpected(RuntimeError::message(fmt::format(
              "binding {} names tile {} outside the topology", binding.name, slice.tile)));
        }
        const std::uint32_t size =
            slice.size > kSaturated ? kSaturated : static_cast<std::uint32_t>(slice.size);
        const std::uint64_t end = std::uint64_t{slice.tile_address} + size;
        bindings[slice.tile].intervals.push_back(
            {slice.tile_address, end > kSaturated ? kSaturated : static_cast<std::uint32_t>(end),
             &binding.name});
      }
    }
  }
  for (TileBindings& tile : bindings) {
    std::ranges::stable_sort(tile.intervals, {},
                             [](const BindingInterval& i) { return std::pair(i.start, i.end); });
    std::uint32_t running = 0;
    tile.prefix_ends.reserve(tile.intervals.size());
    for (const BindingInterval& interval : tile.intervals) {
      running = std::max(running, interval.end);
      tile.prefix_ends.push_back(running);
    }
  }

  // The first producer of each (tile, tensor) names it.
  std::unordered_map<TileTensor, std::string, TileTensorHash> output_names;
  // The first command of the phase after a staging exchange that reads the copy on its tile.
  std::unordered_set<std::size_t> reading_phases;
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging() && has_next_phase(schedule, allocation.kind.phase)) {
      reading_phases.insert(allocation.kind.phase + 1);
    }
  }
  std::unordered_map<TileTensor, const KernelCommand*, TileTensorHash> staged_readers;
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const nuv_compiler::ComputePhase* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) continue;
    const bool reads_staging = reading_phases.contains(phase);
    for (const KernelCommand& command : compute->commands) {
      const TileTensor produced{0, command.tile, command.output};
      if (!output_names.contains(produced)) {
        output_names.emplace(produced, allocation_command_name(command));
      }
      if (!reads_staging) continue;
      for (const nuv_compiler::TensorId input : command.inputs) {
        staged_readers.try_emplace(TileTensor{phase, command.tile, input}, &command);
      }
    }
  }

  // Allocations bucketed by tile in one pass, in allocation order.
  std::vector<std::vector<const Allocation*>> by_tile(schedule.tile_count);
  for (const Allocation& allocation : schedule.allocations) {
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
      std::optional<std::string> bound = overlapping_binding_names(
          bindings[*physical], allocation->address, allocation->end_saturating());
      std::string name;
      if (bound) {
        name = std::move(*bound);
      } else {
        if (const auto found = output_names.find({0, tile, allocation->tensor});
            found != output_names.end()) {
          name = found->second;
        } else if (allocation->kind.is_staging()) {
          const std::size_t phase = allocation->kind.phase;
          const auto reader = has_next_phase(schedule, phase)
                                  ? staged_readers.find({phase + 1, tile, allocation->tensor})
                                  : staged_readers.end();
          name = reader != staged_readers.end()
                     ? fmt::format("input to {}", command_label(*reader->second))
                     : fmt::format("tensor {} staging for phase {}", allocation->tensor, phase);
        } else {
          name = fmt::format("tensor {} home", allocation->tensor);
        }
      }
      entry.regions.push_back(
          MemoryRegion{.address = allocation->address,
                       .size = allocation->size,
                       .category = allocation->kind.is_home() ? "home" : "exchange_staging",
                       .name = std::move(name),
                       .tensor = allocation->tensor,
                       .live_from = allocation->live_from,
                       .live_until = allocation->live_until});
    }
    std::ranges::stable_sort(entry.regions, {}, [](const MemoryRegion& region) {
      return std::tuple(region.address, region.live_from, region.live_until);
    });
    profile.tiles.push_back(std::move(entry));
  }
  return profile;
}

}  // namespace nuv_runtime
