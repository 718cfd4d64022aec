// The daily scheduled task: one line in the user's crontab that starts this program with
// "--update" on weekdays (Monday to Friday) at the chosen time, marked by a trailing comment
// naming the task.
//
//   45 18 * * 1-5 '/opt/Corvantis Daybook/Corvantis_Daybook' --update # KESTRIX Tool - Daily Update
//
// `crontab` is started with an argument vector ("crontab -l" to read the table, "crontab -" to
// replace it from standard input); every other line of the user's table is kept as it is. The
// time is checked as HH:MM before anything is written, the executable's path is quoted for the
// shell that cron runs the line with and crontab's "%" is escaped; a path holding a control
// character is refused, since it could end the line.
//
// Expected outcomes are values: install, remove and query return a flag and a text. A crontab
// that cannot be started at all throws std::system_error to the caller.
//
// Threads: no shared state; each call starts its own child processes on the calling thread.
// Two calls that change the table at the same time may lose one of the changes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kestrix/product.hpp"

namespace kestrix::platform {
class Clock;
class ProcessRunner;
}  // namespace kestrix::platform

namespace kestrix::scheduler {

inline constexpr std::string_view TASK_NAME = "KESTRIX Tool - Daily Update";
inline constexpr std::string_view DEFAULT_TIME = "19:30";
// The program that keeps the user's table, looked up on PATH.
inline constexpr std::string_view CRONTAB = "crontab";
// Appended to the task's line; a line ending with it is the task.
inline constexpr std::string_view MARKER = " # KESTRIX Tool - Daily Update";

// What the scheduler uses of the system. Null or empty members mean the real ones.
struct System {
  platform::ProcessRunner* processes = nullptr;
  platform::Clock* clock = nullptr;  // "now" of the next-run time
  std::optional<packaging::RunFacts> facts;  // this copy of the program
};

// install, remove: ok is true when the table was written; text is crontab's message (its
// output, else its error output, trimmed) or, where crontab says nothing, ours.
// query: exists is true exactly when the table holds the task's line; text describes it.
struct Outcome {
  bool ok = false;
  std::string text;
  bool absent = false;  // remove: there was no task to delete (ok is false, text ALREADY_OFF)
};

// remove's text when the daily task does not exist.
inline constexpr std::string_view ALREADY_OFF = "The daily update is already off.";

// Whether text is a time HH:MM on the 24-hour clock: two digits 00-23, ":", two digits 00-59.
bool valid_time(std::string_view text);
// The time as the task takes it, "HH:MM", from a text with blanks around it and the hour in one
// or two digits ("6:05" is "06:05"); none for anything else, valid_time's range included.
std::optional<std::string> normal_time(std::string_view text);
// The clear message for an invalid time, naming it.
std::string invalid_time_message(std::string_view text);

// The command the task runs: this program's executable quoted for the shell, then " --update".
// Not yet escaped for crontab.
std::string command(const System& sys = {});
// The task's whole crontab line for the time, without a line end.
// REQUIRES: valid_time(time_hhmm).
std::string task_line(std::string_view time_hhmm, const System& sys = {});

// Creates the task for the time, or replaces an existing one. An invalid time is refused
// before crontab is started.
Outcome install(std::string_view time_hhmm = DEFAULT_TIME, const System& sys = {});
// Deletes the task; ok false, absent true and ALREADY_OFF when there is none.
Outcome remove(const System& sys = {});
// Whether the task exists, and a description with one "label: value" line per property:
// "TaskName", "Schedule", "Start Time", "Next Run Time" and "Task To Run" (the command as the
// shell receives it). The next run time is worked out from the line; "N/A" when the line's
// schedule is not one this form can read.
Outcome query(const System& sys = {});
// "off", "on (next run <value>)" or "on", from query.
std::string status(const System& sys = {});
// Re-creates the task for this copy of the program when it exists, this copy is packaged and
// the task's description does not name this executable (any letter case). True only when it
// re-created the task and that succeeded.
bool repoint_if_moved(std::string_view time_hhmm, const System& sys = {});

// The next time after `now` (local time) at which the crontab line runs, as "DD-MM-YYYY
// HH:MM:SS"; nothing when its schedule is not plain minute and hour numbers, "*" for day and
// month, and a day-of-week list of numbers and ranges (0-7, 0 and 7 both Sunday).
std::optional<std::string> next_run(std::string_view line, std::chrono::system_clock::time_point now);

}  // namespace kestrix::scheduler
