#pragma once
// The allocator memory profile: every SRAM allocation of the compiled graph, per tile, named for
// a reader. A region takes the names of the bindings whose bytes lie in it, else the name of the
// command that produces its tensor there, else of the command that reads an exchanged copy,
// else its tensor id. Runtime objects that packaging adds are not in it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "nuv_package/memory_profile.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/executable_graph.hpp"

namespace nuv_runtime {

// One tile entry per logical tile of the schedule, regions sorted stably by (address,
// live_from, live_until). Fails when the schedule has more tiles than the card or a binding
// slice names a physical tile the card lacks.
std::expected<nuv_package::memory_profile::MemoryProfile, RuntimeError> allocator_memory_profile(
    const ExecutableGraph& graph);

// "GEMM accumulator block ({row}, {column})" for a "gemm_" command with both block keys, else
// "output of {label}" (the "label" metadata, or the operation name without one).
std::string allocation_command_name(const nuv_compiler::KernelCommand& command);

// What names a region that no binding covers, gathered from the schedule once.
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
