/*
 * Checks that a Result holds either the value or the error it was built from, and that a
 * default-built Status counts as success.
 */
#include "result.h"

#include <gtest/gtest.h>

namespace postwick {
namespace {

TEST(Result, CarriesValueOrError) {
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(7, *value);

  Result<int> failure = makeError("open x: no such file or directory");
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ("open x: no such file or directory", failure.error().message);

  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = makeError("boom");
  EXPECT_EQ("boom", failed.error().message);
}

}  // namespace
}  // namespace postwick
