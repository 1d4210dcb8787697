#pragma once
// What the tests of the program on the simulated card share: scratch files, the wrapper's record
// of what the card saw, and the MAP road's package, which the program itself never writes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "kernel_build.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/packaging/packaging.hpp"
#include "program.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// What the card saw, from the wrapper's record: its lines, then the input bytes.
struct Record {
  std::vector<std::string> lines;
  std::string input;
};

inline Record read_record(const fs::path& path) {
  const std::string text = read_text(path);
  Record record;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("input ")) {
      record.input = text.substr(std::min(at, text.size()));
      EXPECT_EQ(line, fmt::format("input {}", record.input.size()));
      break;
    }
    record.lines.push_back(std::move(line));
  }
  return record;
}

// The MAP road's application, planned by the program's own MAP planning and packaged here: the
// program writes no package on that road, and the card needs one to play. The card checks that
// the tiles it is loaded with are this package's images, so a build that differs from the
// program's fails the run instead of passing it by accident. Reads the checkpoint and reference
// variables, and builds the kernels with the SDK of this process's environment.
inline std::expected<nuv_package::Application, std::string> map_application() {
  const auto stopped = [](const Stop& stop) {
    return std::unexpected(stop_text(stop.where, stop.error));
  };
  const auto failed = [](const nuv_runtime::RuntimeError& error) {
    return std::unexpected(error.message());
  };
  auto inputs = open_inputs();
  if (!inputs) return stopped(inputs.error());
  auto planned = plan_map_only(*inputs);
  if (!planned) return stopped(planned.error());
  auto objects = compile_objects(planned->kernels);
  if (!objects) return failed(objects.error());
  auto output = map_host_output(*planned);
  if (!output) return failed(output.error());
  nuv_runtime::ExecutableGraph graph;
  graph.schedule = std::move(planned->schedule);
  graph.host_inputs = std::move(planned->host.bindings);
  graph.host_outputs.push_back(std::move(*output));
  auto app = nuv_runtime::package_graph(graph, *objects);
  if (!app) return failed(app.error());
  return std::move(*app);
}

}  // namespace nuv_siglip_patch_e2e::testing
