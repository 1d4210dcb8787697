#pragma once
// Hand-made packages for the card's emulator, and their runs as the host run drives them.
//
// A hand-made package holds the 64 tiles logical 0..63 of the K350 topology (the loader takes
// whole batches of 64), each tile's memory given as words by address. Every tile starts with the
// entry stub into its program at kProgram and holds the same small runtime: the worker barrier as
// code and the routines the card performs by their descriptions. Code is written with the
// system's own encoders (TileCode), exchange rows and host programs with the exchange encoding's
// builders, so these runs check the machine's reading of words against the writers'.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "card/applications.hpp"
#include "card/simulated_card.hpp"
#include "kernel_effects/description.hpp"
#include "nuv_driver/device.hpp"
#include "nuv_driver/host_session.hpp"
#include "nuv_driver/loader.hpp"
#include "nuv_exchange/topology.hpp"
#include "nuv_package/application.hpp"
#include "nuv_runtime/packaging/static_codegen/tile_code.hpp"
#include "sdk/testing/bootloader.hpp"

namespace nuv_card::testing {

inline constexpr std::uint32_t kStub = kImageAddress;
inline constexpr std::uint32_t kBarrier = 0x4C080;
inline constexpr std::uint32_t kHalt = 0x4C100;
inline constexpr std::uint32_t kHostRun = 0x4C200;
inline constexpr std::uint32_t kRepeatCall = 0x4C300;
inline constexpr std::uint32_t kComputeRun = 0x4C400;
inline constexpr std::uint32_t kCopyKernel = 0x4C500;
inline constexpr std::uint32_t kProgram = 0x4D000;
inline constexpr std::uint32_t kStackTop = 0x4F000;
inline constexpr std::uint32_t kPlans = 0x58000;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kStartupMark = 23;

using nuv_sdk::testing::sdk_bootloader;

inline std::uint16_t physical(std::uint16_t logical) {
  return nuv_exchange::k350_logical_to_physical(logical);
}

// The description words a routine or kernel carries at its entry, laid out as the reader of
// "kernel_effects/description.hpp" takes them.
inline std::vector<std::uint32_t> description(
    std::string_view operation,
    std::span<const std::pair<std::string, std::int64_t>> parameters = {}) {
  const auto text = nuv_kernel_effects::description_text(operation, parameters);
  EXPECT_TRUE(text.has_value()) << operation;
  std::vector<std::uint32_t> words = {nuv_kernel_effects::kDescriptionMarker, 0,
                                      static_cast<std::uint32_t>(text->size())};
  for (std::size_t i = 0; i < text->size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4 && i + k < text->size(); ++k) {
      word |= std::uint32_t{static_cast<std::uint8_t>((*text)[i + k])} << (8 * k);
    }
    words.push_back(word);
  }
  return words;
}

// Tile code from the system's encoders; an operand they refuse fails the test.
struct Code {
  nuv_runtime::static_codegen::TileCode code;

  template <class Result>
  Code& ok(Result result) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return *this;
  }
  Code& setzi(std::uint8_t reg, std::uint32_t value) { return ok(code.setzi(reg, value)); }
  Code& call(std::uint32_t target, std::uint8_t link) { return ok(code.call(target, link)); }
  Code& word(std::uint32_t word) {
    code.instruction(word);
    return *this;
  }
  // The start of every program: the stack of template bodies and the zero delta register.
  Code& start() { return setzi(11, kStackTop).setzi(15, 0); }
  // An exchange step as the generated program writes it.
  Code& exchange(std::uint32_t plan, bool active) {
    word(0x41800003);
    if (active) call(kBarrier, 7);
    return call(plan, 10);
  }
  Code& host_run(std::uint32_t phases, std::uint32_t table) {
    return setzi(2, phases).setzi(3, table).setzi(4, kStackTop).call(kHostRun, 9);
  }
  Code& repeat(std::uint32_t phases, std::uint32_t routine) {
    return setzi(2, phases).setzi(3, routine).call(kRepeatCall, 9);
  }
  Code& kernel(std::uint32_t entry, std::uint32_t output, std::uint32_t input,
               std::uint32_t argument) {
    return setzi(2, output).setzi(3, input).setzi(4, 0).setzi(5, argument).call(entry, 10);
  }
  Code& halt() { return ok(code.jump(kHalt)); }
  const std::vector<std::uint32_t>& words() const { return code.words; }
};

struct HandMade {
  TileWords memory;  // tile, address
  // No host transfer unless a test lays one out: pages 0 and the command page 1.
  nuv_package::HostExchange protocol = {kStartupMark,           1,      0,
                                        {{0, 4096}, {1, 4096}}, {1, 0}, {{"graph", 0, 0, {}, {}}}};

  // Every tile: the stub, the runtime and a program that halts.
  HandMade() {
    for (std::uint16_t logical = 0; logical < 64; ++logical) {
      const std::uint32_t tile = physical(logical);
      put(tile, kStub, Code().setzi(0, kProgram).word(0x43000000).words());
      put(tile, kBarrier, Code().word(0x43700000).words());  // br m7
      put(tile, kHalt, description("static_halt"));
      put(tile, kHostRun, description("static_host_run"));
      put(tile, kRepeatCall, description("static_repeat_call"));
      put(tile, kComputeRun, description("static_exchange_compute_run"));
      put(tile, kCopyKernel, description("copy_u64"));
      program(tile, Code().halt());
    }
  }

  void put(std::uint32_t tile, std::uint32_t address, std::span<const std::uint32_t> words) {
    for (const std::uint32_t word : words) {
      memory[tile][address] = word;
      address += 4;
    }
  }
  void program(std::uint32_t tile, const Code& code) {
    auto& words = memory[tile];
    words.erase(words.lower_bound(kProgram), words.lower_bound(kProgram + 0x1000));
    put(tile, kProgram, code.words());
  }

  nuv_package::Application application() const { return application_of_words(memory, protocol); }
};

// One run of an application on a card that emulates it, driven the way the host run drives it:
// load, start the session, invoke "graph", then acknowledge until tile 0 shows the trap state
// (twice at most) and collect the outputs.
struct EmulatedRun {
  SimulatedCard card;
  std::vector<std::uint8_t> output;
  std::optional<std::string> error;  // the first driver error

  EmulatedRun(const nuv_package::Application& app, std::span<const std::uint8_t> input,
              EmulationSettings settings = {}) {
    card.set_logging(false);
    card.emulate_application(app, settings);
    auto device = nuv_driver::Device::open("/dev/nuv0", card.system_calls());
    if (!device) {
      error = device.error().message();
      return;
    }
    auto loader = nuv_driver::Loader::create(*device, sdk_bootloader());
    if (!loader) {
      error = loader.error().message();
      return;
    }
    if (auto loaded = loader->load(app, kStartupMark); !loaded) {
      error = loaded.error().message();
      return;
    }
    auto session = nuv_driver::HostSession::create(*device, app.host_exchange);
    if (!session) {
      error = session.error().message();
      return;
    }
    if (auto started = session->start(); !started) {
      error = started.error().message();
      return;
    }
    auto call = session->invoke_deferred("graph", input);
    if (!call) {
      error = call.error().message();
      return;
    }
    for (int attempt = 0; attempt < 2 && card.context_state(physical(0), 0) != 3; ++attempt) {
      if (auto marked = device->write_sync_mark(kGs2, 1); !marked) {
        error = marked.error().message();
        return;
      }
      if (auto waited = device->wait_mark(kGs2, 0, std::chrono::seconds(1)); !waited) {
        error = waited.error().message();
        return;
      }
    }
    auto collected = session->collect(*call);
    if (!collected) {
      error = collected.error().message();
      return;
    }
    output = std::move(*collected);
  }

  bool complete() const {
    const auto figures = card.emulation();
    return figures && figures->complete;
  }
};

}  // namespace nuv_card::testing
