/*
 * Supplies the schedule's out-of-line operations: naming an allocation kind, finding a free tensor
 * id and appending phases at the end of the list.
 */
#include "nuv_compiler/schedule.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nuv_compiler/detail/relocation.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"

namespace nuv_compiler {

std::string AllocationKind::debug() const {
  return is_home() ? std::string("Home") : fmt::format("ExchangeStaging {{ phase: {} }}", phase);
}

std::expected<TensorId, CompileError> Schedule::next_tensor_id() const {
  // The index supplies the largest id, which avoids a scan of the allocations here.
  const auto next = tensor_id_above(ScheduleIndex::current(*this).largest_tensor());
  if (!next) return std::unexpected(CompileError::graph("tensor ID overflow"));
  return *next;
}

PhaseIndex Schedule::push_exchange(std::vector<Transfer> transfers) {
  // A schedule keeps millions of transfers and commands: no room past their count.
  transfers.shrink_to_fit();
  phases.push_back(Phase::exchange(std::move(transfers)));
  return phases.size() - 1;
}

PhaseIndex Schedule::push_compute(std::vector<KernelCommand> commands) {
  commands.shrink_to_fit();
  // Taken before the push, so the op stored in the phase equals the phase's own index.
  const PhaseIndex index = phases.size();
  phases.push_back(Phase::compute(index, std::move(commands)));
  return index;
}

}  // namespace nuv_compiler
