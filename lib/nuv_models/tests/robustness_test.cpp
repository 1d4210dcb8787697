// Damaged inputs, made deterministically from valid ones: every outcome is a value or a
// ModelError, never a crash (the sanitizer build would stop on any stray read).

#include <gtest/gtest.h>

#include <string>

#include "nuv_models/weights.hpp"
#include "platform/random.hpp"
#include "support.hpp"

namespace nuv_models {
namespace {

// One to three byte edits: overwrite, insert or delete, at random places.
std::string damage(std::string text, nuv_platform::Rng& rng) {
  static constexpr char kBytes[] = "{}[]\",:0123456789.eE+- nul\\\x01\xff";
  const auto edits = 1 + rng.uniform_inclusive(2);
  for (std::uint64_t e = 0; e < edits && !text.empty(); ++e) {
    const std::size_t at = rng.uniform_inclusive(text.size() - 1);
    const char byte = kBytes[rng.uniform_inclusive(sizeof kBytes - 2)];
    switch (rng.uniform_inclusive(2)) {
      case 0:
        text[at] = byte;
        break;
      case 1:
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
        break;
      default:
        text.erase(at, 1);
        break;
    }
  }
  return text;
}

TEST(Robustness, DamagedConfigurationsGiveJsonErrors) {
  const std::string valid = testing::config_text({});
  ASSERT_TRUE(parse_config_json(valid).has_value());
  nuv_platform::Rng rng(11);
  int refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto config = parse_config_json(damage(valid, rng));
    if (!config) {
      EXPECT_EQ(config.error().kind(), ModelError::Kind::Json);
      ++refused;
    }
  }
  EXPECT_GT(refused, 1000);
}

TEST(Robustness, DamagedArchivesGiveSafeTensorsErrors) {
  testing::TempDir dir;
  const auto path = dir.path() / "t.safetensors";
  testing::write_tensors(path, {{"a", {nuv_platform::Dtype::F32, {2, 2}, {1, 2, 3, 4}}},
                                {"b", {nuv_platform::Dtype::F16, {3}, {}}},
                                {"c", {nuv_platform::Dtype::F32, {}, {7}}}});
  std::ifstream in(path, std::ios::binary);
  const std::string valid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nuv_platform::Rng rng(12);
  for (int i = 0; i < 500; ++i) {
    testing::write_file(path, damage(valid, rng));
    auto archive = TensorArchive::open(path);
    if (!archive) {
      EXPECT_EQ(archive.error().kind(), ModelError::Kind::SafeTensors);
      continue;
    }
    // Whatever survived is consistent: every lookup gives a value or a clean error.
    for (const char* name : {"a", "b", "c", "d"}) {
      auto values = archive->tensor_f32(name);
      auto shape = archive->tensor_shape(name);
      if (values && shape) {
        std::size_t count = 1;
        for (std::size_t d : *shape) count *= d;
        EXPECT_EQ(values->size(), count) << name;
      }
    }
  }
}

}  // namespace
}  // namespace nuv_models
