#pragma once
// A plain double-precision CPU forward pass of the SigLIP vision encoder, written for
// clarity: it produces the expected activations that device results are checked against.
//
// Weights are row-major F32 as a checkpoint stores them ([out, in] for linear layers); all
// arithmetic is in double. Work is split over threads by whole output rows, and every output
// element is summed in a fixed order, so results do not depend on the thread count.

#include <algorithm>
#include <cstddef>
#include <span>
#include <thread>
#include <vector>

namespace siglip_fixture {

// Runs body(begin, end) over [0, count) in contiguous chunks of at least `grain` items, on up
// to all hardware threads.
template <class Body>
void parallel_chunks(std::size_t count, std::size_t grain, Body body) {
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1,
                                                      std::max<std::size_t>(1, count / grain));
  if (threads <= 1) {
    body(0, count);
    return;
  }
  std::vector<std::jthread> workers;
  const std::size_t per = (count + threads - 1) / threads;
  for (std::size_t begin = 0; begin < count; begin += per) {
    workers.emplace_back([=] { body(begin, std::min(count, begin + per)); });
  }
}

// Row-major rows × cols.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;

  Matrix() = default;
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), values(r * c, 0.0) {}
  double& at(std::size_t r, std::size_t c) { return values[r * cols + c]; }
  double at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
  std::span<const double> row(std::size_t r) const { return {values.data() + r * cols, cols}; }
};

struct ImageShape {
  std::size_t channels;
  std::size_t image_size;
  std::size_t patch_size;
};

// x · Wᵀ + b for W stored [out, in]; `bias` may be empty.
Matrix linear(const Matrix& x, std::span<const float> weight, std::span<const float> bias,
              std::size_t outputs);

// Each row to zero mean and unit (biased) variance, with `epsilon` added to the variance.
Matrix normalize_rows(const Matrix& x, double epsilon);
// normalize_rows, then the per-column scale and shift.
Matrix layer_norm(const Matrix& x, std::span<const float> scale, std::span<const float> shift,
                  double epsilon);

// GeLU in its tanh form, element by element.
Matrix gelu_tanh(const Matrix& x);

// softmax(Q Kᵀ / √d) for each of `heads` column groups of width d = cols / heads: row
// head × queries + q holds query q's weights over the keys in that head.
Matrix attention_weights(const Matrix& queries, const Matrix& keys, std::size_t heads);

// softmax(Q Kᵀ / √d) V, head by head.
Matrix attention(const Matrix& queries, const Matrix& keys, const Matrix& values,
                 std::size_t heads);

Matrix add(const Matrix& a, const Matrix& b);

// The image (channels × size × size, one image) cut into whole patches in row-major patch
// order, each patch's values over channels, kernel rows, kernel columns; pixels beyond whole
// patches are dropped. Rows = patches, columns = channels × patch × patch.
Matrix patch_rows(std::span<const float> pixels, const ImageShape& shape);

// The patch embedding computed directly as a stride-p convolution with bias, weight stored
// [hidden, channels, p, p]; one output row per patch.
Matrix patch_convolution(std::span<const float> pixels, const ImageShape& shape,
                         std::span<const float> weight, std::span<const float> bias,
                         std::size_t hidden);

}  // namespace siglip_fixture
