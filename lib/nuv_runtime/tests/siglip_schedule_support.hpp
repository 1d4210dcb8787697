#pragma once
// Reading a built SigLIP schedule back in the tests: where each step of a graph builder lies
// (found from the operations of its compute phases), which tensors its steps wrote, when they
// end, and whether the schedule is sound with the layer norms' beta rows read behind gamma.

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_compiler/memory_policy.hpp"
#include "nuv_compiler/schedule.hpp"
#include "nuv_compiler/testing/schedule_checker.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/host_tensors.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::testing {

using nuv_compiler::Allocation;
using nuv_compiler::kOpenEnd;
using nuv_compiler::PhaseIndex;
using nuv_compiler::Schedule;
using nuv_compiler::TensorId;

// The encoder's default tile-memory policy: resident data high, then low, then interleaved;
// transient data low, then interleaved, then high.
inline nuv_compiler::MemoryPolicy encoder_policy() {
  using Region = nuv_compiler::Nuv21MemoryRegion;
  return *nuv_compiler::MemoryPolicy::nuv21(
      0x68000, 0xE8000, {Region::OrdinaryHigh, Region::OrdinaryLow, Region::Interleaved},
      {Region::OrdinaryLow, Region::Interleaved, Region::OrdinaryHigh});
}

// A schedule on the whole card whose only content is a host matrix of the checkpoint's tokens
// by its hidden width, zeros unless `values` are given: a builder's input.
struct HostInput {
  Schedule schedule;
  siglip::HostTensorSet host;
  std::vector<nuv_compiler::rowwise::RowShardPlacement> shards;
};
inline HostInput zero_input(const nuv_models::SiglipWeights& model, std::uint16_t row_block,
                            const char* name = "encoder_input", std::vector<float> values = {}) {
  HostInput input;
  input.schedule.tile_count = 1472;
  const auto rows = static_cast<std::uint16_t>(model.sequence_length());
  const auto columns = static_cast<std::uint16_t>(model.config.hidden_size);
  if (values.empty()) values.resize(std::size_t{rows} * columns);
  auto shards = siglip::append_host_a16_matrix(input.schedule, name, values, rows, columns,
                                               row_block, 0x88000, 0xE8000, input.host);
  EXPECT_TRUE(shards.has_value()) << shards.error().message();
  if (shards) input.shards = std::move(*shards);
  return input;
}

// The beta row of every layer norm: the kernels read it right behind gamma, never by name.
inline std::vector<TensorId> layer_norm_betas(const Schedule& schedule) {
  std::map<std::pair<std::uint16_t, std::uint32_t>, TensorId> homes;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && a.live_from < a.live_until) homes[{a.tile, a.address}] = a.tensor;
  }
  std::set<TensorId> gammas;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.as_compute()) {
      for (const auto& c : compute->commands) {
        if (c.specialization.operation == "layer_norm_affine_f16") gammas.insert(c.inputs[1]);
      }
    }
  }
  std::vector<TensorId> betas;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && gammas.contains(a.tensor)) {
      betas.push_back(homes.at({a.tile, a.address + a.size}));
    }
  }
  return betas;
}

inline void expect_sound(const Schedule& schedule) {
  const auto violations = nuv_compiler::testing::schedule_violations(
      schedule, {.implicit_inputs = layer_norm_betas(schedule)});
  EXPECT_TRUE(violations.empty()) << violations.front();
}

// Where each lifetime edit of a layer happens, found from the operations of its compute phases:
// every edit comes right after the step that last consumes the tensors.
class LayerPhases {
 public:
  LayerPhases(const Schedule& schedule, PhaseIndex first, PhaseIndex end)
      : schedule_(schedule), end_(end) {
    for (PhaseIndex p = first; p < end; ++p) {
      if (const auto* compute = schedule.phases[p].as_compute()) {
        std::set<std::string> seen;
        for (const auto& c : compute->commands) {
          const std::string& operation = c.specialization.operation;
          if (seen.insert(operation).second) phases_[operation].push_back(p);
        }
      }
    }
  }

  // The compute phase of the n-th step with this operation.
  PhaseIndex at(const std::string& operation, std::size_t n = 0) const {
    const auto found = phases_.find(operation);
    EXPECT_TRUE(found != phases_.end() && n < found->second.size()) << operation << " " << n;
    return found == phases_.end() || n >= found->second.size() ? 0 : found->second[n];
  }
  // Every compute phase of this operation in [from, until).
  std::vector<PhaseIndex> between(const std::string& operation, PhaseIndex from,
                                  PhaseIndex until) const {
    std::vector<PhaseIndex> found;
    for (const PhaseIndex p : phases_.at(operation)) {
      if (from <= p && p < until) found.push_back(p);
    }
    return found;
  }
  // The outputs of the commands of a compute phase.
  std::vector<TensorId> outputs(PhaseIndex phase) const {
    std::vector<TensorId> tensors;
    for (const auto& c : schedule_.phases[phase].as_compute()->commands)
      tensors.push_back(c.output);
    return tensors;
  }
  PhaseIndex end() const { return end_; }

 private:
  const Schedule& schedule_;
  PhaseIndex end_;
  std::map<std::string, std::vector<PhaseIndex>> phases_;
};

// The home allocations that hold the output aliases of the commands of these phases: the row
// shards that a transition or a gather writes piece by piece.
inline std::vector<TensorId> shards_written(const Schedule& schedule, const LayerPhases& phases,
                                            const std::vector<PhaseIndex>& writers) {
  std::map<TensorId, const Allocation*> first_home;
  std::map<std::uint16_t, std::vector<const Allocation*>> homes_by_tile;
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home()) continue;
    first_home.try_emplace(a.tensor, &a);
    homes_by_tile[a.tile].push_back(&a);
  }
  std::set<TensorId> shards;
  for (const PhaseIndex p : writers) {
    for (const TensorId alias : phases.outputs(p)) {
      const Allocation& piece = *first_home.at(alias);
      for (const Allocation* a : homes_by_tile[piece.tile]) {
        if (a->tensor != alias && a->live_at(p) && a->address <= piece.address &&
            piece.address < a->end_saturating()) {
          shards.insert(a->tensor);
        }
      }
    }
  }
  return {shards.begin(), shards.end()};
}

// Every home allocation of the tensors lives until `until`.
inline void expect_end(const Schedule& schedule, const std::vector<TensorId>& tensors,
                       PhaseIndex until, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(tensors.empty());
  const std::set<TensorId> named(tensors.begin(), tensors.end());
  std::size_t seen = 0;
  for (const Allocation& a : schedule.allocations) {
    if (!a.kind.is_home() || !named.contains(a.tensor) || a.live_from == a.live_until) continue;
    EXPECT_EQ(a.live_until, until) << "tensor " << a.tensor << " on tile " << a.tile;
    ++seen;
  }
  EXPECT_GE(seen, named.size());
}

// Every byte the host fills for the constants named with this prefix (weights, biases, affine
// rows; not the activations, which end after their last use) stays resident: a home allocation
// live for the whole program holds each slice.
inline void expect_host_tensors_resident(const Schedule& schedule,
                                         const siglip::HostTensorSet& host, std::string_view prefix,
                                         std::initializer_list<std::string_view> activations = {}) {
  const auto logical = logical_tiles();
  std::map<std::pair<std::uint16_t, std::uint32_t>, const Allocation*> resident;
  for (const Allocation& a : schedule.allocations) {
    if (a.kind.is_home() && a.live_from == 0 && a.live_until == kOpenEnd) {
      resident[{a.tile, a.address}] = &a;
    }
  }
  for (const auto& binding : host.bindings) {
    if (!binding.name.starts_with(prefix) ||
        std::ranges::find(activations, binding.name) != activations.end()) {
      continue;
    }
    for (const auto& slice : binding.slices) {
      const auto found = resident.find({logical.at(slice.tile), slice.tile_address});
      EXPECT_TRUE(found != resident.end() && found->second->size >= slice.size)
          << binding.name << " at 0x" << std::hex << slice.tile_address;
    }
  }
}

// The tensors of the home allocations made from `allocations_before` on that stay open without
// being resident: what a builder leaves its caller. Allocations inside another one of them (the
// pieces a multiply writes into its output blocks) go with it; of two with the same bytes, the
// older tensor stands for both.
inline std::set<TensorId> left_open(const Schedule& schedule, std::size_t allocations_before) {
  std::map<std::uint16_t, std::vector<const Allocation*>> open_by_tile;
  for (std::size_t i = allocations_before; i < schedule.allocations.size(); ++i) {
    const Allocation& a = schedule.allocations[i];
    if (a.kind.is_home() && a.live_from != 0 && a.live_until == kOpenEnd) {
      open_by_tile[a.tile].push_back(&a);
    }
  }
  std::set<TensorId> open;
  for (const auto& [tile, allocations] : open_by_tile) {
    for (const Allocation* a : allocations) {
      const bool inside = std::ranges::any_of(allocations, [&](const Allocation* other) {
        const bool same = other->address == a->address && other->size == a->size;
        return other->tensor != a->tensor && other->address <= a->address &&
               a->end_saturating() <= other->end_saturating() &&
               (!same || other->tensor < a->tensor);
      });
      if (!inside) open.insert(a->tensor);
    }
  }
  return open;
}

}  // namespace nuv_runtime::testing
