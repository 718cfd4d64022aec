#include "kestrix/store/config.hpp"

#include "kestrix/platform/system.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/drive.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>

namespace kestrix::config {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::optional<std::string_view> platform_folder(std::string_view format_key) {
  for (const auto& p : PLATFORM)
    if (p.key == format_key) return p.folder;
  return std::nullopt;
}

namespace {

// ---- Reading members: a value that does not fit its field leaves the field as it is. --------

const ordered_json* member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

void read(const ordered_json& obj, const char* key, std::string& field) {
  if (auto* v = member(obj, key); v && v->is_string()) field = v->get<std::string>();
}

void read(const ordered_json& obj, const char* key, bool& field) {
  if (auto* v = member(obj, key); v && v->is_boolean()) field = v->get<bool>();
}

void read(const ordered_json& obj, const char* key, int& field) {
  auto* v = member(obj, key);
  if (!v || !v->is_number_integer()) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) field = static_cast<int>(u);
    return;
  }
  auto i = v->get<std::int64_t>();
  if (i >= std::numeric_limits<int>::min() && i <= std::numeric_limits<int>::max()) field = static_cast<int>(i);
}

void read(const ordered_json& obj, const char* key, std::vector<std::string>& field) {
  auto* v = member(obj, key);
  if (!v || !v->is_array()) return;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return;
    out.push_back(e.get<std::string>());
  }
  field = std::move(out);
}

void read(const ordered_json& obj, const char* key, std::vector<ordered_json>& field) {
  auto* v = member(obj, key);
  if (!v || !v->is_array()) return;
  field.assign(v->begin(), v->end());
}

template <class V>
void read(const ordered_json& obj, const char* key, TextMap<V>& field) {
  auto* v = member(obj, key);
  if (!v || !v->is_object()) return;
  TextMap<V> out;
  for (const auto& [k, e] : v->items()) {
    if constexpr (std::is_same_v<V, bool>) {
      if (!e.is_boolean()) return;
    } else {
      if (!e.is_string()) return;
    }
    out[k] = e.template get<V>();
  }
  field = std::move(out);
}

CorvToolFormat corvtool_from(const ordered_json* obj) {
  CorvToolFormat f;
  if (obj == nullptr || !obj->is_object()) return f;
  read(*obj, "delimiter", f.delimiter);
  read(*obj, "date_format", f.date_format);
  read(*obj, "header", f.header);
  read(*obj, "columns", f.columns);
  read(*obj, "extension", f.extension);
  return f;
}

ordered_json corvtool_to(const CorvToolFormat& f) {
  ordered_json j = ordered_json::object();
  j["delimiter"] = f.delimiter;
  j["date_format"] = f.date_format;
  j["header"] = f.header;
  j["columns"] = f.columns;
  j["extension"] = f.extension;
  return j;
}

template <class V>
ordered_json map_to(const TextMap<V>& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Parses a settings file's bytes; nothing when they are not a JSON object.
std::optional<ordered_json> parse_settings(const std::string& bytes) {
  try {
    auto j = util::parse_json(bytes);
    if (j.is_object()) return j;
  } catch (const ordered_json::exception&) {
  }
  return std::nullopt;
}

// Keeps a copy of a settings file that load cannot use, so a save never silently replaces the
// user's hand edit.
void keep_unusable(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return;
  std::string bytes;
  try {
    bytes = util::read_file(p);
  } catch (const std::exception&) {
    return;  // unreadable: nothing we could copy either
  }
  if (parse_settings(bytes)) return;
  util::write_file_atomic(fs::path(p) += ".bad", bytes);
}

// Members that the program keeps in the settings file for itself (its checks, messages, usage
// count and the accepted terms) and that nobody writes by hand: a file holding any of them was
// saved by the program.
constexpr std::array<const char*, 8> PROGRAM_KEYS{"last_update_check", "news_checked", "news_cache",
                                                  "news_seen",         "install_id",   "usage_first",
                                                  "usage_sent",        "terms_accepted_on"};

bool saved_by_program(const ordered_json& j) {
  return std::any_of(PROGRAM_KEYS.begin(), PROGRAM_KEYS.end(), [&](const char* key) { return j.contains(key); });
}

// Whether something stands at the folder's path (a folder, or a link to one, even one whose
// target is gone): what cannot be looked at counts as there.
bool folder_there(const std::string& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(folder, ec).type();
  return type != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// A format key as a folder name: anything that could leave the folder is replaced. Keys come
// from an edited settings file, so a key outside PLATFORM is possible.
std::string safe_key(std::string_view format_key) {
  std::string name(format_key);
  for (char& c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  if (name.find_first_not_of('.') == std::string::npos) name.insert(0, "_");
  return name;
}

// The PLATFORM folder name of a format key; an unknown key names its own folder.
std::string format_folder(std::string_view format_key) {
  if (auto p = platform_folder(format_key)) return std::string(*p);
  return safe_key(format_key);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// ---- Settings ---------------------------------------------------------------------------------

fs::path settings_dir() {
  fs::path dir = platform::app_data_dir() / std::string(INTERNAL_NAME);
  util::make_folders(dir);
  return dir;
}

fs::path Settings::path() { return settings_dir() / "settings.json"; }

Settings Settings::from_json(const ordered_json& j) {
  Settings s;
  if (!j.is_object()) return s;
  read(j, "data_dir", s.data_dir);
  read(j, "start_date", s.start_date);
  read(j, "exchanges", s.exchanges);
  read(j, "bse_start_date", s.bse_start_date);
  read(j, "series", s.series);
  read(j, "download_speed", s.download_speed);
  read(j, "publish_hour_ist", s.publish_hour_ist);
  read(j, "schedule_time", s.schedule_time);
  read(j, "exports", s.exports);
  read(j, "export_dirs", s.export_dirs);
  read(j, "metastock_per_folder", s.metastock_per_folder);
  read(j, "indices", s.indices);
  s.corvtool = corvtool_from(member(j, "corvtool"));
  read(j, "extra_trading_days", s.extra_trading_days);
  read(j, "disclaimer_accepted", s.disclaimer_accepted);
  read(j, "last_update_check", s.last_update_check);
  read(j, "nt8_url", s.nt8_url);
  read(j, "nt8_video_url", s.nt8_video_url);
  read(j, "show_log_details", s.show_log_details);
  read(j, "run_parallel", s.run_parallel);
  read(j, "backups_keep", s.backups_keep);
  read(j, "news_url", s.news_url);
  read(j, "news_checked", s.news_checked);
  read(j, "news_cache", s.news_cache);
  read(j, "news_seen", s.news_seen);
  read(j, "install_id", s.install_id);
  read(j, "usage_stats", s.usage_stats);
  read(j, "usage_first", s.usage_first);
  read(j, "usage_sent", s.usage_sent);
  read(j, "stats_url", s.stats_url);
  read(j, "terms_version", s.terms_version);
  read(j, "terms_accepted_on", s.terms_accepted_on);
  read(j, "full_health", s.full_health);
  read(j, "export_workers", s.export_workers);
  read(j, "data_dir_used", s.data_dir_used);
  read(j, "data_dir_drive", s.data_dir_drive);
  read(j, "update_available", s.update_available);
  // Versions before the note of the used folder saved no data_dir_used. The folder such a file
  // names is the one the program has been filling when it is there (a drive that is away may
  // leave its mount point): such a file is also saved before the first download, and then the
  // folder was never made and the first update makes it, unless its place is an empty folder
  // that no drive is mounted on, or its path passes through the mount point of a removable drive
  // that the desktop removed (the drive is away either way): the folder is taken for the one the
  // program filled there, and nothing is made. A file written by hand names a folder to make
  // afresh.
  if (!j.contains("data_dir_used") && saved_by_program(j) &&
      (folder_there(s.data_dir) || util::below_empty_folder(s.data_dir) || util::at_drive_mount_point(s.data_dir)))
    s.data_dir_used = s.data_dir;
  // The start of the BSE history once defaulted to 2000; older files still hold that date.
  if (s.bse_start_date == "2000-01-01") s.bse_start_date = "1990-01-01";
  return s;
}

ordered_json Settings::to_json() const {
  ordered_json j = ordered_json::object();
  j["data_dir"] = data_dir;
  j["start_date"] = start_date;
  j["exchanges"] = map_to(exchanges);
  j["bse_start_date"] = bse_start_date;
  j["series"] = series;
  j["download_speed"] = download_speed;
  j["publish_hour_ist"] = publish_hour_ist;
  j["schedule_time"] = schedule_time;
  j["exports"] = map_to(exports);
  j["export_dirs"] = map_to(export_dirs);
  j["metastock_per_folder"] = metastock_per_folder;
  j["indices"] = indices;
  j["corvtool"] = corvtool_to(corvtool);
  j["extra_trading_days"] = extra_trading_days;
  j["disclaimer_accepted"] = disclaimer_accepted;
  j["last_update_check"] = last_update_check;
  j["nt8_url"] = nt8_url;
  j["nt8_video_url"] = nt8_video_url;
  j["show_log_details"] = show_log_details;
  j["run_parallel"] = run_parallel;
  j["backups_keep"] = backups_keep;
  j["news_url"] = news_url;
  j["news_checked"] = news_checked;
  j["news_cache"] = ordered_json::array();
  for (const auto& m : news_cache) j["news_cache"].push_back(m);
  j["news_seen"] = news_seen;
  j["install_id"] = install_id;
  j["usage_stats"] = usage_stats;
  j["usage_first"] = usage_first;
  j["usage_sent"] = usage_sent;
  j["stats_url"] = stats_url;
  j["terms_version"] = terms_version;
  j["terms_accepted_on"] = terms_accepted_on;
  j["full_health"] = full_health;
  j["export_workers"] = export_workers;
  j["data_dir_used"] = data_dir_used;
  j["data_dir_drive"] = data_dir_drive;
  j["update_available"] = map_to(update_available);
  return j;
}

namespace {

// Finds the first syntax error of a JSON text without building it, so that no nesting depth can
// cost the stack anything. Every event is accepted; only the error is kept.
struct SyntaxProbe : nlohmann::json_sax<ordered_json> {
  std::string error;
  bool top_is_object = false;
  bool seen = false;
  bool first(bool object) {
    if (!seen) top_is_object = object;
    seen = true;
    return true;
  }
  bool null() override { return first(false); }
  bool boolean(bool) override { return first(false); }
  bool number_integer(number_integer_t) override { return first(false); }
  bool number_unsigned(number_unsigned_t) override { return first(false); }
  bool number_float(number_float_t, const string_t&) override { return first(false); }
  bool string(string_t&) override { return first(false); }
  bool binary(binary_t&) override { return first(false); }
  bool start_object(std::size_t) override { return first(true); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return first(false); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }
};

}  // namespace

std::optional<SettingsProblem> settings_problem() {
  const fs::path p = Settings::path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  std::string bytes;
  try {
    bytes = util::read_file(p);
  } catch (const std::exception& e) {
    return SettingsProblem{p, e.what(), false};
  }
  if (parse_settings(bytes)) return std::nullopt;
  SyntaxProbe probe;
  ordered_json::sax_parse(bytes, &probe, nlohmann::detail::input_format_t::json, false);
  std::string why = !probe.error.empty()  ? probe.error
                    : !probe.top_is_object ? std::string("not a JSON object")
                                           : std::string("not a usable settings object");
  try {
    keep_unusable(p);
  } catch (const std::exception& e) {
    return SettingsProblem{p, fmt::format("{}; a copy could not be kept: {}", why, e.what()), false};
  }
  return SettingsProblem{p, why, true};
}

std::string SettingsProblem::message() const {
  return fmt::format("Settings file {} could not be read ({}){}", path.string(), reason,
                     kept ? "; kept as settings.json.bad" : "");
}

Settings Settings::load() {
  const fs::path p = path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  std::string bytes;
  try {
    bytes = util::read_file(p);
  } catch (const std::exception&) {
    return {};
  }
  auto j = parse_settings(bytes);
  return j ? from_json(*j) : Settings{};
}

void Settings::save() const {
  util::DumpOptions opt;
  opt.indent = 2;
  const std::string text = util::dump(to_json(), opt);
  std::lock_guard lock(save_mutex());
  const fs::path p = path();
  keep_unusable(p);
  util::write_file_atomic(p, text);
}

std::pair<int, double> Settings::threads_and_interval() const {
  for (const auto& sp : SPEEDS)
    if (sp.name == download_speed) return {sp.threads, sp.interval_s};
  return {4, 0.35};
}

std::vector<std::string> Settings::enabled_exchanges() const {
  std::vector<std::string> out;
  for (const char* code : {"NSE", "BSE"})
    if (exchanges.value_or(code, false)) out.emplace_back(code);
  return out;
}

ExchangePaths Settings::paths(std::string_view exchange) const { return ExchangePaths(*this, exchange); }
fs::path Settings::db_path() const { return paths("NSE").db_path; }
fs::path Settings::review_dir() const { return paths("NSE").review_dir; }
fs::path Settings::manual_actions_path() const { return paths("NSE").manual_actions_path; }
fs::path Settings::export_dir(std::string_view format_key) const { return paths("NSE").export_dir(format_key); }

fs::path Settings::log_dir() const {
  if (data_dir.empty() || data_folder_lost() || data_folder_read_only()) return settings_dir() / "logs";
  return fs::path(data_dir) / "logs";
}

namespace {

// The same folder written two ways ("/a/b/" and "/a//b").
bool same_folder(const std::string& a, const std::string& b) {
  const auto norm = [](const std::string& p) {
    fs::path n = fs::path(p).lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
  };
  return norm(a) == norm(b);
}

// Whether the folder holds anything that this program keeps in a data folder: a database, the
// backups, exports, review, health or log folder, a manual corporate-action file. What cannot
// be looked at counts as held: the run's own errors say why.
bool holds_program_data(const Settings& s) {
  const fs::path d(s.data_dir);
  std::vector<fs::path> names;
  for (const char* x : {"NSE", "BSE"}) {
    const ExchangePaths p = s.paths(x);
    names.push_back(p.db_path);
    names.push_back(p.manual_actions_path);
  }
  for (const char* folder : {"backups", "exports", "review", "health", "logs"}) names.push_back(d / folder);
  return std::any_of(names.begin(), names.end(), [](const fs::path& name) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(name, ec).type();
    return type != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
  });
}

}  // namespace

bool Settings::data_folder_lost() const {
  if (data_dir.empty()) return false;
  const bool used = !data_dir_used.empty() && same_folder(data_dir, data_dir_used);
  std::error_code ec;
  // A link whose target is gone (an unmounted drive) counts as missing. A folder that cannot be
  // looked at is left to the run's own errors.
  const fs::file_type type = fs::status(data_dir, ec).type();
  const bool missing = type == fs::file_type::not_found;
  // A folder with no drive noted (never used, or not since drives were noted) whose path passes
  // through the mount point of a removable drive: that drive is away, and its place is never made.
  if (missing && (!used || data_dir_drive.empty()) && !folder_there(data_dir) && util::at_drive_mount_point(data_dir))
    return true;
  if (!used) return false;
  // Missing, or an empty folder in its place, as the mount point of a drive that is not plugged
  // in stays, or one holding nothing of this program's: the data is elsewhere, unless the drive
  // that held it holds that place now.
  const bool gone = missing || (type == fs::file_type::directory && !holds_program_data(*this));
  if (!gone) return false;
  const auto drive = util::drive_from_text(data_dir_drive);
  if (!drive) return true;
  switch (util::absence_of(data_dir, *drive)) {
    case util::Absence::removed: return false;
    case util::Absence::away: return true;
    // A drive that cannot be told from another at that place: nothing is made there, but a folder
    // the user made there again is taken.
    case util::Absence::unknown: return missing;
  }
  return true;
}

bool Settings::data_folder_read_only() const {
  if (data_dir.empty()) return false;
  std::error_code ec;
  return fs::is_directory(data_dir, ec) && util::on_read_only_drive(data_dir) && !data_folder_lost();
}

bool Settings::remember_data_folder() {
  if (data_dir.empty()) return false;
  std::error_code ec;
  bool holds = false;
  for (const char* x : {"NSE", "BSE"}) holds = holds || fs::is_regular_file(paths(x).db_path, ec);
  if (!holds) return false;
  bool changed = false;
  if (data_dir_used != data_dir) {
    data_dir_used = data_dir;
    changed = true;
  }
  if (const auto drive = util::drive_of(data_dir)) {
    if (std::string text = util::drive_text(*drive); text != data_dir_drive) {
      data_dir_drive = std::move(text);
      changed = true;
    }
  }
  return changed;
}

void Settings::choose_data_folder(std::string folder) {
  if (!data_dir_used.empty() && same_folder(folder, data_dir_used)) {
    data_dir_used.clear();
    data_dir_drive.clear();
  }
  data_dir = std::move(folder);
}

util::FolderGuard hold_data_folder(const Settings& s) {
  if (s.data_folder_lost()) throw util::FolderLost(s.data_dir, lost_folder_message(s));
  std::string message = lost_folder_message(s.data_dir);
  return util::FolderGuard(s.data_dir, std::move(message));
}

std::string lost_folder_message(std::string_view data_dir) {
  return fmt::format(
      "Data folder {} cannot be found. If it is on an external drive, connect the drive; choose another folder in "
      "Settings only if you moved it.",
      data_dir);
}

std::string lost_export_folder_message(std::string_view folder) {
  return fmt::format("Export folder {} cannot be found; if it is on an external drive, connect the drive", folder);
}

std::optional<std::string> moved_drive_text(std::string_view folder, const std::optional<util::Drive>& recorded) {
  if (!recorded) return std::nullopt;
  const auto there = util::moved_folder(fs::path(folder), *recorded);
  if (!there) return std::nullopt;
  return fmt::format("the drive that held it is now at {}: choose {} in Settings, or mount it at {}", there->mount.string(),
                     there->folder.string(), recorded->mount.string());
}

std::string lost_export_folder_message(std::string_view folder, const std::optional<util::Drive>& recorded) {
  if (const auto moved = moved_drive_text(folder, recorded))
    return fmt::format("Export folder {} cannot be found; {}", folder, *moved);
  return lost_export_folder_message(folder);
}

std::string lost_folder_message(const Settings& s) {
  if (same_folder(s.data_dir, s.data_dir_used)) {
    const auto recorded = util::drive_from_text(s.data_dir_drive);
    if (const auto moved = moved_drive_text(s.data_dir, recorded))
      return fmt::format("Data folder {} cannot be found; {}.", s.data_dir, *moved);
    if (const auto unknown = unknown_drive_text(s.data_dir, recorded))
      return fmt::format("Data folder {} cannot be found {}.", s.data_dir, *unknown);
  }
  return lost_folder_message(s.data_dir);
}

std::optional<std::string> unknown_drive_text(std::string_view folder, const std::optional<util::Drive>& recorded) {
  if (!recorded || util::absence_of(fs::path(folder), *recorded) != util::Absence::unknown) return std::nullopt;
  return unknown_drive_words(recorded->mount);
}

std::string unknown_drive_words(const fs::path& mount) {
  return fmt::format("on the drive at {}, which cannot be told from another drive; make the folder again, or choose it "
                     "in Settings, to go on",
                     mount.string());
}

std::string unknown_export_folder_message(std::string_view folder) {
  const fs::path at = util::nearest_existing(fs::path(folder));
  const auto mount = util::mount_of(at);
  return fmt::format("Export folder {} cannot be found {}", folder, unknown_drive_words(mount ? mount->point : at));
}

std::string read_only_data_folder_message(std::string_view folder) {
  return fmt::format("Data folder {} is on a drive mounted read-only; nothing can be saved there", folder);
}

std::string read_only_export_folder_message(std::string_view folder) {
  return fmt::format("Export folder {} is on a drive mounted read-only; nothing can be saved there", folder);
}

// ---- ExchangePaths ----------------------------------------------------------------------------

std::string database_file(std::string_view x) {
  return x == "NSE" ? std::string("kestrix.sqlite") : lower_ascii(x) + "_eod.sqlite";
}

ExchangePaths::ExchangePaths(const Settings& settings, std::string_view exchange)
    : s(&settings), x(exchange) {
  const fs::path d(settings.data_dir);
  db_path = d / database_file(x);
  if (x == "NSE") {
    review_dir = d / "review";
    manual_actions_path = d / "manual_corporate_actions.csv";
    start_date = settings.start_date;
  } else {
    const std::string lx = lower_ascii(x);
    review_dir = d / "review" / x;
    manual_actions_path = d / ("manual_corporate_actions_" + lx + ".csv");
    start_date = settings.bse_start_date;
  }
}

fs::path ExchangePaths::export_root() const { return fs::path(s->data_dir) / "exports" / x; }

std::optional<std::string> ExchangePaths::custom(std::string_view format_key) const {
  const std::string key = x == "NSE" ? std::string(format_key) : x + ":" + std::string(format_key);
  const std::string* v = s->export_dirs.find(key);
  if (v == nullptr || v->empty()) return std::nullopt;
  return *v;
}

fs::path ExchangePaths::export_dir(std::string_view format_key) const {
  if (auto c = custom(format_key)) return fs::path(*c);
  return export_root() / "Stocks" / format_folder(format_key);
}

fs::path ExchangePaths::index_dir(std::string_view format_key) const {
  if (auto c = custom(format_key)) return fs::path(*c) / "INDICES";
  return export_root() / "Indices" / format_folder(format_key);
}

fs::path ExchangePaths::watchlist_dir(std::string_view kind) const {
  return export_root() / "Watchlists" / std::string(kind);
}

fs::path ExchangePaths::legacy_export_dir(std::string_view format_key) const {
  const fs::path exports = fs::path(s->data_dir) / "exports";
  const std::string name = safe_key(format_key);
  return x == "NSE" ? exports / name : exports / x / name;
}

fs::path ExchangePaths::legacy_watchlists() const {
  const fs::path exports = fs::path(s->data_dir) / "exports";
  return x == "NSE" ? exports / "watchlists" : exports / x / "watchlists";
}

fs::path ExchangePaths::legacy_index_symbols() const {
  const fs::path exports = fs::path(s->data_dir) / "exports";
  return x == "NSE" ? exports / "index_symbols.csv" : exports / x / "index_symbols.csv";
}

}  // namespace kestrix::config
