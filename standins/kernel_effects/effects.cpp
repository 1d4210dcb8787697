/*
 * Carries out on the host what a tile kernel does to its memory. run_kernel looks the operation up
 * by its full name and hands the matching effect function a Kernel, which wraps the build
 * parameters, the call's registers and the memory callbacks. An effect takes its sizes from
 * arguments or build parameters, reads its inputs, computes on FP32 values or moves raw halves and
 * bytes, and writes the output. Inputs are read in full before the first write, so the output may
 * overlap them. Failures return as strings, passed up by NUV_TRY.
 */
#include "kernel_effects/effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include "kernel_effects/block_orders.hpp"
#include "platform/half.hpp"

namespace nuv_kernel_effects {

// The code is a sign bit, four exponent bits and three mantissa bits. For example 0x41 has
// exponent 8 and mantissa 1, so it is 1.125 * 2^0 = 1.125.
float f143_to_f32(std::uint8_t bits) {
  // This pattern would otherwise be negative zero; it is the format's one NaN.
  if (bits == 0x80) return std::numeric_limits<float>::quiet_NaN();
  const int exponent = (bits >> 3) & 0xF;
  const int mantissa = bits & 0x7;
  // Exponent 0 has no implicit leading one and counts in steps of 2^-10, so 0x07 is 7 * 2^-10 and
  // the next code, 0x08, is 2^-7 = 8 * 2^-10. The top exponent is an ordinary one: 0x7F is 1.875 *
  // 2^7 = 240.
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (bits & 0x80) != 0 ? -magnitude : magnitude;
}

namespace {

// Values are read straight into host integers and floats.
static_assert(std::endian::native == std::endian::little);

// The largest size an effect takes from a parameter or an argument, and the largest range it
// reads or writes at once: more than any tile holds, so that a wild size fails as a refused
// range instead of allocating gigabytes, and small enough that a product of two sizes and an
// element width stays far inside 64 bits.
constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 24;
// An exclusive end: a range may finish exactly here.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

using Done = std::expected<void, std::string>;
template <class T>
using Expected = std::expected<T, std::string>;

// Every half once, so that whole layers decode at table speed.
const std::vector<float>& half_values() {
  // A function-local static is built on the first call and its initialisation is thread-safe, so
  // later calls just return the table.
  static const std::vector<float> table = [] {
    std::vector<float> values(65536);
    for (std::size_t bits = 0; bits < values.size(); ++bits) {
      values[bits] = nuv_platform::f16_bits_to_f32(static_cast<std::uint16_t>(bits));
    }
    return values;
  }();
  return table;
}

enum class Element : std::uint8_t { F16, F32 };

// The result points into the caller's storage and is valid only as long as that is.
template <class T>
std::span<const std::uint8_t> raw_bytes(std::span<const T> values) {
  return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()};
}

// One call being run: its registers, its build parameters and checked access to its memory.
class Kernel {
 public:
  // All three are kept by reference, so they must outlive the Kernel.
  Kernel(const KernelBuild& build, const KernelCall& call, const Memory& memory)
      : build_(build), call_(call), memory_(memory) {}

  const std::string& operation() const { return build_.operation; }
  // Matches any part of the operation name. Callers include the underscores on both sides so that
  // a whole word of the name has to match.
  bool named(std::string_view word) const {
    return build_.operation.find(word) != std::string::npos;
  }

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{}: {}", build_.operation, what));
  }

  std::uint32_t output() const { return call_.output; }
  std::uint32_t input(std::size_t index) const { return call_.inputs[index]; }
  std::uint32_t argument(std::size_t index) const { return call_.arguments[index]; }

  // Argument `index` (register m5 + index) used as a size.
  Expected<std::uint64_t> argument_size(std::size_t index) const {
    // Arguments that are not sizes, such as a scale or an epsilon, go through argument instead and
    // are not bounded.
    const std::uint32_t value = call_.arguments[index];
    if (value > kMaxSize) {
      return fail(fmt::format("argument m{} = {} is out of range", 5 + index, value));
    }
    return value;
  }

  // A build parameter used as a size; `minimum` 1 where a zero would divide.
  Expected<std::uint64_t> size(std::string_view name, std::uint64_t minimum = 0) const {
    const auto found = build_.parameters.find(name);
    if (found == build_.parameters.end()) {
      return fail(fmt::format("missing build parameter {}", name));
    }
    // The sign is tested on the signed value, before the casts that would turn a negative number
    // into a huge one.
    if (found->second < 0 || static_cast<std::uint64_t>(found->second) < minimum ||
        static_cast<std::uint64_t>(found->second) > kMaxSize) {
      return fail(fmt::format("build parameter {} = {} is out of range", name, found->second));
    }
    return static_cast<std::uint64_t>(found->second);
  }
  // A size that fills whole 16-column panels.
  Expected<std::uint64_t> panel_size(std::string_view name) const {
    auto value = size(name);
    // Zero passes, being a multiple of 16; an effect that cannot take zero has to check for it
    // itself.
    if (value && *value % 16 != 0) {
      return fail(fmt::format("build parameter {} = {} is not a multiple of 16", name, *value));
    }
    return value;
  }
  // The row count the operation's size word selects.
  Expected<std::uint64_t> rows() const {
    // One operation name stands for one row count, and the build holds that count under a
    // parameter whose name depends on the operation's size word.
    const auto name = rows_parameter(build_.operation);
    if (!name) return fail("names no row count");
    return size(*name);
  }

  // `count` bytes, halves or values from byte `offset` of the range at `base`.
  Expected<std::vector<std::uint8_t>> read_bytes(std::uint32_t base, std::uint64_t offset,
                                                 std::uint64_t count) const {
    std::vector<std::uint8_t> bytes;
    if (auto done = read_into(base, offset, count, bytes); !done) {
      return std::unexpected(done.error());
    }
    return bytes;
  }
  Expected<std::vector<std::uint16_t>> read_halves(std::uint32_t base, std::uint64_t offset,
                                                   std::uint64_t count) const {
    std::vector<std::uint16_t> halves;
    if (auto done = read_into(base, offset, count, halves); !done) {
      return std::unexpected(done.error());
    }
    return halves;
  }
  Expected<std::vector<float>> read_values(Element element, std::uint32_t base,
                                           std::uint64_t offset, std::uint64_t count) const {
    std::vector<float> values;
    if (element == Element::F32) {
      if (auto done = read_into(base, offset, count, values); !done) {
        return std::unexpected(done.error());
      }
      return values;
    }
    // Halves are fetched as raw bits and decoded by table lookup, one entry per bit pattern.
    auto halves = read_halves(base, offset, count);
    if (!halves) return std::unexpected(halves.error());
    const std::vector<float>& decoded = half_values();
    values.resize(halves->size());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = decoded[(*halves)[i]];
    return values;
  }
  // A rows x columns block stored in `order`, as row-major values.
  Expected<std::vector<float>> read_block(Element element, BlockOrder order, std::uint32_t base,
                                          std::uint64_t rows, std::uint64_t columns) const {
    // Two sizes of at most 2^24 and a 4-byte element multiply to at most 2^50, so the product
    // cannot wrap before place refuses it.
    auto ordered = read_values(element, base, 0, rows * columns);
    if (!ordered) return ordered;
    // The reordering relies on whole 16-column panels, and for B16x16 on whole groups of 16 rows,
    // so callers check their sizes with panel_size or a test of their own for the panelled orders.
    return from_block_order<float>(order, rows, columns, *ordered);
  }

  Done write_bytes(std::uint32_t base, std::uint64_t offset,
                   std::span<const std::uint8_t> bytes) const {
    const auto at = place(base, offset, bytes.size(), "writing");
    if (!at) return std::unexpected(at.error());
    // The range is checked even for an empty write, but the callback is not called with nothing to
    // write.
    if (bytes.empty()) return {};
    if (!memory_.write(memory_.context, *at, bytes)) {
      return fail(fmt::format("writing {} bytes at 0x{:x} leaves the memory", bytes.size(), *at));
    }
    return {};
  }
  Done write_halves(std::uint32_t base, std::uint64_t offset,
                    std::span<const std::uint16_t> halves) const {
    return write_bytes(base, offset, raw_bytes(halves));
  }
  Done write_values(Element element, std::uint32_t base, std::uint64_t offset,
                    std::span<const float> values) const {
    if (element == Element::F32) return write_bytes(base, offset, raw_bytes(values));
    std::vector<std::uint16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Results are narrowed to FP16 here, after the effect has done its arithmetic in FP32.
      halves[i] = nuv_platform::f32_to_f16_bits(values[i]);
    }
    return write_halves(base, offset, halves);
  }
  Done write_block(Element element, BlockOrder order, std::uint32_t base, std::uint64_t rows,
                   std::uint64_t columns, std::span<const float> row_major) const {
    return write_values(element, base, 0, to_block_order(order, rows, columns, row_major));
  }

 private:
  // The address of byte `offset` of the range at `base`, when `size` bytes from there stay in
  // the 32-bit address space.
  Expected<std::uint32_t> place(std::uint32_t base, std::uint64_t offset, std::uint64_t size,
                                std::string_view access) const {
    // Added in 64 bits so that a base near the top of the address space plus an offset shows as
    // out of range and does not wrap to a low address.
    const std::uint64_t at = std::uint64_t{base} + offset;
    if (size > kMaxSize || offset > kMaxSize || at + size > kAddressSpace) {
      return fail(fmt::format("{} {} bytes at 0x{:x} leaves the memory", access, size, at));
    }
    return static_cast<std::uint32_t>(at);
  }

  template <class T>
  Done read_into(std::uint32_t base, std::uint64_t offset, std::uint64_t count,
                 std::vector<T>& out) const {
    // The range is checked before the vector is resized, so a refused size allocates nothing.
    const auto at = place(base, offset, count * sizeof(T), "reading");
    if (!at) return std::unexpected(at.error());
    out.resize(count);
    if (count == 0) return {};
    // The elements are filled as raw bytes, which gives the right values because the host is
    // little-endian like the stored data.
    const std::span bytes(reinterpret_cast<std::uint8_t*>(out.data()), count * sizeof(T));
    if (!memory_.read(memory_.context, *at, bytes)) {
      return fail(fmt::format("reading {} bytes at 0x{:x} leaves the memory", bytes.size(), *at));
    }
    return {};
  }

  const KernelBuild& build_;
  const KernelCall& call_;
  const Memory& memory_;
};

// Unpacks a list of expected sizes, or returns the first failure from the calling effect.
#define NUV_TRY(name, expression)                  \
  const auto name##_result = (expression);         \
  if (!name##_result) {                            \
    return std::unexpected(name##_result.error()); \
  }                                                \
  const auto name = *name##_result

// The argument counts 8-byte units, so 3 copies 24 bytes.
Done copy_u64(const Kernel& k) {
  NUV_TRY(units, k.argument_size(0));
  NUV_TRY(bytes, k.read_bytes(k.input(0), 0, units * 8));
  return k.write_bytes(k.output(), 0, bytes);
}

// The block product of the matrix-multiply kernels: FP16 blocks in their block orders, or FP32
// blocks row-major.
Done gemm(const Kernel& k) {
  const bool f32 = k.operation().starts_with("gemm_f32");
  const Element element = f32 ? Element::F32 : Element::F16;
  // The FP32 variants keep all three blocks row-major, so the block order named at each use
  // applies to FP16 alone.
  const auto order = [&](BlockOrder f16_order) { return f32 ? BlockOrder::RowMajor : f16_order; };
  NUV_TRY(rows, k.rows());
  // For FP16 the inner dimension is both the column count of the left block, in 16-column panels,
  // and the row count of the right block, in 16-row micro blocks. The multiple-of-16 check covers
  // both uses.
  NUV_TRY(inner, f32 ? k.size(kGemmInnerBlockDimension) : k.panel_size(kGemmInnerBlockDimension));
  NUV_TRY(columns, f32 ? k.size(kGemmOutputColumns) : k.panel_size(kGemmOutputColumns));
  NUV_TRY(left, k.read_block(element, order(BlockOrder::A16), k.input(0), rows, inner));
  NUV_TRY(right, k.read_block(element, order(BlockOrder::B16x16), k.input(1), inner, columns));
  std::vector<float> out(rows * columns, 0.0f);
  // An accumulating step starts from the block already at the output, read in the same order in
  // which the result is written back; the init step starts from zero.
  if (k.named("_accumulate_")) {
    NUV_TRY(accumulator, k.read_block(element, order(BlockOrder::C16), k.output(), rows, columns));
    out = accumulator;
  }
  // The middle loop runs over the inner dimension so that the innermost one walks a row of the
  // right block and a row of the output in sequence. Sums stay in FP32 and are narrowed once, when
  // the block is written.
  for (std::size_t r = 0; r < rows; ++r) {
    float* const row = &out[r * columns];
    for (std::size_t i = 0; i < inner; ++i) {
      const float l = left[r * inner + i];
      const float* const right_row = &right[i * columns];
      for (std::size_t c = 0; c < columns; ++c) row[c] += l * right_row[c];
    }
  }
  return k.write_block(element, order(BlockOrder::C16), k.output(), rows, columns, out);
}

// The 1-4-3 codes' values at every scale, worked out once: a layer expands thousands of blocks.
const std::array<float, 256>& f143_values(std::uint8_t scale_bits) {
  static const std::vector<std::array<float, 256>> tables = [] {
    std::vector<std::array<float, 256>> scaled(256);
    for (int bits = 0; bits < 256; ++bits) {
      // The scale byte is a signed power of two: 0xFF is -1 and halves the values, 0x02 multiplies
      // them by 4.
      const int scale = static_cast<std::int8_t>(bits);
      for (int code = 0; code < 256; ++code) {
        scaled[bits][code] = std::ldexp(f143_to_f32(static_cast<std::uint8_t>(code)), scale);
      }
    }
    return scaled;
  }();
  return tables[scale_bits];
}

Done expand_f8_f143(const Kernel& k) {
  NUV_TRY(count, k.argument_size(0));
  NUV_TRY(bytes, k.read_bytes(k.input(0), 0, count));
  // Only the low byte of the second argument selects the scale; higher bits are ignored. Output
  // takes two bytes for each input byte.
  const std::array<float, 256>& decoded = f143_values(k.argument(1) & 0xFF);
  std::vector<float> values(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) values[i] = decoded[bytes[i]];
  return k.write_values(Element::F16, k.output(), 0, values);
}

Done add_bias_f16_c16(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(columns, k.panel_size(kC16BlockColumns));
  // The block is read in its stored order without rearranging it, since the sum keeps that order.
  NUV_TRY(block, k.read_values(Element::F16, k.input(0), 0, rows * columns));
  NUV_TRY(bias, k.read_values(Element::F16, k.input(1), 0, columns));
  // Both hold their columns in the same slots, so slot i of a panel row takes bias slot i.
  std::vector<float> sum = block;
  // A panel holds rows * 16 elements. With 2 rows, element 35 is in panel 35 / 32 = 1 at slot 35 %
  // 16 = 3, so it takes bias[19]. With no rows the loop does not run, so the division by zero
  // cannot happen.
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += bias[(i / (rows * 16)) * 16 + i % 16];
  return k.write_values(Element::F16, k.output(), 0, sum);
}

Done relayout_f16_c16_to_a16(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(columns, k.panel_size(kC16BlockColumns));
  // The values are moved as raw halves, so their bits stay exactly as they were.
  NUV_TRY(c16, k.read_halves(k.input(0), 0, rows * columns));
  // Row-major serves as the common form between the two orders; the panels stay where they are and
  // only the slots inside each group of 16 change.
  const auto row_major = from_block_order<std::uint16_t>(BlockOrder::C16, rows, columns, c16);
  return k.write_halves(k.output(), 0,
                        to_block_order<std::uint16_t>(BlockOrder::A16, rows, columns, row_major));
}

Done gelu_f16_c16_to_a16(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(columns, k.panel_size(kC16BlockColumns));
  NUV_TRY(block, k.read_block(Element::F16, BlockOrder::C16, k.input(0), rows, columns));
  const float scale = std::sqrt(2.0f / std::numbers::pi_v<float>);
  std::vector<float> gelu = block;
  // The tanh approximation of GELU. The result is written in A16 order although the input came in
  // C16.
  for (float& x : gelu) x = 0.5f * x * (1.0f + std::tanh(scale * (x + 0.044715f * x * x * x)));
  return k.write_block(Element::F16, BlockOrder::A16, k.output(), rows, columns, gelu);
}

Done add_f16(const Kernel& k) {
  NUV_TRY(units, k.argument_size(0));
  // The argument counts pairs of halves, so 8 units add 16 values. The block order does not matter
  // as long as both inputs share it.
  const std::uint64_t count = units * 2;
  NUV_TRY(augend, k.read_values(Element::F16, k.input(0), 0, count));
  NUV_TRY(addend, k.read_values(Element::F16, k.input(1), 0, count));
  std::vector<float> sum = augend;
  for (std::size_t i = 0; i < count; ++i) sum[i] += addend[i];
  return k.write_values(Element::F16, k.output(), 0, sum);
}

Done layer_norm_affine_f16(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(columns, k.argument_size(1));
  // The width comes from a register here, not from the build, so the panel rule is checked on the
  // spot. Zero is refused as well because the mean divides by the width.
  if (columns == 0 || columns % 16 != 0) {
    return k.fail(
        fmt::format("argument m6 = {} is not a whole number of 16-column panels", columns));
  }
  // Epsilon arrives as an integer in units of 2^-30: 1074 gives about 1.0e-6.
  const float epsilon = std::ldexp(static_cast<float>(k.argument(2)), -30);
  NUV_TRY(gamma, k.read_values(Element::F16, k.input(1), 0, columns));
  // Beta follows gamma directly in the second input, at byte offset columns * 2 because each gamma
  // takes two bytes. Both are in plain column order, unlike the panelled input.
  NUV_TRY(beta, k.read_values(Element::F16, k.input(1), columns * 2, columns));
  NUV_TRY(input, k.read_block(Element::F16, BlockOrder::A16, k.input(0), rows, columns));
  std::vector<float> x = input;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::span<float> row(&x[r * columns], columns);
    float mean = 0.0f;
    for (const float v : row) mean += v;
    mean /= static_cast<float>(columns);
    float variance = 0.0f;
    // The variance needs the finished mean, so the row is passed over twice. It is divided by the
    // full column count, not by one less.
    for (const float v : row) variance += (v - mean) * (v - mean);
    variance /= static_cast<float>(columns);
    const float inverse = 1.0f / std::sqrt(variance + epsilon);
    for (std::size_t c = 0; c < columns; ++c) {
      // Each element is overwritten in place, which is possible because the mean and the inverse
      // deviation are already fixed for the row.
      row[c] = (row[c] - mean) * inverse * gamma[c] + beta[c];
    }
  }
  return k.write_block(Element::F16, BlockOrder::A16, k.output(), rows, columns, x);
}

// Cuts the columns of one attention head out of an A16 run and stores them as plain rows of the
// padded head width, the form attention_qk and attention_pv read.
Done attention_pack(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(run_columns, k.argument_size(1));
  NUV_TRY(offset, k.argument_size(2));
  NUV_TRY(d, k.size(kAttentionHeadDimension));
  NUV_TRY(padded, k.size(kAttentionPaddedHeadDimension));
  if (run_columns % 16 != 0) {
    return k.fail(
        fmt::format("argument m6 = {} is not a whole number of 16-column panels", run_columns));
  }
  // Checked before copying, as a head running past the run would pick up values of the next row:
  // offset 48 with a head of 32 needs 80 columns.
  if (offset + d > run_columns) {
    return k.fail(fmt::format("{} head columns from column {} pass the {} columns of the panel run",
                              d, offset, run_columns));
  }
  if (padded < d) {
    return k.fail(
        fmt::format("{} = {} is narrower than the head", kAttentionPaddedHeadDimension, padded));
  }
  // A key or value pack fills its whole block, the rows past the block's keys zero, so that the
  // score and weighted-value products may run over every row of the block.
  std::uint64_t stored_rows = rows;
  // Query packs write just the rows they were given.
  if (!k.named("_query_")) {
    NUV_TRY(block_rows, k.size(kAttentionKeyBlockColumns));
    if (rows > block_rows) {
      return k.fail(
          fmt::format("argument m5 = {} rows exceed the {} rows of a key block", rows, block_rows));
    }
    stored_rows = block_rows;
  }
  NUV_TRY(run, k.read_halves(k.input(0), 0, rows * run_columns));
  const auto row_major = from_block_order<std::uint16_t>(BlockOrder::A16, rows, run_columns, run);
  // Starting from zeros fills two kinds of padding at once: the columns from d to padded in each
  // row, and the rows past those given.
  std::vector<std::uint16_t> packed(stored_rows * padded, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    std::copy_n(&row_major[r * run_columns + offset], d, &packed[r * padded]);
  }
  return k.write_halves(k.output(), 0, packed);
}

// Computes the raw score of each query row against each key row as their dot product, without
// scaling; attention_softmax applies the scale.
Done attention_qk(const Kernel& k) {
  NUV_TRY(rows, k.rows());
  NUV_TRY(padded, k.size(kGemmInnerBlockDimension));
  NUV_TRY(keys, k.size(kGemmOutputColumns));
  NUV_TRY(query, k.read_values(Element::F16, k.input(0), 0, rows * padded));
  NUV_TRY(key, k.read_values(Element::F16, k.input(1), 0, keys * padded));
  std::vector<float> scores(rows * keys, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* const q = &query[r * padded];
    for (std::size_t j = 0; j < keys; ++j) {
      const float* const kj = &key[j * padded];
      float score = 0.0f;
      // The sum runs over the padded width. Columns that attention_pack zeroed add nothing, so the
      // score equals that of the unpadded head.
      for (std::size_t c = 0; c < padded; ++c) score += q[c] * kj[c];
      scores[r * keys + j] = score;
    }
  }
  return k.write_values(Element::F16, k.output(), 0, scores);
}

// Turns scores into unnormalised weights and records for each row the maximum m that was taken out
// and the weight sum l. Dividing by l is left until all key blocks have been merged, in
// attention_f32_to_f16.
Done attention_softmax(const Kernel& k) {
  NUV_TRY(rows, k.rows());
  const auto key_rows_name = key_rows_parameter(k.operation());
  if (!key_rows_name) return k.fail("names no key row count");
  // A block may hold fewer real keys than it has columns. The columns past the keys are left out
  // of the maximum and the sum and keep a weight of zero.
  NUV_TRY(keys, k.size(*key_rows_name));
  // At least 1, because the scale divides by its square root.
  NUV_TRY(d, k.size(kAttentionHeadDimension, 1));
  NUV_TRY(columns, k.size(kAttentionKeyBlockColumns));
  if (keys > columns) {
    return k.fail(fmt::format("{} key rows exceed the {} key columns", keys, columns));
  }
  NUV_TRY(scores, k.read_values(Element::F16, k.input(0), 0, rows * columns));
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  // The FP16 weights, then one FP32 (m, l) pair per row, in one write.
  std::vector<std::uint16_t> out(rows * columns + rows * 4, 0);
  // Two floats per row take the room of four halves, which is why the output vector has rows * 4
  // extra entries.
  std::vector<float> pairs(rows * 2);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* const row = &scores[r * columns];
    float m = -std::numeric_limits<float>::infinity();
    // Taking the maximum out first makes the largest weight exp(0) = 1, so no exponential
    // overflows however large the scores are.
    for (std::size_t j = 0; j < keys; ++j) m = std::max(m, row[j] * scale);
    float l = 0.0f;
    for (std::size_t j = 0; j < keys; ++j) {
      const std::uint16_t w = nuv_platform::f32_to_f16_bits(std::exp(row[j] * scale - m));
      out[r * columns + j] = w;
      // The sum adds the weights as rounded to FP16, not the exact exponentials, so that l matches
      // the weights attention_pv will actually multiply by.
      l += half_values()[w];
    }
    pairs[2 * r] = m;
    pairs[2 * r + 1] = l;
  }
  // Copies the float pairs bit for bit behind the weights, at byte offset rows * columns * 2,
  // where attention_merge looks for them.
  std::memcpy(&out[rows * columns], pairs.data(), pairs.size() * sizeof(float));
  return k.write_halves(k.output(), 0, out);
}

// Multiplies the weight block by the value block. The result is still unnormalised, as the weights
// are.
Done attention_pv(const Kernel& k) {
  NUV_TRY(rows, k.rows());
  NUV_TRY(columns, k.size(kGemmInnerBlockDimension));
  NUV_TRY(padded, k.size(kGemmOutputColumns));
  NUV_TRY(weights, k.read_values(Element::F16, k.input(0), 0, rows * columns));
  NUV_TRY(value, k.read_values(Element::F16, k.input(1), 0, columns * padded));
  std::vector<float> out(rows * padded, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    float* const row = &out[r * padded];
    for (std::size_t j = 0; j < columns; ++j) {
      const float w = weights[r * columns + j];
      const float* const v = &value[j * padded];
      // Rows of the value block past the real keys are multiplied by zero weights, and the pack
      // filled them with zeros too.
      for (std::size_t c = 0; c < padded; ++c) row[c] += w * v[c];
    }
  }
  return k.write_values(Element::F16, k.output(), 0, out);
}

Done attention_merge(const Kernel& k) {
  // The first or sole key block of a sequence starts a new accumulator; a middle or final one
  // continues from what is at the output.
  const bool first = k.named("_initial_") || k.named("_single_");
  NUV_TRY(rows, k.rows());
  NUV_TRY(d, k.size(kAttentionHeadDimension));
  NUV_TRY(padded, k.size(kAttentionPaddedHeadDimension));
  NUV_TRY(columns, k.size(kAttentionKeyBlockColumns));
  if (padded < d) {
    return k.fail(
        fmt::format("{} = {} is narrower than the head", kAttentionPaddedHeadDimension, padded));
  }
  NUV_TRY(block, k.read_values(Element::F16, k.input(0), 0, rows * padded));
  // Skips the FP16 weights of the softmax output to reach its (m, l) pairs; the row and column
  // counts must therefore be those the softmax used.
  NUV_TRY(pairs, k.read_values(Element::F32, k.input(1), rows * columns * 2, rows * 2));
  // The accumulator's values, then its (M, L) pairs, in one range.
  std::vector<float> acc(rows * d + rows * 2, 0.0f);
  if (!first) {
    // Reads back the values and the running (M, L) pairs that the previous merge wrote, which
    // makes the output an input as well. The merges of one sequence have to run in order on the
    // same output.
    NUV_TRY(previous, k.read_values(Element::F32, k.output(), 0, rows * d + rows * 2));
    acc = previous;
  }
  // Points into acc, so the updates below go out with the single write at the end.
  float* const totals = &acc[rows * d];
  for (std::size_t r = 0; r < rows; ++r) {
    const float m = pairs[2 * r], l = pairs[2 * r + 1];
    // With keep 0 and take 1 a first block simply replaces the accumulator.
    float keep = 0.0f, take = 1.0f, maximum = m;
    if (!first) {
      // The old and new sums were scaled by different maxima, so both are brought to the larger
      // one before they are added. With M = 2 and m = 3, the old part is multiplied by exp(-1),
      // about 0.368, and the new part by 1. Neither factor exceeds 1, so nothing overflows.
      maximum = std::max(totals[2 * r], m);
      keep = std::exp(totals[2 * r] - maximum);
      take = std::exp(m - maximum);
    }
    for (std::size_t c = 0; c < d; ++c) {
      // Only the first d of the padded columns are taken; the accumulator holds no padding.
      acc[r * d + c] = acc[r * d + c] * keep + block[r * padded + c] * take;
    }
    totals[2 * r] = maximum;
    // The weight sum gets the same two factors as the values, which keeps values divided by L
    // equal to the softmax average over all keys merged so far.
    totals[2 * r + 1] = totals[2 * r + 1] * keep + l * take;
  }
  return k.write_values(Element::F32, k.output(), 0, acc);
}

Done attention_f32_to_f16(const Kernel& k) {
  NUV_TRY(half_count, k.argument_size(0));
  NUV_TRY(d, k.size(kAttentionHeadDimension, 1));
  // The argument counts pairs of values: 6 means 12 values, which for a head of 4 is 3 rows.
  const std::uint64_t elements = half_count * 2;
  if (elements % d != 0) {
    return k.fail(fmt::format("argument m5 = {} gives {} values, not whole rows of {}", half_count,
                              elements, d));
  }
  const std::uint64_t rows = elements / d;
  NUV_TRY(accumulator, k.read_values(Element::F32, k.input(0), 0, rows * d));
  // The (M, L) pairs lie behind the rows * d floats, hence the 4 bytes per value in the offset.
  NUV_TRY(totals, k.read_values(Element::F32, k.input(0), rows * d * 4, rows * 2));
  std::vector<float> out = accumulator;
  // Divides each value by the weight sum L of its row, which completes the softmax; M is not
  // needed any more, since it cancels out.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] /= totals[2 * (i / d) + 1];
  return k.write_values(Element::F16, k.output(), 0, out);
}

// Writes a head's rows back to their columns in an A16 block, starting at the column given by the
// second argument.
Done attention_unpack_head(const Kernel& k) {
  NUV_TRY(rows, k.argument_size(0));
  NUV_TRY(first_column, k.argument_size(1));
  NUV_TRY(d, k.size(kAttentionHeadDimension));
  NUV_TRY(head, k.read_halves(k.input(0), 0, rows * d));
  // Row by row, one run per 16-column panel the head's columns touch: the shard's other columns
  // are not this kernel's.
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < d;) {
      const std::size_t column = first_column + c;
      // A run ends at the head's last column or at the next panel boundary, since neighbouring
      // columns are contiguous only within a panel. A head of 32 from column 20 is written as runs
      // of 12, 16 and 4.
      const std::size_t run = std::min<std::size_t>(d - c, 16 - column % 16);
      // The position in A16 order depends on the row count but not on the total width, so the end
      // of the run serves as the column count.
      const std::size_t element =
          block_element_index(BlockOrder::A16, rows, column + run, r, column);
      if (auto done = k.write_halves(k.output(), element * 2, std::span(&head[r * d + c], run));
          !done) {
        return done;
      }
      c += run;
    }
  }
  return {};
}

#undef NUV_TRY

using Effect = Done (*)(const Kernel&);

// Every operation by its full name, so that a misspelt entry is unknown rather than close enough.
const std::map<std::string, Effect, std::less<>>& effects() {
  // The table is built once, on first use. Fixed names are listed, and the families that differ in
  // a size, type or role word are generated.
  static const std::map<std::string, Effect, std::less<>> table = [] {
    std::map<std::string, Effect, std::less<>> named = {
        {"copy_u64", copy_u64},
        {"expand_f8_f143_to_f16", expand_f8_f143},
        {"add_bias_f16_c16", add_bias_f16_c16},
        {"relayout_f16_c16_to_a16", relayout_f16_c16_to_a16},
        {"gelu_f16_c16_to_a16", gelu_f16_c16_to_a16},
        {"add_f16", add_f16},
        {"layer_norm_affine_f16", layer_norm_affine_f16},
        {"attention_f32_to_f16", attention_f32_to_f16},
        {"attention_unpack_head_f16", attention_unpack_head},
    };
    // The three kinds share one function, which tells them apart by the operation name.
    for (const char* kind : {"query", "key", "value"}) {
      named.emplace(fmt::format("attention_pack_{}_f16", kind), attention_pack);
    }
    for (const char* size : {"small", "large"}) {
      // Yields names such as gemm_f16_init_small_rows; gemm reads the type and the step back out
      // of the name.
      for (const char* type : {"f16", "f32"}) {
        for (const char* step : {"init", "accumulate"}) {
          named.emplace(fmt::format("gemm_{}_{}_{}_rows", type, step, size), gemm);
        }
      }
      named.emplace(fmt::format("attention_qk_init_{}_rows", size), attention_qk);
      named.emplace(fmt::format("attention_pv_init_{}_rows", size), attention_pv);
      // The query and key sizes vary independently, giving four softmax operations.
      for (const char* key_size : {"small", "large"}) {
        named.emplace(fmt::format("attention_softmax_{}_query_{}_key_f16", size, key_size),
                      attention_softmax);
      }
      // The role decides in attention_merge whether an accumulator is started or continued.
      for (const char* role : {"initial", "middle", "final", "single"}) {
        named.emplace(fmt::format("attention_merge_{}_query_{}_block_f16", size, role),
                      attention_merge);
      }
    }
    return named;
  }();
  return table;
}

}  // namespace

std::optional<std::string_view> rows_parameter(std::string_view operation) {
  // These families carry the size word at the end of the name.
  const bool gemm_like = operation.starts_with("gemm_") || operation.starts_with("attention_qk_") ||
                         operation.starts_with("attention_pv_");
  if (gemm_like && operation.ends_with("_small_rows")) return kGemmSmallRows;
  if (gemm_like && operation.ends_with("_large_rows")) return kGemmLargeRows;
  // These carry it in the middle, and a softmax name has a second one for the keys, so the match
  // includes the word query. In attention_softmax_small_query_large_key_f16 the row count is the
  // small one.
  const bool block_step =
      operation.starts_with("attention_softmax_") || operation.starts_with("attention_merge_");
  if (block_step && operation.find("_small_query_") != std::string_view::npos) {
    return kAttentionSmallQueryRows;
  }
  if (block_step && operation.find("_large_query_") != std::string_view::npos) {
    return kAttentionLargeQueryRows;
  }
  return std::nullopt;
}

std::optional<std::string_view> key_rows_parameter(std::string_view operation) {
  // Softmax is the one family with a key size in its name; other operations get nothing.
  if (!operation.starts_with("attention_softmax_")) return std::nullopt;
  // The key size stands at the end, so the suffix cannot be confused with the query size before
  // it.
  if (operation.ends_with("_small_key_f16")) return kAttentionSmallKeyRows;
  if (operation.ends_with("_large_key_f16")) return kAttentionLargeKeyRows;
  return std::nullopt;
}

std::expected<void, std::string> run_kernel(const KernelBuild& kernel, const KernelCall& call,
                                            const Memory& memory) {
  // A name missing from the table is an error and leaves the memory untouched.
  const auto effect = effects().find(kernel.operation);
  if (effect == effects().end()) {
    return std::unexpected(fmt::format("{}: unknown operation", kernel.operation));
  }
  // The temporary Kernel lives until the effect returns, and the effects keep no reference to it.
  return effect->second(Kernel(kernel, call, memory));
}

}  // namespace nuv_kernel_effects
