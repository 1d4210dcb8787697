#pragma once
// Tile instruction words as the machine reads them: each family recognised by its fixed bits and
// its fields taken from their bit positions. Written from the word layouts alone, never from the
// encoders, so that a slip on either side shows as a word the machine refuses or runs otherwise.
//
// Only words whose every bit is accounted for decode; anything else is `Op::Unknown`, which the
// machine refuses.

#include <cstdint>
#include <string>

namespace nuv_tile_machine {

enum class Op : std::uint8_t {
  Unknown,
  Setzi,         // m[a] = value
  Call,          // m[a] = pc + 4; pc = value
  Branch,        // pc = m[a]
  Brz,           // pc = value when m[a] is 0
  Ld32,          // m[b] = word at m[a] + 4 * value; c is the delta register
  St32,          // word at m[a] + 4 * value = m[b]; c is the delta register
  AddImmediate,  // m[b] = m[a] + (signed) value
  PutSpecial,    // special register `value` = m[a]
  Sync,          // a synchronisation word, its mask in `value`
  Sans,          // selector in `value`
  Delay,         // waits, effect after `delay` cycles
  Pic,           // receive pointer event: payload in `value`
  Xpic,          // mux event: mux in `value`
  Send,          // `value` words from byte address `address` in direction `direction`
  SendOff,       // `value` more words after the previous send, in direction `direction`
};

struct Instruction {
  Op op = Op::Unknown;
  std::uint8_t a = 0;  // register field of bits 20..23
  std::uint8_t b = 0;  // register field of bits 16..19
  std::uint8_t c = 0;  // register field of bits 12..15
  std::uint8_t direction = 0;
  bool flag = false;  // the event flag of PIC and XPIC words
  std::uint32_t value = 0;
  std::uint32_t delay = 0;    // delay, PIC and XPIC: cycles from the word's start to its effect
  std::uint32_t address = 0;  // send: byte address of the first word sent
};

// The host mux value that closes a receive (and ends a host operation).
inline constexpr std::uint32_t kClosingMux = 1600;

Instruction decode(std::uint32_t word);

// Cycles the word takes: the delay field plus one for the timed events, the word count for sends,
// nothing for every other word.
std::uint32_t advance(const Instruction& instruction);

// The word as text, for diagnostics: "setzi m3, 0x50000", "send 2 words from 0x50008 dir 3", ...
std::string disassemble(std::uint32_t word);

}  // namespace nuv_tile_machine
