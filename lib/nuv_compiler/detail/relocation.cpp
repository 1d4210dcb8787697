/*
 * Carries an appended plan's buffers into a parent schedule in steps that share the PlanBuffer
 * list. `place_plan_buffers` sorts that list and writes an address into each entry,
 * `placed_addresses` turns it into a map by tensor, and `move_plan_homes` applies both to the
 * plan's allocations, so placement must have succeeded first. The id helpers find the first tensor
 * id above a set of allocations and shift ids with an overflow check.
 */
#include "nuv_compiler/detail/relocation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "platform/checked.hpp"
#include "platform/debug.hpp"

namespace nuv_compiler {

// Fits `for_each_tensor_id` as its visitor: false ends that walk, with the ids visited earlier
// already shifted.
bool TensorShift::operator()(TensorId& tensor) const {
  const auto shifted = nuv_platform::checked_add(tensor, base);
  if (shifted) tensor = *shifted;
  return shifted.has_value();
}

std::optional<TensorId> largest_allocated_tensor(std::span<const Allocation> allocations) {
  std::optional<TensorId> largest;
  for (const Allocation& allocation : allocations) {
    if (!largest || allocation.tensor > *largest) largest = allocation.tensor;
  }
  return largest;
}

std::optional<TensorId> tensor_id_above(std::optional<TensorId> largest) {
  if (!largest) return TensorId{1};
  if (*largest == std::numeric_limits<TensorId>::max()) return std::nullopt;
  return *largest + 1;
}

std::expected<void, CompileError> place_plan_buffers(std::vector<PlanBuffer>& buffers,
                                                     PlacementOrder order, ParentSpace& space,
                                                     const PlaceBuffer& place) {
  if (order == PlacementOrder::LargestFirst) {
    std::ranges::stable_sort(buffers, std::greater<>{}, &PlanBuffer::size);
  } else {
    std::ranges::stable_sort(buffers, std::less<>{}, &PlanBuffer::size);
  }
  // Without `ever` lists the `resident` flag has no effect and each buffer goes by `live` alone.
  const bool two_lists = !space.ever.empty();
  for (PlanBuffer& buffer : buffers) {
    const bool in_ever = two_lists && buffer.resident;
    OccupiedList& own = in_ever ? space.ever[buffer.tile] : space.live[buffer.tile];
    auto address = place(own, buffer);
    // A refusal leaves the list sorted and the buffers before this one placed, their bytes still
    // marked in `space`.
    if (!address) return std::unexpected(address.error());
    // The place found lies inside a window of 32-bit addresses, so its end does too.
    if (two_lists) {
      // `place` has already entered the buffer in its own list, so only the other one is updated
      // here.
      OccupiedList& other = in_ever ? space.live[buffer.tile] : space.ever[buffer.tile];
      occupy(other, {*address, *address + buffer.size});
    }
    buffer.address = *address;
  }
  return {};
}

std::unordered_map<TensorId, std::uint32_t> placed_addresses(std::span<const PlanBuffer> buffers) {
  std::unordered_map<TensorId, std::uint32_t> addresses;
  addresses.reserve(buffers.size());
  // emplace keeps the first entry, so a tensor listed twice gets the address of its earlier
  // buffer.
  for (const PlanBuffer& buffer : buffers) addresses.emplace(buffer.tensor, buffer.address);
  return addresses;
}

std::uint32_t placed_address(const std::unordered_map<TensorId, std::uint32_t>& addresses,
                             TensorId tensor) {
  const auto found = addresses.find(tensor);
  if (found == addresses.end()) {
    nuv_platform::internal_fault("nuv_compiler",
                                 fmt::format("tensor {} of a plan was never placed", tensor));
  }
  return found->second;
}

void move_plan_homes(Schedule& plan, std::span<const PlanBuffer> buffers,
                     const std::unordered_map<TensorId, std::uint32_t>& addresses,
                     bool carry_contained, const std::function<bool(const Allocation&)>& stays) {
  std::unordered_map<std::uint16_t, std::vector<const PlanBuffer*>> by_tile;
  if (carry_contained) {
    for (const PlanBuffer& buffer : buffers) by_tile[buffer.tile].push_back(&buffer);
  }
  const auto containing = [&](const Allocation& a) -> const PlanBuffer* {
    const auto on_tile = by_tile.find(a.tile);
    if (on_tile == by_tile.end()) return nullptr;
    for (const PlanBuffer* buffer : on_tile->second) {
      // The end is summed in 64 bits, as planned plus size could wrap in 32.
      if (buffer->planned <= a.address &&
          std::uint64_t{a.end_saturating()} <= std::uint64_t{buffer->planned} + buffer->size) {
        return buffer;
      }
    }
    return nullptr;
  };
  for (Allocation& a : plan.allocations) {
    if (!a.kind.is_home() || (stays && stays(a))) continue;
    if (const auto found = addresses.find(a.tensor); found != addresses.end()) {
      a.address = found->second;
    } else if (const PlanBuffer* buffer = carry_contained ? containing(a) : nullptr) {
      // With a buffer planned at 1000 and placed at 5000, a Home at 1040 moves to 5040;
      // `containing` ensures the difference is not negative.
      a.address = buffer->address + (a.address - buffer->planned);
    }
  }
}

}  // namespace nuv_compiler
