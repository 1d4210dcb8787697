/*
 * Pins the exact instruction words that TileCode's emitters append, mostly at the limits of their
 * operands, and the message given beyond those limits. A table drives the check: each row runs one
 * emitter on a program that already holds a word, and the whole program is then compared. A second
 * test fixes the byte order in which words become bytes.
 */
#include "nuv_runtime/packaging/static_codegen/tile_code.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nuv_runtime::static_codegen {
namespace {

struct EmitCase {
  const char* name;
  std::function<std::expected<void, RuntimeError>(TileCode&)> emit;
  std::vector<std::uint32_t> words;  // appended after the marker word
  std::string error;                 // empty when the words are appended
};

TEST(TileCode, EmittersAppendTheirWordsOrNothingWithTheEncodersReason) {
  // Targets of call and brz are stored in words: 0x58000 / 4 = 0x16000 in 0x18916000, so a target
  // must be a multiple of 4. The top call target 0x1FFFFC is word 0x7FFFF. A jump is a setzi into
  // m0 and a branch through m0, so it overwrites m0 and has setzi's limit and message. When both
  // operands are bad, add_immediate reports the immediate.
  const std::vector<EmitCase> cases = {
      {"setzi largest", [](TileCode& c) { return c.setzi(3, 0xFFFFF); }, {0x193FFFFF}, ""},
      {"setzi too large", [](TileCode& c) { return c.setzi(3, 0x100000); }, {}, "setzi operand"},
      {"setzi register", [](TileCode& c) { return c.setzi(16, 0); }, {}, "setzi operand"},
      {"call top", [](TileCode& c) { return c.call(0x1FFFFC, 0); }, {0x1807FFFF}, ""},
      {"call link m9", [](TileCode& c) { return c.call(0x58000, 9); }, {0x18916000}, ""},
      {"call unaligned", [](TileCode& c) { return c.call(2, 9); }, {}, "call operand"},
      {"call too far", [](TileCode& c) { return c.call(0x200000, 9); }, {}, "call operand"},
      {"add minus one", [](TileCode& c) { return c.add_immediate(11, 11, -1); }, {0x22BBFFFF}, ""},
      {"add too large, bad register",
       [](TileCode& c) { return c.add_immediate(16, 11, 40000); },
       {},
       "add immediate operand"},
      {"add bad register",
       [](TileCode& c) { return c.add_immediate(16, 11, 16); },
       {},
       "add register operand"},
      {"jump", [](TileCode& c) { return c.jump(0xFFFFF); }, {0x190FFFFF, 0x43000000}, ""},
      {"jump too far", [](TileCode& c) { return c.jump(0x100000); }, {}, "setzi operand"},
      {"put special", [](TileCode& c) { return c.put_special(167, 15); }, {0x43F080A7}, ""},
      {"put special register",
       [](TileCode& c) { return c.put_special(167, 16); },
       {},
       "put source register"},
      {"ld32 last offset", [](TileCode& c) { return c.ld32(8, 2, 15, 4095); }, {0x0128FFFF}, ""},
      {"ld32 offset", [](TileCode& c) { return c.ld32(8, 2, 15, 4096); }, {}, "ld32 operand"},
      {"st32 last offset", [](TileCode& c) { return c.st32(2, 11, 15, 4095); }, {0x4FB2FFFF}, ""},
      {"st32 offset", [](TileCode& c) { return c.st32(2, 11, 15, 4096); }, {}, "st32 operand"},
      {"branch m10", [](TileCode& c) { return c.branch(10); }, {0x43A00000}, ""},
      {"branch register", [](TileCode& c) { return c.branch(16); }, {}, "branch register"},
      {"brz", [](TileCode& c) { return c.brz(0, 0x60010); }, {0x13018004}, ""},
      {"brz unaligned", [](TileCode& c) { return c.brz(0, 0x60012); }, {}, "brz operand"},
  };
  for (const EmitCase& test : cases) {
    TileCode code;
    // The marker must survive, which shows that emitters add at the end and don't overwrite or
    // clear.
    code.instruction(0xDEADBEEF);
    const auto emitted = test.emit(code);
    std::vector<std::uint32_t> expected{0xDEADBEEF};
    expected.insert(expected.end(), test.words.begin(), test.words.end());
    // Checked for failures too: a refused emitter must leave no partial output, such as half of a
    // jump.
    EXPECT_EQ(code.words, expected) << test.name;
    if (test.error.empty()) {
      EXPECT_TRUE(emitted) << test.name << ": " << emitted.error().message();
    } else {
      ASSERT_FALSE(emitted) << test.name;
      EXPECT_EQ(emitted.error().message(), "exchange schedule is not encodable: " + test.error)
          << test.name;
    }
  }
}

TEST(TileCode, BytesAreTheWordsLittleEndian) {
  TileCode code;
  code.instruction(0x43A00000);
  code.instruction(0x01020304);
  // The second word has four different bytes, so any other byte order would show.
  EXPECT_EQ(code.bytes(),
            (std::vector<std::uint8_t>{0x00, 0x00, 0xA0, 0x43, 0x04, 0x03, 0x02, 0x01}));
}

}  // namespace
}  // namespace nuv_runtime::static_codegen
