/*
 * Builds small ELF objects in memory, links them and checks the image that comes back: its bytes,
 * its symbol addresses, its entry and the log records. Input flows from ObjectBuilder through
 * build() into link(), and expected words are read back with word_at(). Most addresses are written
 * as kBase plus an offset worked out by hand from section sizes and alignments, so a changed
 * section in a test object shifts the numbers behind it. Failing links are compared by their full
 * message text. Program supplies a larger two-object input that several tests share.
 */
#include "nuv_elf/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "objects.hpp"
#include "platform/log.hpp"

namespace nuv_elf {
namespace {

using ::testing::ElementsAre;
using testing::ObjectBuilder;
using ::testing::Pair;
using testing::word_at;

// A multiple of 16 but not of 32 or 64. This lets the tests tell alignment of the absolute address
// from alignment of the offset: a 64-byte section at offset 0 would look aligned by offset alone,
// yet it has to move to 0x30.
constexpr std::uint32_t kBase = 0x4C010;
using Objects = std::vector<std::vector<std::uint8_t>>;

// Fills LinkOptions by position, in the order base, entry, retained symbols, externals, so a
// reordered struct would need this line changed too.
LinkOptions options(std::uint32_t base, std::string entry, std::vector<std::string> retained = {},
                    std::map<std::string, std::uint32_t> externals = {}) {
  return {base, std::move(entry), std::move(retained), std::move(externals)};
}

// Takes the vector by value so that a test can pass a braced list of build() results, which then
// live until the link is done.
std::expected<LinkedImage, ElfError> link_all(std::vector<std::vector<std::uint8_t>> objects,
                                              const LinkOptions& link_options) {
  return link(objects, link_options);
}

// Gives the error text of a link, or "linked" if it succeeded. A case that should fail but links
// then shows up as a plain string mismatch instead of a read of an error that is not there.
std::string link_failure(const std::vector<std::vector<std::uint8_t>>& objects,
                         const LinkOptions& link_options) {
  const auto result = link(objects, link_options);
  if (result) return "linked";
  return result.error().message();
}

// Rounding goes up to the next multiple: 0x4C011 with 16 gives 0x4C020, and an address already on
// a multiple stays put. The largest 64-bit value cannot be rounded up to a multiple of 4 without
// wrapping, so it is an error.
TEST(Align, PowersOfTwoOnly) {
  EXPECT_EQ(align(0x4C011, 16).value(), 0x4C020u);
  EXPECT_EQ(align(0x4C010, 1).value(), 0x4C010u);
  EXPECT_EQ(align(5, 12).error().message(), "link error: non-power-of-two section alignment");
  EXPECT_EQ(align(5, 0).error().message(), "link error: non-power-of-two section alignment");
  EXPECT_EQ(align(~std::uint64_t{0}, 4).error().message(), "link error: alignment overflow");
  // The offset is aligned through the address it stands for. Base 0x4C010 goes up to 0x4C040 for
  // 64, which is offset 0x30. On the next line offset 4 means 0x4C014, which goes up to 0x4C020,
  // offset 0x10 and not 4.
  EXPECT_EQ(align_image_offset(kBase, 0, 64).value(), 0x30u);
  EXPECT_EQ(align_image_offset(kBase, 4, 16).value(), 0x10u);
  // Base plus offset wraps in 64 bits here even though an alignment of 1 asks for no rounding, so
  // the sum itself has to be checked.
  EXPECT_EQ(align_image_offset(0xFFFFFFFF, ~std::uint64_t{0}, 1).error().message(),
            "link error: image address overflow");
}

// Runs one four-byte section through several alignments. A section alignment of 0 links like 1,
// although align() refuses 0 when called directly.
TEST(Link, AlignsSectionsOnAbsoluteAddresses) {
  for (const auto& [alignment, offset] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {4, 0}, {16, 0}, {64, 0x30}, {0, 0}, {1, 0}}) {
    ObjectBuilder object;
    const auto text = object.section(".text.start", testing::kText, {1, 2, 3, 4}, alignment);
    object.symbol("start", text);
    const auto image = link_all({object.build()}, options(kBase, "start"));
    ASSERT_TRUE(image.has_value()) << image.error().message();
    EXPECT_EQ(image->entry, kBase + offset) << alignment;
    // The gap before the first section belongs to the image: with alignment 64 there are 0x30 zero
    // bytes and then the 4 of the section, 0x34 in all.
    ASSERT_EQ(image->bytes.size(), offset + 4) << alignment;
    EXPECT_EQ(std::count(image->bytes.begin(), image->bytes.begin() + offset, 0), offset);
    EXPECT_EQ(word_at(image->bytes, offset), 0x04030201u);
  }
  // 12 is divisible by 4 but is no power of two, and the error of align() has to come out of
  // link() unchanged.
  ObjectBuilder odd;
  odd.symbol("start", odd.text(".text.start", 4, 12));
  EXPECT_EQ(link_failure({odd.build()}, options(kBase, "start")),
            "link error: non-power-of-two section alignment");
}

// Two objects exercising collection, every placeable kind, local and global references, an
// absolute symbol and externals.
struct Program {
  std::vector<std::vector<std::uint8_t>> objects;

  // With rela false the same program is written with REL entries, which have no field for an
  // addend. RelAndRelaObjectsLinkAlike depends on the two forms being equal in everything but that
  // addend.
  Program(bool rela = true) {
    ObjectBuilder a(rela);
    // The order of these calls is the order of placement in the image, so the offsets in
    // CollectsPlacesAndResolves depend on it.
    const auto start = a.text(".text.start", 8, 4);
    const auto unused = a.text(".text.unused", 4, 4);
    const auto rodata = a.section(".rodata", testing::kReadOnly, {0xAA, 0xBB}, 2);
    const auto strings = a.section(".rodata.str", SHF_ALLOC | SHF_STRINGS, {'o', 'k', 0}, 1);
    const auto data = a.section(".data", testing::kData, {1, 0, 0, 0, 0, 0, 0, 0}, 8);
    // Holds no bytes in the object but takes 256 zero bytes in the image, because placed code
    // follows it at 0x120.
    const auto bss = a.nobits(".bss", 256, 16);
    // Without SHF_ALLOC this section can be retained but gets no address. It is there to show that
    // the two are separate.
    const auto comment = a.section(".comment", 0, {'c', 0}, 1);
    const auto tls = a.section(".tdata", SHF_ALLOC | SHF_WRITE | SHF_TLS, {5, 5, 5, 5});
    const auto start_symbol = a.symbol("start", start);
    (void)start_symbol;
    const auto unused_symbol = a.symbol("unused", unused);
    a.symbol("table", rodata, 0, STB_LOCAL, STT_OBJECT);
    const auto worker = a.undefined("worker");
    // An absolute symbol belongs to no section, so its value stays 0x1234 whatever the image base
    // is.
    const auto limit = a.absolute("limit", 0x1234);
    const auto data_section = a.section_symbol(data);
    const auto bss_symbol = a.symbol("scratch", bss, 0, STB_LOCAL, STT_OBJECT);
    a.symbol("message", strings, 0, STB_LOCAL, STT_OBJECT);
    const auto comment_symbol = a.section_symbol(comment);
    // start: call worker (type 8), word = data + 4 (type 4); the unused section calls start.
    a.relocation(start, 0, 8, worker);
    // A REL object gets 0 because it cannot store the 4; this is the one word in which the two
    // forms of the program differ.
    a.relocation(start, 4, 4, data_section, rela ? 4 : 0);
    // The section refers to its own symbol, which gives no root a path to it, so it stays out of
    // the image.
    a.relocation(unused, 0, 4, unused_symbol);
    // data: the absolute limit and the scratch buffer. The TLS section, a root, reaches the
    // comment; both are retained and never placed.
    a.relocation(data, 0, 2, limit);
    a.relocation(data, 4, 3, bss_symbol);
    a.relocation(tls, 0, 4, comment_symbol);
    a.symbol("tls_counter", tls, 0, STB_GLOBAL, STT_OBJECT);
    // Type 0 patches no bytes but still counts as a reference. These two entries are what makes
    // the strings and the read-only data reachable, along the path start, data, strings or rodata.
    // Without them both sections would be dropped and the later offsets would change.
    a.relocation(data, 2, 0, a.symbol("message_ref", strings, 0, STB_LOCAL, STT_NOTYPE));
    a.relocation(data, 2, 0, a.symbol("table_ref", rodata, 0, STB_LOCAL, STT_NOTYPE));

    ObjectBuilder b(rela);
    const auto worker_text = b.text(".text.worker", 4, 4);
    b.symbol("worker", worker_text);
    // Nothing refers to this section, so it is placed just when a test names "other" as retained.
    const auto other = b.text(".text.other", 4, 4);
    b.symbol("other", other);
    objects = {a.build(), b.build()};
  }
};

// Follows the shared program through collection, layout, patching and logging. The entry and
// "tls_counter" are the roots, and the rest is kept because relocations lead to it.
TEST(Link, CollectsPlacesAndResolves) {
  nuv_platform::log::CaptureSink capture("nuv_elf=debug");
  const Program program;
  const auto image = link(program.objects, options(kBase, "start", {"tls_counter"}));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Layout: start 8 @0, rodata 2 @8, strings 3 @0xA, data 8 @0x10, bss 256 @0x20, worker 4
  // @0x120; unused, comment, TLS and other are not placed.
  EXPECT_EQ(image->bytes.size(), 0x124u);
  // The map is ordered by name, so the pairs are listed alphabetically. "tls_counter" is missing
  // although it was a root, since its section is never placed and so has no address. "limit" is
  // listed without the base added.
  EXPECT_THAT(image->symbols,
              ElementsAre(Pair("limit", 0x1234u), Pair("message", kBase + 0xA),
                          Pair("message_ref", kBase + 0xA), Pair("scratch", kBase + 0x20),
                          Pair("start", kBase), Pair("table", kBase + 8),
                          Pair("table_ref", kBase + 8), Pair("worker", kBase + 0x120)));
  EXPECT_EQ(image->entry, kBase);
  // A type 8 field holds the target's address in words: 0x4C130 / 4 is 0x1304C. The place was zero
  // before, so the whole word equals the field.
  EXPECT_EQ(word_at(image->bytes, 0), (kBase + 0x120) / 4);
  EXPECT_EQ(word_at(image->bytes, 4), kBase + 0x10 + 4);
  // Type 2 writes 16 bits at the start of the data section and replaces the initial 1, while the
  // two bytes above it stay zero.
  EXPECT_EQ(word_at(image->bytes, 0x10), 0x1234u);
  // Type 3 writes the low 20 bits, and 0x4C030 fits in them, so over a zero place the full address
  // can be read back.
  EXPECT_EQ(word_at(image->bytes, 0x14), kBase + 0x20);
  EXPECT_EQ(image->bytes[8], 0xAA);
  EXPECT_EQ(image->bytes[0xB], 'k');
  EXPECT_TRUE(std::all_of(image->bytes.begin() + 0x20, image->bytes.begin() + 0x120,
                          [](std::uint8_t b) { return b == 0; }));

  const auto retained = capture.with_message("retained reachable sections");
  // Counts what was reached, not what was placed: eight sections are retained, but the comment and
  // TLS sections get no room, so six end up in the image.
  ASSERT_EQ(retained.size(), 1u);
  // start, comment, TLS, data, bss, strings, rodata, worker.
  EXPECT_EQ(retained[0].field("sections"), "8");
  const auto linking = capture.with_message("linking tile image");
  ASSERT_EQ(linking.size(), 1u);
  EXPECT_EQ(linking[0].field("objects"), "2");
  EXPECT_EQ(linking[0].field("base"), "0x4c010");
  EXPECT_EQ(linking[0].field("entry"), "start");
  const auto linked = capture.with_message("tile image linked");
  ASSERT_EQ(linked.size(), 1u);
  // 292 is 0x124 in decimal, the same size as checked above.
  EXPECT_EQ(linked[0].field("bytes"), "292");
  EXPECT_EQ(linked[0].field("symbols"), "8");
  EXPECT_EQ(linked[0].field("entry"), "0x4c010");
  ASSERT_EQ(capture.with_message("resolved linked symbols").size(), 1u);
}

// Padding depends on the base only up to the largest section alignment, 16 here. All the bases
// used are multiples of 16, so the gaps are the same and each placed symbol moves by exactly the
// difference of the bases.
TEST(Link, SameLengthAtEveryBaseWithinTheLargestAlignment) {
  const Program program;
  const auto first = link(program.objects, options(kBase, "start", {"other"}));
  ASSERT_TRUE(first.has_value());
  for (std::uint32_t base : {0x50000u, 0x88000u, 0xC0000u}) {
    // The external "x" is used by no relocation, yet it has to appear among the symbols with its
    // given value.
    const auto moved = link(program.objects, options(base, "start", {"other"}, {{"x", 7}}));
    ASSERT_TRUE(moved.has_value()) << moved.error().message();
    EXPECT_EQ(moved->bytes.size(), first->bytes.size()) << base;
    for (const auto& [name, value] : first->symbols) {
      // For example, "worker" goes from 0x4C130 to 0x50120 when the base goes from 0x4C010 to
      // 0x50000. The absolute "limit" does not move.
      const std::uint32_t expected = name == "limit" ? value : value - kBase + base;
      EXPECT_EQ(moved->symbols.at(name), expected) << name;
    }
    EXPECT_EQ(moved->symbols.at("x"), 7u);
  }
}

// Links both forms of the program and then patches the single difference, so that every other byte
// is compared as well.
TEST(Link, RelAndRelaObjectsLinkAlike) {
  const auto rela = link(Program(true).objects, options(kBase, "start", {"tls_counter"}));
  const auto rel = link(Program(false).objects, options(kBase, "start", {"tls_counter"}));
  ASSERT_TRUE(rela.has_value() && rel.has_value());
  EXPECT_EQ(rel->symbols, rela->symbols);
  // Only the one relocation with an addend differs: data + 4 against data.
  EXPECT_EQ(word_at(rel->bytes, 4), kBase + 0x10);
  auto patched = rel->bytes;
  // The low byte goes from 0x20 to 0x24 with no carry, so changing one byte is enough to add the
  // missing 4.
  patched[4] += 4;
  EXPECT_EQ(patched, rela->bytes);
}

TEST(Link, RelEntriesNeverReadThePlace) {
  // The REL object's place holds data; its addend is 0 whatever lies there.
  for (bool rela : {false, true}) {
    ObjectBuilder object(rela);
    // The two words start as 0x11223344 and 0xFFFFFFFF, values that would visibly disturb the
    // result if they were added to the target address.
    const auto text = object.section(".text.start", testing::kText,
                                     {0x44, 0x33, 0x22, 0x11, 0xFF, 0xFF, 0xFF, 0xFF}, 4);
    const auto start = object.symbol("start", text);
    object.relocation(text, 0, 4, start, rela ? 0x10 : 0);
    object.relocation(text, 4, 3, start, rela ? 0x10 : 0);
    const auto image = link_all({object.build()}, options(kBase, "start"));
    ASSERT_TRUE(image.has_value());
    const std::uint32_t value = kBase + (rela ? 0x10 : 0);
    EXPECT_EQ(word_at(image->bytes, 0), value);
    // Type 3 replaces the low 20 bits and leaves the upper 12 as they were. With the addend 0x10
    // the word becomes 0xFFF4C020.
    EXPECT_EQ(word_at(image->bytes, 4), 0xFFF00000u | value);
  }
}

// An external wins wherever a name is looked up: in the symbol table, for the entry and for
// undefined references. A relocation against a symbol that its own object defines keeps the linked
// address.
TEST(Link, ExternalsOverrideByName) {
  ObjectBuilder a;
  const auto text = a.text(".text.start", 12);
  const auto start = a.symbol("start", text);
  const auto helper_ref = a.undefined("helper");
  a.relocation(text, 0, 4, helper_ref);
  ObjectBuilder b;
  const auto helper_text = b.text(".text.helper", 8);
  const auto helper = b.symbol("helper", helper_text);
  b.relocation(helper_text, 0, 4, helper);  // its own object's definition
  // A local label inside the helper. The last part of this test also uses it as the target of
  // another object's undefined reference.
  b.relocation(helper_text, 4, 4, b.symbol("local_label", helper_text, 4, STB_LOCAL, STT_NOTYPE));
  (void)start;

  const Objects objects = {a.build(), b.build()};
  const auto plain = link(objects, options(kBase, "start", {"helper"}));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The twelve bytes of ".text.start" come first and the helper needs no padding, so it lands at
  // offset 12.
  EXPECT_EQ(plain->symbols.at("helper"), kBase + 12);

  const auto overridden =
      link(objects, options(kBase, "start", {"helper"}, {{"helper", 0x9000}, {"start", 0x7000}}));
  ASSERT_TRUE(overridden.has_value());
  EXPECT_EQ(overridden->symbols.at("helper"), 0x9000u);
  // The entry follows the external too, although the section that defines "start" is still placed
  // at the base.
  EXPECT_EQ(overridden->entry, 0x7000u);
  EXPECT_EQ(word_at(overridden->bytes, 0), 0x9000u);      // undefined reference: external
  EXPECT_EQ(word_at(overridden->bytes, 12), kBase + 12);  // own definition: linked address
  // The label lies 4 bytes into the helper, which itself starts at offset 12.
  EXPECT_EQ(word_at(overridden->bytes, 16), kBase + 12 + 4);

  // An undefined reference may also resolve to another object's local symbol by name.
  ObjectBuilder c;
  // A fresh object replaces the first one, because two definitions of "start" would be refused as
  // duplicates.
  c.symbol("start", c.text(".text.start", 4));
  const auto c_text = c.text(".text.caller", 4);
  c.symbol("caller", c_text);
  c.relocation(c_text, 0, 4, c.undefined("local_label"));
  const auto to_local =
      link_all({c.build(), objects[1]}, options(kBase, "start", {"caller", "helper"}));
  ASSERT_TRUE(to_local.has_value()) << to_local.error().message();
  // The caller sits at offset 4 behind the start section. The word there has to equal the label's
  // address, kBase + 12, since the helper starts at offset 8.
  EXPECT_EQ(word_at(to_local->bytes, 4), to_local->symbols.at("local_label"));
}

// One object whose entry section ".text.start" (4 bytes) carries one relocation, of `type` at
// `offset`, to the symbol that `target` adds.
std::function<Objects()> relocating(
    std::uint32_t type, std::uint32_t offset,
    std::function<std::uint32_t(ObjectBuilder&, std::uint16_t text)> target,
    std::int32_t addend = 0) {
  // Captures by value, because the case table calls this function long after relocating() has
  // returned and its parameters are gone.
  return [=] {
    ObjectBuilder o;
    const auto text = o.text(".text.start", 4);
    o.symbol("start", text);
    // target() runs while the arguments are evaluated, so its symbol exists before the relocation
    // that names it is stored. With type 4 at offset 2 the field would end at byte 6 of a
    // four-byte section, which is how the out-of-range case is made.
    o.relocation(text, offset, type, target(o, text), addend);
    return Objects{o.build()};
  };
}

// Each case is a complete link with one thing wrong, and the full message is compared, so both the
// kind of error and the name in it are fixed by this table.
TEST(Link, Failures) {
  struct Case {
    const char* what;
    // A function and not ready bytes, so the objects are built inside the loop, next to the check
    // that uses them.
    std::function<std::vector<std::vector<std::uint8_t>>()> objects;
    LinkOptions options;
    std::string error;
  };
  // Cases that build on relocating() differ in the relocation's type, its offset, its addend or
  // its target symbol. In the negative case 0x10 plus -0x20 gives -0x10, which has to be refused
  // and not wrapped to a large address.
  const std::vector<Case> cases = {
      {"retained symbol supplied only as an external",
       [] {
         ObjectBuilder o;
         // The external supplies an address but no section, so it cannot serve as a starting point
         // for collection.
         o.symbol("start", o.text(".text.start", 4));
         return Objects{o.build()};
       },
       options(kBase, "start", {"only_external"}, {{"only_external", 4}}),
       "link error: missing retained symbol only_external"},
      {"absolute entry",
       [] {
         ObjectBuilder o;
         o.text(".text.start", 4);
         // The value equals the image base and would be a plausible entry address. It is refused
         // all the same, because an absolute symbol leads to no section that could be kept.
         o.absolute("start", 0x4C010);
         return Objects{o.build()};
       },
       options(kBase, "start"), "link error: missing retained symbol start"},
      {"weak defined twice",
       [] {
         ObjectBuilder a, b;
         // Weak binding gives no licence for a second definition here: two weak ones clash just as
         // two global ones do.
         a.symbol("start", a.text(".text.start", 4), 0, STB_WEAK);
         b.symbol("start", b.text(".text.start", 4), 0, STB_WEAK);
         return Objects{a.build(), b.build()};
       },
       options(kBase, "start"), "link error: duplicate symbol start"},
      {"same local label in two placed sections",
       [] {
         ObjectBuilder a, b;
         const auto ta = a.text(".text.a", 4);
         a.symbol("a", ta);
         // Local names go into the same symbol table of the image as global ones. The clash arises
         // because both sections are placed, one through the entry "a" and the other through the
         // retained "b".
         a.symbol("loop", ta, 0, STB_LOCAL, STT_NOTYPE);
         const auto tb = b.text(".text.b", 4);
         b.symbol("b", tb);
         b.symbol("loop", tb, 0, STB_LOCAL, STT_NOTYPE);
         return Objects{a.build(), b.build()};
       },
       options(kBase, "a", {"b"}), "link error: duplicate symbol loop"},
      {"reference into an empty section",
       relocating(4, 0,
                  [](ObjectBuilder& o, std::uint16_t) {
                    // A section of zero bytes is not placed, so a symbol in it has no address that
                    // could be written into the word.
                    return o.symbol("empty", o.text(".text.empty", 0));
                  }),
       options(kBase, "start"), "link error: symbol refers to discarded section"},
      {"entry in an empty section",
       [] {
         ObjectBuilder o;
         // The entry is found in the object, which is why the message differs from the missing
         // retained symbol above. It is the address after layout that is missing.
         o.symbol("start", o.text(".text.start", 0));
         return Objects{o.build()};
       },
       options(kBase, "start"), "link error: missing entry symbol start"},
      {"entry in a non-allocated section",
       [] {
         ObjectBuilder o;
         // The flags are 0, so the section is kept as a root but never placed, and the entry again
         // ends up without an address.
         o.symbol("start", o.section(".note.start", 0, {0, 0, 0, 0}));
         return Objects{o.build()};
       },
       options(kBase, "start"), "link error: missing entry symbol start"},
      {"undefined reference",
       relocating(4, 0, [](ObjectBuilder& o, std::uint16_t) { return o.undefined("nowhere"); }),
       options(kBase, "start"), "link error: undefined symbol nowhere"},
      {"relocation without a target",
       relocating(4, 0, [](ObjectBuilder&, std::uint16_t) { return 0u; }), options(kBase, "start"),
       "link error: unsupported relocation target Absolute"},
      {"common target",
       relocating(4, 0,
                  [](ObjectBuilder& o, std::uint16_t) {
                    // SHN_COMMON stands where a section index would be. It names no section in the
                    // object, so there is nothing to collect for the target.
                    return o.symbol("shared", SHN_COMMON, 4, STB_LOCAL, STT_OBJECT);
                  }),
       options(kBase, "start"), "link error: relocation symbol has no section"},
      {"negative value",
       relocating(
           4, 0, [](ObjectBuilder& o, std::uint16_t) { return o.absolute("small", 0x10); }, -0x20),
       options(kBase, "start"), "link error: negative relocation value"},
      {"unknown relocation type",
       relocating(12, 0,
                  [](ObjectBuilder& o, std::uint16_t text) { return o.symbol("self", text); }),
       options(kBase, "start"), "link error: unknown Vorlanth relocation 12"},
      {"relocation beyond the image",
       relocating(4, 2,
                  [](ObjectBuilder& o, std::uint16_t text) { return o.symbol("self", text); }),
       options(kBase, "start"), "link error: relocation outside section"},
      {"symbol beyond 32 bits",
       relocating(4, 0,
                  [](ObjectBuilder& o, std::uint16_t text) {
                    // The base 0xFFFFFF00 plus 0x100 is 0x100000000, one more than 32 bits can
                    // hold, while the section itself still fits.
                    return o.symbol("far", text, 0x100, STB_LOCAL, STT_NOTYPE);
                  }),
       options(0xFFFFFF00, "start"), "link error: symbol address overflow"},
      {"image beyond 32 bits",
       [] {
         ObjectBuilder o;
         // Aligning 0xFFFFFFF0 to 64 gives 0x100000000, so the address overflows before a single
         // byte is placed.
         o.symbol("start", o.text(".text.start", 4, 64));
         return Objects{o.build()};
       },
       options(0xFFFFFFF0, "start"), "link error: image address overflow"},
      {"last section ending beyond 32 bits",
       [] {
         ObjectBuilder o;
         // The section would end at 0x100000001, one byte past the limit.
         // ImageMayEndAtTheTopOfTheAddressSpace covers the size just below, which is accepted.
         o.symbol("start", o.nobits(".bss.start", 0x201), 0, STB_GLOBAL, STT_OBJECT);
         return Objects{o.build()};
       },
       options(0xFFFFFE00, "start"), "link error: image address overflow"},
      {"not an object",
       [] {
         // The message starts with "object error", not "link error": a failure to parse an object
         // comes through link() with its own kind.
         return Objects{std::vector<std::uint8_t>{1, 2, 3}};
       },
       options(kBase, "start"), "object error: not an ELF file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_failure(c.objects(), c.options), c.error) << c.what;
  }
}

// The end address is exclusive. 0xFFFFFE00 plus 0x200 is 0x100000000, so the last byte lies at
// 0xFFFFFFFF and the image is still valid.
TEST(Link, ImageMayEndAtTheTopOfTheAddressSpace) {
  ObjectBuilder o;
  o.symbol("start", o.nobits(".bss.start", 0x200), 0, STB_GLOBAL, STT_OBJECT);
  const auto image = link_all({o.build()}, options(0xFFFFFE00, "start"));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes.size(), 0x200u);
  EXPECT_EQ(image->entry, 0xFFFFFE00u);
}

// Collection comes before symbol lookup and patching, so faults in a section that is not reached
// must not stop the link.
TEST(Link, UnreachableTextIsLeftOut) {
  ObjectBuilder o;
  const auto text = o.text(".text.start", 4);
  o.symbol("start", text);
  const auto dead = o.text(".text.dead", 4);
  o.symbol("dead", dead);
  // A relocation that would fail if it were applied.
  o.relocation(dead, 0, 10, o.undefined("nowhere"));
  const auto image = link_all({o.build()}, options(kBase, "start"));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->bytes.size(), 4u);
  // Symbols of sections that were left out are dropped with them and do not show up with a made-up
  // address.
  EXPECT_FALSE(image->symbols.contains("dead"));
}

}  // namespace
}  // namespace nuv_elf
