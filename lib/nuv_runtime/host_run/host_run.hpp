#pragma once
// The host run: one packaged application brought up on the card and run once. The card is
// reset and configured, the tile images loaded, the application's one generated host call
// driven through a host-exchange session with the host input, the tiles' completion made sure
// of, and the host output bytes returned. Failures at the session's start-up rendezvous, at the
// host call and at the completion check carry two snapshots of the card (run_diagnostics.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "nuv_driver/device.hpp"
#include "nuv_driver/system_calls.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/host_run/host_run_options.hpp"

namespace nuv_runtime {

// Host outputs in file-offset order: every host-output binding's bytes, in binding order.
using HostOutput = std::vector<std::uint8_t>;

// Runs `app` on the card behind `device_path` with the host input bytes (every host-input
// tensor's bytes, concatenated in binding order). Every signal of the calling thread is blocked
// first and stays blocked after the run, also when it fails.
std::expected<HostOutput, RuntimeError> run_host_with_options(
    const nuv_package::Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::filesystem::path& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options);

// The same through another system: signal blocking, the device node, the clock and the sleeps
// of every wait all go through `system`. The device, the loader and the session are released
// in reverse order of their making on every way out.
std::expected<HostOutput, RuntimeError> run_host_impl(const nuv_package::Application& app,
                                                      std::span<const std::uint8_t> bootloader,
                                                      std::span<const std::uint8_t> configuration,
                                                      const std::filesystem::path& device_path,
                                                      std::span<const std::uint8_t> input,
                                                      const HostRunOptions& options,
                                                      const nuv_driver::SystemCalls& system);

// The first n bytes of `input`, n being the largest end of the call's input slices (0 without
// any); bytes beyond are ignored.
std::expected<std::span<const std::uint8_t>, RuntimeError> call_input(
    const nuv_package::HostCall& call, std::span<const std::uint8_t> input);

// Whether the tile's supervisor stands at its completion trap (state 3). A timed-out read
// counts as not there yet; every other driver error is passed on.
std::expected<bool, RuntimeError> completion_reached(nuv_driver::Device& device,
                                                     std::uint16_t physical_tile);

// Makes sure the device took its final acknowledgement: at most two attempts, each writing mark
// 1 to GS2 unless the completion tile is already done, then waiting up to 1 s for the mark to be
// consumed or for completion.
std::expected<void, RuntimeError> finish_host_graph(nuv_driver::Device& device,
                                                    const nuv_package::Application& app);

// Waits up to 1 s for the completion tile's completion trap and requires its completion word
// to be 1.
std::expected<void, RuntimeError> verify_runtime_completion(nuv_driver::Device& device,
                                                            const nuv_package::Application& app);

}  // namespace nuv_runtime
