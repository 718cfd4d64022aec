// The start of an export: ticked formats, manual file, blocked folder move, the skip when
// nothing changed, and the export-input fingerprint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "kestrix/adjust/crossfix.hpp"
#include "export/export_fixture.hpp"

namespace kestrix::testing {
namespace {

namespace fs = std::filesystem;
using pipeline::ExportRun;
using pipeline::Record;

// Fixture for tests that call _export_start alone or the whole export_. An empty result of
// _export_start means the export goes on to its next stage; a Record means it ends there, and that
// Record is the answer given to the caller.
class ExportStartTest : public ExportTest {
 protected:
  bool has_file_under(const fs::path& root) {
    std::error_code ec;
    return fs::exists(root, ec);
  }
};

// The check for ticked formats has to come before the stages that create things. Afterwards there
// is no manual actions file, no exports folder and no export_inputs entry, not even an empty one,
// so a later export with a format ticked still counts as a first one.
TEST_F(ExportStartTest, NoFormatTickedTouchesNothing) {
  tick({});
  auto r = make_runner();
  EXPECT_EQ(r->export_(true), (Record{{"symbols", 0}}));
  EXPECT_FALSE(fs::exists(r->p.manual_actions_path));
  EXPECT_FALSE(fs::exists(dir / "exports"));
  EXPECT_FALSE(r->store->get_meta("export_inputs"));
}

TEST_F(ExportStartTest, BlockedFolderMoveGivesTheShortFormAndClearsTheInputs) {
  auto r = make_runner();
  // A value is stored beforehand so that the test can tell clearing from never having been set. A
  // cleared entry reads as an empty string, while an absent one has no value.
  r->store->set_meta("export_inputs", "old");
  // The old folder must exist, or there is nothing to move and the rename hook below is not
  // reached.
  fs::create_directories(r->p.legacy_export_dir("csv"));
  ExportRun e;
  // ExportRun carries the rename as a replaceable function, so a busy folder can be imitated
  // without locking one on the real disk.
  e.rename = [](const fs::path& src, const fs::path& dst) {
    throw fs::filesystem_error("busy", src, dst, std::make_error_code(std::errc::device_or_resource_busy));
  };
  LogLines log;
  const auto result = r->_export_start(e);
  ASSERT_TRUE(result);
  const std::string text = (*result)["moved_error"];
  EXPECT_NE(text.find("could not be moved"), std::string::npos) << text;
  // The whole Record is compared, so an extra key would fail too. The same sentence appears under
  // warnings and moved_error, and locked names the folders as a group instead of a stock.
  EXPECT_EQ(*result, (Record{{"symbols", 0},
                             {"locked", {"export folders"}},
                             {"warnings", {text}},
                             {"moved_error", text}}));
  // An export that runs to its end does carry moved, as false when there was nothing to move, so
  // its absence marks the short form.
  EXPECT_FALSE(result->contains("moved"));
  // A fingerprint is a text that opens with a bracket, so an empty entry cannot equal one. The
  // next start therefore tries again instead of skipping.
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
  EXPECT_TRUE(log.has("WARNING " + text));
  EXPECT_TRUE(fs::exists(r->p.manual_actions_path));  // stage 2 came first
}

// The parts build on one another in one store: a first start, a skip, a forced start, then a start
// with the format's folder missing. Their order matters because a start that goes on clears the
// stored fingerprint.
TEST_F(ExportStartTest, UnchangedInputsSkipUnlessForcedOrAFolderIsGone) {
  ProgressLog progress;
  auto r = make_runner("NSE", progress.callback());
  save(*r, 20240105, {bar("ABC", 0)});
  ExportRun first;
  ASSERT_FALSE(r->_export_start(first));  // first export: nothing stored yet
  EXPECT_TRUE(fs::exists(r->p.manual_actions_path));

  // Puts the store in the state a finished export leaves, without running one. The manual file
  // must already exist, since it is part of the fingerprint; the first start above has created it.
  auto store_inputs = [&] { r->store->set_meta("export_inputs", r->_export_inputs({})); };
  store_inputs();
  // A matching fingerprint is not enough for a skip: the folder of the ticked format must be there
  // as well. Without this line the next call would export.
  fs::create_directories(r->p.export_dir("csv"));

  LogLines log;
  EXPECT_EQ(r->export_(false), (Record{{"symbols", 0}, {"skipped", true}}));
  EXPECT_TRUE(log.has("INFO Exports already up to date - nothing to do"));
  ASSERT_FALSE(progress.calls().empty());
  // The skip still reports a finished step, 1 of 1, so whoever watches the progress is not left
  // waiting.
  const auto last = progress.calls().back();
  EXPECT_EQ(last.message, "Exports already up to date");
  EXPECT_EQ(last.i, 1);
  EXPECT_EQ(last.n, 1);

  // Forced: runs, and the matching stored fingerprint goes before any file is written, so a
  // re-export stopped half-way is not taken for a finished one.
  ExportRun forced;
  forced.force = true;
  EXPECT_FALSE(r->_export_start(forced));
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");

  // The forced start has emptied the entry, so it is stored again. Otherwise the next start would
  // go on because of the mismatch, and the missing folder would not be what is tested.
  store_inputs();
  fs::remove_all(r->p.export_dir("csv"));
  ExportRun gone;
  EXPECT_FALSE(r->_export_start(gone));
  EXPECT_EQ(r->store->get_meta("export_inputs"), "");
}

// Settings changes are compared with one base text and undone, while the data changes at the end
// pile up and are compared step by step.
TEST_F(ExportStartTest, InputFingerprintFollowsWhatShapesTheFiles) {
  auto r = make_runner();
  save(*r, 20240105, {bar("ABC", 0)});
  // Creates the manual file, so that its place in the fingerprint holds a bracketed group. Without
  // the file that place reads None, which the last check of this test looks for.
  corpactions::load_manual(r->p.manual_actions_path);
  const std::string base = r->_export_inputs({});
  EXPECT_TRUE(base.starts_with("[2, 20240105, 1, 0, 0, (0, 0), (0, None), 0, (")) << base;
  // The settings form the last element, as JSON with its keys in alphabetical order. Stored
  // fingerprints are compared as whole text, so adding a setting here, renaming one or changing
  // its spelling makes the next export run once more. The two None before it are the places of the
  // tail mark and the crossfix signature, both unset so far.
  EXPECT_TRUE(base.ends_with(", None, None, '{\"backups_keep\": 2, \"corvtool\": {\"columns\": [\"Ticker\", "
                             "\"Date\", \"Open\", \"High\", \"Low\", \"Close\", \"Volume\"], \"date_format\": "
                             "\"%Y%m%d\", \"delimiter\": \",\", \"extension\": \".txt\", \"header\": true}, "
                             "\"data_dir\": \"" + dir.string() + "\", \"export_dirs\": {}, \"export_workers\": 8, "
                             "\"exports\": {\"amibroker\": false, \"corvtool\": false, \"csv\": true, "
                             "\"metastock\": false, \"nt8\": false}, \"extra_trading_days\": [\"2015-11-11\", "
                             "\"2016-10-30\", \"2019-10-27\", \"2020-02-01\", \"2020-11-14\", \"2023-11-12\", "
                             "\"2024-01-20\", \"2024-03-02\", \"2025-02-01\"], \"full_health\": false, \"indices\": "
                             "true, \"install_id\": \"\", \"last_update_check\": \"\", \"metastock_per_folder\": "
                             "1000, \"news_cache\": [], \"news_checked\": \"\", \"news_seen\": [], \"news_url\": \"\", "
                             "\"nt8_url\": \"\", \"nt8_video_url\": \"\", \"publish_hour_ist\": 19, \"run_parallel\": "
                             "true, \"series\": [\"EQ\", \"BE\", \"BZ\"], \"show_log_details\": true, \"stats_url\": "
                             "\"\", \"terms_accepted_on\": \"\", \"terms_version\": 0, \"usage_first\": \"\", "
                             "\"usage_sent\": \"\", \"usage_stats\": true}']"))
      << base;

  struct Case {
    const char* what;
    std::function<void(config::Settings&)> change;
    // True when the change must alter the fingerprint. The settings marked false do not occur in
    // the expected text above.
    bool counts;
  };
  const Case cases[] = {
      {"export_workers", [](auto& s) { s.export_workers = 2; }, true},
      {"series order", [](auto& s) { std::swap(s.series[0], s.series[1]); }, true},
      {"export folder", [](auto& s) { s.export_dirs.set("csv", "/elsewhere"); }, true},
      {"news_checked", [](auto& s) { s.news_checked = "2024-01-05"; }, true},
      {"metastock_per_folder", [](auto& s) { s.metastock_per_folder = 500; }, true},
      {"corvtool delimiter", [](auto& s) { s.corvtool.delimiter = ";"; }, true},
      {"non-ASCII name", [](auto& s) { s.install_id = "\u00e9'\\"; }, true},
      {"schedule_time", [](auto& s) { s.schedule_time = "07:00"; }, false},
      {"download_speed", [](auto& s) { s.download_speed = "Safe"; }, false},
      {"exchanges", [](auto& s) { s.exchanges.set("BSE", true); }, false},
      {"start_date", [](auto& s) { s.start_date = "2000-01-03"; }, false},
      {"bse_start_date", [](auto& s) { s.bse_start_date = "2000-01-03"; }, false},
      {"disclaimer_accepted", [](auto& s) { s.disclaimer_accepted = true; }, false},
  };
  // The runner sees changes to the fixture's settings, so this copy is put back after each case.
  // Without that, a case with counts false would fail because of the change before it.
  const config::Settings kept = settings;
  for (const auto& c : cases) {
    c.change(settings);
    EXPECT_EQ(r->_export_inputs({}) != base, c.counts) << c.what;
    settings = kept;
  }

  // The key order of the settings file does not matter.
  nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
  const auto j = settings.to_json();
  // ordered_json keeps the order of insertion, so walking backwards really hands from_json the
  // keys in reverse. A plain json object would sort them again and the check would prove nothing.
  for (auto it = j.rbegin(); it != j.rend(); ++it) reversed[it.key()] = it.value();
  settings = config::Settings::from_json(reversed);
  EXPECT_EQ(r->_export_inputs({}), base);
  settings = kept;

  // Data and files.
  std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"manual file", [&] { std::ofstream(r->p.manual_actions_path, std::ios::app) << "ABC,20240104,0.5,\n"; }},
      {"new day", [&] { save(*r, 20240108, {bar("ABC", 0)}); }},
      {"action", [&] { r->store->add_corp_actions({{"ABC", 20240108, "split", 0.5, "Split"}}); }},
      {"symbol change", [&] { r->store->set_symbol_changes({{"ABC", "ABD", 20240108}}); }},
      {"crossfix_sig", [&] { r->store->set_meta(crossfix::SIG_KEY, "1|2|3|4"); }},
      {"tail mark", [&] { r->store->set_meta("tail_repair", "1318"); }},
      {"watchlist", [&] { r->store->save_watchlist("NIFTY50", {"ABC"}); }},
  };
  // These changes are not undone, so each is compared with the text left by the one before.
  // Comparing with the base would let a change without effect pass, because earlier ones already
  // differ.
  std::string before = base;
  for (const auto& [what, change] : changes) {
    change();
    const std::string now = r->_export_inputs({});
    EXPECT_NE(now, before) << what;
    before = now;
  }
  fs::remove(r->p.manual_actions_path);
  // The manual file's place is now None, the number before it has gone from 0 to 1, and the tail
  // mark and crossfix signature stand quoted where the base had None, None.
  EXPECT_NE(r->_export_inputs({}).find(", 1, None, '1318', '1|2|3|4', '{"), std::string::npos);
}

// A complete run through export_, with two stocks and the five formats, to see what the closing
// stage leaves behind.
TEST_F(ExportStartTest, ExportMakesEveryFolderAndStoresItsClosing) {
  tick({"metastock", "nt8", "csv", "amibroker", "corvtool"});
  auto r = make_runner();
  save(*r, 20240105, {bar("ABC", 0), bar("XYZ", 0)});
  const auto result = r->export_(false);
  EXPECT_EQ(result["symbols"], 2);
  EXPECT_EQ(result["moved"], false);
  EXPECT_EQ(result["locked"], Record::array());
  for (auto fmt : {"metastock", "nt8", "csv", "amibroker", "corvtool"}) EXPECT_TRUE(fs::is_directory(r->p.export_dir(fmt)));
  // Later exports depend on these entries: export_inputs allows the skip, and display_map is what
  // renames are worked out from.
  for (auto key : {"ms_layout", "export_inputs", "export_fp", "display_map", "nt8_layout"})
    EXPECT_TRUE(r->store->get_meta(key)) << key;
  EXPECT_FALSE(r->store->get_meta("tail_repair"));
}

}  // namespace
}  // namespace kestrix::testing
