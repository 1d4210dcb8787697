/*
 * Checks how host transfers are cut into packets and how each packet's two header words are
 * encoded. The planners are compared chunk by chunk against expected lists built by the small
 * helpers below, which spell out the header bits independently of the code under test. Further
 * tests call the header, size class and length encoders directly, at the edges where a field is
 * full or would overflow. The last ones cover the hierarchy and mux numbers derived from a tile
 * id.
 */
#include "nuv_exchange/host_packets.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace nuv_exchange {
namespace {

using testing::fails_with;
using Chunks = std::vector<HostTransferChunk>;

// An odd physical tile, so that bit 31 of word1 shows.
constexpr std::uint16_t kTile = 1411;
// The tile id starts at bit 15 of word0, so 2047, the largest id a header can hold, ends at bit
// 25, just under the packet-kind bit 26.
constexpr std::uint32_t kRoute = std::uint32_t{kTile} << 15;
// Set in word1 for odd tiles only; the headers expected for tile 2 further down have it clear.
constexpr std::uint32_t kOdd = 1u << 31;

// In word1 the host offset starts at bit 4 and the length fills the four bits below. Long packets
// count both in 64-byte units, Short packets in 4-byte words: 36 bytes at offset 64 give 16 << 4 |
// 9. A full 1024-byte Long packet is 16 units, which four bits hold as 0.
constexpr HostTransferChunk chunk(std::uint32_t tile_address, std::uint32_t host_offset,
                                  std::uint32_t bytes, std::uint32_t word0, std::uint32_t word1) {
  return {tile_address, host_offset, bytes, {word0, word1}};
}

// Host-to-tile header words: Long 0xEC000200, Short 0xCC000200, window offset in 32-byte steps.
constexpr std::uint32_t long_in(std::uint32_t window_step) {
  // The step is (tile address - 0x50000) / 32: 0x50400 gives 32, and the last valid start,
  // 0x53FE0, gives 0x1FF, which fills the nine bits under 0x200.
  return 0xEC000200u | kRoute | window_step;
}
// Short differs from Long in bit 29 alone, just as 0x80000000 and 0xA0000000 do for tile-to-host
// headers.
constexpr std::uint32_t short_in(std::uint32_t window_step) {
  return 0xCC000200u | kRoute | window_step;
}

TEST(HostPackets, HostToTileChunking) {
  struct Case {
    const char* name;
    std::uint32_t tile_address, host_offset, bytes;
    Chunks chunks;
  };
  // A Long chunk needs a host offset on 64 bytes. At offset 4, steps of 32 bytes keep the tile
  // address on 32 but never reach such an offset, so Short chunks go on until the remaining 40
  // bytes fit into one. At 4064, a Short chunk of 32 bytes reaches 4096, where a Long one can
  // start. The window limits where a chunk starts, not where it ends: 64 bytes from 0x53FE0 are
  // accepted although they run past 0x54000.
  const Case cases[] = {
      {"4096 bytes from 0: four full Long packets",
       0x50000,
       0,
       4096,
       {chunk(0x50000, 0, 1024, long_in(0), kOdd | 0),
        chunk(0x50400, 1024, 1024, long_in(32), kOdd | 16 << 4),
        chunk(0x50800, 2048, 1024, long_in(64), kOdd | 32 << 4),
        chunk(0x50C00, 3072, 1024, long_in(96), kOdd | 48 << 4)}},
      {"100 bytes: Long 64 then Short 36",
       0x50000,
       0,
       100,
       {chunk(0x50000, 0, 64, long_in(0), kOdd | 1),
        chunk(0x50040, 64, 36, short_in(2), kOdd | 16 << 4 | 9)}},
      {"140 bytes: Long 128 then Short 12",
       0x50000,
       0,
       140,
       {chunk(0x50000, 0, 128, long_in(0), kOdd | 2),
        chunk(0x50080, 128, 12, short_in(4), kOdd | 32 << 4 | 3)}},
      {"100 bytes across a host page boundary",
       0x50000,
       4064,
       100,
       {chunk(0x50000, 4064, 32, short_in(0), kOdd | 1016 << 4 | 8),
        chunk(0x50020, 4096, 64, long_in(1), kOdd | 64 << 4 | 1),
        chunk(0x50060, 4160, 4, short_in(3), kOdd | 1040 << 4 | 1)}},
      {"200 bytes at offset 4 never reach a 64-byte boundary",
       0x50000,
       4,
       200,
       {chunk(0x50000, 4, 32, short_in(0), kOdd | 1 << 4 | 8),
        chunk(0x50020, 36, 32, short_in(1), kOdd | 9 << 4 | 8),
        chunk(0x50040, 68, 32, short_in(2), kOdd | 17 << 4 | 8),
        chunk(0x50060, 100, 32, short_in(3), kOdd | 25 << 4 | 8),
        chunk(0x50080, 132, 32, short_in(4), kOdd | 33 << 4 | 8),
        chunk(0x500A0, 164, 40, short_in(5), kOdd | 41 << 4 | 10)}},
      {"64 bytes from the last 32-byte step of the window",
       0x53FE0,
       0,
       64,
       {chunk(0x53FE0, 0, 64, long_in(0x1FF), kOdd | 1)}},
      {"a Long packet far up the host pages",
       0x50000,
       1u << 29,
       64,
       {chunk(0x50000, 1u << 29, 64, long_in(0), kOdd | (1u << 23) << 4 | 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chunks = plan_host_to_tile(kTile, c.tile_address, c.host_offset, c.bytes);
    // A failed plan holds no value, so the test must stop here before the dereference below.
    ASSERT_TRUE(chunks.has_value()) << chunks.error().debug();
    EXPECT_EQ(*chunks, c.chunks);
  }
}

TEST(HostPackets, TileToHostChunking) {
  // Long packets stop at 256 bytes in this direction, so 512 bytes take two, each of 4 units.
  // Word0 is the same in both because it carries the tile but no tile address.
  const Chunks expected = {chunk(0x60000, 0, 256, 0xA0000000u | kRoute, kOdd | 4),
                           chunk(0x60100, 256, 256, 0xA0000000u | kRoute, kOdd | 4 << 4 | 4)};
  EXPECT_EQ(plan_tile_to_host(kTile, 0x60000, 0, 512), expected);
  // The tile address only needs 4-byte alignment and no window.
  const Chunks short_one = {chunk(0xE7FFC, 8, 4, 0x80000000u | kRoute, kOdd | 2 << 4 | 1)};
  EXPECT_EQ(plan_tile_to_host(kTile, 0xE7FFC, 8, 4), short_one);
  // The last Short packet below 2^29 still fits its 27-bit word offset.
  const Chunks highest = {
      chunk(0x60000, (1u << 29) - 4, 4, 0x80000000u | kRoute, kOdd | 0x7FFFFFF1u)};
  EXPECT_EQ(plan_tile_to_host(kTile, 0x60000, (1u << 29) - 4, 4), highest);
}

TEST(HostPackets, PlanRefusals) {
  struct Case {
    const char* name;
    bool to_tile;
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, bytes;
  };
  // One bad chunk refuses the whole transfer. From 0x53FE0, 96 bytes would start a second chunk at
  // 0x54020, outside the window. From host offset 4092, 8 bytes split at the page boundary 4096,
  // which leaves the second chunk at tile address 0x50004, off 32 bytes. A range that ends exactly
  // at 2^32, such as 0xFFFFFFC0 plus 64, is refused as well.
  const Case cases[] = {
      {"host-to-tile of 0 bytes", true, kTile, 0x50000, 0, 0},
      {"host-to-tile of 2 bytes", true, kTile, 0x50000, 0, 2},
      {"tile-to-host of 0 bytes", false, kTile, 0x60000, 0, 0},
      {"tile-to-host of 2 bytes", false, kTile, 0x60000, 0, 2},
      {"host offset off 4 bytes", true, kTile, 0x50000, 2, 64},
      {"tile address off 32 bytes", true, kTile, 0x50010, 0, 64},
      {"tile address at the window end", true, kTile, 0x54000, 0, 64},
      {"tile address below the window", true, kTile, 0x4FFE0, 0, 64},
      {"a later chunk leaves the window", true, kTile, 0x53FE0, 0, 96},
      {"a later chunk off 32 bytes", true, kTile, 0x50000, 4092, 8},
      {"tile-to-host tile address off 4 bytes", false, kTile, 0x60002, 0, 64},
      {"tile-to-host host offset off 4 bytes", false, kTile, 0x60000, 2, 64},
      {"Short packet at 2^29", false, kTile, 0x60000, 1u << 29, 4},
      {"later Short packet at 2^29", false, kTile, 0x60000, (1u << 29) - 4, 8},
      {"host offset runs past 32 bits", false, kTile, 0x60000, 0xFFFFFFC0u, 64},
      {"tile address runs past 32 bits", false, kTile, 0xFFFFFFC0u, 0, 64},
      {"tile above 4095", true, 4096, 0x50000, 0, 64},
      {"tile-to-host tile above 4095", false, 4096, 0x60000, 0, 64},
      // Headers hold tile ids below 2048; 2048 would set the packet-kind bit 26.
      {"tile 2048", true, 2048, 0x50000, 0, 64},
      {"tile-to-host tile 2048", false, 2048, 0x60000, 0, 64},
  };
  for (const Case& c : cases) {
    const auto chunks = c.to_tile
                            ? plan_host_to_tile(c.tile, c.tile_address, c.host_offset, c.bytes)
                            : plan_tile_to_host(c.tile, c.tile_address, c.host_offset, c.bytes);
    // Every refusal gives the same error, so the case name is what tells a failure apart.
    EXPECT_TRUE(fails_with(chunks, ExchangeError::host_packet())) << c.name;
  }
}

TEST(HostPackets, Headers) {
  EXPECT_EQ(host_to_tile_packet(kTile, 0x53FE0, 0, 64),
            (HostPacketHeader{long_in(0x1FF), kOdd | 1}));
  EXPECT_EQ(host_to_tile_packet(kTile, 0x50000, 0, 1024), (HostPacketHeader{long_in(0), kOdd}));
  EXPECT_EQ(tile_to_host_packet(2, 64, 60), (HostPacketHeader{0x80010000u, 16 << 4 | 15}));
  // A zero-byte read is a Short host-to-tile header whose word1 has no offset and no length, which
  // leaves only the odd-tile bit.
  EXPECT_EQ(zero_byte_read_packet(kTile, 0x50040), (HostPacketHeader{short_in(2), kOdd}));
  EXPECT_EQ(zero_byte_read_packet(2, 0x53FE0), (HostPacketHeader{0xCC0103FFu, 0}));
  // The largest tile a header can name leaves the kind bits alone.
  EXPECT_EQ(tile_to_host_packet(2047, 0, 4), (HostPacketHeader{0x83FF8000u, kOdd | 1}));

  // Offset 32 with 64 bytes fits neither class: too long for Short, off 64 bytes for Long. Tile
  // 4095 passes validate_host_tile but not here, since a header has room for ids below 2048.
  const std::expected<HostPacketHeader, ExchangeError> refused[] = {
      host_to_tile_packet(kTile, 0x54000, 0, 64),  host_to_tile_packet(kTile, 0x50010, 0, 64),
      host_to_tile_packet(kTile, 0x50000, 0, 2),   host_to_tile_packet(2048, 0x50000, 0, 64),
      host_to_tile_packet(0xFFFF, 0x50000, 0, 64), tile_to_host_packet(kTile, 1u << 29, 4),
      tile_to_host_packet(kTile, 32, 64),          tile_to_host_packet(2048, 0, 4),
      zero_byte_read_packet(kTile, 0x54000),       zero_byte_read_packet(kTile, 0x50004),
      zero_byte_read_packet(4095, 0x50000),
  };
  for (const auto& header : refused) EXPECT_TRUE(fails_with(header, ExchangeError::host_packet()));
}

TEST(HostPackets, SizeClassesAndEncodedLength) {
  struct Case {
    std::uint32_t host_offset, bytes;
    std::optional<HostPacketSize> size;
  };
  // Short takes 4 to 60 bytes in steps of 4, Long takes 64 to 1024 in steps of 64 from an offset
  // on 64 bytes. Thus 96 falls between the classes and 1088 is one unit too many; nullopt marks an
  // expected refusal.
  const Case cases[] = {
      {0, 4, HostPacketSize::Short}, {4, 60, HostPacketSize::Short},
      {0, 64, HostPacketSize::Long}, {64, 1024, HostPacketSize::Long},
      {4, 64, std::nullopt},         {0, 1088, std::nullopt},
      {0, 96, std::nullopt},         {0, 0, std::nullopt},
      {0, 2, std::nullopt},          {2, 4, std::nullopt},
      {0, 62, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto size = host_packet_size(c.host_offset, c.bytes);
    if (c.size) {
      EXPECT_EQ(size, *c.size) << c.host_offset << " " << c.bytes;
    } else {
      EXPECT_TRUE(fails_with(size, ExchangeError::host_packet()))
          << c.host_offset << " " << c.bytes;
    }
  }
  EXPECT_EQ(host_address_length(1024, 1024, HostPacketSize::Long), 16u << 4);
  // The encoder accepts the last 64 bytes below 2^32, a range that the planner refuses.
  EXPECT_EQ(host_address_length(0xFFFFFFC0u, 64, HostPacketSize::Long), 0x3FFFFFFu << 4 | 1);
  EXPECT_EQ(host_address_length((1u << 29) - 4, 60, HostPacketSize::Short), 0x7FFFFFFFu);
  EXPECT_TRUE(fails_with(host_address_length(1u << 29, 4, HostPacketSize::Short),
                         ExchangeError::host_packet()));
  // A length outside its class would spill into the offset bits.
  EXPECT_TRUE(fails_with(host_address_length(0, 2000, HostPacketSize::Short),
                         ExchangeError::host_packet()));
  // 64 bytes are 16 words, which would set bit 4, the lowest offset bit.
  EXPECT_TRUE(
      fails_with(host_address_length(0, 64, HostPacketSize::Short), ExchangeError::host_packet()));
}

// A Long limit below one 64-byte unit cannot make progress; the plan stops instead of looping.
TEST(HostPackets, ChunkingNeedsRoomForALongPacket) {
  // A stub that accepts every chunk, so that only the cutting itself is under test.
  const auto header = [](std::uint32_t, std::uint32_t, std::uint32_t) {
    return std::expected<HostPacketHeader, ExchangeError>(HostPacketHeader{});
  };
  EXPECT_TRUE(
      fails_with(plan_host_transfer(0x50000, 0, 64, 32, header), ExchangeError::host_packet()));
  EXPECT_EQ(plan_host_transfer(0x50000, 0, 128, 64, header)->size(), 2u);
}

TEST(HostPackets, HierarchyAndMux) {
  // Row 22, column 15, block parity 1, lane 1: the row-0 tile of column 15, parity 1, lane 0.
  EXPECT_EQ(host_hierarchy(1471), (HostHierarchy{61, 1471}));
  EXPECT_EQ(host_hierarchy(0), (HostHierarchy{0, 0}));
  // The first number is the tile's place in its row of 64 with the lane bit, value 2, cleared:
  // 4095 % 64 is 63, which gives 61. Tile 2 gives 0 in the same way, and the mux adds 1536.
  EXPECT_EQ(host_hierarchy(4095), (HostHierarchy{61, 4095}));
  EXPECT_TRUE(fails_with(host_hierarchy(4096), ExchangeError::host_packet()));
  EXPECT_EQ(host_mux_for_tile(1471), 1536u + 61u);
  EXPECT_EQ(host_mux_for_tile(2), 1536u);
  EXPECT_TRUE(fails_with(host_mux_for_tile(4096), ExchangeError::host_packet()));
  EXPECT_TRUE(validate_host_tile(4095).has_value());
  EXPECT_TRUE(fails_with(validate_host_tile(4096), ExchangeError::host_packet()));
}

}  // namespace
}  // namespace nuv_exchange
