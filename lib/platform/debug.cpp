/*
 * Ends the process on a broken invariant, and escapes text for debug output.
 */
#include "platform/debug.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/log.hpp"

namespace nuv_platform {

// The log is flushed first because _Exit runs no exit handlers or destructors that could still
// write it out.
void internal_fault(std::string_view component, std::string_view what) {
  log::flush();
  const std::string line = fmt::format("{}: internal fault: {}\n", component, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(kInternalFaultStatus);
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace nuv_platform
