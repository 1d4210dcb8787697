// The README's first-run blocks, run as a newcomer pastes them. The commands live only in the
// README: each fenced block that follows a "<!-- first-run: NAME" line is read from it, its
// release build directory replaced by this build's, and run by bash (stopping at the first failed
// command) in a scratch directory standing in for the repository root, without any NUV_* or
// OMBREL_* variable of the caller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kMarker = "<!-- first-run: ";
constexpr std::string_view kReleaseDir = "build/release";
constexpr std::string_view kOutputDir = "out/first-run/";

struct Block {
  std::string name;
  std::string commands;
};

// The marked blocks, in README order.
std::vector<Block> first_run_blocks(const std::string& readme) {
  const std::vector<std::string> lines = testing::lines(readme);
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(kMarker)) continue;
    const std::string rest = lines[i].substr(kMarker.size());
    Block block{rest.substr(0, rest.find(' ')), ""};
    if (i + 1 == lines.size() || lines[i + 1] != "```sh") {
      ADD_FAILURE() << "the first-run marker of " << block.name << " is not followed by a sh fence";
      continue;
    }
    for (i += 2; i < lines.size() && lines[i] != "```"; ++i) block.commands += lines[i] + "\n";
    blocks.push_back(std::move(block));
  }
  return blocks;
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

// Runs the block `name` and checks what the README says of it: it prints `last_line` last, writes
// every out/first-run/ file it names, and leaves its kernels in an artifact directory.
void run_block(const std::string& name, const std::string& last_line) {
  const auto blocks = first_run_blocks(testing::read_text(NUV_README));
  const auto block = std::ranges::find(blocks, name, &Block::name);
  ASSERT_TRUE(block != blocks.end()) << "no first-run block " << name;
  ASSERT_THAT(block->commands, HasSubstr(std::string(kReleaseDir)));

  testing::ScratchDir scratch;
  const fs::path root = scratch.path() / "root";
  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(root);
  fs::create_directories(tmp);
  const fs::path script = scratch.path() / "block.sh";
  std::ofstream(script) << "#!/usr/bin/env bash\nset -euo pipefail\n"
                        << replaced(block->commands, kReleaseDir,
                                    fs::absolute(testing::build_dir()).string());
  fs::permissions(script, fs::perms::owner_all);
  const testing::ChildRun run = testing::run_child(script, root, {{"TMPDIR", tmp.string()}});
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
  std::vector<std::string> names;
  for (const Block& block : first_run_blocks(testing::read_text(NUV_README))) {
    names.push_back(block.name);
  }
  EXPECT_THAT(names, ElementsAre("build-only", "map-only"));
}

TEST(ReadmeFirstRun, BuildOnlyBlockRunsAsWritten) {
  run_block("build-only", "SigLIP executable built without device execution layer_count=1");
}

TEST(ReadmeFirstRun, MapOnlyBlockRunsAsWritten) {
  run_block("map-only", "SigLIP MAP executable built without device execution");
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
