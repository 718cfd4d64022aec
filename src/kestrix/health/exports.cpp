// The checks of the exported files, and the read-back of a stock's exported rows that they share
// with the accuracy checks.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/adjust/adjust.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_check.hpp"
#include "kestrix/health/health.hpp"
#include "kestrix/exporters/layout.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/store/query.hpp"
#include "kestrix/store/rebuild_list.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/drive.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/sample.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::health {

namespace fs = std::filesystem;
namespace ascii = exporters::ascii;
namespace metastock = exporters::metastock;

namespace {

// A path text with "/" separators, no trailing separator (the root "/" stays) and ASCII lower
// case: the form in which folder paths of the stored MetaStock indexes are compared.
std::string folder_form(std::string text) {
  // Backslashes are turned first, so that a trailing one is cut by the loop below as well:
  // "C:\Data\MS\" becomes "c:/data/ms". That loop stops at one character, which keeps the root
  // "/".
  for (char& c : text)
    if (c == '\\') c = '/';
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return util::ascii_lower(text);
}

// The parent folder of a folder text in folder_form ("" when it has none).
std::string parent_form(const std::string& folder) {
  // Expects folder_form text, where "/" is the one separator and none trails: "/data/ms" gives
  // "/data", "/data" gives "/", and a bare "ms" gives "".
  const auto slash = folder.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : folder.substr(0, slash);
}

// The program name that findings show for a format key. Throws std::out_of_range for a key
// that FMT_NAMES does not hold.
std::string_view fmt_name(std::string_view fmt) {
  for (const auto& [key, name] : FMT_NAMES)
    if (key == fmt) return name;
  // A key without a name is a mistake in the calling code and not a state of the user's files, so
  // it ends the check instead of showing up as a finding.
  throw std::out_of_range(fmt::format("unknown export format: {}", fmt));
}

bool contains(const std::vector<std::string>& fmts, std::string_view fmt) {
  return std::find(fmts.begin(), fmts.end(), fmt) != fmts.end();
}

// At most n items from the front. Findings use it to show a few examples while their title gives
// the full count.
std::vector<std::string> first_n(const std::vector<std::string>& items, std::size_t n) {
  // The smaller of n and the size keeps the end iterator inside the vector when the list is
  // shorter than n.
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(n, items.size()))};
}

// Why Re-export only cannot write into folder, or make it while it is missing (then its nearest
// existing parent counts): the system's reason, or "" when it can.
std::string cannot_write(const fs::path& folder) {
  // Climbs until something exists: with /mnt/d present and /mnt/d/exports/csv missing, /mnt/d is
  // the folder tested, since the missing ones would have to be made there. The climb ends at the
  // root, which has no relative part left.
  fs::path at = folder;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  const std::error_code why = util::folder_writable(at);
  return why ? why.message() : "";
}

// Replaces the usual fix text of check_folders when cannot_write gives a reason, because a click
// on Re-export only would meet the same refusal until the folder is writable.
constexpr std::string_view WRITABLE_FIX =
    "Make the folder writable (a read-only drive, or permissions that refuse this user): Re-export only needs the "
    "folder to be writable. Then click Re-export only.";

// A file's rows as day -> close; of two rows on one day the later wins.
std::map<std::int64_t, double> by_day(const std::vector<ascii::DateClose>& rows) {
  std::map<std::int64_t, double> out;
  for (const auto& [d, c] : rows) out[d] = c;
  return out;
}

}  // namespace

// One line per format whose folder refuses writing, with a newline before it, so that callers can
// append the result straight to a detail text. An empty result means that no folder refused, and
// callers choose their fix text by that.
std::string Exchange::_refused_folders(const std::vector<std::string>& fmts) const {
  std::string out;
  for (const auto& fmt : fmts) {
    const fs::path folder = p.export_dir(fmt);
    if (const std::string refused = cannot_write(folder); !refused.empty())
      out += fmt::format("\n{} folder cannot be written ({}): {}", fmt_name(fmt), refused, folder.string());
  }
  return out;
}

// The F number is the first element of the stored JSON array; together with the folder it gives
// the stock's data file through metastock::_data_path. An entry of another shape throws here, so a
// wrong file is not read in its place.
long MsPlace::fno() const {
  if (!entry.is_array() || entry.empty() || !entry[0].is_number())
    throw std::invalid_argument(fmt::format("stored MetaStock entry of {} has no F number: {}", folder.string(),
                                            entry.dump()));
  // A number stored as a floating value is accepted too and cut to a whole one: 12.0 gives 12.
  return entry[0].is_number_integer() ? entry[0].get<long>() : static_cast<long>(entry[0].get<double>());
}

// Maps a stock's symbol to its MetaStock folder and stored index entry, put together from the meta
// rows whose key is the prefix plus a folder path. _file_rows, _count_files and check_ms_index
// find the data files through it. The disk is not asked whether the files exist; callers test that
// themselves.
MsIndex Exchange::_ms_index() {
  // Its length cuts the folder path out of the key, so it has to stay the same text as the pattern
  // in the query below.
  static constexpr std::string_view PREFIX = "ms_index:";
  const fs::path ms_dir = layout::_resolved(p.export_dir("metastock"));
  const fs::path data_dir = layout::_resolved(s.data_dir);
  // Comparison form of the export folder; paths that differ in separators, trailing separators or
  // ASCII case count as the same folder.
  const std::string root = folder_form(ms_dir.string());
  // Its folder index names indices, which a stock of the same symbol must never be taken for.
  const std::string index_tree = folder_form(layout::_resolved(p.index_dir("metastock")));
  // Rows of this very folder win over rows that name it inside a data folder it was moved from.
  MsIndex out, moved;
  store::Query q(con, "SELECT key, value FROM meta WHERE key LIKE 'ms_index:%'", "health check");
  while (q.step()) {
    const std::string key = q.text(0);
    const std::string value = q.text(1);
    const std::string folder = key.substr(PREFIX.size());
    const std::string parent = parent_form(folder_form(folder));
    // True when the row's folder lies directly in the present export folder. Other rows count when
    // layout::_old_data_folder accepts their parent, and the rest are skipped.
    const bool here = parent == root;
    if (!here && !layout::_old_data_folder(parent, ms_dir, data_dir)) continue;
    // A row with an empty value is read as an empty object and adds no stocks.
    const nlohmann::ordered_json j = util::parse_json(value.empty() ? std::string_view("{}") : value, false);
    if (j.is_discarded()) continue;  // not JSON (or nested too deeply): its stocks are simply not known
    // Text that parses but is no object is treated more strictly than text that does not parse: it
    // stops the read with the folder's name.
    if (!j.is_object())
      throw std::invalid_argument(fmt::format("stored MetaStock index of {} is not a JSON object", folder));
    // Of a moved row just the last folder name is kept and placed under the present export folder:
    // a row for /old/metastock/3 is looked up as "3" in ms_dir. Normalizing first removes "." and
    // ".." parts from the path.
    const fs::path place = here ? fs::path(folder) : ms_dir / fs::path(folder).lexically_normal().filename();
    if (folder_form(place.string()) == index_tree) continue;
    // Within one of the two maps, a later row replaces an earlier one for the same symbol. Between
    // the maps the merge below decides.
    for (const auto& [sym, entry] : j.items()) (here ? out : moved)[sym] = MsPlace{place, entry};
  }
  out.merge(moved);  // keeps the entries of this folder's own rows
  return out;
}

// Builds the object that knows the NinjaTrader 8 file names and places, from the names and layout
// kept in the store. When no layout comes out of the stored text, an empty one stands in. The
// caller owns the reader; the checks make it once and lend a plain pointer to _file_rows for each
// stock.
std::unique_ptr<NT8Reader> Exchange::_nt() {
  auto layout = exporters::ms_layout::Layout::from_json(store->get_meta("nt8_layout"));
  return std::make_unique<NT8Reader>(p.export_dir("nt8"), x, store->get_meta("nt8_names"),
                                     layout ? std::move(*layout) : exporters::ms_layout::Layout({}, {}));
}

// The last n rows of one stock's exported file, reduced to day and close, with the newest at the
// back. No value means that no file is there or that the MetaStock index does not know the stock;
// a file with no readable rows gives an empty vector instead. Read errors are thrown:
// _rows_or_trouble turns some into findings, and the _files_hold... methods take them as "not
// known".
std::optional<std::vector<ascii::DateClose>> Exchange::_file_rows(std::string_view fmt, const std::string& sym,
                                                                  std::size_t n, const MsIndex* ms_idx,
                                                                  const NT8Reader* nt) {
  if (fmt == "metastock") {
    // A missing index means "no file", whereas a missing NT8 reader further down throws; callers
    // that ask for nt8 have to pass one.
    if (!ms_idx) return std::nullopt;
    const auto it = ms_idx->find(sym);
    if (it == ms_idx->end()) return std::nullopt;
    const fs::path file = metastock::_data_path(it->second.folder, it->second.fno());
    if (!fs::exists(file)) return std::nullopt;
    // MetaStock rows carry more fields; date and close are copied so that the checks can treat
    // them like rows of the text formats.
    std::vector<ascii::DateClose> rows;
    for (const auto& r : metastock::metastock_tail(file, static_cast<long>(n))) rows.emplace_back(r.date, r.close);
    return rows;
  }

  // The text formats differ in how the path is made from the symbol. From there on they share one
  // way of reading.
  fs::path file;
  if (fmt == "csv") {
    file = ascii::csv_path(p.export_dir(fmt), sym);
  } else if (fmt == "amibroker") {
    file = ascii::amibroker_path(p.export_dir(fmt), sym);
  } else if (fmt == "corvtool") {
    file = ascii::corvtool_path(p.export_dir(fmt), sym, s.corvtool);
  } else if (fmt == "nt8") {
    if (!nt) throw std::invalid_argument("reading NinjaTrader 8 files needs the export object");
    file = nt->exp.path(sym);
  } else {
    throw std::invalid_argument(fmt::format("unknown export format: {}", fmt));
  }
  if (!fs::exists(file)) return std::nullopt;

  // One line more than asked, so that a header above a short file takes no data row's place.
  std::vector<ascii::DateClose> rows;
  // Lines that do not parse as a data row, such as a header, are dropped without a message.
  for (const auto& line : ascii::_tail_lines(file, n + 1))
    if (auto row = ascii::parse_text_line(fmt, line, &s.corvtool)) rows.push_back(*row);
  // Trims the extra line again. With n = 3, a long file gives four rows and loses the oldest; a
  // header with three rows below it gives three rows and loses none.
  if (rows.size() > n) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(n));
  return rows;
}

// The path of a file as findings show it: from the data folder when the file lies in it, else in
// full. The work is done on the text alone, so the file need not exist.
std::string shown_file(const fs::path& file, const config::Settings& s) {
  if (!s.data_dir.empty()) {
    // With data folder /d/k, the file /d/k/exports/csv/A.csv is shown as exports/csv/A.csv. A file
    // outside it gives a path that starts with ".." or is empty, and is then shown whole.
    const fs::path rel = file.lexically_relative(fs::path(s.data_dir));
    if (!rel.empty() && *rel.begin() != "..") return rel.generic_string();
  }
  return file.generic_string();
}

// Calls _file_rows and turns two kinds of error, a damaged MetaStock file and something that is
// not a file in a file's place, into an entry of trouble, so that one bad file does not end the
// check. No value comes back both then and for a missing file; callers tell the two apart by
// whether trouble has grown.
std::optional<std::vector<ascii::DateClose>> Exchange::_rows_or_trouble(std::string_view fmt, const std::string& sym,
                                                                        std::size_t n, const MsIndex* ms_idx,
                                                                        const NT8Reader* nt,
                                                                        std::vector<FileTrouble>& trouble) {
  try {
    return _file_rows(fmt, sym, n, ms_idx, nt);
  } catch (const metastock::DamagedFile& e) {
    // The flag marks the file as damaged, which later makes _trouble_fix put the stock on the
    // rebuild list.
    trouble.push_back({sym, fmt::format("{} is damaged: {}", shown_file(e.file(), s), e.problem()), true});
  } catch (const std::system_error& e) {
    // Other system errors say nothing about this one file and go on to the caller.
    if (!util::is_not_a_file(e.code())) throw;
    // The text names the path; shown from the data folder.
    std::string text = e.what();
    // The message may hold the data folder as it was resolved or as it is set, so both spellings
    // are looked for and the first place where one occurs is cut out.
    const std::string full = std::string(layout::_resolved(s.data_dir)) + "/";
    if (!s.data_dir.empty())
      for (const std::string& dir : {full, s.data_dir + "/"})
        if (const auto at = text.find(dir); at != std::string::npos) text.erase(at, dir.size());
    trouble.push_back({sym, std::move(text), false});
  }
  return std::nullopt;
}

// Composes the fix text for the troubles met, one sentence per kind of cause. It also acts: stocks
// with damaged files are put on the rebuild list. Callers set others when they found problems
// besides these troubles, and otherwise is the advice for those.
std::string Exchange::_trouble_fix(const std::vector<FileTrouble>& trouble, bool others, std::string_view otherwise) {
  // A set, as a stock can be damaged in more than one place and is to be listed once.
  std::set<std::string> damaged;
  bool not_files = false;
  for (const auto& t : trouble) {
    if (t.damaged) damaged.insert(t.sym);
    not_files = not_files || !t.damaged;
  }
  std::vector<std::string> parts;
  if (!damaged.empty()) {
    // The promise about the next update is made after add_rebuild has returned. If the list cannot
    // be stored, the user is told to click Re-export only instead, and the health check goes on.
    try {
      accuracy::add_rebuild(s, x, damaged);
      parts.emplace_back("The next update writes the damaged files whole.");
    } catch (const std::exception&) {
      parts.emplace_back("Click Re-export only: the damaged files are then written whole.");
    }
  }
  if (not_files) parts.emplace_back("Remove what stands in a file's place; the next update writes the file.");
  if (others) parts.emplace_back(otherwise);
  return util::join(parts, " ");
}

// ---- Folders and export state ----------------------------------------------------------------

std::int64_t Exchange::_count_files(std::string_view fmt) {
  // MetaStock files are named by F number and not by symbol, so their count starts from the stored
  // index. The text formats below are counted by file names in the folder.
  if (fmt == "metastock") {
    // A stock counts when its data file is on disk, as for the text formats: one listing per
    // numbered folder.
    std::map<fs::path, std::optional<std::unordered_set<std::string>>> listed;
    std::int64_t n = 0;
    for (const auto& [sym, place] : _ms_index()) {
      // A folder is listed when its first stock comes up and looked up in memory for the others,
      // which spares one disk query per stock. A folder that cannot be listed is remembered
      // without a value, and its stocks count as having no file.
      auto it = listed.find(place.folder);
      if (it == listed.end()) {
        std::error_code ec;
        it = listed.emplace(place.folder, util::folder_names(place.folder, ec)).first;
      }
      const std::string name = metastock::_data_path(place.folder, place.fno()).filename().string();
      if (it->second && it->second->contains(name)) ++n;
    }
    return n;
  }
  // The listings below throw when the folder does not exist, so check_folders tests for the folder
  // before it calls this method.
  const fs::path root = p.export_dir(fmt);
  // Names of one folder listing that end with suffix; hidden names are not stock files.
  const auto count_in = [](const fs::path& folder, std::string_view suffix, bool skip_underscore) {
    std::int64_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // In the AmiBroker folder names that begin with "_" are left out too, as they do not stand
      // for stocks. The other formats count such names.
      if (name.empty() || name[0] == '.' || (skip_underscore && name[0] == '_')) continue;
      if (util::ends_with(name, suffix)) ++n;
    }
    return n;
  };
  if (fmt == "csv") return count_in(root, ".csv", false);
  if (fmt == "amibroker") return count_in(root, ".txt", true);
  // The ending is a setting of this format, so the count follows the user's choice.
  if (fmt == "corvtool") return count_in(root, s.corvtool.extension, false);
  if (fmt == "nt8") {
    std::int64_t n = 0;
    // NT8 files lie one level down, in subfolders of the export folder, so the counts of the
    // subfolders are added up. Plain files at the top are passed over.
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name[0] == '.' || !entry.is_directory()) continue;
      // Folders named in SPECIAL do not hold the stocks' main files, so what lies in them must not
      // raise the count.
      if (std::find(exporters::nt8::SPECIAL.begin(), exporters::nt8::SPECIAL.end(), name) !=
          exporters::nt8::SPECIAL.end())
        continue;
      n += count_in(entry.path(), ".Last.txt", false);
    }
    return n;
  }
  throw std::invalid_argument(fmt::format("unknown export format: {}", fmt));
}

// Fills left_out with the formats whose folder cannot be used now: its drive is away, cannot be
// told from another, or is mounted read-only. present, check_folders and check_export_state read
// that list, so this has to run before them.
void Exchange::find_left_out(const std::vector<std::string>& fmts) {
  // Starting from an empty list keeps a repeated call from entering a format twice.
  left_out.clear();
  // A data folder on a read-only drive stops every run: nothing is left behind by an export.
  const bool data_read_only = util::on_read_only_drive(s.data_dir);
  for (const auto& fmt : fmts) {
    const fs::path folder = p.export_dir(fmt);
    const auto state = layout::custom_folder_state(p, *store, fmt);
    // A lost folder is sorted out before the read-only test, so that a format gets one entry and
    // one cause. The third field of the entry means read-only, the fourth an unknown drive.
    if (state == layout::CustomFolder::lost || state == layout::CustomFolder::unknown_drive)
      left_out.push_back({fmt, folder, false, state == layout::CustomFolder::unknown_drive});
    else if (!data_read_only && util::on_read_only_drive(folder))
      left_out.push_back({fmt, folder, true});
  }
}

// The given formats without those in left_out, in the same order. Until find_left_out has run,
// nothing is taken away.
std::vector<std::string> Exchange::present(const std::vector<std::string>& fmts) const {
  std::vector<std::string> out;
  for (const auto& fmt : fmts)
    if (std::none_of(left_out.begin(), left_out.end(), [&](const LeftOut& l) { return l.fmt == fmt; }))
      out.push_back(fmt);
  return out;
}

// How many displayed stocks have data newer than day, the day to which a folder was last written.
// A stock whose last bar is on that very day is not behind. Day 0 means that the day is not known,
// and the stocks traded on the last day are counted instead.
std::int64_t Exchange::_stocks_after(std::int64_t day) {
  // A set, so that a stock that comes up in more than one series is counted once.
  std::unordered_set<std::string> behind;
  if (day == 0) {
    for (const auto& key : traded_on_last())
      if (display.contains(key)) behind.insert(key);
  } else {
    for (const auto& [sym, range] : store->symbol_ranges(s.series))
      if (range.last > day && display.contains(sym)) behind.insert(sym);
  }
  return static_cast<std::int64_t>(behind.size());
}

namespace {

// "a", "a and b", "a, b and c".
std::string and_list(const std::vector<std::string>& items) {
  if (items.size() <= 1) return items.empty() ? "" : items.front();
  // The last item is set apart because it is joined with "and" and not with a comma.
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return util::join(head, ", ") + " and " + items.back();
}

// The drive that held a folder that cannot be found: the empty folder at its path or above it
// (the mount point a drive that is away leaves), else the first folder missing on the way.
fs::path drive_of_lost(const fs::path& folder) {
  // For a lost /media/u/disk/exports/csv there are two outcomes. If /media/u/disk is still there
  // but empty, it is the answer. If the path ends at /media/u, which holds other things, the next
  // part is added and the answer is again /media/u/disk.
  const fs::path at = util::nearest_existing(folder);
  std::error_code ec;
  // When is_empty fails it returns false, and the search goes on with the first missing folder.
  if (at == folder || fs::is_empty(at, ec)) return at;
  const fs::path below = folder.lexically_relative(at);
  return below.empty() ? at : at / *below.begin();
}

}  // namespace

// The mount point of the drive that held a lost folder, as recorded when the folder was written;
// without a record, what the path shows of it.
fs::path Exchange::lost_drive_name(const LeftOut& l) {
  // A recorded mount point counts while the folder lies below it. After a change of the folder in
  // Settings, for example from /mnt/a/x to /mnt/b/x, the relative path starts with "..", and the
  // record of /mnt/a is passed over.
  if (const auto drive = layout::custom_folder_drive(*store, l.fmt)) {
    const fs::path below = l.folder.lexically_normal().lexically_relative(drive->mount.lexically_normal());
    if (!below.empty() && *below.begin() != "..") return drive->mount;
  }
  return drive_of_lost(l.folder);
}

// Adds the findings on the export folders in two parts: one finding for a group of left-out
// folders that share a drive and a cause, then one for each folder that is present, by comparing
// its file count with the number of displayed stocks. It relies on left_out being filled.
void Exchange::check_folders(const std::vector<std::string>& fmts) {
  // The number of stocks that a complete export folder is measured against.
  const auto n = static_cast<std::int64_t>(display.size());
  if (fmts.empty()) {
    add(WARN, "No program is ticked for export", "", "Tick your programs in Settings.");
    return;
  }
  if (n == 0)
    add(FAIL, "Nothing has been exported yet for " + x, "The data is downloaded, but no program files were made.",
        "Click Re-export only. If it reports a folder problem, send this report.");
  // One cause, one finding: the folders left out, by drive.
  std::vector<std::pair<fs::path, std::vector<const LeftOut*>>> drives;
  for (const auto& l : left_out) {
    // A read-only drive is mounted, so the system can name its mount point. A lost one has to be
    // named from the record or from what is left of the path.
    const fs::path drive = l.read_only ? util::mount_point_of(util::nearest_existing(l.folder)) : lost_drive_name(l);
    // Drive and both flags have to agree before folders share a finding, because title and fix
    // text are chosen by the flags of the group's first folder.
    auto it = std::find_if(drives.begin(), drives.end(), [&](const auto& d) {
      return d.first == drive && d.second.front()->read_only == l.read_only &&
             d.second.front()->unknown_drive == l.unknown_drive;
    });
    if (it == drives.end()) it = drives.insert(drives.end(), {drive, {}});
    // The groups hold pointers into left_out, so that list must not change before the loop over
    // drives has ended.
    it->second.push_back(&l);
  }
  for (const auto& [drive, folders] : drives) {
    const bool read_only = folders.front()->read_only;
    std::int64_t since = 0;  // the oldest day to which one of them was written; 0: not known
    std::vector<std::string> names, lines;
    for (const LeftOut* l : folders) {
      // The day up to which this folder was written, as kept under the format's key. A missing or
      // unreadable value becomes 0, "not known".
      const std::string stored = store->get_meta(std::string(pipeline::LEFT_OUT_META) + l->fmt, "").value_or("");
      const std::int64_t day = util::parse_int(stored).value_or(0);
      // Takes the earliest known day, so that the count covers the folder that is furthest behind:
      // days 5, 0 and 3 give 3.
      if (day > 0 && (since == 0 || day < since)) since = day;
      names.emplace_back(fmt_name(l->fmt));
      lines.push_back(fmt::format("{}: {}", fmt_name(l->fmt), l->folder.string()));
    }
    const std::int64_t behind = _stocks_after(since);
    const std::string stocks =
        fmt::format("{} stocks are not exported up to {} in {}", util::thousands(behind), _d(last), and_list(names));
    // The drive back at another path: named there, as the update names it.
    const auto recorded = read_only ? std::nullopt : layout::custom_folder_drive(*store, folders.front()->fmt);
    // Set when the recorded drive is found mounted somewhere else. The group's first folder is
    // enough to ask for, as the others lie on the same drive.
    const auto moved = recorded ? util::moved_folder(folders.front()->folder, *recorded) : std::nullopt;
    const bool unknown = folders.front()->unknown_drive;
    std::string title;
    // The order of the cases matters: an unknown drive goes before a moved one, and both go before
    // the plain wording. The fix text further down follows the same choice, so a new case has to
    // be added in both places.
    if (unknown) {
      title = folders.size() == 1 ? fmt::format("Export folder {} cannot be found", folders.front()->folder.string())
                                  : fmt::format("{} export folders on the drive {} cannot be found", folders.size(),
                                                drive.string());
    } else if (moved) {
      title = folders.size() == 1
                  ? config::lost_export_folder_message(folders.front()->folder.string(), recorded)
                  : fmt::format("{} export folders on the drive {} cannot be found; the drive that held them is now at "
                                "{}: choose the folders there in Settings, or mount it at {}",
                                folders.size(), drive.string(), moved->mount.string(), recorded->mount.string());
    } else if (folders.size() == 1) {
      title = read_only ? config::read_only_export_folder_message(folders.front()->folder.string())
                        : fmt::format("Export folder {} cannot be found", folders.front()->folder.string());
    } else if (read_only) {
      title = fmt::format("{} export folders are on the drive {}, mounted read-only; nothing can be saved there",
                          folders.size(), drive.string());
    } else {
      // The folders' own common parent, when it lies below the empty folder found, is nearer
      // to where the drive was mounted.
      fs::path common = folders.front()->folder;
      // Shortens common until no folder lies outside it: /media/u/disk/kx/csv and
      // /media/u/disk/kx/nt8 end at /media/u/disk/kx.
      for (const LeftOut* l : folders)
        while (!common.empty() && l->folder.lexically_relative(common).native().starts_with(".."))
          common = common.parent_path();
      // A name that comes from a recorded mount is exact and stays. The common parent may replace
      // a name that was just read from the path.
      const bool recorded_mount = layout::custom_folder_drive(*store, folders.front()->fmt).has_value() &&
                                  lost_drive_name(*folders.front()) == drive;
      // Without a record, the longer of the two paths is the one nearer to the folders, so
      // comparing text lengths is enough to choose.
      const fs::path named = !recorded_mount && common.native().size() > drive.native().size() ? common : drive;
      title = fmt::format("{} export folders on the drive {} cannot be found", folders.size(), named.string());
    }
    if (read_only) lines.push_back("Drive: " + drive.string());
    if (unknown)
      lines.push_back(fmt::format("The drive at {} cannot be told from another drive, so nothing is made there.",
                                  drive.string()));
    add(FAIL, title + ": " + stocks, util::join(lines, "\n"),
        read_only ? "A desktop mounts a drive read-only when its file system is damaged: check or repair the drive, "
                    "or mount it writable again, then run an update; it brings these files up to date."
        : unknown ? std::string(folders.size() == 1 ? "Make the folder again, or choose it in Settings, then run an "
                                                      "update: it brings these files up to date."
                                                    : "Make the folders again, or choose them in Settings, then run an "
                                                      "update: it brings these files up to date.")
        : moved   ? fmt::format("Mount the drive at {} again, or choose its folders at {} in Settings, then run "
                                "an update: it brings these files up to date.",
                                recorded->mount.string(), moved->mount.string())
                  : "Connect the drive, then run an update: it brings these files up to date.");
  }
  // Left-out formats have their finding already; a second one about missing files would name the
  // same cause twice.
  for (const auto& fmt : present(fmts)) {
    const fs::path folder = p.export_dir(fmt);
    const std::string name(fmt_name(fmt));
    // Files that could not be written: the cause, and what Re-export only needs, are named.
    const auto why = [&](std::string_view fix) -> std::pair<std::string, std::string> {
      // The folder is tested for writing when a finding is about to be made, so a folder in good
      // order costs no test. If writing is refused, the reason joins the detail and the given fix
      // text gives way to WRITABLE_FIX.
      const std::string refused = cannot_write(folder);
      if (refused.empty()) return {folder.string(), std::string(fix)};
      return {fmt::format("{}\nThe folder cannot be written ({}).", folder.string(), refused),
              std::string(WRITABLE_FIX)};
    };
    // Besides making the finding, this keeps _count_files from throwing on a folder that is not
    // there.
    if (!fs::is_directory(folder)) {
      auto [detail, fix] = why("Click Re-export only. If it stays missing, send this report.");
      add(FAIL, name + " folder is missing", std::move(detail), std::move(fix));
      continue;
    }
    const std::int64_t have = _count_files(fmt);
    // With no displayed stocks there is nothing to compare with, and the finding above has already
    // said that nothing was exported.
    if (n == 0) continue;
    // The count can be higher than n, since files are counted by name and not matched with the
    // displayed stocks. A surplus passes as complete.
    if (have >= n) {
      add(OK, fmt::format("{}: all {} stocks present", name, util::thousands(n)));
    } else if (static_cast<double>(have) >= 0.98 * static_cast<double>(n)) {
      // A small gap is a warning and a larger one a failure. With 2,000 stocks, 1,960 to 1,999
      // files give this warning and 1,959 the failure.
      auto [detail, fix] = why("Click Re-export only (a file may have been open in another program).");
      add(WARN, fmt::format("{}: {} of {} stocks have no file", name, util::thousands(n - have), util::thousands(n)),
          std::move(detail), std::move(fix));
    } else {
      auto [detail, fix] = why("Click Re-export only. If it stays, send this report.");
      add(FAIL, fmt::format("{}: only {} of {} stocks have a file", name, util::thousands(have), util::thousands(n)),
          std::move(detail), std::move(fix));
    }
  }
}

// Compares the day that the store has recorded as exported for each stock with the last day, for
// the stocks that traded on it. When some lag, the files themselves are read, to tell an export
// that just missed its bookkeeping from one that did not write the day.
void Exchange::check_export_state() {
  const std::vector<std::string> traded = traded_on_last();
  if (traded.empty() || display.empty()) return;
  const auto states = store->export_states();
  std::vector<std::string> behind;
  for (const auto& key : traded) {
    const std::string* sym = display.find(key);
    if (!sym) continue;
    const auto it = states.find(key);
    // A stock without an export record gets day 0 and so counts as behind.
    const std::int64_t done = it == states.end() ? 0 : it->second.last_date;
    if (done < last) behind.push_back(*sym);
  }
  if (!left_out.empty()) {
    // The files of those formats lack the days: said once, with the folder and its count. The
    // bookkeeping cannot tell a format from another, so it is left to the files there.
    if (behind.empty()) add(OK, "Exports in the folders present are up to date to " + _d(last));
    return;
  }
  if (behind.empty()) {
    add(OK, "Exports are up to date to " + _d(last));
    return;
  }
  // The formats come from the settings here, as the method takes no list. No format is left out at
  // this point, because the branch above has returned in that case.
  std::vector<std::string> formats;
  for (const auto& [fmt, ticked] : s.exports)
    if (ticked) formats.push_back(fmt);
  // The outcome decides how serious this is: files that hold the day make it a warning that the
  // next update settles, anything else goes on to the failure below.
  if (_files_hold_last(behind, formats)) {
    // The files were written and the export ended before it stored that it had written them.
    // What each format's files hold is counted: the sets an export writes at its end may lack
    // the day, though every stock's file holds it.
    std::vector<std::string> exported;
    // Two keys can lead to the same symbol, and a key can come up twice; the set counts a symbol
    // once.
    std::set<std::string> seen;
    for (const auto& key : traded)
      if (const std::string* sym = display.find(key); sym && seen.insert(*sym).second) exported.push_back(*sym);
    add(WARN, "The last export was interrupted; the next update completes it",
        fmt::format("Of the {} stocks traded on {}, the files holding that day: {}.\nThe export did not record it for "
                    "{} of them: e.g. {}",
                    util::thousands(static_cast<std::int64_t>(exported.size())), _d(last),
                    _files_holding_last(exported, formats), util::thousands(static_cast<std::int64_t>(behind.size())),
                    util::join(first_n(behind, 8), ", ")));
    return;
  }
  // If a folder refuses writing, its reason goes into the detail and the fix text changes, since
  // repeating the export alone would not help.
  const std::string refused = _refused_folders(formats);
  add(FAIL, fmt::format("{} stocks are not exported up to {}", behind.size(), _d(last)),
      "e.g. " + util::join(first_n(behind, 8), ", ") + refused,
      refused.empty() ? "Click Re-export only. If they stay behind, send this report."
                      : std::string(REFUSED_FOLDERS_FIX));
}

// Checks the MetaStock index files, which list the data files of a folder. It first gathers from
// the stored entries which index files each folder needs, then has ms_check look at those folders
// and joins the results in one finding.
void Exchange::check_ms_index() {
  namespace ms_check = exporters::ms_check;
  std::map<fs::path, ms_check::Needed> folders;
  // F numbers up to MAX_MASTER are listed in the master file, higher ones in the xmaster file. A
  // folder with numbers on both sides of the limit needs both, and the flags add up over its
  // stocks.
  const auto need = [&](const fs::path& folder, long fno) {
    ms_check::Needed& n = folders[folder];
    (fno <= metastock::MAX_MASTER ? n.master : n.xmaster) = true;
  };
  for (const auto& [sym, place] : _ms_index()) need(place.folder, place.fno());
  // The folder of the indices is kept out of _ms_index, so its entries are read here from their
  // own meta row.
  if (s.indices) {
    const fs::path idx = p.index_dir("metastock");
    const auto text = store->get_meta(metastock::index_key(idx.parent_path(), idx.filename().string()), "");
    for (const auto& [sym, entry] : metastock::folder_index_from_json(text.value_or(""))) need(idx, entry.fno);
  }
  std::vector<std::string> problems;
  std::set<ms_check::Problem::Kind> kinds;
  std::size_t looked = 0;
  for (const auto& [folder, needed] : folders) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;  // its stocks have no files: the folder check says so
    // Counts the folders that exist. If there are none, the method ends without a finding, as
    // "whole" would be said of nothing.
    ++looked;
    for (const auto& problem : ms_check::index_problems(folder, needed)) {
      problems.push_back(fmt::format("{}: {}", shown_file(folder / problem.file, s), problem.what));
      kinds.insert(problem.kind);
    }
  }
  if (looked == 0) return;
  if (problems.empty()) {
    add(OK, fmt::format("MetaStock index files are whole ({} folder(s))", looked));
    return;
  }
  using Kind = ms_check::Problem::Kind;
  const bool damaged = kinds.contains(Kind::damaged), unreadable = kinds.contains(Kind::unreadable);
  const bool not_files = kinds.contains(Kind::not_a_file);
  // The title names both states when a damaged file comes together with one of another kind, and
  // otherwise the single state that applies.
  const std::string state = damaged && (unreadable || not_files) ? "damaged or cannot be read"
                            : damaged                            ? "damaged"
                                                                 : "cannot be read";
  // The sentences stand in the order in which the user has to act: clear the place, look at the
  // drive, then export again.
  std::vector<std::string> fix;
  if (not_files) fix.emplace_back("Remove what stands in a file's place.");
  if (unreadable) fix.emplace_back("A file that cannot be read may lie on a failing drive: check the drive.");
  fix.emplace_back("Click Re-export only: it writes the index files whole again, as the next update that brings a "
                   "new day does.");
  add(FAIL, fmt::format("MetaStock: {} index file(s) {}", problems.size(), state),
      util::join(first_n(problems, 8), "; "), util::join(fix, " "));
}

// True when the newest row of each stock's file, in each of the given formats, is on the last day
// or later. One missing, empty or unreadable file makes it false and ends the search. With no
// formats there is no evidence, and the answer is false.
bool Exchange::_files_hold_last(const std::vector<std::string>& syms, const std::vector<std::string>& fmts) {
  if (fmts.empty()) return false;
  // The index and the NT8 reader are made once, before the loops, because each of them is built
  // from the store. Formats that are not asked for get an empty index or a null pointer, which
  // _file_rows does not use for them.
  const MsIndex ms_idx = contains(fmts, "metastock") ? _ms_index() : MsIndex{};
  const std::unique_ptr<NT8Reader> nt = contains(fmts, "nt8") ? _nt() : nullptr;
  for (const auto& sym : syms) {
    for (const auto& fmt : fmts) {
      try {
        const auto rows = _file_rows(fmt, sym, 1, &ms_idx, nt.get());
        if (!rows || rows->empty() || rows->back().first < last) return false;
      } catch (const std::exception&) {  // a file that cannot be read, or damaged: not known to hold it
        return false;
      }
    }
  }
  return true;
}

// Counts what _files_hold_last answers with yes or no: for each format, how many of the stocks
// have a file that reaches the last day. The result is one text, such as a program name and its
// count, then the next. NT8 gets a second count for its DAILY set.
std::string Exchange::_files_holding_last(const std::vector<std::string>& syms, const std::vector<std::string>& fmts) {
  const MsIndex ms_idx = contains(fmts, "metastock") ? _ms_index() : MsIndex{};
  const std::unique_ptr<NT8Reader> nt = contains(fmts, "nt8") ? _nt() : nullptr;
  // A file that ends later than the last day counts as well; one with no rows does not.
  const auto holds = [this](const std::optional<std::vector<ascii::DateClose>>& rows) {
    return rows && !rows->empty() && rows->back().first >= last;
  };
  std::vector<std::string> parts;
  for (const auto& fmt : fmts) {
    std::int64_t n = 0;
    for (const auto& sym : syms) {
      try {
        n += holds(_file_rows(fmt, sym, 1, &ms_idx, nt.get())) ? 1 : 0;
      } catch (const std::exception&) {  // a file that cannot be read, or damaged: not known to hold it
      }
    }
    parts.push_back(fmt::format("{} {}", fmt_name(fmt), util::thousands(n)));
    if (fmt != "nt8") continue;
    // The DAILY set is a folder of its own inside the NT8 export folder. It can lag behind the
    // stocks' main files, so it is counted apart from them.
    const fs::path daily = p.export_dir(fmt) / exporters::nt8::DAILY;
    std::int64_t in_daily = 0;
    for (const auto& sym : syms) {
      try {
        const fs::path file = exporters::nt8::nt8_path(daily, nt->exp.name(sym));
        if (!fs::exists(file)) continue;
        // Starts as a present but empty list, so that a file without readable rows is judged by
        // holds like one from _file_rows.
        std::optional<std::vector<ascii::DateClose>> rows(std::in_place);
        // Two lines for one row, for the same reason as in _file_rows: a header must not take the
        // place of the data row.
        for (const auto& line : ascii::_tail_lines(file, 2))
          if (auto row = ascii::parse_text_line(fmt, line, &s.corvtool)) rows->push_back(*row);
        in_daily += holds(rows) ? 1 : 0;
      } catch (const std::exception&) {
      }
    }
    parts.push_back(fmt::format("{} DAILY set {}", fmt_name(fmt), util::thousands(in_daily)));
  }
  return util::join(parts, ", ");
}

// The keys of the stocks that have a bar on the last day in one of the chosen series. A stock with
// bars in two of them comes up twice, so callers that count stocks gather the keys in a set.
std::vector<std::string> Exchange::traded_on_last() {
  std::string in;  // the series, bound after the day
  // Builds the numbered placeholders: two series give "?2,?3", as ?1 is the day. Both queries use
  // ?1 for the day, and the first uses it several times with a single binding.
  for (std::size_t i = 0; i < s.series.size(); ++i) in += (i == 0 ? "?" : ",?") + std::to_string(i + 2);
  // A pass over bars reads every stored bar. With the per-stock summary complete, a (stock,
  // series) with a bar on last has last within its stored dates, and one seek of the key finds
  // the bar; the rows come in the same (symbol, series) order.
  const std::string sql =
      store->ranges_complete()
          ? "SELECT r.symbol FROM sym_range AS r WHERE r.series IN (" + in + ") AND r.first <= ?1 AND r.last >= ?1 "
            "AND EXISTS (SELECT 1 FROM bars AS b WHERE b.symbol = r.symbol AND b.series = r.series AND b.date = ?1) "
            "ORDER BY r.symbol, r.series"
          : "SELECT symbol FROM bars WHERE date=?1 AND series IN (" + in + ")";
  store::Query q(con, sql, "health check");
  // The order of the bindings has to match the numbers above: first the day, then the series.
  q.bind(last).bind(s.series);
  std::vector<std::string> out;
  while (q.step()) out.push_back(q.text(0));
  return out;
}

// ---- Sample stocks -----------------------------------------------------------------------------

bool Exchange::_engine_agrees(const std::string& key, std::int64_t d, double value) {
  const auto [pieces, events] = _engine();
  const auto* stock_pieces = pieces.find(key);
  if (!stock_pieces) return false;
  const auto* ev = events.find(key);
  // Reads the stock's bars over the whole span of its pieces, which costs far more than the simple
  // comparison. check_samples therefore calls this after that comparison has failed.
  const bars::Bars raw = store->bars_for(*stock_pieces, s.series);
  const bars::Bars adjusted = adjust::apply(raw, ev ? *ev : corpactions::ExDateFactors{});
  const bars::Bars clean = quality::check(adjusted).first;
  for (std::size_t i = 0; i < clean.size(); ++i)
    if (clean.d[i] == d) return _close_enough(value, clean.c[i]);
  return false;
}

// Draws random stocks and compares their closes on the new days, as each program's file has them,
// with the exchange's closes times the adjustment factors. Ends without a finding when there are
// no formats, displayed stocks, new days or bars to check.
void Exchange::check_samples(const std::vector<std::string>& fmts) {
  if (fmts.empty() || display.empty()) return;
  const auto [pieces, events] = _engine();
  const std::vector<std::int64_t>& days = new_days;
  if (days.empty()) return;

  std::vector<std::string> candidates;
  // The keys are moved out of the temporary list. Being in display and pieces is tested here, so
  // the at() calls further down cannot fail.
  for (auto& key : traded_on_last())
    if (display.contains(key) && pieces.contains(key)) candidates.push_back(std::move(key));
  // Sorting comes before the draw, so that the sample for a given seed does not hang on the order
  // in which the query returns its rows.
  std::sort(candidates.begin(), candidates.end());
  const std::vector<std::string> keys = util::sample_seeded(std::move(candidates), sample, seed);

  const bool with_ms = contains(fmts, "metastock");
  const MsIndex ms_idx = with_ms ? _ms_index() : MsIndex{};
  const std::unique_ptr<NT8Reader> nt = contains(fmts, "nt8") ? _nt() : nullptr;

  std::int64_t checked = 0;
  std::vector<std::string> problems;
  std::vector<FileTrouble> trouble;
  for (const auto& k : keys) {
    const std::string& sym = display.at(k);
    std::vector<corpactions::SymbolPiece> clipped = pieces.at(k);
    // Lets the pieces start no earlier than the first new day, so that just the bars under test
    // are read and not the stock's whole history.
    for (auto& piece : clipped) piece.from = std::max(piece.from, days.front());
    const bars::Bars b = store->bars_for(clipped, s.series);
    if (b.empty()) continue;
    const auto* ev = events.find(k);

    std::map<std::int64_t, double> want;
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Multiplies the factors of the events after the bar's day and up to the last day. A close
      // of 100 the day before an event with factor 0.5 is expected as 50 in the file; a bar on the
      // ex-date itself keeps its price. Factors of zero or below are ignored.
      double fac = 1.0;
      if (ev)
        for (const auto& [e, f] : *ev)
          if (b.d[i] < e && e <= last && f > 0) fac *= f;
      want[b.d[i]] = b.c[i] * fac;
    }

    for (const auto& fmt : fmts) {
      // Remembered before the read, since a missing value alone does not say whether the file is
      // absent or in trouble.
      const std::size_t troubled = trouble.size();
      // Asks for three rows more than there are days to compare, which leaves room for a few rows
      // in the file that the wanted days do not include.
      const auto rows = _rows_or_trouble(fmt, sym, want.size() + 3, &ms_idx, nt.get(), trouble);
      ++checked;
      const std::string head = std::string(fmt_name(fmt)) + " " + sym + ": ";
      if (trouble.size() > troubled) {
        problems.push_back(head + trouble.back().text);
        continue;
      }
      if (!rows) {
        problems.push_back(head + "file missing");
        continue;
      }
      const std::map<std::int64_t, double> have = by_day(*rows);
      // Goes through the wanted days in date order and stops at the first one that fails, so a
      // file adds at most one problem. Extra days in the file are not looked at.
      for (const auto& [d, c] : want) {
        const auto it = have.find(d);
        if (it == have.end()) {
          problems.push_back(head + _d(d) + " missing in the file");
          break;
        }
        // The simple product of factors is tried first. If the file differs from it, the value
        // still passes when the full adjustment gives the same close.
        if (_close_enough(it->second, c) || _engine_agrees(k, d, it->second)) continue;
        problems.push_back(head + _d(d) + " close " + util::fmt_g(it->second) + ", exchange " + util::fmt_g(c));
        break;
      }
    }
  }
  if (checked == 0) return;

  const std::string span = days.size() > 1 ? _d(days.front()) + " to " + _d(days.back()) : _d(days.front());
  // A folder that refuses writing goes before the troubles of single files, as nothing can be
  // repaired until it is writable. In that case _trouble_fix is not called, and no stock is put on
  // the rebuild list.
  if (problems.empty())
    add(OK, fmt::format("Prices checked in the files: {} random stocks x {} program(s), days {} - all match the exchange",
                        keys.size(), fmts.size(), span));
  else if (const std::string refused = _refused_folders(fmts); !refused.empty())
    add(FAIL, fmt::format("{} file problem(s) in the price check ({})", problems.size(), span),
        util::join(first_n(problems, 8), "; ") + refused, std::string(REFUSED_FOLDERS_FIX));
  else if (!trouble.empty())
    add(FAIL, fmt::format("{} file problem(s) in the price check ({})", problems.size(), span),
        util::join(first_n(problems, 8), "; "),
        _trouble_fix(trouble, problems.size() > trouble.size(),
                     "For the other files click Re-export only and run Health status again. If it stays, send this "
                     "report."));
  else
    add(FAIL, fmt::format("{} file problem(s) in the price check ({})", problems.size(), span),
        util::join(first_n(problems, 8), "; "),
        "Click Re-export only and run Health status again. If it stays, send this report.");
}

// ---- Recent splits and bonuses ------------------------------------------------------------------

void Exchange::check_actions(const std::vector<std::string>& fmts) {
  if (fmts.empty() || display.empty()) return;
  const auto [pieces, events] = _engine();
  // The window leaves out the day exactly 90 days back and includes the last day.
  const std::int64_t since = util::add_days(last, -90);

  std::vector<std::pair<std::string, std::int64_t>> list;
  for (const auto& [key, factors] : events) {
    if (!display.contains(key) || !pieces.contains(key)) continue;
    // A factor within 0.000001 of 1 changes no price that could be checked in a file, so such
    // events are passed over.
    for (const auto& [e, f] : factors)
      if (since < e && e <= last && f > 0 && std::abs(f - 1.0) > 1e-6) list.emplace_back(key, e);
  }
  // Newest events first, and at most 15 are kept, which limits the number of files read. The
  // stable sort keeps events of one day in the order they were found.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (list.size() > 15) list.resize(15);
  if (list.empty()) {
    add(OK, "No split or bonus in the last 90 days to check");
    return;
  }

  const MsIndex ms_idx = contains(fmts, "metastock") ? _ms_index() : MsIndex{};
  const std::unique_ptr<NT8Reader> nt = contains(fmts, "nt8") ? _nt() : nullptr;

  std::vector<std::string> problems;
  std::vector<FileTrouble> trouble;
  std::int64_t matched = 0;
  for (const auto& [key, ex_date] : list) {
    const std::string& sym = display.at(key);
    const bars::Bars raw = store->bars_for(pieces.at(key), s.series);
    // The rows before the ex-date; the last of them is the day the file is checked on.
    const auto before = static_cast<std::size_t>(std::lower_bound(raw.d.begin(), raw.d.end(), ex_date) - raw.d.begin());
    // Without a bar before the ex-date there is no price that the event could have adjusted.
    if (before == 0) continue;
    const std::int64_t pre_d = raw.d[before - 1];
    const double pre_c = raw.c[before - 1];
    // The export adjusts a stock only for events up to its own last bar: a stock that has not
    // traded since the ex-date keeps its unadjusted prices.
    const std::int64_t upto = raw.last_date();
    // Takes in further events that fall between the checked day and the stock's last bar, not just
    // the listed one. A close of 200 with factors 0.5 and 0.5 is expected as 50.
    double f = 1.0;
    for (const auto& [e, x] : *events.find(key))
      if (pre_d < e && e <= upto && x > 0) f *= x;
    // The bars from the ex-date on lie after the checked row in the file, so the read has to reach
    // back past them. With 100 bars and 97 before the ex-date this is 3, six rows are asked for,
    // and the checked day is the fourth from the end.
    const std::size_t n_after = raw.size() - before;

    for (const auto& fmt : fmts) {
      const std::size_t troubled = trouble.size();
      const auto rows = _rows_or_trouble(fmt, sym, n_after + 3, &ms_idx, nt.get(), trouble);
      // A missing file becomes an empty map and is reported below as a day that was not found.
      const std::map<std::int64_t, double> have = rows ? by_day(*rows) : std::map<std::int64_t, double>{};
      const std::string head = std::string(fmt_name(fmt)) + " " + sym + ": ";
      const auto it = have.find(pre_d);
      // Trouble is tested first, since it also leaves the map empty and its text names the real
      // cause.
      if (trouble.size() > troubled) {
        problems.push_back(head + trouble.back().text);
      } else if (it == have.end()) {
        problems.push_back(head + "day before ex-date " + _d(ex_date) + " not found");
      } else if (_close_enough(it->second, pre_c * f)) {
        ++matched;
      } else {
        // The factor that the file seems to have used, shown beside the expected one. A stored
        // close of zero would divide by zero, so 0 is shown instead.
        const double applied = pre_c == 0 ? 0.0 : it->second / pre_c;
        problems.push_back(head + "ex-date " + _d(ex_date) + " factor " + util::fmt_g(f) + " expected, file has " +
                           util::fmt_4g(applied));
      }
    }
  }

  // Each trouble has added exactly one problem, so a longer list of problems means that other
  // files failed as well, and _trouble_fix then adds the general advice for them.
  if (!problems.empty())
    add(FAIL, fmt::format("{} split/bonus adjustment(s) not as expected in the files", problems.size()),
        util::join(first_n(problems, 8), "; "),
        trouble.empty() ? std::string("Click Re-export only and check again. If it stays, send this report.")
                        : _trouble_fix(trouble, problems.size() > trouble.size(),
                                       "For the other files click Re-export only and check again. If it stays, "
                                       "send this report."));
  else
    add(OK, fmt::format("Splits/bonuses of the last 90 days applied correctly ({} event(s), {} file checks)",
                        list.size(), matched));
}

}  // namespace kestrix::health
