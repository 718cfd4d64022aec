// The checks of the whole installation: the log read back, the free space and the daily task.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/store/maintenance.hpp"
#include "finding_print.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::health {

namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Lines stamped before this moment are left out. PERIOD is the same moment as the titles print it,
// so the two have to be changed together.
const util::DateTime SINCE{20250315, 19, 42, 0};
const std::string PERIOD = "since 15-03-2025 19:42";
const std::string HARMLESS =
    "Most warnings are harmless (an exchange was slow, a file was open). Send this report if one repeats every day.";

// One log line in the file's format.
std::string line(std::string_view time, std::string_view level, std::string_view message,
                 std::string_view tag = "NSE", std::string_view date = "2025-03-15") {
  // Has to match the layout the logger writes, with milliseconds after a comma and the exchange in
  // brackets, or the reader would skip the line. The default date is the day of SINCE, so a case
  // only needs a time after 19:42 to count.
  return fmt::format("{} {},123 {} [{}] kestrix.pipeline: {}\n", date, time, level, tag, message);
}
std::string warnings(int n, std::string_view message) {
  std::string out;
  // The messages differ only in their number, so they fall into one group. The group is shown by
  // its first line, hence "20x [NSE] slow 0".
  for (int i = 0; i < n; ++i) out += line("20:00:00", "WARNING", fmt::format("{} {}", message, i));
  return out;
}

class GeneralChecks : public ::testing::Test {
 protected:
  GeneralChecks() { s.data_dir = tmp.path().string(); }
  // The free space the checks are told of.
  kestrix::testing::FaultDisk disk_;

  // Writes the files into the logs folder, each one second newer than the one before.
  void logs(const Files& files) {
    fs::create_directories(s.log_dir());
    // The times are set by hand because files written in quick succession can get equal ones, and
    // the log files are read in the order of their times. The order in Files is therefore the
    // order of reading.
    auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const auto& [name, text] : files) {
      std::ofstream(s.log_dir() / name, std::ios::binary) << text;
      fs::last_write_time(s.log_dir() / name, t += std::chrono::seconds(1));
    }
  }
  HealthFinding log_finding(const util::DateTime& since = SINCE) {
    Report rep;
    // The log check is to add exactly one finding, whatever it reads. If it added none, an empty
    // finding is returned so that the comparison fails instead of reading past the end.
    _check_log(s, rep, since);
    EXPECT_EQ(rep.items().size(), 1u);
    return rep.items().empty() ? HealthFinding{} : rep.items()[0];
  }
  void free_space(std::uintmax_t bytes) {
    // Stands in for the system call: 0 means success, and the tests of an unreadable drive return
    // -1 with errno set. The capacity is twice the free space, so mixing up the two would change
    // the figure.
    disk_.space_of = [bytes](const fs::path&, fs::space_info& out) {
      out = fs::space_info{bytes * 2, bytes, bytes};
      return 0;
    };
  }

  kestrix::testing::TempDir tmp;
  config::Settings s;
};

struct LogCase {
  const char* name;
  Files files;
  HealthFinding want;  // section General
};

TEST_F(GeneralChecks, LogFindingPerCase) {
  const std::string long_message(250, 'a');
  // Each of these characters takes two bytes. The cut at 200 characters must therefore leave 400
  // bytes; a cut by bytes would leave only half of them.
  const std::string eacute_250 = [] {
    std::string t;
    for (int i = 0; i < 250; ++i) t += "\xC3\xA9";
    return t;
  }();
  // Up to 20 warnings give "info" and 21 give "warn". One error is enough for "warn", and a
  // serious phrase gives "fail" even in a single warning. Lines are grouped by message with the
  // numbers made alike, so "lock 1" and "lock 2" are one group. Groups with errors come first,
  // then the larger counts: "two" with 2 lines stands before "seven" with 7. Only eight groups are
  // shown, but all of them are counted and searched for serious phrases, as the case with 18
  // warnings shows.
  const std::vector<LogCase> cases = {
      {"no logs folder", {}, {"", "ok", "Log: no warnings or errors " + PERIOD, "", ""}},
      {"info lines, continuation lines, other files",
       {{"kestrix.log", line("20:00:00", "INFO", "fine") + "  Traceback: ERROR here\n" +
                            line("20:00:00", "DEBUG", "quiet")},
        {"other.log", line("20:00:00", "ERROR", "not ours")}},
       {"", "ok", "Log: no warnings or errors " + PERIOD, "", ""}},
      {"20 warnings",
       {{"kestrix.log", warnings(20, "slow")}},
       {"", "info", "Log " + PERIOD + ": 0 error(s), 20 warning(s)", "20x [NSE] slow 0", HARMLESS}},
      {"21 warnings",
       {{"kestrix.log", warnings(21, "slow")}},
       {"", "warn", "Log " + PERIOD + ": 0 error(s), 21 warning(s)", "21x [NSE] slow 0", HARMLESS}},
      {"one error; a serious phrase must match in case",
       {{"kestrix.log", line("20:00:00", "ERROR", "Integrity boom", "BSE")}},
       {"", "warn", "Log " + PERIOD + ": 1 error(s), 0 warning(s)", "1x [BSE] Integrity boom", HARMLESS}},
      {"a serious warning",
       {{"kestrix.log", line("20:00:00", "WARNING", "NSE run failed")}},
       {"", "fail", "Log " + PERIOD + ": 0 error(s), 1 warning(s)", "1x [NSE] NSE run failed", "Send this report."}},
      {"numbers share a key, Unicode digits too",
       {{"kestrix.log", line("20:00:00", "WARNING", "day 20250314 late by 3 s") +
                            line("20:00:01", "WARNING", "day 20250315 late by 12 s") +
                            line("20:00:02", "WARNING", "day \xD9\xA3 late by 1 s")}},
       {"", "info", "Log " + PERIOD + ": 0 error(s), 3 warning(s)", "3x [NSE] day 20250314 late by 3 s", HARMLESS}},
      {"the first line of a group decides its level and tag",
       {{"kestrix.log", line("20:00:00", "ERROR", "lock 1", "BSE") + line("20:00:01", "WARNING", "lock 2", "NSE") +
                            line("20:00:02", "WARNING", "x") + line("20:00:03", "WARNING", "x") +
                            line("20:00:04", "WARNING", "x")}},
       {"", "warn", "Log " + PERIOD + ": 1 error(s), 4 warning(s)", "2x [BSE] lock 1\n3x [NSE] x", HARMLESS}},
      {"errors first, then larger counts",
       {{"kestrix.log", warnings(5, "five") + line("20:00:00", "CRITICAL", "two") +
                            line("20:00:00", "ERROR", "two") + warnings(7, "seven")}},
       {"", "warn", "Log " + PERIOD + ": 2 error(s), 12 warning(s)", "2x [NSE] two\n7x [NSE] seven 0\n5x [NSE] five 0",
        HARMLESS}},
      {"a serious group beyond the eight shown",
       {{"kestrix.log", warnings(2, "a") + warnings(2, "b") + warnings(2, "c") + warnings(2, "d") +
                            warnings(2, "e") + warnings(2, "f") + warnings(2, "g") + warnings(2, "h") +
                            line("20:00:00", "WARNING", "Integrity fine") +
                            line("20:00:00", "WARNING", "quick integrity check stopped")}},
       {"", "fail", "Log " + PERIOD + ": 0 error(s), 18 warning(s)",
        "2x [NSE] a 0\n2x [NSE] b 0\n2x [NSE] c 0\n2x [NSE] d 0\n2x [NSE] e 0\n2x [NSE] f 0\n2x [NSE] g 0\n"
        "2x [NSE] h 0",
        "Send this report."}},
      {"the notes about other programs' MetaStock folders and securities are findings of their own",
       {{"kestrix.log", line("20:00:00", "WARNING", "NSE: MetaStock folder 01_ASX was not made by this program and was "
                                                    "left as it is.") +
                            line("20:00:01", "WARNING", "MetaStock folder 01_A-L holds FRGN, which this program did not "
                                                        "write; it was kept as it is.") +
                            line("20:00:02", "WARNING", "MetaStock folder 01_A-L: a power cut had left an index file cut "
                                                        "or emptied, and FRGN of another program was written back into "
                                                        "it as this program had recorded it.")}},
       {"", "ok", "Log: no warnings or errors " + PERIOD, "", ""}},
      {"a line one second before since is left out, one at since counts",
       {{"kestrix.log", line("19:41:59", "ERROR", "before") + line("19:42:00", "WARNING", "at") +
                            line("23:59:59", "WARNING", "yesterday", "NSE", "2025-03-14")}},
       {"", "info", "Log " + PERIOD + ": 0 error(s), 1 warning(s)", "1x [NSE] at", HARMLESS}},
      {"files in the order of their modification times; bad bytes and damaged stamps",
       {{"kestrix.log", line("20:00:00", "WARNING", "first \xFF copy 1") + line("20:00:00", "ERROR", "bad", "-",
                                                                                   "2025-13-45")},
        {"kestrix.log.1", line("21:00:00", "WARNING", "first \xFF copy 2") + line("21:00:00", "WARNING", "second")}},
       {"", "info", "Log " + PERIOD + ": 0 error(s), 3 warning(s)", "2x [NSE] first \xEF\xBF\xBD copy 1\n1x [NSE] second",
        HARMLESS}},
      {"keys cut at 120 characters, messages at 200",
       {{"kestrix.log", line("20:00:00", "WARNING", long_message + "x") + line("20:00:00", "WARNING", long_message) +
                            line("20:00:00", "WARNING", eacute_250)}},
       {"", "info", "Log " + PERIOD + ": 0 error(s), 3 warning(s)",
        "2x [NSE] " + long_message.substr(0, 200) + "\n1x [NSE] " + eacute_250.substr(0, 400), HARMLESS}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one data folder, so the log files of the case before have to go first or
    // their lines would be counted again.
    fs::remove_all(s.log_dir());
    logs(c.files);
    HealthFinding want = c.want;
    // The table leaves the section open, as it is the same for every case.
    want.section = "General";
    EXPECT_EQ(log_finding(), want);
  }
}

TEST_F(GeneralChecks, ALineWrittenByTheLoggerIsRead) {
  setenv("TZ", ":/etc/localtime", 1);  // see the app tests: a named zone keeps local time race-free
  // A changed TZ only takes effect for the local time functions once tzset has run.
  tzset();
  logging::detail::reset_for_tests();
  logging::setup_logging(s.log_dir(), {"Corvantis_Daybook", "--update"});
  // One minute back, so that the lines written next are certainly inside the period even though
  // their stamps and the limit are compared by the second.
  const auto before = util::local_now(std::chrono::system_clock::now() - std::chrono::minutes(1));
  // This sets the tag of the lines that follow, which is why both groups are expected with [BSE].
  logging::set_current_exchange("BSE");
  logging::get("kestrix.export").warning("Could not write {}: {}", "ABC.csv", "in use");
  logging::get("kestrix").error("BSE run failed: 3 days");
  logging::detail::reset_for_tests();

  const HealthFinding f = log_finding(before);
  // "run failed" is one of the serious phrases, so the level is "fail" and not the "warn" of a
  // plain error. The error is listed first although it was logged second.
  EXPECT_EQ(f.level, "fail");
  EXPECT_TRUE(f.title.ends_with(": 1 error(s), 1 warning(s)")) << f.title;
  EXPECT_EQ(f.detail, "1x [BSE] BSE run failed: 3 days\n1x [BSE] Could not write ABC.csv: in use");
}

TEST_F(GeneralChecks, DiskSpaceAgainstOneAndFiveGigabytes) {
  // The limits are decimal: exactly 1,000,000,000 bytes is no longer "fail", and exactly
  // 5,000,000,000 is "ok". Between them the figure is rounded to one decimal, so 4,990,000,000
  // prints as 5.0 GB and still warns. Below the first limit it is rounded down, so 3,590,000 bytes
  // print as 3.5 MB.
  const struct {
    std::uintmax_t bytes;
    HealthFinding want;
  } cases[] = {
      // Under 1 GB in MB, rounded down: never "0.0 GB", never more than is there.
      {999'999'999,
       {"General", "fail", "Only 999 MB free on the data drive", "",
        "Free some space now - a full disk can damage the database."}},
      {3'590'000,
       {"General", "fail", "Only 3.5 MB free on the data drive", "",
        "Free some space now - a full disk can damage the database."}},
      {1'000'000'000,
       {"General", "warn", "Only 1.0 GB free on the data drive", "", "Free some space soon; keep at least 5 GB free."}},
      {4'990'000'000,
       {"General", "warn", "Only 5.0 GB free on the data drive", "", "Free some space soon; keep at least 5 GB free."}},
      {5'000'000'000, {"General", "ok", "Disk space: 5 GB free", "", ""}},
  };
  // The environment belongs to the whole test process. Each variable is saved before it is changed
  // so that later tests get the old value back.
  kestrix::testing::EnvGuard env;
  env.save("PATH");
  setenv("PATH", (tmp / "no-bin").c_str(), 1);  // no crontab: no task finding
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    free_space(c.bytes);
    Report rep;
    _check_general(s, rep);
    EXPECT_EQ(rep.items(), std::vector<HealthFinding>{c.want});
  }
  // While the data folder cannot be found, the settings folder's drive is the one asked, and
  // every title names it: no figure passes for the data drive's.
  env.save("APPDATA");
  // Moves the settings folder into the temporary folder, so the test does not depend on the user's
  // own.
  setenv("APPDATA", (tmp / "appdata").c_str(), 1);
  const struct {
    std::optional<std::uintmax_t> bytes;  // none: the drive cannot be asked
    HealthFinding want;
  } settings_cases[] = {
      {999'999'999,
       {"General", "fail", "Only 999 MB free on the settings folder's drive", "",
        "Free some space now - the settings are kept there."}},
      {42'400'000'000, {"General", "ok", "Disk space: 42 GB free on the settings folder's drive", "", ""}},
      {std::nullopt, {"General", "info", "Free disk space of the settings folder's drive could not be read", "", ""}},
  };
  for (const auto& c : settings_cases) {
    std::vector<fs::path> asked;
    // Records which path is asked, as a right figure from the wrong drive would otherwise pass.
    // The list is new for each case and must hold the settings folder once and nothing else.
    disk_.space_of = [&asked, bytes = c.bytes](const fs::path& p, fs::space_info& out) {
      asked.push_back(p);
      // The comma sets errno first and then returns -1, the way a failed system call reports its
      // error.
      if (!bytes) return errno = EIO, -1;
      out = fs::space_info{*bytes + 1, *bytes, *bytes};
      return 0;
    };
    EXPECT_EQ(_settings_disk_finding(), c.want);
    EXPECT_EQ(asked, std::vector<fs::path>{config::settings_dir()});
  }
}

TEST_F(GeneralChecks, AnUnreadableDriveIsANoteNotAFigure) {
  disk_.space_of = [](const fs::path&, fs::space_info&) { return errno = EIO, -1; };
  kestrix::testing::EnvGuard env;
  env.save("PATH");
  setenv("PATH", (tmp / "no-bin").c_str(), 1);
  Report rep;
  _check_general(s, rep);
  // A drive that cannot be asked is no proof of a full disk, so the level is "info" and not
  // "fail". With no crontab on the path this is the only finding.
  EXPECT_EQ(rep.items(), (std::vector<HealthFinding>{{"General", "info", "Free disk space could not be read", "", ""}}));
}

TEST_F(GeneralChecks, DailyTaskFromTheCrontab) {
  free_space(50'000'000'000);
  fs::create_directories(tmp / "bin");
  // The copy is named crontab and its folder comes first in PATH, so the check runs it instead of
  // the system's program and the user's real table is not touched.
  fs::copy_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/support/fake_crontab", tmp / "bin/crontab");
  fs::permissions(tmp / "bin/crontab", fs::perms::owner_all);
  kestrix::testing::EnvGuard env;
  for (const char* name : {"PATH", "FAKE_CRONTAB_FILE", "FAKE_CRONTAB_LOG"}) env.save(name);
  // The system folders stay behind it, so the script can still find the ordinary commands.
  setenv("PATH", fmt::format("{}:/usr/bin:/bin", (tmp / "bin").string()).c_str(), 1);
  // This file does not exist yet, which stands for a user without a crontab; the first call of
  // task() must therefore report the update as off.
  setenv("FAKE_CRONTAB_FILE", (tmp / "table").c_str(), 1);
  unsetenv("FAKE_CRONTAB_LOG");

  // Runs the whole check again on each call, so it sees the table as it is at that moment. The
  // disk finding has to come first and the task second; with any other number of findings the
  // result is empty and the comparison fails.
  const auto task = [&] {
    Report rep;
    _check_general(s, rep);
    EXPECT_EQ(rep.items().front().title, "Disk space: 50 GB free");
    return rep.items().size() == 2 ? rep.items()[1] : HealthFinding{};
  };
  EXPECT_EQ(task(), (HealthFinding{"General", "info", "Automatic daily update is off", "",
                                   "Click Turn on in the Status box if you want it to update by itself."}));

  // The entry runs at 19:30 from Monday to Friday. The MAILTO line before it is a setting, not a
  // job, and must not keep the entry from being found.
  std::ofstream(tmp / "table") << "MAILTO=me\n30 19 * * 1-5 '/opt/kx/Corvantis_Daybook' --update # KESTRIX Tool - "
                                  "Daily Update\n";
  const HealthFinding on = task();
  EXPECT_EQ(on.level, "ok");
  // Only the two ends of the title are compared, because the date between them depends on the day
  // the test runs. The ending :30:00 shows that the minute was taken from the entry.
  EXPECT_TRUE(on.title.starts_with("Automatic daily update: on (next run ")) << on.title;
  EXPECT_TRUE(on.title.ends_with(":30:00)")) << on.title;

  // Without a crontab program there is no way to tell on from off, so the finding is left out
  // altogether, although the table still holds the entry.
  setenv("PATH", (tmp / "no-bin").c_str(), 1);
  Report rep;
  _check_general(s, rep);
  EXPECT_EQ(rep.items().size(), 1u);  // the disk finding only
}

}  // namespace
}  // namespace kestrix::health
