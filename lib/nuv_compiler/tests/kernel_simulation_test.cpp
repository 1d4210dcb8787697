// The kernel simulator's row-wise and attention effects: each on a hand-made schedule against a
// direct computation, and the planned attention with its gather against a double-precision
// attention.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "appender_fixtures.hpp"
#include "nuv_compiler/attention/compose.hpp"
#include "nuv_compiler/attention/gather.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"

namespace nuv_compiler {
namespace {

using rowwise::RowShardPlacement;
using testing::BlockOrder;
using testing::home;
using testing::ScheduleSimulator;

// Deterministic values in [-1, 1), exact in FP16.
std::vector<float> values(std::size_t count, std::size_t seed) {
  // The sum inside the modulo is unsigned, so it is cast to int before 32 is subtracted; otherwise
  // small remainders would wrap to huge numbers. The remainder 0..63 becomes -32..31, and dividing
  // by 32 gives steps of 1/32 that FP16 holds without rounding. With seed 1, element 0 is 101 % 64
  // = 37, then 5, then 0.15625. Different seeds give the operands of one test different data.
  std::vector<float> v(count);
  for (std::size_t i = 0; i < count; ++i) {
    v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 101 + i * i % 13) % 64) - 32) / 32;
  }
  return v;
}

// Builds a command whose worker count, role and alignment are the same in every test here. The
// arguments and the specialization shape are separate lists: a test has to keep them consistent
// itself, since nothing is derived from one for the other.
KernelCommand command(std::uint16_t tile, TensorId output, std::vector<TensorId> inputs,
                      std::vector<std::uint32_t> arguments, std::string operation,
                      std::vector<std::size_t> shape, Metadata metadata = {}) {
  return KernelCommand{.tile = tile,
                       .output = output,
                       .inputs = std::move(inputs),
                       .arguments = std::move(arguments),
                       .specialization = {.operation = std::move(operation),
                                          .shape = std::move(shape),
                                          .worker_count = 6,
                                          .role = "test",
                                          .alignment = 8},
                       .metadata = std::move(metadata)};
}

// One exchange phase with `transfers`, then one compute phase with `commands`.
Schedule one_step(std::vector<Allocation> allocations, std::vector<Transfer> transfers,
                  std::vector<KernelCommand> commands) {
  // The exchange is pushed first, so copies made by the transfers are in place when the commands
  // read them. It is pushed even when there are no transfers, which keeps the phase order the same
  // for every caller.
  Schedule schedule;
  schedule.tile_count = 4;
  schedule.allocations = std::move(allocations);
  schedule.push_exchange(std::move(transfers));
  schedule.push_compute(std::move(commands));
  return schedule;
}

// The assertion returns from this helper only, so a calling test goes on to its comparisons after
// a failure. The first problem is read only when the assertion fails, that is, when the list has
// an element.
void run(ScheduleSimulator& sim) {
  const auto problems = sim.run();
  ASSERT_TRUE(problems.empty()) << problems.front();
}

void expect_near_all(const std::vector<float>& actual, const std::vector<double>& expected,
                     double bound) {
  // Sizes are compared first so that the loop can't index past the shorter vector. A NaN element
  // fails the comparison below whatever the bound, and a bound of 0 demands equality.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], bound) << "element " << i;
  }
}

TEST(KernelSimulation, RelayoutAndGeluWriteTheC16BlockInA16Order) {
  constexpr std::size_t kRows = 5, kColumns = 64;
  constexpr std::uint32_t kBytes = kRows * kColumns * 2;
  const auto block = values(kRows * kColumns, 1);
  for (const bool gelu : {false, true}) {
    SCOPED_TRACE(gelu ? "GeLU" : "relayout");
    // The two kernels take the same tensors, argument and shape, so only the operation name and
    // the expected values differ between the passes. The row count is passed as an argument; the
    // column count appears only in the shape.
    const Schedule schedule = one_step(
        {home(1, 0, 0x88000, kBytes), home(2, 0, 0x90000, kBytes)}, {},
        {command(0, 2, {1, 1}, {kRows}, gelu ? "gelu_f16_c16_to_a16" : "relayout_f16_c16_to_a16",
                 {kRows, kColumns})});
    ScheduleSimulator sim(schedule);
    // The block goes in as C16 and is read back as A16 below, so the kernel itself has to do the
    // reordering for the values to line up.
    sim.write_block_f16(0, 0x88000, BlockOrder::C16, kRows, kColumns, block);
    run(sim);
    std::vector<double> expected;
    for (const float x : block) {
      // This is the tanh form of GeLU, evaluated in double. At x = -1 the tanh is about -0.682,
      // which gives -0.5 * 0.318, or about -0.159.
      expected.push_back(
          gelu ? 0.5 * x *
                     (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x)))
               : x);
    }
    expect_near_all(sim.read_block_f16(0, 0x90000, BlockOrder::A16, kRows, kColumns), expected,
                    1e-3);
  }
}

TEST(KernelSimulation, AddF16AddsTwiceTheFirstArgumentValues) {
  // Both buffers hold 40 values, 80 bytes, although the kernel is asked for fewer, so there is a
  // tail in which an overrun would show. Tensor 1 is both the output and the first input: the sum
  // replaces the destination in place.
  const auto destination = values(40, 2), source = values(40, 3);
  // 16 units of 4 bytes: the first 32 values; the rest stay as they were.
  const Schedule schedule = one_step({home(1, 1, 0x88000, 80), home(2, 1, 0x89000, 80)}, {},
                                     {command(1, 1, {1, 2}, {16, 2, 4}, "add_f16", {2, 16})});
  ScheduleSimulator sim(schedule);
  sim.write_f16(1, 0x88000, destination);
  sim.write_f16(1, 0x89000, source);
  run(sim);
  std::vector<double> expected;
  // The loop runs over all 40 values, so the last eight must still equal the destination. Sums of
  // multiples of 1/32 in this range are exact in FP16 as well.
  for (std::size_t i = 0; i < 40; ++i)
    expected.push_back(destination[i] + (i < 32 ? source[i] : 0));
  expect_near_all(sim.read_f16(1, 0x88000, 40), expected, 1e-3);
}

// Gamma and beta rows on tile 0, read in place there and from their staged copies on tile 1.
TEST(KernelSimulation, LayerNormFindsBetaBehindGammaAtHomeAndStaged) {
  constexpr std::size_t kRows = 3, kColumns = 32;
  constexpr std::uint32_t kShard = kRows * kColumns * 2, kRow = kColumns * 2;
  // The argument is a fixed-point number with 30 fraction bits: 2^20 / 2^30 = 1/1024, the same
  // epsilon the reference below adds to the variance.
  constexpr std::uint32_t kEpsilonQ30 = 1 << 20;  // 2^-10
  const auto input = values(kRows * kColumns, 4);
  const auto gamma = values(kColumns, 5), beta = values(kColumns, 6);
  // Beta starts exactly one row, 64 bytes, after gamma. The commands name only tensor 5 as an
  // input, so beta's position follows from this adjacency and moving either row alone would break
  // it.
  std::vector<Allocation> allocations = {
      home(1, 0, 0x88000, kShard), home(2, 1, 0x88000, kShard),  // inputs
      home(3, 0, 0x90000, kShard), home(4, 1, 0x90000, kShard),  // outputs
      home(5, 0, 0xA0000, kRow),   home(6, 0, 0xA0000 + kRow, kRow)};
  for (const std::uint32_t row : {5u, 6u}) {
    // The staged copies keep the same spacing: tensor 5 lands at the staging base and tensor 6 at
    // 64 bytes beyond it.
    allocations.push_back(Allocation{.tensor = row,
                                     .tile = 1,
                                     .address = kStagingBase + (row - 5) * kRow,
                                     .size = kRow,
                                     .live_from = 0,
                                     .live_until = 1,
                                     .kind = AllocationKind::exchange_staging(0)});
  }
  const Schedule schedule = one_step(std::move(allocations), {{0, 1, 5, kRow}, {0, 1, 6, kRow}},
                                     {command(0, 3, {1, 5}, {kRows, kColumns, kEpsilonQ30},
                                              "layer_norm_affine_f16", {kRows, kColumns}),
                                      command(1, 4, {2, 5}, {kRows, kColumns, kEpsilonQ30},
                                              "layer_norm_affine_f16", {kRows, kColumns})});
  ScheduleSimulator sim(schedule);
  // Both tiles get the same input, but the gamma and beta values are written to tile 0 alone. Tile
  // 1 can obtain them only through the exchange, so its result also tests the two transfers.
  for (const std::uint16_t tile : {0, 1}) {
    sim.write_block_f16(tile, 0x88000, BlockOrder::A16, kRows, kColumns, input);
  }
  sim.write_f16(0, 0xA0000, gamma);
  sim.write_f16(0, 0xA0000 + kRow, beta);
  run(sim);
  std::vector<double> expected;
  for (std::size_t r = 0; r < kRows; ++r) {
    // The variance is the population one, divided by the column count and not by one less. Each
    // row is normalized on its own, and epsilon is added under the square root before gamma scales
    // and beta shifts the result.
    double mean = 0, variance = 0;
    for (std::size_t c = 0; c < kColumns; ++c) mean += input[r * kColumns + c] / double{kColumns};
    for (std::size_t c = 0; c < kColumns; ++c) {
      variance += std::pow(input[r * kColumns + c] - mean, 2) / kColumns;
    }
    for (std::size_t c = 0; c < kColumns; ++c) {
      expected.push_back(
          (input[r * kColumns + c] - mean) / std::sqrt(variance + 1.0 / 1024) * gamma[c] + beta[c]);
    }
  }
  // Both tiles are held to the same expected values, so reading in place and reading from staging
  // must agree. The bound is wider than in the other tests because FP16 values from 2 up to 4 are
  // about 0.002 apart.
  for (const std::uint16_t tile : {0, 1}) {
    SCOPED_TRACE(tile == 0 ? "in place" : "staged");
    expect_near_all(sim.read_block_f16(tile, 0x90000, BlockOrder::A16, kRows, kColumns), expected,
                    4e-3);
  }
}

// Head 1 of width 24 in a 3-row shard of 48 columns: its columns 24..47 start 8 columns into
// panel 1 and run over panels 1 and 2.
TEST(KernelSimulation, PackCutsAHeadAndUnpackWritesItBack) {
  constexpr std::size_t kRows = 3, kHidden = 48, kHead = 24;
  // A panel is 16 columns, so here it takes 3 * 16 * 2 = 96 bytes. The head touches two panels,
  // 192 bytes, and its packed form has the same size because each row of 24 values is padded to
  // 32.
  constexpr std::uint32_t kPanelRun = kRows * 32 * 2, kPacked = kRows * 32 * 2;
  const auto shard = values(kRows * kHidden, 7);
  const auto head = values(kRows * kHead, 8);
  // Tensor 2 lies within tensor 1's bytes, starting 96 bytes in at panel 1, and tensor 5 covers
  // the same range as tensor 4. The pack arguments are the rows, the padded width 32 and the 8
  // columns to skip in the first panel: 16 + 8 = 24, where head 1 begins.
  const Schedule schedule = one_step(
      {home(1, 2, 0x88000, kRows * kHidden * 2), home(2, 2, 0x88000 + kRows * 32, kPanelRun, 1, 1),
       home(3, 2, 0x90000, kPacked), home(4, 2, 0x98000, kRows * kHidden * 2),
       home(5, 2, 0x98000, kRows * kHidden * 2, 1, 1), home(6, 2, 0xA0000, kRows * kHead * 2)},
      {},
      {command(2, 3, {2, 2}, {kRows, 32, 8}, "attention_pack_key_f16", {kRows, kHead}),
       command(2, 5, {6, 6}, {kRows, kHead}, "attention_unpack_head_f16", {kRows, kHead})});
  ScheduleSimulator sim(schedule);
  sim.write_block_f16(2, 0x88000, BlockOrder::A16, kRows, kHidden, shard);
  sim.write_f16(2, 0xA0000, head);
  run(sim);

  // The packed head is plain row-major with 32 values to a row: 24 copied from shard columns
  // 24..47, then 8 zeros. The padding is compared too, and the bound of 0 fits because packing
  // only moves values.
  std::vector<double> packed;
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < 32; ++c)
      packed.push_back(c < kHead ? shard[r * kHidden + 24 + c] : 0);
  }
  expect_near_all(sim.read_f16(2, 0x90000, kRows * 32), packed, 0);
  // The head lands in columns 24..47; the others were never written.
  const auto unpacked = sim.read_block_f16(2, 0x98000, BlockOrder::A16, kRows, kHidden);
  // Memory that was never written reads back as NaN, so the first 24 columns show whether
  // unpacking strayed into head 0. Comparing against the head width works because head 1 starts at
  // column 24, so column 24 maps to head value 0 of its row.
  for (std::size_t r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < kHidden; ++c) {
      if (c < kHead) {
        EXPECT_TRUE(std::isnan(unpacked[r * kHidden + c])) << r << ", " << c;
      } else {
        EXPECT_EQ(unpacked[r * kHidden + c], head[r * kHead + c - kHead]) << r << ", " << c;
      }
    }
  }
}

// One shape to plan for. The hidden width is heads times head dimension, and each entry of the
// shard list is the row count held by one tile, starting at tile 0.
struct AttentionCase {
  const char* name;
  std::uint16_t heads;
  std::uint16_t head_dimension;
  std::vector<std::uint16_t> shard_rows;  // query, key and value shards alike
};

// softmax(Q Kᵀ / √d) V per head, in double, on the FP16 inputs.
std::vector<double> reference_attention(const std::vector<float>& q, const std::vector<float>& k,
                                        const std::vector<float>& v, std::size_t rows,
                                        std::size_t heads, std::size_t d) {
  // The matrices are row-major with the heads side by side, so head h occupies columns h * d up to
  // (h + 1) * d of every row.
  const std::size_t hidden = heads * d;
  std::vector<double> out(rows * hidden);
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<double> scores(rows);
      double maximum = -INFINITY, total = 0;
      for (std::size_t j = 0; j < rows; ++j) {
        for (std::size_t c = 0; c < d; ++c) {
          scores[j] += double{q[i * hidden + h * d + c]} * k[j * hidden + h * d + c];
        }
        scores[j] /= std::sqrt(double(d));
        maximum = std::max(maximum, scores[j]);
      }
      // Each score is replaced by its weight while the total is summed. Subtracting the maximum
      // makes the largest exponent 0, so nothing overflows and the total is at least 1; the common
      // factor cancels in the division below. Scores 1 and 3 become 0.135 and 1, with a total of
      // 1.135, giving weights of about 0.12 and 0.88.
      for (double& s : scores) total += s = std::exp(s - maximum);
      for (std::size_t c = 0; c < d; ++c) {
        double sum = 0;
        for (std::size_t j = 0; j < rows; ++j) sum += scores[j] * v[j * hidden + h * d + c];
        out[i * hidden + h * d + c] = sum / total;
      }
    }
  }
  return out;
}

// Plans the attention and its gather on the case's shards, runs them and compares the gathered
// rows.
void expect_attention_matches(const AttentionCase& c) {
  const auto hidden = static_cast<std::uint16_t>(c.heads * c.head_dimension);
  std::uint16_t rows = 0;
  for (const std::uint16_t r : c.shard_rows) rows = static_cast<std::uint16_t>(rows + r);
  Schedule schedule = testing::schedule_with_phases(64, 2);

  // Query, key and value shard i on tile i, one after another from 0x88000.
  const std::vector<float> matrices[3] = {values(rows * hidden, 11), values(rows * hidden, 12),
                                          values(rows * hidden, 13)};
  std::vector<RowShardPlacement> shards[3];
  TensorId tensor = 1;
  // Tensor numbers run on across the three matrices: with two shards, the queries are 1 and 2, the
  // keys 3 and 4, the values 5 and 6. Row starts begin again at 0 for each matrix.
  for (int m = 0; m < 3; ++m) {
    std::uint16_t row_start = 0;
    for (std::size_t i = 0; i < c.shard_rows.size(); ++i) {
      const std::uint16_t shard_rows = c.shard_rows[i];
      const std::uint32_t bytes = std::uint32_t{shard_rows} * hidden * 2;
      // The matrices are 0x8000 bytes apart, and the last region ends at 0xA0000, where the
      // planner's data range begins. The largest shard here, 13 rows of 144 columns, needs 3744
      // bytes; a bigger case must still fit its region.
      const RowShardPlacement shard{
          static_cast<std::uint16_t>(i), row_start, shard_rows, hidden, tensor++,
          0x88000 + m * 0x8000u};
      schedule.allocations.push_back(home(shard.tensor, shard.tile, shard.address, bytes));
      shards[m].push_back(shard);
      row_start = static_cast<std::uint16_t>(row_start + shard_rows);
    }
  }
  // The planner appends to the schedule that already lists the input shards, and the gather then
  // continues from its plan, so this order is fixed. Both get the same address range. Each result
  // is checked before it is dereferenced.
  auto plan =
      attention::append_flash_attention_from_a16_qkv(schedule, shards[0], shards[1], shards[2],
                                                     {.batch_size = 1,
                                                      .sequence_length = rows,
                                                      .hidden_size = hidden,
                                                      .attention_heads = c.heads,
                                                      .tile_count = 64,
                                                      .data_base = 0xA0000,
                                                      .data_limit = 0xE8000});
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  auto gathered =
      attention::append_flash_attention_to_a16_row_shards(schedule, *plan, 0xA0000, 0xE8000);
  ASSERT_TRUE(gathered.has_value()) << gathered.error().message();
  testing::expect_valid_schedule(schedule);

  ScheduleSimulator sim(schedule);
  for (int m = 0; m < 3; ++m) {
    for (const RowShardPlacement& s : shards[m]) {
      // A shard's rows are contiguous in the row-major matrix. For shards of 13 and 12 rows with
      // 32 columns, the second starts at element 13 * 32 = 416 and has 384 elements.
      sim.write_block_f16(
          s.tile, s.address, BlockOrder::A16, s.rows, hidden,
          std::span(matrices[m]).subspan(std::size_t{s.row_start} * hidden, s.rows * hidden));
    }
  }
  run(sim);
  const auto expected =
      reference_attention(matrices[0], matrices[1], matrices[2], rows, c.heads, c.head_dimension);
  double worst = 0;
  // The gathered shards carry their own tile, address and first row, so the comparison follows the
  // placement the gather chose and doesn't assume that it matches the input shards.
  for (const RowShardPlacement& s : *gathered) {
    const auto actual = sim.read_block_f16(s.tile, s.address, BlockOrder::A16, s.rows, hidden);
    for (std::size_t i = 0; i < actual.size(); ++i) {
      worst = std::max(worst, std::fabs(actual[i] - expected[s.row_start * hidden + i]));
    }
  }
  EXPECT_LT(worst, 2e-3);
}

TEST(KernelSimulation, AttentionAndGatherMatchDoublePrecision) {
  // The row totals are 13, 25, 38 and 38, and the hidden widths 32, 32, 16 and 144. The head
  // widths 8 and 72 are not multiples of 16, so every case goes through padding, and the uneven
  // shards make the last block shorter.
  const AttentionCase cases[] = {
      {"one key block, head 8 padded to 16", 4, 8, {13}},
      {"two key blocks", 4, 8, {13, 12}},
      {"three key blocks: a middle merge", 2, 8, {13, 13, 12}},
      {"head 72 padded to 80 over 13-row key blocks", 2, 72, {13, 13, 12}}};
  for (const AttentionCase& c : cases) {
    // A fatal failure leaves only the helper, so the remaining cases still run; the trace tells
    // which case a message belongs to.
    SCOPED_TRACE(c.name);
    expect_attention_matches(c);
  }
}

}  // namespace
}  // namespace nuv_compiler
