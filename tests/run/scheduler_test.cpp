// The daily task in the user's crontab, through the fake crontab program first on PATH.
#include "kestrix/run/scheduler.hpp"

#include "kestrix/platform/process.hpp"
#include "support/fake_clock.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace kestrix::scheduler {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

using kestrix::testing::read_file;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// A temporary folder with a "crontab" on PATH that keeps its table in a file there. Local time
// is UTC for the length of a test.
class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrix-sched-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fs::path(KESTRIX_SOURCE_DIR) / "tests/support/fake_crontab", dir_ / "bin/crontab");
    fs::permissions(dir_ / "bin/crontab", fs::perms::owner_all);
    save("PATH");
    save("TZ");
    save("FAKE_CRONTAB_FILE");
    save("FAKE_CRONTAB_REFUSE");
    setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("TZ", "UTC0", 1);
    tzset();
    setenv("FAKE_CRONTAB_FILE", table_path().c_str(), 1);
    unsetenv("FAKE_CRONTAB_REFUSE");
    sys_.clock = &clock_;  // Monday 2024-07-08 12:00:00 UTC
    sys_.facts = packaging::RunFacts{true, false, "/opt/Corvantis Daybook/Corvantis_Daybook"};
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    tzset();
    fs::remove_all(dir_);
  }
  void save(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path table_path() const { return dir_ / "table"; }
  std::string table() const { return fs::exists(table_path()) ? read_file(table_path()) : ""; }

  fs::path dir_;
  testing::FakeClock clock_;
  System sys_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SchedulerTest, InstallWritesOneWeekdayLineAndKeepsTheUsersOtherLines) {
  write_file(table_path(), "MAILTO=me@example.org\n# my backup\n0 2 * * * /usr/bin/backup\n");
  const Outcome r = install("18:45", sys_);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(table(),
            "MAILTO=me@example.org\n# my backup\n0 2 * * * /usr/bin/backup\n"
            "45 18 * * 1-5 '/opt/Corvantis Daybook/Corvantis_Daybook' --update # KESTRIX Tool - Daily Update\n");

  // A second install replaces the line instead of adding one.
  EXPECT_TRUE(install("07:05", sys_).ok);
  const std::string t = table();
  EXPECT_EQ(t.find("45 18"), std::string::npos);
  EXPECT_NE(t.find("5 7 * * 1-5 '/opt/Corvantis Daybook/Corvantis_Daybook' --update # KESTRIX"), std::string::npos);
  EXPECT_NE(t.find("0 2 * * * /usr/bin/backup\n"), std::string::npos);
}

TEST_F(SchedulerTest, InstallWithoutATimeSchedulesHalfPastSeven) {
  EXPECT_TRUE(install(DEFAULT_TIME, sys_).ok);
  EXPECT_EQ(table().substr(0, 14), "30 19 * * 1-5 ");
}

TEST_F(SchedulerTest, InvalidTimesAreRefusedBeforeCrontabIsTouched) {
  write_file(table_path(), "0 2 * * * /usr/bin/backup\n");
  for (const char* t : {"25:99", "24:00", "12:60", "7:05", "07:5", "0745", "07-45", "", "07:45 ", "ab:cd", "-1:30"}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(valid_time(t));
    const Outcome r = install(t, sys_);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.text.find("HH:MM"), std::string::npos) << r.text;
  }
  EXPECT_EQ(table(), "0 2 * * * /usr/bin/backup\n");
  for (const char* t : {"00:00", "23:59", "09:07", "19:30"}) EXPECT_TRUE(valid_time(t)) << t;
}

// What a person types into the time field: blanks around it and an hour of one digit are taken,
// anything valid_time would refuse beyond those is not.
TEST(SchedulerTime, NormalTimeTakesAnHourOfOneDigit) {
  const struct { const char* typed; std::optional<std::string> want; } cases[] = {
      {"6:05", "06:05"}, {" 19:30 ", "19:30"}, {"0:00", "00:00"}, {"9:59", "09:59"}, {"23:59", "23:59"},
      {"24:00", std::nullopt}, {"6:5", std::nullopt}, {"6.05", std::nullopt}, {"605", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"x:05", std::nullopt}, {"006:05", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_time(c.typed), c.want) << "'" << c.typed << "'";
}

TEST_F(SchedulerTest, TheCommandSurvivesCronAndTheShell) {
  // cron turns a bare "%" into a line end and hands the rest to /bin/sh: the path must come
  // out of both as one word, exactly.
  for (const std::string path : {"/home/a/it's 100% $HOME `x`/Corvantis_Daybook", "/opt/plain/Corvantis_Daybook"}) {
    SCOPED_TRACE(path);
    sys_.facts->exe = path;
    const std::string line = task_line("06:30", sys_);
    const std::string cmd_field = line.substr(std::string("30 6 * * 1-5 ").size());
    // What cron passes to the shell: "\%" becomes "%"; an unescaped "%" ends the command.
    std::string to_shell;
    for (std::size_t i = 0; i < cmd_field.size(); ++i) {
      if (cmd_field[i] == '\\' && i + 1 < cmd_field.size() && cmd_field[i + 1] == '%') continue;
      ASSERT_FALSE(cmd_field[i] == '%' && (i == 0 || cmd_field[i - 1] != '\\')) << "unescaped %";
      to_shell += cmd_field[i];
    }
    const auto r = platform::real_processes().run({"/bin/sh", "-c", "printf '%s|' " + to_shell});
    EXPECT_EQ(r.out, path + "|--update|");
  }
}

TEST_F(SchedulerTest, APathThatCouldEndTheLineIsRefused) {
  sys_.facts->exe = "/tmp/evil\n* * * * * rm -rf ~\n/Corvantis_Daybook";
  const Outcome r = install("18:45", sys_);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(table(), "");
}

TEST_F(SchedulerTest, RemoveDeletesOnlyTheTask) {
  // No table at all, or a table without the task: already off, in words without the task's name.
  for (const char* before : {"", "0 2 * * * /usr/bin/backup\n"}) {
    if (*before) write_file(table_path(), before);
    const Outcome none = remove(sys_);
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.absent);
    EXPECT_EQ(none.text, "The daily update is already off.");
  }

  ASSERT_TRUE(install("18:45", sys_).ok);
  const Outcome r = remove(sys_);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(table(), "0 2 * * * /usr/bin/backup\n");
  EXPECT_EQ(status(sys_), "off");
}

TEST_F(SchedulerTest, QueryDescribesTheTaskWithItsNextRun) {
  EXPECT_FALSE(query(sys_).ok);
  EXPECT_EQ(status(sys_), "off");

  ASSERT_TRUE(install("18:45", sys_).ok);
  const Outcome q = query(sys_);
  ASSERT_TRUE(q.ok);
  EXPECT_NE(q.text.find("TaskName:      KESTRIX Tool - Daily Update\n"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("Start Time:    18:45\n"), std::string::npos) << q.text;
  EXPECT_NE(q.text.find("Task To Run:   '/opt/Corvantis Daybook/Corvantis_Daybook' --update\n"), std::string::npos)
      << q.text;
  // Monday 12:00: today at 18:45.
  EXPECT_EQ(status(sys_), "on (next run 08-07-2024 18:45:00)");
  // Friday 19:00 (4 days 7 hours later): the next run is Monday.
  clock_.advance(std::chrono::duration<double>(hours(4 * 24 + 7)).count());
  EXPECT_EQ(status(sys_), "on (next run 15-07-2024 18:45:00)");
}

TEST_F(SchedulerTest, AnEditedLineThatCannotBeReadStillShowsAsOn) {
  write_file(table_path(), "*/15 18 * * 1-5 /x/Corvantis_Daybook --update # KESTRIX Tool - Daily Update\n");
  EXPECT_TRUE(query(sys_).ok);
  EXPECT_EQ(status(sys_), "on (next run N/A)");
  // A commented-out task line is no task.
  write_file(table_path(), "# 45 18 * * 1-5 /x/Corvantis_Daybook --update # KESTRIX Tool - Daily Update\n");
  EXPECT_EQ(status(sys_), "off");
}

TEST(NextRun, FollowsTheDayOfWeekField) {
  const char* old_tz = getenv("TZ");
  const std::optional<std::string> saved_tz = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  setenv("TZ", "UTC0", 1);
  tzset();
  // Monday 2024-07-08 12:00:00 UTC.
  const auto monday_noon = std::chrono::sys_days{std::chrono::year{2024} / 7 / 8} + hours(12);
  struct Case {
    const char* line;
    std::chrono::system_clock::duration later;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {"45 18 * * 1-5 cmd", {}, "08-07-2024 18:45:00"},
      {"0 12 * * 1-5 cmd", {}, "09-07-2024 12:00:00"},  // exactly now: the next day
      {"0 9 * * 1-5 cmd", hours(4 * 24), "15-07-2024 09:00:00"},  // Friday noon
      {"0 9 * * 0,6 cmd", {}, "13-07-2024 09:00:00"},
      {"0 9 * * 7 cmd", {}, "14-07-2024 09:00:00"},
      {"30 23 * * * cmd", hours(11) + minutes(29), "08-07-2024 23:30:00"},
      {"30 23 * * * cmd", hours(11) + minutes(31), "09-07-2024 23:30:00"},
      {"0 9 1 * 1-5 cmd", {}, std::nullopt},
      {"0 24 * * 1-5 cmd", {}, std::nullopt},
      {"0 9 * * 1-8 cmd", {}, std::nullopt},
      {"0 9 * * 1-5", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(next_run(c.line, monday_noon + c.later), c.next);
  }
  if (saved_tz) setenv("TZ", saved_tz->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(SchedulerTest, RepointRewritesTheLineOnlyForAnotherPackagedCopy) {
  ASSERT_TRUE(install("18:45", sys_).ok);
  const std::string installed = table();

  // Same executable, other letter case: nothing to do.
  sys_.facts->exe = "/OPT/corvantis daybook/CORVANTIS_DAYBOOK";
  EXPECT_FALSE(repoint_if_moved("18:45", sys_));
  EXPECT_EQ(table(), installed);

  // Not packaged (tests, tools): never repoints.
  sys_.facts = packaging::RunFacts{false, false, "/elsewhere/Corvantis_Daybook"};
  EXPECT_FALSE(repoint_if_moved("18:45", sys_));
  EXPECT_EQ(table(), installed);

  sys_.facts = packaging::RunFacts{true, false, "/elsewhere/Corvantis_Daybook"};
  EXPECT_TRUE(repoint_if_moved("19:00", sys_));
  EXPECT_EQ(table(), "0 19 * * 1-5 '/elsewhere/Corvantis_Daybook' --update # KESTRIX Tool - Daily Update\n");

  // A path with a "'" is stored shell-quoted; it is still this copy.
  sys_.facts->exe = "/home/o'brien/Corvantis_Daybook";
  ASSERT_TRUE(install("19:00", sys_).ok);
  const std::string quoted = table();
  EXPECT_FALSE(repoint_if_moved("19:00", sys_));
  EXPECT_EQ(table(), quoted);

  ASSERT_TRUE(remove(sys_).ok);
  EXPECT_FALSE(repoint_if_moved("19:00", sys_));  // no task: nothing to repoint
  EXPECT_EQ(table(), "");
}

TEST_F(SchedulerTest, CrontabRefusalsComeBackAsItsMessage) {
  setenv("FAKE_CRONTAB_REFUSE", "You (tester) are not allowed to use this program (crontab)", 1);
  const Outcome r = install("18:45", sys_);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "You (tester) are not allowed to use this program (crontab)");
}

// Answers "crontab -l" with a failure other than "no crontab", and records every call.
class UnreadableTable final : public platform::ProcessRunner {
 public:
  platform::ProcessResult run(const std::vector<std::string>& argv, std::string_view) override {
    calls.push_back(argv);
    return {1, "", "crontab: cannot open your crontab: Permission denied\n"};
  }
  std::vector<std::vector<std::string>> calls;
};

TEST_F(SchedulerTest, ATableThatCannotBeReadIsNeverOverwritten) {
  // Writing a new table here would wipe whatever lines the user has.
  UnreadableTable fake;
  sys_.processes = &fake;
  for (const Outcome& r : {install("18:45", sys_), remove(sys_)}) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "crontab: cannot open your crontab: Permission denied");
  }
  EXPECT_EQ(status(sys_), "off");
  for (const auto& argv : fake.calls) EXPECT_EQ(argv, (std::vector<std::string>{"crontab", "-l"}));
}

TEST_F(SchedulerTest, AMissingCrontabProgramReachesTheCaller) {
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  EXPECT_THROW(install("18:45", sys_), std::system_error);
  EXPECT_THROW(query(sys_), std::system_error);
}

}  // namespace
}  // namespace kestrix::scheduler
