/*
 * Checks OrderedMap through two views that must agree: iteration, which keys() uses to read the
 * order, and lookup by key. Entries are replaced, added and erased in turn, with lookups repeated
 * once positions have shifted. Copies and order-blind equality follow.
 */
#include "kestrix/util/ordered_map.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

using Map = OrderedMap<std::string, int>;

std::vector<std::string> keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrderThroughReplaceAndErase) {
  Map m{{"c", 1}, {"a", 2}, {"b", 3}};
  m.set("a", 20);  // replaced in place
  m["d"] += 4;     // added at the end, value-initialised first
  EXPECT_EQ(keys(m), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_EQ(m.at("a"), 20);
  // A string_view does not convert implicitly to std::string, so this compiles only if at accepts
  // other key types.
  EXPECT_EQ(m.at(std::string_view("d")), 4);

  // After an erase every later key must still find its own value.
  EXPECT_TRUE(m.erase("c"));
  EXPECT_FALSE(m.erase("c"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(*m.find("a"), 20);
  EXPECT_EQ(*m.find("b"), 3);
  EXPECT_EQ(*m.find("d"), 4);
  // An erased key loses its old place: c was first and now comes back at the end.
  m.set("c", 5);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "d", "c"}));
  EXPECT_EQ(m.value_or("c", 0), 5);
  EXPECT_EQ(m.value_or("zz", -1), -1);
  EXPECT_EQ(m.find("zz"), nullptr);
  EXPECT_THROW((void)m.at("zz"), std::out_of_range);

  for (auto& [k, v] : m) v = -v;
  EXPECT_EQ(m.at("b"), -3);
}

TEST(OrderedMap, CopiesAreIndependentAndEqualityCanIgnoreOrder) {
  Map a{{"x", 1}, {"y", 2}};
  Map b{{"y", 2}, {"x", 1}};
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.same_entries(b));
  // Same keys with one different value, so ignoring order must not mean ignoring values.
  b.set("y", 3);
  EXPECT_FALSE(a.same_entries(b));

  Map c;
  c = a;  // entries have const keys: assignment must still copy them all
  c.set("x", 10);
  c.erase("y");
  EXPECT_EQ(a.at("x"), 1);
  EXPECT_TRUE(a.contains("y"));
  EXPECT_EQ(c.at("x"), 10);
  EXPECT_EQ(c.size(), 1u);

  // The standard library has no std::hash for pairs, so a pair key needs support from the map
  // itself.
  OrderedMap<std::pair<std::string, int>, double> pairs;
  pairs.set({"ABC", 20240101}, 0.5);
  EXPECT_EQ(pairs.at({"ABC", 20240101}), 0.5);
  EXPECT_FALSE(pairs.contains({"ABC", 20240102}));
}

}  // namespace
}  // namespace kestrix::util
