/*
 * Checks the instruction words and packet words assembled for host exchanges, word for word. A
 * target program sends packet headers that lie in tile memory, so each test gives the address
 * where those words will be placed and expects sends that read from it. The wrappers then put a
 * mux selection and sync words around such a program, and the last test runs both stages together.
 * Refusals are matched by exact error, which shows whether the packet checks or the send encoder
 * rejected the input.
 */
#include "nuv_exchange/host_programs.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "nuv_exchange/instructions.hpp"
#include "test_support.hpp"

namespace nuv_exchange {
namespace {

using testing::fails_with;
using testing::R;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kSetWordCount1 = 0x19800001;  // setzi_m(8, 1)
constexpr std::uint32_t kPut166 = 0x438080A6;
constexpr std::uint32_t kPut160 = 0x438080A0;
constexpr std::uint32_t kSetRelease = 0x19800640;  // setzi_m(8, 1600)

// A send in direction 3 of `count` words from a byte address.
constexpr std::uint32_t send3(std::uint32_t count, std::uint32_t byte_address) {
  // Same layout as patch_sender_address writes: count minus one from bit 21, word address from bit
  // 3. The helper checks nothing, so count must be at least 1.
  return 0x78000000u | (count - 1) << 21 | (byte_address / 4) << 3 | 3;
}

// On 8 bytes, as packet words must be; kPacket + 4 is therefore the misaligned address in the
// refusals below.
constexpr std::uint32_t kPacket = 0x50200;

TEST(HostPrograms, ExchangeRequestBitmap) {
  struct Case {
    const char* name;
    std::uint16_t target;
    Words bitmap;
  };
  // The bit depends on row and lane, not on column or parity. The first word holds rows 0 to 11 at
  // bit 2 * row + lane, so row 11, lane 1 is bit 23. Its upper eight bits stay unused, and row 12
  // starts the second word at bit 0: row 22, lane 1 is 2 * 10 + 1, bit 21.
  const Case cases[] = {
      {"row 0, lane 0", 0, {1, 0}},
      {"row 0, lane 1, other column", 2 + 4 * 5 + 1, {2, 0}},
      {"row 11, lane 1", 11 * 64 + 2, {1u << 23, 0}},
      {"row 12, lane 0", 12 * 64, {0, 1}},
      {"row 22, lane 1", 22 * 64 + 2, {0, 1u << 21}},
      {"row 27, lane 1: the last bit", 27 * 64 + 2, {0, 1u << 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = assemble_host_xreq_program(c.target, kPacket);
    ASSERT_TRUE(program.has_value()) << program.error().debug();
    EXPECT_EQ(program->instructions, (Words{send3(2, kPacket), R}));
    EXPECT_EQ(program->packet_words, c.bitmap);
  }
  EXPECT_TRUE(fails_with(assemble_host_xreq_program(0, kPacket + 4), ExchangeError::host_packet()));
  EXPECT_TRUE(fails_with(assemble_host_xreq_program(4096, kPacket), ExchangeError::host_packet()));
  // Rows 28 and up have no bit in the request bitmap.
  EXPECT_TRUE(
      fails_with(assemble_host_xreq_program(28 * 64, kPacket), ExchangeError::host_packet()));
  // Tile 4095 is a valid host tile, but it lies in row 63.
  EXPECT_TRUE(fails_with(assemble_host_xreq_program(4095, kPacket), ExchangeError::host_packet()));
  // 0x100000 is on 8 bytes and so passes the packet check; it is the send encoder that refuses it,
  // hence the other error.
  EXPECT_TRUE(fails_with(assemble_host_xreq_program(0, 0x100000),
                         ExchangeError::schedule("send instruction operand")));
}

TEST(HostPrograms, HostToTileTarget) {
  // 100 bytes from host offset 0 to 0x50000 on physical tile 2: a Long and a Short chunk.
  const auto two = assemble_host_to_tile_target_program(2, 0x50000, 0, 100, kPacket);
  ASSERT_TRUE(two.has_value()) << two.error().debug();
  // The first word holds the data length in words: 100 bytes are 25, or 0x19. One send carries the
  // first header, and a continuation send carries the second, again as count minus one.
  EXPECT_EQ(two->instructions, (Words{0x19800019, kPut166, send3(2, kPacket), send_off(1, 3, 0),
                                      kHostTargetCloseWord, R}));
  // Every header but the last has bits 26 and 27 of word0 cleared.
  EXPECT_EQ(two->packet_words, (Words{0xE0010200, 1, 0xCC010202, 16 << 4 | 9}));

  const auto one = assemble_host_to_tile_target_program(2, 0x50000, 0, 64, kPacket);
  ASSERT_TRUE(one.has_value()) << one.error().debug();
  EXPECT_EQ(one->instructions,
            (Words{0x19800010, kPut166, send3(2, kPacket), kHostTargetCloseWord, R}));
  // A lone header is also the last one, so it keeps bits 26 and 27.
  EXPECT_EQ(one->packet_words, (Words{0xEC010200, 1}));

  EXPECT_TRUE(fails_with(assemble_host_to_tile_target_program(2, 0x50000, 0, 64, kPacket + 4),
                         ExchangeError::host_packet()));
  EXPECT_TRUE(fails_with(assemble_host_to_tile_target_program(2, 0x54000, 0, 64, kPacket),
                         ExchangeError::host_packet()));
  EXPECT_TRUE(fails_with(assemble_host_to_tile_target_program(2, 0x50000, 0, 64, 0x100000),
                         ExchangeError::schedule("send instruction operand")));
}

TEST(HostPrograms, TileToHostTarget) {
  constexpr std::uint32_t kData = 0x60000;
  constexpr std::uint32_t kCommand = 0x50040;
  const auto program = assemble_tile_to_host_target_program(2, kData, 0, 512, kPacket, kCommand);
  ASSERT_TRUE(program.has_value()) << program.error().debug();
  // Each chunk is a two-word header send followed by its 256 bytes as a send of 64 words. Headers
  // lie 8 bytes apart, and the one at kPacket + 16 is the closing zero-byte read of the command
  // address: 0x50040 is step 2 of the window, which gives 0xCC010202.
  EXPECT_EQ(
      program->instructions,
      (Words{kSetWordCount1, kPut166, send3(2, kPacket), send3(64, kData), send3(2, kPacket + 8),
             send3(64, kData + 256), delay(1), send3(2, kPacket + 16), kHostTargetCloseWord, R}));
  EXPECT_EQ(program->packet_words, (Words{0xA0010000, 4, 0xA0010000, 4 << 4 | 4, 0xCC010202, 0}));

  struct Refusal {
    const char* name;
    std::uint32_t tile_address, bytes, packet_address, command_address;
    ExchangeError error;
  };
  // The closing header sits right after the chunk headers. With one chunk and packet address
  // 0xFFFF8, the chunk header still fits but the closing one falls on 0x100000. From 0xFFFFFFF8 it
  // would wrap to 0, which has to be reported as a packet error before any send is encoded.
  const Refusal refusals[] = {
      {"command address outside the host window", kData, 512, kPacket, 0x54000,
       ExchangeError::host_packet()},
      {"command address off 32 bytes", kData, 512, kPacket, 0x50004, ExchangeError::host_packet()},
      {"packet address off 8 bytes", kData, 512, kPacket + 4, kCommand,
       ExchangeError::host_packet()},
      {"no bytes", kData, 0, kPacket, kCommand, ExchangeError::host_packet()},
      {"data beyond the send address range", 0x100000, 4, kPacket, kCommand,
       ExchangeError::schedule("send instruction operand")},
      {"closing header beyond the send address range", kData, 4, 0xFFFF8, kCommand,
       ExchangeError::schedule("send instruction operand")},
      {"packet words run past 32 bits", kData, 4, 0xFFFFFFF8u, kCommand,
       ExchangeError::host_packet()},
  };
  for (const Refusal& c : refusals) {
    EXPECT_TRUE(fails_with(assemble_tile_to_host_target_program(
                               2, c.tile_address, 0, c.bytes, c.packet_address, c.command_address),
                           c.error))
        << c.name;
  }
  // Without a chunk there is nothing to close, so an empty list is refused.
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions({}, kPacket, kPacket),
                         ExchangeError::host_packet()));
  // A chunk whose data is empty or does not fit one send is refused, not sent with a wrapped count.
  const HostTransferChunk empty[] = {{kData, 0, 0, {}}};
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions(empty, kPacket, kPacket + 8),
                         ExchangeError::host_packet()));
  // 260 bytes are 65 words, one more than a single send can carry.
  const HostTransferChunk oversized[] = {{kData, 0, 260, {}}};
  EXPECT_TRUE(fails_with(tile_to_host_target_instructions(oversized, kPacket, kPacket + 8),
                         ExchangeError::schedule("send instruction operand")));
}

TEST(HostPrograms, Wraps) {
  // Physical tile 1471: host mux 1536 + 61.
  constexpr std::uint32_t kSelectMux = 0x19800000 | (1536 + 61);
  // An operation of only the return word has an empty body, so the opening and closing sync words
  // become neighbours. The target and request wrappers differ in the opening sync word alone.
  const Words just_return = {R};
  EXPECT_EQ(wrap_host_target_operation(1471, just_return),
            (Words{kSelectMux, kPut160, kHostTargetSyncWord, kHostTargetSyncWord, kSetRelease,
                   kPut160, R}));
  EXPECT_EQ(wrap_host_xreq_operation(1471, just_return),
            (Words{kSelectMux, kPut160, kHostXreqSyncWord, kHostTargetSyncWord, kSetRelease,
                   kPut160, R}));
  // Arbitrary distinct words, so that the result shows where each one ends up. The wrapper drops
  // the operation's own return word and adds one at the very end.
  const Words operation = {11, 12, 13, R};
  EXPECT_EQ(wrap_host_target_operation(1471, operation),
            (Words{kSelectMux, kPut160, kHostTargetSyncWord, 11, 12, 13, kHostTargetSyncWord,
                   kSetRelease, kPut160, R}));
  // The combined form puts a two-word send from the packet address after the operation's second
  // word and shifts the rest back.
  EXPECT_EQ(wrap_combined_host_operation(1471, operation, kPacket),
            (Words{kSelectMux, kPut160, kHostXreqSyncWord, 11, 12, send3(2, kPacket), 13,
                   kHostTargetSyncWord, kSetRelease, kPut160, R}));
  // With just two words before the return, the added send lands directly ahead of the closing sync
  // word.
  const Words two_words = {11, 12, R};
  EXPECT_EQ(wrap_combined_host_operation(1471, two_words, kPacket),
            (Words{kSelectMux, kPut160, kHostXreqSyncWord, 11, 12, send3(2, kPacket),
                   kHostTargetSyncWord, kSetRelease, kPut160, R}));

  const Words no_return = {11, 12, 13};
  const Words empty;
  // One word before the return is too few, as the send has to follow two.
  const Words one_word = {11, R};
  EXPECT_TRUE(fails_with(wrap_host_target_operation(1471, no_return),
                         ExchangeError::schedule("host target operation return")));
  EXPECT_TRUE(fails_with(wrap_host_xreq_operation(1471, empty),
                         ExchangeError::schedule("host target operation return")));
  EXPECT_TRUE(
      fails_with(wrap_host_target_operation(4096, just_return), ExchangeError::host_packet()));
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(1471, no_return, kPacket),
                         ExchangeError::schedule("local host operation return")));
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(1471, one_word, kPacket),
                         ExchangeError::schedule("local host operation prefix")));
  // A misaligned packet address gives the prefix error here, not the packet error of the
  // assemblers.
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(1471, operation, kPacket + 4),
                         ExchangeError::schedule("local host operation prefix")));
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(4096, operation, kPacket),
                         ExchangeError::host_packet()));
  EXPECT_TRUE(fails_with(wrap_combined_host_operation(1471, operation, 0x100000),
                         ExchangeError::schedule("send instruction operand")));
}

// The programs a runtime builds for a real transfer: wrapping the target program keeps its words.
TEST(HostPrograms, WrappedTargetProgram) {
  const auto program = assemble_host_to_tile_target_program(2, 0x50000, 0, 64, kPacket);
  ASSERT_TRUE(program.has_value());
  // The added send reads from another address than the program's own header send, so the two can
  // be told apart below.
  const auto combined = wrap_combined_host_operation(2, program->instructions, kPacket + 64);
  ASSERT_TRUE(combined.has_value()) << combined.error().debug();
  // Three wrapper words come first, so the target program starts at index 3. Its length and put
  // words stay ahead of the added send at 5, and its own header send moves to 6.
  EXPECT_EQ(combined->at(3), 0x19800010u);
  EXPECT_EQ(combined->at(4), kPut166);
  EXPECT_EQ(combined->at(5), send3(2, kPacket + 64));
  EXPECT_EQ(combined->at(6), send3(2, kPacket));
}

}  // namespace
}  // namespace nuv_exchange
