// Flash attention composed onto a schedule from A16 row shards, and gathered back into row
// shards.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "appender_fixtures.hpp"
#include "attention_fixtures.hpp"
#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/rowwise/lifetimes.hpp"
#include "nuv_compiler/rowwise/row_shards.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler::attention {
namespace {

using rowwise::RowShardPlacement;
using testing::compute_at;
using testing::exchange_at;

using testing::attention_config;
using testing::kAttentionBase;
using testing::kAttentionLimit;

// Row shards of `rows` each, shard i on tile `first_tile` + i, with Home allocations live from
// `from` in `schedule`, placed one after another from `address` on each tile.
std::vector<RowShardPlacement> add_shards(Schedule& schedule,
                                          const std::vector<std::uint16_t>& rows,
                                          std::uint16_t columns, std::uint16_t first_tile,
                                          std::uint32_t address, PhaseIndex from = 1) {
  std::vector<RowShardPlacement> shards;
  TensorId tensor = *schedule.next_tensor_id();
  std::uint16_t row_start = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(first_tile + i);
    shards.push_back({tile, row_start, rows[i], columns, tensor, address});
    schedule.allocations.push_back(
        testing::home(tensor, tile, address, std::uint32_t{rows[i]} * columns * 2, from));
    ++tensor;
    row_start = static_cast<std::uint16_t>(row_start + rows[i]);
  }
  return shards;
}

std::string error_of(const std::expected<FlashAttentionPlan, CompileError>& result) {
  return result.has_value() ? "composed" : result.error().message();
}

const nuv_exchange::Topology& k350() {
  static const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  return topology;
}

// Per pack exchange phase, no tile may receive two panels (they would share 0x50000).
void expect_one_panel_per_tile(const Schedule& schedule, PhaseIndex pack_base) {
  for (PhaseIndex p = pack_base; p < pack_base + 6; p += 2) {
    std::map<std::uint16_t, int> received;
    for (const Transfer& transfer : exchange_at(schedule, p).transfers) {
      EXPECT_EQ(++received[transfer.destination_tile], 1)
          << "phase " << p << " stages two panels on tile " << transfer.destination_tile;
    }
  }
}

// --- Composition -------------------------------------------------------------------------------

// Two heads of 16 over 12 query and 12 key rows in 6-row shards on tiles 0 and 1, after a parent
// of two phases.
struct SmallComposition {
  Schedule schedule = testing::schedule_with_phases(8, 2);
  std::vector<RowShardPlacement> query, key, value;
  SmallComposition() {
    query = add_shards(schedule, {6, 6}, 32, 0, kAttentionBase);
    key = add_shards(schedule, {6, 6}, 32, 0, kAttentionBase + 384);
    value = add_shards(schedule, {6, 6}, 32, 0, kAttentionBase + 768);
  }
};

TEST(AttentionComposition, RefusesInconsistentShardsBeforeTouchingTheSchedule) {
  SmallComposition s;
  const Schedule before = s.schedule;
  const std::string batch_text =
      "invalid graph: row-sharded FlashAttention composition currently requires one batch and "
      "matching K/V shards";
  const std::string query_text =
      "invalid graph: row-sharded query layout does not match the attention configuration";
  const std::string kv_text =
      "invalid graph: row-sharded K/V layouts do not match the attention configuration";

  auto c = attention_config(2, 16, 12, 12, 8);
  c.batch_size = 2;
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value, c)),
            batch_text);
  c = attention_config(2, 16, 12, 12, 8);
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, {}, s.key, s.value, c)),
            batch_text);
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key,
                                                         std::span(s.value).first(1), c)),
            batch_text);

  // Query rows adding up to 11 of 12, key rows adding up to 13, a query shard of the wrong width.
  auto short_query = s.query;
  short_query[1].rows = 5;
  EXPECT_EQ(
      error_of(append_flash_attention_from_a16_qkv(s.schedule, short_query, s.key, s.value, c)),
      query_text);
  auto long_key = s.key;
  auto long_value = s.value;
  long_key[1].rows = long_value[1].rows = 7;
  EXPECT_EQ(
      error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, long_key, long_value, c)),
      query_text);
  auto narrow_query = s.query;
  narrow_query[0].columns = 16;
  EXPECT_EQ(
      error_of(append_flash_attention_from_a16_qkv(s.schedule, narrow_query, s.key, s.value, c)),
      query_text);
  // Rows that could only add up by wrapping 16 bits do not.
  auto wrapping = s.query;
  wrapping.push_back({2, 12, 65535, 32, 99, kAttentionBase});
  wrapping.push_back({3, 12, 1, 32, 99, kAttentionBase});
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, wrapping, s.key, s.value, c)),
            query_text);

  auto mismatched = s.value;
  mismatched[0].rows = 5;
  mismatched[1].row_start = 5;
  mismatched[1].rows = 7;
  EXPECT_EQ(
      error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, mismatched, c)),
      kv_text);
  auto narrow_value = s.value;
  narrow_value[1].columns = 48;
  EXPECT_EQ(
      error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, narrow_value, c)),
      kv_text);

  // A configured tile count other than the schedule's is refused first, larger or smaller.
  for (std::uint16_t tiles : {16, 4}) {
    auto other = attention_config(2, 16, 12, 12, tiles);
    other.batch_size = 2;
    EXPECT_EQ(
        error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value, other)),
        "invalid graph: composed schedules have different tile counts");
  }
  // A shard beyond the schedule's tiles.
  auto far_query = s.query;
  far_query[1].tile = 8;
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, far_query, s.key, s.value, c)),
            "invalid graph: row shard on tile 8 is beyond the schedule's 8 tiles");
  EXPECT_EQ(s.schedule, before);
}

TEST(AttentionComposition, AppendsPacksThenThePlanWithRenumberedRelocatedBuffers) {
  SmallComposition s;
  auto c = attention_config(2, 16, 12, 12, 8);
  c.query_block_rows = 2;  // ignored: the shards decide
  c.key_block_rows = 3;
  const std::map<std::uint16_t, std::uint32_t> peak_before = {{0, 100}};
  s.schedule.peak_sram = peak_before;
  auto composed = append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value, c);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  const FlashAttentionPlan& plan = *composed;
  const Schedule& schedule = s.schedule;
  testing::expect_valid_schedule(schedule, {.first_new_allocation = 6, .first_new_tensor = 7});

  EXPECT_EQ(plan.query_block_rows, 6);
  EXPECT_EQ(plan.key_block_rows, 6);
  EXPECT_EQ(plan.key_blocks(), 2u);
  // 2 parent phases, 6 pack phases, 5 x 2 + 1 plan phases.
  ASSERT_EQ(schedule.phases.size(), 2u + 6 + 11);
  EXPECT_TRUE(plan.schedule.phases.empty());
  EXPECT_TRUE(plan.schedule.allocations.empty());
  EXPECT_TRUE(plan.schedule.peak_sram.empty());
  EXPECT_EQ(schedule.peak_sram, peak_before);
  for (PhaseIndex p = 0; p < schedule.phases.size(); ++p) {
    if (const ComputePhase* compute = schedule.phases[p].as_compute()) {
      EXPECT_EQ(compute->op, p);
    }
  }

  // Plan tensors follow the parent's six shards; the pack aliases follow the plan's 28.
  ASSERT_EQ(plan.tasks.size(), 4u);
  EXPECT_EQ(plan.tasks[0].query, 7u);
  EXPECT_EQ(plan.tasks[3].output, 7u + 19);
  EXPECT_EQ(plan.key_values[3].value_tensor, 7u + 27);
  EXPECT_EQ(plan.tasks[0].scores_address, 0x80000u);

  // Query pack: head 1's tasks (tiles 2 and 3) take panel 1 of the shards on tiles 0 and 1.
  const ExchangePhase& query_exchange = exchange_at(schedule, 2);
  EXPECT_EQ(query_exchange.transfers, (std::vector<Transfer>{{0, 2, 37, 192}, {1, 3, 38, 192}}));
  const KernelCommand& pack = compute_at(schedule, 3).commands[2];
  EXPECT_EQ(pack.tile, 2);
  EXPECT_EQ(pack.output, plan.tasks[2].query);
  EXPECT_EQ(pack.inputs, (std::vector<TensorId>{37, 37}));
  EXPECT_EQ(pack.arguments, (std::vector<std::uint32_t>{6, 16, 0}));
  EXPECT_EQ(pack.specialization,
            (SpecializationKey{"attention_pack_query_f16", {6, 16}, 6, "head-1-rows-0", 8}));
  EXPECT_EQ(pack.metadata, (Metadata{{"head", "1"}, {"row_start", "0"}, {"rows", "6"}}));
  EXPECT_EQ(compute_at(schedule, 5).commands[0].specialization.operation, "attention_pack_key_f16");
  EXPECT_EQ(compute_at(schedule, 7).commands[3].specialization.role, "head-1-rows-6");
  EXPECT_EQ(compute_at(schedule, 7).commands[3].output, plan.key_values[3].value_tensor);
  EXPECT_TRUE(exchange_at(schedule, 4).transfers.size() == 2);  // head 1's key blocks travel

  // Source aliases: one per task, then per block for keys and for values, each over its head's
  // panel run inside the shard; a travelling one is staged at 0x50000.
  std::map<TensorId, std::vector<Allocation>> by_tensor;
  for (const Allocation& a : schedule.allocations) by_tensor[a.tensor].push_back(a);
  EXPECT_EQ(by_tensor[37], (std::vector<Allocation>{
                               testing::home(37, 0, kAttentionBase + 192, 192, 2, 2),
                               {37, 2, 0x50000, 192, 2, 3, AllocationKind::exchange_staging(2)}}));
  EXPECT_EQ(by_tensor[35],
            (std::vector<Allocation>{testing::home(35, 0, kAttentionBase, 192, 2, 2)}));
  EXPECT_EQ(by_tensor[39].front(), testing::home(39, 0, kAttentionBase + 384, 192, 4, 4));
  EXPECT_EQ(by_tensor[46].front(), testing::home(46, 1, kAttentionBase + 768 + 192, 192, 6, 6));
  EXPECT_FALSE(by_tensor.contains(47));

  // Lifetimes after the shift by 8: buffers from the pack that fills them or from the plan's
  // phase 1, outputs over the last phase, received copies of key block 0 from its exchange.
  const AttentionTaskPlacement& task = plan.tasks[2];
  EXPECT_EQ(by_tensor[task.query].front().live_from, 3u);
  EXPECT_EQ(by_tensor[task.accumulator].front().live_from, 9u);
  EXPECT_EQ(by_tensor[task.scores].front().live_from, 9u);
  EXPECT_EQ(by_tensor[task.weights].front().live_until, 19u);
  EXPECT_EQ(by_tensor[task.output].front().live_from, 18u);
  EXPECT_EQ(by_tensor[task.output].front().live_until, 19u);
  EXPECT_EQ(by_tensor[plan.key_values[2].key_tensor].front().live_from, 5u);
  EXPECT_EQ(by_tensor[plan.key_values[2].value_tensor].front().live_from, 7u);
  // Task 3 (tile 3) receives head 1's block 0 from tile 2 in the plan's first exchange.
  const std::vector<Allocation>& received = by_tensor[plan.key_values[2].key_tensor];
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], (Allocation{plan.key_values[2].key_tensor, 3, 0x50000, 512, 8, 9,
                                     AllocationKind::exchange_staging(8)}));
  EXPECT_EQ(by_tensor[plan.key_values[2].value_tensor][1],
            (Allocation{plan.key_values[2].value_tensor, 3, 0x50200, 512, 8, 11,
                        AllocationKind::exchange_staging(8)}));

  // Relocation, smallest first: on tile 0 the 192-byte query and output take the two lowest
  // places after the shards, then weights, accumulator, key and value.
  const std::uint32_t free = kAttentionBase + 3 * 384;
  EXPECT_EQ(plan.tasks[0].query_address, free);
  EXPECT_EQ(plan.tasks[0].output_address, free + 192);
  EXPECT_EQ(plan.tasks[0].weights_address, free + 384);
  EXPECT_EQ(plan.tasks[0].accumulator_address, free + 624);
  EXPECT_EQ(plan.key_values[0].key_address, free + 1056);
  EXPECT_EQ(plan.key_values[0].value_address, free + 1568);
  EXPECT_EQ(plan.tasks[2].query_address, kAttentionBase);  // tile 2 holds nothing of the parent
  EXPECT_EQ(by_tensor[plan.tasks[0].weights].front().address, free + 384);
}

TEST(AttentionComposition, RefusesTwoPanelsStagedOnOneTile) {
  // Two tasks of one head on tiles 0 and 1 own four key blocks, two each; the key shards lie on
  // tiles 4 to 7, so each owner would receive two panels at 0x50000 in one phase.
  Schedule schedule = testing::schedule_with_phases(8, 2);
  const auto query = add_shards(schedule, {6, 6}, 16, 0, kAttentionBase);
  const auto key = add_shards(schedule, {6, 6, 6, 6}, 16, 4, kAttentionBase);
  const auto value = add_shards(schedule, {6, 6, 6, 6}, 16, 4, kAttentionBase + 192);
  const Schedule before = schedule;
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(schedule, query, key, value,
                                                         attention_config(1, 16, 12, 24, 8))),
            "invalid graph: attention key pack stages two panels on tile 0");
  EXPECT_EQ(schedule, before);

  // The pack phase itself refuses too, and adds nothing.
  auto plan = plan_flash_attention(
      FlashAttentionConfig{1, 12, 24, 16, 1, 6, 6, 8, kAttentionBase, kAttentionLimit});
  ASSERT_TRUE(plan.has_value());
  TensorId next = 100;
  const auto refused =
      append_attention_pack_phase(schedule, next, value, *plan, AttentionPackKind::Value);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid graph: attention value pack stages two panels on tile 0");
  EXPECT_EQ(next, 100u);
  EXPECT_EQ(schedule, before);
  // With the key shards on the owners' tiles every panel is local and the packs stay empty.
  Schedule local = testing::schedule_with_phases(8, 2);
  const auto local_query = add_shards(local, {6, 6}, 16, 0, kAttentionBase);
  const auto local_key = add_shards(local, {6, 6}, 16, 0, kAttentionBase + 192);
  const auto local_value = add_shards(local, {6, 6}, 16, 0, kAttentionBase + 384);
  auto composed = append_flash_attention_from_a16_qkv(local, local_query, local_key, local_value,
                                                      attention_config(1, 16, 12, 12, 8));
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  for (PhaseIndex p = 2; p < 8; p += 2) EXPECT_TRUE(exchange_at(local, p).transfers.empty());
  testing::expect_valid_schedule(local);
}

TEST(AttentionComposition, PackGeometryOfAHeadInsideItsPanels) {
  // Head dimension 72: head 5 starts 8 columns into panel 22 and needs a run of 80 columns.
  FlashAttentionPlan plan;
  plan.head_dimension = 72;
  plan.schedule.tile_count = 4;
  AttentionTaskPlacement task{.head = 5, .query_row_start = 0, .query_rows = 14, .tile = 1};
  task.query = 500;
  plan.tasks = {task};
  Schedule schedule = testing::schedule_with_phases(4, 2);
  const std::uint32_t a = 0x90000;
  const std::vector<RowShardPlacement> source = {{0, 0, 14, 1152, 9, a}};
  TensorId next = 10;
  ASSERT_TRUE(append_attention_pack_phase(schedule, next, source, plan, AttentionPackKind::Query));
  EXPECT_EQ(next, 11u);
  EXPECT_EQ(
      schedule.allocations,
      (std::vector<Allocation>{testing::home(10, 0, a + 9856, 2240, 2, 2),
                               {10, 1, 0x50000, 2240, 2, 3, AllocationKind::exchange_staging(2)}}));
  EXPECT_EQ(exchange_at(schedule, 2).transfers, (std::vector<Transfer>{{0, 1, 10, 2240}}));
  const KernelCommand& command = compute_at(schedule, 3).commands.at(0);
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{14, 80, 8}));
  EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{14, 72}));
  EXPECT_EQ(command.specialization.role, "head-5-rows-0");

  // Head 2 starts on a panel boundary and still needs 80 columns.
  plan.tasks[0].head = 2;
  plan.tasks[0].tile = 0;  // local: no transfer, no staging
  ASSERT_TRUE(append_attention_pack_phase(schedule, next, source, plan, AttentionPackKind::Query));
  EXPECT_TRUE(exchange_at(schedule, 4).transfers.empty());
  EXPECT_EQ(schedule.allocations.back(), testing::home(11, 0, a + 9 * 14 * 32, 2240, 4, 4));
  EXPECT_EQ(compute_at(schedule, 5).commands.at(0).arguments,
            (std::vector<std::uint32_t>{14, 80, 0}));

  // A panel run of 104 rows x 80 columns is one transfer too many; 103 rows fit.
  plan.tasks[0] = AttentionTaskPlacement{.head = 5, .query_rows = 104, .tile = 1};
  const auto refused = append_attention_pack_phase(
      schedule, next, std::vector<RowShardPlacement>{{0, 0, 104, 1152, 9, a}}, plan,
      AttentionPackKind::Query);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "invalid graph: attention source shard is 16640 bytes, larger than one exchange "
            "transfer");
  plan.tasks[0].query_rows = 103;
  EXPECT_TRUE(append_attention_pack_phase(schedule, next,
                                          std::vector<RowShardPlacement>{{0, 0, 103, 1152, 9, a}},
                                          plan, AttentionPackKind::Query));

  // Missing shards and an address past 32 bits.
  EXPECT_EQ(append_attention_pack_phase(schedule, next,
                                        std::vector<RowShardPlacement>{{0, 1, 103, 1152, 9, a}},
                                        plan, AttentionPackKind::Query)
                .error()
                .message(),
            "invalid graph: attention query shard is missing");
  EXPECT_EQ(
      append_attention_pack_phase(schedule, next, {}, plan, AttentionPackKind::Key).has_value(),
      true);  // no blocks to pack
  plan.key_values = {AttentionKeyValuePlacement{.key_rows = 4, .tile = 1}};
  EXPECT_EQ(append_attention_pack_phase(schedule, next, {}, plan, AttentionPackKind::Value)
                .error()
                .message(),
            "invalid graph: attention key/value shard is missing");
  EXPECT_EQ(append_attention_pack_phase(
                schedule, next, std::vector<RowShardPlacement>{{0, 0, 103, 1152, 9, 0xFFFFFF00}},
                plan, AttentionPackKind::Query)
                .error()
                .message(),
            "SRAM allocation failed: attention source address overflow");
  // A destination beyond the schedule's tiles, even with the shard already there.
  plan.tasks[0] = AttentionTaskPlacement{.head = 0, .query_rows = 103, .tile = 4};
  EXPECT_EQ(append_attention_pack_phase(schedule, next,
                                        std::vector<RowShardPlacement>{{4, 0, 103, 1152, 9, a}},
                                        plan, AttentionPackKind::Query)
                .error()
                .message(),
            "invalid graph: attention pack destination tile 4 is beyond the schedule's 4 tiles");
  // A source shard beyond them.
  plan.tasks[0].tile = 1;
  EXPECT_EQ(append_attention_pack_phase(schedule, next,
                                        std::vector<RowShardPlacement>{{4, 0, 103, 1152, 9, a}},
                                        plan, AttentionPackKind::Query)
                .error()
                .message(),
            "invalid graph: row shard on tile 4 is beyond the schedule's 4 tiles");
  // A head so wide that its panel run does not fit 16 bits of columns is no empty transfer.
  plan.head_dimension = 65530;
  plan.tasks[0] = AttentionTaskPlacement{.head = 0, .query_rows = 1, .tile = 1};
  EXPECT_EQ(append_attention_pack_phase(schedule, next,
                                        std::vector<RowShardPlacement>{{0, 0, 1, 65530, 9, a}},
                                        plan, AttentionPackKind::Query)
                .error()
                .message(),
            "invalid graph: attention source shard is 131072 bytes, larger than one exchange "
            "transfer");
}

TEST(AttentionComposition, ScoreBlocksMustNotMeetLiveParentData) {
  SmallComposition s;
  // Something of the parent in the interleaved region of task tile 1, live for ever.
  s.schedule.allocations.push_back(testing::home(90, 1, 0x80040, 64, 1));
  const Schedule before = s.schedule;
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value,
                                                         attention_config(2, 16, 12, 12, 8))),
            "SRAM allocation failed: attention score block for tile 1 overlaps live data in "
            "interleaved SRAM");
  EXPECT_EQ(s.schedule, before);
  // Ended before the attention runs, or beyond the score block's bytes, it is no obstacle.
  s.schedule.allocations.back().live_until = 2;
  EXPECT_TRUE(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value,
                                                  attention_config(2, 16, 12, 12, 8)));
  SmallComposition t;
  t.schedule.allocations.push_back(testing::home(90, 1, 0x80000 + 192, 64, 1));
  EXPECT_TRUE(append_flash_attention_from_a16_qkv(t.schedule, t.query, t.key, t.value,
                                                  attention_config(2, 16, 12, 12, 8)));
  testing::expect_valid_schedule(t.schedule);
}

TEST(AttentionComposition, AWideWindowKeepsClearOfStagingAndScores) {
  // A window from the exchange window to past the interleaved region: relocated buffers avoid
  // the bytes where copies land and where the score blocks live.
  SmallComposition s;
  auto c = attention_config(2, 16, 12, 12, 8);
  c.data_base = 0x50000;
  auto composed = append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value, c);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  EXPECT_EQ(composed->tasks[2].query_address, 0x58000u);  // tile 2 holds nothing of the parent
  for (const AttentionTaskPlacement& task : composed->tasks) {
    for (std::uint32_t address : {task.query_address, task.accumulator_address,
                                  task.weights_address, task.output_address}) {
      EXPECT_GE(address, 0x58000u);
      EXPECT_TRUE(address < 0x80000 || address >= 0x80000 + 192);
    }
  }
  testing::expect_valid_schedule(s.schedule);
}

TEST(AttentionComposition, RelocationFailureAndAnEmptyParent) {
  // No room on tile 0 for the relocated buffers: the parent keeps all but 600 bytes there.
  SmallComposition s;
  const std::uint32_t free = kAttentionBase + 3 * 384;
  s.schedule.allocations.push_back(
      testing::home(91, 0, free + 600, kAttentionLimit - free - 600, 1));
  const Schedule before = s.schedule;
  EXPECT_EQ(error_of(append_flash_attention_from_a16_qkv(s.schedule, s.query, s.key, s.value,
                                                         attention_config(2, 16, 12, 12, 8))),
            "SRAM allocation failed: no 240-byte region in SRAM arena");
  EXPECT_EQ(s.schedule, before);

  // A plan whose buffer sizes pass 32 bits when worked out again is refused, not wrapped.
  FlashAttentionPlan wide;
  wide.schedule.tile_count = 8;
  wide.padded_head_dimension = 65535;
  wide.tasks = {AttentionTaskPlacement{.query_rows = 65535, .scores_address = 0x80000}};
  const auto refused =
      relocate_appended_attention(s.schedule, wide, kAttentionBase, kAttentionLimit);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SRAM allocation failed: attention allocation overflow");

  // Shards without allocations in the parent: plan tensors start at 1.
  Schedule empty;
  empty.tile_count = 8;
  const std::vector<RowShardPlacement> q = {{0, 0, 6, 32, 0, kAttentionBase}};
  auto composed =
      append_flash_attention_from_a16_qkv(empty, q, q, q, attention_config(2, 16, 0, 6, 8));
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  EXPECT_EQ(composed->tasks[0].query, 1u);
}

// --- Output gather -----------------------------------------------------------------------------

// A plan-shaped set of tasks: `heads` heads of dimension `d` over bands of `rows`, the task of
// head h and band b on tile h x bands + b, outputs placed from kAttentionBase and live over the
// schedule's last phase, as the composition leaves them.
struct GatherFixture {
  Schedule schedule;
  FlashAttentionPlan plan;
  GatherFixture(std::uint16_t heads, std::uint16_t d, const std::vector<std::uint16_t>& rows,
                std::uint16_t tiles) {
    schedule = testing::schedule_with_phases(tiles, 3);
    plan.head_dimension = d;
    TensorId tensor = 1;
    for (std::uint16_t h = 0; h < heads; ++h) {
      std::uint16_t row_start = 0;
      for (std::size_t b = 0; b < rows.size(); ++b) {
        AttentionTaskPlacement task{.head = h, .query_row_start = row_start, .query_rows = rows[b]};
        task.tile = static_cast<std::uint16_t>(h * rows.size() + b);
        task.output = tensor++;
        task.output_address = kAttentionBase;
        plan.tasks.push_back(task);
        schedule.allocations.push_back(testing::home(task.output, task.tile, kAttentionBase,
                                                     std::uint32_t{rows[b]} * d * 2, 2, 3));
        row_start = static_cast<std::uint16_t>(row_start + rows[b]);
      }
    }
  }
  std::expected<std::vector<RowShardPlacement>, CompileError> gather(
      std::uint32_t base = kAttentionBase, std::uint32_t limit = kAttentionLimit) {
    return append_flash_attention_to_a16_row_shards(schedule, plan, base, limit);
  }
};

std::string gather_error(GatherFixture& f, std::uint32_t base = kAttentionBase,
                         std::uint32_t limit = kAttentionLimit) {
  auto result = f.gather(base, limit);
  return result.has_value() ? "gathered" : result.error().message();
}

TEST(AttentionGather, RefusesBadRequestsWithTheirTexts) {
  const std::string arena =
      "invalid graph: attention output gather requires tasks and an aligned SRAM arena";
  GatherFixture f(2, 16, {6, 6}, 8);
  const Schedule before = f.schedule;
  EXPECT_EQ(gather_error(f, kAttentionBase + 4), arena);
  EXPECT_EQ(gather_error(f, kAttentionBase, kAttentionBase), arena);
  GatherFixture none(0, 16, {}, 8);
  EXPECT_EQ(gather_error(none), arena);
  f.plan.tasks[1].batch = 1;
  EXPECT_EQ(gather_error(f),
            "invalid graph: row-sharded attention output currently requires one batch");
  f.plan.tasks[1].batch = 0;
  EXPECT_EQ(f.schedule, before);

  // 16 heads of 72: 14 rows make 32256 bytes and pass; 15 rows make 34560 and fail.
  GatherFixture wide(16, 72, {14}, 32);
  EXPECT_TRUE(wide.gather().has_value());
  // Its last head lands in the last slot, which still ends inside the exchange window.
  const Allocation& last_slot = wide.schedule.allocations.at(16 + 1 + 2 * 15 - 1);
  EXPECT_EQ(last_slot, (Allocation{16, 0, 0x50000 + 15 * 2016, 2016, 3, 4,
                                   AllocationKind::exchange_staging(3)}));
  EXPECT_LE(last_slot.address + last_slot.size, 0x58000u);
  GatherFixture wider(16, 72, {15}, 32);
  EXPECT_EQ(gather_error(wider),
            "invalid graph: attention row shard is 34560 bytes, larger than the exchange window");

  // Missing head 3, or head 2 twice.
  GatherFixture missing(4, 16, {6}, 8);
  missing.plan.tasks.erase(missing.plan.tasks.begin() + 3);
  missing.plan.tasks.push_back(missing.plan.tasks.back());
  missing.plan.tasks.back().query_row_start = 6;  // a band of its own, short of heads
  EXPECT_EQ(gather_error(missing), "invalid graph: attention output has incomplete head coverage");
  GatherFixture twice(4, 16, {6}, 8);
  twice.plan.tasks[3].head = 2;
  EXPECT_EQ(gather_error(twice), "invalid graph: attention output has incomplete head coverage");

  // Three bands on two tiles.
  GatherFixture crowded(1, 16, {6, 6, 6}, 2);
  crowded.plan.tasks[2].tile = 1;
  crowded.schedule.allocations[2].tile = 1;
  EXPECT_EQ(gather_error(crowded),
            "invalid graph: attention output needs more row-shard destination tiles");
  GatherFixture homeless(2, 16, {6}, 4);
  homeless.schedule.allocations.clear();
  EXPECT_EQ(gather_error(homeless), "invalid graph: attention output 1 has no home on tile 0");
  GatherFixture hidden(2, 16, {6}, 4);
  hidden.plan.tasks[1].head = 4096;  // 4097 heads of 16 columns
  EXPECT_EQ(gather_error(hidden), "invalid graph: attention hidden size overflow");
  // A shard whose size would wrap 32 bits to 31848 bytes is still far too large.
  GatherFixture huge(1, 65222, {32926}, 4);
  EXPECT_EQ(gather_error(huge),
            "invalid graph: attention row shard is 4294999144 bytes, larger than the exchange "
            "window");
}

TEST(AttentionGather, UnpacksEveryHeadIntoItsColumnsOnTheBandsTile) {
  // 4 heads of dimension 72, 14-row bands starting at 28, 0 and 14 in task order.
  GatherFixture f(4, 72, {14, 14, 14}, 16);
  for (AttentionTaskPlacement& task : f.plan.tasks) {
    const std::uint16_t b = task.tile % 3;
    task.query_row_start = static_cast<std::uint16_t>(b == 0 ? 28 : b == 1 ? 0 : 14);
  }
  const std::size_t allocations_before = f.schedule.allocations.size();
  auto shards = f.gather();
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  testing::expect_valid_schedule(
      f.schedule, {.first_new_allocation = allocations_before, .first_new_tensor = 13});
  ASSERT_EQ(f.schedule.phases.size(), 5u);
  ASSERT_EQ(shards->size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*shards)[i].tile, i);
    EXPECT_EQ((*shards)[i].row_start, 14 * i);
    EXPECT_EQ((*shards)[i].columns, 288);
    EXPECT_EQ((*shards)[i].rows, 14);
  }
  // Band 0 (rows 0..14) is the tasks on tiles 1, 4, 7, 10: all travel to tile 0.
  const ExchangePhase& exchange = exchange_at(f.schedule, 3);
  ASSERT_EQ(exchange.transfers.size(), 12u);
  EXPECT_EQ(exchange.transfers[0], (Transfer{1, 0, 2, 2016}));
  const ComputePhase& compute = compute_at(f.schedule, 4);
  ASSERT_EQ(compute.commands.size(), 12u);
  const KernelCommand& head3 = compute.commands[3];
  EXPECT_EQ(head3.tile, 0);
  EXPECT_EQ(head3.inputs, (std::vector<TensorId>{11, 11}));
  EXPECT_EQ(head3.arguments, (std::vector<std::uint32_t>{14, 216}));
  EXPECT_EQ(head3.specialization,
            (SpecializationKey{"attention_unpack_head_f16", {14, 72}, 6, "head-3-rows-0", 8}));
  EXPECT_EQ(
      head3.metadata,
      (Metadata{
          {"label", "gather attention heads"}, {"head", "3"}, {"row_start", "0"}, {"rows", "14"}}));
  // Head 3 is staged at 0x50000 + 3 x 2016; the alias covers the whole shard for no phase.
  const std::vector<Allocation> added(f.schedule.allocations.begin() + allocations_before,
                                      f.schedule.allocations.end());
  EXPECT_EQ(added[0], testing::home(13, 0, (*shards)[0].address, 8064, 4));
  EXPECT_EQ(added[7], (Allocation{11, 0, 0x50000 + 3 * 2016, 2016, 3, 4,
                                  AllocationKind::exchange_staging(3)}));
  EXPECT_EQ(added[8], testing::home(17, 0, (*shards)[0].address, 8064, 4, 4));
  // The band starting at row 28 lands on tile 2.
  EXPECT_EQ(compute.commands[8].tile, 2);
}

TEST(AttentionGather, NeverPlacesAShardOverAnOutputItReadsInPlace) {
  // One head: every output is read in place on its own tile, no transfer, an empty exchange.
  GatherFixture f(1, 16, {6, 6}, 4);
  auto shards = f.gather();
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  EXPECT_TRUE(exchange_at(f.schedule, 3).transfers.empty());
  // The outputs at kAttentionBase ended with the attention; the shards go above them regardless.
  for (const RowShardPlacement& shard : *shards) {
    EXPECT_GE(shard.address, kAttentionBase + 6 * 16 * 2);
  }
  // The outputs stay live through the phase that reads them.
  EXPECT_EQ(f.schedule.allocations[0].live_until, 5u);
  testing::expect_valid_schedule(f.schedule);

  // Two heads: head 1 travels and is kept until the exchange; head 0's task on tile 0 is read
  // in place with no staging.
  GatherFixture g(2, 16, {6}, 4);
  ASSERT_TRUE(g.gather().has_value());
  EXPECT_EQ(g.schedule.allocations[0].live_until, 5u);
  EXPECT_EQ(g.schedule.allocations[1].live_until, 4u);
  EXPECT_EQ(exchange_at(g.schedule, 3).transfers, (std::vector<Transfer>{{1, 0, 2, 192}}));
  testing::expect_valid_schedule(g.schedule);

  // Something placed over an ended output before the gather: refused, not overwritten.
  GatherFixture h(1, 16, {6}, 4);
  h.schedule.push_exchange({});
  h.schedule.allocations.push_back(testing::home(50, 0, kAttentionBase, 64, 3));
  EXPECT_EQ(gather_error(h),
            "SRAM allocation failed: attention output 1 on tile 0 is overwritten before the "
            "gather reads it");
}

TEST(AttentionGather, AFailingBandLeavesTheScheduleAsItWas) {
  GatherFixture f(1, 16, {6, 6, 6}, 4);
  // Tile 2 has no room for its band's shard beside the output it reads.
  f.schedule.allocations.push_back(
      testing::home(40, 2, kAttentionBase + 192, kAttentionLimit - kAttentionBase - 192, 0));
  const Schedule before = f.schedule;
  EXPECT_EQ(gather_error(f),
            "SRAM allocation failed: no 192-byte region for tile 2 in 0x88000..0xe8000: 393216 "
            "live bytes, 0-byte largest gap");
  EXPECT_EQ(f.schedule, before);  // not the two shards and aliases of the bands before it
}

// --- Whole layers ------------------------------------------------------------------------------

struct Encoder {
  BlockedGemmPlan gemm;
  std::vector<RowShardPlacement> query, key, value;
};

// A multiply of 729 rows in 13/12-row bands on 1472 tiles, its output turned into row shards
// three times: query, key and value of width 1152 on tiles 0 to 56.
Encoder encoder_parent() {
  Encoder e{testing::planned(testing::gemm_config(729, 64, 1152, 13, 1472)), {}, {}, {}};
  const rowwise::RowShardTransitionConfig wide{
      .columns = 1152, .data_base = kAttentionBase, .data_limit = kAttentionLimit};
  for (auto* shards : {&e.query, &e.key, &e.value}) {
    auto made = rowwise::append_c16_to_a16_row_shards(e.gemm.schedule, e.gemm.output, wide);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (made) *shards = std::move(*made);
  }
  return e;
}

TEST(AttentionLayer, EncoderShapedAttentionComposesGathersChecksAndLowers) {
  Encoder e = encoder_parent();
  Schedule& schedule = e.gemm.schedule;
  ASSERT_EQ(e.query.size(), 57u);
  EXPECT_EQ(e.query[0].rows, 13);
  EXPECT_EQ(e.query[56].rows, 12);
  const PhaseIndex p = schedule.phases.size();
  const TensorId first_new = *schedule.next_tensor_id();
  const std::size_t allocations_before = schedule.allocations.size();

  auto composed = append_flash_attention_from_a16_qkv(schedule, e.query, e.key, e.value,
                                                      attention_config(16, 72, 729, 729, 1472));
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  const FlashAttentionPlan& plan = *composed;
  EXPECT_EQ(plan.query_block_rows, 13);
  EXPECT_EQ(plan.key_block_rows, 13);
  EXPECT_EQ(plan.key_block_columns, 16);
  EXPECT_EQ(plan.tasks.size(), 16u * 57);
  EXPECT_EQ(plan.key_blocks(), 57u);
  // 6 pack phases and 5 x 57 + 1 plan phases.
  ASSERT_EQ(schedule.phases.size(), p + 6 + 5 * 57 + 1);
  expect_one_panel_per_tile(schedule, p);

  ASSERT_TRUE(
      rowwise::end_tensor_lifetimes(schedule, rowwise::tensors_of(e.query, e.key, e.value)));
  const PhaseIndex gather_phase = schedule.phases.size();
  auto shards =
      append_flash_attention_to_a16_row_shards(schedule, plan, kAttentionBase, kAttentionLimit);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(schedule.phases.size(), gather_phase + 2);
  testing::expect_valid_schedule(
      schedule, {.first_new_allocation = allocations_before, .first_new_tensor = first_new});

  ASSERT_EQ(shards->size(), 57u);
  std::map<std::uint16_t, std::vector<const AttentionTaskPlacement*>> read_in_place;
  for (const AttentionTaskPlacement& task : plan.tasks) read_in_place[task.tile].push_back(&task);
  for (std::size_t i = 0; i < shards->size(); ++i) {
    const RowShardPlacement& shard = (*shards)[i];
    EXPECT_EQ(shard.tile, i);
    EXPECT_EQ(shard.row_start, e.query[i].row_start);
    EXPECT_EQ(shard.columns, 1152);
    const std::uint32_t bytes = std::uint32_t{shard.rows} * 1152 * 2;
    EXPECT_LE(bytes, 0x8000u);
    for (const AttentionTaskPlacement* task : read_in_place[shard.tile]) {
      const std::uint32_t output_end = task->output_address + task->query_rows * 72 * 2;
      EXPECT_TRUE(shard.address >= output_end || shard.address + bytes <= task->output_address)
          << "shard " << i << " overlaps the output it reads";
    }
  }

  auto lowered = lower_tile_programs(schedule, k350());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  EXPECT_EQ(lowered->size(), 1472u);
}

TEST(AttentionLayer, MapHeadShapedAttentionPlansAndLowers) {
  // Twelve query rows against the 729 rows of the encoder output, 16 heads of 72.
  Encoder e = encoder_parent();
  Schedule& schedule = e.gemm.schedule;
  const std::size_t allocations_before = schedule.allocations.size();
  // The probe rows go where tile 100 has room beside the multiply's data.
  const PhaseIndex probe_from = schedule.phases.size() - 1;
  const auto probe_address = find_free_region(
      schedule.allocations, 100, 12 * 1152 * 2, probe_from, kOpenEnd,
      MemoryConstraint{.base = kAttentionBase, .limit = kAttentionLimit, .alignment = 8});
  ASSERT_TRUE(probe_address.has_value()) << probe_address.error().message();
  const std::vector<RowShardPlacement> probe =
      add_shards(schedule, {12}, 1152, 100, *probe_address, probe_from);
  auto c = attention_config(16, 72, 12, 729, 1472);
  c.query_block_rows = 12;
  auto composed = append_flash_attention_from_a16_qkv(schedule, probe, e.key, e.value, c);
  ASSERT_TRUE(composed.has_value()) << composed.error().message();
  EXPECT_EQ(composed->tasks.size(), 16u);
  EXPECT_EQ(composed->query_block_rows, 12);
  EXPECT_EQ(composed->key_values.size(), 16u * 57);
  // One task per head: the blocks go round all tiles.
  EXPECT_EQ(composed->key_values.back().tile, 16 * 57 - 1);
  expect_one_panel_per_tile(schedule, schedule.phases.size() - 6 - 5 * 57 - 1);
  ASSERT_TRUE(rowwise::end_tensor_lifetimes(schedule, rowwise::tensors_of(probe, e.key, e.value)));
  auto shards = append_flash_attention_to_a16_row_shards(schedule, *composed, kAttentionBase,
                                                         kAttentionLimit);
  ASSERT_TRUE(shards.has_value()) << shards.error().message();
  ASSERT_EQ(shards->size(), 1u);
  EXPECT_EQ(shards->front().rows, 12);
  testing::expect_valid_schedule(schedule, {.first_new_allocation = allocations_before});
  auto lowered = lower_tile_programs(schedule, k350());
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
}

}  // namespace
}  // namespace nuv_compiler::attention
