#include "kestrix/online/support.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/store/config.hpp"
#include "kestrix/platform/os_version.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/platform/system.hpp"
#include "kestrix/product.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/zip_writer.hpp"

namespace fs = std::filesystem;

namespace kestrix::support {
namespace {

// Closes a connection however the query ends.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

// Opens the database at path with flags, creating nothing (no SQLITE_OPEN_CREATE: a file that
// vanished since the existence test stays absent); false when it cannot be opened. On a drive
// mounted read-only a database in WAL mode cannot have its shared-memory file made even to be
// read: there it is opened as store::open_read_only does, which reads the file as it stands while
// its journal is empty (nothing can change it on such a drive).
bool open_db(Connection& c, const fs::path& path, int flags, bool read_only_drive) {
  if (read_only_drive) {
    try {
      c.db = store::open_read_only(path);
    } catch (const store::StoreError&) {
      return false;
    }
  } else if (sqlite3_open_v2(path.c_str(), &c.db, flags, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_busy_timeout(c.db, STATUS_BUSY_MS);
  return true;
}

// The newest "ok" day of the database at path. One that cannot be read is DATABASE_PROBLEM, or
// on a drive mounted read-only READ_ONLY_DRIVE: there the drive, not the file, keeps it shut.
LastDay _last_day(const fs::path& path, bool read_only_drive) {
  const std::string unreadable(read_only_drive ? READ_ONLY_DRIVE : DATABASE_PROBLEM);
  Connection c;
  if (!open_db(c, path, SQLITE_OPEN_READWRITE, read_only_drive)) return unreadable;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "SELECT MAX(date) FROM days WHERE status='ok'", -1, &st, nullptr) != SQLITE_OK)
    return unreadable;
  LastDay out;
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_ROW)
    out = unreadable;
  else if (sqlite3_column_type(st, 0) != SQLITE_NULL)
    out = static_cast<std::int64_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

// The newest day of the export state; 0 when it holds no stock, -1 when it cannot be read.
std::int64_t _files_day(const fs::path& path, bool read_only_drive) {
  Connection c;
  if (!open_db(c, path, SQLITE_OPEN_READONLY, read_only_drive)) return -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "SELECT MAX(last_date) FROM export_state", -1, &st, nullptr) != SQLITE_OK) return -1;
  std::int64_t out = -1;
  if (sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_type(st, 0) == SQLITE_NULL ? 0 : static_cast<std::int64_t>(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return out;
}

// The days that store::DAYS_WAITING_KEY lists; none when it is missing or cannot be read.
std::vector<std::int64_t> _days_waiting(const fs::path& path, bool read_only_drive) {
  Connection c;
  std::vector<std::int64_t> out;
  if (!open_db(c, path, SQLITE_OPEN_READONLY, read_only_drive)) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "SELECT value FROM meta WHERE key = ?", -1, &st, nullptr) != SQLITE_OK) return out;
  const std::string key(store::DAYS_WAITING_KEY);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const auto list = nlohmann::json::parse(text, nullptr, false);
    if (list.is_array())
      for (const auto& day : list)
        if (day.is_number_integer()) out.push_back(day.get<std::int64_t>());
  }
  sqlite3_finalize(st);
  return out;
}

// Data lines (lines less the header, never below 0) of a review file; 0 when it is missing or
// cannot be read. Throws std::runtime_error when it is not UTF-8 text.
std::int64_t _data_lines(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (const std::size_t bad = util::first_invalid_utf8(text); bad != std::string::npos)
    throw std::runtime_error(fmt::format("{} is not UTF-8 text: byte {:#04x} at position {} cannot be read",
                                         path.string(), static_cast<unsigned char>(text[bad]), bad));
  return std::max<std::int64_t>(count_lines(text) - 1, 0);
}

nlohmann::ordered_json _day_json(const LastDay& d) {
  if (const auto* day = std::get_if<std::int64_t>(&d)) return *day;
  if (const auto* text = std::get_if<std::string>(&d)) return *text;
  return nullptr;
}

std::time_t _mtime(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw fs::filesystem_error("Cannot read the date of", p, std::error_code(errno, std::generic_category()));
  return st.st_mtime;
}

// The regular files below 20 MB at any depth of data_dir/folder as (name in the archive, path):
// the files of a folder before those of its sub-folders, each group by name. Links to folders
// are not followed.
std::vector<std::pair<std::string, fs::path>> _tree_files(const fs::path& data_dir, std::string_view folder) {
  const fs::path root = data_dir / folder;
  std::vector<std::pair<std::string, fs::path>> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.file_size() >= MAX_SUPPORT_FILE) continue;
    out.emplace_back((fs::path(folder) / entry.path().lexically_relative(root)).generic_string(), entry.path());
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const fs::path pa(a.first), pb(b.first);
    return std::pair(pa.parent_path().generic_string(), pa.filename().string()) <
           std::pair(pb.parent_path().generic_string(), pb.filename().string());
  });
  return out;
}

// The data folder's files matching "manual_corporate_actions*.csv", by name; none while the
// folder is not made yet.
std::vector<fs::path> _manual_files(const fs::path& data_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.size() >= 28 && util::starts_with(name, "manual_corporate_actions") &&
        util::ends_with(name, ".csv"))
      out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string _system_info(const config::Settings& settings, std::chrono::system_clock::time_point now) {
  nlohmann::ordered_json j;
  j["app"] = APP_NAME;
  j["version"] = VERSION;
  j["publisher"] = PUBLISHER;
  j["created"] = util::iso_stamp(util::local_now(now));
  j["windows"] = platform::os_version_text();
  j["gcc"] = __VERSION__;
  j["status"] = status_json(status_summary(settings));
  util::DumpOptions opt;
  opt.indent = 2;
  return util::dump(j, opt);
}

}  // namespace

std::int64_t count_lines(std::string_view text) {
  std::int64_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
    } else if (text[i] == '\r') {
      ++lines;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (i + 1 == text.size()) {
      ++lines;  // a last line without an end
    }
  }
  return lines;
}

StatusSummary status_summary(const config::Settings& settings) {
  StatusSummary out;
  if (settings.data_dir.empty()) return out;
  std::vector<std::string> codes = settings.enabled_exchanges();
  if (codes.empty()) codes = {"NSE"};
  const bool any_format =
      std::any_of(settings.exports.begin(), settings.exports.end(), [](const auto& f) { return f.second; });
  const bool read_only = settings.data_folder_read_only();
  for (const auto& x : codes) {
    const config::ExchangePaths p = settings.paths(x);
    ExchangeStatus st;
    std::error_code ec;
    if (fs::exists(p.db_path, ec)) st.last_day = _last_day(p.db_path, read_only);
    if (std::holds_alternative<std::int64_t>(st.last_day) && any_format)
      st.files_day = _files_day(p.db_path, read_only);
    if (std::holds_alternative<std::int64_t>(st.last_day)) st.days_waiting = _days_waiting(p.db_path, read_only);
    st.quality_issues = _data_lines(p.review_dir / "quality_report.csv");
    st.to_review = _data_lines(p.review_dir / "corporate_actions_to_review.csv");
    st.to_review += _data_lines(p.review_dir / "unexplained_price_jumps.csv");
    out[x] = std::move(st);
  }
  return out;
}

nlohmann::ordered_json status_json(const StatusSummary& summary) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [x, st] : summary) {
    nlohmann::ordered_json e;
    e["last_day"] = _day_json(st.last_day);
    e["quality_issues"] = st.quality_issues;
    e["to_review"] = st.to_review;
    j[x] = std::move(e);
  }
  return j;
}

fs::path desktop() {
  const fs::path home = platform::home_dir();
  std::error_code ec;
  if (fs::is_directory(home / "Desktop", ec)) return home / "Desktop";
  return home;
}

std::string support_zip_name(std::chrono::system_clock::time_point now) {
  const util::DateTime t = util::local_now(now);
  return fmt::format("Corvantis_EOD_support_{}_{:02}{:02}.zip", t.date, t.hour, t.minute);
}

fs::path make_support_zip(const config::Settings& settings, std::optional<fs::path> target_dir,
                          std::chrono::system_clock::time_point now) {
  // Without the folder there are no logs, review lists or health reports to send: say why.
  if (settings.data_folder_lost()) throw std::runtime_error(config::lost_folder_message(settings.data_dir));
  const fs::path dir = target_dir ? *target_dir : desktop();
  const fs::path path = dir / support_zip_name(now);
  const fs::path data_dir(settings.data_dir);
  const std::time_t made = std::chrono::system_clock::to_time_t(now);

  util::ZipWriter zip(path);
  zip.add_bytes("system_info.json", _system_info(settings, now), made);
  util::DumpOptions opt;
  opt.indent = 2;
  zip.add_bytes("settings.json", util::dump(settings.to_json(), opt), made);
  for (const char* folder : {"logs", "review", "health"})
    for (const auto& [name, file] : _tree_files(data_dir, folder)) zip.add_file(name, file, _mtime(file));
  for (const auto& file : _manual_files(data_dir)) zip.add_file(file.filename().string(), file, _mtime(file));
  zip.close();
  return path;
}

}  // namespace kestrix::support
