#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "appender_fixtures.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"

namespace nuv_compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GemmRowBlock, PatchEmbeddingChoosesThirteen) {
  const auto candidates =
      gemm_row_block_candidates_for(729, 64, 1152, 64, 1472, GemmDataType::f16());
  ASSERT_GE(candidates.size(), 3u);
  // 12 rows would give 61 shards, the smallest of 11 rows.
  EXPECT_EQ(candidates[0], 13);
  EXPECT_EQ(candidates[1], 14);
  EXPECT_EQ(candidates[2], 15);
  EXPECT_LE(candidates.back(), 129);
  EXPECT_EQ(choose_gemm_row_block_for(729, 64, 1152, 64, 1472, GemmDataType::f16()), 13);
}

TEST(GemmRowBlock, ChoicesFollowTheWaveKey) {
  struct Case {
    std::uint16_t rows, inner_block, columns, block, tiles;
    GemmDataType type;
    std::optional<std::uint16_t> choice;
  };
  const Case cases[] = {
      {729, 64, 3456, 64, 1472, GemmDataType::f16(), 27},  // 1458 blocks in one wave
      {12, 64, 64, 64, 4, GemmDataType::f16(), 12},
      {11, 64, 64, 64, 4, GemmDataType::f16(), std::nullopt},
      {729, 64, 4304, 64, 1472, GemmDataType::f16(), std::nullopt},  // ragged columns
      {0, 64, 64, 64, 4, GemmDataType::f16(), std::nullopt},
      {100, 0, 64, 64, 4, GemmDataType::f16(), std::nullopt},
      {100, 64, 64, 0, 4, GemmDataType::f16(), std::nullopt},
      {100, 64, 64, 64, 0, GemmDataType::f16(), std::nullopt},
      {100, 64, 0, 64, 4, GemmDataType::f16(), std::nullopt},
      {100, 64, 64, 64, 4, GemmDataType::f32(), 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, " << c.columns << " columns");
    EXPECT_EQ(choose_gemm_row_block_for(c.rows, c.inner_block, c.columns, c.block, c.tiles, c.type),
              c.choice);
  }
}

TEST(GemmRowBlock, CandidatesAreTheSmallestRowBlockOfEachShardCount) {
  EXPECT_THAT(gemm_row_block_candidates_for(100, 64, 64, 64, 4, GemmDataType::f32()),
              ElementsAre(13, 15, 17, 20, 25, 34, 50));
  EXPECT_THAT(gemm_row_block_candidates_for(12, 64, 64, 64, 4, GemmDataType::f16()),
              ElementsAre(12));
  EXPECT_THAT(gemm_row_block_candidates_for(11, 64, 64, 64, 4, GemmDataType::f16()), IsEmpty());
  // FP32 with 64-wide blocks allows at most 64 rows, so 130 rows need three shards; FP16
  // allows 129 and two shards of 65.
  EXPECT_EQ(gemm_row_block_candidates_for(130, 64, 64, 64, 4, GemmDataType::f32()).back(), 44);
  EXPECT_EQ(gemm_row_block_candidates_for(130, 64, 64, 64, 4, GemmDataType::f16()).back(), 65);
  // Large row counts must not wrap: at most 129 rows per FP16 64-block left block.
  const auto big = gemm_row_block_candidates_for(65535, 64, 65472, 64, 65535, GemmDataType::f16());
  ASSERT_FALSE(big.empty());
  EXPECT_LE(big.back(), 129);
}

TEST(GemmRowBlock, ChosenRowBlocksPlan) {
  // Every choice must give a plan that passes the planner's own limits.
  for (const std::uint16_t rows : {12, 100, 257, 729}) {
    const auto choice = choose_gemm_row_block_for(rows, 64, 192, 64, 16, GemmDataType::f16());
    ASSERT_TRUE(choice.has_value());
    const auto plan = plan_blocked_gemm(testing::gemm_config(rows, 128, 192, *choice, 16));
    ASSERT_TRUE(plan.has_value()) << rows << " rows: " << plan.error().message();
    testing::expect_valid_schedule(plan->schedule);
  }
}

}  // namespace
}  // namespace nuv_compiler
