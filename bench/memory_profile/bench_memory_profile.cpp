// The streamed memory profile written into a regular file, at full size: 1472 tiles of regions
// whose words add up to `gigabytes`, once with every tile alike and once with the first 30 tiles
// `heavier` times the others. Where the file's front is told wrongly from the first tiles, the
// words written already are read back and written again: the bytes read during the write show
// it. Per profile: wall and CPU time, peak resident memory, bytes read and written.
//
//   bench_memory_profile [gigabytes] [heavier] [directory]    (default 2.08, 4, a folder in the
//   build tree; the files are kept there for comparison)

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nuv_package/memory_profile.hpp"
#if __has_include("nuv_package/memory_profile_internal.hpp")
#include "nuv_package/memory_profile_internal.hpp"
#define NUV_BENCH_TAIL_STATS 1
#endif
#include "platform/process_usage.hpp"
#include "support/measure.hpp"

namespace {

using namespace nuv_package::memory_profile;
using nuv_bench::Clock;

constexpr std::size_t kTiles = 1472;
constexpr std::size_t kHeavyTiles = 30;
// A region's words: seven of its own, one for "home" and eight for a 60-byte name.
constexpr std::size_t kNameBytes = 60;
constexpr std::size_t kRegionWords = 7 + 1 + (kNameBytes + 1 + 7) / 8;

// The bytes read and written by the process so far, from procfs.
struct Io {
  unsigned long long read = 0;
  unsigned long long written = 0;
};
Io io_now() {
  std::ifstream in("/proc/self/io");
  Io io;
  std::string key;
  unsigned long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
  }
  return io;
}

TileMemory tile_of(std::size_t regions) {
  TileMemory tile{};
  for (std::size_t r = 0; r < regions; ++r) {
    std::string name = "tensor " + std::to_string(r) + " ";
    name.resize(kNameBytes, 'x');
    tile.regions.push_back(MemoryRegion{.address = static_cast<std::uint32_t>(0x4C000 + 64 * r),
                                        .size = 64,
                                        .category = "home",
                                        .name = std::move(name),
                                        .tensor = r,
                                        .live_from = r % 100,
                                        .live_until = r % 100 + 7});
  }
  return tile;
}

void bench_profile(const char* label, double gigabytes, double heavier,
                   const std::filesystem::path& file) {
  // The light tiles' regions, so that 30 tiles of `heavier` times as many and the rest give
  // the bytes asked for.
  const double words = gigabytes * 1e9 / 8;
  const double light =
      words /
      (static_cast<double>(kTiles - kHeavyTiles) + heavier * static_cast<double>(kHeavyTiles)) /
      static_cast<double>(kRegionWords);
  TileMemory light_tile = tile_of(static_cast<std::size_t>(light));
  TileMemory heavy_tile = tile_of(static_cast<std::size_t>(light * heavier));
  const TileStream stream{.memory_base = 0x4C000,
                          .memory_size = 0x9C000,
                          .tile_count = kTiles,
                          .tile = [&](std::size_t i) -> const TileMemory& {
                            TileMemory& tile = i < kHeavyTiles ? heavy_tile : light_tile;
                            tile.logical_tile = static_cast<std::uint16_t>(i);
                            tile.physical_tile = static_cast<std::uint16_t>(kTiles - 1 - i);
                            return tile;
                          }};

  nuv_platform::reset_peak_resident();
  const Io before = io_now();
  const auto start = Clock::now();
  const double cpu = nuv_platform::process_cpu_seconds();
#ifdef NUV_BENCH_TAIL_STATS
  internal::TailStats stats;
  nuv_bench::value_or_exit(internal::write(stream, file, {}, stats), "writing the memory profile");
#else
  nuv_bench::value_or_exit(write(stream, file), "writing the memory profile");
#endif
  const double wall = nuv_bench::seconds_since(start);
  const double cpu_used = nuv_bench::cpu_seconds_since(cpu);
  const Io after = io_now();
  std::printf(
      "%-12s %7.3f GB  wall %6.2f s  cpu %6.2f s  peak %7.1f MiB  read back %8.1f MB  "
      "written %8.1f MB\n",
      label, static_cast<double>(std::filesystem::file_size(file)) / 1e9, wall, cpu_used,
      nuv_platform::peak_resident_since_reset_mib(),
      static_cast<double>(after.read - before.read) / 1e6,
      static_cast<double>(after.written - before.written) / 1e6);
#ifdef NUV_BENCH_TAIL_STATS
  std::printf("%-12s placed after %zu tiles, %.1f MB held at most, %.1f MB moved\n", "",
              stats.placed_after_tiles, static_cast<double>(stats.held_peak_bytes) / 1e6,
              static_cast<double>(stats.moved_bytes) / 1e6);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const double gigabytes = argc > 1 ? std::strtod(argv[1], nullptr) : 2.08;
  const double heavier = argc > 2 ? std::strtod(argv[2], nullptr) : 4.0;
  const std::filesystem::path directory = argc > 3 ? argv[3] : NUV_BENCH_RUN_DIR;
  if (gigabytes <= 0 || heavier <= 0) {
    std::fprintf(stderr, "usage: bench_memory_profile [gigabytes] [heavier] [directory]\n");
    return 2;
  }
  std::filesystem::create_directories(directory);
  std::printf("memory profile of %zu tiles, %.2f GB, the first %zu tiles %.1f times heavier\n",
              kTiles, gigabytes, kHeavyTiles, heavier);
  bench_profile("uniform", gigabytes, 1.0, directory / "uniform.memory-profile");
  bench_profile("front-heavy", gigabytes, heavier, directory / "front-heavy.memory-profile");
  return 0;
}
