// Host sessions on the card: GS2 acknowledgements and their scripted steps, the ready-made card
// actions, and the application model that plays the tiles of one application.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "card/card_state.hpp"
#include "card/simulated_card.hpp"

namespace nuv_card {
namespace {

// The output with this name is kept out of the host call's data; its first slice tells where the
// completion word goes.
constexpr std::string_view kCompletionBinding = "runtime-completion";
// The same as the number of slots in a batch, so tiles divided by this gives the number of
// batches.
constexpr std::uint32_t kTilesPerBatch = 64;

}  // namespace

namespace action {

// The bytes are owned by the action and copied on each run, so it can run more than once. The page
// is looked up when the action runs, so it may be attached after the action is made; if it is
// missing then, a violation is recorded and nothing is written.
CardAction write_page(std::uint32_t page, std::uint64_t offset, std::vector<std::uint8_t> bytes) {
  return [page, offset, bytes = std::move(bytes)](SimulatedCard& card) {
    if (const auto range = card.page_range(page, offset, bytes.size(), "card write")) {
      std::ranges::copy(bytes, range->begin());
    }
  };
}

CardAction write_sram_word(std::uint32_t tile, std::uint32_t address, std::uint32_t value) {
  return [=](SimulatedCard& card) { card.set_sram_word(tile, address, value); };
}

CardAction set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state) {
  return [=](SimulatedCard& card) { card.set_context_state(tile, context, state); };
}

CardAction snapshot_pages() {
  return [](SimulatedCard& card) {
    // Meant for an acknowledgement step: session_mark has already counted the acknowledgement, so
    // one less is its own number. The fence flag compares with the previous acknowledgement,
    // because session_mark updates fences_at_gs2_ only after the actions.
    PageSnapshot snapshot{card.acknowledgements_ - 1, card.fences_ > card.fences_at_gs2_, {}};
    for (const auto& [index, attachment] : card.attachments()) {
      if (const auto memory = card.host_memory(attachment.address, attachment.size)) {
        snapshot.pages[index].assign(memory->begin(), memory->end());
      }
    }
    card.snapshots_.push_back(std::move(snapshot));
  };
}

}  // namespace action

// Gives a view of the host's own memory, not a copy, so writes through it reach the host. Both
// ways to fail, not attached and attached but gone, add a violation, so callers can simply return.
std::optional<std::span<std::uint8_t>> SimulatedCard::page(std::uint32_t index,
                                                           std::string_view what) {
  const auto attachment = attachments_.find(index);
  if (attachment == attachments_.end()) {
    add_violation(fmt::format("{} without host page {} attached", what, index));
    return std::nullopt;
  }
  const auto memory = host_memory(attachment->second.address, attachment->second.size);
  if (!memory) add_violation(fmt::format("{}: host page {} is attached but gone", what, index));
  return memory;
}

std::optional<std::span<std::uint8_t>> SimulatedCard::page_range(std::uint32_t index,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t size,
                                                                 std::string_view what) {
  const auto memory = page(index, what);
  if (!memory) return std::nullopt;
  // The offset is checked first, so the subtraction cannot go below zero and no sum of offset and
  // size can wrap.
  if (offset > memory->size() || size > memory->size() - offset) {
    add_violation(
        fmt::format("{} of {} bytes at {} beyond host page {}", what, size, offset, index));
    return std::nullopt;
  }
  return memory->subspan(offset, size);
}

// The model acts before the scripted actions, so a script sees the model's results and can
// overwrite them. answer_mark comes last, when all changes to pages and SRAM are in place.
void SimulatedCard::session_mark() {
  const std::size_t before = violations_.size();
  // Numbers start at 0: the start-up acknowledgement is 0 and the first host call begins with 1.
  const std::uint32_t number = acknowledgements_++;
  if (model_) model_acknowledgement(number);
  const MarkStep* step = nullptr;
  if (const auto found = acknowledgement_steps_.find(number);
      found != acknowledgement_steps_.end()) {
    step = &found->second;
    for (const CardAction& act : step->actions) act(*this);
  }
  fences_at_gs2_ = fences_;
  answer_mark(kAcknowledge, step, before);
}

// --- Application model ---

ApplicationModel& SimulatedCard::model_application(const nuv_package::Application& app,
                                                   std::size_t device_outputs) {
  // Replaces any earlier model. The settings reference returned below points into this one, so it
  // dies with the next call of model_application, emulate or emulate_application.
  model_ = std::make_unique<Model>();
  Model& model = *model_;
  model.protocol = app.host_exchange;
  model.inputs = app.inputs;
  // The first `device_outputs` outputs are left out of what model_outputs copies to the host. The
  // minimum keeps the start within the list when the count is larger than it.
  for (std::size_t i = std::min(device_outputs, app.outputs.size()); i < app.outputs.size(); ++i) {
    if (app.outputs[i].name != kCompletionBinding) model.outputs.push_back(app.outputs[i]);
  }
  const auto completion =
      std::ranges::find(app.outputs, kCompletionBinding, &nuv_package::Binding::name);
  if (completion != app.outputs.end() && !completion->slices.empty()) {
    model.completion = completion->slices.front();
  }
  if (!model.protocol.calls.empty()) {
    // By default completion is signalled at the call's last phase; the caller can change this
    // through the returned settings.
    model.settings.completion_acknowledgement = model.protocol.calls.front().phases;
  }
  // A start-up mark of 0 means none was given, and the number of full batches is expected instead:
  // 128 tiles give mark 2.
  model.final_mark = app.host_exchange.startup_mark != 0
                         ? app.host_exchange.startup_mark
                         : static_cast<std::uint32_t>(app.tiles.size() / kTilesPerBatch);
  return model.settings;
}

void SimulatedCard::emulate(EmulationSettings settings) {
  model_ = std::make_unique<Model>();
  model_->emulator = std::make_unique<Emulator>(*this, settings);
}

void SimulatedCard::emulate_application(const nuv_package::Application& app,
                                        EmulationSettings settings) {
  // Keeps the application's protocol, so page sizes and the command word are still checked, while
  // the emulator takes the place of the modelled inputs, computation and outputs.
  model_application(app);
  model_->emulator = std::make_unique<Emulator>(*this, settings);
}

void SimulatedCard::end_emulation() {
  if (model_ && model_->emulator) model_->emulator->end();
}

std::optional<EmulationFigures> SimulatedCard::emulation() const {
  if (!model_ || !model_->emulator) return std::nullopt;
  return model_->emulator->figures();
}

// Lists the tiles that have loaded poisoned memory at least once. Only the emulator can name the
// reader; without one, or when it knows none, the reader is an empty string.
std::vector<PoisonedReads> SimulatedCard::poisoned_reads() const {
  std::vector<PoisonedReads> reads;
  for (std::uint32_t tile = 0; tile < memories_.size(); ++tile) {
    const auto& memory = memories_[tile];
    if (memory && memory->poisoned_loads() != 0) {
      std::optional<std::string> reader;
      if (model_ && model_->emulator) reader = model_->emulator->first_poisoned_reader(tile);
      reads.push_back({tile, memory->poisoned_loads(), memory->first_poisoned().value_or(0),
                       reader.value_or("")});
    }
  }
  return reads;
}

// Plays the first host call. Acknowledgement 0 checks the attached pages, 1 checks the command and
// brings the inputs in, and the one equal to the call's phases computes and sends the outputs.
// With one phase all of this but the page check happens in acknowledgement 1, in that order.
void SimulatedCard::model_acknowledgement(std::uint32_t number) {
  Model& model = *model_;
  if (number == 0) {
    for (const std::uint32_t index : model.protocol.attach_order) {
      const auto declared =
          std::ranges::find(model.protocol.pages, index, &nuv_package::HostPage::index);
      const auto attached = attachments_.find(index);
      // An index in attach_order that the protocol does not declare is passed over. A declared
      // page must have exactly the declared size; a larger one is a violation too.
      if (declared != model.protocol.pages.end() &&
          (attached == attachments_.end() || attached->second.size != declared->size)) {
        add_violation(
            fmt::format("start-up acknowledgement without host page {} of {} bytes "
                        "attached",
                        index, declared->size));
      }
    }
  }
  if (model.protocol.calls.empty()) {
    if (model.emulator) model.emulator->acknowledge(number);
    return;
  }
  const nuv_package::HostCall& call = model.protocol.calls.front();
  if (call.phases != 0 && number == 1) {
    if (const auto command =
            page_range(model.protocol.command_page, model.protocol.command_offset, 4, "command");
        command) {
      const std::uint32_t word = le32(*command, 0);
      if (word != call.command) {
        add_violation(fmt::format("host call {} started with command word 0x{:x}, not 0x{:x}",
                                  call.name, word, call.command));
      }
    }
    // With an emulator the input bytes are not placed by the model; the emulator gets the
    // acknowledgement instead.
    if (!model.emulator) model_inputs();
  }
  if (model.emulator) return model.emulator->acknowledge(number);
  const bool last_phase = call.phases != 0 && number == call.phases;
  // Runs after the inputs are in SRAM and before the outputs are read from it, so the callback
  // works on tile memory alone.
  if (last_phase && model.settings.compute) model.settings.compute(*this);
  // The completion acknowledgement need not be the last phase. The word is written before the
  // context is shown as stopped at a trap (state 3), so a host that sees the stop finds the word
  // there.
  if (model.settings.completion_acknowledgement == number && model.completion) {
    set_sram_word(model.completion->tile, model.completion->tile_address,
                  model.settings.completion_word);
    set_context_state(model.completion->tile, 0, 3);
  }
  if (last_phase) model_outputs();
}

// The call's bytes are its bindings laid end to end, and `base` is where this one starts. The
// returned size is what the caller adds to `base` for the next. A binding that does not fit adds a
// violation and gives nullopt.
std::optional<std::uint64_t> SimulatedCard::binding_extent(const nuv_package::Binding& binding,
                                                           std::uint64_t base,
                                                           std::size_t call_bytes) {
  const auto size = nuv_package::slices_end(binding.slices);
  if (!size || base > call_bytes || *size > call_bytes - base) {
    add_violation(fmt::format("binding {} lies beyond the host call's bytes", binding.name));
    return std::nullopt;
  }
  return size;
}

// Works in two steps because pages and tiles cut the bytes differently: host slices are gathered
// into one buffer, then bindings are spread from it. With bindings of 100 and 50 bytes, file
// offset 8 of the second is buffer byte 108.
void SimulatedCard::model_inputs() {
  const Model& model = *model_;
  const nuv_package::HostCall& call = model.protocol.calls.front();
  const auto length = nuv_package::slices_end(call.inputs);
  if (!length) return add_violation("host call input slices end beyond 64 bits");
  std::vector<std::uint8_t> input(*length, 0);
  for (const nuv_package::HostSlice& slice : call.inputs) {
    const auto range = page_range(slice.page, slice.page_offset, slice.size, "host call input");
    // A slice whose page is missing leaves zeros in the buffer, and the other slices still arrive.
    if (range && slice.size != 0) {
      std::memcpy(input.data() + slice.file_offset, range->data(), slice.size);
    }
  }
  std::uint64_t base = 0;
  for (const nuv_package::Binding& binding : model.inputs) {
    const auto size = binding_extent(binding, base, input.size());
    // A skipped binding does not move `base`, so the next one is tried at the same place.
    if (!size) continue;
    for (const nuv_package::RegionSlice& slice : binding.slices) {
      write_sram(slice.tile, slice.tile_address,
                 std::span(input).subspan(base + slice.file_offset, slice.size));
    }
    base += *size;
  }
}

// The reverse of model_inputs: tile memory is gathered binding by binding into one buffer, and
// only then do the host slices copy it to the pages.
void SimulatedCard::model_outputs() {
  const Model& model = *model_;
  const nuv_package::HostCall& call = model.protocol.calls.front();
  const auto length = nuv_package::slices_end(call.outputs);
  if (!length) return add_violation("host call output slices end beyond 64 bits");
  // Zero-filled, so bytes that no binding covers, such as those of a skipped one, reach the host
  // as zeros.
  std::vector<std::uint8_t> output(*length, 0);
  std::uint64_t base = 0;
  for (const nuv_package::Binding& binding : model.outputs) {
    const auto size = binding_extent(binding, base, output.size());
    if (!size) continue;
    for (const nuv_package::RegionSlice& slice : binding.slices) {
      const auto bytes = read_sram(slice.tile, slice.tile_address, slice.size);
      std::ranges::copy(bytes,
                        output.begin() + static_cast<std::ptrdiff_t>(base + slice.file_offset));
    }
    base += *size;
  }
  for (const nuv_package::HostSlice& slice : call.outputs) {
    const auto range = page_range(slice.page, slice.page_offset, slice.size, "host call output");
    if (range && slice.size != 0) {
      std::memcpy(range->data(), output.data() + slice.file_offset, slice.size);
    }
  }
}

}  // namespace nuv_card
