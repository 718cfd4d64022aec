// Exports on a drive that goes away: the data folder's drive taken away during an export, a
// format's own folder on a drive that is away for an evening, and a file that ends before the
// day its export state gives. Whatever happens, nothing goes into a folder that took another's
// place, and no file keeps a missing day once the drive is back.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <regex>
#include <string>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/run/job.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "export/export_run_fixture.hpp"
#include "support/fake_drives.hpp"
#include "support/fault_disk.hpp"
#include "support/files.hpp"

namespace kestrix::testing {
namespace {

using namespace export_runs;

// A REIMPORT copy or its list: a fresh export has none.
bool reimport(const std::string& path) { return path.find("REIMPORT") != std::string::npos; }

Files no_reimport(Files files) {
  std::erase_if(files, [](const auto& kv) { return reimport(kv.first); });
  return files;
}

// The files that a fresh export into the data folder puts into a format's own folder instead:
// its stock folder, and its index folder as that folder's INDICES; REIMPORT copies left out.
Files own_part(const Files& fresh, std::string_view fmt) {
  const std::string name(*config::platform_folder(fmt));
  Files out;
  for (const auto& [path, bytes] : no_reimport(fresh)) {
    if (path.starts_with("Stocks/" + name + "/")) out[path.substr(7 + name.size() + 1)] = bytes;
    if (path.starts_with("Indices/" + name + "/")) out["INDICES/" + path.substr(8 + name.size() + 1)] = bytes;
  }
  return out;
}

// The rest of the fresh export.
Files data_part(const Files& fresh, std::string_view fmt) {
  const std::string name(*config::platform_folder(fmt));
  Files out = no_reimport(fresh);
  std::erase_if(out, [&](const auto& kv) {
    return kv.first.starts_with("Stocks/" + name + "/") || kv.first.starts_with("Indices/" + name + "/");
  });
  return out;
}

// The drive of the data folder taken away in the middle of an export: at its path the system
// shows an empty folder (the mount point). The export stops at the next file with the line
// naming the data folder and puts nothing there, whether its files are written one by one or
// by the writer pool; with the drive back the next export writes what was missing.
TEST_F(ExportRunTest, ADataFolderThatTakesTheHeldOnesPlaceDuringTheExportGetsNothing) {
  for (const int n_stocks : {3, 51}) {
    SCOPED_TRACE(n_stocks);
    TearDown();
    SetUp();
    auto r = first_runs(n_stocks);
    r->export_(false);
    save_day(*r, 12, n_stocks);
    r.reset();
    const fs::path away = dir.string() + ".away";
    std::optional<util::FolderGuard> held;
    held.emplace(config::hold_data_folder(settings));
    bool unplugged = false;
    r = make_runner("NSE", [&](const std::string& m, int, int) {
      if (unplugged || !m.starts_with("Exporting")) return;
      fs::rename(dir, away);
      fs::create_directory(dir);
      unplugged = true;
    });
    try {
      r->export_(false);
      ADD_FAILURE() << "the export went on";
    } catch (const util::FolderLost& e) {
      EXPECT_EQ(std::string(e.what()), config::lost_folder_message(dir.string()));
    }
    r.reset();
    EXPECT_TRUE(fs::is_empty(dir));

    fs::remove(dir);
    fs::rename(away, dir);
    held.reset();
    held.emplace(config::hold_data_folder(settings));
    r = make_runner();
    r->export_(false);
    EXPECT_EQ(no_reimport(exported(*r)), no_reimport(fresh_export(r)));
  }
}

// A format's own folder as the mount point of a drive of its own (ext4 from /dev/sdb1), mounted
// while `mount(true)`; unmounted, its path is the system disk's, as an empty mount point is.
struct OwnDrive {
  fs::path point;
  testing::FakeDrives disk;

  explicit OwnDrive(fs::path at) : point(std::move(at)) { mount(true); }
  void mount(bool on) {
    disk.mounted.clear();
    if (on) disk.mounted.push_back({point, "/", "ext4", "/dev/sdb1", "c0ffee-uuid", 0xd1});
  }
};

// A format's own folder (export_dirs) on a drive that is away for one evening, its mount point
// left empty or gone: that format is left out with an error line naming the folder, nothing is
// put at its path, the others are written; the evening's split rewrites its stock meanwhile.
// Once the drive is back, the next export (nothing new to fetch) brings the format's files up to
// date, and every file equals a fresh export's.
TEST_F(ExportRunTest, AFormatsOwnFolderAwayForAnEveningIsLeftOutAndBroughtUpToDateOnceBack) {
  struct Case {
    std::string fmt;
    bool mount_point_stays;
  };
  for (const Case& c :
       {Case{"csv", true}, {"nt8", false}, {"metastock", true}, {"amibroker", false}, {"corvtool", true}}) {
    SCOPED_TRACE(c.fmt + (c.mount_point_stays ? ", its mount point left empty" : ", its mount point gone"));
    TearDown();
    SetUp();
    const fs::path own = dir / "usb" / c.fmt;
    settings.export_dirs = {{c.fmt, own.string()}};
    OwnDrive drive(own);
    auto r = first_runs(3);
    r->export_(false);
    ASSERT_FALSE(fs::is_empty(own));

    fs::rename(own, dir / "away");
    drive.mount(false);
    if (c.mount_point_stays) fs::create_directory(own);
    save_day(*r, 12, 3);
    r->store->add_corp_actions({{stock(2), 20240110, "split", 0.2, "Split 1:5"}});
    LogLines log;
    const auto evening = r->export_(false);
    EXPECT_TRUE(logged(log, "NSE: Export folder " + own.string() +
                                " cannot be found; if it is on an external drive, connect the drive."));
    EXPECT_EQ(evening["lost_folders"], Record::array({own.string()}));
    EXPECT_EQ(evening["changed"], Record::array({"S002"}));
    // The counts are of the formats written; the day its files reach is kept for the report.
    const std::string name(*config::platform_folder(c.fmt));
    const auto line = log.with("INFO NSE export: ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_TRUE(line[0].ends_with("; no file written in " + name + " (see above)")) << line[0];
    EXPECT_EQ(line[0].find(" in " + name + ","), std::string::npos) << line[0];
    EXPECT_EQ(r->store->get_meta(std::string(pipeline::LEFT_OUT_META) + c.fmt), std::to_string(DAYS[11]));
    if (c.mount_point_stays) EXPECT_TRUE(fs::is_empty(own));
    else EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(r->store->get_meta("export_inputs"), "");
    const std::string other = c.fmt == "csv" ? "amibroker" : "csv";
    const fs::path other_file = other == "csv" ? ascii::csv_path(r->p.export_dir("csv"), "S000")
                                               : ascii::amibroker_path(r->p.export_dir("amibroker"), "S000");
    EXPECT_EQ(ascii::file_end(other_file, other, nullptr, 1).dates, std::vector<std::int64_t>{DAYS[12]});

    if (c.mount_point_stays) fs::remove(own);
    fs::rename(dir / "away", own);
    drive.mount(true);
    const auto back = r->export_(false);
    EXPECT_FALSE(back.contains("skipped"));
    EXPECT_FALSE(back.contains("lost_folders"));
    EXPECT_EQ(r->store->get_meta(std::string(pipeline::LEFT_OUT_META) + c.fmt), "");
    EXPECT_EQ(back["changed"], Record::array());
    const Files mine = no_reimport(exported(*r)), in_own = no_reimport(snapshot(own));
    const Files fresh = fresh_export_in_data_folder(r);
    EXPECT_EQ(in_own, own_part(fresh, c.fmt));
    EXPECT_EQ(mine, data_part(fresh, c.fmt));
  }
}

// A format's own folder that the user removed, or emptied, to get a fresh export while its drive
// is present: it is made again and every stock written whole, with a line saying so, and every
// file equals a fresh export's. Only that format is rewritten.
TEST_F(ExportRunTest, AFormatsOwnFolderRemovedWhileItsDriveIsPresentIsMadeAgainAndFilled) {
  for (const bool emptied : {false, true}) {
    for (const std::string fmt : {"nt8", "metastock", "csv"}) {
      SCOPED_TRACE(fmt + (emptied ? ", emptied" : ", removed"));
      TearDown();
      SetUp();
      const fs::path own = dir / "usb" / "DRIVE" / fmt;
      fs::create_directories(own.parent_path() / "other");  // the drive's other folders stay
      settings.export_dirs = {{fmt, own.string()}};
      OwnDrive drive(own.parent_path());
      auto r = first_runs(3);
      r->export_(false);
      ASSERT_FALSE(fs::is_empty(own));

      fs::remove_all(own);
      if (emptied) fs::create_directory(own);
      save_day(*r, 12, 3);
      LogLines log;
      const auto evening = r->export_(false);
      EXPECT_TRUE(logged(log, "NSE: Export folder " + own.string() +
                                  " was missing and has been made again; every stock was written whole"));
      EXPECT_FALSE(evening.contains("lost_folders"));
      const auto line = log.with("INFO NSE export: ");
      ASSERT_EQ(line.size(), 1u);
      EXPECT_NE(line[0].find("3 rewritten in full"), std::string::npos) << line[0];
      const Files mine = no_reimport(exported(*r)), in_own = no_reimport(snapshot(own));
      const Files fresh = fresh_export_in_data_folder(r);
      EXPECT_EQ(in_own, own_part(fresh, fmt));
      EXPECT_EQ(mine, data_part(fresh, fmt));
    }
  }
}

// A format's own folder whose drive is mounted read-only at the first export that names it (a
// desktop mounts a damaged drive so, until it is mended): the program never wrote there, so no
// drive is noted for it. Once the drive is writable the next export writes the folder (never
// "cannot be found"), every file equals a fresh export's, and the evening after only appends
// (the stocks written whole while it was left out are not written whole for ever).
TEST_F(ExportRunTest, AFormatsOwnFolderReadOnlyAtItsFirstExportIsWrittenOnceItCanBe) {
  for (const std::string fmt : {"csv", "nt8", "metastock"}) {
    for (const bool folder_made : {true, false}) {
      SCOPED_TRACE(fmt + (folder_made ? ", the folder made on the drive" : ", only the drive"));
      TearDown();
      SetUp();
      const fs::path point = dir / "usb", own = point / fmt;
      fs::create_directories(folder_made ? own : point);
      settings.export_dirs = {{fmt, own.string()}};
      OwnDrive drive(point);
      bool read_only = true;
      drive.disk.fault = [&](std::string_view step, const fs::path& p) {
        return read_only && step == "access" && !p.lexically_relative(point).native().starts_with("..") ? EROFS : 0;
      };
      auto r = first_runs(3, 11);
      LogLines first;
      const auto at_first = r->export_(false);
      EXPECT_TRUE(logged(first, "NSE: " + config::read_only_export_folder_message(own.string())));
      EXPECT_EQ(at_first["read_only_folders"], Record::array({own.string()}));

      read_only = false;
      save_day(*r, 11, 3);
      LogLines log;
      const auto evening = r->export_(false);
      EXPECT_TRUE(log.with("cannot be found").empty()) << log.with("cannot be found")[0];
      EXPECT_FALSE(evening.contains("lost_folders"));
      EXPECT_FALSE(evening.contains("read_only_folders"));
      EXPECT_TRUE(layout::custom_folder_drive(*r->store, fmt)) << "written now, its drive is noted";
      const Files mine = no_reimport(exported(*r)), in_own = no_reimport(snapshot(own));
      const Files fresh = fresh_export_in_data_folder(r);
      EXPECT_EQ(in_own, own_part(fresh, fmt));
      EXPECT_EQ(mine, data_part(fresh, fmt));

      save_day(*r, 12, 3);
      LogLines next;
      r->export_(false);
      EXPECT_TRUE(logged(next, "NSE export: 3 stocks, 3 updated with new bars only, 0 rewritten in full"));
    }
  }
}

// A format's own folder on a drive whose identity cannot be read (vfat through fusefat): its drive
// is noted with the mount it was seen on. Removed on purpose, it cannot be told from the folder of
// another drive mounted at that place: the export makes nothing and asks the user to make it
// again, or to choose it; made again (empty), it is taken and filled. With the drive away the
// line is the plain one. So too with a record of an earlier version, which named FUSE drives by
// their source, and with none (a version that noted no drive of no identity).
TEST_F(ExportRunTest, AFormatsOwnFolderOnADriveOfNoIdentityIsTakenOnceTheUserMakesItAgain) {
  for (const std::string record : {"now", "earlier", "none"}) {
    SCOPED_TRACE("the drive's record: " + record);
    TearDown();
    SetUp();
    const fs::path point = dir / "FATDRIVE", own = point / "NinjaTrader8";
    fs::create_directories(own);
    settings.export_dirs = {{"nt8", own.string()}};
    testing::FakeDrives drives;
    drives.mounted.push_back({point, "/", "fuse.fusefat", "fusefat", "", 0});
    auto r = first_runs(3);
    r->export_(false);
    const auto noted = layout::custom_folder_drive(*r->store, "nt8");
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->id, util::NO_IDENTITY);
    EXPECT_EQ(noted->mount, point);
    if (record == "earlier") r->store->set_meta("export_drive:nt8", "fuse.fusefat\tsource:fusefat\t" + point.string());
    if (record == "none") r->store->set_meta("export_drive:nt8", "");

    fs::remove_all(own);
    save_day(*r, 12, 3);
    LogLines log;
    const auto evening = r->export_(false);
    EXPECT_TRUE(logged(log, "NSE: Export folder " + own.string() + " cannot be found on the drive at " +
                                point.string() +
                                ", which cannot be told from another drive; make the folder again, or choose it in "
                                "Settings, to go on."));
    EXPECT_EQ(evening["unknown_drive_folders"], Record::array({own.string()}));
    EXPECT_FALSE(evening.contains("lost_folders"));
    EXPECT_TRUE(job::files_not_written(evening));
    EXPECT_FALSE(fs::exists(own)) << "nothing made";
    EXPECT_TRUE(layout::custom_folder_lost(r->p, *r->store, "nt8"));

    // The drive away, its mount point left empty: the drive is to be connected.
    drives.mounted.clear();
    LogLines away;
    EXPECT_EQ(r->export_(false)["lost_folders"], Record::array({own.string()}));
    EXPECT_TRUE(logged(away, "NSE: Export folder " + own.string() +
                                 " cannot be found; if it is on an external drive, connect the drive."));
    drives.mounted.push_back({point, "/", "fuse.fusefat", "fusefat", "", 0});

    fs::create_directory(own);  // made again by the user
    LogLines taken;
    const auto back = r->export_(false);
    if (record != "none") {
      EXPECT_TRUE(logged(taken, "NSE: Export folder " + own.string() +
                                    " was missing and has been made again; every stock was written whole"));
    }
    EXPECT_FALSE(back.contains("unknown_drive_folders"));
    EXPECT_FALSE(job::files_not_written(back));
    EXPECT_EQ(layout::custom_folder_drive(*r->store, "nt8")->id, util::NO_IDENTITY) << "noted as it is now";
    const Files in_own = no_reimport(snapshot(own));
    const Files fresh = fresh_export_in_data_folder(r);
    EXPECT_EQ(in_own, own_part(fresh, "nt8"));
  }
}

// A stock's file that ends before the day its export state gives (put back from a backup, or
// left behind while the state moved on): appending the new day would leave the day between
// missing for good, so that file is written whole; the stock's other files are only extended,
// and the log counts the stock among those rewritten in full. A MetaStock data file behind its
// folder's index is rewritten as well.
TEST_F(ExportRunTest, AFileEndingBeforeItsStateIsWrittenWholeAndKeepsNoHole) {
  static const std::regex data_file(".*/F[0-9]+\\.(DAT|MWD)");
  for (const std::string fmt : {"csv", "nt8", "amibroker", "corvtool", "metastock"}) {
    SCOPED_TRACE(fmt);
    TearDown();
    SetUp();
    auto r = first_runs(3, 11);
    r->export_(false);
    const Files backup = exported(*r);
    save_day(*r, 11, 3);
    r->export_(false);
    const std::string folder = "Stocks/" + std::string(*config::platform_folder(fmt)) + "/";
    int restored = 0;
    for (const auto& [path, bytes] : backup) {
      if (!path.starts_with(folder) || path.find("/DAILY/") != std::string::npos || reimport(path)) continue;
      if (fmt == "metastock" ? !std::regex_match(path, data_file) : path.find("S001") == std::string::npos) continue;
      util::write_file_atomic(r->p.export_root() / path, bytes);
      ++restored;
    }
    ASSERT_GT(restored, 0);
    save_day(*r, 12, 3);
    LogLines log;
    r->export_(false);
    EXPECT_TRUE(logged(log, fmt == "metastock" ? "NSE export: 3 stocks, 0 updated with new bars only, 3 rewritten in full"
                                               : "NSE export: 3 stocks, 2 updated with new bars only, 1 rewritten in full"));
    const Files now = exported(*r);
    if (fmt == "nt8") {
      bool copy = false;
      for (const auto& [path, bytes] : now) copy |= reimport(path) && path.find("S001") != std::string::npos;
      EXPECT_TRUE(copy) << "NinjaTrader 8 takes the whole file again from REIMPORT";
    }
    EXPECT_EQ(no_reimport(now), no_reimport(fresh_export(r)));
  }
}

}  // namespace
}  // namespace kestrix::testing
