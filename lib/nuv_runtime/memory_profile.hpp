#pragma once
// The allocator memory profile: every SRAM allocation of the compiled graph, per tile, named for
// a reader. A region takes the names of the bindings whose bytes lie in it, else the name of the
// command that produces its tensor there, else of the command that reads an exchanged copy,
// else its tensor id. Runtime objects that packaging adds are not in it.

#include <expected>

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

}  // namespace nuv_runtime
