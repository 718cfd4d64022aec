/*
 * Checks seeded sampling for repeatable order, clipped counts and random seeding when no seed is
 * given, then the bounded draw below for range and evenness. Inputs are distinct ascending
 * letters, so sorting a full sample must give the input back.
 */
#include "kestrix/util/sample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kestrix::util {
namespace {

// Stays within a to z only for n up to 26.
std::vector<std::string> letters(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(std::string(1, static_cast<char>('a' + i)));
  return v;
}

TEST(Sample, SameSeedSameOrderAndAPermutation) {
  const auto a = sample_seeded(letters(20), 20, 7);
  EXPECT_EQ(a, sample_seeded(letters(20), 20, 7));
  EXPECT_NE(a, sample_seeded(letters(20), 20, 8));
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, letters(20));
}

// The order of a seed is fixed for good, on every machine: it is pinned here.
TEST(Sample, SeedGivesAFixedOrder) {
  const std::vector<std::string> want{"h", "a", "f", "b", "c", "e", "d", "g"};
  EXPECT_EQ(sample_seeded(letters(8), 8, 42), want);
  // A smaller count gives the start of the same order: h, a, f.
  EXPECT_EQ(sample_seeded(letters(8), 3, 42), std::vector<std::string>(want.begin(), want.begin() + 3));
}

TEST(Sample, CountsAreClipped) {
  EXPECT_EQ(sample_seeded(letters(3), 10, 1).size(), 3u);
  EXPECT_TRUE(sample_seeded(letters(3), 0, 1).empty());
  EXPECT_TRUE(sample_seeded(letters(3), -4, 1).empty());
  EXPECT_TRUE(sample_seeded(std::vector<std::string>{}, 5, 1).empty());
  // A single item has only one order, so the result is certain even without a seed.
  EXPECT_EQ(sample_seeded(letters(1), 5, std::nullopt), letters(1));
}

TEST(Sample, BelowStaysInRangeAndIsEven) {
  std::mt19937_64 gen(3);
  std::map<std::uint64_t, int> seen;
  // Each of the three values is expected about 2000 times. The floor of 1800 leaves room for
  // chance, and the fixed generator seed makes the counts repeat on every run.
  for (int i = 0; i < 6000; ++i) ++seen[below(gen, 3)];
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [k, c] : seen) {
    EXPECT_LT(k, 3u);
    EXPECT_GT(c, 1800);
  }
  // A bound of 1 leaves only 0, and a bound of 0 leaves no value to return, so it throws.
  EXPECT_EQ(below(gen, 1), 0u);
  EXPECT_THROW(below(gen, 0), std::invalid_argument);
}

TEST(Sample, UnseededSamplesDiffer) {
  // 20 items have 20! orders; two equal draws in a row mean the seed is not random.
  EXPECT_NE(sample_seeded(letters(20), 20, std::nullopt), sample_seeded(letters(20), 20, std::nullopt));
}

}  // namespace
}  // namespace kestrix::util
