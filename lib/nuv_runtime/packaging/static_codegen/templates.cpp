#include "nuv_runtime/packaging/static_codegen/templates.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "nuv_compiler/kernels.hpp"
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"
#include "nuv_runtime/packaging/static_codegen/step_walk.hpp"
#include "platform/checked.hpp"
#include "platform/thread_scratch.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using nuv_compiler::LoweredComputeCommand;
using nuv_compiler::LoweredTileProgram;
using Wide = std::uint64_t;
constexpr Wide kMaxAddress = 0xFFFFFFFF;

// A kernel call as planning compares it: its operation, its numbers of inputs and of scalar
// arguments, and its operands (the output address, the input addresses, the scalar arguments)
// as far as a supported call has them. Planning reads a tile's calls from the cache, where a
// small view leaves more of them.
constexpr std::size_t kMostOperands = 8;
struct CallView {
  nuv_compiler::InternedText operation;
  // A count beyond 32 bits reads as the largest: no list in memory is that long.
  std::uint32_t inputs = 0;
  std::uint32_t arguments = 0;
  std::array<std::uint32_t, kMostOperands> operands{};
};

std::uint32_t count_of(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
}

// Fills `view`, fresh, field by field, with the call of `command` whose operation and arguments
// `words` holds: a view made aside and copied in would be read back before its parts are stored,
// a stall per call.
void fill_call_view(const LoweredComputeCommand& command,
                    const nuv_compiler::LoweredCallWords& words, CallView& view) {
  view.operation = words.operation;
  view.inputs = count_of(command.input_addresses.size());
  view.arguments = count_of(words.arguments.size());
  std::size_t k = 0;
  view.operands[k++] = command.output_address;
  for (const std::uint32_t address : command.input_addresses) {
    if (k == kMostOperands) return;
    view.operands[k++] = address;
  }
  for (const std::uint32_t argument : words.arguments) {
    if (k == kMostOperands) return;
    view.operands[k++] = argument;
  }
}

RuntimeError not_contiguous() {
  return RuntimeError::message("static template phase range does not map to contiguous tile steps");
}

// Where an instance's steps of one relative phase start among the region's exchange steps and
// calls as gathered, and whether the phase has a step of the instance that is not an exchange (a
// call or an idle step). The phase's steps end where the next phase's start. Both places lie
// below 2^31, as a tile never holds 2^31 records of one kind.
struct PhaseStart {
  std::uint32_t exchange = 0;
  std::uint32_t call : 31 = 0;
  bool other : 1 = false;
};

std::unexpected<RuntimeError> template_error(std::string_view name, std::string_view what) {
  return std::unexpected(RuntimeError::message(fmt::format("template {} {}", name, what)));
}

// What planning one tile's templates reuses from region to region: the walk over the program
// (regions come in step order), the region's exchange steps and calls as one read of the program
// gathers them, where each instance's phases start in them, the calls of one relative phase per
// instance, and the body and records of the region at hand. Every tile needs them at about the
// same size: the thread's scratch, kept from tile to tile. What they hold of an earlier tile is
// cleared or overwritten before it is read.
struct TemplateWalks {
  StepWalk walk;
  std::vector<std::uint32_t> exchanges;  // the plan index of each exchange step, in step order
  std::vector<CallView> region_calls;
  // Per instance, phase_count + 1 entries: its relative phases' starts, then its end.
  std::size_t phase_count = 0;
  std::vector<PhaseStart> phase_starts;
  // Per instance, whether its steps come in phase order within the instance's phases: a step
  // out of it, and every step after, is left out of every phase.
  std::vector<std::uint8_t> in_order;
  std::vector<std::span<const CallView>> calls;  // per instance, its calls of one relative phase
  // Per instance, its first plan patch not before the exchange step at hand: an instance's
  // exchange steps come in plan order, so its patches are met in order too.
  std::vector<std::size_t> patch_at;
  // The body and, per instance, the record as they grow; the plan keeps copies made at their
  // final size.
  std::vector<StaticTemplateStep> steps;
  std::vector<StaticTemplateRecord> records;

  // The place in `phase_starts` where instance `i`'s relative phase `r` starts; its end is the
  // next entry.
  std::size_t start_index(std::size_t i, std::size_t r) const { return i * (phase_count + 1) + r; }
  const PhaseStart* phase_start(std::size_t i, std::size_t r) const {
    return &phase_starts[start_index(i, r)];
  }
};

// The steps of `phases` as the binary search over the phase order finds them, the steps in
// between unread: a walk that reads them checks the order.
std::expected<IndexRange, RuntimeError> searched_step_range(const LoweredTileProgram& program,
                                                            IndexRange phases) {
  if (phases.start >= phases.end) {
    return std::unexpected(RuntimeError::message("static template phase range is empty"));
  }
  // Indexing the steps takes logarithmic time.
  const auto& steps = program.steps;
  const auto first_at = [&](std::size_t phase) {
    std::size_t low = 0;
    std::size_t high = steps.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (steps[middle].phase() < phase) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  };
  const IndexRange range{first_at(phases.start), first_at(phases.end)};
  if (range.start >= range.end) return std::unexpected(not_contiguous());
  return range;
}

// The region's instances as step ranges, checked: at least two, ordered, back to back after
// `previous_end`, of one phase count. The phases of the steps inside are left to the walk that
// plans the instances, which reads each step once and stops at one of another phase.
std::expected<StaticTemplatePlan, RuntimeError> plan_instances(const LoweredTileProgram& program,
                                                               const StaticTemplateRegion& region,
                                                               std::size_t previous_end) {
  const std::size_t instances = region.phase_instances.size();
  if (instances < 2) return template_error(region.name, "requires at least two instances");
  StaticTemplatePlan plan;
  plan.name = region.name;
  plan.instance_steps.reserve(instances);
  for (const IndexRange& phases : region.phase_instances) {
    const auto range = searched_step_range(program, phases);
    if (!range) return std::unexpected(range.error());
    plan.instance_steps.push_back(*range);
  }
  bool ordered = plan.instance_steps.front().start >= previous_end;
  for (std::size_t i = 0; i + 1 < instances; ++i) {
    ordered = ordered && plan.instance_steps[i].end == plan.instance_steps[i + 1].start;
  }
  if (!ordered) {
    return template_error(region.name,
                          "instances must be ordered, contiguous, and non-overlapping");
  }
  const std::size_t phase_count =
      region.phase_instances.front().end - region.phase_instances.front().start;
  for (const IndexRange& phases : region.phase_instances) {
    if (phases.end - phases.start != phase_count) {
      return template_error(region.name, "instances have different phase counts");
    }
  }
  return plan;
}

// Reads the region's steps once, in step order: each exchange step's plan index into
// `walks.exchanges`, each call (from its lowered command and call words) into
// `walks.region_calls`, and where each instance's relative phases start in them into
// `walks.phase_starts`. Planning visits every instance phase by phase: read in place, each visit
// would wait for the lowering's records of the step, a dozen streams at once, more than the
// hardware follows.
//
// An instance's phase r holds its steps of phase start + r, as long as they come in phase order:
// from a step of an earlier phase, or of none of the instance's, on, its steps fall in no phase,
// and planning refuses the region once its phases are planned.
void gather_region(TemplateWalks& walks, const LoweredTileProgram& program,
                   const StaticTemplatePlan& plan, const StaticTemplateRegion& region,
                   std::span<const IndexedPlanPatch> plan_patches) {
  // A call's lowered command and call words lie among the tile's own, in step order.
  const std::span<const LoweredComputeCommand> own_commands = program.steps.own_commands();
  const std::span<const nuv_compiler::LoweredCallWords> call_words = program.steps.own_call_words();
  const std::size_t instances = plan.instance_steps.size();
  const std::size_t phase_count =
      region.phase_instances.front().end - region.phase_instances.front().start;
  StepWalk& walk = walks.walk;
  walk.advance_to(plan.instance_steps.front().start);
  walks.exchanges.clear();
  walks.region_calls.clear();
  walks.phase_count = phase_count;
  walks.phase_starts.resize(instances * (phase_count + 1));
  walks.in_order.assign(instances, 1);
  walks.patch_at.clear();
  for (std::size_t i = 0; i < instances; ++i) {
    const IndexRange& range = plan.instance_steps[i];
    const std::size_t first_phase = region.phase_instances[i].start;
    PhaseStart* const starts = walks.phase_starts.data() + walks.start_index(i, 0);
    const auto start_here = [&] {
      return PhaseStart{static_cast<std::uint32_t>(walks.exchanges.size()),
                        static_cast<std::uint32_t>(walks.region_calls.size()), false};
    };
    std::size_t r = 0;
    starts[0] = start_here();
    walks.patch_at.push_back(
        static_cast<std::size_t>(std::ranges::lower_bound(plan_patches, walk.exchanges_before, {},
                                                          &IndexedPlanPatch::plan_index) -
                                 plan_patches.begin()));
    bool in_order = true;
    while (walk.index < range.end) {
      const nuv_compiler::LoweredTileStep step = walk.step();
      const bool exchange = step.as_exchange() != nullptr;
      const nuv_compiler::PhaseIndex phase = step.phase();
      in_order = in_order && phase >= first_phase + r && phase - first_phase < phase_count;
      if (in_order) {
        for (; r < phase - first_phase; ++r) starts[r + 1] = start_here();
        if (exchange) {
          walks.exchanges.push_back(static_cast<std::uint32_t>(walk.exchanges_before));
        } else {
          starts[r].other = true;
          if (const LoweredComputeCommand* command = step.as_compute()) {
            // Filled in place, for the reason fill_call_view gives.
            fill_call_view(*command,
                           call_words[static_cast<std::size_t>(command - own_commands.data())],
                           walks.region_calls.emplace_back());
          }
        }
      }
      walk.advance(exchange);
    }
    for (; r < phase_count; ++r) starts[r + 1] = start_here();
    walks.in_order[i] = in_order ? 1 : 0;
  }
}

// Whether relative phase `r` is an exchange phase in every instance (each has steps, all
// exchanges), a compute phase (no instance has an exchange step), or mixed.
enum class PhaseKind { Exchange, Compute, Mixed };
PhaseKind phase_kind(const TemplateWalks& walks, std::size_t r) {
  bool all_exchange = true;
  bool no_exchange = true;
  for (std::size_t i = 0; i < walks.in_order.size(); ++i) {
    const PhaseStart* const start = walks.phase_start(i, r);
    const bool has_exchange = start[1].exchange > start[0].exchange;
    all_exchange = all_exchange && has_exchange && !start[0].other;
    no_exchange = no_exchange && !has_exchange;
  }
  if (all_exchange) return PhaseKind::Exchange;
  return no_exchange ? PhaseKind::Compute : PhaseKind::Mixed;
}

// The body steps of an exchange phase, one per exchange epoch, and each instance's record
// words for them.
std::expected<void, RuntimeError> plan_exchange_phase(
    TemplateWalks& walks, std::span<const std::uint32_t> plan_addresses,
    const std::vector<bool>& plan_activity, std::span<const IndexedPlanPatch> plan_patches,
    StaticTemplatePlan& plan, std::size_t r) {
  const std::size_t instances = plan.instance_steps.size();
  const auto epochs_of = [&](std::size_t i) {
    return walks.phase_start(i, r)[1].exchange - walks.phase_start(i, r)[0].exchange;
  };
  const std::size_t epochs = epochs_of(0);
  for (std::size_t i = 0; i < instances; ++i) {
    if (epochs_of(i) != epochs) {
      return template_error(plan.name, fmt::format("changes exchange epoch count in phase {}", r));
    }
  }
  const auto plan_index = [&](std::size_t i, std::size_t e) {
    return walks.exchanges[walks.phase_start(i, r)->exchange + e];
  };
  for (std::size_t e = 0; e < epochs; ++e) {
    for (std::size_t i = 0; i < instances; ++i) {
      const std::size_t k = plan_index(i, e);
      if (k >= plan_addresses.size() || k >= plan_activity.size()) {
        return std::unexpected(RuntimeError::message("template exchange has no plan address"));
      }
      std::size_t& at = walks.patch_at[i];
      while (at < plan_patches.size() && plan_patches[at].plan_index < k) ++at;
    }
    const auto patch_of = [&](std::size_t i) -> const StaticPlanPatch* {
      const std::size_t at = walks.patch_at[i];
      return at < plan_patches.size() && plan_patches[at].plan_index == plan_index(i, e)
                 ? &plan_patches[at].patch
                 : nullptr;
    };
    const auto active_of = [&](std::size_t i) {
      return static_cast<bool>(plan_activity[plan_index(i, e)]);
    };
    StaticTemplateStep::Exchange step;
    step.active = active_of(0);
    for (std::size_t i = 0; i < instances; ++i) {
      step.dynamic_active = step.dynamic_active || active_of(i) != step.active;
      if (const StaticPlanPatch* patch = patch_of(i)) {
        if (!step.sender_word_offset) step.sender_word_offset = patch->word_offset;
        step.dynamic_sender_offset =
            step.dynamic_sender_offset || patch->word_offset != *step.sender_word_offset;
      }
    }
    for (std::size_t i = 0; i < instances; ++i) {
      StaticTemplateRecord& record = walks.records[i];
      const StaticPlanPatch* patch = patch_of(i);
      if (step.sender_word_offset) {
        if (step.dynamic_sender_offset) record.push_value(patch ? patch->word_address : 0);
        record.push_value(patch ? patch->instruction : 0);
      }
      record.push_value(plan_addresses[plan_index(i, e)]);
      if (step.dynamic_active) record.push_value(active_of(i) ? 1 : 0);
    }
    walks.steps.emplace_back(step);
  }
  return {};
}

// One call of a relative phase, as plan_template_compute_step describes, over calls as planning
// gathers them.
std::expected<StaticTemplateStep::Compute, RuntimeError> plan_compute_call(
    std::span<const std::span<const CallView>> commands, std::size_t command_index,
    std::span<StaticTemplateRecord> records, std::string_view template_name,
    std::size_t relative_phase) {
  const auto call = [&](std::size_t instance) -> const CallView* {
    return command_index < commands[instance].size() ? &commands[instance][command_index] : nullptr;
  };
  const CallView* first = nullptr;
  for (std::size_t instance = 0; instance < commands.size() && first == nullptr; ++instance) {
    first = call(instance);
  }
  if (first == nullptr) {
    return std::unexpected(RuntimeError::message(fmt::format(
        "template {} has no call {} in phase {}", template_name, command_index, relative_phase)));
  }
  const auto abi_error = [&](std::string_view what) {
    return std::unexpected(
        RuntimeError::message(fmt::format("template {} {} compute ABI in phase {} call {}",
                                          template_name, what, relative_phase, command_index)));
  };

  const std::uint32_t inputs = first->inputs;
  const std::uint32_t arguments = first->arguments;
  StaticTemplateStep::Compute step{first->operation, {}, {}, false, false};
  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    const CallView* command = call(instance);
    if (command == nullptr) {
      step.conditional = true;
      continue;
    }
    if (command->inputs != inputs || command->arguments != arguments) {
      return abi_error("changes");
    }
    step.dynamic_kernel |= command->operation != first->operation;
  }
  // The body loads a dynamic kernel's address into m8 before the operands, and operand k into
  // m(k + 2): a fourth scalar argument would overwrite the kernel address.
  if (inputs != 2 || arguments > 5 || (step.dynamic_kernel && arguments > 3)) {
    return abi_error("has unsupported");
  }

  // Within kMostOperands, as the check above bounds both counts. Each call's operands are
  // compared with the first's all at once, whatever their count: the ones past it are left out.
  const std::size_t operand_count = std::size_t{1} + inputs + arguments;
  unsigned dynamic = 0;
  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    const CallView* command = call(instance);
    if (command == nullptr) continue;
    for (std::size_t k = 0; k < kMostOperands; ++k) {
      dynamic |= static_cast<unsigned>(command->operands[k] != first->operands[k]) << k;
    }
  }
  for (std::size_t k = 0; k < operand_count; ++k) {
    step.operands.push_back(first->operands[k]);
    step.dynamic_operands.push_back(((dynamic >> k) & 1U) != 0);
  }

  // The instances call a few kernels, most often the one the instance before called: its
  // symbol is not named anew.
  nuv_compiler::InternedText symbol_of;
  nuv_compiler::InternedText symbol;
  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    const CallView* command = call(instance);
    StaticTemplateRecord& record = records[instance];
    if (step.conditional) record.push_value(command ? 1 : 0);
    if (step.dynamic_kernel) {
      if (command == nullptr) {
        record.push_value(0);
      } else {
        if (symbol.empty() || command->operation != symbol_of) {
          symbol_of = command->operation;
          symbol = nuv_compiler::kernels::kernel_symbol(command->operation);
        }
        record.push_symbol(symbol);
      }
    }
    for (std::size_t k = 0; k < operand_count; ++k) {
      if (!step.dynamic_operands[k]) continue;
      record.push_value(command == nullptr ? step.operands[k] : command->operands[k]);
    }
  }
  return step;
}

// The body steps of a compute phase, one per call index (an idle step when no instance calls),
// and each instance's record words for them.
std::expected<void, RuntimeError> plan_compute_phase(TemplateWalks& walks, StaticTemplatePlan& plan,
                                                     std::size_t r) {
  auto& calls = walks.calls;
  std::size_t command_count = 0;
  for (std::size_t i = 0; i < plan.instance_steps.size(); ++i) {
    const PhaseStart* const start = walks.phase_start(i, r);
    calls[i] = std::span<const CallView>(walks.region_calls)
                   .subspan(start[0].call, start[1].call - start[0].call);
    command_count = std::max(command_count, calls[i].size());
  }
  if (command_count == 0) walks.steps.emplace_back(StaticTemplateStep::Idle{});
  for (std::size_t c = 0; c < command_count; ++c) {
    auto step = plan_compute_call(calls, c, walks.records, plan.name, r);
    if (!step) return std::unexpected(step.error());
    walks.steps.emplace_back(std::move(*step));
  }
  return {};
}

}  // namespace

std::expected<std::uint32_t, RuntimeError> record_bytes(const StaticTemplateRecord& record) {
  const Wide bytes = Wide{4} * record.size();
  if (bytes > kMaxAddress) {
    return std::unexpected(RuntimeError::message("static template record size overflow"));
  }
  return static_cast<std::uint32_t>(bytes);
}

std::expected<IndexRange, RuntimeError> phase_range_to_step_range(const LoweredTileProgram& program,
                                                                  IndexRange phases) {
  const auto range = searched_step_range(program, phases);
  if (!range) return range;
  const auto& steps = program.steps;
  // The search trusts the phase order; a step of another phase inside the range shows it broken
  // there. The walk costs the range.
  auto at = steps.iterator_at(range->start);
  for (std::size_t i = range->start; i < range->end; ++i, ++at) {
    if (!phases.contains((*at).phase())) return std::unexpected(not_contiguous());
  }
  return range;
}

std::expected<StaticTemplateStep::Compute, RuntimeError> plan_template_compute_step(
    std::span<const std::vector<const LoweredComputeCommand*>> commands, std::size_t command_index,
    std::span<StaticTemplateRecord> records, std::string_view template_name,
    std::size_t relative_phase) {
  // Every instance's views are made whole before any is pointed to.
  std::vector<std::vector<CallView>> views(commands.size());
  std::vector<std::span<const CallView>> viewed;
  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    for (const LoweredComputeCommand* command : commands[instance]) {
      fill_call_view(*command, {command->specialization().operation, command->arguments()},
                     views[instance].emplace_back());
    }
    viewed.emplace_back(views[instance]);
  }
  return plan_compute_call(viewed, command_index, records, template_name, relative_phase);
}

std::expected<std::vector<StaticTemplatePlan>, RuntimeError> plan_static_templates(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor) {
  const std::size_t exchange_steps = program.steps.exchange_count();
  if (plan_addresses.size() > exchange_steps) {
    return std::unexpected(
        RuntimeError::message("unused exchange plan while planning static templates"));
  }
  if (plan_patches.size() > exchange_steps) {
    return std::unexpected(
        RuntimeError::message("unused exchange plan patch while planning static templates"));
  }
  std::vector<bool> activity;
  activity.reserve(exchange_steps);
  program.steps.for_each_exchange(
      [&](std::size_t, const nuv_compiler::LoweredTileStep::Exchange& exchange) {
        activity.push_back(exchange_row_is_active(exchange.row));
        return true;
      });
  std::vector<IndexedPlanPatch> present;
  for (std::size_t k = 0; k < plan_patches.size(); ++k) {
    if (!plan_patches[k]) continue;
    const auto index = nuv_platform::narrow<std::uint32_t>(k);
    if (!index) return std::unexpected(RuntimeError(index.error()));
    present.push_back({*index, *plan_patches[k]});
  }
  return plan_static_templates(program, plan_addresses, activity, present, regions, cursor);
}

std::expected<std::vector<StaticTemplatePlan>, RuntimeError> plan_static_templates(
    const LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    const std::vector<bool>& plan_activity, std::span<const IndexedPlanPatch> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor) {
  const auto& steps = program.steps;
  const std::size_t exchange_steps = steps.exchange_count();
  if (plan_addresses.size() > exchange_steps) {
    return std::unexpected(
        RuntimeError::message("unused exchange plan while planning static templates"));
  }
  if (!plan_patches.empty() && plan_patches.back().plan_index >= exchange_steps) {
    return std::unexpected(
        RuntimeError::message("unused exchange plan patch while planning static templates"));
  }
  // Each step's patch is found by a binary search.
  const auto ascending = [](const IndexedPlanPatch& before, const IndexedPlanPatch& after) {
    return before.plan_index >= after.plan_index;
  };
  if (std::ranges::adjacent_find(plan_patches, ascending) != plan_patches.end()) {
    return std::unexpected(
        RuntimeError::message("exchange plan patches out of step order while planning static "
                              "templates"));
  }

  std::vector<StaticTemplatePlan> plans;
  plans.reserve(regions.size());
  Wide record_cursor = cursor;
  std::size_t previous_end = 0;
  const nuv_platform::ThreadScratch<TemplateWalks> borrowed;
  TemplateWalks& walks = *borrowed;
  walks.walk = StepWalk::from_start(steps);
  for (const StaticTemplateRegion& region : regions) {
    auto planned = plan_instances(program, region, previous_end);
    if (!planned) return std::unexpected(planned.error());
    StaticTemplatePlan plan = std::move(*planned);
    const std::size_t instances = plan.instance_steps.size();
    const std::size_t phase_count =
        region.phase_instances.front().end - region.phase_instances.front().start;

    gather_region(walks, program, plan, region, plan_patches);
    walks.records.resize(instances);
    for (StaticTemplateRecord& record : walks.records) record.clear();
    walks.steps.clear();
    walks.calls.resize(instances);
    for (std::size_t r = 0; r < phase_count; ++r) {
      std::expected<void, RuntimeError> planned_phase;
      switch (phase_kind(walks, r)) {
        case PhaseKind::Exchange:
          planned_phase =
              plan_exchange_phase(walks, plan_addresses, plan_activity, plan_patches, plan, r);
          break;
        case PhaseKind::Compute:
          planned_phase = plan_compute_phase(walks, plan, r);
          break;
        case PhaseKind::Mixed:
          return template_error(region.name, fmt::format("changes phase kind in phase {}", r));
      }
      if (!planned_phase) return std::unexpected(planned_phase.error());
    }
    // Steps out of phase order fell in no phase.
    if (std::ranges::find(walks.in_order, 0) != walks.in_order.end()) {
      return std::unexpected(not_contiguous());
    }

    // Every tile's body and records are kept until its image is assembled: made at their size,
    // they take no room beyond their steps and words.
    plan.steps = walks.steps;
    plan.records.reserve(instances);
    plan.records.insert(plan.records.end(), walks.records.begin(), walks.records.end());
    for (const StaticTemplateRecord& record : plan.records) {
      record_cursor = (record_cursor + kRecordAlignment - 1) & ~Wide{kRecordAlignment - 1};
      if (record_cursor > kMaxAddress) {
        return std::unexpected(RuntimeError::message("static template record address overflow"));
      }
      plan.record_addresses.push_back(static_cast<std::uint32_t>(record_cursor));
      const auto bytes = record_bytes(record);
      if (!bytes) return std::unexpected(bytes.error());
      record_cursor += *bytes;
      if (record_cursor > kMaxAddress) {
        return std::unexpected(RuntimeError::message("static template record address overflow"));
      }
    }
    previous_end = plan.instance_steps.back().end;
    plans.push_back(std::move(plan));
  }
  return plans;
}

}  // namespace nuv_runtime::static_codegen
