// The plain-language notes that the window says to the user while a job runs.
//
// Each note is a pure function of the facts its caller passes: nothing here reads a clock, a
// file, a setting or a database, and nothing keeps state, so any thread may call any function.
// A note is one line of plain English whose sentences are joined by single blanks. Trading
// days show as DD-MM-YYYY ("-" when missing); counts of stocks, price jumps and a first
// download's days are grouped with "," ("7,800").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrix/util/dates.hpp"
#include "kestrix/util/ordered_map.hpp"

namespace kestrix::narrator {

// Minutes that a full history takes at each download speed; another speed counts as 60.
inline constexpr std::array<std::pair<std::string_view, int>, 3> FULL_HISTORY_MIN{{
    {"Safe", 200},
    {"Fast", 60},
    {"Maximum", 25},
}};
// The trading days to which FULL_HISTORY_MIN refers.
inline constexpr int FULL_HISTORY_DAYS = 7800;
// How the notes name each export format; a key not listed is shown as itself.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> FORMAT_NAMES{{
    {"metastock", "MetaStock"},
    {"nt8", "NinjaTrader 8"},
    {"amibroker", "AmiBroker"},
    {"corvtool", "Corvantis Data Tool"},
    {"csv", "General CSV"},
}};

// A trading day as the user reads it, "05-01-2024". Takes a YYYYMMDD integer or a text of
// eight digits; anything else (none, 0, "", another length, a float) gives "-".
std::string d(const nlohmann::ordered_json& yyyymmdd);
std::string d(std::optional<std::int64_t> yyyymmdd);
std::string d(std::int64_t yyyymmdd);

// A duration in words: "a couple of minutes" below 2, "about 5 minutes" ... "about 60
// minutes" in steps of five below 60, "about an hour" below 90, else "about 2 hours" and up
// (ties of the steps and of the hours go to the even number).
std::string dur(double minutes);

// The greeting when the window opens. last_days: each enabled exchange's last trading day
// (NSE before BSE), unset when unknown; now: the PC's local date and time.
std::string welcome(bool has_folder, const util::OrderedMap<std::string, std::optional<std::int64_t>>& last_days,
                    bool schedule_on, const util::DateTime& now);

// The older BSE history fills the years before BSE's daily-file archive, which the notes place
// at the start of 2006: only a first BSE download from an earlier start date (YYYY-MM-DD) adds it.
inline constexpr std::string_view OLDER_HISTORY_BEFORE = "2006-01-01";

// Before an exchange's first full-history download. pending: the trading days to fetch;
// speed: the download speed's name; formats: the ticked format keys in the settings' order;
// both: more than one exchange is enabled; older_history: the run then adds BSE's older history
// (roughly another hour). An estimate under a minute is told as such.
std::string first_run(std::string_view x, std::int64_t pending, std::string_view speed,
                      const std::vector<std::string>& formats, bool both, bool older_history);

// The trading days an update is about to fetch, placed against the history already stored.
struct Pending {
  std::vector<std::int64_t> before;  // before the oldest stored day
  std::vector<std::int64_t> inside;  // between the oldest and the newest stored day: missing or late
  std::vector<std::int64_t> since;   // after the newest stored day
  std::int64_t size() const { return static_cast<std::int64_t>(before.size() + inside.size() + since.size()); }
};
// days (YYYYMMDD, any order) placed by first_day and last_day, the oldest and the newest day
// stored; with no day stored every day counts as since. Each list keeps the days' order.
Pending place_pending(const std::vector<std::int64_t>& days, std::optional<std::int64_t> first_day,
                      std::optional<std::int64_t> last_day);

// Before an ordinary update: names the days it fetches as they are, the days since last_day,
// the days missing inside the history (a day published late) by their dates, and the days
// before first_day. resumed: those are the rest of a first download that was stopped before it
// ended; else a start date moved back added them. now: local time.
std::string daily(std::string_view x, const Pending& pending, std::optional<std::int64_t> first_day,
                  std::optional<std::int64_t> last_day, const util::DateTime& now, bool resumed = false);

// What one exchange's run found. res is its run result (pipeline::RunResult); a missing entry
// counts as unset, and null, 0, false, "", [] and {} count as unset too. "days_waiting" lists
// the trading days inside the history that have no file from the exchange yet; what the run left
// undone (job::undone: files not written, the weekly backup not made, a damaged database no backup
// restored) is said with what the user can do. The stocks in the
// user's files are the entry "in_files" when the result has it (the export state's count),
// else "symbols"; a skipped export names them when "in_files" is set. "changed" (a split or
// bonus) and "days_added" (days added to their past) are told apart.
std::string finished(std::string_view x, const nlohmann::ordered_json& res);

// What a stopped run leaves, as the note after Stop tells it.
struct Stopped {
  std::optional<std::int64_t> last_day;  // the newest complete day stored
  std::int64_t new_days = 0;             // days this run stored
  std::int64_t missing = 0;              // trading days still to fetch
  bool files_current = false;            // the export ran to its end: the files hold every stored day
  std::int64_t in_files = -1;            // stocks in the export folders; -1 unknown
  bool export_only = false;              // the job was a re-export
};
// After the user stopped the exchange's run: what is stored, whether the files were brought up
// to date, and what the next update does.
std::string stopped(std::string_view x, const Stopped& st);

// What the data folder's drive had to do with a failed run (job::Outcome).
enum class Drive {
  none,       // nothing known: the advice is to try again later
  cannot_hold,  // job::cause_of named it: no later try mends it, the advice is another drive
  read_only,  // it refused the run's writes as read-only: the advice is to see to the drive first
};
// After the exchange's run failed with `problem` (an error's text; a leading "<x>: " is
// dropped): the problem and what to do, as `drive` says.
std::string failed(std::string_view x, std::string_view problem, Drive drive = Drive::none);

// After a run whose download left days missing for a reason the exchange gave (every day in
// error, the newest days "not found", a file of another day) while its other steps were done.
// problem: the download's own line (a leading "<x>: " is dropped); got_days: whether the run
// stored any day at all.
std::string download_failed(std::string_view x, std::string_view problem, bool got_days = true);

// After a run that found a gap without files that the exchange's own files show was traded
// (the download's line in problem, a leading "<x>: " dropped) while its other steps were done.
std::string trading_day_missing(std::string_view x, std::string_view problem);

// After the exchange kept refusing and the run was stopped.
std::string refused(std::string_view x);

// After the download could not reach the exchange at all. reason: why, in a few words
// ("connection refused"); missing: the pending days left for the next run.
std::string unreachable(std::string_view x, std::string_view reason, std::int64_t missing);

// How a whole job ended: every exchange finished, at least one was stopped (and none failed),
// or at least one failed.
enum class JobEnd { finished, stopped, failed };

// When the whole job has ended. took: the job's running time as the window's clock line shows
// it ("3 min"); schedule_time: "HH:MM" as the settings hold it, shown unchanged; days_waiting:
// an exchange has trading days inside its history without a file yet. Only a job that finished
// with no day waiting says there is nothing left to do. needs_you: a job that failed on what
// the user must see to first (job::needs_the_user), which trying again later does not mend.
std::string all_done(std::string_view took, JobEnd end, bool schedule_on, std::string_view schedule_time,
                     bool days_waiting = false, bool needs_you = false);

// The questions-and-answers text of the Help group: plain ASCII, lines of at most 89
// characters, ending with a line feed.
extern const std::string_view FAQ;

}  // namespace kestrix::narrator
