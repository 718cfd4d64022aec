/*
 * Pins the exact results of the text helpers: numbers to text, rounding, parsing, ASCII case and
 * affixes, splitting, and UTF-8 repair. Many tests walk a table of inputs and wanted results, and
 * EXPECT checks let the later rows run after one fails. Numbers are compared exactly, without a
 * tolerance, because the last digit and the choice of tie are what is being tested. The tests
 * share only two constants, so they can run in any order.
 */
#include "kestrix/util/text.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrix::util {
namespace {

// NaN is unequal even to itself, so the tests compare its text or ask std::isnan, never EXPECT_EQ
// on the value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatText, MatchesTheScriptingRepr) {
  // The text is the shortest that reads back as the same double, with ".0" added to whole numbers.
  // Fixed notation holds from 0.0001 up to just below 1e16: 9999999999999998.0 is the last double
  // before the switch to "1e+16", and 1e-5 is already "1e-05". Exponents have at least two digits,
  // and NaN loses its sign.
  const struct { double x; const char* want; } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {2.5e-7, "2.5e-07"},
      {1.0 / 3, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.x), c.want) << c.want;
}

TEST(CFormat, MatchesCPrintf) {
  // %g goes to an exponent once the decimal exponent reaches the precision: 100000 has exponent 5,
  // so it stays fixed at the default precision 6 but becomes "1e+05" with %.4g. A negative NaN
  // prints without its sign, yet the field width still applies: "%6.2f" pads "nan" to six
  // characters.
  const struct { const char* spec; double x; const char* want; } cases[] = {
      {"%g", 1234567.5, "1.23457e+06"},
      {"%g", 0.0001234, "0.0001234"},
      {"%g", 1e-5, "1e-05"},
      {"%g", 100000, "100000"},
      {"%g", 1e6, "1e+06"},
      {"%.4g", 1234567.5, "1.235e+06"},
      {"%.4g", 100000, "1e+05"},
      {"%.4g", 1.00005, "1"},
      {"%.4g", 123.456, "123.5"},
      // Ties are decided on the binary value: 2.675 is 2.67499999..., 1.00005 is above.
      {"%.2f", 2.675, "2.67"},
      {"%.2f", 0.125, "0.12"},
      {"%.4f", 1.00005, "1.0001"},
      {"%.4f", 0.00015, "0.0001"},
      {"%.4f", -1.5, "-1.5000"},
      {"%10.3f", 2.675, "     2.675"},
      {"%-8.1f|", 0.5, "0.5     |"},
      {"%+.3g", 0.125, "+0.125"},
      {"%e", 123.456, "1.234560e+02"},
      {"%.1f%%", 12.34, "12.3%"},
      {"%g", kNaN, "nan"},
      {"%.4f", -kNaN, "nan"},
      {"%6.2f", -kNaN, "   nan"},
      {"%g", -kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(cformat(c.spec, c.x), c.want) << c.spec << " " << c.want;
  EXPECT_EQ(fmt_g(0.5), "0.5");
  // Four significant digits and four decimals agree here because the zero before the point is not
  // significant.
  EXPECT_EQ(fmt_4g(2.0 / 3), "0.6667");
  EXPECT_EQ(fmt_4f(2.0 / 3), "0.6667");
  // Long output goes past any small buffer.
  EXPECT_EQ(cformat("%.2f", 1e300).size(), 304u);
}

TEST(CFormat, RejectsAnythingButOneDoubleConversion) {
  // The refused formats have no conversion, two of them, one that is cut short, or one that wants
  // another argument type; "%*g" would also read an int for the width. "%lf" is refused too,
  // although C accepts it for a double.
  for (const char* bad : {"%d", "%s", "%g %g", "no conversion", "%*g", "%.4", "%lf", "%n"}) {
    EXPECT_THROW(cformat(bad, 1.0), std::invalid_argument) << bad;
  }
  EXPECT_THROW(cformat(nullptr, 1.0), std::invalid_argument);
}

TEST(Rounding, ArrayLibraryAndLanguageRoundingDiffer) {
  // 2.675 * 100 is exactly 267.5 as a double, so the array rounding goes to even (268),
  // while the decimal rounding sees 2.67499999... and goes down.
  EXPECT_EQ(round_half_even(2.675, 2), 2.68);
  EXPECT_EQ(round_decimal(2.675, 2), 2.67);
  // 0.0025 * 1000 gives the tie 2.5, which goes to the even 2. The stored double lies slightly
  // above 0.0025, so the decimal rounding goes up.
  EXPECT_EQ(round_half_even(0.0025, 3), 0.002);
  EXPECT_EQ(round_decimal(0.0025, 3), 0.003);
  // Exact binary ties go to even in both.
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);
  EXPECT_EQ(round_decimal(0.125, 2), 0.12);
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_decimal(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(2.5, 0), 2.0);
  // A negative digit count rounds left of the point: 1250 is 12.5 hundreds and goes to 12, while
  // 1350 is 13.5 and goes to 14.
  EXPECT_EQ(round_half_even(1250.0, -2), 1200.0);
  EXPECT_EQ(round_half_even(1350.0, -2), 1400.0);
}

TEST(Rounding, DecimalRoundingCases) {
  // Only exact ties go to even: 1250.0 gives 1200, but 1250.4 is past the tie and gives 1300.
  // 1.005 is stored just below its decimal value, so it gives 1.0.
  const struct { double x; int n; double want; } cases[] = {
      {1.005, 2, 1.0},
      {-2.675, 2, -2.67},
      {1e-10, 2, 0.0},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {123.456, 1, 123.5},
      {1250.4, -2, 1300.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {-1250.5, -2, -1300.0},
      {99999.0, -2, 100000.0},
      {49.99, -2, 0.0},
      {5.0, -1, 0.0},
      {15.0, -1, 20.0},
      {1e300, 5, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(round_decimal(c.x, c.n), c.want) << c.x << " " << c.n;
  // -0.0 equals 0.0 under EXPECT_EQ, so the sign of a result rounded to zero needs signbit.
  EXPECT_TRUE(std::signbit(round_decimal(-0.4, 0)));
  EXPECT_TRUE(std::signbit(round_decimal(-12.0, -2)));
  EXPECT_TRUE(std::isnan(round_decimal(kNaN, 2)));
  EXPECT_EQ(round_decimal(-kInf, 2), -kInf);
}

TEST(Thousands, GroupsOfThree) {
  EXPECT_EQ(thousands(0), "0");
  EXPECT_EQ(thousands(999), "999");
  EXPECT_EQ(thousands(1000), "1,000");
  EXPECT_EQ(thousands(1234567), "1,234,567");
  EXPECT_EQ(thousands(-1234), "-1,234");
  EXPECT_EQ(thousands(-100000), "-100,000");
  // The magnitude of the smallest int64 does not fit in an int64, so negating the value before
  // grouping its digits would overflow.
  EXPECT_EQ(thousands(std::numeric_limits<std::int64_t>::min()), "-9,223,372,036,854,775,808");
}

TEST(ParseNumbers, Double) {
  // Blanks around the number are allowed. Values out of range are not errors: 1e400 becomes
  // infinity and 1e-400 becomes zero.
  const struct { const char* text; double want; } good[] = {
      {"  1e5 ", 1e5}, {"+.5", 0.5}, {"5.", 5.0}, {"-2.675", -2.675}, {"1E-3", 1e-3},
      {"\t42\r\n", 42.0}, {"1e400", kInf}, {"-Infinity", -kInf}, {"INF", kInf},
      {"1e-400", 0.0}, {"0.1", 0.1},
  };
  for (const auto& c : good) {
    auto v = parse_double(c.text);
    // ASSERT leaves the test here, before an empty optional would be dereferenced below.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  EXPECT_TRUE(std::isnan(parse_double(" NaN ").value()));
  // The whole text must be one decimal number: "5." and "+.5" pass, but "." has no digit, "1e" has
  // no exponent digits and "12abc" has a tail.
  for (const char* bad : {"", "  ", "1,000", "0x10", "1e", "e5", ".", "--5", "+-5", "nan(1)",
                          "1 2", "1.0.0", "12abc", "- 5", "infx"}) {
    EXPECT_FALSE(parse_double(bad).has_value()) << bad;
  }
}

TEST(ParseNumbers, Int) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("+7"), 7);
  EXPECT_EQ(parse_int("-0"), 0);
  EXPECT_EQ(parse_int("007"), 7);
  EXPECT_EQ(parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // 9223372036854775808 is one above the largest int64 and is refused, not clamped, unlike the
  // overflow to infinity in parse_double.
  for (const char* bad : {"", "1.0", "9223372036854775808", "- 5", "+-5", "1,000", "1e3", "0x1f",
                          "12 3"}) {
    EXPECT_FALSE(parse_int(bad).has_value()) << bad;
  }
}

TEST(AsciiText, CaseAndAffixes) {
  // Bytes outside ASCII pass through unchanged, so multi-byte UTF-8 characters stay whole.
  EXPECT_EQ(ascii_upper("abc-xyz \xC3\xA9"), "ABC-XYZ \xC3\xA9");  // é untouched
  EXPECT_EQ(ascii_lower("ABC \xC3\x89"), "abc \xC3\x89");
  EXPECT_TRUE(iequals("Reliance", "RELIANCE"));
  EXPECT_FALSE(iequals("abc", "abd"));
  EXPECT_FALSE(iequals("abc", "ab"));
  EXPECT_TRUE(starts_with("EQ_123", "EQ"));
  EXPECT_FALSE(starts_with("eq_123", "EQ"));
  EXPECT_TRUE(istarts_with("eq_123", "EQ"));
  EXPECT_TRUE(ends_with("file.CSV", ".CSV"));
  EXPECT_TRUE(iends_with("file.CSV", ".csv"));
  EXPECT_FALSE(iends_with("csv", ".csv"));
}

TEST(AsciiText, TrimSplitJoin) {
  EXPECT_EQ(trim(" \t\r\n\f\vx y\v\f\n\r\t "), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // Empty fields are kept, so the result has one field more than there are separators; empty text
  // therefore gives one empty field, not an empty list.
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b::", "::"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_THROW(split("abc", ""), std::invalid_argument);
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");
  EXPECT_EQ(join(split("x|y|z", "|"), "|"), "x|y|z");
}

TEST(AsciiText, Latin1AndBom) {
  // A Latin-1 byte is its own code point, so bytes from 0x80 up become two: 0xE9 turns into C3 A9.
  EXPECT_EQ(latin1_to_utf8("caf\xE9 \xFF"), "caf\xC3\xA9 \xC3\xBF");
  EXPECT_EQ(latin1_to_utf8("plain"), "plain");
  // The literal is in two pieces because the hex escape would otherwise take the "a" as another
  // digit.
  EXPECT_EQ(strip_bom("\xEF\xBB\xBF" "a,b"), "a,b");
  EXPECT_EQ(strip_bom("a,b"), "a,b");
  EXPECT_EQ(strip_bom("\xEF\xBB"), "\xEF\xBB");
}


// One table for the three UTF-8 helpers: what to_valid_utf8 gives and where the first bad
// byte is. Each maximal ill-formed part becomes one U+FFFD.
TEST(Utf8, RepairAndFirstInvalidByte) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, repaired;
    std::size_t first_bad;
  };
  const std::size_t ok = std::string_view::npos;
  // E2 82 is a valid start of a longer sequence, so it gets one replacement. In E0 80 80 the
  // second byte can't follow E0, so each byte is replaced alone, three in all.
  const Case cases[] = {
      {"", "", ok},
      {"plain", "plain", ok},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ok},
      {"a\xFF" "b", "a" + R + "b", 1},
      {"a\xE2\x82", "a" + R, 1},                    // cut sequence: one replacement
      {"\xE2\x82" "x\xE2", R + "x" + R, 0},
      {"\xC0\xAF", R + R, 0},                        // overlong lead
      {"\xE0\x80\x80", R + R + R, 0},                // overlong three-byte form
      {"\xED\xA0\x80", R + R + R, 0},                // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, 0},        // above U+10FFFF
      {"\xF0\x9F\x98" "A", R + "A", 0},
      {"ok\x80", "ok" + R, 2},                       // lone continuation byte
  };
  for (const auto& c : cases) {
    // PrintToString escapes the raw bytes, so a failing row stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(to_valid_utf8(c.in), c.repaired);
    EXPECT_EQ(first_invalid_utf8(c.in), c.first_bad);
  }
  std::size_t bad = 0;
  EXPECT_EQ(utf8_sequence_length("\xE2\x82\xAC", 0, &bad), 3u);
  // Length 0 marks a broken sequence. As the start is 0, the offset of Z and the length of the
  // broken part are both 2.
  EXPECT_EQ(utf8_sequence_length("\xE2\x82Z", 0, &bad), 0u);
  EXPECT_EQ(bad, 2u);
}

TEST(Utf8, SplitLinesAtEveryScriptingLineBreak) {
  using L = std::vector<std::string>;
  // A break ends a line and does not open another: "a\n" gives one line and empty text gives none,
  // unlike split. "\r\n" counts as one break, so "a\r\r\nb" has one empty line in the middle.
  // Ill-formed bytes come out repaired.
  const std::pair<std::string, L> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d", {"a", "b", "c", "d"}},
      {"a\tb\x1f" "c\xC2\xA0" "d", {"a\tb\x1f" "c\xC2\xA0" "d"}},  // not breaks
      {"a\xFF\nb", {"a\xEF\xBF\xBD", "b"}},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(in));
    EXPECT_EQ(split_lines(in), want);
  }
}

}  // namespace
}  // namespace kestrix::util
