#include "nuv_runtime/packaging/memory_profile.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"
#include "platform/checked.hpp"
#include "platform/large_lists.hpp"

namespace nuv_runtime {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::KernelCommand;
using nuv_compiler::Schedule;
using nuv_package::memory_profile::MemoryRegion;
using nuv_package::memory_profile::TileMemory;

constexpr std::uint32_t kSaturated = std::numeric_limits<std::uint32_t>::max();

// How many allocations or commands ahead of the one in use a tile entry asks for.
constexpr std::size_t kReadAhead = 16;

std::uint32_t saturated(std::uint64_t value) {
  return value > kSaturated ? kSaturated : static_cast<std::uint32_t>(value);
}

// A lifetime bound as a 32-bit key in the same order: an allocation stores every bound below
// 2^32 - 1 but the open end.
std::uint32_t phase_key(nuv_compiler::PhaseIndex phase) {
  return phase == nuv_compiler::kOpenEnd ? kSaturated : static_cast<std::uint32_t>(phase);
}

std::string_view command_label(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  return label != command.metadata.end() ? label->second
                                         : std::string_view(command.specialization.operation);
}

// Names are made millions of times per profile, so they are appended piece by piece rather
// than formatted.
void append_number(std::string& name, std::uint64_t number) {
  const fmt::format_int digits(number);
  name.append(digits.data(), digits.size());
}

// allocation_command_name, into `name`.
void name_command(const KernelCommand& command, std::string& name) {
  if (command.specialization.operation.starts_with("gemm_")) {
    const auto row = command.metadata.find("output_block_row");
    const auto column = command.metadata.find("output_block_column");
    if (row != command.metadata.end() && column != command.metadata.end()) {
      name.append("GEMM accumulator block (")
          .append(row->second)
          .append(", ")
          .append(column->second)
          .append(")");
      return;
    }
  }
  name.append("output of ").append(command_label(command));
}

// The naming rule of a region, into `name`: its bindings' names (sorted, each once) joined by
// ", "; else its producer's name; else, for a staged copy, "input to {label}" of the command that
// reads it; else its tensor id. `producer` and `reader` find the commands the rule asks for, only
// when it asks.
template <class Producer, class Reader>
void name_allocation(const Allocation& allocation, std::span<const std::string_view> binding_names,
                     Producer&& producer, Reader&& reader, std::string& name) {
  if (!binding_names.empty()) {
    for (std::size_t i = 0; i < binding_names.size(); ++i) {
      if (i > 0) name.append(", ");
      name.append(binding_names[i]);
    }
  } else if (const KernelCommand* command = producer()) {
    name_command(*command, name);
  } else if (allocation.kind.is_home()) {
    name.append("tensor ");
    append_number(name, allocation.tensor);
    name.append(" home");
  } else if (const KernelCommand* command = reader()) {
    name.append("input to ").append(command_label(*command));
  } else {
    name.append("tensor ");
    append_number(name, allocation.tensor);
    name.append(" staging for phase ");
    append_number(name, nuv_compiler::PhaseIndex{allocation.kind.phase});
  }
}

bool has_next_phase(const Schedule& schedule, std::size_t phase) {
  return phase < schedule.phases.size() && phase + 1 < schedule.phases.size();
}

// The compute phases right after the exchanges that stage copies, with their commands indexed
// by tile, so that a staging buffer finds the command reading it without a scan of the phase.
std::vector<AllocationNameIndex::PhaseReaders> staged_reader_index(const Schedule& schedule) {
  std::vector<AllocationNameIndex::PhaseReaders> phases(schedule.phases.size());
  std::vector<bool> read(schedule.phases.size(), false);
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.kind.is_staging() && has_next_phase(schedule, allocation.kind.phase)) {
      read[allocation.kind.phase + 1] = true;
    }
  }
  for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
    const nuv_compiler::ComputePhase* compute = schedule.phases[phase].as_compute();
    if (!read[phase] || compute == nullptr) continue;
    auto& readers = phases[phase].by_tile;
    readers.reserve(compute->commands.size());
    for (std::size_t i = 0; i < compute->commands.size(); ++i) {
      readers.emplace_back(compute->commands[i].tile, static_cast<std::uint32_t>(i));
    }
    std::ranges::stable_sort(readers, {}, [](const auto& entry) { return entry.first; });
  }
  return phases;
}

// The slot of a table of `slots` (a power of two) where the search for commands whose output has
// the low bits `low` starts.
std::size_t producer_slot(std::uint32_t low, std::size_t slots) {
  return static_cast<std::size_t>((std::uint64_t{low} * 0x9E3779B97F4A7C15ull) >>
                                  (64 - std::countr_zero(slots)));
}

// Counting sort by tile: `offsets` gets tile_count + 1 entries, `items` the values `visit`
// reports for each tile below `tile_count`, in the order it reports them.
template <class Item, class ForEach>
void bucket_by_tile(std::size_t tile_count, ForEach&& for_each, std::vector<std::uint32_t>& offsets,
                    std::vector<Item>& items) {
  offsets.assign(tile_count + 1, 0);
  for_each([&](std::uint16_t tile, const Item&) {
    if (tile < tile_count) ++offsets[tile + 1];
  });
  for (std::size_t tile = 1; tile < offsets.size(); ++tile) offsets[tile] += offsets[tile - 1];
  // Tens of megabytes, touched once: a page fault per small page would cost more than the fill.
  items.reserve(offsets.back());
  nuv_platform::advise_large_pages(items.data(), items.capacity() * sizeof(Item));
  items.resize(offsets.back());
  std::vector<std::uint32_t> next(offsets.begin(), offsets.end() - 1);
  for_each([&](std::uint16_t tile, const Item& item) {
    if (tile < tile_count) items[next[tile]++] = item;
  });
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  std::string name;
  name_command(command, name);
  return name;
}

AllocationNameIndex allocation_name_index(const Schedule& schedule) {
  AllocationNameIndex index;
  for (const nuv_compiler::Phase& phase : schedule.phases) {
    if (const nuv_compiler::ComputePhase* compute = phase.as_compute()) {
      for (const KernelCommand& command : compute->commands) {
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
  const Schedule& schedule = graph.schedule;
  std::string name;
  name_allocation(
      allocation, binding_names,
      [&]() -> const KernelCommand* {
        const auto producer = index.output_names.find({allocation.tile, allocation.tensor});
        return producer != index.output_names.end() ? producer->second : nullptr;
      },
      [&]() -> const KernelCommand* {
        const std::size_t phase = allocation.kind.phase;
        if (!has_next_phase(schedule, phase) || phase + 1 >= index.readers.size()) return nullptr;
        const nuv_compiler::ComputePhase* compute = schedule.phases[phase + 1].as_compute();
        if (compute == nullptr) return nullptr;
        const auto on_tile =
            std::ranges::equal_range(index.readers[phase + 1].by_tile, allocation.tile, {},
                                     [](const auto& entry) { return entry.first; });
        for (const auto& [tile, command_index] : on_tile) {
          const KernelCommand& command = compute->commands[command_index];
          if (std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end()) {
            return &command;
          }
        }
        return nullptr;
      },
      name);
  return name;
}

std::expected<MemoryProfileTiles, RuntimeError> MemoryProfileTiles::prepare(
    const ExecutableGraph& graph) {
  const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  const Schedule& schedule = graph.schedule;
  MemoryProfileTiles tiles(graph);

  // Binding slices by physical tile.
  tiles.bindings_.resize(topology.tile_count());
  for (const auto* list : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
    for (const nuv_package::Binding& binding : *list) {
      for (const nuv_package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= tiles.bindings_.size()) {
          return std::unexpected(RuntimeError::message(fmt::format(
              "binding {} names tile {} outside the topology", binding.name, slice.tile)));
        }
        tiles.bindings_[slice.tile].intervals.push_back(
            {slice.tile_address,
             saturated(std::uint64_t{slice.tile_address} + saturated(slice.size)), &binding.name});
      }
    }
  }
  for (TileBindings& tile : tiles.bindings_) {
    std::ranges::stable_sort(tile.intervals, {},
                             [](const BindingInterval& i) { return std::pair(i.start, i.end); });
    std::uint32_t running = 0;
    tile.prefix_ends.reserve(tile.intervals.size());
    for (const BindingInterval& interval : tile.intervals) {
      running = std::max(running, interval.end);
      tile.prefix_ends.push_back(running);
    }
  }

  tiles.physical_.reserve(schedule.tile_count);
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    const auto physical = topology.physical(tile);
    if (!physical) return std::unexpected(RuntimeError(physical.error()));
    tiles.physical_.push_back(*physical);
  }

  // Allocations and commands by tile; 32-bit indices, as a tile entry is a few words per region
  // and these indexes are the profile's only cost that grows with the whole schedule.
  if (const auto count = nuv_platform::narrow<std::uint32_t>(schedule.allocations.size()); !count) {
    return std::unexpected(RuntimeError(count.error()));
  }
  bucket_by_tile<std::uint32_t>(
      schedule.tile_count,
      [&](auto&& visit) {
        for (std::uint32_t i = 0; i < schedule.allocations.size(); ++i) {
          visit(schedule.allocations[i].tile, i);
        }
      },
      tiles.allocation_offsets_, tiles.allocations_);

  std::uint64_t commands = 0;
  tiles.phase_first_command_.reserve(schedule.phases.size() + 1);
  for (const nuv_compiler::Phase& phase : schedule.phases) {
    tiles.phase_first_command_.push_back(static_cast<std::uint32_t>(commands));
    if (const nuv_compiler::ComputePhase* compute = phase.as_compute()) {
      commands += compute->commands.size();
      if (const auto count = nuv_platform::narrow<std::uint32_t>(commands); !count) {
        return std::unexpected(RuntimeError(count.error()));
      }
    }
  }
  tiles.phase_first_command_.push_back(static_cast<std::uint32_t>(commands));
  bucket_by_tile<TileCommand>(
      schedule.tile_count,
      [&](auto&& visit) {
        std::uint32_t ordinal = 0;
        for (const nuv_compiler::Phase& phase : schedule.phases) {
          const nuv_compiler::ComputePhase* compute = phase.as_compute();
          if (compute == nullptr) continue;
          for (const KernelCommand& command : compute->commands) {
            visit(command.tile,
                  TileCommand{static_cast<std::uint32_t>(nuv_compiler::TensorId{command.output}),
                              ordinal++});
          }
        }
      },
      tiles.command_offsets_, tiles.commands_);
  return tiles;
}

void MemoryProfileTiles::binding_names(const TileBindings& bindings, std::uint32_t address,
                                       std::uint32_t end) {
  auto count = static_cast<std::size_t>(
      std::ranges::partition_point(bindings.intervals,
                                   [end](const BindingInterval& i) { return i.start < end; }) -
      bindings.intervals.begin());
  names_.clear();
  while (count > 0 && address < bindings.prefix_ends[count - 1]) {
    const BindingInterval& interval = bindings.intervals[--count];
    if (interval.end > address) names_.push_back(*interval.name);
  }
  std::ranges::sort(names_);
  const auto repeated = std::ranges::unique(names_);
  names_.erase(repeated.begin(), repeated.end());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> MemoryProfileTiles::readers(
    const Allocation& allocation) const {
  const nuv_compiler::PhaseIndex phase = allocation.kind.phase;
  const std::vector<nuv_compiler::Phase>& phases = graph_->schedule.phases;
  if (phase + 1 >= phases.size() || !phases[phase + 1].is_compute()) return std::nullopt;
  return std::pair(phase_positions_[phase + 1], phase_positions_[phase + 2]);
}

MemoryProfileTiles::FirstRead MemoryProfileTiles::first_read(const Allocation& allocation) const {
  const auto low = static_cast<std::uint32_t>(allocation.tensor);
  const std::size_t mask = producers_.size() - 1;
  std::size_t slot = producer_slot(low, producers_.size());
  while (producers_[slot].position != 0 && producers_[slot].output_low != low) {
    slot = (slot + 1) & mask;
  }
  if (producers_[slot].position != 0) return {tile_commands_[producers_[slot].position - 1], true};
  if (allocation.kind.is_home()) return {};
  const auto positions = readers(allocation);
  return {positions && positions->first < positions->second ? tile_commands_[positions->first]
                                                            : nullptr,
          false};
}

void MemoryProfileTiles::name_region(std::uint16_t tile, const Allocation& allocation,
                                     const FirstRead& first, std::string& name) {
  binding_names(bindings_[physical_[tile]], allocation.address, allocation.end_saturating());
  const nuv_compiler::TensorId tensor = allocation.tensor;
  name_allocation(
      allocation, names_,
      [&]() -> const KernelCommand* {
        if (!first.shares_low_bits) return nullptr;
        if (first.command->output == tensor) return first.command;
        // Only a tensor id past 32 bits shares its low bits with another tensor's; its producer,
        // if any, is then found by a scan of the tile's commands.
        const auto producer = std::ranges::find_if(
            tile_commands_,
            [&](const KernelCommand* command) { return command->output == tensor; });
        return producer != tile_commands_.end() ? *producer : nullptr;
      },
      [&]() -> const KernelCommand* {
        const auto positions = readers(allocation);
        if (!positions) return nullptr;
        for (std::uint32_t position = positions->first; position < positions->second; ++position) {
          const KernelCommand* reader = tile_commands_[position];
          if (std::ranges::find(reader->inputs, tensor) != reader->inputs.end()) return reader;
        }
        return nullptr;
      },
      name);
}

void MemoryProfileTiles::index_producers(std::span<const TileCommand> commands) {
  // At most half full, so that a probe ends soon on an empty slot.
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(16, 2 * commands.size()));
  producers_.assign(slots, Producer{});
  // Only the first command of each low bits goes in: a GEMM's inner blocks all write one output,
  // and a probe past each of them would cost as much as the rest of the tile.
  for (std::uint32_t position = 0; position < commands.size(); ++position) {
    const std::uint32_t low = commands[position].output_low;
    std::size_t slot = producer_slot(low, slots);
    while (producers_[slot].position != 0 && producers_[slot].output_low != low) {
      slot = (slot + 1) & (slots - 1);
    }
    if (producers_[slot].position == 0) producers_[slot] = {low, position + 1};
  }
}

void MemoryProfileTiles::sort_regions() {
  // Lifetime bounds are keyed with the open end just past the tile's largest other bound, so
  // that a tile's key (address, live_from, live_until) fits in one word as a rule. Sorted
  // stably by that word, a radix sort leaves ties in list order without a key for it.
  std::uint32_t largest_address = 0;
  std::uint32_t largest_from = 0;
  std::uint32_t largest_until = 0;
  for (const Allocation& allocation : unsorted_) {
    largest_address = std::max(largest_address, allocation.address);
    if (const std::uint32_t from = phase_key(allocation.live_from); from != kSaturated) {
      largest_from = std::max(largest_from, from);
    }
    if (const std::uint32_t until = phase_key(allocation.live_until); until != kSaturated) {
      largest_until = std::max(largest_until, until);
    }
  }
  const auto bound_key = [](std::uint32_t key, std::uint32_t largest) -> std::uint64_t {
    return key == kSaturated ? std::uint64_t{largest} + 1 : key;
  };
  const auto until_bits = static_cast<unsigned>(std::bit_width(std::uint64_t{largest_until} + 1));
  const auto from_bits = static_cast<unsigned>(std::bit_width(std::uint64_t{largest_from} + 1));
  const unsigned bits =
      static_cast<unsigned>(std::bit_width(largest_address)) + from_bits + until_bits;
  keys_.clear();
  order_.clear();
  if (bits <= 64) {
    for (std::uint32_t i = 0; i < unsorted_.size(); ++i) {
      const Allocation& allocation = unsorted_[i];
      const std::uint64_t lifetime = bound_key(phase_key(allocation.live_from), largest_from)
                                         << until_bits |
                                     bound_key(phase_key(allocation.live_until), largest_until);
      const unsigned shift = from_bits + until_bits;
      keys_.push_back(
          {(shift < 64 ? std::uint64_t{allocation.address} << shift : 0) | lifetime, i});
    }
    // Least significant digit first, skipping the digits that all keys share. Every digit's
    // counts come from one read of the keys; a tile's few thousand keys spread over digits this
    // wide still go to places within the core's cache.
    constexpr unsigned kDigitBits = 11;
    constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1;
    const unsigned passes = (bits + kDigitBits - 1) / kDigitBits;
    digit_counts_.assign(std::size_t{passes} << kDigitBits, 0);
    for (const RegionKey& key : keys_) {
      for (unsigned pass = 0; pass < passes; ++pass) {
        ++digit_counts_[(std::size_t{pass} << kDigitBits) +
                        ((key.high >> (pass * kDigitBits)) & kDigitMask)];
      }
    }
    sorted_keys_.resize(keys_.size());
    for (unsigned pass = 0; pass < passes; ++pass) {
      const std::span<std::uint32_t> starts(
          digit_counts_.data() + (std::size_t{pass} << kDigitBits), std::size_t{1} << kDigitBits);
      if (std::ranges::find(starts, keys_.size()) != starts.end()) continue;
      std::uint32_t before = 0;
      for (std::uint32_t& start : starts) before += std::exchange(start, before);
      const unsigned shift = pass * kDigitBits;
      for (const RegionKey& key : keys_)
        sorted_keys_[starts[(key.high >> shift) & kDigitMask]++] = key;
      keys_.swap(sorted_keys_);
    }
  } else {
    for (std::uint32_t i = 0; i < unsorted_.size(); ++i) {
      const Allocation& allocation = unsorted_[i];
      keys_.push_back({std::uint64_t{allocation.address} << 32 | phase_key(allocation.live_from),
                       std::uint64_t{phase_key(allocation.live_until)} << 32 | i});
    }
    std::ranges::sort(keys_, [](const RegionKey& a, const RegionKey& b) {
      return a.high != b.high ? a.high < b.high : a.low < b.low;
    });
  }
  for (const RegionKey& key : keys_) order_.push_back(static_cast<std::uint32_t>(key.low));
}

const TileMemory& MemoryProfileTiles::tile(std::size_t tile) {
  const std::vector<Allocation>& allocations = graph_->schedule.allocations;
  const std::span<const TileCommand> commands(commands_.data() + command_offsets_[tile],
                                              commands_.data() + command_offsets_[tile + 1]);
  // The tile's commands, found once: its regions name them over and over. Walking the phases
  // along them also notes where each phase's commands start, so that a staged copy finds the
  // commands that may read it without a search.
  const std::vector<nuv_compiler::Phase>& phases = graph_->schedule.phases;
  tile_commands_.clear();
  phase_positions_.clear();
  for (std::size_t phase = 0; phase + 1 < phase_first_command_.size(); ++phase) {
    phase_positions_.push_back(static_cast<std::uint32_t>(tile_commands_.size()));
    for (std::size_t position = tile_commands_.size();
         position < commands.size() && commands[position].ordinal < phase_first_command_[phase + 1];
         ++position) {
      tile_commands_.push_back(&phases[phase].as_compute()->commands[commands[position].ordinal -
                                                                     phase_first_command_[phase]]);
    }
  }
  phase_positions_.push_back(static_cast<std::uint32_t>(tile_commands_.size()));
  index_producers(commands);
  // A tile's allocations lie far apart in the schedule's list, so each is asked for well before
  // it is read.
  unsorted_.clear();
  const std::uint32_t first = allocation_offsets_[tile];
  const std::uint32_t last = allocation_offsets_[tile + 1];
  for (std::uint32_t i = first; i < last; ++i) {
    if (i + kReadAhead < last) __builtin_prefetch(&allocations[allocations_[i + kReadAhead]]);
    unsorted_.push_back(allocations[allocations_[i]]);
  }
  sort_regions();

  const auto logical = static_cast<std::uint16_t>(tile);
  entry_.logical_tile = logical;
  entry_.physical_tile = physical_[tile];
  // Regions are overwritten in place, so that their texts keep their room from tile to tile.
  entry_.regions.resize(order_.size());
  first_reads_.clear();
  for (const std::uint32_t place : order_) {
    first_reads_.push_back(first_read(unsorted_[place]));
  }
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (i + kReadAhead < order_.size()) {
      if (const KernelCommand* ahead = first_reads_[i + kReadAhead].command) {
        // A command spans two cache lines.
        __builtin_prefetch(ahead);
        __builtin_prefetch(reinterpret_cast<const char*>(ahead) + sizeof(KernelCommand) - 1);
      }
    }
    const Allocation& allocation = unsorted_[order_[i]];
    MemoryRegion& region = entry_.regions[i];
    region.address = allocation.address;
    region.size = allocation.size;
    region.category = allocation.kind.is_home() ? "home" : "exchange_staging";
    region.name.clear();
    name_region(logical, allocation, first_reads_[i], region.name);
    region.tensor = allocation.tensor;
    region.live_from = allocation.live_from;
    region.live_until = allocation.live_until;
  }
  return entry_;
}

nuv_package::memory_profile::TileStream MemoryProfileTiles::stream() {
  return {.memory_base = nuv_package::kTileMemoryBase,
          .memory_size = nuv_package::kTileMemorySize,
          .tile_count = tile_count(),
          .tile = [this](std::size_t index) -> const TileMemory& { return tile(index); }};
}

std::expected<nuv_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph) {
  auto tiles = MemoryProfileTiles::prepare(graph);
  if (!tiles) return std::unexpected(std::move(tiles.error()));
  nuv_package::memory_profile::MemoryProfile profile{.memory_base = nuv_package::kTileMemoryBase,
                                                     .memory_size = nuv_package::kTileMemorySize,
                                                     .tiles = {}};
  profile.tiles.reserve(tiles->tile_count());
  for (std::size_t tile = 0; tile < tiles->tile_count(); ++tile) {
    profile.tiles.push_back(tiles->tile(tile));
  }
  return profile;
}

}  // namespace nuv_runtime
