/*
 * Scans a lowered tile program once, front to back, folds repeated exchange/compute pairs into
 * runs and lays their tables out one after another from the caller's cursor.
 * exchange_row_is_active gives the flag stored with a pair, and same_compute_abi decides whether a
 * pair may join the run that an earlier call opened. The StepWalk carries both the step index and
 * the number of exchanges passed; that second count selects the plan address, so the scan must
 * move through the walk and not by index alone.
 */
#include "nuv_runtime/packaging/static_codegen/compact_runs.hpp"

#include <iterator>

#include "nuv_exchange/instructions.hpp"
#include "nuv_runtime/packaging/static_codegen/step_walk.hpp"

namespace nuv_runtime::static_codegen {
namespace {

using Wide = std::uint64_t;
// Cursors are summed in 64 bits and compared with this limit, so a table past the 32-bit range is
// noticed instead of wrapping.
constexpr Wide kMaxAddress = 0xFFFFFFFF;

RuntimeError error(const char* text) {
  return RuntimeError::message(text);
}

template <class Left, class Right>
bool same_words(const Left& left, const Right& right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return false;
  }
  return true;
}

}  // namespace

bool exchange_row_is_active(const nuv_compiler::SharedRow& row) {
  // The order matters: front() is read only from a row that exists and has words. A null row
  // counts as active too.
  return row == nullptr || row->empty() || row->front() != nuv_exchange::sans(0);
}

bool same_compute_abi(const nuv_compiler::LoweredComputeCommand& left,
                      const nuv_compiler::LoweredComputeCommand& right) {
  return left.specialization().operation == right.specialization().operation &&
         left.output_address == right.output_address &&
         same_words(left.input_addresses, right.input_addresses) &&
         same_words(left.arguments(), right.arguments());
}

std::expected<CompactRunPlan, RuntimeError> plan_exchange_compute_runs(
    const nuv_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::uint32_t cursor, bool enabled) {
  CompactRunPlan plan{{}, cursor};
  if (!enabled) return plan;
  const auto& steps = program.steps;
  const std::size_t exchange_steps = steps.exchange_count();
  // Surplus addresses are refused here; a shortage is noticed only when a run needs the absent
  // entry.
  if (plan_addresses.size() > exchange_steps) {
    return std::unexpected(error("unused exchange plan while finding compact compute runs"));
  }

  Wide table_cursor = cursor;
  // The scan moves forward through the steps; a failed start looks at most two steps ahead.
  StepWalk walk = StepWalk::from_start(steps);
  std::vector<bool> active;  // per iteration of the run being formed
  // Two pairs are four steps, so a start needs three more steps behind it.
  while (walk.index + 3 < steps.size()) {
    const auto* exchange = walk.step().as_exchange();
    auto probe = std::next(walk.at);
    const nuv_compiler::LoweredComputeCommand* first =
        exchange != nullptr ? (*probe).as_compute() : nullptr;
    // The run call has no register for scalar arguments, so a kernel that takes some cannot open a
    // run.
    if (first == nullptr || first->arguments().size() != 0 || first->input_addresses.size() != 2) {
      walk.advance();
      continue;
    }
    active.assign(1, exchange_row_is_active(exchange->row));
    std::size_t end = walk.index + 2;
    ++probe;  // at step `end`
    while (end + 1 < steps.size()) {
      const auto* next_exchange = (*probe).as_exchange();
      if (next_exchange == nullptr) break;
      const auto* next = (*std::next(probe)).as_compute();
      if (next == nullptr || !same_compute_abi(*first, *next)) break;
      active.push_back(exchange_row_is_active(next_exchange->row));
      end += 2;
      std::advance(probe, 2);
    }
    const std::size_t iterations = active.size();
    // A lone pair is left to be emitted normally; the walk moves one step, onto the compute step,
    // which the next pass skips.
    if (iterations < 2) {
      walk.advance();
      continue;
    }

    // Rounds up to a word: 0x1006 becomes 0x1008. Without a run the cursor keeps its unaligned
    // value.
    table_cursor = (table_cursor + 3) & ~Wide{3};
    if (table_cursor > kMaxAddress) {
      return std::unexpected(error("compact exchange/compute run table address overflow"));
    }
    ExchangeComputeRun run{{}, walk.index, iterations, static_cast<std::uint32_t>(table_cursor)};
    run.table_entries.reserve(iterations);
    // The run's exchange steps are consecutive exchange steps of the program.
    for (std::size_t k = 0; k < iterations; ++k) {
      // Compute steps do not count: with 5 exchanges passed, a run of three uses addresses 5, 6
      // and 7.
      const std::size_t ordinal = walk.exchanges_before + k;
      if (ordinal >= plan_addresses.size()) {
        return std::unexpected(error("compact compute run exchange has no plan address"));
      }
      const std::uint32_t address = plan_addresses[ordinal];
      if (address % 4 != 0) {
        return std::unexpected(error("exchange plan address is not word aligned"));
      }
      // Alignment leaves bit 0 free, so 0x2000 is stored as 0x2001 when active.
      run.table_entries.push_back(address | (active[k] ? 1u : 0u));
    }
    const Wide table_bytes = Wide{4} * iterations;
    if (table_bytes > kMaxAddress) {
      return std::unexpected(error("compact exchange/compute run table size overflow"));
    }
    table_cursor += table_bytes;
    if (table_cursor > kMaxAddress) {
      return std::unexpected(error("compact exchange/compute run table address overflow"));
    }
    plan.runs.push_back(std::move(run));
    // Resuming behind the run keeps runs disjoint and in ascending step order, as emit_steps
    // needs.
    walk.advance_to(end);
  }
  plan.end = static_cast<std::uint32_t>(table_cursor);
  return plan;
}

}  // namespace nuv_runtime::static_codegen
