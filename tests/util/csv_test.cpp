#include "kestrix/util/csv.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

using Records = std::vector<std::vector<std::string>>;

TEST(CsvParse, ReaderSemantics) {
  const struct { std::string text; char delim; Records want; } cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(parse_records(c.text, c.delim), c.want) << c.text;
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
  EXPECT_EQ(t.header, (std::vector<std::string>{"SYMBOL", "SERIES", "CLOSE"}));
  EXPECT_EQ(t.col("SYMBOL"), 0);
  EXPECT_EQ(t.col("CLOSE"), 2);
  EXPECT_EQ(t.col("close"), -1);
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0], (std::vector<std::string>{"ABB", "EQ", "1234.5"}));
  EXPECT_EQ(t.rows[1], (std::vector<std::string>{"SHORT", "EQ", ""}));
  EXPECT_EQ(t.rows[2], (std::vector<std::string>{"LONG", "EQ", "1", "extra"}));

  CsvTable strict = read_table(text, {.pad_short = false, .drop_long = true});
  ASSERT_EQ(strict.rows.size(), 2u);
  EXPECT_EQ(strict.rows[1], (std::vector<std::string>{"SHORT", "EQ"}));

  // Without BOM removal the first header name keeps the mark; without skipping, the blank
  // line becomes a padded row.
  CsvTable raw = read_table(text, {.strip_bom = false, .skip_blank = false});
  EXPECT_EQ(raw.col("SYMBOL"), -1);
  EXPECT_EQ(raw.rows.front(), (std::vector<std::string>{"", "", ""}));
}

TEST(CsvTable, TrimAndOtherDelimiters) {
  CsvTable t = read_table(" Date | Close \n 01-Jan-2024 | 10 \n", {.delim = '|', .trim = true});
  EXPECT_EQ(t.header, (std::vector<std::string>{"Date", "Close"}));
  EXPECT_EQ(t.rows.at(0), (std::vector<std::string>{"01-Jan-2024", "10"}));
  EXPECT_TRUE(read_table("").header.empty());
  EXPECT_TRUE(read_table("\xEF\xBB\xBF").rows.empty());
}

TEST(CsvWrite, QuotesOnlyWhenNeededAndReadsBack) {
  const std::vector<std::string> fields{"a", "b,c", "q\"x", "l\nm", "r\rs", " sp ", ""};
  const std::string line = csv_line(fields);
  EXPECT_EQ(line, "a,\"b,c\",\"q\"\"x\",\"l\nm\",\"r\rs\", sp ,\r\n");
  EXPECT_EQ(parse_records(line), (Records{fields}));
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
  ASSERT_EQ(actions.header.size(), 9u);
  EXPECT_EQ(actions.col("SYMBOL"), 0);
  EXPECT_EQ(actions.col("BOOK CLOSURE END DATE"), 8);
  ASSERT_EQ(actions.rows.size(), 28u);
  EXPECT_EQ(actions.rows[0][0], "WIPRO");
  EXPECT_EQ(actions.rows[0][3], "Interim Dividend - Rs 6 Per Share");

  // Trailing comma on every line gives a last, unnamed column.
  CsvTable day = read_table(slurp(root / "nse_bhav_old/Sample_BhavCopy.csv"));
  ASSERT_EQ(day.header.size(), 14u);
  EXPECT_EQ(day.header.back(), "");
  EXPECT_EQ(day.col("ISIN"), 12);
  ASSERT_EQ(day.rows.size(), 2224u);
  EXPECT_EQ(day.rows.back(), (std::vector<std::string>{"ZYDUSWELL", "EQ", "1678", "1684", "1608",
                                                        "1617.9", "1618", "1653.35", "135920",
                                                        "223372793.75", "29-JUL-2022", "11947",
                                                        "INE768C01010", ""}));
}

}  // namespace
}  // namespace kestrix::util
