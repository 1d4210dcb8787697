#pragma once
// A repeated group of schedule phases (the encoder layers) whose code each tile emits once, as
// a shared body called once per instance with a small record of what differs.

#include <cstddef>
#include <string>
#include <vector>

namespace nuv_runtime {

// A half-open range [start, end) of indices: schedule phases, or steps of a tile program.
struct IndexRange {
  std::size_t start = 0;
  std::size_t end = 0;

  bool contains(std::size_t index) const { return start <= index && index < end; }
  friend bool operator==(const IndexRange&, const IndexRange&) = default;
};

struct StaticTemplateRegion {
  std::string name;                         // shown in messages and logs
  std::vector<IndexRange> phase_instances;  // one phase range per instance, in order
};

}  // namespace nuv_runtime
