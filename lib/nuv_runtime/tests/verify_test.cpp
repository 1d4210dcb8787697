/*
 * Checks how row-major float matrices are reordered into 16-column panels or padded, and how
 * little-endian half-precision output is compared with expected floats. The matrices hold their
 * own row-major index as values, so each expected number names the cell it came from. Refusals are
 * compared by their full message, which pins both the check that fired and the indices it reports.
 * The comparison cases also capture the log, because the diagnostics event is part of the
 * behaviour under test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "nuv_runtime/siglip/blocked_data.hpp"
#include "platform/log.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::blocked_data {
namespace {

// The value at (r, c) is r * columns + c. The largest matrix here has 192 x 128 = 24576 cells,
// well within the whole numbers a float holds exactly, so exact comparison works.
std::vector<float> iota_matrix(std::size_t rows, std::size_t columns) {
  std::vector<float> values(rows * columns);
  std::iota(values.begin(), values.end(), 0.0f);
  return values;
}

// Stores each half low byte first: 0x3C01 becomes the bytes 01 3C.
std::vector<std::uint8_t> words(std::initializer_list<std::uint16_t> halves) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t h : halves) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return bytes;
}

// The shard covers rows 5 to 7 and all 32 columns, so two panels of 3 x 16 = 48 values. Within a
// panel the rows follow each other, hence index 16 is row 6, and panel 1 starts at index 48 with
// cell (5, 16) = 5 * 32 + 16 = 176.
TEST(SiglipVerify, RowShardsTakeTheirPanelsInRowOrder) {
  const auto values = iota_matrix(10, 32);
  const std::vector<RowShardPlacement> shards = {testing::shard(0, 0, 5, 3, 32)};
  const auto out = serialize_a16_row_shards(values, 10, 32, shards);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 96u);
  EXPECT_EQ((*out)[0], 160.0f);   // (5, 0)
  EXPECT_EQ((*out)[15], 175.0f);  // (5, 15)
  EXPECT_EQ((*out)[16], 192.0f);  // (6, 0)
  EXPECT_EQ((*out)[48], 176.0f);  // panel 1: (5, 16)
  EXPECT_EQ((*out)[95], 255.0f);  // (7, 31)
}

// A 64 x 64 block whose corner is row 128, column 64. One panel takes 64 rows x 16 columns = 1024
// values, so index 16 is the next row of the same panel, while index 1024 returns to row 128 at
// column 64 + 16 = 80.
TEST(SiglipVerify, BlocksTakeTheA16Order) {
  const auto values = iota_matrix(192, 128);
  const std::vector<BlockPlacement> blocks = {testing::block(0, 0, 64, 64, 128, 64)};
  const auto out = serialize_a16_blocks(values, 192, 128, blocks);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 4096u);
  EXPECT_EQ((*out)[0], 128.0f * 128 + 64);
  EXPECT_EQ((*out)[16], 129.0f * 128 + 64);
  EXPECT_EQ((*out)[1024], 128.0f * 128 + 80);
}

// The zeros follow each row rather than the whole matrix, so the second row starts at index 5.
TEST(SiglipVerify, PadColumnsAddsZeroColumnsOnTheRight) {
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  const auto out = pad_columns(values, 2, 3, 5);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (std::vector<float>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
}

// Each placement breaks one rule only, so the message shows which check refused it. Rows 8 to 11
// pass the end of 10 rows; 48 columns are three whole panels but wider than the matrix; 24 columns
// fit the matrix but are one and a half panels. Where a good placement comes first, the message
// must name index 1, the bad one.
TEST(SiglipVerify, ReorderingRefusesWhatWouldReadOutsideTheMatrix) {
  const auto values = iota_matrix(10, 32);
  const std::vector<RowShardPlacement> past_rows = {testing::shard(0, 0, 8, 3, 32, 7)};
  const std::vector<RowShardPlacement> too_wide = {testing::shard(0, 0, 0, 2, 48, 7)};
  const std::vector<RowShardPlacement> partial_panel = {testing::shard(0, 0, 0, 2, 16),
                                                        testing::shard(0, 0, 2, 2, 24, 7)};
  const std::vector<BlockPlacement> past_columns = {testing::block(0, 0, 2, 16, 0, 16),
                                                    testing::block(0, 0, 2, 16, 0, 32, 9)};
  const std::vector<BlockPlacement> partial_block = {testing::block(0, 0, 2, 8, 0, 0, 9)};
  // The results have different causes but one type, so calls to all three reordering functions can
  // share the loop.
  struct Case {
    std::expected<std::vector<float>, RuntimeError> result;
    const char* message;
  };
  for (const Case& c : {
           Case{serialize_a16_row_shards(values, 10, 31, {}),
                "reference matrix holds 320 values, not 10 x 31"},
           Case{serialize_a16_row_shards(values, 10, 32, past_rows),
                "row shard 0 of tensor 7 (rows 8..11, 32 columns) reaches outside the 10 x 32 "
                "matrix"},
           Case{serialize_a16_row_shards(values, 10, 32, too_wide),
                "row shard 0 of tensor 7 (rows 0..2, 48 columns) reaches outside the 10 x 32 "
                "matrix"},
           Case{serialize_a16_row_shards(values, 10, 32, partial_panel),
                "row shard 1 of tensor 7 is 24 columns wide, not whole 16-column panels"},
           Case{serialize_a16_blocks(values, 10, 32, past_columns),
                "block 1 of tensor 9 (rows 0..2, columns 32..48) reaches outside the 10 x 32 "
                "matrix"},
           Case{serialize_a16_blocks(values, 10, 32, partial_block),
                "AmpA16 block of 2 x 8 does not split into whole 16-column panels"},
           Case{serialize_a16_blocks(values, 31, 10, {}),
                "reference matrix holds 320 values, not 31 x 10"},
           Case{pad_columns(values, 10, 32, 31), "cannot pad 10 x 32 values to 31 columns"},
       }) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

// The differences are 0.5, 0.0009765625, 0.5 and 0. Items 0 and 2 tie, and index 0 must be
// reported, so a later equal error may not replace the first. The fifth half, 0x7E00, is a NaN
// past the four expected values: it neither fails the call nor enters the observed minimum and
// maximum.
TEST(SiglipVerify, ReportsTheFirstLargestErrorAndLogsItsDiagnostics) {
  nuv_platform::log::CaptureSink sink("info");
  const std::vector<float> expected = {1.5f, 1.0f, 2.5f, -1.0f};
  // 1.0, 1.0009765625, 3.0, -1.0
  const auto error = verify_linear_f16(words({0x3C00, 0x3C01, 0x4200, 0xBC00, 0x7E00}), expected);
  ASSERT_TRUE(error.has_value()) << error.error().message();
  EXPECT_EQ(*error, 0.5f);
  const auto events = sink.with_message("FP16 comparison diagnostics");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "nuv_siglip_patch_e2e");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"worst_index", "0"},
                                                              {"worst_observed", "1"},
                                                              {"worst_expected", "1.5"},
                                                              {"observed_min", "-1"},
                                                              {"observed_max", "3"}}));

  // 0x3C01 is the next half above 1.0, a step of 2^-10. The error comes back as a value however
  // large it is; judging it against a tolerance is left to the caller.
  const auto ulp = verify_linear_f16(words({0x3C01}), std::vector<float>{1.0f});
  ASSERT_TRUE(ulp.has_value());
  EXPECT_EQ(*ulp, 0.0009765625f);
  const auto exact = verify_linear_f16(words({0x3C00}), std::vector<float>{1.0f});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, 0.0f);
}

// With nothing compared, the minimum stays at +infinity and the maximum at -infinity, the neutral
// starting values, and the event is still logged once.
TEST(SiglipVerify, EmptyComparisonIsZeroWithOpenBounds) {
  nuv_platform::log::CaptureSink sink("info");
  const auto error = verify_linear_f16({}, {});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, 0.0f);
  const auto events = sink.with_message("FP16 comparison diagnostics");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("worst_index"), "0");
  EXPECT_EQ(events[0].field("observed_min"),
            fmt::format("{}", std::numeric_limits<float>::infinity()));
  EXPECT_EQ(events[0].field("observed_max"),
            fmt::format("{}", -std::numeric_limits<float>::infinity()));
}

// A non-finite value is refused even where both sides hold the same one, as in the first two
// cases; there the message names the output value, so that side is checked first. The last case
// has one half for two expected values: too few bytes is an error, while surplus ones are
// accepted.
TEST(SiglipVerify, NonFiniteValuesAndShortOutputsFail) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<std::uint8_t> actual;
    std::vector<float> expected;
    const char* message;
  };
  for (const Case& c : {
           Case{words({0x3C00, 0x7C00}),
                {1.0f, kInfinity},
                "FP16 output value 1 is not finite (0x7c00)"},
           Case{words({0x7E00}), {kNaN}, "FP16 output value 0 is not finite (0x7e00)"},
           Case{words({0x3C00, 0x3C00}),
                {1.0f, kNaN},
                "expected value 1 is nan, which is not finite"},
           Case{words({0x3C00}), {-kInfinity}, "expected value 0 is -inf, which is not finite"},
           Case{words({0x3C00}),
                {1.0f, 1.0f},
                "FP16 output holds 2 bytes, fewer than the 4 that 2 expected values need"},
       }) {
    nuv_platform::log::CaptureSink sink("info");
    const auto refused = verify_linear_f16(c.actual, c.expected);
    ASSERT_FALSE(refused.has_value()) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    // A refused comparison must leave no diagnostics event, so a logged event means that the whole
    // comparison went through.
    EXPECT_TRUE(sink.with_message("FP16 comparison diagnostics").empty());
  }
}

}  // namespace
}  // namespace nuv_runtime::blocked_data
