// Feeds arbitrary bytes to the safetensors reader and reads every tensor it accepts; any read
// outside the input, wrapped size or unbounded recursion shows as a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = nuv_platform::SafeTensors::parse(std::as_bytes(std::span(data, size)));
  if (!file) {
    if (file.error().message().empty()) std::abort();
    return 0;
  }
  std::size_t sink = 0;
  for (const auto& [name, info] : file->tensors()) {
    const auto view = file->tensor(name);
    if (!view) std::abort();  // every listed tensor must be found
    std::size_t elements = 1;
    for (std::size_t dimension : view->shape) elements *= dimension;
    // The view holds exactly shape × dtype-size bytes, all inside the input.
    if (view->data.size() != elements * nuv_platform::dtype_size(view->dtype)) std::abort();
    for (std::byte byte : view->data) sink += static_cast<std::size_t>(byte);
  }
  for (const auto& [key, value] : file->metadata()) sink += key.size() + value.size();
  volatile std::size_t kept = sink;  // so that the reads above are not optimised away
  (void)kept;
  return 0;
}
