/*
 * Checks transfer word counts against the allowed range and builds the K350 table by appending ids
 * in logical order, so each index is the logical tile.
 */
#include "nuv_exchange/topology.hpp"

namespace nuv_exchange {

std::expected<void, ExchangeError> validate_count(std::uint32_t count) {
  if (count == 0 || count > kMaxExchangeWords) return std::unexpected(ExchangeError::count(count));
  return {};
}

Topology Topology::k350() {
  Topology topology;
  topology.logical_to_physical.reserve(kK350TileCount);
  for (std::uint16_t l = 0; l < kK350TileCount; ++l) {
    topology.logical_to_physical.push_back(k350_logical_to_physical(l));
  }
  return topology;
}

}  // namespace nuv_exchange
