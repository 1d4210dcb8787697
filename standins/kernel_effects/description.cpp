/*
 * Reads the description a kernel carries in memory and turns it into a KernelBuild, and composes
 * the text such a description holds. describe_kernel first looks for the marker, then reads the
 * entry's own description, then follows its links depth first and merges their parameters into the
 * result. The Reader does all memory access through the caller's read callback and checks lengths
 * before using them. Failures travel up as strings that name the entry address, and the linked
 * address where that differs.
 */
#include "kernel_effects/description.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <vector>

#include "kernel_effects/effects.hpp"

namespace nuv_kernel_effects {

namespace {

// Words are read straight into host integers.
static_assert(std::endian::native == std::endian::little);

// Operations and parameters are identifiers.
bool is_name(std::string_view text) {
  constexpr std::string_view kCharacters =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";
  // The ten digits come first in kCharacters, so a position of 10 or more means the name does not
  // start with a digit. A character missing from the list gives npos, which also passes this test,
  // and is caught by the search that follows.
  return !text.empty() && kCharacters.find(text[0]) >= 10 &&
         text.find_first_not_of(kCharacters) == std::string_view::npos;
}

using Parameters = std::map<std::string, std::int64_t, std::less<>>;

// One description's own content, before its links are followed.
struct Description {
  std::string operation;
  Parameters parameters;
  std::vector<std::uint32_t> links;
};

class Reader {
 public:
  Reader(const Memory& memory, std::uint32_t entry) : memory_(memory), entry_(entry) {}

  // A fault in a linked description is reported with both addresses, because the caller knows only
  // the entry it asked about.
  std::unexpected<std::string> fail(std::uint32_t at, std::string_view what) const {
    if (at == entry_)
      return std::unexpected(fmt::format("kernel description at 0x{:x}: {}", at, what));
    return std::unexpected(fmt::format(
        "kernel description at 0x{:x}: linked description at 0x{:x}: {}", entry_, at, what));
  }

  // The words [at, at + 4 x count), or an error when they leave the memory.
  std::expected<std::vector<std::uint32_t>, std::string> words(std::uint32_t description,
                                                               std::uint64_t at,
                                                               std::size_t count) const {
    std::vector<std::uint32_t> out(count);
    // The end is computed in 64 bits so that a range near the top of the address space cannot wrap
    // round to low addresses. An end of exactly 2^32 is allowed; past that, the call fails before
    // the start is narrowed to 32 bits. A count of zero, as for a description without links, skips
    // the callback.
    const std::uint64_t end = at + 4 * std::uint64_t{count};
    const std::span bytes(reinterpret_cast<std::uint8_t*>(out.data()), 4 * count);
    if (end > std::uint64_t{1} << 32 ||
        (count > 0 && !memory_.read(memory_.context, static_cast<std::uint32_t>(at), bytes))) {
      return fail(description, "leaves the memory");
    }
    return out;
  }

  // Whether the word at `at` is the marker; an error when the word cannot be read.
  std::expected<bool, std::string> marked(std::uint32_t at) const {
    // The address serves both as the place to read and as the description to blame.
    auto word = words(at, at, 1);
    if (!word) return std::unexpected(word.error());
    return (*word)[0] == kDescriptionMarker;
  }

  // The description at `at`, whose marker is known to be there.
  std::expected<Description, std::string> read(std::uint32_t at) const {
    auto header = words(at, at, kDescriptionHeaderWords);
    if (!header) return std::unexpected(header.error());
    // Word 0 is the marker, which the caller has already checked with marked.
    const std::uint32_t link_count = (*header)[1], text_length = (*header)[2];
    // Both lengths are bounded before they size a read, so a wild header cannot cause a large
    // allocation.
    if (link_count > kMaxDescriptionLinks) {
      return fail(at, fmt::format("{} links, more than {}", link_count, kMaxDescriptionLinks));
    }
    if (text_length == 0 || text_length > kMaxDescriptionText) {
      return fail(at,
                  fmt::format("a text of {} bytes, not 1 to {}", text_length, kMaxDescriptionText));
    }
    const std::uint64_t links_at = std::uint64_t{at} + 4 * kDescriptionHeaderWords;
    auto links = words(at, links_at, link_count);
    if (!links) return std::unexpected(links.error());
    // Rounds up to whole words: a text of 5 bytes takes 2 words, leaving 3 bytes of padding.
    const std::size_t text_words = (text_length + 3) / 4;
    auto text_storage = words(at, links_at + 4 * std::uint64_t{link_count}, text_words);
    if (!text_storage) return std::unexpected(text_storage.error());
    std::string padded(text_words * 4, '\0');
    std::memcpy(padded.data(), text_storage->data(), padded.size());
    // The search starts at the first padding byte; when the text fills its last word there is
    // nothing to search and the result is npos.
    if (padded.find_first_not_of('\0', text_length) != std::string::npos) {
      return fail(at, "padding that is not zero");
    }
    Description description;
    description.links = std::move(*links);
    auto parsed = parse(at, std::string_view(padded).substr(0, text_length), description);
    if (!parsed) return std::unexpected(parsed.error());
    return description;
  }

  // Follows the links of `description` (at depth `depth`) into `parameters`.
  std::expected<void, std::string> merge_links(const Description& description, std::uint32_t depth,
                                               Parameters& parameters) const {
    // Links may form a cycle or share a target. A cycle ends in the depth error, and a shared
    // target merges again without conflict because its values are equal. With 4 links each and 4
    // levels, at most 4 + 16 + 64 + 256 = 340 descriptions are read. The operations of linked
    // descriptions are parsed but not used.
    for (const std::uint32_t link : description.links) {
      // Tested inside the loop, so a description at the deepest level is accepted as long as it
      // has no links itself.
      if (depth >= kMaxDescriptionDepth) {
        return fail(entry_, fmt::format("links nest deeper than {}", kMaxDescriptionDepth));
      }
      auto is_description = marked(link);
      if (!is_description) return std::unexpected(is_description.error());
      if (!*is_description) return fail(link, "is not a kernel description");
      auto linked = read(link);
      if (!linked) return std::unexpected(linked.error());
      for (const auto& [key, value] : linked->parameters) {
        // try_emplace keeps the value already present, so a repeated key passes when the values
        // agree and fails when they differ.
        const auto [found, inserted] = parameters.try_emplace(key, value);
        if (!inserted && found->second != value) {
          return fail(
              link, fmt::format("gives {} as {}, which is already {}", key, value, found->second));
        }
      }
      if (auto deeper = merge_links(*linked, depth + 1, parameters); !deeper) return deeper;
    }
    return {};
  }

 private:
  std::expected<void, std::string> parse(std::uint32_t at, std::string_view text,
                                         Description& description) const {
    // The bound includes text.size(), so a text ending in a newline yields one last empty entry,
    // which is refused for having no equals sign.
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view entry = text.substr(start, end - start);
      start = end + 1;
      const std::size_t equals = entry.find('=');
      // The split is at the first equals sign; a second one stays in the value, where neither a
      // name nor a number accepts it.
      const std::string_view key = entry.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
      if (equals == std::string_view::npos || !is_name(key)) {
        return fail(at, fmt::format("entry \"{}\" is not KEY=VALUE", entry));
      }
      if (key == kOperationKey) {
        // A stored operation is never empty, since is_name refuses that, so a non-empty one means
        // the key was seen before.
        if (!description.operation.empty()) return fail(at, "names its operation twice");
        if (!is_name(value)) return fail(at, fmt::format("operation \"{}\" is not a name", value));
        description.operation = value;
        continue;
      }
      std::int64_t number = 0;
      const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), number);
      // from_chars stops at the first character it cannot use, so 12x is caught by the stop
      // position and a number beyond 64 bits by the error code. A minus sign is accepted, a plus
      // sign or a space is not.
      if (value.empty() || error != std::errc{} || stop != value.data() + value.size()) {
        return fail(at, fmt::format("parameter {} = \"{}\" is not a decimal integer", key, value));
      }
      if (!description.parameters.try_emplace(std::string(key), number).second) {
        return fail(at, fmt::format("gives parameter {} twice", key));
      }
    }
    if (description.operation.empty()) return fail(at, "names no operation");
    return {};
  }

  // Held by reference, so the Memory must outlive the Reader.
  const Memory& memory_;
  std::uint32_t entry_;
};

}  // namespace

std::optional<std::string> description_text(
    std::string_view operation, std::span<const std::pair<std::string, std::int64_t>> parameters) {
  if (!is_name(operation)) return std::nullopt;
  std::string text = fmt::format("{}={}", kOperationKey, operation);
  for (const auto& [key, value] : parameters) {
    if (!is_name(key) || key == kOperationKey) return std::nullopt;
    // The newline goes before each parameter, so the text never ends in one, which the parser
    // would refuse.
    text += fmt::format("\n{}={}", key, value);
  }
  if (text.size() > kMaxDescriptionText) return std::nullopt;
  return text;
}

std::expected<std::optional<KernelBuild>, std::string> describe_kernel(const Memory& memory,
                                                                       std::uint32_t entry) {
  const Reader reader(memory, entry);
  auto is_description = reader.marked(entry);
  if (!is_description) return std::unexpected(is_description.error());
  // No marker is an ordinary answer, not an error: an empty optional says the kernel carries no
  // description.
  if (!*is_description) return std::nullopt;
  auto description = reader.read(entry);
  if (!description) return std::unexpected(description.error());
  // Only the operation and parameters are moved out; the links stay in description for the merge
  // below.
  KernelBuild build{.operation = std::move(description->operation),
                    .parameters = std::move(description->parameters)};
  if (auto merged = reader.merge_links(*description, 0, build.parameters); !merged) {
    return std::unexpected(merged.error());
  }
  return build;
}

}  // namespace nuv_kernel_effects
