#pragma once
// Where planners may put tensor data in a tile's SRAM: arenas for resident data (kept for the
// rest of the run, such as weights) and for transient data (live while one appended operation
// runs), each most preferred first, and a per-tile headroom that resident placement keeps free.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_exchange/tile_memory.hpp"

namespace nuv_compiler {

// Bounds of the NUV21 tile memory that the planners use.
inline constexpr std::uint32_t kTileMemoryBase = nuv_exchange::kTileMemoryBase;
inline constexpr std::uint32_t kTileMemoryLimit = nuv_exchange::kTileMemoryLimit;
inline constexpr std::uint32_t kInterleavedBase = nuv_exchange::kInterleavedBase;
inline constexpr std::uint32_t kInterleavedLimit = nuv_exchange::kInterleavedLimit;

// The SRAM window [base, limit).
struct MemoryArena {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;

  std::string debug() const;
  friend bool operator==(const MemoryArena&, const MemoryArena&) = default;
};

enum class Nuv21MemoryRegion : std::uint8_t {
  OrdinaryLow = 0,   // [ordinary-low base, 0x80000)
  Interleaved = 1,   // [0x80000, 0x88000)
  OrdinaryHigh = 2,  // [0x88000, data limit)
};

MemoryArena nuv21_region_arena(Nuv21MemoryRegion region, std::uint32_t ordinary_low_base,
                               std::uint32_t data_limit);
// "ordinary-low", "interleaved", "ordinary-high".
std::string_view nuv21_region_name(Nuv21MemoryRegion region);
// The region a configuration text names exactly, if any.
std::optional<Nuv21MemoryRegion> parse_nuv21_region(std::string_view name);
// True when the list is non-empty and names no region twice.
bool unique_nuv21_regions(const std::vector<Nuv21MemoryRegion>& regions);

struct MemoryPolicy {
  std::vector<MemoryArena> resident = {};
  std::vector<MemoryArena> transient = {};
  // Bytes kept free per logical tile when resident data is distributed; a tile past the end
  // has none.
  std::vector<std::uint32_t> resident_headroom = {};

  // Memory "invalid allocatable NUV21 SRAM bounds" for a low base at or above 0x80000, a data
  // limit not in (0x88000, 0xE8000], or an order that is empty or names a region twice.
  static std::expected<MemoryPolicy, CompileError> nuv21(
      std::uint32_t ordinary_low_base, std::uint32_t data_limit,
      const std::vector<Nuv21MemoryRegion>& resident_order,
      const std::vector<Nuv21MemoryRegion>& transient_order);

  // Memory "invalid tile-memory policy" for an empty arena list or an arena with
  // base >= limit. The headroom is not checked.
  std::expected<void, CompileError> validate() const;

  // The headroom of `tile`, 0 past the end of the list.
  std::uint32_t headroom(std::uint16_t tile) const {
    return tile < resident_headroom.size() ? resident_headroom[tile] : 0;
  }

  friend bool operator==(const MemoryPolicy&, const MemoryPolicy&) = default;
};

}  // namespace nuv_compiler
