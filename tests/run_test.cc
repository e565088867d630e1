#include "run.h"

#include <gtest/gtest.h>

namespace postwick {
namespace {

TEST(RunDeathTest, EmptyArgumentVectorIsAFatalReport) {
  char* argv[] = {nullptr};
  EXPECT_EXIT(run(0, argv), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} no program path in the argument vector\n$");
}

}  // namespace
}  // namespace postwick
