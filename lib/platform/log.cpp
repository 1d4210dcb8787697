/*
 * Filters log events by level and target, and writes those that pass to standard output as text or
 * JSON lines or keeps them in a capturing sink. emit first looks for a current CaptureSink, which
 * takes the event in place of the logger; otherwise the installed logger's filter decides, and the
 * line is stamped with UTC time, rendered and written straight to the file descriptor. Both routes
 * read the shared stack of open spans, which Span objects push to and pop from. Without a capture
 * or an installed logger, events are dropped.
 */
#include "platform/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/debug.hpp"
#include "platform/utf8.hpp"

namespace nuv_platform::log {
namespace {

// One above the 4 that stands for error; Filter::enabled lets nothing pass at this threshold.
constexpr int kOff = 5;

// Fields stay typed until they are rendered, because text and JSON show some values differently,
// strings among them.
struct OpenSpan {
  std::string name;
  std::vector<std::pair<std::string, Value>> fields;
};

struct StdoutLogger {
  Filter filter;
  Format format;
};

// The process is single-threaded; these are the logger's whole state.
std::optional<StdoutLogger>& installed() {
  // A local static is built on first use, so logging works even from another file's static
  // initialisers.
  static std::optional<StdoutLogger> logger;
  return logger;
}
// Points at the current sink without owning it; null sends events to the installed logger.
CaptureSink*& current_capture() {
  static CaptureSink* capture = nullptr;
  return capture;
}
// Outermost span first, so the last one is the innermost.
std::vector<OpenSpan>& open_spans() {
  static std::vector<OpenSpan> spans;
  return spans;
}

// Ignores case, so WARN and warn both give 3. Filter::enabled compares these numbers with the
// Level enum's values, so the two must keep the same order.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) {
      return false;
    }
  }
  return true;
}

// Whether a directive for `prefix` covers `target`: the same module or one inside it.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  // The rest must start with :: so that a name that merely begins alike is left out: net covers
  // net::http but not network.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// JSON text must be UTF-8: a field holding other bytes (a path, say) shows each byte that is
// not part of a well-formed sequence as U+FFFD, so that the line still parses.
void json_escape_into(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Length 0 means no well-formed sequence starts here. Moving on by a single byte lets the
      // scan pick up again at the next good one.
      const std::size_t length = utf8_sequence_length(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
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
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Integers, finite floats and booleans are written bare, the rest as JSON strings. JSON has no
// hexadecimal numbers, so a Hex of 255 travels as "0xff".
std::string render_json_value(const Value& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
          out = fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, float>) {
          // JSON has no NaN or infinity: those travel as text.
          if (std::isfinite(v)) {
            out = fmt::format("{}", v);
          } else {
            json_escape_into(out, fmt::format("{}", v));
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          json_escape_into(out, v);
        } else if constexpr (std::is_same_v<T, Hex>) {
          json_escape_into(out, fmt::format("0x{:x}", v.value));
        } else {
          json_escape_into(out, v.text);
        }
      },
      value);
  return out;
}

// Gives load{layer=3 file=a.bin}, or the bare name without fields. Strings stay unquoted here,
// unlike event fields in format_text_line.
std::string render_span_text(const OpenSpan& span) {
  std::string out = span.name;
  if (!span.fields.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : span.fields) {
      if (!first) out += ' ';
      first = false;
      out += name;
      out += '=';
      out += render_value(value);
    }
    out += '}';
  }
  return out;
}

// The name goes last, so each field can write a comma after itself without checking whether it is
// the final one.
std::string render_span_json(const OpenSpan& span) {
  std::string out = "{";
  for (const auto& [name, value] : span.fields) {
    json_escape_into(out, name);
    out += ':';
    out += render_json_value(value);
    out += ',';
  }
  out += "\"name\":";
  json_escape_into(out, span.name);
  out += '}';
  return out;
}

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count();
  // Whole seconds feed the calendar fields and the remainder the six decimals: 1500000
  // microseconds give second 1 and .500000.
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     micros % 1000000);
}

// One write per line, so that lines never interleave with a child process sharing the stream.
void write_line(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  // write may take just part of the line; the loop then sends the rest from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0) {
      // A signal arrived before any byte was written, so the same write is tried again.
      if (errno == EINTR) continue;
      return;  // logging never fails the program
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string render_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, float>) {
          return fmt::format("{}", v);  // fmt prints floats in their shortest exact form
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, Hex>) {
          return fmt::format("0x{:x}", v.value);
        } else {
          return v.text;
        }
      },
      value);
}

// Takes items separated by commas, each a level, a target or target=level. One bad item rejects
// the whole text, and so does a text without items. Blanks are not trimmed, so "info, net" fails
// on " net".
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view item = directives.substr(start, comma - start);
    // For the last item comma equals the size, so start becomes size + 1 and the loop ends.
    start = comma + 1;
    if (item.empty()) {
      if (comma == directives.size()) break;
      continue;  // "a,,b" and a trailing comma are harmless
    }
    Directive directive;
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::string_view target = item.substr(0, eq);
      auto level = parse_level(item.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      directive = {std::string(target), *level};
    } else if (auto level = parse_level(item)) {
      // The empty target matches every module and serves as the default. Levels are tried before
      // targets, so a module called debug has to be written with its level, as in debug=info.
      directive = {"", *level};
    } else if (valid_target(item)) {
      // A target alone gets threshold 0, trace, and so lets every level through.
      directive = {std::string(item), 0};
    } else {
      return std::nullopt;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::ranges::find(filter.directives_, directive.target, &Directive::target);
    if (same != filter.directives_.end()) {
      *same = std::move(directive);
    } else {
      filter.directives_.push_back(std::move(directive));
    }
  }
  if (filter.directives_.empty()) return std::nullopt;
  // Most specific first: longer targets before shorter. Targets of one length never cover the
  // same module, so their order does not matter.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::info() {
  // The dereference holds because info is a level name, which parse turns into one directive.
  return *parse("info");
}

Filter Filter::from_directives_or_info(std::optional<std::string_view> directives) {
  if (directives) {
    // Text that parse rejects counts as absent, so a typo gives info logging rather than none.
    if (auto filter = parse(*directives)) return *filter;
  }
  return info();
}

// The first directive that covers the target decides alone, which is why parse sorts them. With
// net=debug,info a debug event from net::http passes (1 >= 1), while one from disk falls to the
// default and fails (1 >= 2).
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& directive : directives_) {
    if (directive.target.empty() || covers(directive.target, target)) {
      return static_cast<int>(level) >= directive.threshold && directive.threshold < kOff;
    }
  }
  // No directive covers the target, as for an event from disk when just net=debug was given.
  return false;
}

bool install_stdout_logger(Filter filter, Format format) {
  auto& logger = installed();
  // The first logger stays; the new filter and format are dropped.
  if (logger) return false;
  logger = StdoutLogger{std::move(filter), format};
  return true;
}

bool install_from_environment() {
  std::optional<std::string_view> directives;
  if (const char* value = std::getenv("NUV_LOG")) directives = value;
  const char* format = std::getenv("NUV_LOG_FORMAT");
  // The match is exact: JSON in capitals, or an unset variable, selects text.
  const bool json = format != nullptr && std::string_view(format) == "json";
  return install_stdout_logger(Filter::from_directives_or_info(directives),
                               json ? Format::Json : Format::Text);
}

bool enabled(Level level, std::string_view target) {
  // A capture's answer is final even when it is no; the logger is not asked. emit follows the same
  // order, so both agree.
  if (CaptureSink* capture = current_capture()) return capture->filter_.enabled(level, target);
  const auto& logger = installed();
  return logger && logger->filter.enabled(level, target);
}

// A line reads: stamp, level padded to five characters, open spans from the outermost in, message,
// fields. For example: <stamp>  INFO load{layer=3}: done file="a.bin".
std::string format_text_line(std::string_view timestamp, Level level, std::string_view message,
                             std::span<const Field> fields) {
  std::string line = fmt::format("{} {:>5} ", timestamp, level_name(level));
  for (const auto& span : open_spans()) {
    line += render_span_text(span);
    line += ": ";
  }
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (const auto* text = std::get_if<std::string>(&f.value)) {
      line += debug_quote(*text);  // quoted so that a field value never reads as two fields
    } else {
      line += render_value(f.value);
    }
  }
  line += '\n';
  return line;
}

// The message goes in first as a field of its own, so each later field can begin with a comma.
// span repeats the last entry of spans, and both are left out when no span is open.
std::string format_json_line(std::string_view timestamp, Level level, std::string_view message,
                             std::span<const Field> fields) {
  std::string line = "{\"timestamp\":";
  json_escape_into(line, timestamp);
  line += ",\"level\":";
  json_escape_into(line, level_name(level));
  line += ",\"fields\":{\"message\":";
  json_escape_into(line, message);
  for (const auto& f : fields) {
    line += ',';
    json_escape_into(line, f.name);
    line += ':';
    line += render_json_value(f.value);
  }
  line += '}';
  const auto& spans = open_spans();
  if (!spans.empty()) {
    line += ",\"span\":";
    line += render_span_json(spans.back());
    line += ",\"spans\":[";
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) line += ',';
      line += render_span_json(spans[i]);
    }
    line += ']';
  }
  line += "}\n";
  return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  // The list's array lives until this call ends, long enough for the span over it.
  emit(level, target, message, std::span(fields.begin(), fields.size()));
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (CaptureSink* capture = current_capture()) {
    if (!capture->filter_.enabled(level, target)) return;
    CapturedEvent event{level, std::string(target), std::string(message), {}, {}};
    for (const auto& f : fields)
      event.fields.emplace_back(std::string(f.name), render_value(f.value));
    // Spans are rendered now, since they may have closed by the time the event is read.
    for (const auto& span : open_spans()) event.spans.push_back(render_span_text(span));
    capture->events_.push_back(std::move(event));
    return;
  }
  const auto& logger = installed();
  // Checked before the stamp and line are made, so a filtered event costs no formatting.
  if (!logger || !logger->filter.enabled(level, target)) return;
  const std::string stamp = timestamp_now();
  write_line(logger->format == Format::Json ? format_json_line(stamp, level, message, fields)
                                            : format_text_line(stamp, level, message, fields));
}

void flush() {
  // Log lines go through write and never wait in this buffer; the call pushes out what was printed
  // through stdio.
  std::fflush(stdout);
}

// The decision is taken once and kept in active_, so the destructor pops only if the constructor
// pushed, even when the logger or capture has changed in between.
Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : active_(enabled(level, target)) {
  if (!active_) return;
  OpenSpan span{std::string(name), {}};
  for (const auto& f : fields) span.fields.emplace_back(std::string(f.name), f.value);
  open_spans().push_back(std::move(span));
}

Span::~Span() {
  // Removes whichever span is last, so spans must end in the reverse order of their start, as
  // local variables do.
  if (active_ && !open_spans().empty()) open_spans().pop_back();
}

// When a name was given twice, the first one wins. The value is the text made by render_value.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Remembers the sink it displaces, so captures can nest. Its address is stored, so the object must
// stay where it is while current.
CaptureSink::CaptureSink(std::string_view directives)
    : filter_(Filter::from_directives_or_info(directives)), previous_(current_capture()) {
  current_capture() = this;
}

CaptureSink::~CaptureSink() {
  // Nested sinks must go in reverse order; otherwise this would bring back one already destroyed.
  current_capture() = previous_;
}

// Returns copies in the order the events were emitted; the message must match in full.
std::vector<CapturedEvent> CaptureSink::with_message(std::string_view message) const {
  std::vector<CapturedEvent> out;
  for (const auto& event : events_) {
    if (event.message == message) out.push_back(event);
  }
  return out;
}

}  // namespace nuv_platform::log
