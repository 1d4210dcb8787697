// Each kernel's effect on a small tile memory: worked blocks against hand-computed values (or a
// double-precision reference where exponentials are involved), and the refusals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kernel_effects/block_orders.hpp"
#include "kernel_effects/effects.hpp"
#include "tile_memory.hpp"

namespace nuv_kernel_effects {
namespace {

using testing::TileMemory;

// Every test builds a fresh TileMemory of 0x10000 bytes here, so valid addresses run from 0x40000
// to 0x4FFFF. The operand ranges below start at this base and are 0x2000 bytes apart.
constexpr std::uint32_t kBase = 0x40000;
// Operand ranges of the tests, far enough apart for every block below.
constexpr std::uint32_t kA = 0x40000, kB = 0x42000, kC = 0x44000, kD = 0x46000, kE = 0x48000;

// Kernels with one input get the same address as both first and second. Arguments left out of the
// list are zero, and the error texts further down name the first one m5.
KernelCall call(std::uint32_t output, std::uint32_t first, std::uint32_t second,
                std::array<std::uint32_t, 5> arguments = {}) {
  return {.output = output, .inputs = {first, second}, .arguments = arguments};
}

// Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, so the
// calling test goes on and its later checks can fail as well.
void run(const KernelBuild& kernel, const KernelCall& registers, TileMemory& memory) {
  const auto done = run_kernel(kernel, registers, memory.view());
  ASSERT_TRUE(done.has_value()) << done.error();
}

void expect_near_all(const std::vector<float>& actual, const std::vector<double>& expected,
                     double bound) {
  // Stops before the loop when the sizes differ, since the loop indexes expected by the length of
  // actual.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], bound) << "element " << i;
  }
}

using Parameters = std::map<std::string, std::int64_t, std::less<>>;

// Fills in both row counts, and the suffix of the kernel name picks the one that applies. Tests
// pass different small and large counts so that a kernel reading the wrong one gives the wrong
// number of rows.
Parameters gemm_parameters(std::int64_t small_rows, std::int64_t large_rows, std::int64_t inner,
                           std::int64_t columns) {
  return {{std::string(kGemmSmallRows), small_rows},
          {std::string(kGemmLargeRows), large_rows},
          {std::string(kGemmInnerBlockDimension), inner},
          {std::string(kGemmOutputColumns), columns}};
}

// Left row r is 1 at column r and 0.5 at column r + 2; right element (i, c) is 16i + c. So
// product row r is right row r plus half of right row r + 2: every value exact in FP16.
TEST(KernelEffects, GemmMultipliesBlocksInTheirOrdersAndAccumulates) {
  // Builds the two operands and their product in row-major order. For r = 1, c = 2 the right rows
  // 1 and 3 hold 18 and 50, so the product is 18 + 25 = 43, which the formula gives as 16 + 2 + 24
  // + 1. The 0.5 at column r + 2 must stay inside the 16 columns, so rows can be at most 14.
  const auto product = [](std::size_t rows) {
    std::vector<float> left(rows * 16, 0.0f), right(256), expected(rows * 16);
    for (std::size_t r = 0; r < rows; ++r) {
      left[r * 16 + r] = 1.0f;
      left[r * 16 + r + 2] = 0.5f;
    }
    for (std::size_t i = 0; i < 256; ++i) right[i] = static_cast<float>(i);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < 16; ++c)
        expected[r * 16 + c] = 16 * r + c + 8 * (r + 2) + c / 2.0f;
    }
    return std::tuple(left, right, expected);
  };
  const Parameters sizes = gemm_parameters(2, 3, 16, 16);
  for (const auto& [size, rows] : {std::pair("small", 2), std::pair("large", 3)}) {
    SCOPED_TRACE(size);
    const auto [left, right, expected] = product(rows);
    // A new memory for each size restarts the count of written bytes. The output range then holds
    // 0xA5 bytes, so an init kernel that added to its output instead of replacing it would miss
    // the expected values.
    TileMemory memory(kBase, 0x10000);
    memory.store_f16(kA, to_block_order<float>(BlockOrder::A16, rows, 16, left));
    memory.store_f16(kB, to_block_order<float>(BlockOrder::B16x16, 16, 16, right));
    const std::string suffix = fmt::format("_{}_rows", size);
    run({"gemm_f16_init" + suffix, sizes}, call(kC, kA, kB), memory);
    const auto out = memory.load_f16(kC, rows * 16);
    EXPECT_EQ(from_block_order<float>(BlockOrder::C16, rows, 16, out), expected);
    // C16 keeps column 2 in slot 4.
    EXPECT_EQ(out[16 + 4], expected[16 + 2]);
    // Exactly the rows the size word selects.
    EXPECT_EQ(memory.written(kC, rows * 32 + 2), rows * 32u);

    // Runs on the same memory without clearing kC, so the product is added to the one init left
    // there and each value doubles. Doubling is exact in FP16, which lets the comparison stay
    // exact.
    run({"gemm_f16_accumulate" + suffix, sizes}, call(kC, kA, kB), memory);
    std::vector<float> doubled = expected;
    for (float& v : doubled) v *= 2;
    EXPECT_EQ(from_block_order<float>(BlockOrder::C16, rows, 16, memory.load_f16(kC, rows * 16)),
              doubled);
  }
}

TEST(KernelEffects, GemmF32BlocksAreRowMajorOfAnySize) {
  // The left block is 2 x 3 and the right one 3 x 2, so the first product row is 1 + 3 = 4 and 2 +
  // 3 = 5. The inner size of 3 is deliberately no multiple of 16, which the FP16 kernels insist
  // on.
  TileMemory memory(kBase, 0x10000);
  memory.store_f32(kA, std::vector<float>{1, 2, 3, 4, 5, 6});
  memory.store_f32(kB, std::vector<float>{1, 0, 0, 1, 1, 1});
  run({"gemm_f32_init_large_rows", gemm_parameters(1, 2, 3, 2)}, call(kC, kA, kB), memory);
  EXPECT_EQ(memory.load_f32(kC, 4), (std::vector<float>{4, 5, 10, 11}));
}

TEST(KernelEffects, CopyMovesWholeUnits) {
  TileMemory memory(kBase, 0x10000);
  // Three 8-byte units are stored but the call asks for two, so the last unit must stay behind and
  // only 16 of the 24 bytes checked at the output may be written.
  std::vector<std::uint8_t> bytes(24);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  memory.store(kA, bytes);
  run({"copy_u64", {}}, call(kB, kA, kA, {2, 0, 2}), memory);
  EXPECT_EQ(memory.load(kB, 16), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 16));
  EXPECT_EQ(memory.written(kB, 24), 16u);
}

// 1-4-3 codes: 0x40 is 1, 0x41 is 1.125, 0xC0 is -1, 0x01 the smallest subnormal 2^-10, 0x7F
// the largest 240, 0x80 NaN; the argument 0xFF scales by 2^-1.
TEST(KernelEffects, ExpandDecodesScaledOneFourThreeFloats) {
  TileMemory memory(kBase, 0x10000);
  memory.store(kA, std::vector<std::uint8_t>{0x40, 0x41, 0xC0, 0x00, 0x01, 0x7F, 0x80});
  run({"expand_f8_f143_to_f16", {}}, call(kB, kA, kA, {7, 0xFF}), memory);
  const auto values = memory.load_f16(kB, 7);
  // The NaN is left out here and tested on its own, because NaN compares unequal even to itself
  // and would fail the vector comparison. The other values are exact in FP16 after halving, for
  // example 1.125 to 0.5625 and 240 to 120.
  EXPECT_EQ(std::vector<float>(values.begin(), values.end() - 1),
            (std::vector<float>{0.5f, 0.5625f, -0.5f, 0.0f, std::ldexp(1.0f, -11), 120.0f}));
  EXPECT_TRUE(std::isnan(values.back()));
}

// A 2 x 16 C16 block of value (r, c) = (16r + c) / 16 - 1, and a bias row of 100 + c.
TEST(KernelEffects, C16KernelsTakeBlocksOfTheirDescribedWidth) {
  // The block runs from -1 to 0.9375 in steps of 1/16, all exact in FP16, and so covers both signs
  // and zero for the GELU below.
  std::vector<float> block(32), bias(16);
  for (std::size_t i = 0; i < 32; ++i) block[i] = static_cast<float>(i) / 16 - 1;
  for (std::size_t c = 0; c < 16; ++c) bias[c] = 100.0f + c;
  const Parameters width = {{std::string(kC16BlockColumns), 16}};
  TileMemory memory(kBase, 0x10000);
  memory.store_f16(kA, to_block_order<float>(BlockOrder::C16, 2, 16, block));
  // The bias is stored as a one-row C16 block, so its columns are interleaved in the same way as
  // those of the rows it is added to.
  memory.store_f16(kB, to_block_order<float>(BlockOrder::C16, 1, 16, bias));
  const auto rows = std::array<std::uint32_t, 5>{2, 0, 2};

  run({"relayout_f16_c16_to_a16", width}, call(kC, kA, kA, rows), memory);
  EXPECT_EQ(memory.load_f16(kC, 32), block);  // one A16 panel is row-major

  run({"add_bias_f16_c16", width}, call(kD, kA, kB, rows), memory);
  std::vector<double> biased;
  // The single bias row is reused for each block row: element 17 is row 1, column 1, giving 0.0625
  // + 101 = 101.0625. The sums lie between 64 and 128, where FP16 steps are 1/16, so the bound of
  // 0.05 does not let a neighbouring value pass.
  for (std::size_t i = 0; i < 32; ++i) biased.push_back(block[i] + bias[i % 16]);
  expect_near_all(from_block_order<float>(BlockOrder::C16, 2, 16, memory.load_f16(kD, 32)), biased,
                  0.05);

  run({"gelu_f16_c16_to_a16", width}, call(kE, kA, kA, rows), memory);
  std::vector<double> gelu;
  for (const float x : block) {
    // The tanh form of GELU, evaluated in double precision. The kernel also changes the layout
    // from C16 to A16, so its output is compared in row-major order without from_block_order.
    gelu.push_back(0.5 * x *
                   (1 + std::tanh(std::sqrt(2 / std::numbers::pi) * (x + 0.044715 * x * x * x))));
  }
  expect_near_all(memory.load_f16(kE, 32), gelu, 1e-3);
}

TEST(KernelEffects, AddF16AddsTwiceTheUnitCount) {
  TileMemory memory(kBase, 0x10000);
  // Five values are stored but a count of 2 covers four halves, so the fifth pair must not be
  // added and only 8 of the 10 bytes checked are written.
  memory.store_f16(kA, std::vector<float>{1, 2, 3, 4, 5});
  memory.store_f16(kB, std::vector<float>{10, 20, 30, 40, 50});
  run({"add_f16", {}}, call(kC, kA, kB, {2, 0, 2}), memory);
  EXPECT_EQ(memory.load_f16(kC, 4), (std::vector<float>{11, 22, 33, 44}));
  EXPECT_EQ(memory.written(kC, 10), 8u);
}

// Rows 0..15 and twice that, gamma 1 + c/16, beta c/8 right behind gamma, epsilon 2^-10.
TEST(KernelEffects, LayerNormScalesByGammaAndShiftsByTheBetaBehindIt) {
  std::vector<float> x(32), gamma(16), beta(16);
  for (std::size_t c = 0; c < 16; ++c) {
    x[c] = static_cast<float>(c);
    x[16 + c] = 2.0f * c;
    gamma[c] = 1.0f + c / 16.0f;
    beta[c] = c / 8.0f;
  }
  TileMemory memory(kBase, 0x10000);
  memory.store_f16(kA, x);  // one A16 panel is row-major
  memory.store_f16(kB, gamma);
  // Gamma takes 16 halves, or 32 bytes, so beta starts right after it. The call passes only the
  // address of gamma, and the kernel has to find beta from the column count.
  memory.store_f16(kB + 32, beta);
  run({"layer_norm_affine_f16", {}}, call(kC, kA, kB, {2, 16, 1 << 20}), memory);
  std::vector<double> expected;
  for (std::size_t r = 0; r < 2; ++r) {
    // The values 0..15 have mean 7.5 and variance (256 - 1) / 12 = 21.25. Doubling the row doubles
    // the mean to 15 and quadruples the variance to 85. Epsilon is added to the variance before
    // the square root.
    const double mean = 7.5 * (r + 1), variance = 21.25 * (r + 1) * (r + 1);
    for (std::size_t c = 0; c < 16; ++c) {
      expected.push_back((x[r * 16 + c] - mean) / std::sqrt(variance + 1.0 / 1024) * gamma[c] +
                         beta[c]);
    }
  }
  // The largest expected value is about 5.03, where neighbouring FP16 values are 1/256 apart, so
  // the bound allows roughly one step.
  expect_near_all(memory.load_f16(kC, 32), expected, 4e-3);
}

// A head of 12 columns from column 8 of a 2-row run of two panels, padded to 16, into a query
// buffer of the two rows and into key and value blocks of 4 rows; and two head rows of 12
// written to columns 20..31 of a 2 x 48 shard.
TEST(KernelEffects, PackCutsAHeadAndUnpackWritesOnlyItsColumns) {
  const Parameters head = {{std::string(kAttentionHeadDimension), 12},
                           {std::string(kAttentionPaddedHeadDimension), 16},
                           {std::string(kAttentionKeyBlockColumns), 4}};
  std::vector<float> run_values(64);
  for (std::size_t i = 0; i < 64; ++i) run_values[i] = static_cast<float>(i);
  TileMemory memory(kBase, 0x10000);
  memory.store_f16(kA, to_block_order<float>(BlockOrder::A16, 2, 32, run_values));
  // Columns 12..15 and rows 2 and 3 stay zero as the expected padding. Since the memory starts as
  // 0xA5, the kernel has to write those zeros itself. The head covers run columns 8..19 and so
  // crosses from panel 0 into panel 1 at column 16.
  std::vector<float> packed(4 * 16, 0.0f);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 12; ++c) packed[r * 16 + c] = run_values[r * 32 + 8 + c];
  }
  // The query buffer holds the rows; a key or value block is zero past them, to its last row.
  for (const auto& [kind, rows] :
       {std::pair("query", 2), std::pair("key", 4), std::pair("value", 4)}) {
    SCOPED_TRACE(kind);
    // Each kind gets its own output range, 0x400 bytes apart, so the written bytes of one pack do
    // not count towards the next.
    const std::uint32_t out = kB + (kind[0] == 'q' ? 0 : kind[0] == 'k' ? 0x400 : 0x800);
    // The arguments are the row count, the columns of the panel run and the first column of the
    // head.
    run({fmt::format("attention_pack_{}_f16", kind), head}, call(out, kA, kA, {2, 32, 8}), memory);
    EXPECT_EQ(memory.load_f16(out, rows * 16),
              std::vector<float>(packed.begin(), packed.begin() + rows * 16));
    // The window is always four rows plus one half. A query pack must write 64 of these 130 bytes,
    // and a key or value pack 128, its zero rows included.
    EXPECT_EQ(memory.written(out, 4 * 32 + 2), rows * 32u);
  }

  // These rows are stored without padding, so row 1 of the head starts at element 12 with the
  // value 212.
  std::vector<float> head_rows(24);
  for (std::size_t i = 0; i < 24; ++i) head_rows[i] = 200.0f + i;
  memory.store_f16(kD, head_rows);
  run({"attention_unpack_head_f16", head}, call(kC, kD, kD, {2, 20}), memory);
  // Columns 20..31 are panel 1's columns 4..15: 12 halves of each of its two rows.
  EXPECT_EQ(memory.written(kC, 2 * 48 * 2), 2 * 12 * 2u);
  // Reads the whole shard back, but the loop compares only the head's columns, because the others
  // still hold the 0xA5 filler.
  const auto shard = from_block_order<float>(BlockOrder::A16, 2, 48, memory.load_f16(kC, 96));
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 12; ++c) {
      EXPECT_EQ(shard[r * 48 + 20 + c], head_rows[r * 12 + c]) << r << ", " << c;
    }
  }
}

// One query row against three keys in two key blocks: keys 0 and 1 (a "large" block of two),
// then key 2 (a "small" block of one), merged into the softmax over all three. Head dimension 2
// in 16 padded columns, 16 key columns; key and value rows past a block's keys are zero, as
// their packs leave them.
TEST(KernelEffects, AttentionBlockStepsMergeKeyBlocksIntoTheSoftmaxOverAllKeys) {
  Parameters sizes = gemm_parameters(1, 2, 16, 16);
  for (const auto& [name, value] :
       {std::pair(kAttentionHeadDimension, 2), std::pair(kAttentionPaddedHeadDimension, 16),
        std::pair(kAttentionKeyBlockColumns, 16), std::pair(kAttentionSmallQueryRows, 1),
        std::pair(kAttentionLargeQueryRows, 2), std::pair(kAttentionSmallKeyRows, 1),
        std::pair(kAttentionLargeKeyRows, 2)}) {
    sizes.emplace(std::string(name), value);
  }
  const std::vector<std::vector<float>> keys = {{1, 0}, {0, 1}, {1, 1}};
  const std::vector<std::vector<float>> values = {{1, 2}, {3, 4}, {5, 6}};
  const std::vector<float> query = {0.5f, 1.0f};
  constexpr std::uint32_t kQuery = kA, kKeys = kB, kValues = kB + 0x1000, kScores = kC,
                          kWeights = kD, kAccumulator = kE, kOutput = kE + 0x1000;
  TileMemory memory(kBase, 0x10000);
  // Zeros in columns 2..15 add nothing to the dot products, so the padded width leaves the scores
  // unchanged.
  const auto padded = [](const std::vector<float>& row) {
    std::vector<float> out(16, 0.0f);
    std::copy(row.begin(), row.end(), out.begin());
    return out;
  };
  memory.store_f16(kQuery, padded(query));

  // The order matters: the initial block starts the accumulator and the final block completes it.
  // The key size must match the count, with large meaning two keys and small meaning one.
  const struct Block {
    std::size_t first, count;
    const char *key_size, *role;
  } blocks[] = {{0, 2, "large", "initial"}, {2, 1, "small", "final"}};
  for (const Block& block : blocks) {
    SCOPED_TRACE(block.role);
    // Rewrites all 16 rows on each pass, so that key 1 of the first block does not linger in the
    // second block, which holds just one key.
    for (std::size_t j = 0; j < 16; ++j) {
      const std::vector<float> zero(2, 0.0f);
      memory.store_f16(kKeys + 32 * j, padded(j < block.count ? keys[block.first + j] : zero));
      memory.store_f16(kValues + 32 * j, padded(j < block.count ? values[block.first + j] : zero));
    }
    run({"attention_qk_init_small_rows", sizes}, call(kScores, kQuery, kKeys), memory);
    run({fmt::format("attention_softmax_small_query_{}_key_f16", block.key_size), sizes},
        call(kWeights, kScores, kScores), memory);
    // The weights past the block's keys are zero; the pair follows the 16 weight columns.
    const auto weights = memory.load_f16(kWeights, 16);
    EXPECT_EQ(
        std::count(weights.begin() + static_cast<std::ptrdiff_t>(block.count), weights.end(), 0.0f),
        static_cast<std::ptrdiff_t>(16 - block.count));
    // The pair is FP32 and starts 32 bytes in, after 16 FP16 weights. Its first value is the
    // block's largest scaled score: 1 / sqrt(2), about 0.707, for the first block and 1.5 /
    // sqrt(2), about 1.061, for the second.
    const auto pair = memory.load_f32(kWeights + 32, 2);
    double maximum = -INFINITY;
    for (std::size_t j = 0; j < block.count; ++j) {
      const auto& k = keys[block.first + j];
      maximum = std::max(maximum, (query[0] * k[0] + query[1] * k[1]) / std::sqrt(2.0));
    }
    EXPECT_NEAR(pair[0], maximum, 1e-6);
    // Reuses the score range for the weighted values, so the softmax must already have read the
    // scores. The merge then takes this product together with the weights range, where the pair
    // lies.
    run({"attention_pv_init_small_rows", sizes}, call(kScores, kWeights, kValues), memory);
    run({fmt::format("attention_merge_small_query_{}_block_f16", block.role), sizes},
        call(kAccumulator, kScores, kWeights), memory);
  }
  // One unit of the count is two values, which here is exactly one row of the head dimension 2.
  run({"attention_f32_to_f16", sizes}, call(kOutput, kAccumulator, kQuery, {1}), memory);

  // The reference takes the softmax over all three keys at once, with no blocks, and gives about
  // 3.46 and 4.46. Merging must reach the same result even though each block was normalised on its
  // own.
  double total = 0, out[2] = {0, 0};
  for (std::size_t j = 0; j < 3; ++j) {
    const double p = std::exp((query[0] * keys[j][0] + query[1] * keys[j][1]) / std::sqrt(2.0));
    total += p;
    for (std::size_t c = 0; c < 2; ++c) out[c] += p * values[j][c];
  }
  expect_near_all(memory.load_f16(kOutput, 2), {out[0] / total, out[1] / total}, 4e-3);
  EXPECT_EQ(memory.written(kOutput, 6), 4u);
}

TEST(KernelEffects, RefusesWhatItCannotRun) {
  const Parameters gemm = gemm_parameters(2, 3, 16, 16);
  // Each broken set is a copy of a valid one with a single change, so the expected refusal has one
  // cause.
  Parameters no_small_rows = gemm;
  no_small_rows.erase(std::string(kGemmSmallRows));
  Parameters ragged = gemm;
  ragged[std::string(kGemmInnerBlockDimension)] = 40;
  // Leaves out the key block columns on purpose. The case with a head past its panel run uses this
  // set too, so the pack kernel has to check the panel run before it looks up that parameter.
  const Parameters head = {{std::string(kAttentionHeadDimension), 12},
                           {std::string(kAttentionPaddedHeadDimension), 16}};
  Parameters block = head;
  block[std::string(kAttentionKeyBlockColumns)] = 4;
  const Parameters softmax = {{std::string(kAttentionSmallQueryRows), 1},
                              {std::string(kAttentionLargeKeyRows), 20},
                              {std::string(kAttentionHeadDimension), 8},
                              {std::string(kAttentionKeyBlockColumns), 16}};
  // The error is compared as a whole string, so rewording a kernel message means changing its case
  // here. The two memory cases copy 16 bytes at 0x4FFF8, which would end 8 bytes past the memory.
  struct Case {
    const char* name;
    KernelBuild kernel;
    KernelCall registers;
    std::string error;
  } cases[] = {
      {"unknown operation",
       {"gemm_f16_init_medium_rows", gemm},
       call(kC, kA, kB),
       "gemm_f16_init_medium_rows: unknown operation"},
      {"missing row count",
       {"gemm_f16_init_small_rows", no_small_rows},
       call(kC, kA, kB),
       "gemm_f16_init_small_rows: missing build parameter GEMM_SMALL_ROWS"},
      {"inner dimension cuts a panel",
       {"gemm_f16_init_large_rows", ragged},
       call(kC, kA, kB),
       "gemm_f16_init_large_rows: build parameter GEMM_INNER_BLOCK_DIMENSION = 40 is not a "
       "multiple of 16"},
      {"more key rows than key columns",
       {"attention_softmax_small_query_large_key_f16", softmax},
       call(kC, kA, kA),
       "attention_softmax_small_query_large_key_f16: 20 key rows exceed the 16 key columns"},
      {"argument past any tile",
       {"copy_u64", {}},
       call(kB, kA, kA, {0xFFFFFFFF}),
       "copy_u64: argument m5 = 4294967295 is out of range"},
      {"head past its panel run",
       {"attention_pack_key_f16", head},
       call(kB, kA, kA, {2, 16, 8}),
       "attention_pack_key_f16: 12 head columns from column 8 pass the 16 columns of the panel "
       "run"},
      {"value pack without its block's rows",
       {"attention_pack_value_f16", head},
       call(kB, kA, kA, {2, 32, 8}),
       "attention_pack_value_f16: missing build parameter ATTENTION_KEY_BLOCK_COLUMNS"},
      {"key pack of more rows than its block's",
       {"attention_pack_key_f16", block},
       call(kB, kA, kA, {5, 32, 8}),
       "attention_pack_key_f16: argument m5 = 5 rows exceed the 4 rows of a key block"},
      {"accumulator of part of a row",
       {"attention_f32_to_f16", head},
       call(kB, kA, kA, {5}),
       "attention_f32_to_f16: argument m5 = 5 gives 10 values, not whole rows of 12"},
      {"read beyond the memory",
       {"copy_u64", {}},
       call(kB, kBase + 0xFFF8, kA, {2}),
       "copy_u64: reading 16 bytes at 0x4fff8 leaves the memory"},
      {"write beyond the memory",
       {"copy_u64", {}},
       call(kBase + 0xFFF8, kA, kA, {2}),
       "copy_u64: writing 16 bytes at 0x4fff8 leaves the memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TileMemory memory(kBase, 0x10000);
    const auto done = run_kernel(c.kernel, c.registers, memory.view());
    // Guards the read of the error below. A kernel that unexpectedly succeeds ends the test here,
    // so the cases after it do not run.
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), c.error);
  }
}

}  // namespace
}  // namespace nuv_kernel_effects
