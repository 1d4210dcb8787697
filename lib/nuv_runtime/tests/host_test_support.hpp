/*
 * Builds small host-transfer fixtures by hand and checks refusals by their exact text. Slices go
 * into bindings, and bindings into a graph whose schedule has a tile count but nothing else set,
 * so a test can work on host data without compiling a model.
 */
#pragma once
// Shared helpers of the host layout, host plan and memory profile tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/executable_graph.hpp"
#include "nuv_runtime/packaging/host_layout.hpp"

namespace nuv_runtime::testing {

// Asserts that `result` failed with exactly this message.
template <class T>
::testing::AssertionResult fails_with(const std::expected<T, RuntimeError>& result,
                                      const std::string& message) {
  // A success counts as the failure here, and the text names the refusal that did not come.
  if (result) return ::testing::AssertionFailure() << "succeeded, expected \"" << message << '"';
  // The whole text has to match, so rewording a message breaks the tests that quote it.
  if (result.error().message() != message) {
    return ::testing::AssertionFailure()
           << "failed with \"" << result.error().message() << "\", expected \"" << message << '"';
  }
  return ::testing::AssertionSuccess();
}

inline nuv_package::RegionSlice slice(std::uint32_t tile, std::uint32_t tile_address,
                                      std::uint64_t file_offset, std::uint64_t size) {
  return {.tile = tile, .tile_address = tile_address, .file_offset = file_offset, .size = size};
}

inline nuv_package::Binding binding(std::string name,
                                    std::vector<nuv_package::RegionSlice> slices) {
  // The dtype is fixed and the shape stays empty; a test that depends on either has to set it
  // afterwards.
  return {.name = std::move(name), .dtype = "f16", .shape = {}, .slices = std::move(slices)};
}

inline StaticHostTransfer input(std::uint16_t tile, std::uint32_t address,
                                std::uint32_t host_offset, std::uint32_t bytes,
                                std::optional<std::uint32_t> copy = std::nullopt) {
  // Without `copy` the last field stays empty, as it does in output().
  return {HostDirection::ToTile, tile, address, host_offset, bytes, copy};
}

inline StaticHostTransfer output(std::uint16_t tile, std::uint32_t address,
                                 std::uint32_t host_offset, std::uint32_t bytes) {
  return {HostDirection::ToHost, tile, address, host_offset, bytes, std::nullopt};
}

// A graph on every tile of the card with the given host bindings and nothing scheduled.
inline ExecutableGraph host_graph(std::vector<nuv_package::Binding> inputs,
                                  std::vector<nuv_package::Binding> outputs = {}) {
  ExecutableGraph graph;
  graph.schedule.tile_count = nuv_exchange::kK350TileCount;
  graph.host_inputs = std::move(inputs);
  graph.host_outputs = std::move(outputs);
  return graph;
}

}  // namespace nuv_runtime::testing
