/*
 * Fills per-tile values into the setzi instructions of a linked image. patch_tile_image works out
 * one value per symbol, resolves the symbols to offsets from the image base, then has
 * patch_setzi_immediate rewrite each instruction in a copy. The input bytes stay unchanged, and
 * any failure returns an error in place of the image.
 */
#include "nuv_runtime/packaging/setzi_patches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "nuv_exchange/instructions.hpp"

namespace nuv_runtime {
namespace {

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// x + y, or a value no setzi can take.
std::uint32_t saturating_add(std::uint32_t x, std::uint64_t y) {
  // The sum is 64-bit because y is; clamping keeps an overflow from wrapping to a small address
  // that would pass the range check when patched.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(x + y, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::expected<void, RuntimeError> patch_setzi_immediate(std::span<std::uint8_t> code,
                                                        std::size_t offset, std::uint32_t value) {
  // The offset is compared first so that the size minus the offset cannot wrap. In 8 bytes of
  // code, offset 4 passes and 5 fails.
  if (value > nuv_exchange::kSetziImmediateMask || offset > code.size() ||
      code.size() - offset < 4) {
    return fail("setzi patch is outside its encoding range");
  }
  std::uint32_t word = 0;
  for (int i = 3; i >= 0; --i) word = word << 8 | code[offset + i];
  if (!nuv_exchange::is_setzi_word(word))
    return fail("setzi patch point is not a setzi instruction");
  // Replaces the old immediate rather than adding to it, and keeps the bits outside the mask.
  word = (word & ~nuv_exchange::kSetziImmediateMask) | value;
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
  // The two tile numbers scale differently: logical tile 3 gives 24, while physical tile 3 gives
  // 32 because of the added one.
  std::array<Patch, 7> table = {{
      {kProgramAddressSymbol, values.program_address},
      {kWorkerSyncContextBaseSymbol, std::uint32_t{values.logical_tile} * 8},
      {kWorkerBaseSymbol, workers},
      {kPrngSeedBaseSymbol, (std::uint32_t{values.physical_tile} + 1) * 8},
      {kSampleWorkerBaseSymbol, workers},
      {kSampleNextWorkerBaseSymbol, workers},
      {kCompletionAddressSymbol, values.completion},
  }};
  // Both loops must use this same test: an entry skipped by the lookup keeps offset 0, and
  // patching it would aim at the start of the image. Without profiling, the two sample symbols may
  // be absent.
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
    // Only the lower bound is checked by now; an offset past the image's end is refused when it is
    // patched.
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
