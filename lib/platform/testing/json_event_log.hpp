#pragma once
// A handler of the strict JSON stream that writes down every event with its kind, so that two
// readings of one text can be compared event for event.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_platform::testing {

struct JsonEventLog {
  std::vector<std::string> events;

  void null() { events.emplace_back("null"); }
  void boolean(bool value) { events.push_back(value ? "true" : "false"); }
  void number_integer(std::int64_t value) { events.push_back(fmt::format("i{}", value)); }
  void number_unsigned(std::uint64_t value) { events.push_back(fmt::format("u{}", value)); }
  void number_float(double value) { events.push_back(fmt::format("f{}", value)); }
  void string(std::string_view value) { events.push_back(fmt::format("s\"{}\"", value)); }
  void key(std::string_view name) { events.push_back(fmt::format("k\"{}\"", name)); }
  void start_object() { events.emplace_back("{"); }
  void end_object() { events.emplace_back("}"); }
  void start_array() { events.emplace_back("["); }
  void end_array() { events.emplace_back("]"); }
};

}  // namespace nuv_platform::testing
