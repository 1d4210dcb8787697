#pragma once
// Lifetime edits that a graph builder makes after planning: closing the open-ended home storage
// of consumed tensors (and of aliases inside their bytes) so later appends may reuse it, and
// making host-filled tensors resident for the whole program.

#include <algorithm>
#include <expected>
#include <iterator>
#include <ranges>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::rowwise {

// With p the schedule's phase count: every open-ended Home allocation that lies, on its tile,
// wholly inside the merged bytes of the named tensors' open-ended Home allocations (touching
// ranges merge) gets live_until = p. Repeated ids count once.
//
// Graph "cannot end unknown tensor {}" for an id without any allocation, and "tensor {} has
// already ended" for one whose Home allocations are all closed (its bytes may belong to a live
// tensor by now); Graph "tensor cannot end before an alias becomes live" for an affected
// allocation that starts at or after p. A refusal leaves the schedule unchanged.
std::expected<void, CompileError> end_tensor_lifetimes(Schedule& schedule,
                                                       std::span<const TensorId> tensors);

// Every Home allocation of the named tensors becomes live from 0 to the open end. Graph
// "cannot retain unknown tensor {}" for an id without a Home allocation, leaving the schedule
// unchanged.
std::expected<void, CompileError> make_tensors_resident(Schedule& schedule,
                                                        std::span<const TensorId> tensors);

// The tensor ids of a list of placements (blocks or row shards), for the edits above.
template <std::ranges::input_range Placements>
std::vector<TensorId> tensors_of(const Placements& placements) {
  std::vector<TensorId> ids;
  for (const auto& placement : placements) ids.push_back(placement.tensor);
  return ids;
}

// The tensor ids of several placement lists joined one after the other.
template <std::ranges::input_range First, std::ranges::input_range... Rest>
std::vector<TensorId> tensors_of(const First& first, const Rest&... rest) {
  std::vector<TensorId> ids = tensors_of(first);
  (std::ranges::copy(tensors_of(rest), std::back_inserter(ids)), ...);
  return ids;
}

}  // namespace nuv_compiler::rowwise
