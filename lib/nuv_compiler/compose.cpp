/*
 * Joins a self-contained child schedule onto the end of a parent and adjusts a planned multiply
 * around that step. Phase numbers and tensor ids are shifted separately: append_child_schedule
 * moves phases only, so a plan whose ids would clash with the parent's has to be renumbered first.
 * prepare_appended_gemm_lifetimes writes phases in the plan's own numbering and so belongs before
 * the append, which then shifts them. set_appended_gemm_left_start writes its start phase as
 * given, in the numbering of the schedule it edits.
 */
#include "nuv_compiler/compose.hpp"

#include <algorithm>
#include <unordered_set>

#include "nuv_compiler/detail/process_state.hpp"
#include "nuv_compiler/detail/relocation.hpp"
#include "nuv_compiler/schedule_edit.hpp"
#include "platform/checked.hpp"
#include "platform/large_lists.hpp"

namespace nuv_compiler {

using nuv_platform::keep_as_spare;
using nuv_platform::reserve_growing;

namespace {

// Resident data is there before the program runs and stays to its end; composition keeps it so.
bool lives_for_whole_program(const Allocation& allocation) {
  return allocation.kind.is_home() && allocation.live_from == 0 &&
         allocation.live_until == kOpenEnd;
}

}  // namespace

std::expected<void, CompileError> append_child_schedule(Schedule& parent, Schedule& child) {
  if (parent.tile_count != child.tile_count) {
    return std::unexpected(CompileError::graph("composed schedules have different tile counts"));
  }
  // Taken before any phase is moved over. With 10 parent phases, a child lifetime of 0 to 3
  // becomes 10 to 13, while a Home allocation from 0 to the open end stays as it is.
  const PhaseIndex phase_base = parent.phases.size();

  // Every shift is checked before anything changes, so that an overflow leaves both schedules as
  // they were.
  const auto shifted = [&](PhaseIndex phase) {
    auto sum = nuv_platform::checked_add(phase, phase_base);
    // A shifted phase must also fit an allocation's 32-bit phase fields.
    if (sum && !PhaseField::fits(*sum)) sum.reset();
    return sum;
  };
  for (const Allocation& allocation : child.allocations) {
    if (!lives_for_whole_program(allocation) && !shifted(allocation.live_from)) {
      return std::unexpected(CompileError::graph("allocation phase overflow"));
    }
    if (allocation.live_until != kOpenEnd) {
      const auto until = shifted(allocation.live_until);
      // A finite end that lands exactly on kOpenEnd would read as open, so it counts as overflow
      // too.
      if (!until || *until == kOpenEnd) {
        return std::unexpected(CompileError::graph("allocation phase overflow"));
      }
    }
    if (allocation.kind.is_staging()) {
      const auto phase = shifted(allocation.kind.phase);
      if (!phase || *phase == kOpenEnd) {
        return std::unexpected(CompileError::graph("staging phase overflow"));
      }
    }
  }
  // The checked op ids are kept here so that the second pass over the phases has no way to fail
  // halfway.
  std::vector<OpId> ops;
  for (const Phase& phase : child.phases) {
    if (const ComputePhase* compute = phase.as_compute()) {
      const auto op = nuv_platform::checked_add(compute->op, phase_base);
      if (!op) return std::unexpected(CompileError::graph("operation ID overflow"));
      ops.push_back(*op);
    }
  }

  // Both passes visit the compute phases in the same order, so one iterator stays in step with
  // them.
  auto op = ops.begin();
  for (Phase& phase : child.phases) {
    if (ComputePhase* compute = phase.as_compute()) {
      compute->op = *op++;
      compute->commands.shrink_to_fit();
    } else {
      phase.as_exchange()->transfers.shrink_to_fit();
    }
  }
  for (Allocation& allocation : child.allocations) {
    // A Home allocation from 0 with a finite end is not resident by this test, so its start moves
    // as well.
    if (!lives_for_whole_program(allocation))
      allocation.live_from = allocation.live_from + phase_base;
    if (allocation.live_until != kOpenEnd)
      allocation.live_until = allocation.live_until + phase_base;
    if (allocation.kind.is_staging()) allocation.kind.phase = allocation.kind.phase + phase_base;
  }
  // A schedule of many layers holds tens of millions of allocations, and each regrowth copies
  // every one of them: grow fourfold, and early enough that the appenders' own few additions
  // before the next child do not regrow the list by themselves.
  const std::size_t needed = parent.allocations.size() + child.allocations.size();
  reserve_growing(parent.allocations, needed + needed / 4, 4);
  parent.allocations.insert(parent.allocations.end(), child.allocations.begin(),
                            child.allocations.end());
  parent.phases.insert(parent.phases.end(), std::make_move_iterator(child.phases.begin()),
                       std::make_move_iterator(child.phases.end()));
  // The buffer is handed on only after its allocations have been copied into the parent.
  keep_as_spare(child.allocations, detail::spare_allocations());
  // Moving from the elements leaves their count unchanged, so the list still has to be cleared.
  child.phases.clear();
  for (const auto& [tile, bytes] : child.peak_sram) {
    auto [entry, inserted] = parent.peak_sram.try_emplace(tile, bytes);
    if (!inserted) entry->second = std::max(entry->second, bytes);
  }
  return {};
}

bool shift_tensor_ids(Schedule& schedule, TensorId base) {
  return for_each_tensor_id(schedule, TensorShift{base});
}

// Placements refer to allocations by tensor id, so both must move by the same base. Each call adds
// the base again, so a plan is renumbered once.
std::expected<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, TensorId base) {
  const auto overflow = [] { return CompileError::graph("GEMM tensor ID overflow"); };
  const TensorShift shift{base};
  for (auto* blocks : {&plan.left, &plan.right, &plan.output}) {
    for (BlockPlacement& block : *blocks) {
      if (!shift(block.tensor)) return std::unexpected(overflow());
    }
  }
  if (!shift_tensor_ids(plan.schedule, base)) return std::unexpected(overflow());
  return {};
}

void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan) {
  std::unordered_set<TensorId> left;
  std::unordered_set<TensorId> output;
  for (const BlockPlacement& block : plan.left) left.insert(block.tensor);
  for (const BlockPlacement& block : plan.output) output.insert(block.tensor);
  // In a plan with phases 0 to 4 the left homes end at 5; appended behind 10 phases, they end at
  // 15.
  const PhaseIndex completion = plan.schedule.phases.size();
  for (Allocation& allocation : plan.schedule.allocations) {
    if (!allocation.kind.is_home()) continue;
    if (left.contains(allocation.tensor)) {
      // The finite end also stops the append from treating the block as resident, so its start is
      // shifted along with the phases.
      allocation.live_until = completion;
    } else if (output.contains(allocation.tensor) && allocation.live_from == 0) {
      // An open-ended output left at 0 would pass for resident data and hold its memory from
      // program start. From 1 it is shifted like the rest.
      allocation.live_from = 1;
    }
  }
}

void set_appended_gemm_left_start(Schedule& schedule, std::span<const TensorId> left_tensors,
                                  PhaseIndex start, std::size_t first_allocation) {
  ScheduleEdit edit(schedule);
  set_appended_gemm_left_start(edit, left_tensors, start, first_allocation);
  edit.commit();
}

void set_appended_gemm_left_start(ScheduleEdit& edit, std::span<const TensorId> left_tensors,
                                  PhaseIndex start, std::size_t first_allocation) {
  const std::unordered_set<TensorId> left(left_tensors.begin(), left_tensors.end());
  const std::vector<Allocation>& allocations = edit.schedule().allocations;
  // Starting at an index leaves earlier homes of the same tensors alone: with 200 allocations
  // present before an append, passing 200 touches only the appended ones.
  for (std::size_t i = first_allocation; i < allocations.size(); ++i) {
    const Allocation& allocation = allocations[i];
    if (allocation.kind.is_home() && left.contains(allocation.tensor)) {
      edit.set_lifetime(i, start, allocation.live_until);
    }
  }
}

}  // namespace nuv_compiler
