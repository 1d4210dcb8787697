/*
 * Checks the emitter that turns one tile's lowered steps into machine words. The first tests build
 * an Emission by hand and compare its words or its error message with literals, so any change of
 * encoding, register use or check order shows up there. The last test draws random programs, plans
 * their exchanges, emits them, runs the words on a traced tile with stubs in place of the runtime
 * routines, plans and kernels, and compares the events with those derived straight from the
 * lowered program. All of them share the symbol table below, which also fixes the addresses seen
 * inside the expected words.
 */
#include "nuv_runtime/packaging/static_codegen/emit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nuv_exchange/topology.hpp"
#include "nuv_runtime/packaging/exchange_plans.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_program.hpp"
#include "platform/random.hpp"
#include "program_fixtures.hpp"
#include "tile_trace.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using namespace nuv_runtime::testing;
using Words = std::vector<std::uint32_t>;

// The addresses recur in the expected words. A call holds its target divided by four in its low
// bits: 0x5C200 / 4 = 0x17080, hence 0x18A17080 for add_f16. Moving an entry means recomputing
// those literals.
const SymbolTable kSymbols = {
    {"nuv_stack_static_worker_barrier", 0x5C000},
    {"nuv_stack_static_repeat_call", 0x5C040},
    {"nuv_stack_static_host_run", 0x5C080},
    {"nuv_stack_static_exchange_compute_run", 0x5C0C0},
    {"nuv_stack_static_complete", 0x5C100},
    {"nuv_stack_static_sample_cycle", 0x5C140},
    {"nuv_stack_static_sample_cycle_next", 0x5C180},
    {"nuv_stack_add_f16", 0x5C200},
    {"nuv_stack_" + kGemm, 0x5C300},
};
// Emitted once ahead of the steps when a program has an active exchange; programs with only
// inactive exchanges, calls or host phases start without it.
const Words kPrologue = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
const Words kComplete = {0x1905C100, 0x43000000};

// Assembles little-endian words: the loop starts at the highest byte, so A7 80 F0 43 becomes
// 0x43F080A7. Bytes after the last full group of four are dropped.
Words words_of(const std::vector<std::uint8_t>& bytes) {
  Words words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int b = 3; b >= 0; --b) words[i] = words[i] << 8 | bytes[4 * i + b];
  }
  return words;
}

Words concat(std::initializer_list<Words> parts) {
  Words all;
  for (const Words& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The arguments of one emit call. It is an aggregate, so test cases fill its members by position
// and leave the tail at its defaults; reordering members changes the meaning of every case.
// plan_addresses holds one entry for each exchange step, inactive ones included.
struct Emission {
  LoweredTileProgram program;
  Words plan_addresses;
  std::vector<ExchangeComputeRun> runs = {};
  std::vector<StaticTemplatePlan> templates = {};
  HostCode host = {};
  std::optional<ProfileCode> profile = {};
  std::uint32_t base = 0x64000;
  SymbolTable symbols = kSymbols;

  // Hands the emitter's error on unchanged, so that the fault cases can compare its exact message.
  std::expected<Words, RuntimeError> words() const {
    auto bytes = emit(program, symbols, plan_addresses, runs, templates, host,
                      profile ? &*profile : nullptr, base);
    if (!bytes) return std::unexpected(bytes.error());
    return words_of(*bytes);
  }
};

LoweredTileProgram on_tile(std::uint16_t tile, LoweredTileProgram program) {
  program.tile = tile;
  return program;
}

// An active exchange takes three words: its entry word, the barrier call and the plan call
// (0x58000 / 4 = 0x16000, in 0x18A16000). The kernel call then loads m2 with the output and m3 and
// m4 with the inputs; in 0x19360100 the digit 3 is the register and 0x60100 the value.
TEST(StaticCodegen, ExchangeAndCallGiveTheirWordsBetweenPrologueAndCompletion) {
  const Emission emission{
      ProgramBuilder()
          .exchange(0, row_of({kEntry, 0x782C0000, kReturn}))
          .compute(1, Call{.output = 0x60000, .inputs = {0x60100, 0x60200}, .operation = "add_f16"})
          .build(),
      {0x58000}};
  const auto words = emission.words();
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, (Words{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x41800003, 0x18717000,
                           0x18A16000, 0x19260000, 0x19360100, 0x19460200, 0x18A17080, 0x1905C100,
                           0x43000000}));
}

// Each round removes one symbol from a fresh copy. These three are required even though the empty
// program calls only the completion routine; a kernel's symbol is asked for when a step uses it.
TEST(StaticCodegen, EmptyProgramJumpsToCompletionButNeedsTheRuntimeRoutines) {
  const Emission empty{program_from(""), {}};
  const auto words = empty.words();
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, kComplete);
  for (const char* name : {"nuv_stack_static_worker_barrier", "nuv_stack_static_repeat_call",
                           "nuv_stack_static_complete"}) {
    Emission missing = empty;
    missing.symbols.erase(name);
    const auto failed = missing.words();
    ASSERT_FALSE(failed) << name;
    EXPECT_EQ(failed.error().message(), fmt::format("static runtime has no {} symbol", name));
  }
}

TEST(StaticCodegen, StepsGiveTheirWords) {
  struct Case {
    const char* name;
    Emission emission;
    Words words;
  };
  // The compact run replaces four steps: m2 takes the pair count 2, m3 the table at 0x5800C, m4 to
  // m6 the kernel's output and inputs, m7 the kernel's address, and one call runs it all. In the
  // profile case 0x19270000 occurs twice for different reasons: first it loads the sample address,
  // later the kernel's output, which happens to be 0x70000 too. The second sample falls between
  // the exchange's entry word and its barrier call, and the last one goes to its own address,
  // 0x70010.
  const std::vector<Case> cases = {
      {"inactive exchanges: no prologue, two words each",
       {program_from("e e"), {0x58000, 0x58000}},
       concat({{kEntry, 0x18A16000, kEntry, 0x18A16000}, kComplete})},
      {"five scalar arguments in m5..m9",
       {ProgramBuilder()
            .compute(0, Call{.output = 0x60000,
                             .inputs = {0x60100, 0x60200},
                             .arguments = {1, 2, 3, 4, 0xFFFFF},
                             .operation = "add_f16"})
            .build(),
        {}},
       concat({{0x19260000, 0x19360100, 0x19460200, 0x19500001, 0x19600002, 0x19700003, 0x19800004,
                0x199FFFFF, 0x18A17080},
               kComplete})},
      {"idle steps give nothing", {program_from("I I"), {}}, kComplete},
      {"compact run: seven words",
       {program_from("E C E C"),
        {0x58000, 0x58000},
        {ExchangeComputeRun{{0x58001, 0x58001}, 0, 2, 0x5800C}}},
       concat({kPrologue,
               {0x19200002, 0x1935800C, 0x19470000, 0x19571000, 0x19672000, 0x1975C300, 0x18917030},
               kComplete})},
      {"profile samples",
       {program_from("E C"),
        {0x58000},
        {},
        {},
        {},
        ProfileCode{0x70000, {true, false}, {false, true}, 0x70010}},
       concat({kPrologue,
               {0x19270000, 0x18A17050, kEntry, 0x18A17060, 0x18717000, 0x18A16000, 0x19270000,
                0x19371000, 0x19472000, 0x18A170C0, 0x18A17060, 0x19270010, 0x18A17050},
               kComplete})},
  };
  for (const Case& test : cases) {
    const auto words = test.emission.words();
    ASSERT_TRUE(words) << test.name << ": " << words.error().message();
    EXPECT_EQ(*words, test.words) << test.name;
  }
}

// Neighbouring phases of equal activity share one call with their number in m2. An active run
// passes the descriptor table of its first phase in m3 and the run state in m4, so phase 1 needs
// no table of its own; an inactive run passes the address to repeat. The plan addresses 0x5A100
// and 0x5A200 do not appear in the words.
TEST(StaticCodegen, HostPhasesRunInCallsPerRunOfEqualActivity) {
  // Inputs: active, active, inactive, active; outputs: three phases the tile is not part of.
  const HostCode host{.inputs = {4,
                                 0x5A000,
                                 {{0, 0x5B000, 0x5A100, true},
                                  {1, {}, 0x5A200, true},
                                  {3, 0x5B028, 0x5A100, true}}},
                      .outputs = {3, 0x5A000, {}},
                      .run_state = 0x5B100};
  const Emission emission{program_from(""), {}, {}, {}, host};
  const auto words = emission.words();
  ASSERT_TRUE(words) << words.error().message();
  EXPECT_EQ(*words, concat({{0x19200002, 0x1935B000, 0x1945B100, 0x18917020},  // host run 2
                            {0x19200001, 0x1935A000, 0x18917010},              // repeat 1
                            {0x19200001, 0x1935B028, 0x1945B100, 0x18917020},  // host run 1
                            {0x19200003, 0x1935A000, 0x18917010},              // repeat 3
                            kComplete}));
}

TEST(StaticCodegen, FaultsAreNamed) {
  const auto three_inputs = on_tile(
      7, ProgramBuilder().compute(0, Call{.inputs = {1, 2, 3}, .operation = "add_f16"}).build());
  const auto one_input =
      on_tile(7, ProgramBuilder().compute(0, Call{.inputs = {1}, .operation = "add_f16"}).build());
  // Only the instances' step ranges matter to these faults, so the rest of the plan stays at its
  // defaults.
  const auto layer = [](std::vector<IndexRange> instance_steps) {
    StaticTemplatePlan plan;
    plan.name = "layer";
    plan.instance_steps = std::move(instance_steps);
    return plan;
  };
  // The first template starts at step 5, beyond the one-step program. The second starts at step 1,
  // which a compact run over steps 0 to 3 swallows, so the emitter never stands at its first step
  // and reports it as unused.
  const StaticTemplatePlan unreachable = layer({{5, 6}, {6, 7}});
  const StaticTemplatePlan passed = layer({{1, 2}, {2, 3}});
  struct Case {
    const char* name;
    Emission emission;
    std::string error;
  };
  // The limits lie just past what fits. Registers m5 to m9 take five scalar arguments and m10
  // holds the return address, so a sixth has no place. 0x100000 is one more than the largest
  // 20-bit value, 0xFFFFF, which an earlier test encodes, and 0x200000 is the first address beyond
  // 21 bits.
  const std::vector<Case> cases = {
      {"three inputs",
       {three_inputs, {}},
       "kernel add_f16 on tile 7 has 3 inputs; the current ABI requires two"},
      {"one input",
       {one_input, {}},
       "kernel add_f16 on tile 7 has 1 inputs; the current ABI requires two"},
      {"six arguments", {program_from("S"), {}}, "kernel scalar arguments exceed the register ABI"},
      {"argument beyond 20 bits",
       {ProgramBuilder().compute(0, Call{.arguments = {0x100000}}).build(), {}},
       "exchange schedule is not encodable: setzi operand"},
      {"kernel missing",
       {ProgramBuilder().compute(0, Call{.operation = "relu"}).build(), {}},
       "static runtime has no nuv_stack_relu symbol"},
      {"plan missing", {program_from("E"), {}}, "missing exchange plan address"},
      {"plan unused", {program_from("E"), {0x58000, 0x58000}}, "unused exchange plan address"},
      {"plan beyond 21 bits",
       {program_from("E"), {0x200000}},
       "exchange schedule is not encodable: call operand"},
      {"run never reached",
       {program_from("C"), {}, {ExchangeComputeRun{{}, 5, 2, 0x58000}}},
       "unused compact compute run"},
      {"template never reached",
       {program_from("C"), {}, {}, {unreachable}},
       "unused static template layer"},
      {"template inside a run",
       {program_from("E C E C"),
        {0x58000, 0x58000},
        {ExchangeComputeRun{{0x58001, 0x58001}, 0, 2, 0x5800C}},
        {passed}},
       "unused static template layer"},
      {"profile of another length",
       {program_from("E"), {0x58000}, {}, {}, {}, ProfileCode{0, {true, true}, {true}, {}}},
       "profile boundary count differs from tile step count"},
      {"profile with templates",
       {program_from("C C"), {}, {}, {passed}, {}, ProfileCode{0, {true, true}, {true, true}, {}}},
       "profiled code cannot use static templates"},
      {"active run without table",
       {program_from(""), {}, {}, {}, HostCode{{1, 0, {{0, {}, 0x5A100, true}}}, {}, 0}},
       "active host run has no descriptor table"},
      {"host phases out of order",
       {program_from(""),
        {},
        {},
        {},
        HostCode{{3, 0, {{2, 0x5B000, 0x5A100, true}, {1, 0x5B000, 0x5A100, true}}}, {}, 0}},
       "host phase list is not in phase order"},
  };
  // The assertion must end the test when a case unexpectedly succeeds, because error() may not be
  // read from a result that holds words.
  for (const Case& test : cases) {
    const auto words = test.emission.words();
    ASSERT_FALSE(words) << test.name;
    EXPECT_EQ(words.error().message(), test.error) << test.name;
  }
}

// The second argument counts words: 3 words add 12 bytes to 0x64000. 0xFFFFFFF0 plus 16 bytes
// reaches 2^32, so the sum overflows, while 2^31 words are 2^33 bytes, too many for the offset
// alone whatever the base.
TEST(StaticCodegen, GeneratedAddressesStayWithin32Bits) {
  EXPECT_EQ(generated_address(0x64000, 3), 0x6400Cu);
  EXPECT_EQ(generated_address(0xFFFFFFF0, 4).error().message(), "generated code address overflow");
  EXPECT_EQ(generated_address(0, std::size_t{1} << 31).error().message(),
            "generated code offset overflow");
}

// The sizes are in bytes and leave out prologue and completion. Exchanges: three words for the
// active one and two for the inactive one, 20 bytes. The call: three registers, two arguments and
// the call word, 24 bytes. In the second program the run starting at step 1 counts as its own 28
// bytes, the seven words of a compact run, and its exchanges and calls are not counted again.
TEST(StaticCodegen, StepCodeSizeCountsTheStepsAsEmitted) {
  const auto program = ProgramBuilder()
                           .exchange(0, row_of({kEntry, 0x782C0000, kReturn}))
                           .compute(1, Call{.arguments = {1, 2}})
                           .exchange(2, inactive_row())
                           .build();
  EXPECT_EQ(step_code_size(program, {}), (StepCodeSize{20, 24, 1, 2, 0, 0}));
  const std::vector<ExchangeComputeRun> run = {{{0x58001, 0x58001}, 1, 2, 0x5800C}};
  EXPECT_EQ(step_code_size(program_from("A E C E C"), run), (StepCodeSize{0, 20, 1, 1, 28, 2}));
}

// The phases of the host plans are numbered over all five transfers, so phase 3 becomes output
// phase 0 once the three inputs are split off. Phases 2 and 3 are both active but stay in separate
// calls, since a run does not cross from inputs to outputs.
TEST(StaticCodegen, EmitProgramTakesTheTilesHostPlansInTheSparseForm) {
  // Five transfers, three of them inputs; the tile takes part in phases 1, 2 (inputs) and 3.
  TileHostPlans host;
  host.follower = 0x5A000;
  host.active_phases = {{1, 0x5A100, {}}, {2, 0x5A200, {}}, {3, 0x5A100, {}}};
  host.run_tables = {{1, 0x5B000}, {3, 0x5B028}};
  host.run_state = 0x5B100;
  const std::vector<TileHostPlans> host_plans = {host};
  std::vector<LoweredTileProgram> programs;
  programs.push_back(program_from(""));
  const std::vector<TileExchangePlans> exchange_plans(1);
  const auto topology = nuv_exchange::Topology::k350();
  const ProgramEmissionInputs inputs{programs, exchange_plans, host_plans, 3, 5, {}, topology};

  EXPECT_EQ(host_code(host, 3, 5),
            (HostCode{{3, 0x5A000, {{1, 0x5B000, 0x5A100, true}, {2, {}, 0x5A200, true}}},
                      {2, 0x5A000, {{0, 0x5B028, 0x5A100, true}}},
                      0x5B100}));
  const auto bytes = emit_program(inputs, 0, kSymbols, 0x64000);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(words_of(*bytes), concat({{0x19200001, 0x1935A000, 0x18917010},              // 0
                                      {0x19200002, 0x1935B000, 0x1945B100, 0x18917020},  // 1, 2
                                      {0x19200001, 0x1935B028, 0x1945B100, 0x18917020},  // 3
                                      {0x19200001, 0x1935A000, 0x18917010},              // 4
                                      kComplete}));

  EXPECT_EQ(emit_program(inputs, 1, kSymbols, 0).error().message(),
            "tile program 1 is outside the working lists");
  // The change reaches the emitter through the existing inputs, which refer to this list rather
  // than copy it; the list has to outlive them.
  programs[0].tile = 1472;
  EXPECT_EQ(emit_program(inputs, 0, kSymbols, 0).error().message(),
            "logical tile 1472 is out of range");
}

// ---- Random programs, emitted at two bases and run ----

// What the emitted program does when run: the calls it makes into the runtime, the plans and
// the kernels.
std::vector<TraceEvent> emitted_trace(const Words& words, std::uint32_t base,
                                      const SymbolTable& symbols, const TileExchangePlans& plans,
                                      std::string& failure) {
  // The tile's memory must hold all that the code may read before it starts: the program, the
  // stored exchange rows, the run tables and the template records.
  std::vector<TraceEvent> trace;
  TracedTile tile;
  tile.store_words(base, words);
  for (const StoredExchangeRow& row : plans.rows) tile.store_words(row.address, *row.words);
  for (const ExchangeComputeRun& run : plans.compute_runs) {
    tile.store_words(run.table_address, run.table_entries);
  }
  for (const StaticTemplatePlan& plan : plans.templates) {
    for (std::size_t i = 0; i < plan.records.size(); ++i) {
      Words record;
      for (std::size_t w = 0; w < plan.records[i].size(); ++w) {
        const StaticTemplateRecordWord word = plan.records[i][w];
        // A record word is either a symbol or a plain value. Symbols are looked up in the table
        // the program was emitted with, so that the addresses agree with the stubs below.
        const auto name = word.symbol();
        record.push_back(name ? symbols.at(name->str()) : *word.value());
      }
      tile.store_words(plan.record_addresses[i], record);
    }
  }
  tile.r.m[11] = 0xF0000;
  tile.r.pc = base;

  TraceHooks hooks;
  hooks.code = {{base, base + 4 * static_cast<std::uint32_t>(words.size())}};
  record_specials_and_syncs(hooks, tile, trace);
  std::map<std::uint32_t, std::string> kernels;
  // What lacks the static prefix is a kernel. Of the runtime routines, host run and repeat call
  // get no stub, as the programs traced here are emitted without host phases.
  for (const auto& [name, address] : symbols) {
    if (!name.starts_with("nuv_stack_static_")) kernels[address] = name;
  }
  const auto plan_call = [&](std::uint32_t address) {
    trace.push_back({"plan", tile.routine_at(address)});
  };
  // A stub returns the address to go on from, which is the link register its caller used: m7 for
  // the barrier, m9 for the compact run, m10 for plans and kernels. Completion returns none, as
  // the program ends there.
  hooks.stubs[symbols.at("nuv_stack_static_worker_barrier")] = [&](TracedTile& t) {
    trace.push_back({"barrier", {}});
    return t.r.m[7];
  };
  hooks.stubs[symbols.at("nuv_stack_static_complete")] = [&](TracedTile&) {
    trace.push_back({"complete", {}});
    return std::optional<std::uint32_t>();
  };
  // Plays the compact run as the separate steps it stands for, so that its events match the
  // lowered program's. Bit 0 of a table entry asks for the barrier and the rest is the plan's
  // address: 0x58001 gives a sync, a barrier and the plan at 0x58000.
  hooks.stubs[symbols.at("nuv_stack_static_exchange_compute_run")] = [&](TracedTile& t) {
    const auto& m = t.r.m;
    for (std::uint32_t i = 0; i < m[2]; ++i) {
      const std::uint32_t entry = t.word(m[3] + 4 * i).value_or(0);
      trace.push_back({"sync", {}});
      if (entry & 1) trace.push_back({"barrier", {}});
      plan_call(entry & ~1u);
      trace.push_back({"kernel " + kernels[m[7]], {m[4], m[5], m[6]}});
    }
    return m[9];
  };
  for (const StoredExchangeRow& row : plans.rows) {
    // The address is captured by value because the stub runs after this loop has ended.
    hooks.stubs[row.address] = [&, address = row.address](TracedTile& t) {
      plan_call(address);
      return t.r.m[10];
    };
  }
  for (const auto& [address, name] : kernels) {
    hooks.stubs[address] = [&, name](TracedTile& t) {
      // Records m2 to m9, every register that can carry an output, input or scalar argument.
      trace.push_back({"kernel " + name, Words(t.r.m.begin() + 2, t.r.m.begin() + 10)});
      return t.r.m[10];
    };
  }
  if (auto failed = run_traced(tile, hooks)) failure = *failed;
  return trace;
}

// The regions index the phases of spec, so the two must be built together.
struct RandomProgram {
  std::string spec;
  std::vector<StaticTemplateRegion> regions;
};

// Phases of letters (see program_fixtures.hpp). Templated programs repeat one block three times,
// each instance drawing every exchange row and call from letters of one kind and ABI, and
// leaving out trailing calls at random.
RandomProgram random_program(nuv_platform::Rng& rng, bool templated) {
  // Draws from 0 to n - 1. n must be at least 1, since n - 1 would wrap around at zero.
  const auto below = [&](std::size_t n) {
    return static_cast<std::size_t>(rng.uniform_inclusive(n - 1));
  };
  const auto pick = [&](std::string_view letters) { return letters[below(letters.size())]; };
  // Each group holds letters of one call ABI, so that the instances of a template can differ in
  // the call but not in the shape of its arguments.
  const std::string_view abis[] = {"CDK", "A", "XY"};
  const auto free_phase = [&] {
    if (below(2) == 0) return std::string(1, pick("EEFGQee"));
    std::string calls;
    for (std::size_t i = below(3); i > 0; --i) calls += below(2) == 0 ? 'C' : pick("CDKAXY");
    return calls.empty() ? std::string("I") : calls;
  };
  RandomProgram program;
  std::size_t phase = 0;
  // Every phase has to go through here, because the regions take their step ranges from this
  // counter.
  const auto add = [&](const std::string& letters) {
    program.spec += letters + " ";
    ++phase;
  };
  // Free phases, and now and then exchanges each followed by one call (compact runs).
  const auto add_free_phases = [&] {
    for (std::size_t i = below(6); i > 0; --i) {
      if (below(3) > 0) {
        add(free_phase());
        continue;
      }
      const char call = pick("CCD");
      // One to four exchange and call pairs, mostly with the same kernel so that they can form a
      // compact run; about one call in eight is drawn anew and may break it.
      for (std::size_t pair = 1 + below(4); pair > 0; --pair) {
        add(std::string(1, pick("EEe")));
        add(std::string(1, below(8) == 0 ? pick("CDA") : call));
      }
    }
  };
  add_free_phases();
  if (templated) {
    struct BlockPhase {
      bool exchange = false;
      std::vector<std::string_view> calls;  // ABI of each call index
    };
    std::vector<BlockPhase> block(1 + below(5));
    for (BlockPhase& entry : block) {
      entry.exchange = below(2) == 0;
      if (!entry.exchange) {
        for (std::size_t i = below(3); i > 0; --i) entry.calls.push_back(abis[below(3)]);
      }
    }
    StaticTemplateRegion region{"layer", {}};
    // Each block entry adds exactly one phase, "I" when all its calls are left out, so the three
    // instances have equal length and follow each other without gaps. Calls are dropped only from
    // the end: an entry with two calls keeps none, the first or both, and call i has the same ABI
    // in every instance.
    for (int instance = 0; instance < 3; ++instance) {
      const std::size_t first = phase;
      region.phase_instances.push_back({first, first + block.size()});
      for (const BlockPhase& entry : block) {
        std::string letters;
        if (entry.exchange) letters = pick("EFGQe");
        const std::size_t calls = entry.calls.empty() ? 0 : below(entry.calls.size() + 1);
        for (std::size_t i = 0; i < calls; ++i) letters += pick(entry.calls[i]);
        add(letters.empty() ? "I" : letters);
      }
    }
    program.regions.push_back(region);
  }
  add_free_phases();
  return program;
}

// Draws word-aligned addresses from 0x4C100 to 0x57D00, below the lowest program base of 0x60000.
// Duplicates are drawn again, because the stubs are keyed by address and two routines at one
// address would replace each other.
SymbolTable random_symbols(nuv_platform::Rng& rng) {
  SymbolTable symbols;
  std::set<std::uint32_t> taken;
  for (const auto& [name, address] : kSymbols) {
    std::uint32_t chosen = 0;
    do {
      chosen = 0x4C100 + 4 * static_cast<std::uint32_t>(rng.uniform_inclusive(0x2F00));
    } while (!taken.insert(chosen).second);
    symbols[name] = chosen;
  }
  return symbols;
}

// Visits the phases in ascending order, which the emitter demands, and gives each active one a
// table address, since any of them may turn out to be the first of a run.
HostPhases random_host_phases(nuv_platform::Rng& rng) {
  HostPhases phases{rng.uniform_inclusive(6), 0x5A000, {}};
  for (std::size_t phase = 0; phase < phases.count; ++phase) {
    if (rng.uniform_inclusive(1) == 0) continue;
    const auto address = 0x5A000 + 8 * static_cast<std::uint32_t>(rng.uniform_inclusive(0x200));
    phases.calls.push_back({phase, address, address, true});
  }
  return phases;
}

TEST(StaticCodegen, RandomProgramsKeepTheirLengthAtAnyBaseAndRunAsLowered) {
  // The fixed seed makes every execution test the same 300 programs. One more draw anywhere shifts
  // all that follow.
  nuv_platform::Rng rng(18);
  for (int round = 0; round < 300; ++round) {
    const bool templated = round % 2 == 1;
    const RandomProgram random = random_program(rng, templated);
    const LoweredTileProgram program = program_from(random.spec);
    auto plans = plan_tile_exchange_plans(program, random.regions, {});
    ASSERT_TRUE(plans) << random.spec << ": " << plans.error().message();
    const HostCode host{random_host_phases(rng), random_host_phases(rng), 0x5B100};
    const auto emit_at = [&](std::uint32_t base, const SymbolTable& symbols, const HostCode& with) {
      auto bytes = emit(program, symbols, plans->addresses, plans->compute_runs, plans->templates,
                        with, nullptr, base);
      EXPECT_TRUE(bytes) << random.spec << ": " << bytes.error().message();
      return bytes ? words_of(*bytes) : Words{};
    };
    const SymbolTable placed_symbols = random_symbols(rng);
    const std::uint32_t base =
        0x60000 + 0x4000 * static_cast<std::uint32_t>(rng.uniform_inclusive(30));
    // Neither the base nor the symbol addresses may change the number of words, so a size measured
    // at base 0 still holds once the program is placed.
    EXPECT_EQ(emit_at(0, kSymbols, host).size(), emit_at(base, placed_symbols, host).size())
        << random.spec;

    // Emitted again without host phases: the lowered trace is made from the program alone and
    // knows nothing of them.
    const Words words = emit_at(base, placed_symbols, {});
    std::string failure;
    const std::vector<TraceEvent> emitted =
        emitted_trace(words, base, placed_symbols, *plans, failure);
    const std::vector<TraceEvent> lowered = lowered_trace(program);
    EXPECT_EQ(failure, "") << random.spec;
    EXPECT_TRUE(same_trace(emitted, lowered))
        << random.spec << (templated ? " templated" : "") << "\nlowered:\n"
        << show(lowered) << "emitted:\n"
        << show(emitted);
  }
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
