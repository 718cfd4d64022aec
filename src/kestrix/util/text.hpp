// Text rules shared by every file this program reads and writes.
//
// Several file formats were first written by a scripting-language program, so the C++
// defaults (locale-dependent printf, std::round, std::to_string) give the wrong text.
// Everything here is locale independent and never calls setlocale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::util {

// --- Numbers as text -----------------------------------------------------------------

// A double "as a float prints": the shortest text that reads back to the same double,
// ".0" on whole numbers, exponent form only when the decimal exponent is below -4 or at
// least 16 ("1e-05", "1e+16", "1.5e+20"); "nan", "inf", "-inf" (never "-nan"); "-0.0".
std::string float_text(double x);

// One printf conversion of a double, as snprintf gives it in the C locale: spec is a
// single conversion such as "%g", "%.4g", "%.4f", "%10.3f", "%e". NaN prints "nan" (never
// "-nan"), infinities "inf"/"-inf" (padded to the width when one is given).
// Throws std::invalid_argument when spec is not one floating-point conversion.
std::string cformat(const char* spec, double x);
std::string fmt_g(double x);   // "%g"
std::string fmt_4g(double x);  // "%.4g"
std::string fmt_4f(double x);  // "%.4f"

// Rounding like an array library: exactly rint(x * 10^n) / 10^n (ties to even on the
// scaled binary value). n may be negative.
double round_half_even(double x, int n);

// Rounding like a language's round(x, n): the decimal with n places nearest to the exact
// binary value of x (ties to even), then the double nearest to that decimal. n may be
// negative. NaN and infinities come back unchanged.
double round_decimal(double x, int n);

// Thousands separators: "1,234,567", "-1,234", "0".
std::string thousands(std::int64_t n);

// Whole text must be one number after trimming white space, else nullopt. Accepts a
// leading + or -, and for doubles "nan", "inf", "infinity" (any case), exponents, and
// forms like "1.", ".5"; no thousands separators, no hexadecimal. Locale independent.
std::optional<double> parse_double(std::string_view text);
// Decimal integers only (leading + or - allowed); nullopt on overflow.
std::optional<std::int64_t> parse_int(std::string_view text);
// A price cell of an exchange file: thousands commas removed, then parse_double; nullopt
// unless the result is a finite number.
std::optional<double> parse_price_cell(std::string_view cell);

// --- ASCII text ----------------------------------------------------------------------

// Case changes touch ASCII letters only; every other byte stays as it is.
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
bool istarts_with(std::string_view s, std::string_view prefix);
bool iends_with(std::string_view s, std::string_view suffix);
// Whether s is not empty and holds the ASCII digits 0-9 only.
bool all_digits(std::string_view s);

// Removes surrounding space, tab, CR, LF, FF and VT.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);

// Splits at every occurrence of sep (a non-empty separator): "a,,b" -> {"a", "", "b"},
// "" -> {""}. Throws std::invalid_argument when sep is empty.
std::vector<std::string> split(std::string_view text, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Percent-encoding of the bytes of s: ASCII letters and digits, "-", ".", "_", "~" and "/" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits (" " -> "%20").
std::string percent_encode(std::string_view s);

// Each byte taken as a Latin-1 code point, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Drops a leading UTF-8 byte order mark (EF BB BF) when present.
std::string_view strip_bom(std::string_view text);

// --- Paths in user texts -------------------------------------------------------------

// The separator of every path inside the data folder that a user-facing text names
// ("exports/NSE/Stocks", "review/BSE/quality_report.csv"). Paths of other programs' own
// folders are written as those programs show them.
inline constexpr std::string_view PATH_HINT_SEP = "/";

// --- UTF-8 ---------------------------------------------------------------------------
// Well-formed means RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], or 0 when none
// does. When it returns 0 and bad is given, *bad is the length (at least 1) of the maximal
// ill-formed part at s[i] that a decoder replaces with one U+FFFD. REQUIRES: i < s.size().
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* bad = nullptr);
// Offset of the first byte that does not belong to well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s);
// s with each maximal ill-formed part replaced by U+FFFD (EF BF BD).
std::string to_valid_utf8(std::string_view s);

// Lines of text cut at every line break a scripting language's splitlines() knows: LF, CR LF,
// CR, VT, FF, U+001C to U+001E, U+0085, U+2028 and U+2029. A break at the end gives no extra
// line, "" gives no line, "\n" one empty line. Ill-formed UTF-8 parts become U+FFFD.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace kestrix::util
