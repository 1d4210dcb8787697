#pragma once
// Static templates: a repeated group of phases (the encoder layers) becomes, on every tile, one
// shared body of code called once per instance with the address of a record of the words that
// differ between instances: send words, plan addresses, activity, and the kernel operands,
// kernels and presence of calls that are not the same in every instance.
//
// This plans the body's steps and the records; emission writes them out. Record of an
// instance, template step by template step, in order, no header:
//   Exchange with a sender word offset: [patch word address, if the offsets differ] send word
//   Exchange: plan address of the instance's step; then 1 or 0 when the activity differs
//   Compute: 1 or 0 when some instance lacks the call; the kernel symbol (or 0 when the
//   instance has no call) when the kernels differ; then every operand that differs, in operand
//   order (the first instance's value when the instance has no call)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nuv_compiler/texts.hpp"
#include "nuv_compiler/tile_lowering.hpp"
#include "nuv_runtime/error.hpp"
#include "nuv_runtime/packaging/static_template_region.hpp"
#include "platform/debug.hpp"
#include "platform/inline_vector.hpp"

namespace nuv_runtime::static_codegen {

// The send word of a templated exchange step: normalised in the stored row that all instances
// share, written back by the body before each instance's call.
struct StaticPlanPatch {
  std::uint32_t word_address = 0;  // stored row address + 4 * word_offset
  std::uint32_t instruction = 0;   // the step's own send word
  std::uint16_t word_offset = 0;   // index of the send word in the row

  friend bool operator==(const StaticPlanPatch&, const StaticPlanPatch&) = default;
};

// The patch of exchange step `plan_index`, for lists that hold only the steps that carry one.
struct IndexedPlanPatch {
  std::uint32_t plan_index = 0;
  StaticPlanPatch patch;

  friend bool operator==(const IndexedPlanPatch&, const IndexedPlanPatch&) = default;
};

// One record word: a value, or a kernel symbol whose address in the tile's final image packaging
// writes in its place. Words are equal when they are of one kind with equal contents: a symbol is
// its kernel's name, so records of different tiles and templates compare as what they call.
struct StaticTemplateRecordWord {
  std::variant<std::uint32_t, nuv_compiler::InternedText> contents;

  static StaticTemplateRecordWord of_value(std::uint32_t value) { return {value}; }
  static StaticTemplateRecordWord of_symbol(nuv_compiler::InternedText name) { return {name}; }
  bool is_symbol() const { return std::holds_alternative<nuv_compiler::InternedText>(contents); }
  // Copies, a word each: records hand words out as temporaries, which a pointer would outlive.
  std::optional<std::uint32_t> value() const {
    if (const auto* held = std::get_if<std::uint32_t>(&contents)) return *held;
    return std::nullopt;
  }
  std::optional<nuv_compiler::InternedText> symbol() const {
    if (const auto* held = std::get_if<nuv_compiler::InternedText>(&contents)) return *held;
    return std::nullopt;
  }
  friend bool operator==(const StaticTemplateRecordWord&,
                         const StaticTemplateRecordWord&) = default;
};
// Records hand their words out by value: a symbol's name is one interned word.
static_assert(sizeof(StaticTemplateRecordWord) <= 8);

// One instance's record, read and built word by word. Few words are symbols, and every tile's
// records are kept until its image is assembled: the words are held as four-byte values with
// the symbol words listed apart, each with its place and name in eight bytes, rather than a kind
// on every word, which assembly reads as they are held.
struct StaticTemplateRecord {
  // A symbol word: its place in the record and the kernel it names. A record lies in the tile's
  // 32-bit address space, so its places fit in 32 bits.
  struct SymbolWord {
    std::uint32_t word = 0;
    nuv_compiler::InternedText name;
    friend bool operator==(const SymbolWord&, const SymbolWord&) = default;
  };
  static_assert(sizeof(SymbolWord) == 8);

  StaticTemplateRecord() = default;
  StaticTemplateRecord(std::initializer_list<StaticTemplateRecordWord> words)
      : StaticTemplateRecord(std::span(words.begin(), words.size())) {}
  explicit StaticTemplateRecord(std::span<const StaticTemplateRecordWord> words) {
    for (const StaticTemplateRecordWord& word : words) push_back(word);
  }

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  StaticTemplateRecordWord operator[](std::size_t word) const {
    if (const nuv_compiler::InternedText* name = symbol_at(word)) {
      return StaticTemplateRecordWord::of_symbol(*name);
    }
    return StaticTemplateRecordWord::of_value(values_[word]);
  }
  StaticTemplateRecordWord back() const { return (*this)[size() - 1]; }
  void push_back(const StaticTemplateRecordWord& word) {
    if (const auto name = word.symbol()) {
      push_symbol(*name);
    } else {
      push_value(*word.value());
    }
  }
  void push_value(std::uint32_t value) { values_.push_back(value); }
  void push_symbol(nuv_compiler::InternedText name) {
    if (values_.size() > UINT32_MAX) {
      nuv_platform::internal_fault("nuv_runtime", "template record longer than 32 bits can count");
    }
    symbol_words_.push_back({static_cast<std::uint32_t>(values_.size()), name});
    values_.push_back(0);
  }
  void clear() {
    values_.clear();
    symbol_words_.clear();
  }

  // Every word's value, 0 in a symbol word's place, and the symbol words in ascending places.
  std::span<const std::uint32_t> values() const { return values_; }
  std::span<const SymbolWord> symbol_words() const { return symbol_words_; }

  friend bool operator==(const StaticTemplateRecord&, const StaticTemplateRecord&) = default;

 private:
  const nuv_compiler::InternedText* symbol_at(std::size_t word) const {
    const auto found = std::ranges::lower_bound(symbol_words_, word, {}, &SymbolWord::word);
    return found != symbol_words_.end() && found->word == word ? &found->name : nullptr;
  }

  std::vector<std::uint32_t> values_;
  std::vector<SymbolWord> symbol_words_;
};

struct StaticTemplateStep {
  struct Exchange {
    std::optional<std::uint16_t> sender_word_offset;  // the send word to patch in the stored row
    bool dynamic_sender_offset = false;  // instances patch different words: address in record
    bool active = false;                 // the first instance's activity
    bool dynamic_active = false;         // activity read from the record
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  struct Compute {
    nuv_compiler::InternedText operation;  // the first instance's kernel operation
    // First instance's output, inputs, scalar arguments: at most eight, held in the step, as a
    // tile's body has a step per call of a layer.
    nuv_platform::InlineVector<std::uint32_t, 8> operands;
    nuv_platform::InlineVector<bool, 8> dynamic_operands;  // per operand: read from the record
    bool dynamic_kernel = false;                           // kernel address read from the record
    bool conditional = false;                              // some instance lacks the call
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };

  std::variant<Exchange, Compute, Idle> value;

  const Exchange* as_exchange() const { return std::get_if<Exchange>(&value); }
  const Compute* as_compute() const { return std::get_if<Compute>(&value); }
  friend bool operator==(const StaticTemplateStep&, const StaticTemplateStep&) = default;
};

// One region on one tile.
struct StaticTemplatePlan {
  std::string name;
  std::vector<IndexRange> instance_steps;       // program steps of each instance
  std::vector<std::uint32_t> record_addresses;  // per instance; packaging places them for real
  std::vector<StaticTemplateRecord> records;    // per instance
  std::vector<StaticTemplateStep> steps;        // the body
};

// The bytes of one record in tile memory, 4 per word: "static template record size overflow"
// past 32 bits. Records are 4-aligned wherever they are placed.
std::expected<std::uint32_t, RuntimeError> record_bytes(const StaticTemplateRecord& record);
inline constexpr std::uint32_t kRecordAlignment = 4;

// The program steps whose phases lie in `phases`, found by binary search: steps are in phase
// order, as lowering gives them (planning the templates checks it as it walks them). Fails with
// "static template phase range is empty" or "static template phase range does not map to
// contiguous tile steps" (no step, or a step of another phase between the range's ends).
std::expected<IndexRange, RuntimeError> phase_range_to_step_range(
    const nuv_compiler::LoweredTileProgram& program, IndexRange phases);

// The templates of one tile, in region order. Exchange step k of the program calls
// `plan_addresses[k]` and carries `plan_patches[k]`, if any. Provisional record addresses run
// from `cursor`, each record 4-aligned; packaging gives the records their places later. The
// instances of a region must cover one step range each, back to back, after the previous region's,
// with equal phase counts, the same kind of phase and number of exchange epochs at each relative
// phase, and calls of one ABI. Fails with "unused exchange plan while planning static templates"
// or "unused exchange plan patch while planning static templates" when a list is longer than the
// program's exchange steps.
std::expected<std::vector<StaticTemplatePlan>, RuntimeError> plan_static_templates(
    const nuv_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor);

// The same, as packaging plans it: with each exchange step's activity as row planning found it
// (`plan_activity[k]`, see exchange_row_is_active), rather than reading every row again, and the
// patches only of the steps that carry one, in ascending plan index order (a small share of a
// tile's steps), rather than one entry per step. Fails as above, and with "exchange plan patches
// out of step order while planning static templates".
std::expected<std::vector<StaticTemplatePlan>, RuntimeError> plan_static_templates(
    const nuv_compiler::LoweredTileProgram& program, std::span<const std::uint32_t> plan_addresses,
    const std::vector<bool>& plan_activity, std::span<const IndexedPlanPatch> plan_patches,
    std::span<const StaticTemplateRegion> regions, std::uint32_t cursor);

// Call `command_index` of one relative phase: `commands` holds per instance its calls of that
// phase. Appends each instance's words to `records`, a dynamic kernel's as the symbol it names.
// The body loads a dynamic kernel's address into m8 and operand k into m(k + 2), so a dynamic
// kernel takes at most three scalar arguments, others five.
std::expected<StaticTemplateStep::Compute, RuntimeError> plan_template_compute_step(
    std::span<const std::vector<const nuv_compiler::LoweredComputeCommand*>> commands,
    std::size_t command_index, std::span<StaticTemplateRecord> records,
    std::string_view template_name, std::size_t relative_phase);

}  // namespace nuv_runtime::static_codegen
