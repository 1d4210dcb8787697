#pragma once
// UTF-8 well-formedness, for texts that must be UTF-8 where they go (symbol names, JSON lines).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nuv_platform {

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (empty, stray continuation byte, overlong form, surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8_sequence_length(std::string_view text);

// Whether the bytes are well-formed UTF-8 throughout.
bool is_utf8(std::span<const std::uint8_t> bytes);

// The text with every byte that is not part of a well-formed sequence replaced by U+FFFD, for
// showing a path or other byte string as text.
std::string utf8_lossy(std::string_view text);

}  // namespace nuv_platform
