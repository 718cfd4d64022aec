/*
 * Turns published NSE and BSE index data into stored daily rows, member lists and short symbols.
 * The readers take bytes through a table with cleaned headings to rows whose prices, dates and
 * names have one form, and throw InvalidData for a file of the wrong kind. The download methods
 * fetch through the runner's client, pass bodies to those readers and write to the runner's store,
 * where the settled days, the archive floor and the BSE key steer the next run. The runner's stop
 * flag is looked at between requests, and what was saved before a stop is kept. The symbol
 * functions at the end work from names alone.
 */
#include "kestrix/indices/indices.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kestrix/logging.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pool.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::indices {
namespace {

using json = nlohmann::ordered_json;
using pipeline::DayStatus;

logging::Logger log() { return logging::get("kestrix.indices"); }

// ---- Text helpers --------------------------------------------------------------------------

// The code point at s[i] and its length in bytes; an ill-formed byte counts as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const std::size_t n = util::utf8_sequence_length(s, i);
  // Length 0 stands for an ill-formed sequence; moving on by one byte lets a caller's loop reach
  // the end of such text.
  if (n == 0) return {static_cast<unsigned char>(s[i]), 1};
  // Indexed by sequence length, the mask keeps the payload bits of the lead byte; each further
  // byte adds six. E2 80 89 gives 0x2, then 0x80, then 0x2009, a thin space.
  static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[i]) & LEAD_MASK[n];
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// White space as the scripting original's string methods see it.
bool is_space(char32_t c) {
  // A stray byte 0x85 or 0xA0 comes from code_point_at as itself and so counts as white space too.
  // The byte order mark U+FEFF is not in the set, which is why it is removed separately.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The words of s (split at runs of white space) joined by single blanks.
std::string fold_space(std::string_view s) {
  std::string out;
  // Set when a blank is owed. It is written only once another word follows, so "  CNX   IT " gives
  // "CNX IT" with nothing at either end.
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = code_point_at(s, i);
    if (is_space(c)) {
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// A column name: white space trimmed, then every leading byte order mark (U+FEFF) removed.
std::string clean_column(std::string_view name) {
  std::string_view s = util::trim_view(name);
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return std::string(s);
}

// A JSON value as text: strings as they are, numbers as they print, null as "".
std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return util::float_text(v.get<double>());
  // Integers, arrays and objects end up here and are printed as JSON: the integer 16 gives "16".
  return util::dump(v);
}

// Whether the ASCII-lower-case form of name contains every word.
bool has_words(std::string_view name, std::initializer_list<std::string_view> words) {
  // Only the name is folded, so the words must be given in lower case. They are found as
  // substrings: "clos" fits both "Close" and "Closing Index Value".
  const std::string lower = util::ascii_lower(name);
  return std::all_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// An index file as the bounded reader keeps it: cells past the header's width are cut off while
// reading, so that a file costs a few bytes of memory per byte however it is cut into rows and
// cells. Header names are cleaned as they are looked at, never all at once.
struct Table {
  util::CsvTable csv;
  // A plain function pointer, so a lambda passed here can capture nothing.
  std::string (*clean)(std::string_view);

  const util::Records& rows() const { return csv.rows(); }
  std::string name(std::size_t i) const { return clean(csv.header()[i]); }
  // _col over the cleaned header names.
  std::optional<std::size_t> col(std::initializer_list<std::string_view> words) const {
    // The leftmost fitting column wins; when two headings fit, the order of the file's columns
    // decides.
    const util::Record h = csv.header();
    for (std::size_t i = 0; i < h.size(); ++i)
      if (has_words(clean(h[i]), words)) return i;
    return std::nullopt;
  }
};

// The header and rows of CSV text; header names pass through clean. Rows are padded to the
// header's width.
Table read_csv(std::string_view text, std::string (*clean)(std::string_view) = clean_column) {
  // Cutting and padding together give a row exactly the header's width, which is why the readers
  // index cells by column without a bounds check.
  return {util::read_table(text, {.cut_long = true}), clean};
}

// Volume: the number with its fraction dropped; missing, or beyond 64 bits, is 0.
std::int64_t volume_of(std::optional<double> v) {
  // Casting a double outside the 64-bit range is undefined, so the range is tested first. NaN
  // fails both comparisons and gives 0 as well; 1234.9 gives 1234.
  if (!v || !(*v > -9223372036854775808.0 && *v < 9223372036854775808.0)) return 0;
  return static_cast<std::int64_t>(*v);
}

// Where a file's prices are: the close column, and the open, high and low columns it has.
struct PriceColumns {
  // Required, so it is a plain index: the readers refuse a file without a close column before they
  // build this.
  std::size_t close = 0;
  std::array<std::optional<std::size_t>, 3> ohl;  // open, high, low
};

// The columns are looked up once for a file, not once for each row. A file with a close alone can
// still be read.
PriceColumns price_columns(const Table& t, std::size_t close) {
  return {close, {t.col({"open"}), t.col({"high"}), t.col({"low"})}};
}

// The prices of one row, or none when its close is missing; a missing open, high or low is the
// close. Name, date and volume are left for the caller.
std::optional<store::IndexRow> prices_of(const util::Record& row, const PriceColumns& c) {
  // _level also gives nothing for a value outside MIN_LEVEL to MAX_LEVEL. A close out of range
  // therefore drops the row, while an open, high or low out of range is replaced by the close.
  const std::optional<double> close = _level(row[c.close]);
  if (!close) return std::nullopt;
  store::IndexRow r;
  r.close = *close;
  // Same order as PriceColumns::ohl, so that one index serves both arrays.
  double* ohl[3] = {&r.open, &r.high, &r.low};
  for (std::size_t k = 0; k < 3; ++k) *ohl[k] = c.ohl[k] ? _level(row[*c.ohl[k]]).value_or(*close) : *close;
  return r;
}

// ---- Date layouts --------------------------------------------------------------------------

// One layout: a pattern of three groups and which of day, month and year each group is.
class Layout {
 public:
  // The pattern must have exactly three groups, with one letter of order for each: parse counts on
  // both.
  Layout(const std::string& pattern, std::string order) : order_(std::move(order)) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // PCRE2_CASELESS lets JAN, Jan and jan match one pattern. PCRE2_UCP widens \s to Unicode white
    // space, so a no-break space between the parts is accepted.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &off, nullptr);
    // The patterns are constants of this module, so a failed compile is a programming error and
    // not bad input.
    if (code_ == nullptr) throw std::logic_error("bad date pattern " + pattern);
  }
  ~Layout() { pcre2_code_free(code_); }
  // The object owns the compiled pattern; a copy would free it a second time.
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // The first match at the start of s counts, and only when it takes all of s (a date
  // followed by anything else fits no layout). REQUIRES: s is valid UTF-8.
  std::optional<std::int64_t> parse(std::string_view s) const {
    // Match data is made for each call and the layout itself is not changed, so one layout can
    // serve several threads at once.
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    std::optional<std::int64_t> out;
    // PCRE2_NO_UTF_CHECK skips the validation of the text, and matching ill-formed UTF-8 would
    // then be undefined. _parse_date repairs the text beforehand for this reason.
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0,
                               PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md, nullptr);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    // A return of 4 means the whole match and three groups. ov[1] is the end of the match, so
    // "15-01-2024 10:00" stops short of the size and is refused.
    if (rc == 4 && ov[1] == s.size()) {
      int y = 0, m = 0, d = 0;
      for (int g = 0; g < 3; ++g) {
        // The offsets come in pairs, the whole match first: group g of this loop starts at
        // ov[2g+2] and ends at ov[2g+3]. No group can match empty text, so part[0] exists.
        const std::string_view part = s.substr(ov[2 * g + 2], ov[2 * g + 3] - ov[2 * g + 2]);
        const int num = std::isdigit(static_cast<unsigned char>(part[0])) ? std::atoi(std::string(part).c_str())
                                                                          : util::month_from_name(part);
        if (order_[g] == 'd') d = num;
        else if (order_[g] == 'm') m = num;
        else y = num;
      }
      // The patterns know nothing of month lengths: 31-02-2024 matches and is turned away only by
      // this check.
      const std::int64_t date = util::ymd(y, m, d);
      if (util::valid_ymd(date)) out = date;
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  std::string order_;
  pcre2_code* code_ = nullptr;
};

// Compiled once, at the first call; the language makes that first call safe across threads, and
// the list is not changed afterwards.
const std::vector<std::unique_ptr<Layout>>& layouts() {
  static const auto all = [] {
    // Two-digit choices stand before the single digit, so that "15" is not taken as "1" where no
    // separator follows.
    const std::string d = "(3[01]|[12][0-9]|0[1-9]|[1-9])";
    const std::string m = "(1[0-2]|0[1-9]|[1-9])";
    const std::string y = "([0-9]{4})";
    // Longest names first, so that no name stops at a shorter one.
    const std::string B = "(september|february|november|december|january|october|august|april|march|june|july|may)";
    const std::string b = "(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)";
    const std::string sp = "\\s+";
    std::vector<std::unique_ptr<Layout>> v;
    // A date in May fits both the full and the short month layout, with the same result. Otherwise
    // the layouts exclude one another, so their order does not change a date. Numeric dates with
    // the day in front are read day first: 03/04/2024 is 3 April.
    v.push_back(std::make_unique<Layout>(d + "-" + B + "-" + y, "dmy"));     // %d-%B-%Y
    v.push_back(std::make_unique<Layout>(d + "-" + b + "-" + y, "dmy"));     // %d-%b-%Y
    v.push_back(std::make_unique<Layout>(d + "/" + m + "/" + y, "dmy"));     // %d/%m/%Y
    v.push_back(std::make_unique<Layout>(y + "-" + m + "-" + d, "ymd"));     // %Y-%m-%d
    v.push_back(std::make_unique<Layout>(d + "-" + m + "-" + y, "dmy"));     // %d-%m-%Y
    v.push_back(std::make_unique<Layout>(d + sp + b + sp + y, "dmy"));       // %d %b %Y
    v.push_back(std::make_unique<Layout>(d + sp + B + sp + y, "dmy"));       // %d %B %Y
    // With no separators the groups are told apart by width: 20240115 splits into 2024, 01 and 15.
    v.push_back(std::make_unique<Layout>(y + m + d, "ymd"));                 // %Y%m%d
    return v;
  }();
  return all;
}

// ---- Rename table --------------------------------------------------------------------------

const std::map<std::string, std::string, std::less<>>& nse_renames() {
  // Keys are in capitals with single blanks, the form in which canonical_index_name looks them up.
  // An entry is needed where swapping the CNX prefix would give another name: CNX MIDCAP must
  // become NIFTY MIDCAP 100, not NIFTY MIDCAP.
  static const std::map<std::string, std::string, std::less<>> table{
      {"CNX NIFTY", "NIFTY 50"},        {"NIFTY", "NIFTY 50"},           {"S&P CNX NIFTY", "NIFTY 50"},
      {"CNX NIFTY JUNIOR", "NIFTY NEXT 50"}, {"NIFTY JUNIOR", "NIFTY NEXT 50"}, {"CNX NIFTY JR", "NIFTY NEXT 50"},
      {"BANK NIFTY", "NIFTY BANK"},     {"CNX BANK", "NIFTY BANK"},      {"CNX BANK INDEX", "NIFTY BANK"},
      {"NIFTY BANK INDEX", "NIFTY BANK"}, {"S&P CNX 500", "NIFTY 500"},  {"CNX 500", "NIFTY 500"},
      {"CNX 100", "NIFTY 100"},         {"CNX 200", "NIFTY 200"},        {"CNX MIDCAP", "NIFTY MIDCAP 100"},
      {"CNX IT", "NIFTY IT"},
  };
  return table;
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------------------------

std::string INDEX_PROVIDER() {
  // A variable that is set but empty counts as not set. Trailing slashes are cut because callers
  // add their own; a value of "/" thus gives an empty base, which LIST_HOSTS leaves out.
  const char* v = std::getenv(ENV_INDEX_PROVIDER);
  std::string base = v && *v ? std::string(v) : std::string(DEFAULT_INDEX_PROVIDER);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The order matters: download_nse_lists asks the hosts in turn and stops at the first one that
// gives a readable list.
std::vector<std::string> LIST_HOSTS() {
  std::vector<std::string> hosts;
  if (std::string provider = INDEX_PROVIDER(); !provider.empty()) hosts.push_back(provider + "/IndexConstituent/");
  hosts.push_back(nse_client::ARCHIVES() + "/content/indices/");
  return hosts;
}

std::string BSE_INDEX_LIST_URL() { return nse_client::BSE_API() + "/FillddlIndex/w?fmdt=&todt="; }

// The day is written day first without separators: 15 January 2024 asks for
// ind_close_all_15012024.csv.
std::string nse_index_url(std::int64_t d) {
  return nse_client::ARCHIVES() + "/content/indices/ind_close_all_" + util::format_date(d, "%d%m%Y") + ".csv";
}

// The index name is percent-encoded because it may hold blanks or "&", which would otherwise cut
// the parameter short. Both dates are day first.
std::string bse_index_history_url(std::string_view index, std::int64_t start, std::int64_t end) {
  return fmt::format("{}/ProduceCSVForDate/w?strIndex={}&dtFromDate={}&dtToDate={}&period=D", nse_client::BSE_API(),
                     util::percent_encode(index), util::format_date(start, "%d/%m/%Y"), util::format_date(end, "%d/%m/%Y"));
}

// ---- Readers -----------------------------------------------------------------------------------

std::string canonical_index_name(std::string_view name) {
  // Folding and capitals come first, since the prefix tests and the table need them. "S&P  BSE
  // Sensex" becomes "S&P BSE SENSEX" and then "BSE SENSEX"; "CNX Auto" is not in the table and
  // becomes "NIFTY AUTO" by the prefix rule, which must therefore come after the lookup.
  std::string n = util::ascii_upper(fold_space(name));
  if (n.starts_with("S&P ") && n != "S&P CNX NIFTY") n = util::trim(std::string_view(n).substr(4));
  const auto& renames = nse_renames();
  if (auto it = renames.find(n); it != renames.end()) return it->second;
  if (n.starts_with("CNX ")) return "NIFTY " + n.substr(4);
  return n;
}

std::optional<double> _num(std::string_view cell) { return util::parse_price_cell(cell); }

std::optional<double> _level(std::string_view cell) {
  const std::optional<double> v = _num(cell);
  // Written as a negated range so that NaN is refused too; both limits are themselves accepted.
  if (!v || !(*v >= MIN_LEVEL && *v <= MAX_LEVEL)) return std::nullopt;
  return v;
}

// The same search as Table::col over a ready list of names; here the names are not cleaned first.
std::optional<std::size_t> _col(const std::vector<std::string>& columns,
                                std::initializer_list<std::string_view> words) {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (has_words(columns[i], words)) return i;
  return std::nullopt;
}

// Text that is not UTF-8 is refused here, not repaired as in parse_generic_ohlc. The exception
// makes _fetch_nse_day report an error, which leaves the day unmarked for a later run.
IndexDayFrame parse_nse_index_file(std::string_view blob, std::int64_t d) {
  if (util::first_invalid_utf8(blob) != std::string_view::npos)
    throw InvalidData("'utf-8' codec can't decode the index file");
  const Table t = read_csv(blob);
  const auto name_col = t.col({"index name"});
  const auto close_col = t.col({"clos"});
  if (!name_col || !close_col) throw InvalidData("not an NSE index file");
  const PriceColumns prices = price_columns(t, *close_col);
  const auto vol_col = t.col({"volume"});

  IndexDayFrame out;
  // Names are compared in canonical form, so "CNX NIFTY" and "Nifty 50" in one file are the same
  // index and the first row wins.
  std::set<std::string, std::less<>> seen;
  for (const util::Record row : t.rows()) {
    auto r = prices_of(row, prices);
    // Left before the name is noted: a row without a usable close must not block a later, good row
    // of the same index.
    if (!r) continue;
    std::string name = canonical_index_name(row[*name_col]);
    if (!seen.insert(name).second) continue;
    r->name = std::move(name);
    // The date is the one asked for; the file's own date column is not read.
    r->date = d;
    r->volume = vol_col ? volume_of(_num(row[*vol_col])) : 0;
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<std::string> parse_constituents(std::string_view blob) {
  if (util::first_invalid_utf8(blob) != std::string_view::npos)
    throw InvalidData("'utf-8' codec can't decode the member list");
  const Table t = read_csv(blob);
  const auto col = t.col({"symbol"});
  if (!col) throw InvalidData("no Symbol column");
  std::set<std::string_view> symbols;  // byte order; views into the table
  for (const util::Record row : t.rows()) {
    const std::string_view s = util::trim_view(row[*col]);
    if (!s.empty()) symbols.insert(s);
  }
  // The set has sorted the symbols and dropped duplicates. They are copied to strings here, while
  // the table behind the views still exists. A file with a header and no symbols gives an empty
  // list, not an error.
  return {symbols.begin(), symbols.end()};
}

// Accepts an array of records or an object holding such arrays, one level deep: {"Table": [{...}],
// "n": 1} gives the records of Table. Any other shape gives an empty list, which download_bse
// treats as no list.
std::vector<json> bse_index_records(const json& data) {
  std::vector<json> out;
  auto take = [&out](const json& arr) {
    for (const auto& e : arr)
      if (e.is_object()) out.push_back(e);
  };
  if (data.is_object()) {
    for (const auto& [key, value] : data.items())
      if (value.is_array()) take(value);
  } else if (data.is_array()) {
    take(data);
  }
  return out;
}

std::optional<std::int64_t> _parse_date(std::string_view cell) {
  // Meets the precondition of Layout::parse. The layouts match from the first character, so the
  // caller trims the cell beforehand.
  const std::string text = util::to_valid_utf8(cell);
  for (const auto& layout : layouts())
    if (auto d = layout->parse(text)) return d;
  return std::nullopt;
}

IndexHistoryFrame parse_generic_ohlc(std::string_view blob) {
  // Copied only to replace bad bytes: a file costs no second copy of itself.
  std::string fixed;
  // An empty fixed means that the input was valid and is used in place. Otherwise body views
  // fixed, which must live as long as the parsing does.
  if (util::first_invalid_utf8(blob) != std::string_view::npos) fixed = util::to_valid_utf8(blob);
  std::string_view body = fixed.empty() ? blob : std::string_view(fixed);
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  // The byte order mark has been cut from the body already, so the headings need only trimming.
  const Table t = read_csv(body, [](std::string_view h) { return util::trim(h); });
  const auto date_col = t.col({"date"});
  const auto close_col = t.col({"clos"});
  if (!date_col || !close_col) throw InvalidData("no Date/Close columns");
  const PriceColumns prices = price_columns(t, *close_col);
  // A turnover column is never taken for the volume.
  const auto vol_col = t.col({"volume"}) ? t.col({"volume"}) : t.col({"turnover"});
  // The heading is tested again because one heading can hold both words: "Turnover Volume" is
  // found by the search for volume, yet its rows get volume 0.
  const bool has_volume = vol_col && util::ascii_lower(t.name(*vol_col)).find("turnover") == std::string::npos;

  // The map also puts the rows in ascending date order, whatever order the file has.
  std::map<std::int64_t, store::IndexRow> by_date;  // the first row of a date wins
  for (const util::Record row : t.rows()) {
    auto r = prices_of(row, prices);
    if (!r) continue;
    const auto d = _parse_date(util::trim_view(row[*date_col]));
    // Both tests come after the price check, so a row without a close does not use up its date. A
    // row whose date fits no layout is dropped without an error.
    if (!d || by_date.count(*d)) continue;
    r->date = *d;
    r->volume = has_volume ? volume_of(_num(row[*vol_col])) : 0;
    by_date.emplace(*d, std::move(*r));
  }
  IndexHistoryFrame out;
  out.reserve(by_date.size());
  for (auto& [d, r] : by_date) out.push_back(std::move(r));
  return out;
}

// A run of other characters becomes one underscore, and none is put at either end: "Oil, Gas &
// Consumable Fuels" gives IND_OIL_GAS_CONSUMABLE_FUELS. The limit of 40 does not count the prefix,
// so a result has at most 44 characters.
std::string industry_list_name(std::string_view industry) {
  std::string name;
  bool gap = false;
  for (char c : util::ascii_upper(industry)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      if (gap && !name.empty()) name += '_';
      gap = false;
      name += c;
    } else {
      gap = true;
    }
  }
  return "IND_" + name.substr(0, 40);
}

// ---- Downloads ---------------------------------------------------------------------------------

Indices::Indices(pipeline::Runner& runner) : r(runner), store(*runner.store) {}

std::int64_t Indices::today() const { return util::local_now(r.clock().wall()).date; }

// Gives the date before which download_nse asks for nothing. With no usable mark it is 0, which
// lets any day through.
std::int64_t Indices::_floor() {
  std::string text = store.get_meta("index_floor", "").value_or("");
  if (text.empty()) text = "{}";
  const json mark = util::parse_json(text, false);
  // Only this module writes the mark: anything but an object with a whole-number date is no floor.
  if (mark.is_discarded() || !mark.is_object() || !nse_client::floor_valid(mark)) return 0;
  auto it = mark.find("date");
  if (it == mark.end() || !it->is_number_integer()) return 0;
  return it->get<std::int64_t>();
}

// Runs on the pool's threads and leaves the store alone: download_nse does the writing on its own
// thread. nse_client::Blocked is not caught here, so it travels through the pool and ends the
// whole download.
IndexDay Indices::_fetch_nse_day(std::int64_t d) {
  if (r.stop->is_set()) return {d, DayStatus::skipped, std::nullopt};
  nse_client::Fetched got;
  try {
    got = r._thread_client().get(nse_index_url(d));
  } catch (const nse_client::Cancelled&) {
    return {d, DayStatus::skipped, std::nullopt};
  }
  // Kept apart from other failures because only a 404 can settle a day as missing; an error leaves
  // it to be asked for again.
  if (got.status == 404) return {d, DayStatus::missing, std::nullopt};
  if (got.status != 200 || !got.body || got.body->empty()) return {d, DayStatus::error, std::nullopt};
  try {
    return {d, DayStatus::ok, parse_nse_index_file(*got.body, d)};
  } catch (const InvalidData& e) {
    log().warning("NSE index file {} unreadable: {}", d, e.what());
    return {d, DayStatus::error, std::nullopt};
  }
}

// Works through the unsettled days in chunks, newest first, until the days run out, a stop is
// asked for or a long run of missing days shows where the archive starts. The result counts days
// with a file, not rows.
int Indices::download_nse() {
  const std::set<std::int64_t> done = store.index_days();
  const std::int64_t floor = _floor();
  // A 404 for a day newer than every day already held may only mean "not published yet":
  // such a day stays unsettled and is asked for again next run.
  const std::int64_t settled_before = store.last_index_day().value_or(0);
  std::vector<std::int64_t> pending;
  for (const auto& [d, status] : store.day_status())
    if (status == "ok" && !done.count(d) && d >= floor) pending.push_back(d);
  if (pending.empty()) return 0;
  // Going backwards is what lets a run of 404s be read as the start of the archive; it relies on
  // day_status giving the days in ascending order.
  std::reverse(pending.begin(), pending.end());  // newest first

  const int total = static_cast<int>(pending.size());
  r.progress("NSE indices", 0, total);
  int got = 0, trailing = 0, n = 0;
  pipeline::CompletionPool<IndexDay> pool(std::max(1, r.threads), util::ascii_lower(r.x) + "-idx");
  try {
    // The next chunk is submitted only when the results of this one are in, so once the start of
    // the archive is found, no older chunk is asked for.
    for (std::size_t at = 0; at < pending.size(); at += NSE_CHUNK) {
      if (r.stop->is_set()) break;
      const std::size_t end = std::min(pending.size(), at + NSE_CHUNK);
      for (std::size_t i = at; i < end; ++i) pool.submit([this, d = pending[i]] { return _fetch_nse_day(d); });

      // The pool hands days back as they finish. Keyed by date, they can be walked in date order
      // below, which the count of missing days needs.
      std::map<std::int64_t, DayStatus> chunk;
      for (std::size_t i = at; i < end; ++i) {
        // One call for each day submitted above, so the pool has nothing outstanding at the end of
        // a chunk.
        auto out = pool.next();
        if (out.error) {
          try {
            std::rethrow_exception(out.error);
          } catch (const nse_client::Blocked&) {
            r.stop->set();  // the other workers end their days as skipped
            throw;
          }
        }
        // A value is present here, since a result with an error has been rethrown above.
        IndexDay& day = *out.value;
        chunk[day.day] = day.status;
        ++n;
        if (day.status == DayStatus::ok) {
          // The rows go in before the mark: if saving them throws, the day is not marked and a
          // later run fetches it again.
          store.save_index_rows(*day.table, false);
          store.mark_index_day(day.day, "ok", false);
          ++got;
        } else if (day.status == DayStatus::missing && day.day < settled_before) {
          // If the newest day held at the start was 10 January, a 404 for 9 January is settled
          // here and one for 11 January stays open. With no day held the limit is 0, so a first
          // run marks nothing as missing.
          store.mark_index_day(day.day, "missing", false);
        }
        if (n % NSE_COMMIT_EVERY == 0) {
          store.commit();
          r.progress(fmt::format("NSE indices: {} of {} days", n, total), n, total);
        }
      }
      store.commit();

      // Newest to oldest, with the count carried over from the chunk before. A good day resets it;
      // errors and skipped days neither reset nor add, as they tell nothing about the archive.
      for (auto it = chunk.rbegin(); it != chunk.rend(); ++it) {
        if (it->second == DayStatus::ok) trailing = 0;
        else if (it->second == DayStatus::missing) ++trailing;
      }
      if (trailing >= FLOOR_GAP) {
        // With no day stored there is no start to record; the download ends all the same, but the
        // next run has no floor from it.
        if (auto first = store.first_index_day()) {
          json mark = json::object();
          mark["scheme"] = nse_client::ARCHIVE_SCHEME;
          mark["date"] = *first;
          store.set_meta("index_floor", util::dump(mark));
          // The floor alone now keeps these days out. Without marks of their own they are asked
          // for again should _floor ever refuse the stored mark.
          store.unmark_index_days_before(*first);
          log().info("NSE index archive starts at {}", *first);
        }
        break;
      }
    }
  } catch (...) {
    // The workers are ended first, then the days already saved are committed, so a failure costs
    // only the unfinished ones.
    pool.shutdown();
    store.commit();
    throw;
  }
  pool.shutdown();
  store.commit();
  return got;
}

// Runs on the calling thread with one client. A stop returns the lists saved so far.
ListCounts Indices::download_nse_lists() {
  nse_client::NSEClient& client = r._thread_client();
  const std::vector<std::string> hosts = LIST_HOSTS();
  const int total = static_cast<int>(NSE_LISTS.size());
  ListCounts result;
  for (int i = 0; i < total; ++i) {
    const NseList& list = NSE_LISTS[static_cast<std::size_t>(i)];
    if (r.stop->is_set()) return result;
    r.progress("NSE index member lists", i, total);
    std::optional<std::vector<std::string>> symbols;
    for (const std::string& base : hosts) {
      nse_client::Fetched got;
      try {
        got = client.get(base + std::string(list.file));
      } catch (const nse_client::Cancelled&) {
        return result;
      }
      if (got.status != 200 || !got.body || got.body->empty()) continue;
      try {
        // The first host with a readable list ends the search, even when that list is empty.
        symbols = parse_constituents(*got.body);
        break;
      } catch (const InvalidData&) {
      }
    }
    // Without symbols nothing is written, so a failed or empty download does not replace a stored
    // list.
    if (symbols && !symbols->empty()) {
      store.save_watchlist(list.name, *symbols);
      result[std::string(list.name)] = static_cast<int>(symbols->size());
    } else {
      log().info("Index member list {} not available", list.file);
    }
  }
  return result;
}

ListCounts Indices::bse_industry_lists() {
  // Industries whose names differ only in case or punctuation share one list, which holds the
  // codes of all of them.
  util::OrderedMap<std::string, std::vector<std::string>> lists;
  for (const auto& [industry, codes] : store.industries()) {
    // An industry without codes makes no list, so no empty list is saved.
    if (codes.empty()) continue;
    auto& members = lists[industry_list_name(industry)];
    members.insert(members.end(), codes.begin(), codes.end());
  }
  ListCounts result;
  for (auto& [name, codes] : lists) {
    // Merged industries can share codes, and unique removes only neighbours, hence the sort.
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    store.save_watchlist(name, codes);
    result[name] = static_cast<int>(codes.size());
  }
  return result;
}

// Finds by trial which field of BSE's records names an index in a history request: the text fields
// of a few records are tried until one brings back price rows. REQUIRES: recs is not empty, as its
// first record is the fallback.
std::optional<std::string> Indices::_discover_key(const std::vector<json>& recs) {
  nse_client::NSEClient& client = r._thread_client();
  auto is_sensex = [](const json& rec) {
    for (const auto& [field, value] : rec.items()) {
      const std::string text = util::ascii_upper(value_text(value));
      // Both tests look at the same value: "SENSEX" passes and "SENSEX 50" does not, but one
      // passing value is enough for the record.
      if (text.find("SENSEX") != std::string::npos && text.find("50") == std::string::npos) return true;
    }
    return false;
  };
  std::vector<const json*> candidates;
  for (const auto& rec : recs)
    if (candidates.size() < static_cast<std::size_t>(KEY_SEARCH_RECORDS) && is_sensex(rec)) candidates.push_back(&rec);
  if (candidates.empty()) candidates.push_back(&recs.front());

  const std::int64_t end = today();
  // Looked at before each request, not during one, so the search can run over by the length of its
  // last request.
  const double deadline = r.clock().monotonic() + KEY_SEARCH_SECONDS;
  for (const json* rec : candidates) {
    for (const auto& [field, value] : rec->items()) {
      if (!value.is_string()) continue;
      const std::string raw = value.get<std::string>();
      const std::string id = util::trim(raw);
      if (id.empty()) continue;
      if (r.clock().monotonic() > deadline) return std::nullopt;
      nse_client::Fetched got;
      try {
        got = client.get(bse_index_history_url(id, util::add_days(end, -KEY_SEARCH_DAYS), end), 0);
      } catch (const nse_client::Cancelled&) {
        return std::nullopt;
      }
      if (got.status != 200 || !got.body || got.body->empty()) continue;
      try {
        // Status 200 alone proves nothing: the body must also parse and hold at least one dated
        // close.
        if (parse_generic_ohlc(*got.body).empty()) continue;
      } catch (const InvalidData&) {
        continue;
      }
      // The field as a quoted text, the way the original log lines showed it.
      const char q = field.find('\'') != std::string::npos ? '"' : '\'';
      log().info("BSE index history: using field {}{}{} ({})", q, field, q, raw);
      // The field's name is the result, not its value, since download_bse reads that field from
      // each record.
      return field;
    }
  }
  return std::nullopt;
}

// Settles the key field first, from the store or by a search, then brings each index up to today
// in windows of whole years. Returns the number of rows saved. The stored state holds either the
// key or the day of a failed search.
std::int64_t Indices::download_bse(std::int64_t start) {
  nse_client::NSEClient& client = r._thread_client();
  std::string text = store.get_meta("bse_index_key", "").value_or("");
  if (text.empty()) text = "{}";
  const json state = util::parse_json(text);  // only this step writes it: a bad text is a fault
  if (!state.is_object()) throw std::runtime_error("meta bse_index_key is not a JSON object: " + text);

  const std::int64_t now = today();
  const std::string failed = state.contains("failed_on") ? value_text(state["failed_on"]) : "";
  // After a failed search nothing is asked of BSE, not even the list, until KEY_RETRY_DAYS have
  // passed.
  if (!failed.empty() && util::days_between(util::parse_iso_date(failed), now) < KEY_RETRY_DAYS) return 0;

  const auto answer = client.get_json(BSE_INDEX_LIST_URL(), 1);
  const std::vector<json> recs = answer ? bse_index_records(*answer) : std::vector<json>{};
  if (recs.empty()) {
    log().warning("BSE index list not available; BSE indices skipped this run");
    return 0;
  }

  std::string key = state.contains("key") ? value_text(state["key"]) : "";
  if (key.empty()) {
    r.progress("Checking BSE's index download (once a month at most)", 0, 1);
    auto found = _discover_key(recs);
    // A stopped search proves nothing about BSE: no failure mark, the next run searches again.
    if (!found && r.stop->is_set()) return 0;
    if (!found) {
      json mark = json::object();
      mark["failed_on"] = util::format_date(now, "%Y-%m-%d");
      store.set_meta("bse_index_key", util::dump(mark));
      log().warning(
          "BSE index history could not be read; BSE indices skipped (tried again in 30 days or after a tool "
          "update)");
      return 0;
    }
    key = *found;
    // A fresh object replaces the old state, so an earlier failed_on goes away with it.
    json mark = json::object();
    mark["key"] = key;
    store.set_meta("bse_index_key", util::dump(mark));
  }

  std::set<std::string> names;  // byte order
  for (const auto& rec : recs) {
    // Records without the field, or with a blank in it, are left out; the set asks once for a name
    // listed twice.
    auto it = rec.find(key);
    if (it == rec.end()) continue;
    std::string id = util::trim(value_text(*it));
    if (!id.empty()) names.insert(std::move(id));
  }

  std::int64_t got = 0;
  int i = 0;
  const int total = static_cast<int>(names.size());
  for (const std::string& name : names) {
    if (r.stop->is_set()) break;
    r.progress("BSE indices", i++, total);
    // The store knows the index by its canonical name, while the requests must use BSE's own
    // spelling; the two are not interchangeable below.
    const std::string stored_name = canonical_index_name(name);
    const auto last = store.last_index_date(stored_name);
    // A known index goes on from the day after its newest stored row, and a new one begins at
    // start.
    std::int64_t first = last ? util::add_days(*last, 1) : start;
    while (first <= now && !r.stop->is_set()) {
      // A window ends on 31 December or today, whichever is earlier. Were WINDOW_YEARS 5, a first
      // day in March 2010 would give a window up to 31 December 2014.
      const std::int64_t last_day = std::min(now, util::ymd(util::year_of(first) + WINDOW_YEARS - 1, 12, 31));
      nse_client::Fetched window;
      try {
        window = client.get(bse_index_history_url(name, first, last_day));
      } catch (const nse_client::Cancelled&) {
        return got;
      }
      // A server or network failure leaves this index for the next run, which starts again at
      // this window: later windows would move the index's newest day past it for good.
      if (window.status != 200 && window.status != 404) break;
      // A 404, an empty body and an unreadable file all count as a window without rows, and the
      // next window is asked for. An index younger than start thus gets past its empty years.
      if (window.status == 200 && window.body && !window.body->empty()) {
        IndexHistoryFrame rows;
        try {
          rows = parse_generic_ohlc(*window.body);
        } catch (const InvalidData&) {
        }
        // The reader cannot know which index it was given, so the names are filled in here.
        for (auto& row : rows) row.name = stored_name;
        if (!rows.empty()) {
          try {
            store.save_index_rows(rows, true);
          } catch (const store::StoreError&) {
            // Ends this index only, as after a failed request: saving a later window would leave
            // this one unfilled.
            break;
          }
          got += static_cast<std::int64_t>(rows.size());
        }
      }
      first = util::add_days(last_day, 1);
    }
  }
  return got;
}

// ---- Index symbols ------------------------------------------------------------------------------

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Lower case is not accepted, so symbol_base turns the name to capitals before it asks.
bool is_symbol_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Blanks and punctuation go and "&" is spelled out: "Nifty Oil & Gas" gives NIFTYOILANDGAS, then
// cut to INDEX_SYMBOL_LEN. A name with nothing usable gives INDEX, so the result is not empty.
std::string symbol_base(std::string_view name) {
  std::string base;
  for (char c : util::ascii_upper(name)) {
    if (c == '&')
      base += "AND";
    else if (is_symbol_char(c))
      base += c;
  }
  if (base.size() > INDEX_SYMBOL_LEN) base.resize(INDEX_SYMBOL_LEN);
  return base.empty() ? "INDEX" : base;
}

}  // namespace

// Checks the form alone; whether another index has the symbol is for the caller to find out.
bool valid_index_symbol(std::string_view sym) {
  return !sym.empty() && sym.size() <= INDEX_SYMBOL_LEN && std::all_of(sym.begin(), sym.end(), is_symbol_char);
}

// Gives each name a symbol of its own. Names in kept hold on to theirs; the others are served in
// sorted order, so the order of the input does not change the result.
IndexSymbols index_symbols(const std::vector<std::string>& names, const IndexSymbols& kept) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

  std::set<std::string> taken;
  // Kept symbols are reserved even when their names are not in this call, so that a new index does
  // not take over the symbol of an absent one.
  for (const auto& [name, sym] : kept) taken.insert(sym);
  IndexSymbols out;
  for (const auto& name : sorted) {
    if (const std::string* sym = kept.find(name)) {
      out.set(name, *sym);
      continue;
    }
    const std::string base = symbol_base(name);
    std::string sym = base;
    // Numbering starts at 2: with NIFTYBANK taken, the next is NIFTYBANK2. The base is shortened
    // to make room for the digits, so the length limit holds.
    for (int k = 2; taken.contains(sym); ++k) {
      const std::string digits = std::to_string(k);
      sym = base.substr(0, INDEX_SYMBOL_LEN - digits.size()) + digits;
    }
    taken.insert(sym);
    out.set(name, sym);
  }
  return out;
}

// A letter after anything but a letter becomes a capital: "NIFTY NEXT 50" gives "Nifty Next 50"
// and "S&P" stays "S&P". Bytes outside ASCII are left alone and count as a break between words.
std::string index_title(std::string_view name) {
  std::string out(name);
  bool after_letter = false;
  for (char& c : out) {
    const bool letter = is_ascii_letter(c);
    if (letter) c = static_cast<char>(after_letter ? (c | 0x20) : (c & ~0x20));  // ASCII case bit
    after_letter = letter;
  }
  return out;
}

}  // namespace kestrix::indices
