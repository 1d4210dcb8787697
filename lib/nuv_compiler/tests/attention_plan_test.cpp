// Flash attention sizing, placement and phase plan.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "appender_fixtures.hpp"
#include "attention_fixtures.hpp"
#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"

namespace nuv_compiler::attention {
namespace {

using testing::attention_config;
using testing::compute_at;
using testing::exchange_at;
using testing::kAttentionBase;
using testing::kAttentionLimit;

FlashAttentionPlan plan_ok(const FlashAttentionConfig& c) {
  auto plan = plan_flash_attention(c);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  if (!plan.has_value()) return FlashAttentionPlan{};
  testing::expect_valid_schedule(plan->schedule, {.first_new_tensor = 0});
  return std::move(*plan);
}

std::string plan_error(const FlashAttentionConfig& c) {
  auto plan = plan_flash_attention(c);
  if (plan.has_value()) return "planned";
  return plan.error().message();
}

// Without profiling texts the key blocks' commands keep everything but their roles and metadata.
TEST(FlashAttentionPlan, WithoutProfileTextsLeavesOnlyRolesAndMetadataEmpty) {
  const FlashAttentionConfig c = attention_config(1, 512, 6, 48, 8);
  const FlashAttentionPlan kept = plan_ok(c);
  FlashAttentionPlan bare;
  {
    const WithoutProfileTexts scope;
    bare = plan_ok(c);
  }
  FlashAttentionPlan expected = kept;
  expected.schedule = testing::without_profile_texts(kept.schedule);
  // The final conversion is not a key block's and keeps its texts.
  *expected.schedule.phases.back().as_compute() = *kept.schedule.phases.back().as_compute();
  EXPECT_EQ(bare, expected);
}

TEST(FlashAttentionSizing, RefusesWhatItCannotPlanWithTheTextAndNumbers) {
  const std::string bad_config =
      "invalid graph: flash attention requires non-zero dimensions, integral heads, and aligned "
      "memory";
  EXPECT_EQ(plan_error(attention_config(4, 16, 5, 48, 8)), bad_config);  // query length below 6
  auto c = attention_config(4, 16, 6, 48, 8);
  c.batch_size = 0;
  EXPECT_EQ(plan_error(c), bad_config);
  c = attention_config(4, 16, 6, 48, 8);
  c.hidden_size = 66;  // not a multiple of the heads
  EXPECT_EQ(plan_error(c), bad_config);
  c = attention_config(4, 16, 6, 48, 8);
  c.data_base = kAttentionBase + 4;
  EXPECT_EQ(plan_error(c), bad_config);
  c = attention_config(4, 16, 6, 48, 8);
  c.data_limit = kAttentionBase;
  EXPECT_EQ(plan_error(c), bad_config);
  c = attention_config(4, 16, 6, 48, 0);
  EXPECT_EQ(plan_error(c), bad_config);

  // The odd head dimension is found before the oversized one would be.
  EXPECT_EQ(plan_error(attention_config(1, 1025, 6, 48, 8)),
            "invalid graph: FP16 attention finalization requires an even head dimension");
  EXPECT_EQ(plan_error(attention_config(1, 514, 6, 48, 8)),
            "invalid graph: one attention key row exceeds the exchange limit");
  EXPECT_TRUE(plan_flash_attention(attention_config(1, 512, 6, 48, 8)).has_value());
  // A head whose padding would not even fit 16 bits.
  EXPECT_EQ(plan_error(attention_config(1, 65534, 6, 48, 8)),
            "invalid graph: one attention key row exceeds the exchange limit");

  c = attention_config(12, 16, 12, 48, 16);
  c.batch_size = 2;
  EXPECT_EQ(plan_error(c),
            "invalid graph: attention needs at least 24 tiles, one for each batch/head");
  c = attention_config(2, 16, 12, 48, 8);
  c.query_block_rows = 2;
  EXPECT_EQ(plan_error(c),
            "invalid graph: attention needs 12 query tasks but only 8 tiles are available; "
            "increase query_block_rows");

  c = attention_config(16, 72, 729, 729, 1472);
  c.key_block_rows = 100;
  EXPECT_EQ(plan_error(c),
            "invalid graph: attention key blocks may contain at most 96 rows for head dimension "
            "72");
}

TEST(FlashAttentionSizing, EncoderShapeChoosesEightRowBandsOnEveryTile) {
  const FlashAttentionPlan plan = plan_ok(attention_config(16, 72, 729, 729, 1472));
  EXPECT_EQ(plan.query_block_rows, 8);
  EXPECT_EQ(plan.head_dimension, 72);
  EXPECT_EQ(plan.padded_head_dimension, 80);
  EXPECT_EQ(plan.key_block_rows, 96);
  EXPECT_EQ(plan.key_block_columns, 96);
  EXPECT_EQ(plan.schedule.phases.size(), 41u);
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  ASSERT_EQ(plan.tasks.size(), 1472u);
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    const AttentionTaskPlacement& task = plan.tasks[i];
    ASSERT_EQ(task.tile, i);
    ASSERT_EQ(task.head, i / 92);
    const std::size_t block = i % 92;
    ASSERT_EQ(task.query_rows, block < 85 ? 8 : 7) << i;
    ASSERT_EQ(task.query_row_start, block < 85 ? block * 8 : 680 + (block - 85) * 7) << i;
  }
  ASSERT_EQ(plan.key_values.size(), 16u * 8);
  for (std::size_t j = 0; j < 8; ++j) {
    EXPECT_EQ(plan.key_values[j].key_rows, j == 0 ? 92 : 91);
    EXPECT_EQ(plan.key_values[j].key_row_start, j == 0 ? 0 : 92 + (j - 1) * 91);
    EXPECT_EQ(plan.key_values[j].matrix_size, 96u * 80 * 2);
    // Several tasks per head: the head's blocks go round its own task tiles.
    EXPECT_EQ(plan.key_values[j].tile, j);
  }
  EXPECT_EQ(plan.key_values[8].tile, 92);  // head 1, block 0
  // No block reaches the 96 rows a block may hold: the kernels are built for 91 and 92 key rows,
  // so the 92-row first block of every head calls the "large" variant and the others "small".
  EXPECT_EQ(key_row_variants(plan.key_values), (kernels::RowVariants{91, 92}));
  EXPECT_EQ(query_row_variants(plan.tasks), (kernels::RowVariants{7, 8}));
  for (std::size_t kb = 0; kb < 8; ++kb) {
    const std::string key = kb == 0 ? "large" : "small";
    const auto& commands = compute_at(plan.schedule, 2 + 5 * kb).commands;
    ASSERT_EQ(commands.size(), 1472u);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const std::string query = i % 92 < 85 ? "large" : "small";
      ASSERT_EQ(commands[i].specialization.operation, softmax_operation(query, key))
          << "block " << kb << ", task " << i;
    }
  }
  EXPECT_EQ(compute_at(plan.schedule, 2).commands[0].specialization.operation,
            "attention_softmax_large_query_large_key_f16");
  EXPECT_EQ(compute_at(plan.schedule, 7).commands[91].specialization.operation,
            "attention_softmax_small_query_small_key_f16");
}

TEST(FlashAttentionSizing, ChoosesQueryAndKeyBlocksForTheOtherWorkedShapes) {
  // A MAP-head-shaped query of 12 rows: 6-row bands, 2 tasks per head on tiles 0 to 31.
  FlashAttentionPlan plan = plan_ok(attention_config(16, 72, 12, 729, 1472));
  EXPECT_EQ(plan.query_block_rows, 6);
  ASSERT_EQ(plan.tasks.size(), 32u);
  EXPECT_EQ(plan.tasks.back().tile, 31);
  EXPECT_EQ(plan.tasks[1].query_row_start, 6);

  // Head dimension 64 over 196 keys: 98 to 112 rows all cost 256; the largest wins.
  plan = plan_ok(attention_config(1, 64, 196, 196, 64));
  EXPECT_EQ(plan.key_block_rows, 112);
  EXPECT_EQ(plan.key_block_columns, 112);
  ASSERT_EQ(plan.key_values.size(), 2u);
  EXPECT_EQ(plan.key_values[0].key_rows, 98);
  EXPECT_EQ(plan.key_values[1].key_rows, 98);
  // Neither block holds the 112 rows: both call the "small" key variant, built for 98 rows.
  for (const std::size_t kb : {0u, 1u}) {
    for (const KernelCommand& command : compute_at(plan.schedule, 2 + 5 * kb).commands) {
      ASSERT_NE(command.specialization.operation.str().find("_small_key_"), std::string::npos)
          << command.specialization.operation.str();
    }
  }
  EXPECT_EQ(select_key_block_rows(196, 128), 112);
  EXPECT_EQ(select_key_block_rows(729, 96), 96);

  // Query length 0 means the whole sequence; with 4 rows one task of 4 rows per head.
  plan = plan_ok(attention_config(2, 16, 0, 4, 8));
  ASSERT_EQ(plan.tasks.size(), 2u);
  EXPECT_EQ(plan.tasks[0].query_rows, 4);
  EXPECT_EQ(plan.query_block_rows, 4);

  // A configured band of 6 over 13 rows: 5, 4 and 4 rows. None has 6 rows; the 5-row bands
  // call the "large" variants, built for 5 rows, and the others the "small" ones.
  auto c = attention_config(2, 16, 13, 48, 8);
  c.query_block_rows = 6;
  plan = plan_ok(c);
  EXPECT_EQ(plan.query_block_rows, 6);
  ASSERT_EQ(plan.tasks.size(), 6u);
  EXPECT_EQ(plan.tasks[0].query_rows, 5);
  EXPECT_EQ(plan.tasks[1].query_rows, 4);
  EXPECT_EQ(plan.tasks[2].query_rows, 4);
  for (const Phase& phase : plan.schedule.phases) {
    if (!phase.is_compute() || &phase == &plan.schedule.phases.back()) continue;
    for (const KernelCommand& command : phase.as_compute()->commands) {
      const std::string_view operation = command.specialization.operation.str();
      const std::string word = command.specialization.shape[0] == 5 ? "large" : "small";
      ASSERT_TRUE(operation.find("_" + word + "_rows") != std::string_view::npos ||
                  operation.find("_" + word + "_query_") != std::string_view::npos)
          << operation;
    }
  }

  // A configured key block above the sequence is clipped to it.
  c = attention_config(1, 16, 6, 40, 4);
  c.key_block_rows = 200;
  plan = plan_ok(c);
  EXPECT_EQ(plan.key_block_rows, 40);
  EXPECT_EQ(plan.key_block_columns, 48);
  EXPECT_EQ(plan.key_values.size(), 1u);
}

TEST(FlashAttentionSizing, BalancedPartitionGivesTheFirstRunsTheExtraItems) {
  EXPECT_EQ(balanced_partition(729, 92, 0), (std::pair<std::uint16_t, std::uint16_t>{0, 8}));
  EXPECT_EQ(balanced_partition(729, 92, 85), (std::pair<std::uint16_t, std::uint16_t>{680, 7}));
  EXPECT_EQ(balanced_partition(13, 3, 2), (std::pair<std::uint16_t, std::uint16_t>{9, 4}));
  EXPECT_EQ(key_value_block_bytes(97, 80), 112u * 80 * 2);
  EXPECT_GT(key_value_block_bytes(97, 80), kMaxTransferBytes);
  EXPECT_LE(key_value_block_bytes(96, 80), kMaxTransferBytes);
}

// Each size variant is built for one row count, the smallest or the largest of the plan's
// blocks. A block that holds the configured rows is "large", the others "small", except where
// the blocks come in two sizes short of the configured rows: there the larger ones are "large",
// as the variant built for the smaller ones would lose a row of theirs. Every word names a
// variant built for the block's rows, and two variants cannot serve a third size.
TEST(FlashAttentionSizing, SizeWordsNameTheVariantBuiltForTheBlocksRows) {
  const auto blocks = [](const std::vector<std::uint16_t>& rows) {
    std::vector<AttentionKeyValuePlacement> placed(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) placed[i].key_rows = rows[i];
    return placed;
  };
  struct Case {
    std::vector<std::uint16_t> rows;
    std::uint16_t configured;
    kernels::RowVariants variants;
    std::string words;  // one letter per block
  };
  const Case cases[] = {
      {{92, 91, 91, 91, 91, 91, 91, 91}, 96, {91, 92}, "lsssssss"},  // 729 keys, 96-row blocks
      {{7, 6}, 7, {6, 7}, "ls"},
      {{5, 4, 4}, 6, {4, 5}, "lss"},
      {{96, 96, 25}, 96, {25, 96}, "lls"},
      {{98, 98}, 112, {98, 98}, "ss"},  // equal blocks short of the configured rows
      {{96, 96}, 96, {96, 96}, "ll"},
      {{5}, 5, {5, 5}, "l"},
      {{5}, 6, {5, 5}, "s"},
  };
  for (const Case& c : cases) {
    const auto variants = key_row_variants(blocks(c.rows));
    ASSERT_TRUE(variants.has_value()) << variants.error().message();
    EXPECT_EQ(*variants, c.variants);
    std::string words;
    for (const std::uint16_t rows : c.rows) {
      const std::string_view word = size_word(rows, c.configured, *variants);
      words += word.front();
      EXPECT_EQ(word == "large" ? variants->large : variants->small, rows) << word;
    }
    EXPECT_EQ(words, c.words);
  }

  EXPECT_EQ(key_row_variants(blocks({5, 7, 6, 7})).error().message(),
            "invalid graph: attention key blocks come in more than two sizes (5, 6 and 7 rows); a "
            "kernel has only a small and a large variant");
  EXPECT_EQ(key_row_variants({}).error().message(),
            "invalid graph: attention key blocks are missing");
  std::vector<AttentionTaskPlacement> tasks(3);
  tasks[0].query_rows = 8;
  tasks[1].query_rows = 3;
  tasks[2].query_rows = 9;
  EXPECT_EQ(query_row_variants(tasks).error().message(),
            "invalid graph: attention query tasks come in more than two sizes (3, 8 and 9 rows); a "
            "kernel has only a small and a large variant");
}

TEST(FlashAttentionPlacement, LaysOutTaskBuffersFromTheDataBase) {
  // One 6-row task, head dimension 16, key blocks of 16 columns.
  auto c = attention_config(1, 16, 6, 16, 1);
  FlashAttentionPlan plan = plan_ok(c);
  ASSERT_EQ(plan.tasks.size(), 1u);
  const AttentionTaskPlacement& task = plan.tasks[0];
  EXPECT_EQ(task.query_address, kAttentionBase);
  EXPECT_EQ(task.accumulator_address, kAttentionBase + 192);
  EXPECT_EQ(task.weights_address, kAttentionBase + 624);
  EXPECT_EQ(task.output_address, kAttentionBase + 864);
  EXPECT_EQ(task.scores_address, 0x80000u);
  const std::vector<Allocation>& a = plan.schedule.allocations;
  EXPECT_EQ(a[0].size, 192u);
  EXPECT_EQ(a[1].size, 432u);
  EXPECT_EQ(a[2].size, 192u);
  EXPECT_EQ(a[2].address, 0x80000u);
  EXPECT_EQ(a[3].size, 240u);
  EXPECT_EQ(a[4].size, 192u);
  // The block follows the task; the score buffer never moves the cursor.
  EXPECT_EQ(plan.key_values[0].key_address, kAttentionBase + 1056);
  EXPECT_EQ(plan.key_values[0].value_address, kAttentionBase + 1056 + 512);
  EXPECT_EQ(plan.schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 2080}}));
  // Tiles that hold neither a task nor a block report nothing.
  EXPECT_EQ(plan_ok(attention_config(1, 16, 6, 16, 4)).schedule.peak_sram,
            (std::map<std::uint16_t, std::uint32_t>{{0, 2080}}));

  // Head dimension 18, a 5-row task: a 180-byte output, and the key buffer 4 bytes after it.
  c = attention_config(1, 18, 0, 5, 1);
  plan = plan_ok(c);
  const AttentionTaskPlacement& small = plan.tasks.at(0);
  EXPECT_EQ(small.query_rows, 5);
  EXPECT_EQ(plan.schedule.allocations[4].size, 180u);
  const std::uint32_t output_end = small.output_address + 180;
  EXPECT_EQ(plan.key_values[0].key_address, output_end + 4);
  EXPECT_EQ(plan.schedule.peak_sram.at(0),
            plan.key_values[0].value_address + plan.key_values[0].matrix_size - kAttentionBase);
}

TEST(FlashAttentionPlacement, BoundsTheScoreBlockAndTheDataWindow) {
  // Key blocks of 512 columns: 32 query rows end exactly at 0x88000; 33 do not fit.
  auto c = attention_config(1, 16, 32, 512, 4);
  c.query_block_rows = 32;
  c.key_block_rows = 512;
  FlashAttentionPlan plan = plan_ok(c);
  EXPECT_EQ(plan.key_block_columns, 512);
  c = attention_config(2, 16, 33, 512, 4);
  c.query_block_rows = 33;
  c.key_block_rows = 512;
  EXPECT_EQ(plan_error(c),
            "SRAM allocation failed: attention score block for tile 0 exceeds interleaved SRAM");

  // The window test runs after all placements and names the lowest tile; an end exactly at the
  // limit passes.
  c = attention_config(1, 16, 6, 16, 1);
  c.data_limit = kAttentionBase + 2080;
  EXPECT_TRUE(plan_flash_attention(c).has_value());
  c.data_limit = kAttentionBase + 2079;
  EXPECT_EQ(plan_error(c),
            "SRAM allocation failed: attention data exhausts tile 0: 0x88820 exceeds 0x8881f");
  c = attention_config(4, 16, 6, 48, 8);
  c.key_block_rows = 16;
  c.data_limit = kAttentionBase + 1500;  // tiles 0 to 3 hold tasks and blocks, 4 to 7 only blocks
  EXPECT_EQ(plan_error(c),
            "SRAM allocation failed: attention data exhausts tile 0: 0x88c20 exceeds 0x885dc");

  // A window reaching into the interleaved region: the 2080 bytes of buffers may end at the
  // score block or start right after it, but never share its 192 bytes.
  c = attention_config(1, 16, 6, 16, 1);
  for (std::uint32_t base : {0x80000u - 2080, 0x80000u + 192}) {
    c.data_base = base;
    c.data_limit = 0xE8000;
    EXPECT_TRUE(plan_flash_attention(c).has_value()) << base;
  }
  for (std::uint32_t base : {0x80000u - 2072, 0x80000u + 184}) {
    c.data_base = base;
    EXPECT_EQ(plan_error(c),
              "SRAM allocation failed: attention buffers on tile 0 overlap its score block at "
              "0x80000..0x800c0")
        << base;
  }

  // 96 million one-row key blocks are refused from their counts, before any is made.
  c = attention_config(1472, 2, 6, 65535, 1472);
  c.key_block_rows = 1;
  EXPECT_EQ(plan_error(c),
            "SRAM allocation failed: attention data exhausts tile 0: 0x4087e28 exceeds 0xe8000");

  // A cursor pushed past 32 bits.
  c = attention_config(1, 16, 6, 16, 1);
  c.data_base = 0xFFFFFF00;
  c.data_limit = 0xFFFFFFF8;
  EXPECT_EQ(plan_error(c), "SRAM allocation failed: attention allocation overflow");
}

TEST(FlashAttentionPlacement, AllocateAlignsTheCursorEvenWhenTheAdvanceFails) {
  std::uint32_t cursor = 0x1001;
  EXPECT_EQ(allocate(cursor, 8, 8), 0x1008u);
  EXPECT_EQ(cursor, 0x1010u);
  cursor = 0xFFFFFFF1;
  EXPECT_FALSE(allocate(cursor, 16, 8).has_value());
  EXPECT_EQ(cursor, 0xFFFFFFF8u);
}

// --- Phase plan ---------------------------------------------------------------------------

struct ExpectedLifetime {
  PhaseIndex from;
  PhaseIndex until;
};

// The lifetime table: five homes per task, two per block, then the received copies.
void expect_lifetime_table(const FlashAttentionPlan& plan) {
  const Schedule& s = plan.schedule;
  const std::size_t key_blocks = plan.key_blocks();
  const PhaseIndex final_phase = 5 * key_blocks + 1;
  ASSERT_EQ(s.phases.size(), final_phase);
  const std::size_t tasks = plan.tasks.size();
  std::size_t index = 0;
  for (const AttentionTaskPlacement& task : plan.tasks) {
    const std::uint32_t rows = task.query_rows;
    const std::uint32_t d = plan.head_dimension;
    const std::vector<Allocation> expected = {
        home(task.query, task.tile, task.query_address, rows * plan.padded_head_dimension * 2, 0,
             final_phase),
        home(task.accumulator, task.tile, task.accumulator_address, rows * (d * 4 + 8), 0,
             final_phase),
        home(task.scores, task.tile, 0x80000, rows * plan.key_block_columns * 2, 0, final_phase),
        home(task.weights, task.tile, task.weights_address, rows * (plan.key_block_columns * 2 + 8),
             0, final_phase),
        home(task.output, task.tile, task.output_address, rows * d * 2, final_phase - 1,
             final_phase),
    };
    for (const Allocation& allocation : expected) ASSERT_EQ(s.allocations.at(index++), allocation);
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    ASSERT_EQ(s.allocations.at(index++), home(block.key_tensor, block.tile, block.key_address,
                                              block.matrix_size, 0, final_phase));
    ASSERT_EQ(s.allocations.at(index++), home(block.value_tensor, block.tile, block.value_address,
                                              block.matrix_size, 0, final_phase));
  }
  for (std::size_t kb = 0; kb < key_blocks; ++kb) {
    const PhaseIndex e = 5 * kb;
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const AttentionKeyValuePlacement& block = plan.key_values[task.head * key_blocks + kb];
      if (block.tile == task.tile) continue;
      const Allocation key{block.key_tensor,
                           task.tile,
                           0x50000,
                           block.matrix_size,
                           e,
                           e + 1,
                           AllocationKind::exchange_staging(e)};
      const Allocation value{block.value_tensor,
                             task.tile,
                             0x50000 + block.matrix_size,
                             block.matrix_size,
                             e,
                             e + 3,
                             AllocationKind::exchange_staging(e)};
      ASSERT_EQ(s.allocations.at(index++), key);
      ASSERT_EQ(s.allocations.at(index++), value);
    }
  }
  EXPECT_EQ(index, s.allocations.size());
  // Tensor ids are dense from 0: tasks first, then blocks.
  for (std::size_t t = 0; t < tasks; ++t) {
    EXPECT_EQ(plan.tasks[t].query, 5 * t);
    EXPECT_EQ(plan.tasks[t].output, 5 * t + 4);
  }
  for (std::size_t j = 0; j < plan.key_values.size(); ++j) {
    EXPECT_EQ(plan.key_values[j].key_tensor, 5 * tasks + 2 * j);
    EXPECT_EQ(plan.key_values[j].value_tensor, 5 * tasks + 2 * j + 1);
  }
}

// Phase kinds, op ids, per-phase command counts and the exchanges' transfers, derived from the
// placements.
void expect_phase_structure(const FlashAttentionPlan& plan) {
  const Schedule& s = plan.schedule;
  const std::size_t key_blocks = plan.key_blocks();
  for (std::size_t kb = 0; kb < key_blocks; ++kb) {
    std::vector<Transfer> transfers;
    for (const AttentionTaskPlacement& task : plan.tasks) {
      const AttentionKeyValuePlacement& block = plan.key_values[task.head * key_blocks + kb];
      if (block.tile == task.tile) continue;
      transfers.push_back({block.tile, task.tile, block.key_tensor, block.matrix_size});
      transfers.push_back({block.tile, task.tile, block.value_tensor, block.matrix_size});
    }
    ASSERT_TRUE(s.phases[5 * kb].is_exchange());
    EXPECT_EQ(exchange_at(s, 5 * kb).transfers, transfers) << "key block " << kb;
    for (std::size_t k = 1; k <= 4; ++k) {
      ASSERT_TRUE(s.phases[5 * kb + k].is_compute());
      EXPECT_EQ(compute_at(s, 5 * kb + k).op, 5 * kb + k);
      EXPECT_EQ(compute_at(s, 5 * kb + k).commands.size(), plan.tasks.size());
    }
  }
  const ComputePhase& last = compute_at(s, 5 * key_blocks);
  EXPECT_EQ(last.op, 5 * key_blocks);
  EXPECT_EQ(last.commands.size(), plan.tasks.size());
}

Metadata metadata(std::string label, std::string head, std::string query_row_start,
                  std::string query_rows, std::string key_row_start, std::string key_rows,
                  std::string sequence_length) {
  return Metadata{{"label", std::move(label)},
                  {"batch", "0"},
                  {"head", std::move(head)},
                  {"sequence_length", std::move(sequence_length)},
                  {"head_dimension", "16"},
                  {"query_row_start", std::move(query_row_start)},
                  {"query_rows", std::move(query_rows)},
                  {"key_row_start", std::move(key_row_start)},
                  {"key_rows", std::move(key_rows)},
                  {"causal", "false"}};
}

TEST(FlashAttentionPhases, OneTaskPerHeadSpreadsBlocksOverAllTiles) {
  auto c = attention_config(4, 16, 6, 48, 8);
  c.key_block_rows = 16;
  const FlashAttentionPlan plan = plan_ok(c);
  ASSERT_EQ(plan.tasks.size(), 4u);
  ASSERT_EQ(plan.key_values.size(), 12u);
  const std::vector<std::uint16_t> owners = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3};
  for (std::size_t j = 0; j < owners.size(); ++j) EXPECT_EQ(plan.key_values[j].tile, owners[j]);
  expect_lifetime_table(plan);
  expect_phase_structure(plan);
  const Schedule& s = plan.schedule;
  EXPECT_EQ(s.phases.size(), 16u);

  // Head 0 reads its block 0 in place and receives blocks 1 and 2; head 3 (tile 3) receives
  // blocks 0 and 1 and reads block 2 in place.
  EXPECT_EQ(exchange_at(s, 0).transfers, (std::vector<Transfer>{{3, 1, 26, 512},
                                                                {3, 1, 27, 512},
                                                                {6, 2, 32, 512},
                                                                {6, 2, 33, 512},
                                                                {1, 3, 38, 512},
                                                                {1, 3, 39, 512}}));
  EXPECT_EQ(exchange_at(s, 10).transfers, (std::vector<Transfer>{{2, 0, 24, 512},
                                                                 {2, 0, 25, 512},
                                                                 {5, 1, 30, 512},
                                                                 {5, 1, 31, 512},
                                                                 {0, 2, 36, 512},
                                                                 {0, 2, 37, 512}}));

  // Task 1 (head 1 on tile 1) against its first key block, owned by tile 3.
  const KernelCommand& qk = compute_at(s, 1).commands[1];
  EXPECT_EQ(qk.tile, 1);
  EXPECT_EQ(qk.output, 7u);
  EXPECT_EQ(qk.inputs, (std::vector<TensorId>{5, 26}));
  EXPECT_TRUE(qk.arguments.empty());
  EXPECT_EQ(qk.specialization,
            (SpecializationKey{"attention_qk_init_large_rows",
                               {6, 16, 16},
                               6,
                               "attention-qk-batch-0-head-1-queries-0-6-keys-0-16",
                               8}));
  EXPECT_EQ(qk.metadata, (Metadata{{"label", "FlashAttention QK AMP"},
                                   {"batch", "0"},
                                   {"head", "1"},
                                   {"query_rows", "6"},
                                   {"key_rows", "16"}}));
  const KernelCommand& softmax = compute_at(s, 2).commands[1];
  EXPECT_EQ(softmax.output, 8u);
  EXPECT_EQ(softmax.inputs, (std::vector<TensorId>{7, 7}));
  EXPECT_EQ(softmax.specialization,
            (SpecializationKey{"attention_softmax_large_query_large_key_f16",
                               {6, 16},
                               6,
                               "attention-softmax-batch-0-head-1-queries-0-6-keys-0-16",
                               8}));
  EXPECT_EQ(softmax.metadata,
            metadata("FlashAttention block softmax", "1", "0", "6", "0", "16", "48"));
  const KernelCommand& pv = compute_at(s, 3).commands[1];
  EXPECT_EQ(pv.output, 7u);
  EXPECT_EQ(pv.inputs, (std::vector<TensorId>{8, 27}));
  EXPECT_EQ(pv.specialization,
            (SpecializationKey{
                "attention_pv_init_large_rows", {6, 16, 16}, 6, "attention-pv-batch-0-head-1", 8}));
  EXPECT_EQ(pv.metadata, metadata("FlashAttention PV AMP", "1", "0", "6", "0", "16", "48"));
  const KernelCommand& merge = compute_at(s, 4).commands[1];
  EXPECT_EQ(merge.output, 6u);
  EXPECT_EQ(merge.inputs, (std::vector<TensorId>{7, 8}));
  EXPECT_EQ(merge.specialization,
            (SpecializationKey{"attention_merge_large_query_initial_block_f16",
                               {6, 16},
                               6,
                               "attention-merge-batch-0-head-1",
                               8}));
  EXPECT_EQ(merge.metadata,
            metadata("FlashAttention FP32 block merge", "1", "0", "6", "0", "16", "48"));
  EXPECT_EQ(compute_at(s, 9).commands[1].specialization.operation,
            "attention_merge_large_query_middle_block_f16");
  EXPECT_EQ(compute_at(s, 14).commands[1].specialization.operation,
            "attention_merge_large_query_final_block_f16");
  EXPECT_EQ(compute_at(s, 11).commands[3].specialization.role,
            "attention-qk-batch-0-head-3-queries-0-6-keys-32-48");

  const KernelCommand& conversion = compute_at(s, 15).commands[1];
  EXPECT_EQ(conversion.output, 9u);
  EXPECT_EQ(conversion.inputs, (std::vector<TensorId>{6, 5}));
  EXPECT_EQ(conversion.arguments, (std::vector<std::uint32_t>{48}));
  EXPECT_EQ(
      conversion.specialization,
      (SpecializationKey{"attention_f32_to_f16", {6, 16}, 6, "batch-0-head-1-queries-0-6", 8}));
  EXPECT_EQ(conversion.metadata, (Metadata{{"label", "Attention FP16 output"},
                                           {"batch", "0"},
                                           {"head", "1"},
                                           {"query_row_start", "0"},
                                           {"query_rows", "6"}}));

  // Task tiles hold a task (1056 bytes) and two blocks (1024 each); the others one block.
  EXPECT_EQ(
      s.peak_sram,
      (std::map<std::uint16_t, std::uint32_t>{
          {0, 3104}, {1, 3104}, {2, 3104}, {3, 3104}, {4, 1024}, {5, 1024}, {6, 1024}, {7, 1024}}));
}

TEST(FlashAttentionPhases, SeveralTasksPerHeadKeepBlocksOnTheHeadsTiles) {
  auto c = attention_config(1, 16, 24, 24, 4);
  c.key_block_rows = 8;
  const FlashAttentionPlan plan = plan_ok(c);
  ASSERT_EQ(plan.tasks.size(), 4u);
  ASSERT_EQ(plan.key_values.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(plan.key_values[j].tile, j);
  expect_lifetime_table(plan);
  expect_phase_structure(plan);
  const Schedule& s = plan.schedule;
  // The task on tile 3 receives all three blocks.
  for (std::size_t kb = 0; kb < 3; ++kb) {
    const auto& transfers = exchange_at(s, 5 * kb).transfers;
    ASSERT_EQ(transfers.size(), 6u);
    EXPECT_EQ(transfers[4], (Transfer{static_cast<std::uint16_t>(kb), 3, 4 * 5 + 2 * kb, 512}));
  }
  EXPECT_EQ(compute_at(s, 2).commands[0].specialization.operation,
            "attention_softmax_large_query_large_key_f16");
  EXPECT_EQ(s.peak_sram,
            (std::map<std::uint16_t, std::uint32_t>{{0, 2080}, {1, 2080}, {2, 2080}, {3, 1056}}));
}

TEST(FlashAttentionPhases, MergeRolesAndTheLocalOnlyExchange) {
  // One key block on the task's own tile: six phases, an empty exchange, the role "single".
  FlashAttentionPlan plan = plan_ok(attention_config(1, 16, 6, 16, 1));
  expect_lifetime_table(plan);
  expect_phase_structure(plan);
  EXPECT_EQ(plan.schedule.phases.size(), 6u);
  EXPECT_TRUE(exchange_at(plan.schedule, 0).transfers.empty());
  EXPECT_EQ(plan.schedule.allocations.size(), 7u);  // no received copies
  EXPECT_EQ(compute_at(plan.schedule, 4).commands[0].specialization.operation,
            "attention_merge_large_query_single_block_f16");
  EXPECT_EQ(plan.schedule.allocations[4].live_from, 5u);
  EXPECT_EQ(plan.schedule.allocations[4].live_until, 6u);

  auto c = attention_config(1, 16, 6, 32, 1);
  c.key_block_rows = 16;
  plan = plan_ok(c);
  EXPECT_EQ(compute_at(plan.schedule, 4).commands[0].specialization.operation,
            "attention_merge_large_query_initial_block_f16");
  EXPECT_EQ(compute_at(plan.schedule, 9).commands[0].specialization.operation,
            "attention_merge_large_query_final_block_f16");

  // 3 tasks and 2 blocks: task 2 writes output 14; block 1 is key 17 and value 18.
  c = attention_config(1, 16, 18, 32, 3);
  c.key_block_rows = 16;
  plan = plan_ok(c);
  ASSERT_EQ(plan.tasks.size(), 3u);
  ASSERT_EQ(plan.key_values.size(), 2u);
  EXPECT_EQ(plan.tasks[2].output, 14u);
  EXPECT_EQ(plan.key_values[1].key_tensor, 17u);
  EXPECT_EQ(plan.key_values[1].value_tensor, 18u);
  expect_lifetime_table(plan);
  expect_phase_structure(plan);
}

// Query bands and key blocks of 7 and 6 rows under a configured 10: the kernels are built for 6
// and 7 rows, and each band and block must call the variant of its own rows, or the 7-row ones
// lose a query row and a key. Run by the kernels' effects against softmax(Q Kᵀ / √d) V in
// double.
TEST(FlashAttentionPhases, TwoBlockSizesAttendEveryQueryRowToEveryKey) {
  constexpr std::size_t kHeads = 2, kHead = 8, kPadded = 16, kTokens = 13;
  auto c = attention_config(kHeads, kHead, kTokens, kTokens, 4);
  c.query_block_rows = 10;
  c.key_block_rows = 10;
  const FlashAttentionPlan plan = plan_ok(c);
  ASSERT_EQ(plan.tasks.size(), 4u);
  ASSERT_EQ(plan.key_values.size(), 4u);
  EXPECT_EQ(plan.tasks[0].query_rows, 7);
  EXPECT_EQ(plan.tasks[1].query_rows, 6);
  EXPECT_EQ(plan.key_values[0].key_rows, 7);
  EXPECT_EQ(plan.key_values[1].key_rows, 6);
  EXPECT_EQ(plan.key_block_columns, 16);

  // Token t, column j of Q, K and V: values in [-1, 1), exact in FP16.
  const auto value = [](std::size_t matrix, std::size_t t, std::size_t j) {
    return static_cast<float>(static_cast<int>((t * 29 + j * 13 + matrix * 7 + t * j % 5) % 32) -
                              16) /
           16;
  };
  // `rows` rows from `start` of one head of a matrix, padded to kPadded columns and `storage`
  // rows with zeros.
  const auto head_rows = [&](std::size_t matrix, std::size_t head, std::size_t start,
                             std::size_t rows, std::size_t storage) {
    std::vector<float> out(storage * kPadded, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t j = 0; j < kHead; ++j) {
        out[r * kPadded + j] = value(matrix, start + r, head * kHead + j);
      }
    }
    return out;
  };
  testing::ScheduleSimulator sim(plan.schedule);
  for (const AttentionTaskPlacement& task : plan.tasks) {
    sim.write_f16(task.tile, task.query_address,
                  head_rows(0, task.head, task.query_row_start, task.query_rows, task.query_rows));
  }
  for (const AttentionKeyValuePlacement& block : plan.key_values) {
    for (const auto& [matrix, address] :
         {std::pair{1, block.key_address}, std::pair{2, block.value_address}}) {
      sim.write_f16(block.tile, address,
                    head_rows(matrix, block.head, block.key_row_start, block.key_rows,
                              plan.key_block_columns));
    }
  }
  const auto problems = sim.run();
  ASSERT_TRUE(problems.empty()) << problems.front();

  for (const AttentionTaskPlacement& task : plan.tasks) {
    const auto output = sim.read_f16(task.tile, task.output_address, task.query_rows * kHead);
    for (std::size_t r = 0; r < task.query_rows; ++r) {
      const std::size_t query = task.query_row_start + r;
      std::vector<double> weights(kTokens);
      double total = 0;
      for (std::size_t key = 0; key < kTokens; ++key) {
        double score = 0;
        for (std::size_t j = 0; j < kHead; ++j) {
          score +=
              double{value(0, query, task.head * kHead + j)} * value(1, key, task.head * kHead + j);
        }
        weights[key] = score / std::sqrt(double{kHead});
      }
      const double maximum = *std::ranges::max_element(weights);
      for (double& w : weights) total += w = std::exp(w - maximum);
      for (std::size_t j = 0; j < kHead; ++j) {
        double expected = 0;
        for (std::size_t key = 0; key < kTokens; ++key) {
          expected += weights[key] * value(2, key, task.head * kHead + j);
        }
        ASSERT_NEAR(output[r * kHead + j], expected / total, 2e-3)
            << "head " << task.head << ", query " << query << ", column " << j;
      }
    }
  }
}

TEST(FlashAttentionPhases, EveryOperationNameIsOneOfTheKernelSet) {
  std::set<std::string> allowed = {"attention_f32_to_f16"};
  for (const char* q : {"small", "large"}) {
    allowed.insert(qk_operation(q));
    allowed.insert(pv_operation(q));
    for (const char* k : {"small", "large"}) allowed.insert(softmax_operation(q, k));
    for (const char* r : {"initial", "middle", "final", "single"}) {
      allowed.insert(merge_operation(q, r));
    }
  }
  EXPECT_EQ(allowed.size(), 17u);
  EXPECT_TRUE(allowed.contains("attention_qk_init_small_rows"));
  EXPECT_TRUE(allowed.contains("attention_merge_small_query_middle_block_f16"));
  const FlashAttentionPlan plan = plan_ok(attention_config(16, 72, 729, 729, 1472));
  expect_phase_structure(plan);
  for (const Phase& phase : plan.schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const KernelCommand& command : phase.as_compute()->commands) {
      ASSERT_TRUE(allowed.contains(command.specialization.operation));
    }
  }
}

}  // namespace
}  // namespace nuv_compiler::attention
