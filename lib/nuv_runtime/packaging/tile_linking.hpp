#pragma once
// Linking each tile's support image and emitting its generated program, in two passes.
//
// The image's size depends only on the symbols it keeps, the program's content on the image's
// symbol addresses, and neither can be placed before its size is known. So a preliminary pass
// links at 0x4C010 and emits at base 0 to learn the sizes, the tile's free memory gives the two
// code bases, and a final pass links and emits again there; a size that changes between the
// passes is an error. Tiles with equal retained-symbol lists share one preliminary link, tiles
// with equal (base, list) one final link: the tiles keep indexes into the shared images, never
// copies. A last audit makes sure nothing the runtime placed overlaps a tensor.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_elf/link.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/packaging/static_codegen/emit.hpp"
#include "nuv_runtime/packaging/tile_layout.hpp"

namespace nuv_runtime {

using static_codegen::SymbolTable;

// Emits the generated program of tile program `tile_index` against an image's symbols, for
// placement at `generated_base`.
using ProgramEmitter = std::function<std::expected<std::vector<std::uint8_t>, RuntimeError>(
    std::size_t tile_index, const SymbolTable& symbols, std::uint32_t generated_base)>;

inline constexpr std::uint32_t kPreliminaryImageBase = kEntryStubAddress;
inline constexpr const char* kStaticEntrySymbol = "nuv_stack_static_start";

// The symbols the tile's image keeps besides its entry: the runtime routines every tile calls
// (and the cycle samplers when profiling), the run routine when the tile has a compact run, and
// each kernel its program calls; sorted by bytes, each once.
std::vector<std::string> tile_retained_symbols(const nuv_compiler::LoweredTileProgram& program,
                                               const TileExchangePlans& plans, bool profiled);

// Per tile: its final image (shared), its program base and its final program.
struct LinkedTiles {
  std::vector<nuv_elf::LinkedImage> images;  // each final link once, in the order linked
  std::vector<std::size_t> tile_images;      // per tile: index into `images`
  std::vector<std::uint32_t> program_bases;
  std::vector<std::vector<std::uint8_t>> programs;  // final
  std::size_t preliminary_links = 0;

  const nuv_elf::LinkedImage& image(std::size_t tile_index) const {
    return images[tile_images[tile_index]];
  }
};

// The first pass: per tile its retained list, one link at 0x4C010 per distinct list, and the
// length of its program emitted at base 0 against that image.
struct PreliminaryTiles {
  std::vector<std::vector<std::string>> lists;  // each distinct list once, in order of first use
  std::vector<std::size_t> tile_lists;          // per tile: index into `lists` and `images`
  std::vector<nuv_elf::LinkedImage> images;     // per list
  std::vector<std::uint32_t> program_lengths;   // per tile

  const nuv_elf::LinkedImage& image(std::size_t tile_index) const {
    return images[tile_lists[tile_index]];
  }
};
std::expected<PreliminaryTiles, RuntimeError> link_and_emit_preliminary(const PackagingPlan& plan,
                                                                        KernelObjects objects,
                                                                        const ProgramEmitter& emit);

// The second pass: placement of each tile's image and program from the preliminary sizes, one
// link per distinct (base, list), the final programs, and the overlap audit of `schedule`'s
// allocations. A size that differs from the first pass is an error.
std::expected<LinkedTiles, RuntimeError> link_and_emit_final(const nuv_compiler::Schedule& schedule,
                                                             const PackagingPlan& plan,
                                                             KernelObjects objects,
                                                             const ProgramEmitter& emit,
                                                             const PreliminaryTiles& preliminary);

// Step 12 of packaging: both passes (12.1 to 12.3, then 12.4 to 12.8).
std::expected<LinkedTiles, RuntimeError> link_and_emit_tiles(const nuv_compiler::Schedule& schedule,
                                                             const PackagingPlan& plan,
                                                             KernelObjects objects,
                                                             const ProgramEmitter& emit);

// The emitter packaging uses: each tile's program from its lowered steps, exchange plans and
// host plans. Views `plan`, which must outlive it; takes only the indexes of the plan's tiles.
ProgramEmitter program_emitter(const PackagingPlan& plan);

// What the runtime placed on one tile, in the order the audit names the first overlap: the
// image, the program, the plan region [0x58000, plan end), the host runtime ranges, the
// template records, then the reserved start of tile memory (bootloader words and entry stub).
std::vector<AddressRange> tile_runtime_ranges(AddressRange image, AddressRange program,
                                              std::uint32_t plan_end,
                                              std::span<const AddressRange> host_runtime_ranges,
                                              std::span<const AddressRange> record_ranges);

// Fails with "static runtime 0x{}..0x{} overlaps tensor {} on tile {} at 0x{}..0x{}" for the
// first allocation (in schedule order) that overlaps a runtime range of its tile, naming the
// first such range in the tile's order; "allocation address overflow" for an allocation that
// ends past 32 bits. `runtime_ranges` holds one list per logical tile. Each tile's ranges are
// searched in sorted order, so the audit costs allocations times a logarithm, not allocations
// times ranges.
std::expected<void, RuntimeError> audit_runtime_overlaps(
    std::span<const nuv_compiler::Allocation> allocations,
    std::span<const std::vector<AddressRange>> runtime_ranges);

}  // namespace nuv_runtime
