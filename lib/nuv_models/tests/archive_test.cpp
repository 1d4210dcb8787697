/*
 * Exercises TensorArchive on small safetensors files in a temporary directory. The fixture writes
 * a file of five tensors before each test; the tests then read it by copy and in place, ask for
 * what it cannot give, alter its header on disk while it is mapped, and open damaged files. Errors
 * are compared by kind and mostly by full message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "nuv_models/archive.hpp"
#include "support.hpp"

namespace nuv_models {
namespace {

using nuv_platform::Dtype;

class TensorArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The F16 and BF16 tensors are given a shape but no values; their stored bytes follow from the
    // shape. They serve the dtype refusals and the raw view. "empty" and "scalar" are the two edge
    // shapes, a zero dimension and no dimension at all.
    testing::write_tensors(path_, {
                                      {"values", {Dtype::F32, {2, 3}, {1, 2, 3, 4, 5, 6}}},
                                      {"half", {Dtype::F16, {4}, {}}},
                                      {"brain", {Dtype::BF16, {1}, {}}},
                                      {"empty", {Dtype::F32, {0}, {}}},
                                      {"scalar", {Dtype::F32, {}, {-2.5f}}},
                                  });
  }
  // Must stay declared before path_, whose initializer calls dir_.path(); members are initialized
  // in declaration order.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "tensors.safetensors";
};

TEST_F(TensorArchiveTest, ReadsValuesAndShapes) {
  auto archive = TensorArchive::open(path_);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  // Comparing a std::expected with a plain value is true only if it holds a value and that value
  // is equal, so a failed lookup fails these checks without a separate test.
  EXPECT_EQ(archive->tensor_f32("values"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(archive->tensor_shape("values"), (std::vector<std::size_t>{2, 3}));
  // Two lookups of the same tensor give equal, independent copies.
  EXPECT_EQ(archive->tensor_f32("values"), archive->tensor_f32("values"));

  EXPECT_EQ(archive->tensor_f32("empty"), std::vector<float>{});
  EXPECT_EQ(archive->tensor_shape("empty"), (std::vector<std::size_t>{0}));
  // An empty shape still means one element, the product over no dimensions being 1, whereas the
  // shape {0} means none.
  EXPECT_EQ(archive->tensor_f32("scalar"), (std::vector<float>{-2.5f}));
  EXPECT_EQ(archive->tensor_shape("scalar"), std::vector<std::size_t>{});

  // In place, the same values; a moved tensor keeps them, the one it left holds none.
  for (const char* name : {"values", "empty", "scalar"}) {
    auto in_place = archive->tensor_f32_in_place(name);
    ASSERT_TRUE(in_place.has_value()) << name;
    // The move constructor swaps an empty span into the source, hence the size of 0 checked next.
    // Were the values in copy_, the span would still be right, as moving a vector keeps its
    // buffer.
    nuv_models::F32Tensor moved = std::move(*in_place);
    EXPECT_EQ(in_place->size(), 0u);
    const std::span<const float> values = moved;
    EXPECT_EQ(std::vector<float>(values.begin(), values.end()), archive->tensor_f32(name)) << name;
  }

  // The generic lookup hands the operation the stored view.
  auto bytes = archive->with_tensor(
      "half", [](const nuv_platform::TensorView& view) -> std::expected<std::size_t, ModelError> {
        // Returns a number and not the view, which borrows the mapping. Four half-precision values
        // of 2 bytes make the 8 expected below.
        return view.data.size();
      });
  EXPECT_EQ(bytes, 8u);
}

TEST_F(TensorArchiveTest, LookupFailuresLeaveTheArchiveUsable) {
  auto archive = TensorArchive::open(path_);
  ASSERT_TRUE(archive.has_value());
  struct Case {
    const char* name;
    bool as_floats;
    ModelError::Kind kind;
    const char* message;
  };
  // "Values" differs from the stored "values" only in case, so it pins exact name matching. "x"
  // appears under both settings because values and shapes must report a missing tensor alike.
  const Case cases[] = {
      {"half", true, ModelError::Kind::Invalid,
       "invalid SigLIP model: half has F16 data, expected F32"},
      {"brain", true, ModelError::Kind::Invalid,
       "invalid SigLIP model: brain has BF16 data, expected F32"},
      {"x", true, ModelError::Kind::SafeTensors, "SafeTensors error: tensor `x` not found"},
      {"Values", true, ModelError::Kind::SafeTensors,
       "SafeTensors error: tensor `Values` not found"},
      {"x", false, ModelError::Kind::SafeTensors, "SafeTensors error: tensor `x` not found"},
  };
  for (const auto& c : cases) {
    // Stays empty if the call wrongly succeeds, which the ASSERT after the branches then catches.
    std::optional<ModelError> error;
    if (c.as_floats) {
      if (auto r = archive->tensor_f32(c.name); !r) error = r.error();
      // Checks that the in-place read refuses with the very message of the copying one.
      auto in_place = archive->tensor_f32_in_place(c.name);
      ASSERT_FALSE(in_place.has_value()) << c.name;
      EXPECT_EQ(in_place.error().message(), c.message);
    } else {
      if (auto r = archive->tensor_shape(c.name); !r) error = r.error();
    }
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name;
    EXPECT_EQ(error->message(), c.message);
  }
  // A dtype other than F32 still has a shape, and earlier failures changed nothing.
  EXPECT_EQ(archive->tensor_shape("half"), (std::vector<std::size_t>{4}));
  EXPECT_EQ(archive->tensor_f32("values")->size(), 6u);
}

// The archive keeps the mapping alone and reads the header from it at every lookup: a header
// changed in the file after opening is the one a lookup finds, and a header spoilt since fails
// the lookup, not the open that came before it.
TEST_F(TensorArchiveTest, LookupsReadTheHeaderTheMappingHoldsNow) {
  auto archive = TensorArchive::open(path_);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  std::string bytes;
  {
    std::ifstream in(path_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The search includes the quotes, so it finds the whole key; the header precedes the tensor
  // data, so the first hit lies there.
  const std::size_t name = bytes.find("\"values\"");
  ASSERT_NE(name, std::string::npos);
  // Overwritten in place, so that the open mapping sees the new bytes.
  const auto overwrite = [&](std::size_t offset, std::string_view text) {
    // Opening for both in and out keeps the file's length. Plain output would truncate it, and
    // touching mapped pages past the new end would crash the process. The stream closes when the
    // lambda returns, so the bytes are written before the next lookup.
    std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  };

  // The new key is as long as the old one, 8 bytes with its quotes, so the stored header length
  // and the data offsets still hold.
  overwrite(name, "\"valuez\"");
  EXPECT_EQ(archive->tensor_f32("valuez"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  ASSERT_FALSE(archive->tensor_shape("values").has_value());
  EXPECT_EQ(archive->tensor_shape("values").error().message(),
            "SafeTensors error: tensor `values` not found");

  // Offset 8 is the first header byte, just after the 8-byte length.
  overwrite(8, "[");  // the header no longer starts a JSON object
  // Opening the spoilt file afresh supplies the expected message, so the checks below need not
  // spell out the parser's wording.
  const auto at_open = TensorArchive::open(path_);
  ASSERT_FALSE(at_open.has_value());
  ASSERT_EQ(at_open.error().kind(), ModelError::Kind::SafeTensors);
  const auto failure = [](const auto& result) {
    return result.has_value() ? std::string("no error") : result.error().message();
  };
  EXPECT_EQ(failure(archive->tensor_shape("valuez")), at_open.error().message());
  EXPECT_EQ(failure(archive->tensor_f32("valuez")), at_open.error().message());
  EXPECT_EQ(failure(archive->header()), at_open.error().message());

  // Undoing the one byte is enough for the same archive to work again, since it remembers no
  // failure.
  overwrite(8, "{");
  EXPECT_EQ(archive->tensor_shape("valuez"), (std::vector<std::size_t>{2, 3}));
}

// The 8-byte little-endian length, then the header.
std::string prefixed(const std::string& header) {
  // Byte i takes bits 8*i to 8*i+7: a header of 300 bytes (0x12C) starts with 2C 01 and six zero
  // bytes.
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return out + header;
}

TEST_F(TensorArchiveTest, BadFilesFailAtOpen) {
  auto missing = TensorArchive::open(dir_.path() / "absent.safetensors");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ModelError::Kind::Io);
  EXPECT_TRUE(missing.error().message().starts_with("I/O error: "));
  EXPECT_TRUE(missing.error().message().ends_with(": No such file or directory (os error 2)"));

  auto directory = TensorArchive::open(dir_.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ModelError::Kind::Io);

  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Strings with zero bytes are built with an explicit length, as the constructor would otherwise
  // stop at the first zero. A null message means that only the kind is checked. In the overlap
  // case `a` ends at byte 4 while `b` starts at 2; in the last, two F32 values need 8 bytes but
  // the range spans 4.
  const Case cases[] = {
      {"shorter than the header length", std::string("\x02\0\0", 3),
       "SafeTensors error: file of 3 bytes is too short for the 8-byte header length"},
      {"header length beyond the file", std::string("\x40\0\0\0\0\0\0\0{}", 10),
       "SafeTensors error: header length 64 runs past the end of the file (2 bytes follow it)"},
      {"header not JSON", std::string("\x05\0\0\0\0\0\0\0{nope", 13), nullptr},
      {"tensor beyond the data",
       prefixed(R"({"t": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})") + "abcd",
       "SafeTensors error: tensor data ends at byte 16 but the data section holds 4 bytes"},
      {"overlapping tensors",
       prefixed(R"({"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},)"
                R"( "b": {"dtype": "U8", "shape": [4], "data_offsets": [2, 6]}})") +
           "abcdef",
       "SafeTensors error: data of tensor `b` starts at byte 2 of the data section, expected 4 "
       "(tensors overlap or leave a gap)"},
      {"byte range and shape disagree",
       prefixed(R"({"t": {"dtype": "F32", "shape": [2], "data_offsets": [0, 4]}})") + "abcd",
       "SafeTensors error: tensor `t` spans 4 bytes but its shape needs 8 bytes of F32"},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / "bad.safetensors";
    testing::write_file(path, c.bytes);
    auto archive = TensorArchive::open(path);
    ASSERT_FALSE(archive.has_value()) << c.what;
    EXPECT_EQ(archive.error().kind(), ModelError::Kind::SafeTensors) << c.what;
    if (c.message != nullptr) {
      EXPECT_EQ(archive.error().message(), c.message) << c.what;
    }
  }
}

TEST_F(TensorArchiveTest, EveryTruncationOfAnArchiveIsAnError) {
  std::ifstream in(path_, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto path = dir_.path() / "cut.safetensors";
  // Steps through cuts at 0, 7, 14 and so on, stopping short of the full length. A cut in the
  // tensor data leaves the header whole, but its offsets then end past the bytes that remain.
  for (std::size_t length = 0; length < whole.size(); length += 7) {
    testing::write_file(path, whole.substr(0, length));
    auto archive = TensorArchive::open(path);
    ASSERT_FALSE(archive.has_value()) << length;
    // Rules out only the Invalid kind, so a cut may be reported as an I/O or as a safetensors
    // error.
    EXPECT_NE(archive.error().kind(), ModelError::Kind::Invalid);
  }
}

}  // namespace
}  // namespace nuv_models
