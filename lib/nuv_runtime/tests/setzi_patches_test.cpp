/*
 * Checks the patching of 20-bit immediates into setzi words, first one word at a time and then
 * over a whole image. The first test drives the single-word patch through one success and its
 * refusals. The second gives the image patch a symbol table, a load address and one tile's values,
 * then compares every resulting word, so a stray write shows up as well as a wrong value.
 */
#include "nuv_runtime/packaging/setzi_patches.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nuv_runtime/packaging/region_bytes.hpp"

namespace nuv_runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;

Bytes bytes_of(const Words& words) {
  return words_to_bytes(words);
}

TEST(SetziPatch, ImmediateIsReplacedOnlyInASetziWordInsideTheCode) {
  Bytes code = bytes_of({0x18000000, 0x19300000});
  // The low 20 bits take the value while the upper 12 stay, so 0x19300000 becomes 0x193FFFFF.
  ASSERT_TRUE(patch_setzi_immediate(code, 4, 0xFFFFF));
  EXPECT_EQ(code, bytes_of({0x18000000, 0x193FFFFF}));
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint32_t value;
    std::string error;
  };
  // The code is 8 bytes long: a word at offset 5 would end at 9, and 0x100000 is one more than the
  // largest immediate, 0xFFFFF.
  const std::vector<Case> cases = {
      {"value beyond 20 bits", 4, 0x100000, "setzi patch is outside its encoding range"},
      {"word cut by the end", 5, 1, "setzi patch is outside its encoding range"},
      {"offset past the end", 9, 1, "setzi patch is outside its encoding range"},
      {"not a setzi", 0, 1, "setzi patch point is not a setzi instruction"},
  };
  for (const Case& test : cases) {
    // Each case patches a fresh copy, so the comparison below shows that a refused patch writes
    // nothing.
    Bytes untouched = code;
    const auto patched = patch_setzi_immediate(untouched, test.offset, test.value);
    ASSERT_FALSE(patched) << test.name;
    EXPECT_EQ(patched.error().message(), test.error) << test.name;
    EXPECT_EQ(untouched, code) << test.name;
  }
}

TEST(SetziPatch, TileImageCopiesReceiveTheTilesValues) {
  // Seven setzi patch points in a 40-byte image at 0x60000.
  const Bytes image = bytes_of({0x191FFFFF, 0x192FFFFF, 0x193FFFFF, 0x194FFFFF, 0x195FFFFF,
                                0x196FFFFF, 0x197FFFFF, 0x43A00000, 0x198FFFFF, 0x199FFFFF});
  const static_codegen::SymbolTable symbols = {
      {"nuv_stack_static_program_address", 0x60000},
      {"nuv_stack_static_worker_sync_context_base", 0x60004},
      {"nuv_stack_static_worker_base", 0x60008},
      {"nuv_stack_static_prng_seed_base", 0x6000C},
      {"nuv_stack_static_completion_address", 0x60010},
      {"nuv_stack_static_sample_worker_base", 0x60020},
      {"nuv_stack_static_sample_next_worker_base", 0x60024},
  };
  const SetziPatchValues tile3{0x68000, 3, 66, 0x5A100, 0x5A8C0};
  const auto patched = patch_tile_image(image, 0x60000, symbols, tile3, false);
  ASSERT_TRUE(patched) << patched.error().message();
  // Worked from tile3: 0x18 is 3 * 8, 0x5A1E0 is 0x5A100 + 0xE0, and 0x218 is 66 * 8 + 8. The last
  // two words stay as they were because the flag is false.
  EXPECT_EQ(*patched, bytes_of({0x19168000, 0x19200018, 0x1935A1E0, 0x19400218, 0x1955A8C0,
                                0x196FFFFF, 0x197FFFFF, 0x43A00000, 0x198FFFFF, 0x199FFFFF}));
  const auto profiled = patch_tile_image(image, 0x60000, symbols, {0, 0, 0, 0, 0}, true);
  ASSERT_TRUE(profiled) << profiled.error().message();
  // Logical tile 0 on physical tile 0.
  EXPECT_EQ(*profiled, bytes_of({0x19100000, 0x19200000, 0x193000E0, 0x19400008, 0x19500000,
                                 0x196FFFFF, 0x197FFFFF, 0x43A00000, 0x198000E0, 0x199000E0}));

  auto missing = symbols;
  missing.erase("nuv_stack_static_completion_address");
  EXPECT_EQ(patch_tile_image(image, 0x60000, missing, tile3, false).error().message(),
            "static runtime has no nuv_stack_static_completion_address symbol");
  missing = symbols;
  missing.erase("nuv_stack_static_sample_worker_base");
  // The sample symbols are looked up only when the flag is true, so the same table passes here and
  // fails below.
  EXPECT_TRUE(patch_tile_image(image, 0x60000, missing, tile3, false));
  EXPECT_EQ(patch_tile_image(image, 0x60000, missing, tile3, true).error().message(),
            "static runtime has no nuv_stack_static_sample_worker_base symbol");
  EXPECT_EQ(patch_tile_image(image, 0x60004, symbols, tile3, false).error().message(),
            "nuv_stack_static_program_address precedes the linked image");
  auto outside = symbols;
  // Offset 0x26 is 38, so a 4-byte word there would end at 42, past the 40-byte image.
  outside["nuv_stack_static_completion_address"] = 0x60026;
  EXPECT_EQ(patch_tile_image(image, 0x60000, outside, tile3, false).error().message(),
            "setzi patch is outside its encoding range");
}

}  // namespace
}  // namespace nuv_runtime
