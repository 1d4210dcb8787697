#pragma once
// The K350 card's tile numbering: logical tiles 0..1471 and their 16-bit physical ids.
//
// Physical id bits: 0 block parity, 1 lane, 2..5 column, 6..10 row; bits 11..15 are zero.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_exchange/error.hpp"

namespace nuv_exchange {

inline constexpr std::uint16_t kK350TileCount = 1472;

struct Plan;           // rows.hpp
struct MulticastPlan;  // rows.hpp

// Pure; `logical` must be below 1472.
constexpr std::uint16_t k350_logical_to_physical(std::uint16_t logical) {
  const unsigned pair = logical / 2u;
  const unsigned lane = logical % 2u;
  const unsigned block = pair / 23u;
  unsigned row = pair % 23u;
  if (block % 2u == 1u) row = 22u - row;
  const unsigned column_bits = (block / 2u) * 4u + block % 2u;
  return static_cast<std::uint16_t>(row * 64u + column_bits + lane * 2u);
}

std::expected<void, ExchangeError> validate_count(std::uint32_t count);

struct Topology {
  std::vector<std::uint16_t> logical_to_physical;

  static Topology k350();

  std::expected<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical.size()) return std::unexpected(ExchangeError::tile(logical));
    return logical_to_physical[logical];
  }
  std::size_t tile_count() const { return logical_to_physical.size(); }

  // The exchange rows of one transfer of `count` words (rows.hpp).
  std::expected<Plan, ExchangeError> point_to_point(std::uint16_t sender_logical,
                                                    std::uint16_t receiver_logical,
                                                    std::uint32_t count) const;
  std::expected<MulticastPlan, ExchangeError> multicast(
      std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
      std::uint32_t count, std::uint32_t schedule_offset) const;
};

}  // namespace nuv_exchange
