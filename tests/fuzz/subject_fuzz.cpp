// The corporate-action subject parser and the date reader on any text: no crash, and every
// factor is a plausible one of its kind that changes prices; a face-value factor is the ratio
// of two plain numbers the text holds (none touched by a sign); an event that cannot be used is listed for review.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_check.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

using kestrix::fuzz::check;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// n digits at t[i...]: advances i past them.
bool digits(std::string_view t, std::size_t& i, std::size_t lo, std::size_t hi) {
  std::size_t n = 0;
  while (i + n < t.size() && digit(t[i + n])) ++n;
  if (n < lo || n > hi) return false;
  i += n;
  return true;
}

// Digits with an optional fraction, in no grouping or in groups of three after commas
// (1,000,000) or of two before the last three (1,00,000): the whole of t.
bool plain(std::string_view t) {
  const auto fraction_to_end = [&](std::size_t i) {
    if (i == t.size()) return true;
    if (t[i] != '.') return false;
    ++i;
    return digits(t, i, 1, t.size()) && i == t.size();
  };
  std::size_t i = 0;
  if (digits(t, i, 1, t.size()) && fraction_to_end(i)) return true;
  for (const std::size_t group : {3, 2}) {
    i = 0;
    if (!digits(t, i, 1, group)) continue;
    std::size_t groups = 0;
    for (std::size_t k = i; k < t.size() && t[k] == ',';) {
      std::size_t j = k + 1;
      if (!digits(t, j, group, group) || (j < t.size() && digit(t[j]))) break;
      i = k = j;
      ++groups;
    }
    if (groups == 0) continue;
    if (group == 2) {  // the last group of an Indian grouping has three digits
      std::size_t j = i;
      if (j >= t.size() || t[j] != ',' || !digits(t, ++j, 3, 3)) continue;
      i = j;
    }
    if (fraction_to_end(i)) return true;
  }
  return false;
}

// A sign: the plus sign and its other forms, the minus sign and every dash (Unicode's dashes,
// the soft hyphen and the hyphen bullet among them).
bool sign(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> RANGES[] = {
      {0x2B, 0x2B},     {0x2D, 0x2D},     {0xAD, 0xAD},     {0xB1, 0xB1},     {0x2D7, 0x2D7},   {0x58A, 0x58A},
      {0x5BE, 0x5BE},   {0x1400, 0x1400}, {0x1806, 0x1806}, {0x2010, 0x2015}, {0x2043, 0x2043}, {0x2053, 0x2053},
      {0x207A, 0x207B}, {0x208A, 0x208B}, {0x2212, 0x2213}, {0x2795, 0x2796}, {0x2E17, 0x2E17}, {0x2E1A, 0x2E1A},
      {0x2E3A, 0x2E3B}, {0x2E40, 0x2E40}, {0x2E5D, 0x2E5D}, {0x301C, 0x301C}, {0x3030, 0x3030}, {0x30A0, 0x30A0},
      {0xFB29, 0xFB29}, {0xFE31, 0xFE32}, {0xFE58, 0xFE58}, {0xFE62, 0xFE63}, {0xFF0B, 0xFF0B}, {0xFF0D, 0xFF0D},
      {0x10EAD, 0x10EAD}};
  for (const auto& [lo, hi] : RANGES)
    if (c >= lo && c <= hi) return true;
  return false;
}

bool exponent_at(std::u32string_view s, std::size_t i) {
  if (i >= s.size() || (s[i] != U'e' && s[i] != U'E')) return false;
  ++i;
  if (i < s.size() && sign(s[i])) ++i;
  return i < s.size() && s[i] < 0x80 && digit(static_cast<char>(s[i]));
}

// The values of the plain numbers of s: each run of digits, points and commas, less a point
// before it (Rs.10), a point after it that ends a sentence and a comma after it before white
// space, when what is left is plain and no exponent touches it, no sign stands before it and
// no sign stands between it and a further digit (white space allowed around a sign, so
// "Rs. + 10", "72 - 5" and "7–5" give nothing).
std::vector<double> plain_values(std::string_view raw) {
  const std::u32string s = kestrix::util::utf8_to_u32(kestrix::util::to_valid_utf8(raw));
  std::vector<double> out;
  const auto ascii_digit = [&](std::size_t k) { return k < s.size() && s[k] >= U'0' && s[k] <= U'9'; };
  const auto part = [](char32_t c) { return (c >= U'0' && c <= U'9') || c == U'.' || c == U','; };
  const auto space = [&](std::size_t k) { return kestrix::util::is_unicode_space(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    if (!part(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && part(s[j])) ++j;
    std::size_t a = i, b = j;
    if (s[a] == U'.') ++a;
    if (b > a && s[b - 1] == U'.') --b;
    if (b > a && s[b - 1] == U',' && b == j && j < s.size() &&
        (s[j] == U' ' || s[j] == U'\t' || s[j] == U'\n' || s[j] == U'\r'))
      --b;
    // An exponent's "e" (or "e" and sign) after a number: "00e08", "1e-08"; not the "e" of "Re".
    std::size_t e = i;
    if (e > 0 && sign(s[e - 1])) --e;
    const bool exp_before = e > 1 && (s[e - 1] == U'e' || s[e - 1] == U'E') && part(s[e - 2]);
    // A sign before it, across white space; a sign after it that a digit follows.
    std::size_t k = a;
    while (k > 0 && space(k - 1)) --k;
    const bool sign_before = k > 0 && sign(s[k - 1]);
    k = b;
    while (k < s.size() && space(k)) ++k;
    bool sign_after = false;
    if (k < s.size() && sign(s[k])) {
      ++k;
      while (k < s.size() && space(k)) ++k;
      sign_after = ascii_digit(k);
    }
    std::string t;
    for (std::size_t m = a; m < b; ++m) t += static_cast<char>(s[m]);
    if (!exp_before && !sign_before && !sign_after && !exponent_at(s, j) && plain(t)) {
      std::string bare;
      for (char c : t)
        if (c != ',') bare += c;
      out.push_back(std::strtod(bare.c_str(), nullptr));
    }
    i = j;
  }
  return out;
}

// Whether f is new / old for two values of vals, as the parser computes it.
bool ratio_of(double f, const std::vector<double>& vals) {
  for (double old_fv : vals)
    for (double new_fv : vals)
      if (old_fv > 0 && new_fv > 0 && new_fv / old_fv == f) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s = kestrix::fuzz::text(data, size);
  const auto parsed = kestrix::corpactions::parse_subject(s);
  check(parsed.events.size() <= 2, "more than two events");
  for (const auto& ev : parsed.events) {
    check(kestrix::corpactions::plausible_factor(ev.factor), "a factor out of range");
    check(kestrix::util::round_decimal(ev.factor, 8) != 1.0, "a factor that is stored as 1");
    if (ev.kind == "bonus" || ev.kind == "split") check(ev.factor < 1, "a bonus or split of 1 or more");
    else check(ev.kind == "consolidation" && ev.factor > 1, "a consolidation of 1 or less");
  }
  for (const auto& ev : parsed.events)
    if (ev.kind != "bonus") check(ratio_of(ev.factor, plain_values(s)), "a face value read from no plain number");
  check(parsed.unusable.empty() || parsed.needs_review, "an unusable event not listed for review");
  (void)kestrix::corpactions::is_non_share_bonus(s);
  if (const auto d = kestrix::corpactions::parse_date(s)) check(kestrix::util::valid_ymd(*d), "no calendar date");
  return 0;
}
