#pragma once
// The tile machine: runs a tile's instruction words from its program counter over sixteen 32-bit
// registers m0..m15. It executes the register and control words itself and hands everything
// that touches the world to an environment, so that one interpreter serves the card's emulator
// and the tests that trace what generated code calls.
//
// The words it executes itself:
//   setzi ma, imm        ma = imm
//   add mb, ma, imm      mb = ma + imm (imm a signed 16-bit value; registers wrap at 32 bits)
//   call ma, target      ma = pc + 4, then pc = target
//   br ma                pc = ma
//   brz ma, target       pc = target when ma is 0
//   ld32 / st32          the word at ma + 4 * offset, through the environment's `load` and
//                        `store`; the delta register must hold 0 (no other addressing is known)
// Every other word (special registers, synchronisation, exchange events, unknown words) goes to
// the environment's `system`, which performs it and sets the program counter.
//
// The environment is any type with these members; each returns false to stop the run (having
// recorded why), true to go on:
//   bool fetch(Registers&, std::uint32_t& word);      // the word at r.pc
//   bool load(Registers&, std::uint32_t address, std::uint32_t& value);
//   bool store(Registers&, std::uint32_t address, std::uint32_t value);
//   bool system(Registers&, const Instruction&, std::uint32_t word);
//   void refuse(Registers&, std::string reason);      // a word the machine cannot run here

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "card/tile_machine/words.hpp"

namespace nuv_tile_machine {

struct Registers {
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = 0;
};

// Runs at most `limit` words; returns how many ran (a word the environment stopped on counts).
template <class Environment>
std::uint64_t run(Registers& r, Environment& env, std::uint64_t limit) {
  auto& m = r.m;
  for (std::uint64_t executed = 0; executed < limit; ++executed) {
    std::uint32_t word = 0;
    if (!env.fetch(r, word)) return executed;
    const Instruction in = decode(word);
    const std::uint32_t next = r.pc + 4;
    switch (in.op) {
      case Op::Setzi:
        m[in.a] = in.value;
        r.pc = next;
        break;
      case Op::AddImmediate:
        m[in.b] = m[in.a] + in.value;
        r.pc = next;
        break;
      case Op::Call:
        m[in.a] = next;
        r.pc = in.value;
        break;
      case Op::Branch:
        r.pc = m[in.a];
        break;
      case Op::Brz:
        r.pc = m[in.a] == 0 ? in.value : next;
        break;
      case Op::Ld32:
      case Op::St32: {
        if (m[in.c] != 0) {
          env.refuse(r, fmt::format("{} with delta register m{} = 0x{:x}",
                                    in.op == Op::Ld32 ? "ld32" : "st32", in.c, m[in.c]));
          return executed + 1;
        }
        const std::uint32_t address = m[in.a] + 4 * in.value;
        const bool done =
            in.op == Op::Ld32 ? env.load(r, address, m[in.b]) : env.store(r, address, m[in.b]);
        if (!done) return executed + 1;
        r.pc = next;
        break;
      }
      default:
        if (!env.system(r, in, word)) return executed + 1;
        break;
    }
  }
  return limit;
}

}  // namespace nuv_tile_machine
