// The "export" step of a run: its start (ticked formats, manual file, folder migration,
// confirmed events, the skip when nothing changed), the full-or-incremental decision and the
// one-time check of the text files' ends. Symbols: export/symbols.cpp; folders and
// writers: export/layouts.cpp.
#include "kestrix/export/export.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kestrix/store/rebuild_list.hpp"
#include "kestrix/adjust/crossfix.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/platform/machine.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

namespace ascii = exporters::ascii;
namespace fs = std::filesystem;

// The first column of the single row of a counting query.
std::int64_t count(sqlite3* con, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(con, sql, -1, &st, nullptr);
  std::int64_t n = 0;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  const std::string msg = rc == SQLITE_ROW ? "" : sqlite3_errmsg(con);
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) throw store::StoreError(rc, msg);
  return n;
}

// The items of the input fingerprint, printed: integers in decimal, none as "None", pairs in
// parentheses, texts quoted.
std::string opt_int(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string opt_text(const std::optional<std::string>& v) { return v ? _quoted(*v) : "None"; }
std::string pair_text(const std::string& a, const std::string& b) { return "(" + a + ", " + b + ")"; }

// (modification time in nanoseconds, size) of the manual file, or None when it does not exist.
std::string file_status(const fs::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return "None";
  const std::int64_t ns = static_cast<std::int64_t>(sb.st_mtim.tv_sec) * 1'000'000'000 + sb.st_mtim.tv_nsec;
  return pair_text(std::to_string(ns), std::to_string(static_cast<std::int64_t>(sb.st_size)));
}

// The settings that shape the exported files, as sorted-key JSON.
std::string settings_text(const config::Settings& s) {
  nlohmann::ordered_json j = s.to_json();
  for (std::string_view key : INPUT_FREE_SETTINGS) j.erase(std::string(key));
  return util::dump(j, {.sort_keys = true});
}

RunResult short_result() {
  RunResult r = Record::object();
  r["symbols"] = 0;
  return r;
}

}  // namespace

std::string _quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string export_fingerprint(const config::Settings& s, const std::vector<std::string>& text_fmts,
                               const StockDirs& dirs) {
  std::vector<std::string> sorted = text_fmts;
  std::sort(sorted.begin(), sorted.end());
  const auto& cv = s.corvtool;
  nlohmann::ordered_json corvtool = {{"columns", cv.columns},     {"date_format", cv.date_format},
                                     {"delimiter", cv.delimiter}, {"extension", cv.extension},
                                     {"header", cv.header}};
  nlohmann::ordered_json folders = nlohmann::ordered_json::object();
  for (const auto& f : text_fmts) folders[f] = dirs.at(f).string();
  const nlohmann::ordered_json fp = {std::string(LAYOUT_MARK), sorted, s.series, corvtool, folders};
  return util::dump(fp, {.sort_keys = true});
}

bool ExportRun::file_exists(const fs::path& file) {
  const std::string& full = file.native();
  const std::size_t cut = full.rfind('/');
  if (cut == std::string::npos) return file_exists(".", full);
  return file_exists(std::string_view(full).substr(0, cut), full.substr(cut + 1));
}

bool ExportRun::file_exists(std::string_view dir, const std::string& name) {
  auto it = listed.find(dir);
  if (it == listed.end()) {
    // A folder that cannot be listed (missing, or refused) is asked file by file.
    std::error_code ec;
    it = listed.emplace(std::string(dir), util::folder_names(fs::path(dir), ec)).first;
  }
  if (!it->second) {
    std::error_code ec;
    return fs::exists(fs::path(dir) / name, ec);
  }
  return it->second->contains(name);
}

bool ExportRun::text_file_exists(std::string_view fmt, const std::string& sym, const config::Settings& s) {
  // Paths are costly to make (each holds its parts), so the folder and the name go apart.
  if (fmt == "nt8") {
    const auto placed = nt->placed_file(sym);
    if (!placed) return file_exists(nt->path(sym));
    return file_exists(nt->root.native() + "/" + placed->first, placed->second);
  }
  const std::string& dir = dirs.at(fmt).native();
  if (fmt == "csv") return file_exists(dir, ascii::csv_name(sym));
  if (fmt == "amibroker") return file_exists(dir, ascii::amibroker_name(sym));
  return file_exists(dir, ascii::corvtool_name(sym, s.corvtool));
}

fs::path ExportRun::path(std::string_view fmt, const std::string& sym, const config::Settings& s) const {
  if (fmt == "csv") return ascii::csv_path(dirs.at("csv"), sym);
  if (fmt == "nt8") return nt->path(sym);
  if (fmt == "amibroker") return ascii::amibroker_path(dirs.at("amibroker"), sym);
  return ascii::corvtool_path(dirs.at("corvtool"), sym, s.corvtool);
}

std::string Runner::_export_inputs(const std::vector<std::string>&) {
  const std::string manual = file_status(p.manual_actions_path);
  sqlite3* con = store->con();
  std::vector<std::string> items;
  items.push_back(std::to_string(EXPORT_SCHEME));
  items.push_back(opt_int(store->last_ok_day()));
  items.push_back(std::to_string(count(con, "SELECT COUNT(*) FROM days WHERE status='ok'")));
  items.push_back(std::to_string(count(con, "SELECT COUNT(*) FROM corp_actions")));
  items.push_back(std::to_string(count(con, "SELECT COUNT(*) FROM symbol_changes")));
  const auto backfill = store->backfill_stats();
  items.push_back(pair_text(std::to_string(backfill.codes), std::to_string(backfill.rows)));
  const auto index = store->index_stats();
  items.push_back(pair_text(std::to_string(index.rows), opt_int(index.last)));
  items.push_back(std::to_string(count(con, "SELECT COUNT(*) FROM watchlists")));
  items.push_back(manual);
  items.push_back(opt_text(store->get_meta("tail_repair")));
  items.push_back(opt_text(store->get_meta(crossfix::SIG_KEY)));
  items.push_back(_quoted(settings_text(s)));
  return "[" + util::join(items, ", ") + "]";
}

std::optional<RunResult> Runner::_export_start(ExportRun& e) {
  for (const auto& [fmt, ticked] : s.exports)
    if (ticked) e.fmts.push_back(fmt);
  if (e.fmts.empty()) return short_result();
  _check_folder();

  // A write of the manual file killed half-way left its temporary file in the data folder;
  // nothing writes the file once it is there, so the export sweeps it as it sweeps its own.
  util::remove_stale_temp_files(p.manual_actions_path.parent_path());
  // Creates a missing file with its help lines; read once for the whole export.
  _name_refused_manual();
  _export_manual = corpactions::load_manual(p.manual_actions_path);

  layout::follow_data_folder(p, *store);  // a moved data folder appends as before
  try {
    moved_folders = !layout::migrate(p, *store, e.rename).empty();
  } catch (const layout::MoveBlocked& err) {
    log().warning("{}", err.what());
    store->set_meta("export_inputs", "");
    RunResult r = short_result();
    r["locked"] = {"export folders"};
    r["warnings"] = {err.what()};
    r["moved_error"] = err.what();
    return r;
  }

  CrossfixContext ctx(*this);
  crossfix::refresh(ctx);

  _lost_export_folders(e);
  const std::string inputs = _export_inputs(e.fmts);
  const auto stored = store->get_meta("export_inputs");
  const bool same = stored && *stored == inputs;
  const bool folders = e.lost.empty() && e.remade.empty() && std::all_of(e.fmts.begin(), e.fmts.end(), [&](const std::string& f) {
    std::error_code ec;  // a folder that cannot be looked at counts as missing
    return fs::exists(p.export_dir(f), ec);
  });
  if (!e.force && same && folders) {
    log().info("Exports already up to date - nothing to do");
    progress("Exports already up to date", 1, 1);
    RunResult r = short_result();
    r["skipped"] = true;
    return r;
  }
  // The stored fingerprint says "these inputs were exported whole". An export run over the
  // same inputs (forced, or for a deleted folder) may stop half-way, so the mark goes first.
  if (same) store->set_meta("export_inputs", "");
  return std::nullopt;
}

namespace {

// Reads the bars stored below what the files may hold, and sends each stock whose stored state
// reaches one of them to the full rewrite (its state dropped, its key in e.late).
void late_stocks(store::Store& store, ExportRun& e) {
  e.late_seen = store.late_bars();
  if (e.late_seen.empty()) return;
  std::erase_if(e.states, [&](const auto& kv) {
    const auto* pieces = e.pieces.find(kv.first);
    if (!pieces) return false;
    // Only the earliest late bar of a raw symbol is known: one before the piece may stand for
    // others inside it.
    const bool late = std::any_of(pieces->begin(), pieces->end(), [&](const corpactions::SymbolPiece& piece) {
      const auto it = e.late_seen.find(piece.symbol);
      return it != e.late_seen.end() && it->second < piece.to && it->second <= kv.second.last_date;
    });
    if (late) e.late.insert(kv.first);
    return late;
  });
}

}  // namespace

void Runner::_lost_export_folders(ExportRun& e) {
  std::optional<std::int64_t> written_to;  // the newest day of the stored states, read once
  for (auto it = e.fmts.begin(); it != e.fmts.end();) {
    const std::string key = std::string(LEFT_OUT_META) + *it;
    const fs::path dir = p.export_dir(*it);
    const auto state = layout::custom_folder_state(p, *store, *it);
    const bool unknown = state == layout::CustomFolder::unknown_drive;
    const bool lost = state == layout::CustomFolder::lost || unknown;
    const bool read_only = !lost && util::on_read_only_drive(dir);
    if (state == layout::CustomFolder::removed && !read_only) {
      log().info("{}: Export folder {} was missing and has been made again; every stock was written whole", x,
                 dir.string());
      e.remade.insert(*it);
    }
    if (!lost && !read_only) {
      if (!store->get_meta(key, "").value_or("").empty()) store->set_meta(key, "");
      ++it;
      continue;
    }
    const auto name = config::platform_folder(*it);
    const std::string_view shown = name ? *name : std::string_view(*it);
    if (unknown)
      log().error("{}: {}. The {} files are not written now; the next export brings them up to date once the folder "
                  "is there.",
                  x, config::unknown_export_folder_message(dir.string()), shown);
    else if (lost)
      log().error("{}: {}. The {} files are not written now; the next export brings them up to date once it is back.",
                  x, config::lost_export_folder_message(dir.string(), layout::custom_folder_drive(*store, *it)), shown);
    else
      log().error("{}: {}. The {} files are not written now; the next export brings them up to date once the drive "
                  "can be written again.",
                  x, config::read_only_export_folder_message(dir.string()), shown);
    if (store->get_meta(key, "").value_or("").empty()) {
      if (!written_to) {
        written_to = 0;
        for (const auto& [sym, st] : store->export_states()) written_to = std::max(*written_to, st.last_date);
      }
      if (*written_to > 0) store->set_meta(key, std::to_string(*written_to));
    }
    e.lost.set(*it, dir);
    if (read_only) e.read_only.insert(*it);
    if (unknown) e.unknown_drive.insert(*it);
    it = e.fmts.erase(it);
  }
}

void Runner::_export_mode(ExportRun& e) {
  for (const auto& f : e.fmts)
    if (f != "metastock") e.text_fmts.push_back(f);
  // A format left out for its folder keeps its place in the fingerprint: its files are the
  // same as before, and the others go on appending.
  std::vector<std::string> fp_fmts = e.text_fmts;
  StockDirs fp_dirs = e.dirs;
  for (const auto& [f, dir] : e.lost) {
    if (f == "metastock") continue;
    fp_fmts.push_back(f);
    fp_dirs.set(f, dir);
  }
  e.fp = export_fingerprint(s, fp_fmts, fp_dirs);
  const auto stored = store->get_meta("export_fp");
  e.full = !stored || *stored != e.fp;
  e.states = e.full ? std::map<std::string, store::ExportState>{} : store->export_states();
  if (e.nt && e.full) e.nt->remove_legacy();
  e.redo = accuracy::pending_rebuild(s, x);
  late_stocks(*store, e);
  if (!e.late.empty())
    log().info("{}: {} stock(s) rewritten in full: bars were added at or before the last day of their files", x,
               e.late.size());
}

namespace {

// What the one-time check finds at the ends of a stock's text files: a day repeated (or going
// back in time) at the end of any of them, and how many of them the disk lost part of.
struct TailFinding {
  bool repeated = false;
  char cut = 0;  // files, at most one per text format
  bool bad() const { return repeated || cut > 0; }
};

// How many dates at the end of each file must rise.
constexpr std::size_t TAIL_DATES = 12;

TailFinding tail_finding(const ExportRun& e, const std::string& sym, const config::Settings& s) {
  TailFinding found;
  for (const auto& f : e.text_fmts) {
    const fs::path file = e.path(f, sym, s);
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    const ascii::FileEnd end = ascii::file_end(file, f, &s.corvtool, TAIL_DATES);
    if (end.kind == ascii::FileEnd::Kind::cut) ++found.cut;
    else if (!end.dates_rise()) found.repeated = true;
  }
  return found;
}

// The stocks' files, looked at in runs of TAIL_PROGRESS_EVERY stocks on several threads: each
// file costs a few system calls and nothing else. The caller takes the runs in order.
class TailCheck {
 public:
  TailCheck(const ExportRun& e, const config::Settings& s, std::vector<const std::string*> syms)
      : e_(e), s_(s), syms_(std::move(syms)), runs_((syms_.size() + TAIL_PROGRESS_EVERY - 1) / TAIL_PROGRESS_EVERY) {
    const auto threads = std::min<std::size_t>(runs_.size(), static_cast<std::size_t>(std::clamp(platform::usable_cores(), 1, 8)));
    for (std::size_t t = 0; t < threads; ++t) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {  // no more threads: those started take every run
        break;
      }
    }
    if (threads_.empty()) work();  // none at all: the runs are checked here, before take
  }
  ~TailCheck() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::size_t runs() const { return runs_.size(); }
  // The findings of run r, one per stock (a null symbol's finds nothing); raises a check's error.
  std::vector<TailFinding> take(std::size_t r) {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return runs_[r].ready; });
    if (runs_[r].error) std::rethrow_exception(runs_[r].error);
    return std::move(runs_[r].found);
  }

 private:
  struct Run {
    bool ready = false;
    std::vector<TailFinding> found;
    std::exception_ptr error;
  };
  void work() {
    for (std::size_t r; !stop_ && (r = next_++) < runs_.size();) {
      Run got;
      try {
        const std::size_t end = std::min(syms_.size(), (r + 1) * TAIL_PROGRESS_EVERY);
        for (std::size_t i = r * TAIL_PROGRESS_EVERY; i < end; ++i)
          got.found.push_back(syms_[i] ? tail_finding(e_, *syms_[i], s_) : TailFinding{});
      } catch (...) {
        got.error = std::current_exception();
      }
      got.ready = true;
      {
        std::lock_guard lock(mu_);
        runs_[r] = std::move(got);
      }
      done_.notify_all();
    }
  }

  const ExportRun& e_;
  const config::Settings& s_;
  const std::vector<const std::string*> syms_;  // null: no file symbol
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Run> runs_;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace

void Runner::_tail_repair(ExportRun& e) {
  if (!e.states.empty() && store->get_meta("tail_repair") != std::string(TAIL_REPAIR_MARK)) {
    std::vector<const std::string*> syms;
    for (const auto& [key, state] : e.states) {
      const std::string* sym = e.display.find(key);
      syms.push_back(sym && !sym->empty() ? sym : nullptr);
    }
    std::vector<std::string> bad, repeated;
    const int n = static_cast<int>(syms.size());
    TailCheck check(e, s, syms);
    for (std::size_t r = 0; r < check.runs(); ++r) {
      const int j = static_cast<int>(r * TAIL_PROGRESS_EVERY);
      progress("Checking the ends of your files (" + util::thousands(j) + "/" + util::thousands(n) + ")", j, n);
      const std::vector<TailFinding> found = check.take(r);
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].bad()) continue;
        bad.push_back(*syms[r * TAIL_PROGRESS_EVERY + i]);
        if (found[i].repeated) repeated.push_back(bad.back());
        e.n_cut += static_cast<std::size_t>(found[i].cut);  // told with the export's count of cut files
      }
    }
    if (!repeated.empty()) {
      const std::vector<std::string> named(repeated.begin(),
                                           repeated.begin() + std::min(repeated.size(), TAIL_WARN_NAMES));
      log().warning(
          "{}: {} stock file(s) had a repeated day at the end (an update was interrupted); they are written "
          "again in full: {}",
          x, repeated.size(), util::join(named, ", "));
    }
    e.redo.insert(bad.begin(), bad.end());
    _tail_repair_pending = true;
  }

  if (e.redo.contains("*")) {
    log().info("{}: all files are written again in full (rebuild check)", x);
    e.states.clear();
  } else if (!e.redo.empty()) {
    std::erase_if(e.states, [&](const auto& kv) {
      const std::string* sym = e.display.find(kv.first);
      return sym && e.redo.contains(*sym);
    });
    log().info("{}: {} stock(s) rewritten in full after the rebuild check", x, e.redo.size());
  }
}

RunResult Runner::export_(bool force) {
  store->set_lean_reads(true);
  struct Lean {
    store::Store& st;
    ~Lean() {
      try {
        st.set_lean_reads(false);
      } catch (...) {  // a closed connection: nothing to give back
      }
    }
  } lean{*store};
  // The manual file is read afresh by each export and by what runs outside one.
  struct ManualOnce {
    std::optional<corpactions::EventOverrides>& file;
    ~ManualOnce() { file.reset(); }
  } manual_once{_export_manual};
  ExportRun e;
  e.force = force;
  if (auto done = _export_start(e)) return *done;
  _export_symbols(e);
  _export_layouts(e);
  open_file_systems(e);
  _export_mode(e);
  _tail_repair(e);
  _export_prepare(e);
  try {
    _export_stocks(e);
  } catch (...) {
    // Queued writes refer to this export's values: let them end before the error passes on.
    try {
      e.writes->finish();
    } catch (...) {
    }
    throw;
  }
  _export_summary(e);
  return _export_close(e);
}

}  // namespace kestrix::pipeline
