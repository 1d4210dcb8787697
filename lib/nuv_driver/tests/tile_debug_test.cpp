/*
 * Drives the device's tile debug calls against a simulated card and compares the exact sequence of
 * register reads and writes, not just the returned values. The expected log is built from two
 * helpers: one turns a tile and register number into the address text, the other spells out the
 * four accesses of one debug instruction. Tests that need several card states build a fresh card
 * and device for each case, so no break mask or script carries over. The last test needs no card
 * and checks the decoding of status words alone.
 */
#include "nuv_driver/tile_debug.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "card_fixture.hpp"

// The suites carry the names of the driver's types, so they live outside its namespace.
namespace nuv_driver_tile_debug_tests {
namespace {

using nuv_driver::Device;
using nuv_driver::TileException;
using nuv_driver::testing::outcome;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using TileDebug = nuv_driver::testing::CardTest;

// Repeated here rather than shared with the driver, so a changed instruction word there shows up
// as a log mismatch.
constexpr std::uint32_t kReadWord[] = {0x41010070, 0x01F01000, 0x43008070};
constexpr std::uint32_t kReadProgramCounter[] = {0x41000000, 0x43008070};

// "0x..." of debug register r of tile t.
std::string reg(std::uint32_t tile, std::uint32_t r) {
  // Tile 9, register 1 gives 0x30000 + 0x240 + 4, that is "0x30244".
  return fmt::format("0x{:x}", 0x30000 + 0x40 * tile + 4 * r);
}

// What the card sees of one debug instruction that finishes at once.
void executes(std::vector<std::string>& log, std::uint32_t tile, std::uint32_t context,
              std::span<const std::uint32_t> words) {
  // For tile 5 each word adds writes to 0x30164, 0x30150 and 0x3014c, then one read of 0x30160.
  // The order matters because whole logs are compared. The status read expects 0x0, so this
  // describes instructions that are neither busy nor failed.
  for (const std::uint32_t word : words) {
    log.push_back(fmt::format("write {} 0x6", reg(tile, 9)));
    log.push_back(fmt::format("write {} 0x{:x}", reg(tile, 4), context));
    log.push_back(fmt::format("write {} 0x{:x}", reg(tile, 3), word));
    log.push_back(fmt::format("read {} 0x0", reg(tile, 8)));
  }
}

// Uses the first and last readable words, 0x4C000 and 0xE7FFC, then their nearest neighbours
// outside, 0x4BFFC and 0xE8000. Context 0 is put in state 3, so the reads need no break and the
// log holds no write to registers 1 or 6.
TEST_F(TileDebug, ReadsTileMemoryInsideTheWindowOnly) {
  Device device = open_device();
  card.set_context_state(5, 0, 3);
  card.set_sram_word(5, 0x4C000, 0x11223344);
  card.set_sram_word(5, 0xE7FFC, 0x55667788);
  for (const auto& [address, word] : {std::pair{0x4C000u, 0x11223344u}, {0xE7FFCu, 0x55667788u}}) {
    card.clear_log();
    EXPECT_EQ(device.read_tile_word(5, address), word);
    // The break mask and the state are read before the address is written to register 7; the
    // result later comes back through that same register.
    std::vector<std::string> expected = {fmt::format("read {} 0x0", reg(5, 1)),
                                         fmt::format("read {} 0x3", reg(5, 0)),
                                         fmt::format("write {} 0x{:x}", reg(5, 7), address)};
    executes(expected, 5, 0, kReadWord);
    expected.push_back(fmt::format("read {} 0x{:x}", reg(5, 7), word));
    EXPECT_EQ(card.register_log(), expected);
  }

  // Cleared once for all the refused calls below, so the empty log checked afterwards proves that
  // none of them reached the card.
  card.clear_log();
  for (const std::uint32_t address : {0xE8000u, 0x4BFFCu, 0x4C002u}) {
    EXPECT_EQ(outcome(device.read_tile_word(5, address)),
              fmt::format("invalid device data: invalid tile memory address 0x{:x}", address));
  }
  // The address is valid here, so the refusal can only come from context 0.
  EXPECT_EQ(outcome(device.read_tile_word_from_inactive_context(5, 0, 0x4C000)),
            "invalid device data: inactive SRAM diagnostic requires a worker context");
  EXPECT_EQ(outcome(device.read_tile_worker_status(5, 0)),
            "invalid device data: worker status requires a worker context");
  // A context or register above 15 would shift past the state word or reach the next tile.
  for (const std::uint32_t beyond : {16u, 32u}) {
    const std::string context = fmt::format("invalid device data: invalid tile context {}", beyond);
    EXPECT_EQ(outcome(device.tile_context_state(5, beyond)), context);
    EXPECT_EQ(outcome(device.execute_tile_instruction(5, beyond, kReadWord[0])), context);
    EXPECT_EQ(outcome(device.read_tile_word_in_context(5, beyond, 0x4C000)), context);
    EXPECT_EQ(outcome(device.read_tile_word_from_inactive_context(5, beyond, 0x4C000)), context);
    EXPECT_EQ(outcome(device.read_tile_program_counter(5, beyond)), context);
    EXPECT_EQ(outcome(device.read_tile_worker_status(5, beyond)), context);
    // Register 16 of tile 5 would be at 0x30180, which is register 0 of tile 6.
    const std::string debug_register =
        fmt::format("invalid device data: invalid tile debug register {}", beyond);
    EXPECT_EQ(outcome(device.read_tile_debug(5, beyond)), debug_register);
    EXPECT_EQ(outcome(device.write_tile_debug(5, beyond, 1)), debug_register);
  }
  EXPECT_THAT(card.log_text(), IsEmpty());
  // The register number is fine but the tile is not: 0x30000 + 0x40 * 5120 is 0x80000. The tile
  // debug code does not check tile numbers, so this refusal comes from the configuration access
  // beneath it.
  EXPECT_EQ(outcome(device.read_tile_debug(5120, 0)),
            "invalid device data: configuration offset 0x80000");
}

// Tile 9's worker context 2 (bit 0x4) read in each state it can be found in.
TEST_F(TileDebug, StopsOnlyAContextThatRunsAndReleasesItAfterwards) {
  // The state word holds two bits per context, so context 2 shows at bits 4 and 5: state 1 reads
  // as 0x10, 2 as 0x20 and 3 as 0x30. Contexts found in state 2 or 3 get no writes before or
  // after. The one found in state 1 without a request has its mask put back and is then released
  // through register 6.
  const struct {
    std::uint32_t state;
    bool already_requested;
    std::vector<std::string> before;  // register accesses before the instructions
    std::vector<std::string> after;   // and after the result
    std::uint32_t state_afterwards;
  } cases[] = {
      {2, false, {"read r1 0x0", "read r0 0x20"}, {}, 2},
      {3, false, {"read r1 0x0", "read r0 0x30"}, {}, 3},
      {1,
       false,
       {"read r1 0x0", "read r0 0x10", "write r1 0x4", "read r0 0x10", "read r0 0x20"},
       {"write r1 0x0", "write r6 0x4"},
       1},
      // A stop someone else requested stays requested: register 6 is left alone.
      {1,
       true,
       {"read r1 0x4", "read r0 0x10", "write r1 0x4", "read r0 0x20"},
       {"write r1 0x4"},
       2},
  };
  // Expands the short register names of the table to tile 9's addresses: "write r1 0x4" becomes
  // "write 0x30244 0x4". Skipping two characters after the first space passes over the "r", and
  // the number ends at the next space.
  const auto named = [](const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const std::string& entry : entries) {
      const auto space = entry.find(' ');
      const auto r = static_cast<std::uint32_t>(std::stoul(entry.substr(space + 2)));
      const auto rest = entry.find(' ', space + 1);
      out.push_back(entry.substr(0, space) + " " + reg(9, r) + entry.substr(rest));
    }
    return out;
  };
  for (const auto& c : cases) {
    // Hides the fixture's card, so each case starts with an empty break mask.
    nuv_card::SimulatedCard card;
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    card.set_context_state(9, 2, c.state);
    card.set_program_counter(9, 2, 0x1A0);
    if (c.already_requested) {
      // Sets the earlier stop request before the log is cleared, so this write is not part of the
      // expected accesses.
      ASSERT_EQ(outcome(device.write_tile_debug(9, 1, 0x4)), "ok");
    }
    card.clear_log();
    EXPECT_EQ(device.read_tile_program_counter(9, 2), 0x1A0u);
    std::vector<std::string> expected = named(c.before);
    executes(expected, 9, 2, kReadProgramCounter);
    expected.push_back(fmt::format("read {} 0x1a0", reg(9, 7)));
    for (const std::string& entry : named(c.after)) expected.push_back(entry);
    EXPECT_EQ(card.register_log(), expected) << "state " << c.state;
    // Shows the effect on the card as well as the accesses: the released context is back in state
    // 1, the one with the earlier request stays in state 2.
    EXPECT_EQ(card.context_state(9, 2), c.state_afterwards);
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

// Gives contexts 0 and 2 different program counters, so a read that selected the wrong context
// would return the wrong value.
TEST_F(TileDebug, ReadsWorkerStatusAndProgramCounters) {
  Device device = open_device();
  card.set_context_state(9, 0, 3);
  card.set_context_state(9, 2, 3);
  card.set_program_counter(9, 0, 0x300);
  card.set_program_counter(9, 2, 0x2C4);
  card.set_worker_status(9, 2, 0x5A);
  card.set_sram_word(9, 0x5C004, 7);
  EXPECT_EQ(device.read_tile_program_counter(9, 0), 0x300u);
  EXPECT_EQ(device.read_tile_program_counter(9, 2), 0x2C4u);
  EXPECT_EQ(device.read_tile_worker_status(9, 2), 0x5Au);
  // Context 3 is inactive, which counts as quiescent for this read only.
  EXPECT_EQ(device.read_tile_word_from_inactive_context(9, 3, 0x5C004), 7u);
  // With contexts 0 and 2 in state 3 the state word is 0x33: shifted by 4 it gives 3 for context
  // 2, shifted by 6 it gives 0 for context 3.
  EXPECT_EQ(device.tile_context_state(9, 2), 3u);
  EXPECT_EQ(device.tile_context_state(9, 3), 0u);
}

TEST_F(TileDebug, AContextThatNeverStopsTimesOutKeepingItsBreak) {
  Device device = open_device();
  card.set_context_state(9, 2, 1);
  // Without a stop time the context stays in state 1, so the wait can only end at its deadline.
  card.script_stop(9, 2, std::nullopt);
  const std::uint64_t start = card.time_us();
  EXPECT_EQ(outcome(device.read_tile_program_counter(9, 2)),
            "device timeout: stopping tile context");
  EXPECT_GE(card.time_us() - start, 100'000u);
  // The upper bound leaves 10 microseconds for the accesses around the 100 ms wait, so a second
  // timeout or a long sleep would fail here.
  EXPECT_LE(card.time_us() - start, 100'010u);
  // The timeout returns before the old mask is written back, so context 2's bit is still set in
  // tile 9's register 1.
  EXPECT_EQ(card.register_value(0x30244), 0x4u);
  EXPECT_EQ(card.context_state(9, 2), 1u);
}

TEST_F(TileDebug, WaitsOutBusyInstructionsAndReportsTheirStatus) {
  // Status 0x9 has both the busy bit 0x8 and an error bit, and must count as busy only. Status 0x1
  // is finished with an error. The last script stays busy until the deadline.
  const struct {
    nuv_card::TdiScript script;
    std::string outcome;
    std::vector<std::string> statuses;  // reads of register 8 for the first word
  } cases[] = {
      {{1, 0x9, 0x0}, "ok", {"0x9", "0x0"}},
      {{0, 0x8, 0x1}, "invalid device data: TDI instruction failed with status 0x1", {"0x1"}},
      {{std::nullopt, 0x8, 0x0}, "device timeout: TDI instruction", {}},
  };
  for (const auto& c : cases) {
    nuv_card::SimulatedCard card;
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    card.set_context_state(9, 2, 3);
    card.script_tdi(9, c.script);
    const std::uint64_t start = card.time_us();
    EXPECT_EQ(outcome(device.read_tile_program_counter(9, 2)), c.outcome);
    std::vector<std::string> statuses;
    for (const std::string& entry : card.register_log()) {
      if (entry.starts_with("read " + reg(9, 8)))
        statuses.push_back(entry.substr(entry.rfind(' ') + 1));
    }
    if (c.script.busy_reads) {
      // Reading the program counter takes two instructions, so a successful run logs further
      // statuses for the second; these are cut off. Taking the smaller size keeps a log that is
      // too short from being padded, so it still fails the comparison.
      statuses.resize(std::min(statuses.size(), c.statuses.size()));
      EXPECT_EQ(statuses, c.statuses);
    } else {
      EXPECT_GE(card.time_us() - start, 100'000u);
    }
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

TEST(TileException, NamesEachCauseOfAWorkerStatus) {
  const std::string names[] = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  for (std::uint32_t cause = 0; cause < 16; ++cause) {
    // The low bits 0x3 are noise that decoding must drop: cause 5 gives 0x53, which must still
    // decode to 5.
    const TileException exception = nuv_driver::tile_exception_from_status(cause << 4 | 0x3);
    EXPECT_EQ(static_cast<std::uint32_t>(exception), cause);
    EXPECT_EQ(nuv_driver::architecture_name(exception), names[cause]);
    EXPECT_EQ(fmt::format("{}", exception), names[cause]);
  }
  // 0x5A decodes to 5 and 0xF0 to 15. 0x100 has its only bit above the field, so it decodes to 0.
  const struct {
    std::uint32_t status;
    TileException exception;
  } statuses[] = {{0x5A, TileException::FloatingPoint},
                  {0xF0, TileException::InstructionBreak},
                  {0x100, TileException::None}};
  for (const auto& s : statuses) {
    EXPECT_EQ(nuv_driver::tile_exception_from_status(s.status), s.exception) << s.status;
  }
}

}  // namespace
}  // namespace nuv_driver_tile_debug_tests
