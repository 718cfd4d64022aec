#include "kestrix/exporters/nt8.hpp"

#include <fcntl.h>
#include <fmt/compile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cmath>
#include <exception>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::nt8 {

namespace fs = std::filesystem;

namespace {

// Above this size a high goes to the per-row path: "%.2f" of such values no longer gives the
// digits of the per-row rounding reliably.
constexpr double BLOCK_HIGH_LIMIT = 1e12;

// Decimals of a row: 2 when the raw close is 1 or more, else 4 (also for a NaN close).
int row_decimals(double close) { return close >= 1.0 ? 2 : 4; }

// The price text at p: "%.<nd>f" without the fraction's trailing zeros and a trailing ".".
char* put_price(char* p, double v, int nd) { return ascii::_put_fixed_trimmed(p, v, nd); }

bool block_takes(double o, double h, double l, double c) {
  if (std::isnan(o) || std::isnan(h) || std::isnan(l) || std::isnan(c)) return false;
  if (!(h >= std::max(o, c) && l <= std::min(o, c) && h >= l)) return false;
  return std::isfinite(c) && std::fabs(h) < BLOCK_HIGH_LIMIT;
}

}  // namespace

std::string nt8_name(std::string_view sym) { return ascii::safe(sym) + ".Last.txt"; }
fs::path nt8_path(const fs::path& out, std::string_view sym) { return out / nt8_name(sym); }

namespace {

// The one-pass text of all lines into text, each date written by put_date(p, i) in at most
// date_room characters; false when a bar needs the per-row path.
template <class PutDate>
bool block_into(const bars::Bars& b, ascii::TextBuffer& text, std::size_t date_room, PutDate put_date) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!block_takes(b.o[i], b.h[i], b.l[i], b.c[i])) return false;
  const std::size_t row_room = date_room + 4 * (1 + ascii::FIXED_ROOM) + 1 + ascii::INT_ROOM + 1;
  for (std::size_t i = 0; i < n; ++i) {
    const int nd = row_decimals(b.c[i]);
    char* p = put_date(text.room(row_room), i);
    for (double v : {b.o[i], b.h[i], b.l[i], b.c[i]}) {
      *p++ = ';';
      p = put_price(p, v, nd);
    }
    *p++ = ';';
    p = ascii::_put_int(p, b.v[i]);
    *p++ = '\n';
    text.advance(p);
  }
  return true;
}

}  // namespace

std::optional<std::string> _nt8_block(const bars::Bars& b, const std::vector<std::string>& d) {
  std::size_t date_room = 0;
  for (const auto& t : d) date_room = std::max(date_room, t.size());
  ascii::TextBuffer text(b.size() * 48);
  if (!block_into(b, text, date_room, [&](char* p, std::size_t i) { return std::copy(d[i].begin(), d[i].end(), p); }))
    return std::nullopt;
  return std::move(text).take();
}

std::string _nt8_rows(const bars::Bars& b, const std::vector<std::string>& d) {
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const int nd = row_decimals(b.c[i]);
    const double o = util::round_decimal(b.o[i], nd);
    const double h = util::round_decimal(b.h[i], nd);
    const double l = util::round_decimal(b.l[i], nd);
    const double c = util::round_decimal(b.c[i], nd);
    // From the open, a later value replaces the running high (low) only when strictly larger
    // (smaller), so a NaN never replaces a number.
    double hi = o, lo = o;
    for (double v : {h, l, c}) {
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
    text += d[i];
    for (double v : {o, hi, lo, c}) {
      text += ';';
      text += ascii::_fmt(v);
    }
    text += ';';
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{}"), b.v[i]);
    text += '\n';
  }
  return text;
}

namespace {

// The lines of df: made in text by the block path, else in rows by the per-row path.
std::string_view nt8_text(const bars::Bars& df, ascii::TextBuffer& text, std::string& rows) {
  // A "%Y%m%d" date is the integer's digits.
  if (block_into(df, text, ascii::INT_ROOM, [&](char* p, std::size_t i) { return ascii::_put_int(p, df.d[i]); }))
    return text.view();
  rows = _nt8_rows(df, ascii::_dates(df, "%Y%m%d"));
  return rows;
}

// Whether the open regular file fd, of status st, holds exactly bytes. Anything it cannot read
// counts as no.
bool same_bytes(int fd, const struct stat& st, std::string_view bytes) {
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) != bytes.size()) return false;
  std::string have(bytes.size(), '\0');
  std::size_t got = 0;
  while (got < have.size()) {
    const ssize_t n = ::read(fd, have.data() + got, have.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return have == bytes;
}

// Whether the file at path holds exactly bytes: where its links lead with AtLink::follow; with
// AtLink::replace a link holds nothing (it is replaced, and what it points to is never read).
bool holds(const fs::path& path, std::string_view bytes, util::AtLink at_link = util::AtLink::follow) {
  if (util::not_a_file(path)) return false;
  const int nofollow = at_link == util::AtLink::replace ? O_NOFOLLOW : 0;
  util::UniqueFd fd(util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | nofollow));
  struct stat st {};
  return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && same_bytes(fd.get(), st, bytes);
}

// The file of the old DAILY set that a new file replaces: whether there is one (a regular file,
// not a link), its status, and whether it already holds the new bytes.
struct OldDaily {
  bool present = false;
  bool same = false;
  struct stat st {};
};

OldDaily old_daily(const fs::path& path, std::string_view bytes) {
  OldDaily old;
  if (util::not_a_file(path)) return old;  // a pipe or device is never opened; the new set leaves it out
  util::UniqueFd fd(util::disk().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &old.st) != 0 || !S_ISREG(old.st.st_mode)) return old;
  old.present = true;
  old.same = same_bytes(fd.get(), old.st, bytes);
  return old;
}

}  // namespace

void write_nt8(const fs::path& out, std::string_view sym, const bars::Bars& df, bool append) {
  ascii::TextBuffer text(df.size() * 48);
  std::string rows;
  ascii::_write_text(nt8_path(out, sym), nt8_text(df, text, rows), append);
}

// ---- Instrument names, folders and the export object ------------------------------------

namespace {

constexpr std::string_view LIST_SUFFIX = "-NT8-Symbol-Import-List.txt";
constexpr std::string_view LAST_TXT = ".Last.txt";
constexpr std::string_view WARNING_HEAD = "NinjaTrader lists not fully written: ";

// File-name patterns ignore letter case, as the file names of the charting program's
// platform do.
bool ends_with_nocase(std::string_view name, std::string_view tail) {
  return name.size() >= tail.size() &&
         util::ascii_lower(name.substr(name.size() - tail.size())) == util::ascii_lower(tail);
}

// The entries of a folder that are not folders, in name order; a folder that is missing or
// cannot be listed gives none.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> last_txt_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& p : files_in(dir))
    if (ends_with_nocase(p.filename().string(), LAST_TXT)) out.push_back(std::move(p));
  return out;
}

// Every character outside ASCII (one UTF-8 sequence, or one stray byte) becomes "?".
std::string ascii_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    out += '?';
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    ++i;
    for (std::size_t k = 1; k < len && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) ++i;
  }
  return out;
}

void make_dirs(const fs::path& dir) { util::make_folders(dir); }

std::string error_text(const std::system_error& e) {
  if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e)) {
    std::string text = f->code().message();
    if (!f->path1().empty()) text = f->path1().string() + ": " + text;
    if (!f->path2().empty()) text += " (" + f->path2().string() + ")";
    return text;
  }
  return e.what();
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

std::string clean(std::string_view sym) {
  std::string out;
  for (char ch : util::ascii_upper(sym))
    if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) out += ch;
  return out;
}

std::string list_name(std::string_view prefix) { return std::string(prefix) + std::string(LIST_SUFFIX); }

NT8Export::NT8Export(fs::path root_, std::string_view exchange, const std::optional<std::string>& names_json,
                     ms_layout::Layout& layout_, std::optional<fs::path> index_root_,
                     std::optional<fs::path> wl_root_)
    : root(std::move(root_)),
      index_root(index_root_ ? std::move(*index_root_) : root / INDEX_FOLDER),
      wl_root(wl_root_ ? std::move(*wl_root_) : root / "watchlists"),
      suffix(exchange == "BSE" ? std::string(BSE_SUFFIX) : std::string()),
      layout(layout_),
      clock_([] { return std::chrono::system_clock::now(); }) {
  if (!names_json || names_json->empty()) return;
  const auto j = util::parse_json(*names_json, false);
  if (j.is_discarded() || !j.is_object()) return;
  for (const auto& [sym, name] : j.items()) {
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    // A name is a file name inside a stock folder; anything else is given anew.
    if (!metastock::plain_folder_name(text)) continue;
    names_.emplace(sym, text);
    holder_.emplace(text, sym);
  }
}

std::string NT8Export::name(const std::string& original, bool index) {
  std::lock_guard lock(mu_);
  if (auto it = names_.find(original); it != names_.end()) return it->second;
  std::string base = clean(original);
  if (base.empty()) base = "X";
  if (!index) base += suffix;
  std::string candidate = base;
  for (int n = 2; holder_.count(candidate); ++n) candidate = base + std::to_string(n);
  if (candidate != base)
    dups_.push_back(fmt::format("{} and {} both map to {}: {} is named {}", original, holder_.at(base), base,
                                original, candidate));
  names_.emplace(original, candidate);
  holder_.emplace(candidate, original);
  return candidate;
}

std::string NT8Export::names_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [sym, name] : names_) util::append_member(j, sym, name);
  }
  return util::dump(j, {.sort_keys = true});
}

std::map<std::string, std::string> NT8Export::names() const {
  std::lock_guard lock(mu_);
  return names_;
}

std::vector<std::string> NT8Export::dups() const {
  std::lock_guard lock(mu_);
  return dups_;
}

std::string NT8Export::stored_name(const std::string& sym) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(sym);
  return it == names_.end() ? std::string() : it->second;
}

std::vector<std::string> NT8Export::place(const std::vector<std::string>& symbols, long per_folder) {
  remover_ = remove_replaced_daily(root);
  auto placement = layout.place(symbols, per_folder + 500);
  assign = std::move(placement.assign);

  std::vector<std::string> plain, other;
  for (const auto& sym : symbols) (util::ascii_upper(sym) == clean(sym) ? plain : other).push_back(sym);
  for (auto* group : {&plain, &other}) {
    std::sort(group->begin(), group->end());
    for (const auto& sym : *group) name(sym);
  }

  for (auto& note : placement.notes) replace_all(note, "MetaStock folder", "NinjaTrader folder");
  return std::move(placement.notes);
}

fs::path NT8Export::folder(const std::string& sym) const {
  if (const auto* f = assign.find(sym)) return root / *f;
  if (const auto* f = layout.assign.find(sym)) return root / *f;
  return root / "01_A-Z";
}

std::optional<std::pair<std::string, std::string>> NT8Export::placed_file(const std::string& sym) const {
  const std::string* f = assign.find(sym);
  if (!f) return std::nullopt;
  std::string nm = stored_name(sym);
  if (nm.empty()) nm = clean(sym) + suffix;
  return std::pair{*f, nt8_name(nm)};
}

fs::path NT8Export::path(const std::string& sym) const {
  std::string nm = stored_name(sym);
  if (nm.empty()) nm = clean(sym) + suffix;
  if (assign.contains(sym)) return nt8_path(folder(sym), nm);

  const std::string file = nt8_path(fs::path(), nm).string();
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    const std::string dir_name = it->path().filename().string();
    // A hidden folder is no stock folder (an old DAILY set waiting to be removed is one).
    if (it->is_directory(dec) && !dir_name.starts_with('.') &&
        std::find(SPECIAL.begin(), SPECIAL.end(), dir_name) == SPECIAL.end())
      dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    std::error_code fec;
    if (fs::exists(dir / file, fec)) return dir / file;
  }
  return root / file;
}

void NT8Export::write(const std::string& sym, const bars::Bars& df, bool append) {
  const fs::path dir = folder(sym);
  make_dirs(dir);
  write_nt8(dir, name(sym), df, append);
}

void NT8Export::done(const std::string& sym, const bars::Bars& full_df, bool history_changed) {
  const bars::Bars& b = bars::as_bars(full_df);
  keep(sym);
  daily.emplace_back(name(sym), bars::own_tail(b, static_cast<std::int64_t>(DAILY_BARS)));
  _stage(daily.back().first, daily.back().second);
  if (!history_changed) return;
  const fs::path dir = root / REIMPORT;
  make_dirs(dir);
  write_nt8(dir, name(sym), b, false);
}

void NT8Export::keep(const std::string& sym) {
  const auto* f = assign.find(sym);
  written.set(sym, f ? *f : std::string());
}

void NT8Export::write_index(const std::string& original, const bars::Bars& df) {
  const bars::Bars& b = bars::as_bars(df);
  make_dirs(index_root);
  const std::string nm = name(original, true);
  write_nt8(index_root, nm, b, false);
  index_written.push_back(original);
  daily.emplace_back(nm, bars::own_tail(b, static_cast<std::int64_t>(DAILY_BARS)));
  _stage(daily.back().first, daily.back().second);
}

void NT8Export::remove_legacy() {
  std::error_code ec;
  for (const auto& f : last_txt_files(root)) util::remove_path(f, ec);
  const fs::path old_indices = root / "INDICES";
  if (!fs::is_directory(old_indices, ec)) return;
  for (const auto& f : last_txt_files(old_indices)) util::remove_path(f, ec);
  util::remove_path(old_indices, ec);  // only an empty folder goes
}

void NT8Export::_write_file(const fs::path& path, std::string_view text) {
  finish_file = path;
  // Most lists, the mapping and the read-me are as the last export left them: left alone. They
  // are the program's own: a link at the name is replaced, and what it points to never written.
  if (const std::string bytes = ascii_only(text); !holds(path, bytes, util::AtLink::replace))
    ascii::_write_text(path, bytes, false, util::AtLink::replace);
  finish_file.clear();
}

void NT8Export::_write_list(const fs::path& path, const std::vector<std::string>& names) {
  const std::set<std::string> distinct(names.begin(), names.end());
  std::string text;
  for (const auto& n : distinct) {
    text += n;
    text += "\r\n";
  }
  make_dirs(path.parent_path());
  _write_file(path, text);
}

std::int64_t NT8Export::_recent_cutoff() const {
  std::set<std::int64_t, std::greater<>> dates;
  for (const auto& [nm, b] : daily) dates.insert(b.d.begin(), b.d.end());
  if (dates.empty()) return 0;
  auto it = dates.begin();
  std::advance(it, std::min(dates.size(), DAILY_BARS) - 1);
  return *it;
}

// Thousands of small files: each DAILY file is made by one(i, bytes) on daily_writers_ threads.
// The error of the first file in list order that failed is raised once every thread has ended,
// as a loop would raise it, with that file in finish_file.
void NT8Export::_each_daily(const fs::path& dir, const Due& due,
                            const std::function<void(std::size_t, std::string_view)>& one) {
  const std::size_t n = due.size();
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(daily_writers_), n / 64 + 1);
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (std::size_t i; !failed && (i = next++) < n;) {
      try {
        const bars::Bars& b = due[i]->second;
        ascii::TextBuffer text(b.size() * 48);
        std::string rows;
        one(i, nt8_text(b, text, rows));
      } catch (...) {
        errors[i] = std::current_exception();
        failed = true;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  for (std::size_t i = 0; i < n; ++i)
    if (errors[i]) {
      finish_file = nt8_path(dir, due[i]->first);
      std::rethrow_exception(errors[i]);
    }
}

void NT8Export::_write_daily(const fs::path& dir, const Due& due) {
  _each_daily(dir, due, [&](std::size_t i, std::string_view bytes) {
    // A file whose bytes would not change (a stock without a new bar) is left as it is.
    const fs::path path = nt8_path(dir, due[i]->first);
    if (!holds(path, bytes)) ascii::_write_text(path, bytes, false);
  });
  // The folder holds thousands of files: its names are read as they stand, and only those to be
  // removed become paths.
  std::unordered_set<std::string> noted;
  for (const auto* entry : due) noted.insert(nt8_name(entry->first));
  std::error_code list_ec;
  std::vector<std::string> stale;
  if (const auto names = util::folder_names(dir, list_ec))
    for (const auto& name : *names)
      if (ends_with_nocase(name, LAST_TXT) && !noted.contains(name)) stale.push_back(name);
  std::sort(stale.begin(), stale.end());
  for (const auto& name : stale) {
    std::error_code dec;
    if (!fs::is_directory(dir / name, dec)) util::remove_path(dir / name);
  }
}

// ---- The DAILY set as one folder --------------------------------------------------------------

// The new DAILY set, written while the export goes on into a new folder that takes the old
// one's place in finish (util::ReplacingFolder). Each file is made on the object's own thread as
// its instrument is done: a file whose bytes would not change is the old file, linked in; any
// other is a new file with the old one's owner and mode.
struct NT8Export::Staging {
  Staging(const fs::path& dir, std::unordered_set<std::string> old_data)
      : dir(dir), next(dir), data(std::move(old_data)) {}
  // Not put in place: the thread ends, then the new folder goes with what was made in it.
  ~Staging() { drain(); }

  // Called by the export thread. Hands the file to the thread, or makes it at once when there
  // is none.
  void add(std::string name, std::string bytes) {
    {
      std::lock_guard lock(mu);
      if (thread.joinable()) {
        queue.emplace_back(std::move(name), std::move(bytes));
        ready.notify_one();
        return;
      }
    }
    make(name, bytes);
  }
  // Called by the export thread: every file handed over is made once this returns.
  void drain() {
    {
      std::lock_guard lock(mu);
      closed = true;
      ready.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
  void run() {
    for (;;) {
      std::pair<std::string, std::string> item;
      {
        std::unique_lock lock(mu);
        ready.wait(lock, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      make(item.first, item.second);
    }
  }
  // Makes one file of the new set; a failure is kept for finish, which raises it.
  void make(const std::string& name, std::string_view bytes) {
    try {
      if (!made.insert(name).second) next.drop(name);  // a name met again is the later one's
      const OldDaily old = data.contains(name) ? old_daily(dir / name, bytes) : OldDaily{};
      if (old.same) next.keep(name, bytes);
      else next.write(name, bytes, old.present ? &old.st : nullptr);
      failed.erase(name);
    } catch (...) {
      failed[name] = std::current_exception();
    }
  }

  const fs::path dir;
  util::ReplacingFolder next;
  const std::unordered_set<std::string> data;  // the old set's data files
  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::pair<std::string, std::string>> queue;  // (file name, bytes); GUARDED_BY(mu)
  bool closed = false;                                    // GUARDED_BY(mu)
  // Made by `make` alone: on the thread while it runs, on the export thread after drain.
  std::unordered_set<std::string> made;
  std::unordered_map<std::string, std::exception_ptr> failed;
  std::jthread thread;  // last: ends before the rest goes
};

NT8Export::~NT8Export() = default;

// Starts the new DAILY set, unless the folder cannot be replaced as a whole (a link or a mount
// point, a folder or link inside it, attributes of its own, or no room for a new folder beside
// it): then finish writes the files one by one. Never throws.
void NT8Export::_start_staging() {
  if (staging_ || no_staging_) return;
  no_staging_ = true;
  try {
    const fs::path dir = root / DAILY;
    make_dirs(dir);
    if (!util::ReplacingFolder::possible(dir)) return;
    std::error_code ec;
    const auto entries = util::folder_entries(dir, ec);
    if (!entries) return;
    std::unordered_set<std::string> data;
    for (const auto& entry : *entries) {
      if (!entry.regular) return;
      if (ends_with_nocase(entry.name, LAST_TXT)) data.insert(entry.name);
    }
    staging_ = std::make_unique<Staging>(dir, std::move(data));
    no_staging_ = false;
    try {
      staging_->thread = std::jthread([s = staging_.get()] { s->run(); });
    } catch (const std::system_error&) {  // no thread to spare: each file is made as it comes
    }
  } catch (const std::system_error&) {
  }
}

void NT8Export::_stage(const std::string& name, const bars::Bars& tail) {
  _start_staging();
  if (!staging_ || tail.empty()) return;
  ascii::TextBuffer text(tail.size() * 48);
  std::string rows;
  staging_->add(nt8_name(name), std::string(nt8_text(tail, text, rows)));
}

// Puts the new DAILY set in place: the files due (those of recent instruments), and the
// folder's files that are not data files (a user's notes), kept as they are; the data files
// of instruments no longer due are left out. False, with nothing done, when DAILY is not
// replaced as one folder (see _start_staging; also a folder or link that came into it
// meanwhile, or a system that cannot swap two folders): the caller then writes file by file.
// Errors propagate, with the file in finish_file, and leave the whole old set as it was.
bool NT8Export::_replace_daily(const fs::path& dir, const Due& due) {
  _start_staging();
  if (!staging_) return false;
  std::unique_ptr<Staging> staged = std::move(staging_);  // removed on any way out but the swap
  staged->drain();
  std::error_code ec;
  const auto entries = util::folder_entries(dir, ec);
  if (!entries) return false;
  std::vector<std::string> others;
  for (const auto& entry : *entries) {
    if (!entry.regular) return false;
    if (!ends_with_nocase(entry.name, LAST_TXT)) others.push_back(entry.name);
  }
  std::unordered_set<std::string> due_names;
  Due missing;  // due but not handed over (a candidate that came with no bar to write)
  for (const auto* entry : due) {
    const std::string name = nt8_name(entry->first);
    due_names.insert(name);
    if (const auto it = staged->failed.find(name); it != staged->failed.end()) {
      finish_file = dir / name;
      std::rethrow_exception(it->second);
    }
    if (!staged->made.contains(name)) missing.push_back(entry);
  }
  _each_daily(dir, missing, [&](std::size_t i, std::string_view bytes) { staged->make(nt8_name(missing[i]->first), bytes); });
  for (const auto* entry : missing)
    if (const auto it = staged->failed.find(nt8_name(entry->first)); it != staged->failed.end()) {
      finish_file = dir / it->first;
      std::rethrow_exception(it->second);
    }
  for (const auto& name : staged->made)
    if (!due_names.contains(name)) staged->next.drop(name);
  for (const auto& name : others) {
    finish_file = dir / name;
    staged->next.keep(name);
  }
  finish_file = dir;
  try {
    const fs::path old = staged->next.commit();
    if (entries->empty()) util::disk().remove_folder(old);  // nothing there to free later
  } catch (const std::system_error&) {
    // The swap was only the tidier way: refused for whatever reason (a file system that cannot
    // swap two folders, a share that refuses it today), the old set is as it was and its files
    // are replaced one by one instead.
    finish_file.clear();
    return false;
  }
  finish_file.clear();
  return true;
}

namespace {
// The folders whose replaced DAILY sets this process is removing now: a second removal of one of
// them meanwhile would only find the same files. Another folder's (the other exchange's) are
// removed beside them.
std::mutex g_removing_mu;
std::set<fs::path> g_removing;  // guarded by g_removing_mu

// Holds root in g_removing for its life, unless another removal holds it already (taken()).
class Removing {
 public:
  explicit Removing(fs::path root) : root_(std::move(root)) {
    const std::lock_guard lock(g_removing_mu);
    taken_ = g_removing.insert(root_).second;
  }
  ~Removing() {
    if (!taken_) return;
    const std::lock_guard lock(g_removing_mu);
    g_removing.erase(root_);
  }
  Removing(const Removing&) = delete;
  Removing& operator=(const Removing&) = delete;
  bool taken() const { return taken_; }

 private:
  fs::path root_;
  bool taken_ = false;
};
}  // namespace

std::jthread remove_replaced_daily(const fs::path& root) {
  // Listed now, freed on the thread: a set that this process replaces meanwhile waits for the
  // next run, whenever the thread gets going. The caller holds the data folder's job lock: a new
  // set of another process is a killed run's, whatever runs under its process id now.
  std::vector<fs::path> sets;
  try {
    sets = util::replaced_folders(root / DAILY, util::Sweep::exclusive);
  } catch (const std::exception&) {  // no memory for the list: the next run frees them
    return {};
  }
  if (sets.empty()) return {};
  const auto remove = [sets = std::move(sets), root] {
    try {
      const Removing removing(root);
      if (removing.taken()) util::remove_folders(sets, DAILY_REMOVERS);
    } catch (const std::exception&) {  // no memory to note the folder: the next run frees them
    }
  };
  try {
    return std::jthread(remove);
  } catch (const std::system_error&) {  // no thread to spare: removed now
    remove();
    return {};
  }
}

// Writes the DAILY set into dir and its list into the root. Something that is no folder in
// DAILY's place (a named pipe, a file) is the user's: nothing is made, removed or written there,
// and the error names it, with finish_file set to it.
void NT8Export::_write_daily_set(const fs::path& dir) {
  if (const auto code = util::not_a_folder(dir)) {
    finish_file = dir;
    throw std::system_error(*code, "cannot write " + dir.string());
  }
  make_dirs(dir);
  const std::int64_t cutoff = _recent_cutoff();
  std::vector<std::string> noted;
  Due due;
  // One file per name: a name met twice is the later one's, as writing them in turn would leave it.
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& entry : daily) {
    const auto& [nm, b] = entry;
    if (b.empty() || b.last_date() < cutoff) continue;
    if (const auto [it, fresh] = at.emplace(nm, due.size()); !fresh) {
      due[it->second] = &entry;
      continue;
    }
    due.push_back(&entry);
    noted.push_back(nm);
  }
  if (!_replace_daily(dir, due)) _write_daily(dir, due);
  _write_list(root / list_name(DAILY), noted);
}

std::vector<std::string> NT8Export::finish(const WatchlistMembers& watchlists, bool complete) {
  std::vector<std::string> warnings;
  finish_error.clear();
  finish_file.clear();
  // The first error that does not stop the files after it: something that is no folder in
  // DAILY's place (left as it is), or a watchlist list whose name the file system cannot hold.
  // It is the warning once the rest is written.
  std::optional<std::pair<fs::path, std::system_error>> held_back;
  const auto go_on = [&](const std::function<void()>& write, bool too_long) {
    try {
      write();
    } catch (const std::system_error& e) {
      if (!util::is_not_a_folder(e.code()) && !(too_long && e.code() == std::errc::filename_too_long)) throw;
      if (!held_back) held_back.emplace(finish_file, e);
      finish_file.clear();
    }
  };
  const auto stop_at_held_back = [&] {
    if (!held_back) return;
    finish_file = held_back->first;
    throw held_back->second;
  };
  try {
    // DAILY: the last bars of every instrument whose last bar is recent; none while something
    // that is no folder (a named pipe, a file) stands in its place, which stays as it is.
    const fs::path daily_dir = root / DAILY;
    go_on([&] { _write_daily_set(daily_dir); }, false);

    // REIMPORT: drop files older than the keeping time, list the rest.
    const fs::path reimport_dir = root / REIMPORT;
    std::error_code ec;
    if (fs::is_directory(reimport_dir, ec)) {
      const auto oldest = clock_() - std::chrono::seconds(std::int64_t{REIMPORT_KEEP_DAYS} * 86400);
      std::vector<std::string> left;
      for (const auto& f : last_txt_files(reimport_dir)) {
        const auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(f));
        if (mtime < oldest) {
          util::remove_path(f);
          continue;
        }
        const std::string file = f.filename().string();
        left.push_back(file.substr(0, file.size() - LAST_TXT.size()));
      }
      _write_list(root / list_name(REIMPORT), left);
    }

    if (!complete) {
      stop_at_held_back();
      return warnings;
    }

    // One list per stock folder, and none for a folder without a recorded stock.
    std::map<std::string, std::vector<std::string>> by_folder;
    std::vector<std::string> all;
    for (const auto& [sym, dir] : written) {
      auto& names_of_folder = by_folder[dir];
      const std::string nm = stored_name(sym);
      if (nm.empty()) continue;
      names_of_folder.push_back(nm);
      all.push_back(nm);
    }
    for (const auto& [dir, nms] : by_folder) _write_list(root / list_name(dir), nms);
    // The list of a layout folder that holds no stock now goes; a list of any other name (the
    // user's own among them) is not this program's.
    for (const auto& dir : layout.folder_names()) {
      if (by_folder.count(dir)) continue;
      std::error_code dec;
      const fs::path f = root / list_name(dir);
      if (fs::is_regular_file(f, dec)) util::remove_path(f);
    }
    _write_list(root / ALL_LIST, all);

    if (!index_written.empty()) {
      std::vector<std::string> idx;
      for (const auto& sym : index_written)
        if (std::string nm = stored_name(sym); !nm.empty()) idx.push_back(std::move(nm));
      _write_list(index_root / list_name("Indices"), idx);
    }

    for (const auto& [list, members] : watchlists) {
      const std::string& wl = list;  // clang 14 captures no structured binding in a lambda
      std::vector<std::string> shown;
      for (const auto& sym : members)
        if (std::string nm = stored_name(sym); !nm.empty()) shown.push_back(std::move(nm));
      if (shown.empty()) continue;
      // A watchlist whose name makes a file name the file system cannot hold never gets its
      // list; it must not keep the mapping and read-me below from being written.
      go_on([&] { _write_list(wl_root / list_name(ascii::safe(wl)), shown); }, true);
    }

    std::set<std::string> mapped(index_written.begin(), index_written.end());
    for (const auto& [sym, dir] : written) mapped.insert(sym);
    std::string mapping;
    for (const auto& sym : mapped) mapping += sym + "=" + stored_name(sym) + "\r\n";
    _write_file(root / "Symbol-Mapping.txt", mapping);

    std::string report = "Duplicate mapped symbols report\r\n\r\n";
    const auto clashes = dups();
    if (clashes.empty()) report += "No duplicate mapped symbols found.\r\n";
    for (const auto& line : clashes) report += line + "\r\n";
    _write_file(root / "Duplicate-Symbols.txt", report);

    _write_file(root / "README_NT8.txt", README);
    stop_at_held_back();
  } catch (const std::system_error& e) {
    finish_error = e.code();
    if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&e); f && finish_file.empty()) finish_file = f->path1();
    warnings.push_back(std::string(WARNING_HEAD) + error_text(e));
  }
  return warnings;
}

}  // namespace kestrix::exporters::nt8
