// Settings record and file, and the exchange file locations.
#include "kestrix/store/config.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_drives.hpp"
#include "support/fake_exchange.hpp"
#include "support/fault_disk.hpp"

namespace kestrix::config {
namespace {

namespace fs = std::filesystem;

// Points APPDATA at a fresh private folder for the length of one test.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrix-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* old = getenv("APPDATA")) old_appdata_ = old;
    setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    if (old_appdata_) setenv("APPDATA", old_appdata_->c_str(), 1);
    else unsetenv("APPDATA");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path dir() const { return root_ / "KESTRIX_Tool"; }
  fs::path file() const { return dir() / "settings.json"; }
  void write(const std::string& text) {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
  std::optional<std::string> old_appdata_;
};

// The file of a default record, as the settings file has always been laid out.
const char* const DEFAULT_FILE = R"({
  "data_dir": "",
  "start_date": "1994-11-03",
  "exchanges": {
    "NSE": true,
    "BSE": false
  },
  "bse_start_date": "1990-01-01",
  "series": [
    "EQ",
    "BE",
    "BZ"
  ],
  "download_speed": "Fast",
  "publish_hour_ist": 19,
  "schedule_time": "19:30",
  "exports": {
    "corvtool": true,
    "nt8": true,
    "metastock": true,
    "amibroker": true,
    "csv": true
  },
  "export_dirs": {},
  "metastock_per_folder": 1000,
  "indices": true,
  "corvtool": {
    "delimiter": ",",
    "date_format": "%Y%m%d",
    "header": true,
    "columns": [
      "Ticker",
      "Date",
      "Open",
      "High",
      "Low",
      "Close",
      "Volume"
    ],
    "extension": ".txt"
  },
  "extra_trading_days": [
    "2015-11-11",
    "2016-10-30",
    "2019-10-27",
    "2020-02-01",
    "2020-11-14",
    "2023-11-12",
    "2024-01-20",
    "2024-03-02",
    "2025-02-01"
  ],
  "disclaimer_accepted": false,
  "last_update_check": "",
  "nt8_url": "",
  "nt8_video_url": "",
  "show_log_details": true,
  "run_parallel": true,
  "backups_keep": 2,
  "news_url": "",
  "news_checked": "",
  "news_cache": [],
  "news_seen": [],
  "install_id": "",
  "usage_stats": true,
  "usage_first": "",
  "usage_sent": "",
  "stats_url": "",
  "terms_version": 0,
  "terms_accepted_on": "",
  "full_health": false,
  "export_workers": 8,
  "data_dir_used": "",
  "data_dir_drive": "",
  "update_available": {}
})";

// A record with every field away from its default.
Settings changed_record() {
  Settings s;
  s.data_dir = "/home/r\u00e4j/\u0926\u093f\U0001F600";
  s.start_date = "2001-01-01";
  s.exchanges = {{"BSE", true}, {"NSE", false}};
  s.bse_start_date = "1995-05-05";
  s.series = {"EQ", "BE", "BZ", "SM", "ST", "SZ"};
  s.download_speed = "Maximum";
  s.publish_hour_ist = 18;
  s.schedule_time = "06:05";
  s.exports = {{"csv", true}, {"nt8", false}};
  s.export_dirs = {{"metastock", "/mnt/ms"}, {"BSE:csv", "/mnt/csv"}};
  s.metastock_per_folder = 250;
  s.indices = false;
  s.corvtool = {";", "%d-%m-%Y", false, {"Date", "Close"}, ".csv"};
  s.extra_trading_days = {};
  s.disclaimer_accepted = true;
  s.last_update_check = "2025-03-14";
  s.nt8_url = "https://a.example/nt8";
  s.nt8_video_url = "https://a.example/v";
  s.show_log_details = false;
  s.run_parallel = false;
  s.backups_keep = 5;
  s.news_url = "https://a.example/news.json";
  s.news_checked = "2025-03-13";
  s.news_cache = {nlohmann::ordered_json{{"id", "m1"}, {"title", "Hello"}, {"n", 1.5}}};
  s.news_seen = {"m0", "m1"};
  s.install_id = "abc-123";
  s.usage_stats = false;
  s.usage_first = "2024-01-01";
  s.usage_sent = "2025-03-12";
  s.stats_url = "https://a.example/count";
  s.terms_version = 3;
  s.terms_accepted_on = "2025-03-14T19:31:02";
  s.full_health = true;
  s.export_workers = 2;
  s.data_dir_used = "/mnt/old";
  s.data_dir_drive = "ext4\tfsid:1\t/mnt";
  s.update_available = {{"version", "1.4.0"}, {"url", "https://a.example/get"}, {"notes", "Faster"}};
  return s;
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndMakesOnlyTheFolder) {
  const Settings s = Settings::load();
  EXPECT_EQ(s, Settings{});
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsFile, DefaultRecordSavesTheExactLayout) {
  Settings{}.save();
  EXPECT_EQ(read(file()), DEFAULT_FILE);
}

TEST_F(SettingsFile, NonAsciiIsEscapedAndEmptyOrNestedValuesKeepTheirLayout) {
  Settings s;
  s.data_dir = "/home/r\u00e4j/\U0001F600";
  s.export_dirs = {{"BSE:csv", "/x"}};
  s.news_cache = {nlohmann::ordered_json{{"id", "m1"}, {"n", 1.5}}};
  s.save();
  const std::string text = read(file());
  EXPECT_NE(text.find("  \"data_dir\": \"/home/r\\u00e4j/\\ud83d\\ude00\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"export_dirs\": {\n    \"BSE:csv\": \"/x\"\n  },\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"news_cache\": [\n    {\n      \"id\": \"m1\",\n      \"n\": 1.5\n    }\n  ],\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"news_seen\": [],\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
}

TEST_F(SettingsFile, SavedRecordLoadsEqual) {
  const Settings s = changed_record();
  s.save();
  EXPECT_EQ(Settings::load(), s);
  // And a second save of the loaded record gives the same bytes.
  const std::string first = read(file());
  Settings::load().save();
  EXPECT_EQ(read(file()), first);
}

TEST_F(SettingsFile, OldBseStartDateIsMovedOnLoadOnly) {
  Settings s;
  s.bse_start_date = "2000-01-01";
  s.save();
  EXPECT_EQ(Settings::load().bse_start_date, "1990-01-01");
  EXPECT_NE(read(file()).find("\"2000-01-01\""), std::string::npos);
  s.bse_start_date = "2000-01-02";
  s.save();
  EXPECT_EQ(Settings::load().bse_start_date, "2000-01-02");
}

// Each file's members load into the record; everything not named keeps its default.
struct MemberCase {
  const char* name;
  const char* file;
  Settings expected;
};

Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

TEST_F(SettingsFile, MembersLoadAsStoredOrKeepTheirDefault) {
  const std::vector<MemberCase> cases = {
      {"empty object", "{}", Settings{}},
      {"missing members", R"({"data_dir": "/d"})", with([](Settings& s) { s.data_dir = "/d"; })},
      {"maps replace the default whole", R"({"exports": {"csv": true}})",
       with([](Settings& s) { s.exports = {{"csv", true}}; })},
      {"unknown member dropped", R"({"colour": "red", "indices": false})",
       with([](Settings& s) { s.indices = false; })},
      {"corvtool fields by name", R"({"corvtool": {"delimiter": ";", "bogus": 1}})",
       with([](Settings& s) { s.corvtool.delimiter = ";"; })},
      {"corvtool not an object", R"({"corvtool": [1, 2]})", Settings{}},
      {"top level not an object", R"([1, 2, 3])", Settings{}},
      {"BOM accepted", "\xEF\xBB\xBF{\"backups_keep\": 4}", with([](Settings& s) { s.backups_keep = 4; })},
      {"text where a number is expected", R"({"publish_hour_ist": "19", "backups_keep": 3})",
       with([](Settings& s) { s.backups_keep = 3; })},
      {"float where an integer is expected", R"({"export_workers": 2.5})", Settings{}},
      {"integer beyond int", R"({"metastock_per_folder": 99999999999})", Settings{}},
      {"bool is not an integer", R"({"terms_version": true})", Settings{}},
      {"null", R"({"data_dir": null, "indices": null})", Settings{}},
      {"array where a map is expected", R"({"exchanges": ["NSE"]})", Settings{}},
      {"map value of the wrong type", R"({"exchanges": {"NSE": 1, "BSE": true}})", Settings{}},
      {"list element of the wrong type", R"({"series": ["EQ", 5]})", Settings{}},
      {"number where a bool is expected", R"({"run_parallel": 0})", Settings{}},
      {"news cache keeps any elements", R"({"news_cache": [{"id": "x"}, 3]})",
       with([](Settings& s) { s.news_cache = {nlohmann::ordered_json{{"id", "x"}}, nlohmann::ordered_json(3)}; })},
      {"not JSON", "{\"data_dir\": ", Settings{}},
      {"not UTF-8", "{\"data_dir\": \"\xff\xfe\"}", Settings{}},
      {"empty file", "", Settings{}},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(Settings::load(), c.expected) << c.name;
  }
}

TEST_F(SettingsFile, UnknownMemberIsNotWrittenBack) {
  write(R"({"colour": "red", "data_dir": "/d"})");
  Settings::load().save();
  const std::string text = read(file());
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.find("\"data_dir\": \"/d\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir() / "settings.json.bad"));
}

TEST_F(SettingsFile, UnusableFileIsKeptAsBadBeforeASaveReplacesIt) {
  for (const std::string bad : {"{\"data_dir\": \"/my data\",", "[\"not an object\"]"}) {
    write(bad);
    const Settings s = Settings::load();
    EXPECT_EQ(s, Settings{});
    EXPECT_EQ(read(file()), bad) << "load leaves the file alone";
    s.save();
    EXPECT_EQ(read(dir() / "settings.json.bad"), bad);
    EXPECT_EQ(read(file()), DEFAULT_FILE);
  }
}

// The settings file and its ".bad" copy are the program's own: a link at either name is read
// through, and a save replaces it with a new file; the user's files behind the links keep
// their bytes.
TEST_F(SettingsFile, ASaveReplacesALinkAtItsNameAndNeverWritesWhereItPoints) {
  const fs::path user = dir().parent_path() / "user";
  fs::create_directories(user);
  std::ofstream(user / "settings.json") << R"({"data_dir": "/mine"})";
  std::ofstream(user / "notes.txt") << "notes";
  fs::create_directories(dir());
  fs::create_symlink(user / "settings.json", file());
  const Settings s = Settings::load();
  EXPECT_EQ(s.data_dir, "/mine");
  s.save();
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(Settings::load().data_dir, "/mine");
  EXPECT_EQ(read(user / "settings.json"), R"({"data_dir": "/mine"})");

  write("{broken");
  fs::create_symlink(user / "notes.txt", dir() / "settings.json.bad");
  Settings::load().save();
  EXPECT_FALSE(fs::is_symlink(dir() / "settings.json.bad"));
  EXPECT_EQ(read(dir() / "settings.json.bad"), "{broken");
  EXPECT_EQ(read(user / "notes.txt"), "notes");
}

// A settings file whose arrays and objects nest `depth` levels deep in all.
std::string nested_settings(int depth) {
  const int arrays = depth - 3;  // inside the record, the news list and one item
  return R"({"data_dir": "/d", "news_cache": [{"id": "1", "body": )" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}]}";
}

TEST_F(SettingsFile, DeeplyNestedFileIsUnusableAndKeptAsBad) {
  const std::string hostile =
      testing::gunzip(read(fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile/news_cache_nested_50000.json.gz"));
  for (const std::string& bad : {hostile, nested_settings(200), nested_settings(129)}) {
    write(bad);
    const Settings s = Settings::load();
    EXPECT_EQ(s, Settings{});
    s.save();
    EXPECT_EQ(read(dir() / "settings.json.bad"), bad);
    EXPECT_EQ(read(file()), DEFAULT_FILE);
  }
  for (int depth : {100, 128}) {
    fs::remove(dir() / "settings.json.bad");
    write(nested_settings(depth));
    const Settings s = Settings::load();
    EXPECT_EQ(s.data_dir, "/d") << depth;
    s.save();
    EXPECT_FALSE(fs::exists(dir() / "settings.json.bad")) << depth;
  }
}

TEST_F(SettingsFile, ConcurrentSavesAlwaysLeaveOneWholeRecord) {
  std::vector<Settings> records;
  for (int i = 0; i < 4; ++i) {
    Settings s = changed_record();
    s.install_id = "writer-" + std::to_string(i);
    s.news_seen.assign(200, std::string(40, static_cast<char>('a' + i)));  // a larger file
    records.push_back(s);
  }
  records.front().save();
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (const auto& r : records)
    writers.emplace_back([&r] {
      for (int n = 0; n < 25; ++n) r.save();
    });
  int reads = 0;
  bool all_whole = true;
  std::thread reader([&] {
    while (!done) {
      const Settings got = Settings::load();
      ++reads;
      bool whole = false;
      for (const auto& r : records) whole = whole || got == r;
      all_whole = all_whole && whole;
    }
  });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_TRUE(all_whole) << "a load saw a torn or mixed file";
  EXPECT_GT(reads, 0);
  // No temporary files are left beside the settings file.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(SettingsRecord, ThreadsAndIntervalBySpeedName) {
  const std::vector<std::tuple<const char*, int, double>> cases = {
      {"Safe", 1, 1.5}, {"Fast", 4, 0.35}, {"Maximum", 8, 0.15}, {"safe", 4, 0.35}, {"", 4, 0.35}};
  for (const auto& [name, threads, interval] : cases) {
    Settings s;
    s.download_speed = name;
    EXPECT_EQ(s.threads_and_interval(), std::make_pair(threads, interval)) << name;
  }
}

TEST(SettingsRecord, EnabledExchangesAreInFixedOrder) {
  const std::vector<std::pair<TextMap<bool>, std::vector<std::string>>> cases = {
      {{{"BSE", true}, {"NSE", true}}, {"NSE", "BSE"}},
      {{}, {}},
      {{{"NSE", false}, {"BSE", true}}, {"BSE"}},
      {{{"MCX", true}, {"NSE", true}}, {"NSE"}},
  };
  for (const auto& [exchanges, expected] : cases) {
    Settings s;
    s.exchanges = exchanges;
    EXPECT_EQ(s.enabled_exchanges(), expected);
  }
}

TEST(SettingsRecord, DefaultListsAreTheTables) {
  const Settings s;
  EXPECT_EQ(s.series, (std::vector<std::string>{"EQ", "BE", "BZ"}));
  EXPECT_EQ(s.extra_trading_days.size(), EXTRA_TRADING_DAYS.size());
  EXPECT_EQ(s.enabled_exchanges(), std::vector<std::string>{"NSE"});
}

// ---- Exchange file locations -----------------------------------------------------------------

TEST(ExchangePathsTest, EveryLocationForNseAndBse) {
  Settings s;
  s.data_dir = "/d";
  s.start_date = "1994-11-03";
  s.bse_start_date = "1991-02-03";
  const ExchangePaths n = s.paths();
  const ExchangePaths b = s.paths("BSE");
  const std::vector<std::tuple<const char*, fs::path, fs::path, fs::path>> rows = {
      {"db", n.db_path, b.db_path, "/d/kestrix.sqlite"},
      {"review", n.review_dir, b.review_dir, "/d/review"},
      {"manual", n.manual_actions_path, b.manual_actions_path, "/d/manual_corporate_actions.csv"},
      {"root", n.export_root(), b.export_root(), "/d/exports/NSE"},
      {"stocks ms", n.export_dir("metastock"), b.export_dir("metastock"), "/d/exports/NSE/Stocks/MetaStock"},
      {"stocks nt8", n.export_dir("nt8"), b.export_dir("nt8"), "/d/exports/NSE/Stocks/NinjaTrader8"},
      {"stocks ami", n.export_dir("amibroker"), b.export_dir("amibroker"), "/d/exports/NSE/Stocks/AmiBroker"},
      {"stocks corv", n.export_dir("corvtool"), b.export_dir("corvtool"), "/d/exports/NSE/Stocks/CorvTool"},
      {"stocks csv", n.export_dir("csv"), b.export_dir("csv"), "/d/exports/NSE/Stocks/CSV"},
      {"index csv", n.index_dir("csv"), b.index_dir("csv"), "/d/exports/NSE/Indices/CSV"},
      {"watch", n.watchlist_dir("Lists"), b.watchlist_dir("Lists"), "/d/exports/NSE/Watchlists/Lists"},
      {"legacy nt8", n.legacy_export_dir("nt8"), b.legacy_export_dir("nt8"), "/d/exports/nt8"},
      {"legacy watch", n.legacy_watchlists(), b.legacy_watchlists(), "/d/exports/watchlists"},
      {"legacy idx", n.legacy_index_symbols(), b.legacy_index_symbols(), "/d/exports/index_symbols.csv"},
  };
  const std::vector<fs::path> bse_expected = {
      "/d/bse_eod.sqlite",
      "/d/review/BSE",
      "/d/manual_corporate_actions_bse.csv",
      "/d/exports/BSE",
      "/d/exports/BSE/Stocks/MetaStock",
      "/d/exports/BSE/Stocks/NinjaTrader8",
      "/d/exports/BSE/Stocks/AmiBroker",
      "/d/exports/BSE/Stocks/CorvTool",
      "/d/exports/BSE/Stocks/CSV",
      "/d/exports/BSE/Indices/CSV",
      "/d/exports/BSE/Watchlists/Lists",
      "/d/exports/BSE/nt8",
      "/d/exports/BSE/watchlists",
      "/d/exports/BSE/index_symbols.csv",
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [what, nse, bse, nse_expected] = rows[i];
    EXPECT_EQ(nse, nse_expected) << what;
    EXPECT_EQ(bse, bse_expected[i]) << what;
  }
  EXPECT_EQ(n.x, "NSE");
  EXPECT_EQ(b.x, "BSE");
  EXPECT_EQ(n.start_date, "1994-11-03");
  EXPECT_EQ(b.start_date, "1991-02-03");
  EXPECT_EQ(s.db_path(), n.db_path);
  EXPECT_EQ(s.review_dir(), n.review_dir);
  EXPECT_EQ(s.manual_actions_path(), n.manual_actions_path);
  EXPECT_EQ(s.export_dir("nt8"), n.export_dir("nt8"));
  EXPECT_EQ(s.log_dir(), fs::path("/d/logs"));
}

TEST(ExchangePathsTest, OtherFolderMovesOnlyItsExchangeAndFormat) {
  Settings s;
  s.data_dir = "/d";
  s.export_dirs = {{"metastock", "/c"}, {"BSE:csv", "/e"}, {"nt8", ""}};
  const ExchangePaths n = s.paths("NSE");
  const ExchangePaths b = s.paths("BSE");
  EXPECT_EQ(n.export_dir("metastock"), fs::path("/c"));
  EXPECT_EQ(n.index_dir("metastock"), fs::path("/c/INDICES"));
  EXPECT_EQ(b.export_dir("metastock"), fs::path("/d/exports/BSE/Stocks/MetaStock"));
  EXPECT_EQ(b.index_dir("metastock"), fs::path("/d/exports/BSE/Indices/MetaStock"));
  EXPECT_EQ(b.export_dir("csv"), fs::path("/e"));
  EXPECT_EQ(b.index_dir("csv"), fs::path("/e/INDICES"));
  EXPECT_EQ(n.export_dir("csv"), fs::path("/d/exports/NSE/Stocks/CSV"));
  // An empty text is no other folder.
  EXPECT_EQ(n.custom("nt8"), std::nullopt);
  EXPECT_EQ(n.export_dir("nt8"), fs::path("/d/exports/NSE/Stocks/NinjaTrader8"));
  EXPECT_EQ(n.custom("metastock"), std::optional<std::string>("/c"));
  EXPECT_EQ(b.custom("metastock"), std::nullopt);
  // Watchlists never move.
  EXPECT_EQ(n.watchlist_dir("MetaStock"), fs::path("/d/exports/NSE/Watchlists/MetaStock"));
}

TEST(ExchangePathsTest, DataDirChangeMovesOnlyTheExportPlaces) {
  Settings s;
  s.data_dir = "/old";
  const ExchangePaths p = s.paths("BSE");
  s.data_dir = "/new";
  EXPECT_EQ(p.db_path, fs::path("/old/bse_eod.sqlite"));
  EXPECT_EQ(p.review_dir, fs::path("/old/review/BSE"));
  EXPECT_EQ(p.export_dir("csv"), fs::path("/new/exports/BSE/Stocks/CSV"));
}

TEST(ExchangePathsTest, EmptyDataDirGivesRelativePaths) {
  const Settings s;
  EXPECT_EQ(s.db_path(), fs::path("kestrix.sqlite"));
  EXPECT_EQ(s.export_dir("metastock"), fs::path("exports/NSE/Stocks/MetaStock"));
}

TEST(ExchangePathsTest, UnknownFormatKeyStaysInsideItsFolder) {
  Settings s;
  s.data_dir = "/d";
  const ExchangePaths n = s.paths();
  EXPECT_EQ(n.export_dir("excel"), fs::path("/d/exports/NSE/Stocks/excel"));
  EXPECT_EQ(n.export_dir("../../etc"), fs::path("/d/exports/NSE/Stocks/.._.._etc"));
  EXPECT_EQ(n.index_dir(".."), fs::path("/d/exports/NSE/Indices/_.."));
  s.export_dirs = {{"excel", "/x"}};
  EXPECT_EQ(n.export_dir("excel"), fs::path("/x"));
}

TEST_F(SettingsFile, LogDirWithoutDataFolderIsInTheSettingsFolder) {
  const Settings s;
  EXPECT_EQ(s.log_dir(), dir() / "logs");
  EXPECT_TRUE(fs::is_directory(dir()));
}

// A missing data folder is lost only when it is the one that held a database; a folder never
// used (named by hand, chosen anew) is still made by the first update.
TEST_F(SettingsFile, AMissingDataFolderIsLostOnlyWhenItHeldADatabase) {
  const fs::path data = root_ / "data";
  Settings s;
  s.data_dir = data.string();
  EXPECT_FALSE(s.data_folder_lost()) << "never used";
  EXPECT_FALSE(s.remember_data_folder()) << "no database yet";

  fs::create_directories(data);
  std::ofstream(data / "bse_eod.sqlite") << "x";
  EXPECT_TRUE(s.remember_data_folder());
  EXPECT_EQ(s.data_dir_used, data.string());
  EXPECT_FALSE(s.remember_data_folder()) << "already noted";
  EXPECT_FALSE(s.data_folder_lost()) << "present";
  EXPECT_EQ(s.log_dir(), data / "logs");

  ASSERT_FALSE(s.data_dir_drive.empty()) << "the drive that holds it is noted too";
  EXPECT_TRUE(util::drive_from_text(s.data_dir_drive));

  // Removed on purpose, its drive present (the folder that held it is on the same drive): not
  // lost, the next update makes it again; so too emptied.
  fs::rename(data, root_ / "moved");
  EXPECT_FALSE(s.data_folder_lost()) << "removed";
  fs::create_directories(data);
  EXPECT_FALSE(s.data_folder_lost()) << "emptied";
  fs::remove(data);
  // Noted on a drive that is not there now: away.
  s.data_dir_drive = util::drive_text({"ext4", "fsid:not-mounted", "/mnt/drive", "/"});
  EXPECT_TRUE(s.data_folder_lost());
  EXPECT_EQ(s.log_dir(), dir() / "logs") << "nothing is made at a lost folder's path";
  EXPECT_FALSE(fs::exists(data));
  s.data_dir = data.string() + "/";
  EXPECT_TRUE(s.data_folder_lost()) << "the same folder written with a trailing separator";

  // A link to a drive that is not mounted is as missing as the folder itself.
  fs::create_directory_symlink(root_ / "unmounted", data);
  s.data_dir = data.string();
  EXPECT_TRUE(s.data_folder_lost());
  fs::remove(data);

  // Another folder chosen in Settings is not the one that held the data.
  s.data_dir = (root_ / "new").string();
  EXPECT_FALSE(s.data_folder_lost());
  // A file in the way is no missing folder: the run's own errors name it.
  std::ofstream(data) << "x";
  s.data_dir = data.string();
  EXPECT_FALSE(s.data_folder_lost());

  const Settings loaded = Settings::from_json(s.to_json());
  EXPECT_EQ(loaded.data_dir_used, data.string());
  EXPECT_EQ(lost_folder_message("/mnt/d/Daybook"),
            "Data folder /mnt/d/Daybook cannot be found. If it is on an external drive, connect the drive; choose "
            "another folder in Settings only if you moved it.");
}

// The folder is known by what it holds: an empty folder at the noted path (the mount point a
// drive leaves when it is not plugged in) is lost as a missing one is, while anything of the
// program's inside keeps it the data folder. Chosen again in the window, it is a new folder.
TEST_F(SettingsFile, ANotedFolderHoldingNothingOfTheProgramsIsLost) {
  const fs::path data = root_ / "mnt/usb";
  fs::create_directories(data);
  Settings s;
  s.data_dir = s.data_dir_used = data.string();
  EXPECT_TRUE(s.data_folder_lost()) << "empty";
  EXPECT_EQ(s.log_dir(), dir() / "logs") << "its log goes to the settings folder, as a missing one's";
  // What a system puts into a mount point, or a user's own file, is nothing of the program's.
  fs::create_directory(data / "lost+found");
  std::ofstream(data / "notes.txt") << "x";
  EXPECT_TRUE(s.data_folder_lost()) << "other things only";
  for (const char* name : {"kestrix.sqlite", "bse_eod.sqlite", "manual_corporate_actions.csv",
                           "manual_corporate_actions_bse.csv"}) {
    SCOPED_TRACE(name);
    std::ofstream(data / name) << "x";
    EXPECT_FALSE(s.data_folder_lost());
    fs::remove(data / name);
  }
  for (const char* name : {"backups", "exports", "review", "health", "logs"}) {
    SCOPED_TRACE(name);
    fs::create_directory(data / name);
    EXPECT_FALSE(s.data_folder_lost());
    fs::remove(data / name);
  }
  EXPECT_TRUE(s.data_folder_lost());

  // Another folder chosen keeps the note; the noted one chosen again on purpose is made anew.
  s.choose_data_folder((root_ / "other").string());
  EXPECT_EQ(s.data_dir_used, data.string());
  s.choose_data_folder(data.string() + "/");
  EXPECT_EQ(s.data_dir, data.string() + "/");
  EXPECT_EQ(s.data_dir_used, "");
  EXPECT_FALSE(s.data_folder_lost());
}

// A file saved by a version that kept no note of the used folder names the folder the program
// has been filling when the folder is there: empty, it is lost. Such a file saved before the
// first download names a folder never made, which the first update makes; so does a file
// written by hand, or saved by this version before the folder held anything.
TEST_F(SettingsFile, ASettingsFileOfAnEarlierVersionNamesAUsedFolderOnlyWhenItIsThere) {
  const std::string data = (root_ / "mnt/usb/Daybook").string();
  Settings saved;
  saved.data_dir = data;
  saved.install_id = "0123";
  nlohmann::ordered_json earlier = saved.to_json();
  earlier.erase("data_dir_used");
  struct Case {
    const char* what;
    std::string text;
    bool folder_there;  // when the file is read
    std::string used;
  };
  const Case cases[] = {
      {"saved by an earlier version, the folder there", earlier.dump(2), true, data},
      {"saved by an earlier version before the first download", earlier.dump(2), false, ""},
      {"written by hand", R"({"data_dir": ")" + data + R"(", "exchanges": {"NSE": true}})", true, ""},
      {"written by hand with the terms accepted", R"({"data_dir": ")" + data + R"(", "disclaimer_accepted": true,
        "terms_version": 3})", true, ""},
      {"saved by this version before the folder held a database", saved.to_json().dump(2), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    if (c.folder_there) fs::create_directories(data);
    const Settings s = Settings::load();
    EXPECT_EQ(s.data_dir_used, c.used);
    EXPECT_EQ(s.data_folder_lost(), !c.used.empty()) << "empty";
    fs::remove_all(root_ / "mnt");
    EXPECT_EQ(s.data_folder_lost(), !c.used.empty()) << "missing";
    fs::create_directories(data);
    std::ofstream(fs::path(data) / "kestrix.sqlite") << "x";
    EXPECT_FALSE(s.data_folder_lost()) << "holding its database";
    fs::remove_all(root_ / "mnt");
    // The note is written with the next save and read back as it is.
    s.save();
    EXPECT_EQ(Settings::load().data_dir_used, c.used);
  }
}

// Such a file whose folder is missing, below an empty folder that no drive is mounted on (what an
// fstab mount point of a drive that is away leaves), names the folder the program filled there:
// lost, nothing made. Below a folder holding other things, or the root of a mounted drive
// (present, if empty), it names a folder never made, which the first update makes.
TEST_F(SettingsFile, AnEarlierVersionsFolderBelowAnEmptyMountPointIsLost) {
  const fs::path point = root_ / "mnt" / "usb";
  const std::string data = (point / "Daybook").string();
  Settings saved;
  saved.data_dir = data;
  saved.install_id = "0123";
  nlohmann::ordered_json earlier = saved.to_json();
  earlier.erase("data_dir_used");
  earlier.erase("data_dir_drive");
  struct Case {
    const char* what;
    bool other_things;  // the parent holds a file of the user's
    bool drive_mounted; // the parent is the root of a mount
    bool lost;
  };
  const Case cases[] = {
      {"an empty mount point, the drive away", false, false, true},
      {"a parent holding other things", true, false, false},
      {"an empty drive mounted there", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(point);
    if (c.other_things) std::ofstream(point / "notes.txt") << "x";
    testing::FaultDisk disk;
    disk.mount_root_with = [&](const fs::path& folder) { return c.drive_mounted && folder == point; };
    write(earlier.dump(2));
    const Settings s = Settings::load();
    EXPECT_EQ(s.data_folder_lost(), c.lost);
    EXPECT_EQ(s.data_dir_used, c.lost ? data : "");
    EXPECT_FALSE(fs::exists(data));
    fs::remove_all(root_ / "mnt");
  }
}

// A data folder with no drive noted (a settings file of an earlier version, or one saved before the
// first download) on a drive the desktop mounted in /media/<user>, which removed the mount point
// when the drive went: whatever else /media/<user> holds, the first missing part of the path is
// that mount point, so the folder is lost and nothing is made. Elsewhere it is made as before.
TEST_F(SettingsFile, AFolderOnTheMountPointOfADriveThatIsAwayIsNeverMadeWithoutANotedDrive) {
  const fs::path media = root_ / "media", user = media / "user", mnt = root_ / "mnt";
  testing::FakeDrives drives;
  drives.drive_folders = {media, user, mnt};
  Settings saved;
  saved.install_id = "0123";
  struct Case {
    const char* what;
    fs::path data;
    bool lost;
  };
  const Case cases[] = {
      {"its mount point removed", user / "DRIVE" / "CorvTool", true},
      {"the folder the mount point itself", user / "DRIVE", true},
      {"the user's folder in /media gone too", media / "other" / "DRIVE" / "CorvTool", true},
      {"directly in /mnt", mnt / "Daybook", true},
      {"on a second stick that is there", user / "STICK2" / "CorvTool", false},
      {"in a folder of the user's", root_ / "home" / "Daybook", false},
  };
  for (const bool earlier : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (earlier ? ", an earlier version's file" : ", saved before any download"));
      fs::create_directories(user / "OTHER");  // an empty folder beside it, and a second stick
      fs::create_directories(user / "STICK2");
      fs::create_directories(mnt);
      fs::create_directories(root_ / "home" / "notes");
      drives.mounted = {{user / "STICK2", "/", "vfat", "/dev/sdc1", "1234-ABCD", 0}};
      saved.data_dir = c.data.string();
      nlohmann::ordered_json j = saved.to_json();
      if (earlier) j.erase("data_dir_used"), j.erase("data_dir_drive");
      write(j.dump(2));
      const Settings s = Settings::load();
      EXPECT_EQ(s.data_folder_lost(), c.lost);
      if (c.lost) {
        EXPECT_EQ(lost_folder_message(s), lost_folder_message(c.data.string()));
        EXPECT_THROW(hold_data_folder(s), util::FolderLost);
        EXPECT_EQ(s.log_dir(), dir() / "logs");
        EXPECT_FALSE(fs::exists(c.data));
      }
      // A drive noted for the folder decides instead: removed on purpose on it, it is made again.
      Settings noted = s;
      noted.data_dir_used = noted.data_dir;
      noted.data_dir_drive = util::drive_text({"ext4", "fsid:5157", "/", "/"});
      if (c.lost) {
        EXPECT_FALSE(noted.data_folder_lost()) << "noted on the system disk, which is there";
      }
      fs::remove_all(media);
      fs::remove_all(mnt);
    }
  }
}

// A data folder on a drive whose identity cannot be read is noted with the mount it was seen on.
// Missing there, it cannot be told from a folder of another drive at that place: lost, with words
// that say what to do; an empty folder made there again by the user is taken. With the drive
// away the line is the plain one.
TEST_F(SettingsFile, ADataFolderOnADriveOfNoIdentityIsTakenOnceTheUserMakesItAgain) {
  const fs::path point = root_ / "FAT", data = point / "Daybook";
  testing::FakeDrives drives;
  drives.mounted = {{point, "/", "fuse.fusefat", "fusefat", "", 0}};
  fs::create_directories(data);
  std::ofstream(data / "kestrix.sqlite") << "x";
  Settings s;
  s.data_dir = data.string();
  ASSERT_TRUE(s.remember_data_folder());
  const auto noted = util::drive_from_text(s.data_dir_drive);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->id, util::NO_IDENTITY);

  fs::remove_all(data);
  EXPECT_TRUE(s.data_folder_lost());
  EXPECT_EQ(lost_folder_message(s), "Data folder " + data.string() + " cannot be found on the drive at " +
                                        point.string() +
                                        ", which cannot be told from another drive; make the folder again, or choose "
                                        "it in Settings, to go on.");
  drives.mounted.clear();
  EXPECT_TRUE(s.data_folder_lost());
  EXPECT_EQ(lost_folder_message(s), lost_folder_message(data.string()));
  drives.mounted = {{point, "/", "fuse.fusefat", "fusefat", "", 0}};
  fs::create_directory(data);
  EXPECT_FALSE(s.data_folder_lost()) << "made again by the user";
  EXPECT_NO_THROW(hold_data_folder(s));
}

}  // namespace
}  // namespace kestrix::config
