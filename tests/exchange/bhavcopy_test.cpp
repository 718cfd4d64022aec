#include "kestrix/exchange/bhavcopy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "kestrix/store/config.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/fs.hpp"
#include "support/fake_exchange.hpp"

namespace kestrix::bhavcopy {
namespace {

namespace fs = std::filesystem;
using testing::BhavRow;
using ::testing::HasSubstr;

const std::int64_t kDay = 20240105;

const DayRow* find(const ParsedDay& day, std::string_view symbol, std::string_view series) {
  for (const auto& r : day) {
    if (r.symbol == symbol && r.series == series) return &r;
  }
  return nullptr;
}

std::string error_of(std::string_view blob, std::string_view exchange = "NSE") {
  try {
    parse(blob, kDay, exchange);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- Every layout, zipped and plain, from generated files ---------------------------------

struct LayoutCase {
  const char* name;
  const char* exchange;
  std::string (*make)(std::int64_t, const std::vector<BhavRow>&);
  bool zipped;
  bool has_name;    // the layout carries the instrument's name
  bool has_ticker;  // BSE's short symbol
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, GivesTheFilesSymbolsPricesVolumesIsinsAndPreviousCloses) {
  const LayoutCase& c = GetParam();
  const bool bse = std::string_view(c.exchange) == "BSE";
  std::vector<BhavRow> rows = {
      {.symbol = bse ? "500002" : "ABB", .series = bse ? "A" : "EQ", .open = 10.5, .high = 12.25, .low = 9.75,
       .close = 11.0, .volume = 1234567, .isin = "INE117A01022", .name = "ABB LTD", .prev = 10.0,
       .ticker = "ABB"},
      {.symbol = bse ? "540000" : "SMEX", .series = bse ? "MT" : "SM", .open = 1, .high = 2, .low = 0.5,
       .close = 1.5, .volume = 0, .isin = "INE000X01011", .name = "SME CO", .ticker = "SMEX"},
  };
  std::string text = c.make(kDay, rows);
  std::string blob = c.zipped ? testing::make_zip({{"day.csv", text}}) : text;

  ParsedDay day = parse(blob, kDay, c.exchange);

  ASSERT_EQ(day.size(), 2u);
  const DayRow& a = day[0];
  EXPECT_EQ(a.symbol, bse ? "500002" : "ABB");
  EXPECT_EQ(a.series, "EQ");
  EXPECT_EQ(a.date, kDay);
  EXPECT_EQ(a.open, 10.5);
  EXPECT_EQ(a.high, 12.25);
  EXPECT_EQ(a.low, 9.75);
  EXPECT_EQ(a.close, 11.0);
  EXPECT_EQ(a.volume, 1234567);
  EXPECT_EQ(a.isin, bse && !c.has_ticker ? "" : "INE117A01022");  // the old BSE file has no ISIN
  EXPECT_EQ(a.name, c.has_name ? "ABB LTD" : "");
  EXPECT_EQ(a.ticker, c.has_ticker ? "ABB" : "");
  EXPECT_EQ(a.prev, std::optional<double>(10.0));
  const DayRow& b = day[1];
  EXPECT_EQ(b.series, "SM");
  EXPECT_EQ(b.volume, 0);
  EXPECT_EQ(b.prev, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Bhavcopy, Layouts,
    ::testing::Values(LayoutCase{"NseOldZip", "NSE", testing::nse_old_csv, true, false, false},
                      LayoutCase{"NseOldPlain", "NSE", testing::nse_old_csv, false, false, false},
                      LayoutCase{"NseUdiffZip", "NSE", testing::nse_udiff_csv, true, true, false},
                      LayoutCase{"BseOldZip", "BSE", testing::bse_old_csv, true, true, false},
                      LayoutCase{"BseUdiffPlain", "BSE", testing::bse_udiff_csv, false, true, true},
                      LayoutCase{"BseUdiffZip", "BSE", testing::bse_udiff_csv, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reading the CSV text ----------------------------------------------------------------

TEST(BhavcopyRead, SurvivesMarksBlanksTrailingCommasQuotesAndLineEnds) {
  // BOM and blanks around the header names, CR LF, a blank line, a quoted name with a
  // comma, a trailing comma the header lacks, and a row one cell short (no PREVCLOSE).
  std::string text =
      "\xEF\xBB\xBF SYMBOL ,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY,ISIN,PREVCLOSE\r\n"
      "\r\n"
      "\"A,B\",EQ,1,2,0.5,1.5,10,INE1,1.4,\r\n"
      "  CCC  , BE ,3,4,2,3.5,20,INE2\r\n"
      "   \r\n";
  ParsedDay day = parse(text, kDay);
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[0].symbol, "A,B");
  EXPECT_EQ(day[0].prev, std::optional<double>(1.4));
  EXPECT_EQ(day[1].symbol, "CCC");
  EXPECT_EQ(day[1].series, "BE");
  EXPECT_EQ(day[1].isin, "INE2");
  EXPECT_EQ(day[1].prev, std::nullopt);
}

TEST(BhavcopyRead, MarkBeforeAQuotedHeaderOrRepeated) {
  const std::string quoted =
      "\xEF\xBB\xBF\"SYMBOL\",\"SERIES\",\"OPEN\",\"HIGH\",\"LOW\",\"CLOSE\",\"TOTTRDQTY\"\n"
      "\"ABC\",\"EQ\",1,2,0.5,1.5,10\n";
  const std::string twice =
      "\xEF\xBB\xBF\xEF\xBB\xBF SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY\nABC,EQ,1,2,0.5,1.5,10\n";
  for (const std::string& text : {quoted, twice}) {
    ParsedDay day = parse(text, kDay);
    ASSERT_EQ(day.size(), 1u) << text;
    EXPECT_EQ(day[0].symbol, "ABC");
    EXPECT_EQ(day[0].volume, 10);
  }
}

TEST(BhavcopyRead, SkipsARowWithMoreCellsThanTheHeader) {
  std::string text =
      "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY\n"
      "AAA,EQ,1,2,0.5,1.5,10,surplus\n"
      "BBB,EQ,1,2,0.5,1.5,10\n";
  ParsedDay day = parse(text, kDay);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].symbol, "BBB");
}

TEST(BhavcopyRead, ErrorsNameTheProblem) {
  struct Case {
    std::string blob;
    std::string exchange;
    std::string message;
  } cases[] = {
      {"Date,Open,Close\n1,2,3\n", "NSE", "Unrecognised bhavcopy layout: Date,Open,Close"},
      {"A,B,C,D,E,F,G,H,I,J,K,L\n", "NSE", "Unrecognised bhavcopy layout: A,B,C,D,E,F,G,H"},
      {"Date,Open,Close\n", "BSE", "Unrecognised BSE bhavcopy layout: Date,Open,Close"},
      // A web page where a file was expected.
      {"\n  <!DOCTYPE html><html><body>Not here</body></html>\n", "NSE", "Unrecognised bhavcopy layout: "},
      // The detecting column without a required one.
      {"SYMBOL,SERIES,OPEN,HIGH,LOW,TOTTRDQTY\n", "NSE", "CLOSE"},
      {"SC_CODE,SC_NAME,SC_GROUP,OPEN,HIGH,LOW,CLOSE\n", "BSE", "VOLUME"},
      {"SYMBOL,SERIES\nA\xE9,EQ\n", "NSE", "UTF-8"},
      {testing::make_zip({{"readme.txt", "x"}}), "NSE", "zip has no CSV"},
      {"PK\x03\x04 this is no archive", "NSE", "zip"},
      // Lower case "bse" reads the file as an NSE file.
      {testing::bse_old_csv(kDay, {}), "bse", "Unrecognised bhavcopy layout: SC_CODE,SC_NAME"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of(c.blob, c.exchange), HasSubstr(c.message)) << c.blob.substr(0, 40);
  }
}

TEST(BhavcopyRead, HeaderOnlyGivesAnEmptyDay) {
  EXPECT_TRUE(parse(testing::nse_udiff_csv(kDay, {}), kDay).empty());
  EXPECT_TRUE(parse(testing::bse_old_csv(kDay, {}), kDay, "BSE").empty());
}

// ---- The file's own date ------------------------------------------------------------------

TEST(BhavcopyDate, AFileOfAnotherDayIsRefusedInEveryLayoutThatCarriesItsDate) {
  struct Case {
    const char* name;
    const char* exchange;
    std::string (*make)(std::int64_t, const std::vector<BhavRow>&);
    bool dated;
  } cases[] = {{"nse old", "NSE", testing::nse_old_csv, true},
               {"nse udiff", "NSE", testing::nse_udiff_csv, true},
               {"bse udiff", "BSE", testing::bse_udiff_csv, true},
               {"bse old (no date column)", "BSE", testing::bse_old_csv, false}};
  for (const auto& c : cases) {
    const bool bse = std::string_view(c.exchange) == "BSE";
    const std::vector<BhavRow> rows = {{.symbol = bse ? "500002" : "ABB", .series = bse ? "A" : "EQ", .open = 1,
                                        .high = 1, .low = 1, .close = 1, .ticker = "ABB"}};
    const std::string yesterday = c.make(util::add_days(kDay, -1), rows);
    EXPECT_EQ(parse(c.make(kDay, rows), kDay, c.exchange).size(), 1u) << c.name;
    if (!c.dated) {
      EXPECT_EQ(parse(yesterday, kDay, c.exchange).at(0).date, kDay) << c.name;
      continue;
    }
    try {
      parse(testing::make_zip({{"day.csv", yesterday}}), kDay, c.exchange);
      ADD_FAILURE() << c.name << ": another day's file was read";
    } catch (const WrongDay& e) {
      EXPECT_EQ(e.file_date(), util::add_days(kDay, -1)) << c.name;
      EXPECT_EQ(e.asked(), kDay) << c.name;
      EXPECT_STREQ(e.what(), "the file is of 04-01-2024, not of 05-01-2024") << c.name;
    }
  }
}

TEST(BhavcopyDate, DateCellsInTheFormsKnownAndCellsThatCannotBeTrusted) {
  const std::string head = "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY,TIMESTAMP\n";
  enum Outcome { read, wrong_day, unreadable };  // of the file asked for as of 2020-07-13
  struct Case {
    std::string cell;
    Outcome want;
  } cases[] = {{"13-JUL-2020", read},           {"13-Jul-20", read},
               {" 13-jul-2020 ", read},         {"2020-07-13", read},
               {"", read},                      {"13.07.2020", read},
               {"13/07/2020", read},            {"13-07-2020", read},
               {"13.JUL.2020", read},           {"13-JUL-2020 00:00:00", read},
               {"2020-07-13T00:00:00", read},   {"13.07.2020 15:30", read},
               {"2020-07-13 00:00:00.000", read}, {"14-JUL-2020", wrong_day},
               {"13-JUL-2017", wrong_day},      {"13-Jul-19", wrong_day},
               {"14.07.2020", wrong_day},       {"2020-07-14T00:00:00", wrong_day},
               {"n/a", unreadable},             {"31-FEB-2020", unreadable},
               {"07/13/2020", unreadable},      {"13-07-20", unreadable},
               {"July 13th 2020", unreadable},  {"13-JUL-2020 noon", unreadable},
               {"13.07-2020", unreadable},      {"2020-07-13T", unreadable}};
  for (const auto& c : cases) {
    const std::string text = head + "ABC,EQ,1,1,1,1,1," + c.cell + "\n";
    switch (c.want) {
      case read:
        EXPECT_EQ(parse(text, 20200713).size(), 1u) << c.cell;
        break;
      case wrong_day:
        EXPECT_THROW(parse(text, 20200713), WrongDay) << c.cell;
        break;
      case unreadable:
        try {
          parse(text, 20200713);
          ADD_FAILURE() << c.cell << ": taken as the day asked";
        } catch (const WrongDay&) {
          ADD_FAILURE() << c.cell << ": read as a day";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(e.what(), "the file's trade date \"" + util::trim(c.cell) + "\" is in no form known here");
        }
        break;
    }
  }
  // Only the rows the day keeps are judged: a series that is not stored says nothing.
  EXPECT_EQ(parse(head + "BOND,N1,1,1,1,1,1,14-JUL-2020\nABC,EQ,1,1,1,1,1,13-JUL-2020\n", 20200713).size(), 1u);
  // One row of another day among the day's is enough to refuse the file.
  EXPECT_THROW(parse(head + "ABC,EQ,1,1,1,1,1,13-JUL-2020\nXYZ,EQ,1,1,1,1,1,10-JUL-2020\n", 20200713), WrongDay);
}

TEST(BhavcopyRows, RowsOfOnePairThatDisagreeAreNamedOnce) {
  const std::string text =
      "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY\n"
      "SAME,EQ,1,2,1,2,10\n"
      "SAME,EQ,1,2,1,2,10\n"   // a plain repeat says nothing
      "DUP,EQ,1,1,1,1,1\n"
      "DUP,EQ,2,2,2,2,2\n"
      "DUP,EQ,3,3,3,3,3\n"     // named once
      "VOL,BE,1,1,1,1,1\n"
      "VOL,BE,1,1,1,1,7\n"
      "VOL,EQ,5,5,5,5,5\n";    // another series: no duplicate
  ReadNotes notes;
  ParsedDay day = parse(text, kDay, "NSE", &notes);
  EXPECT_EQ(day.size(), 4u);
  EXPECT_EQ(find(day, "DUP", "EQ")->close, 1.0);  // the first row stays
  EXPECT_EQ(notes.disagreeing, (std::vector<std::string>{"DUP EQ", "VOL BE"}));
}

// An open, high, low or close that is negative, not a number or above MAX_PRICE, or a negative
// volume, makes the row unusable: it is left out and named, as is a row with such a close. Rows without a price, with
// a close of 0 or without a symbol are left out unnamed; prices of 0 and MAX_PRICE itself stay.
TEST(BhavcopyRows, RowsWithUnusablePricesAreLeftOutAndNamed) {
  std::string text = "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY\n";
  std::vector<std::string> named;
  int k = 0;
  for (const char* bad : {"-1", "-0.05", "abc", "nan", "inf", "-inf", "1e300", "1000000000.01", "1,5", "--"}) {
    for (int col = 0; col < 4; ++col) {
      std::string cells[4] = {"10", "12", "9", "11"};
      cells[col] = std::string("\"") + bad + "\"";
      const std::string sym = "BAD" + std::to_string(k++);
      text += sym + ",EQ," + cells[0] + "," + cells[1] + "," + cells[2] + "," + cells[3] + ",5\n";
      named.push_back(sym + " EQ");
    }
  }
  text +=
      "NEGVOL,EQ,10,12,9,11,-5\n"
      "ZEROS,EQ,0,0,0,1,5\n"
      "TOP,EQ,1000000000,1000000000,1000000000,1000000000,5\n"
      "NOLOW,EQ,1,1,,1,5\n"
      "ZEROCLOSE,EQ,1,1,1,0,5\n"
      ",EQ,-1,1,1,1,5\n"
      "N1ROW,N1,-1,1,1,1,5\n"       // a series not stored is not judged
      "TWICE,BE,-1,1,1,1,5\n"
      "TWICE,BE,1,1,1,-1,5\n"       // named once
      "TWICE,BE,1,2,1,2,5\n";       // a good row of the pair after them stays
  named.push_back("NEGVOL EQ");
  named.push_back("TWICE BE");
  ReadNotes notes;
  const ParsedDay day = parse(text, kDay, "NSE", &notes);
  std::vector<std::string> got;
  for (const auto& r : day) got.push_back(r.symbol + "/" + r.series);
  EXPECT_EQ(got, (std::vector<std::string>{"ZEROS/EQ", "TOP/EQ", "TWICE/BE"}));
  EXPECT_EQ(notes.unusable, named);
  EXPECT_EQ(find(day, "TWICE", "BE")->close, 2.0);
  EXPECT_TRUE(notes.disagreeing.empty());

  // BSE rows go the same way.
  const std::string bse = testing::bse_udiff_csv(
      kDay, {{.symbol = "500001", .series = "A", .open = -5, .high = 1, .low = 1, .close = 1, .ticker = "NEG"},
             {.symbol = "500002", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1, .ticker = "OK"}});
  ReadNotes bse_notes;
  const ParsedDay bse_day = parse(bse, kDay, "BSE", &bse_notes);
  ASSERT_EQ(bse_day.size(), 1u);
  EXPECT_EQ(bse_day[0].symbol, "500002");
  EXPECT_EQ(bse_notes.unusable, (std::vector<std::string>{"500001 EQ"}));
}

// A volume cell that is no whole number of shares in range leaves its row out, named as a row
// with an unusable price is: the exchanges' files give digits alone, so no row of theirs is lost.
TEST(BhavcopyRows, VolumeCellsThatAreNoWholeNumberOfSharesLeaveTheirRowOutNamed) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cells = {
      {"0", 0},
      {"12", 12},
      {" 12 ", 12},
      {"12.0", 12},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"12.7", std::nullopt},
      {"-0.5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"12.", std::nullopt},
      {"1e20", std::nullopt},
      {"1E3", std::nullopt},
      {"1,000", std::nullopt},
      {"nan", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const char* exchange : {"NSE", "BSE"}) {
    SCOPED_TRACE(exchange);
    const bool bse = std::string_view(exchange) == "BSE";
    std::string text = bse ? "SC_CODE,SC_NAME,SC_GROUP,SC_TYPE,OPEN,HIGH,LOW,CLOSE,NO_OF_SHRS\n"
                           : "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY\n";
    std::vector<std::string> named;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const std::string sym = std::to_string(500000 + i);
      text += sym + (bse ? ",NAME,A,Q" : ",EQ") + ",10,12,9,11,\"" + cells[i].first + "\"\n";
      if (!cells[i].second) named.push_back(sym + " EQ");
    }
    ReadNotes notes;
    const ParsedDay day = parse(text, kDay, exchange, &notes);
    EXPECT_EQ(notes.unusable, named);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const DayRow* row = find(day, std::to_string(500000 + i), "EQ");
      EXPECT_EQ(row ? std::optional(row->volume) : std::nullopt, cells[i].second) << "cell \"" << cells[i].first << '"';
    }
  }
}

// ---- Zip archives ---------------------------------------------------------------------------

TEST(BhavcopyZip, ReadsItsOneCsvMemberAndRefusesSeveral) {
  std::string first = testing::nse_old_csv(kDay, {{.symbol = "FIRST", .open = 1, .high = 1, .low = 1, .close = 1}});
  std::string second = testing::nse_old_csv(kDay, {{.symbol = "SECOND", .open = 1, .high = 1, .low = 1, .close = 1}});
  ParsedDay day = parse(testing::make_zip({{"notes.txt", "SYMBOL\nX\n"}, {"sub/B.Csv", first}}), kDay);
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0].symbol, "FIRST");
  EXPECT_EQ(parse(testing::make_zip({{"DATA.CSV", second}}), kDay).at(0).symbol, "SECOND");

  // Which of two price files is the day's cannot be told: none is read.
  try {
    parse(testing::make_zip({{"notes.txt", "x"}, {"sub/B.Csv", first}, {"A.csv", second}}), kDay);
    ADD_FAILURE() << "a zip of two price files was read";
  } catch (const SeveralFiles& e) {
    EXPECT_EQ(e.names(), (std::vector<std::string>{"sub/B.Csv", "A.csv"}));
    EXPECT_STREQ(e.what(), "zip holds 2 price files (sub/B.Csv, A.csv)");
  }
}

// An archive made on a Mac carries a resource-fork copy of the file in a "__MACOSX" folder, at
// its top or beside the file deeper down, in any letter case: the one price file is read, not
// refused as one of two.
TEST(BhavcopyZip, MacResourceForksAreNoPriceFiles) {
  std::string day_csv = testing::nse_old_csv(kDay, {{.symbol = "ONE", .open = 1, .high = 1, .low = 1, .close = 1}});
  const std::string fork = "\x00\x05\x16\x07\x00\x02\x00\x00Mac OS X";
  for (const auto& members : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"__MACOSX/._cm05JAN2024bhav.csv", fork}, {"cm05JAN2024bhav.csv", day_csv}},
           {{"cm05JAN2024bhav.csv", day_csv}, {"__MACOSX/sub/._cm05JAN2024bhav.csv", fork}},
           {{"__macosx/._cm05JAN2024bhav.csv", fork},
            {"data/__MACOSX/._cm05JAN2024bhav.csv", fork},
            {"data/cm05JAN2024bhav.csv", day_csv},
            {"a/b/__MacOSX/c/x.csv", fork}}}) {
    const ParsedDay day = parse(testing::make_zip(members), kDay);
    ASSERT_EQ(day.size(), 1u);
    EXPECT_EQ(day[0].symbol, "ONE");
  }
  EXPECT_EQ(error_of(testing::make_zip({{"__MACOSX/._cm05JAN2024bhav.csv", fork}})), "zip has no CSV");
  // Only a folder of that very name: a file or folder whose name merely holds it is read.
  EXPECT_THROW(parse(testing::make_zip({{"x__MACOSX/a.csv", day_csv}, {"__MACOSX.csv", day_csv}}), kDay),
               SeveralFiles);
}

TEST(BhavcopyZip, RefusesAMemberOver64MiB) {
  std::string zip = testing::make_zip({{"big.csv", "SYMBOL\n"}});
  // Make the central directory claim 64 MiB + 1 byte for the member.
  std::size_t cd = zip.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  std::uint32_t size = (64u << 20) + 1;
  std::memcpy(&zip[cd + 24], &size, 4);
  EXPECT_THAT(error_of(zip), HasSubstr("larger than 64 MiB"));
}

// ---- Row rules ------------------------------------------------------------------------------

TEST(BhavcopyRows, NseRowsAreFilteredNumberedAndDeduplicated) {
  std::string text =
      "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY,PREVCLOSE\n"
      "BOND1,N1,1,1,1,1,1,1\n"      // series not stored
      "SPACED, EQ ,1,1,1,1,1,1\n"   // series with blanks stays as EQ
      "NA,EQ,1,1,1,1,1,NA\n"        // the text NA is a symbol, and no previous close
      "NOCLOSE,EQ,1,1,1,,1,1\n"
      "ZERO,EQ,1,1,1,0,1,1\n"
      "TEXT,EQ,1,1,1,abc,1,1\n"
      "INF,EQ,1,1,1,inf,1,1\n"
      "NOOPEN,EQ,,1,1,1,1,1\n"
      "NOVOL,EQ,1,1,1,1,,1\n"       // no whole number of shares: left out, named
      "FRAC,EQ,1,1,1,1,12.9,1\n"
      ",EQ,1,1,1,1,1,1\n"           // empty symbol
      "DUP,EQ,1,1,1,1,1,1\n"
      "DUP,EQ,2,2,2,2,2,2\n"        // the first of a (symbol, series) pair stays
      "DUP,BE,3,3,3,3,3,3\n"
      "eq,eq,1,1,1,1,1,1\n";        // the series test is case-sensitive
  ParsedDay day = parse(text, kDay);
  std::vector<std::string> got;
  for (const auto& r : day) got.push_back(r.symbol + "/" + r.series);
  EXPECT_EQ(got, (std::vector<std::string>{"SPACED/EQ", "NA/EQ", "DUP/EQ", "DUP/BE"}));
  EXPECT_EQ(find(day, "NA", "EQ")->prev, std::nullopt);
  EXPECT_EQ(find(day, "DUP", "EQ")->close, 1.0);
  for (const auto& r : day) EXPECT_EQ(r.date, kDay);
}

TEST(BhavcopyRows, BseUdiffKeepsSharesAndFoldsGroups) {
  std::vector<BhavRow> rows = {
      {.symbol = "500002", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1, .ticker = "ABB"},
      {.symbol = "540001", .series = "MT", .open = 1, .high = 1, .low = 1, .close = 1, .ticker = "SMEA"},
      {.symbol = "800001", .series = "F", .open = 1, .high = 1, .low = 1, .close = 1, .type = "STK"},
      {.symbol = "900001", .series = "A", .open = 1, .high = 1, .low = 1, .close = 1, .type = "DBT"},
  };
  ParsedDay day = parse(testing::bse_udiff_csv(kDay, rows), kDay, "BSE");
  ASSERT_EQ(day.size(), 3u);  // the STK rows, whatever their group
  EXPECT_EQ(day[0].series, "EQ");
  EXPECT_EQ(day[0].ticker, "ABB");
  EXPECT_EQ(day[1].series, "SM");
  EXPECT_EQ(day[2].symbol, "800001");

  // Without any STK row, every row outside the debt groups stays.
  for (auto& r : rows) r.type = "OTH";
  day = parse(testing::bse_udiff_csv(kDay, rows), kDay, "BSE");
  std::vector<std::string> got;
  for (const auto& r : day) got.push_back(r.symbol);
  EXPECT_EQ(got, (std::vector<std::string>{"500002", "540001", "900001"}));
}

TEST(BhavcopyRows, BseOldTypesVolumesAndScripCodes) {
  // No SC_TYPE column: every row counts as a share, debt groups included; both volume
  // columns: NO_OF_SHRS wins; a scrip code written "500002.0" loses its ".0".
  std::string text =
      "SC_CODE,SC_NAME,SC_GROUP,OPEN,HIGH,LOW,CLOSE,VOLUME,NO_OF_SHRS\n"
      "500002.0,ABB LTD.    ,A ,1,1,1,1,99,7\n"
      "800001,DEBT,F ,1,1,1,1,99,8\n"
      "540001,SME,IT,1,1,1,1,99,9\n";
  ParsedDay day = parse(text, kDay, "BSE");
  ASSERT_EQ(day.size(), 3u);
  EXPECT_EQ(day[0].symbol, "500002");
  EXPECT_EQ(day[0].name, "ABB LTD.");
  EXPECT_EQ(day[0].volume, 7);
  EXPECT_EQ(day[1].series, "EQ");
  EXPECT_EQ(day[2].series, "SM");
  EXPECT_EQ(day[2].ticker, "");

  // With SC_TYPE, only type Q stays; when no row is Q, every non-debt group stays.
  std::string typed =
      "SC_CODE,SC_NAME,SC_GROUP,SC_TYPE,OPEN,HIGH,LOW,CLOSE,VOLUME\n"
      "1,X,A,Q,1,1,1,1,1\n"
      "2,Y,A,B,1,1,1,1,1\n";
  EXPECT_EQ(parse(typed, kDay, "BSE").size(), 1u);
  std::string untyped =
      "SC_CODE,SC_NAME,SC_GROUP,SC_TYPE,OPEN,HIGH,LOW,CLOSE,VOLUME\n"
      "1,X,A,B,1,1,1,1,1\n"
      "2,Y,G,B,1,1,1,1,1\n";
  ParsedDay u = parse(untyped, kDay, "BSE");
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].symbol, "1");
}

// ---- Real exchange files --------------------------------------------------------------------

fs::path realdata() { return fs::path(KESTRIX_REALDATA); }

#define REQUIRE_REALDATA()                                                          \
  if (!fs::exists(realdata())) GTEST_SKIP() << "real data folder absent: " << realdata()

// The day of a file named DDMMMYYYY.csv (the one renamed sample is of 29 July 2022).
std::int64_t date_of_file(const fs::path& file) {
  const std::string stem = file.stem().string();
  if (stem == "Sample_BhavCopy") return 20220729;
  return util::ymd(std::stoi(stem.substr(5, 4)), util::month_from_name(stem.substr(2, 3)), std::stoi(stem.substr(0, 2)));
}

// Rows a plain comma split finds worth keeping: (symbol, series) -> close, first one wins.
std::map<std::pair<std::string, std::string>, std::string> naive_nse_old(const std::string& text) {
  std::map<std::pair<std::string, std::string>, std::string> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) f.push_back(cell);
    if (f.size() < 9) continue;
    bool stored = std::find(config::STORED_SERIES.begin(), config::STORED_SERIES.end(), f[1]) !=
                  config::STORED_SERIES.end();
    if (stored && std::stod(f[5]) > 0) out.emplace(std::pair(f[0], f[1]), f[5]);
  }
  return out;
}

TEST(BhavcopyRealFiles, NseOldLayoutFilesMatchAPlainReading) {
  REQUIRE_REALDATA();
  int files = 0;
  for (const auto& e : fs::directory_iterator(realdata() / "nse_bhav_old")) {
    std::string text = util::read_file(e.path());
    const std::int64_t date = date_of_file(e.path());
    ParsedDay day = parse(text, date);
    auto expected = naive_nse_old(text);
    ASSERT_EQ(day.size(), expected.size()) << e.path();
    for (const auto& r : day) {
      ASSERT_EQ(r.close, std::stod(expected.at({r.symbol, r.series}))) << e.path() << " " << r.symbol;
      ASSERT_EQ(r.date, date);
      ASSERT_TRUE(r.prev.has_value()) << e.path() << " " << r.symbol;
    }
    // Under any other day the file is refused: its TIMESTAMP says which day it is.
    EXPECT_THROW(parse(text, util::add_days(date, 1)), WrongDay) << e.path();
    ++files;
  }
  EXPECT_GE(files, 10);

  ParsedDay d1994 = parse(util::read_file(realdata() / "nse_bhav_old/03NOV1994.csv"), 19941103);
  const DayRow* abb = find(d1994, "ABB", "EQ");
  ASSERT_NE(abb, nullptr);
  EXPECT_EQ(abb->close, 715.0);
  EXPECT_EQ(abb->volume, 100);
  EXPECT_EQ(abb->prev, std::optional<double>(0.0));
  EXPECT_EQ(abb->isin, "");  // the early layout has no ISIN column

  ParsedDay d2017 = parse(util::read_file(realdata() / "nse_bhav_old/10JUL2017.csv"), 20170710);
  const DayRow* m = find(d2017, "20MICRONS", "EQ");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->open, 40.3);
  EXPECT_EQ(m->high, 41.2);
  EXPECT_EQ(m->low, 39.2);
  EXPECT_EQ(m->close, 40.75);
  EXPECT_EQ(m->volume, 22313);
  EXPECT_EQ(m->isin, "INE144J01027");
  EXPECT_EQ(m->prev, std::optional<double>(39.05));
}

TEST(BhavcopyRealFiles, NseUdiffFile) {
  REQUIRE_REALDATA();
  std::string text = util::read_file(realdata() / "nse_udiff/BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv");
  ParsedDay day = parse(text, 20250829);
  std::set<std::string> series;
  for (const auto& r : day) series.insert(r.series);
  EXPECT_EQ(series, (std::set<std::string>{"BE", "BL", "BZ", "EQ", "SM", "ST", "SZ"}));
  EXPECT_EQ(day.size(), 2117u + 322 + 269 + 94 + 24 + 17 + 1);
  const DayRow* z = find(day, "ZYDUSWELL", "EQ");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->close, 2018.70);
  EXPECT_EQ(z->prev, std::optional<double>(2031.00));
  EXPECT_EQ(z->volume, 28546);
  EXPECT_EQ(z->isin, "INE768C01010");
  EXPECT_EQ(z->name, "ZYDUS WELLNESS LIMITED");
  EXPECT_EQ(z->ticker, "");
  EXPECT_EQ(find(day, "SGBJUN28", "GB"), nullptr);

  // The same file zipped, as the archive serves it.
  EXPECT_EQ(parse(testing::make_zip({{"BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv", text}}), 20250829).size(),
            day.size());
}

TEST(BhavcopyRealFiles, RealFilesWithTheirDatesWrittenInOtherKnownFormsReadTheSame) {
  REQUIRE_REALDATA();
  const auto same = [](const ParsedDay& a, const ParsedDay& b) {
    const auto key = [](const DayRow& r) {
      return std::tuple(r.symbol, r.series, r.date, r.open, r.high, r.low, r.close, r.volume, r.isin, r.name,
                        r.ticker, r.prev);
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [&](const DayRow& x, const DayRow& y) { return key(x) == key(y); });
  };
  struct Case {
    const char* file;
    std::int64_t date;
    std::string cell;  // as the file writes it
    std::vector<std::string> forms;
  } cases[] = {{"nse_bhav_old/14JUL2020.csv", 20200714, "14-JUL-2020",
                {"14.07.2020", "14/07/2020", "14-07-2020", "14-JUL-2020 00:00:00", "14.07.2020 00:00"}},
               {"nse_udiff/BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv", 20250829, "2025-08-29",
                {"2025-08-29T00:00:00", "29.08.2025", "29-08-2025 00:00:00.000", "29-Aug-2025"}}};
  for (const auto& c : cases) {
    const std::string text = util::read_file(realdata() / c.file);
    const ParsedDay want = parse(text, c.date);
    ASSERT_FALSE(want.empty()) << c.file;
    for (const auto& form : c.forms) {
      std::string other = text;
      for (std::size_t at = 0; (at = other.find(c.cell, at)) != std::string::npos; at += form.size())
        other.replace(at, c.cell.size(), form);
      EXPECT_TRUE(same(parse(other, c.date), want)) << c.file << " " << form;
      EXPECT_THROW(parse(other, util::add_days(c.date, -1)), WrongDay) << c.file << " " << form;
    }
  }
}

TEST(BhavcopyRealFiles, BseOldLayoutFilesOriginalZippedAndRewritten) {
  REQUIRE_REALDATA();
  ParsedDay d = parse(util::read_file(realdata() / "bse_bhav_old/EQ080719.CSV"), 20190708, "BSE");
  const DayRow* abb = find(d, "500002", "EQ");
  ASSERT_NE(abb, nullptr);
  EXPECT_EQ(abb->name, "ABB LTD.");
  EXPECT_EQ(abb->open, 1543.00);
  EXPECT_EQ(abb->close, 1484.85);
  EXPECT_EQ(abb->volume, 14648);
  EXPECT_EQ(abb->prev, std::optional<double>(1543.35));
  EXPECT_EQ(abb->isin, "");
  int sme = 0;
  for (const auto& r : d) sme += r.series == "SM";
  EXPECT_EQ(sme, 71 + 4 + 3);  // groups M, MT and IF

  ParsedDay z = parse(util::read_file(realdata() / "bse_bhav_old/EQ060521_CSV.ZIP"), 20210506, "BSE");
  EXPECT_EQ(z.size(), 3156u);  // the type Q rows
  ASSERT_NE(find(z, "500002", "EQ"), nullptr);
  EXPECT_EQ(find(z, "500002", "EQ")->close, 1381.40);

  for (const auto& e : fs::directory_iterator(realdata() / "bse_bhav_old_rewritten")) {
    ParsedDay r = parse(util::read_file(e.path()), 20150101, "BSE");
    EXPECT_GT(r.size(), 2000u) << e.path();
  }
  ParsedDay q = parse(util::read_file(realdata() / "bse_bhav_old_rewritten/31DEC2015.csv"), 20151231, "BSE");
  const DayRow* emerald = find(q, "538882", "EQ");
  ASSERT_NE(emerald, nullptr);
  EXPECT_EQ(emerald->name, "EMERALD");  // a quoted name with blanks around it
}

TEST(BhavcopyRealFiles, SecurityWiseFileUnderADailyFileNameIsRefused) {
  REQUIRE_REALDATA();
  std::string text = util::read_file(realdata() / "nse_sec_bhavdata_full/cm01012025bhav.csv");
  EXPECT_THAT(error_of(text), HasSubstr("OPEN"));
}

}  // namespace
}  // namespace kestrix::bhavcopy
