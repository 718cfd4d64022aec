// The hostile inputs given to the real program end to end: served by the fake exchange and the
// fake web site, or placed in the data folder. Each gives its log line and lets the run end as
// usual; a run after it with good inputs is clean.
#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/exporters/metastock.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/platform/process.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"

namespace kestrix {
namespace {

namespace fs = std::filesystem;
using testing::BhavRow;
using testing::FakeExchange;
using testing::FakeResponse;
using testing::read_file;

const fs::path kHostile = fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile";

std::string hostile(const char* name) {
  const std::string bytes = read_file(kHostile / name);
  return std::string_view(name).ends_with(".gz") ? testing::gunzip(bytes) : bytes;
}

std::int64_t ymd(std::chrono::sys_days d) {
  const std::chrono::year_month_day x{d};
  return int(x.year()) * 10000 + unsigned(x.month()) * 100 + unsigned(x.day());
}

// The lines of text from `from` on that hold `part`.
std::vector<std::string> lines_with(const std::string& text, std::string_view part, std::size_t from = 0) {
  std::vector<std::string> out;
  for (const auto& line : util::split(text.substr(from), "\n"))
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// One NSE data folder updated by the real program: a week of days of one stock, the index
// step on, MetaStock, NinjaTrader 8 and CSV ticked.
class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    set("APPDATA", (dir_ / "appdata").string());
    set("TZ", ":/etc/localtime");  // see app_test: a named zone keeps the sanitizers quiet
    s_.data_dir = (dir_ / "data").string();
    s_.exchanges["NSE"] = true;
    s_.exchanges["BSE"] = false;
    using namespace std::chrono;
    const auto today = floor<days>(system_clock::now() + hours(5) + minutes(30));
    s_.start_date = fmt::format("{:04}-{:02}-{:02}", ymd(today - days(9)) / 10000, ymd(today - days(9)) / 100 % 100,
                                ymd(today - days(9)) % 100);
    s_.publish_hour_ist = 0;
    s_.download_speed = "Maximum";
    s_.indices = true;
    for (auto& [key, on] : s_.exports) on = key == "metastock" || key == "nt8" || key == "csv";
    for (auto d = today - days(9); d <= today; d += days(1)) {
      const unsigned wd = weekday{d}.c_encoding();
      if (wd == 0 || wd == 6) continue;
      days_.push_back(ymd(d));
      fx_.serve_nse_day(days_.back(), {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5,
                                               .volume = 1000, .isin = "INE000A01010", .name = "ABC LTD"}});
      serve_good_index_day(days_.back());
    }
    site_.serve_latest(R"({"version": "1.0"})");
    site_.serve_news(R"({"messages": []})");
    site_.serve(testing::FakeWebsite::COUNT, FakeResponse::with_status(200, "ok"));
    s_.usage_stats = false;
    s_.save();
    // The member lists are fetched once a day, 24 paced requests: today's are taken as done.
    fs::create_directories(s_.paths("NSE").db_path.parent_path());
    store::Store(s_.paths("NSE").db_path).set_meta("lists_date", util::format_date(util::local_now().date, "%Y-%m-%d"));
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }

  void serve_good_index_day(std::int64_t d) {
    testing::serve_nse_index_day(fx_, d, {{.name = "Nifty 50", .open = 24466.7, .high = 24702.6, .low = 24404.7,
                                           .close = 24426.85, .volume = 300000000}});
  }
  void serve_corporate_action(const std::string& subject) { serve_corporate_actions({{subject, ""}}); }
  // (subject, ex-date) of ABC; an empty ex-date stands for the second day of the week.
  void serve_corporate_actions(const std::vector<std::pair<std::string, std::string>>& actions) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [subject, ex] : actions)
      list.push_back({{"symbol", "ABC"},
                      {"subject", subject},
                      {"exDate", ex.empty() ? fmt::format("{:02}-{:02}-{:04}", days_[1] % 100, days_[1] / 100 % 100,
                                                          days_[1] / 10000)
                                            : ex}});
    fx_.serve("/api/corporates-corporateActions", FakeResponse::json(list.dump()));
  }

  // Runs the program; the exit status, and the log lines it added.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    const fs::path log = dir_ / "data/logs/kestrix.log";
    std::error_code ec;
    const auto before = fs::exists(log) ? fs::file_size(log, ec) : 0;
    args.insert(args.begin(), fs::canonical(KESTRIX_EXE).string());
    const auto r = platform::real_processes().run(args);
    const std::string text = fs::exists(log) ? read_file(log) : "";
    return {r.exit_code, text.substr(std::min<std::size_t>(before, text.size()))};
  }
  void sql(const std::string& statement) {
    store::Store st(s_.paths("NSE").db_path);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(st.con(), statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  }
  fs::path review() const { return s_.paths("NSE").review_dir; }
  static void expect_clean(const std::string& log) {
    EXPECT_TRUE(lines_with(log, " WARNING ").empty()) << log;
    EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
  }
  // "nan" as a value of its own, not inside a word.
  static bool has_nan(const std::string& text) {
    const std::string t = util::ascii_lower(text);
    const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    for (std::size_t at = t.find("nan"); at != std::string::npos; at = t.find("nan", at + 1))
      if ((at == 0 || !letter(t[at - 1])) && (at + 3 >= t.size() || !letter(t[at + 3]))) return true;
    return false;
  }
  // The text files of every export format.
  std::vector<fs::path> text_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(s_.paths("NSE").export_dir("csv").parent_path()))
      if (e.is_regular_file() && (e.path().extension() == ".csv" || e.path().extension() == ".txt"))
        out.push_back(e.path());
    return out;
  }
  // Every MetaStock folder that holds ABC reads back: from the first day to `last`, with
  // bars_wanted bars dated up to `newest`.
  void check_abc_in_metastock(std::size_t bars_wanted, std::int64_t last, std::int64_t newest) const {
    std::size_t folders = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().filename() == "MASTER") {
        const fs::path folder = e.path().parent_path();
        for (const auto& entry : exporters::metastock::read_folder_entries(folder)) {
          if (entry.sym != "ABC") continue;
          ++folders;
          EXPECT_EQ(entry.first, days_[0]) << folder;
          EXPECT_EQ(entry.last, last) << folder;
          std::vector<exporters::metastock::TailRow> tail;
          EXPECT_NO_THROW(tail = exporters::metastock::metastock_tail(
                              exporters::metastock::_data_path(folder, entry.fno), 1000))
              << folder;
          EXPECT_EQ(tail.size(), bars_wanted) << folder;
          for (const auto& r : tail) EXPECT_TRUE(r.date >= days_[0] && r.date <= newest) << r.date;
        }
      }
    EXPECT_GE(folders, 1u);
  }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  FakeExchange fx_;
  testing::ScopedExchangeEnv env_{fx_};
  testing::FakeWebsite site_{fx_};
  testing::ScopedWebsiteEnv site_env_{site_};
  config::Settings s_;
  std::vector<std::int64_t> days_;
};

// Every hostile input of one evening at once: the exchange's index files and corporate action,
// the maker's two files, and the user's manual and confirmed-event files.
TEST_F(HostileRun, AnEveningOfHostileInputsEndsAsUsualAndTheNextIsClean) {
  fx_.serve(testing::nse_index_path(days_.back()), FakeResponse::ok(hostile("nse_index_close_1e39.csv")));
  fx_.serve(testing::nse_index_path(days_.front()), FakeResponse::ok(hostile("nse_index_hostile_names_numbers.csv")));
  serve_corporate_action(hostile("subject_bonus_factor_one.txt"));
  site_.serve_news(hostile("news_title_deep_60000.json.gz"));
  site_.serve_latest(hostile("news_version_deep_60000.json.gz"));
  const auto paths = s_.paths("NSE");
  fs::create_directories(review());
  fs::copy_file(kHostile / "manual_factor_1e300.csv", paths.manual_actions_path, fs::copy_options::overwrite_existing);
  fs::copy_file(kHostile / "confirmed_factor_0.csv", review() / "auto_corporate_actions.csv");

  auto [status, log] = run({"--update"});
  EXPECT_EQ(status, 0) << log;
  for (const char* line : {"] kestrix.news: Messages check skipped: the messages file is not valid JSON",
                           "] kestrix.updater: Update check skipped: the latest-version file is not valid JSON",
                           "WARNING [NSE] kestrix.corpactions: Skipping bad manual line: {'symbol': 'RELIANCE', "
                           "'ex_date': '2025-09-01', 'factor': '1e300', 'note': 'hostile'}",
                           "WARNING [NSE] kestrix.crossfix: Ignoring the confirmed event of ABC on 20240105 in "
                           "auto_corporate_actions.csv: factor 0 is not a split or bonus factor"})
    EXPECT_FALSE(lines_with(log, line).empty()) << line << "\n" << log;
  // The export reads the manual file in several places: its bad line is named once.
  EXPECT_EQ(lines_with(log, "Skipping bad manual line: ").size(), 1u) << log;
  EXPECT_TRUE(lines_with(log, "cannot be written").empty()) << log;
  EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;

  // No level the formats cannot hold was stored; the subject went to review, not into a factor.
  {
    store::Store st(paths.db_path);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(st.con(), "SELECT count(*), max(close), min(low) FROM index_bars", -1, &q, nullptr);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_GT(sqlite3_column_int(q, 0), 0);
    EXPECT_LE(sqlite3_column_double(q, 1), 1e9);
    EXPECT_GE(sqlite3_column_double(q, 2), 1e-6);
    sqlite3_finalize(q);
    EXPECT_TRUE(st.corp_actions().empty());
  }
  EXPECT_NE(read_file(review() / "corporate_actions_to_review.csv").find("4bonus5:0666"), std::string::npos);
  EXPECT_TRUE(fs::exists(paths.index_dir("metastock") / "MASTER")) << paths.index_dir("metastock");

  // The next evening with good files: nothing to warn about.
  fs::remove(review() / "auto_corporate_actions.csv");
  fs::remove(paths.manual_actions_path);
  serve_good_index_day(days_.back());
  serve_corporate_action("Bonus 1:1");
  std::tie(status, log) = run({"--export"});
  EXPECT_EQ(status, 0) << log;
  expect_clean(log);
}

// Corporate actions the program cannot use: each is listed for review and named in a warning
// with its reason, nothing is applied, and the next update lists and names nothing twice.
TEST_F(HostileRun, UnusableCorporateActionsAreListedForReviewOnce) {
  serve_corporate_actions({{"Bonus -1:2", ""}, {"Bonus 1:1", "31-Feb-2025"}, {"Split 0:0", ""}});
  const std::string ex = fmt::format("{:02}-{:02}-{:04}", days_[1] % 100, days_[1] / 100 % 100, days_[1] / 10000);
  const std::string day = fmt::format("{:04}-{:02}-{:02}", days_[1] / 10000, days_[1] / 100 % 100, days_[1] % 100);
  auto [status, log] = run({"--update"});
  EXPECT_EQ(status, 0) << log;
  const std::string head = "WARNING [NSE] kestrix.corpactions: Corporate action not used, listed for review: ABC, ";
  for (const std::string& line : {head + "ex-date \"" + ex + "\", \"Bonus -1:2\" - the ratio has a minus sign",
                                  head + "ex-date \"31-Feb-2025\", \"Bonus 1:1\" - the ex-date cannot be read",
                                  head + "ex-date \"" + ex + "\", \"Split 0:0\" - the ratio has a 0"})
    EXPECT_EQ(lines_with(log, line).size(), 1u) << line << "\n" << log;
  const std::string want = "symbol,ex_date,subject\r\nABC," + day + ",Bonus -1:2\r\nABC," + day +
                           ",Split 0:0\r\nABC,,Bonus 1:1 (ex-date given as 31-Feb-2025)\r\n";
  EXPECT_EQ(read_file(review() / "corporate_actions_to_review.csv"), want);
  EXPECT_TRUE(store::Store(s_.paths("NSE").db_path).corp_actions().empty());
  // Every day keeps its close of 10.5: no price was adjusted for the announcements.
  const std::string csv = read_file(s_.paths("NSE").export_dir("csv") / "ABC.csv");
  EXPECT_EQ(lines_with(csv, "10.5").size(), days_.size()) << csv;

  // The list is checked again after a few hours: the next update does so at once.
  sql("DELETE FROM meta WHERE key = 'ca_checked_at'");
  std::tie(status, log) = run({"--update"});
  EXPECT_FALSE(lines_with(log, "INFO [NSE] kestrix.corpactions: Corporate actions ").empty()) << log;
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(lines_with(log, "Corporate action not used").empty()) << log;
  EXPECT_EQ(read_file(review() / "corporate_actions_to_review.csv"), want);
}

// A health report that cannot be read in place of the last one: the check runs as usual and
// leaves a readable one behind.
TEST_F(HostileRun, ADeepLastJsonIsNoPreviousReport) {
  site_.serve_news(hostile("news_min_version_deep_60000.json.gz"));
  const auto [updated, update_log] = run({"--update"});
  ASSERT_EQ(updated, 0) << update_log;
  EXPECT_EQ(lines_with(update_log, "] kestrix.news: Messages check skipped: the messages file is not valid JSON").size(),
            1u)
      << update_log;
  fs::create_directories(dir_ / "data/health");
  util::write_file_atomic(dir_ / "data/health/last.json", hostile("health_last_json_deep_60000.json.gz"));
  auto [status, log] = run({"--health"});
  EXPECT_TRUE(status == 0 || status == 1 || status == 2) << status << "\n" << log;
  const auto last = nlohmann::json::parse(read_file(dir_ / "data/health/last.json"));
  EXPECT_TRUE(last.contains("created"));
  std::tie(status, log) = run({"--health"});
  EXPECT_TRUE(status == 0 || status == 1 || status == 2) << status << "\n" << log;
}

// What an older version stored, or a damaged database holds: a close MetaStock cannot hold
// (a stock's and an index's) and a NinjaTrader folder outside the export folder. The stock's
// bar is left out of every format with the warning of a damaged bar; the index is left out of
// MetaStock with a warning naming it and written in every other format; nothing is written
// outside the export folders.
TEST_F(HostileRun, StoredValuesAndNamesTheFormatsCannotTake) {
  site_.serve_news(hostile("news_link_nul.json"));  // shown, without its link
  const auto [updated, update_log] = run({"--update"});
  ASSERT_EQ(updated, 0) << update_log;
  EXPECT_EQ(lines_with(update_log, "Message from Corvantis: t").size(), 1u) << update_log;
  const config::Settings after = config::Settings::load();
  ASSERT_EQ(after.news_cache.size(), 1u);
  EXPECT_EQ(after.news_cache[0]["link"], "");
  const auto paths = s_.paths("NSE");
  sql(fmt::format("UPDATE bars SET close = 1e39 WHERE symbol = 'ABC' AND date = {}", days_.front()));
  sql(fmt::format("INSERT INTO index_bars VALUES ('HUGE', {}, 1, 2, 0.5, 1e39, 1)", days_.back()));
  sql(R"(UPDATE meta SET value = '{"folders": [{"name": "../../outside", "first": "A", "base": "../../outside"}], )"
      R"("assign": {"ABC": "../../outside"}}' WHERE key = 'nt8_layout')");
  sql("DELETE FROM export_state");
  sql("UPDATE meta SET value = '' WHERE key = 'export_inputs'");

  auto [status, log] = run({"--export"});
  EXPECT_EQ(status, 0) << log;
  const std::string warnings = read_file(review() / "export_warnings.txt");
  EXPECT_TRUE(lines_with(warnings, "ABC: left out of MetaStock").empty()) << warnings;
  EXPECT_EQ(lines_with(warnings, "HUGE: left out of MetaStock: the close of the bar of").size(), 1u) << warnings;
  EXPECT_EQ(lines_with(log, "WARNING [NSE] kestrix.store: ABC: the stored bar dated " + std::to_string(days_.front()) +
                                " is left out of the exports and checks: its close is too large")
                .size(),
            1u)
      << log;
  const std::string csv = read_file(paths.export_dir("csv") / "ABC.csv");
  EXPECT_EQ(csv.find("99999999999"), std::string::npos) << csv;
  EXPECT_EQ(lines_with(csv, ",10.5000,").size(), days_.size() - 1) << csv;
  EXPECT_TRUE(fs::exists(paths.index_dir("csv") / "NIFTY50.csv"));
  const fs::path nt8 = paths.export_dir("nt8");
  EXPECT_FALSE(fs::exists(nt8 / "../../outside"));
  std::vector<fs::path> abc;  // every NinjaTrader file of ABC: in a stock folder, DAILY and REIMPORT
  for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
    if (e.path().filename() == "ABC.Last.txt") abc.push_back(e.path());
  ASSERT_FALSE(abc.empty());
  for (const auto& p : abc) EXPECT_EQ(p.parent_path().parent_path(), nt8) << p;

  // Mended in the database: the next export is clean.
  sql(fmt::format("UPDATE bars SET close = 10.5 WHERE symbol = 'ABC' AND date = {}", days_.front()));
  sql("DELETE FROM index_bars WHERE name = 'HUGE'");
  std::tie(status, log) = run({"--export"});
  EXPECT_EQ(status, 0) << log;
  expect_clean(log);
  EXPECT_TRUE(lines_with(read_file(review() / "export_warnings.txt"), "left out").empty());
}

// A database of the program's own damaged: a MetaStock folder index nested 500,000 deep and a
// stored bar dated on no calendar day. The health check ends with its findings, and the export
// leaves the bar out of every file with one warning naming the stock and the date, whether it
// writes the stock whole or appends to it.
TEST_F(HostileRun, DamagedFolderIndexAndABarOnNoCalendarDay) {
  const auto [updated, update_log] = run({"--update"});
  ASSERT_EQ(updated, 0) << update_log;
  const auto paths = s_.paths("NSE");
  {
    const std::string nested = R"({"ABC": )" + std::string(500000, '[') + std::string(500000, ']') + "}";
    store::Store st(paths.db_path);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(st.con(), "UPDATE meta SET value = ?1 WHERE key LIKE 'ms_index:%' AND key NOT LIKE '%/Indices/%'", -1, &q, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(q, 1, nested.data(), static_cast<int>(nested.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE);
    sqlite3_finalize(q);
    ASSERT_EQ(sqlite3_changes(st.con()), 1);
  }
  sql("INSERT INTO bars SELECT symbol, series, 20250230, open, high, low, close, volume, isin FROM bars "
      "WHERE symbol = 'ABC' LIMIT 1");
  const std::string left_out = "ABC: the stored bar dated 20250230 is left out of the exports and checks";
  const auto health = [] { return platform::real_processes().run({fs::canonical(KESTRIX_EXE).string(), "--health"}); };

  auto checked = health();
  EXPECT_EQ(checked.exit_code, 2) << checked.out << checked.err;
  EXPECT_EQ(lines_with(checked.out, "[FAIL] MetaStock: only 0 of 1 stocks have a file").size(), 1u) << checked.out;
  EXPECT_TRUE(lines_with(checked.out, "health check itself failed").empty()) << checked.out;
  EXPECT_EQ(lines_with(checked.err, left_out).size(), 1u) << checked.err;

  // Written whole (the health check's rebuild list names the stock), then appended to.
  for (const char* path : {"rewritten in full", "unchanged"}) {
    auto [status, log] = run({"--export"});
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(lines_with(log, std::string(" 1 ") + path).size(), 1u) << log;
    EXPECT_EQ(lines_with(log, "WARNING [NSE] kestrix.store: " + left_out).size(), 1u) << log;
    EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
    const std::string csv = read_file(paths.export_dir("csv") / "ABC.csv");
    EXPECT_EQ(lines_with(csv, "10.5").size(), days_.size()) << csv;  // the left-out bar is a copy of one of them
    sql("UPDATE meta SET value = '' WHERE key = 'export_inputs'");
  }

  // The export wrote the MetaStock folder and its index anew.
  checked = health();
  EXPECT_EQ(lines_with(checked.out, "[OK  ] MetaStock: all 1 stocks present").size(), 1u) << checked.out;
  EXPECT_EQ(lines_with(checked.err, left_out).size(), 1u) << checked.err;
}

// Announcements whose face values or ex-dates the program cannot use, through a real update: a
// face value with a minus sign, in exponent form or in no grouping of thousands, and an ex-date
// outside the years handled go to review with their reasons; one with thousands separators is
// applied as the split it is.
TEST_F(HostileRun, FaceValuesAndFarExDatesOfAnnouncements) {
  const std::vector<std::string> not_plain = {
      "Split from Rs 10 to Rs 1e-9",
      "Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2,5/- Per Share",
      "Face Value Split (Sub-Division) - From Rs 1,0000/- Per Share To Rs 10/- Per Share",
      "Face Value Split (Sub-Division) - From Rs 10,00/- Per Share To Rs 10/- Per Share",
      "Face Value Split (Sub-Division) - From Rs 1000,000 Per Share To Rs 10/- Per Share",
      "Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs .5/- Per Share",
      "Face Value Split (Sub-Division) - From Rs 10/- Per Share To Rs 2,,5/- Per Share",
      "Consolidation from Rs 1 to Rs 1,,000",
      "Split from 6.e6 to 2",
      "Split from 00E08 to 2",
      "Split 0000e10 to 2",
      "Split from Rs 10,to Rs 2",
      "Split from Rs 66,. to Rs 2",
      "Consolidation From Rs 1/- To Rs 100,"};
  std::vector<std::pair<std::string, std::string>> served = {{"Split From Rs -10/- To Rs 5/-", ""},
                                                             {"Split From Rs 1,000/- To Rs 100/-", ""},
                                                             {"Bonus 1:1", "9999-09-01"},
                                                             {"Bonus 1:1", "01-Sep-0025"}};
  for (const auto& subject : not_plain) served.emplace_back(subject, "");
  serve_corporate_actions(served);
  const std::string ex = fmt::format("{:02}-{:02}-{:04}", days_[1] % 100, days_[1] / 100 % 100, days_[1] / 10000);
  const std::string day = fmt::format("{:04}-{:02}-{:02}", days_[1] / 10000, days_[1] / 100 % 100, days_[1] % 100);
  auto [status, log] = run({"--update"});
  EXPECT_EQ(status, 0) << log;
  const std::string head = "WARNING [NSE] kestrix.corpactions: Corporate action not used, listed for review: ABC, ";
  std::vector<std::string> lines = {
      head + "ex-date \"" + ex + "\", \"Split From Rs -10/- To Rs 5/-\" - a face value has a minus sign",
      head + "ex-date \"9999-09-01\", \"Bonus 1:1\" - the ex-date lies outside the years 1900 to 2099",
      head + "ex-date \"01-Sep-0025\", \"Bonus 1:1\" - the ex-date lies outside the years 1900 to 2099"};
  std::vector<std::string> rows = {"ABC," + day + ",Split From Rs -10/- To Rs 5/-\r\n",
                                   "ABC,,Bonus 1:1 (ex-date given as 9999-09-01)\r\n",
                                   "ABC,,Bonus 1:1 (ex-date given as 01-Sep-0025)\r\n"};
  for (const auto& subject : not_plain) {
    lines.push_back(head + "ex-date \"" + ex + "\", \"" + subject + "\" - a face value is not a plain number");
    // Written as CSV: a subject with a comma is quoted.
    rows.push_back("ABC," + day + "," + (subject.find(',') == std::string::npos ? subject : '"' + subject + '"') +
                   "\r\n");
  }
  for (const std::string& line : lines) EXPECT_EQ(lines_with(log, line).size(), 1u) << line << "\n" << log;
  EXPECT_EQ(lines_with(log, "Corporate action not used").size(), lines.size()) << log;
  const std::string review_csv = read_file(review() / "corporate_actions_to_review.csv");
  for (const std::string& row : rows) EXPECT_NE(review_csv.find(row), std::string::npos) << row << "\n" << review_csv;
  EXPECT_EQ(lines_with(review_csv, "ABC,").size(), rows.size()) << review_csv;
  const auto actions = store::Store(s_.paths("NSE").db_path).corp_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, "split");
  EXPECT_EQ(actions[0].factor, 0.1);
  EXPECT_EQ(actions[0].ex_date, days_[1]);
  // Only the split of 1,000 to 100 moved a price: the first day's close of 10.5 reads 1.05.
  const std::string csv = read_file(s_.paths("NSE").export_dir("csv") / "ABC.csv");
  EXPECT_EQ(lines_with(csv, ",1.0500,").size(), 1u) << csv;
  EXPECT_EQ(lines_with(csv, ",10.5000,").size(), days_.size() - 1) << csv;
}

// A day's file, zipped on a Mac, whose rows carry an open, high, low or close that is negative,
// not a number or absurdly large, or a volume that is no whole number of shares (negative, in
// exponent form, a fraction, empty): the file is read through its "__MACOSX/" entry, each such
// row is left out and named in the day's warning, and the good row is stored.
TEST_F(HostileRun, RowsWithUnusablePricesAreLeftOutAndNamed) {
  const std::int64_t d = days_.back();
  const std::string name = fmt::format("BhavCopy_NSE_CM_0_0_0_{}_F_0000.csv", d);
  auto bhav_row = [](const char* sym, double o, double h, double l, double c) {
    return BhavRow{.symbol = sym, .open = o, .high = h, .low = l, .close = c, .volume = 10, .isin = "INE000X01010"};
  };
  std::string text = testing::nse_udiff_csv(
      d, {BhavRow{.symbol = "ABC", .open = 10, .high = 11, .low = 9, .close = 10.5, .volume = 1000,
                  .isin = "INE000A01010", .name = "ABC LTD"},
          bhav_row("NEGOPEN", -1, 11, 9, 10), bhav_row("NANHIGH", 10, NAN, 9, 10),
          bhav_row("HUGELOW", 10, 11, 1e300, 10), bhav_row("TEXTCLOSE", 10, 11, 9, 777.77),
          bhav_row("BIGOPEN", 2e9, 11, 9, 10),
          BhavRow{.symbol = "NEGVOL", .open = 10, .high = 11, .low = 9, .close = 10, .volume = -5,
                  .isin = "INE000X01010"},
          BhavRow{.symbol = "EXPVOL", .open = 10, .high = 11, .low = 9, .close = 10, .volume = 777001,
                  .isin = "INE000X01010"},
          BhavRow{.symbol = "FRACVOL", .open = 10, .high = 11, .low = 9, .close = 10, .volume = 777002,
                  .isin = "INE000X01010"},
          BhavRow{.symbol = "NOVOL", .open = 10, .high = 11, .low = 9, .close = 10, .volume = 777003,
                  .isin = "INE000X01010"}});
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"777.77", "n/a"}, {",777001,", ",1e20,"}, {",777002,", ",12.7,"}, {",777003,", ",,"}}) {
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  const std::string fork("\0\5\26\7Mac OS X", 12);
  fx_.serve_nse_udiff_day(d, testing::make_zip({{"__MACOSX/._" + name, fork}, {name, text}}));
  auto [status, log] = run({"--update"});
  EXPECT_EQ(status, 0) << log;
  const std::string dmy = fmt::format("{:02}-{:02}-{:04}", d % 100, d / 100 % 100, d / 10000);
  EXPECT_EQ(lines_with(log, "WARNING [NSE] kestrix: NSE file of " + dmy +
                                " gives 9 row(s) with a price that is negative, not a number or too large, or a "
                                "volume that is no whole number of shares (NEGOPEN EQ, NANHIGH EQ, HUGELOW EQ, "
                                "TEXTCLOSE EQ, BIGOPEN EQ, NEGVOL EQ, EXPVOL EQ, FRACVOL EQ, NOVOL EQ); they are left "
                                "out")
                .size(),
            1u)
      << log;
  EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
  store::Store st(s_.paths("NSE").db_path);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(st.con(), "SELECT group_concat(symbol) FROM bars WHERE date = ?1", -1, &q, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(q, 1, d);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "ABC");
  sqlite3_finalize(q);
  EXPECT_EQ(st.last_ok_day(), d);
}

// A damaged database: bars with a missing close, a negative low and an infinite high, and bars
// dated before 1900 and after 2099. Each is left out of every file with one warning; no text file
// holds "nan", every MetaStock folder reads back with dates the format can hold, and the next
// day is still appended.
TEST_F(HostileRun, DamagedBarsStayOutOfTheFilesAndTheNextDayIsAppended) {
  auto [status, log] = run({"--update"});
  ASSERT_EQ(status, 0) << log;
  const auto paths = s_.paths("NSE");
  const std::int64_t next = days_.back();
  // The newest day is taken back, to come again with the next update.
  sql(fmt::format("DELETE FROM bars WHERE date = {0}; DELETE FROM days WHERE date = {0}", next));
  sql(fmt::format("UPDATE bars SET close = NULL WHERE symbol = 'ABC' AND date = {}", days_[1]));
  sql(fmt::format("UPDATE bars SET low = -9 WHERE symbol = 'ABC' AND date = {}", days_[2]));
  sql(fmt::format("UPDATE bars SET high = 9e999 WHERE symbol = 'ABC' AND date = {}", days_[3]));
  for (const char* far : {"18991231", "21000104", "99991231"})
    sql(std::string("INSERT INTO bars SELECT symbol, series, ") + far +
        ", open, high, low, close, volume, isin FROM bars WHERE symbol = 'ABC' AND date = " + std::to_string(days_[0]));
  sql("DELETE FROM export_state");
  sql("UPDATE meta SET value = '' WHERE key = 'export_inputs'");

  const auto check_metastock = [&](std::size_t bars_wanted, std::int64_t last) {
    check_abc_in_metastock(bars_wanted, last, next);
  };

  std::tie(status, log) = run({"--export"});
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
  const std::string left = "WARNING [NSE] kestrix.store: ABC: the stored bar dated ";
  for (const std::string& line :
       {left + std::to_string(days_[1]) + " is left out of the exports and checks: its close is missing",
        left + std::to_string(days_[2]) + " is left out of the exports and checks: its low is negative",
        left + std::to_string(days_[3]) + " is left out of the exports and checks: its high is not finite",
        left + "18991231 is left out of the exports and checks: that lies outside the years 1900 to 2099",
        left + "21000104 is left out of the exports and checks: that lies outside the years 1900 to 2099",
        left + "99991231 is left out of the exports and checks: that lies outside the years 1900 to 2099"})
    EXPECT_EQ(lines_with(log, line).size(), 1u) << line << "\n" << log;
  for (const auto& f : text_files()) EXPECT_FALSE(has_nan(read_file(f))) << f << "\n" << read_file(f);
  std::string csv = read_file(paths.export_dir("csv") / "ABC.csv");
  EXPECT_EQ(lines_with(csv, "10.5").size(), days_.size() - 4) << csv;
  check_metastock(days_.size() - 4, days_[days_.size() - 2]);

  // The next evening brings the newest day back: it is appended after the good bars.
  sql("DELETE FROM meta WHERE key = 'ca_checked_at'");
  std::tie(status, log) = run({"--update"});
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
  csv = read_file(paths.export_dir("csv") / "ABC.csv");
  EXPECT_EQ(lines_with(csv, "10.5").size(), days_.size() - 3) << csv;
  EXPECT_EQ(lines_with(csv, fmt::format("{:04}-{:02}-{:02}", next / 10000, next / 100 % 100, next % 100)).size() +
                lines_with(csv, std::to_string(next)).size(),
            1u)
      << csv;
  for (const auto& f : text_files()) EXPECT_FALSE(has_nan(read_file(f))) << f << "\n" << read_file(f);
  check_metastock(days_.size() - 3, next);
}

// A damaged database with values no daily file gives: a negative volume, a close of 0 and a
// high of 1e308. Each bar is left out of all five formats with its warning; no text file holds
// the volume or a number hundreds of digits long, and ABC stays in MetaStock with its other bars.
TEST_F(HostileRun, BarsWithValuesNoDailyFileGivesStayOutOfEveryFormat) {
  for (auto& [key, on] : s_.exports) on = true;
  s_.save();
  auto [status, log] = run({"--update"});
  ASSERT_EQ(status, 0) << log;
  sql(fmt::format("UPDATE bars SET volume = -5 WHERE symbol = 'ABC' AND date = {}", days_[1]));
  sql(fmt::format("UPDATE bars SET close = 0 WHERE symbol = 'ABC' AND date = {}", days_[2]));
  sql(fmt::format("UPDATE bars SET high = 1e308 WHERE symbol = 'ABC' AND date = {}", days_[3]));
  sql("DELETE FROM export_state");
  sql("UPDATE meta SET value = '' WHERE key = 'export_inputs'");

  std::tie(status, log) = run({"--export"});
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(lines_with(log, " ERROR ").empty()) << log;
  const std::string left = "WARNING [NSE] kestrix.store: ABC: the stored bar dated ";
  for (const std::string& line :
       {left + std::to_string(days_[1]) + " is left out of the exports and checks: its volume is negative",
        left + std::to_string(days_[2]) + " is left out of the exports and checks: its close is 0",
        left + std::to_string(days_[3]) + " is left out of the exports and checks: its high is too large"})
    EXPECT_EQ(lines_with(log, line).size(), 1u) << line << "\n" << log;
  std::size_t files = 0;
  for (const auto& f : text_files()) {
    const std::string text = read_file(f);
    ++files;
    EXPECT_EQ(text.find("-5"), std::string::npos) << f << "\n" << text;
    EXPECT_EQ(text.find("000000000000000000000"), std::string::npos) << f << "\n" << text;
  }
  EXPECT_GE(files, 5u);
  const std::string csv = read_file(s_.paths("NSE").export_dir("csv") / "ABC.csv");
  EXPECT_EQ(lines_with(csv, "10.5").size(), days_.size() - 3) << csv;
  check_abc_in_metastock(days_.size() - 3, days_.back(), days_.back());
}

}  // namespace
}  // namespace kestrix
