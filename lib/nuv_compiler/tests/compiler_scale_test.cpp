// The compiler core on an encoder-layer chain: the schedules and lowered programs it produces are
// pinned by digests of their canonical text, recorded in tests/data; the chain passes the
// schedule checker.
//
// The recording changes only on purpose: rerun this test with NUV_RECORD_COMPILER_SCALE set to
// write it anew, and say in the commit why the schedules changed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "appender_fixtures.hpp"
#include "encoder_chain.hpp"
#include "lowering_fixtures.hpp"
#include "nuv_compiler/attention/flash_attention.hpp"
#include "nuv_compiler/exchange_lowering.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "platform/log.hpp"

namespace nuv_compiler::testing {
namespace {

// Built from the path the compiler was given for this source, so the recording is found and
// rewritten in the source tree. With a relative path it would depend on the working directory.
const std::filesystem::path kRecording =
    std::filesystem::path(__FILE__).parent_path() / "data" / "compiler_scale_digests.txt";

// Hashes in one call. The buffer has room for the largest digest OpenSSL knows, so length decides
// how much of it counts: 32 bytes for SHA-256, giving 64 characters. Two digits per byte keep
// leading zeros, without which different digests could print alike.
std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    fmt::format_to(std::back_inserter(hex), "{:02x}", digest[i]);
  return hex;
}

using Out = std::back_insert_iterator<std::string>;

// The iterator is passed by value, and each copy appends to the same string. That is why callers
// can go on using their own copy and ignore what format_to returns. A list of 64, 10 and 4 becomes
// [64,10,4], an empty one [].
template <class List>
void put_list(Out out, const List& list) {
  *out++ = '[';
  for (std::size_t i = 0; i < list.size(); ++i) fmt::format_to(out, "{}{}", i ? "," : "", list[i]);
  *out++ = ']';
}

// Entries come out in the container's own order, each closed by a semicolon, so {"row_start",
// "64"} prints as row_start=64; inside the braces.
template <class Map>
void put_metadata(Out out, const Map& metadata) {
  *out++ = '{';
  for (const auto& [key, value] : metadata) fmt::format_to(out, "{}={};", key, value);
  *out++ = '}';
}

// Writes phases, transfers, commands and allocations in the order the schedule holds them, so a
// mere reordering changes the digest too. Of the layouts only the number is covered. Any change to
// the format here invalidates the recorded digests even if the schedules stay the same.
std::string schedule_text(const Schedule& schedule) {
  std::string text;
  Out out(text);
  fmt::format_to(out, "tiles {} layouts {}\n", schedule.tile_count, schedule.layouts.size());
  for (const auto& [tile, bytes] : schedule.peak_sram)
    fmt::format_to(out, "peak {} {}\n", tile, bytes);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase& phase = schedule.phases[p];
    // A null result means the phase is of the other kind, which is what permits the unchecked
    // dereference of as_compute() below.
    if (const ExchangePhase* exchange = phase.as_exchange()) {
      fmt::format_to(out, "phase {} exchange\n", p);
      for (const Transfer& t : exchange->transfers) {
        fmt::format_to(out, " transfer {} {} {} {}\n", t.source_tile, t.destination_tile, t.tensor,
                       t.bytes);
      }
      continue;
    }
    const ComputePhase& compute = *phase.as_compute();
    fmt::format_to(out, "phase {} compute {}\n", p, compute.op);
    for (const KernelCommand& c : compute.commands) {
      fmt::format_to(out, " command {} {} ", c.tile, c.output);
      put_list(out, c.inputs);
      put_list(out, c.arguments);
      const SpecializationKey& s = c.specialization;
      fmt::format_to(out, " {} ", std::string_view(s.operation));
      put_list(out, s.shape);
      fmt::format_to(out, " {} {} {} ", s.worker_count, std::string_view(s.role), s.alignment);
      put_metadata(out, c.metadata);
      *out++ = '\n';
    }
  }
  for (const Allocation& a : schedule.allocations) {
    fmt::format_to(out, "allocation {} {} {} {} {} {} {}\n", a.tensor, a.tile, a.address, a.size,
                   a.live_from, a.live_until, a.kind.debug());
  }
  return text;
}

// Covers the costs of phases and epochs as well as the groups and the words for each tile, so a
// change in the cost estimate alone also shows up as a difference.
std::string exchanges_text(const std::vector<LoweredExchangePhase>& phases) {
  std::string text;
  Out out(text);
  for (const LoweredExchangePhase& phase : phases) {
    fmt::format_to(out, "phase {} cost {} {} {}\n", phase.phase, phase.cost.launches,
                   phase.cost.estimated_cycles, phase.cost.payload_words);
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
      fmt::format_to(out, " epoch cost {} {} {}\n", epoch.cost.launches,
                     epoch.cost.estimated_cycles, epoch.cost.payload_words);
      for (const LoweredExchangeGroup& group : epoch.groups) {
        // The cast prints the addressing mode as its number; reordering that enumeration would
        // therefore change the digests.
        fmt::format_to(out, " group {} {} {} {} ", group.source_tile, group.tensor, group.bytes,
                       static_cast<int>(group.addressing));
        put_list(out, group.destination_tiles);
        put_list(out, group.sender);
        for (const auto& receiver : group.receivers) put_list(out, receiver);
        *out++ = '\n';
      }
      for (const auto& [tile, words] : epoch.tile_rows) {
        fmt::format_to(out, " program {} ", tile);
        put_list(out, words);
        *out++ = '\n';
      }
    }
  }
  return text;
}

// Gives one line per step, with the kind as its first word. Both the digests and the direct
// comparison of two lowerings use this text, so a field left out here is checked by neither.
std::string program_text(const LoweredTileProgram& program) {
  std::string text;
  Out out(text);
  fmt::format_to(out, "tile {} steps {}\n", program.tile, program.steps.size());
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    const auto& step = program.steps[i];
    if (const auto* exchange = step.as_exchange()) {
      fmt::format_to(out, "exchange {} {} {} ", step.phase(), exchange->phase, exchange->epoch);
      // The step holds a pointer to its row. Printing the words behind it, not the address, makes
      // the text comparable between separate lowerings and between runs.
      put_list(out, *exchange->row);
    } else if (const auto* c = step.as_compute()) {
      fmt::format_to(out, "compute {} {} {} {} {} ", step.phase(), c->op, c->phase, c->output(),
                     c->output_address);
      put_list(out, c->inputs());
      put_list(out, c->input_addresses);
      put_list(out, c->arguments());
      fmt::format_to(out, " {} ", std::string_view(c->specialization().operation));
      put_metadata(out, c->metadata());
    } else if (const auto* idle = step.as_idle_compute()) {
      fmt::format_to(out, "idle {} {} {}", step.phase(), idle->op, idle->phase);
    }
    *out++ = '\n';
  }
  return text;
}

// The digests of one schedule and its lowering, by section name.
void add_digests(std::map<std::string, std::string>& digests, const std::string& name,
                 const Schedule& schedule) {
  // The section names contain spaces, which the reader of the recording has to allow for. Two
  // calls with the same name would overwrite each other's entries in the map.
  digests[name + " schedule"] = sha256_hex(schedule_text(schedule));
  const auto exchanges = lowered_or_fail(lower_exchanges(schedule, k350()));
  digests[name + " exchanges"] = sha256_hex(exchanges_text(exchanges));
  const auto programs = lowered_or_fail(lower_tile_programs(schedule, k350()));
  // ASSERT needs a function that returns void and leaves just this function, not the test. The
  // caller goes on with the digests stored so far.
  ASSERT_EQ(programs.size(), schedule.tile_count);
  // Groups of 32 programs keep the recording short and still name where a change lies.
  constexpr std::size_t kGroup = 32;
  for (std::size_t first = 0; first < programs.size(); first += kGroup) {
    // The last group may be short: 40 programs give the sections 0-31 and 32-39. The name shows
    // the last index inclusively, hence last - 1 below.
    const std::size_t last = std::min(programs.size(), first + kGroup);
    std::string text;
    for (std::size_t t = first; t < last; ++t) text += program_text(programs[t]);
    digests[fmt::format("{} programs {}-{}", name, first, last - 1)] = sha256_hex(text);
  }
}

// Plans a chain with the given number of layers, each appended to the schedule of those before it.
// On a failure it records the reason and returns an empty chain, so callers compare layers.size()
// with what they asked for before they trust the schedule.
EncoderChain tiny_chain(std::size_t layers) {
  const auto memory = encoder_memory_policy();
  EXPECT_TRUE(memory.has_value());
  auto chain = start_encoder_chain(kTinyShape, kPlainStage);
  EXPECT_TRUE(chain.has_value()) << chain.error().message();
  // EXPECT does not stop the function, so this check is what prevents the dereferences below from
  // reaching an empty result.
  if (!chain || !memory) return {};
  for (std::size_t layer = 0; layer < layers; ++layer) {
    // The first layer keeps its profiling data, as a one-layer run does.
    auto appended = append_encoder_layer(*chain, kTinyShape, *memory, layer > 0, kPlainStage);
    EXPECT_TRUE(appended.has_value()) << "layer " << layer << ": " << appended.error().message();
    if (!appended) return {};
  }
  // The chain sits inside a wrapper, so it is not moved out implicitly on return; without the
  // explicit move the whole schedule would be copied.
  return std::move(*chain);
}

// A file that cannot be opened yields an empty map, which the caller reports as a missing
// recording.
std::map<std::string, std::string> read_recording() {
  std::map<std::string, std::string> recorded;
  std::ifstream file(kRecording);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line.front() == '#') continue;
    // Splits at the last space, because names such as "tiny chain programs 0-31" contain spaces
    // while a hexadecimal digest has none.
    const auto space = line.rfind(' ');
    recorded[line.substr(0, space)] = line.substr(space + 1);
  }
  return recorded;
}

TEST(CompilerScale, SchedulesAndLoweredProgramsMatchTheRecording) {
  nuv_platform::log::CaptureSink quiet("off");
  std::map<std::string, std::string> digests;
  const EncoderChain chain = tiny_chain(3);
  ASSERT_EQ(chain.layers.size(), 3u);
  add_digests(digests, "tiny chain", chain.schedule);
  auto patch = plan_blocked_gemm(patch_embedding_config());
  ASSERT_TRUE(patch.has_value()) << patch.error().message();
  add_digests(digests, "patch embedding", patch->schedule);

  // Recording replaces the whole file, so sections that no longer exist disappear from it. The map
  // is sorted by name, which keeps the line order stable between recordings.
  if (std::getenv("NUV_RECORD_COMPILER_SCALE") != nullptr) {
    std::ofstream file(kRecording);
    file << "# SHA-256 of the canonical text of each schedule, its exchange lowering and its\n"
            "# tile programs; written by CompilerScale tests when NUV_RECORD_COMPILER_SCALE is "
            "set.\n";
    for (const auto& [name, digest] : digests) file << name << ' ' << digest << '\n';
    ASSERT_TRUE(file.good()) << "cannot write " << kRecording;
    // Ends the test as skipped: a run that has just written the digests has compared nothing and
    // should not count as a pass.
    GTEST_SKIP() << "recorded " << digests.size() << " digests in " << kRecording;
  }
  const auto recorded = read_recording();
  ASSERT_FALSE(recorded.empty()) << "no recording at " << kRecording;
  // EXPECT lets the loop run to its end, so one run names all sections that differ and shows how
  // far a change reaches.
  for (const auto& [name, digest] : digests) {
    const auto found = recorded.find(name);
    EXPECT_TRUE(found != recorded.end() && found->second == digest) << name << " differs";
  }
  // The loop above looks up just the names produced now. Equal sizes rule out recorded sections
  // that nothing produces any more.
  EXPECT_EQ(recorded.size(), digests.size());
}

TEST(CompilerScale, ThreeLayerChainPassesTheScheduleChecker) {
  const EncoderChain chain = tiny_chain(3);
  ASSERT_EQ(chain.layers.size(), 3u);
  // The inputs that the chain itself declares as implicit are handed to the checker along with the
  // schedule.
  expect_valid_schedule(chain.schedule, {.implicit_inputs = chain.implicit_inputs});
}

// A caller holding the exchange lowering hands it over instead of having it lowered again: the
// programs must be the same, on the chain and on the patch-embedding plan.
TEST(CompilerScale, ProgramsFromAHeldExchangeLoweringEqualThePlainOnes) {
  nuv_platform::log::CaptureSink quiet("off");
  const EncoderChain chain = tiny_chain(1);
  auto patch = plan_blocked_gemm(patch_embedding_config());
  ASSERT_TRUE(patch.has_value()) << patch.error().message();
  const std::array<const Schedule*, 2> schedules = {&chain.schedule, &patch->schedule};
  for (const Schedule* schedule : schedules) {
    const auto plain = lowered_or_fail(lower_tile_programs(*schedule, k350()));
    // Not const, because the lowering is moved into the call below; a const object would be copied
    // there instead.
    auto exchanges = lowered_or_fail(lower_exchanges(*schedule, k350()));
    const auto held = lowered_or_fail(lower_tile_programs(*schedule, k350(), std::move(exchanges)));
    ASSERT_EQ(held.size(), plain.size());
    for (std::size_t t = 0; t < plain.size(); ++t) {
      // Compares the text rather than the objects, since the two lowerings hold their rows behind
      // different pointers even when the words agree.
      EXPECT_EQ(program_text(held[t]), program_text(plain[t])) << "tile " << t;
    }
  }
}

// A program holds only the steps its tile takes part in; walking it and indexing it must still
// give the same steps, among gathers that run many commands on one tile in one phase.
TEST(CompilerScale, ProgramStepsIterateAndIndexAlike) {
  nuv_platform::log::CaptureSink quiet("off");
  const EncoderChain chain = tiny_chain(1);
  const auto programs = lowered_or_fail(lower_tile_programs(chain.schedule, k350()));
  ASSERT_EQ(programs.size(), kTinyShape.tiles);
  // Compares pointers, not contents: both ways of access must lead to the very same stored step.
  // For the kinds a step does not have, both sides are null and therefore equal.
  const auto same = [](const LoweredTileStep& a, const LoweredTileStep& b) {
    return a.as_exchange() == b.as_exchange() && a.as_compute() == b.as_compute() &&
           a.as_idle_compute() == b.as_idle_compute();
  };
  for (const LoweredTileProgram& program : programs) {
    std::size_t i = 0;
    PhaseIndex phase = 0;
    for (const LoweredTileStep& step : program.steps) {
      ASSERT_TRUE(same(step, program.steps[i])) << "tile " << program.tile << " step " << i;
      // Equal phases are allowed, since a tile may run several commands in one phase; going back
      // to an earlier one is not.
      EXPECT_GE(step.phase(), phase);
      phase = step.phase();
      ++i;
    }
    EXPECT_EQ(i, program.steps.size());
  }
  // Tile 0 gathers every head of the first band in one phase: one step per head there.
  std::optional<PhaseIndex> gather;
  std::size_t gather_steps = 0;
  for (const LoweredTileStep& step : programs[0].steps) {
    const auto* c = step.as_compute();
    if (c != nullptr &&
        std::string_view(c->specialization().operation) == "attention_unpack_head_f16") {
      // value_or keeps the phase of the first match, so unpack commands in later phases do not
      // move it.
      gather = gather.value_or(c->phase);
    }
    // An empty optional compares unequal to any phase, so nothing is counted before the first
    // unpack step has been found. That step itself counts, as gather is set just above.
    if (gather == step.phase()) ++gather_steps;
  }
  EXPECT_EQ(gather_steps, kTinyShape.heads);
}

// The PV step writes query rows x padded head values into the score block: with heads of 72
// (padded to 80) and 13-row key blocks (16 key columns) that is five times the scores.
TEST(CompilerScale, ScoreBlockHoldsThePaddedHeadWhenItIsWiderThanTheKeyBlock) {
  // The numbers are chosen so that the padded head is wider than the key block: 144 / 2 = 72
  // values per head, padded to 80, against 13 key rows padded to 16. 26 rows in blocks of 13 give
  // two blocks each way.
  const attention::FlashAttentionConfig config{.batch_size = 1,
                                               .sequence_length = 26,
                                               .hidden_size = 144,
                                               .attention_heads = 2,
                                               .query_block_rows = 13,
                                               .key_block_rows = 13,
                                               .tile_count = 4,
                                               .data_base = kEncoderBase,
                                               .data_limit = kEncoderLimit};
  const auto plan = attention::plan_flash_attention(config);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->key_block_columns, 16u);
  ASSERT_EQ(plan->padded_head_dimension, 80u);
  for (const attention::AttentionTaskPlacement& task : plan->tasks) {
    const auto scores =
        std::ranges::find(plan->schedule.allocations, task.scores, &Allocation::tensor);
    ASSERT_NE(scores, plan->schedule.allocations.end());
    // 13 query rows of 80 two-byte values take 2080 bytes, where the scores alone would need 13 *
    // 16 * 2 = 416.
    EXPECT_EQ(scores->size, 13u * 80 * 2) << "task on tile " << task.tile;
  }

  // A parent keeping data live on tile 1 in the interleaved region: past the scores but inside
  // the weighted values is refused; past both is not.
  struct Case {
    std::uint32_t address;
    bool refused;
  };
  // The offsets are 416, 2078 and 2080 bytes. The first is just behind the scores, the second
  // overlaps the block by its last two bytes, and the third starts exactly at the end, which is
  // exclusive and so no clash.
  for (const Case c : {Case{attention::kScoresAddress + 13 * 16 * 2, true},
                       Case{attention::kScoresAddress + 13 * 80 * 2 - 2, true},
                       Case{attention::kScoresAddress + 13 * 80 * 2, false}}) {
    SCOPED_TRACE(c.address);
    Schedule parent;
    parent.tile_count = 4;
    parent.allocations.push_back(home(1, 1, c.address, 64));
    // relocate_appended_attention takes the plan to work on, so each case gets its own copy of the
    // unmoved one.
    attention::FlashAttentionPlan relocated = *plan;
    const auto result =
        attention::relocate_appended_attention(parent, relocated, kEncoderBase, kEncoderLimit);
    if (c.refused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "SRAM allocation failed: attention score block for tile 1 overlaps live data in "
                "interleaved SRAM");
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  }
}

// Every appender checks and places everything before it adds anything: a refusal, whether of
// the request or for want of SRAM part-way through, leaves the schedule as it was.
TEST(CompilerScale, EveryAppenderRefusalLeavesTheScheduleAsItWas) {
  EncoderChain chain = tiny_chain(1);
  ASSERT_EQ(chain.layers.size(), 1u);
  const auto memory = encoder_memory_policy();
  ASSERT_TRUE(memory.has_value());
  Schedule& parent = chain.schedule;
  // A copy, so that the cases do not depend on the chain while its schedule is being extended
  // through parent.
  const auto shards = chain.hidden;
  // This append has to succeed first: its output blocks and its right-hand tensors are the inputs
  // of several cases below. It also runs before the two extra homes are added, so they cannot get
  // in its way.
  auto product = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      parent, shards, encoder_gemm(kTinyShape, kTinyShape.hidden, 128, kEncoderWeights), *memory);
  ASSERT_TRUE(product.has_value()) << product.error().message();
  const std::vector<BlockPlacement> blocks = product->output;
  // A window that is free on tile 0 and full on tile 1, and an open home that starts only at
  // the next phase.
  constexpr std::uint32_t kNarrowBase = 0x58000;
  constexpr std::uint32_t kNarrowLimit = 0x60000;
  parent.allocations.push_back(home(1000000, 1, kNarrowBase, kNarrowLimit - kNarrowBase));
  // Its life begins at phases.size(), one past the last existing phase, so the tensor is known to
  // the schedule but not yet live. One of the cases at the end tries to end it.
  parent.allocations.push_back(home(1000001, 2, 0x60000, 64, parent.phases.size()));
  // Since the window is free on tile 0, an appender can place something there before it fails on
  // tile 1. A version that wrote to the schedule as it went would leave that first placement
  // behind.
  const MemoryPolicy narrow{.resident = {{kNarrowBase, kNarrowLimit}},
                            .transient = {{kNarrowBase, kNarrowLimit}}};
  // 64 bytes of resident room cannot hold the weights, while the transient arenas stay the normal
  // ones, so the refusal comes from the resident side.
  const MemoryPolicy tiny{.resident = {{0x88000, 0x88040}}, .transient = memory->transient};
  const rowwise::AppendAffineLayerNormConfig norm{
      .data_base = kEncoderBase, .data_limit = kEncoderLimit, .epsilon_bits = 0x358637BD};
  auto missing_block = blocks;
  missing_block.pop_back();
  // Reduces the differing result types to a string, so that all cases share one signature. The
  // word for a success must not equal a real error message.
  const auto message = [](const auto& result) {
    return result ? std::string("accepted") : result.error().message();
  };

  // std::function is needed because the lambdas capture the inputs above; by reference, so the
  // cases must not outlive this test's locals.
  struct Case {
    const char* name;
    std::function<std::string(Schedule&)> append;
  };
  const Case cases[] = {
      {"layer norm with a bad epsilon",
       [&](Schedule& s) {
         auto bad = norm;
         bad.epsilon_bits = 0x7FC00000;
         return message(
             rowwise::append_affine_layer_norm_f16_with_memory_policy(s, shards, bad, *memory));
       }},
      {"layer norm outputs without room",
       [&](Schedule& s) {
         return message(
             rowwise::append_affine_layer_norm_f16_with_memory_policy(s, shards, norm, narrow));
       }},
      {"GEMM of FP32",
       [&](Schedule& s) {
         return message(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
             s, shards, encoder_gemm(kTinyShape, kTinyShape.hidden, 64, GemmDataType::f32()),
             *memory));
       }},
      {"GEMM weights without room",
       [&](Schedule& s) {
         return message(append_blocked_gemm_f16_with_a16_input_with_memory_policy(
             s, shards, encoder_gemm(kTinyShape, kTinyShape.hidden, 64, kEncoderWeights), tiny));
       }},
      {"GEMM with a missing input block",
       [&](Schedule& s) {
         return message(append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
             s, missing_block, encoder_gemm(kTinyShape, 128, 64, kEncoderWeights), *memory));
       }},
      {"bias without room",
       [&](Schedule& s) {
         // 128 bytes, the size of a single 64-column bias row. The span refers to this local,
         // which lives until the call has returned.
         const MemoryArena arena{0x88000, 0x88080};
         return message(append_bias_f16_c16_in_arenas(s, blocks, std::span(&arena, 1)));
       }},
      {"row shards without room on tile 1",
       [&](Schedule& s) {
         return message(rowwise::append_c16_to_a16_row_shards(
             s, blocks, {.columns = 128, .data_base = kNarrowBase, .data_limit = kNarrowLimit}));
       }},
      {"GeLU without room on tile 1",
       [&](Schedule& s) {
         return message(
             rowwise::append_c16_to_a16_blocks_gelu_f16(s, blocks, kNarrowBase, kNarrowLimit));
       }},
      {"residual add without its source",
       [&](Schedule& s) {
         // Leaves out the last shard, so all earlier ones do find their source and the lack shows
         // up at the end of the list.
         return message(rowwise::append_add_f16_row_shards_in_place(
             s, shards, std::span(shards).first(shards.size() - 1)));
       }},
      {"attention over shards of the wrong width",
       [&](Schedule& s) {
         // The shards are kTinyShape.hidden columns wide, while this configuration asks for 128.
         attention::FlashAttentionConfig config{.batch_size = 1,
                                                .sequence_length = kTinyShape.rows,
                                                .hidden_size = 128,
                                                .attention_heads = 8,
                                                .tile_count = kTinyShape.tiles,
                                                .data_base = kEncoderBase,
                                                .data_limit = kEncoderLimit};
         return message(
             attention::append_flash_attention_from_a16_qkv(s, shards, shards, shards, config));
       }},
      {"ending an unknown tensor",
       [&](Schedule& s) {
         // The first tensor is valid and the second is not. Ending lifetimes one by one while
         // checking would already have changed the first when the second is refused.
         const std::vector<TensorId> tensors{shards[0].tensor, 999999};
         return message(rowwise::end_tensor_lifetimes(s, tensors));
       }},
      {"ending a tensor that is not live yet",
       [&](Schedule& s) {
         // Tensor 1000001 exists, unlike the one in the case before, but starts at the next phase
         // and so has no life to end yet.
         const std::vector<TensorId> tensors{shards[0].tensor, 1000001};
         return message(rowwise::end_tensor_lifetimes(s, tensors));
       }},
      {"retaining an unknown tensor",
       [&](Schedule& s) {
         // Again a valid tensor comes first, here one from the right-hand side of the product, so
         // a partly applied change would be noticed.
         const std::vector<TensorId> tensors{product->right[0].tensor, 999999};
         return message(rowwise::make_tensors_resident(s, tensors));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so a change left by one cannot affect the next.
    Schedule schedule = parent;
    const Schedule before = schedule;
    EXPECT_NE(c.append(schedule), "accepted");
    // Compares the whole schedule, not just its sizes, so an edited lifetime or address counts as
    // a change too. A plain EXPECT_TRUE avoids printing two large schedules on a failure.
    EXPECT_TRUE(schedule == before);
  }
}

}  // namespace
}  // namespace nuv_compiler::testing
