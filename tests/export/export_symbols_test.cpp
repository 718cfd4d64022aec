// Symbols of an export (pieces, exclusions, order, renames) and the watchlist members and
// list files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "export/export_fixture.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
using corpactions::SymbolPiece;
using pipeline::DisplayMap;
using pipeline::ExcludedRow;
using pipeline::ExportRun;
using pipeline::TextPairs;

// Compares the pieces field by field. The sizes are checked first so that the index stays inside
// both lists. Order counts, which is why the caller below tries both orders of the two pieces.
bool operator_eq(const std::vector<SymbolPiece>& a, const std::vector<SymbolPiece>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].symbol != b[i].symbol || a[i].from != b[i].from || a[i].to != b[i].to) return false;
  return true;
}

// Maps each key to itself, the display map of stocks that are shown under their own symbol.
DisplayMap identity(std::initializer_list<std::string> keys) {
  DisplayMap out;
  for (const auto& k : keys) out.set(k, k);
  return out;
}

using ExportSymbolsTest = ExportTest;

// Follows one renamed stock from the stored bars to the export lists. OLD has a bar on 20240104
// and NEW one on 20240105; together they become the single stock NEW, made of two pieces.
TEST_F(ExportSymbolsTest, NseStocksFollowRenamesAndDropPiecesWithoutBars) {
  auto r = make_runner();
  // OLD traded until 20240104 and was renamed NEW on 20240105; ZED listed later; OLD's piece
  // from the rename date on holds no bar and is dropped, so no stock OLD is exported.
  save(*r, 20240104, {bar("OLD", 0), bar("ZED", 0)});
  // The last argument gives AAA the series XX, which is not among the exported ones, so its bar
  // alone must not bring it into the list.
  save(*r, 20240105, {bar("NEW", 0), bar("ZED", 0), bar("AAA", 0, 50, "", "", "", "XX")});
  r->store->set_symbol_changes({{"OLD", "NEW", 20240105}});
  r->store->add_corp_actions({{"NEW", 20240105, "bonus", 0.5, "Bonus 1:1"}});
  ExportRun e;
  r->_export_symbols(e);

  EXPECT_EQ(e.symbols, (std::vector<std::string>{"NEW", "ZED"}));  // AAA's series is not exported
  ASSERT_TRUE(e.pieces.contains("NEW"));
  // Each piece names the symbol the bars are stored under and the dates it covers. NEW is open at
  // both ends, while OLD stops at the rename date 20240105. The test accepts either order of the
  // two.
  EXPECT_TRUE(operator_eq(e.pieces.at("NEW"), {{"NEW", 0, corpactions::OPEN_END}, {"OLD", 0, 20240105}}) ||
              operator_eq(e.pieces.at("NEW"), {{"OLD", 0, 20240105}, {"NEW", 0, corpactions::OPEN_END}}));
  EXPECT_FALSE(e.pieces.contains("OLD"));
  EXPECT_EQ(e.display.at("NEW"), "NEW");
  EXPECT_TRUE(e.excluded.empty());
  EXPECT_FALSE(r->_excluded_list);  // never set for NSE
  ASSERT_TRUE(e.events.contains("NEW"));
  EXPECT_EQ(e.events.at("NEW").size(), 1u);
  EXPECT_TRUE(e.renames.empty());  // no display_map yet: the first export
}

// _renames compares the display_map stored by the last export with the current one and returns
// pairs of old and new display symbol. For NSE the link between the two comes from the symbol
// changes; for BSE the code stays the same and the symbols shown under it are compared.
TEST_F(ExportSymbolsTest, RenamesOfBothExchanges) {
  struct Case {
    const char* what;
    const char* x;
    const char* stored;  // meta display_map, or null
    std::vector<corpactions::SymbolChange> changes;
    DisplayMap current;
    TextPairs expected;
  };
  // In the two-hop case A became B and then C, and the pair is A to C, since no file named B was
  // exported. A pair is also dropped when the old symbol is in use again: with ABC now shown for
  // 500002, renaming 500001's ABC to ABCD would take the other stock's name. An empty or
  // unreadable map gives no pairs and no error.
  const std::vector<Case> cases = {
      {"first export", "NSE", nullptr, {{"OLD", "NEW", 20240105}}, identity({"NEW"}), {}},
      {"empty map", "NSE", "{}", {{"OLD", "NEW", 20240105}}, identity({"NEW"}), {}},
      {"unreadable map", "NSE", "{oops", {{"OLD", "NEW", 20240105}}, identity({"NEW"}), {}},
      {"NSE rename", "NSE", R"({"OLD": "OLD", "ZED": "ZED"})", {{"OLD", "NEW", 20240105}}, identity({"NEW", "ZED"}),
       {{"OLD", "NEW"}}},
      {"NSE two hops", "NSE", R"({"A": "A"})", {{"A", "B", 20230105}, {"B", "C", 20240105}}, identity({"C"}),
       {{"A", "C"}}},
      {"NSE old back", "NSE", R"({"OLD": "OLD"})", {{"OLD", "NEW", 20240105}}, identity({"NEW", "OLD"}), {}},
      {"NSE new not exported", "NSE", R"({"OLD": "OLD"})", {{"OLD", "NEW", 20240105}}, identity({"ZED"}), {}},
      {"BSE new ticker", "BSE", R"({"500001": "ABC"})", {}, {{"500001", "ABCD"}}, {{"ABC", "ABCD"}}},
      {"BSE old taken", "BSE", R"({"500001": "ABC"})", {}, {{"500001", "ABCD"}, {"500002", "ABC"}}, {}},
      {"BSE unchanged", "BSE", R"({"500001": "ABC"})", {}, {{"500001", "ABC"}}, {}},
      {"BSE code gone", "BSE", R"({"500001": "ABC"})", {}, {{"500002", "XYZ"}}, {}},
  };
  for (const auto& c : cases) {
    auto r = make_runner(c.x);
    // A null leaves the entry unset, which is a different case from a stored empty map.
    if (c.stored) r->store->set_meta("display_map", c.stored);
    const auto got = r->_renames(corpactions::SymbolMap(c.changes), c.current);
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// BSE stocks are keyed by code and shown under another symbol, so this test checks the symbol, the
// reason for leaving a stock out, and how both reach the export lists.
TEST_F(ExportSymbolsTest, BseExclusions) {
  auto r = make_runner("BSE");
  struct Row {
    std::string code, ticker, name, isin;
    bool listed;          // in BSE's equity list
    const char* display;  // expected file symbol
    const char* reason;   // expected reason, "" when exported
  };
  // A missing ticker falls back to the name and then to the code, as with 500004. Two stocks named
  // DUP123 both get their code as an ending, so neither takes the plain name. The rights check
  // wins over the equity list: 500001 is listed and still left out, while PQR-REX stays because
  // its ending is not a rights ending. Being listed keeps 500011, though its ISIN is of the kind
  // that drops 500004.
  const std::vector<Row> rows = {
      {"500001", "ABC-RE1", "ABC LTD", "INE000A01011", true, "ABC-RE1", "rights entitlement"},
      {"500002", "XYZ-RE", "", "", false, "XYZ-RE", "rights entitlement"},
      {"500003", "PQR-REX", "PQR", "", false, "PQR-REX", ""},
      {"500004", "", "", "INE000X07012", false, "500004", "not an equity ISIN (INE000X07012)"},
      {"500005", "", "HAP24M20G", "INE000X01019", false, "HAP24M20G", "debt-like code, not in BSE equity list"},
      {"500006", "HAP25M20G", "HAPPY BONDS", "INF000X01019", false, "HAP25M20G", ""},
      {"947123", "", "", "", false, "947123", "debt-like code, not in BSE equity list"},
      {"500008", "", "AB12", "", false, "AB12", ""},
      {"500009", "", "DUP123", "", false, "DUP123_500009", ""},
      {"500010", "", "DUP123", "", false, "DUP123_500010", ""},
      {"500011", "LISTED", "LISTED", "INE000X07013", true, "LISTED", ""},
      {"500012", "", "BND123", "", true, "BND123", ""},
  };
  std::vector<bhavcopy::DayRow> day;
  std::vector<store::ScripRow> scrips;
  std::vector<std::string> keys;
  for (const auto& row : rows) {
    day.push_back(bar(row.code, 0, 100, row.isin, row.name, row.ticker));
    if (row.listed) scrips.push_back({row.code, row.ticker, row.name, "Active", "A", row.isin});
    keys.push_back(row.code);
  }
  save(*r, 20240105, day);
  // A saved list is what brings the ISIN and debt checks into play. Without one they are not
  // applied, as the next test shows.
  r->store->save_scrips(scrips);

  const DisplayMap display = r->display_symbols(keys);
  // Needs the display symbols worked out first. Besides the returned pairs of code and reason it
  // fills _excluded_list, which is checked below.
  const TextPairs excluded = r->_excluded(keys, display);
  std::vector<ExcludedRow> expected_list;
  for (const auto& row : rows) {
    EXPECT_EQ(display.at(row.code), row.display) << row.code;
    // An exported stock has no pair, so the empty default stands for no reason.
    EXPECT_EQ(excluded.value_or(row.code, ""), row.reason) << row.code;
    if (*row.reason) expected_list.push_back({row.display, row.code, row.reason});
  }
  ASSERT_TRUE(r->_excluded_list);
  EXPECT_EQ(*r->_excluded_list, expected_list);  // already in code order

  // The export leaves them out of pieces and symbols but keeps their display symbols.
  ExportRun e;
  r->_export_symbols(e);
  for (const auto& row : rows) {
    EXPECT_EQ(e.pieces.contains(row.code), !*row.reason) << row.code;
    EXPECT_EQ(e.display.value_or(row.code, ""), row.display) << row.code;
  }
  // The order is that of the display symbols, not of the codes: 500008, shown as AB12, comes
  // before 500003, shown as PQR-REX.
  EXPECT_TRUE(std::is_sorted(e.symbols.begin(), e.symbols.end(),
                             [&](auto& a, auto& b) { return e.display.at(a) < e.display.at(b); }));
}

// With no list saved, each code would count as missing from it, so the checks that lean on the
// list must stay off. The stock with the non-equity ISIN and 947123 are therefore kept. The ticker
// is in small letters to show that the rights check does not depend on case.
TEST_F(ExportSymbolsTest, WithoutAnEquityListOnlyRightsEntitlementsAreLeftOut) {
  auto r = make_runner("BSE");
  save(*r, 20240105, {bar("500001", 0, 100, "", "", "abc-re2"), bar("500004", 0, 100, "INE000X07012"),
                      bar("947123", 0)});
  const DisplayMap display = r->display_symbols({"500001", "500004", "947123"});
  EXPECT_EQ(r->_excluded({"500001", "500004", "947123"}, display), (TextPairs{{"500001", "rights entitlement"}}));
}

TEST_F(ExportSymbolsTest, WatchlistMembers) {
  auto r = make_runner("BSE");
  r->store->save_watchlist("IND_Banks", {"500001", "500002", "500003"});  // 500003: not exported
  r->store->save_watchlist("IND_Dup", {"500001", "500004"});              // both shown as ABC
  r->store->save_watchlist("IND_Gone", {"500009"});                        // no member exported
  r->store->save_watchlist("IND_Raw", {"XYZ"});                            // key unknown to display
  const DisplayMap display{{"500001", "ABC"}, {"500002", "BANK"}, {"500003", "OFF"}, {"500004", "ABC"}};
  const auto members = r->_watchlist_members(display, {"ABC", "BANK", "XYZ"});
  // Members are turned into display symbols and kept if they are in the exported set. IND_Dup's
  // two codes both show as ABC, which is listed once. XYZ has no display entry and stands for
  // itself. IND_Gone is left with no member, so the list itself is dropped.
  EXPECT_EQ(members, (exporters::nt8::WatchlistMembers{
                         {"IND_Banks", {"ABC", "BANK"}}, {"IND_Dup", {"ABC"}}, {"IND_Raw", {"XYZ"}}}));
}

TEST_F(ExportSymbolsTest, WatchlistFiles) {
  auto r = make_runner();
  const fs::path lists = r->p.watchlist_dir("Lists");

  r->_write_watchlist_files({});  // nothing to write, but the folder is made
  EXPECT_TRUE(fs::is_directory(lists));

  // A file whose list is not among those given must survive the write with its content unchanged.
  std::ofstream(lists / "OLDLIST.txt") << "KEEP\r\n";
  fs::create_directories(lists / "BLOCKED.txt");  // stands for a file held by another program
  LogLines log;
  // BLOCKED comes first, so the files checked below show that a refused list does not stop the
  // ones after it. The second name holds a two-byte letter and a stray byte; each becomes one
  // question mark, giving X?Y?. The slash in a/b becomes an underscore, as it would otherwise
  // point into a subfolder.
  r->_write_watchlist_files({{"BLOCKED", {"A"}}, {"NIFTY50", {"ABC", "X\u00c9Y\xff"}}, {"a/b", {"Z"}}});
  EXPECT_EQ(read_file(lists / "NIFTY50.txt"), "ABC\r\nX?Y?\r\n");
  EXPECT_EQ(read_file(lists / "a_b.txt"), "Z\r\n");
  EXPECT_EQ(read_file(lists / "OLDLIST.txt"), "KEEP\r\n");
  EXPECT_EQ(log.with("Watchlist BLOCKED not written: ").size(), 1u);
}

}  // namespace
}  // namespace kestrix::testing
