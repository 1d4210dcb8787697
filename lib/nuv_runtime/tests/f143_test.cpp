/*
 * Checks the conversion of floats to 8-bit F143 codes (sign, four exponent bits, three mantissa
 * bits), the choice of a tensor's scale, and the packing of weights in that format. A code stands
 * for value / 2^scale, so f143_scale picks the scale first and f143_from_f32 then rounds each
 * value with it. Worked values pin both down, and a slow reference in double arithmetic checks the
 * conversion at every rounding boundary. The last test follows weights into a HostTensorSet.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_runtime/siglip/blocked_data.hpp"
#include "nuv_runtime/siglip/weight_storage.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::blocked_data {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

TEST(SiglipF143, WorkedConversions) {
  struct Case {
    std::int8_t scale;
    float value;
    std::uint8_t code;
  };
  // A normal code is (exponent + 8) << 3 | mantissa, with 0x80 added for negative values. For -3.0
  // = -1.5 * 2^1 that is 9 << 3 | 4 = 0x4C, then 0xCC. Magnitudes above 240, the largest code,
  // saturate. Code 0x80 means NaN, so negative values that round to zero must give 0x00.
  for (const Case& c : {
           Case{0, 1.0f, 0x40},
           Case{0, -1.0f, 0xC0},
           Case{0, -3.0f, 0xCC},
           Case{0, 0.5f, 0x38},
           Case{0, 240.0f, 0x7F},
           Case{0, 1000.0f, 0x7F},
           Case{0, -kInfinity, 0xFF},
           Case{0, std::numeric_limits<float>::quiet_NaN(), 0x80},
           Case{0, 0.0f, 0x00},
           Case{0, -0.0f, 0x00},
           Case{0, 1.0625f, 0x40},  // a tie, to the even mantissa
           Case{0, 1.1875f, 0x42},
           Case{0, 1.9375f, 0x48},  // up across the binade to 2.0
           Case{0, 232.0f, 0x7E},   // the tie between 224 and 240
           Case{0, 0x1p-7f, 0x08},
           Case{0, 0.0077f, 0x08},
           Case{0, 0x1p-10f, 0x01},
           Case{0, 3 * 0x1p-11f, 0x02},
           Case{0, 0x1p-11f, 0x00},
           Case{0, -0x1p-12f, 0x00},  // positive zero, never the NaN code
           Case{-7, 1.0f, 0x78},
           Case{127, kInfinity, 0x7F},  // infinity saturates even where 2^-scale shrinks it
           Case{121, -kInfinity, 0xFF},
       }) {
    EXPECT_EQ(f143_from_f32(c.scale, c.value), c.code) << c.value << " at scale " << int{c.scale};
  }
}

// The result is the smallest scale that brings the largest finite magnitude to 240 or less, held
// within -32 to 31. For 1.0, scale -7 gives 128 while -8 would give 256. Infinities and NaN are
// skipped, and with no nonzero finite value the scale is 0.
TEST(SiglipF143, ScaleFitsTheLargestFiniteMagnitude) {
  struct Case {
    std::vector<float> values;
    std::int8_t scale;
  };
  for (const Case& c : {
           Case{{1.0f}, -7},
           Case{{240.0f}, 0},
           Case{{241.0f}, 1},
           Case{{-3.5f, 2.0f}, -6},
           Case{{kInfinity, 0.5f}, -8},
           Case{{std::numeric_limits<float>::quiet_NaN(), -0.5f}, -8},
           Case{{}, 0},
           Case{{0.0f, -0.0f}, 0},
           Case{{1e-30f}, -32},
           Case{{1e30f}, 31},
       }) {
    EXPECT_EQ(f143_scale(c.values), c.scale) << ::testing::PrintToString(c.values);
  }
  // A long run, so that the search's wide steps and its tail both meet the largest value and the
  // non-finite ones.
  std::vector<float> run(103, 1.0f);
  run[5] = kInfinity;
  // Sets the scale by its magnitude: 481 / 2 = 240.5 is still above 240, so scale 2 is needed.
  run[41] = -481.0f;
  run[77] = std::numeric_limits<float>::quiet_NaN();
  run[102] = 400.0f;
  EXPECT_EQ(f143_scale(run), 2);
  // Now the last element, 400, decides: 400 / 2 = 200 fits. A search that dropped the tail of the
  // run would return -7.
  run[41] = 1.0f;
  EXPECT_EQ(f143_scale(run), 1);
  // Several tensors share the scale of their joined values.
  const std::vector<float> q = {1.0f}, k = {-0.5f}, v = {480.0f};
  // 480 / 2 is exactly 240, so scale 1 is enough for all three tensors.
  EXPECT_EQ(f143_scale({q, k, v}), 1);
  using siglip::SiglipWeightStorage;
  EXPECT_EQ(siglip::gemm_data_type(SiglipWeightStorage::F143, {q, k, v}),
            nuv_compiler::GemmDataType::f16_f8_weights(1));
  EXPECT_EQ(siglip::gemm_data_type(SiglipWeightStorage::F16, {q, k, v}),
            nuv_compiler::GemmDataType::f16());
  EXPECT_EQ(siglip::gemm_data_type(SiglipWeightStorage::F143, q),
            nuv_compiler::GemmDataType::f16_f8_weights(-7));
}

// Exact round-to-nearest-even onto the 1-4-3 grid, in double arithmetic.
std::uint8_t nearest_code(std::int8_t scale, float value) {
  if (std::isnan(value)) return 0x80;
  const std::uint8_t sign = std::signbit(value) ? 0x80 : 0x00;
  // Exact: scaling by a power of two changes only the exponent, and a double has room for any
  // float at any int8 scale.
  const double m = std::ldexp(std::fabs(static_cast<double>(value)), -scale);
  // Catches negative zero too, which would otherwise pick up the sign bit and become the NaN code.
  if (m == 0) return 0x00;
  if (m >= 240) return sign | 0x7F;
  if (m < 0x1p-7) {
    // Below 2^-7 the codes are evenly spaced by 2^-10. Rounding up to 8 needs no special case, as
    // 0x08 is the code for 2^-7 itself.
    const auto q = static_cast<std::uint8_t>(std::nearbyint(m * 1024));
    return q == 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(sign | q);
  }
  int e = std::ilogb(m);
  int mantissa = static_cast<int>(std::nearbyint((std::ldexp(m, -e) - 1) * 8));
  // The fraction rounded up to 2.0, so carry into the exponent: 1.9375 gives 7.5, which rounds to
  // 8 and becomes 1.0 * 2^1. The exponent cannot pass 7 here, because values from 240 up have
  // already returned.
  if (mantissa == 8) {
    mantissa = 0;
    ++e;
  }
  return static_cast<std::uint8_t>(sign | (e + 8) << 3 | mantissa);
}

TEST(SiglipF143, MidpointsBetweenCodesRoundToNearestEven) {
  // The scales move the fast path's thresholds; the extremes push them out of the float range.
  for (const std::int8_t scale : {0, -7, 5, -32, 31, -128, -119, 121}) {
    for (std::uint8_t code = 0; code < 0x7F; ++code) {
      const float low = nuv_compiler::testing::f143_to_f32(code);
      const float high = nuv_compiler::testing::f143_to_f32(static_cast<std::uint8_t>(code + 1));
      // At scale 121 the midpoints from 128 up overflow to infinity and must still saturate.
      const float midpoint = std::ldexp((low + high) / 2, scale);
      for (const float sign : {1.0f, -1.0f}) {
        // Tests the tie itself and the nearest float on either side. Between 1.0 and 1.125 the
        // midpoint 1.0625 goes to the even code 0x40, and the next float above it to 0x41.
        for (const float value :
             {midpoint, std::nextafter(midpoint, 0.0f), std::nextafter(midpoint, kInfinity)}) {
          ASSERT_EQ(f143_from_f32(scale, sign * value), nearest_code(scale, sign * value))
              << sign * value << " between codes " << int{code} << " and " << code + 1
              << " at scale " << int{scale};
        }
      }
    }
  }
}

TEST(SiglipF143, GemmWeightsArePackedInTheirStorageFormat) {
  // Two 64 by 64 blocks make up the 128 by 64 weight, so the second block's slice starts halfway
  // through the bytes.
  const std::vector<nuv_compiler::BlockPlacement> blocks = {testing::block(0, 0x88000, 64, 64),
                                                            testing::block(1, 0x88000, 64, 64, 64)};
  const auto value = [](std::uint16_t row, std::uint16_t column) {
    return row == 0 && column == 1 ? 2.0f : 0.0f;  // 16 after the scale -3
  };
  struct Case {
    nuv_compiler::GemmDataType type;
    const char* dtype;
    std::size_t bytes;
    std::vector<std::uint8_t> element_16;  // the element at linear 16: (0, 1)
  };
  // The value 2.0 is 0x4000 in FP16, low byte first. At scale -3 it becomes 2 * 8 = 16 = 2^4, so
  // its code is (4 + 8) << 3 = 0x60.
  for (const Case& c :
       {Case{nuv_compiler::GemmDataType::f16(), "f16", 16384, {0x00, 0x40}},
        Case{nuv_compiler::GemmDataType::f16_f8_weights(-3), "f8-f143", 8192, {0x60}}}) {
    siglip::HostTensorSet host;
    ASSERT_TRUE(siglip::push_gemm_weight(host, "w", 128, 64, blocks, c.type, value).has_value());
    ASSERT_EQ(host.bindings.size(), 1u);
    EXPECT_EQ(host.bindings[0].dtype, c.dtype);
    EXPECT_EQ(host.bindings[0].shape, (std::vector<std::uint32_t>{128, 64}));
    EXPECT_EQ(host.bindings[0].slices[1].file_offset, c.bytes / 2);
    ASSERT_EQ(host.bytes.size(), c.bytes);
    const std::size_t at = 16 * c.element_16.size();
    EXPECT_EQ(std::vector(host.bytes.begin() + at, host.bytes.begin() + at + c.element_16.size()),
              c.element_16);
  }
  // A refused type must leave the set untouched, with neither a binding nor bytes added.
  siglip::HostTensorSet host;
  const auto refused = siglip::push_gemm_weight(host, "w", 128, 64, blocks,
                                                nuv_compiler::GemmDataType::f32(), value);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "SigLIP weights require FP16 graph operands");
  EXPECT_TRUE(host.bindings.empty());
  EXPECT_TRUE(host.bytes.empty());
}

}  // namespace
}  // namespace nuv_runtime::blocked_data
