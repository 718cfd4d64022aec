#include "kestrix/store/maintenance.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "kestrix/logging.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/product.hpp"
#include "kestrix/store/readers.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/event.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::maintenance {

namespace fs = std::filesystem;
using store::StoreError;

namespace {

const auto logger = logging::get("kestrix.maintenance");

constexpr int BACKUP_PAGES_PER_STEP = 4096;
constexpr int BACKUP_BUSY_PAUSE_MS = 250;
constexpr double REPORT_EVERY_S = 0.5;
constexpr int RENAME_TRIES = 10;

// One background check and what it takes to join it exactly once.
struct Check {
  std::thread thread;
  util::Event done;     // set when the thread's body has finished
  std::mutex join_mu;   // serialises joins of `thread`
};

// Process-wide state. Never destroyed: checks may still log or test `cut` during exit.
struct State {
  std::mutex disk;  // lets one backup copy run at a time, whichever database

  std::mutex checks_mu;
  std::vector<std::shared_ptr<Check>> checks;  // guarded by checks_mu; start order, never pruned

  std::mutex timing_mu;
  Timing timing;  // guarded by timing_mu

  std::mutex unrestorable_mu;
  std::vector<fs::path> unrestorable;  // guarded by unrestorable_mu; see take_unrestorable
  std::vector<fs::path> failed;        // guarded by unrestorable_mu; see take_failed_backups
  std::vector<CheckFailure> failures;  // guarded by unrestorable_mu; see take_check_failures

  // Set once at process exit: running checks stop early and leave their part files.
  std::atomic<bool> cut{false};
  util::Event cut_event;
};

State& state() {
  static State* s = new State();
  return *s;
}

Timing current_timing() {
  State& st = state();
  std::lock_guard lock(st.timing_mu);
  return st.timing;
}

platform::Clock& clock_of(const Timing& h) { return h.clock ? *h.clock : platform::real_clock(); }

std::int64_t today(const Timing& h) { return util::local_now(clock_of(h).wall()).date; }

std::string name_of(const fs::path& p) { return p.filename().string(); }

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

std::string room_text(std::int64_t bytes, bool round_up = false) { return size_text(bytes, round_up); }
std::string secs(double s) { return util::cformat("%.0f", s); }

int primary(int code) { return code & 0xff; }
bool is_busy_code(int code) { return primary(code) == SQLITE_BUSY || primary(code) == SQLITE_LOCKED; }

// ---- File operations, through util::disk() --------------------------------------------------

std::error_code errno_code() { return {errno, std::generic_category()}; }

// Renames, replacing the target; throws std::filesystem::filesystem_error.
void do_rename(const fs::path& from, const fs::path& to) {
  if (util::disk().rename(from, to) != 0) throw fs::filesystem_error("cannot rename", from, to, errno_code());
}

// Deletes a file (or an empty folder); false when it was not there; throws
// std::filesystem::filesystem_error.
bool do_remove(const fs::path& p) { return util::remove_path(p); }

// Removes p when present; an error is swallowed (used while cleaning up after another failure).
void remove_quietly(const fs::path& p) noexcept {
  try {
    do_remove(p);
  } catch (...) {
  }
}


// "cannot be read: Input/output error": the words for a file the drive fails to give. A read
// error is never called damage: the same bytes may read whole once the drive does.
std::string read_error_cause(int system_errno, int sqlite_code = 0) {
  if (system_errno != 0) return fmt::format("cannot be read: {}", std::strerror(system_errno));
  if (sqlite_code == SQLITE_IOERR_SHORT_READ) return "cannot be read: it ends before its last page";
  return "cannot be read";
}


// Whether the rows of an SQLite check name a page the drive did not give ("unable to get the
// page. error code=8458": SQLITE_IOERR_CORRUPTFS, SQLite's code for EIO).
bool rows_name_a_read_error(const std::string& rows) {
  static constexpr std::string_view CODE = "error code=";
  for (std::size_t at = rows.find(CODE); at != std::string::npos; at = rows.find(CODE, at + 1)) {
    int code = 0;
    for (std::size_t i = at + CODE.size(); i < rows.size() && rows[i] >= '0' && rows[i] <= '9' && code < 1'000'000; ++i)
      code = code * 10 + (rows[i] - '0');
    if ((code & 0xff) == SQLITE_IOERR) return true;
  }
  return false;
}

// What the header of a file says of it: a whole SQLite database, something else, or nothing
// (the drive gave no bytes: err holds why).
enum class Whole { yes, no, unreadable };
Whole wholeness(const fs::path& file, int* err = nullptr);

using Kind = BackupCheck::Kind;

std::optional<BackupCheck> not_whole_check(const fs::path& backup);

util::UniqueFd open_or_fail(const fs::path& p, int flags, mode_t mode = 0666) {
  util::UniqueFd fd(util::disk().open(p, flags | O_CLOEXEC, mode));
  if (fd.get() < 0) util::throw_errno("cannot open", p);
  return fd;
}

// Copies the bytes of `in` to `out` in COPY_CHUNK pieces and forces them to the disk. After each
// chunk calls chunk(done). Throws std::system_error. With read_fault given, a fault of `in`
// itself (it cannot be opened or read, or it gives fewer bytes than it holds) is not thrown but
// put there in a user's words ("cannot be read (Input/output error)"), and nothing more is done.
void copy_bytes(const fs::path& in, const fs::path& out, const std::function<void(std::int64_t)>& chunk,
                std::string* read_fault = nullptr) {
  util::UniqueFd src(util::disk().open(in, O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) {
    if (!read_fault) util::throw_errno("cannot open", in);
    *read_fault = read_error_cause(errno);
    return;
  }
  struct stat sb {};
  const std::int64_t size = ::fstat(src.get(), &sb) == 0 ? static_cast<std::int64_t>(sb.st_size) : -1;
  util::UniqueFd dst = open_or_fail(out, O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<char> buf(COPY_CHUNK);
  std::int64_t done = 0;
  for (;;) {
    const ssize_t n = util::disk().read(src.get(), buf.data(), buf.size());
    if (n < 0) {
      if (!read_fault) util::throw_errno("cannot read", in);
      *read_fault = read_error_cause(errno);
      return;
    }
    if (n == 0) break;
    if (util::disk().write(dst.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)), out) != 0)
      util::throw_errno("cannot write", out);
    done += n;
    if (chunk) chunk(done);
  }
  if (read_fault && size >= 0 && done < size) {
    *read_fault =
        fmt::format("cannot be read: it gave {} of its {} bytes", util::thousands(done), util::thousands(size));
    return;
  }
  if (util::disk().sync(dst.get()) != 0) util::throw_errno("cannot write", out);
  // A failed close means data that never reached the disk.
  if (dst.close() != 0) util::throw_errno("cannot close", out);
}

// ---- SQLite ------------------------------------------------------------------------------------

// An SQLite connection closed on scope exit. Errors are StoreError with the extended code.
class Conn {
 public:
  Conn(const fs::path& p, std::optional<int> busy_ms, bool create = false)
      : Conn(p.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0), busy_ms) {}
  // name is a path, or a file URI when flags hold SQLITE_OPEN_URI.
  Conn(const std::string& name, int flags, std::optional<int> busy_ms) {
    int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (db_) rc = sqlite3_extended_errcode(db_);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw StoreError(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 1);
    if (busy_ms) sqlite3_busy_timeout(db_, *busy_ms);
  }
  ~Conn() { sqlite3_close_v2(db_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* get() const { return db_; }

  [[noreturn]] void fail(int rc) const { throw StoreError(rc, sqlite3_errmsg(db_)); }

  void exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) fail(rc);
  }

  // The text columns of the statement's first row; empty when it gives none.
  std::vector<std::string> first_row(const std::string& sql) { return first_row(sql.c_str()); }
  std::vector<std::string> first_row(const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    std::vector<std::string> row;
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    } else if (rc != SQLITE_DONE) {
      fail(rc);
    }
    return row;
  }

 private:
  sqlite3* db_ = nullptr;
};

void flag_damaged_with(const Timing& h, const fs::path& db) noexcept {
  try {
    util::write_file_atomic(damaged_flag(db), util::format_date(today(h), "%Y-%m-%d"));
  } catch (...) {
  }
}

using GiveUp = std::function<bool()>;

int interrupt_on_give_up(void* give_up) { return (*static_cast<const GiveUp*>(give_up))() ? 1 : 0; }

// Why the database on c is not `exchange`'s database of this program; nothing when it is (or,
// with no exchange given, when it has this program's tables). A database without the mark or any
// bar is taken to be the one asked for.
std::optional<std::string> foreign_cause(Conn& c, std::string_view exchange) {
  const auto tables = c.first_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('bars', 'days', 'meta')");
  if (tables.empty() || tables[0] != "3") return "not a database of this program";
  if (exchange.empty()) return std::nullopt;
  const auto mark = c.first_row(fmt::format("SELECT value FROM meta WHERE key = '{}'", EXCHANGE_KEY));
  if (!mark.empty() && !mark[0].empty()) {
    if (mark[0] == exchange) return std::nullopt;
    return fmt::format("not a backup of the {} database: it is the {} database", exchange, mark[0]);
  }
  // BSE stores its numeric scrip codes, NSE its symbols (names, never digits alone): the one end
  // of the key that the other exchange's database cannot have.
  const bool bse = exchange == "BSE";
  const auto end = c.first_row(bse ? "SELECT MIN(symbol) FROM bars" : "SELECT MAX(symbol) FROM bars");
  if (end.empty() || end[0].empty() || util::all_digits(end[0]) == bse) return std::nullopt;
  return fmt::format("not a backup of the {} database: it holds {}", exchange,
                     bse ? "NSE symbols" : "BSE scrip codes");
}

// Why the database on c is no backup worth restoring although it is this program's: it holds
// neither a bar nor a stored day. Nothing when it holds one.
std::optional<std::string> empty_cause(Conn& c) {
  const auto row = c.first_row("SELECT EXISTS (SELECT 1 FROM days WHERE status = 'ok') OR EXISTS (SELECT 1 FROM bars)");
  if (!row.empty() && row[0] == "0") return "it holds no stored day";
  return std::nullopt;
}

// What a check of a backup or part file looks at.
enum class Look {
  check,     // the SQLite check only (a part file: a copy of the live database)
  identity,  // only whether the file is this program's database of the exchange
  full,      // both, as the restore needs
};

const char* pragma_of(Depth depth) { return depth == Depth::full ? "PRAGMA integrity_check" : "PRAGMA quick_check"; }

std::string failed_cause(Depth depth) {
  return depth == Depth::full ? "fails SQLite's integrity check" : "fails SQLite's quick check";
}

// What SQLite called damage in file: a read error when the drive fails to give the file's bytes
// (or SQLite's rows name one), else damage, with `cause`.
BackupCheck damage_or_read_error(const fs::path& file, std::string cause, bool rows_say_read_error) {
  if (auto fault = read_error(file)) return {Kind::damaged, std::move(*fault), true};
  if (rows_say_read_error) return {Kind::damaged, read_error_cause(EIO), true};
  return {Kind::damaged, std::move(cause)};
}

// The check of a backup (the file uri_file) on one read-only connection opened from uri.
BackupCheck check_on(const std::string& uri, const fs::path& uri_file, std::string_view exchange, Look look,
                     const GiveUp& give_up, Depth depth) {
  bool interrupted = false;
  const GiveUp watch = [&] { return interrupted = interrupted || give_up(); };
  std::optional<Conn> c;
  try {
    c.emplace(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, std::nullopt);
    if (look != Look::check) {
      if (auto why = foreign_cause(*c, exchange)) return {Kind::foreign, std::move(*why)};
      if (auto why = empty_cause(*c)) return {Kind::empty, std::move(*why)};
    }
    if (look == Look::identity) return {Kind::usable, ""};
    if (give_up) sqlite3_progress_handler(c->get(), 10000, interrupt_on_give_up, const_cast<GiveUp*>(&watch));
    auto row = c->first_row(pragma_of(depth));
    if (!row.empty() && row[0] == "ok") return {Kind::usable, ""};
    return damage_or_read_error(uri_file, failed_cause(depth), !row.empty() && rows_name_a_read_error(row[0]));
  } catch (const StoreError& e) {
    if (interrupted) return {Kind::cut, ""};
    // The drive gave no bytes where the file has them: the file cannot be used, whatever it holds.
    if (e.code() == SQLITE_IOERR_READ || e.code() == SQLITE_IOERR_SHORT_READ)
      return {Kind::damaged, read_error_cause(c ? sqlite3_system_errno(c->get()) : 0, e.code()), true};
    if (is_damage_error(e.code())) return damage_or_read_error(uri_file, failed_cause(depth), false);
    return {Kind::not_run, fmt::format("could not be checked: {}", e.what())};
  }
}

std::string read_only_uri(const fs::path& p, std::string_view extra = {}) {
  std::error_code ec;
  return "file:" + util::percent_encode(fs::absolute(p, ec).string()) + "?mode=ro&immutable=1" + std::string(extra);
}

// The check of a backup or part file on a read-only connection. Nothing writes such a file once
// it is complete (a new copy is another file renamed over it), and its pages are all in the file
// itself, so it is read as it stands (immutable): SQLite makes no "-wal" or "-shm" file beside
// it, and a check cut off with the program leaves none behind.
BackupCheck check_copy(const fs::path& p, std::string_view exchange, Look look, const GiveUp& give_up,
                       Depth depth = Depth::full) {
  return check_on(read_only_uri(p), p, exchange, look, give_up, depth);
}

// ---- Remembered verdicts -----------------------------------------------------------------------

// What the full check found of the backups of one database, in "<db name>.checked" beside them:
// "<name>\t<size>\t<mtime ns>" for a backup that passed, and
// "<name>\t<size>\t<mtime ns>\t<damaged|unreadable>\t<cause>" for one found bad (its copy could
// not be read or failed its check). A file whose size or time changed since is judged anew. A
// verdict is a cache of what the file held when it was read, both ways: a good one only spares
// reading a file that nobody is about to use (the restore checks every copy it makes), and a
// bad one only puts the file last in the restore's order; nothing is deleted on either alone.
// The file is this program's own: only a plain file at its name is read, and it is always
// written as a new file renamed over its name, a link there replaced (the file it led to is
// never written). Guarded by verdicts_mu.
struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<FileStamp> stamp_of(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return std::nullopt;
  return FileStamp{static_cast<std::uintmax_t>(sb.st_size),
                   static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec};
}

// "<db name>" of a backup "<db name>.<date>.bak".
std::string db_name_of_backup(const std::string& name) {
  std::size_t last = name.rfind('.');
  std::size_t date = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
  return date == std::string::npos ? name : name.substr(0, date);
}

fs::path verdicts_file(const fs::path& backup) {
  return backup.parent_path() / (db_name_of_backup(name_of(backup)) + ".checked");
}

std::mutex& verdicts_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

constexpr std::string_view BAD_DAMAGED = "damaged";
constexpr std::string_view BAD_UNREADABLE = "unreadable";

// One line of the verdicts file.
struct Verdict {
  std::string name;
  std::string stamp;  // "<size>\t<mtime ns>"
  std::string bad;    // empty for a backup that passed, else BAD_DAMAGED or BAD_UNREADABLE
  std::string cause;  // why it was found bad
  std::string line;   // as read
};

// A cause as recorded by an earlier version ("cannot be read (Input/output error)") in today's
// words ("cannot be read: Input/output error").
std::string todays_words(std::string cause) {
  static constexpr std::string_view OLD = "cannot be read (";
  if (const auto at = cause.find(OLD); at != std::string::npos && cause.ends_with(")")) {
    cause.replace(at + OLD.size() - 2, 2, ": ");
    cause.pop_back();
  }
  return cause;
}

// The lines of the file that parse, in order; none when something else than a plain file (a
// link to a user's file, say) stands at its name.
std::vector<Verdict> read_verdicts(const fs::path& file) {
  std::vector<Verdict> out;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) > 1'000'000) return out;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto cells = util::split(line, "\t");
    if (cells[0].empty()) continue;
    if (cells.size() == 3) {
      out.push_back({cells[0], cells[1] + "\t" + cells[2], "", "", line});
    } else if (cells.size() == 5 && (cells[3] == BAD_DAMAGED || cells[3] == BAD_UNREADABLE)) {
      out.push_back({cells[0], cells[1] + "\t" + cells[2], cells[3], todays_words(cells[4]), line});
    }
  }
  return out;
}

std::string stamp_text(const FileStamp& s) { return fmt::format("{}\t{}", s.size, s.mtime_ns); }

// The verdict remembered for the backup as it stands now (same size and time); nothing when
// none is.
std::optional<Verdict> remembered(const fs::path& backup) {
  const auto stamp = stamp_of(backup);
  if (!stamp) return std::nullopt;
  const std::string self = name_of(backup), want = stamp_text(*stamp);
  std::lock_guard lock(verdicts_mu());
  for (auto& v : read_verdicts(verdicts_file(backup)))
    if (v.name == self && v.stamp == want) return std::move(v);
  return std::nullopt;
}

// A cause as one cell of the file: no tab or line break in it.
std::string one_cell(std::string text) {
  for (char& ch : text)
    if (ch == '\t' || ch == '\n' || ch == '\r') ch = ' ';
  return text;
}

// Records what backup is found to be now: passed the full check (good), failed it or could not
// be read (bad: BAD_DAMAGED or BAD_UNREADABLE, with the cause), or nothing known (neither: the
// verdict is forgotten). Keeps only the lines of backups still there. A file that cannot be
// written is no error: the backup is then judged again when next used.
void record(const fs::path& backup, bool good, std::string_view bad = {}, const std::string& cause = {}) noexcept {
  try {
    const fs::path file = verdicts_file(backup);
    const std::string self = name_of(backup);
    std::lock_guard lock(verdicts_mu());
    std::string text;
    bool changed = false;
    for (const auto& v : read_verdicts(file)) {
      std::error_code ec;
      if (v.name == self || !fs::exists(file.parent_path() / v.name, ec)) {
        changed = true;
        continue;
      }
      text += v.line + "\n";
    }
    if (good || !bad.empty()) {
      const auto stamp = stamp_of(backup);
      if (!stamp) return;
      text += fmt::format("{}\t{}", self, stamp_text(*stamp));
      if (!good) text += fmt::format("\t{}\t{}", bad, one_cell(cause));
      text += "\n";
      changed = true;
    }
    if (!changed) return;
    // A link at the name is replaced by the new file; the file it led to stays as it was.
    util::write_file_atomic(file, text);
  } catch (...) {
  }
}

void remember(const fs::path& backup, bool good) noexcept { record(backup, good); }

void remember_bad(const fs::path& backup, std::string_view bad, const std::string& cause) noexcept {
  record(backup, false, bad, cause);
}

// Whether a bad verdict is remembered for the backup as it stands now.
bool recorded_bad(const fs::path& backup) {
  const auto v = remembered(backup);
  return v && !v->bad.empty();
}

// Records a full check's verdict of backup read now.
void record_check(const fs::path& backup, const BackupCheck& c, bool forget_unknown) {
  if (c.kind == Kind::usable) remember(backup, true);
  else if (c.kind == Kind::damaged) remember_bad(backup, c.unreadable ? BAD_UNREADABLE : BAD_DAMAGED, c.cause);
  else if (forget_unknown && c.kind != Kind::cut) remember(backup, false);
}

// judge_backup of this module: remembered verdicts are used, unless fresh, which reads the file
// as it stands now (one recorded bad included); with `keep` true a full check's verdict is
// remembered. A backup recorded bad is not usable unless read fresh.
BackupCheck judge(const fs::path& backup, std::string_view exchange, const GiveUp& give_up, Depth depth,
                  bool keep, bool fresh = false) {
  if (auto c = not_whole_check(backup)) {
    if (keep && c->unreadable) record_check(backup, *c, false);
    return std::move(*c);
  }
  const auto v = fresh ? std::nullopt : remembered(backup);
  if (v && !v->bad.empty()) {
    BackupCheck c{Kind::damaged, v->cause, v->bad == BAD_UNREADABLE};
    c.remembered = true;
    return c;
  }
  if (v && depth == Depth::full) {
    BackupCheck c = check_copy(backup, exchange, Look::identity, {});
    c.remembered = c.kind == Kind::usable;
    return c;
  }
  BackupCheck c = check_copy(backup, exchange, Look::full, give_up, depth);
  c.read_now = c.kind != Kind::cut;
  if (keep && depth == Depth::full) record_check(backup, c, fresh);
  return c;
}

// How long a check of the live database waits for a lock another connection holds a moment
// (the update's own connection checkpoints and ends its log as it closes).
constexpr int LIVE_CHECK_WAIT_MS = 5000;

// "PRAGMA <check>" of a live database on an ordinary connection; see database_sound.
std::optional<bool> live_check(const fs::path& db, const char* sql) {
  try {
    Conn c(db, LIVE_CHECK_WAIT_MS);
    auto row = c.first_row(sql);
    return !row.empty() && row[0] == "ok";
  } catch (const StoreError& e) {
    if (is_damage_error(e.code())) return false;
    return std::nullopt;
  }
}


DatabaseBusy busy_error(const fs::path& db, int code, std::string_view detail) {
  return DatabaseBusy(code, fmt::format("Database {} is in use by another program ({}): close any other "
                                        "copy of {} that uses this data folder, then try again",
                                        name_of(db), detail, kestrix::APP_NAME));
}

// ---- Backup ------------------------------------------------------------------------------------

bool is_part_of(const std::string& name, const std::string& prefix) {
  return name.size() >= prefix.size() + 9 && util::starts_with(name, prefix) && util::ends_with(name, ".bak.part");
}

// A file moved out of a backup's name: "<name>.not-a-backup", or with ".2", ".3", ... when
// that is taken. Empty when no such name is free.
fs::path aside_name(const fs::path& file) {
  std::error_code ec;
  for (int i = 1; i <= 100; ++i) {
    fs::path p = with_suffix(file, i == 1 ? ".not-a-backup" : fmt::format(".not-a-backup.{}", i));
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
  return {};
}

// Moves a file that holds a backup's name but is no database this program made out of that
// name, so that no backup or retention ever deletes it; true when it was moved. The caller logs.
bool move_aside(const fs::path& file, fs::path& moved_to) {
  moved_to = aside_name(file);
  if (moved_to.empty()) return false;
  try {
    do_rename(file, moved_to);
    return true;
  } catch (const fs::filesystem_error& e) {
    logger.error("backups/{} could not be moved aside ({})", name_of(file), e.code().message());
    return false;
  }
}

void moved_aside_line(const fs::path& file, const fs::path& moved_to, const std::string& why) {
  logger.warning("backups/{} is no backup this program made ({}); it is kept as backups/{}, and the backups are "
                 "made beside it",
                 name_of(file), why, name_of(moved_to));
}

// What stands at the name of a new backup (target).
struct AtName {
  enum class What {
    free,        // nothing there
    replace,     // this program's own file: a backup made earlier today, one of a database with no
                 // stored day yet, or one cut short, empty or failing its check
    move_aside,  // a file this program did not make
    refuse,      // a folder or something else that is no file; or a file that could not be read
  };
  What what = What::free;
  std::string why;
};

AtName at_name(const fs::path& target, std::string_view exchange) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!fs::exists(st)) return {};
  if (fs::is_directory(st)) return {AtName::What::refuse, "a folder"};
  if (!fs::is_regular_file(st)) return {AtName::What::refuse, "not a plain file"};
  const BackupCheck c = backup_identity(target, exchange);
  switch (c.kind) {
    case Kind::usable:
    case Kind::empty: return {AtName::What::replace, ""};
    case Kind::not_run: return {AtName::What::refuse, c.cause};
    case Kind::not_whole:
    case Kind::damaged:
      if (made_by_this_program(target)) return {AtName::What::replace, ""};
      return {AtName::What::move_aside, c.cause};
    default: return {AtName::What::move_aside, c.cause};
  }
}

// Logs the refusal and returns its line.
std::string refused_name(const fs::path& db, const fs::path& target, const std::string& why) {
  std::string line = fmt::format("Backup of {} not made: backups/{} is in the way ({}); move it out of the backups "
                                 "folder, and the backup is made at the next update",
                                 name_of(db), name_of(target), why);
  logger.error("{}", line);
  return line;
}

// Frees the name of a new backup for it: true when the backup may go there (a file this program
// did not make is moved aside, with a warning); false, logged as an error (the line also in
// refusal when given), when it may not.
bool free_the_name(const fs::path& db, const fs::path& target, std::string_view exchange,
                   std::string* refusal = nullptr) {
  const AtName at = at_name(target, exchange);
  if (at.what == AtName::What::free || at.what == AtName::What::replace) return true;
  if (at.what == AtName::What::move_aside) {
    fs::path to;
    if (move_aside(target, to)) {
      moved_aside_line(target, to, at.why);
      return true;
    }
  }
  std::string line = refused_name(db, target, at.why.empty() ? "it cannot be moved aside" : at.why);
  if (refusal) *refusal = std::move(line);
  return false;
}

bool marked_damaged(const fs::path& db) {
  std::error_code ec;
  return fs::exists(damaged_flag(db), ec);
}

// Logs why and returns the line.
std::string marked_not_copied(const fs::path& db) {
  std::string line = fmt::format("Backup of {} not made: the database is marked damaged ({}), and a copy of it could "
                                 "pass for a good backup",
                                 name_of(db), name_of(damaged_flag(db)));
  logger.error("{}", line);
  return line;
}

// The side files SQLite may leave beside a part file or a backup when its check was killed.
bool is_side_file_of(const std::string& name, const std::string& prefix) {
  if (!util::starts_with(name, prefix)) return false;
  for (std::string_view end : {".bak.part-wal", ".bak.part-shm", ".bak-wal", ".bak-shm"})
    if (name.size() >= prefix.size() + end.size() && util::ends_with(name, end)) return true;
  return false;
}

}  // namespace

std::optional<std::int64_t> backup_date(const std::string& name) {
  auto pieces = util::split(name, ".");
  if (pieces.size() < 2) return std::nullopt;
  const std::string& piece = pieces[pieces.size() - 2];
  auto number = [](std::string_view t) -> std::optional<int> {
    if (t.empty() || t.size() > 9) return std::nullopt;
    int v = 0;
    for (char ch : t) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    return v;
  };
  if (piece.size() < 7) return std::nullopt;
  auto y = number(std::string_view(piece).substr(0, 4));
  auto m = number(std::string_view(piece).substr(4, 2));
  auto d = number(std::string_view(piece).substr(6));
  if (!y || !m || !d || *m > 12 || *d > 31) return std::nullopt;
  std::int64_t date = util::ymd(*y, *m, *d);
  if (!util::valid_ymd(date)) return std::nullopt;
  return date;
}

namespace {

bool any_check_running() {
  State& st = state();
  std::lock_guard lock(st.checks_mu);
  return std::any_of(st.checks.begin(), st.checks.end(), [](const auto& c) { return !c->done.is_set(); });
}

bool backup_due_with(const Timing& h, const fs::path& db, std::string_view exchange = {}) {
  fs::path d = backup_dir(db);
  std::error_code ec;
  if (fs::is_directory(d, ec)) {
    bool busy = any_check_running();
    // A whole write cut off (the verdicts file's, say) leaves its temporary file behind.
    util::remove_stale_temp_files(d);
    std::string prefix = name_of(db) + ".";
    for (const auto& entry : fs::directory_iterator(d, ec)) {
      const std::string name = name_of(entry.path());
      if (is_side_file_of(name, prefix)) {
        if (!busy) remove_quietly(entry.path());
        continue;
      }
      if (!is_part_of(name, prefix)) continue;
      if (busy) return false;
      try {
        do_remove(entry.path());
      } catch (const fs::filesystem_error& e) {
        logger.warning("Unfinished backup {} could not be deleted ({}); the backup waits for the next update",
                       name_of(entry.path()), e.code().message());
        return false;
      }
    }
  }
  const std::int64_t now = today(h);
  return backup_due_day(db, now, exchange) <= now;
}

// Page-by-page copy through SQLite's online backup, for when the fast copy cannot hold the lock.
void online_backup(const Timing& h, Conn& src, const fs::path& db, const fs::path& out, const Progress& say) {
  Conn dst(out, std::nullopt, /*create=*/true);
  sqlite3_backup* b = sqlite3_backup_init(dst.get(), "main", src.get(), "main");
  if (!b) dst.fail(sqlite3_extended_errcode(dst.get()));
  int waited_ms = 0;
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(b, BACKUP_PAGES_PER_STEP);
    int total = sqlite3_backup_pagecount(b);
    int remaining = sqlite3_backup_remaining(b);
    if (total != 0)
      say(fmt::format("{}: copying {}%", TITLE, (100 * static_cast<std::int64_t>(total - remaining)) / total),
          total - remaining, total);
    if (rc == SQLITE_OK) continue;
    if (rc == SQLITE_DONE) break;
    if (is_busy_code(rc)) {
      if (waited_ms >= h.busy_timeout_ms) break;
      sqlite3_sleep(BACKUP_BUSY_PAUSE_MS);
      waited_ms += BACKUP_BUSY_PAUSE_MS;
      continue;
    }
    break;
  }
  int finish = sqlite3_backup_finish(b);
  if (rc == SQLITE_DONE) rc = finish;
  if (rc == SQLITE_DONE || rc == SQLITE_OK) return;
  std::string msg = sqlite3_errstr(rc);
  if (is_busy_code(rc)) throw busy_error(db, rc, msg);
  throw StoreError(rc, msg);
}

// A consistent byte copy of db in out. The write lock is taken before the WAL is moved into the
// main file, so that no commit can slip in between the two and be missing from the copy.
void fast_copy(const Timing& h, const fs::path& db, const fs::path& out, const Progress& say) {
  Conn c1(db, h.busy_timeout_ms);
  try {
    c1.exec("BEGIN IMMEDIATE");
    {
      // A connection cannot checkpoint inside its own transaction, and a truncating checkpoint
      // would wait for our own lock: a passive one on a second connection moves every frame
      // while no one can add more.
      Conn c2(db, h.busy_timeout_ms);
      auto row = c2.first_row("PRAGMA wal_checkpoint(PASSIVE)");
      if (row.size() == 3 && (row[0] != "0" || row[1] != row[2]))
        throw StoreError(SQLITE_BUSY, "checkpoint busy");
    }
    std::int64_t total = static_cast<std::int64_t>(fs::file_size(db));
    double last = 0;
    platform::Clock& clock = clock_of(h);
    copy_bytes(db, out, [&](std::int64_t done) {
      double now = clock.monotonic();
      if (now - last > REPORT_EVERY_S) {
        last = now;
        say(fmt::format("{}: copying {}%", TITLE, (100 * done) / std::max<std::int64_t>(total, 1)), done, total);
      }
    });
    c1.exec("ROLLBACK");
  } catch (const StoreError& e) {
    if (is_damage_error(e.code())) throw;
    sqlite3_exec(c1.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    logger.info("Fast copy not possible ({}); using SQLite's online backup", e.what());
    remove_quietly(out);
    online_backup(h, c1, db, out, say);
  }
}

// "a (cause); b (cause); c (cause)" and " and N more" for files beyond the first three: one
// log line names a few of many.
std::string few(const std::vector<std::pair<fs::path, std::string>>& files) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < files.size() && i < 3; ++i)
    parts.push_back(files[i].second.empty() ? name_of(files[i].first)
                                            : fmt::format("{} ({})", name_of(files[i].first), files[i].second));
  std::string text = util::join(parts, "; ");
  if (files.size() > 3) text += fmt::format(" and {} more", util::thousands(static_cast<std::int64_t>(files.size() - 3)));
  return text;
}

// The backups passed over for db, with their causes ("" for a failed check): a few named one by
// one, many in one line.
void log_skipped(const fs::path& db, const std::vector<std::pair<fs::path, std::string>>& skipped) {
  for (std::size_t i = 0; skipped.size() <= 3 && i < skipped.size(); ++i) {
    if (skipped[i].second.empty())
      logger.warning("Backup {} failed its check and is skipped", name_of(skipped[i].first));
    else
      logger.warning("Backup {} is skipped: {}", name_of(skipped[i].first), skipped[i].second);
  }
  if (skipped.size() > 3)
    logger.warning("{} backups of {} are skipped as they fail their check or are no backups of it: {}",
                   util::thousands(static_cast<std::int64_t>(skipped.size())), name_of(db), few(skipped));
}

// What the retention of a weekly backup does with one older backup, decided on what this run saw
// of it.
struct Fate {
  enum class What {
    keep,
    remove,      // the restore cannot use it (seen now), or it is beyond the count
    move_aside,  // a file this program did not make: never deleted
    unchecked,   // its check could not run: kept, not counted
    leave,       // another of this program's databases: not this one's to delete
  };
  fs::path file;
  What what = What::keep;
  std::string cause;  // remove: why the restore cannot use it ("" beyond the count); unchecked: why
};

// The retention of one weekly backup, worked out on a thread of its own while the copy is made
// and checked, and applied once the copy has become the week's backup.
struct Retention {
  util::Event done;               // set when `fates` is final
  std::atomic<bool> stop{false};  // the week's backup is not made: nothing more is read
  std::vector<Fate> fates;        // written before done is set, read after
  bool complete = false;          // every backup was judged (not cut short by the program's end)
};

// Tells a retention plan to read nothing more once it goes, unless released first.
class PlanStopper {
 public:
  explicit PlanStopper(Retention& plan) : plan_(&plan) {}
  ~PlanStopper() {
    if (plan_) plan_->stop = true;
  }
  PlanStopper(const PlanStopper&) = delete;
  PlanStopper& operator=(const PlanStopper&) = delete;
  void release() { plan_ = nullptr; }

 private:
  Retention* plan_;
};

// Decides what becomes of each backup of db but target (the new one, counted first as kept),
// newest first: the new one and the next `keep` - 1 that the restore could use stay, every one
// the restore cannot use and every one beyond them goes; a file of another of this program's
// databases is left alone, a file this program did not make is moved aside. Nothing is decided
// on a remembered verdict: one beyond the count goes only once those kept have passed the full
// check in this run (each kept one is then read now), and one recorded bad is read again, kept
// when it passes and deleted only when it fails again. When no backup would go past the count,
// those kept are not read again (nothing is deleted on their account).
void plan_retention(const Timing& h, const fs::path& db, const fs::path& target, int keep, const std::string& exchange,
                    Retention& plan, const GiveUp& give_up) {
  platform::Clock& clock = clock_of(h);
  std::vector<fs::path> older;
  for (const auto& b : backups(db, today(h)))
    if (b != target) older.push_back(b);
  std::vector<BackupCheck> looks;
  std::size_t candidates = 0;
  for (const auto& b : older) {
    looks.push_back(backup_identity(b, exchange));
    candidates += looks.back().kind == Kind::usable;
  }
  const std::size_t room = static_cast<std::size_t>(keep) - 1;
  const bool read_kept = candidates > room;
  std::size_t kept = 0;
  using What = Fate::What;
  for (std::size_t i = 0; i < older.size(); ++i) {
    const fs::path& b = older[i];
    BackupCheck c = looks[i];
    if (c.kind == Kind::usable && kept >= room) {
      plan.fates.push_back({b, What::remove, ""});
      continue;
    }
    if (c.kind == Kind::usable) {
      const auto v = remembered(b);
      const bool was_bad = v && !v->bad.empty();
      if (read_kept || was_bad || !v) {
        const double t0 = clock.monotonic();
        c = judge(b, exchange, give_up, Depth::full, true, /*fresh=*/true);
        if (c.kind == Kind::cut) return;  // the program ends: nothing more is decided
        if (c.kind == Kind::usable && was_bad)
          logger.info("Backup {} was recorded bad when last used but reads whole and passes its check now; it is "
                      "kept",
                      name_of(b));
        else if (c.kind == Kind::usable && read_kept && v)
          logger.info("Backup {} checked in full before older backups are deleted: OK ({} s)", name_of(b),
                      secs(clock.monotonic() - t0));
      }
    }
    switch (c.kind) {
      case Kind::usable:
        ++kept;
        plan.fates.push_back({b, What::keep, ""});
        break;
      case Kind::not_run:
      case Kind::cut:
        plan.fates.push_back({b, What::unchecked, c.cause});
        break;
      case Kind::foreign:
      case Kind::not_whole:
        // The other exchange's database is not this one's to delete; a cut or empty copy of
        // this program's goes; anything else is the user's own and only moved out of the way.
        if (!made_by_this_program(b))
          plan.fates.push_back({b, What::move_aside, ""});
        else
          plan.fates.push_back({b, c.kind == Kind::foreign ? What::leave : What::remove, c.cause});
        break;
      case Kind::damaged:
      case Kind::empty:
        plan.fates.push_back({b, What::remove, c.cause});
        break;
    }
  }
  plan.complete = true;
}

// Carries out a finished plan: deletes and moves aside what it says, one log line for each kind
// of outcome however many files it holds.
void apply_retention(const fs::path& db, const Retention& plan) {
  std::vector<std::pair<fs::path, std::string>> unusable, unchecked, aside, stuck;
  for (const Fate& f : plan.fates) {
    switch (f.what) {
      case Fate::What::keep:
      case Fate::What::leave:
        break;
      case Fate::What::unchecked:
        unchecked.emplace_back(f.file, f.cause);
        break;
      case Fate::What::move_aside: {
        fs::path to;
        if (move_aside(f.file, to)) aside.emplace_back(f.file, fmt::format("now {}", name_of(to)));
        break;
      }
      case Fate::What::remove:
        if (!f.cause.empty()) unusable.emplace_back(f.file, f.cause);
        try {
          do_remove(f.file);
        } catch (const fs::filesystem_error& e) {
          stuck.emplace_back(f.file, e.code().message());
        }
        break;
    }
  }
  if (!unusable.empty())
    logger.warning("{} backup(s) of {} deleted as the restore cannot use them: {}", unusable.size(), name_of(db),
                   few(unusable));
  if (!unchecked.empty())
    logger.warning("{} backup(s) of {} could not be checked and are kept; they are checked again after the next "
                   "backup: {}",
                   unchecked.size(), name_of(db), few(unchecked));
  if (!aside.empty())
    logger.warning("{} file(s) in the backups folder are no backups this program made; they are kept under a name "
                   "ending in .not-a-backup: {}",
                   aside.size(), few(aside));
  if (!stuck.empty())
    logger.warning("{} old backup(s) could not be deleted; they are tried again after the next backup: {}",
                   stuck.size(), few(stuck));
}

// Notes that db's copy did not become a backup; line: the cause, as the caller logged it.
void backup_failed_found(const fs::path& db, std::string line) {
  State& st = state();
  std::lock_guard lock(st.unrestorable_mu);
  if (std::find(st.failed.begin(), st.failed.end(), db) == st.failed.end()) st.failed.push_back(db);
  st.failures.push_back(CheckFailure{db, std::move(line)});
}

// Logs line as an error and notes that db's copy did not become a backup.
void not_made(const fs::path& db, std::string line) {
  logger.error("{}", line);
  backup_failed_found(db, std::move(line));
}

void unrestorable_found(const fs::path& db, const std::string& what) {
  not_made(db, fmt::format("Database {} {} and no backup passes its check: the next update cannot restore it and ends "
                           "with an error",
                           name_of(db), what));
  State& st = state();
  std::lock_guard lock(st.unrestorable_mu);
  if (std::find(st.unrestorable.begin(), st.unrestorable.end(), db) == st.unrestorable.end())
    st.unrestorable.push_back(db);
}

// A backup in the order the restore tries them, and whether it was recorded bad (then it is
// read again, whatever its verdict says, and tried only after all the others).
struct Candidate {
  fs::path file;
  bool recorded_bad = false;
};

// The backups of db as the restore tries them: those not recorded bad in the order of backups
// (newest first, those named after today last), then those recorded bad in the same order. A
// remembered verdict only orders the tries: it never takes a backup out of them.
std::vector<Candidate> restore_order(const Timing& h, const fs::path& db) {
  std::vector<Candidate> order;
  for (const auto& b : backups(db, today(h))) order.push_back({b, recorded_bad(b)});
  std::stable_partition(order.begin(), order.end(), [](const Candidate& c) { return !c.recorded_bad; });
  return order;
}

// Why a backup the restore passes over is not used, for the log: "" for a failed check (the
// line then says so), else the cause (a read error is always named as one).
std::string skip_cause(const BackupCheck& c) {
  if (c.unreadable || (c.kind != Kind::damaged && c.kind != Kind::not_whole)) return c.cause;
  return "";
}

// The first backup of db, in the restore's order, that passes the restore's full check for
// exchange (remembered good verdicts count; one recorded bad is read again); with say, the ones
// passed over are logged in one line with their causes, and what is read is recorded. give_up
// as for judge_backup: once it answers true nothing more is judged and nothing is returned.
std::optional<fs::path> first_usable(const Timing& h, const fs::path& db, std::string_view exchange, bool say,
                                     const GiveUp& give_up = {}) {
  std::vector<std::pair<fs::path, std::string>> skipped;
  std::optional<fs::path> found;
  for (const auto& [b, retry] : restore_order(h, db)) {
    const BackupCheck c = judge(b, exchange, give_up, Depth::full, say, retry);
    if (c.kind == Kind::usable) {
      found = b;
      break;
    }
    if (c.kind == Kind::cut) return std::nullopt;
    skipped.emplace_back(b, skip_cause(c));
  }
  if (say) log_skipped(db, skipped);
  return found;
}

// The check of a copy failed: the database it came from decides whether it is damaged.
void copy_failed(const Timing& h, const fs::path& db, const std::string& exchange) {
  State& st = state();
  const std::optional<bool> sound = live_check(db, "PRAGMA integrity_check");
  if (sound == true) {
    not_made(db, fmt::format("The copy of {} failed SQLite's integrity check but the database passes it; no backup "
                             "was kept, and a new one is made at the next update",
                             name_of(db)));
    return;
  }
  if (!sound) {
    not_made(db, fmt::format("The copy of {} failed SQLite's integrity check and the database could not be checked "
                             "now; no backup was kept, and a new one is made at the next update",
                             name_of(db)));
    return;
  }
  flag_damaged_with(h, db);
  // A read error of the drive is named as one: the next update's check of the marked database
  // meets it again, or finds the database sound once the drive reads it whole.
  const auto fault = read_error(db);
  const std::string what = fault ? *fault : std::string("failed its integrity check");
  // Only a restore that can happen is promised.
  const GiveUp cut = [&st] { return st.cut.load(); };
  const auto good = first_usable(h, db, exchange, false, cut);
  if (good && !restore_room_problem(db, *good))
    not_made(db, fmt::format("Database {} {}; the newest good backup is restored at the start of the next update",
                             name_of(db), what));
  else if (good)
    not_made(db, fmt::format("Database {} {}; {}: free some space, and the next update restores it", name_of(db), what,
                             *restore_room_problem(db, *good)));
  else if (st.cut)
    not_made(db, fmt::format("Database {} {}; the next update checks it again", name_of(db), what));
  else
    unrestorable_found(db, what);
}

// Waits for the retention's plan; false when the program ends first.
bool plan_ready(Retention& plan) {
  State& st = state();
  while (!plan.done.wait(std::chrono::milliseconds(100)))
    if (st.cut) return false;
  return !st.cut;
}

void verify(const Timing& h, const fs::path& db, const fs::path& part, const fs::path& target,
            const std::string& exchange, const std::shared_ptr<Retention>& retention) {
  State& st = state();
  // Whatever the outcome, the plan reads nothing more once this check has ended.
  const PlanStopper stop_plan(*retention);
  platform::Clock& clock = clock_of(h);
  double t0 = clock.monotonic();
  const BackupCheck checked = check_copy(part, {}, Look::check, [&st] { return st.cut.load(); }, Depth::full);
  if (checked.kind == Kind::cut) {
    logger.info("Check of {} stopped as the program ends; a new backup is made next update", name_of(part));
    return;
  }
  if (checked.kind == Kind::not_run) {
    // Nothing is known of the database: no damage is marked, and the next update copies again.
    remove_quietly(part);
    not_made(db, fmt::format("Backup of {} {}; a new backup is made at the next update", name_of(db), checked.cause));
    return;
  }
  if (checked.unreadable) {
    // The drive of the backups folder did not give back what was just written to it: nothing
    // is known of the database, which the copy read whole.
    remove_quietly(part);
    not_made(db, fmt::format("The copy of {} {}; no backup was kept, and a new one is made at the next update",
                             name_of(db), checked.cause));
    return;
  }
  if (checked.kind != Kind::usable) {
    remove_quietly(part);  // never kept under a backup's name
    copy_failed(h, db, exchange);
    return;
  }
  // Damage met by the update while the copy was checked: the copy is not kept.
  if (marked_damaged(db)) {
    remove_quietly(part);
    backup_failed_found(db, marked_not_copied(db));
    return;
  }
  if (std::string refusal; !free_the_name(db, target, exchange, &refusal)) {
    remove_quietly(part);
    backup_failed_found(db, std::move(refusal));
    return;
  }
  bool renamed = false;
  for (int i = 0; i < RENAME_TRIES && !renamed; ++i) {
    try {
      do_rename(part, target);
      renamed = true;
    } catch (const fs::filesystem_error& e) {
      if (e.code() != std::errc::permission_denied && e.code() != std::errc::operation_not_permitted) throw;
      if (!clock.sleep(1.0 + i, &st.cut_event)) return;  // the program ends; the part file stays
    }
  }
  if (!renamed) {
    not_made(db, fmt::format("Backup {} could not be renamed; tried again next update", name_of(part)));
    return;
  }
  util::sync_folder(target.parent_path());  // the power cannot take the new name
  logger.info("Backup {} checked: OK ({} s)", name_of(target), secs(clock.monotonic() - t0));
  // The new backup always stays (also beside one named after today by a clock that ran ahead),
  // then the newest others that the restore could use, up to `keep`, as the plan found them.
  if (plan_ready(*retention) && retention->complete) apply_retention(db, *retention);
  remember(target, true);
}

// Starts body on a background check thread of its own, joined by wait_for_checks and at exit.
// Its lines carry the exchange of the run that started it, not of whichever run happens to be
// the newest when it logs.
void start_thread(const fs::path& db, std::function<void()> body) {
  auto check = std::make_shared<Check>();
  const std::string tag = logging::exchange_tag();
  std::string name = tag == "NSE" || tag == "BSE" ? util::ascii_lower(tag) + "-verify" : "verify-" + db.stem().string();
  State& st = state();
  std::lock_guard lock(st.checks_mu);
  check->thread = std::thread([check, name, body = std::move(body)] {
    logging::set_thread_name(name);
    body();
    check->done.set();
  });
  st.checks.push_back(std::move(check));
}

void start_check(const Timing& h, const fs::path& db, const fs::path& part, const fs::path& target,
                 const std::string& exchange, std::shared_ptr<Retention> retention) {
  start_thread(db, [h, db, part, target, exchange, retention] {
    try {
      verify(h, db, part, target, exchange, retention);
    } catch (const std::exception& e) {
      not_made(db, fmt::format("Check of backup {} stopped: {}", name_of(part), e.what()));
    } catch (...) {
      not_made(db, fmt::format("Check of backup {} stopped", name_of(part)));
    }
  });
}

// Starts working out the retention of the week's backup target beside the copy: the full checks
// it needs of older backups run while the database is copied and the copy checked.
std::shared_ptr<Retention> start_retention(const Timing& h, const fs::path& db, const fs::path& target, int keep,
                                           const std::string& exchange) {
  auto plan = std::make_shared<Retention>();
  start_thread(db, [h, db, target, keep, exchange, plan] {
    State& st = state();
    try {
      plan_retention(h, db, target, keep, exchange, *plan, [&st, &plan] { return st.cut || plan->stop; });
    } catch (const std::exception& e) {
      // Nothing is deleted on a plan that did not finish.
      logger.warning("Older backups of {} were not judged ({}); they are kept until the next backup", name_of(db),
                     e.what());
      plan->fates.clear();
    }
    plan->done.set();
  });
  return plan;
}

// A new, empty part file "<db name>.<date>.<6 random characters>.bak.part" in d: a name no
// other backup, in this process or another, can be writing. Throws std::system_error.
fs::path make_part(const fs::path& d, const std::string& db_name, std::int64_t date) {
  std::string name = (d / fmt::format("{}.{}.XXXXXX.bak.part", db_name, date)).string();
  const util::UniqueFd fd(
      util::disk().temporary_file(name, static_cast<int>(std::string_view(".bak.part").size()), d / db_name));
  if (fd.get() < 0) util::throw_errno("cannot create", name);
  return name;
}

std::string os_failure(const fs::path& db, const std::system_error& e) {
  logger.error("Database {} could not be copied for the backup: {}", name_of(db), e.what());
  // A drive that ran full (or a file over its size limit) is short of space; any other
  // operating-system error (a read-only drive, a file where the folder belongs) is not.
  return std::string(util::disk_full(e.code()) ? LOW_SPACE : BACKUP_FAILED);
}

// The backup proper. REQUIRES: the disk lock is held.
std::string weekly_backup_locked(const Timing& h, const fs::path& db, int keep, const Progress& say,
                                 const std::string& exchange) {
  fs::path d = backup_dir(db);
  std::error_code made;
  util::check_folder_of(d);
  if (const auto why = backups_folder_problem(db)) {
    logger.error("Backup of {} could not be made: {}", name_of(db), *why);
    return std::string(BACKUP_FAILED);
  }
  util::make_folders(d, made);
  if (made || !fs::is_directory(d, made)) {
    logger.error("Backup of {} could not be made: the backups folder {} cannot be created ({})", name_of(db),
                 d.string(), (made ? made : std::make_error_code(std::errc::not_a_directory)).message());
    return std::string(BACKUP_FAILED);
  }
  // Before any old backup is deleted for room: with today's name taken, none is made.
  fs::path target = d / fmt::format("{}.{}.bak", name_of(db), today(h));
  if (!free_the_name(db, target, exchange)) return std::string(BACKUP_FAILED);
  std::int64_t need = static_cast<std::int64_t>(fs::file_size(db)) + MIN_FREE_BYTES;
  auto old = backups(db, today(h));
  // The newest backup the restore could use is never deleted for space, even when older ones
  // had to go first: judged only once space is short, by reading each as it stands now (a
  // remembered verdict, good or bad, may be out of date).
  std::optional<fs::path> keep_this;
  bool judged = false;
  while (free_bytes(d) < need && old.size() > 1) {
    if (!judged) {
      judged = true;
      for (const auto& [b, retry] : restore_order(h, db))
        if (judge(b, exchange, {}, Depth::full, true, /*fresh=*/true).kind == Kind::usable) {
          keep_this = b;
          break;
        }
      if (!keep_this) keep_this = old.front();
    }
    auto at = std::find_if(old.rbegin(), old.rend(), [&](const fs::path& b) { return b != *keep_this; });
    if (at == old.rend()) break;
    fs::path victim = *at;
    old.erase(std::next(at).base());
    try {
      do_remove(victim);
    } catch (const fs::filesystem_error& e) {
      logger.warning("Old backup {} could not be deleted to make room ({})", name_of(victim), e.code().message());
    }
  }
  std::int64_t free = free_bytes(d);
  if (free < need) {
    logger.error("Backup of {} skipped: only {} free on that drive, {} needed. Free some space or move "
                 "the data folder to a larger drive.",
                 name_of(db), room_text(free), room_text(need, /*round_up=*/true));
    return std::string(LOW_SPACE);
  }
  logger.info("{} of {} ({}): once a week; a fast file copy now, the check runs in the background while the "
              "update continues",
              TITLE, name_of(db), room_text(static_cast<std::int64_t>(fs::file_size(db))));

  platform::Clock& clock = clock_of(h);
  double t0 = clock.monotonic();
  fs::path part;
  // The older backups the retention keeps are read beside the copy, not after its check.
  const auto retention = start_retention(h, db, target, keep, exchange);
  PlanStopper stop_plan(*retention);

  try {
    part = make_part(d, name_of(db), today(h));
    fast_copy(h, db, part, say);
  } catch (const DatabaseBusy& e) {
    remove_quietly(part);
    logger.error("Database {} could not be copied for the backup: {}", name_of(db), e.what());
    throw;
  } catch (const StoreError& e) {
    remove_quietly(part);
    // SQLite reports a read error of the drive as damage: it is named as what it is.
    const auto fault = is_damage_error(e.code()) ? read_error(db) : std::nullopt;
    logger.error("Database {} could not be copied for the backup: {}", name_of(db), fault ? "it " + *fault : e.what());
    if (is_damage_error(e.code())) return std::string(DAMAGED);
    if (is_busy_code(e.code())) throw busy_error(db, e.code(), e.what());
    // Disk full, unreadable or unwritable file: no sign that the database is damaged.
    return std::string(LOW_SPACE);
  } catch (const std::system_error& e) {
    remove_quietly(part);
    return os_failure(db, e);
  } catch (...) {
    if (!part.empty()) remove_quietly(part);
    throw;
  }

  double took = clock.monotonic() - t0;
  logger.info("Database copied in {} s; checking the copy in the background", secs(took));
  say(fmt::format("{}: copied in {} s, checking in the background", TITLE, secs(took)), 1, 1);
  stop_plan.release();
  start_check(h, db, part, target, exchange, retention);
  return std::string(BACKED_UP);
}

void join_check(Check& c) {
  std::lock_guard lock(c.join_mu);
  if (c.thread.joinable()) c.thread.join();
}

std::vector<std::shared_ptr<Check>> all_checks() {
  State& st = state();
  std::lock_guard lock(st.checks_mu);
  return st.checks;
}

// Joins the background checks when the process ends, cutting short any still running: a
// thread left running at exit would crash the program.
struct ChecksOwner {
  ChecksOwner() {
    state();
    platform::real_clock();  // constructed first, so destroyed after the checks are joined
  }
  ~ChecksOwner() {
    State& st = state();
    st.cut = true;
    st.cut_event.set();
    for (auto& c : all_checks()) join_check(*c);
  }
};

const ChecksOwner owner;

}  // namespace

// ---- Public ------------------------------------------------------------------------------------

bool is_damage_error(int sqlite_code) {
  return primary(sqlite_code) == SQLITE_CORRUPT || primary(sqlite_code) == SQLITE_NOTADB;
}

std::string size_text(std::int64_t bytes, bool round_up) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return util::cformat("%.1f", b / 1e9) + " GB";
  // Whole MB from 10 MB on, tenths below: a small database would read "0.0 GB".
  const double unit = b >= 1e7 ? 1e6 : 1e5;
  const double n = round_up ? std::ceil(b / unit) : std::floor(b / unit);
  if (n * unit >= 1e9) return "1.0 GB";
  return util::cformat(b >= 1e7 ? "%.0f" : "%.1f", n * unit / 1e6) + " MB";
}

std::optional<std::string> read_error(const fs::path& file) {
  util::UniqueFd fd(util::disk().open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? std::nullopt : std::optional(read_error_cause(errno));
  std::vector<char> buf(COPY_CHUNK);
  for (;;) {
    const ssize_t n = util::disk().read(fd.get(), buf.data(), buf.size());
    if (n < 0) return read_error_cause(errno);
    if (n == 0) return std::nullopt;
  }
}

std::int64_t free_bytes(const fs::path& path) {
  fs::space_info info{};
  if (util::disk().space(path, info) != 0) return UNKNOWN_FREE_BYTES;
  if (info.available > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(info.available);
}

fs::path backup_dir(const fs::path& db) { return db.parent_path() / "backups"; }

std::vector<fs::path> backups(const fs::path& db) { return backups(db, today(current_timing())); }

std::vector<fs::path> backups(const fs::path& db, std::int64_t today) {
  fs::path d = backup_dir(db);
  std::error_code ec;
  if (!fs::is_directory(d, ec)) return {};
  std::string prefix = name_of(db) + ".";
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(d, ec)) {
    std::string name = name_of(entry.path());
    // A name without a valid date ("kestrix.sqlite.old.bak") is not one of ours: left alone.
    // A folder of that name is nobody's backup either.
    std::error_code file_ec;
    if (name.size() >= prefix.size() + 4 && util::starts_with(name, prefix) && util::ends_with(name, ".bak") &&
        backup_date(name) && entry.is_regular_file(file_ec))
      found.push_back(entry.path());
  }
  // One named after today was made while the clock ran ahead: it may hold less than one made
  // since, so every backup made on or before today comes first.
  const auto later = [today](const fs::path& b) { return *backup_date(name_of(b)) > today; };
  std::sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) {
    if (later(a) != later(b)) return later(b);
    return name_of(a) > name_of(b);
  });
  return found;
}

bool integrity_ok(const fs::path& db) { return database_sound(db) == true; }

namespace {

Whole wholeness(const fs::path& file, int* err) {
  // SQLite's database header: the first 100 bytes.
  constexpr std::string_view MAGIC{"SQLite format 3\0", 16};
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return Whole::no;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return Whole::no;
  util::UniqueFd fd(util::disk().open(file, O_RDONLY | O_CLOEXEC));
  unsigned char h[100];
  const ssize_t got = fd.get() < 0 ? -1 : util::disk().read(fd.get(), h, sizeof h);
  if (got < 0 && errno != ENOENT) {
    // The file is there, but the drive does not give its first bytes.
    if (err) *err = errno;
    return Whole::unreadable;
  }
  if (got != static_cast<ssize_t>(sizeof h)) return Whole::no;
  if (std::string_view(reinterpret_cast<const char*>(h), MAGIC.size()) != MAGIC) return Whole::no;
  const auto be32 = [&](int at) {
    return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 | h[at + 3];
  };
  std::uint32_t page = std::uint32_t{h[16]} << 8 | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return Whole::no;
  // SQLite trusts the stated page count only while the change counter matches the number it was
  // stated at; it then refuses a file shorter than that count as damaged.
  const std::uint32_t stated = be32(28);
  const bool trusted = stated != 0 && be32(24) == be32(92);
  return !trusted || stated <= (size + page - 1) / page ? Whole::yes : Whole::no;
}

// The verdict of a backup whose header is not that of a whole database: cut short or of
// another kind, or, when the drive gives no bytes, a read error (never called damage).
std::optional<BackupCheck> not_whole_check(const fs::path& backup) {
  int err = 0;
  switch (wholeness(backup, &err)) {
    case Whole::yes: return std::nullopt;
    case Whole::unreadable: {
      BackupCheck c{Kind::damaged, read_error_cause(err), true};
      c.read_now = true;
      return c;
    }
    case Whole::no: break;
  }
  return BackupCheck{Kind::not_whole, "cut short or not a database"};
}

}  // namespace

bool looks_whole(const fs::path& file) { return wholeness(file) == Whole::yes; }

BackupCheck judge_backup(const fs::path& backup, std::string_view exchange, const std::function<bool()>& give_up,
                         Depth depth, bool fresh) {
  return judge(backup, exchange, give_up, depth, false, fresh);
}

BackupCheck renew_verdict(const fs::path& backup, std::string_view exchange, const std::function<bool()>& give_up) {
  return judge(backup, exchange, give_up, Depth::full, true, true);
}

BackupCheck backup_identity(const fs::path& backup, std::string_view exchange) {
  if (auto c = not_whole_check(backup)) return std::move(*c);
  return check_copy(backup, exchange, Look::identity, {});
}

bool made_by_this_program(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return false;
  if (size == 0) return true;
  // An SQLite file shorter than the page count its header states is a copy cut short: only a
  // copy of this program's writes one under a backup's name.
  unsigned char h[100];
  util::UniqueFd fd(util::disk().open(file, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return false;
  if (std::memcmp(h, "SQLite format 3\0", 16) != 0) return false;
  const auto be32 = [&](int at) {
    return std::uint32_t{h[at]} << 24 | std::uint32_t{h[at + 1]} << 16 | std::uint32_t{h[at + 2]} << 8 | h[at + 3];
  };
  std::uint32_t page = std::uint32_t{h[16]} << 8 | h[17];
  if (page == 1) page = 65536;
  const bool cut = page >= 512 && be32(28) != 0 && be32(24) == be32(92) &&
                   be32(28) > (size + page - 1) / page;
  try {
    // The schema of a copy cut short may be read only past the page count its header states;
    // nothing is written on this connection.
    Conn c(read_only_uri(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, std::nullopt);
    c.exec("PRAGMA writable_schema=ON");
    const auto tables = c.first_row(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('bars', 'days', 'meta')");
    return !tables.empty() && tables[0] == "3";
  } catch (const StoreError&) {
    return cut;
  }
}

std::optional<std::string> backups_folder_problem(const fs::path& db) {
  const fs::path d = backup_dir(db);
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(d, ec);
  if (!fs::exists(link)) return std::nullopt;
  const fs::file_status st = fs::status(d, ec);
  if (fs::is_symlink(link) && !fs::exists(st)) {
    const fs::path to = fs::read_symlink(d, ec);
    return fmt::format("backups is a link to {}, which cannot be found; if it is on an external drive, connect the "
                       "drive",
                       to.string());
  }
  if (!fs::is_directory(st))
    return fmt::format("backups is {}, not a folder; move it out of the data folder",
                       fs::is_regular_file(st) ? "a file" : "something else");
  // A folder that takes no new file (a drive mounted read-only, rights taken away) keeps the old
  // backups but can take no new one.
  if (const std::error_code refused = util::folder_writable(d))
    return fmt::format("the backups folder cannot take new files ({}); make it writable again (or the drive it is "
                       "on), and the backup is made at the next update",
                       refused.message());
  return std::nullopt;
}

std::optional<std::string> todays_name_problem(const fs::path& db, std::int64_t today) {
  const fs::path target = backup_dir(db) / fmt::format("{}.{}.bak", name_of(db), today);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (!fs::exists(st) || fs::is_regular_file(st)) return std::nullopt;
  return fmt::format("backups/{} is in the way ({}); move it out of the backups folder, and the backup is made at "
                     "the next update",
                     name_of(target), fs::is_directory(st) ? "a folder" : "not a plain file");
}

std::optional<std::string> restore_room_problem(const fs::path& db, const fs::path& backup) {
  std::error_code ec;
  const auto need = fs::file_size(backup, ec);
  if (ec) return std::nullopt;  // the restore meets what is wrong with the file
  const std::int64_t free = free_bytes(db.parent_path());
  if (free >= static_cast<std::int64_t>(need)) return std::nullopt;
  return fmt::format("restoring {} needs {} free to restore, only {} are free on the data drive", name_of(backup),
                     room_text(static_cast<std::int64_t>(need), /*round_up=*/true), room_text(free));
}

std::optional<bool> restorable(const fs::path& backup, const std::function<bool()>& give_up) {
  const BackupCheck c = judge_backup(backup, {}, give_up);
  if (c.kind == Kind::cut) return std::nullopt;
  return c.kind == Kind::usable;
}


std::optional<bool> database_sound(const fs::path& db) { return live_check(db, "PRAGMA quick_check"); }

std::optional<bool> database_intact(const fs::path& db) { return live_check(db, "PRAGMA integrity_check"); }

std::int64_t backup_due_day(const fs::path& db, std::int64_t today, std::string_view exchange) {
  // A backup named after today was made while the clock ran ahead: it is not this week's, or
  // a clock once set forward would hold off every backup until that date. Nor is another
  // database's file named like a backup.
  for (const auto& b : backups(db, today)) {
    const std::int64_t made = *backup_date(name_of(b));
    if (made > today) break;  // the rest are named after today too
    // Only a backup the restore could use holds off the next one: never a file of another
    // kind that has a backup's name (today's name taken on the day a backup was due, say).
    // Nor one the drive does not give now (damaged here means its header cannot be read).
    const Kind kind = backup_identity(b, exchange).kind;
    if (kind == Kind::foreign || kind == Kind::empty || kind == Kind::not_whole || kind == Kind::damaged) continue;
    // Nor one recorded bad: the restore tries it last. A verdict may hurry a backup, never hold
    // one off.
    if (const auto v = remembered(b); v && !v->bad.empty()) continue;
    return util::add_days(made, BACKUP_EVERY_DAYS);
  }
  return today;
}

bool backup_due(const fs::path& db) { return backup_due_with(current_timing(), db); }

namespace {

// A backup may wait for its day only while one that the restore could use may exist: with none
// that even looks whole, the next one is made now (unless one is being checked).
bool no_whole_backup(const fs::path& db) {
  const auto all = backups(db);
  return !all.empty() && !any_check_running() && std::none_of(all.begin(), all.end(), looks_whole);
}

// Whether the live database holds a bar or a stored day; nothing when that cannot be read (the
// copy then meets whatever stands in the way).
std::optional<bool> holds_a_day(const fs::path& db) {
  try {
    Conn c(db, std::nullopt);
    return !empty_cause(c);
  } catch (const StoreError&) {
    return std::nullopt;
  }
}

}  // namespace

bool backup_wanted(const fs::path& db, std::string_view exchange) {
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return false;
  const std::int64_t now = today(current_timing());
  if (backup_due_day(db, now, exchange) > now && !no_whole_backup(db)) return false;
  return holds_a_day(db) != false;
}

std::string weekly_backup(const fs::path& db, int keep, bool force, const Progress& progress, std::string_view label) {
  std::error_code ec;
  if (!fs::exists(db, ec) || keep < 1) return "";
  Timing h = current_timing();
  if (!force && !backup_due_with(h, db, label) && !no_whole_backup(db)) return "";
  // Nothing stored yet (a first update): nothing to keep, and a backup of it would stand for a
  // week in place of one that holds the days.
  if (holds_a_day(db) == false) return "";
  if (marked_damaged(db)) {
    marked_not_copied(db);
    return std::string(BACKUP_FAILED);
  }
  Progress say = progress ? progress : [](const std::string&, std::int64_t, std::int64_t) {};
  std::unique_lock lock(state().disk, std::try_to_lock);
  if (!lock.owns_lock()) {
    say(fmt::format("{} - waiting for the other exchange's backup to finish (one at a time is faster)", TITLE), 0, 0);
    logger.info("{} waits for the other exchange's weekly backup (one at a time)",
                label.empty() ? name_of(db) : std::string(label));
    lock.lock();
  }
  return weekly_backup_locked(h, db, keep, say, std::string(label));
}

void wait_for_checks(double timeout) {
  for (auto& c : all_checks()) {
    if (timeout > 0 && !c->done.wait(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::duration<double>(timeout))))
      continue;
    join_check(*c);
  }
}

void wait_for_checks(const std::function<bool()>& give_up) {
  for (auto& c : all_checks()) {
    while (!c->done.wait(std::chrono::milliseconds(100)))
      if (give_up()) return;
    join_check(*c);
  }
}

std::vector<fs::path> take_unrestorable() {
  State& st = state();
  std::lock_guard lock(st.unrestorable_mu);
  return std::exchange(st.unrestorable, {});
}

std::vector<fs::path> take_failed_backups() {
  State& st = state();
  std::lock_guard lock(st.unrestorable_mu);
  return std::exchange(st.failed, {});
}

std::vector<CheckFailure> take_check_failures() {
  State& st = state();
  std::lock_guard lock(st.unrestorable_mu);
  st.unrestorable.clear();
  st.failed.clear();
  return std::exchange(st.failures, {});
}

fs::path damaged_flag(const fs::path& db) { return with_suffix(db, ".check_failed"); }

void flag_damaged(const fs::path& db) { flag_damaged_with(current_timing(), db); }

std::optional<fs::path> restorable_backup(const fs::path& db, std::string_view exchange) {
  return first_usable(current_timing(), db, exchange, false);
}

namespace {

// The restore copies this process is writing now (their paths), so that no sweep of another
// exchange's run takes one. A copy is added under the lock that makes its file and leaves the set
// once the file is renamed into place or removed. Guarded by restores_mu.
std::mutex& restores_mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
std::vector<fs::path>& live_restores() {
  static auto* live = new std::vector<fs::path>();
  return *live;
}

// A new, empty temporary file "<db name>.restore.<process id>.<6 random characters>" beside db,
// in live_restores until the object goes.
class RestoreCopy {
 public:
  explicit RestoreCopy(const fs::path& db) {
    std::string name = with_suffix(db, fmt::format(".restore.{}.XXXXXX", ::getpid())).string();
    std::lock_guard lock(restores_mu());
    const util::UniqueFd fd(util::disk().temporary_file(name, 0, db));
    if (fd.get() < 0) util::throw_errno("cannot create", name);
    path_ = name;
    live_restores().push_back(path_);
  }
  ~RestoreCopy() {
    std::lock_guard lock(restores_mu());
    auto& live = live_restores();
    live.erase(std::remove(live.begin(), live.end(), path_), live.end());
  }
  RestoreCopy(const RestoreCopy&) = delete;
  RestoreCopy& operator=(const RestoreCopy&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether `rest`, the part of a name after "<db name>.restore.", is what a restore gives its copy:
// six characters of mkstemp's, after the process id and a dot from this version on (*pid, 0 for
// an older version's copy).
bool restore_copy_name(std::string_view rest, long* pid) {
  const auto random6 = [](std::string_view t) {
    return t.size() == 6 &&
           std::all_of(t.begin(), t.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); });
  };
  *pid = 0;
  if (random6(rest)) return true;
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || !random6(rest.substr(dot + 1))) return false;
  if (!util::all_digits(std::string(rest.substr(0, dot)))) return false;
  *pid = std::stol(std::string(rest.substr(0, dot)));
  return true;
}

// Puts the checked copy `temp` in db's place. db stays beside it as "<db>.damaged", its "-wal"
// as "<db>.damaged-wal" (that journal belongs to the damaged file, and left beside the restored
// one SQLite would read it into it); "-shm" is only an index of the journal and goes. When db
// can be hard-linked under its new name it never leaves its path until the rename replaces it;
// on a drive without hard links it is renamed aside and renamed back should the last step fail.
// Throws std::system_error or std::filesystem::filesystem_error; db is then back in place.
void swap_into_place(const fs::path& db, const fs::path& temp) {
  const fs::path damaged = with_suffix(db, ".damaged");
  const fs::path wal = with_suffix(db, "-wal"), damaged_wal = with_suffix(db, ".damaged-wal");
  std::error_code ec;
  const bool had_db = fs::exists(fs::symlink_status(db, ec));
  do_remove(damaged);
  do_remove(damaged_wal);
  bool linked = false, moved = false;
  if (had_db) {
    if (util::disk().link(db, damaged) == 0) {
      linked = true;
    } else {
      do_rename(db, damaged);
      moved = true;
    }
  }
  bool wal_moved = false;
  try {
    if (fs::exists(fs::symlink_status(wal, ec))) {
      do_rename(wal, damaged_wal);
      wal_moved = true;
    }
    do_remove(with_suffix(db, "-shm"));
    do_rename(temp, db);
  } catch (...) {
    if (wal_moved) remove_quietly(wal), util::disk().rename(damaged_wal, wal);
    if (moved) util::disk().rename(damaged, db);
    if (linked) remove_quietly(damaged);
    throw;
  }
}

}  // namespace

namespace {

// A backup whose copy failed for the backup's own sake (it could not be read, or its copy fails
// the check): the word of its verdict and the cause.
struct CopyFault {
  std::string_view bad;
  std::string cause;
};

// Copies backup beside db, checks the copy in full and puts it in db's place. Nothing when it is
// in place; the fault when the backup itself is to blame (db then stays as it was and the
// temporary copy is gone). Throws std::system_error or std::filesystem::filesystem_error for any
// other failure (the data drive's), with db as it was and the copy gone.
std::optional<CopyFault> copy_into_place(const fs::path& db, const fs::path& backup, std::string_view exchange) {
  std::optional<RestoreCopy> copy;
  fs::path temp;
  try {
    temp = copy.emplace(db).path();
    std::string read_fault;
    copy_bytes(backup, temp, {}, &read_fault);
    struct stat sb {};
    if (read_fault.empty() && ::stat(backup.c_str(), &sb) != 0) read_fault = read_error_cause(errno);
    if (!read_fault.empty()) {
      remove_quietly(temp);
      return CopyFault{BAD_UNREADABLE, "it " + read_fault};
    }
    util::disk().chmod(temp, sb.st_mode & 07777);
    struct timespec times[2] = {sb.st_atim, sb.st_mtim};
    if (util::disk().set_times(temp, times) != 0) util::throw_errno("cannot set the times of", temp);
    const BackupCheck c = judge(temp, exchange, {}, Depth::full, false);
    // The copy on the data drive that cannot be read again is that drive's fault.
    if (c.unreadable) throw std::system_error(EIO, std::generic_category(), "its copy " + c.cause);
    if (c.kind != Kind::usable) {
      remove_quietly(temp);
      return CopyFault{BAD_DAMAGED, "its copy " + (c.cause.empty() ? std::string("failed its check") : c.cause)};
    }
    swap_into_place(db, temp);
    return std::nullopt;
  } catch (...) {
    if (!temp.empty()) remove_quietly(temp);
    throw;
  }
}

}  // namespace

bool restore_latest(const fs::path& db, std::string_view exchange) {
  Timing h = current_timing();
  const auto failed = [&](const fs::path& backup, const std::string& cause) {
    return RestoreFailed(SQLITE_IOERR, fmt::format("Database {} could not be restored from {}: {}; it stays as it "
                                                   "was, marked damaged, and the restore is tried again at the "
                                                   "next update",
                                                   name_of(db), name_of(backup), cause));
  };
  // The backups passed over, logged before the next is tried: a few one by one, many in one line.
  std::vector<std::pair<fs::path, std::string>> skipped;
  const auto say_skipped = [&] {
    log_skipped(db, skipped);
    skipped.clear();
  };
  // The backups whose copies failed for their own sake, with the causes.
  std::vector<std::pair<fs::path, std::string>> bad;
  std::optional<readers::Replacing> turn;
  // A backup recorded bad is read again, after every other: a read error may have passed.
  for (const auto& [b, retry] : restore_order(h, db)) {
    const BackupCheck c = judge(b, exchange, {}, Depth::full, true, retry);
    if (c.kind != Kind::usable) {
      const std::string cause = skip_cause(c);
      skipped.emplace_back(b, retry && !cause.empty() ? "it was recorded bad when last used and " + cause : cause);
      continue;
    }
    say_skipped();
    if (retry)
      logger.info("Backup {} was recorded bad when last used but reads whole and passes its check now; it is tried",
                  name_of(b));
    if (const auto room = restore_room_problem(db, b)) throw failed(b, *room + "; free some space");
    if (!turn) {
      // This program's other exchange may be reading the database for its comparison: it is
      // waited for, not taken for another program, and no new reader opens the file until it is
      // in place.
      turn.emplace(db, std::chrono::milliseconds(h.reader_wait_ms));
      if (turn->still_read())
        throw DatabaseBusy(SQLITE_BUSY, fmt::format("Database {} is still being read by this program's other "
                                                    "exchange run; its restore is tried again at the next update",
                                                    name_of(db)));
      std::error_code ec;
      if (fs::exists(db, ec)) {
        // Another connection that holds the database would lose its work, or keep writing into
        // the file moved aside: such a database is never replaced.
        Conn probe(db, std::nullopt);
        probe.exec("PRAGMA locking_mode=EXCLUSIVE");
        int rc = sqlite3_exec(probe.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
        if (is_busy_code(rc)) throw busy_error(db, rc, sqlite3_errmsg(probe.get()));
        sqlite3_exec(probe.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    // The backup is copied beside the database and checked there before anything is replaced: a
    // read error, a drive gone or a full disk on the way leaves the database as it was.
    std::optional<CopyFault> fault;
    try {
      fault = copy_into_place(db, b, exchange);
    } catch (const fs::filesystem_error& e) {
      throw failed(b, fmt::format("{}: {}", e.path1().string(), e.code().message()));
    } catch (const std::system_error& e) {
      throw failed(b, e.what());
    }
    if (!fault) {
      logger.warning("Database {} restored from {}", name_of(db), name_of(b));
      return true;
    }
    // What the file held when it was checked is not what it gives now: it is recorded bad, which
    // puts it after every other backup the next time; the next one is tried now.
    remember_bad(b, fault->bad, fault->cause);
    logger.warning("Backup {} cannot be used: {}; it is recorded bad, and later restores try it after the others",
                   name_of(b), fault->cause);
    bad.emplace_back(b, fault->cause);
  }
  say_skipped();
  if (bad.empty()) return false;
  if (bad.size() == 1)
    throw RestoreFailed(SQLITE_IOERR,
                        fmt::format("Database {} could not be restored from {}: {}, and no other backup passes its "
                                    "check; it stays as it was, marked damaged, and the restore is tried again at "
                                    "the next update",
                                    name_of(db), name_of(bad[0].first), bad[0].second));
  std::vector<std::string> each;
  for (const auto& [b, cause] : bad) each.push_back(fmt::format("{}: {}", name_of(b), cause));
  throw RestoreFailed(SQLITE_IOERR,
                      fmt::format("Database {} could not be restored from any of the {} backups tried ({}); it stays "
                                  "as it was, marked damaged, and the restore is tried again at the next update",
                                  name_of(db), bad.size(), util::join(each, "; ")));
}

std::size_t remove_restore_leftovers(const fs::path& db) {
  const std::string prefix = name_of(db) + ".restore.";
  std::vector<std::pair<fs::path, std::string>> gone;
  try {
    std::lock_guard lock(restores_mu());
    std::error_code ec;
    const auto entries = util::folder_entries(db.parent_path(), ec);
    if (!entries) return 0;
    const auto& live = live_restores();
    for (const auto& e : *entries) {
      long pid = 0;
      if (!e.regular || !e.name.starts_with(prefix) ||
          !restore_copy_name(std::string_view(e.name).substr(prefix.size()), &pid))
        continue;
      const fs::path p = db.parent_path() / e.name;
      if (std::find(live.begin(), live.end(), p) != live.end()) continue;
      // Another process's restore that is still running (one of another data folder's job, say,
      // were the folders shared): not this run's to take.
      if (pid > 0 && pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
      try {
        if (do_remove(p)) gone.emplace_back(p, "");
      } catch (const fs::filesystem_error& err) {
        logger.warning("{}, left by a restore that was cut off, could not be removed ({})", e.name,
                       err.code().message());
      }
    }
  } catch (...) {
    // A folder that cannot be looked at, or was replaced: nothing is swept now.
  }
  if (!gone.empty())
    logger.info("{} copy(ies) of a backup left beside {} by a restore that was cut off removed: {}", gone.size(),
                name_of(db), few(gone));
  return gone.size();
}

void set_timing(Timing timing) {
  State& st = state();
  std::lock_guard lock(st.timing_mu);
  st.timing = std::move(timing);
}

}  // namespace kestrix::maintenance
