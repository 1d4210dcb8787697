/*
 * Checks the way of an image into the patch multiply and the memory planned around its output.
 * read_pixels takes one image from an archive, patch_sizes derives the grid and the padded widths
 * from the configuration, and patch_value finds the pixel for one cell of the patch matrix.
 * append_adjustment_phase then gives each output block a second tensor of the same shape and adds
 * a phase that sums the two, and transition_base finds the address above the home allocations. Bad
 * input is expected as an error value, while a broken invariant ends the process with code 101, so
 * those tests use EXPECT_EXIT.
 */
#include "patch_embedding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <numeric>

#include "environment.hpp"
#include "fixture.hpp"
#include "nuv_compiler/memory_search.hpp"
#include "nuv_compiler/tests/appender_fixtures.hpp"
#include "nuv_models/weights.hpp"
#include "nuv_runtime/siglip/checkpoint.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

using nuv_compiler::Allocation;
using nuv_compiler::AllocationKind;
using nuv_compiler::BlockPlacement;
using nuv_compiler::Schedule;
using nuv_compiler::testing::home;
using nuv_models::SiglipVisionConfig;
using ::testing::ElementsAre;

// Only the fields that the tests vary are parameters. One head and one layer are enough, since
// nothing checked here depends on them.
SiglipVisionConfig config(std::size_t image, std::size_t patch, std::size_t channels,
                          std::size_t hidden, std::size_t intermediate) {
  return SiglipVisionConfig{.hidden_size = hidden,
                            .image_size = image,
                            .intermediate_size = intermediate,
                            .layer_norm_eps = 1e-6f,
                            .num_attention_heads = 1,
                            .num_channels = channels,
                            .num_hidden_layers = 1,
                            .patch_size = patch};
}

// The tiny image has 32 / 6 = 5 patches a side with 2 pixels left over, so 25 patches of 3 * 6 * 6
// = 108 elements. The larger one has 384 / 14 = 27 a side with 6 left over, so 729 patches of 588
// elements. Both leave a remainder, which exercises the discarded border.
const SiglipVisionConfig kTiny = config(32, 6, 3, 64, 100);
const SiglipVisionConfig kSo400m = config(384, 14, 3, 1152, 4304);

// Pixel i holds the value i, so a read shows its index.
std::vector<float> counting_pixels(const SiglipVisionConfig& c) {
  // The largest image used has 3 * 384 * 384 = 442368 values, well below 2^24, so a float holds
  // every index exactly.
  std::vector<float> pixels(c.num_channels * c.image_size * c.image_size);
  std::iota(pixels.begin(), pixels.end(), 0.0f);
  return pixels;
}

// The expected values can be traced by hand. Tiny patch 7 is grid row 1, column 2. Inner 40 is
// channel 1 (40 / 36) with 4 left, so kernel row 0, column 4. The pixel is 1 * 1024 + 6 * 32 + 16
// = 1232. Patch 24 with inner 107 is the last element of the last patch: channel 2, row 29, column
// 29, so 2048 + 928 + 29 = 3005.
TEST(E2ePatchEmbedding, PatchValueReadsChannelsThenKernelRowsThenColumns) {
  struct Case {
    const SiglipVisionConfig* config;
    std::uint16_t patch;
    std::uint16_t inner;
    float expected;
  };
  // Inner 107 and 108 sit on both sides of the end of a tiny patch: 108 is the first padding
  // column and reads as zero instead of running on into other pixels.
  for (const Case& c : std::vector<Case>{{&kTiny, 7, 40, 1232},
                                         {&kTiny, 24, 107, 3005},
                                         {&kTiny, 24, 108, 0},
                                         {&kTiny, 0, 127, 0},
                                         {&kSo400m, 728, 587, 440057}}) {
    const auto pixels = counting_pixels(*c.config);
    EXPECT_EQ(patch_value(pixels, *c.config, c.patch, c.inner), c.expected)
        << "patch " << c.patch << " inner " << c.inner;
  }
}

// Compares patch_value with the fixture's separate cutting of the same image, over every patch and
// all 128 padded columns. A mix-up of axes that the few hand-picked cells above might miss would
// show here.
TEST(E2ePatchEmbedding, TinyPatchRowsMatchTheFixturesOwnCut) {
  auto reference =
      nuv_models::TensorArchive::open(default_model_directory() / "reference-b1.safetensors");
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  const auto pixels = read_pixels(*reference, kTiny);
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
  const auto rows = siglip_fixture::patch_rows(*pixels, {3, 32, 6});
  ASSERT_EQ(rows.rows, 25u);
  ASSERT_EQ(rows.cols, 108u);
  for (std::uint16_t patch = 0; patch < 25; ++patch) {
    for (std::uint16_t inner = 0; inner < 128; ++inner) {
      // The fixture's rows stop at the 108 real elements, so the padding columns must not be
      // looked up there.
      const double expected = inner < 108 ? rows.at(patch, inner) : 0.0;
      ASSERT_EQ(patch_value(*pixels, kTiny, patch, inner), expected)
          << "patch " << patch << " inner " << inner;
    }
  }
}

// Patch 25 is one past the last of the 5 by 5 grid. The second call uses a valid patch and inner
// index but an image cut to 100 values, so the pixel index itself has to be checked against the
// span. EXPECT_EXIT runs each call in a child process, so the exit does not end the test program.
TEST(E2ePatchEmbedding, PatchPastTheGridIsAnInternalFault) {
  const auto pixels = counting_pixels(kTiny);
  EXPECT_EXIT(patch_value(pixels, kTiny, 25, 0), ::testing::ExitedWithCode(101),
              "nuv-siglip-patch-e2e: internal fault: patch 25 is outside a 5-patch grid");
  EXPECT_EXIT(patch_value(std::span(pixels).first(100), kTiny, 24, 107),
              ::testing::ExitedWithCode(101), "pixel 3005 is beyond an image of 100 values");
}

// The inner and MLP widths are rounded up to multiples of 64: 588 becomes 640, 108 becomes 128 and
// 4304 becomes 4352, while 64 stays as it is. The rest of the test covers values that do not fit
// 16 bits, a zero patch size and an overflowing product.
TEST(E2ePatchEmbedding, SizesFollowTheConfiguration) {
  auto sizes = [](const SiglipVisionConfig& c) {
    // The MLP width has its own outcome nested inside, because it is computed by a different
    // function and can fail while the patch sizes succeed.
    return testing::outcome(patch_sizes(c), [&](const PatchSizes& s) {
      return fmt::format(
          "grid {} discarded {} rows {} elements {} inner {} columns {} mlp {}", s.patch_grid,
          s.discarded_pixels, s.rows, s.patch_elements, s.inner, s.columns,
          testing::outcome(nuv_runtime::siglip::padded_mlp_columns(c.intermediate_size),
                           [](std::uint16_t v) { return fmt::format("{}", v); }));
    });
  };
  EXPECT_EQ(sizes(kSo400m),
            "grid 27 discarded 6 rows 729 elements 588 inner 640 columns 1152 mlp 4352");
  EXPECT_EQ(sizes(kTiny), "grid 5 discarded 2 rows 25 elements 108 inner 128 columns 64 mlp 128");
  EXPECT_EQ(sizes(config(16, 4, 3, 64, 64)),
            "grid 4 discarded 0 rows 16 elements 48 inner 64 columns 64 mlp 64");
  // Sizes are kept in 16 bits, so 65535 is the largest that passes. Each of the next three cases
  // pushes a different quantity over that limit: columns, patch count and patch elements.
  const std::string too_wide = "error: out of range integral type conversion attempted";
  EXPECT_EQ(sizes(config(32, 6, 3, 65536, 100)), too_wide);
  EXPECT_EQ(sizes(config(1024, 2, 3, 64, 100)), too_wide);   // 262144 patches
  EXPECT_EQ(sizes(config(32, 6, 2000, 64, 100)), too_wide);  // 72000 elements
  // 65500 fits 16 bits, but the next multiple of 64 is 65536, which does not, so the check has to
  // come after the rounding. The substr drops the leading "error: " that the expected text already
  // spells out.
  EXPECT_EQ(sizes(config(32, 6, 3, 64, 65500)),
            "grid 5 discarded 2 rows 25 elements 108 inner 128 columns 64 mlp error: " +
                too_wide.substr(7));
  EXPECT_EQ(sizes(config(32, 0, 3, 64, 100)), "error: SigLIP patch size is zero");
  // 2^33 squared is 2^66, beyond 64 bits, so the multiplication itself has to be checked; a
  // wrapped product could look like a small, valid size.
  EXPECT_EQ(sizes(config(32, std::size_t{1} << 33, 3, 64, 100)),
            "error: patch element count of 3 channels of 8589934592-pixel patches overflows");
}

// The channels and both image sides must match the configuration exactly. A leading batch
// dimension may be absent or hold any count but zero, and just the first image is read. An image
// with its channels last has the right number of values but is still refused by its shape.
TEST(E2ePatchEmbedding, PixelValuesMustBeImagesOfTheConfiguredShape) {
  testing::ScratchDir dir;
  struct Case {
    std::vector<std::size_t> shape;
    std::string expected;
  };
  const std::string expected_shape = "expected [N, 3, 32, 32]";
  for (const Case& c : std::vector<Case>{
           {{1, 3, 32, 32}, "3072 values from 0"},
           {{2, 3, 32, 32}, "3072 values from 0"},
           {{1, 32, 32, 3},
            "error: reference pixel_values has shape [1, 32, 32, 3], " + expected_shape},
           {{1, 3, 64, 64},
            "error: reference pixel_values has shape [1, 3, 64, 64], " + expected_shape},
           {{0, 3, 32, 32},
            "error: reference pixel_values has shape [0, 3, 32, 32], " + expected_shape},
           {{3, 32, 32}, "3072 values from 0"},
           {{32, 32, 3}, "error: reference pixel_values has shape [32, 32, 3], " + expected_shape},
           {{1, 3, 32, 32, 1},
            "error: reference pixel_values has shape [1, 3, 32, 32, 1], " + expected_shape},
       }) {
    std::size_t count = 1;
    for (std::size_t d : c.shape) count *= d;
    std::vector<float> values(count);
    // Counting upwards shows which image was read: in the batch of two, the second image would
    // start at 3072 instead of 0.
    std::iota(values.begin(), values.end(), 0.0f);
    const auto path = dir.path() / "reference.safetensors";
    ASSERT_TRUE(siglip_fixture::write_safetensors(path, {{"pixel_values", {c.shape, values}}}));
    auto reference = nuv_models::TensorArchive::open(path);
    ASSERT_TRUE(reference.has_value()) << reference.error().message();
    EXPECT_EQ(testing::outcome(read_pixels(*reference, kTiny),
                               [](const std::vector<float>& pixels) {
                                 return fmt::format("{} values from {}", pixels.size(),
                                                    pixels.front());
                               }),
              c.expected);
  }
  // An archive that opens but has no such tensor must give an error naming what was looked for.
  ASSERT_TRUE(siglip_fixture::write_safetensors(dir.path() / "other.safetensors",
                                                {{"encoder_layer_00", {{1}, {0.0f}}}}));
  auto other = nuv_models::TensorArchive::open(dir.path() / "other.safetensors");
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT(read_pixels(*other, kTiny).error().message(), ::testing::HasSubstr("pixel_values"));
}

// Every block starts out at the same address and is 64 columns wide. The adjustment carries these
// fields over to its own placement except for tensor and address, so a test can compare whole
// placements after replacing those two.
BlockPlacement block(nuv_compiler::TensorId tensor, std::uint16_t tile, std::uint16_t rows,
                     std::uint16_t row_start, std::uint16_t column_start) {
  return BlockPlacement{.tensor = tensor,
                        .tile = tile,
                        .address = 0x88000,
                        .block_row = static_cast<std::uint16_t>(row_start / 16),
                        .block_column = static_cast<std::uint16_t>(column_start / 64),
                        .row_start = row_start,
                        .rows = rows,
                        .column_start = column_start,
                        .columns = 64};
}

// A schedule of five phases holding these allocations.
Schedule five_phases(std::vector<Allocation> allocations) {
  // Eight tiles and phases 0 to 4, so an appended adjustment phase gets index 5.
  Schedule schedule = nuv_compiler::testing::schedule_with_phases(8, 5);
  schedule.allocations = std::move(allocations);
  return schedule;
}

// On tile 3, tensors 10 and 11 fill 0x88000 to 0x8B000, so the first block's 64 * 64 * 2 = 0x2000
// bytes go to 0x8B000 and the second block follows at 0x8D000. Tile 5 has nothing inside the
// window, so its block lands at the window's start, 0x88000. The new tensor ids continue from 41,
// the largest in the schedule, although that tensor sits on another tile.
TEST(E2ePatchEmbedding, AdjustmentAddsOneTensorPerBlockBelowItsPhase) {
  Schedule schedule = five_phases({
      home(41, 0, 0x88000, 0x100), home(10, 3, 0x88000, 0x2000),  // the output block on tile 3
      home(11, 3, 0x8A000, 0x1000, 0, 2),  // ends before the phase: still in the way
      home(12, 3, 0x8B000, 0x1000, 5),     // lives from the phase on: free before it
      home(13, 5, 0x70000, 0x1000),        // below the window
  });
  const std::vector<BlockPlacement> output = {block(10, 3, 64, 0, 0), block(20, 3, 13, 64, 64),
                                              block(21, 5, 12, 77, 0)};
  const auto placements = append_adjustment_phase(schedule, output);
  ASSERT_TRUE(placements.has_value()) << placements.error().message();

  ASSERT_EQ(placements->size(), 3u);
  const std::vector<std::pair<nuv_compiler::TensorId, std::uint32_t>> expected = {
      {42, 0x8B000}, {43, 0x8D000}, {44, 0x88000}};
  for (std::size_t i = 0; i < 3; ++i) {
    BlockPlacement want = output[i];
    want.tensor = expected[i].first;
    want.address = expected[i].second;
    EXPECT_EQ((*placements)[i], want) << i;
    // The five allocations given above stay in front, and the new ones follow in the order of the
    // output blocks.
    const Allocation& allocation = schedule.allocations[5 + i];
    EXPECT_EQ(allocation,
              home(want.tensor, want.tile, want.address, std::uint32_t{want.rows} * 64 * 2, 0, 5));
  }

  ASSERT_EQ(schedule.phases.size(), 6u);
  const auto* phase = schedule.phases[5].as_compute();
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->op, 5u);
  ASSERT_EQ(phase->commands.size(), 3u);
  const auto& first = phase->commands[0];
  EXPECT_EQ(first.tile, 3);
  // The sum is written over the multiply's output: tensor 10 is both the first input and the
  // output, so later phases keep finding the result under the same tensor.
  EXPECT_EQ(first.output, 10u);
  EXPECT_THAT(first.inputs, ElementsAre(10u, 42u));
  EXPECT_EQ(first.specialization, (nuv_compiler::SpecializationKey{.operation = "add_f16",
                                                                   .shape = {64, 64},
                                                                   .worker_count = 6,
                                                                   .role = "patch-position-bias",
                                                                   .alignment = 4}));
  EXPECT_EQ(first.metadata, (nuv_compiler::Metadata{{"label", "patch bias and learned position"},
                                                    {"row_start", "0"},
                                                    {"column_start", "0"}}));
  EXPECT_EQ(phase->commands[1].metadata.at("row_start"), "64");
  EXPECT_EQ(phase->commands[1].metadata.at("column_start"), "64");
  // The arguments are the count of four-byte words, the share of each of the six workers, and the
  // remainder. 64 * 64 F16 values are 2048 words, and 2048 = 6 * 341 + 2. The block of 13 rows has
  // 416 = 6 * 69 + 2, and the one of 12 rows has 384 = 6 * 64 with nothing left.
  EXPECT_THAT(first.arguments, ElementsAre(2048u, 341u, 2u));
  EXPECT_THAT(phase->commands[1].arguments, ElementsAre(416u, 69u, 2u));
  EXPECT_THAT(phase->commands[2].arguments, ElementsAre(384u, 64u, 0u));
}

TEST(E2ePatchEmbedding, AdjustmentMatchesThePlainSearchBlockByBlock) {
  // Eight tiles, so that each holds four output blocks among the multiply's own.
  const auto plan =
      nuv_compiler::testing::planned(nuv_compiler::testing::gemm_config(100, 128, 256, 13, 8));
  // 100 rows in blocks of at most 13 make 8, and 256 columns in blocks of 64 make 4, so 32 blocks.
  ASSERT_EQ(plan.output.size(), 32u);
  Schedule schedule = plan.schedule;
  const auto placements = append_adjustment_phase(schedule, plan.output);
  ASSERT_TRUE(placements.has_value()) << placements.error().message();

  // One free-region search over the whole schedule per block gives the same places.
  Schedule plain = plan.schedule;
  // The adjustment phase goes after the existing ones, so its index is their present number, which
  // is also where the new tensors' lifetimes end.
  const std::size_t phase = plain.phases.size();
  nuv_compiler::TensorId next = *plain.next_tensor_id();
  for (const BlockPlacement& b : plan.output) {
    const std::uint32_t bytes = std::uint32_t{b.rows} * b.columns * 2;
    const auto address = nuv_compiler::find_free_region(
        plain.allocations, b.tile, bytes, 0, phase,
        {kPatchDataBase, kPatchDataLimit, 8, nuv_compiler::MemoryPlacement::Low});
    ASSERT_TRUE(address.has_value());
    // Each new tensor has to be added before the next search, or two blocks on one tile would be
    // given the same address.
    plain.allocations.push_back(home(next++, b.tile, *address, bytes, 0, phase));
  }
  EXPECT_EQ(schedule.allocations, plain.allocations);
}

// A block without room after one that found it: the refusal takes the placed tensor back too.
TEST(E2ePatchEmbedding, AdjustmentWithoutRoomFailsWithTheSearchError) {
  // The tensor takes 0x5FF00 of the window's 0x60000 bytes on tile 2 and leaves 256. Block 0 goes
  // to the empty tile 1 and succeeds; block 1 then needs 8192 bytes on tile 2 and fails.
  Schedule schedule = five_phases({home(1, 2, 0x88000, 0x5FF00)});
  const Schedule before = schedule;
  const auto placements =
      append_adjustment_phase(schedule, std::vector{block(2, 1, 64, 0, 0), block(1, 2, 64, 0, 0)});
  ASSERT_FALSE(placements.has_value());
  EXPECT_EQ(placements.error().message(),
            "SRAM allocation failed: no 8192-byte region for tile 2 in 0x88000..0xe8000: 392960 "
            "live bytes, 256-byte largest gap");
  // Comparing the whole schedule covers the tensor ids, the allocations and the phases, so a
  // caller can go on using the schedule after a refusal.
  EXPECT_TRUE(schedule == before);
}

// The search alone decides a block's place, on any tile its 16-bit id can name: 65535, whose
// one-past does not fit the id's own type, and 8, past the schedule's own tiles.
TEST(E2ePatchEmbedding, AdjustmentPlacesABlockOnAnyTileId) {
  struct Case {
    std::uint16_t tile;
    std::vector<Allocation> allocations;
    std::uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {65535, {}, 0x88000},
           {8, {}, 0x88000},
           {65535, {home(3, 65535, 0x88000, 0x100)}, 0x88100},
       }) {
    // Tile 2 is occupied at the start of the window in every case, so the first block goes to
    // 0x88100 and shows that an unusual tile id beside it does not disturb the ordinary search.
    std::vector<Allocation> allocations = {home(1, 2, 0x88000, 0x100)};
    allocations.insert(allocations.end(), c.allocations.begin(), c.allocations.end());
    Schedule schedule = five_phases(allocations);
    const auto placements = append_adjustment_phase(
        schedule, std::vector{block(1, 2, 64, 0, 0), block(2, c.tile, 16, 64, 0)});
    ASSERT_TRUE(placements.has_value()) << c.tile << ": " << placements.error().message();
    ASSERT_EQ(placements->size(), 2u);
    EXPECT_EQ((*placements)[0].address, 0x88100u) << c.tile;
    EXPECT_EQ((*placements)[1].tile, c.tile);
    EXPECT_EQ((*placements)[1].address, c.expected) << c.tile;
    // 16 rows of 64 two-byte values are 2048 bytes, and the tensor lives from phase 0 to the new
    // phase 5.
    EXPECT_EQ(schedule.allocations.back(),
              home((*placements)[1].tensor, c.tile, c.expected, 16 * 64 * 2, 0, 5));
    const auto* phase = schedule.phases.back().as_compute();
    ASSERT_NE(phase, nullptr);
    ASSERT_EQ(phase->commands.size(), 2u);
    EXPECT_EQ(phase->commands[1].tile, c.tile);
  }
}

// A tensor id past the machine word or a block of more bytes than 32 bits count is no input a
// run can give: the run stops as on any broken invariant, not with a refusal of its own.
TEST(E2ePatchEmbedding, AdjustmentOverflowIsAnInternalFault) {
  struct Case {
    std::string name;
    nuv_compiler::TensorId largest;
    std::vector<BlockPlacement> output;
    std::string message;
  };
  BlockPlacement huge = block(1, 2, 64, 0, 0);
  // 65535 * 65535 is 4294836225 and still just fits 32 bits; the two bytes per element take it
  // over. The check therefore has to cover the full byte count and not the element count alone.
  huge.rows = 65535;
  huge.columns = 65535;
  for (const Case& c : std::vector<Case>{
           {"largest tensor id",
            SIZE_MAX,
            {block(1, 2, 64, 0, 0)},
            "invalid graph: tensor ID overflow"},
           {"second block's id",
            SIZE_MAX - 1,
            {block(1, 2, 64, 0, 0), block(2, 2, 64, 64, 0)},
            "adjustment tensor of output block 1 overflows \\(tensor id or size\\)"},
           {"block bytes", 41, {huge}, "adjustment tensor of output block 0 overflows"},
       }) {
    Schedule schedule = five_phases({home(c.largest, 0, 0x88000, 0x100)});
    EXPECT_EXIT((void)append_adjustment_phase(schedule, c.output), ::testing::ExitedWithCode(101),
                "nuv-siglip-patch-e2e: internal fault: " + c.message)
        << c.name;
  }
}

// The base is one address for all tiles, so the highest end on any tile decides it: 0x88040 in the
// second case, though tile 1 ends at 0x88020. Ends are rounded up, as 0x89014 to 0x89020 in the
// first. A home that lies below 0x88000 does not count, and without any other the base is 0x88000
// itself.
TEST(E2ePatchEmbedding, TransitionBaseClearsEveryHomeBlockAtOrAbove0x88000) {
  // Staging is not a home allocation, so it must not raise the base, even though it reaches up to
  // 0x91000.
  const auto staging = Allocation{.tensor = 9,
                                  .tile = 0,
                                  .address = 0x90000,
                                  .size = 0x1000,
                                  .kind = AllocationKind::exchange_staging(1)};
  struct Case {
    std::vector<Allocation> allocations;
    std::uint32_t expected;
  };
  for (const Case& c : std::vector<Case>{
           {{home(1, 0, 0x88000, 0x20), home(2, 7, 0x89000, 0x14, 0, 1)}, 0x89020},
           {{home(1, 0, 0x88000, 0x40), home(2, 1, 0x88000, 0x20)}, 0x88040},
           {{home(1, 0, 0x70000, 0x40), staging}, 0x88000},
           {{}, 0x88000},
       }) {
    Schedule schedule;
    schedule.allocations = c.allocations;
    EXPECT_EQ(transition_base(schedule), c.expected);
  }
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
