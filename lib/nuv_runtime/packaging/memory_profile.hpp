#pragma once
// The allocator memory profile: every SRAM allocation of the compiled graph, per tile, named for
// a reader. A region takes the names of the bindings whose bytes lie in it, else the name of the
// command that produces its tensor there, else of the command that reads an exchanged copy,
// else its tensor id. Runtime objects that packaging adds are not in it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "nuv_package/memory_profile.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"

namespace nuv_runtime {

// The profile's tile entries, made one at a time from a graph that outlives this: a profile of
// many layers holds millions of regions, too many to keep whole. Everything a tile entry needs
// is indexed once by tile, so that a tile costs what it holds.
class MemoryProfileTiles {
 public:
  // Fails as allocator_memory_profile does, before any tile is made.
  static std::expected<MemoryProfileTiles, RuntimeError> prepare(const ExecutableGraph& graph);

  std::size_t tile_count() const { return physical_.size(); }
  // The entry of logical tile `tile` (below tile_count), valid until the next call.
  const nuv_package::memory_profile::TileMemory& tile(std::size_t tile);
  // Every entry, one at a time, for `nuv_package::memory_profile::write`.
  nuv_package::memory_profile::TileStream stream();

 private:
  // One binding slice of a physical tile, by byte range.
  struct BindingInterval {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    const std::string* name = nullptr;
  };
  // One physical tile's binding slices sorted by (start, end), with the running maximum of
  // their ends, so that an allocation's overlaps are found by a binary search and a walk back
  // that stops once no earlier slice reaches the allocation.
  struct TileBindings {
    std::vector<BindingInterval> intervals;
    std::vector<std::uint32_t> prefix_ends;
  };
  // A kernel command of one tile: its output's low 32 bits, for a search by tensor that a read
  // of the command confirms, and its place among all commands of the schedule in order.
  struct TileCommand {
    std::uint32_t output_low = 0;
    std::uint32_t ordinal = 0;
  };

  explicit MemoryProfileTiles(const ExecutableGraph& graph) : graph_(&graph) {}

  // The names of the bindings of `bindings` sharing bytes with [address, end), each once,
  // sorted, into names_.
  void binding_names(const TileBindings& bindings, std::uint32_t address, std::uint32_t end);

  // The first command name_region reads for `allocation`, or null: the tile's first command
  // whose output has the tensor's low bits (its producer unless the id is past 32 bits), else the
  // first command of the phase that may read a staged copy.
  struct FirstRead {
    const nuv_compiler::KernelCommand* command = nullptr;
    bool shares_low_bits = false;  // whether `command` is the one with the tensor's low bits
  };
  FirstRead first_read(const nuv_compiler::Allocation& allocation) const;
  // Names a region of `allocation` on logical tile `tile` into `name`; `first` is its first_read.
  void name_region(std::uint16_t tile, const nuv_compiler::Allocation& allocation,
                   const FirstRead& first, std::string& name);
  // The places in the tile's list of the commands that may read the staged copy `allocation`,
  // those of the phase after its exchange; none when that phase is not a compute phase.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> readers(
      const nuv_compiler::Allocation& allocation) const;
  // Fills producers_ with the first of the tile's commands for each low bits of an output.
  void index_producers(std::span<const TileCommand> commands);
  // Fills order_ with the places of unsorted_'s allocations in region order.
  void sort_regions();

  const ExecutableGraph* graph_;
  std::vector<std::uint16_t> physical_;             // by logical tile
  std::vector<TileBindings> bindings_;              // by physical tile
  std::vector<std::uint32_t> allocation_offsets_;   // by logical tile, into allocations_
  std::vector<std::uint32_t> allocations_;          // indices, by tile, in allocation order
  std::vector<std::uint32_t> command_offsets_;      // by logical tile, into commands_
  std::vector<TileCommand> commands_;               // by tile, in schedule order
  std::vector<std::uint32_t> phase_first_command_;  // by phase, and one past the last
  // Scratch of the tile being made.
  // A region's sort key, and its place in the tile's list (which breaks ties) in the low bits of
  // `low`.
  struct RegionKey {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
  };
  std::vector<nuv_compiler::Allocation> unsorted_;  // the tile's allocations in list order
  std::vector<RegionKey> keys_;
  std::vector<RegionKey> sorted_keys_;
  std::vector<std::uint32_t> digit_counts_;  // by sort pass and digit
  std::vector<std::uint32_t> order_;  // places in unsorted_, so that regions are read in order
  // One of the tile's commands by its output's low bits, and its place in the tile's list plus
  // one (0 for an empty slot).
  struct Producer {
    std::uint32_t output_low = 0;
    std::uint32_t position = 0;
  };
  std::vector<const nuv_compiler::KernelCommand*> tile_commands_;  // the tile's, in its order
  // By phase, and one past the last: where its commands start in tile_commands_.
  std::vector<std::uint32_t> phase_positions_;
  // Open addressing by output, probed linearly from the output's hash: the first of the tile's
  // commands with each low bits of an output.
  std::vector<Producer> producers_;
  std::vector<std::string_view> names_;
  std::vector<FirstRead> first_reads_;  // by region
  nuv_package::memory_profile::TileMemory entry_;
};

// One tile entry per logical tile of the schedule, regions sorted stably by (address,
// live_from, live_until). Fails when the schedule has more tiles than the card or a binding
// slice names a physical tile the card lacks.
std::expected<nuv_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph);

// "GEMM accumulator block ({row}, {column})" for a "gemm_" command with both block keys, else
// "output of {label}" (the "label" metadata, or the operation name without one).
std::string allocation_command_name(const nuv_compiler::KernelCommand& command);

// What names a region that no binding covers, gathered from the schedule once. A whole-schedule
// map: the profile itself indexes by tile instead (MemoryProfileTiles).
struct AllocationNameIndex {
  struct TileTensor {
    std::uint16_t tile = 0;
    nuv_compiler::TensorId tensor = 0;
    friend bool operator==(const TileTensor&, const TileTensor&) = default;
  };
  struct TileTensorHash {
    std::size_t operator()(const TileTensor& key) const {
      const std::uint64_t hash = (key.tensor * 0x9E3779B97F4A7C15ull) ^ key.tile;
      return static_cast<std::size_t>(hash ^ (hash >> 29));
    }
  };
  // The commands of one compute phase as (tile, command index), ordered by tile and then by
  // command: a staged copy finds its reader without a scan of the phase.
  struct PhaseReaders {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> by_tile;
  };

  // The first command producing each tensor on each tile, which names the tensor there.
  std::unordered_map<TileTensor, const nuv_compiler::KernelCommand*, TileTensorHash> output_names;
  // By phase; filled only for the compute phases right after an exchange that stages copies.
  std::vector<PhaseReaders> readers;
};

// The index of a schedule; it points into the schedule's commands, so the schedule must outlive
// it.
AllocationNameIndex allocation_name_index(const nuv_compiler::Schedule& schedule);

// A region's name: the names of the bindings whose bytes lie in it (sorted, each once) joined by
// ", "; else the name of the first command producing its tensor on its tile; else, for a staged
// copy of exchange phase k, "input to {label}" of the first command of compute phase k + 1 on
// its tile that reads it; else "tensor {} staging for phase {}" or "tensor {} home". The
// allocation is one of the graph's schedule, whose index `index` is.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const nuv_compiler::Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const AllocationNameIndex& index);

}  // namespace nuv_runtime
