// The README's first-run and simulated-card blocks, run as a newcomer pastes them. The commands
// live only in the README: each fenced block that follows a "<!-- first-run: NAME" or
// "<!-- simcard: NAME" line is read from it, its build directory (release for the first run,
// test for the simulated card) replaced by this build's, and run by bash (stopping at the first
// failed command) in a scratch directory standing in for the repository root, without any NUV_*
// or OMBREL_* variable of the caller. The simulated card's build block is not run but held to
// `make test`'s configuration, which is what CI builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kMarker = "<!-- first-run: ";
constexpr std::string_view kSimcardMarker = "<!-- simcard: ";
constexpr std::string_view kReleaseDir = "build/release";
constexpr std::string_view kTestDir = "build/test";
constexpr std::string_view kOutputDir = "out/first-run/";
constexpr std::string_view kSimcardTarget = "nuv-siglip-patch-e2e-simcard";

fs::path source_file(std::string_view name) {
  return fs::path(NUV_SOURCE_DIR) / name;
}

struct Block {
  std::string name;
  std::string commands;
};

// The blocks marked with `marker`, in README order.
std::vector<Block> marked_blocks(const std::string& readme, std::string_view marker) {
  const std::vector<std::string> lines = testing::lines(readme);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(marker)) continue;
    const std::string rest = lines[i].substr(marker.size());
    Block block{rest.substr(0, rest.find(' ')), ""};
    if (i + 1 == lines.size() || lines[i + 1] != "```sh") {
      ADD_FAILURE() << "the marker of " << block.name << " is not followed by a sh fence";
      continue;
    }
    for (i += 2; i < lines.size() && lines[i] != "```"; ++i) block.commands += lines[i] + "\n";
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// The README's blocks marked with `marker`, and the one named `name` among them.
std::vector<Block> readme_blocks(std::string_view marker) {
  return marked_blocks(testing::read_text(source_file("README.md")), marker);
}

std::optional<Block> readme_block(std::string_view marker, const std::string& name) {
  std::vector<Block> blocks = readme_blocks(marker);
  const auto block = std::ranges::find(blocks, name, &Block::name);
  if (block == blocks.end()) return std::nullopt;
  return std::move(*block);
}

std::vector<std::string> block_names(std::string_view marker) {
  std::vector<std::string> names;
  for (const Block& block : readme_blocks(marker)) names.push_back(block.name);
  return names;
}

std::string replaced(std::string text, std::string_view from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every file under out/first-run/ that the commands name.
std::vector<std::string> named_outputs(std::string_view commands) {
  std::vector<std::string> files;
  for (auto at = commands.find(kOutputDir); at != std::string_view::npos;
       at = commands.find(kOutputDir, at + 1)) {
    auto end = at + kOutputDir.size();
    while (end < commands.size() && (std::isalnum(static_cast<unsigned char>(commands[end])) ||
                                     std::string_view("._-").contains(commands[end]))) {
      ++end;
    }
    if (end > at + kOutputDir.size()) files.emplace_back(commands.substr(at, end - at));
  }
  return files;
}

// The kernel artifact directories that runs have left in `tmp`.
std::vector<fs::path> artifact_directories(const fs::path& tmp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("nuv-siglip-patch-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// Runs `commands` as a bash script (kept in the scratch directory) from `directory`.
testing::ChildRun run_script(const std::string& commands, const testing::ScratchDir& scratch,
                             const fs::path& directory,
                             const std::map<std::string, std::string>& variables = {}) {
  const fs::path script = scratch.path() / "script.sh";
  std::ofstream(script) << "#!/usr/bin/env bash\nset -euo pipefail\n" << commands;
  fs::permissions(script, fs::perms::owner_all);
  return testing::run_child(script, directory, variables);
}

// Runs the block's commands, `build_dir` replaced by this build's, from `root` with its own
// TMPDIR.
testing::ChildRun run_commands(const Block& block, std::string_view build_dir,
                               const testing::ScratchDir& scratch, const fs::path& root,
                               const fs::path& tmp) {
  fs::create_directories(root);
  fs::create_directories(tmp);
  return run_script(
      replaced(block.commands, build_dir, fs::absolute(testing::build_dir()).string()), scratch,
      root, {{"TMPDIR", tmp.string()}});
}

// The files under `root` that `git status` would show in a checkout of this repository: those
// its ignore rules do not cover. The caller's git settings stay out, so that a personal ignore
// file hides nothing.
std::vector<std::string> unignored_files(const fs::path& root, const testing::ScratchDir& scratch) {
  fs::copy_file(source_file(".gitignore"), root / ".gitignore");
  const testing::ChildRun git = run_script(
      "unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE\n"
      "git init -q .\n"
      "git ls-files --others --exclude-standard -- . ':!.gitignore'\n",
      scratch, root, {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}});
  EXPECT_EQ(git.status, 0) << git.err;
  return testing::lines(git.out);
}

// Runs the block `name` and checks what the README says of it: it prints `last_line` last, writes
// every out/first-run/ file it names, and leaves its kernels in an artifact directory.
void run_block(const std::string& name, const std::string& last_line) {
  const std::optional<Block> block = readme_block(kMarker, name);
  ASSERT_TRUE(block) << "no first-run block " << name;
  ASSERT_THAT(block->commands, HasSubstr(std::string(kReleaseDir)));

  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  const fs::path tmp = scratch.path() / "tmp";
  const testing::ChildRun run = run_commands(*block, kReleaseDir, scratch, root, tmp);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto printed = testing::lines(run.out);
  ASSERT_FALSE(printed.empty());
  // A log line: the message and its fields after the time stamp and the level.
  EXPECT_THAT(printed.back(), AllOf(MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z +INFO .*"),
                                    EndsWith(" INFO " + last_line)));

  const auto outputs = named_outputs(block->commands);
  EXPECT_FALSE(outputs.empty());
  for (const std::string& output : outputs) {
    const fs::path file = root / output;
    EXPECT_TRUE(fs::is_regular_file(file) && fs::file_size(file) > 0) << file;
  }
  EXPECT_THAT(unignored_files(root, scratch), IsEmpty());
  const auto artifacts = artifact_directories(tmp);
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_TRUE(fs::is_regular_file(artifacts.front() / "runtime.o")) << artifacts.front();
}

TEST(ReadmeFirstRun, EveryMarkedBlockIsRunByATest) {
  EXPECT_THAT(block_names(kMarker), ElementsAre("build-only", "map-only"));
}

TEST(ReadmeFirstRun, BuildOnlyBlockRunsAsWritten) {
  run_block("build-only", "SigLIP executable built without device execution layer_count=1");
}

TEST(ReadmeFirstRun, MapOnlyBlockRunsAsWritten) {
  run_block("map-only", "SigLIP MAP executable built without device execution");
}

// The value the commands give the variable `name` ("NAME=value"), up to the next blank.
std::string assigned_value(const std::string& commands, const std::string& name) {
  const auto at = commands.find(name + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + name.size() + 1;
  return commands.substr(begin, commands.find_first_of(" \n", begin) - begin);
}

// Runs the simulated-card block `name` on this build's tiny fixture: the program's verification
// passes (it logs `verdict`), the card objects to nothing, the record says so, and the block
// leaves nothing that git would show.
void run_simcard_block(const std::string& name, const std::string& verdict) {
  const std::optional<Block> block = readme_block(kSimcardMarker, name);
  ASSERT_TRUE(block) << "no simulated-card block " << name;
  ASSERT_THAT(block->commands, HasSubstr(std::string(kTestDir)));
  const std::string record = assigned_value(block->commands, "NUV_SIMCARD_RECORD");
  ASSERT_FALSE(record.empty()) << block->commands;

  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  const testing::ChildRun run = run_commands(*block, kTestDir, scratch, root, scratch.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out + run.err, HasSubstr(verdict));
  EXPECT_THAT(run.err, Not(HasSubstr("simulated card:")));
  EXPECT_EQ(testing::read_text(root / record), "device /dev/nuv0\ntiles 1472\ninput 0\n");
  EXPECT_THAT(unignored_files(root, scratch), IsEmpty());
}

TEST(ReadmeSimulatedCard, EveryMarkedBlockIsRunByATest) {
  EXPECT_THAT(block_names(kSimcardMarker), ElementsAre("build", "encoder", "map-only"));
}

// The commands `make target` would run, as the Makefile's own defaults expand them: settings of
// the caller's make or shell stay out.
std::vector<std::string> make_dry_run(const std::string& target) {
  testing::ScratchDir scratch;
  const testing::ChildRun make =
      run_script("unset MAKEFLAGS MFLAGS MAKELEVEL TEST_DIR JOBS\nmake --no-print-directory -n " +
                     target + "\n",
                 scratch, NUV_SOURCE_DIR);
  EXPECT_EQ(make.status, 0) << make.err;
  return testing::lines(make.out);
}

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefix) {
  std::vector<std::string> found;
  std::ranges::copy_if(lines, std::back_inserter(found),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  return found;
}

// The build block is one make target that configures the tree the road blocks use exactly as
// `make test` does, so that CI builds what the blocks run and neither command undoes the other's
// configuration, and that then builds the wrapper there.
TEST(ReadmeSimulatedCard, BuildBlockConfiguresAsMakeTestAndBuildsTheWrapper) {
  const std::optional<Block> block = readme_block(kSimcardMarker, "build");
  ASSERT_TRUE(block) << "no simulated-card build block";
  ASSERT_THAT(block->commands, MatchesRegex("make [a-z-]+\n")) << block->commands;
  const std::string target = block->commands.substr(5, block->commands.size() - 6);

  const auto commands = make_dry_run(target);
  const auto configures = starting_with(make_dry_run("test"), "cmake -S ");
  ASSERT_EQ(configures.size(), 1u);
  EXPECT_THAT(configures.front(), HasSubstr(" -B " + std::string(kTestDir) + " "));
  EXPECT_THAT(starting_with(commands, "cmake -S "), ElementsAreArray(configures));
  EXPECT_THAT(starting_with(commands, "cmake --build "),
              ElementsAre(AllOf(StartsWith("cmake --build " + std::string(kTestDir) + " "),
                                EndsWith(" --target " + std::string(kSimcardTarget)))));
}

// Building the wrapper alone builds every file its runs open from the build tree: the tiny
// fixture (the default checkpoint, with the reference the blocks name) and the stand-in SDK.
// Ninja's own graph of the target is asked (a node's label is its path as the build names it),
// since Ninja is what `cmake --build` runs here.
TEST(ReadmeSimulatedCard, WrapperTargetBuildsTheFixtureAndTheSdk) {
#ifndef NUV_NINJA
  GTEST_SKIP() << "the build tree is not Ninja's";
#else
  testing::ScratchDir scratch;
  const fs::path build = fs::absolute(testing::build_dir());
  const testing::ChildRun ninja = run_script(
      fmt::format("'{}' -C '{}' -t graph {}\n", NUV_NINJA, build.string(), kSimcardTarget), scratch,
      build);
  ASSERT_EQ(ninja.status, 0) << ninja.err;
  std::set<fs::path> nodes;
  constexpr std::string_view kLabel = "label=\"";
  for (auto at = ninja.out.find(kLabel); at != std::string::npos; at = ninja.out.find(kLabel, at)) {
    at += kLabel.size();
    nodes.insert((build / ninja.out.substr(at, ninja.out.find('"', at) - at)).lexically_normal());
  }
  std::vector<fs::path> needed;
  for (const fs::path& directory : {testing::tiny_fixture(), testing::standin_sdk() / "bin"}) {
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
      if (entry.is_regular_file()) needed.push_back(entry.path().lexically_normal());
    }
  }
  ASSERT_FALSE(needed.empty());
  for (const fs::path& file : needed) EXPECT_TRUE(nodes.contains(file)) << file;
#endif
}

TEST(ReadmeSimulatedCard, EncoderBlockRunsAsWritten) {
  run_simcard_block("encoder", "SigLIP verification results");
}

TEST(ReadmeSimulatedCard, MapOnlyBlockRunsAsWritten) {
  run_simcard_block("map-only", "SigLIP MAP verification result");
}

// `make demo`'s directory: scripts/demo empties it only when it is empty or an earlier demo's (it
// holds the demo's log), refuses any other without touching it, and links the reference the
// program opens by default into it. The release tree is a stand-in whose program fails at once:
// what the demo does to its directory happens before the program runs.
TEST(ReadmeDemo, EmptiesOnlyAnEarlierDemosDirectoryAndLinksTheReference) {
  struct DemoCase {
    std::string name;
    std::vector<std::string> files;  // in the directory before the demo; none: no directory
    int status;                      // 3 is the stand-in program's
    std::string error;
    std::vector<std::string> kept;  // still there afterwards
    bool linked;
  };
  const std::vector<DemoCase> cases = {
      {"other files", {"notes.txt"}, 1, "choose another DEMO_DIR", {"notes.txt"}, false},
      {"earlier demo", {"run.log", "siglip.package"}, 3, "exit status 3", {}, true},
      {"new", {}, 3, "exit status 3", {}, true},
  };
  const std::string reference_link = "profiles/siglip/reference-b1.safetensors";
  for (const DemoCase& demo_case : cases) {
    SCOPED_TRACE(demo_case.name);
    testing::ScratchDir scratch;
    const fs::path release = scratch.path() / "release";
    const fs::path program = release / "tools/nuv-siglip-patch-e2e/nuv-siglip-patch-e2e";
    const fs::path reference = release / "fixtures/siglip-tiny/reference-b1.safetensors";
    for (const fs::path& file : {program, release / "standins/sdk/bin/ombc", reference}) {
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "#!/bin/sh\nexit 3\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const fs::path demo = scratch.path() / "demo";
    for (const std::string& file : demo_case.files) {
      fs::create_directories(demo);
      std::ofstream(demo / file) << "kept?\n";
    }

    const testing::ChildRun run =
        run_script(fmt::format("exec '{}' '{}' '{}'\n", source_file("scripts/demo").string(),
                               release.string(), demo.string()),
                   scratch, scratch.path());
    EXPECT_EQ(run.status, demo_case.status) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(demo_case.error));
    std::vector<std::string> left;
    for (const std::string& file : demo_case.files) {
      if (fs::exists(demo / file) && file != "run.log") left.push_back(file);
    }
    EXPECT_THAT(left, ElementsAreArray(demo_case.kept));
    EXPECT_EQ(fs::is_symlink(demo / reference_link), demo_case.linked);
    if (demo_case.linked) {
      EXPECT_TRUE(fs::equivalent(demo / reference_link, reference));
    }
  }
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
