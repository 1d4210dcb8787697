/*
 * Encodes the two-word headers of packets between host and tiles, and cuts larger transfers into
 * chunks that each fit one packet. A planner checks the overall alignment, then a shared loop
 * picks each chunk's size and calls back into the matching header builder. The builder validates
 * tile, address and length again before it joins the route words with the kind, window offset and
 * address-length bits. No state is kept between calls, and each rejection is the same HostPacket
 * error, so a caller cannot tell from it which check failed.
 */
#include "nuv_exchange/host_packets.hpp"

#include <algorithm>

#include "platform/checked.hpp"

namespace nuv_exchange {
namespace {

// Packet-kind bits of header word 0, by direction and size class.
constexpr std::uint32_t kHostToTileShort = 0xCC000200u;
// Long differs from Short by bit 29 alone, in this direction and in the tile-to-host pair below.
constexpr std::uint32_t kHostToTileLong = 0xEC000200u;
constexpr std::uint32_t kTileToHostShort = 0x80000000u;
constexpr std::uint32_t kTileToHostLong = 0xA0000000u;

std::unexpected<ExchangeError> host_packet_error() {
  return std::unexpected(ExchangeError::host_packet());
}

// A tile id that fits below the header's kind bits; larger ids would change the tile named.
std::expected<void, ExchangeError> validate_header_tile(std::uint16_t physical_tile) {
  if (physical_tile > kMaxHostHeaderTile) return host_packet_error();
  return {};
}

// Host-to-tile packets land only from the start of the host window, on 32-byte steps.
std::expected<std::uint32_t, ExchangeError> host_window_offset(std::uint32_t tile_address) {
  // The lower bound is tested before the subtraction below, which would otherwise wrap around. An
  // address 96 bytes past the base gives offset 3.
  if (tile_address < kHostWindowBase || tile_address % 32 != 0 ||
      tile_address >= kHostWindowLimit) {
    return host_packet_error();
  }
  return (tile_address - kHostWindowBase) / 32;
}

}  // namespace

std::expected<void, ExchangeError> validate_host_tile(std::uint16_t physical_tile) {
  if (physical_tile > kMaxHostTile) return host_packet_error();
  return {};
}

std::expected<std::uint32_t, ExchangeError> host_mux_for_tile(std::uint16_t physical_tile) {
  if (auto valid = validate_host_tile(physical_tile); !valid) return std::unexpected(valid.error());
  // The mask keeps bits 0 and 2 to 5, so tiles that differ only in other bits share a mux. Tile 67
  // (0x43) leaves 1 and gives 1537.
  return 1536u + (physical_tile & 0x3Du);
}

// Applies the same mask as host_mux_for_tile but without the 1536 base, and keeps the full tile id
// beside the result.
std::expected<HostHierarchy, ExchangeError> host_hierarchy(std::uint16_t target_physical_tile) {
  if (auto valid = validate_host_tile(target_physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  return HostHierarchy{static_cast<std::uint16_t>(target_physical_tile & 0x3Du),
                       target_physical_tile};
}

// The two classes do not overlap, and between them lies a gap: 64 bytes at offset 4 is too long
// for Short and not aligned for Long, so it is an error. Zero bytes fit neither class.
std::expected<HostPacketSize, ExchangeError> host_packet_size(std::uint32_t host_offset,
                                                              std::uint32_t bytes) {
  if (bytes >= 4 && bytes <= 60 && bytes % 4 == 0 && host_offset % 4 == 0) {
    return HostPacketSize::Short;
  }
  if (bytes >= 64 && bytes <= 1024 && bytes % 64 == 0 && host_offset % 64 == 0) {
    return HostPacketSize::Long;
  }
  return host_packet_error();
}

std::expected<std::uint32_t, ExchangeError> host_address_length(std::uint32_t host_offset,
                                                                std::uint32_t bytes,
                                                                HostPacketSize size) {
  // Lengths and offsets outside the class would spill into each other's bits.
  if (const auto actual = host_packet_size(host_offset, bytes); !actual || *actual != size) {
    return host_packet_error();
  }
  // Short counts in 4-byte units and Long in 64-byte units, so in both classes the length fits
  // four bits.
  const unsigned shift = size == HostPacketSize::Short ? 2 : 6;
  // A full Long packet of 1024 bytes writes its length as 0.
  const std::uint64_t length = bytes == 1024 ? 0 : bytes >> shift;
  // The unit offset sits above the four length bits: 12 bytes at offset 8 is Short and gives 2 <<
  // 4 | 3 = 0x23, and 128 bytes at offset 4096 is Long and gives 64 << 4 | 2 = 0x402. The sum is
  // formed in 64 bits because a large Short offset would lose its top bits in 32 and slip past the
  // check below.
  const std::uint64_t encoded = (std::uint64_t{host_offset} >> shift) << 4 | length;
  // Only Short can reach this limit, at host offsets from 0x20000000 up. The largest aligned Long
  // offset encodes to at most 0x3FFFFFFF.
  if (encoded > 0x7FFFFFFFu) return host_packet_error();
  return static_cast<std::uint32_t>(encoded);
}

std::expected<HostPacketHeader, ExchangeError> host_to_tile_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t tile_address,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  if (auto valid = validate_header_tile(physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  const auto window_offset = host_window_offset(tile_address);
  if (!window_offset) return std::unexpected(window_offset.error());
  // The class is derived once and then drives both the address-length encoding and the kind bits,
  // so the two cannot disagree.
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto encoded = host_address_length(host_offset, bytes, *size);
  if (!encoded) return std::unexpected(encoded.error());
  const std::uint32_t kind = *size == HostPacketSize::Short ? kHostToTileShort : kHostToTileLong;
  return HostPacketHeader{host_route_word0(physical_tile) | kind | *window_offset,
                          host_route_word1(physical_tile) | *encoded};
}

// Takes no tile address, since this header has no field for one. Word 0 holds just the route and
// the kind.
std::expected<HostPacketHeader, ExchangeError> tile_to_host_packet(std::uint16_t physical_tile,
                                                                   std::uint32_t host_offset,
                                                                   std::uint32_t bytes) {
  if (auto valid = validate_header_tile(physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  const auto size = host_packet_size(host_offset, bytes);
  if (!size) return std::unexpected(size.error());
  const auto encoded = host_address_length(host_offset, bytes, *size);
  if (!encoded) return std::unexpected(encoded.error());
  const std::uint32_t kind = *size == HostPacketSize::Short ? kTileToHostShort : kTileToHostLong;
  return HostPacketHeader{host_route_word0(physical_tile) | kind,
                          host_route_word1(physical_tile) | *encoded};
}

std::expected<HostPacketHeader, ExchangeError> zero_byte_read_packet(
    std::uint16_t physical_tile, std::uint32_t dummy_tile_address) {
  if (auto valid = validate_header_tile(physical_tile); !valid) {
    return std::unexpected(valid.error());
  }
  const auto window_offset = host_window_offset(dummy_tile_address);
  if (!window_offset) return std::unexpected(window_offset.error());
  // Word 1 carries the route alone, leaving offset and length zero. The kind has to be Short,
  // because under Long a zero length stands for 1024 bytes. The dummy address still has to pass
  // the window check.
  return HostPacketHeader{host_route_word0(physical_tile) | kHostToTileShort | *window_offset,
                          host_route_word1(physical_tile)};
}

// Walks tile address and host offset forward together. Zero bytes give an empty plan, and any
// failure discards the chunks gathered so far. With page room to spare, 1100 bytes from offset 0
// and a limit of 1024 become chunks of 1024, 64 and 12.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_transfer(
    std::uint32_t tile_address, std::uint32_t host_offset, std::uint32_t bytes,
    std::uint32_t long_max_bytes, const HostPacketBuilder& packet) {
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = bytes;
  while (remaining > 0) {
    // Bytes left before the next host page boundary. Capping n with it keeps a chunk from crossing
    // pages.
    const std::uint32_t page_room = kHostPageBytes - host_offset % kHostPageBytes;
    std::uint32_t n = std::min(remaining, page_room);
    if (host_offset % 64 != 0 || n < 64) {
      // More than 60 bytes is too much for Short, so 32 are taken. That step keeps a 32-byte
      // aligned tile address aligned, as host-to-tile packets require, and brings a host offset of
      // 32 to 64, where Long packets can begin.
      if (n > 60) n = 32;
    } else {
      // Rounds down to whole 64-byte units, so 200 becomes 192 and the last 8 bytes go out as a
      // Short packet. As n is at least 64 here, zero can only come from a limit below 64.
      n = std::min(n, long_max_bytes) / 64 * 64;
      if (n == 0) return host_packet_error();
    }
    auto header = packet(tile_address, host_offset, n);
    if (!header) return std::unexpected(header.error());
    chunks.push_back({tile_address, host_offset, n, *header});

    const auto next_tile_address = nuv_platform::checked_add(tile_address, n);
    const auto next_host_offset = nuv_platform::checked_add(host_offset, n);
    // Tested after the last chunk too, so a transfer fails if its end address cannot be formed,
    // even though no further packet would use it.
    if (!next_tile_address || !next_host_offset) return host_packet_error();
    tile_address = *next_tile_address;
    host_offset = *next_host_offset;
    remaining -= n;
  }
  return chunks;
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  // Byte count and host offset in multiples of four keep the final remainder encodable as a Short
  // packet. Zero bytes are refused here, although the shared loop would accept them.
  if (bytes == 0 || bytes % 4 != 0 || host_offset % 4 != 0 || tile_address % 32 != 0) {
    return host_packet_error();
  }
  return plan_host_transfer(
      tile_address, host_offset, bytes, 1024,
      [physical_tile](std::uint32_t address, std::uint32_t offset, std::uint32_t n) {
        return host_to_tile_packet(physical_tile, address, offset, n);
      });
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(
    std::uint16_t physical_tile, std::uint32_t tile_address, std::uint32_t host_offset,
    std::uint32_t bytes) {
  if (bytes == 0 || bytes % 4 != 0 || tile_address % 4 != 0 || host_offset % 4 != 0) {
    return host_packet_error();
  }
  // Long packets stop at 256 bytes in this direction, against 1024 towards the tile, so 1024
  // aligned bytes within one page take four packets. The builder ignores the tile address, which
  // is recorded only in the chunk and so needs just 4-byte alignment.
  return plan_host_transfer(tile_address, host_offset, bytes, 256,
                            [physical_tile](std::uint32_t, std::uint32_t offset, std::uint32_t n) {
                              return tile_to_host_packet(physical_tile, offset, n);
                            });
}

}  // namespace nuv_exchange
