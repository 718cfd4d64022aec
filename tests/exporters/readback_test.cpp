/*
 * Checks how the end of a text price file is read back, from single lines up to whole files.
 * parse_text_line turns one line into a date and close, _tail_lines fetches the last non-blank
 * lines, and file_end combines a verdict (whole, cut or missing) with the last dates. Inputs are
 * either bytes stored by the fixture's put or files made by the exporters themselves, so reader
 * and writers are held to the same layout. Long inputs are compared with reference_tail, a simple
 * splitter over the full text.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <tuple>

#include "kestrix/exporters/ascii.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace ascii = kestrix::exporters::ascii;
using ascii::DateClose;
using kestrix::bars::Bars;
using kestrix::config::CorvToolFormat;

class ReadBack : public ::testing::Test {
 protected:
  // Binary mode keeps the line ends exactly as given, which the cut and whole verdicts depend on.
  // The temporary stream closes at the end of its statement, so the bytes are on file before the
  // path is returned. A name used again is overwritten.
  fs::path put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  kestrix::testing::TempDir tmp_{"kestrix-readback-"};
  const fs::path dir = tmp_.path();
};

// The last n non-blank lines of a whole text, split at CR LF, LF and CR.
std::vector<std::string> reference_tail(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  std::string cur;
  // True while characters have been read since the last break, so that a last line without a line
  // end is still kept.
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // CR LF counts as one break; without the skip it would add an empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(cur);
      cur.clear();
      open = false;
    } else {
      cur += text[i];
      open = true;
    }
  }
  if (open) lines.push_back(cur);
  // Blank lines must go before the cut to n, or they would use up places: "a\n\nb\n" with n = 2
  // has to give a and b.
  std::erase_if(lines, [](const std::string& l) { return l.find_first_not_of(" \t") == std::string::npos; });
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

TEST(ParseTextLine, EachFormat) {
  const CorvToolFormat cv;
  struct Case {
    std::string fmt, line;
    std::optional<DateClose> want;
  };
  // A line needs a real calendar date and a numeric close, but not a volume: five nt8 fields are
  // enough. Extra csv fields are ignored, while corvtool wants exactly the columns of its layout.
  // An amibroker ticker may itself hold commas, as in "A,B,20240105,...", so the date cannot be
  // found by counting from the front. Headers, short lines and an unknown format name give nullopt
  // and do not throw.
  const Case cases[] = {
      {"csv", "2024-01-05,123.4500,125.0000,122.1000,124.3000,123456", DateClose{20240105, 124.3}},
      {"csv", "Date,Open,High,Low,Close,Volume", std::nullopt},
      {"csv", "2024-01-05,1,2,0.5, 1.5e1 ,9,extra,fields", DateClose{20240105, 15.0}},
      {"csv", "2024-01-05,1,2,0.5", std::nullopt},
      {"amibroker", "A,B,20240105,1,2,0.5,1.5,100", DateClose{20240105, 1.5}},
      {"amibroker", "ABC,20240105,123.4500,125.0000,122.1000,124.3000,123456", DateClose{20240105, 124.3}},
      {"amibroker", "Ticker,Date,Open,High,Low,Close,Volume", std::nullopt},
      {"amibroker", "20240105,1,2,0.5,1.5", std::nullopt},
      {"nt8", "20240105;123.45;125;122.1;124.3;123456", DateClose{20240105, 124.3}},
      {"nt8", "20240105;1;2;0.5", std::nullopt},
      {"nt8", " +20240105 ;1;2;0.5;-0.25", DateClose{20240105, -0.25}},
      {"nt8", "20240105;1;2;0.5;x1", std::nullopt},
      {"nt8", "2024.5;1;2;0.5;1", std::nullopt},
      {"corvtool", "RELIANCE,20240105,123.4500,125.0000,122.1000,124.3000,123456", DateClose{20240105, 124.3}},
      {"corvtool", "RELIANCE,20240105,123.4500,125.0000,122.1000,124.3000,123456,1", std::nullopt},
      {"corvtool", "20240105,123.4500,125.0000,122.1000,124.3000,123456", std::nullopt},
      {"corvtool", "Ticker,Date,Open,High,Low,Close,Volume", std::nullopt},
      {"corvtool", "X,20230229,1,1,1,1,1", std::nullopt},  // no calendar date
      // The other formats check their dates as calendar dates too.
      {"csv", "2023-02-29,1,2,0.5,1.5,9", std::nullopt},
      {"csv", "7,1,2,0.5,1.5,9", std::nullopt},
      {"amibroker", "A,99999999,1,2,0.5,1.5,100", std::nullopt},
      {"amibroker", "A,-20240105,1,2,0.5,1.5,100", std::nullopt},
      {"nt8", "20241301;1;2;0.5;1", std::nullopt},
      {"nt8", "0;1;2;0.5;1", std::nullopt},
      {"metastock", "20240105;1;2;0.5;1", std::nullopt},
      {"csv", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::parse_text_line(c.fmt, c.line, &cv), c.want) << c.fmt << ": " << c.line;

  // These need their own check because NaN is unequal to itself, so comparing a whole DateClose
  // would fail. The first n sits at position 0 in nan and NaN, at 1 in inf and at 2 in -Infinity,
  // which tells the two kinds apart.
  for (std::string close : {"nan", "NaN", "inf", "-Infinity"}) {
    auto p = ascii::parse_text_line("nt8", "20240105;1;2;0.5;" + close);
    ASSERT_TRUE(p.has_value()) << close;
    EXPECT_EQ(std::isnan(p->second), close.find_first_of("nN") == 0) << close;
  }
  // A corvtool line cannot be split without its layout, so leaving it out is an error of the
  // caller and throws, unlike a bad line.
  EXPECT_THROW(ascii::parse_text_line("corvtool", "X,20240105,1,1,1,1,1"), std::invalid_argument);
}

TEST(ParseTextLine, CorvToolLayouts) {
  CorvToolFormat cv;
  // The fields are found by column name, not by a fixed place: here the close comes first and the
  // date last.
  cv.columns = {"Close", "Ticker", "Date"};
  cv.delimiter = "\t";
  cv.date_format = "%d-%m-%Y";
  EXPECT_EQ(ascii::parse_text_line("corvtool", "12.5\tX\t05-01-2024", &cv), (DateClose{20240105, 12.5}));
  EXPECT_EQ(ascii::parse_text_line("corvtool", "12.5\tX\t05-01-2024x", &cv), std::nullopt);  // whole field
  EXPECT_EQ(ascii::parse_text_line("corvtool", "12.5\tX\t5-1-2024", &cv), (DateClose{20240105, 12.5}));
  cv.columns = {"Date", "close"};
  EXPECT_EQ(ascii::parse_text_line("corvtool", "05-01-2024\t12.5", &cv), std::nullopt);
  cv.delimiter = "";
  cv.columns = {"Date"};
  EXPECT_EQ(ascii::parse_text_line("corvtool", "05-01-2024", &cv), std::nullopt);
}

TEST_F(ReadBack, EveryFormatReadsBackWhatWasWritten) {
  std::vector<std::int64_t> d{20231229, 20240101, 20240102, 20240105, 20240229};
  std::vector<double> c{0.5, 100.0, 1234.5678, 0.12345, 99.99};
  const Bars b{d, c, c, c, c, std::vector<std::int64_t>{1, 2, 3, 4, 5}};
  CorvToolFormat plain;
  ascii::write_csv(dir, "A,B", b);
  ascii::write_amibroker(dir, "A,B", b);
  ascii::write_nt8(dir, "A,B", b);
  // The dates come oldest first. Asking for more than there are, as with 12 below, gives the five
  // that exist and no entry for a header.
  EXPECT_EQ(ascii::file_end(ascii::csv_path(dir, "A,B"), "csv", nullptr, 3).dates,
            (std::vector<std::int64_t>{20240102, 20240105, 20240229}));
  EXPECT_EQ(ascii::file_end(ascii::amibroker_path(dir, "A,B"), "amibroker", nullptr, 12).dates, d);
  EXPECT_EQ(ascii::file_end(ascii::nt8_path(dir, "A,B"), "nt8", nullptr, 1).dates, std::vector<std::int64_t>{20240229});
  const auto nt8_lines = ascii::_tail_lines(ascii::nt8_path(dir, "A,B"), 2);
  ASSERT_EQ(nt8_lines.size(), 2u);
  // The close 0.12345 is below 1 and was written with 4 decimals, so the rounded 0.1235 comes back
  // and not the value put in.
  EXPECT_EQ(ascii::parse_text_line("nt8", nt8_lines[0]), (DateClose{20240105, 0.1235}));
  EXPECT_EQ(ascii::parse_text_line("nt8", nt8_lines[1]), (DateClose{20240229, 99.99}));

  // Covers two-digit years, month and weekday names, day of the year and literal percent signs.
  // For 20240229, "%j/%Y" writes 060/2024 (31 days of January plus 29), and the last pattern
  // writes %20240229%.
  for (std::string pattern : {"%Y%m%d", "%d-%m-%Y", "%Y-%m-%d", "%d/%m/%y", "%b %d %Y", "%B-%d-%Y", "%a %d.%m.%Y",
                              "%j/%Y", "%%%Y%m%d%%"}) {
    CorvToolFormat cv;
    cv.date_format = pattern;
    // None of the patterns contains a semicolon, so a date cannot be split into two fields.
    cv.delimiter = ";";
    cv.columns = {"Ticker", "Close", "Date"};
    ascii::write_corvtool(dir, "X", b, cv);
    EXPECT_EQ(ascii::file_end(ascii::corvtool_path(dir, "X", cv), "corvtool", &cv, 12).dates, d) << pattern;
    const auto lines = ascii::_tail_lines(ascii::corvtool_path(dir, "X", cv), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ascii::parse_text_line("corvtool", lines[0], &cv), (DateClose{20240229, 99.99})) << pattern;
  }
}

// One table of file ends against the one reader: the kind of end, the last bar's day, and the
// last dates asked (12, as the one-time check asks) with whether they rise.
TEST_F(ReadBack, FileEndOfEveryKind) {
  using Kind = ascii::FileEnd::Kind;
  const std::string head = "Date,Open,High,Low,Close,Volume\r\n";
  // bar leaves off the line end and line adds CR LF, so a case can choose a wrong end or none.
  const auto bar = [](std::string date) { return date + ",1.0000,2.0000,0.5000,1.5000,100"; };
  const auto line = [&](std::string date) { return bar(date) + "\r\n"; };
  CorvToolFormat cv;
  cv.columns = {"Ticker", "Date", "Close"};
  cv.delimiter = "\t";
  cv.date_format = "%d %b %Y";
  // In this table day is set just for whole files, while dates lists what could be parsed even
  // from a cut one. rise is false when a date repeats or goes back; with no date or a single one
  // it stays true.
  struct Case {
    const char* what;
    const char* fmt;
    std::string text;
    Kind kind;
    std::optional<std::int64_t> day;
    std::vector<std::int64_t> dates;
    bool rise = true;
  };
  // Whole needs a complete bar last, closed by the format's own line end: CR LF for csv and
  // corvtool, LF for nt8. A cut line still gives its date if the close can be read:
  // "2024-01-05,1.0000,2.0000,0.5000,1.5" counts, "2024-01-05,1.00" does not. A good line end is
  // not enough either, as the garbage line shows.
  const Case cases[] = {
      {"whole", "csv", head + line("2024-01-03") + line("2024-01-04") + line("2024-01-05"), Kind::whole, 20240105,
       {20240103, 20240104, 20240105}},
      {"a day repeated", "csv", head + line("2024-01-04") + line("2024-01-05") + line("2024-01-05"), Kind::whole,
       20240105, {20240104, 20240105, 20240105}, false},
      {"back in time", "csv", head + line("2024-01-04") + line("2024-01-03"), Kind::whole, 20240103,
       {20240104, 20240103}, false},
      {"cut mid-line", "csv", head + line("2024-01-04") + "2024-01-05,1.00", Kind::cut, {}, {20240104}},
      {"cut in the volume", "csv", head + line("2024-01-04") + "2024-01-05,1.0000,2.0000,0.5000,1.5", Kind::cut, {},
       {20240104, 20240105}},
      {"no line end at the end", "csv", head + line("2024-01-04") + bar("2024-01-05"), Kind::cut, {},
       {20240104, 20240105}},
      {"a bar alone without its end", "csv", bar("2024-01-05"), Kind::cut, {}, {20240105}},
      {"zeros of a lost write", "csv", head + line("2024-01-04") + std::string(300, '\0'), Kind::cut, {}, {20240104}},
      {"LF in a CR LF format", "csv", head + bar("2024-01-04") + "\n" + bar("2024-01-05") + "\n", Kind::cut, {},
       {20240104, 20240105}},
      {"CR alone", "csv", head + bar("2024-01-04") + "\r" + bar("2024-01-05") + "\r", Kind::cut, {},
       {20240104, 20240105}},
      {"blank lines after", "csv", head + line("2024-01-05") + "\r\n  \r\n", Kind::cut, {}, {20240105}},
      {"a bad last line", "csv", head + line("2024-01-04") + line("2024-01-05") + "garbage\r\n", Kind::cut, {},
       {20240104, 20240105}},
      {"other line breaks", "csv",
       head + bar("2024-01-04") + "\n" + bar("2024-01-05") + "\v" + bar("2024-01-08") + "\xe2\x80\xa8", Kind::cut, {},
       {20240104, 20240105, 20240108}},
      {"U+0085", "csv", head + bar("2024-01-04") + "\n" + bar("2024-01-05") + "\xc2\x85" + line("2024-01-08"),
       Kind::cut, {}, {20240104, 20240105, 20240108}},
      // The dates are read on beyond the first read of the end.
      {"a last line longer than one read", "csv", head + line("2024-01-05") + std::string(5000, 'x') + "\r\n",
       Kind::cut, {}, {20240105}},
      {"white space longer than one read", "csv", head + line("2024-01-05") + std::string(5000, ' ') + "\r\n",
       Kind::cut, {}, {20240105}},
      {"only a header", "csv", head, Kind::cut, {}, {}},
      {"empty", "csv", "", Kind::cut, {}, {}},
      {"NinjaTrader 8", "nt8", "20240104;1;2;0.5;1.5;100\n20240105;1;2;0.5;1.5;100\n", Kind::whole, 20240105,
       {20240104, 20240105}},
      {"CorvTool form", "corvtool", "Ticker\tDate\tClose\r\nX\t04 Jan 2024\t1.5\r\nX\t05 JAN 2024\t1.5\r\n",
       Kind::whole, 20240105, {20240104, 20240105}},
      {"CorvTool form cut", "corvtool", "X\t04 Jan 2024\t1.5\r\nX\t05 Jan 20", Kind::cut, {}, {20240104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = put(c.fmt == std::string("nt8") ? "t.Last.txt" : "t.txt", c.text);
    const ascii::FileEnd end = ascii::file_end(p, c.fmt, &cv, 12);
    EXPECT_EQ(end.kind, c.kind);
    EXPECT_EQ(end.day, c.day);
    EXPECT_EQ(end.dates, c.dates);
    EXPECT_EQ(end.dates_rise(), c.rise);
    EXPECT_EQ(end.last_date(), c.dates.empty() ? std::nullopt : std::optional(c.dates.back()));
    // Asked for none, the same end without dates; asked for one, the newest.
    const ascii::FileEnd plain = ascii::file_end(p, c.fmt, &cv);
    EXPECT_EQ(std::tuple(plain.kind, plain.day, plain.dates.empty()), std::tuple(c.kind, c.day, true));
    EXPECT_EQ(ascii::file_end(p, c.fmt, &cv, 1).last_date(), end.last_date());
  }

  // No file, a folder and a named pipe are missing, and the pipe is never waited on.
  ASSERT_EQ(::mkfifo((dir / "pipe.csv").c_str(), 0600), 0);
  for (const fs::path& p : {dir / "missing.csv", dir, dir / "pipe.csv"}) {
    const ascii::FileEnd end = ascii::file_end(p, "csv", nullptr, 12);
    EXPECT_EQ(end.kind, Kind::missing) << p;
    EXPECT_TRUE(end.dates.empty()) << p;
    EXPECT_FALSE(end.day) << p;
  }

  // Only the last dates asked count: an old repeat further up does not.
  std::string text;
  // Day 2 is written as day 1, so 20240101 stands twice at the top. The last 12 dates are 9 to 20
  // January and rise; asking for 20 takes in the repeat.
  for (int day = 1; day <= 20; ++day) text += fmt::format("202401{:02};1;1;1;1;1\n", day == 2 ? 1 : day);
  EXPECT_TRUE(ascii::file_end(put("x.Last.txt", text), "nt8", nullptr, 12).dates_rise());
  EXPECT_FALSE(ascii::file_end(put("x.Last.txt", text), "nt8", nullptr, 20).dates_rise());
}

// Every writer's file ends whole on its last bar, quoted tickers and CorvTool layouts included;
// a layout whose dates cannot be read back is still judged by its line end. Ends no writer
// leaves are cut: a header alone, another format's line end, a last line longer than a bar.
TEST_F(ReadBack, FileEndIsWholeOnlyAsTheWriterLeavesIt) {
  using Kind = ascii::FileEnd::Kind;
  const std::vector<std::int64_t> d{20240105, 20240229};
  // The last close is NaN on purpose: such a bar is still complete, so the file must count as
  // whole with its day.
  const std::vector<double> c{1234.5678, std::nan("")};
  const Bars b{d, c, c, c, c, std::vector<std::int64_t>{0, 5}};
  CorvToolFormat cv;
  cv.columns = {"Close", "Date", "Ticker", "Volume"};
  cv.delimiter = "\t";
  cv.date_format = "%d %b %Y";
  CorvToolFormat unreadable = cv;
  // A year and a week number do not fix a day, so no date can be read back. The verdict then rests
  // on the line end, and day stays empty.
  unreadable.date_format = "%Y week %U";
  ascii::write_csv(dir, "A", b);
  ascii::write_amibroker(dir, "A,B", b);
  ascii::write_nt8(dir, "A", b);
  ascii::write_corvtool(dir, "C", b, cv);
  // Gives this layout its own file; with the same extension the second write of C would replace
  // the first. It has to be set before the write and before corvtool_path is asked.
  unreadable.extension = ".u";
  ascii::write_corvtool(dir, "C", b, unreadable);
  struct Case {
    const char* fmt;
    fs::path file;
    const CorvToolFormat* cv;
    std::optional<std::int64_t> day;
  };
  for (const Case& k : {Case{"csv", ascii::csv_path(dir, "A"), nullptr, 20240229},
                        Case{"amibroker", ascii::amibroker_path(dir, "A,B"), nullptr, 20240229},
                        Case{"nt8", ascii::nt8_path(dir, "A"), nullptr, 20240229},
                        Case{"corvtool", ascii::corvtool_path(dir, "C", cv), &cv, 20240229},
                        Case{"corvtool", ascii::corvtool_path(dir, "C", unreadable), &unreadable, std::nullopt}}) {
    SCOPED_TRACE(k.file.filename().string());
    const ascii::FileEnd end = ascii::file_end(k.file, k.fmt, k.cv);
    EXPECT_EQ(end.kind, Kind::whole);
    EXPECT_EQ(end.day, k.day);
    const std::string bytes = kestrix::testing::read_file(k.file);
    // Three bytes are more than either line end (LF is one, CR LF two), so the cut also reaches
    // into the last bar.
    const fs::path cut = put("cut", bytes.substr(0, bytes.size() - 3));
    EXPECT_EQ(ascii::file_end(cut, k.fmt, k.cv).kind, Kind::cut);
  }
  const std::string bar = "2024-01-05,1.0000,2.0000,0.5000,1.5000,100";
  // The reader is stricter here than parse_text_line: the five-field csv line has a readable date
  // and close, yet the file is cut because a column is lacking. Also refused are a volume of 1.5,
  // the line end of another format and a doubled CR. In the glued amibroker line the tail
  // "X,20240105,...,100" looks like a good bar, with the rest passing for part of its ticker.
  for (const auto& [fmt, text] : {std::pair{"csv", std::string("Date,Open,High,Low,Close,Volume\r\n")},
                                  {"csv", bar + "\n"},
                                  {"csv", bar + "\r\r\n"},
                                  {"csv", std::string(5000, '1') + "\r\n"},
                                  {"csv", "2024-01-05,1.0000,2.0000,0.5000,100\r\n"},
                                  {"nt8", std::string("20240105;1;2;0.5;1.5;100\r\n")},
                                  {"nt8", std::string("20240105;1;2;0.5;1.5;1.5\n")},
                                  // a bar glued after a cut one: an AmiBroker reader takes it for a ticker
                                  {"amibroker", std::string("X,20240104,1,2,0.5,1.5,1X,20240105,1,2,0.5,1.5,100\r\n")}}) {
    EXPECT_EQ(ascii::file_end(put("t", text), fmt).kind, Kind::cut) << text;
  }
  // The counterpart to the table: the same bar with a plain CR LF is whole, so the line ends alone
  // made it fail above.
  EXPECT_EQ(ascii::file_end(put("t", bar + "\r\n"), "csv").kind, Kind::whole);
  EXPECT_EQ(ascii::file_end(dir / "missing.csv", "csv").kind, Kind::missing);
}

TEST_F(ReadBack, TailLinesAcrossLineBreaksAndBadBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::vector<std::string> want;
  };
  // Besides CR and LF, lines break at vertical tab, form feed, 0x1c to 0x1e, U+0085, U+2028 and
  // U+2029. U+2003 shares its first two bytes with U+2028 but is a space and must stay in the
  // line. Undecodable bytes become U+FFFD: one each for 0xff and 0xfe, one for the unfinished pair
  // e2 80. The literals are split after some escapes because a hex escape takes in all hex digits
  // that follow, so "\x1cd" would be a different character.
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", 2, {"b", "c"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\nc", 2, {"b", "c"}},  // cut last line
      {"a\rb\rc\r", 5, {"a", "b", "c"}},
      {"a\n\n  \n\t\nb\r\n\r\n", 2, {"a", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", 6, {"a", "b", "c", "d", "e", "f"}},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d\xe2\x80\x83\n", 9, {"a", "b", "c", "d\xe2\x80\x83"}},
      {"x\xff\xfey\n\xe2\x80\n", 2, {"x\xef\xbf\xbd\xef\xbf\xbdy", "\xef\xbf\xbd"}},
      {"  keep  \n", 1, {"  keep  "}},
      {"", 3, {}},
      {"\r\n\r\n", 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii::_tail_lines(put("t.txt", c.text), c.n), c.want) << c.text;
}

TEST_F(ReadBack, TailLinesOfLongFilesMatchAWholeRead) {
  std::mt19937_64 rng(5);
  std::string text;
  // Every 97th line may reach 9000 characters, the others 60, and the two line ends are mixed. A
  // length of 0 gives a blank line, which both sides must drop. The text holds no other breaks,
  // since reference_tail knows just CR and LF.
  for (int i = 0; i < 8000; ++i) {
    const int len = std::uniform_int_distribution<int>(0, i % 97 == 0 ? 9000 : 60)(rng);
    text += std::string(static_cast<std::size_t>(len), static_cast<char>('a' + i % 26));
    text += (i % 3 == 0) ? "\r\n" : "\n";
  }
  const fs::path p = put("long.txt", text);
  // From the very last line up to more lines than were written, where the full text has to come
  // back.
  for (std::size_t n : {1u, 2u, 3u, 50u, 137u, 1000u, 7999u, 8000u, 9000u})
    ASSERT_EQ(ascii::_tail_lines(p, n), reference_tail(text, n)) << n;
}

TEST_F(ReadBack, RealCrLfFile) {
  const fs::path real = fs::path(KESTRIX_REALDATA) / "bse_index_history" / "mebinmathewlab" / "CSVForDate.csv";
  // The data folder is set by the build and may be absent; GTEST_SKIP then leaves the test before
  // the read.
  if (!fs::exists(real)) GTEST_SKIP() << "real data folder not found: " << real;
  const std::string text = kestrix::testing::read_file(real);
  for (std::size_t n : {1u, 12u, 13u, 500u, 5000u}) EXPECT_EQ(ascii::_tail_lines(real, n), reference_tail(text, n));
}

TEST_F(ReadBack, TailLinesOfWhatIsNoFile) {
  // Here a missing file or a folder throws, while file_end reports the same two as Kind::missing.
  EXPECT_THROW(ascii::_tail_lines(dir / "missing.csv", 1), std::system_error);
  EXPECT_THROW(ascii::_tail_lines(dir, 1), std::system_error);
}

}  // namespace
