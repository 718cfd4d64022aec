// The checks of the whole installation: the log's warnings and errors since the previous
// report, the free space of the data drive and the daily task.
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/health/health.hpp"
#include "kestrix/store/maintenance.hpp"
#include "kestrix/run/scheduler.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/unicode.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_PREFIX = "kestrix.log";
// Warnings above which the log finding is at least WARN.
constexpr int MAX_QUIET_WARNINGS = 20;
constexpr std::size_t GROUPS_SHOWN = 8;
constexpr std::size_t KEY_CHARS = 120;
constexpr std::size_t MESSAGE_CHARS = 200;
constexpr double GB = 1e9;
constexpr std::int64_t WARN_FREE_BYTES = 5'000'000'000;
// A message holding one of these (case-sensitive) makes the log finding FAIL.
constexpr std::array<std::string_view, 4> SERIOUS{"Unexpected error", "run failed", "integrity",
                                                  "could not be moved"};
// Warnings that tell the user once of what stays as it is (another program's MetaStock folders
// and securities): a finding of their own lists those, so they are no warnings to report.
constexpr std::array<std::string_view, 3> TOLD_ELSEWHERE{"not made by this program", "this program did not write",
                                                         "as this program had recorded"};

// One compiled PCRE2 pattern (UTF, UCP). Compiling a constant pattern cannot fail, so a failure
// is a bug and throws std::logic_error.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                              &err, &at, nullptr));
    if (!code_) throw std::logic_error(fmt::format("bad pattern at {}: {}", at, pattern));
  }

  // The groups of a match of the whole text, or none. text must be valid UTF-8.
  std::optional<std::vector<std::string_view>> match(std::string_view text) const {
    const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr), pcre2_match_data_free);
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_NO_UTF_CHECK, md.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    if (ov[0] != 0 || ov[1] != text.size()) return std::nullopt;
    std::vector<std::string_view> groups;
    for (int i = 1; i < rc; ++i) groups.push_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    return groups;
  }

  // text with every match replaced by with. text must be valid UTF-8.
  std::string replace_all(std::string_view text, std::string_view with) const {
    std::string out(text.size() + 16, '\0');
    for (;;) {
      PCRE2_SIZE len = out.size();
      const int rc = pcre2_substitute(
          code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
          nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(with.data()), with.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.assign(len, '\0');
        continue;
      }
      if (rc < 0) throw std::logic_error(fmt::format("pattern substitution failed ({})", rc));
      out.resize(len);
      return out;
    }
  }

 private:
  struct Free {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

const Pattern& log_line() {
  static const Pattern p(LOG_LINE);
  return p;
}

const Pattern& digit_runs() {
  static const Pattern p(R"(\d+)");
  return p;
}

// A local moment as one comparable number, YYYYMMDDHHMMSS.
std::int64_t moment(const util::DateTime& t) { return t.date * 1'000'000 + t.hour * 10'000 + t.minute * 100 + t.second; }

// "2025-03-15" and "19:42:07" of a log line as a moment; none when they are no real date and
// time (a damaged line), which then counts nowhere.
std::optional<std::int64_t> line_moment(std::string_view date, std::string_view time) {
  const auto number = [](std::string_view digits) -> std::optional<int> {
    int n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  };
  const auto y = number(date.substr(0, 4)), mo = number(date.substr(5, 2)), d = number(date.substr(8, 2));
  const auto h = number(time.substr(0, 2)), mi = number(time.substr(3, 2)), s = number(time.substr(6, 2));
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::int64_t day = util::ymd(*y, *mo, *d);
  if (!util::valid_ymd(day)) return std::nullopt;
  return moment({day, *h, *mi, *s});
}

// The log file and its rotated copies, oldest first by modification time (equal times in
// rotation order, the highest number first). A file that vanishes while listed is left out.
std::vector<fs::path> log_files(const fs::path& dir) {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!path.filename().string().starts_with(LOG_PREFIX)) continue;
    std::error_code time_ec;
    const auto mtime = fs::last_write_time(path, time_ec);
    if (!time_ec) found.emplace_back(mtime, path);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& [mtime, path] : found) out.push_back(std::move(path));
  return out;
}

struct Group {
  int count = 0;
  std::string level;
  std::string tag;
  std::string message;  // the first line's message, at most MESSAGE_CHARS code points
};

struct LogSummary {
  int errors = 0;
  int warnings = 0;
  std::vector<Group> groups;  // in the order first met
};

void count_line(const std::vector<std::string_view>& g, std::int64_t since, LogSummary& sum,
                std::map<std::string, std::size_t>& by_key) {
  const auto at = line_moment(g[0], g[1]);
  if (!at || *at < since) return;
  const std::string_view level = g[2], tag = g[3], message = g[4];
  if (level == "WARNING" && std::any_of(TOLD_ELSEWHERE.begin(), TOLD_ELSEWHERE.end(), [&](std::string_view phrase) {
        return message.find(phrase) != std::string_view::npos;
      }))
    return;
  (level == "WARNING" ? sum.warnings : sum.errors) += 1;
  const std::string key(util::utf8_prefix(digit_runs().replace_all(message, "#"), KEY_CHARS));
  auto [it, fresh] = by_key.try_emplace(key, sum.groups.size());
  if (fresh)
    sum.groups.push_back({0, std::string(level), std::string(tag), std::string(util::utf8_prefix(message, MESSAGE_CHARS))});
  sum.groups[it->second].count += 1;
}

LogSummary read_log(const fs::path& dir, std::int64_t since) {
  LogSummary sum;
  std::map<std::string, std::size_t> by_key;
  for (const auto& file : log_files(dir)) {
    std::string text;
    try {
      text = util::to_valid_utf8(util::read_file(file));
    } catch (const std::exception&) {
      continue;  // rotated away, or not readable: the other files still count
    }
    for (const auto& line : util::split_lines(text))
      if (const auto g = log_line().match(line)) count_line(*g, since, sum, by_key);
  }
  return sum;
}

bool serious(const std::vector<Group>& groups) {
  return std::any_of(groups.begin(), groups.end(), [](const Group& g) {
    return std::any_of(SERIOUS.begin(), SERIOUS.end(),
                       [&](std::string_view phrase) { return g.message.find(phrase) != std::string::npos; });
  });
}

std::string log_detail(std::vector<Group> groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const bool a_warn = a.level == "WARNING", b_warn = b.level == "WARNING";
    if (a_warn != b_warn) return b_warn;
    return a.count > b.count;
  });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < groups.size() && i < GROUPS_SHOWN; ++i)
    lines.push_back(fmt::format("{}x [{}] {}", groups[i].count, groups[i].tag, groups[i].message));
  return util::join(lines, "\n");
}

void add_general(Report& rep, std::string_view level, std::string title, std::string fix = "") {
  rep.add(std::string(GENERAL), std::string(level), std::move(title), "", std::move(fix));
}

HealthFinding general(std::string_view level, std::string title, std::string fix = "") {
  return {std::string(GENERAL), std::string(level), std::move(title), "", std::move(fix)};
}

}  // namespace

namespace {

// The disk finding of free bytes on the drive that `drive` names. Every title of a drive other
// than the data drive names it (`other_drive`), so that no figure passes for the data drive's.
HealthFinding disk_finding(std::int64_t free, std::string_view drive, std::string_view full_fix, bool other_drive) {
  const std::string on = other_drive ? fmt::format(" on {}", drive) : "";
  // The drive could not be asked: saying how much is free would be a guess.
  if (free == maintenance::UNKNOWN_FREE_BYTES)
    return general(INFO, other_drive ? fmt::format("Free disk space of {} could not be read", drive)
                                     : "Free disk space could not be read");
  const double gb = static_cast<double>(free) / GB;
  // Under 1 GB in MB, rounded down: "Only 0.0 GB free" would say nothing.
  if (free < maintenance::MIN_FREE_BYTES)
    return general(FAIL, fmt::format("Only {} free on {}", maintenance::size_text(free), drive), std::string(full_fix));
  if (free < WARN_FREE_BYTES)
    return general(WARN, fmt::format("Only {} GB free on {}", util::cformat("%.1f", gb), drive),
                   "Free some space soon; keep at least 5 GB free.");
  return general(OK, fmt::format("Disk space: {} GB free{}", util::cformat("%.0f", gb), on));
}

}  // namespace

HealthFinding _disk_finding(const config::Settings& s) {
  std::error_code ec;
  const fs::path where = s.data_dir.empty() ? fs::current_path(ec) : fs::path(s.data_dir);
  std::int64_t free = maintenance::free_bytes(where);
  // The report itself is written to the health folder, which may be a drive of its own.
  if (const fs::path reports = reports_dir(s); !s.data_dir.empty() && fs::is_directory(reports, ec))
    free = std::min(free, maintenance::free_bytes(reports));
  return disk_finding(free, "the data drive", "Free some space now - a full disk can damage the database.", false);
}

HealthFinding _settings_disk_finding() {
  std::int64_t free = maintenance::UNKNOWN_FREE_BYTES;
  try {
    free = maintenance::free_bytes(config::settings_dir());
  } catch (const std::exception&) {
    // A settings folder that cannot be made has no drive to ask.
  }
  return disk_finding(free, "the settings folder's drive", "Free some space now - the settings are kept there.", true);
}

void _check_task(Report& rep) {
  // The daily task is a convenience: a table that cannot be asked says nothing about the data.
  try {
    const std::string status = scheduler::status();
    if (status.starts_with("on"))
      add_general(rep, OK, "Automatic daily update: " + status);
    else if (status == "off")
      add_general(rep, INFO, "Automatic daily update is off",
                  "Click Turn on in the Status box if you want it to update by itself.");
  } catch (...) {
  }
}

void _check_log(const config::Settings& s, Report& rep, const util::DateTime& since) {
  const LogSummary sum = read_log(s.log_dir(), moment(since));
  const std::string period = "since " + util::dmy_hm(since);
  if (sum.errors == 0 && sum.warnings == 0) {
    add_general(rep, OK, "Log: no warnings or errors " + period);
    return;
  }
  const bool is_serious = serious(sum.groups);
  const std::string_view level =
      is_serious ? FAIL : (sum.errors > 0 || sum.warnings > MAX_QUIET_WARNINGS ? WARN : INFO);
  rep.add(std::string(GENERAL), std::string(level),
          fmt::format("Log {}: {} error(s), {} warning(s)", period, sum.errors, sum.warnings), log_detail(sum.groups),
          is_serious ? "Send this report."
                     : "Most warnings are harmless (an exchange was slow, a file was open). Send this report if one "
                       "repeats every day.");
}

void _check_backups_folder(const config::Settings& s, Report& rep) {
  if (s.data_dir.empty()) return;
  // The folder is the same for every exchange's database: any one names it.
  const auto why = maintenance::backups_folder_problem(fs::path(s.data_dir) / "kestrix.sqlite");
  if (!why) return;
  const auto [what, fix] = _cause_and_fix(*why);
  add_general(rep, WARN, fmt::format("The weekly backup cannot be made: {}", what), fix);
}

void _check_general(const config::Settings& s, Report& rep) {
  const HealthFinding disk = _disk_finding(s);
  rep.add(disk.section, disk.level, disk.title, disk.detail, disk.fix);
  _check_backups_folder(s, rep);
  _check_task(rep);
}

}  // namespace kestrix::health
