/*
 * Checks how a blocked multiply is fitted around the memory of a parent schedule. The first tests
 * drive two building blocks alone: choosing how far to shift the plan's tile numbers, and the
 * shift itself. The rest plan a multiply against hand-made or random parents under a memory
 * policy, whose resident arenas hold weights and whose transient arenas hold left and output
 * blocks. expect_relocation_sound compares the finished plan with the parent and the policy, so it
 * needs the same two that the planner was given.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "appender_fixtures.hpp"
#include "nuv_compiler/gemm_append.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "platform/random.hpp"

namespace nuv_compiler {
namespace {

using testing::home;

// The arenas leave out 0x80000 to 0x88000, where the plan keeps its accumulator and expanded
// weights. Limits are exclusive, so kHigh spans 0x60000 bytes and kLow 0x18000.
const MemoryArena kHigh{0x88000, 0xE8000};
const MemoryArena kLow{0x68000, 0x80000};

TEST(ResidentTileRotation, PrefersTheTilesWithTheMostRoomAndTheSmallestRotationAmongEquals) {
  Schedule parent = testing::schedule_with_phases(4, 0);
  const std::vector<BlockPlacement> weights{{.tile = 0, .rows = 5, .columns = 10}};
  const std::vector<MemoryArena> arenas{kHigh};
  // One 5 by 10 block at one byte per weight loads a tile with 50 bytes. Without headroom each
  // rotation peaks at 50, so the smallest one, 0, wins.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, weights, 1, arenas, {}), 0);
  // Loads under rotation 0: [150, 0, 0, 0]; rotations 1 to 3 tie at a largest load of 100.
  const std::vector<std::uint32_t> headroom{100, 0, 0, 0};
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, weights, 1, arenas, headroom), 1);

  // Parent bytes count only inside the arenas, so the weights go around tile 1's data.
  parent.allocations = {home(1, 1, 0x88000, 4096), home(2, 2, 0x4C000, 1 << 16),
                        home(3, 3, 0x88000, 64, 0, 0)};
  // Tile 2's tensor lies below 0x88000 and tile 3's has an empty lifetime, so neither adds load.
  // Rotations 0, 2 and 3 peak at tile 1's 4096 bytes and rotation 1 at 4146; the smallest of the
  // tied ones is 0.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, weights, 1, arenas, {}), 0);
  const std::vector<BlockPlacement> on_tile_three{{.tile = 3, .rows = 5, .columns = 10}};
  parent.allocations.push_back(home(4, 0, 0x88000, 4096));
  parent.allocations.push_back(home(5, 3, 0x88000, 4096));
  // Tiles 0, 1 and 3 now carry 4096 bytes each inside the arena and tile 2 none. The block on tile
  // 3 should land on tile 2, and (3 + 3) % 4 = 2 makes that rotation 3.
  EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, on_tile_three, 1, arenas, {}), 3);
}

// The choice over random loads is the one a plain walk of every rotation makes, whether the loads
// are small enough for 64-bit sums of squares or some need 128 bits.
TEST(ResidentTileRotation, MatchesAPlainWalkOfEveryRotation) {
  nuv_platform::Rng rng(31);
  const std::vector<MemoryArena> arenas{kHigh};
  // Headroom near 2^32 squares to nearly 2^64, so two such tiles already overflow a 64-bit sum,
  // while loads around 40 stay far below it.
  for (const std::uint64_t largest : {std::uint64_t{40}, std::uint64_t{0xFFFFFFFF}}) {
    for (int round = 0; round < 20; ++round) {
      const auto tiles = static_cast<std::uint16_t>(1 + rng.uniform_inclusive(40));
      const Schedule parent = testing::schedule_with_phases(tiles, 0);
      std::vector<std::uint32_t> headroom(tiles);
      for (auto& bytes : headroom)
        bytes = static_cast<std::uint32_t>(rng.uniform_inclusive(largest));
      std::vector<BlockPlacement> weights;
      // The 128-bit element type makes headroom[t] + child[...] a 128-bit sum, so the reference
      // walk does not wrap when blocks are added to a headroom of 0xFFFFFFFF.
      std::vector<unsigned __int128> child(tiles, 0);
      // The count is drawn once, in the initializer, and may be 0, which tests an empty weight
      // list.
      for (std::uint64_t i = rng.uniform_inclusive(2 * tiles); i > 0; --i) {
        const BlockPlacement block{
            .tile = static_cast<std::uint16_t>(rng.uniform_inclusive(tiles - 1)),
            .rows = static_cast<std::uint16_t>(1 + rng.uniform_inclusive(3)),
            .columns = 16};
        weights.push_back(block);
        child[block.tile] += block.rows * 16u;
      }
      std::uint16_t expected = 0;
      unsigned __int128 best_peak = 0, best_squares = 0;
      for (std::uint32_t r = 0; r < tiles; ++r) {
        unsigned __int128 peak = 0, squares = 0;
        for (std::uint32_t t = 0; t < tiles; ++t) {
          // Rotation r moves tile s to (s + r) % tiles, so tile t receives what was planned for t
          // - r. Adding tiles first keeps the unsigned difference from wrapping: with 4 tiles, t =
          // 0 and r = 1 give 3.
          const unsigned __int128 load = headroom[t] + child[(t + tiles - r) % tiles];
          peak = std::max(peak, load);
          squares += load * load;
        }
        // The lowest peak wins, then the lowest sum of squares. Strict comparisons keep the
        // earlier rotation on a full tie, and r == 0 seeds the best values.
        if (r == 0 || peak < best_peak || (peak == best_peak && squares < best_squares)) {
          expected = static_cast<std::uint16_t>(r);
          best_peak = peak;
          best_squares = squares;
        }
      }
      EXPECT_EQ(choose_resident_tile_rotation_in_arenas(parent, weights, 1, arenas, headroom),
                expected)
          << tiles << " tiles, loads up to " << largest;
    }
  }
}

TEST(RotateGemmPlanTiles, MovesEveryTileNumberAroundTheCard) {
  BlockedGemmPlan plan = testing::planned(testing::gemm_config(100, 128, 128, 50, 1472));
  // The planner leaves peak_sram empty, so it is filled by hand to cover its keys. Key 1471 wraps
  // to (1471 + 3) % 1472 = 2 and key 5 becomes 8.
  plan.schedule.peak_sram = {{1471, 10}, {5, 20}};
  BlockedGemmPlan rotated = plan;
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 0).has_value());
  EXPECT_EQ(rotated, plan);
  ASSERT_TRUE(rotate_gemm_plan_tiles(rotated, 3).has_value());
  const auto moved = [](std::uint16_t tile) { return std::uint16_t((tile + 3) % 1472); };
  EXPECT_EQ(moved(1471), 2);
  EXPECT_EQ(rotated.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{2, 10}, {8, 20}}));
  for (std::size_t i = 0; i < plan.left.size(); ++i) {
    EXPECT_EQ(rotated.left[i].tile, moved(plan.left[i].tile));
  }
  EXPECT_EQ(rotated.output.back().tile, moved(plan.output.back().tile));
  for (std::size_t i = 0; i < plan.schedule.allocations.size(); ++i) {
    EXPECT_EQ(rotated.schedule.allocations[i].tile, moved(plan.schedule.allocations[i].tile));
  }
  const Transfer& before = testing::exchange_at(plan.schedule, 0).transfers.front();
  const Transfer& after = testing::exchange_at(rotated.schedule, 0).transfers.front();
  EXPECT_EQ(after.source_tile, moved(before.source_tile));
  EXPECT_EQ(after.destination_tile, moved(before.destination_tile));
  EXPECT_EQ(testing::compute_at(rotated.schedule, 1).commands.front().tile,
            moved(testing::compute_at(plan.schedule, 1).commands.front().tile));

  // A key beyond the tile count can collide with a rotated one.
  BlockedGemmPlan small = testing::planned(testing::gemm_config(100, 128, 128, 50, 4));
  // On 4 tiles, keys 0 and 4 both become 1 under a shift by 1. Merging them would lose one of the
  // two peaks, so the rotation reports an error instead.
  small.schedule.peak_sram = {{0, 1}, {4, 2}};
  auto duplicate = rotate_gemm_plan_tiles(small, 1);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(),
            CompileError::graph("GEMM tile rotation produced duplicate peak SRAM entries"));
}

// Ranges are half-open, so blocks that only touch do not overlap: [0x88000, 0x8B900) and a block
// starting at 0x8B900 pass. The ends must fit in 32 bits.
bool overlaps(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// Checks the relocation's promises against the parent it was planned for.
void expect_relocation_sound(const Schedule& parent, const BlockedGemmPlan& plan,
                             const MemoryPolicy& policy, std::uint32_t weight_bytes) {
  // Points into the plan's own vectors, so the plan must not change while the list is in use.
  struct Placed {
    const BlockPlacement* block;
    std::uint32_t size;
    bool resident;
  };
  std::vector<Placed> placed;
  // Left and output elements count two bytes each, so this helper suits the FP16 types, with or
  // without FP8 weights.
  for (const auto& b : plan.left)
    placed.push_back({&b, std::uint32_t(b.rows) * b.columns * 2, false});
  for (const auto& b : plan.output)
    placed.push_back({&b, std::uint32_t(b.rows) * b.columns * 2, false});
  for (const auto& b : plan.right) {
    placed.push_back({&b, std::uint32_t(b.rows) * b.columns * weight_bytes, true});
  }
  // The multiply's phases follow the parent's, so this is the number of its first phase.
  const PhaseIndex start = parent.phases.size();
  for (const Placed& p : placed) {
    const auto& arenas = p.resident ? policy.resident : policy.transient;
    EXPECT_TRUE(std::ranges::any_of(arenas,
                                    [&](const MemoryArena& a) {
                                      return a.base <= p.block->address &&
                                             p.block->address + p.size <= a.limit;
                                    }))
        << "tensor " << p.block->tensor << " outside its arenas";
    EXPECT_EQ(p.block->address % 32, 0u);
    for (const Allocation& a : parent.allocations) {
      if (a.tile != p.block->tile || !overlaps(a.address, a.size, p.block->address, p.size)) {
        continue;
      }
      // A transient block may cover parent data that is dead from the multiply's first phase on. A
      // resident block may not, as its bytes must be free from phase 0. The second half of the
      // check lets parent entries with an empty lifetime pass for both.
      const bool allowed = !p.resident && !a.overlaps_lifetime(start, kOpenEnd);
      EXPECT_TRUE(allowed || !a.overlaps_lifetime(0, kOpenEnd))
          << (p.resident ? "resident" : "transient") << " tensor " << p.block->tensor << " on tile "
          << p.block->tile << " overlaps parent tensor " << a.tensor;
    }
    // The plan's blocks must be disjoint on a tile whatever their lifetimes. Comparing the
    // addresses of the list entries skips the block itself.
    for (const Placed& q : placed) {
      if (&p != &q && p.block->tile == q.block->tile) {
        EXPECT_FALSE(overlaps(p.block->address, p.size, q.block->address, q.size))
            << "tensors " << p.block->tensor << " and " << q.block->tensor;
      }
    }
    // The blocks keep clear of the plan's fixed scratch.
    for (const Allocation& a : plan.schedule.allocations) {
      // Entries with an empty lifetime are skipped: the sending tile lists an evacuation chunk
      // this way, for its address alone.
      if (a.tile == p.block->tile && a.address >= 0x80000 && a.address < 0x88000 &&
          a.live_from < a.live_until) {
        EXPECT_FALSE(overlaps(a.address, a.size, p.block->address, p.size));
      }
    }
  }
  // Homes of the plan's blocks follow their placements.
  for (const auto* list : {&plan.left, &plan.right, &plan.output}) {
    for (const BlockPlacement& b : *list) {
      const auto found = std::ranges::find_if(plan.schedule.allocations, [&](const Allocation& a) {
        return a.tensor == b.tensor && a.kind.is_home();
      });
      ASSERT_NE(found, plan.schedule.allocations.end());
      EXPECT_EQ(found->address, b.address);
      EXPECT_EQ(found->tile, b.tile);
    }
  }
}

TEST(AppendedGemmRelocation, RandomParentsNeverLoseLiveDataAndReuseOnlyDeadBytes) {
  nuv_platform::Rng rng(0x5eed);
  const std::vector<Nuv21MemoryRegion> resident_order{Nuv21MemoryRegion::OrdinaryHigh,
                                                      Nuv21MemoryRegion::OrdinaryLow};
  const std::vector<Nuv21MemoryRegion> transient_order{Nuv21MemoryRegion::OrdinaryLow,
                                                       Nuv21MemoryRegion::OrdinaryHigh};
  auto policy = MemoryPolicy::nuv21(0x68000, 0xE8000, resident_order, transient_order);
  ASSERT_TRUE(policy.has_value());
  int placed_over_dead = 0;
  for (int round = 0; round < 40; ++round) {
    const std::uint16_t tiles = 6;
    Schedule parent = testing::schedule_with_phases(tiles, 10);
    const std::size_t count = rng.uniform_inclusive(60);
    for (std::size_t i = 0; i < count; ++i) {
      const auto tile = static_cast<std::uint16_t>(rng.uniform_inclusive(tiles - 1));
      const std::uint32_t size = 32 * (1 + rng.uniform_inclusive(512));
      // Subtracting the size keeps the end at or below 0xE8000, and steps of 32 keep the
      // alignment. Parent tensors may overlap one another, since nothing here prevents it.
      const std::uint32_t address =
          0x68000 +
          32 * static_cast<std::uint32_t>(rng.uniform_inclusive((0xE8000 - 0x68000 - size) / 32));
      const PhaseIndex from = rng.uniform_inclusive(9);
      // An end 0 phases after the start gives an empty lifetime, while 9 + 4 = 13 reaches past the
      // parent's 10 phases and counts as live during the multiply.
      const PhaseIndex until =
          rng.uniform_inclusive(1) ? kOpenEnd : from + rng.uniform_inclusive(4);
      if (address < 0x88000 && address + size > 0x80000) continue;  // keep the scratch free
      parent.allocations.push_back(home(i + 1, tile, address, size, from, until));
    }
    policy->resident_headroom = {std::uint32_t(rng.uniform_inclusive(0x10000))};
    const GemmDataType type = round % 2 ? GemmDataType::f16_f8_weights(-2) : GemmDataType::f16();
    // Two row shards, three inner blocks and four column blocks give 6 left, 12 weight and 8
    // output blocks, so six tiles need a second wave.
    const BlockedGemmConfig config =
        testing::gemm_config(100, 192, 256, 50, tiles, 0x88000, 0xE8000, type);
    auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, *policy);
    if (!plan) {
      // A crowded parent may leave no room; the refusal names the block.
      EXPECT_TRUE(plan.error().is_memory()) << plan.error().message();
      EXPECT_NE(plan.error().text.find("cannot place"), std::string::npos);
      continue;
    }
    expect_relocation_sound(parent, *plan, *policy, type.weight_element_bytes());
    for (const BlockPlacement& b : plan->output) {
      for (const Allocation& a : parent.allocations) {
        // An output row is 128 bytes, 64 columns of two bytes. The soundness check has already
        // ruled out live data, so an overlap counted here is reuse of dead memory.
        if (a.tile == b.tile && overlaps(a.address, a.size, b.address, b.rows * 128)) {
          ++placed_over_dead;
        }
      }
    }
  }
  EXPECT_GT(placed_over_dead, 0) << "no transient block ever reused dead parent memory";
}

TEST(AppendedGemmRelocation, DeadParentMemoryTakesTransientBlocksButNeverWeights) {
  // One tile's whole window is taken by a tensor that died before the multiply.
  Schedule parent = testing::schedule_with_phases(2, 4);
  // Both tensors fill the whole high arena and end at phase 4, where the multiply starts. Weights
  // are still refused there, because for them bytes used earlier in the parent are taken.
  parent.allocations = {home(1, 0, 0x88000, 0x60000, 0, 4), home(2, 1, 0x88000, 0x60000, 0, 4)};
  MemoryPolicy policy{.resident = {kHigh}, .transient = {kHigh}, .resident_headroom = {}};
  auto refused = plan_appended_blocked_gemm_with_memory_policy(
      parent, testing::gemm_config(100, 128, 128, 50, 2), policy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_memory());
  EXPECT_NE(refused.error().text.find("GEMM tensor"), std::string::npos);
  EXPECT_NE(refused.error().text.find("resident"), std::string::npos);

  policy.resident = {kLow};
  auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, testing::gemm_config(100, 128, 128, 50, 2), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    EXPECT_TRUE(std::ranges::any_of(plan->output,
                                    [&](const BlockPlacement& b) {
                                      return b.tile == tile && b.address == 0x88000;
                                    }) ||
                std::ranges::any_of(plan->left,
                                    [&](const BlockPlacement& b) {
                                      return b.tile == tile && b.address == 0x88000;
                                    }))
        << "tile " << tile;
  }
  expect_relocation_sound(parent, *plan, policy, 2);
}

TEST(AppendedGemmRelocation, ThePlansOtherMemoryStaysReservedWhereThePlanPutIt) {
  // Tile 0 holds left block 0, weight block 0 and output block 3 (from 0x8B900); live parent
  // data covers [0x88000, 0x8B900). The evacuation chunk inside output block 3 keeps its planned
  // range reserved, so the first transient block goes above it, and the chunk moves with its
  // output block.
  Schedule parent = testing::schedule_with_phases(4, 2);
  // 0x3900 is 14592 bytes, a left block of 6400 plus a weight block of 8192, so the live data ends
  // exactly where output block 3 was planned.
  parent.allocations = {home(1, 0, 0x88000, 0x3900)};
  const MemoryPolicy policy{.resident = {kHigh}, .transient = {kHigh}, .resident_headroom = {}};
  auto plan = plan_appended_blocked_gemm_with_memory_policy(
      parent, testing::gemm_config(100, 128, 128, 50, 4), policy);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->left[0].tile, 0);
  // The chunk reserves 6400 bytes from 0x8B900, which ends at 0x8D200. The weight block goes to
  // the other end of the arena, so the two kinds grow towards each other.
  EXPECT_EQ(plan->left[0].address, 0x8D200u);
  const BlockPlacement& output = plan->output[3];
  EXPECT_EQ(output.tile, 0);
  EXPECT_EQ(output.address, 0x8D200u + 6400);
  EXPECT_EQ(plan->right[0].address, 0xE8000u - 8192);
  // Ids 0 to 11 are the left, weight and output blocks, 12 to 15 the accumulators and 16 to 19 the
  // expanded weights. Chunks start at 20, two ids per output block.
  const TensorId chunk = 20 + 2 * 3;  // the evacuation chunk of output block 3
  const auto chunk_home =
      std::ranges::find_if(plan->schedule.allocations, [&](const Allocation& a) {
        return a.tensor == chunk && a.tile == 0 && a.kind.is_home() && a.live_from < a.live_until;
      });
  ASSERT_NE(chunk_home, plan->schedule.allocations.end());
  EXPECT_EQ(chunk_home->address, output.address);
  expect_relocation_sound(parent, *plan, policy, 2);
}

TEST(AppendedGemmRelocation, RefusesMissingArenasAndOtherTileCountsFirst) {
  Schedule parent = testing::schedule_with_phases(4, 2);
  const BlockedGemmConfig config = testing::gemm_config(100, 128, 128, 50, 4);
  auto no_arena = plan_appended_blocked_gemm_with_memory_policy(parent, config, MemoryPolicy{});
  ASSERT_FALSE(no_arena.has_value());
  EXPECT_EQ(no_arena.error(),
            CompileError::memory("appended GEMM requires at least one SRAM arena"));

  // With transient arenas alone the refusal comes from placing a weight block, 64 * 64 * 2 = 8192
  // bytes, and carries the search's own error at its end.
  auto transient_only = plan_appended_blocked_gemm_with_memory_policy(
      parent, config, MemoryPolicy{.resident = {}, .transient = {kHigh}, .resident_headroom = {}});
  ASSERT_FALSE(transient_only.has_value());
  EXPECT_TRUE(
      transient_only.error().text.starts_with("cannot place 8192-byte resident GEMM tensor"))
      << transient_only.error().text;
  EXPECT_TRUE(transient_only.error().text.ends_with(
      ": SRAM allocation failed: invalid SRAM arena allocation"));

  // A configured count above the parent's would index past every per-tile list.
  for (const std::uint16_t tiles : {std::uint16_t(8), std::uint16_t(1472), std::uint16_t(2)}) {
    auto other = plan_appended_blocked_gemm_with_memory_policy(
        parent, testing::gemm_config(100, 128, 128, 50, tiles),
        MemoryPolicy{.resident = {kHigh}, .transient = {kHigh}, .resident_headroom = {}});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), CompileError::graph("composed schedules have different tile counts"));
  }
}

TEST(AppendedGemmRelocation, LiveParentDataInTheAccumulatorScratchIsAMemoryError) {
  const MemoryPolicy policy{.resident = {kHigh}, .transient = {kHigh}, .resident_headroom = {}};
  const BlockedGemmConfig config = testing::gemm_config(100, 128, 128, 50, 4);
  for (const PhaseIndex until : {PhaseIndex{4}, kOpenEnd}) {
    // A lifetime ending at phase 4 is over when the multiply starts. Address 0x81000 lies inside
    // the accumulator, whose 50 * 64 * 2 = 6400 bytes run from 0x80000 to 0x81900.
    Schedule parent = testing::schedule_with_phases(4, 4);
    // Every tile computes an output block, so every tile uses the accumulator.
    parent.allocations = {home(7, 2, 0x81000, 256, 1, until)};
    auto plan = plan_appended_blocked_gemm_with_memory_policy(parent, config, policy);
    if (until == 4) {
      EXPECT_TRUE(plan.has_value()) << "dead data may be overwritten";
      continue;
    }
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(),
              "SRAM allocation failed: GEMM scratch 0x80000..0x81900 on tile 2 overlaps live "
              "tensor 7");
  }
  // The expanded FP8 block above the accumulator is scratch too.
  Schedule parent = testing::schedule_with_phases(4, 4);
  // Address 0x82000 is clear of the accumulator but inside the 8192 bytes of expanded weights that
  // follow it, 0x81900 to 0x83900.
  parent.allocations = {home(9, 1, 0x82000, 32)};
  auto expanded = plan_appended_blocked_gemm_with_memory_policy(
      parent,
      testing::gemm_config(100, 128, 128, 50, 4, 0x88000, 0xE8000, GemmDataType::f16_f8_weights(0)),
      policy);
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().text,
            "GEMM scratch 0x81900..0x83900 on tile 1 overlaps live tensor 9");
}

}  // namespace
}  // namespace nuv_compiler
