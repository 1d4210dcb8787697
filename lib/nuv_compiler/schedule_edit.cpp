#include "nuv_compiler/schedule_edit.hpp"

#include <ranges>

#include "nuv_compiler/compose.hpp"
#include "nuv_compiler/detail/schedule_index.hpp"

namespace nuv_compiler {

namespace {

// The innermost edit open on this thread.
thread_local ScheduleEdit* innermost_open = nullptr;

}  // namespace

ScheduleEdit::ScheduleEdit(Schedule& schedule)
    : schedule_(schedule),
      previous_(innermost_open),
      allocations_(schedule.allocations.size()),
      phases_(schedule.phases.size()) {
  for (ScheduleEdit* open = previous_; open != nullptr; open = open->previous_) {
    if (&open->schedule_ == &schedule) {
      enclosing_ = open;
      break;
    }
  }
  innermost_open = this;
}

ScheduleEdit::~ScheduleEdit() {
  if (!committed_) restore();
  innermost_open = previous_;
}

void ScheduleEdit::commit() {
  if (committed_) return;
  committed_ = true;
  if (enclosing_ == nullptr) return;
  // The enclosing edit takes back only what was there before it opened; whatever came after
  // goes with its truncation.
  for (const Lifetime& lifetime : lifetimes_) {
    if (lifetime.allocation < enclosing_->allocations_) enclosing_->lifetimes_.push_back(lifetime);
  }
  enclosing_->peaks_.insert(enclosing_->peaks_.end(), peaks_.begin(), peaks_.end());
  enclosing_->index_told_ = enclosing_->index_told_ || index_told_;
}

void ScheduleEdit::add_allocation(const Allocation& allocation) {
  schedule_.allocations.push_back(allocation);
}

void ScheduleEdit::add_allocations(std::span<const Allocation> allocations) {
  schedule_.allocations.insert(schedule_.allocations.end(), allocations.begin(), allocations.end());
}

PhaseIndex ScheduleEdit::add_exchange(std::vector<Transfer> transfers) {
  return schedule_.push_exchange(std::move(transfers));
}

PhaseIndex ScheduleEdit::add_compute(std::vector<KernelCommand> commands) {
  return schedule_.push_compute(std::move(commands));
}

void ScheduleEdit::set_lifetime(std::size_t i, PhaseIndex live_from, PhaseIndex live_until) {
  Allocation& allocation = schedule_.allocations[i];
  // An allocation added by this edit goes with it; only earlier ones need their lifetime back.
  if (i < allocations_) lifetimes_.push_back({i, allocation.live_from, allocation.live_until});
  allocation.live_from = live_from;
  allocation.live_until = live_until;
  // An index that has taken the allocation in is told; one that has not yet takes it in with its
  // new lifetime.
  if (const auto& index = schedule_.index.index; index && !index->within(i, kOpenEnd)) {
    index->lifetime_changed(schedule_, i);
    index_told_ = true;
  }
}

std::expected<void, CompileError> ScheduleEdit::append_child(Schedule& child) {
  const std::size_t peaks = peaks_.size();
  if (child.tile_count == schedule_.tile_count) {
    for (const auto& [tile, bytes] : child.peak_sram) {
      const auto found = schedule_.peak_sram.find(tile);
      peaks_.emplace_back(tile, found == schedule_.peak_sram.end()
                                    ? std::nullopt
                                    : std::optional<std::uint32_t>(found->second));
    }
  }
  auto appended = append_child_schedule(schedule_, child);
  if (!appended) peaks_.resize(peaks);
  return appended;
}

void ScheduleEdit::restore() {
  for (const Lifetime& lifetime : std::views::reverse(lifetimes_)) {
    Allocation& allocation = schedule_.allocations[lifetime.allocation];
    allocation.live_from = lifetime.live_from;
    allocation.live_until = lifetime.live_until;
  }
  for (const auto& [tile, bytes] : std::views::reverse(peaks_)) {
    if (bytes) {
      schedule_.peak_sram[tile] = *bytes;
    } else {
      schedule_.peak_sram.erase(tile);
    }
  }
  schedule_.allocations.erase(schedule_.allocations.begin() + allocations_,
                              schedule_.allocations.end());
  schedule_.phases.erase(schedule_.phases.begin() + phases_, schedule_.phases.end());
  // An index that saw nothing of the edit still holds; one that did is indexed anew on its next
  // use.
  const auto& index = schedule_.index.index;
  if (index && (index_told_ || !index->within(allocations_, phases_))) schedule_.forget_index();
}

}  // namespace nuv_compiler
