#pragma once
// The compiled program for the card as one in-memory record.
//
// Packaging starts from a default `Application`, adds every segment's bytes with `add_blob` and
// fills the public fields; the driver and the host run only read it. Every record is plain data,
// copied field by field.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_exchange/tile_memory.hpp"
#include "nuv_package/digest.hpp"
#include "nuv_package/error.hpp"
#include "platform/subprocess.hpp"

namespace nuv_package {

// What every package declares about the card it targets; the writer supplies these, they are not
// fields of the application.
inline constexpr std::uint32_t kPackageSchemaVersion = 2;
inline constexpr std::string_view kTarget = "nuv21";
inline constexpr std::uint32_t kTileMemoryBase = nuv_exchange::kTileMemoryBase;
inline constexpr std::uint32_t kTileMemorySize = nuv_exchange::kTileMemorySize;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;

// A distinct byte string that segments point into; its index in `Application::blobs` never
// changes once assigned.
struct Blob {
  Digest digest{};  // SHA-256 of `bytes`
  std::vector<std::uint8_t> bytes;
};

// One loadable range of a tile image: `file_size` initial bytes from the blob, zeros up to
// `memory_size`.
struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;
  std::size_t blob = 0;  // index into Application::blobs
  std::uint64_t blob_offset = 0;
  std::uint32_t file_size = 0;
  std::uint32_t flags = 0;  // kind bits of packaging; stored, never interpreted here
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;
};

// One piece of a tensor's bytes in tile memory.
struct RegionSlice {
  std::uint32_t tile = 0;  // physical tile id
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;  // within the tensor's host bytes, from 0 for each binding
  std::uint64_t size = 0;
};

// A named tensor in tile memory.
struct Binding {
  std::string name;   // unique over inputs, outputs and weights together
  std::string dtype;  // "f16", "f8-f143" or "u32"
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;
};

// One piece of a host call's input or output buffer in a host page.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;  // within the call's buffer
  std::uint64_t size = 0;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;  // written into the command word to start the call
  std::uint32_t phases = 0;   // host/device handshakes of the call
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
};

// The length of the bytes some slices address in their buffer (a binding's host bytes, a call's
// input or output bytes): the largest slice end, 0 for none; nothing when an end passes 2^64.
std::optional<std::uint64_t> slices_end(std::span<const RegionSlice> slices);
std::optional<std::uint64_t> slices_end(std::span<const HostSlice> slices);

// The output binding of the word a graph's completion routine stores: the host run polls it, the
// diagnostics and a card leave it out of the model's outputs.
inline constexpr std::string_view kCompletionBinding = "runtime-completion";

// The host-exchange protocol; the default has every number 0 and every list empty.
struct HostExchange {
  std::uint32_t startup_mark = 0;  // final mark of loading
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;  // of the 4-byte command word within its page
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;  // 0: none
};

// A configuration register write applied after the tile images are loaded.
struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // multiple of 4, unique within the application
  std::uint32_t value = 0;
};

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<Blob> blobs;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  // Deduplication index of `add_blob`; kept in memory only, never validated, digested or written.
  std::map<Digest, std::size_t> blob_indices;

  // The index of the blob holding exactly `bytes`, appending a new blob only for content not
  // seen before; indices are dense in order of first appearance.
  std::size_t add_blob(std::vector<std::uint8_t> bytes);

  // The first rule the application breaks, as PackageError::Invalid; changes nothing.
  std::expected<void, PackageError> validate() const;

  // SHA-256 over a canonical description of the application that does not depend on how a file
  // encodes it: blob contents enter only through their digests.
  Digest build_digest() const;

  // Validates, then writes the package file to `path`. A regular file is replaced whole (written
  // beside it and renamed over it), so a failed write leaves no partial file and any file that
  // was there untouched; a device or pipe at `path` is written in place.
  std::expected<void, PackageError> write(const std::filesystem::path& path) const;
  // Validates, then writes the package file into `output`, a file the caller created (or
  // truncated). The file is closed when this returns, on success and on failure; a failed
  // validation leaves it as the caller left it, a failed write may leave part of a message.
  std::expected<void, PackageError> write(nuv_platform::OutputFile output) const;

  // The memory image of one tile, from its lowest segment address to its highest segment end,
  // zero where no segment supplies bytes. Does not validate the application.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(
      std::uint32_t physical_tile) const;
};

}  // namespace nuv_package
