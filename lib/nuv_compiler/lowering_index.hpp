#pragma once
// Where a tensor lives on a tile during lowering: the allocations of each (tensor, tile)
// location in schedule order, held as one flat list of references into the schedule's
// allocations so that building it for hundreds of thousands of allocations stays cheap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

// A tensor on one logical tile.
struct Location {
  TensorId tensor = 0;
  std::uint16_t tile = 0;

  friend bool operator==(const Location&, const Location&) = default;
};

struct LocationHash {
  std::size_t operator()(const Location& location) const noexcept {
    // Mix so that neighbouring tensors on neighbouring tiles spread over the buckets.
    std::uint64_t key = (static_cast<std::uint64_t>(location.tensor) << 16) ^ location.tile;
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return static_cast<std::size_t>(key);
  }
};

class LoweringIndex {
 public:
  // Borrows `allocations`, which must outlive the index.
  explicit LoweringIndex(std::span<const Allocation> allocations);

  // The location's allocations in schedule order; empty when there are none.
  std::span<const Allocation* const> at(TensorId tensor, std::uint16_t tile) const;

  bool has_home(TensorId tensor, std::uint16_t tile) const;

  // The first Home allocation's address, whatever its lifetime; Memory "missing home allocation
  // for tensor {} on tile {}" when there is none.
  std::expected<std::uint32_t, CompileError> home_address(TensorId tensor,
                                                          std::uint16_t tile) const;

  // The staged copy that compute phase `phase` reads (the first staging allocation of any phase
  // with live_from < phase <= live_until), else the home address.
  std::expected<std::uint32_t, CompileError> compute_input_address(TensorId tensor,
                                                                   std::uint16_t tile,
                                                                   PhaseIndex phase) const;

 private:
  struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
  };
  std::vector<const Allocation*> ordered_;  // grouped by location, schedule order within
  std::unordered_map<Location, std::uint32_t, LocationHash> ids_;  // location -> range number
  std::vector<Range> ranges_;
};

}  // namespace nuv_compiler
