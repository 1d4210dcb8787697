#pragma once
// Reading numbers from environment values and similar user text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_platform {

struct ParseNumberError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, InvalidFloat };
  Kind kind;

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ParseNumberError&, const ParseNumberError&) = default;
};

// Decimal, or hexadecimal after a lower-case "0x". One leading "+" is accepted; nothing is
// trimmed.
std::expected<std::uint64_t, ParseNumberError> parse_u64(std::string_view text);
// Plain decimal only, with the same rules.
std::expected<std::uint64_t, ParseNumberError> parse_decimal_u64(std::string_view text);
// A 32-bit float in the usual spellings ("1.5", "-2e-3", "inf", "NaN"); nothing trimmed.
std::expected<float, ParseNumberError> parse_f32(std::string_view text);

// A float in plain decimal, never with an exponent, with the fewest digits that read back as the
// same value: 0.2 gives "0.2", 1e-5 "0.00001", 3e10 "30000000000"; infinities are "inf" and
// "-inf", every not-a-number "NaN".
std::string plain_decimal(float value);

}  // namespace nuv_platform
