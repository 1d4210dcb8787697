// The kernels the program builds, read back the way the simulated card reads them: every kernel
// a road's schedule calls describes itself in the linked image with the build parameters that
// the schedule-level simulator derives for each command from the schedule (the rows of both size
// variants among them), so that a card running the package computes what the simulator
// computes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <set>

#include "environment.hpp"
#include "fixture.hpp"
#include "kernel_build.hpp"
#include "kernel_effects/description.hpp"
#include "kernel_effects/effects.hpp"
#include "nuv_compiler/testing/schedule_simulator.hpp"
#include "nuv_elf/link.hpp"
#include "program.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
namespace effects = nuv_kernel_effects;
using nuv_compiler::Allocation;
using nuv_compiler::KernelCommand;
using nuv_compiler::Schedule;

// A linked image's bytes at its base, as a kernel's memory.
struct ImageMemory {
  const nuv_elf::LinkedImage& image;

  static bool read(void* context, std::uint32_t address, std::span<std::uint8_t> out) {
    const auto& image = static_cast<const ImageMemory*>(context)->image;
    if (address < image.base || address - image.base + out.size() > image.bytes.size()) {
      return false;
    }
    std::memcpy(out.data(), &image.bytes[address - image.base], out.size());
    return true;
  }
  effects::Memory view() const {
    return {.context = const_cast<ImageMemory*>(this), .read = read, .write = nullptr};
  }
};

class KernelEffectsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string())
        .set("OMBREL_SDK_ENABLED", testing::standin_sdk().string())
        .set("NUV_SIGLIP_REFERENCE",
             (testing::tiny_fixture() / "reference-b1.safetensors").string())
        // The commands keep their sizes, which the simulator reads.
        .set("NUV_SIGLIP_RETAIN_PROFILE_METADATA", "");
  }

  // Builds the kernels for `sizes`, links every kernel `schedule` calls, and compares each
  // command's parameters as the simulator derives them with its kernel's description. Returns
  // the parameters no description carries, as "operation: PARAMETER".
  std::set<std::string> descriptions_agree(const Schedule& schedule, const KernelSizes& sizes) {
    std::set<std::string> missing;
    const auto objects = compile_objects(sizes);
    EXPECT_TRUE(objects.has_value()) << objects.error().message();
    if (!objects) return missing;
    std::set<std::string> operations;
    for (const auto& phase : schedule.phases) {
      if (const auto* compute = phase.as_compute()) {
        for (const KernelCommand& c : compute->commands) {
          operations.insert(std::string(c.specialization.operation.str()));
        }
      }
    }
    nuv_elf::LinkOptions options{.image_base = 0x5C000,
                                 .entry_symbol = "nuv_stack_static_start",
                                 .retained_symbols = {},
                                 .externals = {}};
    for (const auto& operation : operations) {
      options.retained_symbols.push_back(std::string(effects::kEntryPrefix) + operation);
    }
    const auto image = nuv_elf::link(*objects, options);
    EXPECT_TRUE(image.has_value()) << image.error().message();
    if (!image) return missing;
    const ImageMemory memory{*image};
    std::map<std::string, effects::KernelBuild, std::less<>> described;
    for (const auto& operation : operations) {
      const auto symbol = std::string(effects::kEntryPrefix) + operation;
      const auto build = effects::describe_kernel(memory.view(), image->symbols.at(symbol));
      EXPECT_TRUE(build.has_value() && build->has_value()) << symbol;
      if (build.has_value() && build->has_value()) described.emplace(operation, **build);
    }

    // The commands' operands at their homes: the simulator reads only their sizes here.
    std::map<std::pair<nuv_compiler::TensorId, std::uint16_t>, const Allocation*> homes;
    for (const Allocation& a : schedule.allocations) {
      if (a.kind.is_home()) homes.try_emplace({a.tensor, a.tile}, &a);
    }
    // The rows of the size variants, from the whole schedule as the build takes them.
    const auto variants = nuv_compiler::testing::variant_rows(schedule);
    EXPECT_TRUE(variants.has_value()) << variants.error();
    if (!variants) return missing;
    std::size_t compared = 0;
    for (const auto& phase : schedule.phases) {
      const auto* compute = phase.as_compute();
      if (compute == nullptr) continue;
      for (const KernelCommand& c : compute->commands) {
        // Staged inputs have no home on the tile; the sizes read here are all of homes.
        const auto home = [&](nuv_compiler::TensorId tensor) -> const Allocation* {
          const auto found = homes.find({tensor, c.tile});
          return found == homes.end() ? nullptr : found->second;
        };
        std::vector<const Allocation*> inputs;
        for (const auto input : c.inputs) inputs.push_back(home(input));
        const auto wanted =
            nuv_compiler::testing::command_kernel_build(c, *home(c.output), inputs, *variants);
        if (!wanted) {
          ADD_FAILURE() << wanted.error();
          return missing;
        }
        const auto kernel = described.find(wanted->operation);
        if (kernel == described.end()) continue;
        for (const auto& [name, value] : wanted->parameters) {
          const auto found = kernel->second.parameters.find(name);
          if (found == kernel->second.parameters.end()) {
            missing.insert(fmt::format("{}: {}", wanted->operation, name));
            continue;
          }
          EXPECT_EQ(found->second, value) << wanted->operation << " " << name;
        }
        ++compared;
      }
    }
    EXPECT_GT(compared, 0u);
    return missing;
  }

  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  fs::path tmp_ = scratch_.path() / "tmp";
};

// Every size the simulator gives a command's kernel is in the kernel's description.
TEST_F(KernelEffectsBuild, EncoderAndMapKernelsDescribeWhatTheSimulatorGivesThem) {
  const auto inputs = open_inputs();
  ASSERT_TRUE(inputs.has_value());

  const auto encoder = plan_encoder(*inputs);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().error.message();
  const auto sizes = kernel_sizes(encoder->plan, encoder->attention);
  ASSERT_TRUE(sizes.has_value()) << sizes.error().message();
  EXPECT_THAT(descriptions_agree(encoder->plan.schedule, *sizes), ::testing::IsEmpty());

  const auto map = plan_map_only(*inputs);
  ASSERT_TRUE(map.has_value()) << map.error().error.message();
  EXPECT_THAT(descriptions_agree(map->schedule, map->kernels), ::testing::IsEmpty());
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
