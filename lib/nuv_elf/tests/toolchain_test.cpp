/*
 * Runs the SDK's compiler and object tool as child processes and checks what compile() leaves on
 * disk and what it reports when a step fails. A source goes through the compiler to a .gp, from
 * there to a .o and a .json, and then through the object check. The fixture gives each test its
 * own directory, and its helpers reuse the same file names there, so a later build replaces an
 * earlier one. Other tests call the two tools directly, and one compiles the device kernels and
 * links their objects together.
 */
#include "nuv_elf/toolchain.hpp"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "nuv_elf/link.hpp"
#include "nuv_elf/testing/device_kernels.hpp"
#include "objects.hpp"
#include "platform/elf32.hpp"
#include "platform/log.hpp"

namespace nuv_elf {
namespace {

namespace fs = std::filesystem;
using testing::device_dir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::sdk_root;

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that care
// about the difference check for existence as well.
std::string read_text(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Goes through read_text(), whose binary mode keeps the bytes unchanged.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

class ToolchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name together keep parallel runs and different tests apart.
    dir_ = fs::temp_directory_path() / fmt::format("nuv-toolchain-{}-{}", ::getpid(), info->name());
    // Process ids are reused, so a run that was killed may have left a directory of the same name
    // with old products in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Also runs after a failed ASSERT in the test body, so a failing test leaves no files behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Overwrites a file of the same name. A second kernel() call therefore changes the source that
  // an earlier returned path refers to.
  fs::path source(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path;
  }

  // A small kernel; `extra` goes at the top (pragmas, defines).
  fs::path kernel(const std::string& extra = "") {
    return source("kernel.S", extra + R"(
        .section .text.nuv_stack_probe, "ax", @progbits
        .globl nuv_stack_probe
        .type nuv_stack_probe, @function
nuv_stack_probe:
        setzi m5, .Ltable
        call m10, nuv_stack_worker_dispatch
        ret
        .section .rodata.nuv_stack_probe, "a", @progbits
        .align 4
.Ltable: .word 1, 2, nuv_stack_probe
)");
  }

  std::expected<KernelArtifact, ElfError> compile(const fs::path& path,
                                                  std::vector<std::string> flags = {}) {
    // The directory and the name are fixed, so products are found at out/probe.gp, out/probe.o and
    // out/probe.json after each call.
    return Toolchain::from_sdk(sdk_root()).compile(path, dir_ / "out", "probe", flags);
  }

  fs::path dir_;
};

// The paths are put together without an error result, so nothing has to exist at the given place.
// A missing tool is noticed later, in compile().
TEST_F(ToolchainTest, FromSdkPaths) {
  const auto toolchain = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(toolchain.ombc, fs::path("/opt/sdk/bin/ombc"));
  EXPECT_EQ(toolchain.omb_objdump, fs::path("/opt/sdk/bin/omb-objdump"));
  EXPECT_EQ(toolchain.target, "nuv21");
}

// The default -O2 is put in front of the flags only if none of them sets an optimization level;
// the other flags keep their order. The source and the output follow at the end.
TEST_F(ToolchainTest, CompilerArgumentRules) {
  const auto toolchain = Toolchain::from_sdk("/sdk");
  using Flags = std::vector<std::string>;
  auto arguments = [&](Flags flags) {
    return toolchain.compiler_arguments("k.S", "o/k.gp", flags);
  };
  EXPECT_THAT(arguments({}), ElementsAre("--target", "nuv21", "-O2", "k.S", "-o", "o/k.gp"));
  EXPECT_THAT(arguments({"-O1"}), ElementsAre("--target", "nuv21", "-O1", "k.S", "-o", "o/k.gp"));
  EXPECT_THAT(arguments({"-DN=4", "-DM=5"}),
              ElementsAre("--target", "nuv21", "-O2", "-DN=4", "-DM=5", "k.S", "-o", "o/k.gp"));
  // The level may stand anywhere among the flags. Here it comes second, and no -O2 is added.
  EXPECT_THAT(arguments({"-DN=4", "-Os"}),
              ElementsAre("--target", "nuv21", "-DN=4", "-Os", "k.S", "-o", "o/k.gp"));
  // The match has to be on "-O" with a capital letter at the start: neither "-o" nor "--opt"
  // counts as a level.
  EXPECT_EQ(arguments({"-o"})[2], "-O2");
  EXPECT_EQ(arguments({"--opt"})[2], "-O2");
  EXPECT_EQ(arguments({"-O0"})[2], "-O0");
}

TEST_F(ToolchainTest, CompilesThroughTheRealTools) {
  nuv_platform::log::CaptureSink capture("nuv_elf=info");
  const auto path = kernel();
  // Three builds of one source under the same output name. The expected lists hold the flags in
  // effect, so the default -O2 has to show up in the metadata although the caller never passed it.
  for (const auto& [flags, expected] :
       std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{}, {"-O2"}}, {{"-O1"}, {"-O1"}}, {{"-DN=4"}, {"-O2", "-DN=4"}}}) {
    const auto artifact = compile(path, flags);
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    EXPECT_EQ(artifact->gp, dir_ / "out" / "probe.gp");
    EXPECT_EQ(artifact->object, dir_ / "out" / "probe.o");
    EXPECT_EQ(artifact->metadata, dir_ / "out" / "probe.json");
    const auto metadata = nlohmann::json::parse(read_text(artifact->metadata));
    EXPECT_EQ(metadata.at("flags").get<std::vector<std::string>>(), expected);
    EXPECT_EQ(metadata.at("source"), path.string());
  }
  // Only the object path is filled in, which shows that inspect() needs neither the container nor
  // the metadata.
  const auto summary = KernelArtifact{{}, dir_ / "out" / "probe.o", {}}.inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->architecture, "Vorlanth");
  // The local label .Ltable is defined in the object as well but is not part of the summary.
  EXPECT_THAT(summary->defined_symbols, ElementsAre("nuv_stack_probe"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("nuv_stack_worker_dispatch"));
  EXPECT_THAT(summary->relocation_types, ElementsAre(3u, 4u, 8u));
  // The first name belongs to the null section that ELF puts at index 0. The list follows the
  // order of the section headers.
  EXPECT_THAT(summary->sections,
              ElementsAre("", ".text.nuv_stack_probe", ".rodata.nuv_stack_probe",
                          ".rela.text.nuv_stack_probe", ".rela.rodata.nuv_stack_probe", ".symtab",
                          ".strtab", ".shstrtab"));

  const auto compiling = capture.with_message("compiling kernel");
  ASSERT_EQ(compiling.size(), 3u);
  EXPECT_EQ(compiling[0].field("source"), path.string());
  EXPECT_EQ(compiling[0].field("name"), "probe");
  EXPECT_EQ(compiling[0].field("target"), "nuv21");
  const auto created = capture.with_message("kernel artifact created");
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[0].field("object"), (dir_ / "out" / "probe.o").string());
  EXPECT_EQ(created[0].field("metadata"), (dir_ / "out" / "probe.json").string());

  // Output is deterministic: equal builds are equal byte for byte.
  const auto first = read_bytes(dir_ / "out" / "probe.gp");
  ASSERT_TRUE(compile(path, {"-O1"}).has_value());
  const auto again = read_bytes(dir_ / "out" / "probe.gp");
  ASSERT_TRUE(compile(path, {"-O1"}).has_value());
  EXPECT_EQ(read_bytes(dir_ / "out" / "probe.gp"), again);
  EXPECT_NE(first, read_bytes(dir_ / "out" / "probe.gp"));  // the flags are recorded
}

// A tool that cannot be started is an I/O error, while one that runs and fails is a tool error.
// The output directory exists by then because it is created before the first tool is started, but
// it has to be empty.
TEST_F(ToolchainTest, MissingToolIsAnIoErrorBeforeAnyProduct) {
  const auto result =
      Toolchain::from_sdk(dir_ / "no-sdk").compile(kernel(), dir_ / "out", "probe", {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ElfError::Kind::Io);
  EXPECT_THAT(result.error().message(), HasSubstr("I/O error: "));
  EXPECT_THAT(result.error().message(), HasSubstr("No such file or directory"));
  EXPECT_TRUE(fs::is_directory(dir_ / "out"));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(ToolchainTest, FileFailuresAreIoErrors) {
  // The generic parameter accepts the results of both compile() and inspect(). A failed ASSERT
  // leaves just this lambda, so the rest of the test still runs.
  auto expect_io = [](const auto& result, const std::string& text) {
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind, ElfError::Kind::Io) << text;
    EXPECT_THAT(result.error().message(), HasSubstr(text));
  };
  // The output directory cannot be created below a plain file.
  std::ofstream(dir_ / "plain") << "x";
  // The compile() helper of the fixture always writes to "out", so this case needs a toolchain of
  // its own to name another directory.
  const auto toolchain = Toolchain::from_sdk(sdk_root());
  expect_io(toolchain.compile(kernel(), dir_ / "plain" / "out", "probe", {}), "Not a directory");
  // The .o cannot be created over a directory; the compiler ran, nothing after it.
  fs::create_directories(dir_ / "out" / "probe.o");
  expect_io(compile(kernel()), "Is a directory");
  // The container shows how far the build got: the compiler finished, and the step that creates
  // the .o failed before a .json could appear.
  EXPECT_TRUE(fs::exists(dir_ / "out" / "probe.gp"));
  EXPECT_FALSE(fs::exists(dir_ / "out" / "probe.json"));
  // An object that cannot be read is never mistaken for an empty one.
  expect_io(KernelArtifact{{}, dir_ / "out" / "probe.o", {}}.inspect(), "Is a directory");
  // The .json cannot be created: the object was extracted, the metadata dump never ran.
  fs::remove(dir_ / "out" / "probe.o");
  fs::create_directories(dir_ / "out" / "probe.json");
  expect_io(compile(kernel()), "Is a directory");
  // Parsing succeeds, so the object was written completely before the later step failed.
  EXPECT_TRUE(inspect_object(read_bytes(dir_ / "out" / "probe.o")).has_value());
  expect_io(KernelArtifact{{}, dir_ / "none.o", {}}.inspect(), "No such file or directory");
}

// While it lives, child processes may dump cores (as far as the hard limit allows, sanitizers
// included), into `dir`, so that a tool dying of an injected signal is seen as a real crash would.
class CoresAllowed {
 public:
  // The working directory is read before the body changes it. The change, the limit and the
  // environment variable affect the whole process and are inherited by the tools started while the
  // object lives.
  explicit CoresAllowed(const fs::path& dir) : cwd_(fs::current_path()) {
    ::getrlimit(RLIMIT_CORE, &limit_);
    rlimit raised = limit_;
    // A process without privileges may raise its soft limit up to the hard limit and no further.
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_CORE, &raised);
    // Copied into a string at once, because the setenv() that follows may invalidate the pointer
    // from getenv().
    if (const char* options = std::getenv("ASAN_OPTIONS")) asan_options_ = options;
    ::setenv("ASAN_OPTIONS", (asan_options_.value_or("") + ":disable_coredump=0").c_str(), 1);
    // A relative core file name is resolved against the working directory, so a dump would land in
    // the test's directory and be removed with it.
    fs::current_path(dir);
  }
  // Undoes each change. In a test the object is a local variable, so the old working directory is
  // back before TearDown() deletes the directory.
  ~CoresAllowed() {
    fs::current_path(cwd_);
    if (asan_options_) {
      ::setenv("ASAN_OPTIONS", asan_options_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
    ::setrlimit(RLIMIT_CORE, &limit_);
  }
  // A copy would restore the state a second time, possibly over changes made in between.
  CoresAllowed(const CoresAllowed&) = delete;
  CoresAllowed& operator=(const CoresAllowed&) = delete;

 private:
  fs::path cwd_;
  rlimit limit_{};
  // Stays empty if the variable was not set, so that the destructor can remove it again and not
  // leave an empty one.
  std::optional<std::string> asan_options_;
};

TEST_F(ToolchainTest, ToolFailuresThroughTheRealChildProcesses) {
  // An injected signal is the test's request, not a crash: the tools never dump a core for it,
  // so the status text stays the plain signal even where cores are allowed.
  const CoresAllowed cores(dir_);
  struct Case {
    std::string pragma;
    std::string error;
    bool object_written;  // whether the .o was (re)created before the failure
  };
  // The compiler cases come first and the object tool's after them. With "no-output" the compiler
  // itself reports success, so the missing container is noticed by the extract step. Signals 3 and
  // 6 are ones that dump core by default, which is why core dumps are allowed above.
  const std::vector<Case> cases = {
      {"#pragma ombc fault exit 2", "tool failed: ombc exited with exit status: 2", false},
      {"#pragma ombc fault signal 9", "tool failed: ombc exited with signal: 9 (SIGKILL)", false},
      {"#pragma ombc fault signal 3", "tool failed: ombc exited with signal: 3 (SIGQUIT)", false},
      {"#error refused", "tool failed: ombc exited with exit status: 1", false},
      {"#pragma ombc fault no-output",
       "tool failed: omb-objdump extract exited with exit status: 1", true},
      {"#pragma ombc fault extract exit 3",
       "tool failed: omb-objdump extract exited with exit status: 3", true},
      {"#pragma ombc fault extract signal 6",
       "tool failed: omb-objdump extract exited with signal: 6 (SIGABRT)", true},
      {"#pragma ombc fault metadata exit 4",
       "tool failed: omb-objdump metadata exited with exit status: 4", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    // Recognizable old contents make a truncated or replaced file visible. Without them, a file
    // that was never touched could not be told from one that was emptied.
    std::ofstream(dir_ / "out" / "probe.o") << "previous object";
    std::ofstream(dir_ / "out" / "probe.json") << "previous metadata";
    std::ofstream(dir_ / "out" / "probe.gp") << "previous container";  // never read again
    const auto result = compile(kernel(c.pragma + "\n"));
    ASSERT_FALSE(result.has_value()) << c.pragma;
    // The tool did start, so this is not the I/O error of a missing program.
    EXPECT_EQ(result.error().kind, ElfError::Kind::Tool) << c.pragma;
    EXPECT_EQ(result.error().message(), c.error);
    if (!c.object_written) {
      // The compiler failed: nothing after it ran and nothing was truncated.
      EXPECT_EQ(read_text(dir_ / "out" / "probe.o"), "previous object") << c.pragma;
      EXPECT_EQ(read_text(dir_ / "out" / "probe.json"), "previous metadata") << c.pragma;
      // The old container has to be gone even though the compiler failed, so that it cannot pass
      // for the output of this build.
      EXPECT_FALSE(fs::exists(dir_ / "out" / "probe.gp")) << c.pragma;
    } else {
      // Extraction had already begun to replace the object, so after these failures the .o on disk
      // must not be used.
      EXPECT_NE(read_text(dir_ / "out" / "probe.o"), "previous object") << c.pragma;
    }
  }
}

// These builds pass every tool and are refused by the last step, the look at the finished object.
// A wrong class, byte order or machine is a link error. "corrupt" passes that header check and is
// caught by the parser, so it has the object kind.
TEST_F(ToolchainTest, ObjectCheckRefusesForeignObjects) {
  struct Case {
    std::string pragma;
    ElfError::Kind kind;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"elf64", ElfError::Kind::Link, "link error: kernel object is not little-endian ELF32"},
           {"big-endian", ElfError::Kind::Link,
            "link error: kernel object is not little-endian ELF32"},
           {"truncated", ElfError::Kind::Link,
            "link error: kernel object is not little-endian ELF32"},
           {"machine 0x28", ElfError::Kind::Link, "link error: ELF machine 0x28 is not Vorlanth"},
           {"corrupt", ElfError::Kind::Object,
            "object error: section header table lies outside the file"},
       }) {
    const auto result = compile(kernel("#pragma ombc fault object " + c.pragma + "\n"));
    ASSERT_FALSE(result.has_value()) << c.pragma;
    EXPECT_EQ(result.error().kind, c.kind) << c.pragma;
    EXPECT_EQ(result.error().message(), c.error) << c.pragma;
    // The metadata exists, which places the check after both extraction steps.
    EXPECT_TRUE(fs::exists(dir_ / "out" / "probe.json")) << c.pragma;
  }
  // The class, byte order and version bytes are correct, but the data ends after the first of the
  // two machine bytes. At 19 bytes it is one short of what the check has to read, and it must be
  // refused without reading the twentieth.
  const auto nineteen = inspect_object(std::vector<std::uint8_t>{0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xF8});
  EXPECT_EQ(nineteen.error().message(), "link error: kernel object is not little-endian ELF32");
}

TEST_F(ToolchainTest, SummaryRelocationTypesSortedOnce) {
  testing::ObjectBuilder object;
  const auto text = object.text(".text.k", 8);
  const auto k = object.symbol("k", text);
  // Type 4 is used twice and before type 1, so the expected list 1, 4 shows both sorting and
  // removal of duplicates. The undefined names are added in reverse order for the same reason.
  object.relocation(text, 0, 4, k);
  object.relocation(text, 4, 4, object.undefined("z_helper"));
  object.relocation(text, 0, 1, object.undefined("a_helper"));
  // Neither this local label nor the absolute symbol below counts as a defined symbol in the
  // summary; only "k" does.
  object.symbol("$d", text, 0, STB_LOCAL, STT_NOTYPE);
  object.absolute("limit", 5);
  const auto summary = inspect_object(object.build());
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->relocation_types, ElementsAre(1u, 4u));
  EXPECT_THAT(summary->defined_symbols, ElementsAre("k"));
  EXPECT_THAT(summary->undefined_symbols, ElementsAre("a_helper", "z_helper"));
}

TEST_F(ToolchainTest, StandInCommandLine) {
  // Nothing on standard output, ever; wrong arguments exit 2, a bad source 1 without a .gp.
  const auto stdout_path = dir_ / "stdout.txt";
  // Sends standard output to a file and checks that it stayed empty, whatever the exit status was.
  // The lambda returns a string, so it uses EXPECT: ASSERT needs a function that returns nothing.
  auto run_ombc = [&](std::vector<std::string> arguments) {
    auto out = nuv_platform::OutputFile::create(stdout_path);
    EXPECT_TRUE(out.has_value());
    // The command holds a pointer to the output file, which therefore has to live until status()
    // has returned.
    const nuv_platform::Command command{sdk_root() / "bin" / "ombc", std::move(arguments), &*out};
    const auto status = command.status();
    EXPECT_TRUE(status.has_value());
    EXPECT_EQ(read_text(stdout_path), "");
    return status->to_string();
  };
  const auto good = kernel().string();
  const auto gp = (dir_ / "k.gp").string();
  // This run leaves a container at the shared output path. The check after the bad source depends
  // on it, since there the file has to have disappeared.
  EXPECT_EQ(run_ombc({"--target", "nuv21", good, "-o", gp}), "exit status: 0");
  EXPECT_EQ(run_ombc({"--target", "nuv22", good, "-o", gp}), "exit status: 2");
  EXPECT_EQ(run_ombc({"--target", "nuv21", good}), "exit status: 2");
  EXPECT_EQ(run_ombc({"--target", "nuv21", "--frobnicate", good, "-o", gp}), "exit status: 2");
  const auto bad = source("bad.S", "        .section .text.x, \"ax\"\n        frob m1\n").string();
  EXPECT_EQ(run_ombc({"--target", "nuv21", bad, "-o", gp}), "exit status: 1");
  EXPECT_FALSE(fs::exists(gp));
  // An alignment of 32 is refused as an error in the source, with status 1, not as a wrong
  // argument.
  const auto aligned = source("align.S", ".section .text.x, \"ax\"\n.align 32\n").string();
  EXPECT_EQ(run_ombc({"--target", "nuv21", aligned, "-o", gp}), "exit status: 1");

  auto run_objdump = [&](std::vector<std::string> arguments) {
    const nuv_platform::Command command{sdk_root() / "bin" / "omb-objdump", std::move(arguments)};
    return command.status()->to_string();
  };
  // The file argument is missing here and the command is unknown on the next line; both count as
  // wrong usage. A file that is absent or is no container gives 1.
  EXPECT_EQ(run_objdump({"extract", "nuv21"}), "exit status: 2");
  EXPECT_EQ(run_objdump({"dump", "nuv21", good}), "exit status: 2");
  EXPECT_EQ(run_objdump({"metadata", "nuv21", good}), "exit status: 1");  // not a container
  EXPECT_EQ(run_objdump({"metadata", "nuv21", (dir_ / "none.gp").string()}), "exit status: 1");
}

// Sources far beyond any kernel: the compiler refuses them with a diagnostic instead of
// exhausting its stack or wrapping a value.
TEST_F(ToolchainTest, StandInRefusesRunawayExpressions) {
  auto repeat = [](const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  // 2^15 terms of 2^48 - 1 stay just below 2^63; one more term, or a label past them, does not.
  const std::string near_limit = "0xFFFFFFFFFFFF" + repeat("+0xFFFFFFFFFFFF", 32767);
  struct Case {
    std::string body;
    std::string diagnostic;
  };
  // Parentheses and minus signs both nest, so each is tried with 100000 levels. The negated sum
  // checks the lower end of the range. In the last case f is 0x10000, or 65536, which is more than
  // the 32767 left, so the label's value has to be included in the overflow check.
  for (const auto& c : std::vector<Case>{
           {".word " + repeat("(", 100000) + "1" + repeat(")", 100000),
            "expression nests too deeply"},
           {".word " + repeat("-", 100000) + "1", "expression nests too deeply"},
           {".quad " + near_limit + "+0xFFFFFFFFFFFF", "expression overflows 64 bits"},
           {".quad -(" + near_limit + ")-0xFFFFFFFFFFFF-0xFFFFFFFFFFFF",
            "expression overflows 64 bits"},
           {".zero 0x10000\nf: .quad f+" + near_limit, "expression overflows 64 bits"},
       }) {
    const auto path = source("runaway.S", ".section .rodata.x, \"a\"\n" + c.body + "\n");
    const auto report = dir_ / "report.txt";
    auto out = nuv_platform::OutputFile::create(report);
    ASSERT_TRUE(out.has_value());
    // The shell is used to send the diagnostics, which go to standard error, into the report file.
    // The paths are passed as $0, $1 and $2 and not pasted into the script, so special characters
    // in them need no quoting.
    const nuv_platform::Command ombc{
        "sh",
        {"-c", "\"$0\" --target nuv21 \"$1\" -o \"$2\" 2>&1",
         (sdk_root() / "bin" / "ombc").string(), path.string(), (dir_ / "runaway.gp").string()},
        &*out};
    const auto status = ombc.status();
    ASSERT_TRUE(status.has_value());
    const std::string text = read_text(report);
    EXPECT_EQ(status->to_string(), "exit status: 1") << c.diagnostic << "\n" << text;
    // The report may quote a source line of 100000 characters or more, so the failure text is cut.
    EXPECT_THAT(text, HasSubstr(c.diagnostic)) << text.substr(0, 2000);
  }
}

TEST_F(ToolchainTest, StandInPreprocessorChoosesByDefines) {
  // The .globl in the first comment must have no effect, or a further symbol would appear. ENTRY
  // is expanded inside the section name as well as on its own, and the comment behind the first
  // define must not become part of its value.
  const auto path = source("choose.S", R"(/* .globl nuv_stack_commented_out
   spans lines */
#ifdef WIDE
#define ENTRY nuv_stack_wide  // the entry's name
#else
#ifndef NARROW
#error neither WIDE nor NARROW
#endif
#define ENTRY nuv_stack_narrow
#endif
        .section .text.ENTRY, "ax", @progbits
        .globl ENTRY
ENTRY:  ret
)");
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> defined;  // empty: the compiler refuses the source
  };
  // With both names defined WIDE wins, because its #ifdef comes first. Without either the source
  // reaches its #error, so the compiler exits with status 1.
  for (const auto& c : std::vector<Case>{{{"-DWIDE"}, {"nuv_stack_wide"}},
                                         {{"-DNARROW=2", "-DWIDE=1"}, {"nuv_stack_wide"}},
                                         {{"-DNARROW=2"}, {"nuv_stack_narrow"}},
                                         {{}, {}}}) {
    const auto label = fmt::format("{}", fmt::join(c.flags, " "));
    const auto artifact = compile(path, c.flags);
    if (c.defined.empty()) {
      ASSERT_FALSE(artifact.has_value()) << label;
      EXPECT_EQ(artifact.error().message(), "tool failed: ombc exited with exit status: 1");
      continue;
    }
    ASSERT_TRUE(artifact.has_value()) << label << ": " << artifact.error().message();
    const auto summary = artifact->inspect();
    ASSERT_TRUE(summary.has_value()) << label;
    EXPECT_EQ(summary->defined_symbols, c.defined) << label;
    // Index 0 is the null section, so the kernel's text section is at 1. Its name shows whether
    // the macro was expanded within ".text.ENTRY".
    EXPECT_EQ(summary->sections.at(1), ".text." + c.defined[0]) << label;
    const auto metadata = nlohmann::json::parse(read_text(artifact->metadata));
    // Each flag in these cases is a define, so the counts match; the added -O2 is not counted
    // among the defines.
    EXPECT_EQ(metadata.at("defines").size(), c.flags.size()) << label;
  }
}

// The kernel build of the whole system with the sizes the encoder uses, then one link of all
// objects as packaging does it.
TEST_F(ToolchainTest, BuildsAndLinksEveryDeviceKernel) {
  const auto toolchain = Toolchain::from_sdk(sdk_root());
  const auto kernels = testing::device_kernels();
  // Filled from all kernels before the first one is compiled, because each object is checked for
  // entries that belong to any other.
  std::set<std::string> kernel_symbols;
  for (const auto& kernel : kernels)
    kernel_symbols.insert(kernel.entries.begin(), kernel.entries.end());
  std::vector<std::vector<std::uint8_t>> objects;
  bool saw_rel = false, saw_rela = false;
  for (const auto& kernel : kernels) {
    const auto& name = kernel.name;
    const auto artifact =
        toolchain.compile(device_dir() / kernel.file, dir_ / "kernels", name, kernel.flags);
    ASSERT_TRUE(artifact.has_value()) << name << ": " << artifact.error().message();
    objects.push_back(read_bytes(artifact->object));
    const auto summary = artifact->inspect();
    ASSERT_TRUE(summary.has_value());
    // Exactly its own kernels' entry symbols, none of another object's.
    std::set<std::string> entries;
    for (const auto& symbol : summary->defined_symbols) {
      // Helper symbols that are not an entry of any kernel are skipped, so an object may define
      // more than its entries.
      if (kernel_symbols.contains(symbol)) entries.insert(symbol);
    }
    EXPECT_EQ(entries, std::set<std::string>(kernel.entries.begin(), kernel.entries.end())) << name;
    for (const auto& section : summary->sections) {
      // The dot at the end matters: ".rela.text" does not start with ".rel.", so the two flags
      // cannot be set by the same section. Both have to be seen, which makes this link a mix of
      // REL and RELA objects.
      saw_rel |= section.starts_with(".rel.");
      saw_rela |= section.starts_with(".rela.");
    }

    // binutils reads every object without complaint.
    const auto report = dir_ / "readelf.txt";
    auto out = nuv_platform::OutputFile::create(report);
    ASSERT_TRUE(out.has_value());
    // The object path becomes $0 of the script, and 2>&1 puts the complaints into the same report
    // as the listing.
    const nuv_platform::Command readelf{
        "sh", {"-c", "readelf -W -S -s -r \"$0\" 2>&1", artifact->object.string()}, &*out};
    const auto status = readelf.status();
    ASSERT_TRUE(status.has_value() && status->success()) << name;
    const std::string text = read_text(report);
    // The text is searched in addition to the exit status, so that a complaint is noticed even if
    // the program reports success.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Warning"))) << name << "\n" << text;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Error"))) << name << "\n" << text;
  }
  EXPECT_TRUE(saw_rel);
  EXPECT_TRUE(saw_rela);
  // The operations the planners name: 12 GEMM, 13 flash-attention, 3 pack and 8 single ones.
  EXPECT_EQ(kernel_symbols.size(), 36u);

  const std::vector<std::string> runtime_routines = {
      "nuv_stack_static_worker_barrier", "nuv_stack_static_complete", "nuv_stack_static_host_run",
      "nuv_stack_static_repeat_call", "nuv_stack_static_exchange_compute_run"};
  // The static start routine is the entry, and the runtime routines are further roots, since the
  // entry alone need not lead to them.
  LinkOptions link_options{0x4C010, "nuv_stack_static_start", runtime_routines, {}};

  // A tile that calls one kernel keeps that kernel and the worker support it calls, nothing else.
  link_options.retained_symbols.push_back("nuv_stack_add_f16");
  const auto one_kernel = link(objects, link_options);
  // All objects are passed in, so what is missing from this image was left out by collection and
  // not by the choice of input.
  ASSERT_TRUE(one_kernel.has_value()) << one_kernel.error().message();
  EXPECT_TRUE(one_kernel->symbols.contains("nuv_stack_worker_dispatch"));
  EXPECT_FALSE(one_kernel->symbols.contains("nuv_stack_copy_u64"));
  EXPECT_FALSE(one_kernel->symbols.contains("nuv_stack_add_bias_f16_c16"));

  // Starts again from the runtime routines, which drops the single kernel added above, and then
  // adds the entry symbols of every kernel.
  link_options.retained_symbols = runtime_routines;
  link_options.retained_symbols.insert(link_options.retained_symbols.end(), kernel_symbols.begin(),
                                       kernel_symbols.end());
  const auto preliminary = link(objects, link_options);
  ASSERT_TRUE(preliminary.has_value()) << preliminary.error().message();
  // Moves the image from 0x4C010 to 0x5C000 with everything else unchanged. The size has to stay
  // the same, so a size learned from a link at a provisional base still holds at the final one.
  link_options.image_base = 0x5C000;
  const auto placed = link(objects, link_options);
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(placed->bytes.size(), preliminary->bytes.size());
  EXPECT_EQ(preliminary->entry, preliminary->symbols.at("nuv_stack_static_start"));
  EXPECT_EQ(placed->entry, placed->symbols.at("nuv_stack_static_start"));
  for (const char* patch_point :
       {"nuv_stack_static_program_address", "nuv_stack_static_worker_sync_context_base",
        "nuv_stack_static_worker_base", "nuv_stack_static_prng_seed_base",
        "nuv_stack_static_completion_address"}) {
    ASSERT_TRUE(placed->symbols.contains(patch_point)) << patch_point;
    // Each patch point is a setzi word.
    const auto offset = placed->symbols.at(patch_point) - placed->base;
    // The mask keeps the top byte, which has to be 0x19, and ignores the low 24 bits, where the
    // value to be patched lies.
    EXPECT_EQ(testing::word_at(placed->bytes, offset) & 0xFF000000u, 0x19000000u) << patch_point;
  }
  // The profiling routines stay out unless asked for.
  EXPECT_FALSE(placed->symbols.contains("nuv_stack_static_sample_cycle"));
  // Two further roots are enough: the two worker symbols checked below are not named here and are
  // expected to come in with them.
  link_options.retained_symbols.push_back("nuv_stack_static_sample_cycle");
  link_options.retained_symbols.push_back("nuv_stack_static_sample_cycle_next");
  const auto profiled = link(objects, link_options);
  ASSERT_TRUE(profiled.has_value()) << profiled.error().message();
  EXPECT_TRUE(profiled->symbols.contains("nuv_stack_static_sample_worker_base"));
  EXPECT_TRUE(profiled->symbols.contains("nuv_stack_static_sample_next_worker_base"));
  // The extra routines have to take room, so an equal size would mean that the new roots had no
  // effect.
  EXPECT_GT(profiled->bytes.size(), placed->bytes.size());
}

// Reads the bootloader from the SDK and picks out its loadable part by address, then pads it to
// whole blocks of 1024 bytes.
TEST_F(ToolchainTest, BootloaderAsTheTileLoaderReadsIt) {
  const auto file = nuv_platform::Elf32File::parse(
      read_bytes(sdk_root() / "bin" / "nuv" / "tile_bootloader_nuv2.elf"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->machine(), 0xF8);
  // A linked executable, unlike the relocatable objects elsewhere in these tests, so its contents
  // are found through segments and not sections.
  EXPECT_EQ(file->file_type(), ET_EXEC);
  std::vector<std::uint8_t> loader;
  int counted = 0, ignored = 0;
  for (const auto& segment : file->segments()) {
    if (segment.type != PT_LOAD) continue;
    // A loadable segment counts only at 0x4C000 and with a memory size other than zero. Others are
    // skipped and tallied, and at least one such segment has to exist for this branch to be
    // covered.
    if (segment.virtual_address != 0x4C000 || segment.memory_size == 0) {
      ++ignored;
      continue;
    }
    ++counted;
    const auto data = file->segment_data(segment);
    // Replaces the contents and does not append, so with two matching segments the last would win.
    // The check that exactly one was counted rules that out.
    loader.assign(data.begin(), data.end());
  }
  EXPECT_EQ(counted, 1);
  EXPECT_GE(ignored, 1);
  ASSERT_GT(loader.size(), 0u);
  EXPECT_LT(loader.size(), 1024u);  // so the host's zero padding runs
  // Rounds up to the next multiple of 1024: any size from 1 to 1024 becomes 1024, and the added
  // bytes are zero.
  loader.resize((loader.size() + 1023) / 1024 * 1024, 0);
  EXPECT_EQ(loader.size(), 1024u);
}

}  // namespace
}  // namespace nuv_elf
