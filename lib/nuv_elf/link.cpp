/*
 * Links parsed ELF objects into one contiguous byte image with absolute 32-bit addresses. The
 * steps depend on each other in order: reachability decides which sections stay, placement gives
 * them offsets, contents are copied, symbols get addresses from the placements, and relocations
 * then patch the copied bytes with those addresses. An object's position in the input identifies
 * it throughout, paired with a section index as a SectionKey. The first failure ends the link with
 * an error, and no partial image is returned.
 */
#include "nuv_elf/link.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "nuv_elf/relocation.hpp"
#include "platform/checked.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace nuv_elf {

namespace {

using nuv_platform::Elf32File;
using nuv_platform::Elf32SectionKind;
using nuv_platform::Elf32Symbol;

std::unexpected<ElfError> link_error(std::string text) {
  return std::unexpected(ElfError::link(std::move(text)));
}

// A symbol name that the linker must have: one that does not read is an object error.
std::expected<std::string_view, ElfError> required_name(const Elf32Symbol& symbol) {
  if (!symbol.name) {
    return std::unexpected(ElfError::object(
        nuv_platform::Elf32Error{fmt::format("name of symbol {} does not read", symbol.index)}));
  }
  return std::string_view(*symbol.name);
}

// Uninitialized data counts as placeable: it takes up address space in the image although it has
// no bytes to copy.
bool is_placeable(Elf32SectionKind kind) {
  return kind != Elf32SectionKind::Other;
}

std::string render_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  std::string out = "{";
  for (const auto& [name, value] : symbols) {
    // A length above 1 means that something follows the opening brace, so the first entry gets no
    // comma.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", nuv_platform::debug_quote(name), value);
  }
  return out + "}";
}

}  // namespace

// Zero is not a power of two and fails here, so callers must turn an alignment of 0 into 1 first.
// For example, 13 aligned to 8 gives 16.
std::expected<std::uint64_t, ElfError> align(std::uint64_t value, std::uint64_t alignment) {
  if (!std::has_single_bit(alignment)) return link_error("non-power-of-two section alignment");
  const auto aligned = nuv_platform::checked_align_up(value, alignment);
  if (!aligned) return link_error("alignment overflow");
  return *aligned;
}

// Aligns the absolute address, not the offset. With base 4, offset 6 and alignment 8, address 10
// rises to 16 and the result is 12, which is itself no multiple of 8.
std::expected<std::uint64_t, ElfError> align_image_offset(std::uint32_t base, std::uint64_t offset,
                                                          std::uint64_t alignment) {
  const std::uint64_t start = base;  // a 32-bit base always fits a machine word
  const auto address = nuv_platform::checked_add(start, offset);
  if (!address) return link_error("image address overflow");
  const auto aligned = align(*address, alignment);
  if (!aligned) return std::unexpected(aligned.error());
  if (*aligned < start) return link_error("aligned image address precedes base");
  return *aligned - start;
}

// Finds a section by binary search. The returned pointer refers into the caller's list and is
// valid only while that list is neither changed nor destroyed. A section that was never placed, be
// it unreachable, empty or of another kind, gives the error.
std::expected<const PlacedSection*, ElfError> placement(std::span<const PlacedSection> placements,
                                                        std::size_t object_index,
                                                        std::uint32_t section_index) {
  // Placements are made in (object, section) order, so the list is sorted by that pair.
  const SectionKey key{object_index, section_index};
  const auto it = std::lower_bound(
      placements.begin(), placements.end(), key, [](const PlacedSection& placed, SectionKey k) {
        return SectionKey{placed.object_index, placed.section_index} < k;
      });
  if (it == placements.end() || it->object_index != object_index ||
      it->section_index != section_index) {
    return link_error("symbol refers to discarded section");
  }
  return &*it;
}

// Marks sections with a worklist: it starts from those defining the roots and follows the
// relocations of each one it keeps. A root must be a global or weak symbol defined in a section;
// an absolute symbol does not satisfy it. Externals are not consulted, so a section stays even if
// an external later replaces its symbol's value.
std::expected<std::set<SectionKey>, ElfError> reachable_sections(
    std::span<const Elf32File> objects, std::span<const std::string> roots) {
  // Global and weak definitions by name; a second one of either kind is a duplicate.
  std::map<std::string, SectionKey, std::less<>> definitions;
  for (std::size_t object = 0; object < objects.size(); ++object) {
    for (const auto& symbol : objects[object].symbols()) {
      if (!symbol.is_definition() || !symbol.is_global() || !symbol.name || !symbol.has_section()) {
        continue;
      }
      if (!definitions.try_emplace(*symbol.name, object, symbol.section).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }

  std::vector<SectionKey> work;
  work.reserve(roots.size());
  for (const auto& root : roots) {
    const auto it = definitions.find(root);
    if (it == definitions.end()) return link_error(fmt::format("missing retained symbol {}", root));
    work.push_back(it->second);
  }

  std::set<SectionKey> retained;
  while (!work.empty()) {
    const SectionKey key = work.back();
    work.pop_back();
    // A section may be queued several times; only its first visit scans relocations, which also
    // ends cycles between sections that refer to each other.
    if (!retained.insert(key).second) continue;
    const auto& file = objects[key.first];
    for (const auto& relocation : file.relocations(key.second)) {
      if (!relocation.symbol) continue;
      const auto& target = file.symbols()[*relocation.symbol];
      // A target with a section lies in the same object, so its index is enough and local or
      // unnamed symbols work too.
      if (target.has_section()) {
        work.emplace_back(key.first, target.section);
        continue;
      }
      const auto name = required_name(target);
      if (!name) return std::unexpected(name.error());
      // Not finding the name is no error yet: an external or an absolute symbol may still supply
      // it. If neither does, the relocation pass in link reports it as undefined.
      if (const auto it = definitions.find(*name); it != definitions.end()) {
        work.push_back(it->second);
      }
    }
  }
  return retained;
}

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  NUV_INFO("nuv_elf", "linking tile image", nuv_platform::log::field("objects", objects.size()),
           nuv_platform::log::field("base", fmt::format("0x{:x}", options.image_base)),
           nuv_platform::log::field("entry", options.entry_symbol));

  std::vector<Elf32File> files;
  files.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto file = Elf32File::parse(bytes);
    if (!file) return std::unexpected(ElfError::object(std::move(file.error())));
    files.push_back(std::move(*file));
  }

  std::vector<std::string> roots;
  roots.reserve(options.retained_symbols.size() + 1);
  // The entry symbol is a root like the others, so its section is kept even when nothing refers to
  // it.
  roots.push_back(options.entry_symbol);
  roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
  const auto retained = reachable_sections(files, roots);
  if (!retained) return std::unexpected(retained.error());
  NUV_DEBUG("nuv_elf", "retained reachable sections",
            nuv_platform::log::field("sections", retained->size()));

  // Placement, in object order and section-table order.
  std::vector<PlacedSection> placements;
  // Offset from the image base of the first free byte, not an address. At the end of the loop it
  // is the image size.
  std::uint64_t cursor = 0;
  for (std::size_t object = 0; object < files.size(); ++object) {
    for (const auto& section : files[object].sections()) {
      if (!retained->contains({object, section.index}) || !is_placeable(section.kind) ||
          section.size == 0) {
        continue;
      }
      // ELF treats 0 and 1 alike as no alignment constraint, but align rejects 0.
      const std::uint64_t alignment = section.alignment == 0 ? 1 : section.alignment;
      const auto offset = align_image_offset(options.image_base, cursor, alignment);
      if (!offset) return std::unexpected(offset.error());
      const auto address = nuv_platform::narrow_opt<std::uint32_t>(options.image_base + *offset);
      if (!address) return link_error("image address overflow");
      // Empty sections were skipped above, so the end is at least 1 and the subtraction in the
      // check below cannot go under zero. The last byte may sit exactly at 0xFFFFFFFF.
      const auto end = nuv_platform::checked_add<std::uint64_t>(*offset, section.size);
      if (!end) return link_error("image size overflow");
      // Every byte of the image needs a 32-bit address, the last section's included; this also
      // keeps a bogus NOBITS size from asking for gigabytes of zeros.
      if (options.image_base + *end - 1 > 0xFFFFFFFF) return link_error("image address overflow");
      // Appending in loop order keeps the list sorted by object and section, which the binary
      // search in placement relies on.
      placements.push_back({object, section.index, *address, *offset, section.size});
      cursor = *end;
    }
  }

  // Image bytes: zeros, then every placed section's contents.
  std::vector<std::uint8_t> image(cursor, 0);
  for (const auto& placed : placements) {
    const auto& section = files[placed.object_index].sections()[placed.section_index];
    // These sections have no contents in the file; the zeros the image was created with are their
    // initial value. Alignment gaps stay zero in the same way.
    if (section.kind == Elf32SectionKind::UninitializedData) continue;
    const auto data = files[placed.object_index].section_data(section);
    // The image was sized from the section sizes, so equal lengths keep the copy inside the
    // section's own range.
    if (data.size() != placed.size) return link_error("section data size mismatch");
    std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }

  // Symbol table: defined symbols of placed sections and global absolute symbols, then the
  // externals over them.
  std::map<std::string, std::uint32_t> symbols;
  for (std::size_t object = 0; object < files.size(); ++object) {
    for (const auto& symbol : files[object].symbols()) {
      const bool absolute = symbol.is_absolute();
      if (!symbol.is_definition() && !absolute) continue;
      if (!symbol.name || symbol.name->empty()) continue;
      std::uint32_t value;
      if (absolute) {
        // Local absolute symbols, such as the file names ELF objects carry, may repeat between
        // objects and would clash in the one table.
        if (!symbol.is_global()) continue;
        value = symbol.value;
      } else {
        if (!symbol.has_section()) continue;
        const auto placed = placement(placements, object, symbol.section);
        // A symbol of an unplaced section is left out rather than failing the link; a relocation
        // that needs that section fails later.
        if (!placed) continue;
        const auto sum = nuv_platform::checked_add((*placed)->address, symbol.value);
        if (!sum) return link_error("symbol address overflow");
        value = *sum;
      }
      // One table serves all objects, so a name entered from a placed section or a global absolute
      // symbol must be unique among them.
      if (!symbols.try_emplace(*symbol.name, value).second) {
        return link_error(fmt::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  // Runs after the duplicate check, so an external can replace a linked value without being
  // reported as a duplicate.
  for (const auto& [name, value] : options.externals) symbols.insert_or_assign(name, value);
  NUV_DEBUG("nuv_elf", "resolved linked symbols",
            nuv_platform::log::debug_field("symbols", render_symbols(symbols)));

  // Relocations of the placed sections.
  for (const auto& placed : placements) {
    const auto& file = files[placed.object_index];
    for (const auto& relocation : file.relocations(placed.section_index)) {
      if (!relocation.symbol) return link_error("unsupported relocation target Absolute");
      const auto& target = file.symbols()[*relocation.symbol];
      std::int64_t s;
      // Only references that their own object leaves undefined go through the symbol table, and so
      // see the externals. A symbol defined in the same object resolves through its section's
      // placement or its absolute value.
      if (target.is_undefined()) {
        const auto name = required_name(target);
        if (!name) return std::unexpected(name.error());
        const auto it = symbols.find(std::string(*name));
        if (it == symbols.end()) return link_error(fmt::format("undefined symbol {}", *name));
        s = it->second;
      } else if (target.is_absolute()) {
        s = target.value;
      } else {
        if (!target.has_section()) return link_error("relocation symbol has no section");
        const auto section = placement(placements, placed.object_index, target.section);
        if (!section) return std::unexpected(section.error());
        s = std::int64_t{(*section)->address} + target.value;
      }
      // The sum is signed because addends can be negative: 0x100 with addend -4 gives 0xFC. A
      // result below zero must be refused before the cast to unsigned, which would turn it into a
      // huge value.
      std::int64_t value;
      if (__builtin_add_overflow(s, relocation.addend, &value)) {
        return link_error("relocation value overflow");
      }
      if (value < 0) return link_error("negative relocation value");
      // An offset into the image, not an address; the image base is passed separately for the
      // types that encode a distance from it.
      const auto place = nuv_platform::checked_add<std::uint64_t>(placed.offset, relocation.offset);
      if (!place) return link_error("relocation offset overflow");
      if (auto applied = apply_relocation(image, *place, relocation.type,
                                          static_cast<std::uint64_t>(value), options.image_base);
          !applied) {
        return std::unexpected(applied.error());
      }
    }
  }

  // The entry's section was kept as a root, but the symbol is still missing here if that section
  // was empty or not placeable. An external of the same name decides the address.
  const auto entry = symbols.find(options.entry_symbol);
  if (entry == symbols.end()) {
    return link_error(fmt::format("missing entry symbol {}", options.entry_symbol));
  }
  // Braced initializers are evaluated left to right, so the entry address is read before the
  // symbol map that the iterator points into is moved away.
  LinkedImage linked{options.image_base, entry->second, std::move(image), std::move(symbols)};
  NUV_INFO("nuv_elf", "tile image linked", nuv_platform::log::field("bytes", linked.bytes.size()),
           nuv_platform::log::field("symbols", linked.symbols.size()),
           nuv_platform::log::field("entry", fmt::format("0x{:x}", linked.entry)));
  return linked;
}

}  // namespace nuv_elf
