/*
 * Builds small 32-bit ELF files in memory with the writer, reads them back with Elf32File::parse
 * and compares what comes out. sample_spec is the common starting point: tests take it as it is,
 * change one field before writing, or damage the written bytes through the poke helpers. Sections
 * and symbols are referred to by number throughout, so reordering the sample's lists breaks
 * indexes and error texts further down. Since reader and writer could share a mistake, one test
 * also hands the objects to readelf.
 */
#include "platform/elf32.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/elf32_writer.hpp"
#include "platform/subprocess.hpp"

namespace nuv_platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint16_t kMachine = 0xF8;

// The last field is the size of a section that has no bytes in the file, as .bss has below; here
// the data gives the size, so it stays 0.
Elf32OutputSection progbits(std::string name, std::uint32_t flags, std::vector<std::uint8_t> data,
                            std::uint32_t alignment = 4) {
  return {std::move(name), SHT_PROGBITS, flags, alignment, std::move(data), 0};
}

// An object with one section of every kind, symbols of every class and both relocation forms
// (RELA here; REL in its own test).
Elf32ObjectSpec sample_spec(bool rela = true) {
  Elf32ObjectSpec spec;
  spec.machine = kMachine;
  spec.rela = rela;
  spec.sections = {
      progbits(".text.entry", SHF_ALLOC | SHF_EXECINSTR, {1, 2, 3, 4, 5, 6, 7, 8}),    // 1
      progbits(".data", SHF_ALLOC | SHF_WRITE, {9, 9, 9, 9}),                          // 2
      progbits(".rodata.str", SHF_ALLOC | SHF_STRINGS | SHF_MERGE, {'h', 'i', 0}, 1),  // 3
      progbits(".rodata", SHF_ALLOC, {7, 7}),                                          // 4
      {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 16, {}, 256},                        // 5
      progbits(".comment", 0, {'x', 0}, 1),                                            // 6
      progbits(".tdata", SHF_ALLOC | SHF_WRITE | SHF_TLS, {0, 0, 0, 0}),               // 7
      {".tbss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE | SHF_TLS, 4, {}, 8},                // 8
      {".note", SHT_NOTE, SHF_ALLOC, 4, {0, 0, 0, 0}, 0},                              // 9
  };
  // The last field is a section number from the list above, counted from 1, or a special index: 0
  // for undefined, SHN_ABS or SHN_COMMON. Locals and globals are mixed on purpose, because the
  // writer has to sort them.
  spec.symbols = {
      {"entry", 0, 8, STT_FUNC, STB_GLOBAL, 1},               // 1
      {"helper", 4, 0, STT_NOTYPE, STB_LOCAL, 1},             // 2
      {"$x", 0, 0, STT_NOTYPE, STB_LOCAL, 1},                 // 3: mapping symbol
      {"table", 0, 4, STT_OBJECT, STB_WEAK, 2},               // 4
      {"limit", 0x1234, 0, STT_NOTYPE, STB_GLOBAL, SHN_ABS},  // 5
      {"external", 0, 0, STT_NOTYPE, STB_GLOBAL, 0},          // 6
      {"", 0, 0, STT_SECTION, STB_LOCAL, 4},                  // 7
      {"file.S", 0, 0, STT_FILE, STB_LOCAL, SHN_ABS},         // 8
      {"common", 4, 4, STT_OBJECT, STB_GLOBAL, SHN_COMMON},   // 9
  };
  // The fields are the patched section, the offset in it, the type, the symbol and the addend.
  // Symbol numbers are those of the list above, with 0 for none, so 6 is "external". Addends are 0
  // in the REL form, as the writer refuses others there.
  spec.relocations = {
      {1, 0, 4, 6, rela ? 8 : 0},
      {1, 4, 3, 0, 0},
      {2, 0, 4, 7, rela ? -2 : 0},
  };
  return spec;
}

std::vector<std::uint8_t> sample_object(bool rela = true) {
  auto bytes = write_elf32_object(sample_spec(rela));
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// Returns the first symbol of that name; symbols whose name did not read are passed over. A
// missing name throws, which fails the test instead of handing back a wrong symbol. The reference
// must not outlive `file`.
const Elf32Symbol& symbol_named(const Elf32File& file, std::string_view name) {
  for (const auto& symbol : file.symbols()) {
    if (symbol.name == name) return symbol;
  }
  throw std::runtime_error("no symbol " + std::string(name));
}

TEST(Elf32Reader, ClassifiesSectionsByTypeAndFlags) {
  const auto file = Elf32File::parse(sample_object());
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->machine(), kMachine);
  EXPECT_EQ(file->file_type(), ET_REL);
  std::map<std::string, Elf32SectionKind> kinds;
  // Keyed by name, so the checks below do not depend on where the writer puts its own tables.
  for (const auto& section : file->sections()) kinds[section.name.value_or("?")] = section.kind;
  using K = Elf32SectionKind;
  EXPECT_EQ(kinds.at(".text.entry"), K::Text);
  EXPECT_EQ(kinds.at(".data"), K::Data);
  EXPECT_EQ(kinds.at(".rodata.str"), K::ReadOnlyStrings);
  EXPECT_EQ(kinds.at(".rodata"), K::ReadOnlyData);
  EXPECT_EQ(kinds.at(".bss"), K::UninitializedData);
  // Thread-local sections are Other although their remaining flags match .data and .bss. A section
  // that is not loaded, such as .comment, is Other too, and so is a note.
  for (const char* other : {".comment", ".tdata", ".tbss", ".note", ".symtab", ".strtab",
                            ".shstrtab", ".rela.text.entry"}) {
    EXPECT_EQ(kinds.at(other), K::Other) << other;
  }
  // Section 0 is the null section, so index 5 is the fifth of the sample, .bss.
  const auto& bss = file->sections()[5];
  EXPECT_EQ(bss.size, 256u);
  EXPECT_EQ(bss.alignment, 16u);
  // The 256 bytes exist only in memory; the file holds none of them.
  EXPECT_TRUE(file->section_data(bss).empty());
  EXPECT_THAT(file->section_data(file->sections()[2]), ElementsAre(9, 9, 9, 9));
}

TEST(Elf32Reader, SymbolClasses) {
  const auto file = Elf32File::parse(sample_object());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->symbols().size(), 10u);  // the null symbol included
  struct Case {
    const char* name;
    bool undefined, absolute, has_section, definition, global, weak;
  };
  // The less obvious rows: "$x" lies in a section but is a mapping symbol, so it defines nothing.
  // "table" is weak and still counts as global. "file.S" has the absolute index, yet its file type
  // keeps it from being absolute. "common" is neither undefined nor placed in a section.
  for (const Case& c : {
           Case{"entry", false, false, true, true, true, false},
           Case{"helper", false, false, true, true, false, false},
           Case{"$x", false, false, true, false, false, false},
           Case{"table", false, false, true, true, true, true},
           Case{"limit", false, true, false, false, true, false},
           Case{"external", true, false, false, false, true, false},
           Case{"file.S", false, false, false, false, false, false},
           Case{"common", false, false, false, false, true, false},
       }) {
    const auto& symbol = symbol_named(*file, c.name);
    EXPECT_EQ(symbol.is_undefined(), c.undefined) << c.name;
    EXPECT_EQ(symbol.is_absolute(), c.absolute) << c.name;
    EXPECT_EQ(symbol.has_section(), c.has_section) << c.name;
    EXPECT_EQ(symbol.is_definition(), c.definition) << c.name;
    EXPECT_EQ(symbol.is_global(), c.global) << c.name;
    EXPECT_EQ(symbol.is_weak(), c.weak) << c.name;
  }
  // The section symbol is no definition; locals come before globals in the table.
  const auto& section_symbol = file->symbols()[3];
  EXPECT_EQ(section_symbol.type, STT_SECTION);
  EXPECT_EQ(section_symbol.section, 4u);
  EXPECT_FALSE(section_symbol.is_definition());
  for (std::size_t i = 1; i < file->symbols().size(); ++i) {
    // The sample has four locals: helper, $x, the section symbol and file.S. They take places 1 to
    // 4 and the five globals follow, since ELF wants locals first.
    EXPECT_EQ(file->symbols()[i].binding == STB_LOCAL, i <= 4) << i;
  }
  EXPECT_EQ(symbol_named(*file, "limit").value, 0x1234u);
}

TEST(Elf32Reader, RelaAndRelEntries) {
  for (bool rela : {true, false}) {
    const auto file = Elf32File::parse(sample_object(rela));
    ASSERT_TRUE(file.has_value());
    const auto text = file->relocations(1);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0].offset, 0u);
    EXPECT_EQ(text[0].type, 4u);
    ASSERT_TRUE(text[0].symbol.has_value());
    // The number in the file is not the 6 of the sample, because sorting moved the symbol, so it
    // is looked up in the file's own table and checked by name.
    EXPECT_EQ(file->symbols()[*text[0].symbol].name, "external");
    EXPECT_EQ(text[0].addend, rela ? 8 : 0);
    EXPECT_EQ(text[1].type, 3u);
    // Symbol number 0 in the entry means that there is no symbol, and the reader gives an empty
    // value instead of the null symbol.
    EXPECT_FALSE(text[1].symbol.has_value());
    const auto data = file->relocations(2);
    ASSERT_EQ(data.size(), 1u);
    // The negative addend shows that the field is read as signed; a REL entry has no such field
    // and reads as 0.
    EXPECT_EQ(data[0].addend, rela ? -2 : 0);
    EXPECT_TRUE(file->relocations(3).empty());
    // A section number past the table has no relocations and is not an error.
    EXPECT_TRUE(file->relocations(999).empty());
  }
}

TEST(Elf32Reader, NamesThatDoNotReadAreEmpty) {
  auto spec = sample_spec();
  // The spec's lists count from 0 and the file's tables from 1 because of the null entry. This is
  // "helper", and sections[3] below turns up as section 4.
  spec.symbols[1].name = "bad\xff";
  spec.sections[3].name = "\xc0\x80";  // overlong NUL
  const auto bytes = write_elf32_object(spec);
  ASSERT_TRUE(bytes.has_value());
  const auto file = Elf32File::parse(*bytes);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->sections()[4].name.has_value());
  // One unreadable name leaves the names beside it intact.
  EXPECT_EQ(file->sections()[1].name, ".text.entry");
  bool found_unreadable_local = false;
  for (const auto& symbol : file->symbols()) {
    // The null symbol and the section symbol may lack a name as well, so index and type leave just
    // the damaged one.
    if (symbol.index != 0 && !symbol.name && symbol.type == STT_NOTYPE) {
      found_unreadable_local = true;
      EXPECT_TRUE(symbol.is_definition());  // cannot be a "$" mapping symbol
    }
  }
  EXPECT_TRUE(found_unreadable_local);
}

TEST(Elf32Reader, Segments) {
  Elf32ExecutableSpec spec;
  spec.machine = kMachine;
  spec.entry = 0x4C000;
  // The last field is the size in memory. The second segment has 2 bytes of data and takes up 16,
  // the rest having no bytes in the file.
  spec.segments = {{PT_LOAD, 0x4C000, PF_R | PF_X, 4, {1, 2, 3, 4}, 4},
                   {PT_LOAD, 0x4D000, PF_R, 4, {5, 6}, 16}};
  const auto bytes = write_elf32_executable(spec);
  ASSERT_TRUE(bytes.has_value());
  const auto file = Elf32File::parse(*bytes);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->file_type(), ET_EXEC);
  EXPECT_EQ(file->entry(), 0x4C000u);
  // The writer gives executables no section table, and the reader accepts that.
  EXPECT_TRUE(file->sections().empty());
  ASSERT_EQ(file->segments().size(), 2u);
  EXPECT_EQ(file->segments()[1].virtual_address, 0x4D000u);
  EXPECT_EQ(file->segments()[1].memory_size, 16u);
  EXPECT_THAT(file->segment_data(file->segments()[0]), ElementsAre(1, 2, 3, 4));
  // Only the bytes from the file come back, 2 of them, not the 16 of the memory size.
  EXPECT_THAT(file->segment_data(file->segments()[1]), ElementsAre(5, 6));

  // A segment whose data runs past the end of the file.
  auto broken = *bytes;
  // The program headers follow the ELF header directly in what this writer makes, so the first one
  // starts at sizeof(Elf32_Ehdr). Copying out and back avoids reading the record through a pointer
  // that may be misaligned.
  Elf32_Phdr program;
  std::memcpy(&program, broken.data() + sizeof(Elf32_Ehdr), sizeof program);
  program.p_filesz = 0xFFFFFF00u;
  std::memcpy(broken.data() + sizeof(Elf32_Ehdr), &program, sizeof program);
  const auto refused = Elf32File::parse(broken);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "segment 0 data lies outside the file");
}

// Writes a little-endian 32-bit value into the bytes of a record at `offset`.
void poke32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
  // Copies the value in the host's byte order, so the result is little-endian on a little-endian
  // host. The caller must leave room for 4 bytes at `offset`.
  std::memcpy(bytes.data() + offset, &value, 4);
}
void poke16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
  std::memcpy(bytes.data() + offset, &value, 2);
}

// Takes the table's start from the header in `bytes` itself. Entries are 40 bytes, so section 2
// begins 80 bytes after e_shoff. The header must still be whole when this is called.
std::size_t section_header_offset(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  Elf32_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  return header.e_shoff + index * sizeof(Elf32_Shdr);
}

TEST(Elf32Reader, RefusesMalformedStructure) {
  const auto good = sample_object();
  const auto file = Elf32File::parse(good);
  ASSERT_TRUE(file.has_value());
  std::size_t symtab = 0, rela = 0;
  for (const auto& section : file->sections()) {
    if (section.type == SHT_SYMTAB) symtab = section.index;
    // Keeps the first relocation section, the one for .text.entry. It is section 10, right after
    // the nine of the sample, and the expected messages name that number.
    if (section.type == SHT_RELA && rela == 0) rela = section.index;
  }
  // Table offsets come from the undamaged file. A symbol entry is 16 bytes, so symtab_offset + 16
  // is symbol 1, the first after the null symbol.
  const auto symtab_offset = file->sections()[symtab].offset;
  const auto rela_offset = file->sections()[rela].offset;

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    const char* error;
  };
  // In each case one edit breaks one rule, and the message shows which check caught it. The "short
  // header" case keeps 40 of the header's 52 bytes.
  const std::vector<Case> cases = {
      {"not ELF", [](auto& b) { b[0] = 0; }, "not an ELF file"},
      {"ELF64", [](auto& b) { b[EI_CLASS] = ELFCLASS64; }, "ELF class 2 is not ELF32"},
      {"big-endian", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; },
       "ELF data encoding 2 is not little-endian"},
      {"short header", [](auto& b) { b.resize(40); }, "ELF header is truncated"},
      {"section entry size", [](auto& b) { poke16(b, offsetof(Elf32_Ehdr, e_shentsize), 32); },
       "section header size 32 is not 40"},
      {"section table past end", [](auto& b) { poke16(b, offsetof(Elf32_Ehdr, e_shnum), 0x7000); },
       "section header table lies outside the file"},
      {"name table index", [](auto& b) { poke16(b, offsetof(Elf32_Ehdr, e_shstrndx), 200); },
       "section name table index 200 is out of range"},
      {"section data past end",
       [](auto& b) {
         // A size this close to 2^32 makes a 32-bit sum of offset and size wrap around: 0x40 +
         // 0xFFFFFFF0 gives 0x30, which would look as if it lay inside the file.
         poke32(b, section_header_offset(b, 2) + offsetof(Elf32_Shdr, sh_size), 0xFFFFFFF0u);
       },
       "section 2 data lies outside the file"},
      {"symbol section",
       [&](auto& b) { poke16(b, symtab_offset + 16 + offsetof(Elf32_Sym, st_shndx), 0x800); },
       "symbol 1 refers to missing section 2048"},
      {"extended index without table",
       [&](auto& b) { poke16(b, symtab_offset + 16 + offsetof(Elf32_Sym, st_shndx), SHN_XINDEX); },
       "symbol 1 has no extended section index"},
      {"relocation symbol",
       [&](auto& b) { poke32(b, rela_offset + offsetof(Elf32_Rela, r_info), ELF32_R_INFO(77, 4)); },
       "relocation in section 10 refers to missing symbol 77"},
      {"relocation target",
       [&](auto& b) {
         // In a relocation section sh_info holds the number of the section to be patched.
         poke32(b, section_header_offset(b, rela) + offsetof(Elf32_Shdr, sh_info), 500);
       },
       "relocation section 10 patches missing section 500"},
      {"relocation entry size",
       [&](auto& b) {
         // 8 is the entry size of REL, while the section's type still says RELA, whose entries are
         // 12 bytes.
         poke32(b, section_header_offset(b, rela) + offsetof(Elf32_Shdr, sh_entsize), 8);
       },
       "relocation section 10 entry size 8 is not 12"},
      {"symbol entry size",
       [&](auto& b) {
         // Entries are 16 bytes, so 17 leaves one byte over.
         poke32(b, section_header_offset(b, symtab) + offsetof(Elf32_Shdr, sh_size), 17);
       },
       "symbol table size is not whole entries"},
  };
  for (const auto& c : cases) {
    // A fresh copy, so that the damage of one case does not reach the next.
    auto bytes = good;
    c.edit(bytes);
    const auto result = Elf32File::parse(bytes);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message(), c.error) << c.what;
  }
}

TEST(Elf32Reader, EveryTruncationAndByteFlipIsHandled) {
  // Under the address sanitizer this shows that no prefix and no single corrupted byte of a
  // valid object makes the reader read outside its buffer.
  const auto good = sample_object();
  for (std::size_t length = 0; length < good.size(); ++length) {
    const auto result = Elf32File::parse(std::span(good).first(length));
    // Either outcome is accepted. Where parsing succeeds, the section data is fetched too, because
    // a bad offset might only be followed at that point.
    if (result) {
      for (const auto& section : result->sections()) (void)result->section_data(section);
    }
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    auto bytes = good;
    // The mask is not zero, so the byte is sure to change; 0xA5 turns over four of its eight bits.
    bytes[at] ^= 0xA5;
    const auto result = Elf32File::parse(bytes);
    if (!result) continue;
    for (const auto& section : result->sections()) {
      (void)result->section_data(section);
      (void)result->relocations(section.index);
    }
  }
}

TEST(Elf32Writer, ReadelfAcceptsWrittenObjects) {
  // The process number in the name keeps test runs going on at the same time out of one another's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("nuv-elf32-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (bool rela : {true, false}) {
    const auto path = dir / (rela ? "rela.o" : "rel.o");
    const auto bytes = sample_object(rela);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before readelf opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const auto report = dir / "readelf.txt";
    auto out = OutputFile::create(report);
    ASSERT_TRUE(out.has_value());
    // The path is passed as the shell's $0 instead of being pasted into the script, so blanks in
    // it need no escaping. 2>&1 sends complaints into the same report. `out` is only borrowed and
    // has to stay alive until status() returns.
    const Command command{"sh", {"-c", "readelf -W -S -s -r \"$0\" 2>&1", path.string()}, &*out};
    const auto status = command.status();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_TRUE(status->success()) << status->to_string();
    // status() has waited for the child, so the report is complete by now.
    std::stringstream text;
    text << std::ifstream(report).rdbuf();
    EXPECT_THAT(text.str(), HasSubstr(rela ? ".rela.text.entry" : ".rel.text.entry"));
    EXPECT_THAT(text.str(), HasSubstr("entry"));
    // readelf can complain and still exit with 0, so the text is searched besides checking the
    // status.
    EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("Warning")));
    EXPECT_THAT(text.str(), ::testing::Not(HasSubstr("Error")));
  }
  std::filesystem::remove_all(dir);
}

TEST(Elf32Writer, RefusesWhatItCannotWrite) {
  struct Case {
    const char* what;
    std::function<void(Elf32ObjectSpec&)> edit;
    const char* error;
  };
  // The sample has nine sections and nine symbols, which makes 10 the first number out of range.
  // SHN_XINDEX is 65535, a marker for an index kept elsewhere, and is refused as a missing
  // section. ELF32 packs the relocation type into 8 bits, so 256 is the first that does not fit.
  const std::vector<Case> cases = {
      {"addend in a REL object", [](auto& s) { s.relocations[0].addend = 4; },
       "a REL object cannot carry relocation addends"},
      {"symbol in a missing section", [](auto& s) { s.symbols[1].section = 10; },
       "symbol helper refers to missing section 10"},
      {"symbol with an extended section index", [](auto& s) { s.symbols[1].section = SHN_XINDEX; },
       "symbol helper refers to missing section 65535"},
      {"relocation of section 0", [](auto& s) { s.relocations[1].section = 0; },
       "relocation patches missing section 0"},
      {"relocation of a missing section", [](auto& s) { s.relocations[1].section = 10; },
       "relocation patches missing section 10"},
      {"relocation of a missing symbol", [](auto& s) { s.relocations[1].symbol = 10; },
       "relocation refers to missing symbol 10"},
      {"relocation type beyond 8 bits", [](auto& s) { s.relocations[1].type = 0x100; },
       "relocation type 256 does not fit ELF32"},
  };
  for (const auto& c : cases) {
    // Starts from the REL form, whose addends are all 0, so the addend set by the first case is
    // the only thing wrong with it.
    auto spec = sample_spec(false);
    c.edit(spec);
    const auto bytes = write_elf32_object(spec);
    ASSERT_FALSE(bytes.has_value()) << c.what;
    EXPECT_EQ(bytes.error().message(), c.error) << c.what;
  }
  // The last section and symbol are valid references.
  auto spec = sample_spec(false);
  // Tests the upper ends from inside: section 9, symbol 9 and type 255 are the largest that must
  // pass, so a bound that is off by one shows here.
  spec.symbols[1].section = 9;
  spec.relocations[1] = {9, 0, 0xFF, 9, 0};
  EXPECT_TRUE(write_elf32_object(spec).has_value());

  Elf32ExecutableSpec executable;
  // Four bytes of data in three bytes of memory. More memory than data is fine, as the Segments
  // test shows; the reverse has nowhere to put the last byte.
  executable.segments = {{PT_LOAD, 0x4C000, PF_R, 4, {1, 2, 3, 4}, 3}};
  const auto refused = write_elf32_executable(executable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "segment 0 holds more data than memory");
}

}  // namespace
}  // namespace nuv_platform
