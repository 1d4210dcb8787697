#pragma once
// Reader for little-endian ELF32 relocatable and executable files.
//
// The whole structure is checked when the file is parsed: every header, table and section that
// the reader hands out lies inside the buffer, every symbol and section index it resolves
// exists. A malformed file is an `Elf32Error`, never a crash or a read past the buffer. Only
// names are read leniently: a name whose string-table offset is out of range, that has no
// terminator or that is not UTF-8 "does not read" and is an empty optional, since users of the
// reader decide themselves whether such a name matters.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace nuv_platform {

struct Elf32Error {
  std::string text;

  std::string message() const { return text; }
  std::string debug() const;
  friend bool operator==(const Elf32Error&, const Elf32Error&) = default;
};

// What a section holds, from its type and flags.
enum class Elf32SectionKind : std::uint8_t {
  Text,               // PROGBITS, alloc + exec
  Data,               // PROGBITS, alloc + write, not exec, not TLS
  ReadOnlyStrings,    // PROGBITS, alloc + strings, not exec/TLS/write
  ReadOnlyData,       // PROGBITS, alloc, not exec/TLS/write/strings
  UninitializedData,  // NOBITS, not TLS
  Other,              // everything else
};

struct Elf32Section {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // empty when the name does not read
  std::uint32_t type = 0;           // sh_type
  std::uint32_t flags = 0;          // sh_flags
  std::uint32_t address = 0;        // sh_addr
  std::uint32_t offset = 0;         // sh_offset
  std::uint32_t size = 0;           // sh_size
  std::uint32_t link = 0;           // sh_link
  std::uint32_t info = 0;           // sh_info
  std::uint32_t alignment = 0;      // sh_addralign, 0 meaning none
  std::uint32_t entry_size = 0;     // sh_entsize
  Elf32SectionKind kind = Elf32SectionKind::Other;
};

struct Elf32Symbol {
  std::uint32_t index = 0;          // position in the symbol table
  std::optional<std::string> name;  // empty when the name does not read
  std::uint32_t value = 0;          // st_value
  std::uint32_t size = 0;           // st_size
  std::uint8_t type = 0;            // STT_*
  std::uint8_t binding = 0;         // STB_*
  std::uint16_t raw_section = 0;    // st_shndx as stored
  std::uint32_t section = 0;        // st_shndx, or the extended index for SHN_XINDEX

  bool is_undefined() const;   // section index SHN_UNDEF
  bool is_absolute() const;    // SHN_ABS and not a file symbol
  bool has_section() const;    // a real section index (extended ones included)
  bool is_definition() const;  // defines code or data in a section (see elf32.cpp)
  bool is_global() const;      // any binding but local
  bool is_weak() const;        // weak binding
};

struct Elf32Relocation {
  std::uint32_t offset = 0;             // r_offset, within the patched section
  std::uint32_t type = 0;               // the raw type field of r_info
  std::optional<std::uint32_t> symbol;  // symbol-table index; none for index 0
  std::int64_t addend = 0;              // r_addend for RELA, 0 for REL (never read implicitly)
};

struct Elf32Segment {
  std::uint32_t type = 0;  // p_type
  std::uint32_t offset = 0;
  std::uint32_t virtual_address = 0;
  std::uint32_t physical_address = 0;
  std::uint32_t file_size = 0;
  std::uint32_t memory_size = 0;
  std::uint32_t flags = 0;
  std::uint32_t alignment = 0;
};

class Elf32File {
 public:
  // Parses a copy of the bytes; the result does not refer to the caller's buffer.
  static std::expected<Elf32File, Elf32Error> parse(std::span<const std::uint8_t> bytes);

  std::uint16_t file_type() const { return file_type_; }  // e_type
  std::uint16_t machine() const { return machine_; }      // e_machine
  std::uint32_t entry() const { return entry_; }          // e_entry

  // In section-table order; index 0 is the null section.
  const std::vector<Elf32Section>& sections() const { return sections_; }
  // The symbols of the symbol table in table order, index 0 (the null symbol) included;
  // empty when the file has no symbol table.
  const std::vector<Elf32Symbol>& symbols() const { return symbols_; }
  const std::vector<Elf32Segment>& segments() const { return segments_; }

  // The file bytes of a section; empty for NOBITS sections.
  std::span<const std::uint8_t> section_data(const Elf32Section& section) const;
  std::span<const std::uint8_t> segment_data(const Elf32Segment& segment) const;
  // The entries of every REL and RELA section whose sh_info names this section, in
  // section-table order and then table order.
  std::span<const Elf32Relocation> relocations(std::uint32_t section_index) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint16_t file_type_ = 0;
  std::uint16_t machine_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<Elf32Section> sections_;
  std::vector<Elf32Symbol> symbols_;
  std::vector<Elf32Segment> segments_;
  std::vector<std::vector<Elf32Relocation>> relocations_;  // indexed by patched section
};

}  // namespace nuv_platform
