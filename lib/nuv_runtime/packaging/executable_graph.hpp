#pragma once
// The compiled graph as packaging and the memory profile take it: the schedule, the words some
// tiles must hold when they start, and the named tensors the host leaves on the card, sends in
// and reads back. The end-to-end program builds it whole, moving its schedule in (a full
// schedule is large and is never copied), and every later user only reads it.

#include <cstdint>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "nuv_package/application.hpp"

namespace nuv_runtime {

// Words stored little-endian from `address` on logical tile `tile` before the tiles start.
struct InitialBuffer {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
};

// Moves only: a copy of a full schedule would cost as much as the schedule, so the compiler
// refuses one.
struct ExecutableGraph {
  ExecutableGraph() = default;
  ExecutableGraph(ExecutableGraph&&) = default;
  ExecutableGraph& operator=(ExecutableGraph&&) = default;
  ExecutableGraph(const ExecutableGraph&) = delete;
  ExecutableGraph& operator=(const ExecutableGraph&) = delete;

  nuv_compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // Results that stay on the card; the first slice of the first one picks the completion tile.
  std::vector<nuv_package::Binding> outputs;
  std::vector<nuv_package::Binding> host_inputs;   // sent by the host, in host-buffer order
  std::vector<nuv_package::Binding> host_outputs;  // read back by the host, in this order
};

}  // namespace nuv_runtime
