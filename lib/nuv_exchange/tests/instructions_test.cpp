/*
 * Pins the exact 32-bit words of the instruction encoders and builders. The first test drives the
 * checked encode_ functions, which return either a word or a schedule error naming the operand
 * group at fault. The second drives the plain builders, which cannot refuse and cut an oversized
 * argument down to its field instead. Both tests walk a table of literal words, so moving a field
 * or changing a mask shows up as a named case.
 */
#include "nuv_exchange/instructions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace nuv_exchange {
namespace {

using testing::fails_with;
using Encoded = std::expected<std::uint32_t, ExchangeError>;

// One call and its expected outcome. The call is wrapped in a std::function so that encoders with
// different argument lists fit in one table, and it runs only when the loop reaches the case.
struct EncoderCase {
  std::string name;
  std::function<Encoded()> encode;
  std::uint32_t word;  // when reason is empty
  // Null selects the success branch. Refused cases carry 0 in word, which is not compared.
  const char* reason = nullptr;
};

TEST(InstructionEncoders, WordsAndRefusals) {
  // Cases sit on both sides of a limit. A brz or call target is a byte address stored as a word
  // address in 19 bits: 0x1FFFFC / 4 = 0x7FFFF fits, 0x200000 / 4 = 0x80000 does not, and 2 is no
  // multiple of four. For add, the second argument lands above the first, so (2, 3, -1) gives
  // 0x22, 3, 2, FFFF. The case with both a bad register and 40000 fixes that the immediate is
  // checked before the registers.
  const std::vector<EncoderCase> cases = {
      {"br_m 10 is the return word", [] { return encode_br_m(10); }, kReturnWord},
      {"br_m 0", [] { return encode_br_m(0); }, 0x43000000},
      {"br_m 16", [] { return encode_br_m(16); }, 0, "branch register"},
      {"br_m 255", [] { return encode_br_m(255); }, 0, "branch register"},
      {"setzi largest", [] { return encode_setzi_m(8, 0xFFFFF); }, 0x198FFFFF},
      {"setzi immediate too big", [] { return encode_setzi_m(8, 0x100000); }, 0, "setzi operand"},
      {"setzi register 16", [] { return encode_setzi_m(16, 0); }, 0, "setzi operand"},
      {"put special 160 from 8", [] { return encode_put_special_m(160, 8); },
       put_special_from_m8(160)},
      {"put special 255 from 15", [] { return encode_put_special_m(255, 15); }, 0x43F080FF},
      {"put source 16", [] { return encode_put_special_m(0, 16); }, 0, "put source register"},
      {"add immediate first", [] { return encode_add_m_immediate(16, 16, 40000); }, 0,
       "add immediate operand"},
      {"add immediate below range", [] { return encode_add_m_immediate(0, 0, -32769); }, 0,
       "add immediate operand"},
      {"add register", [] { return encode_add_m_immediate(16, 0, 5); }, 0, "add register operand"},
      {"add source register", [] { return encode_add_m_immediate(0, 16, 5); }, 0,
       "add register operand"},
      {"add -1", [] { return encode_add_m_immediate(2, 3, -1); }, 0x2232FFFF},
      {"add extremes", [] { return encode_add_m_immediate(15, 15, -32768); }, 0x22FF8000},
      {"add 32767", [] { return encode_add_m_immediate(1, 2, 32767); }, 0x22217FFF},
      {"brz largest target", [] { return encode_brz_m_immediate(3, 0x1FFFFC); }, 0x1337FFFF},
      {"brz unaligned", [] { return encode_brz_m_immediate(3, 2); }, 0, "brz operand"},
      {"brz too far", [] { return encode_brz_m_immediate(3, 0x200000); }, 0, "brz operand"},
      {"brz register", [] { return encode_brz_m_immediate(16, 0); }, 0, "brz operand"},
      {"call largest target", [] { return encode_call_m_immediate(11, 0x1FFFFC); }, 0x18B7FFFF},
      {"call small", [] { return encode_call_m_immediate(11, 0x4C010); }, 0x18B13004},
      {"call unaligned", [] { return encode_call_m_immediate(11, 2); }, 0, "call operand"},
      {"call too far", [] { return encode_call_m_immediate(11, 0x200000); }, 0, "call operand"},
      {"call register", [] { return encode_call_m_immediate(16, 0); }, 0, "call operand"},
      {"ld32 largest offset", [] { return encode_ld32_m_immediate(1, 2, 3, 4095); }, 0x01213FFF},
      {"ld32 offset 4096", [] { return encode_ld32_m_immediate(1, 2, 3, 4096); }, 0,
       "ld32 operand"},
      {"ld32 register", [] { return encode_ld32_m_immediate(1, 2, 16, 0); }, 0, "ld32 operand"},
      {"st32 largest offset", [] { return encode_st32_m_immediate(1, 2, 3, 4095); }, 0x4F213FFF},
      {"st32 offset 4096", [] { return encode_st32_m_immediate(1, 2, 3, 4096); }, 0,
       "st32 operand"},
      {"st32 register", [] { return encode_st32_m_immediate(16, 2, 3, 0); }, 0, "st32 operand"},
      {"send largest", [] { return encode_send(63, 7, 0x3FFFF); }, 0x7FFFFFFF},
      {"send one word", [] { return encode_send(0, 1, 0x16000); }, 0x780B0001},
      {"send count 64", [] { return encode_send(64, 1, 0); }, 0, "send instruction operand"},
      {"send direction 8", [] { return encode_send(0, 8, 0); }, 0, "send instruction operand"},
      {"send base", [] { return encode_send(0, 1, 0x40000); }, 0, "send instruction operand"},
  };
  for (const EncoderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Encoded result = c.encode();
    if (c.reason == nullptr) {
      // ASSERT leaves the test here on an error, because dereferencing an empty expected on the
      // next line would be undefined.
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, c.word) << std::hex << *result;
    } else {
      EXPECT_TRUE(fails_with(result, ExchangeError::schedule(c.reason)));
      // Callers see this text, so the fixed prefix is compared along with the reason.
      EXPECT_EQ(result.error().message(),
                std::string("exchange schedule is not encodable: ") + c.reason);
    }
  }
}

TEST(InstructionBuilders, PlaceAndMaskFields) {
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
  };
  // Arguments wider than their field show where it ends. delay keeps 19 bits, so 0x80000 comes out
  // as delay(0). send_off splits its twelve count bits: the low six start at bit 21 and the high
  // six at bit 14, so 4095 gives 0x7E00000 | 0xFC000 over the base 0x70000000. In the xpic mask
  // case the middle argument 2 has a clear low bit, which leaves bit 13 of the word zero.
  const Case cases[] = {
      {"br_m", br_m(10), kReturnWord},
      {"setzi_m", setzi_m(8, 25), 0x19800019},
      {"put_special_from_m8", put_special_from_m8(166), 0x438080A6},
      {"sans 0", sans(0), 0x40C00000},
      {"sans 255", sans(255), 0x40C000FF},
      {"delay 0", delay(0), 0x40A00000},
      {"delay wraps at 0x80000", delay(0x80000), 0x40A00000},
      {"delay largest", delay(0x7FFFF), 0x40A7FFFF},
      {"pic", delay_pic(50, 0, 0), 0x61900000},
      {"pic masks", delay_pic(0xFF, 3, 0xFFFFFFFF), 0x63FFFFFF},
      {"xpic", delay_xpic(112, 0, 1600), 0x641C0640},
      {"xpic masks", delay_xpic(0x1FFF, 2, 0xFFFFFFFF), 0x67FFDFFF},
      {"send_off all twelve count bits", send_off(4095, 3, 0), 0x77EFC003},
      {"send_off masks", send_off(0xFFFFF, 0xF, 0xFFF), 0x77EFFFFF},
      {"send_off 35", send_off(35, 3, 0), 0x74600003},
  };
  for (const Case& c : cases) {
    // Printed in hex because the fields line up with hex digits far better than with decimal ones.
    EXPECT_EQ(c.word, c.expected) << c.name << ": " << std::hex << c.word;
  }
}

}  // namespace
}  // namespace nuv_exchange
