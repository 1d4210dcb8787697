#pragma once
// The schedule: the whole program for the tiles before lowering. Bulk-synchronous phases (one
// exchange between tiles, or one set of kernel calls), the SRAM allocations that give every
// tensor a byte range on a tile for a range of phases, the tile count and a per-tile peak-SRAM
// figure. Planners create schedules or extend one in place; lowering and packaging read them.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "nuv_compiler/error.hpp"
#include "nuv_compiler/texts.hpp"
#include "nuv_exchange/tile_memory.hpp"
#include "platform/debug.hpp"
#include "platform/inline_vector.hpp"

namespace nuv_compiler {

using nuv_platform::InlineVector;

// A tensor: a byte buffer that lives on one or more tiles.
using TensorId = std::size_t;
// A compute phase; always equal to that phase's index in `Schedule::phases`.
using OpId = std::size_t;
// An index into `Schedule::phases`.
using PhaseIndex = std::size_t;

// The lifetime end that means "for ever"; shifting a schedule leaves it unchanged, as it leaves
// a start of 0 (program start) unchanged.
inline constexpr PhaseIndex kOpenEnd = std::numeric_limits<PhaseIndex>::max();

// A phase index as an allocation stores it: 32 bits, as there are millions of allocations per
// schedule and no schedule that fits in memory has 2^32 phases. Reads and writes as a PhaseIndex;
// kOpenEnd is kept exactly, and any other index too large to store is an internal fault rather
// than a wrap into a different lifetime.
class PhaseField {
 public:
  constexpr PhaseField() noexcept = default;
  constexpr PhaseField(PhaseIndex phase) : stored_(store(phase)) {}  // implicit, as a PhaseIndex
  constexpr operator PhaseIndex() const noexcept {
    return stored_ == kStoredOpenEnd ? kOpenEnd : PhaseIndex{stored_};
  }
  // Whether the field can hold `phase`.
  static constexpr bool fits(PhaseIndex phase) noexcept {
    return phase == kOpenEnd || phase < kStoredOpenEnd;
  }

 private:
  static constexpr std::uint32_t kStoredOpenEnd = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t store(PhaseIndex phase) {
    if (phase == kOpenEnd) return kStoredOpenEnd;
    if (!fits(phase)) nuv_platform::internal_fault("nuv_compiler", "phase index beyond 32 bits");
    return static_cast<std::uint32_t>(phase);
  }

  std::uint32_t stored_ = 0;
};

// First byte of the exchange staging window, where received copies land, and its end.
inline constexpr std::uint32_t kStagingBase = nuv_exchange::kStagingBase;
inline constexpr std::uint32_t kStagingLimit = nuv_exchange::kStagingLimit;

// A tensor id as transfers and kernel commands store it: two 32-bit halves, so that it needs no
// 8-byte alignment and the record around it no padding. Reads and writes as a TensorId, every
// value kept.
class TensorIdField {
 public:
  constexpr TensorIdField() noexcept = default;
  constexpr TensorIdField(TensorId id) noexcept  // implicit, as a TensorId
      : low_(static_cast<std::uint32_t>(id)), high_(static_cast<std::uint32_t>(id >> 32)) {}
  constexpr operator TensorId() const noexcept { return TensorId{high_} << 32 | low_; }

 private:
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
};

// Copies the first `bytes` bytes of the tensor's buffer on the source tile into the tensor's
// landing buffer on the destination tile.
struct Transfer {
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  TensorIdField tensor = 0;
  std::uint32_t bytes = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};
// Millions per schedule: every byte here is megabytes per layer.
static_assert(sizeof(Transfer) == 16);

// Which kernel variant runs; `operation` selects the device kernel, whose entry symbol is
// "nuv_stack_" followed by it. Shape and role are profiling data.
struct SpecializationKey {
  InternedText operation = {};
  InlineVector<std::uint32_t, 3> shape = {};
  std::uint8_t worker_count = 0;
  InternedText role = {};
  std::uint32_t alignment = 0;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};
// Part of every kernel command, of which a schedule holds millions: words, no pointers.
static_assert(sizeof(SpecializationKey) == 32 && alignof(SpecializationKey) == 4);

// Profiling annotations, iterated in key order.
using Metadata = TextMap;

// One kernel invocation on one tile. `inputs` are in argument order; a tensor may appear twice.
// A schedule holds millions of these: the lists keep their usual two or three words inline and
// the texts cost a word each (see texts.hpp).
struct KernelCommand {
  std::uint16_t tile = 0;
  TensorIdField output = 0;
  InlineVector<TensorIdField, 2> inputs = {};
  InlineVector<std::uint32_t, 3> arguments = {};
  SpecializationKey specialization = {};
  Metadata metadata = {};

  friend bool operator==(const KernelCommand&, const KernelCommand&) = default;
};
// Millions per schedule: every byte here is megabytes per layer.
static_assert(sizeof(KernelCommand) == 88);

// All transfers of one exchange step; may be empty and still keeps its index.
struct ExchangePhase {
  std::vector<Transfer> transfers = {};
  friend bool operator==(const ExchangePhase&, const ExchangePhase&) = default;
};

// Kernel calls of one step; a tile's commands run in list order, tiles without one are idle.
struct ComputePhase {
  OpId op = 0;
  std::vector<KernelCommand> commands = {};
  friend bool operator==(const ComputePhase&, const ComputePhase&) = default;
};

struct Phase {
  std::variant<ExchangePhase, ComputePhase> value = {};

  static Phase exchange(std::vector<Transfer> transfers) {
    return Phase{ExchangePhase{std::move(transfers)}};
  }
  static Phase compute(OpId op, std::vector<KernelCommand> commands) {
    return Phase{ComputePhase{op, std::move(commands)}};
  }

  bool is_exchange() const { return std::holds_alternative<ExchangePhase>(value); }
  bool is_compute() const { return std::holds_alternative<ComputePhase>(value); }
  const ExchangePhase* as_exchange() const { return std::get_if<ExchangePhase>(&value); }
  ExchangePhase* as_exchange() { return std::get_if<ExchangePhase>(&value); }
  const ComputePhase* as_compute() const { return std::get_if<ComputePhase>(&value); }
  ComputePhase* as_compute() { return std::get_if<ComputePhase>(&value); }

  friend bool operator==(const Phase&, const Phase&) = default;
};

// What an allocation's range is for: the tensor's own place on its tile, or the landing buffer
// of the exchange phase `phase` on a destination tile. One 32-bit word, as there is one per
// allocation: a home holds kOpenEnd there, which no exchange phase can be.
struct AllocationKind {
  PhaseField phase = kOpenEnd;  // ExchangeStaging only

  static constexpr AllocationKind home() { return {kOpenEnd}; }
  // `phase` must be below kOpenEnd.
  static constexpr AllocationKind exchange_staging(PhaseIndex phase) { return {phase}; }

  constexpr bool is_home() const { return phase == kOpenEnd; }
  constexpr bool is_staging() const { return phase != kOpenEnd; }

  std::string debug() const;

  friend constexpr bool operator==(const AllocationKind&, const AllocationKind&) = default;
};

// One tensor's bytes [address, address + size) on one tile, live in the phases
// [live_from, live_until); `live_until` = kOpenEnd means for ever. An allocation whose
// `live_from` equals its `live_until` is address-only: it occupies nothing in any phase but
// still names the tensor's address on that tile.
struct Allocation {
  TensorId tensor = 0;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  PhaseField live_from = 0;
  PhaseField live_until = kOpenEnd;
  AllocationKind kind = AllocationKind::home();

  constexpr bool live_at(PhaseIndex phase) const {
    return live_from <= phase && phase < live_until;
  }
  // Whether the lifetime overlaps the half-open phase range [from, until); an empty lifetime
  // overlaps nothing.
  constexpr bool overlaps_lifetime(PhaseIndex from, PhaseIndex until) const {
    return live_from < live_until && live_from < until && from < live_until;
  }
  // The end of the byte range, saturating at the 32-bit maximum.
  constexpr std::uint32_t end_saturating() const {
    const std::uint64_t end = std::uint64_t{address} + size;
    return end > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(end);
  }
  // A compute phase reads a staged copy when the staging allocation covers it:
  // live_from < phase <= live_until (the reading phase is `live_until` itself).
  constexpr bool staged_for_compute(PhaseIndex phase) const {
    return kind.is_staging() && live_from < phase && phase <= live_until;
  }

  friend bool operator==(const Allocation&, const Allocation&) = default;
};
// Millions per schedule: every byte here is megabytes per layer.
static_assert(sizeof(Allocation) == 32);

// Reserved tensor-layout records; nothing fills them.
enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

struct Layout {
  TensorId tensor = 0;
  std::vector<std::uint16_t> tiles = {};
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  friend bool operator==(const Layout&, const Layout&) = default;
};

class ScheduleIndex;

// The schedule's index (schedule_index.hpp), made on first use; never copied with the schedule
// (a copy makes its own) and never compared.
struct ScheduleIndexCache {
  std::shared_ptr<ScheduleIndex> index;

  ScheduleIndexCache() = default;
  ScheduleIndexCache(const ScheduleIndexCache&) noexcept {}
  ScheduleIndexCache(ScheduleIndexCache&&) noexcept = default;
  ScheduleIndexCache& operator=(const ScheduleIndexCache&) noexcept {
    index.reset();
    return *this;
  }
  ScheduleIndexCache& operator=(ScheduleIndexCache&&) noexcept = default;
  friend bool operator==(const ScheduleIndexCache&, const ScheduleIndexCache&) { return true; }
};

struct Schedule {
  std::vector<Layout> layouts = {};
  std::vector<Phase> phases = {};
  std::vector<Allocation> allocations = {};
  std::uint16_t tile_count = 0;
  // Per tile, the bytes above its data base that a planner's bump allocation reached.
  std::map<std::uint16_t, std::uint32_t> peak_sram = {};

  // The id a planner extending this schedule gives its first new tensor: one above the largest
  // tensor among the allocations, 1 when there are none. Graph "tensor ID overflow" when the
  // largest id is the largest machine word.
  std::expected<TensorId, CompileError> next_tensor_id() const;

  // What the appenders look up, kept current as the schedule grows.
  mutable ScheduleIndexCache index = {};

  // Drops the index, for code that changed earlier allocations in place by hand.
  void forget_index() const { index.index.reset(); }

  // Appends an exchange phase and returns its index.
  PhaseIndex push_exchange(std::vector<Transfer> transfers);
  // Appends a compute phase whose op is its own index and returns that index.
  PhaseIndex push_compute(std::vector<KernelCommand> commands);

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace nuv_compiler

// A stored tensor id and a TensorId meet as TensorIds, so that ranges algorithms (find, equal)
// compare kernel command inputs with plain ids as they did when the inputs were plain ids.
template <template <class> class FieldQualifiers, template <class> class IdQualifiers>
struct std::basic_common_reference<nuv_compiler::TensorIdField, nuv_compiler::TensorId,
                                   FieldQualifiers, IdQualifiers> {
  using type = nuv_compiler::TensorId;
};
template <template <class> class IdQualifiers, template <class> class FieldQualifiers>
struct std::basic_common_reference<nuv_compiler::TensorId, nuv_compiler::TensorIdField,
                                   IdQualifiers, FieldQualifiers> {
  using type = nuv_compiler::TensorId;
};

template <>
struct fmt::formatter<nuv_compiler::TensorIdField> : fmt::formatter<nuv_compiler::TensorId> {
  auto format(nuv_compiler::TensorIdField id, format_context& context) const {
    return fmt::formatter<nuv_compiler::TensorId>::format(id, context);
  }
};

template <>
struct fmt::formatter<nuv_compiler::PhaseField> : fmt::formatter<nuv_compiler::PhaseIndex> {
  auto format(nuv_compiler::PhaseField phase, format_context& context) const {
    return fmt::formatter<nuv_compiler::PhaseIndex>::format(phase, context);
  }
};
