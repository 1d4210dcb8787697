/*
 * Checks a schedule by walking its phases and allocations without executing anything, and returns
 * what it finds as text. Construction builds the lookups that the later checks share: allocations
 * by tensor and tile, allocations by tile, and the set of inputs that compute phases read. The
 * checks then run one after another over the phase list, the allocations, the transfers, the
 * commands and the memory of each tile, and append to one capped list of violations. A failed
 * check does not stop the next one, so the checks guard their own indexing against entries that an
 * earlier check has already reported. The test entry point turns the list into test failures.
 */
#include "nuv_compiler/testing/schedule_checker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "nuv_compiler/gemm.hpp"
#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/memory_search.hpp"

namespace nuv_compiler::testing {

namespace {

class Checker {
 public:
  // Keeps references to both arguments and pointers to the schedule's allocations, so the schedule
  // must stay alive and unchanged until run() has returned.
  Checker(const Schedule& schedule, const CheckOptions& options)
      : schedule_(schedule),
        options_(options),
        index_(schedule.allocations),
        by_tile_(schedule.tile_count) {
    for (const Allocation& a : schedule.allocations) {
      // by_tile_ has one slot per tile below the count. An allocation beyond it is left out here
      // and reported by check_allocations, so it takes no part in the overlap sweep.
      if (a.tile < schedule.tile_count) by_tile_[a.tile].push_back(&a);
    }
    for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
      const ComputePhase* compute = schedule.phases[p].as_compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& command : compute->commands) {
        // Recorded once up front so that read_in can answer for a phase, tensor and tile with one
        // lookup instead of a scan of the commands for every landing.
        for (const TensorId input : command.inputs) reads_.insert({p, input, command.tile});
      }
    }
  }

  // The order of the checks is the order of the report and, once the cap is reached, decides which
  // violations are kept. The list is moved out, so a checker serves for one run.
  std::vector<std::string> run() {
    check_phases();
    check_allocations();
    check_numbering();
    check_transfers();
    check_commands();
    check_overlaps();
    return std::move(violations_);
  }

 private:
  template <class... Args>
  void fail(fmt::format_string<Args...> format, Args&&... args) {
    // Past the cap the checks still run but their findings are dropped unformatted. A cap of zero
    // therefore gives an empty list whatever the schedule holds.
    if (violations_.size() < options_.max_violations) {
      violations_.push_back(fmt::format(format, std::forward<Args>(args)...));
    }
  }

  bool lifetime_in_schedule(PhaseIndex phase) const {
    // The phase count itself is accepted because lifetimes are half-open: with 4 phases, an end of
    // 4 covers the last phase, while 5 is refused.
    return phase == kOpenEnd || phase <= schedule_.phases.size();
  }

  void check_phases() {
    const auto& phases = schedule_.phases;
    if (!phases.empty() && !phases.front().is_exchange()) {
      fail("phase 0 is a compute phase; operations begin with an exchange phase");
    }
    for (std::size_t p = 0; p < phases.size(); ++p) {
      if (const ComputePhase* compute = phases[p].as_compute(); compute && compute->op != p) {
        fail("compute phase {} has op {}", p, compute->op);
      }
    }
  }

  void check_allocations() {
    for (std::size_t i = 0; i < schedule_.allocations.size(); ++i) {
      const Allocation& a = schedule_.allocations[i];
      if (a.tile >= schedule_.tile_count) {
        fail("allocation {} (tensor {}) on tile {} beyond tile count {}", i, a.tensor, a.tile,
             schedule_.tile_count);
      }
      // The end is summed in 64 bits, as a 32-bit sum could wrap past zero and pass for an address
      // below the limit.
      if (a.address < kTileMemoryBase || std::uint64_t{a.address} + a.size > kTileMemoryLimit) {
        fail("allocation {} (tensor {}) at 0x{:x}+{} leaves the tile window", i, a.tensor,
             a.address, a.size);
      }
      // An equal start and end is accepted as an empty lifetime, which check_overlaps later leaves
      // out. The end may be kOpenEnd but the start may not.
      if (a.live_from > a.live_until || !lifetime_in_schedule(a.live_from) ||
          !lifetime_in_schedule(a.live_until) || a.live_from == kOpenEnd) {
        fail("allocation {} (tensor {}) has lifetime [{}, {}) outside {} phases", i, a.tensor,
             a.live_from, a.live_until, schedule_.phases.size());
      }
      if (a.kind.is_staging()) {
        const PhaseIndex q = a.kind.phase;
        // The range test comes first, so a phase number past the list is reported rather than used
        // as an index.
        if (q >= schedule_.phases.size() || !schedule_.phases[q].is_exchange()) {
          fail("staging allocation {} (tensor {}) names phase {}, not an exchange phase", i,
               a.tensor, q);
        }
        // A landing buffer has to exist from the very phase that fills it and through that phase:
        // for phase 4, [4, 5) passes while [3, 5) and [4, 4) do not.
        if (a.live_from != q || a.live_until <= q) {
          fail("staging allocation {} (tensor {}) of phase {} lives [{}, {})", i, a.tensor, q,
               a.live_from, a.live_until);
        }
        if (a.address < kStagingBase || std::uint64_t{a.address} + a.size > kStagingLimit) {
          fail("staging allocation {} (tensor {}) at 0x{:x}+{} leaves the staging window", i,
               a.tensor, a.address, a.size);
        }
      }
    }
  }

  void check_numbering() {
    if (!options_.first_new_tensor) return;
    std::unordered_set<TensorId> known;
    const auto& allocations = schedule_.allocations;
    // Clamped so that a first_new_allocation past the end treats all allocations as old ones. At
    // its default of 0 none are old, and every tensor must reach the base id.
    const std::size_t split = std::min(options_.first_new_allocation, allocations.size());
    for (std::size_t i = 0; i < split; ++i) known.insert(allocations[i].tensor);
    for (std::size_t i = split; i < allocations.size(); ++i) {
      const TensorId tensor = allocations[i].tensor;
      // New tensors are not added to the known set, so a low id is reported for each of its
      // allocations. With a base of 100, an allocation of tensor 7 passes only if the old part
      // names tensor 7 too.
      if (!known.contains(tensor) && tensor < *options_.first_new_tensor) {
        fail("new tensor {} of allocation {} is below the first new id {}", tensor, i,
             *options_.first_new_tensor);
      }
    }
  }

  // Whether the first home of (tensor, tile), which gives the address, names bytes that are
  // live in `phase`: the home is live itself, or some allocation of the tile live then covers
  // its bytes (a later home of the same tensor at that address, or the parent of an alias).
  bool home_live(TensorId tensor, std::uint16_t tile, PhaseIndex phase) const {
    // Indexes by_tile_ with the tile, so callers must have ruled out tiles at or beyond the count
    // first.
    const Allocation* home = nullptr;
    for (const Allocation* a : index_.at(tensor, tile)) {
      if (a->kind.is_home()) {
        home = a;
        break;
      }
    }
    if (home == nullptr) return false;
    if (home->live_at(phase)) return true;
    return std::ranges::any_of(by_tile_[tile], [&](const Allocation* other) {
      return other->live_at(phase) && other->address <= home->address &&
             std::uint64_t{home->address} + home->size <= other->end_saturating();
    });
  }

  // Whether a compute phase in (from, until] on `tile` names `tensor` among its inputs.
  bool read_in(TensorId tensor, std::uint16_t tile, PhaseIndex from, PhaseIndex until) const {
    // The upper bound is inclusive, so a staged copy living [2, 3) counts as read by a command in
    // phase 3. The clamp keeps an open end within the list; its subtraction needs at least one
    // phase, which holds because the callers are inside one.
    const PhaseIndex last = std::min<PhaseIndex>(until, schedule_.phases.size() - 1);
    for (PhaseIndex p = from + 1; p <= last; ++p) {
      if (reads_.contains({p, tensor, tile})) return true;
    }
    return false;
  }

  void check_transfers() {
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const ExchangePhase* exchange = schedule_.phases[p].as_exchange();
      if (exchange == nullptr) continue;
      std::set<std::pair<std::uint16_t, TensorId>> received;
      for (const Transfer& t : exchange->transfers) {
        if (t.source_tile == t.destination_tile) {
          fail("phase {}: tensor {} sent from tile {} to itself", p, t.tensor, t.source_tile);
        }
        if (t.source_tile >= schedule_.tile_count || t.destination_tile >= schedule_.tile_count) {
          fail("phase {}: tensor {} sent {} -> {} beyond tile count", p, t.tensor, t.source_tile,
               t.destination_tile);
          // The source and landing checks index by tile, so a transfer with a tile out of range
          // goes no further. The other faults fall through, and one transfer can be reported
          // several times.
          continue;
        }
        if (t.bytes == 0 || t.bytes % 4 != 0 || t.bytes > kMaxTransferBytes) {
          fail("phase {}: tensor {} transfer of {} bytes is not 1 to 4148 words", p, t.tensor,
               t.bytes);
        }
        // The set is new for each exchange phase and keyed by receiver and tensor, so one tensor
        // may go to many tiles in a phase and reach the same tile again in a later one.
        if (!received.insert({t.destination_tile, t.tensor}).second) {
          fail("phase {}: tile {} receives tensor {} twice", p, t.destination_tile, t.tensor);
        }
        check_source(p, t);
        check_landing(p, t);
      }
    }
  }

  void check_source(PhaseIndex p, const Transfer& t) {
    if (home_live(t.tensor, t.source_tile, p)) return;
    for (const Allocation* a : index_.at(t.tensor, t.source_tile)) {
      if (a->kind.is_staging() && a->kind.phase <= p && a->live_from <= p && p < a->live_until) {
        return;
      }
    }
    fail("phase {}: tile {} sends tensor {} that it does not hold", p, t.source_tile, t.tensor);
  }

  void check_landing(PhaseIndex p, const Transfer& t) {
    for (const Allocation* a : index_.at(t.tensor, t.destination_tile)) {
      // The first staging allocation of this very phase settles the matter, and later ones in the
      // group are not looked at.
      if (a->kind != AllocationKind::exchange_staging(p)) continue;
      if (a->size < t.bytes) {
        fail("phase {}: tensor {} lands in {} bytes on tile {} but {} are sent", p, t.tensor,
             a->size, t.destination_tile, t.bytes);
      }
      // A copy that nothing reads is reported as wasted staging memory, unless the options list
      // its tensor as one that kernels reach without naming it.
      if (!read_in(t.tensor, t.destination_tile, a->live_from, a->live_until) &&
          std::ranges::find(options_.implicit_inputs, TensorId{t.tensor}) ==
              options_.implicit_inputs.end()) {
        fail("phase {}: tensor {} staged on tile {} for [{}, {}) is read by no compute phase", p,
             t.tensor, t.destination_tile, a->live_from, a->live_until);
      }
      return;
    }
    fail("phase {}: tensor {} has no staging allocation of the phase on tile {}", p, t.tensor,
         t.destination_tile);
  }

  void check_commands() {
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      const ComputePhase* compute = schedule_.phases[p].as_compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& c : compute->commands) {
        if (c.tile >= schedule_.tile_count) {
          fail("phase {}: command {} on tile {} beyond tile count", p, c.specialization.operation,
               c.tile);
          // home_live needs a tile below the count, so the command's operands are not looked at.
          continue;
        }
        // An output has to be at home, as a staged copy is accepted for inputs alone.
        if (!home_live(c.output, c.tile, p)) {
          fail("phase {}: {} output tensor {} has no home live on tile {}", p,
               c.specialization.operation, c.output, c.tile);
        }
        for (const TensorId input : c.inputs) {
          const auto group = index_.at(input, c.tile);
          const bool staged = std::ranges::any_of(
              group, [&](const Allocation* a) { return a->staged_for_compute(p); });
          if (!staged && !home_live(input, c.tile, p)) {
            fail("phase {}: {} input tensor {} is neither staged nor at home live on tile {}", p,
                 c.specialization.operation, input, c.tile);
          }
        }
      }
    }
  }

  // An alias names part of its parent's storage for part of the parent's life: both its bytes
  // and its lifetime lie within the parent's. A block that merely sits inside a larger one's
  // bytes while living outside its life (a resident block inside a scratch buffer) is a clash.
  static bool alias_within(const Allocation& alias, const Allocation& parent) {
    // A child at [0x120, 0x140) living [2, 4) fits a parent at [0x100, 0x200) living [1, 5). Were
    // the child to live [2, 6), it would outlast the parent and count as a clash.
    return parent.address <= alias.address && alias.end_saturating() <= parent.end_saturating() &&
           parent.live_from <= alias.live_from && alias.live_until <= parent.live_until;
  }

  // Per tile, a sweep over phases with the live set ordered by address: each allocation that
  // becomes live is compared with the live allocations whose bytes it meets.
  void check_overlaps() {
    for (std::uint16_t tile = 0; tile < schedule_.tile_count; ++tile) {
      std::vector<const Allocation*> list;
      for (const Allocation* a : by_tile_[tile]) {
        // Allocations without bytes or without a phase to live in cannot clash.
        if (a->live_from < a->live_until && a->size > 0) list.push_back(a);
      }
      if (list.size() < 2) continue;
      std::ranges::stable_sort(list, {}, &Allocation::live_from);
      // Ending lifetimes, earliest first, to retire before each new start.
      std::multimap<PhaseIndex, std::multimap<std::uint32_t, const Allocation*>::iterator> ends;
      std::multimap<std::uint32_t, const Allocation*> live;
      for (const Allocation* a : list) {
        // Ends are exclusive, so an allocation ending at phase 4 is retired before one starting at
        // 4 is compared, and the two may share bytes.
        while (!ends.empty() && ends.begin()->first <= a->live_from) {
          live.erase(ends.begin()->second);
          ends.erase(ends.begin());
        }
        const std::uint32_t end = a->end_saturating();
        // The live set is ordered by start address, so the scan can stop at the first block that
        // starts at or past this one's end. Blocks that start lower but end at or before this
        // address are skipped inside the loop.
        for (auto it = live.begin(); it != live.end() && it->first < end; ++it) {
          const Allocation* b = it->second;
          if (b->end_saturating() <= a->address) continue;
          // Either of the two may be the alias, since the one that becomes live first need not be
          // the larger.
          if (!alias_within(*a, *b) && !alias_within(*b, *a)) {
            fail(
                "tile {}: tensor {} [0x{:x}, 0x{:x}) live [{}, {}) overlaps tensor {} "
                "[0x{:x}, 0x{:x}) live [{}, {})",
                tile, a->tensor, a->address, end, a->live_from, a->live_until, b->tensor,
                b->address, b->end_saturating(), b->live_from, b->live_until);
          }
        }
        // The stored iterator lets the retiring step erase exactly this entry, even among several
        // at one address. Multimap iterators stay valid while other entries come and go.
        ends.emplace(a->live_until, live.emplace(a->address, a));
      }
    }
  }

  const Schedule& schedule_;
  const CheckOptions& options_;
  AllocationIndex index_;
  std::vector<std::vector<const Allocation*>> by_tile_;  // allocations on tiles below the count
  struct Read {
    PhaseIndex phase;
    TensorId tensor;
    std::uint16_t tile;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct ReadHash {
    std::size_t operator()(const Read& r) const noexcept {
      // Phase and tensor are multiplied by different constants before the xor; a plain xor would
      // give (1, 2, 0) and (2, 1, 0) the same hash.
      return std::hash<std::uint64_t>{}((r.phase * 0x9E3779B97F4A7C15ull) ^
                                        (r.tensor * 0xC2B2AE3D27D4EB4Full) ^ r.tile);
    }
  };
  // (phase, input tensor, tile) of every command.
  std::unordered_set<Read, ReadHash> reads_;
  std::vector<std::string> violations_;
};

}  // namespace

std::vector<std::string> schedule_violations(const Schedule& schedule,
                                             const CheckOptions& options) {
  return Checker(schedule, options).run();
}

void expect_valid_schedule(const Schedule& schedule, const CheckOptions& options) {
  // ADD_FAILURE is not fatal, so one call lists all the collected violations and the test carries
  // on.
  for (const std::string& violation : schedule_violations(schedule, options)) {
    ADD_FAILURE() << violation;
  }
}

}  // namespace nuv_compiler::testing
