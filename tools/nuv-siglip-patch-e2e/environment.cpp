/*
 * Turns environment variables into typed settings, each ending as a value, a default or an error.
 * The typed readers start from env_text, so for them an unset variable and one with invalid UTF-8
 * look the same. read_encoder_settings chains several of them and stops at the first error.
 * Nothing is cached, so each call sees the environment as it is then. restart_with_large_page_heap
 * stands apart: it changes the environment and runs the program again.
 */
#include "environment.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "platform/debug.hpp"
#include "platform/numbers.hpp"
#include "platform/utf8.hpp"

namespace nuv_siglip_patch_e2e {

namespace {

using nuv_compiler::Nuv21MemoryRegion;
using nuv_runtime::RuntimeError;
using nuv_runtime::siglip::SiglipWeightStorage;

// The view points into the environment's own storage, so copy it before anything changes that
// variable. The name is copied first because getenv needs a terminating null, which a string_view
// does not promise. A variable set to nothing gives an empty view, not none.
std::optional<std::string_view> env_bytes(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

bool utf8(std::string_view text) {
  return nuv_platform::is_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

RuntimeError invalid_value(std::string_view name, std::string_view text,
                           const nuv_platform::ParseNumberError& error) {
  return RuntimeError::around(
      fmt::format("invalid {} value {}", name, nuv_platform::debug_quote(text)), error);
}

// Plain decimal into T; a value beyond T reads as too large, as it would for a parser of T.
template <std::unsigned_integral T>
std::expected<T, nuv_platform::ParseNumberError> parse_decimal(std::string_view text) {
  const auto value = nuv_platform::parse_decimal_u64(text);
  if (!value) return std::unexpected(value.error());
  // For a 16-bit T, 65535 passes, while 65536 parses as a 64-bit number and is turned into an
  // overflow error here. Without this test the cast below would wrap it to 0.
  if (*value > std::numeric_limits<T>::max()) {
    return std::unexpected(
        nuv_platform::ParseNumberError{nuv_platform::ParseNumberError::Kind::PosOverflow});
  }
  return static_cast<T>(*value);
}

// The result has two layers: the outer error means the text is malformed, and the empty inner
// optional means there is no usable text. Callers must test both.
template <std::unsigned_integral T>
std::expected<std::optional<T>, RuntimeError> env_unsigned(std::string_view name) {
  const auto text = env_text(name);
  if (!text) return std::nullopt;
  const auto value = parse_decimal<T>(*text);
  if (!value) return std::unexpected(invalid_value(name, *text, value.error()));
  return *value;
}

// Returns a view into the same text, with inner blanks kept. For " abc " the first non-blank is at
// 1 and the last at 3, which gives a length of 3.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Calls `piece` on every comma-separated piece of `text`, in order, until one fails.
template <class Piece>
std::expected<void, RuntimeError> for_each_piece(std::string_view text, Piece&& piece) {
  // The body runs at least once, so empty text yields one empty piece. In the same way "a,,b"
  // yields "a", "" and "b", and a trailing comma yields a last empty piece.
  while (true) {
    const auto comma = text.find(',');
    if (auto done = piece(text.substr(0, comma)); !done) return done;
    // This test must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing
    // and repeat the last piece forever.
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

bool env_flag(std::string_view name) {
  return env_bytes(name).has_value();
}

std::optional<std::filesystem::path> env_path(std::string_view name) {
  const auto bytes = env_bytes(name);
  if (!bytes) return std::nullopt;
  return std::filesystem::path(std::string(*bytes));
}

std::optional<std::string> env_text(std::string_view name) {
  const auto bytes = env_bytes(name);
  if (!bytes || !utf8(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

std::expected<std::string, RuntimeError> required_env(std::string_view name) {
  auto text = env_text(name);
  if (!text) return std::unexpected(RuntimeError::message(fmt::format("{} must be set", name)));
  return std::move(*text);
}

std::expected<float, RuntimeError> env_f32(std::string_view name, float default_value) {
  const auto text = env_text(name);
  if (!text) return default_value;
  const auto value = nuv_platform::parse_f32(*text);
  if (!value) return std::unexpected(invalid_value(name, *text, value.error()));
  return *value;
}

std::expected<std::vector<Nuv21MemoryRegion>, RuntimeError> memory_region_order(
    std::string_view name, const std::vector<Nuv21MemoryRegion>& default_order) {
  // Only an absent text selects the default. A variable set to nothing still goes through the loop
  // and hands one empty name to the region parser.
  const auto text = env_text(name);
  if (!text) return default_order;
  std::vector<Nuv21MemoryRegion> order;
  auto read =
      for_each_piece(*text, [&](std::string_view piece) -> std::expected<void, RuntimeError> {
        const std::string_view trimmed = trim(piece);
        const auto region = nuv_compiler::parse_nuv21_region(trimmed);
        if (!region) {
          return std::unexpected(
              RuntimeError::message(fmt::format("invalid NUV21 SRAM region {}", trimmed)));
        }
        order.push_back(*region);
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return order;
}

// Each list is parsed name by name with no check for repeated or left-out regions, so a rule about
// an order as a whole is up to MemoryPolicy::nuv21, whose error is passed on. The default orders
// differ: the resident one starts at ordinary-high, the transient one at ordinary-low.
std::expected<nuv_compiler::MemoryPolicy, RuntimeError> encoder_memory_policy(
    std::uint32_t data_limit) {
  const auto resident = memory_region_order(
      variables::kResidentOrder, {Nuv21MemoryRegion::OrdinaryHigh, Nuv21MemoryRegion::OrdinaryLow,
                                  Nuv21MemoryRegion::Interleaved});
  if (!resident) return std::unexpected(resident.error());
  const auto transient = memory_region_order(
      variables::kTransientOrder, {Nuv21MemoryRegion::OrdinaryLow, Nuv21MemoryRegion::Interleaved,
                                   Nuv21MemoryRegion::OrdinaryHigh});
  if (!transient) return std::unexpected(transient.error());
  auto policy =
      nuv_compiler::MemoryPolicy::nuv21(kOrdinaryLowBase, data_limit, *resident, *transient);
  if (!policy) return std::unexpected(RuntimeError(std::move(policy.error())));
  return std::move(*policy);
}

std::expected<std::optional<std::vector<std::uint32_t>>, RuntimeError> resident_headroom() {
  const auto text = env_text(variables::kResidentHeadroom);
  if (!text) return std::nullopt;
  // Tiles that no entry names keep 0. For example, "3:4096,5:100,3:8192" gives tile 3 8192 bytes,
  // tile 5 100 bytes and the others none.
  std::vector<std::uint32_t> headroom(kTileCount, 0);
  auto read =
      for_each_piece(*text, [&](std::string_view entry) -> std::expected<void, RuntimeError> {
        // The split is at the first colon, so "1:2:3" leaves "2:3" as the byte count, which the
        // number parser then has to judge.
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) {
          return std::unexpected(
              RuntimeError::message(fmt::format("invalid resident headroom entry {}", entry)));
        }
        const auto tile = parse_decimal<std::size_t>(entry.substr(0, colon));
        if (!tile) {
          return std::unexpected(invalid_value(variables::kResidentHeadroom, entry, tile.error()));
        }
        // Guards the index into headroom below; 1471 is the highest tile accepted. Parsing into
        // size_t lets a number such as 70000 be reported as out of range and not wrapped onto a
        // real tile.
        if (*tile >= kTileCount) {
          return std::unexpected(RuntimeError::message(
              fmt::format("resident headroom tile {} is not below {}", *tile, kTileCount)));
        }
        const auto bytes = parse_decimal<std::uint32_t>(entry.substr(colon + 1));
        if (!bytes) {
          return std::unexpected(invalid_value(variables::kResidentHeadroom, entry, bytes.error()));
        }
        headroom[*tile] = *bytes;
        return {};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return headroom;
}

// There is no range check beyond 16 bits, so 0 is passed on as an override, distinct from none.
std::expected<std::optional<std::uint16_t>, RuntimeError> row_block_override() {
  return env_unsigned<std::uint16_t>(variables::kRowBlockRows);
}

std::expected<std::size_t, RuntimeError> layer_count(std::size_t checkpoint_layers) {
  const auto count = env_unsigned<std::size_t>(variables::kLayerCount);
  if (!count) return std::unexpected(count.error());
  // The default goes through the same check as a given count, so a checkpoint with no layers fails
  // even when the variable is unset.
  const std::size_t layers = count->value_or(1);
  if (layers < 1 || layers > checkpoint_layers) {
    return std::unexpected(RuntimeError::message(
        fmt::format("{} {} is outside 1..{}", variables::kLayerCount, layers, checkpoint_layers)));
  }
  return layers;
}

std::expected<SiglipWeightStorage, RuntimeError> weight_storage() {
  const auto text = env_text(variables::kWeightStorage);
  if (!text) return SiglipWeightStorage::F143;
  if (*text == "f16") return SiglipWeightStorage::F16;
  if (*text == "f143") return SiglipWeightStorage::F143;
  return std::unexpected(
      RuntimeError::message(fmt::format("unsupported SigLIP weight storage {}", *text)));
}

std::expected<EncoderSettings, RuntimeError> read_encoder_settings(std::size_t checkpoint_layers,
                                                                   std::uint32_t data_limit) {
  EncoderSettings settings;
  auto layers = layer_count(checkpoint_layers);
  if (!layers) return std::unexpected(std::move(layers.error()));
  settings.layer_count = *layers;
  auto memory = encoder_memory_policy(data_limit);
  if (!memory) return std::unexpected(std::move(memory.error()));
  settings.memory = std::move(*memory);
  auto headroom = resident_headroom();
  if (!headroom) return std::unexpected(std::move(headroom.error()));
  // This must follow the move into settings.memory, which would otherwise overwrite it. The first
  // star reaches the optional and the second the vector, so an absent variable leaves the policy's
  // own headroom alone.
  if (*headroom) settings.memory.resident_headroom = std::move(**headroom);
  auto storage = weight_storage();
  if (!storage) return std::unexpected(std::move(storage.error()));
  settings.weight_storage = *storage;
  return settings;
}

std::optional<std::string> large_page_heap_tunables(std::optional<std::string_view> current) {
  constexpr std::string_view kSetting = "glibc.malloc.hugetlb";
  // This also ends the restart cycle: the restarted program finds the setting that its first run
  // added, gets none here and carries on. The value is not looked at, so a caller's own choice
  // stands.
  if (current && current->find(kSetting) != std::string_view::npos) return std::nullopt;
  // Tunables are joined by colons. An existing "a=1" becomes "a=1:glibc.malloc.hugetlb=1", while
  // an unset or empty value gets no leading colon.
  std::string tunables = current && !current->empty() ? fmt::format("{}:", *current) : "";
  return tunables + fmt::format("{}=1", kSetting);
}

// glibc reads its tunables at process start, so setting the variable in a running program is not
// enough. On success this does not return and all state in memory is lost, so call it before any
// real work.
void restart_with_large_page_heap(char** argv) {
  const std::string name(variables::kGlibcTunables);
  const char* started = std::getenv(name.c_str());
  // Copied into a string because setenv may invalidate the pointer from getenv, and the old value
  // is needed again if the start fails.
  const std::optional<std::string> current =
      started == nullptr ? std::nullopt : std::optional<std::string>(started);
  const auto tunables = large_page_heap_tunables(current);
  if (!tunables || setenv(name.c_str(), tunables->c_str(), 1) != 0) return;
  // The link names the running binary itself, whatever argv[0] or the working directory says.
  // execv passes on the current environment, including the value just set.
  execv("/proc/self/exe", argv);
  // Still here: the settings the program started with.
  if (current) {
    setenv(name.c_str(), current->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

std::filesystem::path default_model_directory() {
  return NUV_SIGLIP_DEFAULT_MODEL_DIRECTORY;
}

std::filesystem::path model_directory() {
  // A variable set to nothing still counts as set and gives an empty path; the default applies
  // only when it is unset.
  return env_path(variables::kModel).value_or(default_model_directory());
}

std::filesystem::path reference_path() {
  return env_path(variables::kReference).value_or(std::filesystem::path(kDefaultReference));
}

std::string device_path() {
  // Read as text and not as a path, so a value that is not valid UTF-8 falls back to the default
  // device.
  return env_text(variables::kDevice).value_or(std::string(kDefaultDevice));
}

std::filesystem::path bootloader_path(const std::filesystem::path& sdk) {
  return env_path(variables::kBootloader).value_or(sdk / kSdkBootloader);
}

}  // namespace nuv_siglip_patch_e2e
