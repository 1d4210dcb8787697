#pragma once
// Host-exchange packets: the two-word headers that introduce each packet between the host's
// exchange pages and tile memory, their size classes, and the cutting of a transfer into packets
// that never cross a 4 KiB host page.

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "nuv_exchange/error.hpp"
#include "nuv_exchange/tile_memory.hpp"

namespace nuv_exchange {

inline constexpr std::uint32_t kHostPageBytes = 4096;

// Physical tiles a host transfer can name.
inline constexpr std::uint16_t kMaxHostTile = 4095;
// Headers carry the tile id from bit 15 up to the packet-kind bits at 26: ids up to 2047.
inline constexpr std::uint16_t kMaxHostHeaderTile = 2047;

enum class HostPacketSize : std::uint8_t {
  Short = 0,  // 4..=60 bytes in 4-byte units
  Long = 1,   // 64..=1024 bytes in 64-byte units
};

struct HostPacketHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  friend bool operator==(const HostPacketHeader&, const HostPacketHeader&) = default;
};

struct HostTransferChunk {
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  HostPacketHeader header;
  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

// The two tiles of one host transfer.
struct HostHierarchy {
  std::uint16_t xreq_physical_tile = 0;    // sends the exchange request
  std::uint16_t target_physical_tile = 0;  // whose memory is read or written
  friend bool operator==(const HostHierarchy&, const HostHierarchy&) = default;
};

// The exchange-request tile is the row-0 tile of the target's column with the same block parity
// and lane 0.
std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile);

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes);

// ---- Building blocks ----

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile);
// 1536 + (tile & 0x3D).
std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile);
std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset,
                                                              std::uint32_t bytes);
// The host offset in units of the size class, from bit 4, over the length field; fails when the
// packet is not of that class or the value does not fit 31 bits.
std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset,
                                                                std::uint32_t bytes,
                                                                HostPacketSize size);
// Callers pass tiles up to kMaxHostHeaderTile.
constexpr std::uint32_t host_route_word0(std::uint16_t physical_tile) {
  return std::uint32_t{physical_tile} << 15;
}
constexpr std::uint32_t host_route_word1(std::uint16_t physical_tile) {
  return std::uint32_t{physical_tile & 1u} << 31;
}

std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes);
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes);
// A Short host-to-tile header of length 0 at host offset 0.
std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address);

// Builds the header of one chunk from (tile address, host offset, bytes).
using HostPacketBuilder = std::function<std::expected<HostPacketHeader, ExchangeError>(
    std::uint32_t, std::uint32_t, std::uint32_t)>;

// Chunking shared by both directions: page by page, Long packets of up to `long_max_bytes` from
// 64-byte-aligned host offsets, Short packets elsewhere.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketBuilder& packet);

}  // namespace nuv_exchange
