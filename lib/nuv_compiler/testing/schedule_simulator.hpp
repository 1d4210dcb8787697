#pragma once
// Test helper: runs a schedule on the host with reference effects of the device kernels, so
// that planner tests (and the graph builders' tests above them) can check that a plan computes
// what it should, not only that it is well formed.
//
// Tile memory is sparse (4 KiB pages per tile). Memory never written reads as the FP16 NaN
// pattern 0x7E00 (bytes 00 7E), so a result that depends on data nobody stored shows up as NaN
// instead of a plausible zero.
//
// Exchange phases copy every transfer's bytes from where the source tile holds the tensor (a
// live staged copy of an earlier phase, else its home) into the destination's landing buffer of
// the phase; all reads of a phase happen before its writes. Compute phases run each command
// with its operands resolved as the lowering resolves them: the output at the first Home
// allocation of (tensor, tile), an input at the staged copy the phase reads, else at its home.
// Every access of a kernel must stay inside one of the allocations its operands resolved to (a
// write inside the output's); one that does not is reported and, for a write, not performed.
//
// The effects themselves are the device kernels' own (the kernel-effects library, which the
// simulated card runs as well): the simulator gives each command's kernel the build parameters
// that the kernel build would give it for the schedule's sizes (see `command_kernel_build`), its
// operands' addresses in the call registers, and the tile's memory. The layer norm's beta row,
// which the kernel finds right behind gamma, is read from the allocation there of the same kind
// (gamma's home, or the staged copy of the same exchange phase).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel_effects/block_orders.hpp"
#include "kernel_effects/effects.hpp"
#include "nuv_compiler/kernels.hpp"
#include "nuv_compiler/schedule.hpp"

namespace nuv_compiler::testing {

// The block orders and the 8-bit float are the kernels' own.
using nuv_kernel_effects::block_element_index;
using nuv_kernel_effects::BlockOrder;
using nuv_kernel_effects::f143_to_f32;
using nuv_kernel_effects::from_block_order;
using nuv_kernel_effects::to_block_order;

// The rows the kernel build gives the two size variants of each kernel object, by object and
// dimension: as the build takes them from the plan's blocks, the smallest and the largest rows
// among the commands that call the object (the attention block steps and products by query
// rows, the softmax also by key rows). A call whose rows are not those of the variant its size
// word names computes on the variant's rows, as it would on the card.
using VariantRows = std::map<std::string, kernels::RowVariants, std::less<>>;
// An error names the object whose commands come in more than two sizes.
std::expected<VariantRows, std::string> variant_rows(const Schedule& schedule);

// The kernel and build parameters that the device's kernel build gives `command`: the row
// counts of its size variants from `variants`, the other sizes of the command's shape as the
// defines that carry them, the attention head dimension from its metadata, the key columns of
// the attention weight buffer (`output` of a softmax, the second input of a merge) and the rows
// of a key or value block (`output` of its pack) from that allocation's size. An error names
// what the command lacks or what the simulator does not know.
std::expected<nuv_kernel_effects::KernelBuild, std::string> command_kernel_build(
    const KernelCommand& command, const Allocation& output,
    std::span<const Allocation* const> inputs, const VariantRows& variants);

class ScheduleSimulator {
 public:
  explicit ScheduleSimulator(const Schedule& schedule) : schedule_(schedule) {}

  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> read(std::uint16_t tile, std::uint32_t address,
                                 std::uint32_t size) const;
  // The same into `out`: [address, address + out.size()).
  void read_into(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;

  void write_f16(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f16(std::uint16_t tile, std::uint32_t address, std::size_t count) const;
  void write_f32(std::uint16_t tile, std::uint32_t address, std::span<const float> values);
  std::vector<float> read_f32(std::uint16_t tile, std::uint32_t address, std::size_t count) const;

  // A rows x columns FP16 block given row-major, stored in `order`; and read back row-major.
  void write_block_f16(std::uint16_t tile, std::uint32_t address, BlockOrder order,
                       std::size_t rows, std::size_t columns, std::span<const float> row_major);
  std::vector<float> read_block_f16(std::uint16_t tile, std::uint32_t address, BlockOrder order,
                                    std::size_t rows, std::size_t columns) const;

  // Runs every phase in order; returns the problems met (unknown operations, missing
  // allocations, accesses outside an operand's allocation), empty when the run went through.
  std::vector<std::string> run();

 private:
  static constexpr std::uint32_t kPage = 4096;
  using Page = std::vector<std::uint8_t>;

  Page& page(std::uint16_t tile, std::uint32_t page_index);

  const Schedule& schedule_;
  std::unordered_map<std::uint64_t, Page> pages_;
};

}  // namespace nuv_compiler::testing
