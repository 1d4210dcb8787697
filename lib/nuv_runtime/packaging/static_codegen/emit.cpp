/*
 * Builds one tile's program by appending words to a TileCode, so the order of the emit calls is
 * the layout in memory. emit_code writes the prologue, the steps, the epilogue and, when there are
 * templates, the shared routines and bodies. emit_steps merges the step list with the ordered
 * lists of templates and compact runs, and fails if an entry or a plan address is left over. Calls
 * of template bodies are first written as placeholder words, noted in a BodyCall list, and filled
 * in once the bodies have addresses. step_code_size computes sizes without emitting anything, so
 * its byte figures must be changed together with the emitters.
 */
#include "nuv_runtime/packaging/static_codegen/emit.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "nuv_compiler/kernels.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_runtime/packaging/static_codegen/emit_try.hpp"
#include "nuv_runtime/packaging/static_codegen/step_walk.hpp"
#include "nuv_runtime/packaging/static_codegen/template_emission.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using nuv_compiler::LoweredComputeCommand;
using nuv_compiler::LoweredTileProgram;
using Result = std::expected<void, RuntimeError>;

// Registers of the calling convention (see the header).
constexpr std::uint8_t kM2 = 2;
constexpr std::uint8_t kM3 = 3;
constexpr std::uint8_t kM4 = 4;
constexpr std::uint8_t kM5 = 5;
constexpr std::uint8_t kM6 = 6;
constexpr std::uint8_t kM7 = 7;
constexpr std::uint8_t kM8 = 8;
constexpr std::uint8_t kM9 = 9;
constexpr std::uint8_t kM10 = 10;
constexpr std::uint8_t kM15 = 15;
// Scalar arguments fill m5 to m9; a sixth would land in m10, which holds the link of the kernel
// call.
constexpr std::size_t kMaxScalarArguments = 5;

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

// A count in a setzi: one beyond 32 bits fails like any other immediate beyond 20.
std::uint32_t count_immediate(std::size_t count) {
  // Saturating matters: plain truncation would turn 2^32 + 1 into 1, a valid immediate with the
  // wrong count.
  return count > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(count);
}

bool has_active_exchange(const LoweredTileProgram& program) {
  for (const auto step : program.steps) {
    const auto* exchange = step.as_exchange();
    if (exchange != nullptr && exchange_row_is_active(exchange->row)) return true;
  }
  return false;
}

// Writes three setzi words, one more for each scalar argument, and the call, which is the 4 + n
// words that step_code_size counts. The input count is checked first because inputs[0] and
// inputs[1] are read without a further test.
Result emit_compute_step(TileCode& code, const SymbolTable& symbols,
                         const LoweredComputeCommand& command, std::uint16_t tile) {
  const auto& inputs = command.input_addresses;
  if (inputs.size() != 2) {
    return fail(fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two",
                            command.specialization().operation, tile, inputs.size()));
  }
  const auto kernel =
      symbol(symbols, nuv_compiler::kernels::kernel_symbol(command.specialization().operation));
  if (!kernel) return std::unexpected(kernel.error());
  NUV_CODEGEN_TRY(code.setzi(kM2, command.output_address));
  NUV_CODEGEN_TRY(code.setzi(kM3, inputs[0]));
  NUV_CODEGEN_TRY(code.setzi(kM4, inputs[1]));
  if (command.arguments().size() > kMaxScalarArguments) {
    return fail("kernel scalar arguments exceed the register ABI");
  }
  for (std::size_t i = 0; i < command.arguments().size(); ++i) {
    // With five arguments the last i is 4, which selects m9.
    NUV_CODEGEN_TRY(code.setzi(static_cast<std::uint8_t>(kM5 + i), command.arguments()[i]));
  }
  return code.call(*kernel, kM10);
}

// The 7-word call of a compact run whose first step `at` points to.
Result emit_compact_run(TileCode& code, const SymbolTable& symbols, const ExchangeComputeRun& run,
                        nuv_compiler::LoweredTileSteps::Iterator at, std::size_t steps_left) {
  // The length test comes first, so the step after `at` is read only if the run fits in the
  // remaining steps. The test for at least one iteration is needed as well: with zero iterations
  // the length test would pass even with no step left.
  const LoweredComputeCommand* first = steps_left >= 2 * run.iterations && run.iterations >= 1
                                           ? (*std::next(at)).as_compute()
                                           : nullptr;
  if (first == nullptr || first->input_addresses.size() != 2) {
    return fail("compact compute run does not start with an exchange and a two-input call");
  }
  const auto kernel =
      symbol(symbols, nuv_compiler::kernels::kernel_symbol(first->specialization().operation));
  if (!kernel) return std::unexpected(kernel.error());
  const auto routine = symbol(symbols, kExchangeComputeRunSymbol);
  if (!routine) return std::unexpected(routine.error());
  // The count, addresses and kernel are the same for the whole run; what differs between
  // iterations is read from the table at run.table_address. Only the first compute step is looked
  // at here, so the caller must supply runs whose pairs all make the same call.
  NUV_CODEGEN_TRY(code.setzi(kM2, count_immediate(run.iterations)));
  NUV_CODEGEN_TRY(code.setzi(kM3, run.table_address));
  NUV_CODEGEN_TRY(code.setzi(kM4, first->output_address));
  NUV_CODEGEN_TRY(code.setzi(kM5, first->input_addresses[0]));
  NUV_CODEGEN_TRY(code.setzi(kM6, first->input_addresses[1]));
  NUV_CODEGEN_TRY(code.setzi(kM7, *kernel));
  return code.call(*routine, kM9);
}

// What one tile program is emitted from; see emit().
struct EmitInputs {
  // The members are references and views of emit()'s arguments, so this struct must not outlive
  // that call.
  const LoweredTileProgram& program;
  const SymbolTable& symbols;
  std::span<const std::uint32_t> plan_addresses;
  std::span<const ExchangeComputeRun> runs;
  std::span<const StaticTemplatePlan> templates;
  const HostCode& host;
  const ProfileCode* profile;
  std::uint32_t generated_base;
};

// A call of a template body whose address is known once the bodies are placed: the word that
// holds the call, and the template.
struct BodyCall {
  // An index into code.words and not a pointer, since the vector may reallocate as more words are
  // appended.
  std::size_t word = 0;
  std::size_t template_index = 0;
};

// Used both for a template whose start the walk has passed and for one still waiting after the
// last step.
std::unexpected<RuntimeError> unused_template(const StaticTemplatePlan& plan) {
  return fail(fmt::format("unused static template {}", plan.name));
}

// The host input phases, then the exchange prologue when some exchange step is active.
Result emit_prologue(TileCode& code, const EmitInputs& in) {
  NUV_CODEGEN_TRY(emit_host_phases(code, in.symbols, in.host.inputs, in.host.run_state));
  // A tile whose exchanges are all inactive gets neither the set-up below nor the initial sample.
  if (!has_active_exchange(in.program)) return {};
  for (const std::uint8_t special : nuv_exchange::kExchangeSetupSpecials) {
    NUV_CODEGEN_TRY(code.put_special(special, kM15));
  }
  // m8 can serve as scratch here because no kernel arguments are loaded yet; emit_compute_step
  // later uses it for a fourth scalar argument.
  NUV_CODEGEN_TRY(code.setzi(kM8, 1));
  NUV_CODEGEN_TRY(code.put_special(nuv_exchange::kHostWordCountSpecial, kM8));
  if (in.profile != nullptr)
    NUV_CODEGEN_TRY(emit_cycle_sample(code, in.symbols, in.profile->initial));
  return {};
}

// The schedule steps in order: a template instance is one call of its body per record (the
// call's target left for emit_template_bodies, in `body_calls`), a compact run one call of the
// runtime's loop, any other step its own calls.
Result emit_steps(TileCode& code, const EmitInputs& in, std::uint32_t barrier,
                  std::vector<BodyCall>& body_calls) {
  const auto& steps = in.program.steps;
  // Both indices only move forward, so the templates and the runs must each be sorted by their
  // first step.
  std::size_t run_index = 0;
  std::size_t template_index = 0;
  StepWalk walk = StepWalk::from_start(steps);
  while (walk.index < steps.size()) {
    // A template or run the walk has passed would leave its steps to be inlined; a templated
    // step's stored row lacks its send address, so that would be wrong code.
    if (template_index < in.templates.size()) {
      const StaticTemplatePlan& plan = in.templates[template_index];
      // The empty test guards front() and back(). With the walk at step 12, a template starting at
      // 10 fails, one starting at 12 is emitted now, and one starting at 20 waits while ordinary
      // steps are written.
      if (plan.instance_steps.empty() || plan.instance_steps.front().start < walk.index ||
          plan.instance_steps.back().end > steps.size()) {
        return unused_template(plan);
      }
      if (plan.instance_steps.front().start == walk.index) {
        for (const std::uint32_t record : plan.record_addresses) {
          NUV_CODEGEN_TRY(code.setzi(kM2, record));
          // The index is taken before the placeholder is appended, so it names the placeholder
          // itself. The zero word reserves the call's place, and filling it in later moves no
          // other word.
          body_calls.push_back({code.words.size(), template_index});
          code.instruction(0);
        }
        // Skips the steps of all instances at once. Their exchanges still have to be counted by
        // the walk, because later steps pick their plan address by that count.
        walk.advance_to(plan.instance_steps.back().end);
        ++template_index;
        // Returns to the top without emitting a step, since another template or a run may start
        // exactly where this one ended.
        continue;
      }
    }
    if (run_index < in.runs.size()) {
      const ExchangeComputeRun& run = in.runs[run_index];
      if (run.start_step < walk.index) return fail("unused compact compute run");
      if (run.start_step == walk.index) {
        NUV_CODEGEN_TRY(
            emit_compact_run(code, in.symbols, run, walk.at, steps.size() - walk.index));
        // Each iteration covers an exchange step and a compute step, hence twice the iteration
        // count.
        walk.advance_to(walk.index + 2 * run.iterations);
        ++run_index;
        continue;
      }
    }

    const auto step = walk.step();
    if (const auto* exchange = step.as_exchange()) {
      code.instruction(nuv_exchange::kEntryWord);
      if (in.profile != nullptr) {
        NUV_CODEGEN_TRY(
            emit_next_cycle_sample(code, in.symbols, in.profile->after_sync[walk.index]));
      }
      // An inactive tile skips the barrier but still calls its exchange plan below. The barrier
      // links through m7 and the plan through m10.
      if (exchange_row_is_active(exchange->row)) NUV_CODEGEN_TRY(code.call(barrier, kM7));
      if (walk.exchanges_before >= in.plan_addresses.size()) {
        return fail("missing exchange plan address");
      }
      // Indexed by the number of exchanges passed and not by the step index, since compute steps
      // have no entry in plan_addresses.
      NUV_CODEGEN_TRY(code.call(in.plan_addresses[walk.exchanges_before], kM10));
    } else if (const auto* command = step.as_compute()) {
      NUV_CODEGEN_TRY(emit_compute_step(code, in.symbols, *command, in.program.tile));
    }
    if (in.profile != nullptr) {
      // Indexing by step is within bounds because emit_code has compared both boundary lists with
      // the step count.
      NUV_CODEGEN_TRY(emit_next_cycle_sample(code, in.symbols, in.profile->after_step[walk.index]));
    }
    // Passing whether this was an exchange keeps exchanges_before right, so the next exchange
    // takes the next plan address.
    walk.advance(step.as_exchange() != nullptr);
  }
  // The loop ends with the steps, so a template or run that starts at or beyond the last step's
  // end would otherwise be dropped silently.
  if (template_index < in.templates.size()) return unused_template(in.templates[template_index]);
  if (run_index < in.runs.size()) return fail("unused compact compute run");
  // Exchanges inside templates and runs count too, so plan_addresses must hold exactly one entry
  // for each exchange step of the program, even where the step has no call of its own.
  if (walk.exchanges_before != in.plan_addresses.size()) {
    return fail("unused exchange plan address");
  }
  return {};
}

// The closing sample, the host output phases and the jump to the completion routine.
Result emit_epilogue(TileCode& code, const EmitInputs& in) {
  // Sampled before the host output phases are emitted, so their time falls after this sample.
  if (in.profile != nullptr && in.profile->aggregate_end) {
    NUV_CODEGEN_TRY(emit_cycle_sample(code, in.symbols, *in.profile->aggregate_end));
  }
  NUV_CODEGEN_TRY(emit_host_phases(code, in.symbols, in.host.outputs, in.host.run_state));
  const auto complete = symbol(in.symbols, kCompleteSymbol);
  if (!complete) return std::unexpected(complete.error());
  // A jump leaves no link to return by, so execution does not run on into the template routines
  // that may be appended behind it.
  return code.jump(*complete);
}

// After the jump: the three shared exchange routines, then each template's body, whose address
// completes the calls the step walk left.
Result emit_template_bodies(TileCode& code, const EmitInputs& in, std::uint32_t barrier,
                            std::span<const BodyCall> body_calls) {
  // Gives the address of the next word to be appended, so it must be called before the routine or
  // body it is meant for is emitted.
  const auto here = [&] { return generated_address(in.generated_base, code.words.size()); };
  TemplateExchanges exchanges;
  // Runs parallel to routine_addresses: false fills `inactive`, true fills `active`, and no value
  // fills `from_record`. Reordering one array alone would make bodies call the wrong routine.
  const std::optional<bool> kinds[] = {false, true, std::nullopt};
  std::uint32_t* routine_addresses[] = {&exchanges.inactive, &exchanges.active,
                                        &exchanges.from_record};
  for (std::size_t kind = 0; kind < 3; ++kind) {
    const auto address = here();
    if (!address) return std::unexpected(address.error());
    *routine_addresses[kind] = *address;
    NUV_CODEGEN_TRY(emit_static_template_exchange(code, barrier, in.generated_base, kinds[kind]));
  }
  std::vector<std::uint32_t> bodies;
  bodies.reserve(in.templates.size());
  // The bodies come after the three routines because they are emitted with the routines'
  // addresses. Entry i of `bodies` belongs to template i, the index that a BodyCall stores.
  for (const StaticTemplatePlan& plan : in.templates) {
    const auto address = here();
    if (!address) return std::unexpected(address.error());
    bodies.push_back(*address);
    NUV_CODEGEN_TRY(
        emit_static_template_body(code, plan, in.symbols, exchanges, in.generated_base));
  }
  for (const BodyCall& call : body_calls) {
    // Calls of one template get identical words: a template with three records has three
    // BodyCalls, all encoded with the same body address. What tells the instances apart is the
    // record address in m2.
    const auto word = nuv_exchange::encode_call_m_immediate(kM9, bodies[call.template_index]);
    if (!word) return std::unexpected(RuntimeError(word.error()));
    code.words[call.word] = *word;
  }
  return {};
}

std::expected<TileCode, RuntimeError> emit_code(const EmitInputs& in) {
  if (in.profile != nullptr) {
    // An exact match is required because emit_steps reads both lists at the index of each step it
    // emits singly.
    if (in.profile->after_sync.size() != in.program.steps.size() ||
        in.profile->after_step.size() != in.program.steps.size()) {
      return fail("profile boundary count differs from tile step count");
    }
    // emit_steps takes no samples while it passes over templated steps, so their boundaries would
    // go unrecorded.
    if (!in.templates.empty()) return fail("profiled code cannot use static templates");
  }
  TileCode code;
  // Looked up before anything is emitted, so an image without the barrier fails even for a program
  // that has no exchange step.
  const auto barrier = symbol(in.symbols, kWorkerBarrierSymbol);
  if (!barrier) return std::unexpected(barrier.error());
  std::vector<BodyCall> body_calls;
  NUV_CODEGEN_TRY(emit_prologue(code, in));
  NUV_CODEGEN_TRY(emit_steps(code, in, *barrier, body_calls));
  NUV_CODEGEN_TRY(emit_epilogue(code, in));
  // Without templates the program ends at the jump and carries none of the shared exchange
  // routines.
  if (!in.templates.empty()) {
    NUV_CODEGEN_TRY(emit_template_bodies(code, in, *barrier, body_calls));
  }
  return code;
}

}  // namespace

std::expected<std::uint32_t, RuntimeError> symbol(const SymbolTable& symbols,
                                                  std::string_view name) {
  // The map is keyed by std::string with the default comparison, so the view has to be copied into
  // a string for the lookup.
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end()) return fail(fmt::format("static runtime has no {} symbol", name));
  return found->second;
}

std::expected<std::uint32_t, RuntimeError> generated_address(std::uint32_t base,
                                                             std::size_t word_index) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Bounds the index first: 0x3FFFFFFF is the largest whose byte offset fits in 32 bits. This also
  // keeps the multiplication below from wrapping.
  if (word_index > kMax / 4) return fail("generated code offset overflow");
  const std::uint64_t address = std::uint64_t{base} + 4 * std::uint64_t{word_index};
  // The sum can still be too large: base 0xFFFFFFF0 with index 4 gives 0x100000000 and fails,
  // while index 3 gives 0xFFFFFFFC and passes.
  if (address > kMax) return fail("generated code address overflow");
  return static_cast<std::uint32_t>(address);
}

std::expected<void, RuntimeError> emit_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                    std::uint32_t address) {
  const auto sample = symbol(symbols, kSampleCycleSymbol);
  if (!sample) return std::unexpected(sample.error());
  // This form passes the address of the sample in m2; emit_next_cycle_sample passes none and so
  // costs one word instead of two.
  NUV_CODEGEN_TRY(code.setzi(kM2, address));
  return code.call(*sample, kM10);
}

std::expected<void, RuntimeError> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                         std::optional<bool> flag) {
  // An absent flag counts as unset. The symbol is looked up only after this test, so an image
  // without the sampling routine fails only when a sample is wanted.
  if (!flag.value_or(false)) return {};
  const auto sample = symbol(symbols, kSampleCycleNextSymbol);
  if (!sample) return std::unexpected(sample.error());
  return code.call(*sample, kM10);
}

std::expected<void, RuntimeError> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                                   const HostPhases& phases,
                                                   std::uint32_t host_run_state) {
  const auto repeat = symbol(symbols, kRepeatCallSymbol);
  if (!repeat) return std::unexpected(repeat.error());
  const auto& calls = phases.calls;
  // The whole list is checked before the first phase is emitted. Phases must rise strictly, so a
  // duplicate is refused as well; the single forward index `next` below depends on this.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].phase >= phases.count || (i > 0 && calls[i].phase <= calls[i - 1].phase)) {
      return fail("host phase list is not in phase order");
    }
  }

  std::size_t next = 0;  // the first call at or after `phase`
  const auto active_at = [&](std::size_t phase) {
    return next < calls.size() && calls[next].phase == phase && calls[next].active;
  };
  // Neither branch can stall: the active one consumes at least one phase, and the inactive one
  // moves to a later active phase or to the end. With 10 phases, active calls at 3 and 4 and an
  // inactive one at 6, the result is three calls, covering phases 0 to 2, 3 to 4 and 5 to 9.
  for (std::size_t phase = 0; phase < phases.count;) {
    const std::size_t start = phase;
    if (active_at(phase)) {
      // Taken before `next` moves on, because one table, that of the run's first phase, serves the
      // whole run.
      const HostPhaseCall& first = calls[next];
      while (active_at(phase)) {
        ++next;
        ++phase;
      }
      NUV_CODEGEN_TRY(code.setzi(kM2, count_immediate(phase - start)));
      if (!first.run_table) return fail("active host run has no descriptor table");
      NUV_CODEGEN_TRY(code.setzi(kM3, *first.run_table));
      NUV_CODEGEN_TRY(code.setzi(kM4, host_run_state));
      const auto run = symbol(symbols, kHostRunSymbol);
      if (!run) return std::unexpected(run.error());
      NUV_CODEGEN_TRY(code.call(*run, kM9));
    } else {
      // The routine of the first inactive phase is repeated for the entire stretch. If phases 5 to
      // 9 are inactive and only 6 is named, the follower runs five times; if 5 is named, its own
      // address is used five times.
      const bool named = next < calls.size() && calls[next].phase == phase;
      const std::uint32_t routine = named ? calls[next].address : phases.follower;
      while (next < calls.size() && !calls[next].active) ++next;
      // Named inactive phases have been skipped, so the stretch ends at the next active call, or
      // at the list's end if there is none.
      phase = next < calls.size() ? calls[next].phase : phases.count;
      NUV_CODEGEN_TRY(code.setzi(kM2, count_immediate(phase - start)));
      NUV_CODEGEN_TRY(code.setzi(kM3, routine));
      NUV_CODEGEN_TRY(code.call(*repeat, kM9));
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, RuntimeError> emit(
    const LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, std::span<const ExchangeComputeRun> runs,
    std::span<const StaticTemplatePlan> templates, const HostCode& host, const ProfileCode* profile,
    std::uint32_t generated_base) {
  auto code =
      emit_code({program, symbols, plan_addresses, runs, templates, host, profile, generated_base});
  if (!code) return std::unexpected(std::move(code.error()));
  // The words become bytes only here, after the template calls have been filled in.
  return code->bytes();
}

StepCodeSize step_code_size(const LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs) {
  StepCodeSize size;
  std::size_t run_index = 0;
  std::size_t step_index = 0;
  auto at = program.steps.begin();
  while (step_index < program.steps.size()) {
    while (run_index < runs.size() && runs[run_index].start_step < step_index) ++run_index;
    if (run_index < runs.size() && runs[run_index].start_step == step_index) {
      const std::size_t iterations = runs[run_index].iterations;
      // Seven words, whatever the number of iterations. For 64 active pairs without scalar
      // arguments this replaces 64 * (12 + 16) = 1792 bytes of separate calls.
      size.fused_run += 28;
      size.fused_compute_calls += iterations;
      // Moves the iterator and the index together, and stops at the end of the program if a run
      // claims more steps than remain.
      for (std::size_t i = 0; i < 2 * iterations && step_index < program.steps.size(); ++i) {
        ++at;
        ++step_index;
      }
      ++run_index;
      continue;
    }
    const auto step = *at;
    if (const auto* exchange = step.as_exchange()) {
      // Three words when active (entry word, barrier call, plan call) and two when the barrier is
      // left out.
      size.exchange += exchange_row_is_active(exchange->row) ? 12 : 8;
    } else if (const auto* command = step.as_compute()) {
      // Three address words and the call, plus one word per scalar argument: two arguments give 4
      // * (4 + 2) = 24 bytes.
      size.compute += 4 * (4 + command->arguments().size());
      size.compute_calls += 1;
      size.compute_argument_words += command->arguments().size();
    }
    ++at;
    ++step_index;
  }
  return size;
}

}  // namespace nuv_runtime::static_codegen
