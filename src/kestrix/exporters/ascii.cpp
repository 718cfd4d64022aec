#include "kestrix/exporters/ascii.hpp"

#include <fcntl.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/writeback.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::ascii {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view YMD = "%Y%m%d";

// --- Files ---------------------------------------------------------------------------

// Closing an owner never throws; a failed close after a successful write is caught by the
// explicit close in write_text.
using util::UniqueFd;

// Without append, the file is written whole into a temporary file beside it that is renamed
// over it only when complete (util::ReplacingFile), so that a full disk or a refused folder
// never costs the old file. The file is never emptied and written again in place: besides
// losing the old bytes on a failure, emptying a file with data makes the file system push its
// blocks to disk at close, a real cost for the thousands of small files an export rewrites.
// A file opened for one append, with what it takes to undo that append should it fail half-way.
struct OpenFile {
  UniqueFd fd;
  bool created = false;  // the append made the file
  off_t size_before = 0;  // the file's size at opening
};

// Opens path for appending, creating it when missing.
// A named pipe, a socket, a device or a folder at path is never opened (util::not_a_file); the
// opens do not wait either, should one take the file's place in between.
OpenFile open_for_append(const fs::path& path) {
  util::refuse_not_a_file(path, "cannot open");
  OpenFile f;
  // An append must know whether it made the file: a failed one removes a file it made.
  for (int attempt = 0; f.fd.get() < 0; ++attempt) {
    f.fd.reset(util::disk().open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC));
    if (f.fd.get() >= 0) break;
    if (errno != ENOENT || attempt > 2) util::throw_errno("cannot open", path);
    f.fd.reset(util::disk().open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0666));
    if (f.fd.get() >= 0) f.created = true;
    else if (errno != EEXIST) util::throw_errno("cannot open", path);
  }
  if (!f.created) {
    struct stat st {};
    if (::fstat(f.fd.get(), &st) != 0) util::throw_errno("cannot open", path);
    if (!S_ISREG(st.st_mode)) {
      f.fd.reset();
      util::refuse_not_a_file(path, "cannot open");
      errno = EINVAL;
      util::throw_errno("cannot open", path);
    }
    f.size_before = st.st_size;
  }
  return f;
}

// Undoes an append that failed after its file was opened, as far as the system lets it, so
// that no file is left cut short: the file is cut back to its size before the append, or goes
// when the append made it. Removing and cutting back need no free space.
// In a held folder that was lost meanwhile, nothing is undone: the file is not in the folder
// at the path any more.
void take_back(OpenFile& f, const fs::path& path) noexcept {
  try {
    if (f.created) {
      util::disk().remove(path);
    } else if (f.fd.get() >= 0) {
      (void)util::disk().truncate(f.fd.get(), f.size_before, path);
    } else {
      const UniqueFd again(util::disk().open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (again.get() >= 0) (void)util::disk().truncate(again.get(), f.size_before, path);
    }
  } catch (const util::FolderLost&) {
  }
}

// Whether the file is as it was before the failed append (take_back undid it): gone when the
// append made it, else of its old size.
bool taken_back(const OpenFile& f, const fs::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return f.created && errno == ENOENT;
  return !f.created && S_ISREG(st.st_mode) && st.st_size == f.size_before;
}

void write_all(const UniqueFd& fd, std::string_view bytes, const fs::path& path) {
  if (util::disk().write(fd.get(), bytes, path) != 0) util::throw_errno("cannot write", path);
}

// A whole history written anew goes to the disk from now on, while the export formats the
// next files, instead of piling up for the system to write after the export. Only a hint: the
// bytes are in the file either way, so a refusal changes nothing.
constexpr std::size_t WRITEBACK_FROM = 64 * 1024;

void close_checked(UniqueFd& fd, const fs::path& path) {
  // Don't retry close on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd.release()) != 0 && errno != EINTR) util::throw_errno("cannot close", path);
}

// --- Number texts --------------------------------------------------------------------

void append_f4(std::string& out, double v) { _append_fixed(out, v, 4); }


// --- Quoting -------------------------------------------------------------------------

bool needs_quotes(std::string_view field, std::string_view sep) {
  return field.find_first_of("\"\r\n") != std::string_view::npos ||
         (!sep.empty() && field.find(sep) != std::string_view::npos);
}

void append_field(std::string& out, std::string_view field, std::string_view sep) {
  if (!needs_quotes(field, sep)) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

template <class Get>
void append_row(std::string& out, std::size_t width, std::string_view sep, Get get) {
  for (std::size_t j = 0; j < width; ++j) {
    if (j) out += sep;
    append_field(out, get(j), sep);
  }
  out += CRLF;
}

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

bool one_character(std::string_view sep) { return code_points(sep) == 1 && !sep.empty(); }

// Separators the block path can take: one character that never appears inside a number
// text or a quote-worthy field.
bool block_takes(std::string_view sep) {
  if (!one_character(sep)) return false;
  if (sep.size() > 1) return true;
  char ch = sep[0];
  return !(ch == '"' || ch == '\r' || ch == '\n' || ch == '.' || ch == '-' || (ch >= '0' && ch <= '9'));
}

// --- Date-text cache -----------------------------------------------------------------

// One pattern's texts. Entries are only ever added; a reader sees only complete entries.
struct PatternCache {
  std::shared_mutex mu;
  std::unordered_map<std::int64_t, std::string> texts;  // GUARDED_BY(mu)
};

struct DateCache {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<PatternCache>> by_pattern;  // GUARDED_BY(mu)
};

// Never destroyed: writer threads may still format while the process exits.
DateCache& date_cache() {
  static DateCache* cache = new DateCache;
  return *cache;
}

PatternCache& pattern_cache(const std::string& fmt) {
  DateCache& c = date_cache();
  std::lock_guard lock(c.mu);
  auto& slot = c.by_pattern[fmt];
  if (!slot) slot = std::make_unique<PatternCache>();
  return *slot;
}

std::string format_one_date(std::int64_t date, const std::string& fmt) {
  if (!util::valid_ymd(date)) throw std::invalid_argument(fmt::format("not a calendar date: {}", date));
  return util::format_date(date, fmt);
}

}  // namespace

// --- Primitives ----------------------------------------------------------------------

namespace {

constexpr char TWO_DIGITS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::uint64_t POWERS_OF_TEN[] = {1,
                                           10,
                                           100,
                                           1000,
                                           10000,
                                           100000,
                                           1000000,
                                           10000000,
                                           100000000,
                                           1000000000,
                                           10000000000,
                                           100000000000,
                                           1000000000000,
                                           10000000000000,
                                           100000000000000,
                                           1000000000000000,
                                           10000000000000000,
                                           100000000000000000,
                                           1000000000000000000,
                                           10000000000000000000u};

// Decimal digits of v: from its bit length (log10(2) ~ 1233 / 4096), then one comparison.
int digit_count(std::uint64_t v) {
  if (v < 10) return 1;
  const int bits = 64 - std::countl_zero(v);
  const int t = bits * 1233 >> 12;  // digits - 1, or one less
  return t + (v >= POWERS_OF_TEN[t] ? 1 : 0);
}

// Writes the `width` lowest decimal digits of v (zero-padded) ending just before end; values
// that fit 32 bits take 32-bit divisions.
template <class U>
inline void digits_before_as(char* end, U v, int width) {
  char* at = end;
  for (; width >= 2; width -= 2) {
    at -= 2;
    std::memcpy(at, TWO_DIGITS + 2 * (v % 100), 2);
    v /= 100;
  }
  if (width) *--at = static_cast<char>('0' + v % 10);
}

inline void digits_before(char* end, std::uint64_t v, int width) {
  if (v <= UINT32_MAX) {
    digits_before_as(end, static_cast<std::uint32_t>(v), width);
  } else {
    digits_before_as(end, v, width);
  }
}

char* put_digits(char* p, std::uint64_t v) {
  const int n = digit_count(v);
  digits_before(p + n, v, n);
  return p + n;
}

// 10^P, for a text of P places: a constant, so that dividing by it is a multiplication.
template <int P>
inline constexpr std::uint64_t SCALE = P == 0 ? 1 : P == 1 ? 10 : P == 2 ? 100 : P == 3 ? 1000 : 10000;

// The sign and the whole part of q / 10^P: prices mostly have one to four digits there, each
// length told apart before the general digit count.
template <int P>
inline char* put_whole_part(char* p, bool negative, std::uint64_t q) {
  *p = '-';
  p += negative ? 1 : 0;
  const std::uint64_t whole = q / SCALE<P>;
  if (whole < 100) {
    if (whole < 10) {
      *p++ = static_cast<char>('0' + whole);
    } else {
      std::memcpy(p, TWO_DIGITS + 2 * whole, 2);
      p += 2;
    }
  } else if (whole < 10000) {
    const auto w = static_cast<std::uint32_t>(whole);
    const std::uint32_t high = w / 100;
    if (high < 10) {
      *p++ = static_cast<char>('0' + high);
    } else {
      std::memcpy(p, TWO_DIGITS + 2 * high, 2);
      p += 2;
    }
    std::memcpy(p, TWO_DIGITS + 2 * (w % 100), 2);
    p += 2;
  } else {
    p = put_digits(p, whole);
  }
  return p;
}

// q / 10^P "." q % 10^P, with the sign.
template <int P>
inline char* put_scaled(char* p, bool negative, std::uint64_t q) {
  p = put_whole_part<P>(p, negative, q);
  if constexpr (P > 0) {
    *p++ = '.';
    digits_before(p + P, static_cast<std::uint32_t>(q % SCALE<P>), P);
    p += P;
  }
  return p;
}

// The eight decimal digits of x < 10^8, zero-padded, one per byte of a little-endian word with
// the first digit in the lowest byte (values 0-9, not yet characters). Each round splits every
// lane of the word in two at once, by multiplications exact for the lanes' ranges in place of
// the divisions.
inline std::uint64_t eight_digits(std::uint32_t x) {
  std::uint64_t v = (x / 10000) | (static_cast<std::uint64_t>(x % 10000) << 32);
  const std::uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007FULL;  // lane / 100 below 10^4
  v = hundreds | ((v - hundreds * 100) << 16);
  const std::uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000FULL;  // lane / 10 below 100
  return tens | ((v - tens * 10) << 8);
}

inline void put_word(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }

constexpr std::uint64_t WORD_LIMIT = 10'000'000'000'000'000ULL;  // 10^16: two words of digits

// The digits of v < WORD_LIMIT on a little-endian machine, stored eight at a time: no branch
// on the number's length, which varies from one volume to the next. Whole words are stored
// past the text's end, so it writes up to 16 bytes at p.
char* put_digits_words(char* p, std::uint64_t v) {
  constexpr std::uint64_t ZEROS = 0x3030303030303030ULL;
  std::uint64_t low = eight_digits(static_cast<std::uint32_t>(v % 100'000'000));
  int lead = std::min(low ? std::countr_zero(low) / 8 : 8, 7);  // one digit at least
  if (v >= 100'000'000) {
    const std::uint64_t high = eight_digits(static_cast<std::uint32_t>(v / 100'000'000));
    const int high_lead = std::countr_zero(high) / 8;  // high is not 0
    put_word(p, (high | ZEROS) >> (8 * high_lead));
    p += 8 - high_lead;
    lead = 0;
  }
  put_word(p, (low | ZEROS) >> (8 * lead));
  return p + 8 - lead;
}

// Any double at 0 to 4 places (others are clamped), by the exact way: what put_fixed leaves.
char* put_fixed_any(char* p, double v, int places) {
  // Exact for |v| < 1e14: v = m * 2^e, so v * 10^places = m * 10^places * 2^e is computed
  // exactly in 128 bits and rounded once (ties to even), as printf rounds the binary value.
  static constexpr std::uint64_t POW10[] = {1, 10, 100, 1000, 10000};
  if (std::isnan(v)) {
    std::memcpy(p, "nan", 3);  // printf would give "-nan" for a NaN with its sign bit set
    return p + 3;
  }
  if (!(std::fabs(v) < 1e14) || places < 0 || places > 4) {
    if (places == 2) return fmt::format_to(p, FMT_COMPILE("{:.2f}"), v);
    return fmt::format_to(p, "{:.{}f}", v, std::clamp(places, 0, 4));
  }
  const bool negative = std::signbit(v);
  std::uint64_t q;
  {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
    int exp2 = -1074;
    if (biased != 0) {
      mant |= std::uint64_t{1} << 52;
      exp2 = biased - 1075;
    }
    const unsigned __int128 prod = static_cast<unsigned __int128>(mant) * POW10[places];
    if (exp2 >= 0) {
      q = static_cast<std::uint64_t>(prod << exp2);
    } else if (-exp2 >= 127) {
      q = 0;  // prod < 2^67, far below half a unit
    } else {
      const int shift = -exp2;
      q = static_cast<std::uint64_t>(prod >> shift);
      const unsigned __int128 rem = prod & ((static_cast<unsigned __int128>(1) << shift) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rem > half || (rem == half && (q & 1))) ++q;
    }
  }
  switch (places) {
    case 0: return put_scaled<0>(p, negative, q);
    case 1: return put_scaled<1>(p, negative, q);
    case 2: return put_scaled<2>(p, negative, q);
    case 3: return put_scaled<3>(p, negative, q);
    default: return put_scaled<4>(p, negative, q);
  }
}

// Most prices take a short way: below 2^40 the product rounded to a double, r, lies within
// 2^-14 of the exact product, so when r's fraction is not near one half the exact product
// rounds to the same whole number as r does. One comparison decides it, not two: with the
// places' digits random, a branch on either side of the half is mispredicted every other
// value. False for a NaN, an infinity and a value too large: put_fixed_any takes those.
template <int P>
inline bool scaled_quickly(double v, std::uint64_t& q) {
  const double r = std::fabs(v) * static_cast<double>(SCALE<P>);
  if (!(r < 0x1p40)) return false;
  const auto whole = static_cast<std::int64_t>(r);
  const double frac = r - static_cast<double>(whole);  // exact below 2^40
  if (!(std::fabs(frac - 0.5) > 0.0002)) return false;
  q = static_cast<std::uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
  return true;
}

template <int P>
inline char* put_fixed(char* p, double v) {
  std::uint64_t q;
  if (!scaled_quickly<P>(v, q)) return put_fixed_any(p, v, P);
  return put_scaled<P>(p, std::signbit(v), q);
}

// The text of put_fixed with the fraction's trailing zeros left out, and then a point left
// alone; "nan" and "inf" as they are.
char* trimmed(char* begin, char* end, int places) {
  // A number's point stands `places` places from the end; only "inf" and "-inf" have none.
  if (end - begin < places + 2 || end[-places - 1] != '.') return end;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  return end;
}

template <int P>
inline char* put_fixed_trimmed(char* p, double v) {
  std::uint64_t q;
  if (!scaled_quickly<P>(v, q)) return trimmed(p, put_fixed_any(p, v, P), P);
  p = put_whole_part<P>(p, std::signbit(v), q);
  if constexpr (P > 0) {
    const auto f = static_cast<std::uint32_t>(q % SCALE<P>);
    *p = '.';
    digits_before(p + 1 + P, f, P);
    // The fraction's zeros at the end, counted without a branch (f is not 0 where they count).
    int zeros = 0;
    if constexpr (P >= 2) zeros += f % 10 == 0 ? 1 : 0;
    if constexpr (P >= 3) zeros += f % 100 == 0 ? 1 : 0;
    if constexpr (P >= 4) zeros += f % 1000 == 0 ? 1 : 0;
    p += f != 0 ? 1 + P - zeros : 0;
  }
  return p;
}

}  // namespace

char* _put_fixed(char* p, double v, int places) {
  switch (places) {
    case 0: return put_fixed<0>(p, v);
    case 1: return put_fixed<1>(p, v);
    case 2: return put_fixed<2>(p, v);
    case 3: return put_fixed<3>(p, v);
    case 4: return put_fixed<4>(p, v);
    default: return put_fixed_any(p, v, places);
  }
}

char* _put_fixed_trimmed(char* p, double v, int places) {
  switch (places) {
    case 0: return put_fixed_trimmed<0>(p, v);
    case 1: return put_fixed_trimmed<1>(p, v);
    case 2: return put_fixed_trimmed<2>(p, v);
    case 3: return put_fixed_trimmed<3>(p, v);
    case 4: return put_fixed_trimmed<4>(p, v);
    default: return trimmed(p, put_fixed_any(p, v, places), places);
  }
}

void _append_fixed(std::string& out, double v, int places) {
  char buf[FIXED_ROOM];
  out.append(buf, static_cast<std::size_t>(_put_fixed(buf, v, places) - buf));
}

char* _put_int(char* p, std::int64_t v) {
  if constexpr (std::endian::native == std::endian::little)
    if (v >= 0 && static_cast<std::uint64_t>(v) < WORD_LIMIT)
      return put_digits_words(p, static_cast<std::uint64_t>(v));
  return fmt::format_to(p, FMT_COMPILE("{}"), v);
}

char* _put_iso_date(char* p, std::int64_t date) {
  if (!util::valid_ymd(date)) throw std::invalid_argument(fmt::format("not a calendar date: {}", date));
  const auto year = static_cast<std::uint32_t>(date / 10000);
  if (year >= 1000) {  // every stored bar's: two pairs
    std::memcpy(p, TWO_DIGITS + 2 * (year / 100), 2);
    std::memcpy(p + 2, TWO_DIGITS + 2 * (year % 100), 2);
    p += 4;
  } else {
    p = put_digits(p, year);
  }
  const auto md = static_cast<std::uint64_t>(date % 10000);
  *p++ = '-';
  digits_before(p + 2, md / 100, 2);
  p += 2;
  *p++ = '-';
  digits_before(p + 2, md % 100, 2);
  return p + 2;
}

void _append_iso_date(std::string& out, std::int64_t date) {
  char buf[ISO_DATE_ROOM];
  out.append(buf, static_cast<std::size_t>(_put_iso_date(buf, date) - buf));
}

std::string safe(std::string_view sym) {
  static constexpr std::string_view BAD = "<>:\"/\\|?*";
  std::string r(sym);
  bool leading = true;
  for (char& ch : r) {
    const auto u = static_cast<unsigned char>(ch);
    const bool dot = leading && ch == '.';
    if (!dot) leading = false;
    if (dot || u < 0x20 || u == 0x7F || BAD.find(ch) != std::string_view::npos) ch = '_';
  }
  if (r.empty()) return "_";
  const std::string up = util::ascii_upper(r);
  const bool device = up == "PRN" || up == "NUL" || up == "AUX" || up == "CON" ||
                      (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) &&
                       up[3] >= '0' && up[3] <= '9');
  if (device) r += '_';
  return r;
}

std::vector<std::string> _dates(const Bars& b, const std::string& fmt) {
  const std::size_t n = b.size();
  std::vector<std::string> out(n);
  if (fmt == YMD) {
    for (std::size_t i = 0; i < n; ++i) out[i] = fmt::format(FMT_COMPILE("{}"), b.d[i]);
    return out;
  }
  PatternCache& pc = pattern_cache(fmt);
  std::vector<std::size_t> missing;
  {
    std::shared_lock lock(pc.mu);
    for (std::size_t i = 0; i < n; ++i) {
      auto it = pc.texts.find(b.d[i]);
      if (it != pc.texts.end()) out[i] = it->second;
      else missing.push_back(i);
    }
  }
  if (missing.empty()) return out;
  // Format outside the lock; two threads may format the same date, both store the same text.
  std::unordered_map<std::int64_t, std::string> fresh;
  for (std::size_t i : missing) {
    auto [it, added] = fresh.try_emplace(b.d[i]);
    if (added) it->second = format_one_date(b.d[i], fmt);
    out[i] = it->second;
  }
  std::unique_lock lock(pc.mu);
  for (auto& [date, text] : fresh) pc.texts.try_emplace(date, std::move(text));
  return out;
}

std::optional<std::size_t> _date_cache_size(const std::string& fmt) {
  DateCache& c = date_cache();
  PatternCache* pc = nullptr;
  {
    std::lock_guard lock(c.mu);
    auto it = c.by_pattern.find(fmt);
    if (it == c.by_pattern.end()) return std::nullopt;
    pc = it->second.get();
  }
  std::shared_lock lock(pc->mu);
  return pc->texts.size();
}

std::string _f4_text(double v) {
  std::string s;
  append_f4(s, v);
  return s;
}

std::vector<std::string> _f4(std::span<const double> a) {
  std::vector<std::string> out;
  out.reserve(a.size());
  for (double v : a) out.push_back(_f4_text(v));
  return out;
}

std::string _fmt(double v) {
  std::string s = _f4_text(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

// A thread's text storage above this size is given back after its file: kept, it would hold
// one large index file's text for the rest of the run.
constexpr std::size_t TEXT_KEEP_BYTES = 16u << 20;

thread_local TextBuffer::Storage t_text_storage;

}  // namespace

TextBuffer::TextBuffer(std::size_t guess) {
  if (t_text_storage.taken) {
    own_ = std::make_unique<Storage>();
    storage_ = own_.get();
  } else {
    storage_ = &t_text_storage;
  }
  storage_->taken = true;
  data_ = storage_->data.get();
  size_ = storage_->size;
  if (size_ < guess) grow(guess);
}

TextBuffer::~TextBuffer() {
  if (storage_->size > TEXT_KEEP_BYTES) {
    storage_->data.reset();
    storage_->size = 0;
  }
  storage_->taken = false;
}

void TextBuffer::grow(std::size_t need) {
  const std::size_t size = std::max({need, size_ * 2, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(size);
  if (used_ > 0) std::memcpy(data.get(), data_, used_);
  storage_->data = std::move(data);
  storage_->size = size;
  data_ = storage_->data.get();
  size_ = size;
}

void _write_text(const fs::path& path, std::string_view bytes, bool append, util::AtLink at_link) {
  if (!append) {
    // Never renamed over: a pipe or device there is the user's, not an old file of ours.
    util::refuse_not_a_file(path, "cannot write", at_link);
    util::ReplacingFile f(path, at_link, util::NewFile::unnamed_when_absent);
    f.write(bytes);
    if (bytes.size() >= WRITEBACK_FROM) util::hint_writeback(f.fd());
    f.commit();
    return;
  }
  OpenFile f = open_for_append(path);
  try {
    write_all(f.fd, bytes, path);
    // Its bytes go to the disk now, while the export writes the next files, rather than all in
    // the flush before the export stores its state.
    util::hint_writeback(f.fd.get());
    close_checked(f.fd, path);
  } catch (const std::system_error& e) {
    take_back(f, path);
    if (util::disk_full(e.code()) || !taken_back(f, path)) throw;
    // Some file systems refuse to make a file longer (a FUSE vfat answers EPERM): the append
    // was only the quicker way, and the file written whole gets the same bytes.
    _write_text(path, f.created ? std::string(bytes) : util::read_file(path) + std::string(bytes), false);
  }
}

void _write_rows(const fs::path& path, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& cols, bool append, std::string_view sep,
                 bool with_header, util::AtLink at_link) {
  std::size_t rows = cols.empty() ? 0 : cols[0].size();
  for (const auto& c : cols) rows = std::min(rows, c.size());
  const bool head = with_header && !append;

  if ((head || rows > 0) && !one_character(sep)) {
    // A whole write empties the file before it fails, as it always did.
    if (!append) _write_text(path, {}, false, at_link);
    else (void)open_for_append(path);
    throw std::invalid_argument(fmt::format("the separator must be one character, not \"{}\"", sep));
  }
  std::string text;
  if (head) append_row(text, header.size(), sep, [&](std::size_t j) -> std::string_view { return header[j]; });
  for (std::size_t i = 0; i < rows; ++i)
    append_row(text, cols.size(), sep, [&](std::size_t j) -> std::string_view { return cols[j][i]; });
  _write_text(path, text, append, at_link);
}

namespace {

// An IsoDate's digits and "-" never need quotes with a separator the block path takes.
bool field_needs_rows(const Field& f, std::string_view sep) {
  if (const auto* c = std::get_if<Const>(&f)) return needs_quotes(c->text, sep);
  if (const auto* t = std::get_if<Text>(&f))
    return std::any_of(t->texts.begin(), t->texts.end(), [&](const std::string& s) { return needs_quotes(s, sep); });
  return false;
}

std::vector<std::string> field_column(const Field& f, std::size_t n) {
  if (const auto* c = std::get_if<Const>(&f)) return std::vector<std::string>(n, c->text);
  if (const auto* t = std::get_if<Text>(&f)) return {t->texts.begin(), t->texts.begin() + static_cast<std::ptrdiff_t>(n)};
  if (const auto* p = std::get_if<F4>(&f)) return _f4(p->values.first(n));
  std::vector<std::string> out;
  out.reserve(n);
  if (const auto* iso = std::get_if<IsoDate>(&f)) {
    for (std::size_t i = 0; i < n; ++i) _append_iso_date(out.emplace_back(), iso->dates[i]);
    return out;
  }
  const auto& iv = std::get<Int>(f).values;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format(FMT_COMPILE("{}"), iv[i]));
  return out;
}

// Rough bytes per row, to size the text once.
std::size_t row_estimate(const std::vector<Field>& fields, std::size_t sep) {
  std::size_t est = 2;
  for (const auto& f : fields) {
    if (const auto* c = std::get_if<Const>(&f)) est += c->text.size();
    else est += 12;
    est += sep;
  }
  return est;
}

}  // namespace

void _write_block(const fs::path& path, const std::vector<std::string>& header, const std::vector<Field>& fields,
                  std::size_t n, bool append, std::string_view sep, bool with_header) {
  const bool head = with_header && !append;
  if (n == 0) {
    if (head) {
      _write_rows(path, header, std::vector<std::vector<std::string>>(header.size()), false, sep, true);
    } else {
      _write_text(path, {}, append);
    }
    return;
  }

  bool rows_path = !block_takes(sep);
  for (const auto& f : fields) {
    if (rows_path) break;
    rows_path = field_needs_rows(f, sep);
  }
  if (rows_path) {
    std::vector<std::vector<std::string>> cols;
    cols.reserve(fields.size());
    for (const auto& f : fields) cols.push_back(field_column(f, n));
    _write_rows(path, header, cols, append, sep, with_header);
    return;
  }

  // Room one row may take: every field's most, the texts' own sizes added per row.
  std::size_t row_room = 2 + sep.size() * fields.size();
  bool has_text = false;
  for (const auto& f : fields) {
    switch (f.index()) {
      case 0: row_room += std::get<Const>(f).text.size(); break;
      case 1: has_text = true; break;
      case 2: row_room += FIXED_ROOM; break;
      case 3: row_room += INT_ROOM; break;
      default: row_room += ISO_DATE_ROOM; break;
    }
  }
  TextBuffer buf(n * row_estimate(fields, sep.size()) + 64);
  if (head) {
    std::string h;
    append_row(h, header.size(), sep, [&](std::size_t j) -> std::string_view { return header[j]; });
    buf.append(h);
  }
  const char sep_char = sep[0];  // one character: block_takes
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t need = row_room;
    if (has_text)
      for (const auto& f : fields)
        if (const auto* t = std::get_if<Text>(&f)) need += t->texts[i].size();
    char* p = buf.room(need);
    for (std::size_t j = 0; j < fields.size(); ++j) {
      if (j) *p++ = sep_char;
      const Field& f = fields[j];
      switch (f.index()) {
        case 0: {
          const std::string& t = std::get<Const>(f).text;
          p = std::copy(t.begin(), t.end(), p);
          break;
        }
        case 1: {
          const std::string& t = std::get<Text>(f).texts[i];
          p = std::copy(t.begin(), t.end(), p);
          break;
        }
        case 2: p = put_fixed<4>(p, std::get<F4>(f).values[i]); break;
        case 3: p = _put_int(p, std::get<Int>(f).values[i]); break;
        default: p = _put_iso_date(p, std::get<IsoDate>(f).dates[i]); break;
      }
    }
    *p++ = '\r';
    *p++ = '\n';
    buf.advance(p);
  }
  _write_text(path, buf.view(), append);
}

// --- CSV, AmiBroker and CorvTool files ---------------------------------------------------

namespace {

const std::vector<std::string> AMI_HEADER{"Ticker", "Date", "Open", "High", "Low", "Close", "Volume"};

// The date field of a file: "%Y%m%d" dates are the integers' digits, written as integers
// (the same text, without a string per bar), "%Y-%m-%d" dates are written straight from them
// too; other patterns come from the date cache.
Field date_field(const Bars& b, const std::string& fmt) {
  if (fmt == YMD) return Int{b.d.span()};
  if (fmt == "%Y-%m-%d") return IsoDate{b.d.span()};
  return Text{_dates(b, fmt)};
}

std::string f4_or_empty(double v) { return std::isnan(v) ? std::string() : _f4_text(v); }

}  // namespace

std::string csv_name(std::string_view sym) { return safe(sym) + ".csv"; }
fs::path csv_path(const fs::path& out, std::string_view sym) { return out / csv_name(sym); }

void write_csv(const fs::path& out, std::string_view sym, const Bars& df, bool append) {
  static const std::vector<std::string> header{"Date", "Open", "High", "Low", "Close", "Volume"};
  std::vector<Field> fields{date_field(df, "%Y-%m-%d"), F4{df.o.span()}, F4{df.h.span()},
                            F4{df.l.span()},            F4{df.c.span()}, Int{df.v.span()}};
  _write_block(csv_path(out, sym), header, fields, df.size(), append, ",", true);
}

std::string amibroker_name(std::string_view sym) { return safe(sym) + ".txt"; }
fs::path amibroker_path(const fs::path& out, std::string_view sym) { return out / amibroker_name(sym); }

void write_amibroker(const fs::path& out, std::string_view sym, const Bars& df, bool append) {
  std::vector<Field> fields{Const{std::string(sym)}, date_field(df, std::string(YMD)), F4{df.o.span()},
                            F4{df.h.span()},         F4{df.l.span()},                  F4{df.c.span()},
                            Int{df.v.span()}};
  _write_block(amibroker_path(out, sym), AMI_HEADER, fields, df.size(), append, ",", true);
}

void write_amibroker_extras(const fs::path& out, const std::vector<std::pair<std::string, Bars>>& latest) {
  _write_text(out / AMI_FORMAT_FILE, AMI_FORMAT, false, util::AtLink::replace);
  if (latest.empty()) return;
  std::int64_t newest = 0;
  for (std::size_t k = 0; k < latest.size(); ++k) {
    const auto& [sym, b] = latest[k];
    if (b.empty()) throw std::invalid_argument(fmt::format("no bars for the latest-day row of {}", sym));
    if (k == 0 || b.last_date() > newest) newest = b.last_date();
  }
  std::vector<std::vector<std::string>> cols(AMI_HEADER.size());
  for (const auto& [sym, b] : latest) {
    if (b.last_date() != newest) continue;
    const std::size_t i = b.size() - 1;
    const std::string row[] = {sym,
                               fmt::format(FMT_COMPILE("{}"), b.d[i]),
                               f4_or_empty(b.o[i]),
                               f4_or_empty(b.h[i]),
                               f4_or_empty(b.l[i]),
                               f4_or_empty(b.c[i]),
                               fmt::format(FMT_COMPILE("{}"), b.v[i])};
    for (std::size_t j = 0; j < cols.size(); ++j) cols[j].push_back(row[j]);
  }
  _write_rows(out / LATEST_DAY_FILE, AMI_HEADER, cols, false, ",", true, util::AtLink::replace);
}

std::string corvtool_name(std::string_view sym, const CorvToolFormat& f) { return safe(sym) + f.extension; }
fs::path corvtool_path(const fs::path& out, std::string_view sym, const CorvToolFormat& f) {
  return out / corvtool_name(sym, f);
}

void write_corvtool(const fs::path& out, std::string_view sym, const Bars& df, const CorvToolFormat& f,
                    bool append) {
  std::vector<std::string> header;
  std::vector<Field> fields;
  for (const std::string& name : f.columns) {
    if (name == "Ticker") fields.emplace_back(Const{std::string(sym)});
    else if (name == "Date") fields.emplace_back(date_field(df, f.date_format));
    else if (name == "Volume") fields.emplace_back(Int{df.v.span()});
    else if (name == "Open") fields.emplace_back(F4{df.o.span()});
    else if (name == "High") fields.emplace_back(F4{df.h.span()});
    else if (name == "Low") fields.emplace_back(F4{df.l.span()});
    else if (name == "Close") fields.emplace_back(F4{df.c.span()});
    else continue;
    header.push_back(name);
  }
  _write_block(corvtool_path(out, sym, f), header, fields, df.size(), append, f.delimiter, f.header);
}

std::int64_t _i(int year, int month, int day) { return util::ymd(year, month, day); }

}  // namespace kestrix::exporters::ascii
