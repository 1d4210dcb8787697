/*
 * Builds the pieces an appender adds to a schedule: tensor ids, commands and landing buffers. An
 * address from StagingCursors::place goes into staging_allocation. Cursors only move up, so copies
 * that must not overlap need to share one StagingCursors object.
 */
#include "nuv_compiler/detail/append_support.hpp"

#include <fmt/format.h>

#include "nuv_compiler/kernels.hpp"
#include "platform/checked.hpp"

namespace nuv_compiler::append_support {

// Nothing is recorded in the schedule, so a second call before the new allocations are added
// returns the same ids.
std::expected<TensorId, CompileError> reserve_tensor_ids(const Schedule& schedule,
                                                         std::size_t count) {
  auto first = schedule.next_tensor_id();
  if (!first) return first;
  if (!nuv_platform::checked_add(*first, count)) {
    return std::unexpected(CompileError::graph("tensor ID overflow"));
  }
  return first;
}

// For example, 100 gives [100, 16, 4].
InlineVector<std::uint32_t, 3> spread_over_workers(std::uint32_t count) {
  return {count, count / kernels::kWorkerCount, count % kernels::kWorkerCount};
}

KernelCommand make_command(CommandSpec spec) {
  KernelCommand command;
  command.tile = spec.tile;
  command.output = spec.output;
  command.inputs = std::move(spec.inputs);
  command.arguments = std::move(spec.arguments);
  command.specialization.operation = spec.operation;
  command.specialization.shape = std::move(spec.shape);
  command.specialization.worker_count = kernels::kWorkerCount;
  command.specialization.role = std::move(spec.role);
  command.specialization.alignment = spec.alignment;
  std::vector<Metadata::Entry> metadata(spec.metadata.begin(), spec.metadata.end());
  command.metadata = Metadata(metadata);
  return command;
}

// A copy received in phase 4 gets the lifetime 4 to 5 and also carries 4 in its kind, so
// renumbering phases must change all three fields.
Allocation staging_allocation(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t size, PhaseIndex exchange_phase) {
  return Allocation{.tensor = tensor,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = exchange_phase,
                    .live_until = exchange_phase + 1,
                    .kind = AllocationKind::exchange_staging(exchange_phase)};
}

std::expected<std::uint32_t, CompileError> StagingCursors::place(
    std::uint16_t tile, std::uint32_t bytes, std::string_view overflow_text,
    std::string_view exhausted_format) {
  if (tile >= cursors_.size()) {
    return std::unexpected(CompileError::graph(
        fmt::format("tile {} is beyond the schedule's {} tiles", tile, cursors_.size())));
  }
  std::uint32_t& cursor = cursors_[tile];
  const std::uint32_t address = cursor;
  const auto end = nuv_platform::checked_add(address, bytes);
  // From a cursor on a multiple of 32, a copy of 100 bytes moves it by 128.
  const auto next = end ? nuv_platform::checked_align_up<std::uint32_t>(*end, 32) : std::nullopt;
  if (!next) return std::unexpected(CompileError::memory(std::string(overflow_text)));
  if (*next > kStagingLimit) {
    // The format is not checked at compile time; it may use the tile as its only argument.
    return std::unexpected(CompileError::memory(fmt::format(fmt::runtime(exhausted_format), tile)));
  }
  // Stored only after both checks, so a refused copy leaves the cursor where it was.
  cursor = *next;
  return address;
}

}  // namespace nuv_compiler::append_support
