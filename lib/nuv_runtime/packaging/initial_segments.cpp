#include "nuv_runtime/packaging/initial_segments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/checked.hpp"

namespace nuv_runtime {
namespace {

constexpr std::uint32_t kSetziOpcode = 0x19;
constexpr std::uint32_t kImmediateMask = 0xFFFFF;

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// x + y, or a value no setzi can take.
std::uint32_t saturating_add(std::uint32_t x, std::uint64_t y) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(x + y, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 4);
  for (const std::uint32_t word : words) {
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> shift));
  }
  return bytes;
}

std::expected<InitialBuffers, RuntimeError> collect_initial_buffers(
    std::span<const InitialBuffer> buffers, std::uint16_t tile_count) {
  InitialBuffers initial;
  for (const InitialBuffer& buffer : buffers) {
    if (buffer.tile >= tile_count) {
      return fail("initial buffer tile exceeds schedule tile count");
    }
    initial.emplace(std::pair{buffer.tile, buffer.address}, words_to_bytes(buffer.words));
  }
  return initial;
}

std::expected<void, RuntimeError> append_initial_segments(
    nuv_package::Application& app, std::vector<nuv_package::Segment>& segments,
    const InitialBuffers& initial, std::uint16_t logical) {
  const auto first = initial.lower_bound({logical, 0});
  const auto last = initial.upper_bound({logical, std::numeric_limits<std::uint32_t>::max()});
  std::vector<Range> ranges;
  for (auto entry = first; entry != last; ++entry) {
    const auto& [key, bytes] = *entry;
    if (bytes.empty()) continue;
    const auto length = nuv_platform::narrow<std::uint32_t>(bytes.size());
    if (!length) return std::unexpected(RuntimeError(length.error()));
    const auto end = nuv_platform::checked_add(key.second, *length);
    if (!end) return fail("initializer range overflow");
    ranges.push_back({key.second, *end});
  }
  // Entries come by address; among buffers at one address the shorter range first.
  std::ranges::sort(ranges, {}, [](const Range& r) { return std::pair{r.start, r.end}; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && merged.back().end >= range.start) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }

  // Every buffer lies inside the merged range that holds its start; both come by address.
  auto entry = first;
  for (const Range& range : merged) {
    const std::uint32_t length = range.end - range.start;
    std::vector<std::uint8_t> bytes(length, 0);
    std::vector<bool> written(length, false);
    for (; entry != last && entry->first.second < range.end; ++entry) {
      const std::vector<std::uint8_t>& buffer = entry->second;
      if (buffer.empty()) continue;
      const std::uint32_t offset = entry->first.second - range.start;
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        if (written[offset + i] && bytes[offset + i] != buffer[i]) {
          return fail(fmt::format("conflicting initializers on tile {}", logical));
        }
        bytes[offset + i] = buffer[i];
        written[offset + i] = true;
      }
    }
    const std::size_t blob = app.add_blob(std::move(bytes));
    segments.push_back({.address = range.start,
                        .memory_size = length,
                        .blob = blob,
                        .blob_offset = 0,
                        .file_size = length,
                        .flags = kInitialDataFlags});
  }
  return {};
}

std::expected<void, RuntimeError> patch_setzi_immediate(std::span<std::uint8_t> code,
                                                        std::size_t offset, std::uint32_t value) {
  if (value > kImmediateMask || offset > code.size() || code.size() - offset < 4) {
    return fail("setzi patch is outside its encoding range");
  }
  std::uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = word << 8 | code[offset + i];
  if (word >> 24 != kSetziOpcode) return fail("setzi patch point is not a setzi instruction");
  word = (word & ~kImmediateMask) | value;
  for (int i = 0; i < 4; ++i) code[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
  return {};
}

std::expected<std::vector<std::uint8_t>, RuntimeError> patch_tile_image(
    std::span<const std::uint8_t> bytes, std::uint32_t base,
    const static_codegen::SymbolTable& symbols, const SetziPatchValues& values, bool profiled) {
  const std::uint32_t workers = saturating_add(values.worker_sync, kWorkerSyncBytes);
  struct Patch {
    std::string_view symbol;
    std::uint32_t value = 0;
    std::size_t offset = 0;
  };
  std::array<Patch, 7> table = {{
      {kProgramAddressSymbol, values.program_address},
      {kWorkerSyncContextBaseSymbol, std::uint32_t{values.logical_tile} * 8},
      {kWorkerBaseSymbol, workers},
      {kPrngSeedBaseSymbol, (std::uint32_t{values.physical_tile} + 1) * 8},
      {kSampleWorkerBaseSymbol, workers},
      {kSampleNextWorkerBaseSymbol, workers},
      {kCompletionAddressSymbol, values.completion},
  }};
  const auto patched = [&](const Patch& patch) {
    return profiled ||
           (patch.symbol != kSampleWorkerBaseSymbol && patch.symbol != kSampleNextWorkerBaseSymbol);
  };
  // Every lookup before the first patch: a missing symbol leaves nothing half patched.
  for (Patch& patch : table) {
    if (!patched(patch)) continue;
    const auto address = static_codegen::symbol(symbols, patch.symbol);
    if (!address) return std::unexpected(address.error());
    if (*address < base) return fail(fmt::format("{} precedes the linked image", patch.symbol));
    patch.offset = *address - base;
  }
  std::vector<std::uint8_t> image(bytes.begin(), bytes.end());
  for (const Patch& patch : table) {
    if (!patched(patch)) continue;
    if (auto done = patch_setzi_immediate(image, patch.offset, patch.value); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return image;
}

}  // namespace nuv_runtime
