#pragma once
// Cycle sampling of one tile's generated program, given only by callers that profile a build.
// Its presence also keeps compact runs out of the tile's plans: a run would hide the steps
// whose boundaries it samples.

#include <cstdint>
#include <optional>
#include <vector>

namespace nuv_runtime::static_codegen {

struct ProfileCode {
  std::uint32_t initial = 0;     // where the first cycle sample is stored
  std::vector<bool> after_sync;  // per program step: sample after the step's sync word
  std::vector<bool> after_step;  // per program step: sample after the whole step
  std::optional<std::uint32_t> aggregate_end;  // where a last sample is stored

  friend bool operator==(const ProfileCode&, const ProfileCode&) = default;
};

}  // namespace nuv_runtime::static_codegen
