#include "platform/numbers.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/checked.hpp"

namespace nuv_platform {
namespace {

std::expected<std::uint64_t, ParseNumberError> parse_digits(std::string_view text, unsigned base) {
  if (text.empty()) return std::unexpected(ParseNumberError{ParseNumberError::Kind::Empty});
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(ParseNumberError{ParseNumberError::Kind::InvalidDigit});
    }
    if (overflow) continue;  // an invalid digit later still wins, as it reads first to users
    auto scaled = checked_mul<std::uint64_t>(value, base);
    auto next = scaled ? checked_add<std::uint64_t>(*scaled, digit) : std::nullopt;
    if (!next) {
      overflow = true;
    } else {
      value = *next;
    }
  }
  if (overflow) return std::unexpected(ParseNumberError{ParseNumberError::Kind::PosOverflow});
  return value;
}

std::string_view strip_plus(std::string_view text) {
  // A lone "+" reads as an invalid digit, like any other non-number.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::string ParseNumberError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
    case Kind::InvalidFloat:
      return "invalid float literal";
  }
  return "invalid number";
}

std::string ParseNumberError::debug() const {
  switch (kind) {
    case Kind::Empty:
      return "ParseIntError { kind: Empty }";
    case Kind::InvalidDigit:
      return "ParseIntError { kind: InvalidDigit }";
    case Kind::PosOverflow:
      return "ParseIntError { kind: PosOverflow }";
    case Kind::InvalidFloat:
      return "ParseFloatError { kind: Invalid }";
  }
  return "ParseError";
}

std::expected<std::uint64_t, ParseNumberError> parse_decimal_u64(std::string_view text) {
  return parse_digits(strip_plus(text), 10);
}

std::expected<std::uint64_t, ParseNumberError> parse_u64(std::string_view text) {
  if (text.starts_with("0x")) return parse_digits(text.substr(2), 16);
  return parse_digits(strip_plus(text), 10);
}

std::expected<float, ParseNumberError> parse_f32(std::string_view text) {
  const ParseNumberError invalid{ParseNumberError::Kind::InvalidFloat};
  if (text.empty()) return std::unexpected(invalid);
  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  auto lower_equals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  if (lower_equals(body, "inf") || lower_equals(body, "infinity")) {
    return negative ? -std::numeric_limits<float>::infinity()
                    : std::numeric_limits<float>::infinity();
  }
  if (lower_equals(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // One sign only: from_chars would take a second minus sign as the number's own.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::unexpected(invalid);
  // from_chars takes no hex prefix here, so only plain decimal forms pass.
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' ||
          c == '+' || c == '-')) {
      return std::unexpected(invalid);
    }
  }
  float value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::unexpected(invalid);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone here; strtof gives the saturated result: infinity when
    // too large, a correctly rounded subnormal or zero when too small. The text has passed the
    // character test above, so strtof reads exactly what from_chars did.
    const std::string copy(body);
    value = std::strtof(copy.c_str(), nullptr);
  } else if (ec != std::errc{}) {
    return std::unexpected(invalid);
  }
  return negative ? -value : value;
}

std::string plain_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest scientific form has the fewest significant digits that read back; fixed
  // notation would break ties towards the exact value instead (3e10 as 30000001024).
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, written.ptr);
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  // The decimal point goes after `point` digits of the significand.
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  std::string plain = text.front() == '-' ? "-" : "";
  if (point <= 0) {
    plain += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    plain += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    plain += digits.substr(0, static_cast<std::size_t>(point)) + "." +
             digits.substr(static_cast<std::size_t>(point));
  }
  return plain;
}

}  // namespace nuv_platform
