// The tile machine against the system's own encoders: every word family decodes to the operands
// it was encoded from, words with a stray bit are refused, the SRAM poisons and counts what
// nothing wrote, and the interpreter runs register and control words itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "card/tile_machine/machine.hpp"
#include "card/tile_machine/memory.hpp"
#include "card/tile_machine/words.hpp"
#include "nuv_exchange/instructions.hpp"

namespace nuv_tile_machine {
namespace {

namespace x = nuv_exchange;

std::uint32_t encoded(std::expected<std::uint32_t, x::ExchangeError> word) {
  EXPECT_TRUE(word.has_value());
  return word.value_or(0);
}

TEST(TileMachineWords, DecodeWhatTheEncodersWrite) {
  const struct {
    std::uint32_t word;
    std::string text;
    std::uint32_t advance;
  } cases[] = {
      {encoded(x::encode_setzi_m(15, 0xFFFFF)), "setzi m15, 0xfffff", 0},
      {encoded(x::encode_call_m_immediate(10, 0x1FFFFC)), "call m10, 0x1ffffc", 0},
      {encoded(x::encode_brz_m_immediate(3, 0x58010)), "brz m3, 0x58010", 0},
      {encoded(x::encode_br_m(10)), "br m10", 0},
      {encoded(x::encode_ld32_m_immediate(8, 2, 15, 4095)), "ld32 m8, [m2 + 4 * 4095], delta m15",
       0},
      {encoded(x::encode_st32_m_immediate(3, 8, 15, 7)), "st32 m3, [m8 + 4 * 7], delta m15", 0},
      {encoded(x::encode_add_m_immediate(11, 11, -16)), "add m11, m11, -16", 0},
      {encoded(x::encode_add_m_immediate(1, 1, 32767)), "add m1, m1, 32767", 0},
      {encoded(x::encode_put_special_m(167, 15)), "put special 167, m15", 0},
      {x::put_special_from_m8(160), "put special 160, m8", 0},
      {x::sans(1), "sans 1", 0},
      {0x41800003, "sync 0x3", 0},
      {0x4180000F, "sync 0xf", 0},
      {x::delay(139), "delay 139", 140},
      {x::delay_pic(50, 0, 0x14000 | 0x1FFF), "pic 50 flag 0 payload 0x15fff", 51},
      {x::delay_xpic(4095, 1, 1600), "xpic 4095 flag 1 mux 1600", 4096},
      {encoded(x::encode_send(63, 7, 0x3FFFF)), "send 64 words from 0xffffc dir 7", 64},
      {x::send_off(4095, 3, 0), "send_off 4096 words base 0x0 dir 3", 4096},
      {x::send_off(0, 1, 0x7FF), "send_off 1 words base 0x1ffc dir 1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(disassemble(c.word), c.text) << std::hex << c.word;
    EXPECT_EQ(advance(decode(c.word)), c.advance) << c.text;
  }
}

TEST(TileMachineWords, RefuseWordsWithBitsNoFamilyHas) {
  for (const std::uint32_t word : {
           0x00000000u,  // no family
           0xFFFFFFFFu,
           0xFEEDC0DEu,  // a kernel description's marker
           0x43000001u,  // branch with low bits
           0x43A08100u,  // neither a branch nor a put special
           0x18080000u,  // call with bit 19
           0x13080000u,  // brz with bit 19
           0x70100000u,  // continuation send with bit 20
           0x41800002u,  // a synchronisation mask no program uses
           0x40C00008u,  // sans selector beyond 7
       }) {
    EXPECT_EQ(decode(word).op, Op::Unknown) << std::hex << word;
  }
}

TEST(TileMachineMemory, PoisonsAndCountsUnwrittenBytes) {
  TileMemory memory;
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6};
  // Across a page boundary.
  ASSERT_TRUE(memory.write(0x4CFFE, bytes));
  EXPECT_EQ(memory.pages(), 2u);

  std::vector<std::uint8_t> out(8);
  ASSERT_TRUE(memory.read(0x4CFFC, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(memory.poisoned_loads(), 0u);

  ASSERT_TRUE(memory.load(0x4CFFC, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x80, 0xFF, 1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(memory.load(0x4CFFE, std::span(out).first(6)));
  EXPECT_EQ(memory.poisoned_loads(), 1u);
  EXPECT_EQ(memory.first_poisoned(), 0x4CFFCu);

  // A page nothing wrote, and a word loaded as FP32: NaN either way.
  std::uint32_t word = 0;
  ASSERT_TRUE(memory.load_word(0x60000, word));
  EXPECT_EQ(word, 0xFF80FF80u);
  EXPECT_EQ(memory.poisoned_loads(), 2u);
  EXPECT_EQ(memory.pages(), 2u);

  EXPECT_EQ(memory.code_word(0x4D000), 0x06050403u);
  ASSERT_TRUE(memory.write(0x4E000, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(memory.code_word(0x4E000), std::nullopt);  // a byte of the word is unwritten
  EXPECT_EQ(memory.code_word(0x4CFFE), std::nullopt);  // unaligned

  for (const auto& [address, size] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {0x4BFFF, 1}, {0xE7FFF, 2}, {0xE8000, 1}}) {
    std::vector<std::uint8_t> range(size);
    EXPECT_FALSE(memory.write(address, range)) << address;
    EXPECT_FALSE(memory.load(address, range)) << address;
  }
  EXPECT_TRUE(memory.write(0xE7FFF, std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(memory.store_word(0x60002, 1));
}

TEST(TileMachineMemory, MovesBytesWithWhetherTheyWereWrittenAndCountsNothing) {
  TileMemory from, to;
  ASSERT_TRUE(from.write(0x50FFE, std::vector<std::uint8_t>{1, 2}));
  ASSERT_TRUE(from.write(0x51001, std::vector<std::uint8_t>{3}));
  ASSERT_TRUE(to.write(0x60000, std::vector<std::uint8_t>(6, 7)));
  ASSERT_TRUE(TileMemory::move(to, 0x60000, from, 0x50FFE, 4));
  EXPECT_EQ(from.poisoned_loads() + to.poisoned_loads(), 0u);
  std::vector<std::uint8_t> out(6);
  ASSERT_TRUE(to.load(0x60000, out));
  // The byte at 0x51000 was never written: its copy reads as poison where it lands.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 0x80, 3, 7, 7}));
  EXPECT_EQ(to.first_poisoned(), 0x60002u);

  // Within one tile, over an overlapping range.
  ASSERT_TRUE(TileMemory::move(to, 0x60001, to, 0x60000, 4));
  ASSERT_TRUE(to.read(0x60000, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 2, 0, 3, 7}));
  EXPECT_FALSE(TileMemory::move(to, 0xE7FFE, from, 0x50000, 4));
}

// An environment over a word map: stops at the word 0x41800000, which it counts.
struct Recorder {
  std::map<std::uint32_t, std::uint32_t> memory;
  std::vector<std::string> events;

  bool fetch(Registers& r, std::uint32_t& word) {
    const auto found = memory.find(r.pc);
    if (found == memory.end()) {
      events.push_back(fmt::format("fetch 0x{:x}", r.pc));
      return false;
    }
    word = found->second;
    return true;
  }
  bool load(Registers&, std::uint32_t address, std::uint32_t& value) {
    value = memory[address];
    return true;
  }
  bool store(Registers&, std::uint32_t address, std::uint32_t value) {
    memory[address] = value;
    return true;
  }
  bool system(Registers& r, const Instruction& in, std::uint32_t word) {
    events.push_back(disassemble(word));
    if (in.op == Op::Sync) return false;
    r.pc += 4;
    return true;
  }
  void refuse(Registers& r, std::string reason) {
    events.push_back(fmt::format("refused at 0x{:x}: {}", r.pc, reason));
  }
};

TEST(TileMachineRun, RunsRegisterAndControlWordsItself) {
  Recorder env;
  std::uint32_t at = 0x1000;
  const auto put = [&](std::uint32_t word) {
    env.memory[at] = word;
    at += 4;
  };
  // m1 = 3; loop: m1 -= 1; store m1 at 0x2000 + 4; call 0x1100; brz m1 done; branch back.
  put(encoded(x::encode_setzi_m(1, 3)));                  // 0x1000
  put(encoded(x::encode_add_m_immediate(1, 1, -1)));      // 0x1004
  put(encoded(x::encode_setzi_m(2, 0x2000)));             // 0x1008
  put(encoded(x::encode_st32_m_immediate(1, 2, 15, 1)));  // 0x100c
  put(encoded(x::encode_call_m_immediate(10, 0x1100)));   // 0x1010
  put(encoded(x::encode_brz_m_immediate(1, 0x1020)));     // 0x1014
  put(encoded(x::encode_setzi_m(0, 0x1004)));             // 0x1018
  put(encoded(x::encode_br_m(0)));                        // 0x101c
  put(encoded(x::encode_ld32_m_immediate(5, 2, 15, 1)));  // 0x1020
  put(0x41800000);                                        // 0x1024
  env.memory[0x1100] = encoded(x::encode_put_special_m(166, 1));
  env.memory[0x1104] = encoded(x::encode_br_m(10));

  Registers r;
  r.pc = 0x1000;
  EXPECT_EQ(run(r, env, 1000), 28u);
  EXPECT_EQ(r.pc, 0x1024u);
  EXPECT_EQ(r.m[1], 0u);
  EXPECT_EQ(r.m[5], 0u);
  EXPECT_EQ(r.m[10], 0x1014u);
  EXPECT_EQ(env.memory[0x2004], 0u);
  EXPECT_THAT(env.events, ::testing::ElementsAre("put special 166, m1", "put special 166, m1",
                                                 "put special 166, m1", "sync 0x0"));

  // The limit stops the run after that many words; a delta register that holds a value is no
  // addressing the machine knows.
  r.pc = 0x1000;
  EXPECT_EQ(run(r, env, 5), 5u);
  EXPECT_EQ(r.pc, 0x1100u);
  r.pc = 0x100c;
  r.m[15] = 4;
  EXPECT_EQ(run(r, env, 5), 1u);
  EXPECT_EQ(env.events.back(), "refused at 0x100c: st32 with delta register m15 = 0x4");
}

}  // namespace
}  // namespace nuv_tile_machine
