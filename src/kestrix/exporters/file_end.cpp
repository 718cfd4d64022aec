#include "kestrix/exporters/file_end.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "kestrix/util/dates.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::ascii {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_read(const char* what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), fmt::format("{} {}", what, path.string()));
}

// The first read of a file's end: a bar line of any format fits many times over, so a last line
// longer than that is no bar. Each further block backwards is twice the one before.
constexpr std::size_t FIRST_BLOCK = 4096;

// Reads `size` bytes at `offset` (fewer only at the end of the file).
std::string read_at(int fd, off_t offset, std::size_t size, const fs::path& path) {
  std::string buf(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t r = ::pread(fd, buf.data() + got, size - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_read("cannot read", path);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  buf.resize(got);
  return buf;
}

bool is_blank(std::string_view line) {
  static constexpr std::string_view SPACES[] = {"\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                "\xE3\x80\x80"};
  std::size_t i = 0;
  while (i < line.size()) {
    const char ch = line[i];
    if (ch == ' ' || ch == '\t' || ch == '\x1F') {
      ++i;
      continue;
    }
    // U+2000..U+200A
    if (line.substr(i, 2) == "\xE2\x80" && i + 2 < line.size() &&
        static_cast<unsigned char>(line[i + 2]) <= 0x8A) {
      i += 3;
      continue;
    }
    bool matched = false;
    for (std::string_view sp : SPACES)
      if (line.substr(i, sp.size()) == sp) {
        i += sp.size();
        matched = true;
        break;
      }
    if (!matched) return false;
  }
  return true;
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size())
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

// Splits at the last `max` occurrences of sep only (the leftmost field keeps the rest).
std::vector<std::string_view> rsplit(std::string_view s, char sep, std::size_t max) {
  std::vector<std::string_view> out;
  std::size_t end = s.size();
  while (out.size() < max) {
    const std::size_t at = s.rfind(sep, end == 0 ? std::string_view::npos : end - 1);
    if (at == std::string_view::npos || end == 0) break;
    out.push_back(s.substr(at + 1, end - at - 1));
    end = at;
  }
  out.push_back(s.substr(0, end));
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<DateClose> date_close(std::optional<std::int64_t> date, const std::vector<std::string_view>& f,
                                    std::size_t close_at) {
  // Every format's date must be a calendar date: a stray integer would pass for one in the
  // rising-dates test of the file's end.
  if (!date || !util::valid_ymd(*date) || close_at >= f.size()) return std::nullopt;
  const std::optional<double> close = util::parse_double(f[close_at]);
  if (!close) return std::nullopt;
  return DateClose{*date, *close};
}

// --- Reading a date with a strftime pattern ----------------------------------------------
// Directives: %Y (4 digits), %m, %d (1-2 digits), %y (2 digits), %j (1-3 digits), %b, %B
// (English month names), %a, %A (English day names, not checked against the date) and %%;
// white space in the pattern matches one or more white-space characters; any other
// character matches itself. An unknown directive matches nothing. Numbers are tried longest
// first, with backtracking when the rest of the pattern does not match.

struct ParsedDate {
  int year = 1900, month = 1, day = 1, yday = 0;
  bool has_month = false, has_day = false;
};

constexpr std::string_view MONTHS[] = {"january", "february", "march",     "april",   "may",      "june",
                                       "july",    "august",   "september", "october", "november", "december"};
constexpr std::string_view DAYS[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }

bool match_date(std::string_view pat, std::string_view s, ParsedDate& pd);

// Tries `width` digits (from max down to min) as a number in [lo, hi].
template <class Set>
bool match_number(std::string_view pat, std::string_view s, ParsedDate& pd, std::size_t min, std::size_t max,
                  int lo, int hi, Set set) {
  for (std::size_t w = std::min(max, s.size()); w >= min && w > 0; --w) {
    int v = 0;
    bool digits = true;
    for (std::size_t k = 0; k < w; ++k) {
      if (s[k] < '0' || s[k] > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (s[k] - '0');
    }
    if (!digits || v < lo || v > hi) continue;
    ParsedDate next = pd;
    set(next, v);
    if (match_date(pat, s.substr(w), next)) {
      pd = next;
      return true;
    }
  }
  return false;
}

template <std::size_t N, class Set>
bool match_name(std::string_view pat, std::string_view s, ParsedDate& pd, const std::string_view (&names)[N],
                bool full, Set set) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::string_view name = full ? names[k] : names[k].substr(0, 3);
    if (s.size() < name.size() || !util::iequals(s.substr(0, name.size()), name)) continue;
    ParsedDate next = pd;
    set(next, static_cast<int>(k) + 1);
    if (match_date(pat, s.substr(name.size()), next)) {
      pd = next;
      return true;
    }
  }
  return false;
}

bool match_date(std::string_view pat, std::string_view s, ParsedDate& pd) {
  if (pat.empty()) return s.empty();
  if (is_space(pat[0])) {
    std::size_t p = 1;
    while (p < pat.size() && is_space(pat[p])) ++p;
    std::size_t k = 0;
    while (k < s.size() && is_space(s[k])) ++k;
    return k > 0 && match_date(pat.substr(p), s.substr(k), pd);
  }
  if (pat[0] != '%' || pat.size() < 2) return !s.empty() && s[0] == pat[0] && match_date(pat.substr(1), s.substr(1), pd);
  const std::string_view rest = pat.substr(2);
  switch (pat[1]) {
    case 'Y': return match_number(rest, s, pd, 4, 4, 0, 9999, [](ParsedDate& p, int v) { p.year = v; });
    case 'y':
      return match_number(rest, s, pd, 2, 2, 0, 99, [](ParsedDate& p, int v) { p.year = util::pivot_year(v); });
    case 'm':
      return match_number(rest, s, pd, 1, 2, 1, 12, [](ParsedDate& p, int v) { p.month = v, p.has_month = true; });
    case 'd':
      return match_number(rest, s, pd, 1, 2, 1, 31, [](ParsedDate& p, int v) { p.day = v, p.has_day = true; });
    case 'j': return match_number(rest, s, pd, 1, 3, 1, 366, [](ParsedDate& p, int v) { p.yday = v; });
    case 'B':
      return match_name(rest, s, pd, MONTHS, true, [](ParsedDate& p, int v) { p.month = v, p.has_month = true; });
    case 'b':
      return match_name(rest, s, pd, MONTHS, false, [](ParsedDate& p, int v) { p.month = v, p.has_month = true; });
    case 'A': return match_name(rest, s, pd, DAYS, true, [](ParsedDate&, int) {});
    case 'a': return match_name(rest, s, pd, DAYS, false, [](ParsedDate&, int) {});
    case '%': return !s.empty() && s[0] == '%' && match_date(rest, s.substr(1), pd);
    default: return false;
  }
}

std::optional<std::int64_t> read_date(std::string_view text, std::string_view pattern) {
  ParsedDate pd;
  if (!match_date(pattern, text, pd)) return std::nullopt;
  std::int64_t date = util::ymd(pd.year, pd.month, pd.day);
  if (pd.yday > 0 && !pd.has_month && !pd.has_day) {
    if (!util::valid_ymd(util::ymd(pd.year, 1, 1))) return std::nullopt;
    date = util::add_days(util::ymd(pd.year, 1, 1), pd.yday - 1);
    if (util::year_of(date) != pd.year) return std::nullopt;
  }
  if (!util::valid_ymd(date)) return std::nullopt;
  return date;
}


// The bytes of an open regular file from `pos` to its end, taken backwards a block at a time.
class Backwards {
 public:
  Backwards(int fd, off_t size, const fs::path& path) : fd_(fd), pos_(size), path_(path) {}
  // Reads the next block before what is in hand, when the file's start is not yet reached.
  void step() {
    if (pos_ == 0) return;
    const auto size = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(block_), pos_));
    pos_ -= static_cast<off_t>(size);
    std::string chunk = read_at(fd_, pos_, size, path_);
    lfs_ += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    chunk += bytes_;
    bytes_ = std::move(chunk);
    block_ *= 2;
  }
  // Reads on until more than n LF bytes are in hand or the file's start is reached.
  void until(std::size_t n) {
    while (pos_ > 0 && lfs_ <= n) step();
  }
  // The last n non-blank lines of what is in hand.
  std::vector<std::string> lines(std::size_t n) const {
    std::vector<std::string> out = util::split_lines(bytes_);
    std::erase_if(out, [](const std::string& l) { return is_blank(l); });
    if (out.size() > n) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(n));
    return out;
  }
  const std::string& bytes() const { return bytes_; }
  bool at_start() const { return pos_ == 0; }

 private:
  int fd_;
  off_t pos_;
  const fs::path& path_;
  std::string bytes_;
  std::size_t block_ = FIRST_BLOCK;
  std::size_t lfs_ = 0;
};

bool number_field(std::string_view f) { return !f.empty() && util::parse_double(f).has_value(); }
bool integer_field(std::string_view f) { return !f.empty() && util::parse_int(f).has_value(); }

// Whether line is a whole bar of the format: its fields as the writer makes them, each read.
// Its date goes to day: none for a CorvTool layout whose dates cannot be read back (the rest of
// the line is still judged).
bool whole_bar(std::string_view fmt, std::string_view line, const CorvToolFormat* cv, std::optional<std::int64_t>& day) {
  const auto ymd = [](std::string_view f) -> std::optional<std::int64_t> {
    const auto d = f.size() == 8 ? util::parse_int(f) : std::nullopt;
    return d && util::valid_ymd(*d) ? d : std::nullopt;
  };
  // Open, High, Low, Close, then Volume from field `at` on.
  const auto prices_volume = [](const std::vector<std::string_view>& f, std::size_t at) {
    return f.size() == at + 5 && std::all_of(f.begin() + static_cast<std::ptrdiff_t>(at), f.end() - 1, number_field) &&
           integer_field(f.back());
  };
  if (fmt == "csv" || fmt == "nt8") {
    const auto f = split_all(line, fmt == "csv" ? "," : ";");
    if (!prices_volume(f, 1)) return false;
    std::string date(f[0]);
    if (fmt == "csv") {
      if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
      std::erase(date, '-');
    }
    day = ymd(date);
    return day.has_value();
  }
  if (fmt == "amibroker") {
    // A ticker may hold a comma only in quotes: any other is a bar glued after a cut one.
    const auto f = rsplit(line, ',', 6);
    if (f.size() != 7 || f[0].empty() || !prices_volume(f, 2)) return false;
    if (f[0].find(',') != std::string_view::npos && !(f[0].size() > 1 && f[0].front() == '"' && f[0].back() == '"'))
      return false;
    day = ymd(f[1]);
    return day.has_value();
  }
  if (fmt != "corvtool" || !cv) return false;
  std::vector<std::string_view> kept;  // the columns the writer writes, in its order
  for (const std::string& c : cv->columns)
    if (c == "Ticker" || c == "Date" || c == "Open" || c == "High" || c == "Low" || c == "Close" || c == "Volume")
      kept.push_back(c);
  // A ticker in quotes may hold the delimiter: only the line's end is judged then.
  if (cv->delimiter.empty() || line.find('"') != std::string_view::npos) return !line.empty();
  const auto f = split_all(line, cv->delimiter);
  if (f.size() != kept.size()) return false;
  bool dated = false;
  for (std::size_t j = 0; j < f.size(); ++j) {
    if (kept[j] == "Ticker") {
      if (f[j].empty()) return false;
    } else if (kept[j] == "Volume") {
      if (!integer_field(f[j])) return false;
    } else if (kept[j] == "Date") {
      day = read_date(f[j], cv->date_format);
      dated = true;
    } else if (!number_field(f[j])) {
      return false;
    }
  }
  // A date that does not read back: the layout's pattern, unless this very pattern reads the
  // date it writes of a known day (then the field is damaged).
  if (dated && !day && read_date(util::format_date(20240105, cv->date_format), cv->date_format)) return false;
  return true;
}

// The kind of end and last day of a file from its last bytes; `whole_file` when they are all of it.
void judge(std::string_view tail, bool whole_file, std::string_view fmt, const CorvToolFormat* cv, FileEnd& end) {
  end.kind = FileEnd::Kind::cut;
  const std::string_view line_end = fmt == "nt8" ? "\n" : "\r\n";
  if (!tail.ends_with(line_end)) return;
  tail.remove_suffix(line_end.size());
  const std::size_t nl = tail.rfind('\n');
  if (nl == std::string_view::npos && !whole_file) return;
  const std::string_view line = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
  // Plain ASCII only: a CR, zeros, a vertical tab or U+0085 inside are another line's breaks
  // or a lost write's.
  const bool plain = std::all_of(line.begin(), line.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return (u >= 0x20 && u < 0x7F) || u == '\t';
  });
  if (plain && whole_bar(fmt, line, cv, end.day)) end.kind = FileEnd::Kind::whole;
}

// The dates of the last n data lines among the file's last n + 1 non-blank lines.
std::vector<std::int64_t> dates_of(const Backwards& back, std::string_view fmt, const CorvToolFormat* cv,
                                   std::size_t n) {
  std::vector<std::int64_t> dates;
  for (const auto& line : back.lines(n + 1))
    if (auto p = parse_text_line(fmt, line, cv)) dates.push_back(p->first);
  if (dates.size() > n) dates.erase(dates.begin(), dates.end() - static_cast<std::ptrdiff_t>(n));
  return dates;
}

}  // namespace

bool FileEnd::dates_rise() const {
  return std::adjacent_find(dates.begin(), dates.end(), std::greater_equal<>()) == dates.end();
}

FileEnd file_end(const fs::path& path, std::string_view fmt, const CorvToolFormat* cv, std::size_t dates) {
  FileEnd end;
  if (util::not_a_file(path)) return end;
  const int raw = util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return end;
  const util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return end;
  Backwards back(fd.get(), st.st_size, path);
  try {
    back.step();
  } catch (const std::system_error&) {
    return end;
  }
  judge(back.bytes(), back.at_start(), fmt, cv, end);
  if (dates == 0) return end;
  try {
    back.until(dates + 1);
  } catch (const std::system_error&) {
    return end;
  }
  end.dates = dates_of(back, fmt, cv, dates);
  return end;
}

std::vector<std::string> _tail_lines(const fs::path& path, std::size_t n) {
  util::refuse_not_a_file(path, "cannot read");
  const int raw = util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) throw_read("cannot open", path);
  const util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_read("cannot read", path);
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    throw_read("cannot read", path);
  }
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) throw_read("cannot read", path);
  Backwards back(fd.get(), size, path);
  back.until(n);
  return back.lines(n);
}

std::optional<DateClose> parse_text_line(std::string_view fmt, std::string_view line, const CorvToolFormat* cv) {
  if (fmt == "csv") {
    const auto f = split_all(line, ",");
    std::string date(f[0]);
    std::erase(date, '-');
    return date_close(util::parse_int(date), f, 4);
  }
  if (fmt == "amibroker") {
    const auto f = rsplit(line, ',', 6);
    if (f.size() < 2) return std::nullopt;
    return date_close(util::parse_int(f[1]), f, 5);
  }
  if (fmt == "nt8") {
    const auto f = split_all(line, ";");
    return date_close(util::parse_int(f[0]), f, 4);
  }
  if (fmt == "corvtool") {
    if (!cv) throw std::invalid_argument("reading a CorvTool line needs its CorvToolFormat");
    if (cv->delimiter.empty()) return std::nullopt;
    const auto f = split_all(line, cv->delimiter);
    const auto& cols = cv->columns;
    if (f.size() != cols.size()) return std::nullopt;
    const auto date_at = std::find(cols.begin(), cols.end(), "Date");
    const auto close_at = std::find(cols.begin(), cols.end(), "Close");
    if (date_at == cols.end() || close_at == cols.end()) return std::nullopt;
    return date_close(read_date(f[static_cast<std::size_t>(date_at - cols.begin())], cv->date_format), f,
                      static_cast<std::size_t>(close_at - cols.begin()));
  }
  return std::nullopt;
}

}  // namespace kestrix::exporters::ascii
