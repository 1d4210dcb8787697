// The README's first-run and simulated-card blocks, run as a newcomer pastes them. The commands
// live only in the README: each fenced block that follows a "<!-- first-run: NAME" or
// "<!-- simcard: NAME" line is read from it, its build directory (release for the first run,
// test for the simulated card) replaced by this build's, and run by bash (stopping at the first
// failed command) in a scratch directory standing in for the repository root, without any NUV_*
// or OMBREL_* variable of the caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMarker = "<!-- first-run: ";
constexpr std::string_view kSimcardMarker = "<!-- simcard: ";
constexpr std::string_view kReleaseDir = "build/release";
constexpr std::string_view kTestDir = "build/test";
constexpr std::string_view kOutputDir = "out/first-run/";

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
  return marked_blocks(testing::read_text(NUV_README), marker);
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

// Writes the block's commands, `build_dir` replaced by this build's, as a bash script in the
// scratch directory, and runs it from `root` with its own TMPDIR.
testing::ChildRun run_commands(const Block& block, std::string_view build_dir,
                               const testing::ScratchDir& scratch, const fs::path& root,
                               const fs::path& tmp) {
  fs::create_directories(root);
  fs::create_directories(tmp);
  const fs::path script = scratch.path() / "block.sh";
  std::ofstream(script) << "#!/usr/bin/env bash\nset -euo pipefail\n"
                        << replaced(block.commands, build_dir,
                                    fs::absolute(testing::build_dir()).string());
  fs::permissions(script, fs::perms::owner_all);
  return testing::run_child(script, root, {{"TMPDIR", tmp.string()}});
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
  EXPECT_THAT(printed.back(), HasSubstr(last_line));

  const auto outputs = named_outputs(block->commands);
  EXPECT_FALSE(outputs.empty());
  for (const std::string& output : outputs) {
    const fs::path file = root / output;
    EXPECT_TRUE(fs::is_regular_file(file) && fs::file_size(file) > 0) << file;
  }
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

// Runs the simulated-card block `name` on this build's tiny fixture: the program's verification
// passes (it logs `verdict`), the card objects to nothing, and the record says so.
void run_simcard_block(const std::string& name, const std::string& verdict) {
  const std::optional<Block> block = readme_block(kSimcardMarker, name);
  ASSERT_TRUE(block) << "no simulated-card block " << name;
  ASSERT_THAT(block->commands, HasSubstr(std::string(kTestDir)));

  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  const testing::ChildRun run = run_commands(*block, kTestDir, scratch, root, scratch.path());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out + run.err, HasSubstr(verdict));
  EXPECT_THAT(run.err, Not(HasSubstr("simulated card:")));
  EXPECT_EQ(testing::read_text(root / "card.record"), "device /dev/nuv0\ntiles 1472\ninput 0\n");
}

TEST(ReadmeSimulatedCard, EveryMarkedBlockIsRunByATest) {
  EXPECT_THAT(block_names(kSimcardMarker), ElementsAre("encoder", "map-only"));
}

TEST(ReadmeSimulatedCard, EncoderBlockRunsAsWritten) {
  run_simcard_block("encoder", "SigLIP verification results");
}

TEST(ReadmeSimulatedCard, MapOnlyBlockRunsAsWritten) {
  run_simcard_block("map-only", "SigLIP MAP verification result");
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
