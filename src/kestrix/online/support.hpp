// online/: what the program exchanges with its maker and shows as help: messages (news), the
// update check (updater), the usage count (usage), mail (mailer), the support tools (support,
// support_spot), the terms (legal) and the how-to texts (guide). Nothing here touches prices.
//
// The support tools: each ticked exchange's status at a glance, the support file that shows the
// maker one installation without any price database, and the spot-check sheet that lays the last
// days of random stocks beside a broker's charts.
//
// status_summary and make_support_zip run on the window's own thread; spot_check on a job
// thread, through the Runner it is given. None of them keeps anything between calls or takes a
// lock: the summary opens and closes its own connections, the spot check reads through the
// Runner's store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "kestrix/util/ordered_map.hpp"

namespace kestrix::config {
struct Settings;
}
namespace kestrix::pipeline {
class Runner;
}

namespace kestrix::support {

// The last_day of a database that could not be read.
inline constexpr std::string_view DATABASE_PROBLEM = "database problem";
// The last_day of a database that could not be read on a data folder's drive mounted read-only:
// no sign of damage, the drive keeps it shut.
inline constexpr std::string_view READ_ONLY_DRIVE = "unknown: the drive is mounted read-only";
// Files of this size or larger stay out of the support file.
inline constexpr std::uintmax_t MAX_SUPPORT_FILE = 20'000'000;
// How long the summary waits on a database another connection holds busy.
inline constexpr int STATUS_BUSY_MS = 2000;
// The stored indices that the spot-check sheet shows, when present.
inline constexpr std::string_view MAIN_INDICES[] = {"BSE SENSEX", "BSE 500", "NIFTY 50", "NIFTY BANK", "SENSEX"};

// None (no database or no "ok" day), the newest "ok" day as YYYYMMDD, DATABASE_PROBLEM or
// READ_ONLY_DRIVE.
using LastDay = std::variant<std::monostate, std::int64_t, std::string>;

struct ExchangeStatus {
  LastDay last_day;
  std::int64_t quality_issues = 0;  // data lines of quality_report.csv
  std::int64_t to_review = 0;       // data lines of the two review lists
  // The newest day in the export folders, as the export state has it: 0 while no stock is in
  // them yet (a first download stopped before its export), -1 when not known (no format ticked,
  // no database, or one that cannot be read).
  std::int64_t files_day = -1;
  // The trading days inside the history that had no file yet when the last download ended
  // (store::DAYS_WAITING_KEY), oldest first.
  std::vector<std::int64_t> days_waiting = {};
  bool operator==(const ExchangeStatus&) const = default;
};

// Exchange code -> status, in the order of Settings::enabled_exchanges.
using StatusSummary = util::OrderedMap<std::string, ExchangeStatus>;

// One entry per ticked exchange ("NSE" alone when none is ticked); empty when no data folder is
// chosen. Writes nothing. Database errors become DATABASE_PROBLEM, or READ_ONLY_DRIVE while the
// data folder's drive is mounted read-only, where each database is read as it stands when its
// journal is empty; a review file that cannot be read is passed over. Throws std::runtime_error
// when a review file is not valid UTF-8.
StatusSummary status_summary(const config::Settings& settings);

// Text lines of a file's contents: LF, CR LF and a lone CR each end a line; a last line without
// an end counts too.
std::int64_t count_lines(std::string_view text);

// The summary as the support file stores it: per exchange {"last_day", "quality_issues",
// "to_review"}, a day of none as null.
nlohmann::ordered_json status_json(const StatusSummary& summary);

// The user's Desktop folder when it exists, else the home folder.
std::filesystem::path desktop();

// "Corvantis_EOD_support_YYYYMMDD_HHMM.zip" for the local time of now.
std::string support_zip_name(std::chrono::system_clock::time_point now);

// Writes the support file into target_dir (desktop() when none) and returns its path; a file of
// the same name is replaced. Members: system_info.json, settings.json, every file below 20 MB in
// the data folder's logs, review and health folders (under "logs/...", "review/...",
// "health/..."), and the manual corporate-action files at the top (none of them while the
// folder is not made yet). Never a database, export or backup. REQUIRES: settings.data_dir names
// a data folder. A lost data folder (Settings::data_folder_lost) is std::runtime_error with
// config::lost_folder_message. Every error reaches the caller, and then nothing is written.
std::filesystem::path make_support_zip(const config::Settings& settings,
                                       std::optional<std::filesystem::path> target_dir = std::nullopt,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Writes the exchange's spot-check sheet "spot_check_YYYYMMDD.csv" (local date on the runner's
// clock) into its review folder and returns its path: the last `days` bars of `n` random stocks
// that still trade, adjusted as the export adjusts them (stored events and the user's manual
// file, not the events confirmed by the other exchange), then the last `days` bars of the main
// indices. The same seed on an unchanged database gives the same sheet; none draws afresh.
// Everything is read before the sheet is written, so on any error an earlier sheet of the day
// stays as it was. Errors reach the caller.
std::filesystem::path spot_check(pipeline::Runner& runner, int n = 50, int days = 30,
                                 std::optional<std::uint64_t> seed = std::nullopt);

}  // namespace kestrix::support
