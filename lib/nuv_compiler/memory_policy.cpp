/*
 * Turns named NUV21 memory regions into address arenas and builds checked policies from ordered
 * region lists. MemoryPolicy::nuv21 first checks the bounds and both orders, then maps each region
 * to its window, so the arenas keep the order of preference given by the caller. One name table
 * serves both directions of the name lookup, so printing and parsing agree.
 */
#include "nuv_compiler/memory_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_compiler {

std::string MemoryArena::debug() const {
  return fmt::format("MemoryArena {{ base: {}, limit: {} }}", base, limit);
}

MemoryArena nuv21_region_arena(Nuv21MemoryRegion region, std::uint32_t ordinary_low_base,
                               std::uint32_t data_limit) {
  switch (region) {
    case Nuv21MemoryRegion::OrdinaryLow:
      return {ordinary_low_base, kInterleavedBase};
    case Nuv21MemoryRegion::Interleaved:
      return {kInterleavedBase, kInterleavedLimit};
    case Nuv21MemoryRegion::OrdinaryHigh:
      return {kInterleavedLimit, data_limit};
  }
  // Reached only for a value outside the enum; the empty arena {0, 0} then fails validate(), as
  // its base is not below its limit.
  return {};
}

namespace {
constexpr std::array<std::pair<Nuv21MemoryRegion, std::string_view>, 3> kRegionNames{{
    {Nuv21MemoryRegion::OrdinaryLow, "ordinary-low"},
    {Nuv21MemoryRegion::Interleaved, "interleaved"},
    {Nuv21MemoryRegion::OrdinaryHigh, "ordinary-high"},
}};
}  // namespace

std::string_view nuv21_region_name(Nuv21MemoryRegion region) {
  for (const auto& [candidate, name] : kRegionNames) {
    if (candidate == region) return name;
  }
  return "unknown";
}

std::optional<Nuv21MemoryRegion> parse_nuv21_region(std::string_view name) {
  for (const auto& [region, candidate] : kRegionNames) {
    if (candidate == name) return region;
  }
  return std::nullopt;
}

bool unique_nuv21_regions(const std::vector<Nuv21MemoryRegion>& regions) {
  if (regions.empty()) return false;
  for (auto it = regions.begin(); it != regions.end(); ++it) {
    // Only later elements are searched, since earlier ones were already compared with this one.
    if (std::find(std::next(it), regions.end(), *it) != regions.end()) return false;
  }
  return true;
}

std::expected<MemoryPolicy, CompileError> MemoryPolicy::nuv21(
    std::uint32_t ordinary_low_base, std::uint32_t data_limit,
    const std::vector<Nuv21MemoryRegion>& resident_order,
    const std::vector<Nuv21MemoryRegion>& transient_order) {
  // Strict bounds on both sides leave the low and the high window at least one byte each; a low
  // base equal to kInterleavedBase would make an empty arena.
  if (ordinary_low_base >= kInterleavedBase || data_limit <= kInterleavedLimit ||
      data_limit > kTileMemoryLimit || !unique_nuv21_regions(resident_order) ||
      !unique_nuv21_regions(transient_order)) {
    return std::unexpected(CompileError::memory("invalid allocatable NUV21 SRAM bounds"));
  }
  // resident_headroom stays empty, so headroom() gives 0 for every tile until a caller fills the
  // list.
  MemoryPolicy policy;
  for (const Nuv21MemoryRegion region : resident_order) {
    policy.resident.push_back(nuv21_region_arena(region, ordinary_low_base, data_limit));
  }
  for (const Nuv21MemoryRegion region : transient_order) {
    policy.transient.push_back(nuv21_region_arena(region, ordinary_low_base, data_limit));
  }
  if (auto valid = policy.validate(); !valid) return std::unexpected(valid.error());
  return policy;
}

std::expected<void, CompileError> MemoryPolicy::validate() const {
  const auto bad = [](const MemoryArena& arena) { return arena.base >= arena.limit; };
  if (resident.empty() || transient.empty() || std::ranges::any_of(resident, bad) ||
      std::ranges::any_of(transient, bad)) {
    return std::unexpected(CompileError::memory("invalid tile-memory policy"));
  }
  return {};
}

}  // namespace nuv_compiler
