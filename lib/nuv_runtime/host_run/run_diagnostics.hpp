#pragma once
// Two snapshots of the card that a failed host run carries in its error text, and that a
// successful run logs at DEBUG level. Both only read the card, through tile debug access, and
// never fail: a failed read becomes an "error(...)" entry of the text.
//
// Each debug read may poll for up to 100 ms on a wedged card, so the reads that scale with the
// application are bounded: at most kSummaryReadLimit active tiles and kSummaryReadLimit slices
// are read per summary, the rest counted in a closing "… and {n} more not read" entry. The
// state counts still cover every tile, one register read each.

#include <cstddef>
#include <string>

#include "nuv_driver/device.hpp"
#include "nuv_package/application.hpp"

namespace nuv_runtime {

inline constexpr std::size_t kSummaryReadLimit = 64;

// Where the tiles' programs are: "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={},
// active_contexts={}, pc={}, milestones={}" (supervisor state counts with up to 8 sample tiles
// each, failed state reads, the worker states of tiles whose supervisor still runs, and the
// program counters and milestone words of the first 8 tiles).
std::string supervisor_state_summary(nuv_driver::Device& device,
                                     const nuv_package::Application& app);

// The first word of every slice of the host inputs and outputs on the tiles, "{binding}@{tile}:
// 0x{address}=0x{word:08x}" joined by ", "; the completion word is left out.
std::string host_source_summary(nuv_driver::Device& device, const nuv_package::Application& app);

}  // namespace nuv_runtime
