/*
 * Checks how a tile's memory image is rebuilt from its segments and the blobs they draw on. The
 * tests build a two-tile application through one helper, call tile_image with a physical tile
 * number, and compare the result with the blobs by offset from the lowest segment address.
 * Captured trace events show what a success logs and that a refusal logs nothing. Nothing is
 * validated beforehand, so tile_image's own checks are at work.
 */
#include <gtest/gtest.h>

#include "nuv_package/application.hpp"
#include "platform/log.hpp"
#include "support.hpp"

namespace nuv_package {
namespace {

using testing::counting_bytes;

// The blobs hold 1..0x40 and 0x81..0xC0, so an image byte shows which blob it came from and cannot
// pass for zero fill. The segments go to tile 9, second in the list, so finding it depends on the
// physical number.
Application one_tile(std::vector<Segment> segments) {
  Application app;
  app.add_blob(counting_bytes(0x40, 1));
  app.add_blob(counting_bytes(0x40, 0x81));
  app.tiles.push_back(TileImage{.physical_tile = 4, .segments = {}});
  app.tiles.push_back(TileImage{.physical_tile = 9, .segments = std::move(segments)});
  return app;
}

// Checks no bounds: from + count must not exceed the size, so the tests assert an image's size
// before slicing it.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t from,
                                std::size_t count) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from),
          bytes.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

TEST(ApplicationTileImage, CopiesInitialBytesAndZeroFillsTheRest) {
  nuv_platform::log::CaptureSink capture("nuv_package=trace");
  const Application app =
      one_tile({Segment{0x4C010, 0x20, 0, 0x08, 0x10, 0}, Segment{0x4C100, 0x10, 1, 0, 0x10, 0}});
  const auto image = app.tile_image(9);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  ASSERT_EQ(image->size(), 0x100u);
  EXPECT_EQ(slice(*image, 0, 0x10), slice(app.blobs[0].bytes, 0x08, 0x10));
  // Two regions in one check: 0x10 bytes of the first segment's memory beyond its file bytes, then
  // the 0xD0-byte gap before the second segment.
  EXPECT_EQ(slice(*image, 0x10, 0xE0), std::vector<std::uint8_t>(0xE0, 0));
  EXPECT_EQ(slice(*image, 0xF0, 0x10), slice(app.blobs[1].bytes, 0, 0x10));

  const auto events = capture.with_message("reconstructing tile image");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, nuv_platform::log::Level::Trace);
  EXPECT_EQ(events[0].field("physical_tile"), "9");
  EXPECT_EQ(events[0].field("load_base"), "0x4c010");
  EXPECT_EQ(events[0].field("image_bytes"), "256");
}

TEST(ApplicationTileImage, EmptySegmentsSetTheBaseAndLength) {
  nuv_platform::log::CaptureSink capture("nuv_package=trace");
  // A lone empty segment gives length 0, a successful empty image, whereas a tile with no segments
  // is an error.
  const auto only_empty = one_tile({Segment{0x4C800, 0, 0, 0, 0, 0}}).tile_image(9);
  ASSERT_TRUE(only_empty.has_value());
  EXPECT_TRUE(only_empty->empty());
  ASSERT_EQ(capture.with_message("reconstructing tile image").size(), 1u);
  EXPECT_EQ(capture.with_message("reconstructing tile image")[0].field("image_bytes"), "0");

  // An empty segment below the others lowers the base: the image starts with zeros.
  const Application app =
      one_tile({Segment{0x4C020, 0x08, 0, 0, 0x08, 0}, Segment{0x4C000, 0, 1, 0, 0, 0}});
  const auto image = app.tile_image(9);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), 0x28u);
  EXPECT_EQ(slice(*image, 0, 0x20), std::vector<std::uint8_t>(0x20, 0));
  EXPECT_EQ(slice(*image, 0x20, 0x08), slice(app.blobs[0].bytes, 0, 0x08));
  // An empty segment beyond the others extends the image to its address.
  const auto extended =
      one_tile({Segment{0x4C000, 0x08, 0, 0, 0x08, 0}, Segment{0x4C040, 0, 1, 0, 0, 0}})
          .tile_image(9);
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(extended->size(), 0x40u);
}

TEST(ApplicationTileImage, LaterSegmentWinsWhereSegmentsOverlap) {
  // Copies run in list order and overlaps are not refused here. The second segment starts at
  // offset 8 and copies 4 bytes, so it replaces offsets 8 to 11.
  const Application app =
      one_tile({Segment{0x4C000, 0x10, 0, 0, 0x10, 0}, Segment{0x4C008, 0x10, 1, 0, 0x04, 0}});
  const auto image = app.tile_image(9);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->size(), 0x18u);
  EXPECT_EQ(slice(*image, 0, 8), slice(app.blobs[0].bytes, 0, 8));
  EXPECT_EQ(slice(*image, 8, 4), slice(app.blobs[1].bytes, 0, 4));
  // The later segment's own zero fill is not a copy: the first segment's bytes stay.
  EXPECT_EQ(slice(*image, 12, 4), slice(app.blobs[0].bytes, 12, 4));
}

TEST(ApplicationTileImage, RefusesUnknownTilesAndTilesWithoutSegments) {
  nuv_platform::log::CaptureSink capture("nuv_package=trace");
  const Application app = one_tile({Segment{0x4C000, 0x10, 0, 0, 0x10, 0}});
  const auto unknown = app.tile_image(5);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid package: unknown tile 5");
  const auto bare = app.tile_image(4);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message(), "invalid package: tile has no loadable segments");
  EXPECT_TRUE(capture.events().empty());
}

// Only an application that failed validation gets here; it must not read or write out of bounds.
TEST(ApplicationTileImage, MalformedSegmentsAreRefusedNotFollowed) {
  // In order: blob 2 is one past the last; 0x38 + 0x10 = 0x48 passes the 0x40-byte blob; 0x11 file
  // bytes exceed 0x10 of memory, though the blob has them; the last is one byte longer than the
  // window.
  const std::vector<std::pair<Segment, std::string>> cases = {
      {Segment{0x4C000, 0x10, 2, 0, 0x10, 0}, "segment lies outside its blob"},
      {Segment{0x4C000, 0x10, 0, 0x38, 0x10, 0}, "segment lies outside its blob"},
      {Segment{0x4C000, 0x10, 0, 0, 0x11, 0}, "segment lies outside its blob"},
      {Segment{0x4C000, 0x9C001, 0, 0, 0, 0}, "image exceeds the tile memory window"},
  };
  for (const auto& [segment, text] : cases) {
    const auto image = one_tile({segment}).tile_image(9);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message(), "invalid package: tile 9 cannot be rebuilt: " + text);
  }
  // The segment at 0 is needed because ends are relative to the lowest address: alone, the second
  // would end at 0 + 0x20 without overflow.
  const auto wrapped =
      one_tile({Segment{0, 0x10, 0, 0, 0, 0}, Segment{0xFFFFFFF0, 0x20, 0, 0, 0, 0}}).tile_image(9);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(),
            "invalid package: tile 9 cannot be rebuilt: segment address overflow");
}

}  // namespace
}  // namespace nuv_package
