/*
 * Edits the words of finished exchange rows and splices rows into one program per tile. The free
 * functions find the place to change by the kind of word or by a stored index, and use masks so
 * that neighbouring fields survive. PlanProgramBuilder collects row bodies between one entry word
 * and one return word. Its event_cycles carries over from append to append, so rows must be
 * appended in order of their cycles, and finish comes last because it gives the words away.
 */
#include "nuv_exchange/program.hpp"

#include <algorithm>

#include "nuv_exchange/timing.hpp"

namespace nuv_exchange {
namespace {

// One delay word spans at most this many cycles.
constexpr std::uint32_t kMaxDelayCycles = kMaxDelayField + 1;

// Word address field of a send, bits 3 to 20. Its 18 bits count 4-byte words and so reach 0x100000
// bytes, the bound tested in patch_sender_address.
constexpr std::uint32_t kSendAddressMask = 0x3FFFFu << 3;

}  // namespace

std::expected<void, ExchangeError> offset_plan(Row& row, std::uint32_t cycles) {
  if (cycles == 0) return {};
  if (row[0] != kEntryWord) return std::unexpected(ExchangeError::schedule("plan offset entry"));
  const auto found = std::ranges::find(row, kReturnWord);
  if (found == row.end()) return std::unexpected(ExchangeError::schedule("plan offset return"));
  const auto r = static_cast<std::size_t>(found - row.begin());
  // The return word moves from r to r + 1, and 8 is the last index of a row, so r may be 7 at
  // most.
  if (r > 7 || cycles > kMaxDelayCycles) {
    return std::unexpected(ExchangeError::schedule("plan offset range"));
  }
  // The ranges overlap, shifted by one place, so the copy must run from the back.
  std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(r) + 1,
                     row.begin() + static_cast<std::ptrdiff_t>(r) + 2);
  row[1] = delay(cycles - 1);
  return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, std::uint32_t byte_address) {
  if (byte_address % 4 != 0 || byte_address >= 0x100000u) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  const auto send = std::ranges::find_if(row, is_send_word);
  if (send == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *send = (*send & ~kSendAddressMask) | (byte_address / 4) << 3;
  return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, std::uint32_t byte_address) {
  if (byte_address < kStagingBase || byte_address >= kStagingLimit || byte_address % 4 != 0) {
    return std::unexpected(ExchangeError::address(byte_address));
  }
  // Point-to-point rows arrive without kLandingBits, so the update below sets them; multicast rows
  // have them already and the OR changes nothing.
  const auto event = std::ranges::find_if(row, is_pic_word);
  if (event == row.end()) return std::unexpected(ExchangeError::address(byte_address));
  *event = (*event & ~0x1FFFu) | (byte_address - kStagingBase) / 4 | kLandingBits;
  return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& record,
                                                          std::uint16_t source_physical) {
  const std::uint32_t patch_index = record[0];
  // Only eight row words are copied from the record, so the index must stay below 8, and the id
  // must fit the 13 bits it replaces.
  if (patch_index >= 8 || source_physical >= 8192) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row row{};
  std::copy(record.begin() + 1, record.end(), row.begin());
  row[patch_index] = (row[patch_index] & ~0x1FFFu) | source_physical;
  return row;
}

std::optional<std::pair<std::size_t, std::uint32_t>> normalize_sender_instruction(
    std::span<std::uint32_t> row) {
  const auto send = std::ranges::find_if(row, is_send_word);
  if (send == row.end()) return std::nullopt;
  const std::uint32_t before = *send;
  *send &= ~kSendAddressMask;
  return std::pair{static_cast<std::size_t>(send - row.begin()), before};
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(
    std::span<const std::uint32_t> row) {
  if (row.empty() || row[0] != kEntryWord) {
    return std::unexpected(ExchangeError::schedule("exchange row entry"));
  }
  const auto end = std::ranges::find(row, kReturnWord);
  if (end == row.end()) return std::unexpected(ExchangeError::schedule("exchange row return"));
  const std::span<const std::uint32_t> body(row.begin() + 1, end);

  // Shorten the row's first wait by what this tile already spends, so that its events keep their
  // cycles within the phase.
  std::size_t first = 0;
  std::uint32_t first_word = 0;
  if (event_cycles != 0) {
    const auto timed = std::ranges::find_if(
        body, [](std::uint32_t word) { return instruction_advance(word) != 0; });
    if (timed == body.end()) {
      return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
    }
    const std::uint32_t advance = instruction_advance(*timed);
    // Equality is refused too: with 100 cycles spent, a first wait of 130 becomes 30, but one of
    // 100 would leave no wait at all.
    if (advance <= event_cycles) {
      return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
    }
    first = static_cast<std::size_t>(timed - body.begin());
    first_word = *timed;
    if (auto set = set_instruction_advance(first_word, advance - event_cycles); !set) {
      return std::unexpected(set.error());
    }
  }

  // The shortened first wait starts where the tile's earlier events end, so the program is busy
  // up to the cycle at which the row alone would end.
  const auto body_cycles = plan_event_cycles(body);
  if (!body_cycles) return std::unexpected(body_cycles.error());
  // An index stays valid when insert reallocates; the shortened word goes in after the copy
  // because the caller's row is read-only.
  const std::size_t at = words.size();
  words.insert(words.end(), body.begin(), body.end());
  if (event_cycles != 0) words[at + first] = first_word;
  event_cycles = *body_cycles;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish(
    std::uint32_t horizon) && {
  if (horizon < event_cycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
  }
  // With events up to 480 and a horizon of 500 the padding is 20 cycles, written as delay(19),
  // since a delay word lasts one cycle more than its field.
  const std::uint32_t padding = horizon - event_cycles;
  if (padding > kMaxDelayCycles) {
    return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
  }
  // Exactly the closing words, so that a caller keeping the program need not shrink it.
  words.reserve(words.size() + (padding > 0 ? 2 : 1));
  if (padding > 0) words.push_back(delay(padding - 1));
  words.push_back(kReturnWord);
  // A member is not moved implicitly on return; without std::move the vector would be copied.
  return std::move(words);
}

}  // namespace nuv_exchange
