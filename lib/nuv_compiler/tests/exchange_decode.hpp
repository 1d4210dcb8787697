#pragma once
// Test helper: recovers the transfers of every exchange step from the lowered tile programs
// alone, by reading the instruction words the way the tiles run them.
//
// Walking a tile's program with a running cycle count: a send (and the continuation send after
// it) gives the sender, its source address and word count at the cycle the send starts; a
// receiver's listening XPIC event (any mux but the closing 1600) names the sender's physical id
// and ends at the cycle the data reaches the receiver's mux plus one, and the PIC event after it
// holds the landing word offset. A receiver belongs to the send of its sender that started
// time_to_mux(sender, receiver) + 1 cycles before its listening event ended. Every address comes
// out of the words themselves, so an address patched into the wrong word shows.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/rows.hpp"
#include "nuv_exchange/timing.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_compiler::testing {

// One copy as the programs carry it.
struct DecodedTransfer {
  PhaseIndex phase = 0;
  std::uint16_t source_tile = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::uint16_t destination_tile = 0;
  std::uint32_t landing_address = 0;
  std::uint32_t send_cycle = 0;  // when the send starts within the phase

  auto key() const {
    return std::tuple(phase, source_tile, destination_tile, source_address, words, landing_address);
  }
  friend bool operator<(const DecodedTransfer& a, const DecodedTransfer& b) {
    return a.key() < b.key();
  }
  friend bool operator==(const DecodedTransfer& a, const DecodedTransfer& b) {
    return a.key() == b.key();
  }
  std::string debug() const {
    return fmt::format("phase {}: tile {} @{:#x} -> tile {} @{:#x}, {} words", phase, source_tile,
                       source_address, destination_tile, landing_address, words);
  }
};

struct DecodedExchanges {
  std::vector<DecodedTransfer> transfers;  // sorted
  std::vector<std::string> problems;       // sends nobody receives, receives without a send
};

inline DecodedExchanges decode_exchanges(const std::vector<LoweredTileProgram>& programs,
                                         const nuv_exchange::Topology& topology) {
  namespace ex = nuv_exchange;
  struct Send {
    std::uint32_t address;
    std::uint32_t words;
    bool received = false;
  };
  struct Receive {
    std::uint16_t tile;
    std::uint16_t sender_physical;
    std::uint32_t listen_end;
    std::uint32_t landing;
  };
  std::map<std::uint16_t, std::uint16_t> logical_of;
  for (std::size_t l = 0; l < topology.logical_to_physical.size(); ++l) {
    logical_of[topology.logical_to_physical[l]] = static_cast<std::uint16_t>(l);
  }

  // Each program's exchange steps, in order: every program has one per lowered exchange phase,
  // whereas the number of compute steps differs from tile to tile.
  std::vector<std::vector<const LoweredTileStep::Exchange*>> exchanges(programs.size());
  for (std::size_t t = 0; t < programs.size(); ++t) {
    for (const LoweredTileStep& step : programs[t].steps) {
      if (const auto* exchange = step.as_exchange()) exchanges[t].push_back(exchange);
    }
  }

  DecodedExchanges decoded;
  const std::size_t steps = exchanges.empty() ? 0 : exchanges.front().size();
  for (std::size_t t = 0; t < programs.size(); ++t) {
    if (exchanges[t].size() != steps) {
      decoded.problems.push_back(fmt::format("tile {} has {} exchange steps, tile {} has {}",
                                             programs[t].tile, exchanges[t].size(),
                                             programs.front().tile, steps));
      return decoded;
    }
  }
  for (std::size_t s = 0; s < steps; ++s) {
    const PhaseIndex phase = exchanges.front()[s]->phase;
    std::map<std::pair<std::uint16_t, std::uint32_t>, Send> sends;  // (tile, start cycle)
    std::vector<Receive> receives;
    for (std::size_t t = 0; t < programs.size(); ++t) {
      const LoweredTileProgram& program = programs[t];
      if (exchanges[t][s]->phase != phase) {
        decoded.problems.push_back(fmt::format("tile {}: exchange step {} is of phase {}, not {}",
                                               program.tile, s, exchanges[t][s]->phase, phase));
        continue;
      }
      const auto& words = *exchanges[t][s]->row;
      std::uint32_t cycle = 0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint32_t word = words[i];
        if (ex::is_send_word(word)) {
          std::uint32_t count = ((word >> 21) & 0x3F) + 1;
          if (i + 1 < words.size() && ex::is_send_off_word(words[i + 1])) {
            count += ex::instruction_advance(words[i + 1]);
          }
          sends[{program.tile, cycle}] = Send{((word >> 3) & 0x3FFFF) * 4, count};
        } else if (ex::is_xpic_word(word) && (word & 0x1FFF) != ex::kClosingMux) {
          std::optional<std::uint32_t> landing;
          for (std::size_t j = i + 1; j < words.size() && !landing; ++j) {
            if (ex::is_pic_word(words[j])) landing = 0x50000 + (words[j] & 0x1FFF) * 4;
          }
          receives.push_back(Receive{program.tile, static_cast<std::uint16_t>(word & 0x1FFF),
                                     cycle + ex::instruction_advance(word), landing.value_or(0)});
        }
        cycle += ex::instruction_advance(word);
      }
    }
    for (const Receive& receive : receives) {
      const auto sender = logical_of.find(receive.sender_physical);
      const std::int64_t start =
          std::int64_t{receive.listen_end} - 1 -
          ex::time_to_mux(receive.sender_physical, topology.logical_to_physical.at(receive.tile));
      auto send = sender == logical_of.end() || start < 0
                      ? sends.end()
                      : sends.find({sender->second, static_cast<std::uint32_t>(start)});
      if (send == sends.end()) {
        decoded.problems.push_back(
            fmt::format("phase {}: tile {} listens to physical {} at {} "
                        "without a matching send",
                        phase, receive.tile, receive.sender_physical, receive.listen_end));
        continue;
      }
      send->second.received = true;
      decoded.transfers.push_back(DecodedTransfer{phase, sender->second, send->second.address,
                                                  send->second.words, receive.tile, receive.landing,
                                                  static_cast<std::uint32_t>(start)});
    }
    for (const auto& [at, send] : sends) {
      if (!send.received) {
        decoded.problems.push_back(fmt::format("phase {}: tile {} sends at cycle {} to nobody",
                                               phase, at.first, at.second));
      }
    }
  }
  std::sort(decoded.transfers.begin(), decoded.transfers.end());
  return decoded;
}

}  // namespace nuv_compiler::testing
