/*
 * Checks how a tile's exchange steps become stored rows laid out from address 0x58000. Equal rows
 * are stored once, and steps inside a template region can share one row whose send word is patched
 * for each step. Tests build a LoweredTileProgram, then plan it with plan_exchange_rows, which
 * gives an optional patch for every step, or with plan_sparse_exchange_rows, which lists just the
 * patches that exist and adds whether each step is active. One test rebuilds the first form from
 * the second. Another plans several tiles on one thread, since the sparse planner's tables outlive
 * a tile.
 */
#include "nuv_runtime/packaging/exchange_plans.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "program_fixtures.hpp"

namespace nuv_runtime {
namespace {

using namespace testing;
using static_codegen::IndexedPlanPatch;
using static_codegen::StaticPlanPatch;
using Words = std::vector<std::uint32_t>;
using Patches = std::vector<std::optional<StaticPlanPatch>>;

// A failed plan is recorded with its message and replaced by an empty result, so the caller never
// dereferences an absent value and the test still reports its later checks.
PlannedExchangeRows rows_or_fail(const LoweredTileProgram& program,
                                 const std::vector<StaticTemplateRegion>& regions = {}) {
  auto rows = plan_exchange_rows(program, regions);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : PlannedExchangeRows{};
}

SparseExchangeRows sparse_rows_or_fail(const LoweredTileProgram& program,
                                       const std::vector<StaticTemplateRegion>& regions = {}) {
  auto rows = plan_sparse_exchange_rows(program, regions);
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? std::move(*rows) : SparseExchangeRows{};
}

// Copies the words out of the shared rows, in stored order, so that tests compare contents and not
// pointers.
std::vector<Words> stored_words(const PlannedExchangeRows& rows) {
  std::vector<Words> words;
  for (const StoredExchangeRow& row : rows.rows) words.push_back(*row.words);
  return words;
}

// Addresses and activity have one entry per exchange step, in step order, while the stored rows
// have one entry per distinct row, in order of first use. The phase numbers 0, 2, 4 and so on
// leave gaps that do not show in the result.
TEST(ExchangePlanRows, DistinctRowsAreStoredOnceEightByteAlignedAndCutAfterTheirReturn) {
  const SharedRow three = row_of({kEntry, 0x40A00010, kReturn});
  // Stored as three words: the six zeros follow the return, so they are dropped.
  const SharedRow padded = row_of({kEntry, 0x40A00020, kReturn, 0, 0, 0, 0, 0, 0});
  // Has no return, so there is nothing to cut at and both words are kept.
  const SharedRow open = row_of({kEntry, 0x40A00030});
  const LoweredTileProgram program = ProgramBuilder()
                                         .exchange(0, three)
                                         .exchange(2, inactive_row())
                                         .exchange(4, padded)
                                         .exchange(6, inactive_row())
                                         .exchange(8, three)
                                         .exchange(10, open)
                                         .exchange(12, inactive_row())
                                         .build();
  const PlannedExchangeRows rows = rows_or_fail(program);
  // Three words take 12 bytes, so the next row starts at the following multiple of eight: 0x58000
  // + 12 = 0x5800C, rounded up to 0x58010. Steps 0 and 4 use `three`, and steps 1, 3 and 6 use the
  // one stored inactive row.
  EXPECT_EQ(rows.addresses, (Words{0x58000, 0x58010, 0x58020, 0x58010, 0x58000, 0x58030, 0x58010}));
  EXPECT_EQ(sparse_rows_or_fail(program).active,
            (std::vector<bool>{true, false, true, false, true, true, false}));
  EXPECT_EQ(stored_words(rows), (std::vector<Words>{{kEntry, 0x40A00010, kReturn},
                                                    {0x40C00000, 0x41800001, kReturn},
                                                    {kEntry, 0x40A00020, kReturn},
                                                    {kEntry, 0x40A00030}}));
  // The last row holds two words, so the end is 0x58030 + 8.
  EXPECT_EQ(rows.end, 0x58038u);
  // A row stored as lowered is shared, not copied.
  EXPECT_EQ(rows.rows[0].words, three);
  // Without template regions nothing is patched, yet the list still has an empty entry for each of
  // the seven steps.
  EXPECT_EQ(rows.patches, Patches(7));
}

// With no exchange steps, not even an inactive row is stored, and the end stays at the base
// address.
TEST(ExchangePlanRows, TileWithoutExchangeStepsStoresNothing) {
  const LoweredTileProgram program = ProgramBuilder().compute(1, Call{}).idle(2).build();
  auto plans = plan_tile_exchange_plans(program, {}, {});
  ASSERT_TRUE(plans) << plans.error().message();
  EXPECT_TRUE(plans->addresses.empty());
  EXPECT_TRUE(plans->rows.empty());
  EXPECT_EQ(plans->end, 0x58000u);
}

TEST(ExchangePlanRows, TemplatedRowsShareOneStoredRowWithAPatchPerStep) {
  // Phases 0..3 lie in the template's instances, phase 4 does not.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}}}};
  // `first` and `second` differ only in their send word, which is what lets one stored row serve
  // both template instances.
  const SharedRow first = row_of({kEntry, 0x782C0000, kReturn});
  const SharedRow second = row_of({kEntry, 0x782C0800, kReturn});
  const SharedRow quiet = row_of({kEntry, 0x40A00010, kReturn});
  const SharedRow late_send = row_of({kEntry, 0x40A00020, kReturn, 0x782C0800});
  const LoweredTileProgram program = ProgramBuilder()
                                         .exchange(0, first)
                                         .exchange(1, quiet)
                                         .exchange(2, second)
                                         .exchange(3, late_send)
                                         .exchange(4, first)
                                         .exchange(5, quiet)
                                         .build();
  const PlannedExchangeRows rows = rows_or_fail(program, regions);
  // Both templated sends, 0x782C0000 and 0x782C0800, are stored as 0x78200000, and the patches
  // carry the full words. Each patch names address 0x58004, which is word 1 of the row at 0x58000.
  // The plain step in phase 4 gets no patch, so it needs a fourth row with its real send word.
  EXPECT_EQ(stored_words(rows), (std::vector<Words>{{kEntry, 0x78200000, kReturn},
                                                    {kEntry, 0x40A00010, kReturn},
                                                    {kEntry, 0x40A00020, kReturn},
                                                    {kEntry, 0x782C0000, kReturn}}));
  // The plain step of `first` keeps its own send word; the plain `quiet` shares the templated
  // one, as their stored words are equal.
  EXPECT_EQ(rows.addresses, (Words{0x58000, 0x58010, 0x58000, 0x58020, 0x58030, 0x58010}));
  // A send word after the return never runs and is not patched.
  EXPECT_EQ(rows.patches, (Patches{StaticPlanPatch{0x58004, 0x782C0000, 1}, std::nullopt,
                                   StaticPlanPatch{0x58004, 0x782C0800, 1}, std::nullopt,
                                   std::nullopt, std::nullopt}));
  // Packaging's form keeps the two patches alone, with their steps.
  EXPECT_EQ(sparse_rows_or_fail(program, regions).patches,
            (std::vector<IndexedPlanPatch>{{0, {0x58004, 0x782C0000, 1}},
                                           {2, {0x58004, 0x782C0800, 1}}}));
}

// A patch records the index of its send word in 16 bits, so 65535 is the last index it can name.
// Both planners must refuse a larger one with the same message instead of cutting it short.
TEST(ExchangePlanRows, SendWordBeyondASixteenBitOffsetIsRefused) {
  // Fills indices 0 to 65535, so the send word pushed next lands at index 65536, one too far, with
  // the return behind it.
  Words words(0x10000, 0x40A00001);
  words[0] = kEntry;
  words.push_back(0x782C0000);
  words.push_back(kReturn);
  const LoweredTileProgram program = ProgramBuilder().exchange(0, row_of(words)).build();
  // The one step, in phase 0, lies in the first instance. That makes its send word a patched one.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 1}, {1, 2}}}};
  auto rows = plan_exchange_rows(program, regions);
  ASSERT_FALSE(rows);
  const auto sparse = plan_sparse_exchange_rows(program, regions);
  ASSERT_FALSE(sparse);
  EXPECT_EQ(sparse.error().message(), rows.error().message());
  EXPECT_EQ(rows.error().message(),
            "exchange row send word at index 65536 does not fit a 16-bit patch offset");
  // Outside a template the same row is simply stored.
  EXPECT_TRUE(plan_exchange_rows(program, {}));
}

// Everything a planning gives, as one comparable value.
struct RowsOutcome {
  std::vector<std::uint32_t> addresses;
  std::vector<bool> active;
  // Holds the words by value, so outcomes from different threads compare by content and keep no
  // shared row alive.
  std::vector<std::pair<std::uint32_t, Words>> rows;
  std::vector<IndexedPlanPatch> patches;
  std::uint32_t end = 0;
  friend bool operator==(const RowsOutcome&, const RowsOutcome&) = default;
};

// Packaging's form, whose tables each thread keeps from tile to tile.
RowsOutcome outcome_of(const LoweredTileProgram& program,
                       const std::vector<StaticTemplateRegion>& regions) {
  const SparseExchangeRows rows = sparse_rows_or_fail(program, regions);
  RowsOutcome outcome{rows.addresses, rows.active, {}, rows.patches, rows.end};
  for (const StoredExchangeRow& row : rows.rows) outcome.rows.emplace_back(row.address, *row.words);
  return outcome;
}

TEST(ExchangePlanRows, TilesPlannedOneAfterAnotherGiveWhatEachGivesAlone) {
  // The tables of one tile's planning are kept for the next: a large tile, a small one, a
  // refused one and the large one again must each plan as in a fresh thread, and no table may
  // keep a row once its tile is planned.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{0, 300}, {300, 600}}}};
  // Many of these rows are separate objects whose stored words are equal. Rows 1 and 401 have the
  // same contents, and rows 0 and 192 differ only in the number after the return, which is cut.
  // The planner therefore has to match rows by their stored words, not by pointer.
  std::vector<SharedRow> distinct;
  for (std::uint32_t i = 0; i < 700; ++i) {
    distinct.push_back(i % 3 == 0 ? row_of({kEntry, 0x782C0000 + 8 * (i % 64), kReturn, i})
                                  : row_of({kEntry, 0x40A00000 + i % 200, kReturn}));
  }
  {
    ProgramBuilder large_builder;
    for (std::uint32_t phase = 0; phase < 900; ++phase) {
      // 11 shares no factor with 700, so the steps reach each index once before they repeat.
      // Phases 0 to 599 are templated and the rest plain, so a send row can be met both ways: row
      // 0 is templated in phase 0 and plain in phase 700.
      large_builder.exchange(
          phase, phase % 5 == 4 ? inactive_row() : distinct[(phase * 11) % distinct.size()]);
    }
    const LoweredTileProgram large = large_builder.build();
    // One send row and one plain row, both in the first template instance.
    const LoweredTileProgram small =
        ProgramBuilder().exchange(0, distinct[3]).exchange(1, distinct[4]).build();
    // The send word lands at index 65536, so this tile fails while it is being planned and not
    // before.
    Words long_send(0x10000, 0x40A00001);
    long_send[0] = kEntry;
    long_send.push_back(0x782C0000);
    long_send.push_back(kReturn);
    const LoweredTileProgram refused = ProgramBuilder().exchange(0, row_of(long_send)).build();

    RowsOutcome large_alone, small_alone;
    // A fresh thread starts with fresh tables.
    std::thread([&] { large_alone = outcome_of(large, regions); }).join();
    std::thread([&] { small_alone = outcome_of(small, regions); }).join();
    // Hundreds of rows met: the tables grow past the size they start at, and the small tile's
    // clearing then gives the room back.
    ASSERT_GT(large_alone.rows.size(), 200u);
    // From here on all planning runs on this thread, so each call starts from the tables the
    // previous one left behind.
    EXPECT_EQ(outcome_of(large, regions), large_alone);
    EXPECT_EQ(outcome_of(small, regions), small_alone);
    EXPECT_FALSE(plan_sparse_exchange_rows(refused, regions));
    EXPECT_EQ(outcome_of(large, regions), large_alone);
    EXPECT_EQ(outcome_of(small, regions), small_alone);
  }
  // The programs and plans are gone: only `distinct` holds its rows.
  for (const SharedRow& row : distinct) EXPECT_EQ(row.use_count(), 1);
}

// Plans one program in both forms and compares addresses, end, stored rows and patches, then
// checks activity against a formula that uses neither planner.
TEST(ExchangePlanRows, PackagingsFormHoldsTheSamePlanWithTheActivityOfEachRow) {
  // Templated and plain steps, sends before and after the return, inactive rows, rows met again.
  const std::vector<StaticTemplateRegion> regions{{"layer", {{10, 40}, {40, 70}}}};
  std::vector<SharedRow> distinct;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // The four kinds are an inactive row, a send at word 1, a send after the return, and a send at
    // word 2. Rows 3 and 11 of the last kind differ only in their send word.
    distinct.push_back(i % 4 == 0   ? inactive_row()
                       : i % 4 == 1 ? row_of({kEntry, 0x782C0000 + 8 * i, kReturn})
                       : i % 4 == 2
                           ? row_of({kEntry, 0x40A00000 + i, kReturn, 0x782C0000})
                           : row_of({kEntry, 0x40A00000 + i % 8, 0x782C0000 + i, kReturn}));
  }
  ProgramBuilder builder;
  for (std::uint32_t phase = 0; phase < 90; ++phase) {
    builder.exchange(phase, distinct[(phase * 7) % distinct.size()]);
  }
  const LoweredTileProgram program = builder.build();
  const PlannedExchangeRows rows = rows_or_fail(program, regions);
  const SparseExchangeRows sparse = sparse_rows_or_fail(program, regions);
  EXPECT_EQ(sparse.addresses, rows.addresses);
  EXPECT_EQ(sparse.end, rows.end);
  ASSERT_EQ(sparse.rows.size(), rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    EXPECT_EQ(sparse.rows[i].address, rows.rows[i].address);
    EXPECT_EQ(*sparse.rows[i].words, *rows.rows[i].words);
  }
  ASSERT_EQ(rows.patches.size(), 90u);
  // Puts each sparse patch back at its step index and leaves the other entries empty, which must
  // give the full list. `at` throws if an index is not below the number of steps.
  Patches from_sparse(rows.patches.size());
  for (const IndexedPlanPatch& patch : sparse.patches)
    from_sparse.at(patch.plan_index) = patch.patch;
  EXPECT_EQ(from_sparse, rows.patches);
  // Guards against comparing two empty patch lists. The 30 odd phases from 11 to 69 are templated
  // and use a row with a send before its return.
  EXPECT_GT(sparse.patches.size(), 5u);
  std::vector<bool> active;
  // Row i is inactive when i is divisible by 4. As 40 is itself a multiple of 4, taking the index
  // modulo 40 does not change that: phase 12 gives 84, index 4, and both are divisible by 4.
  for (std::uint32_t phase = 0; phase < 90; ++phase) active.push_back((phase * 7) % 4 != 0);
  EXPECT_EQ(sparse.active, active);
}

}  // namespace
}  // namespace nuv_runtime
