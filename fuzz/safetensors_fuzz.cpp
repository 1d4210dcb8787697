// Feeds arbitrary bytes to the safetensors reader and reads every tensor it accepts; any read
// outside the input, wrapped size or unbounded recursion shows as a sanitizer report. A lookup
// keeps one entry where a parse keeps all, so every lookup is held to what the parse found: the
// same view for each tensor, "not found" for any other name, and the parse's own error for a
// header it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto file = nuv_platform::SafeTensors::parse(bytes);
  const auto checked = nuv_platform::SafeTensors::check(bytes);
  if (!file) {
    if (file.error().message().empty()) std::abort();
    if (checked || !(checked.error() == file.error())) std::abort();
    for (const char* name : {"t", "__metadata__"}) {
      const auto found = nuv_platform::SafeTensors::find(bytes, name);
      if (found || !(found.error() == file.error())) std::abort();
    }
    return 0;
  }
  if (!checked) std::abort();
  std::size_t sink = 0;
  for (const auto& [name, info] : file->tensors()) {
    const auto view = file->tensor(name);
    if (!view) std::abort();  // every listed tensor must be found
    std::size_t elements = 1;
    for (std::size_t dimension : view->shape) elements *= dimension;
    // The view holds exactly shape × dtype-size bytes, all inside the input.
    if (view->data.size() != elements * nuv_platform::dtype_size(view->dtype)) std::abort();
    for (std::byte byte : view->data) sink += static_cast<std::size_t>(byte);

    const auto found = nuv_platform::SafeTensors::find(bytes, name);
    if (!found || found->dtype != view->dtype || found->shape != view->shape ||
        found->data.data() != view->data.data() || found->data.size() != view->data.size()) {
      std::abort();
    }
    const auto longer = nuv_platform::SafeTensors::find(bytes, name + '\x01');
    if (longer.has_value() != file->tensors().contains(name + '\x01')) std::abort();
  }
  const auto metadata = nuv_platform::SafeTensors::find(bytes, "__metadata__");
  if (metadata || metadata.error().kind != nuv_platform::SafeTensorsError::Kind::TensorNotFound) {
    std::abort();
  }
  for (const auto& [key, value] : file->metadata()) sink += key.size() + value.size();
  volatile std::size_t kept = sink;  // so that the reads above are not optimised away
  (void)kept;
  return 0;
}
