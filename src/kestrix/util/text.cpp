#include "kestrix/util/text.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace kestrix::util {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

char lower_of(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_of(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The C locale as a locale_t, made once. Used with uselocale() (per thread) so that number
// text never depends on what the process's global locale was set to by anyone.
locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

class CLocaleScope {
 public:
  CLocaleScope() : old_(uselocale(c_locale())) {}
  ~CLocaleScope() { uselocale(old_); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t old_;
};

// Checks that spec is literal text around exactly one floating-point conversion
// ("%[-+ #0]*[width][.prec](e|E|f|F|g|G)"); "%%" is a literal percent.
bool valid_double_spec(const char* spec) {
  int conversions = 0;
  for (const char* p = spec; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') ++p;
    while (is_digit(*p)) ++p;
    if (*p == '.') {
      ++p;
      while (is_digit(*p)) ++p;
    }
    switch (*p) {
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        ++conversions;
        break;
      default:
        return false;
    }
  }
  return conversions == 1;
}

// Text of x with every digit of its exact binary value left of the decimal point, rounded
// to a whole number (only meaningful for |x| < 2^1024, which every finite double is).
std::string exact_integer_text(double x) {
  CLocaleScope scope;
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", x);
  return buf;
}

}  // namespace

std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", x);
  // fmt gives "1" and "-0" for whole numbers and "1e+16" in exponent form; only the
  // plain digit form gets ".0".
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

std::string cformat(const char* spec, double x) {
  if (spec == nullptr || !valid_double_spec(spec)) {
    throw std::invalid_argument(fmt::format("not one floating-point conversion: \"{}\"",
                                            spec ? spec : "(null)"));
  }
  // glibc prints a NaN with its sign bit set as "-nan"; the formats we write want "nan".
  if (std::isnan(x)) x = std::fabs(x);
  CLocaleScope scope;
  char small[128];
  int n = std::snprintf(small, sizeof small, spec, x);
  if (n < 0) throw std::runtime_error("snprintf failed");
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string fmt_g(double x) { return cformat("%g", x); }
std::string fmt_4g(double x) { return cformat("%.4g", x); }
std::string fmt_4f(double x) { return cformat("%.4f", x); }

double round_half_even(double x, int n) {
  if (n >= 0) {
    const double f = std::pow(10.0, n);
    return std::rint(x * f) / f;
  }
  const double f = std::pow(10.0, -n);
  return std::rint(x / f) * f;
}

double round_decimal(double x, int n) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // Past these bounds every double is already exact (or rounds to zero).
  if (n > 340) return x;
  if (n < -340) return std::copysign(0.0, x);
  CLocaleScope scope;
  if (n >= 0) {
    // glibc formats from the exact binary value and breaks exact ties to even.
    std::string text = cformat(fmt::format("%.{}f", n).c_str(), x);
    return std::strtod(text.c_str(), nullptr);
  }
  // Rounding to tens, hundreds, ...: decide on the exact digits of the whole part plus
  // the sign and size of the fraction, so that no value is rounded twice.
  double whole = 0.0;
  const double frac = std::modf(x, &whole);
  std::string digits = exact_integer_text(std::fabs(whole));
  const std::size_t k = static_cast<std::size_t>(-n);
  if (digits.size() < k + 1) digits.insert(0, k + 1 - digits.size(), '0');
  const std::size_t cut = digits.size() - k;
  const std::string tail = digits.substr(cut);
  const std::string half = "5" + std::string(k - 1, '0');
  int cmp = tail.compare(half);
  if (cmp == 0 && frac != 0.0) cmp = 1;  // same sign as x: the fraction moves it past half
  std::string head = digits.substr(0, cut);
  const bool up = cmp > 0 || (cmp == 0 && ((head.back() - '0') % 2 == 1));
  if (up) {
    std::size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0) head.insert(0, "1");
    else ++head[i - 1];
  }
  std::string text = (x < 0 ? "-" : "") + head + std::string(k, '0');
  return std::strtod(text.c_str(), nullptr);
}

std::string thousands(std::int64_t n) {
  // Magnitude as unsigned so that INT64_MIN works.
  std::uint64_t m = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(m);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<double> parse_price_cell(std::string_view cell) {
  std::string s;
  s.reserve(cell.size());
  for (char c : cell)
    if (c != ',') s += c;
  auto v = parse_double(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<double> parse_double(std::string_view text) {
  std::string_view s = trim_view(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  const bool negative = !s.empty() && s[0] == '-';
  if (iequals(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN()
                    : std::numeric_limits<double>::quiet_NaN();
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // Decimal grammar: digits [. digits] | . digits, then an optional exponent.
  std::size_t j = 0, int_digits = 0, frac_digits = 0;
  while (j < body.size() && is_digit(body[j])) ++j, ++int_digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && is_digit(body[j])) ++j, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  // strtod_l in the C locale: correctly rounded, overflow to +-inf and underflow to 0 or a
  // subnormal as the scripting original's float() does.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale());
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::string_view s = trim_view(text);
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !is_digit(digits[0])) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);  // from_chars takes '-' only
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper_of(c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_of(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_of(a[i]) != lower_of(b[i])) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_view(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  if (sep.empty()) throw std::invalid_argument("split: empty separator");
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  parts.emplace_back(text.substr(from));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = u(i);
  if (bad) *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char c = u(i + k);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    if (bad) *bad = k + 1;
  }
  return len;
}

std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence_length(s, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

namespace {

// Length of a line break at s[i] (of a well-formed sequence of length len), or 0.
std::size_t line_break(std::string_view s, std::size_t i, std::size_t len) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) {
    if (b0 == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    return (b0 == '\n' || b0 == 0x0B || b0 == 0x0C || b0 == 0x1C || b0 == 0x1D || b0 == 0x1E) ? 1 : 0;
  }
  const std::string_view cp = s.substr(i, len);
  return (cp == "\xC2\x85" || cp == "\xE2\x80\xA8" || cp == "\xE2\x80\xA9") ? len : 0;
}

}  // namespace

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;  // a line has started since the last break
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t len = utf8_sequence_length(s, i, &bad);
    if (len == 0) {
      cur += "\xEF\xBF\xBD";
      open = true;
      i += bad;
      continue;
    }
    if (std::size_t br = line_break(s, i, len)) {
      lines.push_back(std::move(cur));
      cur.clear();
      open = false;
      i += br;
      continue;
    }
    cur.append(s.substr(i, len));
    open = true;
    i += len;
  }
  if (open) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace kestrix::util
