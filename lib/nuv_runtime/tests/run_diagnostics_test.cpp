/*
 * Compares the diagnostic texts for a running application with what a simulated card was set up to
 * hold. Each test sets context states, counters and memory words, opens the device, asks for a
 * summary and checks its text. Where a read may disturb a tile, the card's log of register
 * accesses is checked too. A read that fails must appear as an error inside the text and leave the
 * other entries in place.
 */
#include "nuv_runtime/host_run/run_diagnostics.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_support.hpp"
#include "platform/debug.hpp"

namespace nuv_runtime {
namespace {

using nuv_package::Application;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RunDiagnostics = testing::CardTest;

constexpr std::uint32_t kDiagnosticAddress = 0x5C000;
// The summaries show as a tile's milestone the word four bytes past its diagnostic address.
constexpr std::uint32_t kMilestone = kDiagnosticAddress + 4;

// Debug register r of tile t lies at 0x30000 + 0x40 t + 4 r.
constexpr std::uint32_t debug_register(std::uint32_t tile, std::uint32_t r) {
  // Tile 9's register 1 is at 0x30244. Tile 5120 gives 0x80000 and 0x80004 for registers 0 and 1,
  // the offsets named in the first test's errors.
  return 0x30000 + 0x40 * tile + 4 * r;
}

Application tiles_application(const std::vector<std::uint32_t>& tiles) {
  Application app;
  for (const std::uint32_t tile : tiles) app.tiles.push_back({tile, 0, 0, kDiagnosticAddress, {}});
  return app;
}

// The values written to one register, in order.
std::vector<std::uint64_t> writes_to(const nuv_card::SimulatedCard& card, std::uint32_t offset) {
  std::vector<std::uint64_t> values;
  for (const auto& entry : card.log()) {
    if (entry.call == nuv_card::Call::Write32 && entry.offset == offset) {
      values.push_back(entry.value);
    }
  }
  return values;
}

// Looks for a read or write in the tile's 0x40 bytes of debug registers; for tile 5 that is
// 0x30140 up to, but not including, 0x30180.
bool touched_tile(const nuv_card::SimulatedCard& card, std::uint32_t tile) {
  for (const auto& entry : card.log()) {
    const bool access =
        entry.call == nuv_card::Call::Read32 || entry.call == nuv_card::Call::Write32;
    if (access && entry.offset >= debug_register(tile, 0) &&
        entry.offset < debug_register(tile + 1, 0)) {
      return true;
    }
  }
  return false;
}

TEST_F(RunDiagnostics, CountsStatesAndShowsWorkersCountersAndMilestones) {
  card.set_context_state(5, 0, 3);
  card.set_program_counter(5, 0, 0x1a0);
  card.set_sram_word(5, kMilestone, 7);
  card.set_context_state(9, 0, 1);
  card.set_program_counter(9, 0, 0x300);
  // Context 0 is the supervisor and the others are workers. Worker details are expected for tile 9
  // alone, whose supervisor is in state 1, and not for tile 5 in state 3.
  card.set_context_state(9, 2, 3);
  card.set_worker_status(9, 2, 0x5A);
  card.set_program_counter(9, 2, 0x2c4);
  auto device = open_device();
  // Tile 5120's debug registers lie beyond the configuration window.
  EXPECT_EQ(
      supervisor_state_summary(device, tiles_application({5, 9, 5120})),
      "0=0 [], 1=1 [9], 2=0 [], 3=1 [5], errors=1, "
      "active_contexts=[\"9:[1, 0, 3, 0, 0, 0, 0]/[\\\"c2:TEXCPT_FP@0x2c4\\\"]\"], "
      "pc=[\"5:0x1a0\", \"9:0x300\", \"5120:error(invalid device data: configuration offset "
      "0x80004)\"], "
      "milestones=[\"5:0x7\", \"9:0x0\", \"5120:error(invalid device data: configuration offset "
      "0x80000)\"]");
  // The running supervisor is stopped for its counter and its milestone, and released each
  // time; the trapped one is read as it stands.
  EXPECT_THAT(writes_to(card, debug_register(9, 1)), ElementsAre(1, 0, 1, 0));
  // Register 6 is written once for each of the two stops.
  EXPECT_THAT(writes_to(card, debug_register(9, 6)), ElementsAre(1, 1));
  EXPECT_THAT(writes_to(card, debug_register(5, 1)), IsEmpty());
  EXPECT_THAT(writes_to(card, debug_register(5, 6)), IsEmpty());
  // Reading must leave the supervisor running as it was found.
  EXPECT_EQ(card.context_state(9, 0), 1u);
}

TEST_F(RunDiagnostics, SamplesTheFirstEightTilesInApplicationOrder) {
  std::vector<std::uint32_t> all(1472);
  for (std::uint32_t tile = 0; tile < all.size(); ++tile) {
    all[tile] = tile;
    card.set_context_state(tile, 0, 3);
    card.set_program_counter(tile, 0, 0x100 + tile);
    card.set_sram_word(tile, kMilestone, tile * 2);
  }
  auto device = open_device();
  // Every format gets the tile, its counter and its milestone, and picks by index the ones it
  // shows. The format is chosen at run time, hence the runtime wrapper.
  const auto entries = [](std::string_view format) {
    std::vector<std::string> out;
    for (std::uint32_t tile = 0; tile < 8; ++tile) {
      out.push_back(fmt::format(fmt::runtime(format), tile, 0x100 + tile, tile * 2));
    }
    return out;
  };
  EXPECT_EQ(supervisor_state_summary(device, tiles_application(all)),
            fmt::format("0=0 [], 1=0 [], 2=0 [], 3=1472 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
                        "active_contexts=[], pc={}, milestones={}",
                        nuv_platform::debug_list(entries("{0}:0x{1:x}")),
                        nuv_platform::debug_list(entries("{0}:0x{2:x}"))));
  // The sample keeps the application's order and is not sorted by tile. Tile 1471 has counter
  // 0x100 + 1471 = 0x6bf and milestone 2 * 1471 = 0xb7e.
  EXPECT_EQ(supervisor_state_summary(device, tiles_application({1471, 0, 700})),
            "0=0 [], 1=0 [], 2=0 [], 3=3 [1471, 0, 700], errors=0, active_contexts=[], "
            "pc=[\"1471:0x6bf\", \"0:0x100\", \"700:0x3bc\"], "
            "milestones=[\"1471:0xb7e\", \"0:0x0\", \"700:0x578\"]");
}

TEST_F(RunDiagnostics, ShowsTheFirstWordOfEveryHostSlice) {
  Application app = tiles_application({5, 9, 12});
  app.inputs = {
      {"patches", "f16", {}, {{5, 0x51000, 0, 64}, {9, 0x60000, 64, 64}, {5, 0x51040, 128, 64}}}};
  app.outputs = {{"out", "f16", {}, {{12, 0x61000, 0, 4}}},
                 {"runtime-completion", "u32", {1}, {{12, 0x62000, 0, 4}}}};
  card.set_context_state(5, 0, 3);
  card.set_context_state(9, 0, 1);
  card.set_sram_word(5, 0x51000, 0xabcd);
  card.set_sram_word(9, 0x60000, 1);
  card.set_sram_word(5, 0x51040, 0xffffffff);
  card.set_sram_word(12, 0x61000, 0x2a);
  card.set_sram_word(12, 0x62000, 0x1);
  auto device = open_device();
  // Slices appear binding by binding, inputs before outputs, so tile 5 is listed twice. The
  // runtime-completion output is left out although it has a slice.
  EXPECT_EQ(host_source_summary(device, app),
            "patches@5:0x51000=0x0000abcd, patches@9:0x60000=0x00000001, "
            "patches@5:0x51040=0xffffffff, out@12:0x61000=0x0000002a");
  // Tile 12's supervisor is inactive: its idle first worker reads, and nothing is stopped.
  EXPECT_THAT(writes_to(card, debug_register(12, 4)), ElementsAre(1, 1, 1));
  EXPECT_THAT(writes_to(card, debug_register(12, 1)), IsEmpty());
  EXPECT_THAT(writes_to(card, debug_register(12, 6)), IsEmpty());
  EXPECT_EQ(host_source_summary(device, tiles_application({5})), "");
}

TEST_F(RunDiagnostics, ReportsFailedReadsInsideCompleteTexts) {
  Application app = tiles_application({5, 9});
  app.inputs = {{"x", "f16", {}, {{5, 0x60000, 0, 4}, {9, 0x60000, 4, 4}}}};
  card.set_context_state(5, 0, 3);
  card.set_context_state(9, 0, 1);
  card.set_context_state(9, 2, 3);
  // Tile 9's supervisor never reports that it stopped, so reads that need it stopped time out
  // there. Tile 5 is already in state 3 and gets as far as the TDI instruction, which is why the
  // two tiles show different errors.
  card.script_stop(9, 0, std::nullopt);
  const std::string tdi = "error(device timeout: TDI instruction)";
  const std::string stop = "error(device timeout: stopping tile context)";

  card.script_tdi({.busy_reads = std::nullopt});
  auto device = open_device();
  // Each timeout is 100 ms of polls.
  card.set_logging(false);
  card.set_access_time(10);
  // The errors count stays at 0 because both tiles' states could be read; failed counters,
  // milestones and worker details are shown only in their own entries.
  EXPECT_EQ(supervisor_state_summary(device, app),
            fmt::format("0=0 [], 1=1 [9], 2=0 [], 3=1 [5], errors=0, "
                        "active_contexts=[\"9:[1, 0, 3, 0, 0, 0, 0]/"
                        "[\\\"c2:status={0},pc={0}\\\"]\"], "
                        "pc=[\"5:{0}\", \"9:{1}\"], milestones=[\"5:{0}\", \"9:{1}\"]",
                        tdi, stop));
  EXPECT_EQ(host_source_summary(device, app),
            fmt::format("x@5:0x60000={}, x@9:0x60000={}", tdi, stop));

  // The instruction now finishes after two busy reads but with a failing status. Only tile 5's
  // text changes, since tile 9 still fails earlier, at the stop.
  card.script_tdi({.busy_reads = 2, .status = 0x1});
  const std::string failed = "error(invalid device data: TDI instruction failed with status 0x1)";
  EXPECT_EQ(host_source_summary(device, app),
            fmt::format("x@5:0x60000={}, x@9:0x60000={}", failed, stop));
}

// A tile id above 16 bits is never cut down to another tile's: tile 0x10005 must not be read
// as tile 5.
TEST_F(RunDiagnostics, RefusesTileIdsBeyondSixteenBits) {
  // 0x10005 is 65541, and its low 16 bits are 5.
  Application app = tiles_application({0x10005, 6});
  // Four bytes past this address no longer fits in 32 bits, so tile 6's milestone fails before a
  // read while its state and counter are still shown.
  app.tiles[1].diagnostic_address = 0xFFFFFFFE;
  app.inputs = {{"x", "f16", {}, {{0x10005, 0x60000, 0, 4}}}};
  // If the id were cut down, tile 5 would be counted in state 1 and the text would differ.
  card.set_context_state(5, 0, 1);
  card.set_context_state(6, 0, 3);
  auto device = open_device();
  const std::string narrow = "error(out of range integral type conversion attempted)";
  EXPECT_EQ(supervisor_state_summary(device, app),
            fmt::format("0=0 [], 1=0 [], 2=0 [], 3=1 [6], errors=1, active_contexts=[], "
                        "pc=[\"65541:{}\", \"6:0x0\"], "
                        "milestones=[\"65541:{}\", \"6:error(diagnostic address 0xfffffffe + 4 "
                        "overflows)\"]",
                        narrow, narrow));
  EXPECT_EQ(host_source_summary(device, app), "x@65541:0x60000=" + narrow);
  EXPECT_FALSE(touched_tile(card, 5));
}

// The reads that grow with the application stop at 64 (each may poll for 100 ms on a wedged
// card); the state counts still cover every tile.
TEST_F(RunDiagnostics, BoundsTheReadsThatGrowWithTheApplication) {
  Application app;
  nuv_package::Binding input{"x", "f16", {}, {}};
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    app.tiles.push_back({tile, 0, 0, kDiagnosticAddress, {}});
    card.set_context_state(tile, 0, 1);
    card.set_sram_word(tile, 0x60000, tile);
    // Two slices for each of 1472 tiles make 2944. The first 64 belong to tiles 0 to 31, which
    // leaves 2880 unread.
    input.slices.push_back({tile, 0x60000, 8ull * tile, 4});
    input.slices.push_back({tile, 0x60004, 8ull * tile + 4, 4});
  }
  app.inputs = {input};
  auto device = open_device();

  std::vector<std::string> active;
  std::vector<std::string> sources;
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    active.push_back(fmt::format("{}:[1, 0, 0, 0, 0, 0, 0]/[]", tile));
  }
  // All 1472 supervisors are in state 1, so 1472 - 64 = 1408 tiles go unread; the note is itself
  // the last element of the list.
  active.push_back("… and 1408 more not read");
  for (std::uint32_t tile = 0; tile < 32; ++tile) {
    sources.push_back(fmt::format("x@{0}:0x60000=0x{0:08x}", tile));
    // The word at 0x60004 was never set and is expected to read as zero.
    sources.push_back(fmt::format("x@{}:0x60004=0x00000000", tile));
  }
  sources.push_back("… and 2880 more not read");
  // Only the start is compared; the counters and milestones that follow are not part of this
  // check.
  EXPECT_THAT(supervisor_state_summary(device, app),
              ::testing::StartsWith(
                  fmt::format("0=0 [], 1=1472 [0, 1, 2, 3, 4, 5, 6, 7], 2=0 [], 3=0 [], errors=0, "
                              "active_contexts={}, pc=[",
                              nuv_platform::debug_list(active))));
  EXPECT_EQ(host_source_summary(device, app), fmt::format("{}", fmt::join(sources, ", ")));
}

}  // namespace
}  // namespace nuv_runtime
