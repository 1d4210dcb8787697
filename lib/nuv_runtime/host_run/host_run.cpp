/*
 * Brings a card up for one packaged application, drives its single host call and returns the
 * output bytes. run_host_impl goes step by step from blocking signals to collecting output, and
 * the first failing step ends the run with its error. finish_host_graph and
 * verify_runtime_completion both use completion_slice to find the tile to watch and
 * completion_reached to poll it; they run in that order, before the output is collected. Their
 * waits take the time from the device's own system calls.
 */
#include "nuv_runtime/host_run/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "nuv_driver/host_session.hpp"
#include "nuv_driver/loader.hpp"
#include "nuv_runtime/host_run/run_diagnostics.hpp"
#include "platform/checked.hpp"
#include "platform/log.hpp"

namespace nuv_runtime {
namespace {

using namespace std::chrono_literals;
using nuv_driver::Device;
using nuv_driver::DriverError;
using nuv_package::Application;
using nuv_platform::log::field;

constexpr std::string_view kTarget = "nuv_runtime";
constexpr std::uint32_t kFinalAcknowledgement = 1;
constexpr int kAcknowledgementAttempts = 2;
// Applies to each wait separately: two acknowledgement attempts and the completion check after
// them can poll for about 2 × 1 s + 1 s = 3 s at worst, apart from the time the driver calls take.
constexpr std::chrono::nanoseconds kDeadline = 1s;
constexpr std::uint64_t kPollMicros = 100;
constexpr std::uint32_t kCompletionState = 3;

std::unexpected<RuntimeError> fail(std::string text) {
  return std::unexpected(RuntimeError::message(std::move(text)));
}

std::unexpected<RuntimeError> fail(DriverError error) {
  return std::unexpected(RuntimeError(std::move(error)));
}

// A deadline on the device's own clock, so that a simulated card keeps its waits virtual.
class Deadline {
 public:
  // system_ is declared before end_ and so is initialised first, since end_ reads the clock
  // through it. Only a reference is kept, so the system calls must outlive the deadline.
  explicit Deadline(Device& device)
      : system_(device.system()), end_(system_.now(system_.context) + kDeadline) {}
  bool passed() const { return system_.now(system_.context) >= end_; }
  void sleep() const { system_.sleep(system_.context, kPollMicros); }

 private:
  const nuv_driver::SystemCalls& system_;
  std::chrono::nanoseconds end_;
};

// The length of a call's input or output bytes.
std::expected<std::uint64_t, RuntimeError> buffer_length(
    std::span<const nuv_package::HostSlice> slices) {
  const auto end = nuv_package::slices_end(slices);
  if (!end) return fail("host call slice range overflow");
  return *end;
}

// The completion word's slice, with its tile as the debug access names it.
struct Completion {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};

// Looks the binding up by name among the outputs and uses only its first slice. A binding without
// slices is refused like a missing one, because there would be no front() to take.
std::expected<Completion, RuntimeError> completion_slice(const Application& app) {
  const auto binding =
      std::ranges::find(app.outputs, nuv_package::kCompletionBinding, &nuv_package::Binding::name);
  if (binding == app.outputs.end() || binding->slices.empty()) {
    return fail("application has no runtime completion binding");
  }
  const nuv_package::RegionSlice& slice = binding->slices.front();
  // A wider id must never be cut down to another tile's and its completion taken for ours.
  const auto tile = nuv_platform::narrow<std::uint16_t>(slice.tile);
  // Tile 65541, say, would turn into tile 5 if cut to 16 bits, so it ends the run instead.
  if (!tile) return std::unexpected(RuntimeError(tile.error()));
  return Completion{*tile, slice.tile_address};
}

std::string register_outcome(const nuv_driver::DriverResult<std::uint32_t>& value) {
  return value ? fmt::format("{}", *value) : fmt::format("error({})", value.error().message());
}

// The driver error of a failed step, with both snapshots of the card as it is now.
RuntimeError with_snapshots(std::string_view context, const DriverError& error, Device& device,
                            const Application& app) {
  return RuntimeError::around(
      std::string(context), error,
      fmt::format("; supervisor states: {}; device outputs: {}",
                  supervisor_state_summary(device, app), host_source_summary(device, app)));
}

}  // namespace

std::expected<std::span<const std::uint8_t>, RuntimeError> call_input(
    const nuv_package::HostCall& call, std::span<const std::uint8_t> input) {
  const auto length = buffer_length(call.inputs);
  if (!length) return std::unexpected(length.error());
  if (input.size() < *length) return fail("host input is shorter than generated call range");
  // The check above makes the cast lossless, as the length is at most input.size(). With a length
  // of 64, an input of 100 bytes gives its first 64 and one of 60 bytes fails.
  return input.first(static_cast<std::size_t>(*length));
}

std::expected<bool, RuntimeError> completion_reached(Device& device, std::uint16_t physical_tile) {
  const auto state = device.tile_context_state(physical_tile, 0);
  if (state) return *state == kCompletionState;
  // Treating a timeout as not reached leaves the decision to the caller: the polling loops try
  // again until their own limit.
  if (state.error().kind() == DriverError::Kind::Timeout) return false;
  return fail(state.error());
}

// Success means that the marks were consumed or the tile is at its trap, not that the run
// completed. If both marks are consumed while the tile is still short of its trap, the loop simply
// ends and verify_runtime_completion does the remaining wait.
std::expected<void, RuntimeError> finish_host_graph(Device& device, const Application& app) {
  const auto completion = completion_slice(app);
  if (!completion) return std::unexpected(completion.error());
  for (int attempt = 0; attempt < kAcknowledgementAttempts; ++attempt) {
    const auto done = completion_reached(device, completion->tile);
    if (!done) return std::unexpected(done.error());
    if (*done) continue;
    if (auto written = device.write_sync_mark(nuv_driver::reg::kGs2, kFinalAcknowledgement);
        !written) {
      return fail(written.error());
    }
    const Deadline deadline(device);
    for (;;) {
      // Completion is tested before the mark, so a tile that has reached its trap counts as
      // success even if GS2 still holds 1.
      const auto reached = completion_reached(device, completion->tile);
      if (!reached) return std::unexpected(reached.error());
      if (*reached) return {};
      const auto acknowledge = device.read_config(nuv_driver::reg::kGs2);
      if (!acknowledge) return fail(acknowledge.error());
      // Zero means the mark was consumed. The tile was not done a moment ago, so a following
      // attempt looks again and writes a second mark if it still is not.
      if (*acknowledge == 0) break;
      if (deadline.passed()) return fail("host graph did not consume its final acknowledgement");
      deadline.sleep();
    }
  }
  return {};
}

std::expected<void, RuntimeError> verify_runtime_completion(Device& device,
                                                            const Application& app) {
  const auto completion = completion_slice(app);
  if (!completion) return std::unexpected(completion.error());
  const Deadline deadline(device);
  for (;;) {
    const auto reached = completion_reached(device, completion->tile);
    if (!reached) return std::unexpected(reached.error());
    if (*reached) {
      // The word is read only once the trap is reached; a value other than 1 then fails at once
      // instead of being polled further.
      const auto word = device.read_tile_word(completion->tile, completion->address);
      if (!word) return fail(word.error());
      if (*word != 1)
        return fail("host graph reached its completion trap before storing completion");
      return {};
    }
    // Tested after the state read, so a completion that arrives during the last sleep still
    // counts.
    if (deadline.passed()) {
      const auto gs1 = device.read_config(nuv_driver::reg::kGs1);
      const auto gs2 = device.read_config(nuv_driver::reg::kGs2);
      return fail(fmt::format(
          "host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: "
          "{}",
          register_outcome(gs1), register_outcome(gs2), supervisor_state_summary(device, app),
          host_source_summary(device, app)));
    }
    deadline.sleep();
  }
}

std::expected<HostOutput, RuntimeError> run_host_with_options(
    const Application& app, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration, const std::filesystem::path& device_path,
    std::span<const std::uint8_t> input, HostRunOptions options) {
  return run_host_impl(app, bootloader, configuration, device_path, input, options,
                       nuv_driver::linux_system_calls());
}

std::expected<HostOutput, RuntimeError> run_host_impl(const Application& app,
                                                      std::span<const std::uint8_t> bootloader,
                                                      std::span<const std::uint8_t> configuration,
                                                      const std::filesystem::path& device_path,
                                                      std::span<const std::uint8_t> input,
                                                      const HostRunOptions& options,
                                                      const nuv_driver::SystemCalls& system) {
  // Refused before signals are blocked or the device is opened, so such an application leaves both
  // untouched.
  if (app.host_exchange.calls.empty()) return fail("application has no generated host graph call");
  if (auto blocked = nuv_driver::block_device_interrupt_signals(system); !blocked) {
    return fail(blocked.error());
  }
  // Declared in the order of making, so every way out releases the session, then the device.
  auto device = Device::open(device_path, system);
  if (!device) return fail(device.error());
  if (auto initialized = device->initialize(); !initialized) return fail(initialized.error());
  if (auto replayed = device->replay_configuration(configuration); !replayed) {
    return fail(replayed.error());
  }
  {
    // The inner scope releases the loader once the images are loaded, before the configuration
    // writes and the session use the same device.
    auto loader = nuv_driver::Loader::create(*device, bootloader);
    if (!loader) return fail(loader.error());
    if (auto loaded = loader->load(app, app.host_exchange.startup_mark); !loaded) {
      return fail(loaded.error());
    }
  }
  for (const nuv_package::DeviceConfigWrite& write : app.device_config_writes) {
    if (auto written = device->write_config(write.offset, write.value); !written) {
      return fail(written.error());
    }
  }

  auto session = nuv_driver::HostSession::create(*device, app.host_exchange);
  if (!session) return fail(session.error());
  if (options.write_jitter) {
    const HostWriteJitter& jitter = *options.write_jitter;
    // The seed is logged because it may have been drawn at random; setting
    // NUV_HOST_WRITE_JITTER_SEED to the logged value gives a later run the same seed.
    NUV_INFO(kTarget, "enabling host acknowledgement jitter", field("seed", jitter.seed),
             field("max_delay_us", jitter.max_delay.count()));
    session->set_write_jitter(jitter.seed, jitter.max_delay);
  }
  if (auto started = session->start(); !started) {
    return std::unexpected(
        with_snapshots("generated host startup rendezvous", started.error(), *device, app));
  }

  const std::vector<nuv_package::HostCall>& calls = session->protocol().calls;
  for (const nuv_package::HostCall& call : calls) {
    // Only the overflow check matters here; the length itself is dropped. A bad output range thus
    // stops the run before the call is made rather than at collection.
    if (auto end = buffer_length(call.outputs); !end) return std::unexpected(end.error());
  }
  if (calls.size() != 1) return fail("the static host runtime requires exactly one generated call");
  const nuv_package::HostCall& call = calls.front();
  const auto call_bytes = call_input(call, input);
  if (!call_bytes) return std::unexpected(call_bytes.error());
  // The result is kept for collect(), which runs only after the completion check, so output is not
  // taken from an unfinished graph.
  const auto invoked = session->invoke_deferred(call.name, *call_bytes);
  if (!invoked) {
    return std::unexpected(with_snapshots(fmt::format("generated host call {}", call.name),
                                          invoked.error(), *device, app));
  }

  // Must come before the completion check, which only watches and writes no mark: a tile still
  // waiting for the acknowledgement would run into that check's deadline.
  if (auto finished = finish_host_graph(*device, app); !finished) {
    return std::unexpected(finished.error());
  }
  if (auto verified = verify_runtime_completion(*device, app); !verified) {
    return std::unexpected(verified.error());
  }
  // The collected bytes lie by file offset, zero where no slice lands, as long as the call's
  // largest output slice end.
  auto output = session->collect(*invoked);
  if (!output) return fail(output.error());

  // Both read the card, so they are made only when the events are recorded.
  NUV_DEBUG(kTarget, "host exchange supervisor states",
            field("states", supervisor_state_summary(*device, app)));
  NUV_DEBUG(kTarget, "host exchange device sources",
            field("sources", host_source_summary(*device, app)));
  return std::move(*output);
}

}  // namespace nuv_runtime
