// Run control of the window: the run object of one exchange as the job threads see it, and the
// Log tab's summary of a finished run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/store/config.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::platform {
class Clock;
}

namespace kestrix::gui {

// One exchange's run, as a job thread drives it. Made, used and closed on one thread.
class ExchangeRun {
 public:
  virtual ~ExchangeRun() = default;
  // The database was restored from a backup when the run was made.
  virtual bool restored() const = 0;
  // Trading days still to fetch, YYYYMMDD, oldest first.
  virtual std::vector<std::int64_t> pending_days() = 0;
  // The oldest and the newest day stored as "ok"; none before the first.
  virtual std::optional<std::int64_t> first_ok_day() = 0;
  virtual std::optional<std::int64_t> last_ok_day() = 0;
  // The stocks in the export folders, as the export state lists them.
  virtual std::int64_t stocks_in_files() = 0;
  // The last export ran to its end over what is stored now: the files hold every stored day.
  virtual bool files_current() = 0;
  // The days before the oldest stored one are the rest of a first download that has not reached
  // its start date yet; none when the database does not say.
  virtual std::optional<bool> first_download_open() { return std::nullopt; }
  virtual nlohmann::ordered_json run_all() = 0;
  virtual nlohmann::ordered_json export_(bool force) = 0;
  virtual void close() = 0;
};

// (settings, exchange, i of n progress callback, stop event) -> the run. The settings outlive
// the run. Throws what opening the exchange's database throws.
using RunProgress = std::function<void(const std::string& message, int i, int n)>;
using RunFactory = std::function<std::unique_ptr<ExchangeRun>(
    const config::Settings& settings, const std::string& exchange, RunProgress progress,
    std::shared_ptr<util::Event> stop)>;
// The NSE/BSE close cross-check: the number of rows it listed.
using CrossCheck = std::function<std::int64_t(const config::Settings& settings)>;
// Waits for the background checks of a job (the weekly backup's check) and takes those that
// failed (job::EndChecks::background).
using BackgroundChecks = std::function<std::vector<maintenance::CheckFailure>()>;

// Runs over pipeline::Runner.
std::unique_ptr<ExchangeRun> real_run(const config::Settings& settings, const std::string& exchange,
                                      RunProgress progress, std::shared_ptr<util::Event> stop);
// Runs over pipeline::Runner on these clocks (null: the real ones), which outlive every run.
RunFactory real_runs(platform::Clock* clock, platform::Clock* step_clock = nullptr);

// The Log tab's lines of one exchange's run result, in order, the narrator's note not included.
std::vector<std::string> summary_lines(const nlohmann::ordered_json& result);

// The problem of a job with no exchange ticked, and the hint after a finished job: one that
// added trading days, and one that added none (a re-export, or nothing new to download).
inline constexpr const char* NO_EXCHANGE = "Tick NSE and/or BSE first.";
inline constexpr const char* HEALTH_HINT =
    "Want to be sure everything is right? Click Health status - it checks the new days in every program's files "
    "in a minute or two.";
inline constexpr const char* HEALTH_HINT_FILES =
    "Want to be sure everything is right? Click Health status - it checks your data and every program's files in "
    "a minute or two.";
// The progress line of a job that did not start.
inline constexpr const char* NOT_STARTED_NO_EXCHANGE = "Not started: no exchange ticked";
inline constexpr const char* NOT_STARTED_FOLDER = "Not started: the data folder cannot be used";
inline constexpr const char* NOT_STARTED_READ_ONLY = "Not started: the data folder's drive is mounted read-only";
inline constexpr const char* NOT_STARTED_FOLDER_LOST = "Not started: the data folder cannot be found";
inline constexpr const char* NOT_STARTED_BUSY = "Not started: another update is running";
inline constexpr const char* HEALTH_NOT_STARTED_BUSY = "Health check not started: the data folder is in use";

}  // namespace kestrix::gui
