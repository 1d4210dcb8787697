#pragma once
// The last step of packaging: every tile's image as loadable segments, then the bindings, the
// entry point and the host-exchange protocol, validated.
//
// Segments of one tile, in this order (flags in parentheses):
//   the entry stub at 0x4C010: setzi m0 <- the image's entry, branch m0 (5)
//   the tile's patched copy of its support image (5)
//   the generated program (5)
//   the exchange-plan region [0x58000, plan end): stored rows and run tables (7), when not empty
//   one region per host runtime range: host blocks, packet words, descriptors, run state (7)
//   one segment per run of adjacent template records (1)
//   the tile's initial data (3)
// Equal byte strings anywhere share one blob.
//
// The host run polls one completion word: the one of the tile that holds the first slice of the
// graph's device outputs (else of logical tile 0), published as the output "runtime-completion".

#include <expected>

#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "nuv_runtime/packaging/tile_linking.hpp"

namespace nuv_runtime {

inline constexpr const char* kGraphEntryPoint = "graph";
inline constexpr std::uint32_t kCodeSegmentFlags = 5;
inline constexpr std::uint32_t kRuntimeDataSegmentFlags = 7;
inline constexpr std::uint32_t kTemplateRecordSegmentFlags = 1;

// Step 13 of packaging: 13.1 the initial data, 13.2 the completion tile, 13.3 each tile's image,
// 13.4 the bindings, entry point and host exchange, validated, 13.5 the closing event. Takes the
// linked tiles over: their program bytes become blobs.
std::expected<nuv_package::Application, RuntimeError> assemble_application(
    const ExecutableGraph& graph, const PackagingPlan& plan, LinkedTiles linked);

}  // namespace nuv_runtime
