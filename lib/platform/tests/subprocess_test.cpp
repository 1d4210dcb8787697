/*
 * Runs real programs, mostly /bin/sh with a short script, and checks what Command::status reports
 * about them. A child that ran gives an ExitStatus, whether it exited or was killed by a signal; a
 * program that could not be started gives an error instead. Other tests cover standard output sent
 * to an OutputFile and the order of parent and child output on a shared descriptor.
 */
#include "platform/subprocess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuv_platform {
namespace {

using ::testing::HasSubstr;

// Gives each test an empty directory and removes it afterwards. The process id in its name keeps
// test processes running at the same time apart.
class Subprocess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("nuv-subprocess-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  }

  std::filesystem::path dir_;
};

TEST_F(Subprocess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::string text;
    bool success;
  };
  // `$$` is the shell's own process id, so the script kills the very child being waited for. Exit
  // 127 is what shells use for a missing command, yet here it must stay an ordinary status.
  for (const auto& c :
       {Case{"exit 0", "exit status: 0", true}, Case{"exit 3", "exit status: 3", false},
        Case{"exit 127", "exit status: 127", false},
        Case{"kill -9 $$", "signal: 9 (SIGKILL)", false},
        Case{"kill -TERM $$", "signal: 15 (SIGTERM)", false}}) {
    const Command command{"/bin/sh", {"-c", c.script}};
    const auto status = command.status();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->to_string(), c.text);
    EXPECT_EQ(status->success(), c.success);
  }
}

TEST_F(Subprocess, StatusTexts) {
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, SIGABRT, true}).to_string(),
            "signal: 6 (SIGABRT) (core dumped)");
  // A number without a known signal name is shown bare.
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 200, false}).to_string(), "signal: 200");
}

TEST_F(Subprocess, ProgramThatCannotStartIsAnIoError) {
  const auto missing = Command{dir_ / "no-such-tool", {"x"}}.status();
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("No such file or directory (os error 2)"));
  EXPECT_THAT(missing.error().message(), HasSubstr("no-such-tool"));

  const auto plain = dir_ / "not-executable";
  // A file made by a stream has no execute permission, so starting it fails with error 13 although
  // it exists.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  const auto refused = Command{plain, {}}.status();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("Permission denied (os error 13)"));

  // A name without a slash, so this one goes through the search path.
  const auto unknown = Command{"nuv-no-such-program-on-path", {}}.status();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_THAT(unknown.error().message(), HasSubstr("os error 2"));
}

TEST_F(Subprocess, StandardOutputIntoAFile) {
  const auto path = dir_ / "out.txt";
  // Longer than the 7 bytes the child writes, so a file that was not truncated would show
  // leftovers.
  std::ofstream(path) << "old contents that must go away\n";
  auto file = OutputFile::create(path);
  ASSERT_TRUE(file.has_value());
  // The first argument after the script becomes `$0`; the other three arrive as `$@`, with the
  // blank and the empty one intact.
  const Command command{"/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "", "c"}, &*file};
  const auto status = command.status();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read(path), "a b||c|");
}

TEST_F(Subprocess, OurBufferedOutputComesBeforeTheChildsOnASharedStream) {
  // Standard output goes to a file for the test; what this process wrote but has not flushed
  // yet (log lines among it) must land before anything the child writes.
  const auto path = dir_ / "shared.txt";
  auto file = OutputFile::create(path);
  ASSERT_TRUE(file.has_value());
  // Empties the buffer first, so that earlier test output does not end up in the file.
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::dup2(file->fd(), 1);
  std::fputs("parent|", stdout);
  const auto status = Command{"/bin/sh", {"-c", "printf child"}}.status();
  // Flushes while descriptor 1 still points at the file, before it is restored.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // Asserted only after the restore, so a failure is reported on the real output.
  ASSERT_TRUE(status.has_value() && status->success());
  EXPECT_EQ(read(path), "parent|child");
}

TEST_F(Subprocess, OutputFileCreationFailure) {
  const auto file = OutputFile::create(dir_ / "missing-dir" / "out.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_THAT(file.error().message(), HasSubstr("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace nuv_platform
