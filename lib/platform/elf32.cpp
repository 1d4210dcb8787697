/*
 * Reads a 32-bit little-endian ELF file into sections, symbols, relocations and segments. Parsing
 * copies the input, then works through the tables in an order that matters: symbols are checked
 * against the section count, relocations against both sections and symbols, and the segment count
 * may come from section 0. Every range is checked before it is read, and the first failure ends
 * the parse with an error. The data accessors do no range checks of their own and rely on those
 * made here, so a section or segment passed to them must come from the same file.
 */
#include "platform/elf32.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string_view>

#include "platform/debug.hpp"
#include "platform/utf8.hpp"

namespace nuv_platform {

static_assert(std::endian::native == std::endian::little,
              "the ELF reader copies little-endian records as they are");

std::string Elf32Error::debug() const {
  return fmt::format("Elf32Error({})", debug_quote(text));
}

bool Elf32Symbol::is_undefined() const {
  return raw_section == SHN_UNDEF;
}

// File symbols also carry the absolute index by ELF convention, but they name a source file and
// not an address.
bool Elf32Symbol::is_absolute() const {
  return raw_section == SHN_ABS && type != STT_FILE;
}

// Indices from SHN_LORESERVE up are markers such as "absolute" or "common", not sections.
// SHN_XINDEX lies in that range too, but it means that a real index is held in the extended table.
bool Elf32Symbol::has_section() const {
  return raw_section != SHN_UNDEF && (raw_section < SHN_LORESERVE || raw_section == SHN_XINDEX);
}

// Section, file and other special symbol types are never definitions, even when they have a
// section. A local no-type symbol whose name could not be read still counts as one.
bool Elf32Symbol::is_definition() const {
  if (!has_section()) return false;
  if (type == STT_OBJECT || type == STT_FUNC) return true;
  if (type != STT_NOTYPE) return false;
  // Local no-type symbols named "$..." are mapping symbols, not definitions.
  return binding != STB_LOCAL || !name || !name->starts_with('$');
}

// Weak symbols count as global here as well; is_weak tells them apart.
bool Elf32Symbol::is_global() const {
  return binding != STB_LOCAL;
}

bool Elf32Symbol::is_weak() const {
  return binding == STB_WEAK;
}

namespace {

std::unexpected<Elf32Error> fail(std::string text) {
  return std::unexpected(Elf32Error{std::move(text)});
}

// Whether [offset, offset + size) lies inside a buffer of `total` bytes.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Written as a subtraction because offset + size could wrap: offset 8 with a size of 2^64 - 4
  // would add up to 4 and seem to fit. The first test keeps the subtraction from going below zero.
  return offset <= total && size <= total - offset;
}

// Copies the record, since a file offset need not be aligned for T. The caller must have checked
// that the whole record lies inside `bytes`.
template <class T>
T read_record(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  T record;
  std::memcpy(&record, bytes.data() + offset, sizeof(T));
  return record;
}

// The order of the tests decides mixed flags: executable wins over everything, thread-local comes
// before writable, and a writable string section is Data. Sections with contents that are not
// loaded, such as debug information, fall to Other.
Elf32SectionKind classify(std::uint32_t type, std::uint32_t flags) {
  const bool alloc = flags & SHF_ALLOC;
  const bool exec = flags & SHF_EXECINSTR;
  const bool write = flags & SHF_WRITE;
  const bool tls = flags & SHF_TLS;
  const bool strings = flags & SHF_STRINGS;
  if (type == SHT_PROGBITS && alloc) {
    if (exec) return Elf32SectionKind::Text;
    if (tls) return Elf32SectionKind::Other;
    if (write) return Elf32SectionKind::Data;
    if (strings) return Elf32SectionKind::ReadOnlyStrings;
    return Elf32SectionKind::ReadOnlyData;
  }
  if (type == SHT_NOBITS && !tls) return Elf32SectionKind::UninitializedData;
  return Elf32SectionKind::Other;
}

// A NUL-terminated UTF-8 name at `offset` of a string table, or none when it does not read.
std::optional<std::string> read_name(std::span<const std::uint8_t> table, std::uint32_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const auto rest = table.subspan(offset);
  // The search stops at the end of the table, so a last name without its terminator gives none
  // instead of reading on.
  const void* end = std::memchr(rest.data(), 0, rest.size());
  if (end == nullptr) return std::nullopt;
  const auto name = rest.first(static_cast<const std::uint8_t*>(end) - rest.data());
  if (!is_utf8(name)) return std::nullopt;
  return std::string(name.begin(), name.end());
}

}  // namespace

std::span<const std::uint8_t> Elf32File::section_data(const Elf32Section& section) const {
  // These two types are exempt from the range check in parse, so their offset and size must not be
  // used to slice the file.
  if (section.type == SHT_NOBITS || section.type == SHT_NULL) return {};
  return std::span(bytes_).subspan(section.offset, section.size);
}

std::span<const std::uint8_t> Elf32File::segment_data(const Elf32Segment& segment) const {
  // Only the bytes present in the file are returned; a larger memory size adds nothing here.
  return std::span(bytes_).subspan(segment.offset, segment.file_size);
}

std::span<const Elf32Relocation> Elf32File::relocations(std::uint32_t section_index) const {
  // A section without relocations and an index past the last section both give an empty list.
  if (section_index >= relocations_.size()) return {};
  return relocations_[section_index];
}

std::expected<Elf32File, Elf32Error> Elf32File::parse(std::span<const std::uint8_t> input) {
  Elf32File file;
  // The file keeps its own copy, so the caller's buffer may go away after parsing, while spans
  // from the accessors last only as long as the file's bytes.
  file.bytes_.assign(input.begin(), input.end());
  const std::span<const std::uint8_t> bytes(file.bytes_);
  const std::uint64_t total = bytes.size();

  // The length test comes first: it makes the magic, class and encoding bytes readable below,
  // before the full header is known to be there.
  if (total < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    return fail("not an ELF file");
  }
  if (bytes[EI_CLASS] != ELFCLASS32) {
    return fail(fmt::format("ELF class {} is not ELF32", bytes[EI_CLASS]));
  }
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    return fail(fmt::format("ELF data encoding {} is not little-endian", bytes[EI_DATA]));
  }
  if (total < sizeof(Elf32_Ehdr)) return fail("ELF header is truncated");
  const auto header = read_record<Elf32_Ehdr>(bytes, 0);
  file.file_type_ = header.e_type;
  file.machine_ = header.e_machine;
  file.entry_ = header.e_entry;

  // Section headers. Counts beyond the 16-bit header fields live in section 0.
  std::uint64_t section_count = header.e_shnum;
  std::uint32_t names_index = header.e_shstrndx;
  if (header.e_shoff != 0) {
    if (header.e_shentsize != sizeof(Elf32_Shdr)) {
      return fail(
          fmt::format("section header size {} is not {}", header.e_shentsize, sizeof(Elf32_Shdr)));
    }
    // Section 0 has to be checked alone, because the count that bounds the whole table may itself
    // be stored in it.
    if (!within(header.e_shoff, sizeof(Elf32_Shdr), total)) {
      return fail("section header table lies outside the file");
    }
    const auto first = read_record<Elf32_Shdr>(bytes, header.e_shoff);
    // A count of 0 with a table present means the real count is in section 0's sh_size; likewise
    // SHN_XINDEX sends the name table index to its sh_link.
    if (section_count == 0) section_count = first.sh_size;
    if (names_index == SHN_XINDEX) names_index = first.sh_link;
  } else {
    section_count = 0;
  }
  // Both factors fit in 32 bits, so the 64-bit product cannot wrap. Passing this check also bounds
  // the reservations below by the file size: 100 sections need 4000 bytes of table.
  if (!within(header.e_shoff, section_count * sizeof(Elf32_Shdr), total)) {
    return fail("section header table lies outside the file");
  }
  if (names_index != SHN_UNDEF && names_index >= section_count) {
    return fail(fmt::format("section name table index {} is out of range", names_index));
  }

  file.sections_.reserve(section_count);
  std::vector<std::uint32_t> name_offsets;
  // Names wait in a separate list, since the name table is itself a section and can be read only
  // once its own header has been loaded and checked.
  name_offsets.reserve(section_count);
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const auto raw = read_record<Elf32_Shdr>(bytes, header.e_shoff + i * sizeof(Elf32_Shdr));
    Elf32Section section;
    section.index = static_cast<std::uint32_t>(i);
    section.type = raw.sh_type;
    section.flags = raw.sh_flags;
    section.address = raw.sh_addr;
    section.offset = raw.sh_offset;
    section.size = raw.sh_size;
    section.link = raw.sh_link;
    section.info = raw.sh_info;
    section.alignment = raw.sh_addralign;
    section.entry_size = raw.sh_entsize;
    section.kind = classify(raw.sh_type, raw.sh_flags);
    // SHT_NOBITS sections take no bytes in the file, so a size larger than the file is normal for
    // them.
    if (raw.sh_type != SHT_NOBITS && raw.sh_type != SHT_NULL &&
        !within(raw.sh_offset, raw.sh_size, total)) {
      return fail(fmt::format("section {} data lies outside the file", i));
    }
    file.sections_.push_back(section);
    name_offsets.push_back(raw.sh_name);
  }
  if (names_index != SHN_UNDEF) {
    const auto table = file.section_data(file.sections_[names_index]);
    for (std::uint64_t i = 0; i < section_count; ++i) {
      file.sections_[i].name = read_name(table, name_offsets[i]);
    }
  }

  // The symbol table, with its string table and optional extended section indices.
  std::optional<std::uint32_t> symtab_index;
  for (const auto& section : file.sections_) {
    if (section.type != SHT_SYMTAB) continue;
    if (symtab_index) return fail("more than one symbol table");
    symtab_index = section.index;
  }
  if (symtab_index) {
    const auto& symtab = file.sections_[*symtab_index];
    // An entry size of 0 is taken as unstated, and the standard record size is used.
    if (symtab.entry_size != 0 && symtab.entry_size != sizeof(Elf32_Sym)) {
      return fail(
          fmt::format("symbol entry size {} is not {}", symtab.entry_size, sizeof(Elf32_Sym)));
    }
    if (symtab.size % sizeof(Elf32_Sym) != 0) return fail("symbol table size is not whole entries");
    if (symtab.link >= section_count) {
      return fail(fmt::format("symbol string table index {} is out of range", symtab.link));
    }
    const auto strings = file.section_data(file.sections_[symtab.link]);
    const std::uint64_t count = symtab.size / sizeof(Elf32_Sym);
    std::span<const std::uint8_t> extended;
    // Without a matching table the span stays empty, and a symbol that needs an extended index
    // then fails below.
    for (const auto& section : file.sections_) {
      if (section.type == SHT_SYMTAB_SHNDX && section.link == *symtab_index) {
        extended = file.section_data(section);
      }
    }
    file.symbols_.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto raw = read_record<Elf32_Sym>(bytes, symtab.offset + i * sizeof(Elf32_Sym));
      Elf32Symbol symbol;
      symbol.index = static_cast<std::uint32_t>(i);
      symbol.name = read_name(strings, raw.st_name);
      symbol.value = raw.st_value;
      symbol.size = raw.st_size;
      symbol.type = ELF32_ST_TYPE(raw.st_info);
      symbol.binding = ELF32_ST_BIND(raw.st_info);
      symbol.raw_section = raw.st_shndx;
      symbol.section = raw.st_shndx;
      if (raw.st_shndx == SHN_XINDEX) {
        // The table runs parallel to the symbols with one 32-bit word each: symbol 3 has its
        // section index at bytes 12 to 15.
        if (!within(i * 4, 4, extended.size())) {
          return fail(fmt::format("symbol {} has no extended section index", i));
        }
        symbol.section = read_record<std::uint32_t>(extended, i * 4);
      }
      // Reserved indices such as SHN_ABS stay in the section field but are no table positions, so
      // only symbols with a real section are checked. raw_section keeps the 16-bit value that the
      // predicates test.
      if (symbol.has_section() && symbol.section >= section_count) {
        return fail(fmt::format("symbol {} refers to missing section {}", i, symbol.section));
      }
      file.symbols_.push_back(std::move(symbol));
    }
  }

  // Relocation tables, gathered per patched section.
  file.relocations_.resize(section_count);
  for (const auto& section : file.sections_) {
    if (section.type != SHT_REL && section.type != SHT_RELA) continue;
    const bool rela = section.type == SHT_RELA;
    const std::uint32_t entry = rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    if (section.entry_size != 0 && section.entry_size != entry) {
      return fail(fmt::format("relocation section {} entry size {} is not {}", section.index,
                              section.entry_size, entry));
    }
    if (section.size % entry != 0) {
      return fail(fmt::format("relocation section {} size is not whole entries", section.index));
    }
    if (section.info >= section_count) {
      return fail(fmt::format("relocation section {} patches missing section {}", section.index,
                              section.info));
    }
    // Relocations that link another table, such as the dynamic symbols, are refused, because their
    // numbers would pick wrong entries from the one list kept here. With no symbol table at all
    // this check is skipped, and any non-zero symbol number fails below.
    if (symtab_index && section.link != *symtab_index) {
      return fail(
          fmt::format("relocation section {} does not use the symbol table", section.index));
    }
    // Several relocation sections may patch the same section; their entries are appended in
    // section order.
    auto& list = file.relocations_[section.info];
    for (std::uint32_t at = 0; at < section.size; at += entry) {
      const std::uint64_t offset = std::uint64_t{section.offset} + at;
      Elf32Relocation relocation;
      std::uint32_t info;
      if (rela) {
        const auto raw = read_record<Elf32_Rela>(bytes, offset);
        relocation.offset = raw.r_offset;
        relocation.addend = raw.r_addend;
        info = raw.r_info;
      } else {
        // This form has no addend field: by the ELF convention the addend sits in the bytes to be
        // patched, so none is set here.
        const auto raw = read_record<Elf32_Rel>(bytes, offset);
        relocation.offset = raw.r_offset;
        info = raw.r_info;
      }
      // The low 8 bits are the type and the upper 24 the symbol: 0x502 is type 2 with symbol 5.
      // Symbol 0 means none and leaves the field unset.
      relocation.type = ELF32_R_TYPE(info);
      const std::uint32_t symbol = ELF32_R_SYM(info);
      if (symbol != 0) {
        if (symbol >= file.symbols_.size()) {
          return fail(fmt::format("relocation in section {} refers to missing symbol {}",
                                  section.index, symbol));
        }
        relocation.symbol = symbol;
      }
      list.push_back(relocation);
    }
  }

  // Program headers. A count beyond the 16-bit field lives in section 0's sh_info.
  std::uint64_t segment_count = header.e_phnum;
  // With no section 0 to ask, the marker value itself stands as the count and must pass the range
  // check below.
  if (segment_count == PN_XNUM && !file.sections_.empty()) segment_count = file.sections_[0].info;
  // The entry size is checked only when there are segments, since object files without any
  // commonly leave it 0.
  if (segment_count != 0) {
    if (header.e_phentsize != sizeof(Elf32_Phdr)) {
      return fail(
          fmt::format("program header size {} is not {}", header.e_phentsize, sizeof(Elf32_Phdr)));
    }
    if (!within(header.e_phoff, segment_count * sizeof(Elf32_Phdr), total)) {
      return fail("program header table lies outside the file");
    }
  }
  file.segments_.reserve(segment_count);
  for (std::uint64_t i = 0; i < segment_count; ++i) {
    const auto raw = read_record<Elf32_Phdr>(bytes, header.e_phoff + i * sizeof(Elf32_Phdr));
    if (!within(raw.p_offset, raw.p_filesz, total)) {
      return fail(fmt::format("segment {} data lies outside the file", i));
    }
    file.segments_.push_back(Elf32Segment{raw.p_type, raw.p_offset, raw.p_vaddr, raw.p_paddr,
                                          raw.p_filesz, raw.p_memsz, raw.p_flags, raw.p_align});
  }
  return file;
}

}  // namespace nuv_platform
