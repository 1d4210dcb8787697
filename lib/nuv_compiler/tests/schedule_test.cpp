/*
 * Checks the small value types that schedules are made of: errors and their causes, interned
 * texts, text maps, phase and transfer fields, allocation lifetimes, and the numbering of tensors
 * and phases. Each test builds its own values, and no fixture passes state between them. The
 * interned texts are the exception, since equal texts must get one id whichever test or thread
 * interns them first. Storage rules are probed from outside: maps are built by several routes and
 * compared, memory is freed on another thread than the one that filled it, and fatal faults are
 * caught with death tests.
 */
#include "nuv_compiler/schedule.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_exchange/error.hpp"

namespace nuv_compiler {
namespace {

TEST(CompileError, FormatsEachVariantWithItsPrefixAndOnlyExchangeHasACause) {
  const CompileError graph = CompileError::graph("too few rows");
  EXPECT_EQ(graph.message(), "invalid graph: too few rows");
  EXPECT_EQ(graph.debug(), "Graph(\"too few rows\")");
  EXPECT_FALSE(graph.cause().has_value());

  const CompileError memory = CompileError::memory("no room");
  EXPECT_EQ(memory.message(), "SRAM allocation failed: no room");
  EXPECT_EQ(memory.debug(), "Memory(\"no room\")");
  EXPECT_FALSE(memory.cause().has_value());

  const nuv_exchange::ExchangeError inner = nuv_exchange::ExchangeError::count(4149);
  const CompileError exchange = inner;  // converts unchanged
  EXPECT_TRUE(exchange.is_exchange());
  EXPECT_EQ(exchange.message(), "exchange lowering failed: " + inner.message());
  EXPECT_EQ(exchange.debug(), "Exchange(Count(4149))");
  const auto cause = exchange.cause();
  ASSERT_TRUE(cause.has_value());
  ASSERT_NE(cause->get<nuv_exchange::ExchangeError>(), nullptr);
  EXPECT_EQ(*cause->get<nuv_exchange::ExchangeError>(), inner);
}

TEST(CompileError, PassesThroughExpectedAsAnExchangeError) {
  auto fails = []() -> std::expected<int, CompileError> {
    // The return needs ExchangeError to convert to CompileError implicitly: std::unexpected holds
    // the inner type, and std::expected converts it on the way out.
    return std::unexpected(nuv_exchange::ExchangeError::tile(1472));
  };
  const auto result = fails();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().exchange, nuv_exchange::ExchangeError::tile(1472));
}

TEST(InternedText, EqualTextsShareOneIdAcrossThreads) {
  // More texts than one chunk of the table holds, interned in opposite orders by threads that
  // read every text they hold while the others grow the table.
  constexpr int kTexts = 5000;
  constexpr int kThreads = 4;
  const auto text = [](int n) { return fmt::format("interned-across-threads-{}", n); };
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<InternedText>> held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTexts; ++i) {
        // Even threads count up and odd ones down: at i = 0 thread 0 interns text 0 and thread 1
        // text 4999, and the two directions cross near 2500 if they keep pace.
        held[t].emplace_back(text(t % 2 == 0 ? i : kTexts - 1 - i));
        const int back = i / 2;  // an older one, possibly interned by another thread
        if (held[t][back].str() != text(t % 2 == 0 ? back : kTexts - 1 - back)) {
          ADD_FAILURE() << "thread " << t << " read " << held[t][back];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kTexts; ++n) {
    const InternedText again(text(n));
    EXPECT_EQ(again.str(), text(n));
    // Text n sits at index n in an even thread and at 4999 - n in an odd one.
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(held[t][t % 2 == 0 ? n : kTexts - 1 - n], again) << t << " " << n;
    }
  }
  EXPECT_NE(InternedText(text(0)), InternedText(text(1)));
  InternedText role("inner-block-3");
  EXPECT_EQ(role, std::string_view("inner-block-3"));
  role.clear();
  EXPECT_TRUE(role.empty());
  EXPECT_EQ(role, InternedText());
  EXPECT_EQ(InternedText(""), InternedText());
  EXPECT_EQ(fmt::format("{}/{}", InternedText("a"), InternedText()), "a/");
}

TEST(TextMap, KeepsEntriesInKeyOrderHoweverTheyAreBuilt) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The entries are copied to strings, so the comparison is by text and order and does not depend
  // on where a map keeps its characters.
  const auto listed = [](const TextMap& map) {
    Entries entries;
    for (const auto& [key, value] : map) entries.emplace_back(key, value);
    return entries;
  };
  const Entries sorted = {
      {"", "empty key"}, {"bytes", ""}, {"label", "GEMM block (1, 2)"}, {"rows", "13"}};
  // The keys are out of order and "rows" comes twice, so this goes through the sort; the earlier
  // "13" must win over "later".
  const TextMap from_texts{{"rows", "13"},
                           {"label", "GEMM block (1, 2)"},
                           {"bytes", ""},
                           {"rows", "later"},
                           {"", "empty key"}};
  // These keys are already in strict order and take the direct path without a sort.
  const TextMap from_interned = text_map({{""_interned, "empty key"},
                                          {"bytes"_interned, ""},
                                          {"label"_interned, "GEMM block (1, 2)"},
                                          {"rows"_interned, "13"}});
  TextMap grown;
  for (const auto& [key, value] :
       Entries{{"label", "GEMM block (1, 2)"}, {"", "empty key"}, {"rows", "13"}, {"bytes", ""}}) {
    EXPECT_TRUE(grown.emplace(key, value).second) << key;
  }
  const auto [kept, added] = grown.emplace("rows", "again");
  EXPECT_FALSE(added);
  EXPECT_EQ(kept->second, "13");

  for (const TextMap* map :
       std::initializer_list<const TextMap*>{&from_texts, &from_interned, &grown}) {
    EXPECT_EQ(listed(*map), sorted);
    EXPECT_EQ(*map, from_texts);
    EXPECT_EQ(map->size(), 4u);
    EXPECT_EQ(map->at("label"), "GEMM block (1, 2)");
    EXPECT_EQ(map->find("bytes")->second, "");
    EXPECT_EQ(map->find("label") - map->begin(), 2);
    // A search for "row" lands on "rows", the next key in order, so a prefix must still fail the
    // equality test.
    EXPECT_FALSE(map->contains("row"));
  }
  // EXPECT_DEATH runs the call in a child process, so the fault does not end this one.
  EXPECT_DEATH((void)grown.at("wave"), "internal fault: TextMap::at of absent key wave");

  TextMap copy = from_interned;
  EXPECT_EQ(listed(copy), sorted);
  // The maps differ only in the value "14" against "13", so equality must look at values too. The
  // extra parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_NE(
      copy,
      (TextMap{{"rows", "14"}, {"label", "GEMM block (1, 2)"}, {"bytes", ""}, {"", "empty key"}}));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, TextMap());
  EXPECT_EQ(copy.find("rows"), copy.end());
  EXPECT_TRUE(listed(copy).empty());
}

TEST(TextMap, MapsOutliveTheThreadsThatBuiltThemAndLargeOnesStandAlone) {
  // Enough maps per thread to fill several shared chunks, freed out of order on another thread.
  constexpr int kThreads = 4;
  constexpr int kMaps = 30000;
  const auto label = [](int t, int n) {
    return fmt::format("GEMM block ({}, {}) inner block", t, n);
  };
  std::vector<std::vector<TextMap>> built(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kMaps; ++n) {
        const std::string row = std::to_string(n);
        // Both value texts are gone after this iteration, so the map has to hold its own copy of
        // the characters.
        built[t].push_back(text_map({{"label"_interned, label(t, n)}, {"row"_interned, row}}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string large(std::size_t{3} << 20, 'x');  // more than a shared chunk
  const std::string medium(std::size_t{300} << 10, 'y');
  TextMap large_map{{"large", large}, {"medium", medium}};
  const TextMap medium_map{{"medium", medium}};
  for (int t = 0; t < kThreads; ++t) {
    // Half the blocks go back, one in two, on a thread that did not allocate them, which leaves
    // gaps between maps still in use.
    for (int n = 1; n < kMaps; n += 2) built[t][n].clear();
  }
  const TextMap large_copy = large_map;
  // The copy must own its characters, since the map it came from is emptied before the copy is
  // read.
  large_map.clear();
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kMaps; n += 2) {
      ASSERT_EQ(built[t][n].at("label"), label(t, n));
      ASSERT_EQ(built[t][n].at("row"), std::to_string(n));
    }
  }
  EXPECT_EQ(large_copy.at("large"), large);
  EXPECT_EQ(large_copy.at("medium"), medium);
  EXPECT_EQ(medium_map.at("medium"), medium);
}

TEST(PhaseField, KeepsTheOpenEndAndRefusesWhatItCannotHold) {
  // This is 4294967294. One more is refused below, while kOpenEnd is still stored and read back.
  constexpr PhaseIndex kLargest = std::numeric_limits<std::uint32_t>::max() - 1;
  for (const PhaseIndex phase : {PhaseIndex{0}, PhaseIndex{7}, kLargest, kOpenEnd}) {
    EXPECT_EQ(PhaseIndex{PhaseField(phase)}, phase);
  }
  const Allocation open{.live_from = kLargest};
  EXPECT_EQ(open.live_until, kOpenEnd);
  EXPECT_TRUE(open.live_at(kLargest));
  EXPECT_TRUE(open.live_at(kOpenEnd - 1));  // a phase the field cannot hold is still compared
  EXPECT_TRUE(AllocationKind::home().is_home());
  for (const PhaseIndex phase : {kLargest + 1, PhaseIndex{1} << 32, kOpenEnd - 1}) {
    EXPECT_FALSE(PhaseField::fits(phase));
  }
  // Storing one stops the process, however the field is written.
  const PhaseIndex beyond = kLargest + 1;
  EXPECT_DEATH(PhaseField{beyond}, "internal fault: phase index beyond 32 bits");
  Allocation allocation;
  EXPECT_DEATH(allocation.live_until = beyond, "phase index beyond 32 bits");
  EXPECT_DEATH(AllocationKind::exchange_staging(beyond), "phase index beyond 32 bits");
  EXPECT_EQ(fmt::format("{} {}", PhaseField(3), PhaseField(kOpenEnd)),
            fmt::format("3 {}", kOpenEnd));
}

TEST(Transfer, KeepsEveryTensorIdInItsHalves) {
  for (const TensorId id :
       {TensorId{0}, TensorId{0xFFFF'FFFF}, TensorId{1} << 32, TensorId{0x1234'5678'9ABC'DEF0},
        std::numeric_limits<TensorId>::max()}) {
    const Transfer transfer{1, 2, id, 64};
    EXPECT_EQ(transfer.tensor, id);
    // Bit 40 lies in the upper half, so a comparison of the lower 32 bits alone would call these
    // equal.
    EXPECT_NE(transfer, (Transfer{1, 2, id ^ (TensorId{1} << 40), 64}));
  }
}

TEST(AllocationKind, StagingKindsCompareByPhase) {
  EXPECT_EQ(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(3));
  EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(4));
  EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::home());
  EXPECT_EQ(AllocationKind::home(), AllocationKind::home());
}

TEST(Allocation, EmptyLifetimeIsNeverLive) {
  const Allocation address_only{.tensor = 1, .live_from = 5, .live_until = 5};
  for (PhaseIndex p = 0; p < 10; ++p) EXPECT_FALSE(address_only.live_at(p));
  // The usual interval test, 5 < end and 0 < 5, would say yes here, so an empty lifetime has to be
  // ruled out on its own.
  EXPECT_FALSE(address_only.overlaps_lifetime(0, kOpenEnd));
  EXPECT_FALSE(address_only.overlaps_lifetime(5, 6));
}

TEST(Allocation, StagingIsReadUpToAndIncludingItsEnd) {
  const Allocation staged{.tensor = 2,
                          .address = kStagingBase,
                          .size = 64,
                          .live_from = 4,
                          .live_until = 6,
                          .kind = AllocationKind::exchange_staging(4)};
  // Phase 4 is the exchange that fills the buffer, so no compute reads it there yet.
  EXPECT_FALSE(staged.staged_for_compute(4));
  EXPECT_TRUE(staged.staged_for_compute(5));
  EXPECT_TRUE(staged.staged_for_compute(6));   // the reading phase is the end itself
  EXPECT_FALSE(staged.staged_for_compute(7));  // then the home is read
  const Allocation home{.tensor = 2, .live_from = 4, .live_until = 6};
  EXPECT_FALSE(home.staged_for_compute(5));
}

TEST(Allocation, EndSaturatesAtTheAddressSpace) {
  // The sum is 0x1'0000'0100, which would wrap to 0x100 in 32 bits; the end is held at the largest
  // address instead.
  const Allocation wide{.address = 0xFFFF'FF00u, .size = 0x200};
  EXPECT_EQ(wide.end_saturating(), 0xFFFF'FFFFu);
  const Allocation plain{.address = 0x88000, .size = 0x100};
  EXPECT_EQ(plain.end_saturating(), 0x88100u);
}

TEST(Schedule, NextTensorIdStartsAtOneAndFollowsTheLargest) {
  Schedule schedule;
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{1});
  schedule.allocations.push_back({.tensor = 0});
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{1});
  schedule.allocations.push_back({.tensor = 41});
  // A smaller id after 41 shows that the largest counts, not the latest.
  schedule.allocations.push_back({.tensor = 7});
  EXPECT_EQ(schedule.next_tensor_id(), TensorId{42});
  // One more than the largest 64-bit id would wrap to 0, so this has to come back as an error.
  schedule.allocations.push_back({.tensor = std::numeric_limits<TensorId>::max()});
  const auto overflow = schedule.next_tensor_id();
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "invalid graph: tensor ID overflow");
}

TEST(Schedule, ComputePhasesTakeTheirIndexAsOp) {
  Schedule schedule;
  EXPECT_EQ(schedule.push_exchange({}), 0u);
  EXPECT_EQ(schedule.push_compute({}), 1u);
  EXPECT_EQ(schedule.push_compute({}), 2u);
  ASSERT_TRUE(schedule.phases[0].is_exchange());
  ASSERT_NE(schedule.phases[2].as_compute(), nullptr);
  // The op is the index among all phases: this is the second compute phase, yet its op is 2, since
  // the exchange took 0.
  EXPECT_EQ(schedule.phases[2].as_compute()->op, 2u);
}

}  // namespace
}  // namespace nuv_compiler

namespace nuv_compiler::kernels {
namespace {

TEST(KernelNames, OperationsFormTheirEntrySymbols) {
  // The two flags pick init or accumulate and small or large rows; both true gives the first of
  // each pair.
  EXPECT_EQ(gemm_operation("gemm_f16", true, true), "gemm_f16_init_small_rows");
  EXPECT_EQ(gemm_operation("gemm_f32", false, false), "gemm_f32_accumulate_large_rows");
  EXPECT_EQ(kernel_symbol(kCopyU64), "nuv_stack_copy_u64");
  EXPECT_EQ(kernel_symbol(kExpandF8F143ToF16), "nuv_stack_expand_f8_f143_to_f16");
}

}  // namespace
}  // namespace nuv_compiler::kernels
