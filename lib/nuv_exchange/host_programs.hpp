#pragma once
// Small tile programs that drive a host transfer: the exchange-request tile sends a request
// bitmap, the target tile sends the packet headers (and, towards the host, the data), and any host
// operation runs inside a frame that selects the tile's host mux before it and releases it after.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "nuv_exchange/error.hpp"
#include "nuv_exchange/host_packets.hpp"

namespace nuv_exchange {

struct TileToHostProgram {
  std::vector<std::uint32_t> instructions;  // ends with the return word
  // The words the program sends from its packet address: the caller stores them there, in order.
  std::vector<std::uint32_t> packet_words;
  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

// Written to the host mux register after an operation.
inline constexpr std::uint32_t kHostMuxRelease = 1600;

// Sends the two-word request bitmap that names the target's row and lane.
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program(
    std::uint16_t target_physical_tile, std::uint32_t packet_address);

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address);

// Sends each chunk's header and data, then a zero-byte read request naming `command_address`.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes, std::uint32_t packet_address, std::uint32_t command_address);

// `operation` ends with the return word.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation);
// For a tile that is both exchange-request and target tile: the request bitmap at
// `xreq_packet_address` is sent right after the operation's first two words.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t xreq_packet_address);

// ---- Building blocks ----

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(
    std::uint16_t physical_tile, std::span<const std::uint32_t> operation,
    std::uint32_t entry_sync);

std::expected<std::vector<std::uint32_t>, ExchangeError> tile_to_host_target_instructions(
    std::span<const HostTransferChunk> chunks, std::uint32_t packet_address,
    std::uint32_t close_address);

}  // namespace nuv_exchange
