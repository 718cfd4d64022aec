// Findings, the collector, the simple view and the plain text of a report record.
#include "kestrix/health/health.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "kestrix/util/calendar.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view MIDDLE_DOT_SEPARATOR = "  \xC2\xB7  ";
constexpr std::string_view INDENT = "           ";  // eleven spaces under a finding line

// Only a count of exactly 1 takes the singular, so 0 gives "0 checks".
std::string plural(int n, std::string_view word) { return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s"); }

// Needs b >= 0: MAX - b cannot overflow then, and testing before adding keeps a + b from ever
// wrapping. The caller passes values of _first_number, which are built from digits and so are not
// negative.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  return a > MAX - b ? MAX : a + b;
}

// ---- Reading a record; anything this program never writes is refused -----------------------

[[noreturn]] void refuse(std::string_view what) {
  throw std::invalid_argument(fmt::format("not a health report record: {}", what));
}

// The reference points into r, so the record must outlive it. A key that is present but null is
// returned, not refused; checking the type is left to the caller.
const Json& member(const Json& r, const char* key) {
  if (!r.is_object()) refuse("not an object");
  const auto it = r.find(key);
  if (it == r.end()) refuse(fmt::format("no {}", key));
  return *it;
}

const std::string& text_of(const Json& r, const char* key) {
  const Json& v = member(r, key);
  if (!v.is_string()) refuse(fmt::format("{} is not a text", key));
  return v.get_ref<const std::string&>();
}

// True only for a record that has "full" and it is true.
bool shows_full(const Json& r) {
  // find gives end() on JSON that is not an object, so this never throws, unlike member. A "full"
  // of another type counts as false.
  const auto it = r.find("full");
  return it != r.end() && it->is_boolean() && it->get<bool>();
}

std::vector<HealthFinding> findings_of(const Json& r, const char* key) {
  const Json& v = member(r, key);
  if (!v.is_array()) refuse(fmt::format("{} is not a list", key));
  try {
    // Converts each element through from_json below. Its JSON exceptions are turned into the
    // std::invalid_argument that to_text promises, so callers have one error type to handle.
    return v.get<std::vector<HealthFinding>>();
  } catch (const nlohmann::json::exception&) {
    refuse(fmt::format("a finding of {} lacks one of its five texts", key));
  }
}

// "2025-12-05T19:30:12" as its six numbers, or refused.
struct Stamp {
  int year, month, day, hour, minute, second;
};

Stamp parse_created(const Json& r) {
  const std::string& c = text_of(r, "created");
  // Indexes c without a bounds check, so it may run only after the length test below has passed.
  const auto number = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (c[i] < '0' || c[i] > '9') refuse(fmt::format("created is not a date and time: {}", c));
      n = n * 10 + (c[i] - '0');
    }
    return n;
  };
  // The length comes first: the || stops there for a short text, before any c[...] could read past
  // its end.
  if (c.size() != 19 || c[4] != '-' || c[7] != '-' || c[10] != 'T' || c[13] != ':' || c[16] != ':')
    refuse(fmt::format("created is not a date and time: {}", c));
  const Stamp s{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
  // The fields come from digits alone and cannot be negative, so only upper limits are tested. A
  // second of 60 is refused.
  if (!util::valid_ymd(util::ymd(s.year, s.month, s.day)) || s.hour > 23 || s.minute > 59 || s.second > 59)
    refuse(fmt::format("created is not a date and time: {}", c));
  return s;
}

// A day of an exchange record (integer YYYYMMDD or its text) as DD-MM-YYYY.
std::string day_text(const Json& v) {
  if (v.is_number_integer()) return _d(v.get<std::int64_t>());
  if (v.is_string()) return _d(v.get_ref<const std::string&>());
  if (v.is_null()) return _d(std::nullopt);
  refuse("a day is neither a number nor a text");
}

// Zero, "", false, null, lists and objects all count as not set. A last_day of 0 therefore gives a
// bare section name instead of a date.
bool is_set(const Json& v) {
  return (v.is_number() && v != 0) || (v.is_string() && !v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && v.get<bool>());
}

// ---- Text ------------------------------------------------------------------------------------

std::string section_header(const std::string& section, const Json& exchanges) {
  // Sections that are no exchange, such as "General", have no entry here and keep their bare name.
  // So does an exchange without data, whose entry is the empty object.
  const auto it = exchanges.find(section);
  if (it == exchanges.end() || !it->is_object()) return section;
  const auto last = it->find("last_day");
  if (last == it->end() || !is_set(*last)) return section;
  const auto days = it->find("new_days");
  // This also guards front() and back() below, which must not be called on an empty list.
  if (days == it->end() || !days->is_array() || days->empty()) refuse(fmt::format("{} has no new_days", section));
  std::string checked = day_text(days->front());
  // The list is ascending, so its ends are the oldest and newest day. Three days read "03-12-2025
  // to 05-12-2025, 3 day(s)"; a single day shows just its date.
  if (days->size() > 1)
    checked += fmt::format(" to {}, {} day(s)", day_text(days->back()), days->size());
  return fmt::format("{}   (data up to {}; days checked: {})", section, day_text(*last), checked);
}

// The position in ORDER is the print order: fail 0, warn 1, info 2, ok 3. Reordering the array
// reorders the findings in every section of the text.
int level_rank(const std::string& level) {
  static constexpr std::array<std::string_view, 4> ORDER{FAIL, WARN, INFO, OK};
  const auto it = std::find(ORDER.begin(), ORDER.end(), level);
  if (it == ORDER.end()) refuse(fmt::format("unknown level {}", level));
  return static_cast<int>(it - ORDER.begin());
}

std::string_view mark_of(const std::string& level) {
  for (const auto& [lv, mark] : MARK)
    if (lv == level) return mark;
  // A section with a single finding is sorted without any comparison, so level_rank never sees its
  // level; this is where an unknown one is refused.
  refuse(fmt::format("unknown level {}", level));
}

void finding_lines(const HealthFinding& f, std::vector<std::string>& lines) {
  lines.push_back(fmt::format("  [{}] {}", mark_of(f.level), f.title));
  // The mark takes nine columns ("  [WARN] "), so the eleven spaces of INDENT set detail and fix
  // two columns deeper than the title.
  for (const auto& line : util::split_lines(f.detail)) lines.push_back(fmt::format("{}{}", INDENT, line));
  if (!f.fix.empty() && f.level != OK) lines.push_back(fmt::format("{}What to do: {}", INDENT, f.fix));
}

void section_lines(const std::string& section, const std::vector<HealthFinding>& items, const Json& exchanges,
                   std::vector<std::string>& lines) {
  std::vector<HealthFinding> mine;
  for (const auto& f : items)
    if (f.section == section) mine.push_back(f);
  // The sort must be stable: findings of one level stay in the order the checks added them. Added
  // as ok A, fail B, warn C, fail D, they print as B, D, C, A.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const HealthFinding& a, const HealthFinding& b) { return level_rank(a.level) < level_rank(b.level); });
  lines.push_back(section_header(section, exchanges));
  for (const auto& f : mine) finding_lines(f, lines);
  // Parts this section from the next. After the last section it makes the joined text end in a
  // line break.
  lines.emplace_back();
}

}  // namespace

// ---- Findings --------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const HealthFinding& f) {
  // An ordered object keeps insertion order, so the order of these assignments is the key order in
  // the written files.
  j = Json::object();
  j["section"] = f.section;
  j["level"] = f.level;
  j["title"] = f.title;
  j["detail"] = f.detail;
  j["fix"] = f.fix;
}

// at() throws for a missing key and get for a value that is no string; further keys are ignored.
// After a throw, f may be partly filled.
void from_json(const nlohmann::ordered_json& j, HealthFinding& f) {
  f.section = j.at("section").get<std::string>();
  f.level = j.at("level").get<std::string>();
  f.title = j.at("title").get<std::string>();
  f.detail = j.at("detail").get<std::string>();
  f.fix = j.at("fix").get<std::string>();
}

// The level is taken as it is. One outside the four known texts is counted by neither result nor
// headline, and shows up only when to_text refuses it.
void Report::add(std::string section, std::string level, std::string title, std::string detail, std::string fix) {
  items_.push_back({std::move(section), std::move(level), std::move(title), std::move(detail), std::move(fix)});
}

int Report::count(std::string_view level) const {
  return static_cast<int>(std::count_if(items_.begin(), items_.end(), [&](const auto& f) { return f.level == level; }));
}

std::string Report::result() const {
  if (count(FAIL) > 0) return std::string(FAIL);
  if (count(WARN) > 0) return std::string(WARN);
  return std::string(OK);
}

std::string Report::headline() const {
  const int f = count(FAIL);
  const int w = count(WARN);
  const int o = count(OK);
  // A report without any finding also lands here and reads "All 0 checks passed".
  if (f == 0 && w == 0) return fmt::format("All {} passed", plural(o, "check"));
  std::vector<std::string> pieces;
  if (f != 0) pieces.push_back(plural(f, "problem"));
  if (w != 0) pieces.push_back(plural(w, "warning"));
  return fmt::format("{}{}{} passed", util::join(pieces, ", "), MIDDLE_DOT_SEPARATOR, plural(o, "check"));
}

// ---- Views -----------------------------------------------------------------------------------

bool is_review(const HealthFinding& f) {
  // Sections must match whole, titles only at their start. The level plays no part, so passed and
  // info findings of the group are folded too.
  for (std::string_view s : REVIEW_SECTIONS)
    if (f.section == s) return true;
  for (std::string_view t : REVIEW_TITLES)
    if (f.title.starts_with(t)) return true;
  return false;
}

std::int64_t _first_number(std::string_view title) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto start = std::find_if(title.begin(), title.end(), is_digit);
  // A title without a number still stands for one record: the finding itself.
  if (start == title.end()) return 1;
  std::string digits;
  for (auto it = start; it != title.end() && (is_digit(*it) || *it == ','); ++it)
    if (*it != ',') digits += *it;
  // The text holds at least one digit here, so a failed parse means a number too large. The
  // largest integer then stands in, and saturating_add keeps the sum there.
  return util::parse_int(digits).value_or(std::numeric_limits<std::int64_t>::max());
}

std::vector<HealthFinding> simple_items(const std::vector<HealthFinding>& items) {
  std::vector<HealthFinding> keep;
  std::vector<HealthFinding> review;
  // The conditional yields a reference to one of the two lists, so each finding goes into exactly
  // one and both keep the original order.
  for (const auto& f : items) (is_review(f) ? review : keep).push_back(f);
  if (review.empty()) return keep;
  std::string_view worst;
  std::int64_t n = 0;
  for (const auto& f : review)
    if (f.level == WARN || f.level == FAIL) {
      // Once FAIL is reached it stays; a later WARN cannot lower it. A WARN titled "Ex-date check:
      // 3 ..." and a FAIL titled "Previous-close check: 1,200 ..." give one fail line for 1,203
      // records.
      if (worst != FAIL) worst = f.level == FAIL ? FAIL : WARN;
      n = saturating_add(n, _first_number(f.title));
    }
  const std::string section(SUMMARY_SECTION);
  // Folded, not hidden: the line keeps the level of the worst record behind it.
  if (!worst.empty())
    keep.push_back({section, std::string(worst),
                    fmt::format("{} exchange record(s) to check: see the full report (Ctrl+click Health status) "
                                "and the review folder",
                                util::thousands(n)),
                    "", ""});
  else
    keep.push_back({section, std::string(OK),
                    fmt::format("Splits, bonuses and symbol changes agree with the exchanges ({} checks)",
                                review.size()),
                    "", ""});
  return keep;
}

std::pair<std::string, std::string> _view(const std::vector<HealthFinding>& items) {
  // Going through Report keeps one set of counting rules for both views. For the output of
  // simple_items, the folded line counts as a single problem, warning or check, however many
  // findings are behind it.
  const Report r(items);
  return {r.result(), r.headline()};
}

// ---- Text ------------------------------------------------------------------------------------

std::string to_text(const HealthReport& r) {
  const Stamp c = parse_created(r);
  const std::string& data_dir = text_of(r, "data_dir");
  const Json& exchanges = member(r, "exchanges");
  // Needed because find on a list or a text just gives end(): the section headers would lose their
  // dates silently instead of the record being refused.
  if (!exchanges.is_object()) refuse("exchanges is not a map");
  const std::vector<HealthFinding> items = findings_of(r, "items");

  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {} - HEALTH STATUS{}", text_of(r, "app"), text_of(r, "version"),
                              shows_full(r) ? " (FULL REPORT)" : ""));
  lines.push_back(fmt::format("Checked {}   Data folder: {}",
                              util::dmy_hm({util::ymd(c.year, c.month, c.day), c.hour, c.minute}),
                              data_dir.empty() ? "-" : data_dir));
  // The stored headline is printed, not worked out from items, so whoever replaces items must
  // replace the headline as well, as full_text does.
  lines.push_back("RESULT: " + text_of(r, "headline"));
  lines.emplace_back();
  std::vector<std::string> sections;
  // Sections print in the order of their first finding. Findings of one section that lie apart in
  // the list are gathered under one header.
  for (const auto& f : items)
    if (std::find(sections.begin(), sections.end(), f.section) == sections.end()) sections.push_back(f.section);
  for (const auto& section : sections) section_lines(section, items, exchanges, lines);
  return util::join(lines, "\n");
}

std::string full_text(const HealthReport& r) {
  // to_text also gets a record that is no object, so that the error comes from one place.
  if (!r.is_object() || !r.contains("full") || shows_full(r) || !r.contains("all_items")) return to_text(r);
  // The caller's record stays untouched. A record with all_items but without full_result or
  // full_headline is refused by member.
  HealthReport copy = r;
  copy["items"] = member(r, "all_items");
  copy["result"] = member(r, "full_result");
  copy["headline"] = member(r, "full_headline");
  copy["full"] = true;
  return to_text(copy);
}

}  // namespace kestrix::health
