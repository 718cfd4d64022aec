// Run control: the update and the re-export on a job thread with one thread per exchange, the
// pump's handling of their messages, and the four main buttons.
#include "app/gui/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "app/gui/window.hpp"
#include "kestrix/util/type_name.hpp"
#include "kestrix/run/headless.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/run/narrator.hpp"
#include "kestrix/exchange/nse_client.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/platform/job_lock.hpp"
#include "kestrix/run/cause.hpp"
#include "kestrix/run/job.hpp"
#include "kestrix/run/words.hpp"
#include "kestrix/product.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::gui {

using Json = nlohmann::ordered_json;

// ---- The run object over pipeline::Runner ------------------------------------------------------

namespace {

class RunnerRun final : public ExchangeRun {
 public:
  RunnerRun(const config::Settings& s, const std::string& x, RunProgress progress, std::shared_ptr<util::Event> stop,
            pipeline::RunnerOptions options)
      : r_(s, nullptr, std::move(progress), std::move(stop), x, std::move(options)) {}
  bool restored() const override { return r_.restored; }
  std::vector<std::int64_t> pending_days() override { return r_.pending_days(); }
  std::optional<std::int64_t> first_ok_day() override { return r_.store->first_ok_day(); }
  std::optional<std::int64_t> last_ok_day() override { return r_.store->last_ok_day(); }
  std::optional<bool> first_download_open() override { return r_.first_download_open(); }
  std::int64_t stocks_in_files() override { return static_cast<std::int64_t>(r_.store->export_states().size()); }
  bool files_current() override {
    // A complete export stores its inputs' fingerprint; a stopped or cut one leaves an older or
    // an empty one.
    const auto stored = r_.store->get_meta("export_inputs");
    return stored && !stored->empty() && *stored == r_._export_inputs({});
  }
  Json run_all() override { return r_.run_all(); }
  Json export_(bool force) override { return r_.export_(force); }
  void close() override { r_.close(); }

 private:
  pipeline::Runner r_;
};

}  // namespace

std::unique_ptr<ExchangeRun> real_run(const config::Settings& settings, const std::string& exchange,
                                      RunProgress progress, std::shared_ptr<util::Event> stop) {
  return std::make_unique<RunnerRun>(settings, exchange, std::move(progress), std::move(stop),
                                     pipeline::RunnerOptions{});
}

RunFactory real_runs(platform::Clock* clock, platform::Clock* step_clock) {
  return [clock, step_clock](const config::Settings& settings, const std::string& exchange, RunProgress progress,
                             std::shared_ptr<util::Event> stop) -> std::unique_ptr<ExchangeRun> {
    return std::make_unique<RunnerRun>(settings, exchange, std::move(progress), std::move(stop),
                                       pipeline::RunnerOptions(clock, step_clock));
  };
}

// ---- The run summary ---------------------------------------------------------------------------

namespace {

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    case Json::value_t::number_float: return v.get<double>() != 0;
    default: return v.is_number() && v.get<std::int64_t>() != 0;
  }
}

const Json& field(const Json& obj, const char* key) {
  static const Json none;
  if (!obj.is_object()) return none;
  const auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

std::int64_t count(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// A value as the summary writes it: texts as they are, numbers in plain decimal.
std::string plain(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "0";
  if (v.is_number_float()) return util::float_text(v.get<double>());
  return v.dump();
}

// The first n items joined by ", ", then " and N more" for the rest.
std::string first_joined(const Json& list, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  for (const auto& item : list) {
    if (i++ == n) break;
    if (!out.empty()) out += ", ";
    out += plain(item);
  }
  if (list.size() > n) out += fmt::format(" and {} more", util::thousands(static_cast<std::int64_t>(list.size() - n)));
  return out;
}

std::string hint(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += util::PATH_HINT_SEP;
    out += part;
  }
  return out;
}

}  // namespace

std::vector<std::string> summary_lines(const Json& r) {
  std::vector<std::string> out;
  const std::string x = field(r, "exchange").is_string() ? field(r, "exchange").get<std::string>() : "";
  const std::string D = narrator::d(field(r, "last_day"));
  if (truthy(field(r, "skipped"))) {
    out.push_back(x + " finished. Nothing new - data and exports up to date (last trading day " + D + ").");
  } else {
    out.push_back(fmt::format("{} {}. New days: {}, symbols exported: {}, price jumps to review: {}, last "
                              "trading day {}",
                              x, truthy(field(r, "stopped")) ? "stopped" : "finished", count(field(r, "new_days")),
                              count(field(r, "symbols")), count(field(r, "gaps")), D));
  }
  if (truthy(field(r, "moved"))) {
    out.push_back(x + ": export folders reorganised (moved, nothing re-downloaded): " +
                  hint({"exports", x, "Stocks", "<program>"}) + ", " + hint({"exports", x, "Indices", "<program>"}) +
                  ", " + hint({"exports", x, "Watchlists"}) +
                  ". Point MetaStock, AmiBroker and NinjaTrader at the new folders once.");
  }
  if (truthy(field(r, "moved_error"))) out.push_back(x + ": " + plain(field(r, "moved_error")));
  const Json& safety = field(r, "safety");
  if (safety == "restored") {
    out.push_back(x + ": database problem found and repaired from backup.");
  } else if (safety == std::string(maintenance::DAMAGED)) {
    out.push_back(fmt::format("Problem: {}: the database is damaged and no backup could restore it; this update went "
                              "on with it as it is.",
                              x));
  } else if (safety == std::string(maintenance::BACKUP_FAILED)) {
    out.push_back(fmt::format("Problem: {}: the weekly backup of the database could not be made (the log says why); "
                              "it is made at the next update once that is put right.",
                              x));
  } else if (safety == "low_space") {
    out.push_back("WARNING " + x +
                  ": the data drive is almost full (under 1 GB free). Free some space or move the data folder to a "
                  "bigger drive - a full disk can damage the database.");
  }
  const Json& quality = field(r, "quality");
  if (quality.is_object() && !quality.empty()) {
    std::string items;
    for (const auto& [kind, n] : quality.items()) {
      if (!items.empty()) items += ", ";
      items += kind + " " + plain(n);
    }
    const std::string file = x == "NSE" ? hint({"review", "quality_report.csv"})
                                        : hint({"review", "BSE", "quality_report.csv"});
    out.push_back(x + " quality: " + items + " (fixes apply to exported files; see " + file + ")");
  }
  const Json& locked = field(r, "locked");
  if (locked.is_array() && !locked.empty()) {
    out.push_back(x + ": some output was open in another program (usually MetaStock) and was skipped: " +
                  first_joined(locked, 10) + ". Close it and click Re-export only.");
  }
  const Json& lost = field(r, "lost_folders");
  if (lost.is_array())
    for (const auto& folder : lost)
      out.push_back(fmt::format("Problem: {}: {}. Its files are brought up to date once it is back.", x,
                                config::lost_export_folder_message(plain(folder))));
  const Json& unknown = field(r, "unknown_drive_folders");
  if (unknown.is_array())
    for (const auto& folder : unknown)
      out.push_back(fmt::format("Problem: {}: {}. Its files are brought up to date once the folder is there.", x,
                                config::unknown_export_folder_message(plain(folder))));
  const Json& read_only = field(r, "read_only_folders");
  if (read_only.is_array())
    for (const auto& folder : read_only)
      out.push_back(fmt::format("Problem: {}: {}. Its files are brought up to date once it can be written again.", x,
                                config::read_only_export_folder_message(plain(folder))));
  // Of the files not written, those with something that is no file in their place wait for it
  // to be removed; the next run alone does not write them.
  const std::int64_t unwritten = count(field(r, "not_written"));
  const std::int64_t refused =
      std::clamp<std::int64_t>(count(field(r, "refused")), 0, std::max<std::int64_t>(unwritten, 0));
  if (unwritten - refused > 0) {
    out.push_back(fmt::format("Problem: {}: {} file(s) could not be written (the log says which and why); they are "
                              "written on the next run.",
                              x, util::thousands(unwritten - refused)));
  }
  if (refused == 1)
    out.push_back(fmt::format("Problem: {}: 1 file could not be written: a named pipe or a device stands in its place "
                              "(the log names it); the file is written once the pipe or device is removed.",
                              x));
  else if (refused > 1)
    out.push_back(fmt::format("Problem: {}: {} files could not be written: a named pipe or a device stands in the "
                              "place of each (the log names them); each file is written once its pipe or device is "
                              "removed.",
                              x, util::thousands(refused)));
  if (const Json& unsaved = field(r, "not_saved"); unsaved.is_string())
    out.push_back(fmt::format("Problem: {}: the exported files could not be saved to the disk ({}; the log says why); "
                              "they are written again on the next run.",
                              x, plain(unsaved)));
  const Json& ix = field(r, "indices");
  const Json &days = field(ix, "days"), &rows = field(ix, "rows"), &lists = field(ix, "lists");
  if (truthy(days) || truthy(rows) || truthy(lists)) {
    const std::int64_t n = count(days) != 0 ? count(days) : count(rows);
    const std::size_t watchlists = lists.is_array() || lists.is_object() ? lists.size() : 0;
    out.push_back(fmt::format("{} indices: {} new {}, {} watchlists", x, util::thousands(n),
                              x == "NSE" ? "days" : "rows", watchlists));
  }
  const Json& history = field(r, "history");
  if (truthy(field(history, "stocks")) || truthy(field(history, "mismatched"))) {
    std::string text = fmt::format("{} older history: {} stocks, {} days added", x, count(field(history, "stocks")),
                                   util::thousands(count(field(history, "rows"))));
    if (truthy(field(history, "mismatched")))
      text += fmt::format("; {} not used (see {})", count(field(history, "mismatched")),
                          hint({"review", "BSE", "old_history_not_used.csv"}));
    out.push_back(text);
  }
  const Json& changed = field(r, "changed");
  if (changed.is_array() && !changed.empty()) {
    out.push_back(x + " split/bonus since last export (re-import these in your charting software): " +
                  first_joined(changed, 50));
  }
  const Json& added = field(r, "days_added");
  if (added.is_array() && !added.empty()) {
    out.push_back(x +
                  " stocks rewritten in full because days were added to their history (re-import these in your "
                  "charting software): " +
                  first_joined(added, 50));
  }
  return out;
}

// ---- The job -----------------------------------------------------------------------------------

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get("kestrix");
  return logger;
}


// What one job needs; shared by the job thread and its exchange threads. The window outlives
// the job: closing it waits for the job thread.
struct Job {
  MainWindow& w;  // its stop event and run_events only
  std::shared_ptr<MessageQueue> msgs;
  config::Settings s;  // the job's own copy: each Runner keeps a reference to it
  bool export_only;
  RunFactory make_run;
  CrossCheck cross_check;
  BackgroundChecks background_checks;  // null: the maintenance's own
  platform::Clock& clock;
};

// The note before an update's work: the first download, or what an ordinary update fetches.
std::string note_before(const Job& job, const std::string& x, ExchangeRun& r) {
  const std::vector<std::int64_t> pending = r.pending_days();
  const auto count = static_cast<std::int64_t>(pending.size());
  const auto last = r.last_ok_day();
  if (!last) {
    std::vector<std::string> formats;
    for (const auto& [key, on] : job.s.exports)
      if (on) formats.push_back(key);
    const bool older_history = x == "BSE" && job.s.bse_start_date < narrator::OLDER_HISTORY_BEFORE;
    return narrator::first_run(x, count, job.s.download_speed, formats, job.s.enabled_exchanges().size() > 1,
                               older_history);
  }
  const auto first = r.first_ok_day();
  const narrator::Pending placed = narrator::place_pending(pending, first, last);
  // The database says whether its first download has reached its start date; one that does not
  // say (an earlier version's): days stored, a format ticked and no stock in the files mean the
  // first download never reached its export, so the days before its oldest are the rest of it,
  // not days a start date added.
  bool resumed = false;
  std::optional<bool> open;
  try {
    if (!placed.before.empty()) open = r.first_download_open();
  } catch (const std::exception& e) {
    log().warning("{}: whether the first download has ended could not be read: {}", x, e.what());
  }
  if (open) {
    resumed = *open;
  } else if (!placed.before.empty() && std::any_of(job.s.exports.begin(), job.s.exports.end(),
                                                   [](const auto& f) { return f.second; })) {
    try {
      resumed = r.stocks_in_files() == 0;
    } catch (const std::exception& e) {
      log().warning("{}: the exported stocks could not be counted: {}", x, e.what());
    }
  }
  return narrator::daily(x, placed, first, last, util::local_now(job.clock.wall()), resumed);
}

// What the pump needs beyond the run's own result: whether the user stopped it and the days
// then still missing, the newest stored day (a re-export has none of its own), and the stocks
// in the export folders.
void complete_result(const Job& job, const std::string& x, ExchangeRun& r, const util::Event& ev, Json& res) {
  const bool stopped = ev.is_set() && job.w.stop.is_set();
  if (stopped) {
    res["stopped"] = true;
    if (!job.export_only) res["missing"] = static_cast<std::int64_t>(r.pending_days().size());
    try {
      res["files_current"] = r.files_current();
    } catch (const std::exception& e) {
      log().warning("{}: whether the files are up to date could not be told: {}", x, e.what());
    }
  }
  if (job.export_only) {
    const auto last = r.last_ok_day();
    res["last_day"] = last ? Json(*last) : Json(nullptr);
  }
  try {
    res["in_files"] = r.stocks_in_files();
  } catch (const std::exception& e) {
    log().warning("{}: the exported stocks could not be counted: {}", x, e.what());
  }
}

// Days left missing because the user pressed Stop: a stop, not a problem of the download.
bool stopped_download(const Job& job, const ExchangeRun* r, const util::Event& ev, const job::Outcome& o) {
  using Kind = job::Outcome::Kind;
  const bool download =
      o.kind == Kind::download_failed || o.kind == Kind::unreachable || o.kind == Kind::trading_day_missing;
  return download && r && ev.is_set() && job.w.stop.is_set();
}

// Puts one exchange's outcome where the window shows it: its queue and its notes. r: the run
// object, when it was made.
void show_outcome(Job& job, const std::string& x, ExchangeRun* r, const util::Event& ev, job::Outcome& o) {
  using Kind = job::Outcome::Kind;
  MessageQueue& q = *job.msgs;
  switch (o.kind) {
    case Kind::done:
    case Kind::incomplete: q.put(msg::Done{std::move(o.result)}); break;
    case Kind::refused:
      q.put(msg::Err{x + ": " + o.what});
      job.w.say(narrator::refused(x));
      break;
    case Kind::folder_lost:
      // The data folder's drive went during the run: the job says so once, when all exchanges
      // have stopped. An export folder that went is this exchange's own problem.
      if (o.data_folder_gone) {
        log().info("{}: stopped at its first write after the data folder went", x);
      } else {
        log().error("{}", o.what);
        q.put(msg::Err{o.what});
      }
      break;
    case Kind::download_failed:
    case Kind::unreachable:
    case Kind::trading_day_missing:
      // The download step has logged the line; the other steps have run. Days left missing
      // because the user pressed Stop are a stop.
      if (stopped_download(job, r, ev, o)) {
        Json res = Json::object();
        res["exchange"] = x;
        const auto last = r->last_ok_day();
        res["last_day"] = last ? Json(*last) : Json(nullptr);
        complete_result(job, x, *r, ev, res);
        q.put(msg::Done{std::move(res)});
        break;
      }
      q.put(msg::Err{x + ": " + o.what});
      if (o.kind == Kind::unreachable)
        job.w.say(narrator::unreachable(x, o.reason, o.missing));
      else if (o.kind == Kind::trading_day_missing)
        job.w.say(narrator::trading_day_missing(x, o.what));
      else
        job.w.say(narrator::download_failed(x, o.what, o.got_days));
      break;
    case Kind::failed:
      log().error("{}", o.failed_line);
      // A write that failed because the drive went is no problem to try again later: the job's
      // end says once that the folder cannot be found.
      if (!o.data_folder_gone) {
        q.put(msg::Err{x + ": " + o.type + ": " + o.what});
        const narrator::Drive drive = o.read_only_drive ? narrator::Drive::read_only
                                      : o.cause         ? narrator::Drive::cannot_hold
                                                        : narrator::Drive::none;
        job.w.say(narrator::failed(x, o.cause.value_or(o.what), drive));
      }
      break;
    case Kind::unknown:
      log().error("{}", o.failed_line);
      q.put(msg::Err{x + ": unknown error"});
      job.w.say(narrator::failed(x, ""));
      break;
  }
}

void one(Job& job, const std::string& x, std::shared_ptr<util::Event> ev) {
  MessageQueue& q = *job.msgs;
  std::unique_ptr<ExchangeRun> r;
  job::Outcome o = job::attempt(job.s, x, [&] {
    auto progress = [msgs = job.msgs, x](const std::string& m, int i, int n) {
      msgs->put(msg::Progress{x + ": " + m, i, n});
    };
    r = job.make_run(job.s, x, progress, ev);
    if (r->restored()) q.put(msg::Log{x + ": the database was damaged and has been restored from the latest backup."});
    if (job.export_only)
      job.w.say(x + ": re-writing your files from the data already on this PC - nothing is downloaded.");
    else
      job.w.say(note_before(job, x, *r));
    Json res = job.export_only ? r->export_(true) : r->run_all();
    if (!res.is_object()) res = Json::object();
    res["exchange"] = x;
    complete_result(job, x, *r, *ev, res);
    return res;
  });
  show_outcome(job, x, r.get(), *ev, o);
  // The job's end weighs the outcome as the run without a window's exit status does; a stop is
  // the user's own and no problem.
  msg::XDone end{x};
  end.problem = job::exit_status(o.kind) != job::EXIT_DONE && !stopped_download(job, r.get(), *ev, o);
  end.needs_you = end.problem && job::needs_the_user(o);
  if (r) {
    try {
      r->close();
    } catch (const std::exception& e) {
      log().error("{} database could not be closed: {}", x, e.what());
    } catch (...) {
    }
  }
  q.put(std::move(end));
}

// The window's lines of a job: its queue and its notes. Made and called on the job thread but
// for exchange, which runs on each exchange's thread.
class WindowSink final : public job::Sink {
 public:
  explicit WindowSink(Job& job) : job_(job), q_(*job.msgs) {}

  void waiting(const std::string& line) override { q_.put(msg::Log{line}); }

  void not_started(job::NotStarted why, const std::string& line) override {
    switch (why) {
      case job::NotStarted::folder_lost:
        job_.w.say(line);
        q_.put(msg::ClockOff{NOT_STARTED_FOLDER_LOST});
        break;
      case job::NotStarted::read_only:
        q_.put(msg::Err{line});
        q_.put(msg::ClockOff{NOT_STARTED_READ_ONLY});
        break;
      case job::NotStarted::unusable:
        q_.put(msg::Err{line});
        q_.put(msg::ClockOff{NOT_STARTED_FOLDER});
        break;
      case job::NotStarted::busy:
        q_.put(msg::Err{line});
        q_.put(msg::ClockOff{NOT_STARTED_BUSY, line, true});
        break;
    }
  }

  void started() override {
    // Said once the job holds the folder, before any line of its exchanges.
    q_.put(msg::Log{std::string("Started: ") + (job_.export_only ? "export" : "download, adjust and export")});
    std::lock_guard lock(job_.w.run_events_mu);
    job_.w.run_events.clear();
    for (const auto& x : job_.s.enabled_exchanges())
      events_.push_back(job_.w.run_events[x] = std::make_shared<util::Event>());
  }

  bool stop_requested() override { return job_.w.stop.is_set(); }

  void exchange(const std::string& x, std::size_t i) override { one(job_, x, events_[i]); }

  void folder_lost_during_run(const std::string& line) override {
    // The cross-check's file is not written either.
    job_.w.say(line);
    q_.put(msg::AllDone{true});
  }

  void finished(std::int64_t differ) override {
    if (differ != 0) {
      q_.put(msg::Log{"NSE/BSE cross-check: " + std::to_string(differ) + " price(s) differ by more than 2% - see " +
                      hint({"review", std::string(headless::CROSS_CHECK_FILE)})});
    }
  }

  void checks_ended(const std::vector<maintenance::CheckFailure>& failed) override {
    // The check's own line, as the run without a window logs it: a problem of this job.
    for (const auto& f : failed) {
      q_.put(msg::Err{f.line});
      job_.w.say(f.line);
    }
    q_.put(msg::AllDone{});
  }

 private:
  Job& job_;
  MessageQueue& q_;
  // One stop event per enabled exchange, in their order; filled before any exchange runs.
  std::vector<std::shared_ptr<util::Event>> events_;
};

void run(Job& job) {
  if (job.s.enabled_exchanges().empty()) {
    job.msgs->put(msg::Err{NO_EXCHANGE});
    job.msgs->put(msg::ClockOff{NOT_STARTED_NO_EXCHANGE});
    return;
  }
  WindowSink sink(job);
  job::run(job.s, job.export_only, sink, job::EndChecks{job.cross_check, job.background_checks});
}

}  // namespace

// ---- Window operations -------------------------------------------------------------------------

void MainWindow::progress(const std::string& m, long long i, long long n) { msgs->put(msg::Progress{m, i, n}); }

void MainWindow::start(const std::string& job_kind) {
  if (busy()) return;
  if (!need_folder()) return;
  apply_settings();
  const bool export_only = job_kind == "export";
  auto job = std::make_shared<Job>(Job{*this, msgs, s.snapshot(), export_only,
                                       make_run ? make_run : RunFactory(real_run),
                                       cross_check ? cross_check : CrossCheck(headless::cross_check), background_checks,
                                       clock()});
  stop.clear();
  eta.start_run();
  per_x.clear();
  job_export_only = export_only;
  job_failed = job_stopped = job_new_days = job_days_waiting = job_needs_you = false;
  tk.call({"set", eta_text, ""});
  if (worker.t.joinable()) worker.t.join();  // a finished job's thread
  auto done = std::make_shared<std::atomic<bool>>(false);
  worker.done = done;
  worker.t = std::thread([job, done] {
    try {
      run(*job);
    } catch (const std::exception& e) {
      // Only starting a thread can fail here; the window's clock must not run on.
      log().error("The job could not run\n{}: {}", util::type_name(typeid(e)), e.what());
      job->msgs->put(msg::Err{short_type_name(e) + ": " + e.what()});
      job->msgs->put(msg::AllDone{});
    } catch (...) {
      log().error("The job could not run");
      job->msgs->put(msg::AllDone{});
    }
    done->store(true);
  });
  set_run_buttons(false);
}

void MainWindow::set_run_buttons(bool on) {
  run_buttons_off = !on;
  for (const char* name : {".update", ".export"}) {
    const std::string b = act + name;
    if (tk.try_call({"winfo", "exists", b}) == "1") tk.call({b, "state", on ? "!disabled" : "disabled"});
  }
  // Stop has something to stop only while the run buttons are off.
  if (const std::string b = act + ".stop"; tk.try_call({"winfo", "exists", b}) == "1")
    tk.call({b, "state", on ? "disabled" : "!disabled"});
}

void MainWindow::show_refusal(const std::string& progress_line, const std::string& clock_line) {
  refusal = progress_line;
  tk.call({"set", status, progress_line});
  tk.call({"set", eta_text, clock_line});
}

void MainWindow::end_refusal() {
  if (refusal.empty()) return;
  // Anything that has written the progress line since (a job, a check) owns both lines now.
  if (busy() || tk.call({"set", status}) != refusal) {
    refusal.clear();
    return;
  }
  if (platform::folder_in_use(s.read([](const config::Settings& c) { return c.data_dir; }))) return;
  refusal.clear();
  tk.call({"set", status, words::READY});
  tk.call({"set", eta_text, ""});
  if (folder_shown) show_folder_state(*folder_shown);  // not ready after all
}

bool MainWindow::handle_run(const WindowMessage& m) {
  if (const auto* p = std::get_if<msg::Progress>(&m)) {
    auto [it, fresh] = per_x.try_emplace(progress_key(p->text));
    ProgressEntry& e = it->second;
    if (fresh) e.eta = clock_eta(clock());
    const auto clamp = [](long long v) {
      return static_cast<int>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    };
    e.left = e.eta.update(p->text, clamp(p->i), clamp(p->n));
    e.msg = p->text;
    e.i = p->i;
    e.n = p->n;
    e.last = clock().monotonic();
    e.done = false;
    show_progress();
    return true;
  }
  if (const auto* err = std::get_if<msg::Err>(&m)) {
    job_failed = true;
    msgs->put(msg::Log{"Problem: " + err->text});
    return true;
  }
  if (const auto* d = std::get_if<msg::Done>(&m)) {
    for (auto& text : summary_lines(d->result)) msgs->put(msg::Log{std::move(text)});
    if (count(field(d->result, "new_days")) > 0) job_new_days = true;
    // Something left undone (files, the backup, the database): the job did not do its whole work,
    // however the rest went, as the run without a window's exit status says.
    const job::Outcome o = job::returned(d->result);
    if (job::exit_status(o.kind) != job::EXIT_DONE) job_failed = true;
    if (job::needs_the_user(o)) job_needs_you = true;
    if (const Json& waiting = field(d->result, "days_waiting"); waiting.is_array() && !waiting.empty())
      job_days_waiting = true;
    const Json& x = field(d->result, "exchange");
    const std::string code = x.is_string() ? x.get<std::string>() : "";
    if (truthy(field(d->result, "stopped"))) {
      job_stopped = true;
      const Json& last = field(d->result, "last_day");
      const Json& in_files = field(d->result, "in_files");
      narrator::Stopped st;
      st.last_day = last.is_number_integer() ? std::optional(last.get<std::int64_t>()) : std::nullopt;
      st.new_days = count(field(d->result, "new_days"));
      st.missing = count(field(d->result, "missing"));
      st.files_current = truthy(field(d->result, "files_current"));
      st.in_files = in_files.is_number() ? count(in_files) : -1;
      st.export_only = job_export_only;
      say(narrator::stopped(code, st));
    } else {
      say(narrator::finished(code, d->result));
    }
    return true;
  }
  if (const auto* xd = std::get_if<msg::XDone>(&m)) {
    if (const auto it = per_x.find(xd->exchange); it != per_x.end()) it->second.done = true;
    if (xd->problem) job_failed = true;
    if (xd->needs_you) job_needs_you = true;
    return true;
  }
  if (const auto* all = std::get_if<msg::AllDone>(&m)) {
    const narrator::JobEnd end = job_failed || all->folder_lost ? narrator::JobEnd::failed
                                 : job_stopped || stop.is_set() ? narrator::JobEnd::stopped
                                                                : narrator::JobEnd::finished;
    // A stopped or failed job's last step was cut: its share of the bar means nothing now.
    if (end != narrator::JobEnd::finished && tk.try_call({"winfo", "exists", pbar}) == "1")
      tk.call({pbar, "configure", "-value", "0"});
    const words::JobEnd& said = end == narrator::JobEnd::stopped  ? words::STOPPED
                                : end == narrator::JobEnd::failed ? words::FINISHED_WITH_PROBLEM
                                                                  : words::FINISHED;
    tk.call({"set", status, said.status});
    if (eta.run_start) {
      // The clock line and the closing note give the same duration.
      const std::string took = eta.elapsed();
      tk.call({"set", eta_text, said.clock + took});
      eta.run_start.reset();
      const auto time = s.read([](const config::Settings& c) { return c.schedule_time; });
      // A folder gone meanwhile: its note says what to do, and trying again later is not it.
      if (!all->folder_lost) say(narrator::all_done(took, end, schedule_on(), time, job_days_waiting, job_needs_you));
      if (end == narrator::JobEnd::finished) say(job_new_days ? HEALTH_HINT : HEALTH_HINT_FILES);
    }
    s.change_quietly([](config::Settings& c) { return c.remember_data_folder(); });
    refresh_status();
    return true;
  }
  if (const auto* off = std::get_if<msg::ClockOff>(&m)) {
    eta.run_start.reset();
    // Nothing of the previous job stays on the progress line, the clock line or the bar.
    if (off->folder_busy) {
      show_refusal(off->status, off->clock);
    } else {
      tk.call({"set", eta_text, off->clock});
      tk.call({"set", status, off->status});
    }
    if (tk.try_call({"winfo", "exists", pbar}) == "1") tk.call({pbar, "configure", "-value", "0"});
    set_run_buttons(true);  // nothing runs any more, also while a box says why
    refresh_status();  // a data folder found missing says so there too
    return true;
  }
  return false;
}

void MainWindow::show_log_tab() {
  if (!tab_log.empty()) tk.try_call({tabs, "select", tab_log});
}

void MainWindow::build_main_buttons(const std::string& act) {
  tk.command("::kestrix_update", [this](const Args&) {
    show_log_tab();
    start("all");
    return std::string();
  });
  tk.command("::kestrix_export", [this](const Args&) {
    show_log_tab();
    start("export");
    return std::string();
  });
  tk.command("::kestrix_stop", [this](const Args&) {
    stop_all();
    return std::string();
  });
  tk.command("::kestrix_run_health", [this](const Args&) {
    run_health();
    return std::string();
  });
  tk.command("::kestrix_toggle_full_health", [this](const Args&) { return toggle_full_health(); });
  hbtn = act + ".health";
  tk.call({"ttk::button", act + ".update", "-text", "Download / Update now", "-style", "Big.TButton", "-command",
           "::kestrix_update"});
  tk.call({"ttk::button", hbtn, "-text", "Health status", "-style", "Health.TButton", "-command",
           "::kestrix_run_health"});
  tk.call({"ttk::button", act + ".export", "-text", "Re-export only", "-command", "::kestrix_export"});
  tk.call({"ttk::button", act + ".stop", "-text", "Stop", "-command", "::kestrix_stop"});
  tk.call({act + ".stop", "state", "disabled"});  // nothing runs yet
  // "break" ends the event here, so a Ctrl+click never presses the button as well.
  tk.call({"bind", hbtn, "<Control-Button-1>", "::kestrix_toggle_full_health; break"});
  tk.call({"pack", act + ".update", "-side", "left"});
  tk.call({"pack", hbtn, "-side", "left", "-padx", "6 0"});
  tk.call({"pack", act + ".export", "-side", "left", "-padx", "6"});
  tk.call({"pack", act + ".stop", "-side", "left"});
}

}  // namespace kestrix::gui
