/*
 * Checks how single relocation values are encoded into image bytes and when they are refused. A
 * table feeds apply_relocation() one small image per case and compares the patched bytes or the
 * exact error, along with the bytes that must stay untouched. A second test covers the bounds of
 * the plain read and write helpers.
 */
#include "nuv_elf/relocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace nuv_elf {
namespace {

using ::testing::ElementsAreArray;

// Types 6 and 9 store a distance from this base, so their values in the table are written relative
// to it.
constexpr std::uint32_t kImageBase = 0x4C010;

struct Case {
  std::uint32_t type;
  // The value before any scaling or subtraction: type 6 with the base plus 0x40 stores 0x40 / 4 =
  // 0x10.
  std::uint64_t value;
  // 0xFF makes bits outside a field visible. Type 3 with 0x123 has to leave F0 FF in the upper
  // bytes, which a zero fill could not show.
  std::uint8_t fill;                   // every image byte before the call
  std::vector<std::uint8_t> expected;  // the first bytes after the call
  std::optional<std::string> error;    // the link error text instead
  // The largest place in the table is two below the top of size_t. Adding a field size of 4 would
  // wrap to 2 and look valid, so the bounds check has to cope with that.
  std::size_t place = 0;
  std::size_t image_size = 8;
};

// Rebuilds the expected message. The number is not always the input: some checks report the value
// after subtraction or division, so the table passes the reported number separately.
std::string unrepresentable(std::uint32_t type, std::uint64_t value) {
  char text[96];
  std::snprintf(text, sizeof text, "unrepresentable relocation type %u value 0x%llx", type,
                static_cast<unsigned long long>(value));
  return text;
}

TEST(VorlanthRelocations, EncodingsAndRefusals) {
  // Equals 0xABCD, written as the two parts that type 9 stores apart: 0xBCD in bits 0 to 11 and
  // 0xA in bits 16 to 19. Over a 0xFF fill this gives the word 0xFFFAFBCD, with bits 12 to 15
  // kept.
  const std::uint32_t q9 = (0xAu << 12) | 0xBCD;
  // Each field is tried near its limits. Types 7 and 8 store words in 18 and 19 bits; types 14, 15
  // and 16 divide by 8, 16 and 32 and store 16 bits, so 8 * 0x1234 becomes 0x1234 and 12 is
  // refused as no multiple of 8. Type 0 succeeds even at place 100 of an eight-byte image, because
  // it writes nothing. A type 1 place outside the image is reported as unrepresentable, unlike the
  // wider fields.
  const std::vector<Case> cases = {
      {0, 0xFFFFFFFFFFull, 0, {0, 0, 0, 0}, std::nullopt, 100},
      {1, 0xAB, 0, {0xAB, 0}, std::nullopt},
      {1, 0x100, 0, {}, unrepresentable(1, 0x100)},
      {1, 0x12, 0, {}, unrepresentable(1, 0x12), 8},
      {2, 0xBEEF, 0, {0xEF, 0xBE, 0}, std::nullopt},
      {2, 0x10000, 0, {}, unrepresentable(2, 0x10000)},
      {3, 0x123, 0xFF, {0x23, 0x01, 0xF0, 0xFF}, std::nullopt},
      {3, 1u << 20, 0xFF, {}, unrepresentable(3, 0x100000)},
      {4, 0x4C010, 0, {0x10, 0xC0, 0x04, 0x00}, std::nullopt},
      {4, 0x100000000ull, 0, {}, unrepresentable(4, 0x100000000ull)},
      {5, 0x0102030405060708ull, 0, {8, 7, 6, 5, 4, 3, 2, 1}, std::nullopt},
      {5, 1, 0, {}, "relocation outside section", 4},
      {6, kImageBase + 0x40, 0, {0x10, 0x00}, std::nullopt},
      {6, kImageBase - 0x10, 0, {}, unrepresentable(6, kImageBase - 0x10)},
      {6, kImageBase + 2, 0, {}, unrepresentable(6, 2)},
      {6, kImageBase + 4 * 0x10000ull, 0, {}, unrepresentable(6, 0x10000)},
      {7, 6, 0, {}, unrepresentable(7, 6)},
      {7, 4ull << 18, 0, {}, unrepresentable(7, 0x40000)},
      {7, 4 * 0x3FFFF, 0xFF, {0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
      {7, 4, 0xFF, {0x01, 0x00, 0xFC, 0xFF}, std::nullopt},
      {8, 4, 0xFF, {0x01, 0x00, 0xF8, 0xFF}, std::nullopt},
      {8, 4ull << 19, 0, {}, unrepresentable(8, 0x80000)},
      {9, kImageBase + 4ull * q9, 0xFF, {0xCD, 0xFB, 0xFA, 0xFF}, std::nullopt},
      {9, kImageBase + 2, 0, {}, unrepresentable(9, kImageBase + 2)},
      {9, kImageBase - 4, 0, {}, unrepresentable(9, kImageBase - 4)},
      {9, kImageBase + 4 * 0x10000ull, 0, {}, unrepresentable(9, 0x10000)},
      {14, 8 * 0x1234, 0, {0x34, 0x12}, std::nullopt},
      {14, 8ull << 16, 0, {}, unrepresentable(14, 0x10000)},
      {14, 12, 0, {}, unrepresentable(14, 12)},
      {15, 16 * 0xFFFF, 0, {0xFF, 0xFF}, std::nullopt},
      {15, 24, 0, {}, unrepresentable(15, 24)},
      {16, 32 * 3, 0, {0x03, 0x00}, std::nullopt},
      {16, 32ull << 16, 0, {}, unrepresentable(16, 0x10000)},
      {17, (1u << 21) - 1, 0, {0xFF, 0xFF, 0x1F, 0x00}, std::nullopt},
      {17, 1u << 21, 0, {}, unrepresentable(17, 0x200000)},
      {10, 0, 0, {}, "unknown Vorlanth relocation 10"},
      {13, 0, 0, {}, "unknown Vorlanth relocation 13"},
      {18, 0, 0, {}, "unknown Vorlanth relocation 18"},
      // A value error wins over a place error; a place error of a word patch otherwise.
      {3, 1u << 20, 0, {}, unrepresentable(3, 0x100000), 6},
      {3, 1, 0, {}, "relocation outside section", 6},
      {2, 1, 0, {}, "relocation outside section", 7},
      {4, 1, 0, {}, "relocation outside section", ~std::size_t{0} - 1},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> image(c.image_size, c.fill);
    // Kept for the failing cases, in which the image must come back without a partial write.
    const auto before = image;
    const auto result = apply_relocation(image, c.place, c.type, c.value, kImageBase);
    const std::string label =
        "type " + std::to_string(c.type) + " value " + std::to_string(c.value);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().kind, ElfError::Kind::Link) << label;
      EXPECT_EQ(result.error().message(), "link error: " + *c.error) << label;
      EXPECT_EQ(image, before) << "image changed on failure: " << label;
    } else {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message();
      // Only as many bytes as the case lists are compared here; the loop below covers the rest
      // against the fill.
      EXPECT_THAT(std::vector(image.begin(), image.begin() + static_cast<long>(c.expected.size())),
                  ElementsAreArray(c.expected))
          << label;
      // Nothing beyond the field changes.
      for (std::size_t i = c.expected.size(); i < image.size(); ++i) {
        EXPECT_EQ(image[i], c.fill) << label << " byte " << i;
      }
    }
  }
}

// A field may end exactly at the end: four bytes at offset 1 fill a five-byte image, and offset 2
// is one too far. The refused write at 3 would fit its first byte, and the last check shows that
// even this byte is not written.
TEST(VorlanthRelocations, PlacesInsideTheImageOnly) {
  const std::vector<std::uint8_t> image = {1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(image, 1).value(), 0x05040302u);
  EXPECT_EQ(read_u32(image, 2).error().message(), "link error: relocation outside section");
  std::vector<std::uint8_t> target(4, 0);
  const std::uint8_t bytes[] = {9, 9};
  EXPECT_TRUE(write(target, 2, bytes).has_value());
  EXPECT_EQ(write(target, 3, bytes).error().message(), "link error: relocation outside section");
  EXPECT_EQ(target, (std::vector<std::uint8_t>{0, 0, 9, 9}));
}

}  // namespace
}  // namespace nuv_elf
