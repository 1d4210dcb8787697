#pragma once
// Checked arithmetic: sizes, addresses and ids never wrap. Every helper returns an empty
// optional (or a ConversionError) where the plain operation would overflow.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace nuv_platform {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Rounds `value` up to a multiple of `alignment` (a power of two or any non-zero value).
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
  if (alignment == 0) return std::nullopt;
  T rem = value % alignment;
  if (rem == 0) return value;
  return checked_add<T>(value, static_cast<T>(alignment - rem));
}

// The standard integer-conversion failure; its text is fixed because users see it as is.
struct ConversionError {
  std::string message() const { return "out of range integral type conversion attempted"; }
  std::string debug() const { return "TryFromIntError(())"; }
  friend bool operator==(const ConversionError&, const ConversionError&) = default;
};

template <std::integral To, std::integral From>
constexpr std::expected<To, ConversionError> narrow(From value) {
  if (!std::in_range<To>(value)) return std::unexpected(ConversionError{});
  return static_cast<To>(value);
}

template <std::integral To, std::integral From>
constexpr std::optional<To> narrow_opt(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

}  // namespace nuv_platform
