// Loading 1472 tile images onto the simulated card: images of 17 frames (the smallest the loader
// sends) and of 100 frames. For each: wall time and peak RSS of the whole load, and the host's
// own work on the transport buffer (zeroing what the last batch wrote, rebuilding, framing and
// copying the images, filling the execute sentinel) timed on its own, as a share of the load.
// The rest of a load is the card's: reading the batches and writing the tiles' SRAM.
//
//   bench_driver_load

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "card/applications.hpp"
#include "card/simulated_card.hpp"
#include "nuv_driver/buffers.hpp"
#include "nuv_driver/loader.hpp"
#include "platform/elf32_writer.hpp"
#include "platform/process_usage.hpp"
#include "support/measure.hpp"

namespace {

using nuv_bench::Clock;
using nuv_bench::seconds_since;

int fail(const std::string& text) {
  fmt::print(stderr, "bench_driver_load: {}\n", text);
  return 1;
}

// A 1024-byte bootloader at 0x4C000.
std::vector<std::uint8_t> bootloader_elf() {
  nuv_platform::Elf32ExecutableSpec spec{
      .machine = 0xF8, .entry = nuv_exchange::kBootloaderAddress, .segments = {}};
  spec.segments.push_back(
      {1, nuv_exchange::kBootloaderAddress, 5, 4, std::vector<std::uint8_t>(1024, 0x11), 1024});
  return nuv_platform::write_elf32_executable(spec).value();
}

int run(std::size_t frames) {
  constexpr std::size_t kTiles = 1472;
  auto start = Clock::now();
  nuv_package::Application app;
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    nuv_card::add_loadable_tile(app, (tile * 37 + 5) % kTiles,
                                frames * nuv_driver::kFramePayloadBytes);
  }
  fmt::print("{} frames: build application ({:.0f} MiB of images): {:.3f} s\n", frames,
             static_cast<double>(kTiles * frames * nuv_driver::kFramePayloadBytes) / (1 << 20),
             seconds_since(start));

  double load_seconds = 0;
  {
    nuv_card::SimulatedCard card;
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) return fail(device.error().message());
    auto loader = nuv_driver::Loader::create(*device, bootloader_elf());
    if (!loader) return fail(loader.error().message());
    start = Clock::now();
    if (auto loaded = loader->load(app, 0); !loaded) return fail(loaded.error().message());
    load_seconds = seconds_since(start);
    if (!card.violations().empty()) return fail(card.violations().front());
    fmt::print("  load onto the card: {:.3f} s wall, peak RSS {:.0f} MiB (card SRAM {} MiB)\n",
               load_seconds, nuv_platform::peak_resident_mib(), card.sram_chunks() * 4096 >> 20);
  }

  // The same transport work without the card.
  auto transport = nuv_driver::HostBuffer::create(nuv_driver::kTransportBytes);
  if (!transport) return fail(transport.error().message());
  double zeroing = 0, staging = 0, rebuilding = 0;
  std::size_t written = 0;
  for (std::size_t first = 0; first < kTiles; first += nuv_driver::kLoaderBatchTiles) {
    start = Clock::now();
    std::memset(transport->data(), 0, written);
    zeroing += seconds_since(start);
    start = Clock::now();
    const auto end = nuv_driver::stage_batch(app, first, transport->bytes_mut());
    if (!end) return fail(end.error().message());
    staging += seconds_since(start);
    written = *end;
  }
  start = Clock::now();
  std::memset(transport->data(), 0xFF, transport->size());
  const double sentinel = seconds_since(start);
  start = Clock::now();
  for (const auto& tile : app.tiles) {
    if (!app.tile_image(tile.physical_tile)) return fail("tile image");
  }
  rebuilding = seconds_since(start);
  const double copying = staging - rebuilding;
  fmt::print(
      "  transport: zeroing {:.3f} s, framing and copying {:.3f} s, sentinel {:.3f} s: {:.0f}% "
      "of the load; rebuilding images {:.3f} s ({:.0f}%)\n",
      zeroing, copying, sentinel, 100 * (zeroing + copying + sentinel) / load_seconds, rebuilding,
      100 * rebuilding / load_seconds);
  return 0;
}

}  // namespace

int main() {
  for (const std::size_t frames : {17, 100}) {
    if (const int status = run(frames); status != 0) return status;
  }
  fmt::print("peak RSS {:.0f} MiB\n", nuv_platform::peak_resident_mib());
  return 0;
}
