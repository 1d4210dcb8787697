/*
 * Follows an application from tile images to a loaded card: images are cut into frames, the
 * bootloader is taken from an ELF file and installed, and batches of 64 tiles are sent with a mark
 * handshake after each. The simulated card records register traffic, SRAM, marks and protocol
 * violations, and the tests check these as well as the returned outcome. Scripts set on the card
 * before a load make a chosen handshake stall. Other tests cover the limits on tile count, image
 * size and start address, and the order in which resources are released.
 */
#include "nuv_driver/loader.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "card/applications.hpp"
#include "card_fixture.hpp"
#include "platform/elf32_writer.hpp"
#include "platform/log.hpp"
#include "sdk/testing/bootloader.hpp"

// The suites carry the names of the driver's types, so they live outside its namespace.
namespace nuv_driver_loader_tests {
namespace {

using nuv_driver::Device;
using nuv_driver::kFrameBytes;
using nuv_driver::kFramePayloadBytes;
using nuv_driver::testing::outcome;
using nuv_package::Application;
using nuv_sdk::testing::sdk_bootloader;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using FrameTile = nuv_driver::testing::CardTest;

// An executable with the given load segments (address, file bytes, memory size).
std::vector<std::uint8_t> elf_with(
    const std::vector<std::tuple<std::uint32_t, std::size_t, std::uint32_t>>& segments) {
  // The file bytes are 0x5A, so they can be told from zero padding. The memory size is passed on
  // separately and may exceed the file bytes, which gives a segment with an uninitialized tail.
  nuv_platform::Elf32ExecutableSpec spec{.machine = 0xF8, .entry = 0x4C000, .segments = {}};
  for (const auto& [address, bytes, memory] : segments) {
    spec.segments.push_back(
        {PT_LOAD, address, PF_R | PF_X, 4, std::vector<std::uint8_t>(bytes, 0x5A), memory});
  }
  return nuv_platform::write_elf32_executable(spec).value();
}

std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return nuv_driver::read_u32(bytes, at).value();
}

// Physical ids out of order: a stride through the card's tiles.
std::vector<std::uint32_t> scattered_tiles(std::size_t count, std::uint32_t card_tiles = 1472) {
  // The stride 37 shares no factor with the card sizes used here (1472, 2048, 2112), so ids do not
  // repeat while count is at most card_tiles. With 1472 tiles the list starts 5, 42, 79, and index
  // 40 wraps to 13.
  std::vector<std::uint32_t> tiles(count);
  for (std::size_t i = 0; i < count; ++i)
    tiles[i] = static_cast<std::uint32_t>((i * 37 + 5) % card_tiles);
  return tiles;
}

TEST_F(FrameTile, CutsImagesInto992BytePayloadsEachEndingInTheTrailer) {
  const struct {
    std::size_t image;
    std::size_t frames;
  } cases[] = {{1, 1}, {992, 1}, {993, 2}, {992 * 17, 17}};
  // The cases sit on the edges of the payload size: 992 bytes fill one frame exactly, and 993 need
  // a second frame that carries one image byte and 991 zeros.
  for (const auto& c : cases) {
    const auto image = nuv_card::image_bytes(9, c.image);
    const auto frames = nuv_driver::frame_tile(0x1234, image);
    ASSERT_TRUE(frames) << frames.error().message();
    ASSERT_EQ(frames->size(), c.frames * kFrameBytes) << c.image;
    for (std::size_t i = 0; i < c.frames; ++i) {
      const std::span frame(frames->data() + i * kFrameBytes, kFrameBytes);
      // A frame is a 16-byte header, 992 payload bytes and a 16-byte trailer of 0xFF, 1024 in all.
      // The header words are the frame index, the tile id, a flag set in the last frame alone, and
      // zero.
      EXPECT_EQ(word_at(frame, 0), i);
      EXPECT_EQ(word_at(frame, 4), 0x1234u);
      EXPECT_EQ(word_at(frame, 8), i + 1 == c.frames ? 0x08000000u : 0u);
      EXPECT_EQ(word_at(frame, 12), 0u);
      const std::size_t from = i * kFramePayloadBytes;
      // Only the last frame can be partly filled: for 993 bytes, frame 1 starts at 992 and
      // min(992, 1) leaves one byte to compare.
      const std::size_t payload = std::min(kFramePayloadBytes, c.image - from);
      EXPECT_TRUE(std::equal(frame.begin() + 16, frame.begin() + 16 + payload,
                             image.begin() + static_cast<std::ptrdiff_t>(from)));
      EXPECT_TRUE(std::all_of(frame.begin() + 16 + payload, frame.begin() + 1008,
                              [](std::uint8_t b) { return b == 0; }));
      EXPECT_TRUE(
          std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
  }
  // An empty image is an error rather than zero frames, because no frame could then carry the
  // last-frame flag.
  EXPECT_EQ(outcome(nuv_driver::frame_tile(0, {})),
            "invalid device data: cannot frame empty tile image");
}

// The fixture has the same name as the driver's type, so the driver's Loader must be written with
// its namespace throughout these tests.
class Loader : public nuv_driver::testing::CardTest {
 protected:
  nuv_driver::Loader loader(Device& device) {
    auto made = nuv_driver::Loader::create(device, sdk_bootloader());
    // EXPECT is used because ASSERT macros return without a value and so cannot stand in a
    // function that returns a loader.
    EXPECT_TRUE(made) << made.error().message();
    return std::move(*made);
  }
};

TEST_F(Loader, TakesTheOneNonEmptySegmentAt0x4C000PaddedToWholeKiB) {
  Device device = open_device();
  const auto sdk = nuv_driver::Loader::create(device, sdk_bootloader());
  ASSERT_TRUE(sdk) << sdk.error().message();
  EXPECT_EQ(sdk->bootloader().size(), 1024u);

  // Lengths round up to 1024: 1500 file bytes give 2048. The memory size does not count, so 1024
  // file bytes with 2048 in memory stay 1024. A segment at 0x4C000 with neither file nor memory
  // bytes is passed over, which makes the bootloader missing rather than empty. 4096 bytes is the
  // largest length accepted.
  const struct {
    std::vector<std::tuple<std::uint32_t, std::size_t, std::uint32_t>> segments;
    std::string outcome;  // or the bootloader's length
  } cases[] = {
      {{{0x4C000, 4096, 4096}}, "4096"},
      {{{0x4C000, 1500, 1500}}, "2048"},
      {{{0x4D000, 64, 64}, {0x4C000, 1024, 2048}}, "1024"},
      {{{0x4C000, 64, 64}, {0x4C000, 64, 64}},
       "invalid device data: multiple bootloader load segments"},
      {{{0x4C000, 0, 0}, {0x4D000, 64, 64}}, "invalid device data: missing bootloader segment"},
      {{{0x4C000, 4097, 4097}}, "invalid device data: bootloader exceeds descriptor area"},
      // Memory without file bytes would leave the autoloader's load pointer undefined.
      {{{0x4C000, 0, 64}}, "invalid device data: empty bootloader segment"},
  };
  for (const auto& c : cases) {
    const auto made = nuv_driver::Loader::create(device, elf_with(c.segments));
    EXPECT_EQ(made ? std::to_string(made->bootloader().size()) : made.error().message(), c.outcome);
    if (made) {
      EXPECT_EQ(made->bootloader().front(), 0x5A);
      // Of the accepted cases, 1500 bytes is the one that needs padding, so there the last byte is
      // zero instead of 0x5A.
      EXPECT_EQ(made->bootloader().back(), c.outcome == "2048" ? 0 : 0x5A);
    }
  }
  const auto not_elf = nuv_driver::Loader::create(device, std::vector<std::uint8_t>(64, 7));
  ASSERT_FALSE(not_elf);
  EXPECT_EQ(not_elf.error().kind(), nuv_driver::DriverError::Kind::Elf);
  // Creating a loader, whether it succeeds or fails, must not reach the card at all.
  EXPECT_THAT(card.log_text(), IsEmpty());
}

TEST_F(Loader, InstallsTheBootloaderThroughTheAutoloader) {
  Device device = open_device();
  auto bootloader = loader(device);
  ASSERT_EQ(outcome(bootloader.install_bootloader(1472)), "ok");

  std::vector<std::string> expected = {"write 0x2068 0x0"};
  // The 1024-byte bootloader goes out as 256 words through one register, with a status read after
  // each 32 words, so 8 reads in all.
  for (std::size_t k = 0; k < 256; ++k) {
    expected.push_back(fmt::format("write 0x2070 0x{:x}", word_at(bootloader.bootloader(), 4 * k)));
    if (k % 32 == 31) expected.push_back("read 0x2068 0x0");
  }
  // Two autoloader runs follow, and each must finish before the next begins. The wait reads 0x2068
  // until bit 0x100 drops: 0x10013f becomes 0x10003f, then 0xb7f3f becomes 0xb7e3f.
  for (const char* step : {"write 0x206c 0x2000400", "write 0x2068 0x10013f",
                           "read 0x2068 0x10013f", "read 0x2068 0x10003f", "write 0x206c 0x209c001",
                           "write 0x2068 0xb7f3f", "read 0x2068 0xb7f3f", "read 0x2068 0xb7e3f"}) {
    expected.push_back(step);
  }
  EXPECT_EQ(card.register_log(), expected);
  EXPECT_EQ(card.installed_bootloader(), bootloader.bootloader());
  EXPECT_EQ(card.bootloader_tile_count(), 1472u);

  // Without a count of busy reads the autoloader stays busy, so the install has to end by its
  // timeout.
  card.script_autoloader(std::nullopt);
  EXPECT_EQ(outcome(bootloader.install_bootloader(64)), "device timeout: hardware autoloader");
}

TEST_F(Loader, RefusesAnApplicationBeforeTouchingTheCard) {
  Device device = open_device();
  auto bootloader = loader(device);
  // 100 tiles do not divide into batches of 64. 2112 is 33 whole batches and is refused all the
  // same with the same message; 2048 tiles, or 32 batches, do load in a later test.
  const struct {
    std::size_t tiles;
    std::string outcome;
  } cases[] = {
      {0, "package error: invalid package: application has no tiles"},
      {100, "invalid device data: tile count is not complete loader batches"},
      {2112, "invalid device data: tile count is not complete loader batches"},
  };
  // The card gets 2112 tiles so that the largest list holds valid ids and the tile count is the
  // reason for the refusal.
  card.set_tile_count(2112);
  for (const auto& c : cases) {
    const Application app = nuv_card::loadable_application(scattered_tiles(c.tiles, 2112), 64);
    EXPECT_EQ(outcome(bootloader.load(app, 0)), c.outcome);
  }
  // The checks come before the bootloader install, so a refused application leaves no log entry.
  EXPECT_THAT(card.log_text(), IsEmpty());
}

TEST_F(Loader, LoadsBatchesInListOrderAndEndsWithTheFinalMark) {
  // A final mark of 0 stands for the number of batches: 1472 tiles are 23 batches, so the card
  // ends with mark 23, the same as when 23 is asked for. The 2048-tile case reaches mark 32.
  const struct {
    std::size_t tiles;
    std::uint32_t final_mark;
    std::uint32_t card_tiles;
    std::uint32_t last_mark;
  } cases[] = {{64, 0, 1472, 1},
               {128, 0, 1472, 2},
               {1472, 0, 1472, 23},
               {1472, 23, 1472, 23},
               {2048, 0, 2048, 32}};
  for (const auto& c : cases) {
    // A new card for each case keeps SRAM, marks and loaded tiles of one load from satisfying the
    // checks of the next.
    nuv_card::SimulatedCard card;
    card.set_tile_count(c.card_tiles);
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    auto bootloader = nuv_driver::Loader::create(device, sdk_bootloader()).value();
    const auto tiles = scattered_tiles(c.tiles, c.card_tiles);
    // Every other batch is shorter than the one before, whose frames it must not leave behind;
    // images shorter than 17 frames are padded, and the padding must reach SRAM too.
    Application app;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      // 20000 bytes need 21 frames. 5000 bytes need 6 and are padded to 17.
      nuv_card::add_loadable_tile(app, tiles[i], i / 64 % 2 == 0 ? 20000 : 5000);
    }
    // SRAM is filled with 0xEE first, over the 21 frames of the longest image, so padding that was
    // never written would show up as 0xEE instead of zero.
    const std::vector<std::uint8_t> stale(21 * kFramePayloadBytes, 0xEE);
    for (const std::uint32_t tile : tiles) card.write_sram(tile, 0x4C010, stale);

    ASSERT_EQ(outcome(bootloader.load(app, c.final_mark)), "ok") << c.tiles;
    EXPECT_EQ(card.loaded_tiles(), tiles);
    EXPECT_EQ(card.final_mark(), c.last_mark);
    for (const std::uint32_t tile : tiles) {
      auto expected = app.tile_image(tile).value();
      // Whole frames land in SRAM, so the image is extended with zeros to 17 * 992 = 16864 or 21 *
      // 992 = 20832 bytes before comparing.
      expected.resize((expected.size() == 5000 ? 17 : 21) * kFramePayloadBytes, 0);
      ASSERT_EQ(card.read_sram(tile, 0x4C010, expected.size()), expected) << "tile " << tile;
      // The execute sentinel started every loaded supervisor.
      ASSERT_EQ(card.context_state(tile, 0), 1u);
    }
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

TEST_F(Loader, ReportsEachBatchAndTheLoad) {
  Device device = open_device();
  auto bootloader = loader(device);
  const Application app = nuv_card::loadable_application(scattered_tiles(128), 100);
  nuv_platform::log::CaptureSink sink("nuv_driver=debug");
  ASSERT_EQ(outcome(bootloader.load(app, 0)), "ok");
  std::vector<std::string> seen;
  for (const auto& event : sink.events()) {
    std::string text = event.message;
    for (const auto& [name, value] : event.fields) text += fmt::format(" {}={}", name, value);
    seen.push_back(text);
  }
  // first_tile is a position in the list, not a tile id: batch 1 starts at position 64, whose id
  // is 901. The transport size is a 4096-byte header plus 64 tiles of 17 frames of 1024 bytes,
  // 1118208 in all, although the images are far shorter than 17 frames.
  EXPECT_THAT(seen, ElementsAre("loading application tile_count=128 final_mark=0",
                                "installing secondary bootloader tile_count=128 "
                                "bootloader_bytes=1024",
                                "submitting application tile batch batch=0 first_tile=0 "
                                "transport_bytes=1118208",
                                "submitting application tile batch batch=1 first_tile=64 "
                                "transport_bytes=1118208",
                                "application loaded and initial synchronization completed "
                                "tile_count=128"));
}

TEST_F(Loader, FillsTheTransportToItsLastByte) {
  // 4 images of 645 frames and 60 of 644 take exactly the transport after its header.
  const std::vector<std::uint32_t> tiles = scattered_tiles(64);
  const auto with_long_images = [&](std::size_t count) {
    Application app;
    for (std::size_t i = 0; i < 64; ++i) {
      // 638848 is exactly 644 * 992, so the 112 extra bytes of a long image cost a whole
      // additional frame.
      nuv_card::add_loadable_tile(app, tiles[i], i < count ? 638'960 : 638'848);
    }
    return app;
  };
  // 41220 frames of 1024 bytes plus the header come to 42213376 bytes, which leaves no room. A
  // fifth long image adds one frame and must be refused.
  EXPECT_EQ(4096 + (4 * 645 + 60 * 644) * kFrameBytes, nuv_driver::kTransportBytes);
  Device device = open_device();
  auto bootloader = loader(device);
  const Application fits = with_long_images(4);
  ASSERT_EQ(outcome(bootloader.load(fits, 0)), "ok");
  // The first image ends at the tile window's end.
  EXPECT_EQ(card.read_sram(tiles[0], 0x4C010, 638'960), fits.tile_image(tiles[0]).value());
  EXPECT_EQ(outcome(bootloader.load(with_long_images(5), 0)),
            "invalid device data: tile batch exceeds transport");
}

TEST_F(Loader, NamesWhereATileBegins) {
  // An application tile has to begin at 0x4C010, just above the bootloader's own address 0x4C000.
  // The message gives the address found in decimal, 311296 for 0x4C000, and "none" for a tile
  // without segments.
  const struct {
    std::vector<nuv_package::Segment> segments;
    std::string outcome;
  } cases[] = {
      {{{0x4C000, 16, 0, 0, 16, 0}},
       "invalid device data: tile 7 begins at 311296, not secondary-loader address 0x4c010"},
      {{}, "invalid device data: tile 7 begins at none, not secondary-loader address 0x4c010"},
  };
  for (const auto& c : cases) {
    nuv_card::SimulatedCard card;
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    auto bootloader = nuv_driver::Loader::create(device, sdk_bootloader()).value();
    auto tiles = scattered_tiles(64);
    // Tile 7 is not among the 64 generated ids, so the replacement creates no duplicate, and an id
    // that differs from the position shows that the message names the tile and not its index.
    tiles[3] = 7;
    Application app = nuv_card::loadable_application(tiles, 64);
    app.tiles[3].segments = c.segments;
    EXPECT_EQ(outcome(bootloader.load(app, 0)), c.outcome);
  }
}

// The stalls of each handshake, with the card's answer that causes them.
TEST_F(Loader, PutsTheStepInFrontOfAStalledHandshake) {
  // The first three stalls share this ending, so the prefix alone tells which handshake was
  // waiting.
  const std::string stuck = "device timeout: HSP register 0x302c: expected 0, observed 1";
  // Batch 1 is the second of two. If its mark never clears, the batch itself times out; if the
  // mark comes up again after clearing, the check before the execute sentinel fails instead. The
  // last case observes 2 because the final mark defaults to the two batches of 128 tiles.
  const struct {
    std::function<void(nuv_card::SimulatedCard&)> script;
    std::string outcome;
  } cases[] = {
      {[](auto& card) { card.script_batch(1, nuv_card::MarkStep::never_clears()); },
       "device timeout: bootloader batch 1: " + stuck},
      {[](auto& card) { card.script_batch(1, nuv_card::MarkStep::raises(1)); },
       "device timeout: before execute sentinel: " + stuck},
      {[](auto& card) { card.script_sentinel(nuv_card::MarkStep::never_clears()); },
       "device timeout: execute sentinel: " + stuck},
      {[](auto& card) { card.script_final_mark(nuv_card::MarkStep::never_clears()); },
       "device timeout: application initial sync: device timeout: HSP register 0x302c: "
       "expected 0, observed 2"},
  };
  const Application app = nuv_card::loadable_application(scattered_tiles(128), 64);
  for (const auto& c : cases) {
    nuv_card::SimulatedCard card;
    // The script has to be in place before the load starts, since the load runs through its
    // handshakes in one call.
    c.script(card);
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    auto bootloader = nuv_driver::Loader::create(device, sdk_bootloader()).value();
    const auto loaded = bootloader.load(app, 0);
    EXPECT_EQ(outcome(loaded), c.outcome);
    // The wait's own error stays the cause, whole: its text is the end of the step's.
    ASSERT_FALSE(loaded.has_value());
    const auto cause = loaded.error().cause();
    ASSERT_TRUE(cause.has_value());
    EXPECT_THAT(c.outcome, EndsWith(": " + cause->message()));
    EXPECT_THAT(cause->message(), StartsWith("device timeout: HSP register"));
    EXPECT_THAT(card.violations(), IsEmpty());
  }
  // Marks are 16 bits wide, so 0x10000 is the first value refused.
  Device device = open_device();
  EXPECT_EQ(outcome(loader(device).load(app, 0x10000)),
            "invalid device data: HSP mark out of range");
}

TEST_F(Loader, ReleasesGuardAttachmentAndTransportInThatOrder) {
  const Application app = nuv_card::loadable_application(scattered_tiles(128), 64);
  Application misplaced = app;
  // Position 70 lies in the second batch (70 / 64 = 1). Its id is (70 * 37 + 5) % 1472 = 1123, and
  // 0x4C020 is 311328, as the expected message shows.
  misplaced.tiles[70].segments[0].address = 0x4C020;
  // These are the last six log entries of each load here, whether it succeeds or fails: the guard
  // restores its registers, then the ioctl ends the attachment, then the memory is unmapped.
  // Unmapping earlier would take the memory away while the card is still attached to it. 0x2842000
  // is the full transport size, 42213376 bytes.
  const std::vector<std::string> release = {"write 0x1d004 0x20820a", "write 0x1d404 0x20820a",
                                            "write 0x2000 0x403",     "read 0x2000 0x403",
                                            "ioctl 0xc008ed0c 0",     "unmap 0x2842000"};
  const auto count = [](const std::vector<std::string>& log, const std::string& entry) {
    return std::count(log.begin(), log.end(), entry);
  };
  {
    card.script_batch(0, nuv_card::MarkStep::never_clears());
    // The register starts at a recognizable value, so the write of 0x403 at the end can be seen to
    // restore what was there before the load.
    card.set_register(0x2000, 0x403);
    Device device = open_device();
    EXPECT_THAT(outcome(loader(device).load(app, 0)), ::testing::StartsWith("device timeout"));
    const auto log = card.log_text();
    EXPECT_THAT(std::vector(log.end() - 6, log.end()), ElementsAreArray(release));
    EXPECT_EQ(count(log, "write 0x2000 0x403"), 1);
  }
  // The failing load stops on a data error rather than a timeout, so both kinds of early return
  // are held to the same release order as success.
  for (const bool fails : {true, false}) {
    nuv_card::SimulatedCard card;
    card.set_register(0x2000, 0x403);
    Device device = Device::open("/dev/nuv0", card.system_calls()).value();
    auto bootloader = nuv_driver::Loader::create(device, sdk_bootloader()).value();
    // Clearing the log after the loader is made leaves just the entries of the load to be counted.
    card.clear_log();
    EXPECT_EQ(outcome(bootloader.load(fails ? misplaced : app, 0)),
              fails ? "invalid device data: tile 1123 begins at 311328, not secondary-loader "
                      "address 0x4c010"
                    : "ok");
    const auto log = card.log_text();
    EXPECT_THAT(std::vector(log.end() - 6, log.end()), ElementsAreArray(release));
    // A load that got through restores once itself and once more at the guard's end.
    EXPECT_EQ(count(log, "write 0x2000 0x403"), fails ? 1 : 2);
    EXPECT_EQ(card.live_mappings(), 1u);  // the window
    EXPECT_THAT(card.attachments(), IsEmpty());
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

}  // namespace
}  // namespace nuv_driver_loader_tests
