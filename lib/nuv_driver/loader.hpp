#pragma once
// The tile loader: installs the secondary bootloader on every tile through the card's hardware
// autoloader, then streams the application's tile images to the tiles in batches of 64 through
// one pinned transport buffer, each image cut into 1024-byte frames, and finally starts the
// tiles with the execute sentinel and the final mark.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nuv_driver/device.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_package/application.hpp"

namespace nuv_driver {

// A frame: a 16-byte header (frame index, physical tile, flags, reserved), 992 payload bytes
// and a trailer of sixteen 0xFF bytes.
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
// Tiles per batch, and the most tiles one load takes.
inline constexpr std::size_t kLoaderBatchTiles = 64;
inline constexpr std::size_t kMaxLoaderTiles = 2048;
// The transport buffer: a 4096-byte batch header (one 8-byte slot per tile: first frame's byte
// offset, frame count), then the batch's frames.
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kBatchHeaderBytes = 4096;
// Where the bootloader puts the first payload byte, and the shortest image it takes.
inline constexpr std::uint32_t kSecondaryLoaderAddress = nuv_exchange::kTileImageBase;
inline constexpr std::size_t kMinimumImageBytes = 0x4134;

// Bytes of the frames of an image of `image_bytes` bytes.
std::size_t framed_size(std::size_t image_bytes);
// Frames `image` for `physical_tile` into `out`, which holds exactly `framed_size` bytes.
void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                     std::span<std::uint8_t> out);
// The frames of one tile image; "cannot frame empty tile image" for an empty one.
DriverResult<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                   std::span<const std::uint8_t> image);

// Writes the batch of the 64 tile images from list entry `first` into `transport`: the slots,
// then each tile's frames from byte 4096 on, tile after tile. `transport` must be zero where
// this writes nothing. Returns the end of the last frame. Fails for a tile that does not begin
// at the secondary loader's address, an image that cannot be rebuilt or framed, or a batch
// that does not fit.
DriverResult<std::size_t> stage_batch(const nuv_package::Application& app, std::size_t first,
                                      std::span<std::uint8_t> transport);

// Holds the bootloader and borrows the device, which must outlive it.
class Loader {
 public:
  // The one non-empty load segment at 0x4C000 of the ELF file, zero-padded to whole KiB.
  static DriverResult<Loader> create(Device& device, std::span<const std::uint8_t> bootloader_elf);

  // 1024 to 4096 bytes.
  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

  // Installs the bootloader on `tile_count` tiles through the hardware autoloader.
  DriverResult<void> install_bootloader(std::size_t tile_count);

  // Loads every tile image of a valid application, in list order, and completes the tiles'
  // initial synchronisation with `final_mark` (0: the tile count over 64).
  DriverResult<void> load(const nuv_package::Application& app, std::uint32_t final_mark);

 private:
  Loader(Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace nuv_driver
