#pragma once
// Appending a self-contained child schedule (phases numbered from 0) to a growing parent, and the
// small edits that the matrix-multiply appends make to a planned multiply around that append.

#include <expected>
#include <span>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

class ScheduleEdit;  // the compiler's own edit path (detail/schedule_edit.hpp)

// Moves the child's allocations and phases to the end of the parent's (the child's lists are
// empty afterwards) and merges its peak-SRAM map into the parent's, keeping the larger value per
// tile. Every phase number the child holds moves by the parent's phase count: lifetimes, staging
// phases and op ids. Only resident data keeps its program-start lifetime: a Home allocation live
// from 0 to the open end (weights and host inputs). Anything else that starts at the child's
// phase 0 (the first exchange's staging copies, the first wave's accumulators) starts at the
// child's first phase in the parent. Open ends stay open.
//
// Graph "composed schedules have different tile counts" leaves both schedules unchanged;
// "allocation phase overflow", "staging phase overflow" and "operation ID overflow" leave the
// parent unchanged.
std::expected<void, CompileError> append_child_schedule(Schedule& parent, Schedule& child);

// Adds `base` to every tensor id a schedule names: its allocations, transfers and kernel
// commands' outputs and inputs. False when an id would pass the largest one (the schedule is then
// partly renumbered). The planners renumber a self-contained plan with it before appending it.
bool shift_tensor_ids(Schedule& schedule, TensorId base);

// Adds `base` to every tensor id of a planned multiply: its placements, allocations, transfers
// and kernel commands. Graph "GEMM tensor ID overflow" (the plan is then partly renumbered).
std::expected<void, CompileError> remap_gemm_tensors(BlockedGemmPlan& plan, TensorId base);

// Before a plan is appended: its left blocks die when the multiply ends (their homes end at the
// plan's phase count) and its output blocks start at the plan's phase 1 instead of program start.
// Weight blocks stay resident.
void prepare_appended_gemm_lifetimes(BlockedGemmPlan& plan);

// Every Home allocation of the given tensors, from allocation `first_allocation` on, starts at
// `start`: the phase that fills them. The first form is one edit of its own.
void set_appended_gemm_left_start(Schedule& schedule, std::span<const TensorId> left_tensors,
                                  PhaseIndex start, std::size_t first_allocation = 0);
void set_appended_gemm_left_start(ScheduleEdit& edit, std::span<const TensorId> left_tensors,
                                  PhaseIndex start, std::size_t first_allocation);

}  // namespace nuv_compiler
