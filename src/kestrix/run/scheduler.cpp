/*
 * Keeps one marked line in the user's crontab and answers questions about it. Each operation reads
 * the whole table through crontab; install and remove then filter out the marked line and hand the
 * whole text back, so a failed read must end the call before anything is written. query turns the
 * line into labelled text, and status and repoint_if_moved work from that text rather than from
 * the table, which ties them to its labels and to the form of the command in it. next_run works
 * from the line and a given time alone.
 */
#include "kestrix/run/scheduler.hpp"

#include <array>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "kestrix/platform/clock.hpp"
#include "kestrix/platform/process.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::scheduler {
namespace {

platform::ProcessRunner& processes(const System& sys) {
  return sys.processes ? *sys.processes : platform::real_processes();
}

packaging::RunFacts facts(const System& sys) { return sys.facts ? *sys.facts : packaging::RunFacts::real(); }

// Checks only the upper bound, since two digits cannot be negative. The value is set before that
// check, so "24" with max 23 returns false but leaves 24 in value.
bool two_digits(std::string_view s, int max, int& value) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  value = (s[0] - '0') * 10 + (s[1] - '0');
  return value <= max;
}

// Text for the shell that cron hands the line to: one word, nothing expanded.
std::string shell_quote(std::string_view s) {
  // Inside single quotes the shell expands nothing, but a single quote cannot stand there. Each
  // one closes the word, adds an escaped quote and opens the word again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// cron turns an unescaped "%" into a line end; "\%" reaches the shell as "%".
std::string cron_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '\\';
    out += c;
  }
  return out;
}

// Undoes cron_escape by dropping a backslash only where "%" follows it. Other backslashes stay, so
// a path that itself holds "\%" is written as "\\%" and comes back as "\%".
std::string cron_unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '%') continue;
    out += s[i];
  }
  return out;
}

bool has_control_char(std::string_view s) {
  // The bytes are read as unsigned, so those of a non-ASCII path (0x80 and up) are not taken for
  // negative numbers below 0x20.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Blank lines inside the text are kept, but a final line end adds no empty line: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool is_task_line(std::string_view line) {
  const std::string_view t = util::trim_view(line);
  // A task line that the user has commented out does not count as the task: install leaves it in
  // place and adds a live one.
  return !t.empty() && t.front() != '#' && util::ends_with(t, MARKER);
}

std::string message_of(const platform::ProcessResult& r, std::string_view fallback) {
  std::string text = util::trim(r.out);
  if (text.empty()) text = util::trim(r.err);
  return text.empty() ? std::string(fallback) : text;
}

// The user's table; nothing (with crontab's message in `error`) when it cannot be read. A user
// without a table has the empty one.
std::optional<std::string> read_table(const System& sys, std::string& error) {
  const auto r = processes(sys).run({std::string(CRONTAB), "-l"});
  if (r.exit_code == 0) return r.out;
  if (util::ascii_lower(r.err).find("no crontab") != std::string::npos) return std::string();
  error = message_of(r, fmt::format("crontab -l ended with exit code {}", r.exit_code));
  return std::nullopt;
}

// The table without the task's lines, and the first task line found.
std::string without_task(std::string_view table, std::optional<std::string>* task = nullptr) {
  std::string kept;
  for (const auto& line : lines_of(table)) {
    if (is_task_line(line)) {
      if (task && !*task) *task = line;
      continue;
    }
    // Every kept line gets a line end, even a last line that had none, so that install can append
    // the task's line directly.
    kept += line;
    kept += '\n';
  }
  return kept;
}

Outcome write_table(const System& sys, const std::string& table, std::string_view done) {
  const auto r = processes(sys).run({std::string(CRONTAB), "-"}, table);
  if (r.exit_code != 0) return {false, message_of(r, fmt::format("crontab ended with exit code {}", r.exit_code))};
  return {true, message_of(r, done)};
}

// Numbers and ranges "1-5,0" of a day-of-week field, Sunday as 0 or 7.
std::optional<std::array<bool, 7>> parse_weekdays(std::string_view field) {
  std::array<bool, 7> days{};
  if (field == "*") {
    days.fill(true);
    return days;
  }
  // Each part is a number or a range, and a single number is a range of one. The remainder by 7
  // folds 7 onto Sunday: "5-7" sets 5, 6 and 0. One bad part rejects the whole field.
  for (const auto& part : util::split(field, ",")) {
    const auto dash = part.find('-');
    const auto lo = util::parse_int(part.substr(0, dash));
    const auto hi = dash == std::string::npos ? lo : util::parse_int(part.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi > 7 || *lo > *hi) return std::nullopt;
    for (auto d = *lo; d <= *hi; ++d) days[static_cast<std::size_t>(d % 7)] = true;
  }
  return days;
}

}  // namespace

bool valid_time(std::string_view text) {
  int h = 0, m = 0;
  return text.size() == 5 && text[2] == ':' && two_digits(text.substr(0, 2), 23, h) &&
         two_digits(text.substr(3, 2), 59, m);
}

std::optional<std::string> normal_time(std::string_view text) {
  std::string t = util::trim(text);
  // Only a one-digit hour is filled up, "6:05" to "06:05". A one-digit minute such as "6:5" has
  // three characters and fails valid_time.
  if (t.size() == 4 && t[1] == ':') t.insert(0, "0");
  if (!valid_time(t)) return std::nullopt;
  return t;
}

std::string invalid_time_message(std::string_view text) {
  return fmt::format("Invalid time '{}': give the time as HH:MM on the 24-hour clock, from 00:00 to 23:59 "
                     "(for example 19:30).",
                     text);
}

std::string command(const System& sys) {
  return shell_quote(packaging::exe_path(facts(sys)).string()) + " --update";
}

// Reads the digits by position without checking them, hence the precondition. The numbers are
// written without leading zeros, so "06:05" starts the line with "5 6". The command is quoted for
// the shell first and escaped for cron last, because cron undoes its layer first.
std::string task_line(std::string_view time_hhmm, const System& sys) {
  const int hour = (time_hhmm[0] - '0') * 10 + (time_hhmm[1] - '0');
  const int minute = (time_hhmm[3] - '0') * 10 + (time_hhmm[4] - '0');
  return fmt::format("{} {} * * 1-5 {}{}", minute, hour, cron_escape(command(sys)), MARKER);
}

Outcome install(std::string_view time_hhmm, const System& sys) {
  if (!valid_time(time_hhmm)) return {false, invalid_time_message(time_hhmm)};
  const std::string exe = packaging::exe_path(facts(sys)).string();
  if (exe.empty() || has_control_char(exe))
    return {false, "The program's location cannot be written into the daily task: move the program to a folder "
                   "whose name has no line breaks or other control characters."};
  std::string error;
  const auto table = read_table(sys, error);
  // Going on without the table would replace the user's other lines with the task alone.
  if (!table) return {false, error};
  // All marked lines are dropped before the new one is added at the end, so installing again never
  // piles up tasks, and duplicates shrink to one.
  const std::string updated = without_task(*table) + task_line(time_hhmm, sys) + "\n";
  return write_table(sys, updated, fmt::format("The daily update will run on weekdays at {}.", time_hhmm));
}

Outcome remove(const System& sys) {
  std::string error;
  const auto table = read_table(sys, error);
  if (!table) return {false, error};
  std::optional<std::string> task;
  const std::string kept = without_task(*table, &task);
  if (!task) return {false, std::string(ALREADY_OFF), true};
  return write_table(sys, kept, "The daily update was turned off.");
}

Outcome query(const System& sys) {
  std::string error;
  const auto table = read_table(sys, error);
  // crontab's message is dropped here: a table that cannot be read and one without the task give
  // the same answer, and status says "off" for both.
  if (!table) return {false, ""};
  std::optional<std::string> task;
  without_task(*table, &task);
  if (!task) return {false, ""};

  std::string line(util::trim_view(*task));
  // Cron allows tabs between fields too. With tabs turned into blanks and empty pieces skipped,
  // splitting at a blank finds the fields however they are spaced.
  for (char& c : line)
    if (c == '\t') c = ' ';
  std::vector<std::string> words;
  for (const auto& f : util::split(line, " "))
    if (!f.empty()) words.push_back(f);
  std::string start = "N/A", weekdays = "N/A", to_run;
  if (words.size() >= 6) {
    const auto m = util::parse_int(words[0]);
    const auto h = util::parse_int(words[1]);
    if (m && h) start = fmt::format("{:02}:{:02}", *h, *m);
    weekdays = words[4] == "1-5" ? "MON,TUE,WED,THU,FRI" : words[4];
    // The command: everything after the fifth field, without the marker.
    std::size_t pos = 0;
    for (int i = 0; i < 5; ++i) pos = line.find(' ', line.find_first_not_of(' ', pos));
    std::string_view rest = util::trim_view(std::string_view(line).substr(pos));
    rest.remove_suffix(util::trim_view(MARKER).size());
    to_run = cron_unescape(util::trim_view(rest));
  }
  platform::Clock& clock = sys.clock ? *sys.clock : platform::real_clock();
  const auto next = next_run(line, clock.wall());
  std::string text;
  text += fmt::format("TaskName:      {}\n", TASK_NAME);
  text += fmt::format("Schedule:      Weekly, {}\n", weekdays);
  text += fmt::format("Start Time:    {}\n", start);
  text += fmt::format("Next Run Time: {}\n", next.value_or("N/A"));
  text += fmt::format("Task To Run:   {}\n", to_run);
  return {true, text};
}

std::string status(const System& sys) {
  const Outcome q = query(sys);
  if (!q.ok) return "off";
  std::string value;
  for (const auto& line : lines_of(q.text)) {
    if (!util::starts_with(util::ascii_lower(line), "next run time")) continue;
    // The first colon ends the label; the later ones belong to the time, as in "19:30:00".
    const auto colon = line.find(':');
    value = colon == std::string::npos ? "" : util::trim(std::string_view(line).substr(colon + 1));
  }
  return value.empty() ? "on" : "on (next run " + value + ")";
}

// The new line takes the time passed in, not the one in the old line, so the caller must pass the
// user's chosen time.
bool repoint_if_moved(std::string_view time_hhmm, const System& sys) {
  const Outcome q = query(sys);
  if (!q.ok) return false;
  const auto f = facts(sys);
  if (!packaging::is_packaged(f)) return false;
  // The description shows the command shell-quoted: a path holding a "'" appears only in that form.
  const std::string text = util::ascii_lower(q.text);
  // Carries the facts already found, so that command describes the same executable as the plain
  // path searched for beside it.
  const System self{sys.processes, sys.clock, f};
  for (const std::string& form : {packaging::exe_path(f).string(), command(self)})
    if (text.find(util::ascii_lower(form)) != std::string::npos) return false;
  return install(time_hhmm, sys).ok;
}

std::optional<std::string> next_run(std::string_view line, std::chrono::system_clock::time_point now) {
  std::string spaced(util::trim_view(line));
  for (char& c : spaced)
    if (c == '\t') c = ' ';
  std::vector<std::string> words;
  for (const auto& f : util::split(spaced, " "))
    if (!f.empty()) words.push_back(f);
  if (words.size() < 6 || words[2] != "*" || words[3] != "*") return std::nullopt;
  const auto minute = util::parse_int(words[0]);
  const auto hour = util::parse_int(words[1]);
  const auto days = parse_weekdays(words[4]);
  if (!minute || !hour || !days || *minute < 0 || *minute > 59 || *hour < 0 || *hour > 23) return std::nullopt;

  const std::time_t t_now = std::chrono::system_clock::to_time_t(now);
  std::tm today{};
  localtime_r(&t_now, &today);
  // Day 0 is today. A weekly task whose time has passed today needs day 7: on a Monday at 20:00,
  // "30 19 * * 1" next runs the Monday after.
  for (int ahead = 0; ahead <= 8; ++ahead) {
    std::tm cand = today;
    cand.tm_mday += ahead;
    cand.tm_hour = static_cast<int>(*hour);
    cand.tm_min = static_cast<int>(*minute);
    cand.tm_sec = 0;
    // Lets mktime work out daylight saving for the candidate day; today's setting could shift the
    // time by an hour across a change.
    cand.tm_isdst = -1;
    const std::time_t t = std::mktime(&cand);  // normalises the date and fills tm_wday
    // The weekday can be tested only after mktime, since until then tm_wday is still today's. A
    // time equal to now counts as past.
    if (t == -1 || t <= t_now || !(*days)[static_cast<std::size_t>(cand.tm_wday)]) continue;
    return fmt::format("{}:{:02}", util::dmy_hm({util::ymd(cand.tm_year + 1900, cand.tm_mon + 1, cand.tm_mday),
                                                cand.tm_hour, cand.tm_min}),
                       cand.tm_sec);
  }
  return std::nullopt;
}

}  // namespace kestrix::scheduler
