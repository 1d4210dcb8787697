/*
 * Pins down the small helpers the platform library offers: checked arithmetic, debug text, number
 * parsing and printing, half floats, UTF-8, random numbers and boxed errors. The tests share no
 * state and can run in any order. Larger ones walk a table or a range of bit patterns and attach
 * the input to the failure message, so a failing row can be told apart. Exact error texts are
 * compared, so rewording a message in the library breaks a test here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "platform/error.hpp"
#include "platform/half.hpp"
#include "platform/numbers.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace nuv_platform {
namespace {

TEST(Checked, OverflowGivesNothingInsteadOfWrapping) {
  constexpr auto max32 = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(checked_add<std::uint32_t>(max32 - 1, 1), max32);
  EXPECT_EQ(checked_add<std::uint32_t>(max32, 1), std::nullopt);
  EXPECT_EQ(checked_sub<std::uint32_t>(3, 3), 0u);
  EXPECT_EQ(checked_sub<std::uint32_t>(3, 4), std::nullopt);
  // 65536 * 65535 is 2^32 - 65536 and still fits; one more 65536 makes 2^32, one past the largest
  // value.
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65535), 0xFFFF0000u);
  EXPECT_EQ(checked_mul<std::uint32_t>(65536, 65536), std::nullopt);
  // 16-bit operands are promoted to int, where 65536 is no overflow, so the limit has to be that
  // of the 16-bit type itself.
  EXPECT_EQ(checked_mul<std::uint16_t>(256, 256), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint32_t>(33, 32), 64u);
  EXPECT_EQ(checked_align_up<std::uint32_t>(64, 32), 64u);
  // The next multiple of 32 would be 2^32, which does not fit. An alignment of 0 has no multiples
  // to round to and gives nothing as well.
  EXPECT_EQ(checked_align_up<std::uint32_t>(max32, 32), std::nullopt);
  EXPECT_EQ(checked_align_up<std::uint32_t>(5, 0), std::nullopt);
}

TEST(Checked, NarrowingFailsWithTheStandardConversionText) {
  EXPECT_EQ(narrow<std::uint16_t>(65535u), 65535u);
  // The first value past the 16-bit range; cut to 16 bits it would turn into 0.
  auto too_big = narrow<std::uint16_t>(std::uint64_t{65536});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "out of range integral type conversion attempted");
  EXPECT_FALSE(narrow<std::uint32_t>(-1).has_value());
  EXPECT_EQ(narrow<std::int8_t>(-128), -128);
}

TEST(Debug, QuotesAndEscapesTextsAndLists) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  // The expected side is a raw string, so its backslashes are characters of the output, not
  // escapes of this source.
  EXPECT_EQ(debug_quote("a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")");
  // A control character without a short escape is written as its hex code in braces, without
  // leading zeros.
  EXPECT_EQ(debug_quote(std::string("\x01", 1)), R"("\u{1}")");
  EXPECT_EQ(debug_list(std::vector<int>{1, 2, 3}), "[1, 2, 3]");
  // Text elements are quoted and escaped as by debug_quote, and nested lists are written by the
  // same rule again.
  EXPECT_EQ(debug_list(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])");
  EXPECT_EQ(debug_list(std::vector<int>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::vector<std::uint32_t>>{{1}, {2, 3}}), "[[1], [2, 3]]");
}

// Every component stops the same way on a broken invariant: its name, the fault, status 101.
TEST(Debug, InternalFaultNamesTheComponentAndEndsWithTheFailureStatus) {
  // The call ends the process, so EXPECT_EXIT runs it in a child and matches the pattern against
  // what that child wrote to standard error.
  EXPECT_EXIT(internal_fault("nuv_package", "blob 3 is past the 2 blobs"),
              ::testing::ExitedWithCode(101),
              "^nuv_package: internal fault: blob 3 is past the 2 blobs\n$");
}

TEST(Numbers, ReadsDecimalAndLowerCaseHexOnly) {
  struct Case {
    std::string_view text;
    // Empty when the text must be refused; only then is `error` compared.
    std::optional<std::uint64_t> value;
    std::string_view error;
  };
  // The prefix must be a small "0x", while the digits after it may be of either case. A plus sign
  // may stand before a decimal number but not after the prefix. A lone "+" counts as a bad digit,
  // whereas a bare "0x" counts as empty.
  const Case cases[] = {
      {"100", 100, ""},
      {"0x64", 100, ""},
      {"0xFFffFFff", 0xFFFFFFFF, ""},
      {"+5", 5, ""},
      {"0", 0, ""},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), ""},
      {"0X64", std::nullopt, "invalid digit found in string"},
      {"0x", std::nullopt, "cannot parse integer from empty string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {" 5", std::nullopt, "invalid digit found in string"},
      {"5 ", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"0x+5", std::nullopt, "invalid digit found in string"},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"0x10000000000000000", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    auto result = parse_u64(c.text);
    if (c.value) {
      // ASSERT leaves the test here, so the value below is not read from a failed result.
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(*result, *c.value) << c.text;
    } else {
      ASSERT_FALSE(result.has_value()) << c.text;
      EXPECT_EQ(result.error().message(), c.error) << c.text;
    }
  }
}

TEST(Numbers, ReadsFloatsInTheUsualSpellings) {
  EXPECT_EQ(parse_f32("0.2"), 0.2f);
  EXPECT_EQ(parse_f32("-1e-3"), -1e-3f);
  EXPECT_EQ(parse_f32("+2"), 2.0f);
  EXPECT_EQ(parse_f32("inf"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("-inf"), -std::numeric_limits<float>::infinity());
  // NaN is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
  // Beyond the float range, and beyond the double range too, reading saturates.
  EXPECT_EQ(parse_f32("1e39"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("1e5000"), std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("-1e5000"), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(parse_f32("1e-5000"), 0.0f);
  // The smallest float is about 1.4e-45, and 1e-45 lies nearer to it than to 0, so it rounds up
  // instead of vanishing.
  EXPECT_EQ(parse_f32("1e-45"), std::numeric_limits<float>::denorm_min());
  // Surrounding blanks, hex floats and doubled signs are refused, though a single sign is
  // accepted.
  for (std::string_view bad : {"", " 1", "1 ", "0x1p3", "abc", "-", "1.2.3", "+-1", "--1", "-+1"}) {
    EXPECT_FALSE(parse_f32(bad).has_value()) << bad;
  }
}

// A float holds 24 significant bits, so the literal 16777217 is already 16777216 before it is
// printed. The sign of a NaN is dropped, unlike that of an infinity.
TEST(Numbers, WritesFloatsInPlainDecimalWithTheFewestDigits) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {0.2f, "0.2"},
      {1e-5f, "0.00001"},
      {3e10f, "30000000000"},
      {0.0f, "0"},
      {-0.5f, "-0.5"},
      {0.0009765625f, "0.0009765625"},
      {16777217.0f, "16777216"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(plain_decimal(value), text) << text;
  // Every text reads back as its own float, at both ends of the range.
  for (const float value : {std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(), 0.1f, 1.0f / 3.0f}) {
    const std::string text = plain_decimal(value);
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    // Equality after reading back shows that the shortened text still picks out this one float.
    EXPECT_EQ(parse_f32(text), value) << text;
  }
}

// Just above 1.0 neighbouring halves are 1/1024 apart, so 1/2048 is half a step and 3/2048 is one
// and a half. The first tie goes down to 0x3C00 and the second up to 0x3C02, both with an even
// last bit. 65520 is midway between 65504 and 65536, where the next half would be.
TEST(Half, RoundsToNearestEvenBothWays) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65520.0f, 0x7C00},               // halfway above the largest half: rounds to infinity
      {1.0f + 1.0f / 2048.0f, 0x3C00},  // tie: stays on the even mantissa
      {1.0f + 3.0f / 2048.0f, 0x3C02},  // tie: rounds up to the even mantissa
      {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
      {std::ldexp(1.0f, -25), 0x0000},  // half of it: ties to even zero
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f32_to_f16_bits(c.value), c.bits) << c.value;
  }
  EXPECT_EQ(f16_bits_to_f32(0x3C00), 1.0f);
  EXPECT_EQ(f16_bits_to_f32(0x7BFF), 65504.0f);
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_TRUE(std::isnan(f16_bits_to_f32(0x7E00)));
  // A half widens to float exactly, so converting back must return the same bits.
  EXPECT_EQ(f32_to_f16_bits(f16_bits_to_f32(0x1234)), 0x1234);
}

// The conversion without the library call gives the compiler's bits: on every half's value, on
// the floats either side of each halfway point between neighbouring halves, and on a stride
// through all float patterns (NaNs with payloads among them).
TEST(Half, MatchesTheCompilersConversion) {
  // Compares bits rather than values, so that the sign of zero and the payload of a NaN count too.
  const auto expect_same = [](float value) {
    ASSERT_EQ(f32_to_f16_bits(value), std::bit_cast<std::uint16_t>(static_cast<_Float16>(value)))
        << "0x" << std::hex << std::bit_cast<std::uint32_t>(value);
  };
  // Stops one short of 0xFFFF because the body also reads the pattern after `bits`.
  for (std::uint32_t bits = 0; bits < 0xFFFF; ++bits) {
    const float low = f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    const float high = f16_bits_to_f32(static_cast<std::uint16_t>(bits + 1));
    // With an infinity or NaN on either side there is no midpoint, and `low` stands in. For
    // 0x7BFF, whose neighbour is infinity, the values tried are therefore 65504 and the floats
    // next to it.
    const float middle = std::isfinite(low) && std::isfinite(high) ? (low + high) / 2 : low;
    for (const float value :
         {low, middle, std::nextafter(middle, -INFINITY), std::nextafter(middle, INFINITY)}) {
      expect_same(value);
    }
  }
  // The counter is 64 bits wide because a 32-bit one could never exceed the limit and the loop
  // would not end. A step of 4099 gives about a million patterns, and being odd it varies the low
  // bits as well.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    expect_same(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
}

TEST(Utf8, WellFormedSequencesOnly) {
  auto check = [](std::string_view text) {
    return is_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  };
  EXPECT_TRUE(check(""));
  EXPECT_TRUE(check("nuv_stack_static_start"));
  // One sequence each of two, three and four bytes.
  EXPECT_TRUE(check("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(check("\xff"));
  EXPECT_FALSE(check("\xc3"));              // truncated
  EXPECT_FALSE(check("\xe0\x80\xaf"));      // overlong
  EXPECT_FALSE(check("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(check("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  // Only the first character is measured; the "!" after it does not count.
  EXPECT_EQ(utf8_sequence_length("\xf0\x9f\x98\x80!"), 4u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xac"), 3u);
  EXPECT_EQ(utf8_sequence_length(""), 0u);
  // Both the stray 0xff and the cut-off 0xc3 at the end become U+FFFD, while the valid pair
  // between them is kept.
  EXPECT_EQ(utf8_lossy("a\xff\xc3\xa9\xc3"), "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd");
}

TEST(Random, SeededStreamsRepeatAndStayInBounds) {
  Rng a(0), b(0), c(1);
  std::uint64_t first = a.next_u64();
  EXPECT_EQ(first, b.next_u64());
  EXPECT_NE(first, c.next_u64());
  // The bound itself may be drawn, so 10 is allowed here, and a bound of 0 leaves 0 as the only
  // result.
  for (int i = 0; i < 1000; ++i) EXPECT_LE(a.uniform_inclusive(10), 10u);
  EXPECT_EQ(a.uniform_inclusive(0), 0u);
}

TEST(Errors, BoxedErrorKeepsMessageDebugAndConcreteType) {
  // Error number 2 is ENOENT, whose system text follows the path in the message.
  BoxedError boxed = IoError::from_errno(2, "/missing/file");
  EXPECT_EQ(boxed.message(), "/missing/file: No such file or directory (os error 2)");
  // `get` finds the error only under its own concrete type and gives null for another.
  ASSERT_NE(boxed.get<IoError>(), nullptr);
  EXPECT_EQ(boxed.get<MessageError>(), nullptr);
  EXPECT_FALSE(boxed.cause().has_value());
  EXPECT_EQ(BoxedError(ConversionError{}).message(),
            "out of range integral type conversion attempted");
}

}  // namespace
}  // namespace nuv_platform
