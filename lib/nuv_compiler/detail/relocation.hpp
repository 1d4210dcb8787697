#pragma once
// Moving a self-contained plan (tensors and phases numbered from its own start, buffers where
// its planner put them) into a parent schedule: its tensors renumbered above the parent's, its
// tiles turned, its buffers placed into the parent's free SRAM. The planners that append a plan
// (the blocked multiply, the attention) differ in which buffers move, where each may go and in
// which order; the placement itself, one buffer after another into the free bytes of its tile,
// and the move of the plan's allocations that follows are the same.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

// Visits every tensor id the schedule names, each as a reference it may change: allocations,
// then phase by phase the transfers and the kernel commands' outputs and inputs. Stops at the
// first id for which `visit` returns false; false then.
template <class Visit>
bool for_each_tensor_id(Schedule& schedule, Visit&& visit) {
  for (Allocation& allocation : schedule.allocations) {
    if (!visit(allocation.tensor)) return false;
  }
  for (Phase& phase : schedule.phases) {
    if (ExchangePhase* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        // A transfer keeps its id in two 32-bit halves: visit a whole copy.
        TensorId tensor = transfer.tensor;
        if (!visit(tensor)) return false;
        transfer.tensor = tensor;
      }
    } else if (ComputePhase* compute = phase.as_compute()) {
      for (KernelCommand& command : compute->commands) {
        // Kernel commands keep theirs in halves too: visit whole copies.
        TensorId output = command.output;
        if (!visit(output)) return false;
        command.output = output;
        for (TensorIdField& input : command.inputs) {
          TensorId tensor = input;
          if (!visit(tensor)) return false;
          input = tensor;
        }
      }
    }
  }
  return true;
}

// The same for every tile number the schedule names, the peak-SRAM keys aside: allocations,
// transfers' sources and destinations, kernel commands.
template <class Visit>
void for_each_tile_id(Schedule& schedule, Visit&& visit) {
  for (Allocation& allocation : schedule.allocations) visit(allocation.tile);
  for (Phase& phase : schedule.phases) {
    if (ExchangePhase* exchange = phase.as_exchange()) {
      for (Transfer& transfer : exchange->transfers) {
        visit(transfer.source_tile);
        visit(transfer.destination_tile);
      }
    } else if (ComputePhase* compute = phase.as_compute()) {
      for (KernelCommand& command : compute->commands) visit(command.tile);
    }
  }
}

// Adds `base` to a tensor id; false, leaving the id as it was, when the sum would pass the
// largest id.
struct TensorShift {
  TensorId base = 0;
  bool operator()(TensorId& tensor) const;
};

// The largest tensor id among the allocations, if any.
std::optional<TensorId> largest_allocated_tensor(std::span<const Allocation> allocations);

// The id above `largest`, 1 when there is none; none when `largest` is the largest id.
std::optional<TensorId> tensor_id_above(std::optional<TensorId> largest);

// One buffer of the plan on its way into the parent: the plan's tensor on a parent tile, where
// the plan put it, and where it goes.
struct PlanBuffer {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t planned = 0;
  std::uint32_t size = 0;
  // Resident buffers (weights) must clear every byte the parent ever holds; the others only what
  // the parent keeps live once the plan starts.
  bool resident = false;
  std::uint32_t address = 0;
};

// The parent's occupied bytes per tile: `live`, those live from the plan's first phase on, and
// `ever`, those of any phase (left empty when no buffer is resident). Each placed buffer joins
// both, so that the next one does not meet it.
struct ParentSpace {
  std::vector<OccupiedList> live;
  std::vector<OccupiedList> ever;
};

enum class PlacementOrder : std::uint8_t { LargestFirst = 0, SmallestFirst = 1 };

// Where one buffer goes: an address taken from the tile's list it is given (`ever` for a
// resident buffer, else `live`), inserted there; the error to refuse it with otherwise.
using PlaceBuffer = std::function<std::expected<std::uint32_t, CompileError>(
    OccupiedList& occupied, const PlanBuffer& buffer)>;

// Sorts the buffers by size in the order given, equal sizes keeping list order so that the
// result is reproducible, and places each in turn; the first refusal ends the placement.
std::expected<void, CompileError> place_plan_buffers(std::vector<PlanBuffer>& buffers,
                                                     PlacementOrder order, ParentSpace& space,
                                                     const PlaceBuffer& place);

// The new address of each placed buffer's tensor.
std::unordered_map<TensorId, std::uint32_t> placed_addresses(std::span<const PlanBuffer> buffers);
// The new address of `tensor`, one of the placed buffers' (any other is an internal fault).
std::uint32_t placed_address(const std::unordered_map<TensorId, std::uint32_t>& addresses,
                             TensorId tensor);

// Moves the plan's Home allocations with its buffers: a buffer's own tensor to its new address,
// and with `carry_contained` any other Home that lies inside a buffer's planned bytes on its
// tile, at the same offset. Homes for which `stays` holds are left where the plan put them.
void move_plan_homes(Schedule& plan, std::span<const PlanBuffer> buffers,
                     const std::unordered_map<TensorId, std::uint32_t>& addresses,
                     bool carry_contained,
                     const std::function<bool(const Allocation&)>& stays = nullptr);

}  // namespace nuv_compiler
