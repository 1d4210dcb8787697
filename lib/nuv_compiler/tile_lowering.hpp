#pragma once
// Per-tile program lowering: a finished schedule becomes one ordered step list per logical tile,
// from which the runtime generates each tile's code.
//
// A step is the tile's exchange program for one exchange phase (its own words, or the shared
// inactive row when it takes no part), one kernel call with every tensor address resolved on the
// tile, or an idle marker for a compute phase without a call on the tile. Rows are shared, never
// copied: every inactive step refers to one inactive row, and each active tile's words for a
// phase are held once (by lower_tile_programs, once for all the steps whose words are equal).
// Commands refer to the schedule's own: the programs borrow the schedule, which must outlive them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/topology.hpp"
#include "platform/debug.hpp"
#include "platform/inline_vector.hpp"

namespace nuv_compiler {

// A read-only exchange program shared between steps.
using SharedRow = std::shared_ptr<const std::vector<std::uint32_t>>;

// A kernel command with its tensors resolved to SRAM addresses on its tile. It refers to the
// schedule's command for everything the lowering does not resolve (tensors, arguments,
// specialization, metadata) instead of copying it: the schedule must outlive the lowered programs
// and stay unchanged while they are in use. A deep schedule lowers to millions of these, written
// once into fresh memory: one reference instead of one per field keeps each to half a cache line.
struct LoweredComputeCommand {
  // One per command of the schedule: phase numbers in 32 bits (an op is its phase's index).
  PhaseField op = 0;
  PhaseField phase = 0;
  const KernelCommand* command = nullptr;  // the schedule's, never null once lowered
  std::uint32_t output_address = 0;
  InlineVector<std::uint32_t, 2> input_addresses = {};  // in `inputs()` order

  const decltype(KernelCommand::output)& output() const { return command->output; }
  const decltype(KernelCommand::inputs)& inputs() const { return command->inputs; }
  const decltype(KernelCommand::arguments)& arguments() const { return command->arguments; }
  const SpecializationKey& specialization() const { return command->specialization; }
  const Metadata& metadata() const { return command->metadata; }

  friend bool operator==(const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
    return a.op == b.op && a.phase == b.phase && a.output() == b.output() &&
           a.inputs() == b.inputs() && a.output_address == b.output_address &&
           a.input_addresses == b.input_addresses && a.arguments() == b.arguments() &&
           a.specialization() == b.specialization() && a.metadata() == b.metadata();
  }
};
static_assert(sizeof(LoweredComputeCommand) == 32);

// A kernel call's operation and scalar arguments, copied beside the tile's lowered commands. A
// pass over one tile's calls reads these in order, where the schedule's commands they come from
// lie a tile count apart, a cache miss each: at full size, millions.
struct LoweredCallWords {
  InternedText operation;
  InlineVector<std::uint32_t, 3> arguments;
};
static_assert(sizeof(LoweredCallWords) == 20);

// One step of a tile's program: a view of a record that the program (or, for the steps every
// idle tile shares, the lowering) holds; cheap to copy and valid as long as its program.
class LoweredTileStep {
 public:
  // The tile's part in exchange phase `phase`: its program for epoch `epoch` (always 0), or the
  // inactive row.
  // Held once per tile and exchange step it takes part in, millions at full size: 24 bytes.
  struct Exchange {
    PhaseField phase = 0;
    std::uint32_t epoch = 0;
    SharedRow row;  // a tile without a part shares the inactive row (nuv_exchange::kInactiveRow)
  };
  // The tile has no kernel call in compute phase `phase`.
  struct IdleCompute {
    OpId op = 0;
    PhaseIndex phase = 0;
  };

  explicit LoweredTileStep(const Exchange& exchange) : exchange_(&exchange) {}
  explicit LoweredTileStep(const LoweredComputeCommand& compute) : compute_(&compute) {}
  explicit LoweredTileStep(const IdleCompute& idle) : idle_(&idle) {}

  const Exchange* as_exchange() const { return exchange_; }
  const LoweredComputeCommand* as_compute() const { return compute_; }
  const IdleCompute* as_idle_compute() const { return idle_; }
  // The schedule phase this step belongs to. Inline, as every walk over the steps asks it.
  PhaseIndex phase() const {
    if (exchange_ != nullptr) return exchange_->phase;
    if (compute_ != nullptr) return compute_->phase;
    return idle_->phase;
  }

 private:
  const Exchange* exchange_ = nullptr;
  const LoweredComputeCommand* compute_ = nullptr;
  const IdleCompute* idle_ = nullptr;
};

// The steps every tile shares: per slot (one per lowered exchange epoch and one per compute
// phase, in phase order) the step of a tile that takes no part in it. One per lowering.
struct LoweredStepSlots {
  struct Slot {
    bool exchange = false;
    std::size_t index = 0;  // into `inactive` or `idle`
  };
  std::vector<Slot> slots;
  std::vector<LoweredTileStep::Exchange> inactive;
  std::vector<LoweredTileStep::IdleCompute> idle;
};

// A tile's steps in schedule order. Only the steps in which the tile takes part are held per
// tile; the others are the shared slots' idle steps, so a tile idle for most of a long schedule
// costs next to nothing. Iterable, indexable (in logarithmic time) and sized like a list.
class LoweredTileSteps {
 public:
  // A step the tile takes part in: its position among the tile's steps, its slot, and where its
  // record lies (an index into `exchanges` or `commands`).
  // One per step a tile takes part in, tens of millions at full size: 12 bytes, the kind in the
  // index's top bit (a tile never holds 2^31 records of one kind).
  struct Own {
    std::uint32_t step = 0;
    std::uint32_t slot = 0;
    std::uint32_t index : 31 = 0;
    bool exchange : 1 = false;
  };

  class Iterator {
   public:
    using value_type = LoweredTileStep;
    using difference_type = std::ptrdiff_t;
    using reference = LoweredTileStep;
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;

    Iterator() = default;
    Iterator(const LoweredTileSteps* steps, std::size_t step, std::size_t own)
        : steps_(steps), step_(step), own_(own) {}
    LoweredTileStep operator*() const { return steps_->at_cursor(step_, own_); }
    Iterator& operator++() {
      if (own_ < steps_->own_.size() && steps_->own_[own_].step == step_) ++own_;
      ++step_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.step_ == b.step_; }

   private:
    const LoweredTileSteps* steps_ = nullptr;
    std::size_t step_ = 0;
    std::size_t own_ = 0;  // the first own step at or after step_
  };

  LoweredTileSteps() = default;
  LoweredTileSteps(std::shared_ptr<const LoweredStepSlots> slots, std::size_t size,
                   std::vector<Own> own, std::vector<LoweredTileStep::Exchange> exchanges,
                   std::vector<LoweredComputeCommand> commands);
  // The same with the own steps, exchange records, commands and their call words (one per
  // command, in the same order) held by `owner`, which may hold other tiles' as well. Copies of
  // the steps share the exchange records.
  LoweredTileSteps(std::shared_ptr<const LoweredStepSlots> slots, std::size_t size,
                   std::shared_ptr<const void> owner, std::span<const Own> own,
                   std::span<LoweredTileStep::Exchange> exchanges,
                   std::span<const LoweredComputeCommand> commands,
                   std::span<const LoweredCallWords> call_words)
      : slots_(std::move(slots)),
        size_(size),
        owner_(std::move(owner)),
        own_(own),
        exchanges_(exchanges),
        commands_(commands),
        call_words_(call_words) {
    if (call_words_.size() != commands_.size()) {
      nuv_platform::internal_fault("nuv_compiler", "lowered commands without their call words");
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Iterator begin() const { return Iterator(this, 0, 0); }
  Iterator end() const { return Iterator(this, size_, own_.size()); }
  // An iterator at step `i` (at most `size()`), found in logarithmic time: a walk over a part
  // of the steps then costs that part, not the steps before it.
  Iterator iterator_at(std::size_t i) const;
  LoweredTileStep operator[](std::size_t i) const;
  // As operator[]; past the end is an internal fault: callers bound `i` by `size()`.
  LoweredTileStep at(std::size_t i) const;
  LoweredTileStep front() const { return (*this)[0]; }
  // The exchange steps the tile takes part in, in order, open to a pass that rewrites or shares
  // their rows.
  std::span<LoweredTileStep::Exchange> own_exchanges() { return exchanges_; }
  std::span<const LoweredTileStep::Exchange> own_exchanges() const { return exchanges_; }
  // The tile's kernel calls, in step order: a pass that needs only them walks these instead of
  // every step of the schedule.
  std::span<const LoweredComputeCommand> own_commands() const { return commands_; }
  // The operation and arguments of each of own_commands(), at the same index.
  std::span<const LoweredCallWords> own_call_words() const { return call_words_; }
  // The tile's exchange steps: one per exchange slot of the lowering, its own or the inactive
  // one, since an exchange slot never holds a second step of a tile.
  std::size_t exchange_count() const { return slots_ ? slots_->inactive.size() : 0; }
  // Calls `visit(ordinal, exchange)` for every exchange step in order, `ordinal` counting the
  // exchange steps only; stops early when `visit` returns false. Costs the exchange steps and
  // the tile's own steps, never its kernel calls' or idle steps.
  template <class Visit>
  void for_each_exchange(Visit&& visit) const {
    if (!slots_) return;
    std::size_t own = 0;
    const auto next_own = [&] {
      while (own < own_.size() && !own_[own].exchange) ++own;
      return own < own_.size() ? slots_->slots[own_[own].slot].index : slots_->inactive.size();
    };
    std::size_t own_ordinal = next_own();
    for (std::size_t ordinal = 0; ordinal < slots_->inactive.size(); ++ordinal) {
      if (ordinal == own_ordinal) {
        if (!visit(ordinal, exchanges_[own_[own].index])) return;
        ++own;
        own_ordinal = next_own();
      } else if (!visit(ordinal, slots_->inactive[ordinal])) {
        return;
      }
    }
  }
  LoweredTileStep back() const { return (*this)[size_ - 1]; }

 private:
  // The step at `step`, `own` being the first own step at or after it: inline, as it is the
  // body of every walk over the steps.
  LoweredTileStep at_cursor(std::size_t step, std::size_t own) const {
    if (own < own_.size() && own_[own].step == step) {
      const Own& entry = own_[own];
      return entry.exchange ? LoweredTileStep(exchanges_[entry.index])
                            : LoweredTileStep(commands_[entry.index]);
    }
    // Between two own steps every step is one slot: count on from the last own step before it.
    const std::size_t slot = own == 0 ? step : own_[own - 1].slot + (step - own_[own - 1].step);
    const LoweredStepSlots::Slot& shared = slots_->slots[slot];
    return shared.exchange ? LoweredTileStep(slots_->inactive[shared.index])
                           : LoweredTileStep(slots_->idle[shared.index]);
  }

  std::shared_ptr<const LoweredStepSlots> slots_;
  std::size_t size_ = 0;
  // Holds `own_`, `exchanges_` and `commands_`, shared: copies of the steps refer to them. Only
  // the exchange records' rows may change, through own_exchanges().
  std::shared_ptr<const void> owner_;
  std::span<const Own> own_;  // ascending by step
  std::span<LoweredTileStep::Exchange> exchanges_;
  std::span<const LoweredComputeCommand> commands_;
  std::span<const LoweredCallWords> call_words_;
};

static_assert(sizeof(LoweredTileStep::Exchange) == 24);
static_assert(sizeof(LoweredTileSteps::Own) == 12);

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  LoweredTileSteps steps;  // in schedule phase order
};

// One program per logical tile 0 .. tile_count - 1, in that order; they refer to `schedule`. For
// every exchange phase with transfers each program gets one Exchange step; for every compute phase
// one Compute step per command of its tile, in command order, or else one IdleCompute step.
// Exchange phases without transfers give no step.
//
// Errors: those of the exchange lowering, unchanged; Graph "exchange phase {} transfer tile {}
// exceeds tile count {}" for a transfer touching a tile the schedule does not have; Graph
// "compute command tile {} exceeds tile count {}"; Memory "missing home allocation for tensor {}
// on tile {}" for an output without a home, or an input with neither a staged copy for the phase
// nor a home.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology);

// The same from the schedule's exchange lowering that the caller already holds (what
// lower_exchanges gives for `schedule` and `topology`), instead of lowering every exchange again.
// The tiles' programs are taken out of `exchanges` as they are, and each phase's groups are
// released as soon as its programs are taken. The programs equal those of the plain function, and
// so do the errors that follow the exchange lowering's own, in the same order; besides, Graph
// "exchange lowering does not follow the schedule at phase {}" when `exchanges` does not hold one
// entry per exchange phase of the schedule, in phase order.
std::expected<std::vector<LoweredTileProgram>, CompileError> lower_tile_programs(
    const Schedule& schedule, const nuv_exchange::Topology& topology,
    std::vector<LoweredExchangePhase>&& exchanges);

// Empties the profiling data (specialization shape and role, metadata) of every kernel command in
// the compute phases [start, end); the operation, alignment, worker count, tensors and arguments
// stay. A range reaching past the schedule's phases is cut at its end.
void discard_profile_metadata(Schedule& schedule, PhaseIndex start, PhaseIndex end);

}  // namespace nuv_compiler
