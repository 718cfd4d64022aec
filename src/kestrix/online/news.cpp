/*
 * Fetches a JSON list of messages, filters it and keeps the result in the shared settings. refresh
 * downloads the list unless the day is already stamped in news_checked, passes it through clean
 * and stores the outcome in news_cache. unread cleans that cache once more and leaves out the ids
 * in news_seen, to which mark_read adds. Since every message shown has been cleaned twice, the
 * output of clean must come through a second pass unchanged. Dates are handled as integers for
 * comparing and as ISO text for storing and sorting.
 */
#include "kestrix/online/news.hpp"

#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_set>

#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::news {
namespace {

using json = nlohmann::ordered_json;

// The logger is made on the first call, and C++ guarantees that this happens once even when
// several threads arrive together.
const logging::Logger& _log() {
  static const logging::Logger logger = logging::get("kestrix.news");
  return logger;
}

// A value that counts as absent: null, false, 0, 0.0, "", [] and {}.
bool _absent(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() == 0;
    case json::value_t::number_float: return v.get<double>() == 0.0;
    case json::value_t::string:
    case json::value_t::array:
    case json::value_t::object: return v.empty();
    default: return true;  // binary and discarded values never come from a parse
  }
}

// The text form of a field value; "" when absent.
std::string _text_of(const json& v) {
  // A false or zero value ends here, so the boolean case below only meets true. It also means that
  // a message whose id is the number 0 has no id and is skipped.
  if (_absent(v)) return "";
  switch (v.type()) {
    // Scalars of another type are accepted as well: a date given as the number 20261025 becomes
    // "20261025", which _iso_date can read.
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return "True";
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: return util::float_text(v.get<double>());
    default: return util::dump(v);
  }
}

// The text of a message's field; "" when the key is missing or its value absent.
std::string _field(const json& item, const char* key) {
  const auto it = item.find(key);
  return it == item.end() ? std::string() : _text_of(*it);
}

// Trimmed, cut to n characters, and trimmed again so that a cut never leaves a blank at the end
// (cleaning a cleaned message must give it back).
std::string _trim_cut(std::string_view s, std::size_t n) {
  // With n = 3, "ab cd" is cut to "ab " and trimmed to "ab", which a second pass leaves as it is.
  return std::string(util::unicode_strip(util::utf8_prefix(util::unicode_strip(s), n)));
}

// ---- Dates -----------------------------------------------------------------------------------

bool _digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// REQUIRES: s passed _digits. Callers hand over at most four digits, so the int cannot overflow.
int _num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Gives none for year 0 and for days that the calendar does not have, such as 30 February.
std::optional<std::int64_t> _calendar(int y, int m, int d) {
  const std::int64_t date = util::ymd(y, m, d);
  if (y < 1 || !util::valid_ymd(date)) return std::nullopt;
  return date;
}

// The day of ISO week `week`, weekday `wd` (1 = Monday) of ISO year y; none when that week does
// not exist or the day falls outside years 1 to 9999.
std::optional<std::int64_t> _week_day(int y, int week, int wd) {
  using namespace std::chrono;
  if (y < 1 || week < 1 || week > 53 || wd < 1 || wd > 7) return std::nullopt;
  // 4 January lies in ISO week 1 of its year, so the Monday on or before it starts that week. For
  // 2026 it is a Sunday, six days are taken off, and week 1 begins on 29 December 2025.
  const sys_days jan4 = sys_days(year(y) / January / 4);
  const sys_days monday1 = jan4 - days((weekday(jan4).iso_encoding() - 1));
  const sys_days monday = monday1 + days(7 * (week - 1));
  // A week belongs to the year of its Thursday. Week 53 of 2025 would start on 29 December 2025
  // with its Thursday on 1 January 2026, so it does not exist; in 2026 that Thursday is 31
  // December and week 53 is valid.
  if (int(year_month_day(monday + days(3)).year()) != y) return std::nullopt;  // no week 53
  const year_month_day out(monday + days(wd - 1));
  // The last week of year 9999 runs into year 10000: its Saturday is already 1 January.
  if (int(out.year()) < 1 || int(out.year()) > 9999) return std::nullopt;
  return util::ymd(int(out.year()), int(unsigned(out.month())), int(unsigned(out.day())));
}

std::optional<std::int64_t> _iso_date(std::string_view t) {
  // YYYY-MM-DD and YYYYMMDD
  if (t.size() == 10 && t[4] == '-' && t[7] == '-' && _digits(t.substr(0, 4)) && _digits(t.substr(5, 2)) &&
      _digits(t.substr(8, 2)))
    return _calendar(_num(t.substr(0, 4)), _num(t.substr(5, 2)), _num(t.substr(8, 2)));
  // Week dates can also have 8 or 10 characters, so a text that fails these two checks is not
  // rejected yet but goes on to the week forms.
  if (t.size() == 8 && _digits(t)) return _calendar(_num(t.substr(0, 4)), _num(t.substr(4, 2)), _num(t.substr(6, 2)));
  // Week dates: YYYY-Www-D, YYYYWwwD, YYYY-Www, YYYYWww
  if (t.size() < 7 || !_digits(t.substr(0, 4))) return std::nullopt;
  const int y = _num(t.substr(0, 4));
  std::string_view rest = t.substr(4);
  // The first hyphen fixes the style for the rest: "2026-W01-1" and "2026W011" are read, while the
  // mixtures "2026-W011" and "2026W01-1" are not.
  const bool extended = rest.starts_with('-');
  if (extended) rest.remove_prefix(1);
  if (rest.size() < 3 || rest[0] != 'W' || !_digits(rest.substr(1, 2))) return std::nullopt;
  const int week = _num(rest.substr(1, 2));
  rest.remove_prefix(3);
  // A week without a weekday stands for its Monday.
  if (rest.empty()) return _week_day(y, week, 1);
  if (extended) {
    if (rest.size() != 2 || rest[0] != '-') return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.size() != 1 || !_digits(rest)) return std::nullopt;
  return _week_day(y, week, _num(rest));
}

// ---- Links -----------------------------------------------------------------------------------

class LinkPattern {
 public:
  LinkPattern() {
    // Control characters (NUL, line breaks of any kind, C1) have no place in an address.
    static constexpr std::string_view kPattern = R"(https://[^\s"'<>\p{Cc}]+)";
    int err = 0;
    PCRE2_SIZE at = 0;
    // The two anchor flags make the pattern cover the whole text, so an address with anything
    // before or after it fails. UCP extends \s to Unicode white space. If compiling fails, code_
    // stays null and matches refuses every link.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern.data()), kPattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &err, &at, nullptr);
  }
  ~LinkPattern() { pcre2_code_free(code_); }
  // The object owns code_; a copy would free the same pattern twice.
  LinkPattern(const LinkPattern&) = delete;
  LinkPattern& operator=(const LinkPattern&) = delete;

  bool matches(std::string_view s) const {
    if (code_ == nullptr) return false;
    // Match data is written during a match, so each call makes its own; the compiled pattern is
    // only read and can be shared between threads.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) return false;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // Negative results cover both no match and errors, such as text that is not valid UTF-8, so
    // either one refuses the link.
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// ---- Cleaning --------------------------------------------------------------------------------

std::string _level(const json& item) {
  const auto it = item.find("level");
  const std::string level = util::ascii_lower(it == item.end() || _absent(*it) ? "info" : _text_of(*it));
  // An unknown level falls back to "info" and does not cost the message its place.
  return std::find(LEVELS.begin(), LEVELS.end(), level) != LEVELS.end() ? level : "info";
}

// A date that cannot be read gives none, just like a missing one: the message then counts as
// undated, or as having no expiry.
std::optional<std::int64_t> _day_of(const json& item, const char* key) {
  const auto it = item.find(key);
  return it == item.end() ? std::nullopt : _day(*it);
}

// Whether version lies outside [min_version, max_version] of the item.
bool _outside_versions(const json& item, const updater::VersionKey& version) {
  // Both limits are inclusive, and an empty one leaves its side open.
  const std::string lo = _field(item, "min_version");
  const std::string hi = _field(item, "max_version");
  if (!lo.empty() && version < updater::version_key(lo)) return true;
  return !hi.empty() && version > updater::version_key(hi);
}

// The message of one item, or none when it must be skipped.
std::optional<NewsMessage> _message(const json& item, const updater::VersionKey& version, std::int64_t today,
                                    const std::unordered_set<std::string>& seen) {
  NewsMessage m;
  m.id = _trim_cut(_field(item, "id"), 100);
  m.title = _trim_cut(_field(item, "title"), 200);
  // seen holds only the ids of accepted messages, so the first item that passes wins, and a
  // skipped item does not block a later one with the same id.
  if (m.id.empty() || m.title.empty() || seen.contains(m.id)) return std::nullopt;
  // The message still counts on the expiry day itself and drops out the day after.
  if (const auto expires = _day_of(item, "expires"); expires && *expires < today) return std::nullopt;
  const auto start = _day_of(item, "date");
  // refresh stores only what passes here, so a message dated in the future appears after a later
  // fetch brings it again.
  if (start && *start > today) return std::nullopt;
  if (_outside_versions(item, version)) return std::nullopt;
  m.text = _trim_cut(_field(item, "text"), MAX_TEXT);
  // Rewritten in one form, whatever form the item used, because clean sorts these texts and reads
  // them again from the cache.
  m.date = start ? updater::iso_date(*start) : "";
  m.level = _level(item);
  // Unlike the other fields, the link has no length limit. Blanks at its ends must go first, since
  // the pattern allows none; a refused link is emptied and the message stays.
  m.link = std::string(util::unicode_strip(_field(item, "link")));
  if (!link_ok(m.link)) m.link.clear();
  m.link_text = std::string(util::utf8_prefix(_field(item, "link_text"), 60));
  if (m.link_text.empty()) m.link_text = "Open";
  return m;
}

// ---- Saving ----------------------------------------------------------------------------------

std::vector<json> _stored(const std::vector<NewsMessage>& messages) {
  std::vector<json> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.to_json());
  return out;
}

}  // namespace

// The keys must match the names _message reads, or a field would be lost when the cache is cleaned
// again.
json NewsMessage::to_json() const {
  return json{{"id", id},     {"title", title}, {"text", text},          {"date", date},
              {"level", level}, {"link", link}, {"link_text", link_text}};
}

std::optional<std::int64_t> _day(const json& value) {
  // Ten characters hold the longest accepted form and drop a time behind it: "2026-10-25T08:00" is
  // read as "2026-10-25". A compact date with a time attached keeps part of that time and is not
  // read.
  return _iso_date(util::utf8_prefix(_text_of(value), 10));
}

bool link_ok(std::string_view link) {
  static const LinkPattern pattern;
  return pattern.matches(link);
}

std::vector<NewsMessage> clean(const json& raw, std::string_view version, std::optional<std::int64_t> today) {
  const std::int64_t day = today ? *today : updater::local_today();
  const updater::VersionKey key = updater::version_key(version);
  const json* items = &raw;
  // The list may be wrapped in an object under "messages" or stand alone; the cache that unread
  // passes in is the bare array.
  if (raw.is_object()) {
    const auto it = raw.find("messages");
    if (it == raw.end()) return {};
    items = &*it;
  }
  if (!items->is_array()) return {};

  std::vector<NewsMessage> out;
  std::unordered_set<std::string> seen;
  for (const json& item : *items) {
    if (!item.is_object()) continue;
    auto m = _message(item, key, day, seen);
    if (!m) continue;
    // Must come before the move below, which empties the id.
    seen.insert(m->id);
    out.push_back(std::move(*m));
  }
  // Newest first; undated ones after every dated one; ties keep file order.
  std::stable_sort(out.begin(), out.end(), [](const NewsMessage& a, const NewsMessage& b) {
    // With at least one date missing, a goes first only if it alone is dated; two undated messages
    // tie. ISO dates sort as text in calendar order.
    if (a.date.empty() || b.date.empty()) return !a.date.empty() && b.date.empty();
    return a.date > b.date;
  });
  // Cut only after sorting, so that the oldest and the undated messages are the ones lost.
  if (out.size() > MAX_MESSAGES) out.resize(MAX_MESSAGES);
  return out;
}

std::vector<NewsMessage> unread(const config::Settings& s, std::optional<std::int64_t> today) {
  const std::unordered_set<std::string> seen(s.news_seen.begin(), s.news_seen.end());
  std::vector<NewsMessage> out;
  for (auto& m : clean(json(s.news_cache), VERSION, today))
    if (!seen.contains(m.id)) out.push_back(std::move(m));
  return out;
}

void mark_read(config::SharedSettings& shared, const std::vector<std::string>& ids) {
  shared.change_quietly([&](config::Settings& s) {
    std::vector<std::string> list;
    std::unordered_set<std::string> have;
    const auto add = [&](const std::vector<std::string>& part) {
      for (const auto& id : part)
        if (have.insert(id).second) list.push_back(id);
    };
    // Older ids go in first, so when the list exceeds MAX_SEEN the erase at its front forgets
    // those read longest ago.
    add(s.news_seen);
    add(ids);
    if (list.size() > MAX_SEEN) list.erase(list.begin(), list.end() - MAX_SEEN);
    s.news_seen = std::move(list);
  });
}

std::vector<NewsMessage> refresh(config::SharedSettings& shared, bool force, std::string_view url,
                                 const updater::Today& today) {
  try {
    // Read once, so that the stamp and the date checks agree even if midnight passes during the
    // download.
    const std::int64_t day = today();
    const std::string stamp = updater::iso_date(day);
    const auto unread_now = [&] { return shared.read([&](const config::Settings& s) { return unread(s, day); }); };
    std::string address(url);
    const bool done = shared.read([&](const config::Settings& s) {
      // An address from the caller wins, then the one in the settings, then the built-in one.
      if (address.empty()) address = s.news_url.empty() ? news_url() : s.news_url;
      return !force && s.news_checked == stamp;
    });
    if (done) return unread_now();

    updater::HttpAnswer answer;
    // A failed download leaves the stamp alone, so the next call on the same day tries again. No
    // settings call is open while the network is in use.
    try {
      answer = updater::https_get(address);
    } catch (const std::exception& e) {
      _log().info("Messages check skipped: {}", e.what());
      return unread_now();
    }
    // Stays empty for a status other than 200: the day is then stamped all the same, but the saved
    // messages are kept. A valid file without messages does replace them with an empty list.
    std::optional<std::vector<json>> cache;
    if (answer.status == 200) {
      const json parsed = util::parse_json(util::to_valid_utf8(util::strip_bom(answer.body)), false);
      if (parsed.is_discarded()) {
        // The server answered: the day is done, and the stamp reaches the file with the next save.
        shared.change_quietly([&](config::Settings& s) {
          s.news_checked = stamp;
          return false;
        });
        _log().info("Messages check skipped: the messages file is not valid JSON");
        return unread_now();
      }
      cache = _stored(clean(parsed, VERSION, day));
    }
    shared.change_quietly([&](config::Settings& s) {
      s.news_checked = stamp;
      if (cache) s.news_cache = std::move(*cache);
    });
    return unread_now();
  } catch (const std::exception& e) {
    _log().info("Messages check skipped: {}", e.what());
  } catch (...) {
    _log().info("Messages check skipped: unknown error");
  }
  // Takes no day from above, because today() itself may have thrown; unread then uses the local
  // date. If even this fails, the caller gets an empty list and no exception.
  try {
    return shared.read([](const config::Settings& s) { return unread(s); });
  } catch (...) {
    return {};
  }
}

}  // namespace kestrix::news
