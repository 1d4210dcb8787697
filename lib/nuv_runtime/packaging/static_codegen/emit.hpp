#pragma once
// One tile's generated static program: a straight line of instruction words that runs the
// tile's host input phases, then its schedule steps in order (exchange plans, kernels, compact
// runs, template instances), then its host output phases, and jumps to the completion routine.
// The shared template routines and bodies follow the jump.
//
// Calling convention (shared with the kernels and the static runtime):
//   m2..m4   kernel output and inputs; host phase count, table or routine, run state;
//            compact run count, table, output; template record address; sample address
//   m5..m9   kernel scalar arguments (at most five); compact run inputs and kernel (m5..m7)
//   m7       link of the worker barrier
//   m9       link of static runtime routines, template bodies and template exchange routines
//   m10      link of exchange plans and kernels, which return with 0x43A00000
//   m11      stack of template bodies; m15 feeds specials 167 and 164 in the exchange prologue
//
// The number of words never depends on an address or a symbol value, so a program emitted at
// base 0 against one image has the length of the same program emitted at its placed base
// against another.
//
// A lowered step's schedule phase is LoweredTileStep::phase().

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"
#include "nuv_runtime/packaging/static_codegen/profile_code.hpp"
#include "nuv_runtime/packaging/static_codegen/templates.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_code.hpp"

namespace nuv_runtime::static_codegen {

// Symbol name -> tile address, as a linked support image gives them.
using SymbolTable = std::map<std::string, std::uint32_t>;

inline constexpr std::string_view kWorkerBarrierSymbol = "nuv_stack_static_worker_barrier";
inline constexpr std::string_view kRepeatCallSymbol = "nuv_stack_static_repeat_call";
inline constexpr std::string_view kHostRunSymbol = "nuv_stack_static_host_run";
inline constexpr std::string_view kExchangeComputeRunSymbol =
    "nuv_stack_static_exchange_compute_run";
inline constexpr std::string_view kCompleteSymbol = "nuv_stack_static_complete";
inline constexpr std::string_view kSampleCycleSymbol = "nuv_stack_static_sample_cycle";
inline constexpr std::string_view kSampleCycleNextSymbol = "nuv_stack_static_sample_cycle_next";

// One host phase of a tile.
struct HostPhaseCall {
  // Position of the phase in its list. The lists are sparse (see HostPhases), so each call
  // says which phase it is.
  std::size_t phase = 0;
  std::optional<std::uint32_t> run_table;  // at the first phase of an active run
  std::uint32_t address = 0;               // the phase's routine on this tile
  bool active = false;                     // the tile takes part in the phase
  friend bool operator==(const HostPhaseCall&, const HostPhaseCall&) = default;
};

// One list of host phases (the inputs or the outputs), held sparsely: a graph has some 10^5
// host transfers and a tile takes part in a few, so a list names only some of its `count`
// phases (in ascending order; naming an inactive one is allowed) and every phase it does not
// name is inactive on the tile and runs `follower`. Runs of inactive phases cost one call
// whatever their length.
struct HostPhases {
  std::size_t count = 0;
  std::uint32_t follower = 0;
  std::vector<HostPhaseCall> calls;
  friend bool operator==(const HostPhases&, const HostPhases&) = default;
};

// The tile's host phases around its schedule, and its host run state.
struct HostCode {
  HostPhases inputs;
  HostPhases outputs;
  std::uint32_t run_state = 0;
  friend bool operator==(const HostCode&, const HostCode&) = default;
};

// Bytes and counts of a program's step code, for the log of the largest program.
struct StepCodeSize {
  std::size_t exchange = 0;
  std::size_t compute = 0;
  std::size_t compute_calls = 0;
  std::size_t compute_argument_words = 0;
  std::size_t fused_run = 0;
  std::size_t fused_compute_calls = 0;
  friend bool operator==(const StepCodeSize&, const StepCodeSize&) = default;
};

// The symbol's address; "static runtime has no {} symbol".
std::expected<std::uint32_t, RuntimeError> symbol(const SymbolTable& symbols,
                                                  std::string_view name);

// base + 4 * word_index; "generated code offset overflow" or "generated code address
// overflow" past 32 bits.
std::expected<std::uint32_t, RuntimeError> generated_address(std::uint32_t base,
                                                             std::size_t word_index);

// setzi m2 <- address; call nuv_stack_static_sample_cycle, link m10.
std::expected<void, RuntimeError> emit_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                    std::uint32_t address);
// call nuv_stack_static_sample_cycle_next, link m10, when the flag is present and set.
std::expected<void, RuntimeError> emit_next_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                                         std::optional<bool> flag);

// One list of host phases, in runs of equal activity: an active run of n phases from phase k
// is setzi m2 <- n, m3 <- k's run table ("active host run has no descriptor table" without
// one), m4 <- run state, call nuv_stack_static_host_run link m9; an inactive run is setzi
// m2 <- n, m3 <- k's routine, call nuv_stack_static_repeat_call link m9. The repeat routine is
// looked up even for an empty list. Calls out of order or beyond `count`: "host phase list is
// not in phase order".
std::expected<void, RuntimeError> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                                   const HostPhases& phases,
                                                   std::uint32_t host_run_state);

// The program's words, little-endian. Exchange step k calls `plan_addresses[k]`; `runs` and
// `templates` are the tile's compact runs and template plans (their records at final
// addresses); `profile` is optional (nullptr: none). Fails with the encoders' errors, a missing
// symbol, "kernel {} on tile {} has {} inputs; the current ABI requires two", "kernel scalar
// arguments exceed the register ABI", "missing exchange plan address", "unused exchange plan
// address", "unused static template {}", "unused compact compute run", "profile boundary count
// differs from tile step count", "profiled code cannot use static templates", and the address
// overflows of generated_address.
std::expected<std::vector<std::uint8_t>, RuntimeError> emit(
    const nuv_compiler::LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, std::span<const ExchangeComputeRun> runs,
    std::span<const StaticTemplatePlan> templates, const HostCode& host, const ProfileCode* profile,
    std::uint32_t generated_base);

// Code bytes of the program's steps by kind (templates and samples not counted).
StepCodeSize step_code_size(const nuv_compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs);

}  // namespace nuv_runtime::static_codegen
