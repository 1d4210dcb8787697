/*
 * Builds the display text for operating-system errors and the quoted debug forms of the plain
 * error values.
 */
#include "platform/error.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/debug.hpp"

namespace nuv_platform {

IoError IoError::from_errno(int error_number, std::string_view context) {
  char buffer[256];
  // This is the GNU strerror_r, whose returned pointer may not be the buffer, so only the pointer
  // is read.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  if (context.empty()) return IoError{fmt::format("{} (os error {})", text, error_number)};
  return IoError{fmt::format("{}: {} (os error {})", context, text, error_number)};
}

std::string IoError::debug() const {
  return fmt::format("Io({})", debug_quote(text));
}

std::string MessageError::debug() const {
  return fmt::format("Message({})", debug_quote(text));
}

}  // namespace nuv_platform
