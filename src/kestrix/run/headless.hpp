// The run without a window: the daily task's update ("--update") and the re-export from the
// command line ("--export").
//
// Loads the settings, sets up the log, runs every ticked exchange on a thread of its own named
// "<exchange in lower case>-run" (NSE and BSE at once unless run_parallel is off), then
// cross-checks NSE against BSE closes and runs the services it is given (the once-a-day online
// services), and returns the exit status for the scheduler. Nothing is shown on screen;
// everything goes to the log, and
// the last line, "Update finished with exit status N (meaning)" ("Re-export ..." for the
// re-export), tells how the job ended. When the log cannot take a line (a full disk, a folder
// that cannot be written), its warnings and errors and that closing line go to standard error,
// which the scheduler mails to the user.
//
// Before anything else, a settings file that exists but cannot be used is named on standard
// error and in the log. The data folder is claimed, its job lock (platform::JobLock) taken and
// the exchanges run in the frame the window's jobs use too (job::run), held from the start of the
// runs to the end; a second job on the same folder ends at once with the busy message on standard
// error and in the log, and exit status 1, touching nothing else. A health check that holds the
// folder is waited for (noted in the log), then the job runs.
//
// Exit status: the highest code of the exchanges, 0 when none recorded one: 0 done, 1 error
// (also an exchange whose database cannot be opened, or whose download stored nothing while
// days failed, so that a run that did nothing never reports success; one that found its
// database damaged and could not restore it, at the start or in the weekly backup's check, or
// could not make its weekly backup, though it went on; a data folder that cannot be used or is
// busy), 2 refused by the exchange; 3 when no data folder is chosen, before any thread starts.
#pragma once

#include <functional>
#include <string>

#include "kestrix/store/config.hpp"
#include "kestrix/run/job.hpp"
#include "kestrix/run/pipeline.hpp"

namespace kestrix::headless {

// An exchange's status comes from its outcome (job::exit_status).
inline constexpr int EXIT_DONE = job::EXIT_DONE;
inline constexpr int EXIT_ERROR = job::EXIT_ERROR;
inline constexpr int EXIT_REFUSED = job::EXIT_REFUSED;
inline constexpr int EXIT_NO_DATA_FOLDER = 3;

// The review file of the NSE/BSE close cross-check, in the NSE review folder.
inline constexpr std::string_view CROSS_CHECK_FILE = "cross_check_nse_bse.csv";

// Makes the run object of one exchange, runs it (the forced export alone when export_only,
// else run_all) and closes it, also after a failure; returns the run result. Runs on the
// exchange's own thread. Throws what the run object's constructor or the run throws.
using ExchangeJob =
    std::function<pipeline::RunResult(const config::Settings& settings, const std::string& exchange, bool export_only)>;

// The real job, over a pipeline::Runner with no progress callback and a new stop event.
pipeline::RunResult run_exchange(const config::Settings& settings, const std::string& exchange, bool export_only);

// What runs after a finished job, over the settings record it may change and save: the
// program's once-a-day online services (after_run::run). Must not throw.
using Services = std::function<void(config::SharedSettings& shared)>;

// The whole run without a window. `job` replaces run_exchange (tests); `services` run after the
// cross-check of a job that finished, none when empty. Errors of the settings folder or the log
// set-up reach the caller; nothing else does.
int headless(bool export_only = false, const ExchangeJob& job = run_exchange, const Services& services = {});

// Compares NSE with BSE closes when both are ticked, writing CROSS_CHECK_FILE in the NSE review
// folder; returns the number of listed rows, 0 when the check does not run or fails (logged as
// a warning). Never throws.
std::int64_t cross_check(const config::Settings& settings);

// A run result as the log shows it: {'key': value, ...} in the record's order, texts in single
// quotes, True/False/None, lists in brackets.
std::string result_text(const pipeline::RunResult& result);

}  // namespace kestrix::headless
