#include "kestrix/online/mailer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "kestrix/store/config.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"
#include "kestrix/util/zip_writer.hpp"

namespace kestrix::mailer {

namespace fs = std::filesystem;

static_assert(MAPI_OK == platform::MAIL_TAKEN && MAPI_USER_ABORT == platform::MAIL_CANCELLED);

namespace {

constexpr std::string_view OUT_FOLDER = "Corvantis message";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The entries that name existing regular files, in order.
Paths regular_files(const Paths& files) {
  Paths kept;
  std::copy_if(files.begin(), files.end(), std::back_inserter(kept), is_file);
  return kept;
}

std::string local_date_text(Clock::time_point now) {
  return util::format_date(util::local_now(now).date, "%Y-%m-%d");
}

// The lines of text, split at LF, CR LF and CR.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return lines;
}

// The log extract of today, or nothing when the log holds no line of today.
std::optional<fs::path> log_extract(const config::Settings& settings, const fs::path& out, Clock::time_point now) {
  const fs::path log = settings.log_dir() / "kestrix.log";
  if (!fs::exists(log)) return std::nullopt;
  const std::string today = local_date_text(now);
  const std::string text = util::to_valid_utf8(util::read_file(log));
  std::vector<std::string_view> kept;
  for (const auto line : lines_of(text))
    if (line.starts_with(today)) kept.push_back(line);
  if (kept.empty()) return std::nullopt;
  if (kept.size() > LOG_LINES) kept.erase(kept.begin(), kept.end() - LOG_LINES);
  std::string extract;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) extract += "\r\n";
    extract += kept[i];
  }
  const fs::path path = out / ("log_" + today + ".txt");
  util::write_file_atomic(path, extract);
  return path;
}

// The newest health report file, or nothing.
std::optional<fs::path> newest_health_report(const config::Settings& settings) {
  if (settings.data_dir.empty()) return std::nullopt;
  const fs::path folder = fs::path(settings.data_dir) / "health";
  std::optional<std::string> best_key;
  fs::path best;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 11 || !util::istarts_with(name, "health_") || !util::iends_with(name, ".txt")) continue;
    std::string key = util::ascii_lower(name);
    if (!best_key || key > *best_key) {
      best_key = std::move(key);
      best = entry.path();
    }
  }
  if (!best_key) return std::nullopt;
  return best;
}

// The file's modification time (a link's target's).
std::time_t modification_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw fs::filesystem_error("Cannot read the date of", p,
                                                              std::error_code(errno, std::generic_category()));
  return st.st_mtime;
}

// The name under which make_zip stores a file named `name`, given the lowered names already
// used in the archive; records the chosen one. "/" and "\\" become "_": an entry lies at the
// archive's root, and an unzip program on Windows reads "\\" as a folder separator (a file
// named "..\\..\\x" would land outside the folder it is unpacked into).
std::string entry_name(std::string name, std::set<std::string>& used) {
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  std::string candidate = name;
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && dot != name.size() - 1;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (int n = 2; used.contains(util::ascii_lower(candidate)); ++n) candidate = fmt::format("{}_{}{}", stem, n, ext);
  used.insert(util::ascii_lower(candidate));
  return candidate;
}

}  // namespace

std::optional<long> mapi_send(const std::string& to, const std::string& subject, const std::string& body,
                              const Paths& files, platform::Desktop& desktop) {
  try {
    Paths attach;
    for (const auto& f : regular_files(files)) {
      std::error_code ec;
      fs::path real = fs::canonical(f, ec);
      if (!ec) attach.push_back(std::move(real));
    }
    return desktop.send_mail(to, subject, body, attach);
  } catch (...) {
    return std::nullopt;
  }
}

fs::path out_dir() {
  // One private folder per process, made on the first call (a failed attempt is tried again on
  // the next). A fixed name in the shared temporary folder could be made first by another user,
  // with links planted where the extracts are written.
  static const fs::path base = util::make_private_temp_dir("kestrix-mail-");
  const fs::path out = base / OUT_FOLDER;
  util::make_folders(out);
  return out;
}

Paths support_extras(const config::Settings& settings, Clock::time_point now) {
  const fs::path out = out_dir();
  Paths result;
  try {
    if (auto extract = log_extract(settings, out, now)) result.push_back(std::move(*extract));
  } catch (const std::exception&) {
    // A log that cannot be read or an extract that cannot be written leaves the extract out.
  }
  try {
    if (auto report = newest_health_report(settings)) result.push_back(std::move(*report));
  } catch (const std::exception&) {
    // A health folder that cannot be listed leaves the report out.
  }
  return result;
}

std::uint64_t total_size(const Paths& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(f, ec);
    if (!ec) total += size;
  }
  return total;
}

std::optional<fs::path> make_zip(const Paths& files, Clock::time_point now) {
  const Paths kept = regular_files(files);
  if (kept.empty()) return std::nullopt;
  const util::DateTime t = util::local_now(now);
  const fs::path path =
      out_dir() / fmt::format("Corvantis_attachments_{}_{:02}{:02}{:02}.zip", t.date, t.hour, t.minute, t.second);
  util::ZipWriter zip(path);
  std::set<std::string> used;
  for (const auto& f : kept) zip.add_file(entry_name(f.filename().string(), used), f, modification_time(f));
  zip.close();
  return path;
}

void reveal(const fs::path& path, platform::Desktop& desktop) {
  try {
    std::thread([&desktop, path] {
      try {
        desktop.show_file(path);
      } catch (...) {
        // Nothing is reported: the user simply sees no file manager.
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: as if the file manager could not be.
  }
}

}  // namespace kestrix::mailer
