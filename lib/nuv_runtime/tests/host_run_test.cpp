/*
 * Tests the host run against a simulated card, which logs the calls made to it and keeps its own
 * clock. A test builds an application and its inputs, has the card model that application, scripts
 * any misbehaviour, and then starts the run through CardRun. The model has to be in place before
 * the run, because it plays the tiles while the host waits for them. Afterwards the returned bytes
 * or error text, the order of the log and the times in it are compared with what the test expects.
 * The final test leaves the simulation and uses real Linux signals in a child process.
 */
#include "nuv_runtime/host_run/host_run.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "card/applications.hpp"
#include "card_support.hpp"
#include "nuv_driver/host_session.hpp"
#include "nuv_runtime/host_run/run_diagnostics.hpp"
#include "nuv_runtime/packaging/host_layout.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "packaging_fixtures.hpp"
#include "platform/elf32_writer.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace nuv_runtime {
namespace {

using nuv_card::ApplicationModel;
using nuv_card::LogEntry;
using nuv_card::MarkStep;
using nuv_card::SimulatedCard;
using nuv_package::Application;
using nuv_package::Binding;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The last of the 64 tiles built below. After a good run it is the one tile that the supervisor
// summary shows in state 3.
constexpr std::uint32_t kCompletionTile = 63;
constexpr std::uint32_t kCompletionAddress = 0x5C000;
constexpr std::uint32_t kGs1 = 0x302C;
constexpr std::uint32_t kGs2 = 0x3030;
// Register accesses at or above this offset count as tile debug access in the test of the debug
// summaries.
constexpr std::uint32_t kFirstDebugRegister = 0x30000;
constexpr std::uint64_t kSecondUs = 1'000'000;

// Byte i is i * 7 + seed * 13 + 1, cut to 8 bits, so seed 3 gives 40, 47, 54 and so on. As 7 is
// odd, the values repeat only after 256 bytes, and data that lands a few bytes off is noticed.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
  return bytes;
}

std::vector<std::uint8_t> bootloader() {
  // The single segment starts at the entry address and holds 1024 equal bytes.
  nuv_platform::Elf32ExecutableSpec spec{.machine = 0xF8, .entry = 0x4C000, .segments = {}};
  spec.segments.push_back(
      {PT_LOAD, 0x4C000, PF_R | PF_X, 4, std::vector<std::uint8_t>(1024, 0x5A), 1024});
  return nuv_platform::write_elf32_executable(spec).value();
}

// A configuration image announcing `count` writes and holding one.
std::vector<std::uint8_t> configuration(std::uint32_t count = 1) {
  // After the 8-byte tag come three little-endian words: the count, an offset and a value. The
  // image is 20 bytes long whatever the count says, so configuration(2) announces a write that is
  // not there.
  std::vector<std::uint8_t> image = {'N', 'U', 'V', 'C', 'F', 'G', '1', 0};
  for (const std::uint32_t word : {count, 0x4000u, 0x5u}) {
    for (int byte = 0; byte < 4; ++byte)
      image.push_back(static_cast<std::uint8_t>(word >> (8 * byte)));
  }
  return image;
}

// Each triple is a host offset, a file offset and a size. The host offset runs over the pages as
// one range, so 5000 bytes from 0x40 pass the end of page 0 at 4096. The checks are EXPECT and not
// ASSERT because the function returns a value.
nuv_package::HostCall call_over(std::uint32_t phases,
                                std::initializer_list<std::array<std::uint64_t, 3>> inputs,
                                std::initializer_list<std::array<std::uint64_t, 3>> outputs) {
  nuv_package::HostCall call{"graph", 0x7, phases, {}, {}};
  for (const auto& [host, file, size] : inputs) {
    EXPECT_TRUE(append_host_slices(call.inputs, static_cast<std::uint32_t>(host), file, size));
  }
  for (const auto& [host, file, size] : outputs) {
    EXPECT_TRUE(append_host_slices(call.outputs, static_cast<std::uint32_t>(host), file, size));
  }
  return call;
}

// 64 loadable tiles. Inputs "patches" (5000 bytes over tiles 5 and 9) and "pos" (100 bytes on
// tile 7); outputs "out_a" (164 bytes, its slices out of file order) and "out_b" (3000 bytes
// whose host range crosses from page 1 into page 2), then the completion word on tile 63. The
// host exchange is laid out as packaging lays it out: bindings 64-byte aligned from host offset
// 0x40, the command word at the start of page 0.
Application host_run_application() {
  Application app;
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    nuv_card::add_loadable_tile(app, tile, 1024);
    app.tiles.back().diagnostic_address = kCompletionAddress;
  }
  // A slice is tile, tile address, file offset and size. File offsets restart at 0 in each
  // binding, so "pos" has offset 0 here although its bytes begin at 5000 in the host input.
  app.inputs = {{"patches", "f16", {2500}, {{5, 0x60000, 0, 3000}, {9, 0x60000, 3000, 2000}}},
                {"pos", "f16", {50}, {{7, 0x61000, 0, 100}}}};
  // The completion binding has to stay last: tests below reach it with back() and remove it with
  // pop_back().
  app.outputs = {{"out_a", "f16", {82}, {{12, 0x61000, 64, 100}, {13, 0x61000, 0, 64}}},
                 {"out_b", "f16", {1500}, {{20, 0x62000, 0, 3000}}},
                 {"runtime-completion", "u32", {1}, {{kCompletionTile, kCompletionAddress, 0, 4}}}};
  // Host offsets follow from rounding each end up to 64: 0x40 + 5000 = 5064 gives 5120, 5120 + 100
  // = 5220 gives 5248, and 5248 + 164 = 5412 gives 5440. The last output ends at 8440, past the
  // start of page 2 at 8192. Unlike in the bindings, file offsets here run on across tensors, so
  // "pos" starts at 5000 and "out_b" at 164.
  app.host_exchange = {
      23,
      0,
      0,
      {{0, 4096}, {1, 4096}, {2, 4096}},
      {2, 0, 1},
      {call_over(3, {{0x40, 0, 5000}, {5120, 5000, 100}}, {{5248, 0, 164}, {5440, 164, 3000}})}};
  // Differs in offset and value from the write in the configuration image, so a test can find this
  // one in the log by its text.
  app.device_config_writes = {{0x4100, 0x9}};
  return app;
}

// Its input, and 100 bytes more that the run must ignore.
std::vector<std::uint8_t> host_input(std::size_t extra = 0) {
  // 5100 is the 5000 bytes of "patches" followed by the 100 bytes of "pos".
  return pattern(5100 + extra, 3);
}

// The completion word is an output binding of the application, but its bytes are not part of what
// the run returns.
bool is_host_output(const Binding& binding) {
  return binding.name != "runtime-completion";
}

// The tile program of the card: each output slice gets a pattern of its own.
void write_output_pattern(SimulatedCard& card, const Application& app) {
  for (const Binding& binding : app.outputs) {
    if (!is_host_output(binding)) continue;
    for (const auto& slice : binding.slices) {
      // The tile number is the seed, so two slices that change places give different bytes: tile
      // 12 starts with 157 and tile 13 with 170.
      card.write_sram(slice.tile, slice.tile_address, pattern(slice.size, slice.tile));
    }
  }
}

// What the host must make of it: each binding's bytes from where the one before ended, each
// slice at its file offset.
std::vector<std::uint8_t> expected_output(const Application& app) {
  std::vector<std::uint8_t> out;
  for (const Binding& binding : app.outputs) {
    if (!is_host_output(binding)) continue;
    // Taken before the binding's slices grow the buffer, since their file offsets count from here.
    // For "out_b" it is 164.
    const std::size_t base = out.size();
    for (const auto& slice : binding.slices) {
      // Grows the buffer but never shrinks it, as slices may come out of file order. For "out_a"
      // the slice at 64 makes it 164 bytes long, and the later slice at 0 with 64 bytes must leave
      // that length alone.
      out.resize(std::max<std::size_t>(out.size(), base + slice.file_offset + slice.size));
      std::ranges::copy(pattern(slice.size, slice.tile),
                        out.begin() + static_cast<std::ptrdiff_t>(base + slice.file_offset));
    }
  }
  return out;
}

// The defaults make a run that succeeds, so a test changes only what it is about. The initializers
// name the namespace because inside the struct the plain names mean the members.
struct RunInputs {
  std::vector<std::uint8_t> bootloader = nuv_runtime::bootloader();
  std::vector<std::uint8_t> configuration = nuv_runtime::configuration();
  std::vector<std::uint8_t> input = host_input();
  HostRunOptions options;
};

using RunResult = std::expected<HostOutput, RuntimeError>;

// Turns success and failure into one string, so that a single comparison covers both and a
// mismatch prints the error text.
std::string outcome(const RunResult& result) {
  return result ? "ok" : result.error().message();
}

std::vector<std::string> texts(std::span<const LogEntry> entries) {
  std::vector<std::string> out;
  for (const LogEntry& entry : entries) {
    // Clock reads are left out so that tests can compare neighbouring entries without counting how
    // often the time was read.
    if (entry.call != nuv_card::Call::Now) out.push_back(entry.text());
  }
  return out;
}

// Entries of writes of `value` to `offset`.
std::vector<const LogEntry*> writes(const SimulatedCard& card, std::uint32_t offset,
                                    std::uint32_t value) {
  // The pointers refer to entries in the card's own log, so they are good only while that log
  // stays as it is.
  std::vector<const LogEntry*> out;
  for (const LogEntry& entry : card.log()) {
    if (entry.call == nuv_card::Call::Write32 && entry.offset == offset && entry.value == value) {
      out.push_back(&entry);
    }
  }
  return out;
}

// The log after the last entry that shows `text`.
std::span<const LogEntry> after_last(const SimulatedCard& card, std::string_view text) {
  const auto& log = card.log();
  // Searches backwards, so the first match is the last one in the log. The span starts one past it
  // and is empty if the match is the final entry. Clock reads are still in it.
  for (std::size_t i = log.size(); i-- > 0;) {
    if (log[i].text() == text) return std::span(log).subspan(i + 1);
  }
  // The function returns a value, so it cannot use a fatal check. The test is marked as failed and
  // goes on with an empty span.
  ADD_FAILURE() << "no " << text << " in the card's log";
  return {};
}

// One run on its own card, which must see no violation and be left with nothing open.
class CardRun {
 public:
  CardRun() = default;
  CardRun(const CardRun&) = delete;
  CardRun& operator=(const CardRun&) = delete;
  // Checked at destruction rather than after the run, so that accesses a test makes later, such as
  // those of snapshots(), are covered too.
  ~CardRun() { EXPECT_THAT(card.violations(), IsEmpty()); }

  RunResult run(const Application& app, const RunInputs& inputs = {}) {
    // The card's system calls take the place of the kernel's, so the node path names the simulated
    // device.
    RunResult result = run_host_impl(app, inputs.bootloader, inputs.configuration, "/dev/nuv0",
                                     inputs.input, inputs.options, card.system_calls());
    // These hold for failed runs as well: whatever point the run reached, it must have closed the
    // node, removed its mappings and detached before it returned.
    EXPECT_EQ(card.open_descriptors(), 0u);
    EXPECT_EQ(card.live_mappings(), 0u);
    EXPECT_TRUE(card.attachments().empty());
    return result;
  }

  // The two summaries of the card as it is now, as a failure shows them.
  std::string snapshots(const Application& app) {
    // The run has closed its own device, so the summaries need a new one. They show the card as
    // the run left it, provided nothing has changed its tiles since.
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) return device.error().message();
    return fmt::format("supervisor states: {}; device outputs: {}",
                       supervisor_state_summary(*device, app), host_source_summary(*device, app));
  }

  SimulatedCard card;
};

TEST(CardHostRun, RunsTheCallAndReturnsTheHostOutputsInFileOrder) {
  const Application app = host_run_application();
  CardRun r;
  // The hook holds its own copy of the application and plays the tile programs by filling the
  // output slices. The host must then fetch those bytes through its pages.
  r.card.model_application(app).compute = [app](SimulatedCard& card) {
    write_output_pattern(card, app);
  };
  const RunInputs inputs;
  const RunResult result = r.run(app, inputs);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(*result, expected_output(app));
  // Tile 9 holds the second slice of "patches", which is bytes 3000 to 4999 of the input. The next
  // check takes "pos" from byte 5000 on, which shows that inputs are read one after the other.
  EXPECT_EQ(r.card.read_sram(9, 0x60000, 2000),
            std::vector(inputs.input.begin() + 3000, inputs.input.begin() + 5000));
  EXPECT_EQ(r.card.read_sram(7, 0x61000, 100),
            std::vector(inputs.input.begin() + 5000, inputs.input.end()));

  // Signals are blocked once, before the node opens; the configuration writes land between the
  // loader's final mark and the session's start.
  const auto log = texts(r.card.log());
  EXPECT_THAT(std::vector(log.begin(), log.begin() + 2),
              ElementsAre("block_signals", "open /dev/nuv0"));
  EXPECT_EQ(std::ranges::count(log, "block_signals"), 1);
  // Gives the index of the first match, or the length of the log if there is none. A missing first
  // mark therefore fails the comparison below instead of passing unseen.
  const auto position = [&](std::string_view text) {
    return std::ranges::find(log, text) - log.begin();
  };
  const auto written = position("write 0x4100 0x9");
  EXPECT_LT(position("write 0x302c 0x17"), written);
  EXPECT_EQ(log.at(written + 1), "page_size");  // the session comes next

  // Without host outputs the run returns nothing.
  Application silent = app;
  // Only the completion binding stays, and the call's output slices go with the bindings they
  // served. The inputs are kept, so the call itself still runs.
  silent.outputs = {app.outputs.back()};
  silent.host_exchange.calls[0].outputs.clear();
  CardRun s;
  s.card.model_application(silent);
  const RunResult empty = s.run(silent);
  ASSERT_EQ(outcome(empty), "ok");
  EXPECT_THAT(*empty, IsEmpty());
}

// A graph as packaging makes it: 1472 tiles, a direct and a staged host input and a host
// output. The card's application model plays the tiles and a hook stands for their programs, so
// this proves the plumbing, not the numbers.
TEST(CardHostRun, RunsAPackagedGraph) {
  const auto app = package_graph(testing::fixture_f1().graph, testing::kernel_objects());
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_EQ(app->tiles.size(), 1472u);
  CardRun r;
  // The hook refers to the packaged application instead of copying it. That works because app is
  // declared before the card run and so outlives it.
  r.card.model_application(*app).compute = [&app = *app](SimulatedCard& card) {
    write_output_pattern(card, app);
  };
  RunInputs inputs;
  // 256 and 512 bytes for the two host inputs. The check at the end of the test confirms that
  // their bindings use up exactly these 768 bytes.
  inputs.input = pattern(256 + 512, 5);
  const RunResult result = r.run(*app, inputs);
  ASSERT_EQ(outcome(result), "ok");
  EXPECT_EQ(*result, expected_output(*app));
  ASSERT_EQ(result->size(), 128u);
  std::size_t base = 0;  // where each input's bytes start: right after the one before
  for (const Binding& binding : app->inputs) {
    std::size_t end = base;
    for (const auto& slice : binding.slices) {
      // The largest slice end, not the last one, gives the length of the binding, since slices
      // need not be in file order.
      end = std::max<std::size_t>(end, base + slice.file_offset + slice.size);
      const auto from =
          inputs.input.begin() + static_cast<std::ptrdiff_t>(base + slice.file_offset);
      EXPECT_EQ(r.card.read_sram(slice.tile, slice.tile_address, slice.size),
                std::vector(from, from + static_cast<std::ptrdiff_t>(slice.size)))
          << binding.name;
    }
    base = end;
  }
  EXPECT_EQ(base, inputs.input.size());
}

// Each row breaks one thing in the application, the inputs or the card, and names the exact text
// the run must return. The rows go roughly in the order in which a run meets the conditions only
// where noted by their checks; they do not depend on each other.
TEST(CardHostRun, FailsWithItsOwnTextsAndReleasesEverything) {
  using Edit = std::function<void(Application&, RunInputs&)>;
  using Script = std::function<void(SimulatedCard&, ApplicationModel&)>;
  using Check = std::function<void(const SimulatedCard&)>;
  // Makes a check that counts writes of 1 to GS2. Four belong to every run of this three-phase
  // call, one at start-up and three for the phases, so 0, 1 or 2 final acknowledgements mean 4, 5
  // or 6 writes.
  const auto final_acknowledgements = [](std::size_t count) -> Check {
    // The session writes mark 1 to GS2 at start-up and once per phase.
    return
        [count](const SimulatedCard& card) { EXPECT_EQ(writes(card, kGs2, 1).size(), 4 + count); };
  };
  // An edit, script or check given as nullptr is an empty function and is skipped by the loop
  // below.
  const struct {
    std::string name;
    Edit edit;
    Script script;
    std::string outcome;  // "<snapshots>" stands for the card's two summaries after the run
    Check check;
    bool from_driver = false;  // the driver's error, passed on unchanged
  } rows[] = {
      {"no host call", [](Application& app, RunInputs&) { app.host_exchange.calls.clear(); },
       nullptr, "application has no generated host graph call",
       [](const SimulatedCard& card) { EXPECT_THAT(card.log(), IsEmpty()); }},
      {"two host calls",
       [](Application& app, RunInputs&) {
         app.host_exchange.calls.push_back(app.host_exchange.calls[0]);
         app.host_exchange.calls[1].name = "again";
       },
       nullptr, "the static host runtime requires exactly one generated call",
       [](const SimulatedCard& card) {
         // One acknowledgement means that the session had started before the call count was
         // refused, so this row also tests the release of a live session. With no call at all, the
         // row above, the card is not touched.
         EXPECT_EQ(card.acknowledgements(), 1u);
         EXPECT_EQ(std::ranges::count(texts(card.log()), "ioctl 0xc008ed0b *"), 4);  // + transport
         std::vector<std::string> released;
         // Looks only at what follows the last of these ioctls, so the list holds the releases at
         // the end. Their order is part of the check: 1, 0, 2 is the application's page order 2,
         // 0, 1 backwards, and the node is closed after the unmaps.
         for (const auto& text : texts(after_last(card, "ioctl 0xc008ed0b *"))) {
           if (text.starts_with("ioctl 0xc008ed0c") || text.starts_with("unmap") ||
               text.starts_with("close")) {
             released.push_back(text);
           }
         }
         EXPECT_THAT(released,
                     ElementsAre("ioctl 0xc008ed0c 1", "ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 2",
                                 "unmap 0x3000", "unmap 0x80000", "close 3"));
       }},
      {"input one byte short", [](Application&, RunInputs& in) { in.input.pop_back(); }, nullptr,
       "host input is shorter than generated call range",
       [](const SimulatedCard& card) {
         // The command word is stored and fenced before the first phase; neither happened.
         EXPECT_EQ(card.acknowledgements(), 1u);
         EXPECT_THAT(texts(after_last(card, "write 0x3030 0x1")),
                     ::testing::Not(::testing::Contains("fence")));
       }},
      {"input slice end beyond 64 bits",
       [](Application& app, RunInputs&) {
         // The largest 64-bit offset plus a size of 1 wraps round to 0, so a plain comparison of
         // the end with the input size would let the slice pass.
         app.host_exchange.calls[0].inputs.push_back(
             {1, 0, std::numeric_limits<std::uint64_t>::max(), 1});
       },
       nullptr, "host call slice range overflow", nullptr},
      {"output slice end beyond 64 bits",
       [](Application& app, RunInputs&) {
         // The smallest overflow for this offset: the maximum less 1, plus 2, wraps to 0, while a
         // size of 1 would still fit.
         app.host_exchange.calls[0].outputs.push_back(
             {1, 0, std::numeric_limits<std::uint64_t>::max() - 1, 2});
       },
       nullptr, "host call slice range overflow", nullptr},
      {"start-up acknowledgement never consumed", nullptr,
       [](SimulatedCard& card, ApplicationModel&) {
         // Acknowledgements are numbered from 0 in the order they are written: 0 is the start-up,
         // 1 to 3 are the phases, and 4 is the first final one.
         card.script_acknowledgement(0, MarkStep::never_clears());
       },
       "generated host startup rendezvous: device timeout: HSP register 0x3030: expected 0, "
       "observed 1; <snapshots>",
       nullptr, true},
      {"second phase acknowledgement never consumed", nullptr,
       [](SimulatedCard& card, ApplicationModel&) {
         // Number 2 is the second phase, which the error text calls phase 1/3 because it counts
         // phases from 0.
         card.script_acknowledgement(2, MarkStep::never_clears());
       },
       "generated host call graph: device timeout: host call graph phase 1/3: device timeout: "
       "HSP register 0x3030: expected 0, observed 1; <snapshots>",
       nullptr, true},
      {"completion before the final acknowledgement", nullptr, nullptr, "ok",
       final_acknowledgements(0)},
      {"both final acknowledgements consumed without completion", nullptr,
       [](SimulatedCard&, ApplicationModel& model) { model.completion_acknowledgement.reset(); },
       "host graph did not complete; HSP GS1=0 GS2=0; <snapshots>",
       [&](const SimulatedCard& card) {
         final_acknowledgements(2)(card);
         // The completion wait starts when the second mark is consumed and gives up 1 s later.
         const std::uint64_t written = writes(card, kGs2, 1).back()->time_us;
         // Ends up as the time of the last GS1 read. The card's clock would not do here, because
         // the summaries for "<snapshots>" have used the card since the run ended.
         std::uint64_t given_up = 0;
         for (const LogEntry& entry : card.log()) {
           if (entry.call == nuv_card::Call::Read32 && entry.offset == kGs1)
             given_up = entry.time_us;
         }
         EXPECT_GE(given_up - written, kSecondUs);
         EXPECT_LT(given_up - written, kSecondUs + 1000);
       }},
      {"final acknowledgement never consumed", nullptr,
       [](SimulatedCard& card, ApplicationModel& model) {
         model.completion_acknowledgement.reset();
         // The first final mark is never consumed, so the second must not be written. This is why
         // the check expects one final acknowledgement and not two.
         card.script_acknowledgement(4, MarkStep::never_clears());
       },
       "host graph did not consume its final acknowledgement",
       [&](const SimulatedCard& card) {
         final_acknowledgements(1)(card);
         // The expected text of this row has no snapshots, so nothing has used the card since the
         // run and its clock still shows when the run gave up.
         const std::uint64_t waited = card.time_us() - writes(card, kGs2, 1).back()->time_us;
         EXPECT_GE(waited, kSecondUs);
         EXPECT_LT(waited, kSecondUs + 1000);
       }},
      {"completion trap with completion word 0", nullptr,
       [](SimulatedCard&, ApplicationModel& model) { model.completion_word = 0; },
       "host graph reached its completion trap before storing completion", nullptr},
      {"no completion binding", [](Application& app, RunInputs&) { app.outputs.pop_back(); },
       nullptr, "application has no runtime completion binding", nullptr},
      {"completion binding without slices",
       [](Application& app, RunInputs&) { app.outputs.back().slices.clear(); }, nullptr,
       "application has no runtime completion binding", nullptr},
      {"node fails to open", nullptr,
       [](SimulatedCard& card, ApplicationModel&) { card.fail(nuv_card::Call::Open, ENOENT); },
       "open NUV device: No such file or directory (os error 2)",
       [](const SimulatedCard& card) {
         EXPECT_THAT(texts(card.log()), ElementsAre("block_signals", "open /dev/nuv0 -> error 2"));
       },
       true},
      {"application fails validation",
       [](Application& app, RunInputs&) { app.tiles.back().segments[0].address = 0x4B000; },
       nullptr, "package error: invalid package: invalid segment on tile 63", nullptr, true},
      {"configuration image cut short",
       [](Application&, RunInputs& in) { in.configuration = configuration(2); }, nullptr,
       "invalid device data: bad configuration image size", nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets a new application, new inputs and a new card, so no edit or script carries
    // over. The edit comes before the card models the application, so the card plays the edited
    // one.
    Application app = host_run_application();
    RunInputs inputs;
    if (row.edit) row.edit(app, inputs);
    CardRun r;
    ApplicationModel& model = r.card.model_application(app);
    if (row.script) row.script(r.card, model);
    const RunResult result = r.run(app, inputs);
    std::string expected = row.outcome;
    // The summaries are taken after the run and must equal those the run put into its error, so
    // they can be compared without spelling them out in the table.
    if (const auto at = expected.find("<snapshots>"); at != std::string::npos) {
      expected.replace(at, std::string_view("<snapshots>").size(), r.snapshots(app));
    }
    EXPECT_EQ(outcome(result), expected);
    if (row.from_driver) {
      // Must be fatal, since a successful result has no error to look into. The typed lookup then
      // shows that the driver's error was kept and not merely turned into text.
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().get<nuv_driver::DriverError>(), nullptr);
    }
    if (row.check) row.check(r.card);
  }
}

TEST(CardHostRun, TakesOnlyTheCallsInputRangeIntoThePages) {
  const Application app = host_run_application();
  CardRun r;
  r.card.model_application(app);
  // Acknowledgement 1 is the first phase's. At that moment the inputs and the command are in the
  // pages, and the tiles have not yet written any output.
  r.card.script_acknowledgement(1, MarkStep::doing({nuv_card::action::snapshot_pages()}));
  RunInputs inputs;
  inputs.input = host_input(100);
  ASSERT_EQ(outcome(r.run(app, inputs)), "ok");

  // Page by page: the input slices hold their bytes, the outputs their poison, the command word
  // its command, and nothing else was written.
  ASSERT_EQ(r.card.snapshots().size(), 1u);
  const auto& pages = r.card.snapshots()[0].pages;
  std::map<std::uint32_t, std::vector<std::uint8_t>> expected;
  // Starting from zeroed pages makes the comparison cover the gaps too, such as the bytes between
  // the end of "patches" at 5064 and "pos" at 5120.
  for (const auto& page : app.host_exchange.pages) expected[page.index].assign(page.size, 0);
  const auto& call = app.host_exchange.calls[0];
  for (const auto& slice : call.inputs) {
    std::copy_n(inputs.input.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                expected[slice.page].begin() + static_cast<std::ptrdiff_t>(slice.page_offset));
  }
  for (const auto& slice : call.outputs) {
    std::fill_n(expected[slice.page].begin() + static_cast<std::ptrdiff_t>(slice.page_offset),
                slice.size, nuv_driver::kOutputPoison);
  }
  // The command 0x7 from call_over. The word is little-endian, so its other three bytes stay 0.
  expected[0][0] = 0x7;
  EXPECT_EQ(pages, expected);
}

TEST(CardHostRun, DelaysTheSessionsSyncWritesByTheSeededJitter) {
  // The delays the session draws: the sleeps that come right before a host sync write.
  const auto delays = [](const SimulatedCard& card) {
    std::vector<std::uint64_t> out;
    const LogEntry* last = nullptr;
    for (const LogEntry& entry : card.log()) {
      // Skipped before last is updated, so a clock read between a sleep and a write does not hide
      // that the two belong together.
      if (entry.call == nuv_card::Call::Now) continue;
      // A sleep counts only if the very next entry is a sync write. Sleeps followed by something
      // else, such as a poll, are not taken for jitter.
      if (entry.call == nuv_card::Call::Write32 && (entry.offset == kGs1 || entry.offset == kGs2) &&
          last != nullptr && last->call == nuv_card::Call::Sleep) {
        out.push_back(last->value);
      }
      last = &entry;
    }
    return out;
  };
  const Application app = host_run_application();
  {
    CardRun r;
    r.card.model_application(app);
    nuv_platform::log::CaptureSink sink("nuv_runtime=info");
    RunInputs inputs;
    inputs.options.write_jitter = HostWriteJitter{7, std::chrono::microseconds(100)};
    ASSERT_EQ(outcome(r.run(app, inputs)), "ok");
    const auto events = sink.with_message("enabling host acknowledgement jitter");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("seed"), "7");
    EXPECT_EQ(events[0].field("max_delay_us"), "100");
    // The start-up mark, the start-up acknowledgement and one per phase.
    nuv_platform::Rng rng(7);
    std::vector<std::uint64_t> drawn;
    // Five draws are 1 + 1 + 3. This run completes without a final acknowledgement, so there is no
    // sixth. The test's generator must draw in the same order as the session for the lists to
    // match.
    for (int i = 0; i < 5; ++i) drawn.push_back(rng.uniform_inclusive(100));
    EXPECT_THAT(delays(r.card), ElementsAreArray(drawn));
    EXPECT_TRUE(std::ranges::all_of(drawn, [](std::uint64_t d) { return d <= 100; }));
  }
  CardRun r;
  r.card.model_application(app);
  nuv_platform::log::CaptureSink sink("nuv_runtime=info");
  // The default options carry no jitter, so there must be neither the log event nor a sleep before
  // a sync write.
  ASSERT_EQ(outcome(r.run(app)), "ok");
  EXPECT_THAT(sink.events(), IsEmpty());
  EXPECT_THAT(delays(r.card), IsEmpty());
}

TEST(CardHostRun, ReadsTheCardForItsDebugSummariesOnlyWhenTheyAreLogged) {
  const Application app = host_run_application();
  {
    CardRun r;
    r.card.model_application(app);
    nuv_platform::log::CaptureSink sink("info");
    ASSERT_EQ(outcome(r.run(app)), "ok");
    // Collecting fences before it copies the outputs; nothing reads a tile after that.
    for (const LogEntry& entry : after_last(r.card, "fence")) {
      // Writes count as well as reads, because debug access may need both.
      const bool access =
          entry.call == nuv_card::Call::Read32 || entry.call == nuv_card::Call::Write32;
      EXPECT_FALSE(access && entry.offset >= kFirstDebugRegister) << entry.text();
    }
  }
  CardRun r;
  r.card.model_application(app);
  nuv_platform::log::CaptureSink sink("nuv_runtime=debug");
  ASSERT_EQ(outcome(r.run(app)), "ok");
  // The run has closed the node. A new device reads the same final state, so the summaries
  // computed here must equal the logged ones.
  auto device = nuv_driver::Device::open("/dev/nuv0", r.card.system_calls());
  ASSERT_TRUE(device);
  const auto states = sink.with_message("host exchange supervisor states");
  const auto sources = sink.with_message("host exchange device sources");
  ASSERT_EQ(states.size(), 1u);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(states[0].field("states"), supervisor_state_summary(*device, app));
  EXPECT_EQ(sources[0].field("sources"), host_source_summary(*device, app));
  // Each part is a state, the number of tiles in it and at most the first eight tile numbers: 63
  // tiles are in state 1 and only the completion tile is in state 3.
  EXPECT_THAT(*states[0].field("states"),
              ::testing::StartsWith("0=0 [], 1=63 [0, 1, 2, 3, 4, 5, 6, 7], 2=0 [], 3=1 [63]"));
}

// On a card whose debug access is wedged every debug read polls for 100 ms; the error of a
// 1472-tile run must still come within seconds, not hours.
TEST(CardHostRun, FailsWithinSecondsOnACardWhoseDebugAccessIsWedged) {
  Application app;
  Binding input{"x", "f16", {}, {}};
  CardRun r;
  for (std::uint32_t tile = 0; tile < 1472; ++tile) {
    nuv_card::add_loadable_tile(app, tile, 1024);
    app.tiles.back().diagnostic_address = kCompletionAddress;
    // Two slices of 4 bytes per tile give 2944 slices for the source summary to go through, and 8
    // * 1472 = 11776 input bytes in all.
    input.slices.push_back({tile, 0x60000, 8ull * tile, 4});
    input.slices.push_back({tile, 0x60004, 8ull * tile + 4, 4});
    r.card.set_context_state(tile, 0, 1);
  }
  app.inputs = {input};
  app.outputs = {{"runtime-completion", "u32", {1}, {{0, kCompletionAddress, 0, 4}}}};
  app.host_exchange = {23,
                       0,
                       0,
                       {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}},
                       {0, 1, 2, 3},
                       {call_over(1, {{0x40, 0, 8 * 1472}}, {})}};
  r.card.script_tdi({.busy_reads = std::nullopt});
  // Makes the run fail at start-up, which is when it adds both summaries to its error and so needs
  // the slow debug reads.
  r.card.script_acknowledgement(0, MarkStep::never_clears());
  // Each of its debug reads is 100 ms of polls.
  r.card.set_logging(false);
  r.card.set_access_time(10);
  RunInputs inputs;
  inputs.input = pattern(8 * 1472, 1);
  const RunResult result = r.run(app, inputs);
  ASSERT_FALSE(result);
  const std::string text = result.error().message();
  EXPECT_THAT(text, ::testing::StartsWith(
                        "generated host startup rendezvous: device timeout: HSP register 0x3030: "
                        "expected 0, observed 1; supervisor states: 0=0 [], 1=1472 [0, 1, 2, 3, "
                        "4, 5, 6, 7], 2=0 [], 3=0 [], errors=0, active_contexts=[\"0:[1, "));
  // The summaries stop after 64 entries: 1472 - 64 = 1408 tiles here, and 2944 - 64 = 2880 slices
  // at the end of the text.
  EXPECT_THAT(text, ::testing::HasSubstr("\"… and 1408 more not read\"], pc=["));
  EXPECT_THAT(text, ::testing::EndsWith("… and 2880 more not read"));
  // Measured on the card's clock. At 100 ms each, a single debug read per tile would already take
  // 147 s.
  EXPECT_LT(r.card.time_us(), 30 * kSecondUs);
}

using CardHostRunCompletion = testing::CardTest;

// A completion tile id above 16 bits is refused, never cut down to tile 5, whose completion
// would then be taken for the application's.
TEST_F(CardHostRunCompletion, ReadsOnlyTheApplicationsCompletionTile) {
  // Tile 5 is set up to look finished, with state 3 and a completion word of 1, so a wrongly
  // shortened tile number would bring success and not an error.
  card.set_context_state(5, 0, 3);
  card.set_sram_word(5, kCompletionAddress, 1);
  card.set_context_state(6, 0, 1);
  auto device = open_device();

  const struct {
    std::uint32_t tile;
    std::string outcome;
  } cases[] = {
      {5, "true"},
      {6, "false"},
      {5120, "invalid device data: configuration offset 0x80000"},
  };
  for (const auto& c : cases) {
    // The outer test asks whether the read worked, the inner one what it found.
    const auto reached = completion_reached(device, static_cast<std::uint16_t>(c.tile));
    EXPECT_EQ(reached ? (*reached ? "true" : "false") : reached.error().message(), c.outcome);
  }

  Application app = host_run_application();
  // 0x10005 cut to 16 bits would be 5.
  app.outputs.back().slices[0].tile = 0x10005;
  // Drops the accesses of the cases above, so the empty register log at the end proves that both
  // calls refuse before they touch the card.
  card.clear_log();
  const std::string narrow = "out of range integral type conversion attempted";
  const auto finished = finish_host_graph(device, app);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), narrow);
  const auto verified = verify_runtime_completion(device, app);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().message(), narrow);
  EXPECT_THAT(card.register_log(), IsEmpty());
}

// The real thing: every signal blocked, then the missing node. In a child process, whose mask
// the test may change for good.
TEST(CardHostRunOnLinux, BlocksEverySignalBeforeOpeningTheNode) {
  Application app;
  // A call is needed here, because an application without one is refused before any signal is
  // blocked.
  app.host_exchange.calls = {{"graph", 0, 1, {}, {}}};
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const RunResult result =
        run_host_with_options(app, {}, {}, "/nonexistent/nuv0", {}, HostRunOptions{});
    // The child leaves with _exit, so it does not run the parent's exit handlers or flush its
    // copied output buffers. The exit code tells the parent what went wrong.
    if (result ||
        result.error().message() != "open NUV device: No such file or directory (os error 2)") {
      ::_exit(2);
    }
    // Passing a null set to pthread_sigmask changes nothing and only reads the current mask.
    sigset_t mask;
    sigset_t all;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    ::sigfillset(&all);
    for (int signal = 1; signal < NSIG; ++signal) {
      // SIGKILL and SIGSTOP cannot be blocked, and signals that sigfillset leaves out are reserved
      // by the C library, so none of these can be expected in the mask.
      if (signal == SIGKILL || signal == SIGSTOP || ::sigismember(&all, signal) != 1) continue;
      if (::sigismember(&mask, signal) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: wrong outcome, 3: a signal left unblocked";
}

}  // namespace
}  // namespace nuv_runtime
