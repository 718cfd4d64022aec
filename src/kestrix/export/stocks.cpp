// The export's per-stock loop (the append path and the full rewrite of a stock), its summary
// and its closing: the index and watchlist files, the NinjaTrader 8 lists, the removal of files
// no stock owns any more, the AmiBroker extras, the review files and the quality report, the
// stored export states, the export token and the fingerprints that tell the next export where
// this one ended.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <bit>
#include <exception>
#include <map>
#include <memory>
#include <iterator>
#include <set>
#include <limits>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kestrix/store/rebuild_list.hpp"
#include "kestrix/adjust/adjust.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/writeback.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/memory.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
using exporters::metastock::MetaStockWriter;

// Stocks between two progress reports of the loop.
constexpr std::size_t PROGRESS_EVERY = 25;
// Stocks whose appends are prepared together, and the fewest for which the helpers are woken.
constexpr std::size_t APPEND_RUN = 256;
constexpr std::size_t APPEND_PER_THREAD = 16;
// Locked text files named in the warning about them.
constexpr std::size_t LOCKED_NAMED = 20;
// The quality report in the review folder.
constexpr std::string_view QUALITY_FILE = "quality_report.csv";

// What one stock brings to either path.
struct Stock {
  std::size_t index;  // in the export's order
  const std::string& key;
  const std::string& sym;
  const std::vector<corpactions::SymbolPiece>& pieces;
  const corpactions::ExDateFactors& ev;
  std::string sig;
  std::optional<store::ExportState> old;
  std::vector<MetaStockWriter*> writers;  // the stock tree, then the stock's watchlist trees
  bool stored = false;  // a piece's raw symbol has stored bars; then first and last are its span
  std::int64_t first = 0, last = 0;
  bool append = false;  // the append test passed: the stock's files may simply be extended
};

// The text files of a stock written whole instead of appended to (behind), and among them those
// found cut; after an export that did not end cleanly, the last data day of each file as its end
// was read, which the append keeps after (TextWrites::newer).
struct FilesBehind {
  TextFormats behind = 0;
  TextFormats cut = 0;
  TextEnds ends;
};

int count_of(TextFormats f) { return std::popcount(f); }

bool is_new_symbol(const ExportRun& e, const std::string& sym) {
  for (const auto& [from, to] : e.renames)
    if (to == sym) return true;
  return false;
}

bool text_files_exist(ExportRun& e, const std::string& sym, const config::Settings& s) {
  for (const auto& f : e.text_fmts)
    if (!e.text_file_exists(f, sym, s)) return false;
  return true;
}

// The notes of a stock's bars dated after `after`: range fixes, then price jumps on days that
// are not among the stock's ex-dates.
std::vector<store::ExportNote> notes_of(const std::vector<bars::QualityIssue>& issues, const bars::Bars& df,
                                        const corpactions::ExDateFactors& ev, std::int64_t after) {
  std::vector<store::ExportNote> rows;
  for (const auto& q : issues)
    if (q.date > after) rows.push_back({"q", q.date, q.issue, q.detail});
  for (std::int64_t d : adjust::suspicious_gaps(df))
    if (d > after && !ev.contains(d)) rows.push_back({"g", d, "", ""});
  return rows;
}

// The day a stock's files hold by its stored state: its last bar among `b` dated on or before
// the stored last date, or that date itself when b has none so early.
std::int64_t held_day(const bars::Bars& b, std::int64_t stored) {
  const auto d = b.d.span();
  const auto it = std::upper_bound(d.begin(), d.end(), stored);
  return it == d.begin() ? stored : *std::prev(it);
}

// The text formats whose file of the stock does not end on `held`, the day its stored state says
// its files hold, with a whole bar: a file left behind while its drive was away, restored from a
// backup or copied back (appended to, it would keep a hole for good), or one whose end the disk
// lost part of (cut: a power cut during an append, a copy that stopped; appended to, its last
// line would stay glued to the next). Either is written whole instead. A file that ends later is
// one that an export not ended cleanly extended (TextWrites::newer appends only what follows its
// end); after a clean end nothing may have, and it is written whole too. The date of a CorvTool
// layout whose dates cannot be read back is not judged, its line end is. One small read of each
// file's end, a little more for its last data day after an unclean end. Any thread.
FilesBehind files_behind(const ExportRun& e, const std::string& sym, std::int64_t held, const config::Settings& s) {
  FilesBehind out;
  for (const auto& f : e.text_fmts) {
    if (f == "nt8" && !e.nt) continue;
    const ascii::FileEnd end = ascii::file_end(e.path(f, sym, s), f, &s.corvtool, e.clean ? 0 : 1);
    out.ends.set(f, end.last_date());
    if (end.kind == ascii::FileEnd::Kind::cut) out.cut |= text_bit(f);
    if (end.kind != ascii::FileEnd::Kind::whole) {
      out.behind |= text_bit(f);
      continue;
    }
    if (!end.day) continue;
    if (*end.day < held || (*end.day > held && e.clean)) out.behind |= text_bit(f);
  }
  return out;
}

}  // namespace

// ---- The per-stock loop ------------------------------------------------------------------------

namespace {

// A stock's bars over its pieces from day `from` on, adjusted for its events and range-fixed.
bars::Bars fixed_from(Runner& r, const std::vector<corpactions::SymbolPiece>& pieces,
                      const corpactions::ExDateFactors& ev, std::int64_t from) {
  std::vector<corpactions::SymbolPiece> clipped = pieces;
  for (auto& piece : clipped) piece.from = std::max(piece.from, from);
  return bars::fix_range(bars::adjust(r.store->bars_for(clipped, r.s.series), ev)).first;
}

// The bars that give the stock's NinjaTrader 8 DAILY file its last DAILY_BARS bars, as a full
// write gives them: radj (its bars from lo_read on) when that holds enough or the stock has no
// older bar; else its bars read from further back, ever further while they are too few.
// REQUIRES: radj is not empty.
bars::Bars daily_bars(Runner& r, ExportRun& e, const Stock& st, const bars::Bars& radj, std::int64_t first) {
  constexpr std::size_t want = exporters::nt8::DAILY_BARS;
  if (radj.size() >= want || first >= radj.d[0]) return radj;
  if (e.daily_reach.empty()) {
    for (int days : {3 * static_cast<int>(want), 30 * static_cast<int>(want)})
      if (const std::int64_t d = r.store->recent_day(days); d != 0) e.daily_reach.push_back(d);
    e.daily_reach.push_back(0);
  }
  bars::Bars out = radj;
  for (const std::int64_t from : e.daily_reach) {
    if (from >= radj.d[0]) continue;
    out = fixed_from(r, st.pieces, st.ev, from);
    if (out.size() >= want || from <= first) break;
  }
  return out;
}

// Whether the stock's files may simply be extended: the append path's test, made before the
// stock's bars are read. REQUIRES: st.stored.
bool append_open(Runner& r, ExportRun& e, const Stock& st) {
  if (!e.notes_ready || !st.old || st.old->sig != st.sig || st.old->last_date > st.last) return false;
  if (is_new_symbol(e, st.sym)) return false;
  for (MetaStockWriter* w : st.writers)
    if (!w->last_date(st.sym)) return false;
  return text_files_exist(e, st.sym, r.s);
}

// What the append path learns of one stock before it records anything: the stock's recent
// bars, adjusted and range-fixed, and its MetaStock data files extended. Made for a run of
// stocks at once on several threads (prepare_append), then taken in order (append_stock).
struct AppendPrep {
  bool ready = false;  // false: append_stock reads the bars itself, on the store's connection
  bars::Bars recent;   // as read, from lo_read on
  bars::Bars radj;     // adjusted and range-fixed; empty when recent is
  std::vector<bars::QualityIssue> fixes;
  std::vector<MetaStockWriter::Appended> ms;  // one per writer of the stock
  FilesBehind whole;                          // files_behind: written whole, not appended to
  std::exception_ptr error;
};

// The first date the append path reads: the recent cut-off, or further back when a file
// ends before it.
std::int64_t append_from(const ExportRun& e, const Stock& st) {
  std::int64_t since = st.old->last_date;
  for (MetaStockWriter* w : st.writers) {
    const auto ld = w->last_date(st.sym);
    if (ld && *ld >= 0) since = std::min(since, *ld);  // a locked folder's -1 does not count
  }
  return e.cutoff != 0 ? std::min(since + 1, e.cutoff) : 0;
}

void adjust_and_extend(const ExportRun& e, const Stock& st, AppendPrep& p, const config::Settings& s) {
  p.whole = files_behind(e, st.sym, held_day(p.recent, st.old->last_date), s);
  if (p.recent.empty()) return;
  std::tie(p.radj, p.fixes) = bars::fix_range(bars::adjust(p.recent, st.ev));
  for (const MetaStockWriter* w : st.writers) p.ms.push_back(w->append_file(st.sym, p.radj));
}

// The part of the append path that touches only this stock's files and the run's read-only
// values: safe on any thread while the loop records nothing. REQUIRES: the append test passed.
void prepare_append(const ExportRun& e, const Stock& st, AppendPrep& p, const config::Settings& s) {
  try {
    std::optional<bars::Bars> got;
    if (e.recent_all) got = e.recent_all->get(st.pieces, append_from(e, st));
    if (!got) return;
    p.ready = true;
    p.recent = std::move(*got);
    adjust_and_extend(e, st, p, s);
  } catch (...) {
    p.error = std::current_exception();
  }
}

// The stock's bars for the NinjaTrader 8 DAILY set, with its REIMPORT copy when reimport: a
// REIMPORT file that cannot be written counts among the files not written.
void nt8_done(ExportRun& e, const Stock& st, const bars::Bars& df, bool reimport) {
  try {
    e.nt->done(st.sym, df, reimport);
  } catch (const std::system_error& err) {
    const fs::path file = exporters::nt8::nt8_path(e.nt->root / exporters::nt8::REIMPORT, e.nt->name(st.sym));
    e.writes->record(st.sym, "reimport", file, err,
                     fmt::format("NinjaTrader REIMPORT file for {} not written: {}", st.sym, err.what()));
  }
}

// A MetaStock data file the append found damaged, which the stock's whole write replaces: in the
// log each, and the first few among the export's warnings. One that an interrupted write left
// half written is counted for its folder, which the summary names once.
void note_ms_damage(Runner& r, ExportRun& e, const exporters::metastock::DamagedFile& d, bool interrupted) {
  constexpr std::size_t SHOWN = 5;
  if (interrupted) {
    ++e.half_written[d.file().parent_path().filename().string()];
    return;
  }
  std::string line = fmt::format("{}: MetaStock file {} is damaged: {}; it is written whole", r.x,
                                 shown_path(d.file(), r.s), d.problem());
  log().warning("{}", line);
  if (++e.n_ms_damaged <= SHOWN) e.damage_notes.push_back(std::move(line));
}

// The append path of one stock, in the loop's order; false when the stock must be rewritten
// whole instead. REQUIRES: the append test passed; p from prepare_append.
bool append_stock(Runner& r, ExportRun& e, const Stock& st, AppendPrep& p) {
  if (p.error) std::rethrow_exception(p.error);
  const std::int64_t first = st.first, last = st.last;
  const std::int64_t stored = st.old->last_date;
  if (!p.ready) {
    std::vector<corpactions::SymbolPiece> clipped = st.pieces;
    const std::int64_t lo_read = append_from(e, st);
    for (auto& piece : clipped) piece.from = std::max(piece.from, lo_read);
    p.recent = r.store->bars_for(clipped, r.s.series);
    adjust_and_extend(e, st, p, r.s);
  }

  bool ok = true;
  bool grew = false;  // any of its files got a bar
  if (p.recent.empty()) {
    for (MetaStockWriter* w : st.writers) ok = w->keep(st.sym) && ok;
    if (ok && e.nt) e.nt->keep(st.sym);
    if (ok && ticked(e.fmts, "amibroker")) {  // its last bar is read only should it be among the newest
      e.latest_unread.push_back({e.latest.size(), &st.key, last});
      e.latest.emplace_back(st.sym, bars::Bars{});
    }
  } else {
    const bars::Bars& radj = p.radj;
    const std::string& name = st.writers.empty() ? st.sym : e.name_of(*r.store, st.key);
    for (std::size_t k = 0; k < st.writers.size(); ++k) {
      // A MetaStock folder behind the others gets bars that the text files already have.
      const auto before = st.writers[k]->last_date(st.sym);
      if (p.ms[k].entry && before && p.ms[k].entry->last > *before) grew = true;
      st.writers[k]->append_done(st.sym, name, p.ms[k]);
      ok = p.ms[k].ok && ok;
    }
    if (ok) {
      bars::Bars part = bars::after(radj, stored);
      const bool fresh = !part.empty();
      grew = grew || fresh;
      const TextFormats extend = ALL_TEXT & ~p.whole.behind;
      if (fresh && extend) e.writes->submit_write(st.sym, std::move(part), true, extend, p.whole.ends);
      // Notes of days after the stored state replace those an interrupted export left behind.
      r.store->notes_replace_after(st.sym, stored, notes_of(p.fixes, radj, st.ev, stored));
      if (ticked(e.fmts, "amibroker")) e.latest.emplace_back(st.sym, bars::own_tail(radj, 1));
      if (e.nt && !(p.whole.behind & text_bit("nt8"))) {
        try {
          e.nt->done(st.sym, daily_bars(r, e, st, radj, first), false);
        } catch (const std::system_error& err) {
          log().warning("NinjaTrader DAILY file for {}: {}", st.sym, err.what());
        }
      }
    }
  }
  if (!ok) {
    for (const auto& a : p.ms)
      if (a.damaged) note_ms_damage(r, e, *a.damaged, a.interrupted);
    return false;
  }
  if (p.whole.behind) {
    // Files that do not end where the state says: their whole history, in their formats only.
    if (CheckedHistory history = checked_history(r.store->bars_for(st.pieces, r.s.series), st.ev)) {
      const bars::Bars& df = history->first;
      e.writes->submit_write(st.sym, df, false, p.whole.behind);
      // A file the disk lost part of holds the same history: it needs no import of its own.
      if (e.nt && (p.whole.behind & text_bit("nt8"))) nt8_done(e, st, df, !(p.whole.cut & text_bit("nt8")));
      grew = true;
    }
  }
  ++e.written;
  if (!p.whole.behind) ++e.n_fast;  // files written whole count as rewritten in full
  else e.in_full.insert(st.sym);
  e.n_cut += static_cast<std::size_t>(count_of(p.whole.cut));
  if (!grew) ++e.n_unchanged;
  e.new_states.push_back({st.key, st.sig, std::max(stored, last)});
  return true;
}

// The full rewrite of one stock: its whole history adjusted, checked and written anew.
void rewrite_stock(Runner& r, ExportRun& e, const Stock& st) {
  CheckedHistory history;
  if (!e.ahead || !e.ahead->take(st.index, history))
    history = checked_history(r.store->bars_for(st.pieces, r.s.series), st.ev);
  if (!history) return;
  ++e.written;
  e.in_full.insert(st.sym);
  auto& [df, issues] = *history;
  const std::int64_t last = df.last_date();
  r.store->notes_replace(st.sym, notes_of(issues, df, st.ev, std::numeric_limits<std::int64_t>::min()));
  if (!st.writers.empty()) {
    const std::string& name = e.name_of(*r.store, st.key);
    for (MetaStockWriter* w : st.writers) w->add(st.sym, name, df);
  }
  if (ticked(e.fmts, "amibroker")) e.latest.emplace_back(st.sym, bars::own_tail(df, 1));
  // A stock whose files the last export could not all write is written whole again; its history
  // changed only when it differs from the one that export wrote.
  const std::optional<Unwritten> unwritten = st.old ? parse_unwritten(st.old->sig) : std::nullopt;
  const bool sig_changed =
      st.old && (unwritten ? !unwritten->sig.empty() && unwritten->sig != st.sig : st.old->sig != st.sig);
  // Bars added at or before the end of its files change the stock's past as much as an event.
  const bool past_changed = sig_changed || e.late.contains(st.key);
  if (past_changed) e.changed.push_back(st.sym);
  if (past_changed && !sig_changed) e.days_added.push_back(st.sym);
  const bool append =
      st.old && st.old->sig == st.sig && st.old->last_date <= last && text_files_exist(e, st.sym, r.s);
  // Only files that end where the state says are appended to; the others are written whole.
  const FilesBehind whole = append ? files_behind(e, st.sym, held_day(df, st.old->last_date), r.s) : FilesBehind{};
  const TextFormats behind = whole.behind;
  e.n_cut += static_cast<std::size_t>(count_of(whole.cut));
  bars::Bars part = append ? bars::after(df, st.old->last_date) : df;
  const TextFormats extend = append ? ALL_TEXT & ~behind : ALL_TEXT;
  if (!part.empty() && extend) e.writes->submit_write(st.sym, std::move(part), append, extend, whole.ends);
  if (behind) e.writes->submit_write(st.sym, df, false, behind);
  if (e.nt)
    nt8_done(e, st, df,
             past_changed || (unwritten && unwritten->nt8) || is_new_symbol(e, st.sym) ||
                    (behind & ~whole.cut & text_bit("nt8")));
  e.whole.push_back(st.key);
  e.new_states.push_back({st.key, st.sig, last});
}

// The stocks that the append test turns away, whose whole histories are read ahead on `readers`
// threads. A stock the append path sends to the full rewrite unforeseen is read on the export's
// thread.
std::unique_ptr<ReadAhead> read_ahead(Runner& r, const std::vector<Stock>& stocks, int readers) {
  std::vector<ReadAhead::Job> jobs;
  for (const Stock& st : stocks)
    if (!st.append) jobs.push_back({st.index, st.pieces, st.ev});
  if (jobs.empty()) return nullptr;
  readers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(readers), jobs.size()));
  try {
    return std::make_unique<ReadAhead>(r.store->path(), r.s.series, std::move(jobs), readers, r.x);
  } catch (const store::StoreError& err) {  // the stocks are then read on the export's thread
    log().debug("{}: no reading ahead: {}", r.x, err.what());
    return nullptr;
  }
}

// Runs prepare_append for the stocks of [from, to) that take the append path, on this thread
// and the helpers.
void prepare_run(const ExportRun& e, const std::vector<Stock>& stocks, std::size_t from, std::size_t to,
                 std::vector<AppendPrep>& preps, BatchHelpers* helpers, const config::Settings& s) {
  std::vector<std::size_t> todo;
  for (std::size_t i = from; i < to; ++i)
    if (stocks[i].append) todo.push_back(i);
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (std::size_t k; (k = next++) < todo.size();) prepare_append(e, stocks[todo[k]], preps[todo[k] - from], s);
  };
  if (helpers && todo.size() > APPEND_PER_THREAD) {
    helpers->run(work);
  } else {
    work();
  }
}

// Every stock's values, in the export's order, as both paths take them.
std::vector<Stock> stocks_of(const ExportRun& e) {
  static const corpactions::ExDateFactors no_events;
  static const std::vector<std::string> no_lists;
  std::vector<Stock> out;
  out.reserve(e.symbols.size());
  for (std::size_t i = 0; i < e.symbols.size(); ++i) {
    const std::string& key = e.symbols[i];
    const std::string& sym = e.display.at(key);
    const auto* ev = e.events.find(key);
    Stock& st = out.emplace_back(Stock{i, key, sym, e.pieces.at(key), ev ? *ev : no_events, {}, std::nullopt, {}});
    if (const auto it = e.states.find(key); it != e.states.end()) st.old = it->second;
    if (e.ms) st.writers.push_back(e.ms.get());
    const auto lists = e.member_of.find(sym);
    for (const auto& list : lists == e.member_of.end() ? no_lists : lists->second)
      if (const auto w = e.wl_ms.find(list); w != e.wl_ms.end()) st.writers.push_back(w->second.get());
    st.stored = std::any_of(st.pieces.begin(), st.pieces.end(),
                            [&](const auto& piece) { return e.ranges.contains(piece.symbol); });
    if (st.stored) {
      std::tie(st.first, st.last) = e.span(key);
      st.sig = export_signature(st.ev, st.first, st.last, st.pieces, sym);
    }
  }
  return out;
}

}  // namespace

namespace {
void start_flush(ExportRun& e, bool rolling);
}  // namespace

void Runner::_export_stocks(ExportRun& e) {
  std::vector<Stock> stocks = stocks_of(e);
  const std::size_t n = stocks.size();
  for (Stock& st : stocks) st.append = st.stored && append_open(*this, e, st);
  // Whole histories are most of a drive's work: it takes them down while the export goes on.
  const auto whole = static_cast<std::size_t>(
      std::count_if(stocks.begin(), stocks.end(), [](const Stock& st) { return st.stored && !st.append; }));
  if (whole >= ROLLING_FLUSH_FROM) start_flush(e, true);
  // Histories read ahead are read on the reader threads and freed on the writers'.
  std::optional<util::FreedMemoryKept> kept;
  if (const int readers = reader_threads(s, n); readers > 0) {
    e.ahead = read_ahead(*this, stocks, readers);
    if (e.ahead) kept.emplace();
  }
  // The recent bars serve the append path alone: a run that rewrites every stock reads none.
  const bool appends = std::any_of(stocks.begin(), stocks.end(), [](const Stock& st) { return st.append; });
  if (appends) _export_recent(e);
  // The appends of a run of stocks are prepared together, then recorded in order: the data
  // files of one evening's day are thousands of small writes that need not wait for each other.
  std::optional<BatchHelpers> helpers;
  if (n > POOL_AFTER && appends)
    helpers.emplace(worker_count(s) - 1, util::ascii_lower(x) + "-ap");
  std::vector<AppendPrep> preps;
  for (std::size_t from = 0; from < n && !stop->is_set(); from += APPEND_RUN) {
    const std::size_t to = std::min(n, from + APPEND_RUN);
    preps.assign(to - from, AppendPrep{});
    _check_folder();
    prepare_run(e, stocks, from, to, preps, helpers ? &*helpers : nullptr, s);
    for (std::size_t i = from; i < to; ++i) {
      const Stock& st = stocks[i];
      if (stop->is_set()) break;
      // A drive taken away stops the export at the next stock, whichever thread meets it first.
      _check_folder();
      for (const auto& g : e.held) g.check();
      if (i % PROGRESS_EVERY == 0)
        progress("Exporting " + st.sym, static_cast<std::int64_t>(i), static_cast<std::int64_t>(n));
      if (st.append && append_stock(*this, e, st, preps[i - from])) continue;
      rewrite_stock(*this, e, st);
    }
  }
  e.ahead.reset();
}

// ---- Summary -----------------------------------------------------------------------------------

void Runner::_export_summary(ExportRun& e) {
  // The stocks' files are written: they go to the disk while the closing writes the rest.
  if (!e.early_flush.started()) start_flush(e, false);
  e.early_flush.stocks_written();
  e.writes->finish();
  // Stocks with a file refused because something that is no file stands in its place (a named
  // pipe) are counted apart: they were neither updated nor rewritten.
  std::set<std::string> refused;
  for (const auto& f : e.writes->failures())
    if (util::is_not_a_file(f.code)) refused.insert(f.sym);
  if (e.ms)
    for (const auto& f : e.ms->not_files()) refused.insert(f.sym);
  for (const auto& [list, w] : e.wl_ms)
    for (const auto& f : w->not_files()) refused.insert(f.sym);
  const auto refused_whole = static_cast<int>(
      std::count_if(refused.begin(), refused.end(), [&](const std::string& sym) { return e.in_full.contains(sym); }));
  const int refused_fast = static_cast<int>(refused.size()) - refused_whole;
  const int updated = std::max(0, e.n_fast - e.n_unchanged - refused_fast);
  const int in_full = e.written - e.n_fast - refused_whole;
  // Stocks with nothing new are not "updated": a re-export of unchanged data says so.
  std::string unchanged = e.n_unchanged > 0 ? fmt::format(", {} unchanged", e.n_unchanged) : "";
  if (!refused.empty()) unchanged += fmt::format(", {} with a file refused (see below)", refused.size());
  // The counts are of the formats written: a format left out for its folder got no file.
  std::vector<std::string> written, left_out;
  for (const auto& f : e.fmts) written.emplace_back(config::platform_folder(f).value_or(f));
  for (const auto& [f, dir] : e.lost) left_out.emplace_back(config::platform_folder(f).value_or(f));
  if (left_out.empty())
    log().info("{} export: {} stocks, {} updated with new bars only, {} rewritten in full{}", x, e.written, updated,
               in_full, unchanged);
  else if (written.empty())
    log().info("{} export: {} stocks, no file written: the folders of {} cannot be written now (see above)", x,
               e.written, util::join(left_out, ", "));
  else
    log().info("{} export: {} stocks, {} updated with new bars only, {} rewritten in full{} in {}; no file written in "
               "{} (see above)",
               x, e.written, updated, in_full, unchanged, util::join(written, ", "),
               util::join(left_out, ", "));

  std::set<std::string> current;
  for (const auto& key : e.symbols) current.insert(e.display.at(key));
  store->each_note(current, [&](const store::Store::NoteView& note) {
    if (note.kind == "q")
      e.quality_rows.push_back(
          {std::string(note.symbol), note.date, std::string(note.issue), std::string(note.detail)});
    else if (note.kind == "g")
      e.gaps.emplace_back(std::string(note.symbol), note.date);
  });
  if (!stop->is_set()) store->set_meta("notes_ready", "1");  // also commits the loop's notes

  e.complete = !stop->is_set();
  if (e.ms) e.warnings = e.ms->finish(e.complete);
  e.warnings.insert(e.warnings.end(), e.layout_notes.begin(), e.layout_notes.end());
  e.warnings.insert(e.warnings.end(), e.damage_notes.begin(), e.damage_notes.end());
  if (e.n_ms_damaged > e.damage_notes.size())
    e.warnings.push_back(fmt::format("{}: {} more damaged MetaStock file(s) are written whole (see the log)", x,
                                     util::thousands(static_cast<std::int64_t>(e.n_ms_damaged - e.damage_notes.size()))));
  for (const auto& [folder, n] : e.half_written) {
    std::string line = fmt::format("{}: {} of MetaStock folder {} {} left half written by an interrupted run and {} "
                                   "written whole",
                                   x, n == 1 ? std::string("1 file") : util::thousands(static_cast<std::int64_t>(n)) + " files",
                                   exporters::metastock::printable(folder), n == 1 ? "was" : "were", n == 1 ? "is" : "are");
    log().warning("{}", line);
    e.warnings.push_back(std::move(line));
  }
  for (auto& [list, w] : e.wl_ms) {
    const auto more = w->finish(e.complete);
    e.warnings.insert(e.warnings.end(), more.begin(), more.end());
  }
  if (e.ms) e.foreign_notes.insert(e.foreign_notes.end(), e.ms->foreign_notes().begin(), e.ms->foreign_notes().end());
  for (const auto& [list, w] : e.wl_ms)
    e.foreign_notes.insert(e.foreign_notes.end(), w->foreign_notes().begin(), w->foreign_notes().end());
  for (auto& [list, w] : e.wl_ms) e.extra_locked.insert(e.extra_locked.end(), w->locked().begin(), w->locked().end());
  if (e.n_cut > 0) {
    std::string line = fmt::format(
        "{}: {} file(s) were found cut by an interrupted write (a power cut, or a copy that stopped) and have been "
        "written again in full",
        x, util::thousands(static_cast<std::int64_t>(e.n_cut)));
    log().warning("{}", line);
    e.warnings.push_back(std::move(line));
  }
}

// ---- Closing -----------------------------------------------------------------------------------

std::string shown_path(const fs::path& file, const config::Settings& s) {
  if (!s.data_dir.empty()) {
    const fs::path rel = file.lexically_relative(s.data_dir);
    if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  }
  return file.generic_string();
}

namespace {

// Gives AmiBroker's latest-day rows the last bar of the stocks whose recent bars were empty,
// as far as one may be of the newest day (a database whose newest days hold no exported bar),
// and drops the rows without a bar.
void complete_latest(Runner& r, ExportRun& e) {
  if (e.latest_unread.empty()) return;
  std::int64_t newest = 0;
  for (const auto& [sym, b] : e.latest)
    if (!b.empty()) newest = std::max(newest, b.last_date());
  static const corpactions::ExDateFactors no_events;
  for (const auto& u : e.latest_unread) {
    if (u.last < newest) continue;
    const auto& pieces = e.pieces.at(*u.key);
    const auto* ev = e.events.find(*u.key);
    bars::Bars b = fixed_from(r, pieces, ev ? *ev : no_events, u.last);
    if (b.empty()) b = fixed_from(r, pieces, ev ? *ev : no_events, 0);
    if (!b.empty()) e.latest[u.at].second = bars::own_tail(b, 1);
  }
  std::erase_if(e.latest, [](const auto& row) { return row.second.empty(); });
  e.latest_unread.clear();
}

// The export states of the stocks with a file that could not be written (a text file among
// failures, or a MetaStock file in a folder the disk refused: the file symbols of ms_unwritten):
// the stock's signature of this export marked as not written, with whether its NinjaTrader 8
// data file was one.
std::vector<store::ExportStateRow> unwritten_states(const ExportRun& e, const std::vector<FileFailure>& failures,
                                                    const std::set<std::string>& ms_unwritten) {
  std::map<std::string_view, bool> nt8_of;  // file symbol -> its NinjaTrader 8 file not written
  for (const auto& f : failures) nt8_of[f.sym] = nt8_of[f.sym] || f.fmt == "nt8" || f.fmt == "reimport";
  for (const auto& sym : ms_unwritten) nt8_of.try_emplace(sym, false);
  std::map<std::string_view, std::string_view> sig_of;  // stock key -> its signature of this export
  for (const auto& row : e.new_states) sig_of[row.symbol] = row.sig;
  std::vector<store::ExportStateRow> rows;
  for (const auto& key : e.symbols) {
    const auto it = nt8_of.find(e.display.at(key));
    if (it == nt8_of.end()) continue;
    const auto sig = sig_of.find(key);
    rows.push_back({key, unwritten_signature(sig == sig_of.end() ? "" : std::string(sig->second), it->second), 0});
  }
  return rows;
}

// The folders whose files the export writes.
std::vector<fs::path> export_folders(const ExportRun& e) {
  std::vector<fs::path> folders;
  for (const auto& [f, dir] : e.dirs) folders.push_back(dir);
  if (e.nt) folders.push_back(e.nt->index_root);
  for (const auto& [list, w] : e.wl_ms) folders.push_back(w->out_dir());
  return folders;
}

// Puts on the disk every file and name written in the folders so far: one syncfs(2) per file
// system of the folders (far fewer calls than a sync of each file, and it takes the folders' new
// names as well), through the descriptors held since the export began, so that an error the
// system met writing them is told to this export even when another flush saw it first. An
// error the writeback thread kept for one of those file systems fails its flush the same way. A
// folder on no held file system is opened now. Nothing when all went down.
std::optional<NotSaved> save_to_disk(const std::shared_ptr<const std::vector<HeldFileSystem>>& held,
                                     const std::vector<fs::path>& folders) {
  // The kept error is taken after the syncfs: the hints taken up meanwhile have told theirs.
  const auto sync = [](int fd, dev_t dev) {
    const std::error_code synced =
        util::disk().syncfs(fd) == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
    const std::error_code kept = util::take_writeback_error(dev);
    return synced ? synced : kept;
  };
  std::set<dev_t> synced;
  if (held)
    for (const HeldFileSystem& f : *held) {
      synced.insert(f.dev);
      if (const std::error_code err = sync(f.fd.get(), f.dev)) return NotSaved{f.folder, err};
    }
  for (const fs::path& dir : folders) {
    const util::UniqueFd fd(util::disk().open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;  // a folder gone: nothing of it to save
    if (!synced.insert(st.st_dev).second) continue;
    if (const std::error_code err = sync(fd.get(), st.st_dev)) return NotSaved{dir, err};
  }
  return std::nullopt;
}

std::optional<NotSaved> save_to_disk(const ExportRun& e) { return save_to_disk(e.file_systems, export_folders(e)); }

// Starts the flush of the export's file systems before the closing's (EarlyFlush).
void start_flush(ExportRun& e, bool rolling) {
  e.early_flush.start([held = e.file_systems, folders = export_folders(e)] { return save_to_disk(held, folders); },
                      rolling, ROLLING_FLUSH_REST);
}

}  // namespace

EarlyFlush::~EarlyFlush() {
  {
    const std::lock_guard lock(state_->mu);
    state_->ending = true;
  }
  state_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EarlyFlush::start(Pass pass, bool rolling, std::chrono::milliseconds rest) {
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([state = state_, pass = std::move(pass), rolling, rest] {
      for (bool last = false; !last;) {
        {
          std::unique_lock lock(state->mu);
          // Without rolling the only pass waits for the stocks' files; a rolling one rests
          // between passes.
          const auto due = [&] { return state->written || state->ending; };
          if (rolling) state->cv.wait_for(lock, rest, due);
          else state->cv.wait(lock, due);
          if (state->ending && !state->written) return;  // the export ends another way
          last = state->written;
        }
        if (auto failed = pass()) {
          state->failed = std::move(failed);
          return;
        }
      }
    });
  } catch (const std::system_error&) {  // no thread: the closing's flush takes everything
  }
}

void EarlyFlush::stocks_written() {
  {
    const std::lock_guard lock(state_->mu);
    state_->written = true;
  }
  state_->cv.notify_all();
}

std::optional<NotSaved> EarlyFlush::result() {
  if (!thread_.joinable()) return std::nullopt;
  stocks_written();
  thread_.join();
  return state_->failed;
}

void open_file_systems(ExportRun& e) {
  auto held = std::make_shared<std::vector<HeldFileSystem>>();
  for (const fs::path& dir : export_folders(e)) {
    util::UniqueFd fd(util::disk().open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) continue;
    if (std::any_of(held->begin(), held->end(), [&](const HeldFileSystem& f) { return f.dev == st.st_dev; })) continue;
    held->push_back({st.st_dev, dir, std::move(fd)});
  }
  e.file_systems = std::move(held);
}

namespace {

// MetaStock folders the disk or folder refused (full, read-only, permissions): their stocks'
// files there were not written. Also those whose records cannot be stored (the writer's failed,
// named by its own warning): their stocks count as not written.
struct MsRefused {
  std::vector<RefusedFolder> folders;
  std::set<std::string> unwritten;  // file symbols of the stocks among them
  std::size_t failed_stocks = 0;    // the stocks of the failed folders
};

// The refused folders of the stock tree and the watchlist trees. The stock tree's folders are
// named by name, as its warnings name them; the others by their place.
MsRefused metastock_refusals(ExportRun& e, const config::Settings& s) {
  MsRefused ms;
  const auto refused_of = [&](const MetaStockWriter& w, bool stock_tree) {
    for (const auto& [folder, why] : w.refused()) {
      ms.folders.push_back({stock_tree ? folder : shown_path(w.out_dir() / folder, s), why, w.count_in(folder)});
      for (auto& sym : w.symbols_in(folder)) ms.unwritten.insert(std::move(sym));
    }
    for (const auto& [folder, why] : w.failed()) {
      ms.failed_stocks += w.count_in(folder);
      for (auto& sym : w.symbols_in(folder)) ms.unwritten.insert(std::move(sym));
    }
  };
  if (e.ms) refused_of(*e.ms, true);
  for (const auto& [list, w] : e.wl_ms) refused_of(*w, false);
  // Data files where something that is no file stands: counted among the files not written.
  const auto not_files_of = [&](const MetaStockWriter& w) {
    for (const auto& f : w.not_files())
      e.writes->record(f.sym, "metastock", f.file, f.err, fmt::format("Could not write {}: {}", f.sym, f.err.what()));
  };
  if (e.ms) not_files_of(*e.ms);
  for (const auto& [list, w] : e.wl_ms) not_files_of(*w);
  return ms;
}

// The index files and the watchlists' files. A MetaStock index folder the disk refuses joins
// ms_refused.
void write_index_files(Runner& r, ExportRun& e, std::vector<RefusedFolder>& ms_refused) {
  auto [more, skipped] = r._export_indices(e.fmts, e.nt.get(), &ms_refused);
  e.warnings.insert(e.warnings.end(), more.begin(), more.end());
  e.extra_locked.insert(e.extra_locked.end(), skipped.begin(), skipped.end());
  r._write_watchlist_files(e.wl_members, &e.closing_refused);
}

// NinjaTrader 8's DAILY set and lists, then the layout and names they were written with.
// REQUIRES: e.nt.
void finish_nt8(Runner& r, ExportRun& e) {
  const auto more = e.nt->finish(e.wl_members, !r.stop->is_set());
  e.warnings.insert(e.warnings.end(), more.begin(), more.end());
  if (e.nt->finish_error) {
    std::string what = "NinjaTrader 8 DAILY set and lists";
    // Something that is no file or folder in a file's or DAILY's place is named by its path.
    if (util::is_not_a_file(e.nt->finish_error) && !e.nt->finish_file.empty())
      what = shown_path(e.nt->finish_file, r.s);
    else if (!e.nt->finish_file.empty())
      what += " (" + shown_path(e.nt->finish_file, r.s) + ")";
    e.closing_refused.emplace_back(std::move(what), e.nt->finish_error);
  }
  r.store->set_meta("nt8_layout", e.nt->layout.to_json());
  r.store->set_meta("nt8_names", e.nt->names_json());
}

// Removes the text files of the excluded stocks and of the old symbols, with a warning per
// symbol changed.
void remove_old_files(Runner& r, ExportRun& e) {
  const Runner::TextPath paths = [&](std::string_view fmt, const std::string& sym) { return e.path(fmt, sym, r.s); };
  r._remove_excluded_files(e.excluded, e.display, e.text_fmts, paths);
  r._remove_renamed_files(e.renames, e.text_fmts, paths);
  std::vector<std::pair<std::string, std::string>> renames(e.renames.begin(), e.renames.end());
  std::sort(renames.begin(), renames.end());
  for (const auto& [old_sym, new_sym] : renames)
    e.warnings.push_back("Symbol changed: " + old_sym + " -> " + new_sym + " (history continues under " + new_sym +
                         "; old files removed)");
}

// Each stock key's file symbol (meta display_map), which the next export's renames compare with.
void store_display_map(Runner& r, const ExportRun& e) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  std::set<std::string_view> seen;
  for (const auto& key : e.symbols)
    if (seen.insert(key).second) util::append_member(map, key, e.display.at(key));
  r.store->set_meta("display_map", util::dump(map));
}

// Of the text files not written, those where something that is no file stands: no run writes
// them until it is gone.
bool not_a_file_failure(const FileFailure& f) { return util::is_not_a_file(f.code); }

// The stocks' files the export did not write, every write tried.
struct FileCounts {
  const std::vector<FileFailure>& failures;
  const std::vector<std::string>& locked_files;  // text files open in another program
  std::vector<std::string> locked;               // those, and the MetaStock files and folders skipped
  std::size_t text_not_written;                  // text files refused, not held open
  std::size_t refused_files;                     // of those, not_a_file_failure
  std::size_t ms_not_written;                    // the stocks of the refused MetaStock folders
  std::size_t not_written;
  bool all_written;
};

FileCounts count_unwritten(const ExportRun& e, const std::vector<RefusedFolder>& ms_refused, std::size_t ms_failed) {
  const std::vector<FileFailure>& failures = e.writes->failures();
  const std::vector<std::string>& locked_files = e.writes->locked_files();
  std::vector<std::string> locked = e.ms ? e.ms->locked() : std::vector<std::string>{};
  locked.insert(locked.end(), locked_files.begin(), locked_files.end());
  locked.insert(locked.end(), e.extra_locked.begin(), e.extra_locked.end());
  const auto text_not_written = static_cast<std::size_t>(
      std::count_if(failures.begin(), failures.end(), [](const FileFailure& f) { return !f.held_open; }));
  const auto refused_files =
      static_cast<std::size_t>(std::count_if(failures.begin(), failures.end(), not_a_file_failure));
  std::size_t ms_not_written = ms_failed;
  for (const auto& f : ms_refused) ms_not_written += f.stocks;
  const std::size_t not_written = text_not_written + ms_not_written;
  // Files held open, or refused: the export is not complete, whatever the stop event says.
  const bool all_written = locked.empty() && not_written == 0;
  return {failures, locked_files, std::move(locked), text_not_written, refused_files, ms_not_written, not_written,
          all_written};
}

// The warnings and error lines of the files not written: text files held open, MetaStock
// folders refused, files where something that is no file stands, text files refused.
void warn_unwritten(const Runner& r, ExportRun& e, const FileCounts& files,
                    const std::vector<RefusedFolder>& ms_refused) {
  const std::vector<FileFailure>& failures = files.failures;
  const std::vector<std::string>& locked_files = files.locked_files;
  if (!locked_files.empty()) {
    const std::vector<std::string> named(locked_files.begin(),
                                         locked_files.begin() + std::min(locked_files.size(), LOCKED_NAMED));
    e.warnings.push_back(std::to_string(locked_files.size()) +
                         " text file(s) were open in another program and were skipped (will be written on the "
                         "next run): " +
                         util::join(named, ", "));
  }
  // One line per reason, naming its folders in the order met.
  std::vector<std::string> reasons;
  for (const auto& f : ms_refused)
    if (std::find(reasons.begin(), reasons.end(), f.why) == reasons.end()) reasons.push_back(f.why);
  for (const auto& why : reasons) {
    std::vector<std::string> named;
    for (const auto& f : ms_refused)
      if (f.why == why) named.push_back(f.folder);
    log().error("{}: MetaStock folder(s) {} could not be written ({}); they are written on the next run", r.x,
                util::join(named, ", "), why);
  }
  std::size_t refused_named = 0;
  for (const auto& f : failures) {
    if (!not_a_file_failure(f)) continue;
    if (refused_named++ == UNWRITTEN_LINES) break;
    std::string line = fmt::format("{}: {} could not be written: {}; remove it; the next run writes the file", r.x,
                                   shown_path(f.file, r.s), f.code.message());
    log().error("{}", line);
    e.warnings.push_back(std::move(line));
  }
  if (files.refused_files > UNWRITTEN_LINES) {
    std::string line = fmt::format("{}: {} more file(s) could not be written: something that is no file stands in their place; remove "
                                   "them; the next run writes the files", r.x,
                                   util::thousands(static_cast<std::int64_t>(files.refused_files - UNWRITTEN_LINES)));
    log().error("{}", line);
    e.warnings.push_back(std::move(line));
  }
  if (files.text_not_written > files.refused_files) {
    const FileFailure& first = *std::find_if(failures.begin(), failures.end(),
                                             [&](const auto& f) { return !f.held_open && !not_a_file_failure(f); });
    std::string line = fmt::format("{}: {} file(s) could not be written (first: {}: {}); they are written on the next run",
                                   r.x, util::thousands(static_cast<std::int64_t>(files.text_not_written - files.refused_files)),
                                   shown_path(first.file, r.s), first.code.message());
    log().error("{}", line);
    e.warnings.push_back(std::move(line));
  }
}

// Adds to e.new_states the states that make the next export write a stock whole: of the stocks
// with a file not written, and of those written whole now while a format is left out.
void mark_for_rewrite(ExportRun& e, const std::vector<FileFailure>& failures,
                      const std::set<std::string>& ms_unwritten) {
  // A marked signature matches no stock: the next export writes these stocks whole.
  const auto resets = unwritten_states(e, failures, ms_unwritten);
  e.new_states.insert(e.new_states.end(), resets.begin(), resets.end());
  if (!e.lost.empty()) {
    // The histories written whole now are old in the formats left out: once their folders are
    // back, the next export writes these stocks whole again, there too.
    const bool nt8 = e.lost.contains("nt8");
    std::map<std::string, std::string> sig_of;  // the last state of each, as saved below
    for (const auto& row : e.new_states) sig_of[row.symbol] = row.sig;
    for (const auto& key : e.whole) {
      const std::string& sig = sig_of[key];
      const std::optional<Unwritten> marked = parse_unwritten(sig);  // a file of it not written
      e.new_states.push_back(
          {key, unwritten_signature(marked ? marked->sig : sig, nt8 || (marked && marked->nt8)), 0});
    }
  }
}

// AmiBroker's extras, the review files and the quality report; returns the report's counts
// (none when the run was stopped).
quality::IssueCounts write_closing_files(Runner& r, ExportRun& e) {
  if (ticked(e.fmts, "amibroker")) {
    complete_latest(r, e);
    try {
      ascii::write_amibroker_extras(e.dirs.at("amibroker"), e.latest);
    } catch (const std::system_error& err) {
      // The format file is written first; an error that names the other file is the other's.
      const bool latest = std::string_view(err.what()).find(ascii::LATEST_DAY_FILE) != std::string_view::npos;
      _warn_not_written(latest ? ascii::LATEST_DAY_FILE : ascii::AMI_FORMAT_FILE, err, e.warnings,
                        &e.closing_refused);
    }
  }
  r._write_reports(e.gaps, e.changed, e.warnings, &e.display, &e.closing_refused);
  quality::IssueCounts q_counts;
  if (!r.stop->is_set())
    _written_or_warned(
        QUALITY_FILE, e.warnings,
        [&] { q_counts = quality::write_report(r.p.review_dir / QUALITY_FILE, e.quality_rows); }, &e.closing_refused);
  return q_counts;
}

// Logs the closing files the system refused; returns how many.
std::size_t log_closing_refused(const Runner& r, const ExportRun& e) {
  // A list or review file the disk refused keeps its old bytes, but the export is not complete:
  // the next one runs and writes it again, even with nothing new. A name the file system cannot
  // hold is not written by any run until the name changes, which its line says.
  const auto too_long = [](const auto& f) { return f.second == std::errc::filename_too_long; };
  const auto by_disk = [](const auto& f) { return util::disk_refuses(f.second); };
  const auto count_of = [&](const auto& pred) {
    return static_cast<std::size_t>(std::count_if(e.closing_refused.begin(), e.closing_refused.end(), pred));
  };
  // Something that is no file (or, for NinjaTrader 8's DAILY, no folder) in the place of one
  // stays as it is: no run writes it until it is gone, which its line says.
  const auto no_file = [](const auto& f) { return util::is_not_a_file(f.second); };
  for (const auto& [name, code] : e.closing_refused)
    if (util::is_not_a_file(code))
      log().error("{}: {} could not be written: {}; remove it; the next run {}", r.x, name, code.message(),
                  util::is_not_a_folder(code) ? "makes the folder and writes its files" : "writes the file");
  const std::size_t closing_refused = count_of(by_disk), closing_too_long = count_of(too_long);
  if (closing_refused > 0) {
    const auto first = std::find_if(e.closing_refused.begin(), e.closing_refused.end(), by_disk);
    log().error("{}: {} list or review file(s) could not be written (first: {}: {}); they are written on the next run",
                r.x, closing_refused, first->first, first->second.message());
  }
  if (closing_too_long > 0) {
    const auto first = std::find_if(e.closing_refused.begin(), e.closing_refused.end(), too_long);
    log().error("{}: {} list file(s) could not be written: the name is longer than the file system allows (first: {})",
                r.x, closing_too_long, first->first);
  }
  return closing_refused + closing_too_long + count_of(no_file);
}

// A new export token in its file and, once the file holds it, in meta export_clean.
void store_export_token(Runner& r, const ExportRun& e) {
  const std::string token = new_export_token();
  bool stored_file = false;
  try {
    util::make_folders(e.token_file.parent_path());
    util::write_file_atomic(e.token_file, token);
    stored_file = true;
  } catch (const std::system_error& err) {  // file-system errors of both steps
    // The next export is then simply not clean: it reads each file's end before appending.
    if (util::is_not_a_file(err.code()))
      log().warning("{}: {} could not be written: {}; remove it; the next run writes the file", r.x,
                    shown_path(e.token_file, r.s), err.code().message());
  } catch (const std::runtime_error&) {
  }
  if (stored_file) r.store->set_meta("export_clean", token);
}

// The export states, the rebuild list and late bars cleared, the tail-repair mark, the token and
// the fingerprints, once the files are on the disk.
void store_states(Runner& r, const ExportRun& e, const FileCounts& files) {
  r.store->save_export_states(e.new_states, e.full);
  if (!e.redo.empty() && !r.stop->is_set() && files.all_written) accuracy::clear_rebuild(r.s, r.x, e.redo);
  // The late bars reached every stock's files: a text file not written leaves its stock a state
  // that the next export writes whole, while a MetaStock tree that was not written would only be
  // appended to.
  const bool trees_written = files.ms_not_written == 0 && files.locked.size() == files.locked_files.size();
  if (!e.late_seen.empty() && !r.stop->is_set() && trees_written) r.store->clear_late_bars(e.late_seen);
  if (r._tail_repair_pending && !r.stop->is_set() && files.all_written)
    r.store->set_meta("tail_repair", std::string(TAIL_REPAIR_MARK));

  if (!r.stop->is_set() && files.locked_files.empty() && files.not_written == 0) store_export_token(r, e);

  r.store->set_meta("export_fp", e.fp);
  if (!files.all_written || !e.closing_refused.empty() || !e.lost.empty())
    r.store->set_meta("export_inputs", "");
  else if (!r.stop->is_set())
    r.store->set_meta("export_inputs", r._export_inputs(e.fmts));
}

// Puts the exported files on the disk, then stores what they hold (store_states); returns where
// a file could not be saved.
std::optional<NotSaved> save_then_store(Runner& r, ExportRun& e, const FileCounts& files) {
  // The states and marks below say what the files hold: they are stored only once the files are
  // on the disk. Unsaved, the next export finds the files as they are and writes them again.
  // The flush begun before (EarlyFlush: while the stocks' files were written, or once they were)
  // took most of them down meanwhile; a failure it met counts as this one's (the system tells it
  // only once).
  std::optional<NotSaved> not_saved = e.early_flush.result();
  if (!not_saved) not_saved = save_to_disk(e);
  // Nor before the bars they were made from are: the download's last checkpoint may still run.
  r.store->wait_for_checkpoint();
  if (not_saved) {
    log().error("{}: the exported files could not be saved to the disk ({}: {}); they are written again on the next "
                "run",
                r.x, shown_path(not_saved->folder, r.s), not_saved->code.message());
    r.store->set_meta("export_inputs", "");
  } else {
    store_states(r, e, files);
  }
  return not_saved;
}

// The export's result.
RunResult export_result(const ExportRun& e, bool moved_folders, const FileCounts& files,
                        const quality::IssueCounts& q_counts, const std::optional<NotSaved>& not_saved,
                        std::size_t closing_not_written) {
  RunResult r = Record::object();
  r["symbols"] = e.written;
  r["gaps"] = e.gaps.size();
  // Told apart: a split or bonus re-adjusts a stock's whole history, days added only fill it.
  const std::set<std::string> added(e.days_added.begin(), e.days_added.end());
  std::vector<std::string> adjusted;
  std::copy_if(e.changed.begin(), e.changed.end(), std::back_inserter(adjusted),
               [&](const std::string& sym) { return !added.contains(sym); });
  r["changed"] = adjusted;
  r["moved"] = moved_folders;
  r["warnings"] = e.warnings;
  // Other programs' MetaStock folders and entries, told for the first time.
  if (!e.foreign_notes.empty()) r["foreign"] = e.foreign_notes;
  r["locked"] = files.locked;
  r["quality"] = Record::object();
  for (const auto& [issue, count] : q_counts) r["quality"][issue] = count;
  r["days_added"] = e.days_added;
  if (e.n_cut > 0) r["repaired"] = e.n_cut;
  // Files written but not on the disk: the export did not end.
  if (not_saved) r["not_saved"] = not_saved->folder.string();
  // Files refused for a reason other than held open.
  if (files.not_written + closing_not_written > 0) r["not_written"] = files.not_written + closing_not_written;
  // Of those, files refused because something that is no file stands in their place.
  if (files.refused_files > 0) r["refused"] = files.refused_files;
  // Formats left out: their folders cannot be found.
  for (const auto& [f, dir] : e.lost) {
    // Formats left out on a read-only drive: their folders are there but refuse every file.
    // Formats left out on a drive that cannot be told from another: their folders are to be made again.
    const char* kind = e.read_only.contains(f)       ? "read_only_folders"
                       : e.unknown_drive.contains(f) ? "unknown_drive_folders"
                                                     : "lost_folders";
    if (!r.contains(kind)) r[kind] = Record::array();
    r[kind].push_back(dir.string());
  }
  return r;
}

}  // namespace

RunResult Runner::_export_close(ExportRun& e) {
  MsRefused ms = metastock_refusals(e, s);
  if (s.indices && !stop->is_set()) write_index_files(*this, e, ms.folders);
  if (e.nt) finish_nt8(*this, e);
  remove_old_files(*this, e);
  if (!stop->is_set()) store_display_map(*this, e);

  const FileCounts files = count_unwritten(e, ms.folders, ms.failed_stocks);
  warn_unwritten(*this, e, files, ms.folders);
  mark_for_rewrite(e, files.failures, ms.unwritten);

  // From here on a file the system refuses costs a warning and, when the disk refused it, an
  // error below, but not the export: every stock is written, and the states, token and
  // fingerprints below must still be stored.
  const quality::IssueCounts q_counts = write_closing_files(*this, e);
  const std::size_t closing_not_written = log_closing_refused(*this, e);
  const std::optional<NotSaved> not_saved = save_then_store(*this, e, files);

  const auto n = static_cast<std::int64_t>(e.symbols.size());
  progress("Export finished", n, n);
  return export_result(e, moved_folders, files, q_counts, not_saved, closing_not_written);
}

}  // namespace kestrix::pipeline
