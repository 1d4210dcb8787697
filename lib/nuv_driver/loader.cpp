/*
 * Turns a bootloader ELF file and an application's tile images into register writes and
 * pinned-memory batches that bring the tiles up. Loader::create extracts and pads the bootloader,
 * and load then runs the whole sequence: install_bootloader pushes it through the autoloader
 * registers, stage_batch fills the shared transport with framed images, and GS1 marks hand each
 * batch over. The host sets the mark and waits until it reads 0 before it touches the transport
 * again. The order is fixed: bootloader, batches, sentinel, final mark. The first failure ends the
 * load and is returned.
 */
#include "nuv_driver/loader.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "nuv_driver/buffers.hpp"
#include "platform/elf32.hpp"
#include "platform/log.hpp"

namespace nuv_driver {
namespace {

using namespace std::chrono_literals;
using nuv_platform::log::field;

constexpr std::string_view kTarget = "nuv_driver";

// The bootloader's load segment and the autoloader's descriptor area it must fit.
constexpr std::uint32_t kBootloaderAddress = nuv_exchange::kBootloaderAddress;
constexpr std::size_t kDescriptorAreaBytes = 4096;
constexpr std::size_t kBootloaderGranule = 1024;
// The host reads the autoloader's control register after every 32 data words.
constexpr std::size_t kAutoloaderWordsPerRead = 32;
// Autoloader descriptor and start words; the tile count minus one goes in bits 9 and up.
constexpr std::uint32_t kCopyDescriptor = 0x2000000;
constexpr std::uint32_t kCopyStart = 0x100100;
constexpr std::uint32_t kBroadcastDescriptor = 0x209C000;
constexpr std::uint32_t kBroadcastStart = 0x100;
constexpr std::uint32_t kLoadPointerMask = 0x3F;
constexpr unsigned kTileCountShift = 9;
// The tile count minus one has the 23 bits from 9 to 31, so 2^23 tiles is the most that fits:
// 8388607 shifted by 9 still stays within 32 bits.
constexpr std::size_t kMaxAutoloaderTiles = std::size_t{1} << (32 - kTileCountShift);

constexpr auto kAutoloaderTimeout = 2s;
constexpr auto kMarkTimeout = 10s;
constexpr std::uint8_t kSentinelByte = 0xFF;
constexpr std::size_t kTrailerBytes = 16;
constexpr std::size_t kSlotBytes = 8;

// Stores the value lowest byte first whatever the host's byte order, so 0x08000000 becomes 00 00
// 00 08. Nothing is bounds-checked: the caller must leave four bytes from `at`.
void put_u32(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

// Rounds up by testing the remainder instead of adding 991 first, which could wrap for a huge
// size. The shortest image, 0x4134 = 16692 bytes, fills 16 frames and puts 820 bytes in another:
// 17 frames, 17408 bytes. Zero bytes give zero frames.
std::size_t framed_size(std::size_t image_bytes) {
  const std::size_t frames =
      image_bytes / kFramePayloadBytes + (image_bytes % kFramePayloadBytes != 0 ? 1 : 0);
  return frames * kFrameBytes;
}

// The frame count comes from `out`, not from the image, so `out` must have exactly the framed
// size. With a whole frame too many, `from` could pass the image's end and the subtraction below
// would wrap.
void frame_tile_into(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                     std::span<std::uint8_t> out) {
  const std::size_t frames = out.size() / kFrameBytes;
  for (std::size_t index = 0; index < frames; ++index) {
    const auto frame = out.subspan(index * kFrameBytes, kFrameBytes);
    // Only the final frame carries the flag; a one-frame image has it on frame 0.
    const bool last = index + 1 == frames;
    put_u32(frame, 0, static_cast<std::uint32_t>(index));
    put_u32(frame, 4, physical_tile);
    put_u32(frame, 8, last ? kLastFrameFlag : 0);
    put_u32(frame, 12, 0);
    const std::size_t from = index * kFramePayloadBytes;
    const std::size_t payload = std::min(kFramePayloadBytes, image.size() - from);
    std::memcpy(frame.data() + 16, image.data() + from, payload);
    // Clears what the payload leaves free, so a reused transport cannot leak bytes of an earlier
    // batch into a short last frame. For a 16692-byte image that is 992 - 820 = 172 bytes.
    std::memset(frame.data() + 16 + payload, 0, kFramePayloadBytes - payload);
    std::memset(frame.data() + kFrameBytes - kTrailerBytes, 0xFF, kTrailerBytes);
  }
}

DriverResult<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                   std::span<const std::uint8_t> image) {
  if (image.empty()) return std::unexpected(DriverError::invalid("cannot frame empty tile image"));
  std::vector<std::uint8_t> frames(framed_size(image.size()));
  frame_tile_into(physical_tile, image, frames);
  return frames;
}

DriverResult<std::size_t> stage_batch(const nuv_package::Application& app, std::size_t first,
                                      std::span<std::uint8_t> transport) {
  // The first test keeps the subtraction from wrapping. With 128 tiles, `first` may be at most 64;
  // 65 leaves 63 tiles and is refused.
  if (first > app.tiles.size() || app.tiles.size() - first < kLoaderBatchTiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (transport.size() < kBatchHeaderBytes) {
    return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
  }
  // Slots hold 32-bit offsets, so a transport beyond 4 GiB is used only up to there.
  const std::size_t usable =
      std::min<std::size_t>(transport.size(), std::numeric_limits<std::uint32_t>::max());
  // Frames start after the full 4096-byte header, although the 64 slots take up only its first 512
  // bytes. From here on `position` never exceeds `usable`, which keeps the remaining-space
  // subtraction below from wrapping.
  std::size_t position = kBatchHeaderBytes;
  for (std::size_t slot = 0; slot < kLoaderBatchTiles; ++slot) {
    const nuv_package::TileImage& tile = app.tiles[first + slot];
    // Segments may come in any order, so the lowest address is searched for. A tile without
    // segments leaves this empty, which also compares unequal to the required address and is
    // reported as "none".
    std::optional<std::uint32_t> lowest;
    for (const nuv_package::Segment& segment : tile.segments) {
      lowest = std::min(lowest.value_or(segment.address), segment.address);
    }
    if (lowest != kSecondaryLoaderAddress) {
      return std::unexpected(DriverError::invalid(fmt::format(
          "tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
          lowest ? std::to_string(*lowest) : "none", kSecondaryLoaderAddress)));
    }
    auto image = app.tile_image(tile.physical_tile);
    if (!image) return std::unexpected(DriverError::package(std::move(image.error())));
    // Padding comes before framing, so the frame count in the slot covers the zeros too.
    if (image->size() < kMinimumImageBytes) image->resize(kMinimumImageBytes, 0);
    const std::size_t bytes = framed_size(image->size());
    if (bytes > usable - position) {
      return std::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    // With minimum-size images slot 0 holds offset 4096 and 17 frames, and slot 1 starts at 4096 +
    // 17408 = 21504.
    put_u32(transport, kSlotBytes * slot, static_cast<std::uint32_t>(position));
    put_u32(transport, kSlotBytes * slot + 4, static_cast<std::uint32_t>(bytes / kFrameBytes));
    frame_tile_into(tile.physical_tile, *image, transport.subspan(position, bytes));
    position += bytes;
  }
  return position;
}

DriverResult<Loader> Loader::create(Device& device, std::span<const std::uint8_t> bootloader_elf) {
  auto elf = nuv_platform::Elf32File::parse(bootloader_elf);
  if (!elf) return std::unexpected(DriverError::elf(std::move(elf.error())));
  std::optional<std::vector<std::uint8_t>> taken;
  for (const nuv_platform::Elf32Segment& segment : elf->segments()) {
    if (segment.type != PT_LOAD || segment.virtual_address != kBootloaderAddress ||
        segment.memory_size == 0) {
      continue;
    }
    // A second match is an error rather than a silent choice between two bootloaders; segments of
    // another type or address, or with no memory size, were skipped above.
    if (taken) return std::unexpected(DriverError::invalid("multiple bootloader load segments"));
    const auto data = elf->segment_data(segment);
    taken.emplace(data.begin(), data.end());
  }
  if (!taken) return std::unexpected(DriverError::invalid("missing bootloader segment"));
  // Without a word there is no load pointer to give the autoloader.
  if (taken->empty()) return std::unexpected(DriverError::invalid("empty bootloader segment"));
  // Checked before padding, which is enough: the limit is itself a multiple of 1024, so rounding
  // up cannot cross it.
  if (taken->size() > kDescriptorAreaBytes) {
    return std::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // Rounds up to whole KiB: 1500 bytes become 2048. install_bootloader depends on this, since it
  // sends whole words and gives the autoloader a size in KiB.
  taken->resize((taken->size() + kBootloaderGranule - 1) / kBootloaderGranule * kBootloaderGranule,
                0);
  return Loader(device, std::move(*taken));
}

// Sends the bootloader word by word, then runs two autoloader steps: a copy, then a broadcast that
// carries the tile count. The range check keeps `tile_count - 1` from wrapping at zero and from
// overflowing its field.
DriverResult<void> Loader::install_bootloader(std::size_t tile_count) {
  if (tile_count == 0 || tile_count > kMaxAutoloaderTiles) {
    return std::unexpected(
        DriverError::invalid(fmt::format("cannot install the bootloader on {} tiles", tile_count)));
  }
  const auto length = static_cast<std::uint32_t>(bootloader_.size());
  NUV_DEBUG(kTarget, "installing secondary bootloader", field("tile_count", tile_count),
            field("bootloader_bytes", length));
  Device& device = *device_;
  if (auto written = device.write_config(reg::kAutoloaderControl, 0); !written) return written;
  const std::size_t words = bootloader_.size() / 4;
  for (std::size_t k = 0; k < words; ++k) {
    const auto word = read_u32(bootloader_, 4 * k);
    if (!word) return std::unexpected(word.error());
    if (auto written = device.write_config(reg::kAutoloaderData, *word); !written) return written;
    // True for k = 31, 63 and so on, so a 2048-byte bootloader of 512 words gets 16 reads. The
    // value is dropped; only a failed read matters.
    if (k % kAutoloaderWordsPerRead == kAutoloaderWordsPerRead - 1) {
      if (auto read = device.read_config(reg::kAutoloaderControl); !read) {
        return std::unexpected(read.error());
      }
    }
  }
  const std::uint32_t kib = length / kBootloaderGranule;
  // The index of the last word, cut to six bits. As the length is a multiple of 256 words, this
  // comes to 63 for every padded bootloader.
  const std::uint32_t load_pointer = (length / 4 - 1) & kLoadPointerMask;
  const std::uint32_t tiles_field = static_cast<std::uint32_t>(tile_count - 1) << kTileCountShift;
  // The copy descriptor takes the length in bytes, the broadcast one in KiB. For 2048 bytes and 64
  // tiles the pairs are 0x2000800 with 0x10013F, then 0x209C002 with 0x7F3F, where 63 << 9 =
  // 0x7E00 is the tile field.
  const std::pair<std::uint32_t, std::uint32_t> steps[] = {
      {kib * static_cast<std::uint32_t>(kBootloaderGranule) | kCopyDescriptor,
       load_pointer | kCopyStart},
      {kib | kBroadcastDescriptor, load_pointer | tiles_field | kBroadcastStart},
  };
  // The descriptor must be in place before the start word is written, and the wait keeps the
  // broadcast from starting while the copy is still busy.
  for (const auto& [descriptor, start] : steps) {
    if (auto written = device.write_config(reg::kAutoloaderDescriptor, descriptor); !written) {
      return written;
    }
    if (auto written = device.write_config(reg::kAutoloaderControl, start); !written) {
      return written;
    }
    if (auto idle = device.wait_autoloader(kAutoloaderTimeout); !idle) return idle;
  }
  return {};
}

// Everything that can be checked on the application as a whole is checked before the card is
// touched. The tile count must be 64 to 2048 in steps of 64, which gives 1 to 32 batches.
DriverResult<void> Loader::load(const nuv_package::Application& app, std::uint32_t final_mark) {
  if (auto valid = app.validate(); !valid) {
    return std::unexpected(DriverError::package(std::move(valid.error())));
  }
  const std::size_t tile_count = app.tiles.size();
  NUV_INFO(kTarget, "loading application", field("tile_count", tile_count),
           field("final_mark", final_mark));
  if (tile_count == 0 || tile_count % kLoaderBatchTiles != 0 || tile_count > kMaxLoaderTiles) {
    return std::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto installed = install_bootloader(tile_count); !installed) return installed;
  Device& device = *device_;
  if (auto written = device.write_config(reg::kHostAccess, reg::kHostAccessReady); !written) {
    return written;
  }

  // Ended in reverse: the guard restores the exchange blocks, then index 0 is detached, then the
  // transport is unmapped, on every way out.
  auto transport = HostBuffer::create(kTransportBytes, device.system());
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto attachment = BufferAttachment::create(device, 0, transport->data(), transport->size());
  if (!attachment) return std::unexpected(std::move(attachment.error()));
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto restored = guard->restore_primary(); !restored) return restored;

  // Each batch overwrites the header and frames of the one before; only what that one wrote
  // needs zeroing.
  std::size_t written = 0;
  // On the first pass `written` is 0, so nothing is cleared and the new buffer must already be
  // zero. Clearing is allowed on later passes because the mark has returned to 0 by then.
  for (std::size_t first = 0, batch = 0; first < tile_count; first += kLoaderBatchTiles, ++batch) {
    std::memset(transport->data(), 0, written);
    const auto end = stage_batch(app, first, transport->bytes_mut());
    if (!end) return std::unexpected(end.error());
    written = *end;
    // The batch must be in memory before the mark announces it, so the fence stays between staging
    // and set_mark.
    device.fence();
    NUV_DEBUG(kTarget, "submitting application tile batch", field("batch", batch),
              field("first_tile", first), field("transport_bytes", written));
    if (auto marked = device.set_mark(1); !marked) return marked;
    if (auto taken = device.wait_mark(reg::kGs1, 0, kMarkTimeout); !taken) {
      return std::unexpected(
          DriverError::timeout_in_step(fmt::format("bootloader batch {}", batch), taken.error()));
    }
  }

  // The whole buffer, header included, becomes 0xFF, so no slot of the last batch survives. Its
  // wait for mark 0 has already ended, so those frames are no longer needed.
  std::memset(transport->data(), kSentinelByte, transport->size());
  device.fence();
  if (auto ready = device.wait_mark(reg::kGs1, 0, kMarkTimeout); !ready) {
    return std::unexpected(DriverError::timeout_in_step("before execute sentinel", ready.error()));
  }
  if (auto marked = device.set_mark(1); !marked) return marked;
  if (auto taken = device.wait_mark(reg::kGs1, 0, kMarkTimeout); !taken) {
    return std::unexpected(DriverError::timeout_in_step("execute sentinel", taken.error()));
  }
  // With `final_mark` 0 and 1472 tiles this is 23, the number of batches sent. set_mark refuses a
  // value above reg::kMarkMask.
  const std::uint32_t mark =
      final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kLoaderBatchTiles);
  if (auto marked = device.set_mark(mark); !marked) return marked;
  if (auto taken = device.wait_mark(reg::kGs1, 0, kMarkTimeout); !taken) {
    return std::unexpected(DriverError::timeout_in_step("application initial sync", taken.error()));
  }
  // Done explicitly so that a failed restore reaches the caller as an error.
  if (auto restored = guard->restore_all(); !restored) return restored;
  NUV_INFO(kTarget, "application loaded and initial synchronization completed",
           field("tile_count", tile_count));
  return {};
}

}  // namespace nuv_driver
