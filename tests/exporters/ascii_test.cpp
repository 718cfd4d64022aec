/*
 * Checks the text files the ascii exporter writes, from a symbol's file name and one number's text
 * up to whole CSV, AmiBroker, CorvTool and NT8 files. Small builders make the bars, a writer puts
 * them in a folder of the test's own, and the test compares the bytes read back. Expected bytes
 * are literals or come by another road: snprintf, fmt, the row writer against the block writer, or
 * one whole write against a write plus appends. The failure tests set a fault-making disk object
 * in scope around the write, then look at what is left in the folder. Random inputs use fixed
 * seeds, so a failing value comes back on the next run.
 */
#include "kestrix/exporters/ascii.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"
#include "support/full_disk.hpp"
#include "kestrix/util/dates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>
#include <atomic>

namespace {

namespace fs = std::filesystem;
namespace ascii = kestrix::exporters::ascii;
using kestrix::bars::Bars;
using kestrix::config::CorvToolFormat;

// Base fixture for the tests that touch the disk. GoogleTest builds a new fixture object for each
// test, so no test sees files another one left.
class TempDir : public ::testing::Test {
 protected:
  // Some tests read a path that may not exist yet, to note the state before a write, so a missing
  // file must not make this throw.
  std::string read(const fs::path& p) const { return kestrix::testing::read_file(p); }
  void put(const fs::path& p, const std::string& bytes) const { std::ofstream(p, std::ios::binary) << bytes; }

  // Must stay declared above dir: members are initialised in the order of declaration, and dir
  // takes its value from this one.
  kestrix::testing::TempDir tmp_{"kestrix-ascii-"};
  const fs::path dir = tmp_.path();
};

// The columns come in the order date, open, high, low, close, volume. Four neighbours share one
// type, so the compiler does not notice two swapped price columns.
Bars make_bars(std::vector<std::int64_t> d, std::vector<double> o, std::vector<double> h, std::vector<double> l,
               std::vector<double> c, std::vector<std::int64_t> v) {
  return Bars{std::move(d), std::move(o), std::move(h), std::move(l), std::move(c), std::move(v)};
}

Bars one_bar() { return make_bars({20240105}, {123.45}, {125}, {122.1}, {124.3}, {123456}); }

// n daily bars from 2 January 2023, each price a quarter above the one before, open to close.
Bars rising_days(int n) {
  std::vector<std::int64_t> d, v;
  // One column serves as open, high, low and close. Quarter steps are exact in binary, so bar 3 is
  // 100.75 and its text 100.7500 needs no rounding.
  std::vector<double> px;
  for (int i = 0; i < n; ++i) {
    d.push_back(kestrix::util::add_days(20230102, i));
    px.push_back(100 + i * 0.25);
    v.push_back(1000 + i);
  }
  return make_bars(d, px, px, px, px, v);
}

// Slice [from, from + n) of b, as the export run hands the bars after a file's last date.
Bars slice(const Bars& b, std::size_t from, std::size_t n) {
  // All six columns are cut with the same from and n, which keeps row i of each one the same day.
  return Bars{b.d.slice(from, n), b.o.slice(from, n), b.h.slice(from, n),
              b.l.slice(from, n), b.c.slice(from, n), b.v.slice(from, n)};
}

// Prices that stress the number text: ties at the fourth decimal, whole numbers, negative
// zero, tiny negatives, NaN, infinities and huge values.
double nasty_price(std::mt19937_64& rng) {
  // A negative NaN is listed beside the plain one because printf may show its sign, while the
  // exporter's text is "nan" for both.
  static const double special[] = {0.0,     -0.0,    0.03125, 0.00005,  -0.00001, 100.0,       1.0,
                                   2.675,   1.00005, 1e15,    1e300,    -1e20,    123456.78905, 0.99995,
                                   std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // Each of the four kinds comes up about a quarter of the time, so even a few hundred bars hold
  // many awkward values.
  std::uniform_int_distribution<int> pick(0, 3);
  switch (pick(rng)) {
    case 0: return special[std::uniform_int_distribution<std::size_t>(0, std::size(special) - 1)(rng)];
    case 1: return static_cast<double>(std::uniform_int_distribution<int>(0, 5000)(rng));  // whole numbers
    // With 1234567 drawn this gives about 123.45675. The double lies a hair above or below that
    // tie, and correct rounding has to follow the exact binary value, not the decimal one.
    case 2: return std::uniform_int_distribution<int>(0, 2000000)(rng) / 10000.0 + 0.00005;  // near a tie
    default: return std::uniform_real_distribution<double>(-10, 5000)(rng);
  }
}

// Gives n bars with strictly rising, valid dates. The four prices of a bar are drawn apart, so
// high can be below low: the writers are expected to copy values, not to judge them.
Bars random_bars(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::int64_t> d, v;
  std::vector<double> o, h, l, c;
  std::int64_t date = 19950103;
  for (std::size_t i = 0; i < n; ++i) {
    d.push_back(date);
    // 19950126 goes to 19950127, and from there 100 - 27 + 1 = 74 is added, giving 19950201.
    // Staying clear of month ends makes each date valid without a calendar.
    date += (date % 100 < 27) ? 1 : 100 - date % 100 + 1;  // day 1..28, months run on
    // After 19951227 the step gives 19951301. Month 13 is over 12, so the date becomes 19960101.
    if (date / 100 % 100 > 12) date = (date / 10000 + 1) * 10000 + 101;
    o.push_back(nasty_price(rng));
    h.push_back(nasty_price(rng));
    l.push_back(nasty_price(rng));
    c.push_back(nasty_price(rng));
    // The range includes negatives and goes past 32 bits, so a narrower integer in the volume path
    // would show.
    v.push_back(std::uniform_int_distribution<std::int64_t>(-5, 5'000'000'000)(rng));
  }
  return make_bars(d, o, h, l, c, v);
}

// The reference text for four decimals. NaN is answered first because snprintf may write "-nan"
// for a negative one.
std::string printf_f4(double x) {
  if (std::isnan(x)) return "nan";
  // 1e300 takes 301 digits plus the point and four decimals, and the largest double takes 309
  // digits, so 512 bytes hold any result uncut.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  return buf;
}

// --- safe ------------------------------------------------------------------------------

TEST(Safe, FileNameForms) {
  // The table fixes three rules. A character that is unfit for a file name becomes one underscore,
  // each leading dot does too, and a name that is exactly a Windows device name, in any case, gets
  // an underscore at its end. So "../../etc/passwd" first has its slashes replaced and then its
  // two leading dots, while the later dots stay. The entry with a zero byte passes its length,
  // since the literal alone would end at that byte.
  const std::pair<std::string, std::string> cases[] = {
      {"RELIANCE", "RELIANCE"},   {"A/B:C", "A_B_C"},   {"a\"b", "a_b"},       {"a\\b", "a_b"},
      {"<>|?*", "_____"},         {"CON", "CON_"},      {"con", "con_"},       {"NUL", "NUL_"},
      {"AUX", "AUX_"},            {"PRN", "PRN_"},      {"COM1", "COM1_"},     {"Com1", "Com1_"},
      {"lpt9", "lpt9_"},          {"COM10", "COM10"},   {"CONSOLE", "CONSOLE"}, {"AUX.", "AUX."},
      {"M&M", "M&M"},             {"CO:N", "CO_N"},     {"BAJAJ-AUTO", "BAJAJ-AUTO"},
      {"Nifty 50", "Nifty 50"},   {"ÉTÉ", "ÉTÉ"},
      // hostile names from outside: they must never leave the folder
      {"..", "__"},               {".", "_"},           {"../../etc/passwd", "___.._etc_passwd"},
      {".hidden", "_hidden"},     {"a.b", "a.b"},       {"", "_"},
      {std::string("a\0b", 3), "a_b"}, {"a\nb\r\tc", "a_b__c"}, {"x\x7f", "x_"},
      {"C:\\Windows\\x", "C__Windows_x"}, {"/abs", "_abs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ascii::safe(in), want) << "symbol: " << in;
}

TEST(Safe, ResultStaysInsideItsFolder) {
  // This folder need not exist: the checks work on path text alone.
  const fs::path out = "/exports/NSE/Stocks/CSV";
  for (std::string s : {"..", "../x", "./..", "a/../../b", "\\..\\..", "", ".", "...", "/", "//", "x/"}) {
    const std::string name = ascii::safe(s);
    // A separator left in the name would make filename() return only the part after it, and the
    // two would differ.
    EXPECT_EQ(fs::path(name).filename().string(), name) << s;
    // These two need checks of their own, because the path checks let them through: filename() of
    // ".." is ".." itself, and the parent of out / ".." is still out as text.
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_EQ((out / name).parent_path(), out) << s;
    EXPECT_EQ(ascii::csv_path(out, s).parent_path(), out) << s;
  }
}

// --- number texts ----------------------------------------------------------------------

TEST(NumberText, F4IsCorrectlyRoundedPrintf) {
  EXPECT_EQ(ascii::_f4_text(1234.5), "1234.5000");
  EXPECT_EQ(ascii::_f4_text(0.05), "0.0500");
  EXPECT_EQ(ascii::_f4_text(-3.14159), "-3.1416");
  // 0.03125 is exactly 1/32, so the fourth decimal sits at 312.5 and goes to the even 312. The
  // negative zero and the tiny negative below keep their minus sign, while NaN loses its own.
  EXPECT_EQ(ascii::_f4_text(0.03125), "0.0312");  // exact tie goes to the even digit
  EXPECT_EQ(ascii::_f4_text(-0.0), "-0.0000");
  EXPECT_EQ(ascii::_f4_text(-0.00001), "-0.0000");
  EXPECT_EQ(ascii::_f4_text(-std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(ascii::_f4_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(ascii::_f4_text(-std::numeric_limits<double>::infinity()), "-inf");
  // 1e20 is beyond the range of a 64-bit integer, so a method that scales into an int64 cannot
  // produce this text.
  EXPECT_EQ(ascii::_f4_text(1e20), "100000000000000000000.0000");  // never an exponent

  // Every count of digits before the point, at both sides of each power of ten.
  for (double p10 = 1; p10 < 1e14; p10 *= 10)
    for (double x : {p10 - 1, p10, p10 + 1, p10 - 0.00005, -p10}) {
      // Taking 0.00005 from 10 gives 9.99995, at the edge where rounding either stays at 9.9999 or
      // carries into a new digit, 10.0000. The carry changes the length of the text, and that is
      // where digit counting goes wrong.
      char want[512];
      std::snprintf(want, sizeof want, "%.4f", x);
      EXPECT_EQ(ascii::_f4_text(x), want) << x;
    }

  std::mt19937_64 rng(7);
  // The values take turns by i % 3: random fractions scaled from about 2^-40 to 2^47, whole
  // numbers divided by a small power of two, and nasty_price as drawn. For i = 20002 the second
  // kind gives 2 / 16 = 0.125, an exact tie at two places that must become 0.12.
  for (int i = 0; i < 40000; ++i) {
    double x = nasty_price(rng);
    if (i % 3 == 0) x = std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), i % 90 - 40);
    if (i % 3 == 1) x = std::ldexp(static_cast<double>(i) - 20000, -(i % 9));  // exact ties at 2 and 4 places
    // The smallest double above zero; its text must be plain zeros, not an exponent. This index
    // and the 5 below belong to the third kind, so they replace a nasty_price draw.
    if (i == 2) x = 5e-324;
    if (i == 5) x = 99999999999999.99;
    // ASSERT and not EXPECT, so that a broken rounding stops at its first value instead of
    // printing thousands.
    ASSERT_EQ(ascii::_f4_text(x), printf_f4(x)) << x;
    for (int places : {0, 1, 2, 3, 4}) {
      std::string got;
      ascii::_append_fixed(got, x, places);
      char want[512];
      std::snprintf(want, sizeof want, "%.*f", places, x);
      // For NaN the sign in snprintf's text depends on the C library, so only the trimmed form
      // below is compared.
      if (!std::isnan(x)) {
        ASSERT_EQ(got, want) << x << " places " << places;
      }
      // Without the fraction's trailing zeros, and then without a point left alone.
      std::string short_want = std::isnan(x) ? "nan" : want;
      // Without this test the loop would eat zeros of a whole number: at 0 places "100" would
      // shrink to "1". With a point, "2.5000" becomes "2.5", and "100.0000" becomes "100." and
      // then "100".
      if (short_want.find('.') != std::string::npos) {
        while (short_want.back() == '0') short_want.pop_back();
        if (short_want.back() == '.') short_want.pop_back();
      }
      // The function returns the end of its text, and the string is built from the two pointers,
      // so no terminating zero is needed.
      char room[ascii::FIXED_ROOM];
      ASSERT_EQ(std::string(room, ascii::_put_fixed_trimmed(room, x, places)), short_want) << x << " places " << places;
    }
  }
}

TEST(NumberText, IntegersAtEveryLengthAndTheirTextOnlyInTheirRoom) {
  // The smallest int64 is listed because its positive counterpart does not exist: code that
  // negates first and then writes digits overflows on it.
  std::vector<std::int64_t> values{0, 7, -7, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min(), 20240229};
  for (int zeros = 0; zeros <= 18; ++zeros) {  // 1 to 10^18, the last power an int64 holds
    std::int64_t p10 = 1;
    for (int k = 0; k < zeros; ++k) p10 *= 10;
    // For 100 this adds 99, 100, 101 and their negatives, the numbers on both sides of a change in
    // length. The largest, 10^18 + 1, still fits an int64.
    for (std::int64_t d : {-1LL, 0LL, 1LL}) values.insert(values.end(), {p10 + d, -(p10 + d)});
  }
  std::mt19937_64 rng(11);
  // Shifting by 0 to 63 bits spreads the values over all lengths. Unshifted draws with the top bit
  // set turn negative in the cast.
  for (int i = 0; i < 2000; ++i) values.push_back(static_cast<std::int64_t>(rng() >> (i % 64)));
  for (std::int64_t v : values) {
    // The eight bytes past INT_ROOM are a fence: filled with '#', they must read the same after
    // the call, or the function wrote outside the room it asks for.
    char room[ascii::INT_ROOM + 8];
    std::memset(room, '#', sizeof room);
    const char* end = ascii::_put_int(room, v);
    // The cast gives both pointers one type, which the string constructor for a range requires.
    EXPECT_EQ(std::string(static_cast<const char*>(room), end), std::to_string(v));
    EXPECT_EQ(std::string(room + ascii::INT_ROOM, sizeof room - ascii::INT_ROOM), "########") << v;
  }
  // A price's text, and whatever it writes past its end, stay within its room.
  for (double x : {0.0, -0.0, 1.5, 99999999.99995, -1234567890123.4567, 1e300, -1e300}) {
    char room[ascii::FIXED_ROOM + 8];
    // Filled once for all five calls, so the fence collects damage from any number of places.
    std::memset(room, '#', sizeof room);
    for (int places = 0; places <= 4; ++places) {
      const char* end = ascii::_put_fixed(room, x, places);
      EXPECT_EQ(std::string(static_cast<const char*>(room), end), fmt::format("{:.{}f}", x, places));
      EXPECT_EQ(std::string(room + ascii::FIXED_ROOM, 8), "########") << x;
    }
  }
}

TEST(NumberText, IsoDateIsTheDateTextOfItsPattern) {
  // 9991231 is 31 December of year 999 and 10101 is 1 January of year 1, so the split into year,
  // month and day must work from the right and not count on eight digits.
  for (std::int64_t d : {19000101LL, 20240229LL, 20231231LL, 9991231LL, 10101LL, 99991231LL}) {
    std::string got;
    ascii::_append_iso_date(got, d);
    EXPECT_EQ(got, kestrix::util::format_date(d, "%Y-%m-%d")) << d;
  }
  // No leap day in 2023, a month 13, a day 0, zero and a negative number: each has to be refused
  // and not written as text that merely looks like a date.
  for (std::int64_t d : {20230229LL, 20241301LL, 20240100LL, 0LL, -20240101LL}) {
    std::string got;
    EXPECT_THROW(ascii::_append_iso_date(got, d), std::invalid_argument) << d;
  }
}

TEST(NumberText, ShortestPriceText) {
  const std::pair<double, std::string> cases[] = {
      {123.45, "123.45"}, {100.0, "100"},       {0.0, "0"},       {2.5, "2.5"},
      {12.34567, "12.3457"}, {12.3456, "12.3456"}, {-0.00001, "-0"}, {std::nan(""), "nan"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  // The text is the four-decimal one with its trailing zeros cut: 12.34567 rounds to 12.3457,
  // 100.0000 becomes 100, and -0.00001 rounds to -0.0000 and keeps its sign as "-0".
  for (const auto& [x, want] : cases) EXPECT_EQ(ascii::_fmt(x), want) << x;
}

// --- date texts ------------------------------------------------------------------------

TEST(TextBuffer, GrowsKeepingItsTextAndASecondOneOnTheThreadIsItsOwn) {
  std::string want;
  {
    // The 8 is only a first size. The loop adds 108890 bytes in all, so the text must survive
    // being moved to larger storage.
    ascii::TextBuffer a(8);
    for (int i = 0; i < 20000; ++i) {  // far past the guess: grows many times
      const std::string piece = std::to_string(i) + ",";
      a.append(piece);
      want += piece;
    }
    ascii::TextBuffer b(8);  // the thread's storage is taken by a
    b.append("second");
    // Going back to a after b was written shows that neither buffer lies over the other's text.
    a.append("!");
    want += "!";
    EXPECT_EQ(b.view(), "second");
    EXPECT_EQ(a.view(), want);
  }
  // The next buffer starts empty on the thread's kept storage.
  ascii::TextBuffer c(4);
  EXPECT_EQ(c.view(), "");
  // Direct writing takes three steps in this order: ask for room, write there, then pass the new
  // end to advance. Until advance is called the buffer does not count the bytes as its text.
  char* p = c.room(3);
  std::memcpy(p, "abc", 3);
  c.advance(p + 3);
  EXPECT_EQ(std::move(c).take(), "abc");
}

TEST(DateTexts, PlainDigitsNeedNoCache) {
  Bars b = make_bars({20240105, 19991231}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
  EXPECT_EQ(ascii::_dates(b, "%Y%m%d"), (std::vector<std::string>{"20240105", "19991231"}));
  // Asked after _dates has run, so an empty answer means the call stored nothing for this pattern.
  EXPECT_FALSE(ascii::_date_cache_size("%Y%m%d").has_value());
}

TEST(DateTexts, EachDateIsFormattedOncePerPattern) {
  // The cache outlives a call and is kept per pattern, so the odd words in the pattern keep other
  // tests from filling the entry that is counted here.
  const std::string pat = "%d/%m/%Y test-only";
  Bars b = make_bars({20240105, 20240105, 20240108}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1});
  EXPECT_FALSE(ascii::_date_cache_size(pat).has_value());
  EXPECT_EQ(ascii::_dates(b, pat),
            (std::vector<std::string>{"05/01/2024 test-only", "05/01/2024 test-only", "08/01/2024 test-only"}));
  // Three bars but two different dates, hence two entries. The second call below must find both
  // and add none.
  EXPECT_EQ(ascii::_date_cache_size(pat), 2u);
  EXPECT_EQ(ascii::_dates(b, pat)[2], "08/01/2024 test-only");
  EXPECT_EQ(ascii::_date_cache_size(pat), 2u);
  // The same dates under another pattern must give that pattern's text, not the one already
  // cached.
  EXPECT_EQ(ascii::_dates(b, "%Y-%m-%d")[0], "2024-01-05");
}

TEST(DateTexts, ThreadsShareTheCache) {
  const std::string pat = "%Y/%m/%d threads";
  std::vector<std::int64_t> d;
  for (int m = 1; m <= 12; ++m)
    for (int day = 1; day <= 28; ++day) d.push_back(20200000 + m * 100 + day);
  const std::vector<double> one(d.size(), 1.0);
  const Bars b{d, one, one, one, one, std::vector<std::int64_t>(d.size(), 1)};
  std::vector<std::thread> pool;
  // The threads only count mismatches, and the main thread checks the total once after the joins.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&, t] {
      // The windows start 20 dates apart and ask for 200 each, so neighbouring threads share 180
      // dates and race to enter them. The first starts at 0 and the last at 140, which reaches the
      // end of the 336 dates and lets the final count be exact.
      for (int round = 0; round < 20; ++round) {
        const Bars part{b.d.slice(static_cast<std::size_t>(t * 20), 200), b.o.slice(0, 200), b.h.slice(0, 200),
                        b.l.slice(0, 200), b.c.slice(0, 200), b.v.slice(0, 200)};
        const auto texts = ascii::_dates(part, pat);
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (texts[i] != fmt::format("{}/{:02}/{:02} threads", part.d[i] / 10000, part.d[i] / 100 % 100,
                                      part.d[i] % 100))
            ++wrong;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ascii::_date_cache_size(pat), d.size());  // 12 x 28 dates, all covered
}

TEST(DateTexts, NoCalendarDateFails) {
  Bars b = make_bars({20230229}, {1}, {1}, {1}, {1}, {1});
  EXPECT_THROW(ascii::_dates(b, "%Y-%m-%d"), std::invalid_argument);
}

// --- row writer and block writer -------------------------------------------------------

class Writers : public TempDir {};

// The rows of `fields` as text columns, built independently of the writers.
std::vector<std::vector<std::string>> as_columns(const std::vector<ascii::Field>& fields, std::size_t n) {
  std::vector<std::vector<std::string>> cols;
  for (const auto& f : fields) {
    std::vector<std::string> col;
    for (std::size_t i = 0; i < n; ++i) {
      // A Const has one text for all rows, the others one value per row. The last branch takes it
      // for granted that the field is an Int; std::get throws if it is not.
      if (auto* c = std::get_if<ascii::Const>(&f)) col.push_back(c->text);
      else if (auto* t = std::get_if<ascii::Text>(&f)) col.push_back(t->texts[i]);
      else if (auto* p = std::get_if<ascii::F4>(&f)) col.push_back(printf_f4(p->values[i]));
      else col.push_back(std::to_string(std::get<ascii::Int>(f).values[i]));
    }
    cols.push_back(std::move(col));
  }
  return cols;
}

TEST_F(Writers, BlockAndRowWritersGiveTheSameBytes) {
  // The block writer and the plain row writer must agree byte for byte, so the simple one acts as
  // the reference for the other. A change to quoting or number text has to be made in both.
  std::mt19937_64 rng(42);
  const Bars b = random_bars(rng, 400);
  const std::vector<std::string> dates = ascii::_dates(b, "%Y-%m-%d");
  struct Case {
    std::string sep;
    std::string ticker;
  };
  // Several separators occur inside the data on purpose: "." in finite prices, "-" in dates and
  // negatives, "5" among digits. "€" is one character but three bytes in UTF-8, so a separator
  // cannot be handled as a single char.
  const Case cases[] = {
      {",", "ABC"}, {";", "ABC"},  {"\t", "A B"}, {",", "A,B"},   {",", "Q\"T"}, {",", "L\r\nF"},
      {".", "ABC"}, {"-", "ABC"},  {"5", "ABC"},  {"%", "50%"},   {"€", "EU€"},  {"|", ""},
  };
  for (const Case& c : cases) {
    for (bool with_header : {true, false}) {
      // The F4 and Int fields are views into b, so b has to live as long as they are used.
      const std::vector<ascii::Field> fields{ascii::Const{c.ticker}, ascii::Text{dates}, ascii::F4{b.o.span()},
                                             ascii::F4{b.h.span()},  ascii::F4{b.l.span()}, ascii::F4{b.c.span()},
                                             ascii::Int{b.v.span()}};
      // The last heading contains the separator, which forces quoting in the header line as well.
      const std::vector<std::string> header{"Ticker", "Date", "Open", "High", "Low", "Close", "Vol" + c.sep};
      const fs::path block = dir / "block.txt", rows = dir / "rows.txt";
      // Full write of the first 150 rows, then an append of the rest, on both paths.
      const std::size_t cut = 150;
      // Cuts rows from to from + n out of each field. A Const has no rows and goes in unchanged.
      auto part = [&](std::size_t from, std::size_t n) {
        std::vector<ascii::Field> f;
        for (const auto& x : fields) {
          if (auto* t = std::get_if<ascii::Text>(&x))
            f.push_back(ascii::Text{std::vector<std::string>(t->texts.begin() + from, t->texts.begin() + from + n)});
          else if (auto* p = std::get_if<ascii::F4>(&x)) f.push_back(ascii::F4{p->values.subspan(from, n)});
          else if (auto* q = std::get_if<ascii::Int>(&x)) f.push_back(ascii::Int{q->values.subspan(from, n)});
          else f.push_back(x);
        }
        return f;
      };
      const auto head = part(0, cut), rest = part(cut, b.size() - cut);
      ascii::_write_block(block, header, head, cut, false, c.sep, with_header);
      // The header flag is still set here, yet an append to an existing file must not repeat the
      // header. The comparison with the whole write further down would catch a second one.
      ascii::_write_block(block, header, rest, b.size() - cut, true, c.sep, with_header);
      ascii::_write_rows(rows, header, as_columns(head, cut), false, c.sep, with_header);
      ascii::_write_rows(rows, header, as_columns(rest, b.size() - cut), true, c.sep, with_header);
      // Kept in memory because the block file is overwritten below.
      const std::string got = read(block);
      ASSERT_EQ(got, read(rows)) << "sep " << c.sep << " ticker " << c.ticker;
      // Whole file at once gives the same bytes as full write + append.
      ascii::_write_block(block, header, fields, b.size(), false, c.sep, with_header);
      ASSERT_EQ(read(block), got) << "sep " << c.sep;
    }
  }
}

TEST_F(Writers, QuotingRules) {
  const fs::path p = dir / "q.txt";
  const std::vector<double> px{-1.5, 2.0};
  const std::vector<std::int64_t> vol{7, 8};
  // Writes the same two rows each time, so between the expectations only the separator and the
  // ticker change.
  auto write = [&](std::string sep, std::string ticker) {
    ascii::_write_block(p, {"T", "P", "V"}, {ascii::Const{ticker}, ascii::F4{px}, ascii::Int{vol}}, 2, false, sep);
    return read(p);
  };
  EXPECT_EQ(write(",", "A,B"), "T,P,V\r\n\"A,B\",-1.5000,7\r\n\"A,B\",2.0000,8\r\n");
  // A quote inside a field is doubled, and the field is then put in quotes.
  EXPECT_EQ(write(",", "Q\"T"), "T,P,V\r\n\"Q\"\"T\",-1.5000,7\r\n\"Q\"\"T\",2.0000,8\r\n");
  EXPECT_EQ(write(".", "AB"), "T.P.V\r\nAB.\"-1.5000\".7\r\nAB.\"2.0000\".8\r\n");
  // Quoting is decided field by field: -1.5000 contains the separator and is quoted, 2.0000 in the
  // next row is not.
  EXPECT_EQ(write("-", "AB"), "T-P-V\r\nAB-\"-1.5000\"-7\r\nAB-2.0000-8\r\n");
  // Here the volume 7 equals the separator and is quoted. The second row reads as AB, 7, 2.0000,
  // 7, 8, where both sevens are separators.
  EXPECT_EQ(write("7", "AB"), "T7P7V\r\nAB7-1.50007\"7\"\r\nAB72.000078\r\n");
  EXPECT_EQ(write("%", "5%"), "T%P%V\r\n\"5%\"%-1.5000%7\r\n\"5%\"%2.0000%8\r\n");
  EXPECT_EQ(write(" ", "A"), "T P V\r\nA -1.5000 7\r\nA 2.0000 8\r\n");
}

TEST_F(Writers, NoRows) {
  const fs::path p = dir / "empty.txt";
  ascii::_write_block(p, {"Date", "Close"}, {}, 0, false);
  EXPECT_EQ(read(p), "Date,Close\r\n");
  ascii::_write_block(p, {"Date", "Close"}, {}, 0, true);  // append leaves it untouched
  EXPECT_EQ(read(p), "Date,Close\r\n");
  ascii::_write_block(p, {"Date", "Close"}, {}, 0, false, ",", false);  // full write, no header
  EXPECT_EQ(read(p), "");
  const fs::path missing = dir / "missing.txt";
  // An append of no rows to a missing file still makes it, but empty and without a header.
  ascii::_write_block(missing, {"Date"}, {}, 0, true);
  EXPECT_TRUE(fs::exists(missing));
  EXPECT_EQ(read(missing), "");
}

// A whole write over a longer file leaves exactly the new bytes, on every writer path.
TEST_F(Writers, WholeWriteOverALongerFileLeavesOnlyTheNewBytes) {
  const std::string old(5000, 'x');
  const std::vector<double> px{1.5};
  const std::vector<std::int64_t> vol{7};
  const fs::path text = dir / "text.txt", block = dir / "block.csv", rows = dir / "rows.csv";
  // All three files start longer than what follows, so a writer that does not shorten the file
  // would leave a tail of x.
  for (const auto& p : {text, block, rows}) put(p, old);
  ascii::_write_text(text, "short\r\n", false);
  ascii::_write_block(block, {"P", "V"}, {ascii::F4{px}, ascii::Int{vol}}, 1, false);
  ascii::_write_block(rows, {"P", "N"}, {ascii::F4{px}, ascii::Const{"a,b"}}, 1, false);  // quoted: rows path
  EXPECT_EQ(read(text), "short\r\n");
  EXPECT_EQ(read(block), "P,V\r\n1.5000,7\r\n");
  EXPECT_EQ(read(rows), "P,N\r\n1.5000,\"a,b\"\r\n");
}

TEST_F(Writers, SeparatorOfSeveralCharactersFails) {
  const fs::path p = dir / "bad.txt";
  const std::vector<double> px{1.0};
  const std::vector<std::int64_t> vol{1};
  put(p, "old\r\n");
  // A separator has to be exactly one character: two are refused here, and none is refused below.
  EXPECT_THROW(ascii::_write_block(p, {"P", "V"}, {ascii::F4{px}, ascii::Int{vol}}, 1, true, ";;"),
               std::invalid_argument);
  EXPECT_EQ(read(p), "old\r\n");  // an append leaves the file as it was
  EXPECT_THROW(ascii::_write_block(p, {"P", "V"}, {ascii::F4{px}, ascii::Int{vol}}, 1, false, ""),
               std::invalid_argument);
  EXPECT_EQ(read(p), "");  // a full write had already emptied it
  // Nothing to write: no failure.
  EXPECT_NO_THROW(ascii::_write_block(p, {"P"}, {}, 0, true, ";;"));
}

TEST_F(Writers, IoErrorsReachTheCaller) {
  const std::vector<double> px{1.0};
  // The writers do not make the folder. The caller has to, or gets a system_error.
  EXPECT_THROW(ascii::_write_block(dir / "no-such-folder" / "x.csv", {"P"}, {ascii::F4{px}}, 1, false),
               std::system_error);
  EXPECT_THROW(ascii::write_csv(dir / "nope", "ABC", one_bar()), std::system_error);
  EXPECT_THROW(ascii::write_nt8(dir / "nope", "ABC", one_bar()), std::system_error);
}

// A write that fails once its file is open (a disk that fills during it) leaves no file empty
// or cut short, on every writer path: a whole write's file goes, an append is cut back to the
// bytes before it, or its file goes when the append made it. A refusal at the opening (a file
// held by another program) leaves the file as it was.
TEST_F(Writers, AFailedWriteLeavesNoFileEmptyOrCutShort) {
  // head and rest join to exactly all, so a write of head plus an append of rest must equal one
  // write of all.
  const Bars all = rising_days(200), head = slice(all, 0, 100), rest = slice(all, 100, 100);
  // Pairs a writer with the function that names its file, so one table of cases runs over every
  // writer path.
  struct Writer {
    const char* what;
    std::function<void(const fs::path& out, const Bars& b, bool append)> write;
    std::function<fs::path(const fs::path& out)> path;
  };
  const Writer writers[] = {
      {"csv: block path", [](const fs::path& o, const Bars& b, bool a) { ascii::write_csv(o, "ABC", b, a); },
       [](const fs::path& o) { return ascii::csv_path(o, "ABC"); }},
      {"amibroker with a quoted ticker: rows path",
       [](const fs::path& o, const Bars& b, bool a) { ascii::write_amibroker(o, "A,B", b, a); },
       [](const fs::path& o) { return ascii::amibroker_path(o, "A,B"); }},
      {"nt8", [](const fs::path& o, const Bars& b, bool a) { ascii::write_nt8(o, "ABC", b, a); },
       [](const fs::path& o) { return ascii::nt8_path(o, "ABC"); }},
  };
  // What is at the path before the write under test: nothing, the first 100 bars, or filler longer
  // than the new file.
  enum Before { none, first_half, longer };
  struct Case {
    const char* what;
    Before before;
    bool append;
    double share;    // of the write's bytes that the disk takes
    int open_error;  // the opening is refused with this errno instead
    bool stays;      // the file is then as before; else it is gone
  };
  const Case cases[] = {
      {"new file, disk full half-way", none, false, 0.5, 0, false},
      {"new file, disk full from the start", none, false, 0, 0, false},
      {"over a longer file, disk full half-way", longer, false, 0.5, 0, true},
      {"over a file, disk full from the start", first_half, false, 0, 0, true},
      {"over a file, disk full at the last byte", first_half, false, 0.999, 0, true},
      {"over a file, opening refused", first_half, false, 0, EBUSY, true},
      {"append, disk full half-way", first_half, true, 0.5, 0, true},
      {"append, disk full at the last byte", first_half, true, 0.999, 0, true},
      {"append making the file, disk full half-way", none, true, 0.5, 0, false},
  };
  for (const auto& w : writers) {
    const fs::path ref = dir / "ref";
    // The reference folder is filled while no fault is set, which gives the true bytes and the
    // sizes for the disk limits.
    fs::create_directories(ref);
    w.write(ref, head, false);
    const std::string head_bytes = read(w.path(ref));
    w.write(ref, all, false);
    const std::string all_bytes = read(w.path(ref));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(w.what) + ", " + c.what);
      const fs::path p = w.path(dir);
      // Clears what the case before left, since all cases of a writer use one path.
      fs::remove(p);
      if (c.before == first_half) w.write(dir, head, false);
      if (c.before == longer) put(p, std::string(all_bytes.size() + 5000, 'x'));
      const bool existed = fs::exists(p);
      const std::string before = read(p);
      const Bars& b = c.append ? (existed ? rest : all) : all;
      // The bytes the write under test will need. An AmiBroker append that makes its file has no
      // header, so this is then slightly too high, but half of it still ends inside the rows.
      const std::size_t size = c.append && existed ? all_bytes.size() - head_bytes.size() : all_bytes.size();
      {
        // For the CSV file a row is 53 bytes and the header 33, so all 200 bars take 10633 bytes.
        // A share of 0.999 allows 10622, and the write fails within its last row.
        kestrix::testing::FullDisk disk(static_cast<std::uint64_t>(static_cast<double>(size) * c.share));
        // Held in an optional so that it can be removed before the disk beneath it, and before
        // refused() is read.
        std::optional<kestrix::testing::FaultDisk> refusing(std::in_place);
        // Returns the errno to fail with, or 0 to let the operation go on. Only "open" is refused,
        // and only in the case that sets open_error.
        refusing->fault = [&](std::string_view op, const fs::path&) { return op == "open" ? c.open_error : 0; };
        EXPECT_THROW(w.write(dir, b, c.append), std::system_error);
        refusing.reset();
        // A refused opening never gets as far as writing, so the full disk must not have been
        // asked. In the other cases it refuses once, which also means that the writer does not try
        // again.
        EXPECT_EQ(disk.refused(), c.open_error ? 0u : 1u);
      }
      EXPECT_EQ(fs::exists(p), c.stays);
      if (c.stays) {
        EXPECT_EQ(read(p), before);
      }
      // Nothing temporary is left beside it.
      for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
      // The next write, with room, is the one it always was.
      w.write(dir, c.append && fs::exists(p) ? rest : all, c.append && fs::exists(p));
      EXPECT_EQ(read(p), all_bytes);
    }
  }
}

// A file system that refuses to make a file longer (a FUSE vfat answers EPERM to a write at a
// file's end) gets the file written whole instead of appended to, with the same bytes; the old
// file, held by a link, keeps its own.
TEST_F(Writers, AnAppendTheFileSystemRefusesWritesTheFileWhole) {
  const Bars all = rising_days(20), head = slice(all, 0, 10), rest = slice(all, 10, 10);
  fs::create_directories(dir / "ref");
  ascii::write_csv(dir / "ref", "ABC", all);
  const std::string all_bytes = read(ascii::csv_path(dir / "ref", "ABC"));
  // The file must be gone, or the next call would append to it instead of making it.
  fs::remove(ascii::csv_path(dir / "ref", "ABC"));
  // Kept apart from all_bytes, because a file made by an append need not have the header of a
  // whole write.
  ascii::write_csv(dir / "ref", "ABC", all, true);  // an append that makes the file
  const std::string appended_bytes = read(ascii::csv_path(dir / "ref", "ABC"));
  for (const int err : {EPERM, EINVAL, EOPNOTSUPP}) {
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(std::strerror(err)) + (existed ? "" : ", the append making the file"));
      const fs::path p = ascii::csv_path(dir, "ABC");
      fs::remove(p);
      // create_hard_link fails if its target name is taken, so the link of the round before has to
      // go.
      fs::remove(dir / "held");
      if (existed) {
        ascii::write_csv(dir, "ABC", head);
        // The link shows how the file was replaced: rewriting it in place would change the bytes
        // seen here too, while a new file put under the old name leaves them alone.
        fs::create_hard_link(p, dir / "held");
      }
      const std::string before = read(p);
      kestrix::testing::FaultDisk disk;
      disk.write_with = [&](int fd, std::string_view bytes, const fs::path& shown, off_t at) {
        // Only descriptors opened with O_APPEND are refused, so the whole write that follows
        // passes through to the base disk. The comma expression sets errno and returns -1, as
        // write(2) does on failure.
        if (::fcntl(fd, F_GETFL) & O_APPEND) return errno = err, -1;
        return disk.base().write(fd, bytes, shown, at);
      };
      // Only the new bars are passed in, so the old rows must come from the existing file for the
      // result to equal all_bytes.
      EXPECT_NO_THROW(ascii::write_csv(dir, "ABC", existed ? rest : all, true));
      EXPECT_EQ(read(p), existed ? all_bytes : appended_bytes);
      if (existed) {
        EXPECT_EQ(read(dir / "held"), before);
      }
    }
  }
}

// --- CSV, AmiBroker and CorvTool files ---------------------------------------------------

class Files : public TempDir {};

TEST_F(Files, LinesOfEachFormat) {
  ascii::write_csv(dir, "ABC", one_bar());
  EXPECT_EQ(read(dir / "ABC.csv"),
            "Date,Open,High,Low,Close,Volume\r\n2024-01-05,123.4500,125.0000,122.1000,124.3000,123456\r\n");
  ascii::write_amibroker(dir, "ABC", one_bar());
  const std::string ami =
      "Ticker,Date,Open,High,Low,Close,Volume\r\nABC,20240105,123.4500,125.0000,122.1000,124.3000,123456\r\n";
  EXPECT_EQ(read(dir / "ABC.txt"), ami);
  ascii::write_corvtool(dir, "ABC", one_bar(), CorvToolFormat{});
  EXPECT_EQ(read(ascii::corvtool_path(dir, "ABC", CorvToolFormat{})), ami);  // default = AmiBroker bytes
}

// Long histories written whole are handed on for writeback while other threads write theirs:
// each file holds exactly its own bytes.
TEST_F(Files, LongHistoriesWrittenOnSeveralThreadsKeepTheirBytes) {
  std::mt19937_64 rng(11);
  std::vector<Bars> stocks;
  for (int k = 0; k < 8; ++k) stocks.push_back(random_bars(rng, 3000));  // about 180 KB each
  const fs::path alone = dir / "alone", together = dir / "together";
  fs::create_directories(alone);
  fs::create_directories(together);
  // One thread writes the reference set first; the threads below must reproduce it.
  for (std::size_t k = 0; k < stocks.size(); ++k) ascii::write_csv(alone, "S" + std::to_string(k), stocks[k]);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes stocks t and t + 4, so no two threads write the same file.
      for (std::size_t k = t; k < stocks.size(); k += 4) ascii::write_csv(together, "S" + std::to_string(k), stocks[k]);
    });
  for (auto& th : threads) th.join();
  for (std::size_t k = 0; k < stocks.size(); ++k) {
    const std::string name = "S" + std::to_string(k) + ".csv";
    // Checks the test's own data: files of 64 KiB or less would not count as long histories here.
    EXPECT_GT(fs::file_size(alone / name), 64u * 1024);
    EXPECT_EQ(read(together / name), read(alone / name)) << name;
  }
}

TEST_F(Files, AppendingGivesTheFullFile) {
  std::mt19937_64 rng(3);
  // A layout far from the default: reordered columns, no open or low, and a ticker after the
  // prices. With ";" as the delimiter, the symbol "A;B" used below needs quotes in each row.
  CorvToolFormat custom;
  custom.columns = {"Date", "Close", "Ticker", "Volume", "High"};
  custom.delimiter = ";";
  custom.date_format = "%d-%m-%Y";
  custom.extension = ".csv";
  for (int round = 0; round < 5; ++round) {
    const Bars b = random_bars(rng, 60 + round);
    // The cut goes 0, 13, 26, 39, 52. In round 0 the first write has no bars, so the whole history
    // arrives through appends.
    const std::size_t cut = static_cast<std::size_t>(round * 13);
    using Writer = std::function<void(const fs::path&, const Bars&, bool)>;
    const std::pair<std::string, Writer> writers[] = {
        {"csv", [](const fs::path& o, const Bars& x, bool a) { ascii::write_csv(o, "A&B", x, a); }},
        {"ami", [](const fs::path& o, const Bars& x, bool a) { ascii::write_amibroker(o, "A,B", x, a); }},
        {"cv", [&](const fs::path& o, const Bars& x, bool a) { ascii::write_corvtool(o, "A;B", x, custom, a); }},
        {"nt8", [](const fs::path& o, const Bars& x, bool a) { ascii::write_nt8(o, "AB", x, a); }},
    };
    for (const auto& [name, write] : writers) {
      const fs::path full = dir / (name + "-full"), inc = dir / (name + "-inc");
      fs::create_directories(full);
      fs::create_directories(inc);
      write(full, b, false);
      write(inc, slice(b, 0, cut), false);
      // With 60 bars and a cut of 0, the last step starts at 56 and asks for 7 where 4 are left,
      // so slice has to stop at the end of the data.
      for (std::size_t i = cut; i < b.size(); i += 7) write(inc, slice(b, i, 7), true);
      for (const auto& e : fs::directory_iterator(full))
        ASSERT_EQ(read(e.path()), read(inc / e.path().filename())) << name << " round " << round;
    }
  }
}

TEST_F(Files, OneBarAndNoBars) {
  const Bars none = make_bars({}, {}, {}, {}, {}, {});
  ascii::write_csv(dir, "X", one_bar());
  // The same bar again: an append adds what it is given and does not look for dates already in the
  // file.
  ascii::write_csv(dir, "X", one_bar(), true);
  EXPECT_EQ(read(dir / "X.csv"),
            "Date,Open,High,Low,Close,Volume\r\n2024-01-05,123.4500,125.0000,122.1000,124.3000,123456\r\n"
            "2024-01-05,123.4500,125.0000,122.1000,124.3000,123456\r\n");
  ascii::write_amibroker(dir, "NEW", one_bar(), true);  // append creates without a header
  EXPECT_EQ(read(dir / "NEW.txt"), "NEW,20240105,123.4500,125.0000,122.1000,124.3000,123456\r\n");

  ascii::write_csv(dir, "E", none);
  EXPECT_EQ(read(dir / "E.csv"), "Date,Open,High,Low,Close,Volume\r\n");
  ascii::write_csv(dir, "E", none, true);
  EXPECT_EQ(read(dir / "E.csv"), "Date,Open,High,Low,Close,Volume\r\n");
  ascii::write_amibroker(dir, "E", none);
  EXPECT_EQ(read(dir / "E.txt"), "Ticker,Date,Open,High,Low,Close,Volume\r\n");
  CorvToolFormat nohead;
  nohead.header = false;
  nohead.extension = ".cv";
  ascii::write_corvtool(dir, "E", none, nohead);
  EXPECT_EQ(read(dir / "E.cv"), "");
}

TEST_F(Files, SymbolsInNamesAndLines) {
  ascii::write_csv(dir, "CON", one_bar());
  EXPECT_TRUE(fs::exists(dir / "CON_.csv"));
  ascii::write_amibroker(dir, "A/B", one_bar());
  EXPECT_EQ(ascii::amibroker_path(dir, "A/B"), dir / "A_B.txt");
  // The header line is 38 characters plus its line end, so the rows start at byte 40. Only the
  // file name is altered; the ticker column keeps the symbol as given.
  EXPECT_EQ(read(dir / "A_B.txt").substr(40), "A/B,20240105,123.4500,125.0000,122.1000,124.3000,123456\r\n");
  ascii::write_amibroker(dir, "A,B", one_bar());
  // A comma is allowed in a file name but is the separator inside the file, so here the name stays
  // as it is and the field is quoted.
  EXPECT_EQ(read(dir / "A,B.txt").substr(40), "\"A,B\",20240105,123.4500,125.0000,122.1000,124.3000,123456\r\n");
}

TEST_F(Files, CorvToolLayouts) {
  CorvToolFormat f;
  f.columns = {"Date", "Close"};
  f.delimiter = ";";
  f.date_format = "%d-%m-%Y";
  f.header = false;
  f.extension = ".csv";
  ascii::write_corvtool(dir, "ABC", one_bar(), f);
  EXPECT_EQ(read(dir / "ABC.csv"), "05-01-2024;124.3000\r\n");

  // Column names must match exactly: "Adj Close" and "close" are unknown and dropped without an
  // error. A known name may come twice and is then written twice.
  f.columns = {"Adj Close", "close", "Close", "Ticker", "Close"};
  f.header = true;
  f.extension = "txt";  // glued to the name
  ascii::write_corvtool(dir, "ABC", one_bar(), f);
  EXPECT_EQ(ascii::corvtool_path(dir, "ABC", f), dir / "ABCtxt");
  EXPECT_EQ(read(dir / "ABCtxt"), "Close;Ticker;Close\r\n124.3000;ABC;124.3000\r\n");

  f.columns = {"Date", "Close"};
  f.delimiter = ",";
  f.date_format = "%b %d, %Y";  // the date holds the delimiter: quoted, nothing fails
  // The format still has its header and the glued extension from the step before, so this write
  // replaces ABCtxt.
  ascii::write_corvtool(dir, "ABC", one_bar(), f);
  EXPECT_EQ(read(dir / "ABCtxt"), "Date,Close\r\n\"Jan 05, 2024\",124.3000\r\n");

  f.delimiter = "::";
  EXPECT_THROW(ascii::write_corvtool(dir, "ABC", one_bar(), f), std::invalid_argument);
}

TEST_F(Files, AmiBrokerExtras) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The newest last date among the symbols is 20240105. "B,1" adds only its bar of that day, OLD
  // ended a day earlier and is left out, and A tests a missing high, which becomes an empty field
  // here and not "nan". Rows keep the order of the input.
  const std::vector<std::pair<std::string, Bars>> latest{
      {"B,1", make_bars({20240104, 20240105}, {1, 2}, {1, 3}, {1, 1.5}, {1, 2.5}, {5, 6})},
      {"OLD", make_bars({20240104}, {1}, {1}, {1}, {1}, {1})},
      {"A", make_bars({20240105}, {10.00005}, {nan}, {9}, {10}, {100})},
  };
  ascii::write_amibroker_extras(dir, latest);
  const std::string format = read(dir / "KESTRIX.format");
  // The size is fixed as well as the content, so an edit to the constant itself fails here and not
  // only a wrong write.
  EXPECT_EQ(format.size(), 129u);
  EXPECT_EQ(format, ascii::AMI_FORMAT);
  EXPECT_EQ(read(dir / "_latest_day.txt"),
            "Ticker,Date,Open,High,Low,Close,Volume\r\n"
            "\"B,1\",20240105,2.0000,3.0000,1.5000,2.5000,6\r\n"
            "A,20240105,10.0000,,9.0000,10.0000,100\r\n");

  put(dir / "_latest_day.txt", "kept");
  fs::remove(dir / "KESTRIX.format");
  // With no symbols there is no latest day: the format file is written anew and the old day file
  // is left alone.
  ascii::write_amibroker_extras(dir, {});
  EXPECT_TRUE(fs::exists(dir / "KESTRIX.format"));
  EXPECT_EQ(read(dir / "_latest_day.txt"), "kept");

  fs::remove(dir / "KESTRIX.format");
  // A symbol without bars has no last date, so the call throws. The format file is written before
  // that, as the next line checks.
  EXPECT_THROW(ascii::write_amibroker_extras(dir, {{"X", make_bars({}, {}, {}, {}, {}, {})}}), std::invalid_argument);
  EXPECT_TRUE(fs::exists(dir / "KESTRIX.format"));
}

}  // namespace
