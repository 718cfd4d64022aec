#include "kestrix/util/csv.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

using Cells = std::vector<std::vector<std::string>>;

Cells cells(const Records& records) {
  Cells out;
  for (const Record r : records) out.push_back(r.strings());
  return out;
}

TEST(CsvParse, ReaderSemantics) {
  const struct { std::string text; char delim; Cells want; } cases[] = {
      {"a,b\r\nc,d\r\n", ',', {{"a", "b"}, {"c", "d"}}},
      {"a,b\n\nc\n", ',', {{"a", "b"}, {}, {"c"}}},
      {"\"x,y\",\"he said \"\"hi\"\"\",\"line1\r\nline2\"\nz", ',',
       {{"x,y", "he said \"hi\"", "line1\r\nline2"}, {"z"}}},
      {"\"ab\"cd,e", ',', {{"abcd", "e"}}},           // text after a closing quote is kept
      {"ab\"cd,e\"", ',', {{"ab\"cd", "e\""}}},       // quotes inside unquoted fields are literal
      {"a,\"unclosed\nmore", ',', {{"a", "unclosed\nmore"}}},
      {"a,\r\rb", ',', {{"a", ""}, {}, {"b"}}},         // lone CRs end lines too
      {"a\rb\r", ',', {{"a"}, {"b"}}},
      {"a,", ',', {{"a", ""}}},
      {",", ',', {{"", ""}}},
      {"\"\"", ',', {{""}}},
      {"", ',', {}},
      {"\n", ',', {{}}},
      {"x;\"p;q\";r", ';', {{"x", "p;q", "r"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cells(parse_records(c.text, c.delim)), c.want) << c.text;
}

TEST(CsvTable, HeaderBomBlankShortAndLongRows) {
  const std::string text =
      "\xEF\xBB\xBF" "SYMBOL,SERIES,CLOSE\r\n"
      "\r\n"
      "ABB,EQ,1234.5\r\n"
      "  ,  \r\n"
      "SHORT,EQ\r\n"
      "LONG,EQ,1,extra\r\n";
  CsvTable t = read_table(text);
  EXPECT_EQ(t.header().strings(), (std::vector<std::string>{"SYMBOL", "SERIES", "CLOSE"}));
  EXPECT_EQ(t.col("SYMBOL"), 0);
  EXPECT_EQ(t.col("CLOSE"), 2);
  EXPECT_EQ(t.col("close"), -1);
  ASSERT_EQ(t.rows().size(), 3u);
  EXPECT_EQ(t.rows()[0], (std::vector<std::string>{"ABB", "EQ", "1234.5"}));
  EXPECT_EQ(t.rows()[1], (std::vector<std::string>{"SHORT", "EQ", ""}));
  EXPECT_EQ(t.rows()[2], (std::vector<std::string>{"LONG", "EQ", "1", "extra"}));

  CsvTable strict = read_table(text, {.pad_short = false, .drop_long = true});
  ASSERT_EQ(strict.rows().size(), 2u);
  EXPECT_EQ(strict.rows()[1], (std::vector<std::string>{"SHORT", "EQ"}));

  // Without BOM removal the first header name keeps the mark; without skipping, the blank
  // line becomes a padded row.
  CsvTable raw = read_table(text, {.strip_bom = false, .skip_blank = false});
  EXPECT_EQ(raw.col("SYMBOL"), -1);
  EXPECT_EQ(raw.rows().front(), (std::vector<std::string>{"", "", ""}));
}

TEST(CsvTable, TrimAndOtherDelimiters) {
  CsvTable t = read_table(" Date | Close \n 01-Jan-2024 | 10 \n", {.delim = '|', .trim = true});
  EXPECT_EQ(t.header().strings(), (std::vector<std::string>{"Date", "Close"}));
  EXPECT_EQ(t.rows()[0], (std::vector<std::string>{"01-Jan-2024", "10"}));
  EXPECT_TRUE(read_table("").header().empty());
  EXPECT_TRUE(read_table("\xEF\xBB\xBF").rows().empty());
}

TEST(CsvTable, RowsAreMeasuredAgainstTheHeaderWhileRead) {
  const std::string text =
      "A,B,C\n"
      "1,2,3,,\n"          // two blank cells past the header: cut off
      "4,5,6, ,,\n"        // three, one of them white space: cut off too
      "7,8,9,,,,\n"        // four: one more than allowed, dropped
      "x,y,z,extra\n"      // a surplus that is not blank: dropped
      "\"q,\"\"\",r\n"   // short and quoted: padded
      "a,b,c,,\"\n,\"\n";  // a quoted blank surplus holding a line break: dropped
  CsvTable t = read_table(text, {.drop_long = true, .blank_surplus = 3});
  EXPECT_EQ(cells(t.rows()), (Cells{{"1", "2", "3"}, {"4", "5", "6"}, {"q,\"", "r", ""}}));

  // Trimmed cells are measured after trimming; without drop_long long rows stay whole.
  CsvTable kept = read_table(" A , B \n 1 , 2 , 3 \n", {.trim = true});
  EXPECT_EQ(kept.header().strings(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(cells(kept.rows()), (Cells{{"1", "2", "3"}}));
}

TEST(CsvTable, AWideRowCostsNothingOnceItIsDropped) {
  // One row of a million commas: given up after a few cells, nothing of it kept.
  std::string text = "A,B\n1,2";
  text.append(1'000'000, ',');
  text += "\n3,4\n";
  CsvTable t = read_table(text, {.drop_long = true, .blank_surplus = 4});
  EXPECT_EQ(cells(t.rows()), (Cells{{"3", "4"}}));
  // Cut instead: the row stays with the header's width, its surplus never kept.
  CsvTable cut = read_table(text + "5,6,x,\"y\n\",z\n", {.cut_long = true});
  EXPECT_EQ(cells(cut.rows()), (Cells{{"1", "2"}, {"3", "4"}, {"5", "6"}}));
  // Kept whole when asked: every cell is there, read as "".
  CsvTable whole = read_table(text);
  ASSERT_EQ(whole.rows().size(), 2u);
  EXPECT_EQ(whole.rows()[0].size(), 1'000'002u);
  EXPECT_EQ(whole.rows()[0][999'999], "");
}

TEST(CsvWrite, QuotesOnlyWhenNeededAndReadsBack) {
  const std::vector<std::string> fields{"a", "b,c", "q\"x", "l\nm", "r\rs", " sp ", ""};
  const std::string line = csv_line(fields);
  EXPECT_EQ(line, "a,\"b,c\",\"q\"\"x\",\"l\nm\",\"r\rs\", sp ,\r\n");
  EXPECT_EQ(cells(parse_records(line)), (Cells{fields}));
  EXPECT_EQ(csv_line({""}, "\n"), "\"\"\n");
  EXPECT_EQ(csv_line({}, "\n"), "\n");
  EXPECT_EQ(csv_line({"a;b", "c,d"}, "\n", ';'), "\"a;b\";c,d\n");
  EXPECT_EQ(csv_field("plain"), "plain");
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(CsvRealData, QuotedBomFileAndDailyFile) {
  const std::filesystem::path root = KESTRIX_REALDATA;
  if (!std::filesystem::is_directory(root)) GTEST_SKIP() << "real data folder absent: " << root;

  // Every field quoted, UTF-8 BOM, CRLF.
  CsvTable actions = read_table(slurp(root / "nse_corporate_actions/corporate_actions_upcoming.csv"));
  ASSERT_EQ(actions.header().size(), 9u);
  EXPECT_EQ(actions.col("SYMBOL"), 0);
  EXPECT_EQ(actions.col("BOOK CLOSURE END DATE"), 8);
  ASSERT_EQ(actions.rows().size(), 28u);
  EXPECT_EQ(actions.rows()[0][0], "WIPRO");
  EXPECT_EQ(actions.rows()[0][3], "Interim Dividend - Rs 6 Per Share");

  // Trailing comma on every line gives a last, unnamed column.
  CsvTable day = read_table(slurp(root / "nse_bhav_old/Sample_BhavCopy.csv"));
  ASSERT_EQ(day.header().size(), 14u);
  EXPECT_EQ(day.header()[13], "");
  EXPECT_EQ(day.col("ISIN"), 12);
  ASSERT_EQ(day.rows().size(), 2224u);
  EXPECT_EQ(day.rows().back(), (std::vector<std::string>{"ZYDUSWELL", "EQ", "1678", "1684", "1608",
                                                        "1617.9", "1618", "1653.35", "135920",
                                                        "223372793.75", "29-JUL-2022", "11947",
                                                        "INE768C01010", ""}));
}

}  // namespace
}  // namespace kestrix::util
