#include "kestrix/exchange/bhavcopy.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::bhavcopy {
namespace {

using std::runtime_error;

template <std::size_t N>
bool _in(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A column name without surrounding blanks and leading byte-order marks.
std::string_view _clean_name(std::string_view name) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  name = util::trim_view(name);
  while (name.starts_with(kBom)) name.remove_prefix(kBom.size());
  return util::trim_view(name);
}

// Blank cells a row may have past the header's width (trailing commas) and still be read.
constexpr std::size_t kBlankSurplus = 4;

RawTable _read_csv_text(std::string_view text) {
  if (std::size_t at = util::first_invalid_utf8(text); at != std::string_view::npos) {
    throw runtime_error(fmt::format("bhavcopy is not valid UTF-8 text (byte {})", at));
  }
  util::ReadOptions opt;
  // The file's leading byte-order mark goes before the CSV reading, so that a quoted first
  // name is still read as quoted; marks left on a name are cleaned below.
  opt.strip_bom = true;
  opt.pad_short = true;
  // A trailing comma the header lacks adds only blank cells; any other surplus means the
  // row does not fit the header, and the reader gives it up as soon as that shows.
  opt.drop_long = true;
  opt.blank_surplus = kBlankSurplus;
  return RawTable{util::read_table(text, opt)};
}

std::string _first_names(const RawTable& t) {
  const std::size_t n = std::min<std::size_t>(8, t.width());
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += t.column(i);
  }
  return out;
}

int _need(const RawTable& t, std::string_view name) {
  int i = t.col(name);
  if (i < 0) throw runtime_error(fmt::format("bhavcopy has no {} column", name));
  return i;
}

std::string_view _cell(const util::Record& row, int i) {
  return i < 0 ? std::string_view() : row[static_cast<std::size_t>(i)];
}

// Column positions of one layout; -1 for an optional column the file lacks.
struct Layout {
  int symbol, series, open, high, low, close, volume, isin, name, ticker, prev, date;
};

PendingRow _pending(const util::Record& r, const Layout& c) {
  return PendingRow{_cell(r, c.symbol), _cell(r, c.series), _cell(r, c.open), _cell(r, c.high),
                    _cell(r, c.low),    _cell(r, c.close),  _cell(r, c.volume), _cell(r, c.isin),
                    _cell(r, c.name),   _cell(r, c.ticker), _cell(r, c.prev),   _cell(r, c.date)};
}


// A price cell as a number; empty, non-numeric and non-finite cells are missing.
std::optional<double> _number(std::string_view cell) {
  auto v = util::parse_double(cell);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// One of a row's prices: absent (an empty cell), unusable (negative, not a number or above
// MAX_PRICE) or the value. A volume cell that is no whole number of shares (_volume) makes its
// row unusable too.
struct Price {
  std::optional<double> value;
  bool unusable = false;
};
Price _price(std::string_view cell) {
  if (util::trim_view(cell).empty()) return {};
  const auto v = _number(cell);
  if (!v || *v < 0 || *v > MAX_PRICE) return {std::nullopt, true};
  return {v, false};
}

bool _digits(std::string_view s, std::size_t lo, std::size_t hi);

// A volume cell as the whole number of shares it gives: digits, a point and zeros allowed after
// them ("12.0"). Nullopt for every other cell: empty, text, a sign, a fraction, an exponent, a
// number beyond the 64-bit range. The exchanges' files give digits alone.
std::optional<std::int64_t> _volume(std::string_view cell) {
  std::string_view t = util::trim_view(cell);
  if (const std::size_t dot = t.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = t.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    t = t.substr(0, dot);
  }
  if (!_digits(t, 1, t.size())) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string_view _strip_point_zero(std::string_view s) {
  if (s.ends_with(".0")) s.remove_suffix(2);
  return s;
}

bool _digits(std::string_view s, std::size_t lo, std::size_t hi) {
  return s.size() >= lo && s.size() <= hi &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A time of day as files write it after their date: hours and minutes, with seconds and a
// fraction of a second where given ("00:00", "0:00:00", "00:00:00.000").
bool _is_time(std::string_view t) {
  const std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos || !_digits(t.substr(0, c1), 1, 2)) return false;
  std::string_view rest = t.substr(c1 + 1);
  std::string_view secs;
  if (const std::size_t c2 = rest.find(':'); c2 != std::string_view::npos) {
    secs = rest.substr(c2 + 1);
    rest = rest.substr(0, c2);
    if (const std::size_t dot = secs.find('.'); dot != std::string_view::npos) {
      if (!_digits(secs.substr(dot + 1), 1, 9)) return false;
      secs = secs.substr(0, dot);
    }
    if (!_digits(secs, 2, 2)) return false;
  }
  return _digits(rest, 2, 2);
}

// The trade date of a date cell: the forms of corpactions::parse_date, day-month-year also
// with "." or "/" in place of "-", each with or without a time after it ("13-JUL-2020
// 00:00:00", "2025-08-29T00:00:00"); nullopt for any other text. REQUIRES: cell is trimmed.
std::optional<std::int64_t> _cell_date(std::string_view cell) {
  const std::size_t at = cell.find_last_of(" \tT");
  if (at != std::string_view::npos && _is_time(cell.substr(at + 1))) cell = util::trim_view(cell.substr(0, at));
  if (cell.find('-') == std::string_view::npos) {
    for (char sep : {'.', '/'}) {
      if (cell.find(sep) == std::string_view::npos) continue;
      std::string dashed(cell);
      std::replace(dashed.begin(), dashed.end(), sep, '-');
      return corpactions::parse_date(dashed);
    }
  }
  return corpactions::parse_date(cell);
}

// Finishes rows one at a time, so that no row is kept longer than it takes to judge it.
class Finisher {
 public:
  Finisher(std::int64_t trade_date, const std::function<bool(std::string_view)>& series_ok, ReadNotes* notes)
      : date_(trade_date), series_ok_(series_ok), notes_(notes) {}

  void add(const PendingRow& p) {
    DayRow r;
    r.series = util::trim(p.series);
    if (!series_ok_(r.series)) return;
    const Price prices[4] = {_price(p.open), _price(p.high), _price(p.low), _price(p.close)};
    r.symbol = util::trim(p.symbol);
    if (r.symbol.empty()) return;
    const auto volume = _volume(p.volume);
    if (!volume || std::any_of(std::begin(prices), std::end(prices), [](const Price& x) { return x.unusable; })) {
      if (notes_ && named_.insert(r.symbol + '\x1f' + r.series).second)
        notes_->unusable.push_back(r.symbol + ' ' + r.series);
      return;
    }
    const auto &open = prices[0].value, &high = prices[1].value, &low = prices[2].value, &close = prices[3].value;
    if (!open || !high || !low || !close) return;
    if (!(*close > 0)) return;
    _check_date(p.date);
    auto [at, fresh] = seen_.try_emplace(r.symbol + '\x1f' + r.series, out_.size());
    if (!fresh) {
      const DayRow& kept = out_[at->second];
      if (notes_ && (kept.open != *open || kept.high != *high || kept.low != *low || kept.close != *close ||
                     kept.volume != *volume) &&
          noted_.insert(at->second).second) {
        notes_->disagreeing.push_back(r.symbol + ' ' + r.series);
      }
      return;
    }
    r.volume = *volume;
    r.date = date_;
    r.open = *open;
    r.high = *high;
    r.low = *low;
    r.close = *close;
    r.isin = util::trim(p.isin);
    r.name = util::trim(p.name);
    r.ticker = util::trim(p.ticker);
    r.prev = _number(p.prev);
    out_.push_back(std::move(r));
  }
  ParsedDay take() { return std::move(out_); }

 private:
  // Every row of a file carries the same date text: it is read once. A date in a form not
  // known here may be any day, so the file is not taken for the day asked.
  void _check_date(std::string_view cell) {
    cell = util::trim_view(cell);
    if (cell.empty()) return;
    if (cell != date_text_) {
      date_text_.assign(cell);
      file_date_ = _cell_date(cell);
    }
    if (!file_date_) throw runtime_error(fmt::format("the file's trade date \"{}\" is in no form known here", cell));
    if (*file_date_ != date_) throw WrongDay(*file_date_, date_);
  }

  std::int64_t date_;
  const std::function<bool(std::string_view)>& series_ok_;
  ReadNotes* notes_;
  std::unordered_map<std::string, std::size_t> seen_;  // (symbol, series) -> its row in out_
  std::unordered_set<std::size_t> noted_;               // rows already named as disagreeing
  std::unordered_set<std::string> named_;               // pairs already named as unusable
  std::string date_text_;
  std::optional<std::int64_t> file_date_;
  ParsedDay out_;
};

// Reads a zip member, refusing one larger than MAX_MEMBER_BYTES.
std::string _read_member(zip_t* za, zip_uint64_t index, const char* name) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > MAX_MEMBER_BYTES) {
    throw runtime_error(fmt::format("zip member {} is larger than {} MiB", name, MAX_MEMBER_BYTES >> 20));
  }
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (f == nullptr) throw runtime_error(fmt::format("cannot read zip member {}: {}", name, zip_strerror(za)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) throw runtime_error(fmt::format("cannot read zip member {}: {}", name, zip_file_strerror(f)));
    if (n == 0) break;
    // The size in the directory may lie; the bytes themselves are counted too.
    if (out.size() + static_cast<std::size_t>(n) > MAX_MEMBER_BYTES) {
      throw runtime_error(fmt::format("zip member {} is larger than {} MiB", name, MAX_MEMBER_BYTES >> 20));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether a zip member lies in a "__MACOSX" folder (any letter case, at any depth): where an
// archive made on a Mac keeps the resource forks of its files, which are no price files.
bool in_mac_fork_folder(std::string_view name) {
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/')) {
    if (util::iequals(name.substr(0, slash), "__MACOSX")) return true;
    name.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

WrongDay::WrongDay(std::int64_t file_date, std::int64_t asked)
    : std::runtime_error(fmt::format("the file is of {}, not of {}", util::dmy(file_date), util::dmy(asked))),
      file_date_(file_date),
      asked_(asked) {}

SeveralFiles::SeveralFiles(std::vector<std::string> names)
    : std::runtime_error(fmt::format("zip holds {} price files ({})", names.size(), fmt::join(names, ", "))),
      names_(std::move(names)) {}

bool is_sme_group(std::string_view group) { return _in(BSE_SME_GROUPS, group); }
bool is_debt_group(std::string_view group) { return _in(BSE_DEBT_GROUPS, group); }

std::size_t RawTable::width() const { return csv.header().size(); }

std::string_view RawTable::column(std::size_t i) const { return _clean_name(csv.header()[i]); }

int RawTable::col(std::string_view name) const {
  const util::Record h = csv.header();
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (_clean_name(h[i]) == name) return static_cast<int>(i);
  }
  return -1;
}

RawTable _read(std::string_view blob) {
  if (blob.starts_with("PK")) return _read_csv_from_zip(blob);
  return _read_csv_text(blob);
}

RawTable _read_csv_from_zip(std::string_view blob) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(blob.data(), blob.size(), 0, &err);
  if (src == nullptr) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw runtime_error("cannot read zip archive: " + why);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw runtime_error("cannot read zip archive: " + why);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, zip_discard);
  zip_int64_t n = zip_get_num_entries(za, 0);
  std::vector<std::string> names;
  zip_uint64_t first = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || !util::iends_with(name, ".csv")) continue;
    if (in_mac_fork_folder(name)) continue;
    if (names.empty()) first = static_cast<zip_uint64_t>(i);
    names.emplace_back(name);
  }
  if (names.empty()) throw runtime_error("zip has no CSV");
  if (names.size() > 1) throw SeveralFiles(std::move(names));
  return _read_csv_text(_read_member(za, first, names.front().c_str()));
}

ParsedDay _finish(std::vector<PendingRow> rows, std::int64_t trade_date,
                  const std::function<bool(std::string_view)>& series_ok, ReadNotes* notes) {
  Finisher f(trade_date, series_ok, notes);
  for (const auto& p : rows) f.add(p);
  return f.take();
}

ParsedDay parse(std::string_view blob, std::int64_t trade_date, std::string_view exchange, ReadNotes* notes) {
  if (exchange == "BSE") return parse_bse(blob, trade_date, notes);
  RawTable t = _read(blob);
  Layout c;
  if (t.col("TckrSymb") >= 0) {
    c = {_need(t, "TckrSymb"), _need(t, "SctySrs"),     _need(t, "OpnPric"), _need(t, "HghPric"),
         _need(t, "LwPric"),   _need(t, "ClsPric"),     _need(t, "TtlTradgVol"), t.col("ISIN"),
         t.col("FinInstrmNm"), -1,                      t.col("PrvsClsgPric"), t.col("TradDt")};
  } else if (t.col("SYMBOL") >= 0) {
    c = {_need(t, "SYMBOL"), _need(t, "SERIES"), _need(t, "OPEN"), _need(t, "HIGH"),
         _need(t, "LOW"),    _need(t, "CLOSE"),  _need(t, "TOTTRDQTY"), t.col("ISIN"),
         -1,                 -1,                 t.col("PREVCLOSE"),    t.col("TIMESTAMP")};
  } else {
    throw runtime_error("Unrecognised bhavcopy layout: " + _first_names(t));
  }
  const std::function<bool(std::string_view)> stored = [](std::string_view s) {
    return _in(config::STORED_SERIES, s);
  };
  Finisher f(trade_date, stored, notes);
  for (const auto r : t.rows()) f.add(_pending(r, c));
  return f.take();
}

ParsedDay parse_bse(std::string_view blob, std::int64_t trade_date, ReadNotes* notes) {
  RawTable t = _read(blob);
  // Rows are chosen in a first pass over the table and finished in a second one.
  std::function<bool(const util::Record&)> keep;
  Layout c;
  if (t.col("TckrSymb") >= 0) {
    int type = t.col("FinInstrmTp");
    c = {_need(t, "FinInstrmId"), _need(t, "SctySrs"), _need(t, "OpnPric"), _need(t, "HghPric"),
         _need(t, "LwPric"),      _need(t, "ClsPric"), _need(t, "TtlTradgVol"), t.col("ISIN"),
         t.col("FinInstrmNm"),    _need(t, "TckrSymb"), t.col("PrvsClsgPric"), t.col("TradDt")};
    const bool any_stock = std::any_of(t.rows().begin(), t.rows().end(), [&](const util::Record& r) {
      return util::trim_view(_cell(r, type)) == "STK" && type >= 0;
    });
    keep = [=](const util::Record& r) {
      return any_stock ? util::trim_view(_cell(r, type)) == "STK"
                       : !is_debt_group(util::trim_view(_cell(r, c.series)));
    };
  } else if (t.col("SC_CODE") >= 0) {
    int type = t.col("SC_TYPE");
    int volume = t.col("NO_OF_SHRS") >= 0 ? t.col("NO_OF_SHRS") : _need(t, "VOLUME");
    c = {_need(t, "SC_CODE"), _need(t, "SC_GROUP"), _need(t, "OPEN"), _need(t, "HIGH"),
         _need(t, "LOW"),     _need(t, "CLOSE"),    volume,           t.col("ISIN_CODE"),
         _need(t, "SC_NAME"), -1,                   t.col("PREVCLOSE"), -1};
    auto type_of = [type](const util::Record& r) {
      return type < 0 ? std::string_view("Q") : util::trim_view(_cell(r, type));
    };
    const bool any_share = std::any_of(t.rows().begin(), t.rows().end(),
                                       [&](const util::Record& r) { return type_of(r) == "Q"; });
    keep = [=](const util::Record& r) {
      return any_share ? type_of(r) == "Q" : !is_debt_group(util::trim_view(_cell(r, c.series)));
    };
  } else {
    throw runtime_error("Unrecognised BSE bhavcopy layout: " + _first_names(t));
  }
  const std::function<bool(std::string_view)> folded = [](std::string_view s) { return s == "EQ" || s == "SM"; };
  Finisher f(trade_date, folded, notes);
  for (const auto r : t.rows()) {
    if (!keep(r)) continue;
    PendingRow p = _pending(r, c);
    p.series = is_sme_group(util::trim_view(p.series)) ? "SM" : "EQ";
    p.symbol = _strip_point_zero(util::trim_view(p.symbol));
    f.add(p);
  }
  return f.take();
}

}  // namespace kestrix::bhavcopy
