#pragma once
// IEEE 754 half floats: conversion to and from 32-bit floats, rounding to nearest even.

#include <bit>
#include <cstdint>

namespace nuv_platform {

// The same bits as the compiler's conversion to _Float16 (overflow gives infinity, a NaN stays a
// quiet NaN with the top of its payload), without the library call it makes for every value on
// machines without half-float instructions: whole layers of kernel results pass through here.
inline std::uint16_t f32_to_f16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const std::uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude >= 0x47800000) {  // 65536 and above, infinity and NaN
    return sign | (magnitude > 0x7F800000
                       ? static_cast<std::uint16_t>(0x7E00 | ((magnitude >> 13) & 0x3FF))
                       : std::uint16_t{0x7C00});
  }
  if (magnitude < 0x38800000) {  // below 2^-14: subnormal halves
    // Adding 0.5 leaves the half's subnormal mantissa in the low bits of the sum, rounded to
    // nearest even by the float addition itself.
    const float sum = std::bit_cast<float>(magnitude) + 0.5f;
    return sign | static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(sum) - 0x3F000000);
  }
  // Rebias the exponent and round the 13 dropped bits to nearest even; a carry moves into the
  // exponent by itself, up to infinity for 65520 and above.
  const std::uint32_t odd = (magnitude >> 13) & 1;
  return sign | static_cast<std::uint16_t>((magnitude - 0x38000000 + 0xFFF + odd) >> 13);
}

// Exact, by the bits, so that compilers without _Float16 build it too: a NaN comes back quiet,
// with its payload, as the hardware conversion gives it.
inline float f16_bits_to_f32(std::uint16_t bits) {
  const std::uint32_t sign = std::uint32_t{bits & 0x8000u} << 16;
  const std::uint32_t exponent = (bits >> 10) & 0x1F;
  const std::uint32_t mantissa = bits & 0x3FFu;
  if (exponent == 0x1F) {
    return std::bit_cast<float>(sign | 0x7F800000 | (mantissa != 0 ? 0x400000 : 0) |
                                mantissa << 13);
  }
  if (exponent != 0) return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
  // Zero and the subnormals: the mantissa in units of 2^-24, exact as a float.
  const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
  return sign != 0 ? -magnitude : magnitude;
}

}  // namespace nuv_platform
