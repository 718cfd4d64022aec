/*
 * Runs rename lists through the two steps the exchange code uses: CSV text becomes dated renames,
 * and a SymbolMap built from them follows a raw symbol to its final name or gathers date ranges
 * under that name. Small hand-made lists fix the edges of each rule: the day of a change, ties,
 * loops and long chains. The last test runs published lists from a data folder through the same
 * path and is skipped when the folder is absent.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/util/fs.hpp"

namespace ca = kestrix::corpactions;
using ca::OPEN_END;
using ca::SymbolChange;
using ca::SymbolMap;
using ca::SymbolPiece;

namespace {

// Copies the map into a vector so that a comparison also checks the order of the keys. The order
// matters below: NEWCO, OLDCO, MIDCO is not alphabetical.
std::vector<std::pair<std::string, std::vector<SymbolPiece>>> as_list(const ca::PieceMap& m) {
  return {m.begin(), m.end()};
}

TEST(ParseSymbolChanges, KeepsOnlyUsableRecords) {
  // Kept rows show what is tolerated: spaces round a symbol, a quoted comma, extra columns, two
  // line endings, and no line end after the last row. Each dropped row breaks one rule: too few
  // columns, an empty symbol, 31 February, a rename to itself, or a header word in another letter
  // case.
  const std::string text =
      "SM_NAME_OF_COMPANY,SM_KEY_SYMBOL,SM_NEW_SYMBOL,SM_APPLICABLE_FROM\r\n"
      "Alpha Ltd, ALPHA , BETA ,15-JAN-2020\r\n"
      "\"Gamma, Ltd\",gamma,Delta,2021-03-01,extra,more\r\n"
      "Short,ONLY,THREE\r\n"
      ",,NEW,15-Jan-2020\n"
      ",OLD,,15-Jan-2020\n"
      ",OLD,NEW,31-02-2020\n"
      ",SAME,SAME,15-Jan-2020\n"
      ",Sm_Key_Symbol,X,15-Jan-2020\n"
      "\n"
      ",LAST,NEXT,15 Jan 2020";
  const std::vector<SymbolChange> want = {
      {"ALPHA", "BETA", 20200115},
      {"gamma", "Delta", 20210301},
      {"LAST", "NEXT", 20200115},
  };
  EXPECT_EQ(ca::parse_symbol_changes(text), want);
}

// Two renames: OLDCO -> MIDCO on 2010-01-04, MIDCO -> NEWCO on 2018-03-02.
TEST(SymbolMap, ResolvesAChainOfRenames) {
  // The later rename is given first, so the result must not depend on the order of the input.
  const SymbolMap m({{"MIDCO", "NEWCO", 20180302}, {"OLDCO", "MIDCO", 20100104}});
  struct Case {
    const char* sym;
    std::int64_t day;
    const char* want;
  };
  // A rename applies to days before its date. OLDCO on 20091231 goes to MIDCO and then NEWCO,
  // while OLDCO on 20100104 already means a different, new user of the name and stays.
  const Case cases[] = {
      {"OLDCO", 20091231, "NEWCO"}, {"OLDCO", 0, "NEWCO"},       {"MIDCO", 20150101, "NEWCO"},
      {"OLDCO", 20100104, "OLDCO"}, {"MIDCO", 20180302, "MIDCO"}, {"NEWCO", 0, "NEWCO"},
      {"OTHER", 0, "OTHER"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.resolve(c.sym, c.day), c.want) << c.sym << " " << c.day;

  // The end day of a piece is exclusive: OLDCO up to 20100104 belongs to NEWCO, and from that day
  // on to OLDCO itself, which agrees with resolve.
  EXPECT_EQ(as_list(m.pieces({"OLDCO", "MIDCO", "NEWCO"})),
            (std::vector<std::pair<std::string, std::vector<SymbolPiece>>>{
                {"NEWCO",
                 {{"OLDCO", 0, 20100104}, {"MIDCO", 0, 20180302}, {"NEWCO", 0, OPEN_END}}},
                {"OLDCO", {{"OLDCO", 20100104, OPEN_END}}},
                {"MIDCO", {{"MIDCO", 20180302, OPEN_END}}},
            }));
}

// ALPHA -> BETA on 2010-01-04, BETA -> ALPHA on 2015-01-05.
TEST(SymbolMap, FollowsASymbolChangedBackAndForth) {
  const SymbolMap m({{"ALPHA", "BETA", 20100104}, {"BETA", "ALPHA", 20150105}});
  EXPECT_EQ(m.resolve("ALPHA", 0), "ALPHA");
  EXPECT_EQ(m.resolve("BETA", 20120601), "ALPHA");
  EXPECT_EQ(m.resolve("BETA", 20150105), "BETA");
  // ALPHA's two ranges touch but stay separate pieces, since each was resolved on its own.
  EXPECT_EQ(as_list(m.pieces({"ALPHA", "BETA"})),
            (std::vector<std::pair<std::string, std::vector<SymbolPiece>>>{
                {"ALPHA",
                 {{"ALPHA", 0, 20100104}, {"ALPHA", 20100104, OPEN_END}, {"BETA", 0, 20150105}}},
                {"BETA", {{"BETA", 20150105, OPEN_END}}},
            }));
}

TEST(SymbolMap, SameDayRenamesAndTheHopLimit) {
  // Two renames of one symbol on one day: the smaller new symbol wins, one cut only.
  const SymbolMap tie({{"OLD", "ZED", 20200101}, {"OLD", "BEE", 20200101}});
  EXPECT_EQ(tie.resolve("OLD", 0), "BEE");
  EXPECT_EQ(as_list(tie.pieces({"OLD"})),
            (std::vector<std::pair<std::string, std::vector<SymbolPiece>>>{
                {"BEE", {{"OLD", 0, 20200101}}},
                {"OLD", {{"OLD", 20200101, OPEN_END}}},
            }));

  // A rename dated the same day as the one just followed is not followed.
  const SymbolMap same_day({{"A", "B", 20200101}, {"B", "C", 20200101}});
  EXPECT_EQ(same_day.resolve("A", 0), "B");

  // 30 renames S0 -> S1 -> ... -> S30 on increasing dates: 25 hops at most.
  std::vector<SymbolChange> chain;
  for (int i = 0; i < 30; ++i) {
    chain.push_back({"S" + std::to_string(i), "S" + std::to_string(i + 1), 20000101 + i});
  }
  EXPECT_EQ(SymbolMap(chain).resolve("S0", 0), "S25");

  EXPECT_TRUE(SymbolMap(chain).pieces({}).empty());
  // A raw symbol given twice gives its pieces twice.
  EXPECT_EQ(SymbolMap().pieces({"X", "X"}).at("X"),
            (std::vector<SymbolPiece>{{"X", 0, OPEN_END}, {"X", 0, OPEN_END}}));
}

// The real published lists: both date styles read, no header row, and resolve ends at a
// symbol that is not renamed again later.
TEST(SymbolMap, RealSymbolChangeLists) {
  const std::filesystem::path root = KESTRIX_REALDATA;
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "real data folder not found: " << root;
  for (const char* rel : {"nse_symbolchange/2026_AtharvaPatil466/symbolchange.csv",
                          "nse_symbolchange/2023_saxenasom/symbolchange.csv"}) {
    const std::string text = kestrix::util::read_file(root / rel);
    const auto rows = ca::parse_symbol_changes(text);
    ASSERT_GT(rows.size(), 500u) << rel;
    bool has_3m = false;
    for (const auto& r : rows) {
      EXPECT_NE(r.old, r.new_);
      EXPECT_GT(r.date, 19900101);
      // One known row proves that columns and date were read correctly, which the row count alone
      // would not.
      has_3m |= r == SymbolChange{"BIRLA3M", "3MINDIA", 20040615};
    }
    EXPECT_TRUE(has_3m) << rel;
    const SymbolMap m(rows);
    EXPECT_EQ(m.resolve("BIRLA3M", 20040614), "3MINDIA");
    EXPECT_EQ(m.resolve("BIRLA3M", 20040615), "BIRLA3M");
  }
}

}  // namespace
