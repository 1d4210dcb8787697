/*
 * Checks the code that appends an affine layer norm over FP16 row shards to an existing schedule,
 * along with its epsilon conversion. shards_on builds a two-phase schedule with resident input
 * shards; a test then calls the plain or the memory-policy form, which appends an exchange
 * carrying two parameter rows from an owner tile and a compute phase that normalizes the shards.
 * Accepted schedules are compared field by field or passed to the schedule checker. Refusals are
 * matched by exact message, and the schedule must equal a copy taken before the call.
 */
#include "nuv_compiler/rowwise/layer_norm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "appender_fixtures.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler::rowwise {
namespace {

using testing::home;

// The config takes epsilon as raw float bits, so negative, NaN and infinite values reach the code
// under test as encoded.
std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

const std::uint32_t kEpsilon = bits(1e-6f);

// Row shards of `rows` x `columns` on the given tiles, resident at 0x88000 and up.
struct Shards {
  Schedule schedule;
  std::vector<RowShardPlacement> shards;
};

// Shards get tensor ids from 1 in list order and consecutive row ranges. A tile may be listed
// twice; its shards then lie back to back. For {0, 1} with 8 rows, tensor 1 holds rows 0 to 7 on
// tile 0 and tensor 2 holds rows 8 to 15 on tile 1, both at 0x88000.
Shards shards_on(std::uint16_t tile_count, const std::vector<std::uint16_t>& tiles,
                 std::uint16_t rows, std::uint16_t columns) {
  Shards s{testing::schedule_with_phases(tile_count, 2), {}};
  std::vector<std::uint32_t> cursor(tile_count, 0x88000);
  TensorId tensor = 1;
  std::uint16_t row_start = 0;
  for (const std::uint16_t tile : tiles) {
    const std::uint32_t bytes = std::uint32_t{rows} * columns * 2;
    s.shards.push_back({tile, row_start, rows, columns, tensor, cursor[tile]});
    s.schedule.allocations.push_back(home(tensor++, tile, cursor[tile], bytes));
    cursor[tile] += bytes;
    row_start += rows;
  }
  return s;
}

TEST(LayerNormEpsilon, ScalesByTwoToTheThirtyAndAcceptsOnlyOneToFFFFF) {
  // 1e-6 times 2^30 is about 1073.74, so 1074 shows rounding rather than truncation.
  EXPECT_EQ(layer_norm_epsilon_q30(bits(1e-6f)), 1074u);
  // 2^-10 becomes 2^20, one above 0xFFFFF: the conversion still returns it, and the append below
  // refuses it.
  EXPECT_EQ(layer_norm_epsilon_q30(bits(std::ldexp(1.0f, -10))), 0x100000u);
  EXPECT_EQ(layer_norm_epsilon_q30(bits(1e-12f)), 0u);
  EXPECT_EQ(layer_norm_epsilon_q30(bits(-1e-6f)), 0u);
  EXPECT_EQ(layer_norm_epsilon_q30(bits(std::numeric_limits<float>::quiet_NaN())), 0u);
  // 8 times 2^30 is 2^33, too large for 32 bits; the result saturates instead of wrapping to 0.
  EXPECT_EQ(layer_norm_epsilon_q30(bits(8.0f)), 0xFFFFFFFFu);

  const Shards s = shards_on(4, {0, 1}, 8, 64);
  for (const float epsilon :
       {std::ldexp(1.0f, -10), 1e-12f, std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -1e-6f}) {
    Schedule schedule = s.schedule;
    auto refused = append_affine_layer_norm_f16(
        schedule, s.shards,
        {.data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = bits(epsilon)});
    ASSERT_FALSE(refused.has_value()) << epsilon;
    EXPECT_EQ(
        refused.error().message(),
        "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
        "epsilon");
    EXPECT_EQ(schedule, s.schedule);
  }
  // 2^-31 scales to exactly 0.5 and is accepted, so a half must round up to 1, the smallest valid
  // value. Rounding halves to even would give 0 and a refusal.
  Schedule schedule = s.schedule;
  EXPECT_TRUE(append_affine_layer_norm_f16(schedule, s.shards,
                                           {.data_base = 0x88000,
                                            .data_limit = 0xE8000,
                                            .epsilon_bits = bits(std::ldexp(1.0f, -31))})
                  .has_value());
}

TEST(AffineLayerNorm, OwnerIsTheLeastLoadedTileAndTheOthersReceiveBothRows) {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t t = 0; t < 27; ++t) tiles.push_back(t);
  Shards s = shards_on(32, tiles, 27, 1152);
  // Resident data on every shard tile but 3 and 5.
  for (std::uint16_t t = 0; t < 27; ++t) {
    // Tiles 3 and 5 tie for the least resident data, and the lower number is expected to win. The
    // highest id used here is 126, so new tensors start at 127.
    if (t != 3 && t != 5) s.schedule.allocations.push_back(home(100 + t, t, 0xE0000, 64 + t));
  }
  // Headroom is for distributing weights: it neither moves the owner nor its rows.
  std::vector<std::uint32_t> headroom(32, 0);
  // The headroom sits on tile 3 itself, so counting it as load would hand ownership to tile 5.
  headroom[3] = 0x20000;
  // The two ranges are disjoint, so an address tells which one a tensor came from: parameter rows
  // use the resident range, outputs the transient one.
  const MemoryPolicy policy{.resident = {{0xC0000, 0xE8000}},
                            .transient = {{0x68000, 0x80000}},
                            .resident_headroom = headroom};
  const std::size_t allocations_before = s.schedule.allocations.size();
  auto norm = append_affine_layer_norm_f16_with_memory_policy(
      s.schedule, s.shards, {.data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = kEpsilon},
      policy);
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  // The commands list tensor 127 but not 128, whose bytes lie directly behind it, so 128 has to be
  // declared as an implicit input.
  testing::expect_valid_schedule(s.schedule, {.first_new_allocation = allocations_before,
                                              .first_new_tensor = 127,
                                              .implicit_inputs = {128}});
  auto lowered = lower_tile_programs(s.schedule, nuv_exchange::Topology::k350());
  EXPECT_TRUE(lowered.has_value()) << lowered.error().message();

  // Two rows of 1152 two-byte values take 4608 bytes, which puts them at the very top of the
  // resident range, from 0xE6E00.
  const std::uint32_t high = 0xE8000 - 4 * 1152;
  ASSERT_EQ(norm->affine.size(), 2u);
  EXPECT_EQ(norm->affine[0], (RowShardPlacement{3, 0, 1, 1152, 127, high}));
  EXPECT_EQ(norm->affine[1], (RowShardPlacement{3, 1, 1, 1152, 128, high + 2304}));
  ASSERT_EQ(norm->output.size(), 27u);
  // Outputs keep the tile and rows of their shard. The parameter rows took 127 and 128, so output
  // ids run from 129 to 155.
  for (std::uint16_t t = 0; t < 27; ++t) {
    const RowShardPlacement& out = norm->output[t];
    EXPECT_EQ(out.tile, t);
    EXPECT_EQ(out.row_start, 27 * t);
    EXPECT_EQ(out.tensor, 129u + t);
    EXPECT_EQ(out.address, 0x68000u);
  }
  // Phases 0 and 1 existed before, so the appended exchange is phase 2 and the compute phase is 3.
  // The 26 tiles other than the owner receive two rows, hence 52 transfers.
  const auto& transfers = testing::exchange_at(s.schedule, 2).transfers;
  ASSERT_EQ(transfers.size(), 52u);
  EXPECT_EQ(transfers[0], (Transfer{3, 0, 127, 2304}));
  EXPECT_EQ(transfers[1], (Transfer{3, 0, 128, 2304}));
  const auto& commands = testing::compute_at(s.schedule, 3).commands;
  ASSERT_EQ(commands.size(), 27u);
  // Shard ids start at 1, so tile 4 reads tensor 5; it writes 129 + 4 = 133, and its first row is
  // 4 * 27 = 108.
  const KernelCommand& command = commands[4];
  EXPECT_EQ(command.tile, 4);
  EXPECT_EQ(command.output, 133u);
  EXPECT_EQ(command.inputs, (std::vector<TensorId>{5, 127}));
  EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{27, 1152, 1074}));
  EXPECT_EQ(command.specialization.operation, "layer_norm_affine_f16");
  EXPECT_EQ(command.specialization.shape, (std::vector<std::size_t>{27, 1152}));
  EXPECT_EQ(command.specialization.role, "normalize");
  EXPECT_EQ(command.specialization.alignment, 8u);
  EXPECT_EQ(command.metadata,
            (Metadata{{"row_start", "108"}, {"rows", "27"}, {"columns", "1152"}}));
  // Staged copies must keep the owner's layout, second row right behind the first, because the
  // command names the first row alone.
  for (const Allocation& a : s.schedule.allocations) {
    if (a.kind.is_staging() && a.tile == 4) {
      EXPECT_EQ(a.address, a.tensor == 127 ? 0x50000u : 0x50000u + 2304);
    }
  }
}

TEST(AffineLayerNorm, OneShardReadsItsRowsInPlaceAndThePlainFormKeepsOutputsOffThem) {
  Shards s = shards_on(4, {2}, 16, 64);
  auto norm = append_affine_layer_norm_f16(
      s.schedule, s.shards,
      {.data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = kEpsilon});
  ASSERT_TRUE(norm.has_value()) << norm.error().message();
  // The single shard's tile is also the owner, so the exchange phase is still appended but carries
  // nothing.
  EXPECT_TRUE(testing::exchange_at(s.schedule, 2).transfers.empty());
  EXPECT_EQ(norm->affine[0].address, 0xE8000u - 256);
  // Both parameter rows and outputs come from the window that already holds the 2048-byte shard,
  // so the output starts at 0x88800.
  EXPECT_EQ(norm->output[0].address, 0x88000u + 16 * 64 * 2);  // above the input shard
  testing::expect_valid_schedule(s.schedule);
}

TEST(AffineLayerNorm, StagedParameterRowsMustFitTheExchangeWindow) {
  // At 8192 columns the two rows take 2 * 16384 = 0x8000 bytes and still fit; 8208 columns need 64
  // bytes more and are refused.
  for (const std::uint16_t columns : {8192, 8208}) {
    Shards spread = shards_on(4, {0, 1}, 1, columns);
    const Schedule before = spread.schedule;
    auto norm = append_affine_layer_norm_f16(
        spread.schedule, spread.shards,
        {.data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = kEpsilon});
    if (columns == 8192) {
      ASSERT_TRUE(norm.has_value()) << norm.error().message();
      testing::expect_valid_schedule(spread.schedule,
                                     {.implicit_inputs = {norm->affine[1].tensor}});
      continue;
    }
    ASSERT_FALSE(norm.has_value());
    EXPECT_EQ(
        norm.error().message(),
        "invalid graph: layer-norm parameter rows of 8208 columns exceed the exchange window");
    EXPECT_EQ(spread.schedule, before);
  }
  // Without a receiving tile nothing is staged, whatever the width.
  Shards together = shards_on(4, {1, 1}, 1, 8208);
  EXPECT_TRUE(append_affine_layer_norm_f16(
                  together.schedule, together.shards,
                  {.data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = kEpsilon})
                  .has_value());
}

TEST(AffineLayerNorm, RefusesIncompatibleShardsWindowsAndFullMemoryUnchanged) {
  const std::string incompatible =
      "invalid graph: appended FP16 affine layer norm has incompatible row shards, SRAM, or "
      "epsilon";
  const Shards s = shards_on(4, {0, 1, 2}, 8, 64);
  const AppendAffineLayerNormConfig config{
      .data_base = 0x88000, .data_limit = 0xE8000, .epsilon_bits = kEpsilon};
  // Edits a copy, so one case's damage does not reach the next.
  const auto edited = [&](auto edit) {
    std::vector<RowShardPlacement> shards = s.shards;
    edit(shards);
    return shards;
  };
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    AppendAffineLayerNormConfig config;
    std::string message;
  };
  // A shard takes 8 * 64 * 2 = 1024 bytes at the window's start. In the last two cases 256 bytes
  // or none remain: with 256 the parameter rows fit and an output fails, with none the rows fail
  // first. The messages thus depend on rows being placed before outputs.
  const std::vector<Case> cases{
      {"empty", {}, config, incompatible},
      {"other columns", edited([](auto& v) { v[1].columns = 128; }), config, incompatible},
      {"40 columns", edited([](auto& v) {
         // Changing the whole list keeps the shards in agreement, so the width itself is what gets
         // refused.
         for (auto& x : v) x.columns = 40;
       }),
       config, incompatible},
      {"off the card", edited([](auto& v) { v[2].tile = 4; }), config, incompatible},
      {"misaligned shard", edited([](auto& v) { v[0].address += 4; }), config, incompatible},
      {"misaligned window", s.shards, {0x88004, 0xE8000, kEpsilon}, incompatible},
      // The plain form's policy is made of the window and checked first.
      {"empty window",
       s.shards,
       {0x88000, 0x88000, kEpsilon},
       "SRAM allocation failed: invalid tile-memory policy"},
      {"no room for outputs",
       s.shards,
       {0x88000, 0x88000 + 1024 + 256, kEpsilon},
       "SRAM allocation failed: no arena can hold a 1024-byte SRAM allocation"},
      {"no room for the rows",
       s.shards,
       {0x88000, 0x88000 + 1024, kEpsilon},
       "SRAM allocation failed: no arena can hold a 256-byte SRAM allocation"},
  };
  for (const Case& c : cases) {
    Schedule schedule = s.schedule;
    auto refused = append_affine_layer_norm_f16(schedule, c.shards, c.config);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
    // This also holds where the rows had found a place before an output failed: no partial result
    // may remain.
    EXPECT_EQ(schedule, s.schedule) << c.name;
  }
  Schedule schedule = s.schedule;
  auto policy =
      append_affine_layer_norm_f16_with_memory_policy(schedule, s.shards, config, MemoryPolicy{});
  ASSERT_FALSE(policy.has_value());
  EXPECT_EQ(policy.error().message(), "SRAM allocation failed: invalid tile-memory policy");
  const MemoryPolicy valid{.resident = {{0x88000, 0xE8000}}, .transient = {{0x88000, 0xE8000}}};
  // The plain form reports this empty window as a policy error. Here the policy is valid by
  // itself, so the window check answers with its own message.
  auto window = append_affine_layer_norm_f16_with_memory_policy(
      schedule, s.shards, {0x88000, 0x88000, kEpsilon}, valid);
  ASSERT_FALSE(window.has_value());
  EXPECT_EQ(window.error().message(), incompatible);
  // The same schedule went through both calls, so one comparison covers the two refusals.
  EXPECT_EQ(schedule, s.schedule);
}

}  // namespace
}  // namespace nuv_compiler::rowwise
