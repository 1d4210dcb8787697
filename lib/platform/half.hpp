#pragma once
// IEEE 754 half floats: conversion to and from 32-bit floats, rounding to nearest even.

#include <bit>
#include <cstdint>

namespace nuv_platform {

inline std::uint16_t f32_to_f16_bits(float value) {
  return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

inline float f16_bits_to_f32(std::uint16_t bits) {
  return static_cast<float>(std::bit_cast<_Float16>(bits));
}

}  // namespace nuv_platform
