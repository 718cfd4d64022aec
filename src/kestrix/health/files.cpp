// The report files in the data folder's "health" folder: writing a report, pruning old ones,
// and reading the last record back.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kestrix/store/config.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;

namespace {

const logging::Logger files_logger = logging::get("kestrix.health");

constexpr std::string_view LAST_FILE = "last.json";
constexpr std::string_view PREFIX = "health_";

// "2025-12-05T19:30:12" -> "20251205_193012": the record's created, in the one form it is
// written in, or std::invalid_argument.
std::string file_stamp(const HealthReport& r) {
  const auto it = r.is_object() ? r.find("created") : r.end();
  const std::string c = (it != r.end() && it->is_string()) ? it->get<std::string>() : "";
  std::string digits;
  for (std::size_t i = 0; i < c.size(); ++i)
    if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && c[i] >= '0' && c[i] <= '9') digits += c[i];
  const bool ok = c.size() == 19 && digits.size() == 14 && c[4] == '-' && c[7] == '-' && c[10] == 'T' &&
                  c[13] == ':' && c[16] == ':' && util::valid_ymd(std::stoll(digits.substr(0, 8))) &&
                  digits.substr(8, 2) <= "23" && digits.substr(10, 2) <= "59" && digits.substr(12, 2) <= "59";
  if (!ok) throw std::invalid_argument(fmt::format("not a health report record: created is not a date and time: {}", c));
  return digits.substr(0, 8) + "_" + digits.substr(8);
}

// Text files are built with LF; on disk every line break is CR LF.
std::string crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// The data folder gone during the check (its drive taken away): nothing is saved in its place.
[[noreturn]] void folder_lost(const util::FolderLost& e) {
  throw SaveError(e.what(), std::make_error_code(std::errc::no_such_file_or_directory));
}

void write(const fs::path& path, std::string_view bytes) {
  try {
    util::write_file_atomic(path, bytes);
  } catch (const std::system_error& e) {
    throw SaveError(e.what(), e.code());
  } catch (const util::FolderLost& e) {
    folder_lost(e);
  }
}

void make_folder(const fs::path& dir) {
  std::error_code ec;
  try {
    util::make_folders(dir, ec);
  } catch (const util::FolderLost& e) {
    folder_lost(e);
  }
  if (ec) throw SaveError(fmt::format("Could not create the folder {}: {}", dir.string(), ec.message()), ec);
}

bool is_report_text(const std::string& name) {
  return name.size() >= PREFIX.size() + 4 && name.starts_with(PREFIX) && name.ends_with(".txt");
}

// Deletes one file; a missing one is no error. A failure is logged and returns false.
// In a data folder lost meanwhile nothing is deleted: what is at the path is not ours.
bool remove_old(const fs::path& path) {
  try {
    if (util::disk().remove(path) == 0 || errno == ENOENT) return true;
  } catch (const util::FolderLost&) {
    return false;
  }
  const std::error_code ec(errno, std::generic_category());
  files_logger.warning("Could not delete the old health report {}: {}", path.string(), ec.message());
  return false;
}

// Keeps the newest 2 * KEEP_REPORTS "health_*.txt" files by name; each older one goes with the
// ".json" of its name. The report just written is already on disk, so nothing here throws.
void prune(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (is_report_text(name)) names.push_back(std::move(name));
  }
  if (ec) {
    files_logger.warning("Could not list the old health reports in {}: {}", dir.string(), ec.message());
    return;
  }
  constexpr std::size_t KEEP = 2 * KEEP_REPORTS;
  if (names.size() <= KEEP) return;
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() - KEEP; ++i) {
    const std::string& txt = names[i];
    // A text file that stays keeps its ".json" with it.
    if (remove_old(dir / txt)) remove_old(dir / (txt.substr(0, txt.size() - 4) + ".json"));
  }
}

}  // namespace

fs::path reports_dir(const config::Settings& s) { return fs::path(s.data_dir) / "health"; }

HealthReport previous_from_text(std::string_view text) {
  if (util::first_invalid_utf8(text) != std::string_view::npos) return HealthReport::object();
  HealthReport r = util::parse_json(text, /*allow_exceptions=*/false);
  return r.is_object() ? r : HealthReport::object();
}

HealthReport previous(const config::Settings& s) {
  try {
    return previous_from_text(util::read_file(reports_dir(s) / LAST_FILE));
  } catch (const std::exception&) {
    return HealthReport::object();
  }
}

fs::path report_file(const config::Settings& s, const HealthReport& r) {
  return reports_dir(s) / (std::string(PREFIX) + file_stamp(r) + ".txt");
}

fs::path _save(const config::Settings& s, const HealthReport& r) {
  const std::string stamp = file_stamp(r);
  const auto text = r.find("text");
  if (text == r.end() || !text->is_string())
    throw std::invalid_argument("not a health report record: no text");
  const auto full = r.find("full");
  const bool simple = full != r.end() && full->is_boolean() && !full->get<bool>();

  // Everything is worked out before the first file is written.
  const std::string shown = crlf(text->get_ref<const std::string&>());
  const std::string whole = simple ? crlf(full_text(r)) : std::string();
  HealthReport record = r;
  record.erase("text");
  const std::string indented = crlf(util::dump(record, {.indent = 1}));
  const std::string one_line = util::dump(record);

  const fs::path dir = reports_dir(s);
  make_folder(dir);
  const std::string base = std::string(PREFIX) + stamp;
  const fs::path txt = dir / (base + ".txt");
  write(txt, shown);
  if (simple) write(dir / (base + "_full.txt"), whole);
  write(dir / (base + ".json"), indented);
  write(dir / LAST_FILE, one_line);
  prune(dir);
  return txt;
}

}  // namespace kestrix::health
