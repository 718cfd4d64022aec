/*
 * Checks that a column slice stays within its column.
 */
#include <gtest/gtest.h>

#include "kestrix/adjust/bars.hpp"

TEST(Skeleton, BarsViewSharesStorage) {
  kestrix::bars::Column<double> c(std::vector<double>{1, 2, 3});
  // 5 overruns the three values, leaving 2 and 3.
  auto s = c.slice(1, 5);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], 2);
}
