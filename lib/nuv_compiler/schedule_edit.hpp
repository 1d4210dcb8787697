#pragma once
// The one way the appenders change a schedule: through an edit opened on it, which takes every
// added phase and allocation, every lifetime change and every child schedule appended, and which
// either is committed whole or, destroyed without a commit (a refusal part-way), leaves the
// schedule exactly as it was. The schedule's plain fields stay the truth that everything else
// reads; the edit only remembers what it must take back, so a restore costs what was changed,
// never a copy of the schedule.
//
// Edits nest: a builder that composes several appenders opens its own edit around theirs, and an
// inner edit that commits hands what it would have taken back to the innermost edit still open
// on the same schedule on this thread, so the builder's refusal takes the committed steps back
// too. The open edits of a thread are a chain that each edit's construction and destruction keep
// (they are scoped objects, so they close in the reverse order of their opening); that chain is
// the only state the edits keep outside themselves.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler {

class ScheduleEdit {
 public:
  explicit ScheduleEdit(Schedule& schedule);
  // Takes everything back unless committed.
  ~ScheduleEdit();
  ScheduleEdit(const ScheduleEdit&) = delete;
  ScheduleEdit& operator=(const ScheduleEdit&) = delete;

  // The schedule as edited so far, for reading.
  const Schedule& schedule() const { return schedule_; }

  void add_allocation(const Allocation& allocation);
  void add_allocations(std::span<const Allocation> allocations);
  // Appends an exchange or compute phase (Schedule::push_exchange, push_compute) and returns
  // its index.
  PhaseIndex add_exchange(std::vector<Transfer> transfers);
  PhaseIndex add_compute(std::vector<KernelCommand> commands);

  // Gives allocation `i` the lifetime [live_from, live_until) and keeps the schedule's index
  // current.
  void set_lifetime(std::size_t i, PhaseIndex live_from, PhaseIndex live_until);

  // append_child_schedule through the edit, with its errors; a refused child adds nothing.
  std::expected<void, CompileError> append_child(Schedule& child);

  // Keeps every change; the edit then takes nothing back, and an enclosing edit on the same
  // schedule takes over what it would have.
  void commit();

 private:
  void restore();

  Schedule& schedule_;
  // The edit open on this thread before this one, whatever its schedule, and the innermost
  // enclosing edit on the same schedule, if any.
  ScheduleEdit* previous_ = nullptr;
  ScheduleEdit* enclosing_ = nullptr;
  std::size_t allocations_ = 0;
  std::size_t phases_ = 0;
  bool committed_ = false;
  // Whether the index took in a lifetime change: it cannot give one back and is dropped on a
  // restore, to be indexed anew on its next use.
  bool index_told_ = false;
  struct Lifetime {
    std::size_t allocation = 0;
    PhaseIndex live_from = 0;
    PhaseIndex live_until = 0;
  };
  // Earlier lifetimes of the allocations that were there before the edit, oldest first.
  std::vector<Lifetime> lifetimes_;
  // Earlier peak-SRAM entries (none: absent) of the tiles a child touched, oldest first.
  std::vector<std::pair<std::uint16_t, std::optional<std::uint32_t>>> peaks_;
};

}  // namespace nuv_compiler
