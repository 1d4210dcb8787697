#include "platform/thread_scratch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nuv_platform {
namespace {

using Scratch = ThreadScratch<std::vector<int>>;

TEST(ThreadScratch, KeepsOneValuePerThreadFromLoanToLoan) {
  const int* kept = nullptr;
  {
    const Scratch scratch;
    scratch->assign(1000, 7);
    kept = scratch->data();
  }
  const Scratch again;
  EXPECT_EQ(again->data(), kept);  // the same list, its room and values kept
  EXPECT_EQ(again->size(), 1000u);

  // Another thread lends its own value, fresh, while this thread's is out.
  const std::vector<int>* theirs = nullptr;
  std::thread([&] {
    const Scratch elsewhere;
    EXPECT_TRUE(elsewhere->empty());
    theirs = &*elsewhere;
  }).join();
  EXPECT_NE(theirs, &*again);
}

TEST(ThreadScratch, ASecondLoanWhileOneIsOutIsAnInternalFault) {
  EXPECT_DEATH(
      {
        const Scratch first;
        const Scratch second;
      },
      "internal fault: thread scratch lent twice");
}

}  // namespace
}  // namespace nuv_platform
