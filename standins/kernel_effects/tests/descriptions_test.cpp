// The kernel descriptions: written by the stand-in assembler at the entries of the device
// kernels, linked into a tile image, and read back from the image's bytes alone.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_effects/description.hpp"
#include "kernel_effects/effects.hpp"
#include "nuv_elf/link.hpp"
#include "nuv_elf/testing/device_kernels.hpp"
#include "platform/subprocess.hpp"
#include "tile_memory.hpp"

namespace nuv_kernel_effects {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TileMemory;
using Parameters = std::map<std::string, std::int64_t, std::less<>>;

// A linked image as the card holds it: its bytes at its base.
TileMemory image_memory(const nuv_elf::LinkedImage& image) {
  // The memory spans exactly the image's bytes from its base, so a description that runs past the
  // image's end fails as a read outside the memory.
  TileMemory memory(image.base, image.bytes.size());
  memory.store(image.base, image.bytes);
  return memory;
}

// The result has three outcomes: an error for a malformed description, an empty optional where the
// word at `entry` is not the marker, and a build otherwise. Tests therefore check both the
// expected and the optional before they use `**build`.
std::expected<std::optional<KernelBuild>, std::string> describe(TileMemory& memory,
                                                                std::uint32_t entry) {
  return describe_kernel(memory.view(), entry);
}

// The numeric -D defines among an object's flags.
Parameters numeric_defines(const std::vector<std::string>& flags) {
  Parameters defines;
  for (const std::string& flag : flags) {
    const auto equals = flag.find('=');
    // A bare "-DFLAG" has no '=' and is skipped here, although the assembler describes such a
    // define as 1.
    if (!flag.starts_with("-D") || equals == std::string::npos) continue;
    std::int64_t value = 0;
    const char* end = flag.data() + flag.size();
    // The value counts only if the decimal parse ends at the end of the flag. "-DROWS=12" gives
    // ROWS = 12: '=' is at index 6, so the name is the 4 characters from index 2. In "-DHEX=0x10"
    // the parse stops at the 'x', and a symbol name stops it at once, so neither is kept.
    if (std::from_chars(flag.data() + equals + 1, end, value).ptr == end) {
      defines.emplace(flag.substr(2, equals - 2), value);
    }
  }
  return defines;
}

// Every kernel of the test table linked into one image, all entries kept; null (and a failure)
// when the objects cannot be read or linked.
const nuv_elf::LinkedImage* linked_kernels() {
  // A static initialised by a lambda links the kernels once per process, and the tests share the
  // result. A failure is kept too: its message is reported only in the test that first calls this
  // function, and later ones see just the null pointer.
  static const std::optional<nuv_elf::LinkedImage> image =
      []() -> std::optional<nuv_elf::LinkedImage> {
    auto objects = nuv_elf::testing::device_objects();
    if (!objects) {
      ADD_FAILURE() << objects.error().message();
      return std::nullopt;
    }
    nuv_elf::LinkOptions options{.image_base = 0x5C000,
                                 .entry_symbol = "nuv_stack_static_start",
                                 .retained_symbols = {},
                                 .externals = {}};
    // The image has a single entry symbol, which is not a kernel of the table, so the kernel
    // entries are named as retained for the tests to find them in the image's symbols.
    for (const auto& kernel : nuv_elf::testing::device_kernels()) {
      options.retained_symbols.insert(options.retained_symbols.end(), kernel.entries.begin(),
                                      kernel.entries.end());
    }
    auto linked = nuv_elf::link(*objects, options);
    if (!linked) {
      ADD_FAILURE() << linked.error().message();
      return std::nullopt;
    }
    return std::move(*linked);
  }();
  // The pointer refers to the static image, so it stays valid across tests and the caller must not
  // free it.
  return image ? &*image : nullptr;
}

// Walks the kernel table and compares each entry's description, read from the linked bytes, with
// the symbol name and the compile flags that the kernel was built from.
TEST(KernelEffectsDescriptions, EveryKernelEntryDescribesItsOperationAndBuildDefines) {
  const nuv_elf::LinkedImage* image = linked_kernels();
  ASSERT_NE(image, nullptr);
  TileMemory memory = image_memory(*image);
  std::size_t described = 0;
  for (const auto& kernel : nuv_elf::testing::device_kernels()) {
    const Parameters defines = numeric_defines(kernel.flags);
    for (const std::string& entry : kernel.entries) {
      SCOPED_TRACE(entry);
      const auto build = describe(memory, image->symbols.at(entry));
      ASSERT_TRUE(build.has_value()) << build.error();
      ASSERT_TRUE(build->has_value());
      // The operation is the entry symbol without its prefix: "nuv_stack_add_f16" must describe
      // itself as "add_f16".
      EXPECT_EQ((*build)->operation, entry.substr(kEntryPrefix.size()));
      // The check goes one way: each numeric define must be described with its value, but further
      // parameters are allowed, because links and constants stated in a source add some that are
      // not in the flags. Exact parameter sets are compared in the next test.
      for (const auto& [name, value] : defines) {
        const auto found = (*build)->parameters.find(name);
        ASSERT_NE(found, (*build)->parameters.end()) << name;
        EXPECT_EQ(found->second, value) << name;
      }
      ++described;
    }
  }
  // The loops would pass without checking anything if the table were empty, so the count is
  // pinned. It has to change whenever a kernel entry is added to or removed from the table.
  EXPECT_EQ(described, 36u);
  // A matrix multiply carries its four sizes and nothing else: the symbol defines are no
  // numbers.
  const auto qk = describe(memory, image->symbols.at("nuv_stack_attention_qk_init_large_rows"));
  ASSERT_TRUE(qk.has_value() && qk->has_value());
  // Equality covers the operation and the whole parameter map, so an extra parameter fails here
  // just as a missing one does.
  EXPECT_EQ(**qk, (KernelBuild{"attention_qk_init_large_rows",
                               {{"GEMM_INNER_BLOCK_DIMENSION", 80},
                                {"GEMM_OUTPUT_COLUMNS", 96},
                                {"GEMM_SMALL_ROWS", 12},
                                {"GEMM_LARGE_ROWS", 13}}}));
}

TEST(KernelEffectsDescriptions, WrappersReachTheirCodeletsParametersAndSourcesTheirConstants) {
  const nuv_elf::LinkedImage* image = linked_kernels();
  ASSERT_NE(image, nullptr);
  TileMemory memory = image_memory(*image);
  // The cases cover parameters that reach an entry through a link to its codelet, constants stated
  // in a source, and an entry that must carry no parameters at all.
  const struct Case {
    const char* entry;
    Parameters parameters;
  } cases[] = {
      {"nuv_stack_attention_softmax_large_query_small_key_f16",
       {{"ATTENTION_HEAD_DIMENSION", 72},
        {"ATTENTION_PADDED_HEAD_DIMENSION", 80},
        {"ATTENTION_KEY_BLOCK_COLUMNS", 96},
        {"ATTENTION_SMALL_QUERY_ROWS", 12},
        {"ATTENTION_LARGE_QUERY_ROWS", 13},
        {"ATTENTION_SMALL_KEY_ROWS", 96},
        {"ATTENTION_LARGE_KEY_ROWS", 96}}},
      {"nuv_stack_attention_pack_query_f16",
       {{"ATTENTION_HEAD_DIMENSION", 72}, {"ATTENTION_PADDED_HEAD_DIMENSION", 80}}},
      // A key or value pack fills a whole key block: it has the flash-attention codelet's sizes.
      {"nuv_stack_attention_pack_value_f16",
       {{"ATTENTION_HEAD_DIMENSION", 72},
        {"ATTENTION_PADDED_HEAD_DIMENSION", 80},
        {"ATTENTION_KEY_BLOCK_COLUMNS", 96},
        {"ATTENTION_SMALL_QUERY_ROWS", 12},
        {"ATTENTION_LARGE_QUERY_ROWS", 13},
        {"ATTENTION_SMALL_KEY_ROWS", 96},
        {"ATTENTION_LARGE_KEY_ROWS", 96}}},
      {"nuv_stack_attention_unpack_head_f16", {{"ATTENTION_HEAD_DIMENSION", 72}}},
      {"nuv_stack_expand_f8_f143_to_f16", {}},
      {"nuv_stack_add_bias_f16_c16", {{"C16_BLOCK_COLUMNS", 64}}},
      {"nuv_stack_relayout_f16_c16_to_a16", {{"C16_BLOCK_COLUMNS", 64}}},
      {"nuv_stack_gelu_f16_c16_to_a16", {{"C16_BLOCK_COLUMNS", 64}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto build = describe(memory, image->symbols.at(c.entry));
    ASSERT_TRUE(build.has_value()) << build.error();
    ASSERT_TRUE(build->has_value());
    // The whole map is compared, so the empty set of "nuv_stack_expand_f8_f143_to_f16" is a real
    // requirement and not a skipped check.
    EXPECT_EQ((*build)->parameters, c.parameters);
  }
}

// Ordinary code at an entry must give success with an empty optional, not an error, so a caller
// can probe an address without knowing whether a description is there.
TEST(KernelEffectsDescriptions, CodeIsNoDescription) {
  const nuv_elf::LinkedImage* image = linked_kernels();
  ASSERT_NE(image, nullptr);
  TileMemory memory = image_memory(*image);
  // The static runtime's entry starts with its patched setzi words.
  const auto start = describe(memory, image->symbols.at("nuv_stack_static_start"));
  ASSERT_TRUE(start.has_value()) << start.error();
  EXPECT_FALSE(start->has_value());
}

// A description's words: marker, link count, text length (the text's own unless given), the
// links, the text padded with `pad`.
std::vector<std::uint32_t> description_words(const std::vector<std::uint32_t>& links,
                                             const std::string& text, char pad = '\0',
                                             std::optional<std::uint32_t> length = {}) {
  // A given `length` replaces only the stated text length; the text and its padding stay as they
  // are. A case can thus claim 1000 bytes while supplying 11.
  std::vector<std::uint32_t> words = {kDescriptionMarker, static_cast<std::uint32_t>(links.size()),
                                      length.value_or(static_cast<std::uint32_t>(text.size()))};
  words.insert(words.end(), links.begin(), links.end());
  std::string padded = text;
  // Rounds the text up to whole words: "operation=a" has 11 bytes, so (11 + 3) / 4 * 4 = 12 and
  // one pad byte is added. A text whose size is already a multiple of 4 gets none, so a case about
  // bad padding needs a text that is not.
  padded.resize((text.size() + 3) / 4 * 4, pad);
  for (std::size_t i = 0; i < padded.size(); i += 4) {
    std::uint32_t word = 0;
    // Copying the bytes keeps the text in its memory order within the word, with no need for the
    // string to be aligned to 4 bytes.
    std::memcpy(&word, &padded[i], 4);
    words.push_back(word);
  }
  return words;
}

TEST(KernelEffectsDescriptionFormat, ReadsADescriptionAndRefusesMalformedOnes) {
  // Entry and linked description share a memory of 0x100 bytes, 0x1000 to 0x10FF, with 0x80 bytes
  // for each. The longest entry, the one with five links, takes 3 + 5 + 3 words or 44 bytes, so it
  // does not reach the linked one.
  constexpr std::uint32_t kBase = 0x1000, kEntry = 0x1000, kLinked = 0x1080;
  const std::vector<std::uint32_t> plain = {0x43A00000};
  // The two long texts test different checks. 1000 bytes is within the limit of 1024, but from
  // 0x100C it would end at 0x13F4, past the memory. 1025 bytes would leave the memory as well, yet
  // the expected error names the length, so the limit has to be tested before the text is read.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> entry, linked;
    std::uint32_t at;
    std::string error;  // empty: the description reads as ROWS = 1, DEPTH = 2 of operation "a"
  } cases[] = {
      {"a description with its link", description_words({kLinked}, "operation=a\nROWS=1"),
       description_words({}, "operation=codelet\nDEPTH=2"), kEntry, ""},
      {"too many links",
       description_words({kLinked, kLinked, kLinked, kLinked, kLinked}, "operation=a"),
       {},
       kEntry,
       "kernel description at 0x1000: 5 links, more than 4"},
      {"no text",
       description_words({}, ""),
       {},
       kEntry,
       "kernel description at 0x1000: a text of 0 bytes, not 1 to 1024"},
      {"a text too long",
       description_words({}, "operation=a", '\0', 1025),
       {},
       kEntry,
       "kernel description at 0x1000: a text of 1025 bytes, not 1 to 1024"},
      {"a text past the memory",
       description_words({}, "operation=a", '\0', 1000),
       {},
       kEntry,
       "kernel description at 0x1000: leaves the memory"},
      {"an entry past the memory",
       {},
       {},
       0x2000,
       "kernel description at 0x2000: leaves the memory"},
      {"no operation",
       description_words({}, "ROWS=1"),
       {},
       kEntry,
       "kernel description at 0x1000: names no operation"},
      {"two operations",
       description_words({}, "operation=a\noperation=b"),
       {},
       kEntry,
       "kernel description at 0x1000: names its operation twice"},
      {"an entry without a value",
       description_words({}, "operation=a\nROWS"),
       {},
       kEntry,
       "kernel description at 0x1000: entry \"ROWS\" is not KEY=VALUE"},
      {"a value that is no decimal",
       description_words({}, "operation=a\nROWS=0x10"),
       {},
       kEntry,
       "kernel description at 0x1000: parameter ROWS = \"0x10\" is not a decimal integer"},
      {"a parameter twice",
       description_words({}, "operation=a\nROWS=1\nROWS=1"),
       {},
       kEntry,
       "kernel description at 0x1000: gives parameter ROWS twice"},
      {"padding that is not zero",
       description_words({}, "operation=a", 'Z'),
       {},
       kEntry,
       "kernel description at 0x1000: padding that is not zero"},
      {"a link to code", description_words({kLinked}, "operation=a"), plain, kEntry,
       "kernel description at 0x1000: linked description at 0x1080: is not a kernel "
       "description"},
      {"a link that disagrees", description_words({kLinked}, "operation=a\nROWS=1"),
       description_words({}, "operation=codelet\nROWS=2"), kEntry,
       "kernel description at 0x1000: linked description at 0x1080: gives ROWS as 2, which is "
       "already 1"},
      {"a link to itself",
       description_words({kEntry}, "operation=a"),
       {},
       kEntry,
       "kernel description at 0x1000: links nest deeper than 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh memory per case keeps words of an earlier description from being read as part of a
    // later, shorter one.
    TileMemory memory(kBase, 0x100);
    memory.store_words(kEntry, c.entry);
    memory.store_words(kLinked, c.linked);
    const auto build = describe(memory, c.at);
    if (!c.error.empty()) {
      ASSERT_FALSE(build.has_value());
      // The full message is compared, so the address, the nesting of the prefixes and the wording
      // are all fixed by this table.
      EXPECT_EQ(build.error(), c.error);
      continue;
    }
    ASSERT_TRUE(build.has_value()) << build.error();
    ASSERT_TRUE(build->has_value());
    // DEPTH comes from the linked description, while the operation stays "a": a link adds its
    // parameters, but its own operation name, "codelet", does not replace the entry's.
    EXPECT_EQ(**build, (KernelBuild{"a", {{"ROWS", 1}, {"DEPTH", 2}}}));
  }
  // A word that is not the marker: no description, and no error.
  TileMemory memory(kBase, 0x100);
  // The same word is an error when a link points to it, as in the case "a link to code", because a
  // link promises a description and an entry does not.
  memory.store_words(kEntry, plain);
  const auto code = describe(memory, kEntry);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_FALSE(code->has_value());
}

// The stand-in assembler's `.kernel_effect`, on small sources built with the stand-in SDK.
class KernelEffectsAssembler : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep tests that run at the same time out of each other's
    // directory. Removing it first clears what an interrupted run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           fmt::format("nuv-kernel-effects-{}-{}", ::getpid(), info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path source(const std::string& text) {
    const auto path = dir_ / "kernel.S";
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // compiler is given the path. Each call overwrites the same file, so only the latest source
    // exists.
    std::ofstream(path) << text;
    return path;
  }

  // The compiler's diagnostics for `text`, or "built" when it compiles.
  std::string diagnostics(const std::string& text, const std::vector<std::string>& flags = {}) {
    const auto report = dir_ / "ombc.txt";
    auto out = nuv_platform::OutputFile::create(report);
    EXPECT_TRUE(out.has_value());
    // The shell takes the first argument after the script, the compiler's path, as $0 and the rest
    // as "$@", so flags and paths need no quoting. Error output joins the report, and "built" is
    // printed only if the compiler exits with zero.
    std::vector<std::string> arguments = {"-c", "\"$0\" --target nuv21 \"$@\" 2>&1 && echo built",
                                          (nuv_elf::testing::sdk_root() / "bin" / "ombc").string()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back(source(text).string());
    arguments.push_back("-o");
    arguments.push_back((dir_ / "kernel.gp").string());
    const nuv_platform::Command command{"sh", arguments, &*out};
    // Only having a status is required here. A refused source makes the shell exit with a failure,
    // which is an expected outcome that the caller judges from the returned text.
    EXPECT_TRUE(command.status().has_value());
    std::stringstream output;
    output << std::ifstream(report).rdbuf();
    return output.str();
  }

  fs::path dir_;
};

// In `.kernel_effect`, a bare name after the entry is a link to another description and
// NAME=expression is a constant, which the assembler evaluates: 48+16 is described as 64.
constexpr const char* kProbe = R"(
        .section .text.nuv_stack_probe_small_rows, "ax", @progbits
        .globl nuv_stack_probe_small_rows
        .type nuv_stack_probe_small_rows, @function
        .align 4
nuv_stack_probe_small_rows:
        .kernel_effect nuv_stack_probe_small_rows, nuv_stack_probe_codelet, WIDTH=48+16
        ret
        .section .text.nuv_stack_probe_codelet, "ax", @progbits
        .globl nuv_stack_probe_codelet
        .align 16
nuv_stack_probe_codelet:
        .kernel_effect nuv_stack_probe_codelet, DEPTH=3
        ret
)";

TEST_F(KernelEffectsAssembler, DescribesAnEntryWithItsNumericDefinesConstantsAndLinks) {
  // One flag of each kind: a decimal, a hexadecimal value that must be described as 16, a define
  // without a value that counts as 1, and a symbol name that must be left out as it is no number.
  const std::vector<std::string> flags = {"-DROWS=12", "-DHEX=0x10", "-DFLAG",
                                          "-DENTRY=nuv_stack_other"};
  const auto artifact = nuv_elf::Toolchain::from_sdk(nuv_elf::testing::sdk_root())
                            .compile(source(kProbe), dir_ / "out", "probe", flags);
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  const auto object = nuv_elf::testing::read_object(artifact->object);
  ASSERT_TRUE(object.has_value());
  // The codelet is not named as a retained symbol; DEPTH = 3 in the expected build shows that its
  // description was still reached through the entry's link.
  const auto image =
      nuv_elf::link(std::span(&*object, 1), {.image_base = 0x60000,
                                             .entry_symbol = "nuv_stack_probe_small_rows",
                                             .retained_symbols = {},
                                             .externals = {}});
  ASSERT_TRUE(image.has_value()) << image.error().message();
  TileMemory memory = image_memory(*image);
  const auto build = describe(memory, image->entry);
  ASSERT_TRUE(build.has_value()) << build.error();
  ASSERT_TRUE(build->has_value());
  EXPECT_EQ(**build,
            (KernelBuild{"probe_small_rows",
                         {{"ROWS", 12}, {"HEX", 16}, {"FLAG", 1}, {"WIDTH", 64}, {"DEPTH", 3}}}));
}

TEST_F(KernelEffectsAssembler, RefusesMisplacedAndConflictingDescriptions) {
  // The text stops right after the label, so each case decides what the first word at the entry
  // is.
  const std::string entry = R"(
        .section .text.nuv_stack_probe, "ax", @progbits
        .align 4
nuv_stack_probe:
)";
  // In the WIDTH case, "#undef" stops the preprocessor from turning "WIDTH=2" into "1=2". The
  // define remains on the command line, and the assembler must still report the clash with it.
  const struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> flags;
    std::string diagnostic;
  } cases[] = {
      {"after the entry's first word",
       entry + "ret\n.kernel_effect nuv_stack_probe\n",
       {},
       ".kernel_effect nuv_stack_probe must follow the label nuv_stack_probe directly"},
      {"no kernel entry",
       "        .section .text.probe, \"ax\", @progbits\nprobe:\n"
       "        .kernel_effect probe\n",
       {},
       ".kernel_effect entry probe does not start with nuv_stack_"},
      {"a define and a constant of one name",
       "#undef WIDTH\n" + entry + ".kernel_effect nuv_stack_probe, WIDTH=2\n",
       {"-DWIDTH=1"},
       ".kernel_effect nuv_stack_probe gives WIDTH twice"},
      {"a constant that is no name",
       entry + ".kernel_effect nuv_stack_probe, 2D=1\n",
       {},
       "a name that is no identifier"},
      {"too many links",
       entry + ".kernel_effect nuv_stack_probe, a, b, c, d, e\n",
       {},
       ".kernel_effect nuv_stack_probe links more than 4 descriptions"},
      {"a text too long",
       entry + ".kernel_effect nuv_stack_probe, " + std::string(1100, 'A') + "=1\n",
       {},
       "a description longer than 1024 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(diagnostics(c.text, c.flags), HasSubstr(c.diagnostic));
  }
  // The same entry text with a well-placed description must compile, which shows that the refusals
  // above come from the varied part and not from the shared lines.
  EXPECT_THAT(diagnostics(entry + ".kernel_effect nuv_stack_probe\nret\n"), HasSubstr("built"));
}

}  // namespace
}  // namespace nuv_kernel_effects
