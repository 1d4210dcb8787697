#pragma once
// Structured logging: the one logging facility of the system.
//
// Every event has a level, a target (the emitting component, e.g. "nuv_compiler" or
// "nuv_runtime::siglip"), a fixed message and ordered named fields. Filter directives select
// targets but the output never shows them. Build expensive fields only under `enabled`, or use
// the NUV_EVENT macros, which evaluate their fields only when the event is recorded.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", ...

struct Hex {
  std::uint64_t value;
};
// Text already in debug form (lists, rows, maps): shown as is.
struct DebugText {
  std::string text;
};

using Value = std::variant<std::uint64_t, std::int64_t, float, bool, std::string, Hex, DebugText>;

struct Field {
  std::string_view name;
  Value value;
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Field field(std::string_view name, T value) {
  return {name, static_cast<std::uint64_t>(value)};
}
template <std::signed_integral T>
Field field(std::string_view name, T value) {
  return {name, static_cast<std::int64_t>(value)};
}
inline Field field(std::string_view name, bool value) {
  return {name, value};
}
inline Field field(std::string_view name, float value) {
  return {name, value};
}
inline Field field(std::string_view name, std::string_view value) {
  return {name, std::string(value)};
}
inline Field field(std::string_view name, const char* value) {
  return {name, std::string(value)};
}
inline Field field(std::string_view name, const std::string& value) {
  return {name, value};
}
inline Field hex_field(std::string_view name, std::uint64_t value) {
  return {name, Hex{value}};
}
inline Field debug_field(std::string_view name, std::string debug_text) {
  return {name, DebugText{std::move(debug_text)}};
}

// Renders a field value the way the text output shows it.
std::string render_value(const Value& value);

// Filter directives: "info", "nuv_driver=trace", "nuv_compiler" (all levels), "off",
// comma-separated; level names are case-insensitive and the most specific target wins.
class Filter {
 public:
  // None when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The given directives, or exactly "info" when they are absent or do not parse.
  static Filter from_directives_or_info(std::optional<std::string_view> directives);
  static Filter info();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int threshold;       // least level recorded; above Error means off
  };
  std::vector<Directive> directives_;  // most specific first
};

enum class Format { Text, Json };

// Installs the process-wide logger writing to standard output. Returns false, and keeps the
// logger already installed, when one is.
bool install_stdout_logger(Filter filter, Format format);

// Installs the stdout logger configured from the environment: filter directives from NUV_LOG
// (exactly "info" when absent, not valid text or unparsable), JSON lines when NUV_LOG_FORMAT is
// exactly "json", plain text otherwise. Returns false when a logger was already installed.
bool install_from_environment();

// Whether an event at `level` for `target` would be recorded anywhere.
bool enabled(Level level, std::string_view target);

// Records one event (callers normally go through NUV_EVENT).
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});
// The same with fields chosen at run time, for an event that leaves out the values it lacks.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

// Makes sure everything logged so far has reached standard output, before a child process
// starts writing to the same stream.
void flush();

// An open span: every event recorded while it lives shows it. Spans nest and close in reverse
// order of opening, on every exit path.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  bool active_;
};

// One event as a capture sink saw it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, rendered value
  std::vector<std::string> spans;                           // "name{a=1 b=2}", outermost first

  // The rendered value of a field, if present.
  std::optional<std::string> field(std::string_view name) const;
};

// While it lives, events go to memory instead of the installed logger; for tests.
class CaptureSink {
 public:
  explicit CaptureSink(std::string_view directives = "trace");
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  const std::vector<CapturedEvent>& events() const { return events_; }
  // Events with this message, in order.
  std::vector<CapturedEvent> with_message(std::string_view message) const;

 private:
  friend void emit(Level, std::string_view, std::string_view, std::span<const Field>);
  friend bool enabled(Level, std::string_view);
  Filter filter_;
  std::vector<CapturedEvent> events_;
  CaptureSink* previous_;
};

// Formatting used by the stdout logger, exposed so that tests can check the line shapes.
std::string format_text_line(std::string_view timestamp, Level level, std::string_view message,
                             std::span<const Field> fields);
std::string format_json_line(std::string_view timestamp, Level level, std::string_view message,
                             std::span<const Field> fields);
inline std::string format_text_line(std::string_view timestamp, Level level,
                                    std::string_view message, std::initializer_list<Field> fields) {
  return format_text_line(timestamp, level, message, std::span(fields.begin(), fields.size()));
}
inline std::string format_json_line(std::string_view timestamp, Level level,
                                    std::string_view message, std::initializer_list<Field> fields) {
  return format_json_line(timestamp, level, message, std::span(fields.begin(), fields.size()));
}

}  // namespace nuv_platform::log

#define NUV_EVENT(level, target, message, ...)                                \
  do {                                                                        \
    if (::nuv_platform::log::enabled((level), (target))) {                    \
      ::nuv_platform::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                         \
  } while (0)

#define NUV_TRACE(target, message, ...) \
  NUV_EVENT(::nuv_platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define NUV_DEBUG(target, message, ...) \
  NUV_EVENT(::nuv_platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define NUV_INFO(target, message, ...) \
  NUV_EVENT(::nuv_platform::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
