/*
 * Turns a description of an object or executable into one growing byte buffer, taking each file
 * offset from the buffer's size when the piece is reached. An object comes out as file header,
 * input sections, relocation sections, symbol table, two string tables and last the section header
 * table; an executable as file header, program headers and segment bytes. Front headers whose
 * fields depend on later layout are first written as zeros and overwritten in place at the end.
 * Records are copied as they lie in memory, so the little-endian output relies on a little-endian
 * host.
 */
#include "platform/elf32_writer.hpp"

#include <elf.h>
#include <fmt/format.h>

#include <cstring>
#include <map>

#include "platform/checked.hpp"

namespace nuv_platform {

namespace {

std::unexpected<Elf32Error> fail(std::string text) {
  return std::unexpected(Elf32Error{std::move(text)});
}

class Buffer {
 public:
  std::size_t size() const { return bytes_.size(); }
  // Alignments 0 and 1 both mean none, as in sh_addralign and p_align.
  void pad_to(std::uint32_t alignment) {
    if (alignment > 1) {
      while (bytes_.size() % alignment != 0) bytes_.push_back(0);
    }
  }
  void append(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  template <class T>
  void append_record(const T& record) {
    append(&record, sizeof record);
  }
  // Overwrites bytes that are already there and never grows the buffer, so the record's full size
  // must have been appended at this offset before.
  template <class T>
  void put_record(std::size_t offset, const T& record) {
    std::memcpy(bytes_.data() + offset, &record, sizeof record);
  }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A string table: NUL first, then each distinct name once, in order of first use.
class StringTable {
 public:
  StringTable() { bytes_.push_back(0); }
  std::uint32_t add(const std::string& name) {
    if (name.empty()) return 0;
    // The offset is the table size before the name goes in: "ab" as first name gets 1, and a
    // following "c" gets 4. A repeated name leaves the table alone and returns its first offset.
    auto [it, inserted] = offsets_.try_emplace(name, static_cast<std::uint32_t>(bytes_.size()));
    if (inserted) {
      bytes_.insert(bytes_.end(), name.begin(), name.end());
      bytes_.push_back(0);
    }
    return it->second;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::uint32_t> offsets_;
};

// Fills only the fields both file kinds share; table offsets, counts and the entry point stay zero
// until the caller sets them.
Elf32_Ehdr make_header(std::uint16_t type, std::uint16_t machine) {
  Elf32_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS32;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = type;
  header.e_machine = machine;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf32_Ehdr);
  return header;
}

}  // namespace

// Checks all symbol and relocation references before laying out anything, because later steps use
// them as indexes without testing again.
std::expected<std::vector<std::uint8_t>, Elf32Error> write_elf32_object(
    const Elf32ObjectSpec& spec) {
  const std::size_t user_sections = spec.sections.size();
  for (const auto& symbol : spec.symbols) {
    // SHN_XINDEX would send readers to an extended index table the writer never makes.
    const bool reserved = symbol.section >= SHN_LORESERVE && symbol.section != SHN_XINDEX;
    // With two input sections, 2 is accepted and 3 refused. SHN_ABS skips the range test, while
    // SHN_XINDEX is held to it like an ordinary index.
    if (symbol.section != SHN_UNDEF && !reserved && symbol.section > user_sections) {
      return fail(
          fmt::format("symbol {} refers to missing section {}", symbol.name, symbol.section));
    }
  }

  // Symbols: null, locals in input order, then globals in input order.
  std::vector<std::uint32_t> new_index(spec.symbols.size());
  std::vector<const Elf32OutputSymbol*> ordered;
  // Ends up as the symbol table's sh_info, the index of the first non-local symbol; with no locals
  // it stays 1, just after the null symbol.
  std::uint32_t first_global = 1;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < spec.symbols.size(); ++i) {
      const bool local = spec.symbols[i].binding == STB_LOCAL;
      if (local != (pass == 0)) continue;
      // The added 1 leaves room for the null symbol. For the input global g, local l, the order
      // becomes l, g and new_index is {2, 1}, with first_global 2.
      new_index[i] = static_cast<std::uint32_t>(ordered.size() + 1);
      ordered.push_back(&spec.symbols[i]);
    }
    if (pass == 0) first_global = static_cast<std::uint32_t>(ordered.size() + 1);
  }

  // Relocations grouped by patched section, in input order.
  std::map<std::uint32_t, std::vector<const Elf32OutputRelocation*>> relocations;
  for (const auto& relocation : spec.relocations) {
    if (relocation.section == 0 || relocation.section > user_sections) {
      return fail(fmt::format("relocation patches missing section {}", relocation.section));
    }
    if (relocation.symbol > spec.symbols.size()) {
      return fail(fmt::format("relocation refers to missing symbol {}", relocation.symbol));
    }
    // ELF32_R_INFO keeps only the low 8 bits of the type, so a larger one would silently turn into
    // another type.
    if (relocation.type > 0xFF) {
      return fail(fmt::format("relocation type {} does not fit ELF32", relocation.type));
    }
    if (!spec.rela && relocation.addend != 0) {
      return fail("a REL object cannot carry relocation addends");
    }
    // The map is ordered by section number, so the relocation sections come out in ascending
    // target order whatever the input order, one for each patched section.
    relocations[relocation.section].push_back(&relocation);
  }

  StringTable section_names;
  StringTable symbol_names;
  std::vector<Elf32_Shdr> headers(1);  // the null section
  Buffer out;
  // Holds the place of the file header, so that later offsets count from the true start of the
  // file.
  out.append_record(Elf32_Ehdr{});

  for (const auto& section : spec.sections) {
    Elf32_Shdr header{};
    header.sh_name = section_names.add(section.name);
    header.sh_type = section.type;
    header.sh_flags = section.flags;
    header.sh_addralign = section.alignment;
    out.pad_to(section.alignment);
    header.sh_offset = static_cast<Elf32_Off>(out.size());
    // A NOBITS section records an offset and a size but adds no bytes, so the next section may
    // start at the same offset.
    if (section.type == SHT_NOBITS) {
      header.sh_size = section.nobits_size;
    } else {
      auto size = narrow_opt<std::uint32_t>(section.data.size());
      if (!size) return fail(fmt::format("section {} is too large", section.name));
      header.sh_size = *size;
      out.append(section.data.data(), section.data.size());
    }
    headers.push_back(header);
  }

  // Worked out ahead because relocation headers link to the symbol table before it is written.
  // With 3 input sections, 2 of them patched, it is 1 + 3 + 2 = 6, which puts .strtab at 7 and
  // .shstrtab at 8. Adding a section before the symbol table must change this sum.
  const auto symtab_index = static_cast<std::uint32_t>(1 + user_sections + relocations.size());
  for (const auto& [target, list] : relocations) {
    Elf32_Shdr header{};
    const std::string prefix = spec.rela ? ".rela" : ".rel";
    header.sh_name = section_names.add(prefix + spec.sections[target - 1].name);
    header.sh_type = spec.rela ? SHT_RELA : SHT_REL;
    header.sh_flags = SHF_INFO_LINK;
    header.sh_link = symtab_index;
    header.sh_info = target;
    header.sh_addralign = 4;
    header.sh_entsize = spec.rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    out.pad_to(4);
    header.sh_offset = static_cast<Elf32_Off>(out.size());
    for (const auto* relocation : list) {
      // Maps the caller's 1-based symbol number to its place after sorting; 0 stays the null
      // symbol.
      const std::uint32_t symbol = relocation->symbol == 0 ? 0 : new_index[relocation->symbol - 1];
      const std::uint32_t info = ELF32_R_INFO(symbol, relocation->type);
      if (spec.rela) {
        out.append_record(Elf32_Rela{relocation->offset, info, relocation->addend});
      } else {
        out.append_record(Elf32_Rel{relocation->offset, info});
      }
    }
    header.sh_size = static_cast<Elf32_Word>(out.size() - header.sh_offset);
    headers.push_back(header);
  }

  {
    Elf32_Shdr header{};
    header.sh_name = section_names.add(".symtab");
    header.sh_type = SHT_SYMTAB;
    // .strtab is the header pushed right after this one.
    header.sh_link = symtab_index + 1;
    header.sh_info = first_global;
    header.sh_addralign = 4;
    header.sh_entsize = sizeof(Elf32_Sym);
    out.pad_to(4);
    header.sh_offset = static_cast<Elf32_Off>(out.size());
    out.append_record(Elf32_Sym{});
    for (const auto* symbol : ordered) {
      Elf32_Sym record{};
      record.st_name = symbol_names.add(symbol->name);
      record.st_value = symbol->value;
      record.st_size = symbol->size;
      record.st_info = ELF32_ST_INFO(symbol->binding, symbol->type);
      record.st_shndx = symbol->section;
      out.append_record(record);
    }
    header.sh_size = static_cast<Elf32_Word>(out.size() - header.sh_offset);
    headers.push_back(header);
  }
  // Both names are added before either table is measured, since .shstrtab contains its own name
  // and its size must include it.
  for (const char* name : {".strtab", ".shstrtab"}) {
    Elf32_Shdr header{};
    header.sh_name = section_names.add(name);
    header.sh_type = SHT_STRTAB;
    header.sh_addralign = 1;
    headers.push_back(header);
  }
  const std::size_t strtab = headers.size() - 2;
  const std::size_t shstrtab = headers.size() - 1;
  headers[strtab].sh_offset = static_cast<Elf32_Off>(out.size());
  headers[strtab].sh_size = static_cast<Elf32_Word>(symbol_names.bytes().size());
  out.append(symbol_names.bytes().data(), symbol_names.bytes().size());
  headers[shstrtab].sh_offset = static_cast<Elf32_Off>(out.size());
  headers[shstrtab].sh_size = static_cast<Elf32_Word>(section_names.bytes().size());
  out.append(section_names.bytes().data(), section_names.bytes().size());

  out.pad_to(4);
  auto header = make_header(ET_REL, spec.machine);
  header.e_shoff = static_cast<Elf32_Off>(out.size());
  header.e_shentsize = sizeof(Elf32_Shdr);
  header.e_shnum = static_cast<Elf32_Half>(headers.size());
  header.e_shstrndx = static_cast<Elf32_Half>(shstrtab);
  // Section counts from SHN_LORESERVE up do not fit the plain e_shnum scheme, so the file is
  // refused before the narrowed count above is written out.
  if (headers.size() >= SHN_LORESERVE) return fail("too many sections");
  for (const auto& section_header : headers) out.append_record(section_header);
  out.put_record(0, header);
  return out.take();
}

// Writes no section table, so those header fields stay zero; segments keep their input order.
std::expected<std::vector<std::uint8_t>, Elf32Error> write_elf32_executable(
    const Elf32ExecutableSpec& spec) {
  // PN_XNUM in e_phnum is a marker that the real count is kept elsewhere, so the count must stay
  // below it.
  if (spec.segments.size() >= PN_XNUM) return fail("too many segments");
  Buffer out;
  auto header = make_header(ET_EXEC, spec.machine);
  header.e_entry = spec.entry;
  header.e_phoff = sizeof(Elf32_Ehdr);
  header.e_phentsize = sizeof(Elf32_Phdr);
  header.e_phnum = static_cast<Elf32_Half>(spec.segments.size());
  out.append_record(header);
  std::vector<Elf32_Phdr> programs(spec.segments.size());
  // Reserves the program header table, so the first segment starts after it: with two segments at
  // 52 + 2 * 32 = 116, before padding.
  for (const auto& program : programs) out.append_record(program);
  for (std::size_t i = 0; i < spec.segments.size(); ++i) {
    const auto& segment = spec.segments[i];
    // Memory beyond the file data is the part a loader fills with zeros, so memory may be larger
    // than the data but not smaller.
    if (segment.memory_size < segment.data.size()) {
      return fail(fmt::format("segment {} holds more data than memory", i));
    }
    out.pad_to(segment.alignment);
    auto& program = programs[i];
    program.p_type = segment.type;
    program.p_offset = static_cast<Elf32_Off>(out.size());
    program.p_vaddr = segment.virtual_address;
    program.p_paddr = segment.virtual_address;
    program.p_filesz = static_cast<Elf32_Word>(segment.data.size());
    program.p_memsz = segment.memory_size;
    program.p_flags = segment.flags;
    program.p_align = segment.alignment;
    out.append(segment.data.data(), segment.data.size());
  }
  for (std::size_t i = 0; i < programs.size(); ++i) {
    out.put_record(sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr), programs[i]);
  }
  return out.take();
}

}  // namespace nuv_platform
