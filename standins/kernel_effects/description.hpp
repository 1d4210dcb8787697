#pragma once
// The self-description a kernel carries at its entry, so that a card that knows only the bytes
// of a package can tell what each called kernel does. The stand-in SDK's assembler writes one
// where a source asks for it (`.kernel_effect ENTRY[, LINKED]...[, NAME=VALUE]...` right at the
// entry label); `describe_kernel` reads it back from a linked tile image.
//
// Layout, little-endian 32-bit words from the entry address:
//   word 0      kDescriptionMarker
//   word 1      L, the number of linked descriptions (at most kMaxDescriptionLinks)
//   word 2      T, the text's length in bytes (1 to kMaxDescriptionText)
//   words 3..   L tile addresses, each of another description whose build parameters this kernel
//               also has (a wrapper names the codelet that was built with the sizes; the linker
//               relocates the words)
//   then        T bytes of text, then zero bytes up to the next multiple of 4.
// The text is entries "KEY=VALUE" separated by '\n', each key once: "operation" with the
// operation (the entry symbol without kEntryPrefix), then the build parameters, each a decimal
// 64-bit integer: the object's numeric -D defines, then any constant the source states.
//
// A description takes the parameters of the descriptions it links (and of those they link, at
// most kMaxDescriptionDepth deep); a key given twice with different values is malformed. The
// operation is always the entry's own.
//
// The marker can be no tile instruction: every instruction word the system or the stand-in
// assembler encodes has a top byte below 0x80, and host packet headers start 0x80, 0xA0, 0xCC or
// 0xEC; 0xFE starts none of them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nuv_kernel_effects {

inline constexpr std::uint32_t kDescriptionMarker = 0xFEEDC0DE;
inline constexpr std::uint32_t kDescriptionHeaderWords = 3;
inline constexpr std::uint32_t kMaxDescriptionLinks = 4;
inline constexpr std::uint32_t kMaxDescriptionText = 1024;
inline constexpr std::uint32_t kMaxDescriptionDepth = 4;
inline constexpr std::string_view kOperationKey = "operation";
// Kernel entry symbols are this prefix and the operation, as the compiler names them.
inline constexpr std::string_view kEntryPrefix = "nuv_stack_";

// The description's text for `operation` and `parameters` (in the given order), or nothing when a
// name cannot stand in it (an empty operation or key, a character other than a letter, digit or
// '_', a parameter named "operation") or the text exceeds kMaxDescriptionText.
std::optional<std::string> description_text(
    std::string_view operation, std::span<const std::pair<std::string, std::int64_t>> parameters);

}  // namespace nuv_kernel_effects
