#pragma once
// The map of a tile's memory and the routines that find room in it for what the runtime adds
// beside the compiler's tensors: host objects, template records, the support image and the
// generated program, and host input staging in the exchange window.
//
// Tile memory map (half-open byte ranges):
//   [0x4C000, 0xE8000)  the window; 0xE8000 ends every search
//   [0x4C000, 0x4C018)  reserved: 16 bytes the bootloader keeps, then the entry stub at 0x4C010
//   [0x50000, 0x58000)  the exchange window: staging buffers, host packets, host input staging
//   [0x58000, plan end) the tile's exchange-plan region: stored rows, then compact-run tables
//   [0x80000, 0x88000)  interleaved SRAM: data and records may go there, code and ordinary
//                       objects never
// Code is placed on whole granules (nuv_exchange::kCodeGranule), so it never shares a granule
// with anything else.
//
// Nothing here moves a tensor: a routine finds room beside everything already reserved or
// fails with a message naming the tile.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "nuv_runtime/error.hpp"

namespace nuv_runtime {

inline constexpr std::uint32_t kTileMemoryBase = nuv_exchange::kTileMemoryBase;
inline constexpr std::uint32_t kTileMemoryEnd = nuv_exchange::kTileMemoryLimit;
inline constexpr std::uint32_t kEntryStubAddress = nuv_exchange::kTileImageBase;
// The entry stub is two instruction words: setzi m0 <- the image's entry, then branch m0.
inline constexpr std::uint32_t kEntryStubBytes = 2 * 4;
inline constexpr std::uint32_t kReservedEnd = kEntryStubAddress + kEntryStubBytes;
inline constexpr std::uint32_t kExchangeWindowBase = nuv_exchange::kStagingBase;
inline constexpr std::uint32_t kExchangeWindowEnd = nuv_exchange::kStagingLimit;
// Every tile's exchange-plan region starts where the exchange window ends.
inline constexpr std::uint32_t kExchangePlanBase = kExchangeWindowEnd;
inline constexpr std::uint32_t kCodeGranule = nuv_exchange::kCodeGranule;
// Host input staging: 32-byte aligned candidates from past the host runtime words, each ending
// at or below the host window's limit.
inline constexpr std::uint32_t kHostStagingBase = nuv_exchange::kHostRuntimeWordsEnd;
inline constexpr std::uint32_t kHostStagingLimit = nuv_exchange::kHostWindowLimit;

// A half-open byte range [start, end) of tile addresses.
struct AddressRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend auto operator<=>(const AddressRange&, const AddressRange&) = default;
};

// `alignment` must be a power of two and the result must fit in 32 bits: anything else is a
// fault of the caller and stops the process.
std::uint32_t align_up(std::uint32_t value, std::uint32_t alignment);
std::uint32_t align_down(std::uint32_t value, std::uint32_t alignment);

// Touching ranges do not overlap.
constexpr bool ranges_overlap(std::uint32_t left_start, std::uint32_t left_end,
                              std::uint32_t right_start, std::uint32_t right_end) {
  return left_start < right_end && right_start < left_end;
}

// [address, address + size); "allocation address overflow" past 32 bits.
std::expected<AddressRange, RuntimeError> allocation_range(
    const nuv_compiler::Allocation& allocation);

// The allocation ranges of one tile as the placement routines walk them: sorted by (start,
// end), each distinct range once. Ranges starting at or beyond the window end are left out, as
// every walk passes over them. Overlapping ranges are kept apart: a walk that meets them one
// after the other can stop with another message than one that meets their union.
struct AllocationRanges {
  std::vector<AddressRange> sorted;

  // From ranges in any order.
  static AllocationRanges of(std::vector<AddressRange> ranges);
};

// One entry per logical tile of the schedule: the ranges of every allocation on it, whatever
// its kind and lifetime, so that tensors count as present for the whole program. Allocations
// are taken in schedule order; the first bad one fails with "allocation tile exceeds schedule
// tile count" or "allocation address overflow".
std::expected<std::vector<AllocationRanges>, RuntimeError> allocation_ranges_by_tile(
    const nuv_compiler::Schedule& schedule);

// The lowest `alignment`-aligned base of `required_size` free bytes, first fit around the
// entry stub, the exchange window, the plan region [0x58000, runtime_end), the tile's
// allocations and `additional_reserved`. `tile` (logical) only names the tile in messages.
// Fails with "data region size must be nonzero and alignment must be a power of two", "data
// region address overflow", or "no tile-memory interval can hold {} bytes of static data on tile
// {}: {} free bytes, {}-byte largest gap".
std::expected<std::uint32_t, RuntimeError> data_region_base_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::uint32_t alignment,
    std::span<const AddressRange> additional_reserved);

struct PackedDataObjects {
  std::map<std::uint32_t, std::uint32_t> relocations;  // old start -> new start
  std::vector<AddressRange> merged;                    // the placed objects, merged, ascending
};

// Moves every object into the free gaps, largest object first, each into the 8-aligned gap
// that leaves the least slack (the lowest of equal ones); placing never splits a gap, it only
// raises the gap's start. Ordinary objects (`allow_interleaved` false) stay out of the
// interleaved region. An object keeps its offset within itself, so its inner alignment is
// relative to its start. Fails with "static data objects on tile {} share start 0x{}" (their
// relocations could not be told apart), or "no tile-memory gap can hold a {}-byte static data
// object on tile {}: {} free bytes, {}-byte largest gap".
std::expected<PackedDataObjects, RuntimeError> pack_data_objects_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved);

// The lowest granule base at or above 0x50000 with room for `required_size` bytes of code on
// whole granules, clear of everything reserved (each reserved range widened to whole
// granules) and of the interleaved region. Fails with "executable region address overflow" or
// "no tile {} tile-memory interval can hold {} bytes of executable code" (the granule-rounded
// size).
std::expected<std::uint32_t, RuntimeError> executable_region_base_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t required_size, std::span<const AddressRange> additional_reserved);

struct ExecutableBases {
  std::uint32_t image_base = 0;
  std::uint32_t program_base = 0;
  friend bool operator==(const ExecutableBases&, const ExecutableBases&) = default;
};

// The support image and the generated program: the larger is placed first (the program on equal
// sizes), then the other beside it. Adds "linked image address overflow" or "generated program
// address overflow" when the first one's range ends past 32 bits.
std::expected<ExecutableBases, RuntimeError> executable_region_bases_for_tile(
    const AllocationRanges& allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::uint32_t image_size, std::uint32_t program_size,
    std::span<const AddressRange> additional_reserved);

// One exchange-window address, 32-byte steps from kHostStagingBase, where `size` bytes end at or
// below kHostStagingLimit on every tile of `physical_tiles`: clear of the Home allocations of those
// tiles and of `reserved`. Staging allocations are not consulted: exchange staging and host input
// staging may share addresses. Fails with "low runtime allocation overflow", or "no exchange-window
// range is available for host runtime data" (also whenever a Home allocation lies on a tile
// the K350 does not have).
std::expected<std::uint32_t, RuntimeError> allocate_low_runtime_range(
    const nuv_compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles, std::span<const AddressRange> reserved);

}  // namespace nuv_runtime
