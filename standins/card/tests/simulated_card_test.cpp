// The card's own checks: each misuse of the seam it must report, and how it keeps time.
#include "card/simulated_card.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

namespace nuv_card {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An opened node with its window, through the seam alone.
struct Session {
  // Copied from the card once. The functions in it take its `context` as first argument, so the
  // cases call the seam directly as well as through the helpers below.
  nuv_driver::SystemCalls system;
  int fd = -1;
  std::uint8_t* window = nullptr;

  // Opens the node and maps the window before the test body runs, which puts two entries at the
  // head of the card's log. There is no destructor, so the node and window stay open unless a case
  // closes them itself.
  explicit Session(SimulatedCard& card) : system(card.system_calls()) {
    // The case for a missing close-on-exec flag passes 0x2 in place of 0x80002. The first open
    // yields descriptor 3, which the expected messages below spell out.
    fd = system.open(system.context, "/dev/nuv0", 0x80002).value();
    window = system.map_window(system.context, fd, 0x80000).value();
  }
  void write(std::uint32_t offset, std::uint32_t value) {
    system.write32(system.context, window, offset, value);
  }
  std::uint32_t read(std::uint32_t offset) { return system.read32(system.context, window, offset); }
  std::uint8_t* pinned(std::size_t length) {
    return system.map_pinned(system.context, length).value();
  }
  // The attach request's record: index, size, address.
  void attach(std::uint32_t index, const std::uint8_t* memory, std::uint32_t size) {
    // Handed over by address, so field order and widths matter. The two 32-bit fields fill the
    // first eight bytes and leave the 64-bit address aligned with no padding. The request's result
    // is dropped, because the cases judge an attach by the violations it leaves.
    struct {
      std::uint32_t index, size;
      std::uint64_t address;
    } record{index, size, reinterpret_cast<std::uintptr_t>(memory)};
    (void)system.ioctl_pointer(system.context, fd, 0xC008ED0B, &record);
  }
};

TEST(SimulatedCard, ReportsEveryMisuseOfTheSeam) {
  const struct {
    std::string name;
    // Takes the card as well as the session because one case has to script the card before it
    // misuses the seam.
    std::function<void(SimulatedCard&, Session&)> misuse;
    std::string violation;
  } cases[] = {
      {"read after unmap",
       [](SimulatedCard&, Session& s) {
         (void)s.system.unmap(s.system.context, s.window, 0x80000);
         s.read(0x302C);
       },
       "read of 0x302c after the window was unmapped"},
      {"write after close",
       [](SimulatedCard&, Session& s) {
         (void)s.system.close(s.system.context, s.fd);
         s.write(0x100, 1);
       },
       "write of 0x100 after the node was closed"},
      {"second unmap",
       [](SimulatedCard&, Session& s) {
         (void)s.system.unmap(s.system.context, s.window, 0x80000);
         (void)s.system.unmap(s.system.context, s.window, 0x80000);
       },
       "second unmap"},
      {"second close",
       [](SimulatedCard&, Session& s) {
         (void)s.system.close(s.system.context, s.fd);
         (void)s.system.close(s.system.context, s.fd);
       },
       "close on descriptor 3 after it was closed"},
      {"ioctl after close",
       [](SimulatedCard&, Session& s) {
         (void)s.system.close(s.system.context, s.fd);
         (void)s.system.ioctl_value(s.system.context, s.fd, 0xED22, 0);
       },
       "ioctl 0xed22 on descriptor 3 after it was closed"},
      {"detach of an index never attached",
       [](SimulatedCard&, Session& s) {
         (void)s.system.ioctl_value(s.system.context, s.fd, 0xC008ED0C, 4);
       },
       "detach of index 4, which is not attached"},
      {"mark over an unconsumed mark",
       [](SimulatedCard& card, Session& s) {
         // Keeps the first mark in the register, so that the second write finds 1 still there.
         card.script_mark(0x3030, MarkScript::never_clears());
         s.write(0x3030, 1);
         s.write(0x3030, 2);
       },
       "mark 2 written to 0x3030 over the unconsumed mark 1"},
      {"unexpected integer argument",
       [](SimulatedCard&, Session& s) {
         (void)s.system.ioctl_value(s.system.context, s.fd, 0xED22, 1);
       },
       "ioctl 0xed22 with argument 1"},
      {"integer where a pointer belongs",
       [](SimulatedCard&, Session& s) {
         (void)s.system.ioctl_value(s.system.context, s.fd, 0x4008ED2F, 0);
       },
       "ioctl 0x4008ed2f with an integer argument"},
      {"secondary id not zero",
       [](SimulatedCard&, Session& s) {
         // Passed properly by pointer, so the value is the one thing wrong with this request. The
         // case before it gets the argument's kind wrong instead.
         std::uint64_t id = 1;
         (void)s.system.ioctl_pointer(s.system.context, s.fd, 0x4008ED2F, &id);
       },
       "ioctl 0x4008ed2f with a non-zero argument"},
      {"index attached twice",
       [](SimulatedCard&, Session& s) {
         // One pinned block serves both attaches, so the repeated index is the sole misuse. The
         // unmap at the end comes after request 0xED12 and must not add the "still attached"
         // report that a later case provokes.
         std::uint8_t* memory = s.pinned(4096);
         s.attach(7, memory, 4096);
         s.attach(7, memory, 4096);
         (void)s.system.ioctl_value(s.system.context, s.fd, 0xED12, 0);
         (void)s.system.unmap(s.system.context, memory, 4096);
       },
       "index 7 attached twice"},
      {"attach of memory that is not pinned",
       [](SimulatedCard&, Session& s) {
         // Sixteen bytes on the stack, the 0x10 in the expected message, which did not come from
         // `map_pinned`.
         const std::uint8_t stack[16] = {};
         s.attach(0, stack, sizeof stack);
       },
       "attach of 0x10 bytes that are not pinned host memory"},
      {"host memory unmapped while attached",
       [](SimulatedCard&, Session& s) {
         // Unmapped straight after the attach, with no request in between to release index 1.
         std::uint8_t* memory = s.pinned(4096);
         s.attach(1, memory, 4096);
         (void)s.system.unmap(s.system.context, memory, 4096);
       },
       "unmap of host memory still attached as index 1"},
      {"window of the wrong size",
       [](SimulatedCard&, Session& s) {
         (void)s.system.map_window(s.system.context, s.fd, 0x1000);
       },
       "window mapped with 0x1000 bytes"},
      {"open without close-on-exec",
       [](SimulatedCard&, Session& s) { (void)s.system.open(s.system.context, "/dev/nuv0", 0x2); },
       "open with flags 0x2"},
      {"register that does not exist", [](SimulatedCard&, Session& s) { s.read(0x80000); },
       "read of 0x80000, which is no register"},
  };
  for (const auto& c : cases) {
    // A fresh card for each case, so that neither violations nor closed descriptors carry over to
    // the next.
    SimulatedCard card;
    Session session(card);
    c.misuse(card, session);
    // Demands exactly one violation. A misuse that goes unreported fails, and so does one that is
    // reported twice or drags a second complaint along. The case name tells which row failed.
    EXPECT_THAT(card.violations(), ElementsAre(HasSubstr(c.violation))) << c.name;
  }
}

// Error returns and violations are separate things: a request the card does not know, or a failure
// the test injected, answers with an errno, and the list checked at the end must still be empty.
TEST(SimulatedCard, AnswersLikeAKernelDriverWhereNothingIsWrong) {
  SimulatedCard card;
  Session s(card);
  // Unknown requests and nodes.
  EXPECT_EQ(s.system.ioctl_value(s.system.context, s.fd, 0xED99, 0).error(), ENOTTY);
  EXPECT_EQ(s.system.open(s.system.context, "/dev/nuv1", 0x80002).error(), ENOENT);
  // Registers hold what was written; presets and injections take effect once.
  s.write(0x1234 * 4, 0xCAFE);
  // Offsets are in bytes, so this is the register at 0x48D0.
  EXPECT_EQ(s.read(0x1234 * 4), 0xCAFEu);
  card.set_register(0x100, 0x00010000);
  EXPECT_EQ(s.read(0x100), 0x00010000u);
  // The 2 picks the second page size call from here: the first returns 3000, the second EINVAL,
  // the third 3000 again.
  card.fail(Call::PageSize, EINVAL, 2);
  card.set_page_size(3000);
  EXPECT_EQ(s.system.page_size(s.system.context).value(), 3000);
  EXPECT_EQ(s.system.page_size(s.system.context).error(), EINVAL);
  EXPECT_EQ(s.system.page_size(s.system.context).value(), 3000);
  EXPECT_THAT(card.violations(), IsEmpty());
}

// The clock is the card's own and starts at 0, so the sums below are exact and the ten-second
// sleep need not really pass.
TEST(SimulatedCard, KeepsVirtualTime) {
  SimulatedCard card;
  Session s(card);
  const auto start = s.system.now(s.system.context);
  s.read(0x302C);
  s.write(0x302C, 0);
  s.system.sleep(s.system.context, 10'000'000);
  // Ten million microseconds of sleep plus one for the read and one for the write. Asking for the
  // time adds nothing.
  EXPECT_EQ(s.system.now(s.system.context) - start, std::chrono::microseconds(10'000'002));
  // Each entry carries the time it came in at.
  ASSERT_EQ(card.log().size(), 7u);
  // Entries 0 to 2 are the session's open and map and the first `now`, so the read is entry 3. A
  // further seam call in Session's constructor would shift these indexes.
  EXPECT_EQ(card.log()[3].text(), "read 0x302c 0x0");
  // Stamped before its own cost is added: the read at 0, the write at 1, the sleep at 2.
  EXPECT_EQ(card.log()[3].time_us, 0u);
  EXPECT_EQ(card.log()[4].time_us, 1u);
  EXPECT_EQ(card.log()[5].time_us, 2u);

  // Unlogged calls still take their time and still act.
  card.set_logging(false);
  // Two accesses at 10 each take the clock from 10'000'002 to the 10'000'022 checked at the end,
  // though the log stays at seven entries.
  card.set_access_time(10);
  s.write(0x4000, 5);
  EXPECT_EQ(s.read(0x4000), 5u);
  card.set_logging(true);
  EXPECT_EQ(card.log().size(), 7u);
  EXPECT_EQ(card.time_us(), 10'000'022u);
}

TEST(SimulatedCard, HooksSeeWritesAndAnswerReadsOfTheirRange) {
  SimulatedCard card;
  Session s(card);
  std::vector<std::string> seen;
  // The range is given in byte offsets. 0x4040 is the next word after `last`, so the accesses to
  // it below must bypass both hooks.
  card.add_register_hook({.first = 0x4000,
                          .last = 0x403C,
                          .on_write =
                              [&](std::uint32_t offset, std::uint32_t value) {
                                seen.push_back(fmt::format("0x{:x}=0x{:x}", offset, value));
                              },
                          .on_read = [](std::uint32_t, std::uint32_t value) { return value + 1; }});
  s.write(0x4004, 5);
  s.write(0x4040, 5);
  // The write hook only observes: the register still stores 5, and the read hook turns that into 6
  // on the way out.
  EXPECT_EQ(s.read(0x4004), 6u);
  EXPECT_EQ(s.read(0x4040), 5u);
  EXPECT_THAT(seen, ElementsAre("0x4004=0x5"));
}

// The window pointer is merely a handle for `read32` and `write32`. Code that dereferences it
// would bypass the log, the hooks and the clock, so it has to crash instead.
TEST(SimulatedCardDeathTest, TheWindowFaultsWhenTouchedDirectly) {
  SimulatedCard card;
  Session s(card);
  // The store runs in a child process, so the crash does not end the test program. `volatile`
  // keeps the compiler from dropping a store whose result nobody uses.
  EXPECT_DEATH(*reinterpret_cast<volatile std::uint32_t*>(s.window + 0x302C) = 1, "");
}

}  // namespace
}  // namespace nuv_card
