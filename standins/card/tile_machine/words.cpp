/*
 * Decodes a 32-bit tile instruction word into its operation and fields, tells how many cycles it
 * takes and renders it as text. decode does the recognition: a word that matches no family, or has
 * a bit set where its family wants zero, comes back as a default Instruction with Op::Unknown.
 * advance works on that result, while disassemble takes the raw word and decodes it again itself.
 * No state is kept between calls.
 */
#include "card/tile_machine/words.hpp"

#include <fmt/format.h>

namespace nuv_tile_machine {
namespace {

constexpr std::uint8_t field4(std::uint32_t word, unsigned shift) {
  return static_cast<std::uint8_t>(word >> shift & 0xF);
}

// Branch and call targets: a word address in bits 0..18; bit 19 is never set.
constexpr bool valid_target(std::uint32_t word) {
  return (word & 0x80000) == 0;
}
constexpr std::uint32_t target(std::uint32_t word) {
  // The field counts words, so it is scaled to bytes here: 0x10 becomes address 0x40, and the
  // largest target is 0x1FFFFC.
  return (word & 0x7FFFF) * 4;
}

// The synchronisation words the tiles' programs use, by their mask.
constexpr bool known_sync_mask(std::uint32_t mask) {
  // These are the runs of low bits from none to four; a mask with a gap, such as 0x5, leaves the
  // word unknown.
  return mask == 0x0 || mask == 0x1 || mask == 0x3 || mask == 0x7 || mask == 0xF;
}

}  // namespace

Instruction decode(std::uint32_t word) {
  Instruction in;
  // The register fields are filled before the family is known. In sends and timed events the same
  // bits belong to counts, delays or payloads, so a, b and c mean nothing there.
  in.a = field4(word, 20);
  in.b = field4(word, 16);
  in.c = field4(word, 12);
  switch (word >> 24) {
    case 0x01:
      in.op = Op::Ld32;
      in.value = word & 0xFFF;
      return in;
    case 0x4F:
      in.op = Op::St32;
      in.value = word & 0xFFF;
      return in;
    case 0x13:
    case 0x18:
      // Returning a fresh Instruction also drops the register fields already filled in.
      if (!valid_target(word)) return {};
      in.op = word >> 24 == 0x13 ? Op::Brz : Op::Call;
      in.value = target(word);
      return in;
    case 0x19:
      in.op = Op::Setzi;
      in.value = word & 0xFFFFF;
      return in;
    case 0x22:
      in.op = Op::AddImmediate;
      // Sign-extends the 16-bit immediate: 0xFFF8 becomes 0xFFFFFFF8, so adding it modulo 2^32
      // subtracts 8.
      in.value = static_cast<std::uint32_t>(static_cast<std::int16_t>(word & 0xFFFF));
      return in;
    case 0x43:
      // Two forms share this top byte: all low 20 bits zero is a branch, and 0x080 in bits 8..19
      // is a special register write numbered by the low byte.
      if ((word & 0xFFFFF) == 0) {
        in.op = Op::Branch;
      } else if ((word & 0xFFF00) == 0x8000) {
        in.op = Op::PutSpecial;
        in.value = word & 0xFF;
      } else {
        return {};
      }
      return in;
    default:
      break;
  }
  if ((word & 0xFFF80000) == 0x40A00000) {
    in.op = Op::Delay;
    in.delay = word & 0x7FFFF;
  } else if ((word & 0xFFFFFFF8) == 0x40C00000) {
    in.op = Op::Sans;
    in.value = word & 0x7;
  } else if ((word & 0xFFFFFFF0) == 0x41800000 && known_sync_mask(word & 0xF)) {
    in.op = Op::Sync;
    in.value = word & 0xF;
  } else if ((word & 0xFC000000) == 0x60000000) {
    in.op = Op::Pic;
    // Delay, flag and payload take 7 + 1 + 18 bits, which is all 26 bits the family mask leaves
    // free.
    in.delay = word >> 19 & 0x7F;
    in.flag = (word >> 18 & 1) != 0;
    in.value = word & 0x3FFFF;
  } else if ((word & 0xFC000000) == 0x64000000) {
    in.op = Op::Xpic;
    in.delay = word >> 14 & 0xFFF;
    in.flag = (word >> 13 & 1) != 0;
    in.value = word & 0x1FFF;
  } else if ((word & 0xF8000000) == 0x70000000) {
    // The count's low six bits at 21..26 and high six at 14..19; bit 20 is never set.
    if ((word & 0x100000) != 0) return {};
    in.op = Op::SendOff;
    // The stored count is one less than the real one: high part 1 and low part 0 give 64 + 1 = 65
    // words, and the range is 1 to 4096.
    in.value = ((word >> 14 & 0x3F) << 6 | (word >> 21 & 0x3F)) + 1;
    in.address = (word >> 3 & 0x7FF) * 4;
    in.direction = static_cast<std::uint8_t>(word & 0x7);
  } else if ((word & 0xF8000000) == 0x78000000) {
    in.op = Op::Send;
    in.value = (word >> 21 & 0x3F) + 1;
    in.address = (word >> 3 & 0x3FFFF) * 4;
    in.direction = static_cast<std::uint8_t>(word & 0x7);
  } else {
    return {};
  }
  return in;
}

std::uint32_t advance(const Instruction& in) {
  switch (in.op) {
    case Op::Delay:
    case Op::Pic:
    case Op::Xpic:
      // The extra cycle means a delay field of 0 still takes one cycle.
      return in.delay + 1;
    case Op::Send:
    case Op::SendOff:
      return in.value;
    default:
      return 0;
  }
}

std::string disassemble(std::uint32_t word) {
  const Instruction in = decode(word);
  switch (in.op) {
    case Op::Unknown:
      return fmt::format("unknown word 0x{:08x}", word);
    case Op::Setzi:
      return fmt::format("setzi m{}, 0x{:x}", in.a, in.value);
    case Op::Call:
      return fmt::format("call m{}, 0x{:x}", in.a, in.value);
    case Op::Branch:
      return fmt::format("br m{}", in.a);
    case Op::Brz:
      return fmt::format("brz m{}, 0x{:x}", in.a, in.value);
    case Op::Ld32:
      return fmt::format("ld32 m{}, [m{} + 4 * {}], delta m{}", in.b, in.a, in.value, in.c);
    case Op::St32:
      return fmt::format("st32 m{}, [m{} + 4 * {}], delta m{}", in.b, in.a, in.value, in.c);
    case Op::AddImmediate:
      // Cast back to signed so that a negative immediate prints as -8 and not 4294967288.
      return fmt::format("add m{}, m{}, {}", in.b, in.a, static_cast<std::int32_t>(in.value));
    case Op::PutSpecial:
      return fmt::format("put special {}, m{}", in.value, in.a);
    case Op::Sync:
      return fmt::format("sync 0x{:x}", in.value);
    case Op::Sans:
      return fmt::format("sans {}", in.value);
    case Op::Delay:
      return fmt::format("delay {}", in.delay);
    case Op::Pic:
      return fmt::format("pic {} flag {} payload 0x{:x}", in.delay, in.flag ? 1 : 0, in.value);
    case Op::Xpic:
      return fmt::format("xpic {} flag {} mux {}", in.delay, in.flag ? 1 : 0, in.value);
    case Op::Send:
      return fmt::format("send {} words from 0x{:x} dir {}", in.value, in.address, in.direction);
    case Op::SendOff:
      return fmt::format("send_off {} words base 0x{:x} dir {}", in.value, in.address,
                         in.direction);
  }
  return "?";
}

}  // namespace nuv_tile_machine
