/*
 * Computes where tiles lie relative to one another on the exchange fabric and how long a word
 * takes between them. The helpers cut a physical id into its bit fields, route_displacement turns
 * two ids into a signed distance, and direction, reaches and time_to_mux build on that distance.
 * All of it is plain arithmetic on the ids, with no shared state.
 */
#include "card/fabric.hpp"

#include <cstdlib>

namespace nuv_card::fabric {
namespace {

std::int32_t column(std::uint32_t tile) {
  return static_cast<std::int32_t>(tile >> 2 & 0xF);
}
std::int32_t half(std::uint32_t tile) {
  return static_cast<std::int32_t>(tile >> 5 & 1);
}
std::int32_t parity(std::uint32_t tile) {
  return static_cast<std::int32_t>(tile & 1);
}
std::int32_t lane(std::uint32_t tile) {
  return static_cast<std::int32_t>(tile >> 1 & 1);
}
std::int32_t row(std::uint32_t tile) {
  return static_cast<std::int32_t>(tile >> 6 & 0x1F);
}
// Columns fold at the middle of the fabric: 8..15 run back over 7..0.
std::int32_t folded(std::int32_t c) {
  return c < 8 ? c : 15 - c;
}

}  // namespace

// Each folded column counts 6 and the side adds 1, 2, 4 or 5, so the result is never 0 and its
// sign alone settles the direction. From tile 0 to tile 4 it is 6 + 1 = 7; back again it is -6 + 1
// = -5.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t mux = folded(column(source)) + (half(source) ^ parity(source));
  const std::int32_t base = (folded(column(destination)) - mux) * 6;
  const bool same_side = half(destination) == parity(destination);
  const std::int32_t side = lane(destination) == 0 ? (same_side ? 1 : 5) : (same_side ? 2 : 4);
  return base + side;
}

std::uint8_t direction(std::uint32_t source, std::uint32_t destination) {
  return route_displacement(source, destination) >= 1 ? 1 : 2;
}

// The result can be negative: tile 0 to itself gives 3 + 1 + 1 - 34 = -29.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
  const std::int32_t crossing = 8 * half(source) + 3 - column(destination);
  const std::int32_t turn =
      half(source) == half(destination) ? column(source) % 8 + 1 : 16 - column(source) % 8;
  return crossing + 4 * folded(column(source)) + turn - 4 * folded(column(destination)) +
         2 * (row(source) - row(destination)) + std::abs(route_displacement(source, destination)) -
         34;
}

std::uint32_t landing_latency(std::uint32_t receiver) {
  return kBaseLandingLatency + 2 * static_cast<std::uint32_t>(row(receiver));
}

bool reaches(std::uint8_t way, std::uint32_t source, std::uint32_t destination) {
  return way == 3 || way == direction(source, destination);
}

// The mask clears the lane bit, so tiles 4 and 6 both give 1540.
std::uint32_t host_mux(std::uint32_t tile) {
  return 1536 + (tile & 0x3D);
}

}  // namespace nuv_card::fabric
