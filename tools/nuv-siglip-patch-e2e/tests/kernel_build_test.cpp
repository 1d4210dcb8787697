// The kernel build through a wrapper SDK whose tools log their command lines and then run the
// stand-in tools, so that what reaches the SDK and what comes back are both seen.

#include "kernel_build.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "environment.hpp"
#include "nuv_compiler/tests/appender_fixtures.hpp"
#include "patch_embedding.hpp"
#include "support.hpp"

namespace nuv_siglip_patch_e2e {
namespace {

namespace fs = std::filesystem;
using nuv_compiler::BlockedGemmPlan;
using nuv_compiler::attention::FlashAttentionPlan;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The tiny model's patch multiply (25 rows in shards of 12 and 13) and its attention (8 heads of
// 8 columns over 25 tokens in bands of at most 13 rows).
BlockedGemmPlan tiny_patch_plan(nuv_compiler::GemmDataType type) {
  // The 25 rows are cut into blocks of at most 13, which gives one shard of 13 and one of 12, so
  // both size variants of the kernel are in use. The 128 inner columns are the padded width of a
  // tiny patch, and the data window is the one the program itself plans in.
  return nuv_compiler::testing::planned(nuv_compiler::testing::gemm_config(
      25, 128, 64, 13, kTileCount, kPatchDataBase, kPatchDataLimit, type));
}

FlashAttentionPlan tiny_attention() {
  auto plan = nuv_compiler::attention::plan_flash_attention({.batch_size = 1,
                                                             .query_sequence_length = 0,
                                                             .sequence_length = 25,
                                                             .hidden_size = 64,
                                                             .attention_heads = 8,
                                                             .query_block_rows = 13,
                                                             .key_block_rows = 13,
                                                             .tile_count = kTileCount,
                                                             .data_base = kPatchDataBase,
                                                             .data_limit = kPatchDataLimit});
  // The message is only built when the expectation fails, so error() is not called on a plan that
  // holds a value.
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  return std::move(*plan);
}

// These are written out by hand rather than taken from a plan, so they can serve as the expected
// value for kernel_sizes and as the input for kernel_builds. A head has 64 / 8 = 8 columns, padded
// to 16, and 25 tokens in bands of at most 13 give 12 and 13 rows. The F8 flag is left at its
// default; the tests that need the expansion kernels copy the struct and set it.
const KernelSizes kTinySizes{.gemm = {12, 13},
                             .attention = {.head_dimension = 8,
                                           .padded_head_dimension = 16,
                                           .key_block_columns = 16,
                                           .small_query_rows = 12,
                                           .large_query_rows = 13,
                                           .small_key_rows = 12,
                                           .large_key_rows = 13}};

// Each test gets its own SDK, temporary directory and tool log, so the log holds just the command
// lines of that test's build. The two variables set here steer compile_objects: one names the SDK
// whose tools it runs, the other the directory under which it puts its artifacts. A test may call
// wrap again to replace a tool, or override a variable, before it starts the build.
class E2eKernelBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    sdk_ = scratch_.path() / "sdk";
    tmp_ = scratch_.path() / "tmp";
    log_ = scratch_.path() / "tools.log";
    fs::create_directories(sdk_ / "bin");
    fs::create_directories(tmp_);
    env_.set("TMPDIR", tmp_.string()).set("OMBREL_SDK_ENABLED", sdk_.string());
    wrap("ombc", "");
    wrap("omb-objdump", "");
  }

  // A tool that logs "name arguments..." and runs the stand-in; `before` runs first.
  void wrap(const std::string& tool, const std::string& before) {
    testing::write_logging_tool(sdk_, tool, log_, before);
  }

  // The build names its directory after the process id. It runs inside the test process, so
  // getpid() here gives the same name and a test can look into the directory or occupy the path
  // beforehand.
  fs::path artifacts() const { return tmp_ / fmt::format("nuv-siglip-patch-{}", ::getpid()); }

  // The three tool runs of one kernel, as the wrapper logs them.
  std::vector<std::string> tool_lines(const std::string& object, const std::string& source,
                                      const std::vector<std::string>& flags) const {
    // All three runs of a kernel meet in this file: the compiler writes it with -o, and both
    // omb-objdump runs read it.
    const std::string gp = (artifacts() / (object + ".gp")).string();
    std::string compile = "ombc --target nuv21";
    // The compile line carries -O2 unless the kernel brings a level of its own, and the level
    // comes before the other flags. The layer norm codelet with {"-O1"} is thus expected as "ombc
    // --target nuv21 -O1 <source> -o <object>.gp", without any -O2.
    if (std::ranges::none_of(flags, [](const auto& f) { return f.starts_with("-O"); })) {
      compile += " -O2";
    }
    for (const auto& flag : flags) compile += " " + flag;
    compile += fmt::format(" {} -o {}", (kernel_source_directory() / source).string(), gp);
    return {compile, "omb-objdump extract nuv21 " + gp, "omb-objdump metadata nuv21 " + gp};
  }

  // Members are destroyed in reverse order, so env_ goes before the scratch directory that its
  // variables point into.
  testing::ScratchDir scratch_;
  testing::ScopedEnv env_;
  fs::path sdk_, tmp_, log_;
};

// Object order with the flags the tiny model gives; the expansion pair comes last.
std::vector<KernelBuild> tiny_builds(bool expansion) {
  // Both attention products share these sizes: blocks of 16 by 16 columns, with the same 12 and 13
  // rows as the patch multiply.
  const std::vector<std::string> gemm = {"-DGEMM_INNER_BLOCK_DIMENSION=16",
                                         "-DGEMM_OUTPUT_COLUMNS=16", "-DGEMM_SMALL_ROWS=12",
                                         "-DGEMM_LARGE_ROWS=13"};
  // The patch multiply and both attention products are assembled from the same source, so each
  // product needs entry symbols of its own to be linked into one image. For "qk", the first of the
  // four added flags is -DGEMM_INIT_SMALL_SYMBOL=nuv_stack_attention_qk_init_small_rows. The loops
  // fix the flag order, which matters because the lists and the logged command lines are compared
  // exactly.
  auto attention_gemm = [&](const std::string& product) {
    std::vector<std::string> flags = gemm;
    for (const char* step : {"INIT", "ACCUMULATE"}) {
      for (const char* size : {"SMALL", "LARGE"}) {
        std::string symbol = fmt::format("nuv_stack_attention_{}_{}_{}_rows", product, step, size);
        // Step and size are upper case for the macro name, while the symbol they also go into is
        // lower case. The cast is needed because std::tolower returns an int.
        for (char& c : symbol) c = static_cast<char>(std::tolower(c));
        flags.push_back(fmt::format("-DGEMM_{}_{}_SYMBOL={}", step, size, symbol));
      }
    }
    return flags;
  };
  // The position in this list is the object index that kernel_build_order hands out and that the
  // returned objects follow. There are 17 entries without the expansion pair, with attention-qk at
  // index 14.
  std::vector<KernelBuild> builds = {
      {"runtime", "static_runtime.S", {}},
      {"patch-gemm",
       "gemm_f16_64_amp.S",
       {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_SMALL_ROWS=12",
        "-DGEMM_LARGE_ROWS=13"}},
      {"add-f16", "add_f16.S", {}},
      {"add-bias-f16", "add_bias_f16.S", {}},
      {"relayout-f16", "relayout_f16.S", {}},
      {"gelu-relayout-f16", "gelu_relayout_f16.S", {}},
      {"layer-norm-codelet", "layer_norm_f16.cpp", {"-O1"}},
      {"layer-norm-wrapper", "layer_norm_f16.S", {}},
      {"attention-pack-codelet",
       "attention_pack_f16.cpp",
       {"-O1", "-DATTENTION_HEAD_DIMENSION=8", "-DATTENTION_PADDED_HEAD_DIMENSION=16"}},
      {"attention-pack-wrapper", "attention_pack_f16.S", {}},
      {"attention-unpack-codelet",
       "attention_unpack_f16.cpp",
       {"-O1", "-DATTENTION_HEAD_DIMENSION=8"}},
      {"attention-unpack-wrapper", "attention_unpack_f16.S", {}},
      {"flash-attention-codelet",
       "flash_attention_f16.cpp",
       {"-DATTENTION_HEAD_DIMENSION=8", "-DATTENTION_PADDED_HEAD_DIMENSION=16",
        "-DATTENTION_KEY_BLOCK_COLUMNS=16", "-DATTENTION_SMALL_QUERY_ROWS=12",
        "-DATTENTION_LARGE_QUERY_ROWS=13", "-DATTENTION_SMALL_KEY_ROWS=12",
        "-DATTENTION_LARGE_KEY_ROWS=13"}},
      {"flash-attention-wrapper", "flash_attention_f16.S", {}},
      {"attention-qk", "gemm_f16_64_amp.S", attention_gemm("qk")},
      {"attention-pv", "gemm_f16_64_amp.S", attention_gemm("pv")},
      {"worker-support", "worker_support.S", {}},
  };
  // Appending the pair as 17 and 18 leaves the index of every other object as it is, whether or
  // not the weights are F8.
  if (expansion) {
    builds.push_back({"expand-f8-codelet", "expand_f8_f143_to_f16.cpp", {}});
    builds.push_back({"expand-f8-wrapper", "expand_f8_f143_to_f16.S", {}});
  }
  return builds;
}

// Follows the sizes from plan to kernel parameters. An F16 plan must give exactly kTinySizes, an
// F8 plan must also ask for the expansion kernels, and a plan without blocks must give an error
// instead of sizes of zero.
TEST_F(E2eKernelBuild, SizesComeFromTheFinishedPlans) {
  const auto f16 = kernel_sizes(tiny_patch_plan({}), tiny_attention());
  ASSERT_TRUE(f16.has_value()) << f16.error().message();
  EXPECT_EQ(*f16, kTinySizes);
  const auto f8 = kernel_sizes(tiny_patch_plan(nuv_compiler::GemmDataType::f16_f8_weights(-3)),
                               tiny_attention());
  ASSERT_TRUE(f8.has_value());
  EXPECT_TRUE(f8->expands_f8_weights);

  // 24 rows in 12-row shards: both variants have 12 rows.
  const auto even = nuv_compiler::testing::planned(
      nuv_compiler::testing::gemm_config(24, 64, 64, 12, kTileCount));
  EXPECT_EQ(gemm_kernel_rows(even.left), (GemmKernelRows{12, 12}));

  EXPECT_EQ(gemm_kernel_rows({}).error().message(), "matrix multiply plan has no left blocks");
  EXPECT_EQ(attention_kernel_sizes(FlashAttentionPlan{}).error().message(),
            "attention plan has no query tasks or no key/value blocks");
}

// The object list and the build order are separate things. With 17 objects the order is the list
// itself; with 19 the expansion pair, 17 and 18, moves up to follow object 1, and the rest keep
// their relative order.
TEST_F(E2eKernelBuild, ListHoldsTheFlagsOfEveryObject) {
  EXPECT_THAT(kernel_builds(kTinySizes), ElementsAreArray(tiny_builds(false)));
  KernelSizes f8 = kTinySizes;
  f8.expands_f8_weights = true;
  EXPECT_THAT(kernel_builds(f8), ElementsAreArray(tiny_builds(true)));
  EXPECT_THAT(kernel_build_order(17), ElementsAreArray({0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u,
                                                        11u, 12u, 13u, 14u, 15u, 16u}));
  EXPECT_THAT(kernel_build_order(19),
              ElementsAreArray({0u, 1u, 17u, 18u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u,
                                13u, 14u, 15u, 16u}));
}

TEST_F(E2eKernelBuild, BuildsEveryObjectInOrderWithTheSdkTools) {
  const auto objects = compile_objects(
      tiny_patch_plan(nuv_compiler::GemmDataType::f16_f8_weights(-3)), tiny_attention());
  ASSERT_TRUE(objects.has_value()) << objects.error().message();

  const auto builds = tiny_builds(true);
  std::vector<std::string> expected;
  // The log is written as the tools run, so the expected lines follow the build order, three for
  // each of the 19 kernels. The returned objects are checked against the list order further down.
  for (const std::size_t index : kernel_build_order(builds.size())) {
    const auto& b = builds[index];
    for (auto& line : tool_lines(b.object, b.source, b.flags)) expected.push_back(line);
  }
  EXPECT_THAT(testing::lines(testing::read_text(log_)), ElementsAreArray(expected));

  // Returned in object order, each the bytes of its own object file.
  ASSERT_EQ(objects->size(), 19u);
  // Since the build order differs from the list order here, this catches objects returned in the
  // order they were built: entry 2 must be add-f16, although expand-f8-codelet was the third to be
  // built.
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const std::string file = testing::read_text(artifacts() / (builds[i].object + ".o"));
    EXPECT_EQ(std::string((*objects)[i].begin(), (*objects)[i].end()), file) << builds[i].object;
  }
  struct stat status {};
  ASSERT_EQ(::stat(artifacts().c_str(), &status), 0);
  // The artifact directory did not exist before the run, so this is the mode the build itself gave
  // it: access for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(E2eKernelBuild, AFailingToolEndsTheBuildAndKeepsWhatWasBuilt) {
  wrap("ombc", "case \"$*\" in *attention-qk.gp*) exit 3;; esac");
  KernelSizes sizes = kTinySizes;
  sizes.expands_f8_weights = true;
  const auto objects = compile_objects(sizes);
  ASSERT_FALSE(objects.has_value());
  EXPECT_EQ(objects.error().message(), "tool failed: ombc exited with exit status: 3");

  // Sixteen kernels came first: the expansion pair is built before the attention products
  // (without it, fourteen).
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(artifacts())) {
    files.insert(entry.path().filename().string());
  }
  std::set<std::string> expected;
  const auto builds = tiny_builds(true);
  for (const std::size_t index : kernel_build_order(builds.size())) {
    // Everything ahead of attention-qk in build order must have left its three files. That is 0,
    // 1, 17 and 18, then 2 to 13, so 4 + 12 = 16 kernels. Comparing whole sets also shows that the
    // failed kernel and those after it left nothing.
    if (builds[index].object == "attention-qk") break;
    for (const char* extension : {".gp", ".o", ".json"}) {
      expected.insert(builds[index].object + extension);
    }
  }
  EXPECT_EQ(expected.size(), 16u * 3);
  EXPECT_EQ(files, expected);
}

TEST_F(E2eKernelBuild, TheSdkMustBeSetAndHoldTheTools) {
  // The missing variable is reported before the artifact directory is made, so such a run leaves
  // no trace on disk.
  env_.set("OMBREL_SDK_ENABLED", std::nullopt);
  EXPECT_EQ(compile_objects(kTinySizes).error().message(), "OMBREL_SDK_ENABLED must be set");
  EXPECT_FALSE(fs::exists(artifacts()));

  // This directory is never created, so the compiler cannot be started at all. That is an I/O
  // error naming the tool, unlike the "tool failed" message for a tool that ran and exited with a
  // status.
  env_.set("OMBREL_SDK_ENABLED", (scratch_.path() / "empty").string());
  const auto objects = compile_objects(kTinySizes);
  ASSERT_FALSE(objects.has_value());
  EXPECT_THAT(objects.error().message(), ::testing::StartsWith("I/O error: "));
  EXPECT_THAT(objects.error().message(), HasSubstr("ombc"));
}

// Runs prepare_artifact_directory against each kind of thing that may already sit at the path. It
// may create the last path component or take over a private directory of the same user. Links,
// files, directories others can write to or own, and a missing parent are refused, with the path
// named in the message.
TEST_F(E2eKernelBuild, ArtifactDirectoryMustBeOursAlone) {
  const fs::path base = scratch_.path() / "artifacts";
  fs::create_directories(base);
  const fs::path target = base / "target";
  fs::create_directories(target);
  const fs::path file = base / "file";
  std::ofstream(file) << "x";
  // A directory of another user: made so when we may, else the root directory.
  fs::path foreign = base / "foreign";
  fs::create_directories(foreign);
  // With mode 0700 the owner is the only thing wrong with this directory, so the refusal must come
  // from the ownership check and not from the mode check.
  ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
  // Only root may give a directory away. Any other user takes "/", which normally belongs to root
  // and so to somebody else.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/";
  }
  auto made = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(base / name);
    // The mode is set in a second step because the one given at creation is cut down by the umask,
    // which could turn 0770 into 0750 and leave nothing to refuse.
    fs::permissions(base / name, mode);
    return base / name;
  };
  struct Case {
    std::string name;
    // A function rather than a path, so that each entry is created just before its own check.
    std::function<fs::path()> make;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"fresh", [&] { return base / "fresh"; }, ""},
      {"private", [&] { return made("private", fs::perms(0700)); }, ""},
      {"link",
       [&] {
         fs::create_directory_symlink(target, base / "link");
         return base / "link";
       },
       "is a symbolic link"},
      {"group-writable", [&] { return made("group", fs::perms(0770)); },
       "is writable by other users (mode 770)"},
      {"world-writable", [&] { return made("world", fs::perms(01777)); },
       "is writable by other users (mode 1777)"},
      {"file", [&] { return file; }, "is not a directory"},
      {"foreign", [&] { return foreign; }, "belongs to user"},
      {"no parent", [&] { return base / "missing" / "dir"; }, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const fs::path path = c.make();
    const auto prepared = prepare_artifact_directory(path);
    if (c.refusal.empty()) {
      EXPECT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error().message();
      struct stat status {};
      // lstat does not follow links, so this looks at the path itself. The mask 07777 takes in the
      // sticky and set-id bits, which must be clear as well.
      ASSERT_EQ(::lstat(path.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0700u) << c.name;
    } else {
      ASSERT_FALSE(prepared.has_value()) << c.name;
      EXPECT_THAT(prepared.error().message(), HasSubstr(path.string())) << c.name;
      EXPECT_THAT(prepared.error().message(), HasSubstr(c.refusal)) << c.name;
    }
  }

  // The run refuses before any tool starts.
  fs::create_directory_symlink(target, artifacts());
  // The link sits at the very path the build will use, so this shows that compile_objects goes
  // through the same check.
  EXPECT_THAT(compile_objects(kTinySizes).error().message(), HasSubstr("is a symbolic link"));
  EXPECT_FALSE(fs::exists(log_));
}

// Kernels are built for fixed row counts, so a schedule planned separately may only use them if
// its blocks have those rows. A 16-row multiply in blocks of 16 has a single block size and gives
// {16, 16}; a 12-row multiply must then be refused.
TEST_F(E2eKernelBuild, MultiplyRowsMustMatchTheBuiltKernels) {
  // A 16-token model sizes its kernels from a 16-row multiply; the pooling head multiplies 12.
  auto plan = [](std::uint16_t rows, std::uint16_t row_block) {
    return nuv_compiler::testing::planned(
        nuv_compiler::testing::gemm_config(rows, 64, 64, row_block, kTileCount));
  };
  auto check = [](const nuv_compiler::Schedule& schedule, GemmKernelRows built) {
    return testing::outcome(check_gemm_kernel_rows(schedule, built), "fits");
  };
  const auto sizing = plan(16, 16);
  const auto built = gemm_kernel_rows(sizing.left);
  ASSERT_EQ(built, (GemmKernelRows{16, 16}));
  EXPECT_EQ(check(sizing.schedule, *built), "fits");
  EXPECT_EQ(check(plan(12, 12).schedule, *built),
            "error: matrix multiply gemm_f16_init_small_rows on 12 rows cannot use the kernel "
            "built for 16 rows");
  // 25 rows in blocks of at most 13 give 12 and 13. The small variant matches the built 12, so the
  // error has to name the large one, 13 against 14.
  EXPECT_EQ(check(plan(25, 13).schedule, {12, 14}),
            "error: matrix multiply gemm_f16_init_large_rows on 13 rows cannot use the kernel "
            "built for 14 rows");
  EXPECT_EQ(check(plan(25, 13).schedule, {12, 13}), "fits");

  // The row count is read from the shape in each command's specialization. With the shapes cleared
  // there is nothing to compare, and the same 12-row schedule that was refused above now passes.
  auto discarded = plan(12, 12).schedule;
  for (auto& phase : discarded.phases) {
    if (auto* compute = phase.as_compute()) {
      for (auto& command : compute->commands) command.specialization.shape.clear();
    }
  }
  EXPECT_EQ(check(discarded, *built), "fits");
}

}  // namespace
}  // namespace nuv_siglip_patch_e2e
