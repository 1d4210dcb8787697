/*
 * Implements the numeric steps of the reference pass as free functions that build and return a new
 * Matrix and share no state. An image becomes one row per patch, either through patch_rows
 * followed by linear or directly through patch_convolution, and the remaining functions work on
 * such rows. The affine maps, the attention scores and the weighted sums are spread over threads
 * with parallel_chunks, where each worker writes its own elements and needs no lock. Sizes are not
 * checked, so callers must pass spans and matrices whose dimensions agree.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>

namespace siglip_fixture {

Matrix linear(const Matrix& x, std::span<const float> weight, std::span<const float> bias,
              std::size_t outputs) {
  const std::size_t inputs = x.cols;
  // Transposed to [in, out] so that the inner loop runs over contiguous outputs.
  std::vector<double> transposed(inputs * outputs);
  parallel_chunks(inputs, 64, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      for (std::size_t o = 0; o < outputs; ++o) {
        transposed[k * outputs + o] = weight[o * inputs + k];
      }
    }
  });
  Matrix y(x.rows, outputs);
  constexpr std::size_t kRowBlock = 8;
  // Rounds up so that a short last block is kept: 25 rows give (25 + 7) / 8 = 4 blocks, the last
  // holding row 24 alone.
  const std::size_t blocks = (x.rows + kRowBlock - 1) / kRowBlock;
  parallel_chunks(blocks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t block = first; block < last; ++block) {
      const std::size_t row_begin = block * kRowBlock;
      const std::size_t row_end = std::min(x.rows, row_begin + kRowBlock);
      for (std::size_t r = row_begin; r < row_end; ++r) {
        double* out = &y.values[r * outputs];
        // The sum starts from the bias and then takes inputs in ascending k. Keep that order:
        // floating-point addition is not associative, so another order can change the last bits.
        for (std::size_t o = 0; o < outputs; ++o) out[o] = bias.empty() ? 0.0 : bias[o];
      }
      // Inputs are the outer loop within a block, so one row of transposed weights serves up to
      // eight rows of x before the next is loaded.
      for (std::size_t k = 0; k < inputs; ++k) {
        const double* w = &transposed[k * outputs];
        for (std::size_t r = row_begin; r < row_end; ++r) {
          const double a = x.at(r, k);
          double* out = &y.values[r * outputs];
          for (std::size_t o = 0; o < outputs; ++o) out[o] += a * w[o];
        }
      }
    }
  });
  return y;
}

Matrix normalize_rows(const Matrix& x, double epsilon) {
  Matrix y(x.rows, x.cols);
  for (std::size_t r = 0; r < x.rows; ++r) {
    double mean = 0.0;
    for (double v : x.row(r)) mean += v;
    mean /= static_cast<double>(x.cols);
    double variance = 0.0;
    for (double v : x.row(r)) variance += (v - mean) * (v - mean);
    variance /= static_cast<double>(x.cols);
    // With a positive epsilon, a constant row comes out as zeros instead of dividing by zero. For
    // the row {1, 3} the mean is 2 and the variance 1, giving about -1 and 1.
    const double inverse = 1.0 / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < x.cols; ++c) y.at(r, c) = (x.at(r, c) - mean) * inverse;
  }
  return y;
}

Matrix layer_norm(const Matrix& x, std::span<const float> scale, std::span<const float> shift,
                  double epsilon) {
  Matrix y = normalize_rows(x, epsilon);
  for (std::size_t r = 0; r < y.rows; ++r) {
    // Scale and shift are indexed by column, so both need at least x.cols entries and apply alike
    // to each row.
    for (std::size_t c = 0; c < y.cols; ++c) y.at(r, c) = y.at(r, c) * scale[c] + shift[c];
  }
  return y;
}

Matrix gelu_tanh(const Matrix& x) {
  // acos(-1) is π, so k is √(2/π), about 0.798. For v = 1 the tanh argument is about 0.834 and the
  // result about 0.841.
  const double k = std::sqrt(2.0 / std::acos(-1.0));
  Matrix y = x;
  for (double& v : y.values) v = 0.5 * v * (1.0 + std::tanh(k * (v + 0.044715 * v * v * v)));
  return y;
}

Matrix attention_weights(const Matrix& queries, const Matrix& keys, std::size_t heads) {
  // Integer division: the column count must be a multiple of heads, or the leftover columns take
  // no part in the scores.
  const std::size_t width = queries.cols / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(width));
  Matrix weights(heads * queries.rows, keys.rows);
  parallel_chunks(weights.rows, 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t item = first; item < last; ++item) {
      // Evaluated left to right, this is the head index times the width, the head's first column.
      // With 3 queries, 8 columns and 4 heads, item 7 is head 2, so base is 4 and q is 1.
      const std::size_t base = item / queries.rows * width;
      const std::size_t q = item % queries.rows;
      double* row = &weights.values[item * keys.rows];
      double largest = -INFINITY;
      for (std::size_t j = 0; j < keys.rows; ++j) {
        double dot = 0.0;
        for (std::size_t d = 0; d < width; ++d) {
          dot += queries.at(q, base + d) * keys.at(j, base + d);
        }
        row[j] = dot * scale;
        largest = std::max(largest, row[j]);
      }
      double total = 0.0;
      for (std::size_t j = 0; j < keys.rows; ++j) {
        // Subtracting the largest score cancels out in the ratio but keeps exp from overflowing.
        // For finite scores the largest term is exactly 1, so total is never zero. Scores 1000 and
        // 999 become 1 and 0.368, then 0.731 and 0.269.
        row[j] = std::exp(row[j] - largest);
        total += row[j];
      }
      for (std::size_t j = 0; j < keys.rows; ++j) row[j] /= total;
    }
  });
  return weights;
}

// Gets the full weight table first, then averages the value rows with it. Values need one row per
// key and the same column split as the queries. The heads' results end up side by side in the
// query's row, with no output projection applied.
Matrix attention(const Matrix& queries, const Matrix& keys, const Matrix& values,
                 std::size_t heads) {
  const std::size_t width = queries.cols / heads;
  const Matrix weights = attention_weights(queries, keys, heads);
  Matrix out(queries.rows, queries.cols);
  parallel_chunks(weights.rows, 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t item = first; item < last; ++item) {
      const std::size_t base = item / queries.rows * width;
      const std::size_t q = item % queries.rows;
      const auto row = weights.row(item);
      for (std::size_t d = 0; d < width; ++d) {
        double sum = 0.0;
        for (std::size_t j = 0; j < keys.rows; ++j) sum += row[j] * values.at(j, base + d);
        // Workers handling different heads of one query write to the same row but to separate
        // column ranges, so they do not collide.
        out.at(q, base + d) = sum;
      }
    }
  });
  return out;
}

// Both matrices must have the same shape: the loop follows a's element count and does no
// broadcasting.
Matrix add(const Matrix& a, const Matrix& b) {
  Matrix y = a;
  for (std::size_t i = 0; i < y.values.size(); ++i) y.values[i] += b.values[i];
  return y;
}

Matrix patch_rows(std::span<const float> pixels, const ImageShape& shape) {
  const std::size_t p = shape.patch_size;
  const std::size_t s = shape.image_size;
  const std::size_t grid = s / p;
  Matrix rows(grid * grid, shape.channels * p * p);
  for (std::size_t patch = 0; patch < rows.rows; ++patch) {
    const std::size_t py = patch / grid;
    const std::size_t px = patch % grid;
    for (std::size_t column = 0; column < rows.cols; ++column) {
      // Splits the column into channel, kernel row and kernel column, the order of a convolution
      // weight's last three dimensions, so linear can use that weight unchanged. With image 13 and
      // patch 4, patch 4 column 21 is channel 1, offset 5, hence pixel (5, 5) at index (13 + 5) *
      // 13 + 5 = 239.
      const std::size_t channel = column / (p * p);
      const std::size_t within = column % (p * p);
      const std::size_t y = py * p + within / p;
      const std::size_t x = px * p + within % p;
      rows.at(patch, column) = pixels[(channel * s + y) * s + x];
    }
  }
  return rows;
}

// Reaches the result of linear over patch_rows by a separate route, equal up to rounding, which
// lets one check the other. Unlike in linear, the bias is required, with one entry per hidden
// unit.
Matrix patch_convolution(std::span<const float> pixels, const ImageShape& shape,
                         std::span<const float> weight, std::span<const float> bias,
                         std::size_t hidden) {
  const std::size_t p = shape.patch_size;
  const std::size_t s = shape.image_size;
  const std::size_t c = shape.channels;
  const std::size_t grid = s / p;
  Matrix out(grid * grid, hidden);
  for (std::size_t oy = 0; oy < grid; ++oy) {
    for (std::size_t ox = 0; ox < grid; ++ox) {
      for (std::size_t h = 0; h < hidden; ++h) {
        double sum = bias[h];
        for (std::size_t ch = 0; ch < c; ++ch) {
          for (std::size_t ky = 0; ky < p; ++ky) {
            for (std::size_t kx = 0; kx < p; ++kx) {
              // Widening the weight to double makes the product below a double one; float times
              // float could round before the sum.
              const double w = weight[((h * c + ch) * p + ky) * p + kx];
              sum += w * pixels[(ch * s + oy * p + ky) * s + ox * p + kx];
            }
          }
        }
        out.at(oy * grid + ox, h) = sum;
      }
    }
  }
  return out;
}

}  // namespace siglip_fixture
