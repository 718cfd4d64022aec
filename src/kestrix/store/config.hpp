// The settings record, its JSON file, the program-wide constant tables and the place of every
// file of an exchange inside the data folder.
//
// A Settings record is loaded once per job (`Settings::load`), handed to everything that follows
// and saved whole (`Settings::save`); there is no partial update. The record has no lock of its
// own: the holder keeps threads from changing it while another thread reads it. Saves of any
// records in one process never overlap, and the file always holds one whole save.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrix/util/drive.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/ordered_map.hpp"

namespace kestrix::config {

// ---- Constant tables -------------------------------------------------------------------------

// Series whose rows the daily file reader keeps; rows of every other series are dropped.
inline constexpr std::array<std::string_view, 8> STORED_SERIES{"EQ", "BE", "BZ", "BL", "IL", "SM", "ST", "SZ"};
// The main-board series: the default of Settings::series.
inline constexpr std::array<std::string_view, 3> MAINBOARD_SERIES{"EQ", "BE", "BZ"};
// The SME series, held after the main-board ones when the user ticks the SME box.
inline constexpr std::array<std::string_view, 3> SME_SERIES{"SM", "ST", "SZ"};

// A download speed: number of download threads and base spacing between two requests of a run.
struct Speed {
  std::string_view name;
  int threads;
  double interval_s;
};
// In the order the window offers them.
inline constexpr std::array<Speed, 3> SPEEDS{{{"Safe", 1, 1.5}, {"Fast", 4, 0.35}, {"Maximum", 8, 0.15}}};

// ISO dates counted as trading days besides Monday to Friday.
inline constexpr std::array<std::string_view, 9> EXTRA_TRADING_DAYS{
    "2015-11-11", "2016-10-30", "2019-10-27", "2020-02-01", "2020-11-14",
    "2023-11-12", "2024-01-20", "2024-03-02", "2025-02-01"};

// Export format key to the folder name of that format's stock and index folders.
struct PlatformFolder {
  std::string_view key;
  std::string_view folder;
};
inline constexpr std::array<PlatformFolder, 5> PLATFORM{{{"metastock", "MetaStock"},
                                                         {"nt8", "NinjaTrader8"},
                                                         {"amibroker", "AmiBroker"},
                                                         {"corvtool", "CorvTool"},
                                                         {"csv", "CSV"}}};

// The folder name of a format key, or nothing for a key that PLATFORM does not hold.
std::optional<std::string_view> platform_folder(std::string_view format_key);

// ---- Small value types -----------------------------------------------------------------------

// A map with text keys that keeps its members in insertion order (the order they are saved in).
// Equality ignores order, as for any map.
template <class V>
class TextMap : public util::OrderedMap<std::string, V> {
 public:
  using util::OrderedMap<std::string, V>::OrderedMap;
  friend bool operator==(const TextMap& a, const TextMap& b) { return a.same_entries(b); }
};

// Layout of the CorvTool text export. Values come from the settings file unvalidated.
struct CorvToolFormat {
  std::string delimiter = ",";
  std::string date_format = "%Y%m%d";  // strftime pattern
  bool header = true;
  std::vector<std::string> columns{"Ticker", "Date", "Open", "High", "Low", "Close", "Volume"};
  std::string extension = ".txt";

  friend bool operator==(const CorvToolFormat&, const CorvToolFormat&) = default;
};

struct ExchangePaths;

// ---- The settings record ---------------------------------------------------------------------

// Every field is saved as the file member of the same name, in this order. Dates are ISO texts.
struct Settings {
  std::string data_dir;                                    // empty until the user chooses one
  std::string start_date = "1994-11-03";                   // first NSE day to download
  TextMap<bool> exchanges{{"NSE", true}, {"BSE", false}};  // ticked exchanges
  std::string bse_start_date = "1990-01-01";               // first BSE day to download
  std::vector<std::string> series{MAINBOARD_SERIES.begin(), MAINBOARD_SERIES.end()};
  std::string download_speed = "Fast";  // a name of SPEEDS
  int publish_hour_ist = 19;            // hour (India's time) from which today's files are expected
  std::string schedule_time = "19:30";  // HH:MM of the daily task
  TextMap<bool> exports{{"corvtool", true}, {"nt8", true}, {"metastock", true}, {"amibroker", true}, {"csv", true}};
  TextMap<std::string> export_dirs;  // "fmt" (NSE) or "X:fmt" to another stock folder
  int metastock_per_folder = 1000;
  bool indices = true;
  CorvToolFormat corvtool;
  std::vector<std::string> extra_trading_days{EXTRA_TRADING_DAYS.begin(), EXTRA_TRADING_DAYS.end()};
  bool disclaimer_accepted = false;
  std::string last_update_check;
  std::string nt8_url;
  std::string nt8_video_url;
  bool show_log_details = true;
  bool run_parallel = true;
  int backups_keep = 2;
  std::string news_url;
  std::string news_checked;
  std::vector<nlohmann::ordered_json> news_cache;  // the maker's messages, JSON objects
  std::vector<std::string> news_seen;              // ids of messages already shown
  std::string install_id;
  bool usage_stats = true;
  std::string usage_first;
  std::string usage_sent;
  std::string stats_url;
  int terms_version = 0;
  std::string terms_accepted_on;  // YYYY-MM-DDTHH:MM:SS local time
  bool full_health = false;
  int export_workers = 8;
  // The data folder in which this program has made a database: when it is missing or empty later
  // it is an unplugged drive or a moved folder, never a folder to make afresh. Empty until then,
  // and again once a folder is chosen in the window (which makes and fills it). Loading a file
  // saved by an earlier version, which has no such member, notes its data_dir here.
  std::string data_dir_used;
  // The drive (file system) that held data_dir_used when it was last seen holding a database, as
  // util::drive_text gives it; empty when not known. A used folder missing or emptied on that same
  // drive was removed on purpose and is made again; on another drive it is away.
  std::string data_dir_drive;
  // The newer version that the last answered update check found ("version", "url", "notes"),
  // so that its banner stays until a later answer names none; empty when there is none.
  TextMap<std::string> update_available;

  friend bool operator==(const Settings&, const Settings&) = default;

  // Reads the settings file. A missing, unreadable or unparsable file gives every default,
  // silently; a member that is unknown or whose value does not fit its field is ignored (the field
  // keeps its default). Throws std::filesystem::filesystem_error when the settings folder cannot
  // be made.
  static Settings load();
  // Writes the whole record to the settings file through a temporary file renamed over the old
  // one. A previous file that is not a usable settings object is kept as "settings.json.bad"
  // first. Throws on a write failure; the record keeps its values.
  void save() const;
  // The settings folder joined with "settings.json"; makes the folder when missing.
  static std::filesystem::path path();

  // The whole record as the JSON object that save writes (fields in order).
  nlohmann::ordered_json to_json() const;
  // A record from a parsed settings object, as load makes it from the file's contents.
  static Settings from_json(const nlohmann::ordered_json& j);

  // (download threads, seconds between requests) of download_speed; "Fast" for an unknown name.
  std::pair<int, double> threads_and_interval() const;
  // The ticked codes, always in the order "NSE", "BSE".
  std::vector<std::string> enabled_exchanges() const;

  // The places of one exchange. The result refers to this record: it must not outlive it.
  ExchangePaths paths(std::string_view exchange = "NSE") const;
  // NSE shortcuts.
  std::filesystem::path db_path() const;
  std::filesystem::path review_dir() const;
  std::filesystem::path manual_actions_path() const;
  std::filesystem::path export_dir(std::string_view format_key) const;
  // D/logs, or the settings folder's "logs" (the settings folder made when missing) while no
  // data folder is chosen, while the data folder is lost or while it is on a drive mounted
  // read-only (data_folder_read_only).
  std::filesystem::path log_dir() const;

  // The data folder is named, is the one that has held this program's data (data_dir_used, or
  // the folder of a settings file saved by a version that kept no such note), and is missing or
  // holds nothing of this program's (no database, backups, exports, review, health or log
  // folder, no manual corporate-action file): an unplugged drive leaves its mount point empty.
  // Nothing may be made at that path. A folder never used is not lost: the first update makes it,
  // unless no drive is noted for it and its path passes through the mount point of a removable
  // drive that is away (util::at_drive_mount_point). Nor is one that its noted drive
  // (data_dir_drive) still holds where it was: missing there, or empty, it was removed on purpose
  // while the drive is present, and the next update makes it again (util::absence_of). On a
  // drive of no identity a missing folder stays lost, and an empty one made again is taken.
  bool data_folder_lost() const;
  // The data folder is there (not lost) and on a drive mounted read-only, as a desktop mounts a
  // drive whose file system is damaged: nothing can be saved in it (util::on_read_only_drive).
  bool data_folder_read_only() const;
  // Notes the data folder in data_dir_used, and its drive in data_dir_drive, once one of the
  // exchanges' databases is in it. Returns whether the record changed (the caller saves it).
  bool remember_data_folder();
  // The folder the user chose in the window as the data folder. Chosen on purpose, it is made and
  // filled as a new one even when it is the noted folder (which it then no longer is).
  void choose_data_folder(std::string folder);
};

// "Data folder <path> cannot be found. If it is on an external drive, connect the drive; choose
// another folder in Settings only if you moved it."
std::string lost_folder_message(std::string_view data_dir);
// The same line for the settings' data folder; when the drive that held it is mounted at another
// path now: "Data folder <path> cannot be found; the drive that held it is now at <mount>: choose
// <the folder there> in Settings, or mount it at <the mount it had>."; when its drive cannot be
// told from another: "Data folder <path> cannot be found on the drive at <mount>, which ..."
// (unknown_drive_text).
std::string lost_folder_message(const Settings& s);
// "Export folder <path> cannot be found; if it is on an external drive, connect the drive": a
// format's own folder (export_dirs) that held its files and is missing or empty now.
std::string lost_export_folder_message(std::string_view folder);
// The same line with where the drive that held the folder is now, when it is mounted at another
// path ("Export folder <path> cannot be found; the drive that held it is now at <mount>: choose
// <the folder there> in Settings, or mount it at <the mount it had>"); without it, the line above.
std::string lost_export_folder_message(std::string_view folder, const std::optional<util::Drive>& recorded);
// "the drive that held it is now at <mount>: choose <the folder there> in Settings, or mount it
// at <the mount it had>", when the recorded drive is mounted at another path now.
std::optional<std::string> moved_drive_text(std::string_view folder, const std::optional<util::Drive>& recorded);
// "on the drive at <mount>, which cannot be told from another drive; make the folder again, or
// choose it in Settings, to go on", when the recorded drive gives no identity and the folder's
// place lies in the mount it was recorded on (util::Absence::unknown); unknown_drive_words gives
// the words for a mount point.
std::optional<std::string> unknown_drive_text(std::string_view folder, const std::optional<util::Drive>& recorded);
std::string unknown_drive_words(const std::filesystem::path& mount);
// "Export folder <path> cannot be found on the drive at <mount>, which ...": a format's own folder
// missing on a drive that cannot be told from another (the mount that holds its place now).
std::string unknown_export_folder_message(std::string_view folder);
// "Data folder <folder> is on a drive mounted read-only; nothing can be saved there", and the
// same of an export folder ("Export folder ...").
std::string read_only_data_folder_message(std::string_view folder);
std::string read_only_export_folder_message(std::string_view folder);

// The data folder held by a run from its start (util::FolderGuard with lost_folder_message): from
// then on nothing is written into a folder that takes its place. Throws util::FolderLost when the
// folder is lost (data_folder_lost) or there is no folder at the path.
util::FolderGuard hold_data_folder(const Settings& s);

// A settings file that exists but cannot be used (load then gives every default).
struct SettingsProblem {
  std::filesystem::path path;
  std::string reason;  // the read error, the JSON syntax error, or "not a JSON object"
  bool kept = false;   // a copy was kept as "settings.json.bad"
  // "Settings file <path> could not be read (<reason>); kept as settings.json.bad"
  std::string message() const;
};
// The problem of the settings file; nothing when it is missing or usable. A file that was read
// is kept as "settings.json.bad" first. Throws what Settings::path throws.
std::optional<SettingsProblem> settings_problem();

// The settings folder: KESTRIX_Tool in the application-data folder. Made when missing; throws
// std::filesystem::filesystem_error when it cannot be.
std::filesystem::path settings_dir();

// ---- Exchange file locations -----------------------------------------------------------------

// The name of exchange x's database file in the data folder: "kestrix.sqlite" for NSE, else the
// code in lower case and "_eod.sqlite".
std::string database_file(std::string_view x);

// Where one exchange keeps its files. Nothing here touches the disk.
struct ExchangePaths {
  // The record it was made from, shared, not copied; must outlive this object.
  const Settings* s;
  std::string x;  // exchange code, unchanged
  // Fixed when made, from s->data_dir, start_date and bse_start_date of that moment.
  std::filesystem::path db_path;
  std::filesystem::path review_dir;
  std::filesystem::path manual_actions_path;
  std::string start_date;

  ExchangePaths(const Settings& settings, std::string_view exchange);

  // The export places below follow the current data_dir and export_dirs of *s.

  // D/exports/X
  std::filesystem::path export_root() const;
  // The entry of export_dirs for this exchange and format ("fmt" for NSE, "X:fmt" otherwise) as
  // stored; nothing when absent or empty.
  std::optional<std::string> custom(std::string_view format_key) const;
  // The stock folder of a format: the other folder when one is set, else export_root/Stocks/P.
  std::filesystem::path export_dir(std::string_view format_key) const;
  // The index folder of a format: other folder/INDICES when one is set, else
  // export_root/Indices/P.
  std::filesystem::path index_dir(std::string_view format_key) const;
  // export_root/Watchlists/kind ("Lists", "MetaStock", "NinjaTrader8"); never moved.
  std::filesystem::path watchlist_dir(std::string_view kind) const;
  // Older layout, read only by the one-time folder migration: D/exports/fmt (NSE) or
  // D/exports/X/fmt, with the format key itself as the folder name.
  std::filesystem::path legacy_export_dir(std::string_view format_key) const;
  std::filesystem::path legacy_watchlists() const;
  std::filesystem::path legacy_index_symbols() const;
};


// ---- One record shared by threads ------------------------------------------------------------

// The settings record of a process whose threads both read and change it (the window's thread
// and its background checks, the once-a-day services after a run). Every access goes through the
// lock: a reader never sees a field half replaced and two changes never interleave.
class SharedSettings {
 public:
  explicit SharedSettings(Settings s = {}) : s_(std::move(s)) {}
  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  // A copy of the whole record.
  Settings snapshot() const {
    std::lock_guard lock(mu_);
    return s_;
  }
  // Calls fn(const Settings&) under the lock and returns its result; fn must not keep references.
  template <class Fn>
  auto read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const Settings&>(s_));
  }
  // Applies fn(Settings&) and saves the whole record, under the lock. A failed save throws after
  // fn was applied: the record keeps the new values.
  template <class Fn>
  void change(Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(s_);
    s_.save();
    ++saves_;
  }
  // As change, but a failed save is ignored. When fn returns a bool, false means "nothing
  // changed" and nothing is saved. Returns whether the record was saved.
  template <class Fn>
  bool change_quietly(Fn&& fn) {
    std::lock_guard lock(mu_);
    if constexpr (std::is_same_v<decltype(fn(s_)), bool>) {
      if (!fn(s_)) return false;
    } else {
      fn(s_);
    }
    try {
      s_.save();
      ++saves_;
      return true;
    } catch (...) {
      return false;
    }
  }

  // How many saves of this record succeeded.
  std::size_t saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  Settings s_;            // guarded by mu_
  std::size_t saves_ = 0;  // guarded by mu_
};

}  // namespace kestrix::config
