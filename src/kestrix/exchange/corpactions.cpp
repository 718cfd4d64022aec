#include "kestrix/exchange/corpactions.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::corpactions {
namespace {

logging::Logger log() { return logging::get("kestrix.corpactions"); }

// ---------------------------------------------------------------------------------------
// Compiled patterns.

// A pattern compiled once with UTF and UCP, read-only afterwards and shared by all threads
// (each search makes its own match data).
class Pattern {
 public:
  explicit Pattern(const std::string& text) {
    int err = 0;
    PCRE2_SIZE off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    if (code_ == nullptr) {
      std::array<PCRE2_UCHAR, 256> msg{};
      pcre2_get_error_message(err, msg.data(), msg.size());
      throw std::logic_error("bad pattern " + text + ": " +
                             reinterpret_cast<const char*>(msg.data()));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // a failure leaves the interpreter
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  struct Match {
    std::size_t start = 0, end = 0;
    // Capture groups 1..n; empty text for a group that did not take part.
    std::vector<std::string_view> groups;
  };

  // The leftmost match in s at or after byte offset from. REQUIRES: s is valid UTF-8.
  std::optional<Match> search(std::string_view s, std::size_t from = 0) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from,
                         PCRE2_NO_UTF_CHECK, md, nullptr);
    std::optional<Match> out;
    if (rc > 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      Match m{ov[0], ov[1], {}};
      for (int g = 1; g < rc; ++g) {
        const PCRE2_SIZE b = ov[2 * g], e = ov[2 * g + 1];
        m.groups.push_back(b == PCRE2_UNSET ? std::string_view{} : s.substr(b, e - b));
      }
      out = std::move(m);
    }
    pcre2_match_data_free(md);
    return out;
  }
  bool found(std::string_view s) const { return search(s).has_value(); }

  // Group 1 of every non-overlapping match, left to right.
  std::vector<std::string_view> all_groups(std::string_view s) const {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from <= s.size()) {
      auto m = search(s, from);
      if (!m) break;
      out.push_back(m->groups.empty() ? std::string_view{} : m->groups[0]);
      // No pattern here matches empty text; step past a code point if one ever did.
      from = m->end > m->start ? m->end : next_code_point(s, m->end);
    }
    return out;
  }

 private:
  static std::size_t next_code_point(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
  }
  pcre2_code* code_ = nullptr;
};

const std::string NUM = R"((\d+(?:\.\d+)?))";
// A face value may be written with thousands separators in international grouping ("1,000",
// "100,000", "1,000,000") or Indian grouping ("1,00,000", "10,00,000"). Its commas are dropped
// when it is read; any other comma in a number ("2,5", "10,00", "1000,000") makes it no plain
// number (plain_face_value).
const std::string FACE_NUM =
    R"((\d{1,3}(?:,\d{3})+(?!\d)(?:\.\d+)?|\d{1,2}(?:,\d{2})+,\d{3}(?!\d)(?:\.\d+)?|\d+(?:\.\d+)?))";

// The signs a number may carry: the plus sign and its forms, and every dash and minus (hyphen,
// en dash, em dash, the minus sign and the like); `minus` tells the two kinds apart. Sorted.
struct SignChar {
  char32_t c;
  bool minus;
};
constexpr std::array<SignChar, 43> SIGNS{{
    {U'+', false},     {U'-', true},      {U'\u00AD', true}, {U'\u00B1', true}, {U'\u02D7', true},
    {U'\u058A', true}, {U'\u05BE', true}, {U'\u1400', true}, {U'\u1806', true}, {U'\u2010', true},
    {U'\u2011', true}, {U'\u2012', true}, {U'\u2013', true}, {U'\u2014', true}, {U'\u2015', true},
    {U'\u2043', true}, {U'\u2053', true}, {U'\u207A', false}, {U'\u207B', true}, {U'\u208A', false},
    {U'\u208B', true}, {U'\u2212', true}, {U'\u2213', true}, {U'\u2795', false}, {U'\u2796', true},
    {U'\u2E17', true}, {U'\u2E1A', true}, {U'\u2E3A', true}, {U'\u2E3B', true}, {U'\u2E40', true},
    {U'\u2E5D', true}, {U'\u301C', true}, {U'\u3030', true}, {U'\u30A0', true}, {U'\uFB29', false},
    {U'\uFE31', true}, {U'\uFE32', true}, {U'\uFE58', true}, {U'\uFE62', false}, {U'\uFE63', true},
    {U'\uFF0B', false}, {U'\uFF0D', true},   {U'\U00010EAD', true},
}};

static_assert(std::is_sorted(SIGNS.begin(), SIGNS.end(), [](const SignChar& a, const SignChar& b) { return a.c < b.c; }));

const SignChar* sign_char(char32_t c) {
  const auto it = std::lower_bound(SIGNS.begin(), SIGNS.end(), c, [](const SignChar& a, char32_t b) { return a.c < b; });
  return it != SIGNS.end() && it->c == c ? &*it : nullptr;
}

// The signs as a character class of the patterns.
std::string sign_class() {
  std::string out = "[";
  for (const SignChar& sc : SIGNS) out += fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(sc.c));
  return out + "]";
}

// White space is taken possessively (\s*+): nothing that follows a run of it begins with white
// space, so no match needs it given back, and a run of it is tried once, not once per split.
struct Patterns {
  Pattern bonus{"bonus[^0-9]{0,20}" + NUM + R"(\s*+:\s*+)" + NUM};
  // Signs before the amount, spaced or not, are taken in so that the amount is found and sent
  // to review.
  Pattern rupee{R"((?<![a-z])(?:rs|re|inr|₹)\s*+\.?\s*+/?(?:\s*+)" + sign_class() + R"()*+\s*+)" + FACE_NUM};
  Pattern not_shares{
      R"(\bdeb(?:enture)?s?(?![a-z])|preference|\bpref\b|ncrps|\bncd|redeemable|non[\s-]*convertible)"};
  Pattern split_words{R"(split|sub[\s-]*+divi|\bspl\b(?!\s*+\.?\s*+-?\s*+div))"};
  Pattern from_to{FACE_NUM +
                  R"(\s*+/?-?\s*+(?:each\s*+)?(?:per share\s*+)?to\s*+(?:a\s*+)?(?:face value\s*+)?(?:of\s*+)?(?:rs|re|inr|₹)?\s*+\.?\s*+)" +
                  FACE_NUM};
  Pattern consol_words{"consolidat"};
  Pattern review_words{R"(\bright|demerg|arrangement|reduction|amalgamat|scheme|spin|capital red)"};
  // Only to tell why an announcement cannot be used: a bonus ratio whose second number has a
  // minus sign, and any ratio a:b (a split written as a ratio is not read).
  Pattern bonus_minus_held{"bonus[^0-9]{0,20}" + NUM + R"(\s*+:\s*+-\s*+)" + NUM};
  Pattern ratio{R"((-?)(\d+(?:\.\d+)?)\s*+:\s*+(-?)\s*+(\d+(?:\.\d+)?))"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A captured number as a double. \d also matches digits of other scripts, which are not
// read: such a number counts as 0, so it gives no factor.
double number(std::string_view digits) {
  std::string plain;
  if (digits.find(',') != std::string_view::npos) {
    std::remove_copy(digits.begin(), digits.end(), std::back_inserter(plain), ',');
    digits = plain;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return v;
}

std::vector<double> numbers(const std::vector<std::string_view>& groups) {
  std::vector<double> out;
  out.reserve(groups.size());
  for (auto g : groups) out.push_back(number(g));
  return out;
}

// A factor a subject may give: a plausible one that still changes prices once stored (rounded
// to 8 decimals): "Bonus 1:10000000000000000" would give exactly 1.
bool subject_factor(double f) { return plausible_factor(f) && util::round_decimal(f, 8) != 1.0; }

bool non_share_bonus_lower(std::string_view s) {
  const Patterns& p = patterns();
  return p.not_shares.found(s) && s.find("bonus") != std::string_view::npos &&
         !p.split_words.found(s);
}

// Why an announced event cannot be used; ParsedSubject::unusable.
constexpr const char* MINUS_SIGN = "the ratio has a minus sign";
constexpr const char* ZERO_RATIO = "the ratio has a 0";
constexpr const char* ZERO_FACE_VALUE = "a face value is 0";
constexpr const char* MINUS_FACE_VALUE = "a face value has a minus sign";
constexpr const char* PLUS_FACE_VALUE = "a face value has a plus sign";
constexpr const char* NOT_PLAIN_FACE_VALUE = "a face value is not a plain number";
constexpr const char* NO_FACTOR = "its numbers give no usable factor";

// A number written as zero: "0", "00", "0.0".
bool zero_text(std::string_view digits) {
  return !digits.empty() && digits.find_first_not_of("0.,") == std::string_view::npos;
}

// A "-" right before the number that starts at `at`, itself after no letter or digit: "bonus
// -1:2" or "(-1:2)" but not the hyphen of "bonus-1:2".
bool minus_before(std::string_view s, std::size_t at) {
  if (at == 0 || s[at - 1] != '-') return false;
  if (at == 1) return true;
  const char c = s[at - 2];
  return !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
}

// The code point that ends right before byte i of s, which is valid UTF-8, and the byte it
// starts at. REQUIRES: 0 < i <= s.size().
std::pair<char32_t, std::size_t> code_point_before(std::string_view s, std::size_t i) {
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const util::CodePoint cp = util::utf8_decode(s, start);
  if (start + cp.length != i) return {static_cast<unsigned char>(s[i - 1]), i - 1};
  return {cp.value, start};
}

// Byte i of s moved past white space: forward, or back (to the byte after the last code point
// before i that is none).
std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const util::CodePoint cp = util::utf8_decode(s, i);
    if (!util::is_unicode_space(cp.value)) break;
    i += cp.length;
  }
  return i;
}
std::size_t skip_space_back(std::string_view s, std::size_t i) {
  while (i > 0) {
    const auto [c, start] = code_point_before(s, i);
    if (!util::is_unicode_space(c)) break;
    i = start;
  }
  return i;
}

// A sign starting at byte i (edge: the byte after it), or ending right before byte i (edge: the
// byte it starts at).
struct SignAt {
  const SignChar* sign;
  std::size_t edge;
};
std::optional<SignAt> sign_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::nullopt;
  const util::CodePoint cp = util::utf8_decode(s, i);
  const SignChar* sc = sign_char(cp.value);
  if (sc == nullptr) return std::nullopt;
  return SignAt{sc, i + cp.length};
}
std::optional<SignAt> sign_before(std::string_view s, std::size_t i) {
  if (i == 0) return std::nullopt;
  const auto [c, start] = code_point_before(s, i);
  const SignChar* sc = sign_char(c);
  if (sc == nullptr) return std::nullopt;
  return SignAt{sc, start};
}

// Whether the number text found at s[at, at + len) is the whole of a plain number: digits, one
// decimal point, thousands groups after commas (FACE_NUM), and nothing around it that goes on
// as a number would. REQUIRES: s is lower case and valid UTF-8. Not plain, after it: an
// exponent ("1e-9", "1e5"), a point followed by a digit, an exponent, a point or a comma
// ("1.5.2", "6.e6", "10..", "10.,"), a comma not followed by white space ("2,5", "2,,5",
// "1,0000", "10,", "66,."; "Rs 10, Rs 5" lists two). Before it: a digit or a comma ("1000,000"
// read from its "000,000", "1,,500" from its "500"), an exponent's "e" or sign after a digit, a
// point or a comma ("00e08" read from its "08", "1e-08", "6,e5"),
// or a point that no rupee marker carries ("Rs .5", "to .5"; "Rs.5" is Rs. 5). A sign or any
// dash between digits, spaced or not, makes a number of two parts: "Rs 72-5/-", "Rs 72 - 5/-",
// "Rs 7–5/-", "Rs 1+5/-".
bool plain_face_value(std::string_view s, std::size_t at, std::size_t len) {
  const auto is = [&](std::size_t i, char c) { return i < s.size() && s[i] == c; };
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  const auto exponent = [&](std::size_t i) {
    if (!is(i, 'e')) return false;
    ++i;
    if (const auto sign = sign_at(s, i)) i = sign->edge;
    return digit(i);
  };
  const std::size_t i = at + len;
  if (exponent(i)) return false;
  if (is(i, '.') && (digit(i + 1) || exponent(i + 1) || is(i + 1, '.') || is(i + 1, ','))) return false;
  if (is(i, ',') && !(is(i + 1, ' ') || is(i + 1, '\t') || is(i + 1, '\n') || is(i + 1, '\r'))) return false;
  if (const auto sign = sign_at(s, skip_space(s, i)); sign && digit(skip_space(s, sign->edge))) return false;
  if (at == 0) return true;
  if (const auto sign = sign_before(s, skip_space_back(s, at))) {
    const std::size_t k = skip_space_back(s, sign->edge);
    if (k > 0 && digit(k - 1)) return false;
  }
  const auto number_before = [&](std::size_t k) { return k > 0 && (digit(k - 1) || is(k - 1, '.') || is(k - 1, ',')); };
  if (digit(at - 1) || is(at - 1, ',')) return false;
  if (is(at - 1, 'e') && number_before(at - 1)) return false;
  if (const auto sign = sign_before(s, at); sign && sign->edge > 0 && is(sign->edge - 1, 'e') &&
                                            number_before(sign->edge - 1))
    return false;
  if (is(at - 1, '.')) {
    const std::string_view before = s.substr(0, at - 1);
    return before.ends_with("rs") || before.ends_with("re") || before.ends_with("inr") || before.ends_with("₹");
  }
  return true;
}

// Why the number text found at s[at, at + len) is no face value, or null: not a plain number,
// or a sign before it, spaced or not ("Rs. + 10", "Rs -10", "Rs. - 10", "Rs –10"): a face value
// is never signed, so the text is read wrongly or says something this parser does not.
const char* face_value_problem(std::string_view s, std::size_t at, std::size_t len) {
  if (!plain_face_value(s, at, len)) return NOT_PLAIN_FACE_VALUE;
  if (const auto sign = sign_before(s, skip_space_back(s, at)))
    return sign->sign->minus ? MINUS_FACE_VALUE : PLUS_FACE_VALUE;
  return nullptr;
}

// A ratio a:b in s with a minus sign or a 0: why it cannot be used, or null.
const char* bad_ratio(std::string_view s) {
  const auto m = patterns().ratio.search(s);
  if (!m) return nullptr;
  const std::size_t first = static_cast<std::size_t>(m->groups.at(1).data() - s.data());
  if (!m->groups.at(2).empty() || minus_before(s, first)) return MINUS_SIGN;
  if (zero_text(m->groups.at(1)) || zero_text(m->groups.at(3))) return ZERO_RATIO;
  return nullptr;
}

// The face-value step for the keyword starting at kw_start: (old, new) face values read
// after the keyword, else from a number-to-number form, else anywhere in the text. With no
// event, sets needs_review, and why when the numbers found cannot be used.
std::optional<SubjectEvent> face_value_event(std::string_view s, std::size_t kw_start,
                                             bool& needs_review, std::string& why) {
  const Patterns& p = patterns();
  const std::string_view tail = s.substr(kw_start);
  std::vector<std::string_view> texts = p.rupee.all_groups(tail);
  std::vector<double> nums = numbers(texts);
  std::size_t positive = 0;
  for (double v : nums) positive += v > 0 ? 1 : 0;
  if (positive < 2) {
    if (auto m = p.from_to.search(tail)) {
      texts = {m->groups.at(0), m->groups.at(1)};
    } else {
      texts = p.rupee.all_groups(s);
    }
    nums = numbers(texts);
  }
  // The numbers read up to the second face value kept must be plain amounts: "Rs -10" is no
  // face value, nor is the "1" of "Rs 1e-9", the "2" of "Rs 2,5" or the "5" of "Rs .5". The
  // numbers after the second are not read.
  std::vector<double> kept;
  for (std::size_t i = 0; i < nums.size() && kept.size() < 2; ++i) {
    const std::size_t at = static_cast<std::size_t>(texts[i].data() - s.data());
    const char* bad = face_value_problem(s, at, texts[i].size());
    if (bad != nullptr && (nums[i] > 0 || bad == NOT_PLAIN_FACE_VALUE)) {
      needs_review = true;
      if (why.empty()) why = bad;
      return std::nullopt;
    }
    if (nums[i] > 0) kept.push_back(nums[i]);
  }
  if (kept.size() < 2 || kept[0] == kept[1]) {
    needs_review = true;
    if (why.empty()) {
      if (std::any_of(texts.begin(), texts.end(), zero_text)) {
        why = ZERO_FACE_VALUE;
      } else if (kept.size() < 2) {
        if (const char* bad = bad_ratio(tail)) why = bad;
      }
    }
    return std::nullopt;
  }
  const double old_fv = kept[0], new_fv = kept[1];
  if (!subject_factor(new_fv / old_fv)) {
    needs_review = true;
    if (why.empty()) why = NO_FACTOR;
    return std::nullopt;
  }
  return SubjectEvent{new_fv < old_fv ? "split" : "consolidation", new_fv / old_fv};
}

// ---------------------------------------------------------------------------------------
// Date forms.

struct DateFields {
  int year = 0, month = 0, day = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Matches text[ti..] completely against form[fi..], trying the longer reading of a
// one-or-two-digit field first and backtracking to the shorter one.
bool match_form(std::string_view form, std::size_t fi, std::string_view text, std::size_t ti,
                DateFields& f) {
  if (fi == form.size()) return ti == text.size();
  const char c = form[fi];
  if (c == ' ') {
    std::size_t n = 0;
    while (ti + n < text.size() && is_space(text[ti + n])) ++n;
    return n > 0 && match_form(form, fi + 1, text, ti + n, f);
  }
  if (c != '%') {
    return ti < text.size() && text[ti] == c && match_form(form, fi + 1, text, ti + 1, f);
  }
  const char d = form[fi + 1];
  const std::string_view rest = text.substr(ti);
  auto digits = [&](std::size_t n) -> int {
    if (rest.size() < n) return -1;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!is_digit(rest[k])) return -1;
      v = v * 10 + (rest[k] - '0');
    }
    return v;
  };
  auto next = [&](std::size_t used) { return match_form(form, fi + 2, text, ti + used, f); };
  switch (d) {
    case 'Y': {
      const int v = digits(4);
      return v >= 0 && (f.year = v, next(4));
    }
    case 'y': {
      const int v = digits(2);
      return v >= 0 && (f.year = util::pivot_year(v), next(2));
    }
    case 'd':
    case 'm': {
      const int hi = d == 'd' ? 31 : 12;
      int& field = d == 'd' ? f.day : f.month;
      const int two = digits(2);
      if (two >= 1 && two <= hi && (field = two, next(2))) return true;
      const int one = digits(1);
      return one >= 1 && (field = one, next(1));
    }
    case 'b':
    case 'B': {
      std::size_t n = 0;
      while (n < rest.size() && is_alpha(rest[n])) ++n;
      const std::string_view word = rest.substr(0, n);
      const int m = util::month_from_name(word);
      if (m == 0) return false;
      const std::string name =
          util::format_date(util::ymd(2000, m, 1), d == 'b' ? "%b" : "%B");
      return util::iequals(word, name) && (f.month = m, next(n));
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view text) {
  static constexpr std::array<std::string_view, 9> FORMS = {
      "%d-%b-%Y", "%d-%m-%Y", "%d-%B-%Y", "%Y-%m-%d", "%d/%m/%Y",
      "%d-%b-%y", "%Y%m%d",   "%d %b %Y", "%d %B %Y"};
  const std::string_view t = util::trim_view(text);
  for (std::string_view form : FORMS) {
    DateFields f;
    if (!match_form(form, 0, t, 0, f)) continue;
    const std::int64_t date = util::ymd(f.year, f.month, f.day);
    if (util::valid_ymd(date)) return date;
  }
  return std::nullopt;
}

bool plausible_factor(double f) { return std::isfinite(f) && f >= MIN_FACTOR && f <= MAX_FACTOR; }

ParsedSubject parse_subject(std::string_view subject) {
  const Patterns& p = patterns();
  const std::string s = util::ascii_lower(util::to_valid_utf8(subject));
  ParsedSubject out;
  if (non_share_bonus_lower(s)) {
    out.needs_review = true;
    return out;
  }
  if (auto m = p.bonus.search(s)) {
    const std::string_view a = m->groups.at(0), b = m->groups.at(1);
    const double added = number(a), held = number(b);
    if (minus_before(s, static_cast<std::size_t>(a.data() - s.data()))) {
      // "Bonus -1:2" is no ordinary bonus: never read as 1:2.
      out.needs_review = true;
      out.unusable = MINUS_SIGN;
    } else if (added > 0 && held > 0 && subject_factor(held / (added + held))) {
      out.events.push_back({"bonus", held / (added + held)});
    } else {
      out.needs_review = true;
      if (zero_text(a) || zero_text(b)) {
        out.unusable = ZERO_RATIO;
      } else if (added > 0 && held > 0) {
        out.unusable = NO_FACTOR;
      }
    }
  } else if (s.find("bonus") != std::string::npos) {
    out.needs_review = true;
    if (p.bonus_minus_held.found(s)) out.unusable = MINUS_SIGN;
  }
  auto kw = p.split_words.search(s);
  if (!kw) kw = p.consol_words.search(s);
  if (kw) {
    if (auto ev = face_value_event(s, kw->start, out.needs_review, out.unusable)) out.events.push_back(*ev);
  }
  if (p.review_words.found(s)) out.needs_review = true;
  return out;
}

bool is_non_share_bonus(std::string_view subject) {
  return non_share_bonus_lower(util::ascii_lower(util::to_valid_utf8(subject)));
}

// ---------------------------------------------------------------------------------------
// Record ingest and the yearly fetch.

namespace {

using Json = nlohmann::ordered_json;

// A JSON value as text: strings as they are, numbers in their shortest form
// (500209, 500209.0), flags as True/False; null gives empty text.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return util::float_text(v.get<double>());
  return v.dump();
}

std::string text_at(const Json& rec, const char* key) {
  if (!rec.is_object()) return {};
  auto it = rec.find(key);
  return it == rec.end() ? std::string() : as_text(*it);
}

// The records of an answer: a non-empty array as it is, null as no records, anything else
// as one record without an ex-date (it then counts as outside every year).
Json as_records(Json data) {
  if (data.is_array()) return data;
  if (data.is_null()) return Json::array();
  return Json::array({std::move(data)});
}

Json nse_records(const Json& data) {
  if (!data.is_object()) return as_records(data);
  auto it = data.find("data");
  return it == data.end() ? Json::array() : as_records(*it);
}

std::string years_text(const std::set<std::string>& years) {
  std::string out;
  for (const auto& y : years) {
    if (!out.empty()) out += ',';
    out += y;
  }
  return out;
}

}  // namespace

std::size_t ingest_records(store::Store& store, const Json& records) {
  std::vector<store::CorpAction> actions;
  std::vector<store::ReviewItem> reviews;
  // Rows that cannot be used, each with its warning should the review list not hold it yet.
  std::vector<std::pair<store::ReviewItem, std::string>> unusable;
  if (records.is_array()) {
    for (const auto& rec : records) {
      const std::string sym = util::trim(text_at(rec, "symbol"));
      const std::string subj = util::trim(text_at(rec, "subject"));
      const std::string ex_text = text_at(rec, "exDate");
      const auto ex = parse_date(ex_text);
      if (sym.empty()) continue;
      const ParsedSubject parsed = parse_subject(subj);
      const auto warning = [&](std::string_view why) {
        return fmt::format("Corporate action not used, listed for review: {}, ex-date \"{}\", \"{}\" - {}", sym,
                           util::trim(ex_text), subj, why);
      };
      if (!ex || !util::handled_ymd(*ex)) {
        // Nothing that the reader would use or list is dropped for its date.
        if (parsed.events.empty() && !parsed.needs_review) continue;
        const std::string shown = util::trim(ex_text);
        store::ReviewItem item{sym, 0,
                               subj + (shown.empty() ? std::string(" (no ex-date given)")
                                                     : " (ex-date given as " + shown + ")")};
        unusable.emplace_back(item, warning(shown.empty() ? "the ex-date is missing"
                                            : !ex
                                                ? "the ex-date cannot be read"
                                                : fmt::format("the ex-date lies outside the years {} to {}",
                                                              util::FIRST_YEAR, util::LAST_YEAR)));
        reviews.push_back(std::move(item));
        continue;
      }
      for (const auto& ev : parsed.events) {
        actions.push_back({sym, *ex, ev.kind, util::round_decimal(ev.factor, 8), subj});
      }
      if (parsed.needs_review) reviews.push_back({sym, *ex, subj});
      if (!parsed.unusable.empty()) unusable.emplace_back(store::ReviewItem{sym, *ex, subj}, warning(parsed.unusable));
    }
  }
  store.add_corp_actions(actions);
  std::vector<store::ReviewItem> added = store.add_review(reviews);
  for (const auto& [item, text] : unusable) {
    // Once per row: a row listed before, or twice in these records, is named once.
    if (const auto it = std::find(added.begin(), added.end(), item); it != added.end()) {
      log().warning("{}", text);
      added.erase(it);
    }
  }
  return actions.size();
}

Json bse_records(const Json& data) {
  Json list = Json::array();
  if (data.is_object()) {
    for (const char* key : {"Table", "data"}) {
      auto it = data.find(key);
      if (it != data.end() && it->is_array() && !it->empty()) {
        list = *it;
        break;
      }
    }
  } else if (data.is_array()) {
    list = data;
  }
  Json out = Json::array();
  for (const auto& el : list) {
    if (!el.is_object()) continue;
    auto pick = [&](std::initializer_list<const char*> keys) -> const Json* {
      for (const char* k : keys) {
        if (auto it = el.find(k); it != el.end()) return &*it;
      }
      return nullptr;
    };
    const Json* code_v = pick({"scrip_code", "SCRIP_CODE"});
    std::string code = code_v ? util::trim(as_text(*code_v)) : std::string();
    if (util::ends_with(code, ".0")) code.resize(code.size() - 2);
    const Json* purpose = pick({"Purpose", "PURPOSE"});
    std::string ex;
    for (const char* k : {"exdate", "Ex_date", "EX_DATE"}) {
      auto it = el.find(k);
      if (it != el.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty())) {
        ex = as_text(*it);
        break;
      }
    }
    Json rec = Json::object();
    rec["symbol"] = code;
    rec["subject"] = purpose ? *purpose : Json("");
    rec["exDate"] = ex;
    out.push_back(std::move(rec));
  }
  return out;
}

void refresh_corp_actions(store::Store& store, nse_client::NSEClient& client, int start_year,
                          const Progress& progress, const util::Event* stop, const UrlFn& url_fn,
                          const Normalize& normalize, std::int64_t today) {
  const UrlFn url = url_fn ? url_fn : UrlFn(nse_client::corp_actions_url);
  std::set<std::string> done;
  for (const auto& y : util::split(store.get_meta("ca_years_done", "").value_or(""), ",")) {
    if (!y.empty()) done.insert(y);
  }
  if (today == 0) today = util::local_now().date;
  const int this_year = util::year_of(today);
  const int n = std::max(0, this_year - start_year + 1);
  int outside_years = 0;
  for (int i = 0; i < n; ++i) {
    const int y = start_year + i;
    const std::string ytext = std::to_string(y);
    if (stop != nullptr && stop->is_set()) return;
    if (done.count(ytext) != 0 && y < this_year - 1) continue;
    if (progress) progress(fmt::format("Checking for new splits and bonuses ({})", y), i, n);
    const std::int64_t lo = util::ymd(y, 1, 1), hi = util::ymd(y, 12, 31);
    auto answer = client.get_json(url(lo, std::min(hi, today)), 1);
    if (!answer || answer->is_null()) {
      log().warning("No corporate-action data for {} (will retry next run)", y);
      continue;
    }
    const Json data = normalize ? as_records(normalize(*answer)) : nse_records(*answer);
    // A record whose ex-date cannot be read, or lies outside the years the program handles,
    // belongs to no year: it goes to review whatever the year's answer holds.
    Json inside = Json::array(), undated = Json::array();
    for (const auto& rec : data) {
      const auto d = parse_date(text_at(rec, "exDate"));
      if (!d || !util::handled_ymd(*d)) {
        undated.push_back(rec);
      } else if (lo <= *d && *d <= hi) {
        inside.push_back(rec);
      }
    }
    if (!data.empty() && inside.empty()) {
      if (!undated.empty()) ingest_records(store, undated);
      log().warning(
          "Corporate actions {}: the exchange returned {} events, none in {} - ignored, will "
          "retry next run",
          y, data.size(), y);
      ++outside_years;
      continue;
    }
    for (auto& rec : undated) inside.push_back(std::move(rec));
    const std::size_t count = ingest_records(store, inside);
    log().info("Corporate actions {}: {} split/bonus events", y, count);
    done.insert(ytext);
    store.set_meta("ca_years_done", years_text(done));
  }
  if (outside_years >= 3) {
    log().warning(
        "The split/bonus list does not answer by date ({} years affected); adjustments for "
        "older years may be missing - please check for a tool update.",
        outside_years);
  }
}

// ---------------------------------------------------------------------------------------
// Symbol changes.

std::vector<SymbolChange> parse_symbol_changes(std::string_view text) {
  std::vector<SymbolChange> out;
  const util::Records records = util::parse_records(text);
  for (const util::Record rec : records) {
    if (rec.size() < 4) continue;
    SymbolChange c{util::trim(rec[1]), util::trim(rec[2]), 0};
    const auto date = parse_date(rec[3]);
    if (c.old.empty() || c.new_.empty() || !date || c.old == c.new_ ||
        util::ascii_upper(c.old) == "SM_KEY_SYMBOL") {
      continue;
    }
    c.date = *date;
    out.push_back(std::move(c));
  }
  return out;
}

void refresh_symbol_changes(store::Store& store, nse_client::NSEClient& client) {
  const nse_client::Fetched got = client.get(nse_client::SYMBOL_CHANGE_URL(), 1);
  if (got.status != 200 || !got.body || got.body->empty()) {
    log().warning("Could not fetch symbol changes (HTTP {})", got.status);
    return;
  }
  const std::vector<SymbolChange> rows = parse_symbol_changes(util::latin1_to_utf8(*got.body));
  store.set_symbol_changes(rows);
  log().info("Symbol changes: {} records", rows.size());
}

SymbolMap::SymbolMap(const std::vector<SymbolChange>& changes) {
  for (const auto& c : changes) by_old_[c.old].emplace_back(c.date, c.new_);
  for (auto& [old, renames] : by_old_) std::sort(renames.begin(), renames.end());
}

std::string SymbolMap::resolve(const std::string& sym, std::int64_t d) const {
  std::string cur = sym;
  for (int hop = 0; hop < 25; ++hop) {
    auto it = by_old_.find(cur);
    if (it == by_old_.end()) break;
    const auto& renames = it->second;
    // Sorted by (date, new): the first rename dated after d is the earliest, smallest new.
    auto r = std::upper_bound(renames.begin(), renames.end(), d,
                              [](std::int64_t day, const auto& rn) { return day < rn.first; });
    if (r == renames.end()) break;
    d = r->first;
    cur = r->second;
  }
  return cur;
}

PieceMap SymbolMap::pieces(const std::vector<std::string>& raw_symbols) const {
  PieceMap out;
  for (const auto& raw : raw_symbols) {
    std::vector<std::int64_t> bounds{0};
    if (auto it = by_old_.find(raw); it != by_old_.end()) {
      for (const auto& [date, next] : it->second) {
        if (date != bounds.back()) bounds.push_back(date);
      }
    }
    bounds.push_back(OPEN_END);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
      out[resolve(raw, bounds[i])].push_back({raw, bounds[i], bounds[i + 1]});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Manual file.

namespace {

bool valid_utf8_text(std::string_view s) { return util::first_invalid_utf8(s) == std::string_view::npos; }

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of("\r\n", i);
    if (j == std::string_view::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + ((text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1);
  }
  return out;
}

// The row as read, for the warning: {'symbol': 'ABC', 'ex_date': '2024-01-15', ...}.
std::string row_text(const util::Record& header, const util::Record& row) {
  std::string out = "{";
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("'{}': ", header[i]);
    out += i < row.size() ? fmt::format("'{}'", row[i]) : std::string("None");
  }
  return out + "}";
}

std::optional<std::int64_t> manual_date(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != '-' && !is_space(c)) digits += c;
  }
  const auto v = util::parse_int(digits);
  if (!v || !util::handled_ymd(*v)) return std::nullopt;
  return v;
}

// A decimal number written with thousands separators ("1,000", "1,00,000.5", "-1,000") without
// its commas; empty when the text is no such number.
std::string plain_decimal(std::string_view text) {
  const std::string_view t = util::trim_view(text);
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string out(t.substr(0, i));
  std::size_t group = 0, groups = 0;  // digits since the last comma; commas seen
  bool digits = false;
  for (; i < t.size() && (is_digit(t[i]) || t[i] == ','); ++i) {
    if (t[i] == ',') {
      if (!digits || (groups == 0 ? group > 3 : group < 2 || group > 3)) return {};
      ++groups;
      group = 0;
      continue;
    }
    digits = true;
    ++group;
    out += t[i];
  }
  if (groups > 0 && group != 3) return {};
  if (i < t.size() && t[i] == '.') {
    out += t[i++];
    for (; i < t.size() && is_digit(t[i]); ++i) {
      digits = true;
      out += t[i];
    }
  }
  return digits && i == t.size() ? out : std::string();
}

std::optional<double> manual_factor(std::string_view text) {
  std::optional<double> v;
  if (text.find(',') == std::string_view::npos) {
    v = util::parse_double(text);
  } else if (const std::string plain = plain_decimal(text); !plain.empty()) {
    v = util::parse_double(plain);
  }
  if (!v || !plausible_factor(*v)) return std::nullopt;
  return v;
}

}  // namespace

EventOverrides load_manual(const std::filesystem::path& path) {
  EventOverrides out;
  // A named pipe, a device, a socket or a folder in the file's place is the user's: it is never
  // opened (a pipe would wait for a writer) nor replaced, and holds no manual line.
  if (util::not_a_file(path)) return out;
  if (!std::filesystem::exists(path)) {
    if (path.has_parent_path()) util::make_folders(path.parent_path());
    // The user's file, not one of the program's own: a link at its name (to a file not made
    // yet) is followed, and the file is made where it points.
    util::replace_file(path, std::string(MANUAL_HELP) + std::string(MANUAL_HEADER), true);
    return out;
  }
  const std::string bytes = util::read_file(path);
  if (!valid_utf8_text(bytes)) {
    throw std::runtime_error("The manual corporate-action file is not UTF-8 text: " +
                             path.string());
  }
  std::string kept;
  for (std::string_view line : text_lines(util::strip_bom(bytes))) {
    const std::string_view t = util::trim_view(line);
    if (t.empty() || t.front() == '#') continue;
    kept.append(line);
    kept += '\n';
  }
  auto records = util::parse_records(kept);
  if (records.empty()) return out;
  const util::Record header = records.front();
  auto col = [&](std::string_view name) -> std::size_t {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return std::string::npos;
  };
  const std::size_t c_sym = col("symbol"), c_date = col("ex_date"), c_factor = col("factor");
  std::size_t bad = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const util::Record row = records[r];
    auto field = [&](std::size_t c) -> std::optional<std::string_view> {
      if (c == std::string::npos || c >= row.size()) return std::nullopt;
      return row[c];
    };
    const auto sym = field(c_sym), date_text = field(c_date), factor_text = field(c_factor);
    std::optional<std::int64_t> date;
    std::optional<double> factor;
    if (sym && date_text && factor_text) {
      date = manual_date(*date_text);
      factor = manual_factor(*factor_text);
    }
    if (!date || !factor) {
      if (++bad <= MANUAL_WARNINGS) log().warning("Skipping bad manual line: {}", row_text(header, row));
      continue;
    }
    out.set({util::trim(*sym), *date}, *factor);
  }
  if (bad > MANUAL_WARNINGS) log().warning("… and {} more bad lines", bad - MANUAL_WARNINGS);
  return out;
}

// ---------------------------------------------------------------------------------------
// Event map.

namespace {

// Calendar dates at most 3 days apart; a date that is not a real one is near only itself.
bool near(std::int64_t a, std::int64_t b) {
  if (a == b) return true;
  if (!util::valid_ymd(a) || !util::valid_ymd(b)) return false;
  return std::abs(util::days_between(a, b)) <= 3;
}

}  // namespace

EventMap events_by_symbol(const std::vector<StoredEvent>& stored, const SymbolMap& smap,
                          const EventOverrides& manual, const EventOverrides* confirmed) {
  EventMap out;

  // Stored events, each subject judged once per call.
  std::map<std::string, std::optional<std::vector<SubjectEvent>>> judged;  // nullopt: drop
  std::set<std::tuple<std::string, std::int64_t, std::string>> expanded;
  std::set<std::tuple<std::string, std::int64_t, std::string, double>> seen;
  for (const auto& row : stored) {
    std::vector<SubjectEvent> candidates{{row.kind, row.factor}};
    if (!row.subject.empty()) {
      auto it = judged.find(row.subject);
      if (it == judged.end()) {
        std::optional<std::vector<SubjectEvent>> j;
        if (!is_non_share_bonus(row.subject)) {
          ParsedSubject parsed = parse_subject(row.subject);
          // An event today's parser cannot use ("Bonus -1:2") is not applied as once stored.
          if (!parsed.events.empty() || parsed.unusable.empty()) j = std::move(parsed.events);
        }
        it = judged.emplace(row.subject, std::move(j)).first;
      }
      if (!it->second) continue;  // a bonus of debentures or preference shares
      if (!it->second->empty()) {
        if (!expanded.emplace(row.symbol, row.ex_date, row.subject).second) continue;
        candidates = *it->second;
      }
    }
    const std::string today = smap.resolve(row.symbol, row.ex_date);
    for (const auto& ev : candidates) {
      if (!seen.emplace(today, row.ex_date, ev.kind, util::round_decimal(ev.factor, 6)).second) {
        continue;
      }
      auto& factors = out[today];
      auto [f, inserted] = factors.emplace(row.ex_date, 1.0);
      f->second *= ev.factor;
    }
  }

  // Confirmed events replace whatever lies within 3 days of them.
  if (confirmed != nullptr) {
    for (const auto& [key, factor] : *confirmed) {
      auto& factors = out[smap.resolve(key.first, key.second)];
      const std::int64_t ex_date = key.second;
      std::erase_if(factors, [&](const auto& e) { return near(e.first, ex_date); });
      factors[ex_date] = factor;
    }
  }

  // Manual lines win; factor 1 cancels the event of exactly that date.
  for (const auto& [key, factor] : manual) {
    auto& factors = out[smap.resolve(key.first, key.second)];
    if (factor == 1.0) {
      factors.erase(key.second);
    } else {
      factors[key.second] = factor;
    }
  }
  return out;
}

}  // namespace kestrix::corpactions
