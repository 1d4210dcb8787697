#pragma once
// Test helper: checks the invariants every planner's schedule keeps, so that each planner's
// tests can run it on every plan they build.
//
// - numbering: every compute phase's op is its index; optionally, new tensors take ids at or
//   above a given base;
// - phase pattern: a schedule that has phases starts with an exchange phase;
// - allocations: on a tile below the tile count, inside the tile window, live_from <= live_until
//   and lifetimes within the phase list (or open-ended);
// - transfers: distinct tiles, whole words within one transfer, no tile receiving one tensor
//   twice in a phase, the source holding the tensor then, and a landing buffer of the phase in
//   the staging window that a later compute phase on that tile reads;
// - homes: every command output, and every input not read from staging, has a home on the
//   command's tile that is live in the phase (or is an address-only alias inside live memory);
// - memory: no two live allocations of one tile overlap in bytes, except that an allocation may
//   lie wholly inside another in both bytes and lifetime (an alias inside its parent).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::testing {

struct CheckOptions {
  // Allocations from this index on that name a tensor no earlier allocation names must use ids
  // at or above `first_new_tensor`.
  std::size_t first_new_allocation = 0;
  std::optional<TensorId> first_new_tensor = std::nullopt;
  // Stop collecting after this many violations.
  std::size_t max_violations = 20;
  // Tensors that kernels read through another input's address rather than by name (the layer
  // norm's beta, right after gamma): their staged copies need no command that names them.
  std::vector<TensorId> implicit_inputs = {};
};

// Every violation found, as readable text; empty for a sound schedule.
std::vector<std::string> schedule_violations(const Schedule& schedule,
                                             const CheckOptions& options = {});

// Adds a test failure naming each violation.
void expect_valid_schedule(const Schedule& schedule, const CheckOptions& options = {});

}  // namespace nuv_compiler::testing
