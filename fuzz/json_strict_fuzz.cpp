// Feeds arbitrary text to the strict JSON stream. The quick scan of plain text must read what it
// takes exactly as the library reads it, event for event, and refuse a repeated key with the
// library's text; whatever it leaves, the library decides alone. The stream as callers use it
// must then agree with the library in every case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/json_stream.hpp"
#include "platform/testing/json_event_log.hpp"

using nuv_platform::testing::JsonEventLog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuv_platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto make = [] { return JsonEventLog{}; };
  const auto library = stream_json_strict(text, make, JsonRoute::LibraryOnly);
  if (!library && library.error().text.empty()) std::abort();

  // The stream refuses a NUL byte before either reader sees the text; the library's run above
  // has, so the scan is held to it only where there is none.
  JsonEventLog plain_log;
  StrictJsonEvents<JsonEventLog> plain_events(plain_log);
  const PlainJson plain =
      refuse_nul_bytes(text) ? read_plain_json(text, plain_events) : PlainJson::NotPlain;
  switch (plain) {
    case PlainJson::Read:
      if (!library || library->events != plain_log.events) std::abort();
      break;
    case PlainJson::Refused:
      if (library || library.error().text != plain_events.error()) std::abort();
      break;
    case PlainJson::NotPlain:
      break;
  }

  const auto either = stream_json_strict(text, make);
  if (either.has_value() != library.has_value()) std::abort();
  if (either ? either->events != library->events : either.error() != library.error()) {
    std::abort();
  }
  return 0;
}
