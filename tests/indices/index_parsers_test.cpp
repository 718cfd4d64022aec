// The readers of the exchanges' index files, their address builders and names, on hand-made
// cases and on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/indices/indices.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::indices {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Feeds text held in memory to the address builders, the name rules, the cell readers and the file
// parsers, then compares what they return with fixed values. The cases build on one another: the
// tests of names, numbers, levels and dates settle single cells, and the file tests show how one
// bad cell drops its row, falls back to the close or makes the parser throw InvalidData. The last
// group parses files under KESTRIX_REALDATA and skips itself where that folder is absent.
TEST(IndexAddresses, DayFileAndHistoryWindow) {
  EXPECT_TRUE(nse_index_url(20240301).ends_with("/content/indices/ind_close_all_01032024.csv"));
  // The space and the ampersand are escaped, since a bare ampersand would start a new query field;
  // slash, tilde, underscore, dot and hyphen pass through. Dates turn day first, so 20240105
  // becomes 05/01/2024.
  EXPECT_TRUE(bse_index_history_url("S&P BSE SENSEX/x~_.-", 20240101, 20240105)
                  .ends_with("/ProduceCSVForDate/w?strIndex=S%26P%20BSE%20SENSEX/x~_.-"
                             "&dtFromDate=01/01/2024&dtToDate=05/01/2024&period=D"));
  // Escaping works byte by byte: the two UTF-8 bytes of one letter give %C3 and %A9.
  EXPECT_TRUE(bse_index_history_url("\xC3\xA9", 20240101, 20240105).find("strIndex=%C3%A9&") != std::string::npos);
  EXPECT_TRUE(BSE_INDEX_LIST_URL().ends_with("/BseIndiaAPI/api/FillddlIndex/w?fmdt=&todt="));
}

// The variable is read on each call, not once per process, so two calls around a setenv give
// different lists. It is cleared before the checks, because a failing ASSERT leaves the test at
// once and would hand the value on to later tests.
TEST(IndexAddresses, ProviderComesFirstWhenGiven) {
  ::unsetenv(ENV_INDEX_PROVIDER);
  auto archive_only = LIST_HOSTS();
  ASSERT_EQ(archive_only.size(), 1u);
  EXPECT_TRUE(archive_only[0].ends_with("/content/indices/"));
  ::setenv(ENV_INDEX_PROVIDER, "http://127.0.0.1:9/p/", 1);
  auto hosts = LIST_HOSTS();
  ::unsetenv(ENV_INDEX_PROVIDER);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], "http://127.0.0.1:9/p/IndexConstituent/");
  EXPECT_TRUE(hosts[1].ends_with("/content/indices/"));
}

// Blanks are trimmed and folded and ASCII letters raised before aliases apply: "  s&p   cnx nifty
// " becomes "S&P CNX NIFTY", which stands for NIFTY 50. Elsewhere CNX turns into NIFTY, a trailing
// "Index" goes, and "S&P" before BSE goes.
TEST(IndexNames, CanonicalForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"  s&p   cnx nifty ", "NIFTY 50"},
      {"S&P CNX NIFTY", "NIFTY 50"},
      {"CNX Realty", "NIFTY REALTY"},
      {"S&P CNX 500", "NIFTY 500"},
      {"Nifty Bank Index", "NIFTY BANK"},
      {"Nifty Midcap 150", "NIFTY MIDCAP 150"},
      {"Nifty\xC2\xA0\t 50", "NIFTY 50"},  // a no-break space folds too
      {"S&P BSE SENSEX", "BSE SENSEX"},
      {"Nifty \xC3\xA9nergie", "NIFTY \xC3\xA9NERGIE"},  // case changes stay ASCII
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_index_name(in), want) << in;
}

TEST(IndexNames, IndustryLists) {
  // A run of characters other than letters and digits becomes one underscore, so both spellings of
  // this industry land in one list.
  EXPECT_EQ(industry_list_name("Oil & Gas"), "IND_OIL_GAS");
  EXPECT_EQ(industry_list_name("Oil - Gas"), "IND_OIL_GAS");
  EXPECT_EQ(industry_list_name(" -Banks- "), "IND_BANKS");
  // The cut at 40 characters applies to the part after the prefix, so the whole name is 44 long.
  EXPECT_EQ(industry_list_name(std::string(60, 'a')), "IND_" + std::string(40, 'A'));
}

// Zero and negative values still count as numbers here; it is _level that refuses them. 1e400 is
// too large for a double and reads as no number instead of infinity.
TEST(IndexCells, Numbers) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"1,234.50", 1234.5}, {" 12 ", 12.0}, {"0", 0.0}, {"-3.5", -3.5}, {"1e3", 1000.0},
      {"", std::nullopt},   {"-", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt},
      {"nan", std::nullopt}, {"1e400", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_num(in), want) << in;
}

TEST(IndexCells, ColumnsByWords) {
  const std::vector<std::string> cols{"Name", "Index Name", "Closing Index Value", "Close"};
  // The text sought is matched as one phrase inside the lower-cased header, so "Name" at 0 is
  // passed over and "Index Name" at 1 is taken.
  EXPECT_EQ(_col(cols, {"index name"}), 1u);
  EXPECT_EQ(_col({"Name"}, {"index name"}), std::nullopt);
  EXPECT_EQ(_col(cols, {"clos"}), 2u);  // the leftmost of two
  EXPECT_EQ(_col({"Close"}, {"clos"}), 0u);
  // "Index Name" at 1 holds only one of the two words; "Closing Index Value" at 2 holds both.
  EXPECT_EQ(_col(cols, {"index", "value"}), 2u);  // every word, not any
}

// The whole cell must fit a layout and be a real calendar day, so a trailing x or 31 February
// gives nothing. Month names are the three-letter or the full form, and years need four digits. In
// 2024110 a month of 11 would leave day 0, so it reads as month 1, day 10.
TEST(IndexCells, DateLayouts) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"05-Jan-2024", 20240105},     {"05/01/2024", 20240105},  {"2024-01-05", 20240105},
      {"3-January-2005", 20050103},  {"05-JANUARY-2024", 20240105}, {"5-jan-2024", 20240105},
      {"05-01-2024", 20240105},      {"5 Jan 2024", 20240105},  {"5  january\t2024", 20240105},
      {"20240105", 20240105},        {"2024-1-5", 20240105},
      {"2024115", 20241105},  // month takes two digits first
      {"2024110", 20240110},  // ... and one when the day could not follow
      {"03-Jan-22", std::nullopt},   {"31/02/2024", std::nullopt}, {"05-Jan-2024x", std::nullopt},
      {"05-Sept-2024", std::nullopt}, {"", std::nullopt},        {"2024/01/05", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(_parse_date(in), want) << in;
}

// Of the eight data rows three survive. "CNX Nifty" and "Nifty 50" share one canonical name and
// the earlier row wins; Nifty IT, Auto and Metal go because their closes are a dash, zero and
// infinity.
TEST(NseIndexFile, RowsPricesAndNames) {
  const std::string file =
      "\xEF\xBB\xBFIndex Name,Index Date,Open Index Value,High Index Value,Low Index Value,Closing Index Value,"
      "Volume\n"
      "CNX Nifty,01-03-2024,-,22400,0,\"22,378.40\",1234.9\n"
      "Nifty 50,01-03-2024,1,2,3,4,5\n"
      "Nifty Bank,01-03-2024,47000,47500,46900,47286.9,1e30\n"
      "Nifty IT,01-03-2024,1,1,1,-,5\n"
      "Nifty Auto,01-03-2024,1,1,1,0,5\n"
      "Nifty Metal,01-03-2024,1,1,1,inf,5\n"
      "\n"
      "Nifty Media,01-03-2024,10,11,9,10.5\n";  // short row: volume missing
  IndexDayFrame t = parse_nse_index_file(file, 20240301);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].name, "NIFTY 50");
  EXPECT_EQ(t[0].date, 20240301);
  // The quotes keep 22,378.40 in one field; its comma is then dropped as a thousands mark.
  EXPECT_EQ(t[0].close, 22378.4);
  EXPECT_EQ(t[0].open, 22378.4);  // a dash
  EXPECT_EQ(t[0].high, 22400);
  EXPECT_EQ(t[0].low, 22378.4);  // zero
  // The fraction is cut off, not rounded: 1234.9 gives 1234.
  EXPECT_EQ(t[0].volume, 1234);
  EXPECT_EQ(t[1].name, "NIFTY BANK");
  EXPECT_EQ(t[1].volume, 0);  // beyond 64 bits
  EXPECT_EQ(t[2].name, "NIFTY MEDIA");
  EXPECT_EQ(t[2].volume, 0);
}

// Only the name and close columns are required. A missing open column acts like a missing cell and
// takes the close, here 100.
TEST(NseIndexFile, NoVolumeColumnAndFailures) {
  IndexDayFrame t = parse_nse_index_file("Index Name,Close\nNifty 50,100\n", 20240301);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].volume, 0);
  EXPECT_EQ(t[0].open, 100);
  // A plain "Name" header does not satisfy the search for "index name".
  EXPECT_THROW(parse_nse_index_file("Name,Close\nNifty 50,100\n", 1), InvalidData);
  EXPECT_THROW(parse_nse_index_file("Index Name,Open\nNifty 50,100\n", 1), InvalidData);
  EXPECT_THROW(parse_nse_index_file("", 1), InvalidData);
  // A byte that is not UTF-8 refuses the whole file here, while parse_generic_ohlc keeps a row
  // with such a byte in a column it does not use.
  EXPECT_THROW(parse_nse_index_file("Index Name,Close\nNifty \xFF,100\n", 1), InvalidData);
}

// A level the export could not write, or no index ever had, is no level: a close that is none
// drops the row, any other price falls back to the close. Volumes keep their 64-bit rule.
TEST(IndexLevels, OutsideTheRangeCountAsMissing) {
  // Both ends of the range belong to it: 1e-6 and 1e9 are levels, 9.9e-7 and 1000000001 are not.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"24426.85", 24426.85}, {"1e-6", 1e-6},          {"1e9", 1e9},        {"1,000,000,000", 1e9},
      {"1e39", std::nullopt}, {"1000000001", std::nullopt}, {"9.9e-7", std::nullopt}, {"1e-300", std::nullopt},
      {"1e400", std::nullopt}, {"-5", std::nullopt},   {"0", std::nullopt}, {"nan", std::nullopt},
      {"inf", std::nullopt},  {"-", std::nullopt},
  };
  for (const auto& [cell, want] : cases) {
    SCOPED_TRACE(cell);
    EXPECT_EQ(_level(cell), want);
    // Without the quotes 1,000,000,000 would split into four fields and shift the columns after
    // it.
    const std::string quoted = std::string("\"") + cell + "\"";
    // As the close: the row is kept only with a level.
    const auto day = parse_nse_index_file("Index Name,Open,Closing Index Value\nX,5," + quoted + "\n", 1);
    const auto hist = parse_generic_ohlc("Date,Open,Close\n05-Jan-2024,5," + quoted + "\n");
    // The optional is tested for holding a value, not for that value being nonzero.
    EXPECT_EQ(day.size(), want ? 1u : 0u);
    EXPECT_EQ(hist.size(), want ? 1u : 0u);
    // As the open, high or low: the close stands in for a missing one.
    const auto ohl = parse_nse_index_file("Index Name,Open,High,Low,Close\nX," + quoted + "," + quoted + "," +
                                              quoted + ",7\n",
                                          1);
    ASSERT_EQ(ohl.size(), 1u);
    for (double v : {ohl[0].open, ohl[0].high, ohl[0].low}) EXPECT_EQ(v, want.value_or(7));
  }
}

TEST(IndexLevels, HostileDayFiles) {
  const fs::path hostile = fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile";
  // A close of 1e39 used to be stored, and every later MetaStock export failed on it.
  const auto huge = parse_nse_index_file(util::read_file(hostile / "nse_index_close_1e39.csv"), 20250829);
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(huge[0].name, "NIFTY 50");

  const auto t = parse_nse_index_file(util::read_file(hostile / "nse_index_hostile_names_numbers.csv"), 20250829);
  std::map<std::string, store::IndexRow> by_name;
  for (const auto& r : t) {
    // Open, high and low can be checked as strictly as the close, because an unusable one has been
    // replaced by it.
    for (double v : {r.open, r.high, r.low, r.close}) EXPECT_TRUE(v >= MIN_LEVEL && v <= MAX_LEVEL) << r.name;
    // emplace leaves an existing key alone, so the map holds the earliest row of a name.
    by_name.emplace(r.name, r);
  }
  // These rows must be gone entirely: with no usable close there is nothing to fall back on.
  for (const char* gone : {"BIG", "NANX", "INFX", "NEG", "DIG300", "TINY"}) EXPECT_FALSE(by_name.count(gone)) << gone;
  EXPECT_EQ(by_name.at("NIFTY 50").close, 24426.85);  // the first of its name
  // An unusable volume becomes 0 and, unlike a bad close, does not cost the row.
  EXPECT_EQ(by_name.at("HUGEVOL").volume, 0);
  EXPECT_EQ(by_name.at("HIGHLOW").high, 1);  // written as given: the export's range fix is not the reader's
  EXPECT_TRUE(by_name.count("../../EVIL"));  // a name is data; file names come from index symbols
}

// " ZEE " and "ZEE" count once after trimming, and the company without a symbol adds nothing. Byte
// order puts capitals before small letters, hence "abc" last.
TEST(MemberList, SymbolsOnceTrimmedInByteOrder) {
  // The byte order mark is a literal of its own because the C of "Company" is a hex digit and
  // would otherwise be read as part of the last escape.
  EXPECT_EQ(parse_constituents("\xEF\xBB\xBF"
                               "Company Name,Symbol\nB Ltd, ZEE \nA Ltd,ABB\nC,\nD,ZEE\nE,abc\n\n"),
            (std::vector<std::string>{"ABB", "ZEE", "abc"}));
  EXPECT_THROW(parse_constituents("Company Name,Ticker\nA,ABB\n"), InvalidData);
  EXPECT_THROW(parse_constituents("Symbol\n\xC0\n"), InvalidData);
}

// Objects are collected from each array directly under the top object, in document order: three
// from Table and one from T2. The bare 7, the number under "n" and the nested [1] are passed over.
TEST(BseIndexList, RecordsOfObjectsAndArrays) {
  const json list = json::parse(R"({"Table": [{"a": 1}, {"b": 2}, 7, {"c": 3}], "n": 4, "T2": [[1], {"d": 5}]})");
  auto recs = bse_index_records(list);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0], json::parse(R"({"a": 1})"));
  EXPECT_EQ(recs[3], json::parse(R"({"d": 5})"));
  EXPECT_EQ(bse_index_records(json::parse(R"([{"a": 1}, "x"])")).size(), 1u);
  // A bare value yields no records and no exception.
  EXPECT_TRUE(bse_index_records(json(5)).empty());
  EXPECT_TRUE(bse_index_records(json("text")).empty());
}

// Five rows become three: 05/01/2024 repeats the first row's date in another layout and is
// dropped, and 03-Jan-24 has a two-digit year. Padded headers, CRLF line ends and surplus fields
// do no harm.
TEST(BseIndexHistory, RowsSortedFirstOfADateKept) {
  const std::string file =
      "\xEF\xBB\xBF Date ,Open,High,Low,Close,Shares Traded,Turnover (Rs. Cr)\r\n"
      "05-Jan-2024,0,10,9,9.5,100,7\r\n"
      "05/01/2024,1,1,1,1,1,1\r\n"
      "2024-01-04,8,9,7,8.5,200,7\r\n"
      "03-Jan-24,1,1,1,1,1,1\r\n"
      "02 January 2024,7,8,6,\"7,000.5\",\xFF,7,extra,fields\r\n";
  IndexHistoryFrame t = parse_generic_ohlc(file);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].date, 20240102);
  EXPECT_EQ(t[0].close, 7000.5);
  EXPECT_EQ(t[1].date, 20240104);
  EXPECT_EQ(t[2].date, 20240105);
  EXPECT_EQ(t[2].open, 9.5);   // 0 falls back to the close
  EXPECT_EQ(t[2].volume, 0);   // "Shares Traded" is no volume column, and turnover never counts
  // The file text does not say which index it covers, so the reader leaves the name blank.
  EXPECT_TRUE(t[2].name.empty());
}

TEST(BseIndexHistory, VolumeColumnWinsOverTurnover) {
  IndexHistoryFrame t = parse_generic_ohlc("Date,Close,Turnover,Volume\n05-Jan-2024,10,99,1234.7\n");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].volume, 1234);
  EXPECT_EQ(parse_generic_ohlc("Date,Close,Turnover\n05-Jan-2024,10,99\n").at(0).volume, 0);
  EXPECT_THROW(parse_generic_ohlc("Day,Close\n05-Jan-2024,10\n"), InvalidData);
  EXPECT_THROW(parse_generic_ohlc("Date,Open\n05-Jan-2024,10\n"), InvalidData);
  // A header with no rows is a valid empty history; a missing date or close column is an error.
  EXPECT_TRUE(parse_generic_ohlc("Date,Close\n").empty());
}

// ---- Real files -----------------------------------------------------------------------------

fs::path realdata() { return fs::path(KESTRIX_REALDATA); }

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself.
#define REQUIRE_REALDATA()                                                                      \
  if (!fs::exists(realdata())) GTEST_SKIP() << "real data folder absent: " << realdata()

TEST(RealIndexFiles, BseSensexHistory) {
  REQUIRE_REALDATA();
  IndexHistoryFrame t = parse_generic_ohlc(util::read_file(realdata() / "bse_index_history/mebinmathewlab/CSVForDate.csv"));
  ASSERT_EQ(t.size(), 4419u);
  // Rows come back in date order, so front is the oldest day and back the newest.
  EXPECT_EQ(t.front().date, 20050103);
  EXPECT_EQ(t.front().close, 6679.2);
  EXPECT_EQ(t.front().open, 6626.49);
  EXPECT_EQ(t.front().volume, 0);
  EXPECT_EQ(t.back().date, 20221025);
  EXPECT_EQ(t.back().close, 59543.96);
}

// Unreadable dates drop their rows one by one, so a file full of them ends up empty without
// throwing.
TEST(RealIndexFiles, TwoDigitYearsGiveNoRow) {
  REQUIRE_REALDATA();
  EXPECT_TRUE(parse_generic_ohlc(util::read_file(realdata() / "bse_index_history/kky-ykk/CSVForDate.csv")).empty());
}

TEST(RealIndexFiles, NiftyMemberLists) {
  REQUIRE_REALDATA();
  auto fifty = parse_constituents(util::read_file(realdata() / "nse_index_members/ind_nifty50list.csv"));
  EXPECT_EQ(fifty.size(), 50u);
  auto five_hundred = parse_constituents(util::read_file(realdata() / "nse_index_members/ind_nifty500list.csv"));
  ASSERT_EQ(five_hundred.size(), 500u);
  // Digits sort before letters in byte order, which puts this symbol first.
  EXPECT_EQ(five_hundred.front(), "360ONE");
  EXPECT_EQ(five_hundred.back(), "ZYDUSLIFE");
}

}  // namespace
}  // namespace kestrix::indices
