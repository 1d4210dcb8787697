#pragma once
// A forward walk over one tile's steps that counts the exchange steps it passes. Exchange step
// k of a program calls plan address k, so the count is the plan index of the step the walk is
// at: every pass that pairs steps with plan addresses takes it from here.

#include <cstddef>

#include "nuv_compiler/tile_lowering.hpp"

namespace nuv_runtime::static_codegen {

struct StepWalk {
  nuv_compiler::LoweredTileSteps::Iterator at;
  std::size_t index = 0;
  std::size_t exchanges_before = 0;  // exchange steps before `index`: its plan index

  static StepWalk from_start(const nuv_compiler::LoweredTileSteps& steps) {
    return {steps.begin(), 0, 0};
  }

  nuv_compiler::LoweredTileStep step() const { return *at; }
  // Past the current step, which is an exchange step or not as `exchange` says.
  void advance(bool exchange) {
    if (exchange) ++exchanges_before;
    ++at;
    ++index;
  }
  void advance() { advance((*at).as_exchange() != nullptr); }
  // On to step `end` (not before the current one).
  void advance_to(std::size_t end) {
    while (index < end) advance();
  }
};

}  // namespace nuv_runtime::static_codegen
