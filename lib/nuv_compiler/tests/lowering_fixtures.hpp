#pragma once
// Shared pieces of the lowering tests: the K350 topology, small allocations and the two ways of
// looking at a lowering result.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler::testing {

inline const nuv_exchange::Topology& k350() {
  static const nuv_exchange::Topology topology = nuv_exchange::Topology::k350();
  return topology;
}

// A 64-byte home of the tensor on the tile, live for the whole program.
inline Allocation home_of(TensorId tensor, std::uint16_t tile, std::uint32_t address = 0x88000) {
  return Allocation{tensor, tile, address, 64, 0, kOpenEnd, AllocationKind::home()};
}

// A 64-byte landing buffer of exchange phase `phase`, live until `until`.
inline Allocation staged(TensorId tensor, std::uint16_t tile, std::uint32_t address,
                         PhaseIndex phase, PhaseIndex until) {
  return Allocation{
      tensor, tile, address, 64, phase, until, AllocationKind::exchange_staging(phase)};
}

// The lowered value; on an error, a test failure naming it and an empty value.
template <class T>
T lowered_or_fail(std::expected<T, CompileError> lowered) {
  EXPECT_TRUE(lowered.has_value()) << lowered.error().message();
  return lowered ? std::move(*lowered) : T{};
}

// The error's message, or "succeeded".
template <class T>
std::string message_of(const std::expected<T, CompileError>& lowered) {
  return lowered ? std::string("succeeded") : lowered.error().message();
}

}  // namespace nuv_compiler::testing
