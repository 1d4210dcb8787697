#pragma once
// Exchange rows: the 9-word program each tile runs for one exchange step.
//
// A row is the entry word, up to seven timed words and sends, the return word, then zeros. Rows
// are built for a step starting at cycle 0 with every address zero; program.hpp delays them to
// their slot and writes the addresses in.

#include <array>
#include <cstdint>
#include <vector>

#include "nuv_exchange/instructions.hpp"
#include "nuv_exchange/topology.hpp"

namespace nuv_exchange {

inline constexpr std::size_t kRowWords = 9;
using Row = std::array<std::uint32_t, kRowWords>;

// The row of a tile that takes no part in a step. It does not begin with the entry word.
inline constexpr Row kInactiveRow = {sans(0), kInactiveSyncWord, kReturnWord, 0, 0, 0, 0, 0, 0};

// Mux value of the receiver's closing XPIC event.
inline constexpr std::uint32_t kClosingMux = 1600;

// Bits 14 and 16 of a PIC payload, set in every receiver event that lands data.
inline constexpr std::uint32_t kLandingBits = 0x14000;

// Point-to-point plan. `receiver` is a receiver record: word 0 is the patch index (the row
// position whose low 13 bits take the sender's physical id), words 1..8 the first eight words of
// the receiver's row; finalize_point_receiver turns it into a row.
struct Plan {
  Row sender;
  Row receiver;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Multicast plan: one receiver row per receiver, in the order the receivers were given. The
// receiver rows already name the sender.
struct MulticastPlan {
  Row sender;
  std::vector<Row> receivers;
  friend bool operator==(const MulticastPlan&, const MulticastPlan&) = default;
};

}  // namespace nuv_exchange
