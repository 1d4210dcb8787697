#pragma once
// Hand-made tile programs for the planner tests: exchange steps with chosen rows, kernel calls
// with chosen addresses, idle steps. They are laid out as lowering lays them out: the tile's own
// exchanges and calls, and shared slots for its inactive exchanges and idle phases.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nuv_compiler/schedule.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/rows.hpp"

namespace nuv_runtime::testing {

using nuv_compiler::LoweredTileProgram;
using nuv_compiler::LoweredTileStep;
using nuv_compiler::PhaseIndex;
using nuv_compiler::SharedRow;

// The first and last words of an exchange row that sends.
inline constexpr std::uint32_t kEntry = 0x41800003;
inline constexpr std::uint32_t kReturn = 0x43A00000;

inline SharedRow row_of(std::vector<std::uint32_t> words) {
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(words));
}

// One inactive row shared by every step, as lowering shares it.
inline const SharedRow& inactive_row() {
  static const SharedRow row =
      row_of({nuv_exchange::kInactiveRow.begin(), nuv_exchange::kInactiveRow.end()});
  return row;
}

struct Call {
  std::uint32_t output = 0x70000;
  std::vector<std::uint32_t> inputs = {0x71000, 0x72000};
  std::vector<std::uint32_t> arguments = {};
  std::string operation = "gemm_f16_accumulate_small_rows";
};

// The kernel a default Call runs.
inline const std::string kGemm = Call{}.operation;

class ProgramBuilder {
 public:
  // A step with the inactive row is one of the shared slots.
  ProgramBuilder& exchange(PhaseIndex phase, SharedRow row) {
    const bool own = row != inactive_row();
    add_slot(true, phase);
    if (own) {
      own_.push_back({step(), step(), static_cast<std::uint32_t>(exchanges_.size()), true});
      exchanges_.push_back({phase, 0, std::move(row)});
    }
    ++size_;
    return *this;
  }

  ProgramBuilder& compute(PhaseIndex phase, const Call& call) {
    // Lowered commands refer to the schedule's own: keep ours for the whole test run.
    static std::deque<nuv_compiler::KernelCommand> schedule_commands;
    const nuv_compiler::KernelCommand& command =
        schedule_commands.emplace_back(nuv_compiler::KernelCommand{
            .tile = 0,
            .output = 1,
            .inputs = std::vector<nuv_compiler::TensorId>(call.inputs.size(), 2),
            .arguments = call.arguments,
            .specialization = {.operation = call.operation}});
    add_slot(false, phase);
    own_.push_back({step(), step(), static_cast<std::uint32_t>(commands_.size()), false});
    commands_.push_back(nuv_compiler::LoweredComputeCommand{.op = phase,
                                                            .phase = phase,
                                                            .command = &command,
                                                            .output_address = call.output,
                                                            .input_addresses = call.inputs});
    ++size_;
    return *this;
  }

  ProgramBuilder& idle(PhaseIndex phase) {
    add_slot(false, phase);
    ++size_;
    return *this;
  }

  LoweredTileProgram build() {
    return LoweredTileProgram{
        0, nuv_compiler::LoweredTileSteps(std::move(slots_), size_, std::move(own_),
                                          std::move(exchanges_), std::move(commands_))};
  }

 private:
  std::uint32_t step() const { return static_cast<std::uint32_t>(size_); }
  // Every step has its slot: what the tile would do there without a part.
  void add_slot(bool exchange, PhaseIndex phase) {
    if (exchange) {
      slots_->slots.push_back({true, slots_->inactive.size()});
      slots_->inactive.push_back({phase, 0, inactive_row()});
    } else {
      slots_->slots.push_back({false, slots_->idle.size()});
      slots_->idle.push_back({phase, phase});
    }
  }

  std::shared_ptr<nuv_compiler::LoweredStepSlots> slots_ =
      std::make_shared<nuv_compiler::LoweredStepSlots>();
  std::size_t size_ = 0;
  std::vector<nuv_compiler::LoweredTileSteps::Own> own_;
  std::vector<LoweredTileStep::Exchange> exchanges_;
  std::vector<nuv_compiler::LoweredComputeCommand> commands_;
};

// A program from its phases, separated by blanks, each the letters of its steps ("-" for none).
// Exchange rows: E (send word 0x782C0000 at index 1), F (0x782C0800 at index 1), G (0x782C0800
// at index 2), Q (no send word), e (inactive). Calls: C (output 0x70000, inputs 0x71000 and
// 0x72000, no argument), D (second input 0x73000), K (kernel add_f16), A (one argument 7), 1 and
// 3 (that many inputs), S (six arguments), X and Y (three arguments; add_f16 and C's kernel), V
// and W (four arguments; C's kernel and add_f16). I: idle.
inline LoweredTileProgram program_from(std::string_view spec) {
  static const std::map<char, SharedRow> rows = {
      {'E', row_of({kEntry, 0x782C0000, kReturn})},
      {'F', row_of({kEntry, 0x782C0800, kReturn})},
      {'G', row_of({kEntry, 0x40A00010, 0x782C0800, kReturn})},
      {'Q', row_of({kEntry, 0x40A00020, kReturn})},
      {'e', inactive_row()}};
  static const std::map<char, Call> calls = {
      {'C', Call{}},
      {'D', Call{.inputs = {0x71000, 0x73000}}},
      {'K', Call{.operation = "add_f16"}},
      {'A', Call{.arguments = {7}}},
      {'1', Call{.inputs = {0x71000}}},
      {'3', Call{.inputs = {0x71000, 0x72000, 0x73000}}},
      {'S', Call{.arguments = {1, 2, 3, 4, 5, 6}}},
      {'X', Call{.arguments = {1, 2, 3}, .operation = "add_f16"}},
      {'Y', Call{.arguments = {1, 2, 3}}},
      {'V', Call{.arguments = {1, 2, 3, 4}}},
      {'W', Call{.arguments = {1, 2, 3, 4}, .operation = "add_f16"}}};
  ProgramBuilder program;
  std::istringstream phases{std::string(spec)};
  std::string letters;
  for (PhaseIndex phase = 0; phases >> letters; ++phase) {
    for (const char letter : letters) {
      if (letter == 'I') program.idle(phase);
      if (const auto row = rows.find(letter); row != rows.end())
        program.exchange(phase, row->second);
      if (const auto call = calls.find(letter); call != calls.end())
        program.compute(phase, call->second);
    }
  }
  return program.build();
}

}  // namespace nuv_runtime::testing
