#include "nuv_runtime/packaging/static_codegen/templates.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "nuv_compiler/kernels.hpp"
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"
#include "nuv_runtime/packaging/static_codegen/step_walk.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using nuv_compiler::LoweredComputeCommand;
using nuv_compiler::LoweredTileProgram;
using Wide = std::uint64_t;
constexpr Wide kMaxAddress = 0xFFFFFFFF;

// Operand k of a call: the output address, then the input addresses, then the scalar
// arguments.
std::uint32_t operand(const LoweredComputeCommand& command, std::size_t k) {
  if (k == 0) return command.output_address;
  if (k <= command.input_addresses.size()) return command.input_addresses[k - 1];
  return command.arguments()[k - 1 - command.input_addresses.size()];
}

RuntimeError not_contiguous() {
  return RuntimeError::message("static template phase range does not map to contiguous tile steps");
}

// One step of one relative phase of an instance, with its plan index when it is an exchange.
struct PhaseStep {
  nuv_compiler::LoweredTileStep step;
  std::size_t plan_index = 0;
};

std::uint32_t symbol_index(std::vector<std::string>& symbols, std::string name) {
  const auto found = std::ranges::find(symbols, name);
  if (found != symbols.end()) return static_cast<std::uint32_t>(found - symbols.begin());
  symbols.push_back(std::move(name));
  return static_cast<std::uint32_t>(symbols.size() - 1);
}

std::unexpected<RuntimeError> template_error(std::string_view name, std::string_view what) {
  return std::unexpected(RuntimeError::message(fmt::format("template {} {}", name, what)));
}

// What planning one tile's templates reuses from region to region: the walk over the program,
// which places a walk at each instance's first step (regions and instances come in step
// order), the steps and calls of one relative phase per instance, and the records of the region
// at hand.
struct TemplateWalks {
  StepWalk walk;
  std::vector<StepWalk> instance_at;
  std::vector<std::vector<PhaseStep>> lists;  // per instance, the steps of one relative phase
  std::vector<std::vector<const LoweredComputeCommand*>> calls;
  // Per instance, its first plan patch not before the exchange step at hand: an instance's
  // exchange steps come in plan order, so its patches are met in order too.
  std::vector<std::size_t> patch_at;
  // The body and, per instance, the record as they grow; the plan keeps copies made at their
  // final size.
  std::vector<StaticTemplateStep> steps;
  std::vector<StaticTemplateRecord> records;
};

// Lends the thread's walks to one tile's templates. Every tile needs them at about the same
// size: kept from tile to tile, the body and records grow once per thread instead of several
// times per instance and tile, and stay in the cache. What they hold of an earlier tile is cleared
// or overwritten before it is read.
class BorrowedTemplateWalks {
 public:
  explicit BorrowedTemplateWalks(const nuv_compiler::LoweredTileSteps& steps) {
    thread_local TemplateWalks kept;
    walks_ = &kept;
    walks_->walk = StepWalk::from_start(steps);
  }
  BorrowedTemplateWalks(const BorrowedTemplateWalks&) = delete;
  BorrowedTemplateWalks& operator=(const BorrowedTemplateWalks&) = delete;
  TemplateWalks& operator*() const { return *walks_; }

 private:
  TemplateWalks* walks_ = nullptr;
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

// Moves each instance's walk over its steps of relative phase `r` into `walks.lists`. The calls'
// kernels and arguments lie in the schedule, far from the tile's own steps and from each other:
// every instance's are asked for before the first is compared.
enum class PhaseKind { Exchange, Compute, Mixed };
PhaseKind collect_phase(TemplateWalks& walks, const StaticTemplateRegion& region,
                        const StaticTemplatePlan& plan, std::size_t r) {
  auto& lists = walks.lists;
  bool all_exchange = true;
  bool no_exchange = true;
  for (std::size_t i = 0; i < plan.instance_steps.size(); ++i) {
    const std::size_t phase = region.phase_instances[i].start + r;
    StepWalk& at = walks.instance_at[i];
    lists[i].clear();
    while (at.index < plan.instance_steps[i].end) {
      const nuv_compiler::LoweredTileStep step = at.step();
      if (step.phase() != phase) break;
      const bool exchange = step.as_exchange() != nullptr;
      all_exchange = all_exchange && exchange;
      no_exchange = no_exchange && !exchange;
      if (const LoweredComputeCommand* command = step.as_compute()) {
        __builtin_prefetch(&command->arguments());
        __builtin_prefetch(&command->specialization().operation);
      }
      lists[i].push_back({step, at.exchanges_before});
      at.advance(exchange);
    }
    if (lists[i].empty()) all_exchange = false;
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
  const auto& lists = walks.lists;
  const std::size_t instances = plan.instance_steps.size();
  const std::size_t epochs = lists.front().size();
  for (std::size_t i = 0; i < instances; ++i) {
    if (lists[i].size() != epochs) {
      return template_error(plan.name, fmt::format("changes exchange epoch count in phase {}", r));
    }
  }
  for (std::size_t e = 0; e < epochs; ++e) {
    for (std::size_t i = 0; i < instances; ++i) {
      const std::size_t k = lists[i][e].plan_index;
      if (k >= plan_addresses.size() || k >= plan_activity.size()) {
        return std::unexpected(RuntimeError::message("template exchange has no plan address"));
      }
      std::size_t& at = walks.patch_at[i];
      while (at < plan_patches.size() && plan_patches[at].plan_index < k) ++at;
    }
    const auto patch_of = [&](std::size_t i) -> const StaticPlanPatch* {
      const std::size_t at = walks.patch_at[i];
      return at < plan_patches.size() && plan_patches[at].plan_index == lists[i][e].plan_index
                 ? &plan_patches[at].patch
                 : nullptr;
    };
    const auto active_of = [&](std::size_t i) {
      return static_cast<bool>(plan_activity[lists[i][e].plan_index]);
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
      record.push_value(plan_addresses[lists[i][e].plan_index]);
      if (step.dynamic_active) record.push_value(active_of(i) ? 1 : 0);
    }
    walks.steps.emplace_back(step);
  }
  return {};
}

// The body steps of a compute phase, one per call index (an idle step when no instance calls),
// and each instance's record words for them.
std::expected<void, RuntimeError> plan_compute_phase(TemplateWalks& walks, StaticTemplatePlan& plan,
                                                     std::size_t r) {
  auto& calls = walks.calls;
  std::size_t command_count = 0;
  for (std::size_t i = 0; i < plan.instance_steps.size(); ++i) {
    calls[i].clear();
    for (const PhaseStep& entry : walks.lists[i]) {
      if (const LoweredComputeCommand* command = entry.step.as_compute()) {
        calls[i].push_back(command);
      }
    }
    command_count = std::max(command_count, calls[i].size());
  }
  if (command_count == 0) walks.steps.emplace_back(StaticTemplateStep::Idle{});
  for (std::size_t c = 0; c < command_count; ++c) {
    auto step = plan_template_compute_step(calls, c, walks.records, plan.symbols, plan.name, r);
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
    std::span<StaticTemplateRecord> records, std::vector<std::string>& symbols,
    std::string_view template_name, std::size_t relative_phase) {
  const auto call = [&](std::size_t instance) -> const LoweredComputeCommand* {
    return command_index < commands[instance].size() ? commands[instance][command_index] : nullptr;
  };
  const LoweredComputeCommand* first = nullptr;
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

  const std::size_t inputs = first->input_addresses.size();
  const std::size_t arguments = first->arguments().size();
  StaticTemplateStep::Compute step{first->specialization().operation, {}, {}, false, false};
  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    const LoweredComputeCommand* command = call(instance);
    if (command == nullptr) {
      step.conditional = true;
      continue;
    }
    if (command->input_addresses.size() != inputs || command->arguments().size() != arguments) {
      return abi_error("changes");
    }
    step.dynamic_kernel |= command->specialization().operation != first->specialization().operation;
  }
  // The body loads a dynamic kernel's address into m8 before the operands, and operand k into
  // m(k + 2): a fourth scalar argument would overwrite the kernel address.
  if (inputs != 2 || arguments > 5 || (step.dynamic_kernel && arguments > 3)) {
    return abi_error("has unsupported");
  }

  const std::size_t operand_count = 1 + inputs + arguments;
  for (std::size_t k = 0; k < operand_count; ++k) {
    step.operands.push_back(operand(*first, k));
    step.dynamic_operands.push_back(false);
    for (std::size_t instance = 0; instance < commands.size(); ++instance) {
      const LoweredComputeCommand* command = call(instance);
      if (command != nullptr && operand(*command, k) != step.operands[k]) {
        step.dynamic_operands[k] = true;
        break;
      }
    }
  }

  for (std::size_t instance = 0; instance < commands.size(); ++instance) {
    const LoweredComputeCommand* command = call(instance);
    StaticTemplateRecord& record = records[instance];
    if (step.conditional) record.push_value(command ? 1 : 0);
    if (step.dynamic_kernel) {
      if (command == nullptr) {
        record.push_value(0);
      } else {
        record.push_symbol(symbol_index(
            symbols, nuv_compiler::kernels::kernel_symbol(command->specialization().operation)));
      }
    }
    for (std::size_t k = 0; k < operand_count; ++k) {
      if (!step.dynamic_operands[k]) continue;
      record.push_value(command == nullptr ? step.operands[k] : operand(*command, k));
    }
  }
  return step;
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
  const BorrowedTemplateWalks borrowed(steps);
  TemplateWalks& walks = *borrowed;
  std::vector<StepWalk>& instance_at = walks.instance_at;
  for (const StaticTemplateRegion& region : regions) {
    auto planned = plan_instances(program, region, previous_end);
    if (!planned) return std::unexpected(planned.error());
    StaticTemplatePlan plan = std::move(*planned);
    const std::size_t instances = plan.instance_steps.size();
    const std::size_t phase_count =
        region.phase_instances.front().end - region.phase_instances.front().start;

    instance_at.clear();
    walks.patch_at.clear();
    for (const IndexRange& range : plan.instance_steps) {
      walks.walk.advance_to(range.start);
      instance_at.push_back(walks.walk);
      walks.patch_at.push_back(static_cast<std::size_t>(
          std::ranges::lower_bound(plan_patches, walks.walk.exchanges_before, {},
                                   &IndexedPlanPatch::plan_index) -
          plan_patches.begin()));
    }
    walks.records.resize(instances);
    for (StaticTemplateRecord& record : walks.records) record.clear();
    walks.steps.clear();
    walks.lists.resize(instances);
    walks.calls.resize(instances);
    for (std::size_t r = 0; r < phase_count; ++r) {
      std::expected<void, RuntimeError> planned_phase;
      switch (collect_phase(walks, region, plan, r)) {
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
    // Steps out of phase order would be left behind by the walk above.
    for (std::size_t i = 0; i < instances; ++i) {
      if (instance_at[i].index != plan.instance_steps[i].end) {
        return std::unexpected(not_contiguous());
      }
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
