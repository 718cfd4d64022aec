// The rebuild check: sample stocks rebuilt from the raw bars, compared with their exported
// files, and the rebuild list that the next export honours.
#include <algorithm>
#include <cmath>
#include <memory>
#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/accuracy/accuracy.hpp"
#include "kestrix/adjust/adjust.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/sample.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::accuracy {

namespace fs = std::filesystem;

namespace {

// Characters of a line shown in a difference.
constexpr std::size_t SHOWN_CHARS = 60;
// A big check is due this many calendar days after the last one.
constexpr int BIG_INTERVAL_DAYS = 7;

// Lines of bytes: breaks are LF, CR LF and a lone CR; a break at the end starts no new line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    out.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A line as shown: decoded as UTF-8 (bad bytes as U+FFFD) and cut to SHOWN_CHARS characters.
std::string shown(std::string_view line) {
  const std::string text = util::to_valid_utf8(line);
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < SHOWN_CHARS; ++count)
    i += std::max<std::size_t>(1, util::utf8_sequence_length(text, i));
  return text.substr(0, i);
}

std::string_view fmt_name(std::string_view key) {
  for (const auto& [k, name] : health::FMT_NAMES)
    if (k == key) return name;
  throw std::invalid_argument(fmt::format("not an export format: {}", key));
}

// The previous report's big-check stamp of exchange x; "" when there is none.
std::string previous_stamp(const nlohmann::ordered_json& prev, const std::string& x) {
  if (!prev.is_object()) return "";
  const auto exchanges = prev.find("exchanges");
  if (exchanges == prev.end() || !exchanges->is_object()) return "";
  const auto info = exchanges->find(x);
  if (info == exchanges->end() || !info->is_object()) return "";
  const auto stamp = info->find("rebuild_checked");
  if (stamp == info->end() || stamp->is_null()) return "";
  if (!stamp->is_string())
    throw std::invalid_argument(fmt::format("the previous report's rebuild stamp of {} is not a date: {}", x,
                                            stamp->dump()));
  return stamp->get<std::string>();
}

// Removes a folder with everything in it when it goes out of scope; errors are ignored.
class TempFolder {
 public:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  ~TempFolder() {
    std::error_code ec;
    util::remove_tree(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes the rebuilt text file of format f into tmp, compares it with the exported one in dir
// (NinjaTrader 8: where the export object finds it) and deletes the rebuilt file again.
std::string rebuilt_differs(const std::string& f, const std::string& sym, const bars::BarFrame& clean,
                            const fs::path& tmp, const fs::path& dir, const config::CorvToolFormat& corvtool,
                            health::NT8Reader* nt) {
  namespace ascii = exporters::ascii;
  fs::path want, have;
  if (f == "csv") {
    ascii::write_csv(tmp, sym, clean);
    want = ascii::csv_path(tmp, sym);
    have = ascii::csv_path(dir, sym);
  } else if (f == "amibroker") {
    ascii::write_amibroker(tmp, sym, clean);
    want = ascii::amibroker_path(tmp, sym);
    have = ascii::amibroker_path(dir, sym);
  } else if (f == "corvtool") {
    ascii::write_corvtool(tmp, sym, clean, corvtool);
    want = ascii::corvtool_path(tmp, sym, corvtool);
    have = ascii::corvtool_path(dir, sym, corvtool);
  } else if (f == "nt8") {
    const std::string name = nt->exp.name(sym);
    exporters::nt8::write_nt8(tmp, name, clean);
    want = exporters::nt8::nt8_path(tmp, name);
    have = nt->exp.path(sym);
  } else {
    throw std::invalid_argument(fmt::format("not an export format: {}", f));
  }
  const std::string diff = _text_differs(want, have);
  std::error_code ec;
  util::remove_path(want, ec);
  return diff;
}

}  // namespace

RebuildPlan rebuild_plan(std::string_view stamp, std::int64_t today, int sample) {
  bool big = stamp.empty();
  if (!big) {
    const auto since = std::chrono::sys_days(dt(today)) - std::chrono::sys_days(dt(util::parse_iso_date(stamp)));
    big = since.count() >= BIG_INTERVAL_DAYS;
  }
  int n = std::max(1, big ? health::REBUILD_WEEKLY : health::REBUILD_SAMPLE);
  if (sample < health::REBUILD_SAMPLE) n = std::min(n, std::max(sample, 0));
  return {big, n};
}

std::string _text_differs(const fs::path& want, const fs::path& have) {
  if (!fs::exists(have)) return "file missing";
  const std::string have_bytes = util::read_file(have);
  const std::string want_bytes = util::read_file(want);
  if (have_bytes == want_bytes) return "";
  const auto have_lines = split_lines(have_bytes);
  const auto want_lines = split_lines(want_bytes);
  const std::size_t common = std::min(have_lines.size(), want_lines.size());
  for (std::size_t i = 0; i < common; ++i)
    if (have_lines[i] != want_lines[i])
      return fmt::format("line {} differs: '{}' should be '{}'", i + 1, shown(have_lines[i]), shown(want_lines[i]));
  if (have_lines.size() == want_lines.size()) return "line endings differ";
  return fmt::format("{} lines in the file, {} expected", util::thousands(static_cast<std::int64_t>(have_lines.size())),
                     util::thousands(static_cast<std::int64_t>(want_lines.size())));
}

std::string ExchangeAccuracy::check_rebuild(const std::vector<std::string>& fmts) {
  const std::string stamp = previous_stamp(ex.prev, x);
  const std::int64_t today = util::local_now(ex.now).date;
  const RebuildPlan plan = rebuild_plan(stamp, today, ex.sample);
  if (fmts.empty() || display.empty()) return stamp;

  std::vector<std::string> keys;
  for (const auto& [key, sym] : display)
    if (pieces.contains(key)) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  keys = util::sample_seeded(std::move(keys), plan.n, ex.seed);

  const auto ticked = [&](std::string_view key) { return std::find(fmts.begin(), fmts.end(), key) != fmts.end(); };
  const std::unique_ptr<health::NT8Reader> nt = ticked("nt8") ? ex._nt() : nullptr;
  const health::MsIndex ms_idx = ticked("metastock") ? ex._ms_index() : health::MsIndex{};
  std::vector<fs::path> dirs;
  for (const auto& f : fmts) dirs.push_back(ex.p.export_dir(f));

  std::vector<std::string> bad;
  std::set<std::string> redo;
  std::set<std::string> damaged;  // stocks with a file its reader calls damaged
  int done = 0;
  {
    const TempFolder tmp(util::make_private_temp_dir("cv_rebuild_"));
    for (const auto& key : keys) {
      const std::string& sym = display.at(key);
      const bars::BarFrame raw = store.bars_for(pieces.at(key), s.series);
      if (raw.size() == 0) continue;
      const corpactions::ExDateFactors* evs = events.find(key);
      const bars::BarFrame clean = quality::check(adjust::apply(raw, evs ? *evs : corpactions::ExDateFactors{})).first;
      ++done;
      for (std::size_t i = 0; i < fmts.size(); ++i) {
        const std::string& f = fmts[i];
        std::string diff;
        try {
          diff = f == "metastock" ? _ms_differs(ms_idx, sym, clean)
                                  : rebuilt_differs(f, sym, clean, tmp.path(), dirs[i], s.corvtool, nt.get());
        } catch (const exporters::metastock::DamagedFile& e) {
          // Named with its path, as the other checks name it; the rest of the check goes on.
          diff = fmt::format("{} is damaged: {}", health::shown_file(e.file(), s), e.problem());
          damaged.insert(sym);
        } catch (const std::system_error& e) {
          // Something in the file's place that is no file was never opened: the check goes on.
          if (!util::is_not_a_file(e.code())) throw;
          diff = e.code().message();
        }
        if (diff.empty()) continue;
        const std::string_view program = fmt_name(f);
        bad.push_back(fmt::format("{} {}: {}", program, sym, diff));
        redo.insert(sym);
        rows.push_back({"rebuild", sym, "", fmt::format("{}: {}", program, diff)});
      }
    }
  }
  if (done == 0) return stamp;
  const std::string scope =
      fmt::format("{} random stock(s) x {} program(s), every day of history", done, fmts.size());
  if (!bad.empty()) {
    const bool all = static_cast<double>(redo.size()) >= std::max(2.0, 0.1 * done);
    bool listed = false;
    try {
      util::make_folders(rebuild_file(s));
      std::set<std::string> list{"*"};
      if (!all) {
        list = pending_rebuild(s, x);
        list.insert(redo.begin(), redo.end());
      }
      util::write_file_atomic(rebuild_path(s, x), util::dump(nlohmann::ordered_json(list)));
      listed = true;
    } catch (const std::exception&) {
      // The finding below still tells the user to re-export; the old list stays whole.
    }
    std::string fix = all ? fmt::format("Click Re-export only: so many differ that ALL {} files are then "
                                        "written again in full (a few minutes). ",
                                        x)
                          : std::string("Click Re-export only: these stocks are then written again in full. ");
    // The list makes the next update write those stocks whole, as for the other checks' damage.
    if (!damaged.empty() && listed)
      fix = damaged.size() == redo.size()
                ? "The next update writes the damaged files whole; Re-export only writes them at once. "
                : "The next update writes the damaged files whole. " + fix;
    // Files that the export could not write: the folder, not the re-export, is to be mended first.
    const std::string refused = ex._refused_folders(fmts);
    add(health::FAIL,
        fmt::format("Rebuild check: {} stock file(s) differ from a fresh rebuild ({})", redo.size(), scope),
        _listing(bad) + refused,
        refused.empty() ? fix + "Run Health status again; if it stays, send this report."
                        : std::string(health::REFUSED_FOLDERS_FIX));
  } else {
    add(health::OK, fmt::format("Rebuild check: files are exactly what a fresh rebuild makes ({})", scope));
  }
  return plan.big ? util::format_date(today, "%Y-%m-%d") : stamp;
}

std::string ExchangeAccuracy::_ms_differs(const health::MsIndex& ms_idx, const std::string& sym,
                                          const bars::BarFrame& rebuilt) const {
  namespace ms = exporters::metastock;
  const auto it = ms_idx.find(sym);
  if (it == ms_idx.end()) return "not in MetaStock";
  const fs::path file = ms::_data_path(it->second.folder, it->second.fno());
  if (!fs::exists(file)) return "MetaStock file missing";
  const auto asked = static_cast<long>(rebuilt.size()) + 5;
  std::vector<ms::TailRow> tail = ms::metastock_tail(file, asked);
  if (tail.size() != rebuilt.size()) {
    // Only the newest records were read: a file holding more is counted whole (it holds at most
    // 65,535 records), so that the count is the file's own.
    std::size_t held = tail.size();
    if (static_cast<long>(held) == asked) held = ms::metastock_tail(file, 65535).size();
    return fmt::format("{} days in the file, {} expected", util::thousands(static_cast<std::int64_t>(held)),
                       util::thousands(static_cast<std::int64_t>(rebuilt.size())));
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const std::int64_t date = rebuilt.d[i];
    const double close = rebuilt.c[i];
    if (tail[i].date != date) return fmt::format("date {} where {} expected", health::_d(tail[i].date), health::_d(date));
    if (std::abs(tail[i].close - close) > std::max(0.0051, 0.0005 * std::abs(close)))
      return fmt::format("{} close {}, expected {}", health::_d(tail[i].date), util::fmt_g(tail[i].close),
                         util::fmt_g(close));
  }
  return "";
}

}  // namespace kestrix::accuracy
