#pragma once
// Static timing model of the K350 exchange fabric.
//
// An exchange row waits on nothing but cycle counts, so rows are built from how far apart two
// tiles are (route displacement), which way the sender sends (direction), how long the data takes
// to reach the receiver's mux (mux time) and how many cycles each word takes (its advance).
// Tiles are physical ids; only their column, half, block parity, lane and row bits are read.

#include <cstdint>
#include <expected>
#include <span>

#include "nuv_exchange/error.hpp"

namespace nuv_exchange {

std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// 1 when the displacement is 1 or more, else 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Cycles from a send until the data reaches the receiver's mux; may be negative.
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Cycles the tile spends on one word: a send one per word sent, a delay, PIC or XPIC word its
// field plus one, every other word 0.
std::uint32_t instruction_advance(std::uint32_t instruction);

// Rewrites a delay, PIC or XPIC word so that it advances `advance` cycles, keeping its other bits;
// the word is left unchanged on failure.
std::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                           std::uint32_t advance);

// The sum of the advances of `words`.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

}  // namespace nuv_exchange
