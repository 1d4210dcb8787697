#include "nuv_exchange/rows.hpp"

#include <algorithm>
#include <vector>

#include "nuv_exchange/timing.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace nuv_exchange {
namespace {

namespace log = nuv_platform::log;

// The fabric's row and mux fields hold physical ids below 2048 (bits 0..10); an id beyond them
// cannot be named by a row, so its tile is refused rather than encoded truncated.
constexpr std::uint32_t kFabricIdLimit = 0x800;

// Cycle limit of a multicast: receive cycles go into a 12-bit XPIC delay field.
constexpr std::int64_t kMulticastCycleLimit = 4096;

std::expected<std::uint16_t, ExchangeError> fabric_physical(const Topology& topology,
                                                            std::uint16_t logical) {
  auto physical = topology.physical(logical);
  if (physical && *physical >= kFabricIdLimit) return std::unexpected(ExchangeError::tile(logical));
  return physical;
}

// Fills a row front to back; the builders below never place more than nine words.
class RowWriter {
 public:
  void push(std::uint32_t word) { row_[size_++] = word; }
  Row finish() const { return row_; }

 private:
  Row row_{};
  std::size_t size_ = 0;
};

// Receiver phase: twice the receiver's row.
constexpr std::uint32_t receiver_phase(std::uint32_t physical) {
  return (physical / 64) * 2;
}

// A send with base address 0; `count_minus_one` ≤ 63 and `direction` ≤ 3 here.
constexpr std::uint32_t send(std::uint32_t count_minus_one, std::uint32_t direction) {
  return 0x78000000u | count_minus_one << 21 | direction;
}

constexpr std::uint32_t pic(std::uint32_t delay) {
  return delay_pic(delay, 0, 0);
}
constexpr std::uint32_t xpic(std::uint32_t delay, std::uint32_t mux) {
  return delay_xpic(delay, 0, mux);
}

// The sender half, shared by both plan kinds: optional leading delay, the first send of up to 64
// words, the continuation send of the rest, and padding so the row spans at least six cycles.
Row sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t first_direction,
               std::uint32_t continuation_direction) {
  RowWriter row;
  row.push(kEntryWord);
  if (sender_delay >= 0) row.push(delay(static_cast<std::uint32_t>(sender_delay)));
  row.push(send(std::min(count, 64u) - 1, first_direction));
  if (count > 64) row.push(send_off(count - 65, continuation_direction, 0));
  const std::int64_t trailing = 4 - sender_delay - std::int64_t{count};
  if (trailing >= 0) row.push(delay(static_cast<std::uint32_t>(trailing)));
  row.push(kReturnWord);
  return row.finish();
}

// The three words after the receiver's listening XPIC event, by count: wait for the words, close
// the mux and land the data at the receive address, then pad.
std::array<std::uint32_t, 3> receiver_tail(std::uint32_t count, std::uint32_t phase,
                                           std::uint32_t pic_bits) {
  if (count <= 51) {
    return {xpic(count - 1, kClosingMux), pic(51 - count + phase) | pic_bits, delay(count + 4)};
  }
  if (count == 52) return {pic(phase + 50) | pic_bits, xpic(0, kClosingMux), delay(56)};
  return {pic(phase + 51) | pic_bits, xpic(count - 53, kClosingMux), delay(56)};
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(std::uint16_t sender_logical,
                                                            std::uint16_t receiver_logical,
                                                            std::uint32_t count) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  if (sender_logical == receiver_logical) {
    return std::unexpected(ExchangeError::duplicate_tile());
  }
  const auto sender = fabric_physical(*this, sender_logical);
  if (!sender) return std::unexpected(sender.error());
  const auto receiver = fabric_physical(*this, receiver_logical);
  if (!receiver) return std::unexpected(receiver.error());

  const std::uint32_t send_direction = direction(*sender, *receiver);
  const std::int64_t sender_delay = 111 - std::int64_t{time_to_mux(*sender, *receiver)};
  if (sender_delay < -1 || sender_delay > std::int64_t{kMaxDelayField}) {
    return std::unexpected(ExchangeError::schedule("sender delay"));
  }
  const std::uint32_t phase = receiver_phase(*receiver);

  Plan plan;
  plan.sender = sender_row(sender_delay, count, send_direction, send_direction);
  RowWriter record;
  record.push(1);  // patch index: the listening XPIC event below
  record.push(kEntryWord);
  record.push(xpic(112, 0));
  for (const std::uint32_t word : receiver_tail(count, phase, 0)) record.push(word);
  record.push(kReturnWord);
  plan.receiver = record.finish();

  NUV_DEBUG("nuv_exchange", "assembled point-to-point exchange",
            log::field("sender_logical", sender_logical),
            log::field("receiver_logical", receiver_logical), log::field("count", count));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender_logical, std::span<const std::uint16_t> receiver_logical,
    std::uint32_t count, std::uint32_t schedule_offset) const {
  if (auto valid = validate_count(count); !valid) return std::unexpected(valid.error());
  const auto sender = fabric_physical(*this, sender_logical);
  if (!sender) return std::unexpected(sender.error());

  if (receiver_logical.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::vector<bool> taken(tile_count(), false);
  taken[sender_logical] = true;
  std::vector<std::uint16_t> receivers;
  receivers.reserve(receiver_logical.size());
  for (const std::uint16_t logical : receiver_logical) {
    const auto physical = fabric_physical(*this, logical);
    if (!physical || taken[logical]) return std::unexpected(ExchangeError::receiver_set());
    taken[logical] = true;
    receivers.push_back(*physical);
  }

  std::vector<std::int32_t> mux_times;
  mux_times.reserve(receivers.size());
  for (const std::uint16_t receiver : receivers)
    mux_times.push_back(time_to_mux(*sender, receiver));

  const std::int64_t natural_start =
      std::max<std::int64_t>(-std::int64_t{*std::ranges::min_element(mux_times)}, 0);
  const std::int64_t start = natural_start + schedule_offset;
  if (start >= kMulticastCycleLimit) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const std::uint32_t send_direction =
      receivers.size() == 1 ? direction(*sender, receivers.front()) : 3u;

  MulticastPlan plan;
  plan.sender = sender_row(start - 1, count, send_direction, 3);
  plan.receivers.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int64_t receive_cycle = mux_times[i] + start;
    if (receive_cycle < 0 || receive_cycle >= kMulticastCycleLimit) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    const std::uint32_t phase = receiver_phase(receivers[i]);
    RowWriter row;
    row.push(kEntryWord);
    row.push(xpic(static_cast<std::uint32_t>(receive_cycle), *sender));
    if (count == 1) {
      row.push(pic(phase + 51) | kLandingBits);
      row.push(delay(5));
    } else {
      for (const std::uint32_t word : receiver_tail(count, phase, kLandingBits)) row.push(word);
    }
    row.push(kReturnWord);
    plan.receivers.push_back(row.finish());
  }

  NUV_DEBUG("nuv_exchange", "assembled multicast exchange",
            log::field("sender_logical", sender_logical),
            log::debug_field("receiver_logical", nuv_platform::debug_list(receiver_logical)),
            log::field("count", count), log::field("schedule_offset", schedule_offset));
  return plan;
}

}  // namespace nuv_exchange
