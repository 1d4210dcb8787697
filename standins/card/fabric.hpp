#pragma once
// The card's exchange fabric as the emulator times it. A tile's physical id carries its place:
// bit 0 the block parity, bit 1 the lane, bits 2..5 the column (bit 5 its half), bits 6..10 the
// row. A word a tile sends at cycle t reaches a receiver's mux at t + time_to_mux(sender,
// receiver), is taken when the receiver's mux selects the sender at that cycle, and reaches the
// receiver's memory `landing_latency` cycles later, at the address its receive pointer then
// holds. A send in direction 1 or 2 reaches only the tiles that lie that way; direction 3 reaches
// every tile.

#include <cstdint>

namespace nuv_card::fabric {

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// 1 when the destination lies at a displacement of 1 or more, else 2.
std::uint8_t direction(std::uint32_t source, std::uint32_t destination);
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);
// Cycles from a receiver's mux to its memory: `kBaseLandingLatency` plus two per row.
inline constexpr std::uint32_t kBaseLandingLatency = 52;
std::uint32_t landing_latency(std::uint32_t receiver);
// Whether a word sent in `direction` reaches `destination`.
bool reaches(std::uint8_t direction, std::uint32_t source, std::uint32_t destination);
// The mux id under which a tile's words reach the host: 1536 + the tile's parity and column.
std::uint32_t host_mux(std::uint32_t tile);

}  // namespace nuv_card::fabric
