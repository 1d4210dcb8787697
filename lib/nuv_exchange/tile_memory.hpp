#pragma once
// The memory map of one NUV21 tile: the one place where its addresses are written down. Every
// component that needs one names it from here.
//
// Tile SRAM (half-open byte ranges):
//   [0x4C000, 0xE8000)  the window: every tile image, tensor and record lies inside it
//   [0x4C000, 0x4C010)  the bootloader's: its load segment starts here and keeps these 16 bytes
//   0x4C010             every tile image begins here, with its entry stub: the bootloader puts
//                       the first loaded byte here
//   [0x50000, 0x58000)  the exchange staging window: received copies land here, and exchange
//                       events address it in words from its base
//   [0x50000, 0x54000)  inside it, the host window: host-to-tile packets start here
//   [0x50000, 0x50180)  at its base, the host runtime words the host phases rewrite: packet
//                       words at 0x50000 or from 0x50008, the close word at 0x50160
//   [0x50180, 0x54000)  the rest of the host window: host input staging
//   0x58000             every tile's exchange-plan region starts where the staging window ends
//   [0x68000, 0x80000)  the encoder's ordinary-low data region
//   [0x80000, 0x88000)  interleaved SRAM: the GEMM accumulator and the attention score buffers
//                       at its base, placed without a search; never code
//   [0x88000, 0xE8000)  the ordinary-high data window: planned tensors, weights and shards
// Code lies on whole 16 KiB granules.
//
// The simulated card keeps its own tables of these addresses on purpose, so that it checks this
// map instead of repeating it.

#include <cstdint>

namespace nuv_exchange {

inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemoryLimit = 0xE8000;
inline constexpr std::uint32_t kTileMemorySize = kTileMemoryLimit - kTileMemoryBase;

// Where the bootloader's load segment lies, and where every tile image begins after the bytes
// the bootloader keeps.
inline constexpr std::uint32_t kBootloaderAddress = kTileMemoryBase;
inline constexpr std::uint32_t kTileImageBase = 0x4C010;

// Receivers land data only in the staging window; a landing event holds the word offset into it.
inline constexpr std::uint32_t kStagingBase = 0x50000;
inline constexpr std::uint32_t kStagingLimit = 0x58000;

// Host-to-tile packets must start in the host window, on a 32-byte boundary.
inline constexpr std::uint32_t kHostWindowBase = kStagingBase;
inline constexpr std::uint32_t kHostWindowLimit = 0x54000;

// The host runtime words at the host window's base, which the host phases rewrite on every tile
// that takes part in them. A phase's packet words must lie from kHostPacketAddress (a request
// mask first) or, on a target tile whose request tile is another, from kHostTargetPacketAddress
// (the target's headers) when its block runs, and end at or before kHostCloseAddress: the word
// that the closing read request of a tile-to-host transfer names. Host input staging takes the
// rest of the window, from kHostRuntimeWordsEnd.
inline constexpr std::uint32_t kHostPacketAddress = kHostWindowBase;
inline constexpr std::uint32_t kHostTargetPacketAddress = 0x50008;
inline constexpr std::uint32_t kHostCloseAddress = 0x50160;
inline constexpr std::uint32_t kHostRuntimeWordsEnd = 0x50180;

inline constexpr std::uint32_t kExchangePlanBase = kStagingLimit;

// The lower end of the encoder's ordinary-low data region; it ends at the interleaved region.
inline constexpr std::uint32_t kOrdinaryLowBase = 0x68000;

inline constexpr std::uint32_t kInterleavedBase = 0x80000;
inline constexpr std::uint32_t kInterleavedLimit = 0x88000;

// The ordinary-high data window, up to the end of the tile's memory.
inline constexpr std::uint32_t kOrdinaryHighBase = kInterleavedLimit;
inline constexpr std::uint32_t kOrdinaryHighLimit = kTileMemoryLimit;

// Code (support images and generated programs) lies on whole granules of this size, so that it
// never shares one with data.
inline constexpr std::uint32_t kCodeGranule = 0x4000;

static_assert(kTileMemoryBase < kTileImageBase && kTileImageBase < kStagingBase);
static_assert(kHostWindowLimit <= kStagingLimit && kStagingLimit <= kOrdinaryLowBase);
static_assert(kOrdinaryLowBase < kInterleavedBase && kOrdinaryHighBase < kOrdinaryHighLimit);
static_assert(kHostPacketAddress < kHostTargetPacketAddress &&
              kHostTargetPacketAddress < kHostCloseAddress &&
              kHostCloseAddress < kHostRuntimeWordsEnd && kHostRuntimeWordsEnd < kHostWindowLimit);
static_assert((kCodeGranule & (kCodeGranule - 1)) == 0 && kStagingBase % kCodeGranule == 0);

}  // namespace nuv_exchange
