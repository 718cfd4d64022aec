// Reading back a stock's exported rows: the MetaStock index map, the NinjaTrader 8 reader and
// the newest rows of a stock's file in every format.
#include <algorithm>
#include <set>

#include "export_tree_fixture.hpp"

namespace kestrix::health::testing {
namespace {

using RowList = std::optional<std::vector<ascii::DateClose>>;

// The optional tells a file without rows from no file at all: rows({}) holds an empty vector,
// which is not equal to std::nullopt.
RowList rows(std::initializer_list<Row> r) { return std::vector<ascii::DateClose>(r); }

// Ten rows from 01-12-2025 with closes 101 ... 110.
Rows ten() {
  Rows out;
  // Index i carries the close 101 + i, so t[7], t[8] and t[9] close at 108, 109 and 110 and a
  // wrong offset shows in the closes as well as the dates.
  const auto days = weekdays_from(20251201, 10);
  for (std::size_t i = 0; i < days.size(); ++i) out.emplace_back(days[i], 101.0 + static_cast<double>(i));
  return out;
}

class FileRows : public ExportTree {
 protected:
  // Absolute and with links resolved, because the tests join folder names to this text and compare
  // the results with the paths in the map. weakly_canonical also accepts a folder that does not
  // exist yet.
  std::string root() { return fs::weakly_canonical(fs::absolute(ex->p.export_dir("metastock"))).string(); }
  // Puts an index straight into the store under the key the map is read from, so the map can be
  // tested without a MetaStock file on disk.
  void index_row(const std::string& folder, const std::string& value) {
    w->store->set_meta("ms_index:" + folder, value);
  }
};

TEST_F(FileRows, MetaStockIndexMapKeepsOnlyFoldersDirectlyInTheStocksFolder) {
  const std::string r = root();
  // The same root in two other spellings, ASCII capitals and backslashes. Rows stored under either
  // must still count as lying in the stock's folder, so DLF and ITC are expected below.
  std::string upper = r;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
  std::string back = r;
  std::replace(back.begin(), back.end(), '/', '\\');
  index_row(r + "/01_A-C", R"({"ACC": [1, "ACC LTD", 20250101, 20251231], "BOTH": [2, "B", 1, 2]})");
  index_row(upper + "/02_D-H", R"({"DLF": [1, "DLF LTD", 20250101, 20251231]})");
  index_row(back + "\\03_I-M", R"({"ITC": [4, "ITC LTD", 20250101, 20251231], "BOTH": [7, "B", 1, 2]})");
  index_row(r + "/04_N-Z", "not json");
  index_row(r + "/05_EMPTY", "");
  index_row(ex->p.watchlist_dir("MetaStock").string() + "/01_NIFTY", R"({"WL": [1, "W", 1, 2]})");
  // This key begins with the root's text but names a sibling folder. A prefix test that ignored
  // the separator after the root would let OTHER in; the next row checks the opposite limit, a
  // folder one level too deep.
  index_row(r + "x/01_A-C", R"({"OTHER": [1, "O", 1, 2]})");
  index_row(r + "/01_A-C/deeper", R"({"DEEP": [1, "D", 1, 2]})");
  // Nested far too deeply to be an index: passed over like a text that is not JSON.
  index_row(r + "/07_NESTED", R"({"NESTED": )" + std::string(500000, '[') + std::string(500000, ']') + "}");

  const MsIndex m = ex->_ms_index();
  std::set<std::string> keys;
  for (const auto& [sym, place] : m) keys.insert(sym);
  EXPECT_EQ(keys, (std::set<std::string>{"ACC", "BOTH", "DLF", "ITC"}));
  // The entry is kept as the JSON list that was stored, and its first element is what fno()
  // returns: 2 for BOTH in 01_A-C, 7 in 03_I-M.
  EXPECT_EQ(m.at("ACC").folder, fs::path(r + "/01_A-C"));
  EXPECT_EQ(m.at("ACC").entry, nlohmann::json::parse(R"([1, "ACC LTD", 20250101, 20251231])"));
  EXPECT_EQ(m.at("BOTH").fno(), 7);  // the row read later wins
  // The folder keeps the spelling of its stored key; the backslashes are not rewritten.
  EXPECT_EQ(m.at("ITC").folder, fs::path(back + "\\03_I-M"));

  // Valid JSON of the wrong shape is an error, unlike text that cannot be parsed, which is passed
  // over. It is added last because this row makes the whole map fail, not just its own folder.
  index_row(r + "/06_BAD", "[1, 2]");
  EXPECT_THROW(ex->_ms_index(), std::invalid_argument);
}

TEST_F(FileRows, MetaStockRowsComeFromTheIndexedDataFile) {
  metastock_tree({{"01_A-Z", {{"ACC", ten()}, {"GONE", ten()}}}});
  // The map is taken before the file is removed, so GONE stays indexed while its data file is
  // missing. That case must give no rows rather than an exception.
  MsIndex m = ex->_ms_index();
  ASSERT_EQ(m.size(), 2u);
  fs::remove(metastock::_data_path(m.at("GONE").folder, m.at("GONE").fno()));

  const auto t = ten();
  // The newest rows come back oldest first. Asking for 50 of ten rows gives all ten, and without a
  // map even ACC gives nothing.
  EXPECT_EQ(ex->_file_rows("metastock", "ACC", 3, &m, nullptr), rows({t[7], t[8], t[9]}));
  EXPECT_EQ(ex->_file_rows("metastock", "ACC", 50, &m, nullptr)->size(), 10u);
  EXPECT_EQ(ex->_file_rows("metastock", "GONE", 3, &m, nullptr), std::nullopt);
  EXPECT_EQ(ex->_file_rows("metastock", "NOPE", 3, &m, nullptr), std::nullopt);  // F files there, none its own
  EXPECT_EQ(ex->_file_rows("metastock", "ACC", 3, nullptr, nullptr), std::nullopt);

  // A file number stored as text is refused, not converted, so a damaged index entry cannot lead
  // to some other stock's file.
  m.at("ACC").entry = nlohmann::json::parse(R"(["1", "ACC LTD", 1, 2])");
  EXPECT_THROW(ex->_file_rows("metastock", "ACC", 3, &m, nullptr), std::invalid_argument);
}

TEST_F(FileRows, TextFilesGiveTheirNewestDataLines) {
  // Here the close is the third field behind a semicolon, while in the csv lines below it is the
  // fifth behind a comma. The reader has to follow the settings of each format.
  s.corvtool.extension = ".asc";
  s.corvtool.delimiter = ";";
  s.corvtool.columns = {"Date", "Ticker", "Close"};
  const auto t = ten();
  const Rows three(t.begin(), t.begin() + 3);

  text("csv", "TEN", t);
  text("csv", "THREE", three);
  text("csv", "HEADER", {});
  const fs::path blank = text("csv", "BLANK", three);
  append_text(blank, "\r\n\r\n  \r\n");
  const fs::path broken = text("csv", "BROKEN", t);
  // With n = 2 only the last two lines are looked at. The one of 17-12 gives 120.5, the one of
  // 18-12 has no close and is dropped, and the "oops" line above is not fetched to fill the gap.
  append_text(broken, "2025-12-16,1,1,1,oops,5\r\n");
  append_text(broken, "2025-12-17,1,1,1,120.5,5\r\n2025-12-18\r\n");
  text("amibroker", "M&M", three);
  text("corvtool", "TEN", t);

  struct Case {
    const char* fmt;
    const char* sym;
    std::size_t n;
    RowList want;
  };
  const std::vector<Case> cases{
      {"csv", "TEN", 5, rows({t[5], t[6], t[7], t[8], t[9]})},  // the header is not read
      {"csv", "THREE", 5, rows({t[0], t[1], t[2]})},
      {"csv", "THREE", 3, rows({t[0], t[1], t[2]})},  // the header takes no data row's place
      {"csv", "HEADER", 5, rows({})},                  // a file, but no data line: not none
      {"csv", "BLANK", 2, rows({t[1], t[2]})},         // trailing blank lines are not counted
      {"csv", "BROKEN", 2, rows({{20251217, 120.5}})},  // rejected lines: fewer rows, none from above
      {"csv", "MISSING", 3, std::nullopt},
      {"amibroker", "M&M", 2, rows({t[1], t[2]})},
      {"amibroker", "TEN", 2, std::nullopt},
      {"corvtool", "TEN", 2, rows({t[8], t[9]})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ex->_file_rows(c.fmt, c.sym, c.n, nullptr, nullptr), c.want) << c.fmt << " " << c.sym << " " << c.n;

  // An unknown format throws, and so does nt8 without its reader; a missing MetaStock map gives
  // std::nullopt instead.
  EXPECT_THROW(ex->_file_rows("excel", "TEN", 2, nullptr, nullptr), std::invalid_argument);
  EXPECT_THROW(ex->_file_rows("nt8", "TEN", 2, nullptr, nullptr), std::invalid_argument);
}

TEST_F(FileRows, NinjaTraderFilesAreFoundThroughTheStoredLayoutAndNames) {
  const auto t = ten();
  nt8_tree({{"M&M", t}, {"ACC", t}});
  auto nt = ex->_nt();
  EXPECT_EQ(ex->_file_rows("nt8", "M&M", 2, nullptr, nt.get()), rows({t[8], t[9]}));
  // The ampersand is left out of the file name, so the file can only be found through the name
  // mapping, not by the symbol itself.
  EXPECT_EQ(nt->exp.path("M&M").filename(), "MM.Last.txt");
  EXPECT_EQ(ex->_file_rows("nt8", "NEW", 2, nullptr, nt.get()), std::nullopt);

  // Without a stored layout the file is searched for by its name in the subfolders; a file
  // kept in a special folder is not taken for the stock's own.
  const fs::path acc = nt->exp.path("ACC");
  w->store->set_meta("nt8_layout", "not json");
  fs::create_directories(dir("nt8") / "DAILY");
  // A decoy with a later date and the close 1.0: if the search took it, the last check would get
  // this row instead of t[9].
  ascii::write_nt8(dir("nt8") / "DAILY", "ACC", bars_of({{20260105, 1.0}}));
  // A new reader is made after the stored layout was changed, so that it starts from the
  // unreadable text.
  nt = ex->_nt();
  EXPECT_EQ(nt->exp.path("ACC"), acc);
  EXPECT_EQ(ex->_file_rows("nt8", "ACC", 1, nullptr, nt.get()), rows({t[9]}));
}

TEST(FileRowsRealData, ReadsAStockAboveF255FromItsMwdFileAndCountsEverySymbol) {
  const fs::path real = fs::path(KESTRIX_REALDATA) / "metastock";
  if (!fs::is_directory(real / "msdir_equis_a")) GTEST_SKIP() << "real MetaStock folder absent: " << real;

  kestrix::testing::TempDir tmp;
  kestrix::testing::FakeClock clock;
  config::Settings s;
  s.data_dir = tmp.path().string();
  s.export_dirs.set("metastock", real.string() + "/");
  Report rep;
  store::Store db(s.paths("NSE").db_path);  // the check itself only reads
  Exchange ex(s, "NSE", rep, Json::object(), {}, SAMPLE, 7, false, nullptr, clock);
  ex.open();

  // Made canonical in the same way as root(), because this text becomes the key that has to match
  // the export folder.
  const fs::path folder = fs::weakly_canonical(real / "msdir_equis_a");
  metastock::MetaStockFolderIndex idx;
  std::set<std::string> distinct;
  std::string above;
  for (const auto& e : metastock::read_folder_entries(folder)) {
    idx.set(e.sym, {e.fno, e.name, e.first, e.last});
    // A set counts a symbol once even if the folder lists it twice, which is what the map and the
    // file count are compared with.
    distinct.insert(e.sym);
  }
  // Takes the first symbol numbered above 255 whose data file exists; those numbers are kept in
  // .MWD files instead of .DAT.
  for (const auto& [sym, e] : idx)
    if (e.fno > 255 && above.empty() && fs::exists(metastock::_data_path(folder, e.fno))) above = sym;
  ASSERT_FALSE(above.empty());
  db.set_meta("ms_index:" + folder.string(), metastock::folder_index_to_json(idx));

  const MsIndex m = ex._ms_index();
  EXPECT_EQ(m.size(), distinct.size());
  EXPECT_EQ(ex._count_files("metastock"), static_cast<std::int64_t>(distinct.size()));
  const auto got = ex._file_rows("metastock", above, 3, &m, nullptr);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  const long fno = m.at(above).fno();
  EXPECT_EQ(metastock::_data_path(m.at(above).folder, fno).extension(), ".MWD");
  // Reads the same file directly, so the route through the stored index is checked against the
  // plain reader.
  const auto tail = metastock::metastock_tail(metastock::_data_path(folder, fno), 3);
  EXPECT_EQ(got->back().first, tail.back().date);
  EXPECT_EQ(got->back().second, tail.back().close);
  // Dates are whole numbers in the form yyyymmdd, so 20251201 / 10000 is 2025. A date that had
  // lost its century, such as 1251201, would give 125 and fail.
  EXPECT_GE(got->front().first / 10000, 1900);
}

}  // namespace
}  // namespace kestrix::health::testing
