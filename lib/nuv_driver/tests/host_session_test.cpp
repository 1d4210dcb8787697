/*
 * Runs host exchange sessions against a simulated card: page layout, start and attach order,
 * preparing a call, acknowledging its phases, collecting outputs and delaying writes. A session is
 * created from a device and a protocol, then started, which attaches its pages; `invoke_deferred`
 * needs that and hands back the call that `collect` reads from the arena. `prepare` can be tested
 * without a start. Tests script the card's reaction to a numbered acknowledgement, where 0 belongs
 * to the start and 1 is the first of the call. Most evidence comes from the card's log and from
 * the arena's bytes.
 */
#include "nuv_driver/host_session.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "card_fixture.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

// The suites carry the names of the driver's types, so they live outside its namespace.
namespace nuv_driver_host_session_tests {
namespace {

using nuv_driver::Microseconds;
using nuv_driver::testing::outcome;
using nuv_package::HostExchange;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Expected as a little-endian word, so in memory it is one byte of 7 followed by three zeros.
constexpr std::uint32_t kCommand = 0x7;

// One 6000-byte input over pages 0 and 1 (from 0x40) and a 100-byte output in page 1, the
// command word at the start of page 2; attached as [2, 0, 1].
HostExchange protocol(std::uint32_t phases = 3) {
  HostExchange p;
  p.startup_mark = 23;
  p.command_page = 2;
  p.command_offset = 0;
  p.pages = {{0, 4096}, {1, 4096}, {2, 4096}};
  p.attach_order = {2, 0, 1};
  // A slice reads page, offset in the page, offset in the file, size. The input fills page 0
  // exactly, 0x40 + 4032 = 4096, and goes on at file offset 4032 for 1968 bytes, 6000 in total.
  // The outputs leave a gap of four bytes in page 1, from 2108 to 2111.
  p.calls = {{"graph",
              kCommand,
              phases,
              {{0, 0x40, 0, 4032}, {1, 0, 4032, 1968}},
              {{1, 2048, 0, 60}, {1, 2112, 60, 40}}}};
  return p;
}

// Values step by 3 modulo 256 (1, 4, 7, ...) and repeat after 256 bytes, so data shifted by
// anything but a multiple of 256 is noticed. The second input slice starts at byte 4032, which has
// the value 65.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 3 + seed);
  return bytes;
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; });
}

// The device is a member of the derived class, so it is destroyed before the card it talks to.
// Sessions are locals of the test body and end earlier still, while the device can carry out their
// detaches.
class HostSession : public nuv_driver::testing::CardTest {
 protected:
  nuv_driver::HostSession session(HostExchange p = protocol()) {
    auto made = nuv_driver::HostSession::create(device, std::move(p));
    if (!made) {
      ADD_FAILURE() << made.error().message();
      // Without a session there is nothing to return, so the helper stops the whole run after
      // recording the reason.
      std::abort();
    }
    return std::move(*made);
  }
  // The card's log without clock reads.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& entry : card.log_text()) {
      if (entry != "now") out.push_back(entry);
    }
    return out;
  }

  nuv_driver::Device device = open_device();
};

TEST_F(HostSession, LaysPagesOutOnSystemPages) {
  const struct {
    std::vector<nuv_package::HostPage> pages;
    std::int64_t page_size;
    std::vector<std::size_t> offsets;
    std::size_t arena;
  } cases[] = {
      {{{0, 4096}, {1, 100}, {2, 8192}}, 4096, {0, 4096, 8192}, 16384},
      {{{5, 100}, {3, 1}}, 16384, {0, 16384}, 16385},
      {{}, 4096, {}, 1},
  };
  // Pages are placed in list order, each starting on a system page, and looked up by their index.
  // In the first case the 100-byte page still takes 4096 bytes. In the second the last page is not
  // rounded up, so the arena is 16384 + 1 bytes. Without pages one byte is mapped, since a host
  // buffer of size zero is refused.
  for (const auto& c : cases) {
    card.set_page_size(c.page_size);
    HostExchange p;
    p.pages = c.pages;
    const auto made = session(p);
    ASSERT_EQ(made.pages().size(), c.offsets.size());
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(made.pages().at(c.pages[i].index),
                (nuv_driver::HostPageRange{c.offsets[i], c.pages[i].size}));
    }
    EXPECT_EQ(made.arena().size(), c.arena);
    EXPECT_TRUE(all_zero(made.arena()));
  }

  // 3000 is not a power of two, and a failed query gives the same text as a bad value. The last
  // table overflows 64 bits, because the second page starts at 4096 and its size is just 100 short
  // of the maximum.
  const struct {
    std::function<void()> script;
    std::vector<nuv_package::HostPage> pages;
    std::string outcome;
  } refused[] = {
      {[&] { card.set_page_size(0); }, {}, "invalid device data: invalid host page size"},
      {[&] { card.set_page_size(3000); }, {}, "invalid device data: invalid host page size"},
      {[&] { card.fail(nuv_card::Call::PageSize, EINVAL); },
       {},
       "invalid device data: invalid host page size"},
      {[] {}, {{0, 4096}, {0, 4096}}, "invalid device data: invalid host page table"},
      {[] {},
       {{0, 1}, {1, std::numeric_limits<std::uint64_t>::max() - 100}},
       "invalid device data: host page arena is too large"},
  };
  for (const auto& c : refused) {
    // Reset before the script runs, or the page size of an earlier case would decide the outcome
    // of the later ones.
    card.set_page_size(4096);
    c.script();
    HostExchange p;
    p.pages = c.pages;
    EXPECT_EQ(outcome(nuv_driver::HostSession::create(device, p)), c.outcome);
  }
  EXPECT_EQ(card.live_mappings(), 1u);  // the window
}

TEST_F(HostSession, StartsWithTheRendezvousAndEndsDetachingInReverse) {
  {
    auto s = session();
    nuv_platform::log::CaptureSink sink("nuv_driver=info");
    card.clear_log();
    ASSERT_EQ(outcome(s.start()), "ok");
    // The mark exchange on 0x302c comes first, then old attachments are dropped, then the pages
    // are attached with a write to 0x3044 before each. The closing acknowledgement writes 1 to
    // 0x3030 and reads until the register is 0 again.
    EXPECT_THAT(log(), ElementsAre("write 0x3044 0x800", "write 0x302c 0x1", "read 0x302c 0x1",
                                   "read 0x3030 0x0", "ioctl 0xed12 0", "write 0x3044 0x800",
                                   "ioctl 0xc008ed0b *", "write 0x3044 0x800", "ioctl 0xc008ed0b *",
                                   "write 0x3044 0x800", "ioctl 0xc008ed0b *", "write 0x3030 0x1",
                                   "read 0x3030 0x1", "read 0x3030 0x0"));
    const auto base = reinterpret_cast<std::uintptr_t>(s.arena().data());
    ASSERT_EQ(card.attachments().size(), 3u);
    for (const std::uint32_t index : {0u, 1u, 2u}) {
      // The pages are listed as 0, 1, 2 with 4096 bytes each, so index times 4096 is the place in
      // the arena, whatever the attach order.
      EXPECT_EQ(card.attachments().at(index).address, base + 4096 * index);
      EXPECT_EQ(card.attachments().at(index).size, 4096u);
    }
    EXPECT_THAT(s.attached_pages(), ElementsAre(2, 0, 1));
    std::vector<std::string> events;
    for (const auto& event : sink.events()) events.push_back(event.message);
    EXPECT_THAT(events,
                ElementsAre("starting host exchange session", "attaching host exchange pages",
                            "host exchange session started"));
    EXPECT_EQ(sink.events()[0].field("startup_mark"), "23");
    EXPECT_EQ(sink.events()[1].field("pages"), "3");

    // A second registration starts from a card that holds nothing, and so does the list.
    ASSERT_EQ(outcome(s.attach()), "ok");
    EXPECT_THAT(s.attached_pages(), ElementsAre(2, 0, 1));
    card.clear_log();
  }
  // The reverse of the attach order 2, 0, 1. The unmap of 0x3000 bytes comes last, so that the
  // card holds no range whose memory is already gone.
  EXPECT_THAT(log(), ElementsAre("ioctl 0xc008ed0c 1", "ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 2",
                                 "unmap 0x3000"));
}

TEST_F(HostSession, AFailedAttachDetachesWhatItAttached) {
  auto s = session();
  EXPECT_EQ(outcome(s.invoke_deferred("graph", pattern(6000))),
            "invalid device data: host session not attached");
  // The third attach fails. With the order 2, 0, 1 that is page 1, so pages 0 and 2 are already
  // registered and have to be given back, newest first.
  card.fail_ioctl(0xC008ED0B, EINVAL, 3);
  card.clear_log();
  EXPECT_EQ(outcome(s.start()), "attach host buffer: Invalid argument (os error 22)");
  const auto seen = log();
  EXPECT_THAT(
      std::vector(seen.end() - 3, seen.end()),
      ElementsAre("ioctl 0xc008ed0b * -> error 22", "ioctl 0xc008ed0c 0", "ioctl 0xc008ed0c 2"));
  EXPECT_THAT(s.attached_pages(), IsEmpty());
  EXPECT_THAT(card.attachments(), IsEmpty());
  // A failed start leaves the session as unattached as before it, so a call is still refused.
  EXPECT_EQ(outcome(s.invoke_deferred("graph", pattern(6000))),
            "invalid device data: host session not attached");
}

TEST_F(HostSession, PreparesInputOutputsAndCommandBeforeTheFirstAcknowledgement) {
  auto s = session();
  ASSERT_EQ(outcome(s.start()), "ok");
  for (const std::size_t size : {5999, 6001}) {
    EXPECT_EQ(outcome(s.prepare("graph", pattern(size))),
              "invalid device data: graph expects 6000 bytes");
  }
  // The wrong sizes, one byte short and one too long, were refused before anything was copied.
  EXPECT_TRUE(all_zero(s.arena()));

  // The start has already used acknowledgement 0, so this snapshot shows the pages at the moment
  // the card is first told to go on with the call.
  card.script_acknowledgement(1, nuv_card::MarkStep::doing({nuv_card::action::snapshot_pages()}));
  const auto input = pattern(6000);
  ASSERT_EQ(outcome(s.invoke_deferred("graph", input)), "ok");
  ASSERT_EQ(card.snapshots().size(), 1u);
  const auto& snapshot = card.snapshots()[0];
  EXPECT_EQ(snapshot.acknowledgement, 1u);
  EXPECT_TRUE(snapshot.fenced);
  std::vector<std::uint8_t> page0(4096, 0), page1(4096, 0), page2(4096, 0);
  std::copy(input.begin(), input.begin() + 4032, page0.begin() + 0x40);
  std::copy(input.begin() + 4032, input.end(), page1.begin());
  // Output slices are filled with 0xA5 before the card runs, while the gap between them stays
  // zero. The input ends at byte 1968 of this page, ahead of the first output.
  std::fill(page1.begin() + 2048, page1.begin() + 2108, 0xA5);
  std::fill(page1.begin() + 2112, page1.begin() + 2152, 0xA5);
  page2[0] = kCommand;
  EXPECT_EQ(snapshot.pages.at(0), page0);
  EXPECT_EQ(snapshot.pages.at(1), page1);
  EXPECT_EQ(snapshot.pages.at(2), page2);
}

// Every refusal comes before any byte of the arena changes.
TEST_F(HostSession, RefusesABadCallBeforeAnyByteMoves) {
  using Edit = std::function<void(HostExchange&)>;
  // The `auto&` return type matters: with plain `auto` the edits would change a copy and the
  // protocol would stay valid.
  const auto input = [](HostExchange & p) -> auto& {
    return p.calls[0].inputs;
  };
  const auto output = [](HostExchange & p) -> auto& {
    return p.calls[0].outputs;
  };
  // The bounds are missed narrowly: 0x80 + 4032 = 4160, 2048 + 2049 = 4097 and 4093 + 4 = 4097,
  // against a page of 4096. The offsets near the 64-bit maximum would wrap to small sums, so an
  // unchecked addition would accept them: maximum - 2 plus the four command bytes gives 1. The
  // last case does not overflow: 2^62 + 40 is the end named in its message.
  const struct {
    Edit edit;
    std::string outcome;
  } cases[] = {
      {[&](auto& p) { output(p)[1].page = 9; }, "missing output page"},
      {[&](auto& p) { input(p)[1].page = 9; }, "missing input page"},
      {[](auto& p) { p.command_page = 9; }, "missing command page"},
      {[](auto& p) { p.calls[0].name = "other"; }, "unknown host call graph"},
      {[&](auto& p) { input(p)[0].page_offset = 0x80; }, "host call graph exceeds page bounds"},
      {[&](auto& p) { output(p)[0].size = 2049; }, "host call graph exceeds page bounds"},
      {[&](auto& p) { output(p)[0].page_offset = std::numeric_limits<std::uint64_t>::max(); },
       "host call graph exceeds page bounds"},
      {[](auto& p) { p.command_offset = 4093; }, "host call graph exceeds page bounds"},
      {[](auto& p) { p.command_offset = std::numeric_limits<std::uint64_t>::max() - 2; },
       "host call graph exceeds page bounds"},
      {[&](auto& p) { input(p)[1].file_offset = std::numeric_limits<std::uint64_t>::max() - 8; },
       "host call slice range overflow"},
      {[&](auto& p) { output(p)[1].file_offset = std::numeric_limits<std::uint64_t>::max(); },
       "host call slice range overflow"},
      // Inside its page, but no output of three pinned pages can reach that far.
      {[&](auto& p) { output(p)[1].file_offset = std::uint64_t{1} << 62; },
       "host call graph output ends at byte 4611686018427387944, beyond the 12288-byte host page "
       "arena"},
  };
  for (const auto& c : cases) {
    HostExchange p = protocol();
    c.edit(p);
    // Creating the session accepts these protocols; the call is not checked until `prepare`. The
    // log is cleared afterwards to drop the calls made by the creation.
    auto s = session(p);
    card.clear_log();
    EXPECT_EQ(outcome(s.prepare("graph", pattern(6000))), "invalid device data: " + c.outcome);
    EXPECT_TRUE(all_zero(s.arena())) << c.outcome;
    EXPECT_THAT(card.log_text(), IsEmpty());
  }
}

TEST_F(HostSession, AcknowledgesOncePerPhase) {
  const std::string stuck = "device timeout: HSP register 0x3030: expected 0, observed 1";
  const struct {
    std::uint32_t phases;
    std::function<void(nuv_card::SimulatedCard&)> script;
    std::string outcome;
    std::size_t acknowledgements;  // GS2 marks written for the call
  } cases[] = {
      {3, [](auto&) {}, "ok", 3},
      {0, [](auto&) {}, "ok", 0},
      {3, [](auto& card) { card.script_acknowledgement(2, nuv_card::MarkStep::never_clears()); },
       "device timeout: host call graph phase 1/3: " + stuck, 2},
      {3, [](auto& card) { card.script_acknowledgement(1, nuv_card::MarkStep::raises(1)); }, stuck,
       1},
  };
  for (const auto& c : cases) {
    nuv_card::SimulatedCard card;
    c.script(card);
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls()).value();
    auto s = nuv_driver::HostSession::create(device, protocol(c.phases)).value();
    ASSERT_EQ(outcome(s.start()), "ok");
    // Drops the start's own acknowledgement, which writes the same mark and would add one to the
    // count.
    card.clear_log();
    nuv_platform::log::CaptureSink sink("nuv_driver=info");
    EXPECT_EQ(outcome(s.invoke_deferred("graph", pattern(6000))), c.outcome);
    const auto entries = card.register_log();
    EXPECT_EQ(std::ranges::count(entries, "write 0x3030 0x1"), c.acknowledgements) << c.outcome;
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].message, "invoking host exchange call");
    EXPECT_EQ(sink.events()[0].field("phases"), std::to_string(c.phases));
    EXPECT_THAT(card.violations(), IsEmpty());
  }
}

TEST_F(HostSession, CollectsOutputsLaterSlicesWinningGapsZero) {
  HostExchange p = protocol(1);
  // The third slice covers file bytes 4 to 11 and so replaces the second half of the first one,
  // bytes 4 to 7. Bytes 12 to 15 belong to no slice and come out as zero. The length is the
  // furthest end, 16 + 8 = 24.
  p.calls[0].outputs = {{1, 0, 0, 8}, {1, 100, 16, 8}, {1, 200, 4, 8}};
  auto s = session(p);
  std::vector<nuv_card::CardAction> writes;
  for (const std::uint8_t value : {1, 2, 3}) {
    // Value 1 goes to offset 0, 2 to 100 and 3 to 200, matching the three slices in order.
    writes.push_back(
        nuv_card::action::write_page(1, 100 * (value - 1), std::vector<std::uint8_t>(8, value)));
  }
  card.script_acknowledgement(1, nuv_card::MarkStep::doing(std::move(writes)));
  ASSERT_EQ(outcome(s.start()), "ok");
  const auto call = s.invoke_deferred("graph", pattern(6000));
  ASSERT_TRUE(call) << call.error().message();
  const auto output = s.collect(*call);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(*output, (std::vector<std::uint8_t>{1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3,
                                                0, 0, 0, 0, 2, 2, 2, 2, 2, 2, 2, 2}));
  // Collecting ends the log with a fence and touches no register.
  EXPECT_EQ(card.log().back().text(), "fence");

  // Collecting a call the session never prepared bounds its output just the same.
  nuv_package::HostCall far = *call;
  far.outputs = {{1, 0, std::uint64_t{1} << 62, 4}};
  EXPECT_EQ(outcome(s.collect(far)),
            "invalid device data: host call graph output ends at byte 4611686018427387908, "
            "beyond the 12288-byte host page arena");
}

// Each delay comes right before the start's host mark or an acknowledgement.
TEST_F(HostSession, JitterDelaysOnlyTheHostSyncWrites) {
  const auto run = [](std::uint64_t seed, Microseconds max) {
    nuv_card::SimulatedCard card;
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls()).value();
    auto s = nuv_driver::HostSession::create(device, protocol()).value();
    // The second setting has to replace the first completely. Leftover state from seed 99 would
    // change the delays, and a maximum of 0 has to switch them off.
    s.set_write_jitter(99, Microseconds(500));
    s.set_write_jitter(seed, max);
    nuv_platform::log::CaptureSink sink("nuv_driver=trace");
    EXPECT_EQ(outcome(s.start()), "ok");
    EXPECT_EQ(outcome(s.invoke_deferred("graph", pattern(6000))), "ok");
    std::vector<std::uint64_t> delays;
    const auto& entries = card.log();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].call != nuv_card::Call::Sleep) continue;
      delays.push_back(entries[i].value);
      // The entry straight after a sleep must be one of the two host marks, so a delay in front of
      // any other call fails here.
      EXPECT_THAT(entries[i + 1].text(), ::testing::AnyOf("write 0x302c 0x1", "write 0x3030 0x1"));
    }
    std::vector<std::uint64_t> traced;
    for (const auto& event : sink.with_message("delaying host synchronization write")) {
      traced.push_back(std::stoull(*event.field("delay_micros")));
    }
    EXPECT_EQ(traced, delays);
    EXPECT_THAT(card.violations(), IsEmpty());
    return delays;
  };
  EXPECT_THAT(run(7, Microseconds(0)), IsEmpty());
  const auto delays = run(7, Microseconds(1000));
  ASSERT_EQ(delays.size(), 5u);  // the start's mark, its acknowledgement, three phases
  // A second generator with the same seed predicts the delays, which holds as long as the session
  // makes one inclusive draw for each delayed write and no others.
  nuv_platform::Rng rng(7);
  for (const std::uint64_t delay : delays) {
    EXPECT_LE(delay, 1000u);
    EXPECT_EQ(delay, rng.uniform_inclusive(1000));
  }
  EXPECT_EQ(run(7, Microseconds(1000)), delays);
}

TEST_F(HostSession, TheLargestJitterSleepsItsWholeUnsignedDraw) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // A seed whose first draw has the top bit set: a signed count would turn it negative.
  std::uint64_t seed = 0;
  while (nuv_platform::Rng(seed).uniform_inclusive(kMax) >> 63 == 0) ++seed;
  auto s = session();
  s.set_write_jitter(seed, Microseconds(kMax));
  card.clear_log();
  // Called directly, as the delay needs no started session. The expected text prints the draw as
  // unsigned, so a negative or shortened count would not match.
  s.delay_host_write();
  EXPECT_THAT(card.log_text(), ElementsAre(fmt::format(
                                   "sleep {}", nuv_platform::Rng(seed).uniform_inclusive(kMax))));
}

}  // namespace
}  // namespace nuv_driver_host_session_tests
