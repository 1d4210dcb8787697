// Every graph builder commits or leaves nothing: a refusal part-way, after steps that appended
// phases and allocations, ended or retained tensors and added host tensors, leaves the schedule
// and the host tensor set exactly as they were.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nuv_runtime/siglip/encoder_layer.hpp"
#include "nuv_runtime/siglip/host_matrix.hpp"
#include "nuv_runtime/siglip/layer_norm_affine.hpp"
#include "nuv_runtime/siglip/linear.hpp"
#include "nuv_runtime/siglip/map_head.hpp"
#include "siglip_schedule_support.hpp"
#include "siglip_support.hpp"

namespace nuv_runtime::siglip {
namespace {

using nuv_compiler::Schedule;
using nuv_compiler::rowwise::RowShardPlacement;
using testing::kDataBase;
using testing::kDataLimit;

// Reduces the host set to its binding names in push order, so that an added, dropped or reordered
// tensor shows up as a readable difference between two lists.
std::vector<std::string> names(const HostTensorSet& host) {
  std::vector<std::string> out;
  for (const auto& binding : host.bindings) out.push_back(binding.name);
  return out;
}

// Turns the builders' different result types into one string, so that all the cases fit one table.
// A build that succeeds yields "accepted", which contains none of the expected texts, so a builder
// that wrongly goes through fails the text check as well.
template <class T>
std::string message(const std::expected<T, RuntimeError>& result) {
  return result ? std::string("accepted") : result.error().message();
}

// Each case runs one builder on its own copy of the same parent input and then compares that copy
// with the untouched parent.
TEST(SiglipBuilders, EveryRefusalLeavesTheScheduleAndTheHostSetAsTheyWere) {
  const auto model = testing::tiny_model();
  // This check also covers the later tiny_model() calls, which are dereferenced without a test of
  // their own.
  if (!model) GTEST_SKIP() << "NUV_BUILD_DIR is not set";
  const testing::HostInput parent = testing::zero_input(*model, 13, "input");
  const auto rows = static_cast<std::uint16_t>(model->sequence_length());
  // Configurations the checkpoint's tensors disagree with only once a builder is well under way.
  auto narrow_mlp = *testing::tiny_model();
  // The graph then asks for 90 * 64 = 5760 values of fc1, while the checkpoint still holds 100 *
  // 64 = 6400.
  narrow_mlp.config.intermediate_size = 90;
  auto wide_mlp = *testing::tiny_model();
  // The opposite direction: 120 * 64 = 7680 values are needed and 6400 are there.
  wide_mlp.config.intermediate_size = 120;
  auto wide_hidden = *testing::tiny_model();
  // The input shards keep their 64 columns, so the layer norm's 128 cannot match them.
  wide_hidden.config.hidden_size = 128;
  // These sizes agree with the linear case's actual_inner of 64 and actual_output of 100, so that
  // case is refused for the tensor it consumes and not for its weights.
  const std::vector<float> weight(100 * 64, 0.5f);
  const std::vector<float> bias(100, 0.25f);

  struct Case {
    const char* name;
    std::string expected;
    std::function<std::string(Schedule&, HostTensorSet&, std::span<const RowShardPlacement>)>
        append;
  };
  // The lambdas capture by reference, so the models, weights and row count above have to stay
  // alive until the loop below has run them.
  const Case cases[] = {
      // One 32-byte row per tile fits the window: the last of 1473 shards finds no tile.
      {"host matrix without room for its last shard", "no tile can hold 32 bytes for host matrix m",
       [&](Schedule& s, HostTensorSet& host, auto) {
         // A row of 16 values at 2 bytes each takes 32 bytes, exactly the window from 0x60000 to
         // 0x60020, so no tile can take a second row.
         const std::vector<float> values(1473 * 16, 1.0f);
         return message(
             append_host_a16_matrix(s, "m", values, 1473, 16, 1, 0x60000, 0x60020, host));
       }},
      {"affine rows that are not in the schedule", "cannot retain unknown tensor 999999",
       [&](Schedule& s, HostTensorSet& host, auto) {
         const std::vector<float> values(16, 1.0f);
         // The placement names tensor 999999, which the schedule does not have. The shard looks
         // usable until the builder tries to retain its tensor.
         const std::vector placements{testing::shard(3, 0x60000, 0, 2, 16, 999999)};
         return message(
             push_named_layer_norm_affine(s, host, "norm", 16, placements, values, values));
       }},
      {"linear layer consuming an unknown tensor", "cannot end unknown tensor 999999",
       [&](Schedule& s, HostTensorSet& host, std::span<const RowShardPlacement> input) {
         return message(append_a16_linear_c16(s, input,
                                              {.rows = rows,
                                               .padded_inner = 64,
                                               .padded_output = 128,
                                               .actual_inner = 64,
                                               .actual_output = 100,
                                               .weight = weight,
                                               .bias = bias,
                                               .name = "linear",
                                               .row_block_dimension = 13,
                                               .tile_count = 1472,
                                               .data_base = kDataBase,
                                               .data_limit = kDataLimit,
                                               .consumed = {999999}},
                                              host));
       }},
      {"post layer norm wider than its input",
       "post_layernorm.affine affine dimensions do not match 128 columns",
       [&](Schedule& s, HostTensorSet& host, std::span<const RowShardPlacement> input) {
         return message(
             append_siglip_post_layer_norm(s, input, wide_hidden, kDataBase, kDataLimit, host));
       }},
      // Read once the head has appended everything up to its layer norm.
      {"head with an MLP narrower than its weights",
       "vision_model.head.mlp.fc1.weight holds 6400 values where the graph needs 5760",
       [&](Schedule& s, HostTensorSet& host, std::span<const RowShardPlacement> input) {
         return message(append_siglip_map_head(s, input, narrow_mlp, rows, 13, 1472, kDataBase,
                                               kDataLimit, host));
       }},
      // Read once the layer has appended its attention half.
      {"encoder layer with an MLP wider than its weights",
       "vision_model.encoder.layers.0.mlp.fc1.weight holds 6400 values where the graph needs "
       "7680",
       [&](Schedule& s, HostTensorSet& host, std::span<const RowShardPlacement> input) {
         return message(append_siglip_encoder_layer(s, input, wide_mlp,
                                                    {.layer = 0,
                                                     .rows = rows,
                                                     .columns = 64,
                                                     .row_block_dimension = 13,
                                                     .tile_count = 1472,
                                                     .memory = testing::encoder_policy()},
                                                    host));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole HostInput is copied, so the shards still name tensors of the schedule they are
    // passed with, and nothing one case appends can reach the next.
    testing::HostInput input = parent;
    const auto refused = c.append(input.schedule, input.host, input.shards);
    // A substring match leaves room for context around the message, and the full text is printed
    // when it fails.
    EXPECT_NE(refused.find(c.expected), std::string::npos) << refused;
    // Compares the whole schedule, not just its sizes, so a changed lifetime on an existing tensor
    // counts as a leftover too. EXPECT_TRUE keeps a failure from printing both schedules.
    EXPECT_TRUE(input.schedule == parent.schedule);
    EXPECT_EQ(names(input.host), names(parent.host));
    // The byte total is kept beside the bindings, so equal names alone would not show that it had
    // been restored.
    EXPECT_EQ(input.host.bytes, parent.host.bytes);
  }
}

}  // namespace
}  // namespace nuv_runtime::siglip
