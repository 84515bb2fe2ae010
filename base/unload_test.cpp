#include "base/unload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace base {
namespace {

// A program that links the code in never watched for its exit: nothing is
// freed at its end.
TEST(UnloadTest, AProgramIsNeverUnloadedByDlclose) { EXPECT_FALSE(UnloadedByDlclose()); }

std::string g_order;

// Runs in a child process: the steps free the process's own objects too.
[[noreturn]] void RunStepsAndReport() {
  g_order.clear();
  while (PendingUnloadSteps() > 0) RunUnloadSteps();  // what the process registered before
  AtUnload([](void*) { g_order += "a"; }, nullptr);
  AtUnload(
      [](void*) {
        g_order += "b";
        // Registered while the steps run: runs too, next.
        AtUnload([](void*) { g_order += "c"; }, nullptr);
      },
      nullptr);
  int* counted = FreedAtUnload(new int(7));
  AtUnload([](void* p) { g_order += std::to_string(*static_cast<int*>(p)); }, counted);
  RunUnloadSteps();
  _exit(g_order == "7bca" && PendingUnloadSteps() == 0 ? 0 : 1);
}

TEST(UnloadTest, StepsRunNewestFirstAndTakeLateComersAlong) {
  EXPECT_EXIT(RunStepsAndReport(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
