// The health run: every check of each ticked exchange in its fixed order, the comparison of the
// two exchanges, the checks of the whole installation, then the view, the text and the files.
// It lives here, above both the report's checks (health/) and the accuracy checks it runs with
// them; its names stay those of the health report (kestrix::health).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "kestrix/health/health.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/util/event.hpp"

namespace kestrix::health {

struct RunOptions {
  std::optional<std::chrono::system_clock::time_point> now{};  // none: the moment on clock
  int sample = SAMPLE;
  std::optional<std::uint64_t> seed{};  // none: a fresh random choice
  bool deep = true;                   // false: no integrity check
  // With deep: SQLite's full integrity check, without the time limit, of each database and of
  // its newest backup (the command line's --full); otherwise the quick check.
  bool full_check = false;
  std::function<void(const std::string&)> progress{};  // empty: none
  bool save = true;                   // false: no files written
  std::optional<bool> full{};         // none: the settings' full_health decides
  platform::Clock* clock = nullptr;   // null: the real clock
  // When set, the check ends at its next boundary (an exchange's stage, the comparison, the
  // general checks) with nse_client::Cancelled, writing nothing.
  std::shared_ptr<const util::Event> stop{};
};

// The data folder is in use by an update or export (or another health check): nothing was
// checked or written. The message is the one to show the user.
class Busy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One health check from start to end: every check in order, the report record with its text,
// saved in reports_dir unless options.save is false or no data folder exists. The data folder's
// job lock is held for a check from start to end (platform::JobLock); a folder in use throws
// Busy before anything is read. An exchange whose database cannot be read gets a finding on
// its database and the checks that need no database; one whose checks fail otherwise gets the
// FAIL finding "The health check itself failed" and no entry; a failed NSE vs BSE comparison a
// WARN finding; files that cannot be written add a WARN finding "The report could not be saved
// (...)" to the record and leave out "file". Other errors (of the log and general checks, the
// views, the text) pass on. Runs on the calling thread and starts none. Throws
// nse_client::Cancelled once options.stop is set.
HealthReport run(const config::Settings& s, const RunOptions& options = {});

}  // namespace kestrix::health
