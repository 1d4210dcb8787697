// The card's engines: the rules they hold the host to, and the application model.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "card/applications.hpp"
#include "card/simulated_card.hpp"
#include "card/testing/driver_results.hpp"
#include "nuv_driver/buffers.hpp"
#include "nuv_driver/host_session.hpp"
#include "nuv_driver/loader.hpp"
#include "sdk/testing/bootloader.hpp"

namespace nuv_card {
namespace {

using nuv_driver::Device;
using nuv_sdk::testing::sdk_bootloader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::made;

// The mark register of the load: after set_mark(1), hand_over() reads it back, where 0 means that
// the card took the mark and 1 that the mark still stands.
constexpr std::uint32_t kGs1 = 0x302C;
// The register for acknowledgements once an application runs: the host writes 1 and waits for it
// to read 0 before it goes on.
constexpr std::uint32_t kGs2 = 0x3030;

// Stores the value low byte first, so 5120 (0x1400) becomes 00 14 00 00. Nothing checks the range:
// `at + 4` must not pass the end of `bytes`.
void put(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get(std::span<const std::uint8_t> bytes, std::size_t at) {
  return nuv_driver::read_u32(bytes, at).value();
}

// For steps that must succeed before a check means anything. ADD_FAILURE records the driver's
// message but does not stop the test, so the abort ends the whole process.
void ok(nuv_driver::DriverResult<void> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
}

// A card in the middle of a 128-tile load, with its host side: the bootloader installed, host
// access prepared, a transport attached as page index 0, the exchange blocks parked, and batch 0
// (64 images of 21 frames) staged.
struct LoadingCard {
  // A header of 4096 bytes, then 64 slots of 21 frames of 1024 bytes: 4096 + 1376256 = 1380352. A
  // full batch 0 therefore ends exactly at the end of the transport.
  static constexpr std::size_t kTransportBytes = 4096 + 64 * 21 * 1024;

  // Declared first so that it is destroyed last: the device and the transport are built on its
  // system calls, the attachment and the guard on the device.
  SimulatedCard card;
  Device device = made(Device::open("/dev/nuv0", card.system_calls()));
  nuv_package::Application app;
  nuv_driver::HostBuffer transport =
      made(nuv_driver::HostBuffer::create(kTransportBytes, card.system_calls()));
  // Optional because the attachment and the guard can only be made in the constructor's body, once
  // the bootloader is installed. The guard goes first on destruction, then the attachment, then
  // the memory it attaches.
  std::optional<nuv_driver::BufferAttachment> attachment;
  std::optional<nuv_driver::ExchangeBufferGuard> guard;

  LoadingCard() {
    // Tiles 200 to 327 in two batches. A frame has 16 header and 16 trailer bytes, which leaves
    // 992: 20000 bytes pass the 19840 of 20 frames and need a 21st, while 100 bytes fit in one.
    // Batch 1 is thus much shorter than batch 0.
    for (std::uint32_t i = 0; i < 128; ++i) add_loadable_tile(app, 200 + i, i < 64 ? 20000 : 100);
    auto loader = made(nuv_driver::Loader::create(device, sdk_bootloader()));
    // The bootloader runs on 128 tiles, so one batch of 64 does not finish the load; the sentinel
    // case below depends on that.
    ok(loader.install_bootloader(128));
    // The card refuses a mark while 0x3044 lacks 0x800.
    ok(device.write_config(0x3044, 0x800));
    attachment.emplace(
        made(nuv_driver::BufferAttachment::create(device, 0, transport.data(), kTransportBytes)));
    // These two steps leave the state a batch needs: block 8 parked at 0x7fffffa and block 0 at
    // 0x2. The cases for the blocks undo one or the other.
    guard.emplace(made(nuv_driver::ExchangeBufferGuard::create(device)));
    ok(guard->restore_primary());
    // The second argument is the index of the batch's first tile, not the number of the batch:
    // batch 1 is staged with 64.
    made(nuv_driver::stage_batch(app, 0, transport.bytes_mut()));
  }
  std::span<std::uint8_t> bytes() { return transport.bytes_mut(); }
  // Byte offset of frame `frame` of slot `slot`.
  std::size_t frame(std::size_t slot, std::size_t index) {
    // The header holds 8 bytes for a slot: the offset of its first frame, then its frame count.
    // Frame 5 of slot 0 lies at 4096 + 5 * 1024 = 9216. The offset is read from the header at the
    // time of the call, so an edit there moves the result.
    return get(bytes(), 8 * slot) + 1024 * index;
  }
  // Fences, hands the transport over with mark 1 and reports whether the mark was taken.
  bool hand_over(bool fence = true) {
    if (fence) device.fence();
    ok(device.set_mark(1));
    return made(device.read_config(kGs1)) == 0;
  }
};

// Stages a valid batch for each case, breaks one rule in it or in the card's registers, and hands
// it over. The unedited case shows that the staging itself is accepted, so a refusal comes from
// the edit.
TEST(SimulatedCardLoader, RefusesABatchThatBreaksARuleAndKeepsItsMark) {
  using Edit = std::function<void(LoadingCard&)>;
  // Changes the same header word in all 21 frames of a slot. A new tile number in one frame alone
  // would be refused as two tiles in a slot, before the rule meant here could show. The inner
  // lambda captures by copy because it outlives the arguments.
  const auto every_frame = [](std::size_t slot, std::size_t at, std::uint32_t value) {
    return [=](LoadingCard& l) {
      for (std::size_t i = 0; i < 21; ++i) put(l.bytes(), l.frame(slot, i) + at, value);
    };
  };
  // The frame edits use the frame header's words: number at 0, tile at 4, flags at 8, reserved at
  // 12. For the frame count, slot 63 begins at 4096 + 63 * 21504 = 1358848; 22 frames would end at
  // 1381376, which is 1024 past the transport.
  const struct {
    std::string rule;
    Edit edit;
    std::string violation;  // empty: none, the mark is taken
  } cases[] = {
      {"valid", [](LoadingCard&) {}, ""},
      {"first slot not at 4096", [](LoadingCard& l) { put(l.bytes(), 0, 5120); },
       "tile batch 0: slot 0 frames begin at 5120, not 4096"},
      {"slots not contiguous", [](LoadingCard& l) { put(l.bytes(), 8, get(l.bytes(), 8) + 1024); },
       "slot 1 frames begin at"},
      {"frames beyond the transport", [](LoadingCard& l) { put(l.bytes(), 8 * 63 + 4, 22); },
       "slot 63 frames end beyond the transport"},
      {"slot without frames", [](LoadingCard& l) { put(l.bytes(), 4, 0); }, "slot 0 has no frames"},
      {"header padding", [](LoadingCard& l) { l.bytes()[600] = 1; },
       "header bytes after the slots are not zero"},
      {"frames numbered from 1", [](LoadingCard& l) { put(l.bytes(), l.frame(0, 0), 1); },
       "slot 0 frame 0 is numbered 1"},
      {"two tiles in a slot", [](LoadingCard& l) { put(l.bytes(), l.frame(0, 5) + 4, 201); },
       "slot 0 frame 5 names tile 201, not 200"},
      {"tile beyond the card", every_frame(3, 4, 1472),
       "tile 1472 is beyond the card's 1472 tiles"},
      {"tile loaded twice", every_frame(3, 4, 200), "tile 200 loaded twice"},
      {"last-frame flag early",
       [](LoadingCard& l) { put(l.bytes(), l.frame(2, 0) + 8, 0x08000000); },
       "slot 2 frame 0 has flags 0x8000000, not 0x0"},
      {"last-frame flag missing", [](LoadingCard& l) { put(l.bytes(), l.frame(2, 20) + 8, 0); },
       "slot 2 frame 20 has flags 0x0, not 0x8000000"},
      {"reserved word", [](LoadingCard& l) { put(l.bytes(), l.frame(4, 1) + 12, 1); },
       "slot 4 frame 1 has reserved word 0x1"},
      {"trailer", [](LoadingCard& l) { l.bytes()[l.frame(4, 1) + 1023] = 0xFE; },
       "slot 4 frame 1 trailer is not sixteen 0xff bytes"},
      {"block 8 working", [](LoadingCard& l) { (void)l.device.write_config(0x1B804, 0x20820A); },
       "exchange block 8 at 0x20820a, not 0x7fffffa"},
      {"block 0 parked", [](LoadingCard& l) { (void)l.device.write_config(0x5404, 0x7FFFFFA); },
       "exchange block 0 at 0x7fffffa, not 0x2"},
      {"streaming bits set", [](LoadingCard& l) { (void)l.device.write_config(0x2000, 0x400); },
       "bits 0x402 of 0x2000 set"},
      {"host access not prepared", [](LoadingCard& l) { (void)l.device.write_config(0x3044, 0); },
       "without 0x800 in 0x3044"},
  };
  for (const auto& c : cases) {
    // A refused mark is never taken back, so a card cannot serve two cases.
    LoadingCard l;
    // The edit must come before hand_over(), which fences and then sets the mark on whatever the
    // transport and registers hold.
    c.edit(l);
    EXPECT_EQ(l.hand_over(), c.violation.empty()) << c.rule;
    if (c.violation.empty()) {
      EXPECT_THAT(l.card.violations(), IsEmpty());
      // Only batch 0 was handed over, half of the 128 tiles.
      EXPECT_EQ(l.card.loaded_tiles().size(), 64u);
    } else {
      // One matcher means exactly one violation: a card that goes on to report further faults of
      // the same batch fails here too.
      EXPECT_THAT(l.card.violations(), ElementsAre(HasSubstr(c.violation))) << c.rule;
      // The mark stays for good.
      EXPECT_EQ(made(l.device.read_config(kGs1)), 1u) << c.rule;
    }
  }
}

// These rules depend on what came before a mark, not on the batch alone, so each case plays its
// own steps and returns whether its last mark was taken.
TEST(SimulatedCardLoader, RefusesWhatFollowsABatchOutOfTurn) {
  const struct {
    std::string rule;
    std::function<bool(LoadingCard&)> follow;
    std::string violation;
  } cases[] = {
      {"no fence", [](LoadingCard& l) { return l.hand_over(false); },
       "tile batch 0 handed over without a fence since the last mark"},
      {"batch 1 over batch 0's leftovers",
       [](LoadingCard& l) {
         l.hand_over();
         // Batch 1 needs one frame for each tile, so its frames end at 4096 + 64 * 1024 = 69632.
         // Staging does not clear what batch 0 left behind that point, and the card refuses the
         // remains.
         made(nuv_driver::stage_batch(l.app, 64, l.bytes()));
         return l.hand_over();
       },
       "tile batch 1: bytes after the last frame are not zero"},
      {"sentinel after half the tiles",
       [](LoadingCard& l) {
         l.hand_over();
         // The execute sentinel is the transport filled with 0xFF. It is refused because only 64
         // tiles are loaded.
         std::ranges::fill(l.bytes(), 0xFF);
         return l.hand_over();
       },
       "execute sentinel after 64 tiles, with the bootloader on 128"},
  };
  for (const auto& c : cases) {
    LoadingCard l;
    EXPECT_FALSE(c.follow(l)) << c.rule;
    // A single violation also proves that the first hand-over, whose result the steps ignore, was
    // accepted.
    EXPECT_THAT(l.card.violations(), ElementsAre(HasSubstr(c.violation))) << c.rule;
  }
}

// The autoloader takes its words only in the order of one upload.
TEST(SimulatedCardLoader, HoldsTheAutoloaderToItsSequence) {
  using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Builds the accepted start of an upload: 0 to 0x2068, then the words to 0x2070 with a read
  // after each 32. For 256 words the reads follow k = 31, 63, up to 255, eight in all, and the
  // upload comes to 1024 bytes.
  const auto upload = [](std::size_t words, bool read) {
    Writes writes = {{0x2068, 0}};
    for (std::size_t k = 0; k < words; ++k) {
      writes.emplace_back(0x2070, 0xC0DE0000 | static_cast<std::uint32_t>(k));
      // The value 0xFFFFFFFF marks the entry as a read; the loop that plays the writes tells the
      // two apart by it.
      if (read && k % 32 == 31) writes.emplace_back(0x2068, 0xFFFFFFFF);  // a read, not a write
    }
    return writes;
  };
  // Takes the first list by value and returns it extended.
  const auto then = [](Writes writes, const Writes& more) {
    writes.insert(writes.end(), more.begin(), more.end());
    return writes;
  };
  // The longer cases repeat the accepted steps so that just their last write is at fault. The
  // descriptor 0x2000400 is accepted for the 256 words, whose 1024 bytes are 0x400; 0x2000800 is
  // not.
  const struct {
    std::string rule;
    Writes writes;
    std::string violation;
  } cases[] = {
      {"data before the upload", {{0x2070, 1}}, "autoloader register 0x2070 written with 0x1"},
      {"33 words without a read", upload(33, false), "more than 32 autoloader words"},
      {"copy descriptor", then(upload(256, true), {{0x206C, 0x2000800}}),
       "autoloader copy descriptor 0x2000800 for 1024 bootloader bytes"},
      {"copy start", then(upload(256, true), {{0x206C, 0x2000400}, {0x2068, 0x10013E}}),
       "autoloader copy start word 0x10013e"},
      {"broadcast while busy",
       then(upload(256, true), {{0x206C, 0x2000400}, {0x2068, 0x10013F}, {0x206C, 0x209C001}}),
       "autoloader descriptor written while it is busy"},
      {"more tiles than the card",
       then(upload(256, true), {{0x206C, 0x2000400},
                                {0x2068, 0x10013F},
                                {0xFFFF, 0},
                                {0x206C, 0x209C001},
                                {0x2068, 0xB813F}}),
       "autoloader broadcast start word 0xb813f"},
  };
  for (const auto& c : cases) {
    SimulatedCard card;
    Device device = made(Device::open("/dev/nuv0", card.system_calls()));
    for (const auto& [offset, value] : c.writes) {
      // The offset 0xFFFF is no register here but a request to wait for the autoloader. It is
      // tested before the value, since its entry would otherwise be written. The case without it
      // finds the autoloader still busy.
      if (offset == 0xFFFF) {
        (void)device.wait_autoloader(std::chrono::seconds(2));
      } else if (value == 0xFFFFFFFF) {
        (void)device.read_config(offset);
      } else {
        (void)device.write_config(offset, value);
      }
    }
    // The driver's own results are dropped above, as the card's record is what counts.
    EXPECT_THAT(card.violations(), ElementsAre(HasSubstr(c.violation))) << c.rule;
    // An upload that breaks the sequence leaves no bootloader installed.
    EXPECT_FALSE(card.bootloader_tile_count()) << c.rule;
  }
}

// Debug instruction words that the tile cannot take end in an error status.
TEST(SimulatedCardTileDebug, RefusesInstructionsOutOfTurn) {
  using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // register, value
  // Register 3 takes the instruction word, and 9 <- 6 and 4 <- context must come anew before each
  // one. The sixth case has a complete sequence and fails only by the address in register 7; the
  // fifth leaves out 0x1F01000 between the two other words.
  const struct {
    std::string rule;
    // The state given to context 2 of tile 9 before the writes: 1 means that it runs, which alone
    // makes the card refuse a word.
    std::uint32_t state;
    Writes writes;
    std::string violation;
  } cases[] = {
      {"no 9 <- 6", 2, {{4, 2}, {3, 0x41000000}}, "without 9 <- 6 and 4 <- context"},
      {"no 4 <- c", 2, {{9, 6}, {3, 0x41000000}}, "without 9 <- 6 and 4 <- context"},
      {"running context", 1, {{9, 6}, {4, 2}, {3, 0x41000000}}, "context 2 while it runs"},
      {"unknown word", 2, {{9, 6}, {4, 2}, {3, 0x12345678}}, "unknown TDI word 0x12345678"},
      {"word read without its load",
       2,
       {{9, 6}, {4, 2}, {3, 0x41010070}, {9, 6}, {4, 2}, {3, 0x43008070}},
       "where 0x1f01000 belongs"},
      {"word read outside tile memory",
       2,
       {{7, 0x4B000},
        {9, 6},
        {4, 2},
        {3, 0x41010070},
        {9, 6},
        {4, 2},
        {3, 0x01F01000},
        {9, 6},
        {4, 2},
        {3, 0x43008070}},
       "TDI read of tile 9 at 0x4b000"},
  };
  for (const auto& c : cases) {
    SimulatedCard card;
    Device device = made(Device::open("/dev/nuv0", card.system_calls()));
    card.set_context_state(9, 2, c.state);
    for (const auto& [r, value] : c.writes) (void)device.write_tile_debug(9, r, value);
    // Register 8 holds the status, which reads 0x7 after each of these refusals.
    EXPECT_EQ(made(device.read_tile_debug(9, 8)), 0x7u) << c.rule;
    EXPECT_THAT(card.violations(), ElementsAre(HasSubstr(c.violation))) << c.rule;
  }
  // A release is refused without any instruction word: in register 6 the value 0x4 is bit 2, for
  // context 2, and no break has stopped that context on this new card.
  SimulatedCard card;
  Device device = made(Device::open("/dev/nuv0", card.system_calls()));
  (void)device.write_tile_debug(9, 6, 0x4);
  EXPECT_THAT(card.violations(),
              ElementsAre("register 6 of tile 9 releases context 2, which no withdrawn break "
                          "stopped"));
}

// A host gives up on a word that fails or never finishes; its next read starts afresh.
TEST(SimulatedCardTileDebug, EndsASequenceAtAWordThatFailsOrNeverFinishes) {
  // The first script never finishes a word, having no count of busy reads; the second finishes it
  // with an error status.
  const TdiScript scripts[] = {{.busy_reads = std::nullopt}, {.status = 0x1}};
  for (const TdiScript& script : scripts) {
    SimulatedCard card;
    Device device = made(Device::open("/dev/nuv0", card.system_calls()));
    // Instruction words are refused for a running context, so context 0 is put in state 3 before
    // the reads.
    card.set_context_state(9, 0, 3);
    card.set_sram_word(9, 0x60000, 0x1234);
    card.script_tdi(9, script);
    EXPECT_FALSE(device.read_tile_word(9, 0x60000));
    // Had the first failed read left its sequence half done, this one would send words out of
    // turn, and the check for violations at the end would show it.
    EXPECT_FALSE(device.read_tile_word(9, 0x60000));
    // An empty script brings back the normal answers; the same card must then deliver the word.
    card.script_tdi(9, {});
    EXPECT_EQ(made(device.read_tile_word(9, 0x60000)), 0x1234u);
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

// --- The application model ---

constexpr std::uint32_t kCompletionTile = 100;
// Also the address of the "runtime-completion" output below; the two must agree.
constexpr std::uint32_t kCompletionAddress = 0x80000;

// Cuts host bytes [host, host + size) into slices that stay inside 4096-byte pages.
void page_slices(std::vector<nuv_package::HostSlice>& slices, std::uint64_t host,
                 std::uint64_t file, std::uint64_t size) {
  while (size != 0) {
    // Takes what is left or what the page still holds, whichever is less. For 2000 bytes from host
    // offset 4064 this gives 32 bytes on page 0, then 1968 on page 1. The page always holds at
    // least one byte, so the loop ends.
    const std::uint64_t count = std::min(size, 4096 - host % 4096);
    slices.push_back({static_cast<std::uint32_t>(host / 4096), host % 4096, file, count});
    host += count;
    file += count;
    size -= count;
  }
}

// 64 loadable tiles from 100; input "x" of 6000 bytes over tiles 101 and 102, output "y" of
// 6000 bytes on tile 103, and the completion word on tile 100; its host exchange laid out as
// packaging lays it out, from host offset 0x40 with 64-byte aligned bindings.
nuv_package::Application model_application_fixture() {
  nuv_package::Application app;
  for (std::uint32_t tile = 100; tile < 164; ++tile) add_loadable_tile(app, tile, 1000);
  // 3000 elements of two bytes make the 6000 bytes; tile 101 holds the first 4000 and tile 102 the
  // rest.
  app.inputs = {{"x", "f16", {3000}, {{101, 0x60000, 0, 4000}, {102, 0x60000, 4000, 2000}}}};
  app.outputs = {{"y", "f16", {3000}, {{103, 0x70000, 0, 6000}}},
                 {"runtime-completion", "u32", {1}, {{kCompletionTile, kCompletionAddress, 0, 4}}}};
  nuv_package::HostCall call{"graph", 0, 0, {}, {}};
  page_slices(call.inputs, 0x40, 0, 4000);
  // Cut apart from the first 4000 bytes so that no slice spans two tiles. The input gives three
  // slices: one for tile 101 and two for tile 102, which crosses a page.
  page_slices(call.inputs, 0x40 + 4000, 4000, 2000);
  // The input ends at 64 + 6000 = 6064, and the next multiple of 64 is 6080. The output takes 2112
  // bytes on page 1 and 3888 on page 2.
  page_slices(call.outputs, 6080, 0, 6000);
  // Three input and two output slices give 2 * 5 - 1 = 9 phases.
  call.phases = static_cast<std::uint32_t>(2 * (call.inputs.size() + call.outputs.size()) - 1);
  // The data ends at 12080, within pages 0 to 2, which leaves page 3 apart for the command.
  app.host_exchange = {23,           3,     0, {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}},
                       {3, 0, 1, 2}, {call}};
  return app;
}

std::vector<std::uint8_t> input_bytes() {
  std::vector<std::uint8_t> bytes(6000);
  // Multiplying by 5 gives 256 different values before the pattern repeats. Byte 4000 is 35 while
  // byte 0 is 3, so swapped tile parts would show in the output.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return bytes;
}

// The hook a tile program would be: "y" = "x".
void copy_input_to_output(SimulatedCard& card) {
  auto bytes = card.read_sram(101, 0x60000, 4000);
  const auto tail = card.read_sram(102, 0x60000, 2000);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  card.write_sram(103, 0x70000, bytes);
}

TEST(SimulatedCardApplication, PlaysTheTilesOfAHandMadeApplication) {
  const nuv_package::Application app = model_application_fixture();
  ASSERT_TRUE(app.validate());
  SimulatedCard card;
  // The model is set up before the load, because the card checks the loading and the start-up
  // against it as well.
  card.model_application(app).compute = copy_input_to_output;
  Device device = made(Device::open("/dev/nuv0", card.system_calls()));
  auto loader = made(nuv_driver::Loader::create(device, sdk_bootloader()));
  ok(loader.load(app, app.host_exchange.startup_mark));
  auto session = made(nuv_driver::HostSession::create(device, app.host_exchange));
  ok(session.start());
  const auto input = input_bytes();
  const auto call = made(session.invoke_deferred("graph", input));
  // The hook copies "x" to "y", so the collected output must equal the input.
  EXPECT_EQ(made(session.collect(call)), input);
  EXPECT_EQ(card.read_sram(102, 0x60000, 2000), std::vector(input.begin() + 4000, input.end()));
  EXPECT_EQ(card.context_state(kCompletionTile, 0), 3u);
  EXPECT_EQ(made(device.read_tile_word(kCompletionTile, kCompletionAddress)), 1u);
  // One acknowledgement for the start-up and one for each of the 9 phases, 10 in all.
  EXPECT_EQ(card.acknowledgements(), 1 + call.phases);
  EXPECT_THAT(card.violations(), IsEmpty());
}

TEST(SimulatedCardApplication, CompletesWhenAndHowItIsTold) {
  const nuv_package::Application app = model_application_fixture();
  const std::uint32_t phases = app.host_exchange.calls[0].phases;
  // The count for completion starts with the call and leaves out the start-up. The call makes 9
  // acknowledgements, so completion at 10 needs one extra, and completion at 9 needs none. Without
  // a count the tile stays in state 1 whatever the host adds.
  const struct {
    std::optional<std::uint32_t> completion;
    std::uint32_t word;
    std::uint32_t extra_acknowledgements;  // host acknowledgements after the call
    std::uint32_t state;
  } cases[] = {
      {std::nullopt, 1, 2, 1},
      {phases + 1, 1, 0, 1},
      {phases + 1, 1, 1, 3},
      {phases, 0, 0, 3},
  };
  for (const auto& c : cases) {
    SimulatedCard card;
    ApplicationModel& model = card.model_application(app);
    model.completion_acknowledgement = c.completion;
    model.completion_word = c.word;
    Device device = made(Device::open("/dev/nuv0", card.system_calls()));
    ok(made(nuv_driver::Loader::create(device, sdk_bootloader())).load(app, 23));
    auto session = made(nuv_driver::HostSession::create(device, app.host_exchange));
    ok(session.start());
    (void)made(session.invoke_deferred("graph", input_bytes()));
    for (std::uint32_t i = 0; i < c.extra_acknowledgements; ++i) {
      ok(device.write_sync_mark(kGs2, 1));
      // The card must clear the register before the next acknowledgement is written.
      ok(device.wait_mark(kGs2, 0, std::chrono::seconds(1)));
    }
    EXPECT_EQ(card.context_state(kCompletionTile, 0), c.state);
    // The completion word appears only with state 3. The last case completes with 0, so there the
    // state alone tells completion from none.
    EXPECT_EQ(card.sram_word(kCompletionTile, kCompletionAddress), c.state == 3 ? c.word : 0);
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

TEST(SimulatedCardApplication, HoldsTheHostToTheApplicationsProtocol) {
  const nuv_package::Application app = model_application_fixture();
  // The first case fails in the load, the second at the session's start and the third when the
  // call is invoked.
  const struct {
    std::uint32_t final_mark;
    std::function<void(nuv_package::HostExchange&)> edit;  // none: the run stops after loading
    std::string violation;
  } cases[] = {
      {5, nullptr, "loading ended with mark 5, not the application's start-up mark 23"},
      {23, [](auto& p) { p.pages[2].size = 2048; },
       "start-up acknowledgement without host page 2 of 4096 bytes attached"},
      {23, [](auto& p) { p.calls[0].command = 9; },
       "host call graph started with command word 0x9, not 0x0"},
  };
  for (const auto& c : cases) {
    SimulatedCard card;
    card.model_application(app);
    Device device = made(Device::open("/dev/nuv0", card.system_calls()));
    (void)made(nuv_driver::Loader::create(device, sdk_bootloader())).load(app, c.final_mark);
    if (c.edit) {
      // The edit goes to a copy that only the host session gets. The card keeps the application's
      // own exchange, so the two sides differ in just the edited value.
      nuv_package::HostExchange protocol = app.host_exchange;
      c.edit(protocol);
      auto session = made(nuv_driver::HostSession::create(device, protocol));
      if (session.start()) (void)session.invoke_deferred("graph", input_bytes());
    }
    // Here the whole text must match, not a part of it.
    EXPECT_THAT(card.violations(), ElementsAre(c.violation));
  }
}

}  // namespace
}  // namespace nuv_card
