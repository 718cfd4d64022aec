#include "kestrix/run/headless.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "kestrix/logging.hpp"
#include "kestrix/run/job.hpp"
#include "kestrix/run/words.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::headless {
namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::get("kestrix");
  return logger;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

void append_value(std::string& out, const pipeline::RunResult& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted(k) + ": ";
        append_value(out, item);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append_value(out, v[i]);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::string: out += quoted(v.get<std::string>()); break;
    case nlohmann::ordered_json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
    case nlohmann::ordered_json::value_t::null: out += "None"; break;
    case nlohmann::ordered_json::value_t::number_float: out += util::float_text(v.get<double>()); break;
    default: out += v.dump(); break;  // integers
  }
}

}  // namespace

pipeline::RunResult run_exchange(const config::Settings& settings, const std::string& exchange, bool export_only) {
  pipeline::Runner runner(settings, nullptr, nullptr, nullptr, exchange);
  pipeline::RunResult result;
  try {
    result = export_only ? runner.export_(true) : runner.run_all();
  } catch (...) {
    runner.close();
    throw;
  }
  runner.close();
  return result;
}

namespace {

// "Update finished with exit status 1 (error)".
std::string closing_line(bool export_only, int status) {
  const char* meaning = status >= 0 && static_cast<std::size_t>(status) < words::EXIT_MEANING.size()
                            ? words::EXIT_MEANING[static_cast<std::size_t>(status)]
                            : words::EXIT_MEANING[EXIT_ERROR];
  return fmt::format("{} finished with exit status {} ({})", export_only ? words::RE_EXPORT : words::UPDATE, status,
                     meaning);
}

// The job's last line. It reaches standard error too when the log lost a line of this job, so
// that a scheduled run's mail tells how it ended as well as why.
int finish(bool export_only, int status) {
  log().log(logging::Level::info, closing_line(export_only, status), logging::Console::outcome);
  return status;
}

// For a data folder that cannot hold the log: the reason and the closing line on standard error
// and in the log of the settings folder. Never throws.
int fail_without_log(bool export_only, const std::string& line) {
  const std::string closing = closing_line(export_only, EXIT_ERROR);
  fmt::print(stderr, "{}\n{}\n", line, closing);
  try {
    logging::setup_logging(config::Settings{}.log_dir());
    log().log(logging::Level::error, line, logging::Console::printed);
    log().log(logging::Level::info, closing, logging::Console::printed);
  } catch (...) {
  }
  return EXIT_ERROR;
}

// Notes in the settings a data folder that now holds a database. The file is read afresh, so
// that what the window saved meanwhile stays; a failed save leaves the note to a later run.
void remember_folder(config::Settings& s) {
  if (!s.remember_data_folder()) return;
  try {
    config::Settings now = config::Settings::load();
    if (now.data_dir == s.data_dir && now.remember_data_folder()) now.save();
  } catch (...) {
  }
}

// An error line on standard error and in the log (not printed again should the log lose it).
void print_and_log(logging::Level level, const std::string& line) {
  fmt::print(stderr, "{}\n", line);
  log().log(level, line, logging::Console::printed);
}

// The scheduled run's lines: the log, and standard error for what the scheduler's mail must
// say. Each exchange's code goes into a slot of its own, written only by that exchange's thread
// and read once every thread has been joined.
class LogSink final : public job::Sink {
 public:
  LogSink(config::Settings& s, bool export_only, const ExchangeJob& job, const Services& services)
      : s_(s), export_only_(export_only), job_(job), services_(services), slots_(s.enabled_exchanges().size()) {}

  // The exit status, once job::run has returned.
  int status() const { return status_; }

  void waiting(const std::string& line) override { log().info("{}", line); }

  void not_started(job::NotStarted why, const std::string& line) override {
    // Another job on the folder is the lock doing its job, not a failed run.
    print_and_log(why == job::NotStarted::busy ? logging::Level::warning : logging::Level::error, line);
    status_ = finish(export_only_, EXIT_ERROR);
  }

  void started() override { remember_folder(s_); }  // a folder that held data before this mark existed

  void exchange(const std::string& x, std::size_t i) override { exchange_run(x, slots_[i]); }

  void folder_lost_during_run(const std::string& line) override {
    print_and_log(logging::Level::error, line);
    status_ = finish(export_only_, EXIT_ERROR);
  }

  void finished(std::int64_t differ) override {
    remember_folder(s_);
    if (differ != 0) log().info("NSE/BSE cross-check: {} prices differ by more than 2%", differ);
    // The once-a-day services change and save the record.
    if (services_) {
      config::SharedSettings shared(s_);
      services_(shared);
    }
  }

  void checks_ended(const std::vector<maintenance::CheckFailure>& failed) override {
    int status = EXIT_DONE;
    for (const auto& slot : slots_)
      if (slot) status = std::max(status, *slot);
    // A check that found its database damaged with no backup to restore it, or a copy that did
    // not become a backup: logged by the check.
    if (!failed.empty()) status = std::max(status, EXIT_ERROR);
    status_ = finish(export_only_, status);
  }

 private:
  // One exchange: runs the job and leaves its code in `code`, as the outcome's kind weighs it.
  void exchange_run(const std::string& x, std::optional<int>& code) const {
    using Kind = job::Outcome::Kind;
    job::Outcome o = job::attempt(s_, x, [&] { return job_(s_, x, export_only_); });
    switch (o.kind) {
      case Kind::done:
      case Kind::incomplete:
        // Files the export could not write, a database left damaged, a backup not made: each is
        // logged with its cause; so are the warnings and the notes about other programs' entries.
        if (o.result.is_object()) o.result.erase("warnings"), o.result.erase("foreign");
        log().info("{} done: {}", x, result_text(o.result));
        break;
      case Kind::refused: break;  // run_all has logged the refusal's text
      case Kind::download_failed:
      case Kind::unreachable:
      case Kind::trading_day_missing: break;  // the download step has logged the failed days
      case Kind::folder_lost:
        // The data folder or an export folder went away during the run: it stopped there.
        log().error("{}", o.what);
        break;
      case Kind::failed:
      case Kind::unknown: log().error("{}", o.failed_line); break;
    }
    code = job::exit_status(o.kind);
  }

  config::Settings& s_;
  const bool export_only_;
  const ExchangeJob& job_;
  const Services& services_;
  std::vector<std::optional<int>> slots_;
  int status_ = EXIT_ERROR;
};

}  // namespace

int headless(bool export_only, const ExchangeJob& job, const Services& services) {
  // A broken settings file explains everything that follows (no data folder, defaults): first.
  const auto problem = config::settings_problem();
  if (problem) fmt::print(stderr, "{}\n", problem->message());
  config::Settings s = config::Settings::load();
  // A desktop mounts a drive read-only when its file system is damaged: nothing the run does can
  // be kept there, its log included, and the drive, not a file, is what the user must see to.
  if (s.data_folder_read_only())
    return fail_without_log(export_only, config::read_only_data_folder_message(s.data_dir));
  try {
    // A lost data folder keeps the log in the settings folder (log_dir): nothing is made there.
    logging::setup_logging(s.log_dir());
  } catch (const std::exception& e) {
    return fail_without_log(export_only, fmt::format("Data folder {} cannot be used: {}", s.data_dir, e.what()));
  }
  if (problem) log().log(logging::Level::error, problem->message(), logging::Console::printed);
  if (s.data_dir.empty()) {
    log().warning("No data folder chosen yet - open the program and choose one.");
    return finish(export_only, EXIT_NO_DATA_FOLDER);
  }
  LogSink sink(s, export_only, job, services);
  job::run(s, export_only, sink, job::EndChecks{cross_check, {}});
  return sink.status();
}

std::int64_t cross_check(const config::Settings& settings) {
  if (!settings.exchanges.value_or("NSE", false) || !settings.exchanges.value_or("BSE", false)) return 0;
  try {
    return quality::cross_check(settings.paths("NSE").db_path, settings.paths("BSE").db_path,
                                settings.review_dir() / CROSS_CHECK_FILE);
  } catch (const std::exception& e) {
    log().warning("NSE/BSE cross-check skipped: {}", e.what());
  } catch (...) {
    log().warning("NSE/BSE cross-check skipped: unknown error");
  }
  return 0;
}

std::string result_text(const pipeline::RunResult& result) {
  std::string out;
  append_value(out, result);
  return out;
}

}  // namespace kestrix::headless
