// Export folders and writers: every ticked format's stock folder, the frozen folder layouts of
// the MetaStock and NinjaTrader 8 trees, the writers, the watchlist members with their MetaStock
// trees and list files, and the MetaStock folder-index store kept in the database.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

namespace ascii = exporters::ascii;
namespace metastock = exporters::metastock;
namespace ms_layout = exporters::ms_layout;
namespace nt8 = exporters::nt8;
namespace fs = std::filesystem;

// Stocks per folder beyond the setting before an overflow folder opens beside a full one.
constexpr long OVERFLOW_SLACK = 500;

bool ticked(const ExportRun& e, std::string_view fmt) {
  return std::find(e.fmts.begin(), e.fmts.end(), fmt) != e.fmts.end();
}

// A list file's text: ASCII, one "?" per code point that ASCII cannot hold, CR LF line ends.
std::string list_text(const std::vector<std::string>& symbols) {
  std::string out;
  for (const auto& sym : symbols) {
    for (std::size_t i = 0; i < sym.size();) {
      const auto c = static_cast<unsigned char>(sym[i]);
      if (c < 0x80) {
        out += c == '\n' ? std::string("\r\n") : std::string(1, static_cast<char>(c));
        ++i;
        continue;
      }
      std::size_t bad = 1;
      const std::size_t len = util::utf8_sequence_length(sym, i, &bad);
      out += '?';
      i += len ? len : bad;
    }
    out += "\r\n";
  }
  return out;
}

// Removes the temporary files that a killed export left beside the files it was writing whole
// in dir and, `depth` levels down, in its folders. The export holds the data folder's job lock,
// so in its own folders only this process writes (util::Sweep::exclusive); the review folder is
// shared with what the window writes there outside a job (util::Sweep::shared). Never throws.
void sweep_temps(const fs::path& dir, int depth, util::Sweep sweep = util::Sweep::exclusive) {
  util::remove_stale_temp_files(dir, sweep);
  if (depth <= 0) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec) && !it->is_symlink(dec)) sweep_temps(it->path(), depth - 1, sweep);
  }
}

// The numbered MetaStock folders of out that this program wrote (they hold their own listing,
// the store holds their index, or the frozen layout names them), those another program made, and
// the names in use there by anything but this program's folders (lower case). A folder that
// cannot be listed gives nothing.
struct MsFolders {
  std::set<std::string> own;
  std::vector<std::string> foreign;
  std::set<std::string> taken;
};
MsFolders ms_folders(const fs::path& out, const std::optional<ms_layout::Layout>& layout, store::Store& store) {
  MsFolders out_folders;
  std::set<std::string> named;
  if (layout)
    for (const auto& f : layout->folders) named.insert(f.name);
  std::error_code ec;
  for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dec;
    const bool numbered = it->is_directory(dec) && metastock::is_stock_folder(name);
    if (numbered && (named.contains(name) || fs::is_regular_file(metastock::own_listing_path(it->path()), dec) ||
                     store.get_meta(metastock::index_key(out, name)))) {
      out_folders.own.insert(name);
      continue;
    }
    out_folders.taken.insert(util::ascii_lower(name));
    if (numbered && fs::is_regular_file(it->path() / "MASTER", dec)) out_folders.foreign.push_back(name);
  }
  std::sort(out_folders.foreign.begin(), out_folders.foreign.end());
  return out_folders;
}

// "MetaStock folders 01_2-B and 01_ASX were not made by this program and were left as they are."
std::string foreign_folders_note(const std::vector<std::string>& names) {
  if (names.size() == 1)
    return fmt::format("MetaStock folder {} was not made by this program and was left as it is.",
                       metastock::printable(names[0]));
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + metastock::printable(names[i]);
  return fmt::format("MetaStock folders {} were not made by this program and were left as they are.", list);
}

// Tells of the other programs' folders in out: those not told of before as a warning (and a
// note), the others as an information line; the store notes them (metastock::foreign_key).
void tell_foreign_folders(ExportRun& e, const std::string& x, const fs::path& out, const std::vector<std::string>& found,
                          store::Store& store) {
  const std::string key = metastock::foreign_key(out);
  const std::string was = store.get_meta(key, std::string()).value_or("");
  std::set<std::string> told;
  if (const auto j = util::parse_json(was.empty() ? std::string_view("[]") : std::string_view(was), false); j.is_array())
    for (const auto& v : j)
      if (v.is_string()) told.insert(v.get<std::string>());
  std::vector<std::string> now, before;
  for (const auto& name : found) (told.contains(name) ? before : now).push_back(name);
  if (!now.empty()) {
    e.layout_notes.push_back(foreign_folders_note(now));
    e.foreign_notes.push_back(e.layout_notes.back());
    logging::get("kestrix").warning("{}: {}", x, e.layout_notes.back());
  }
  if (!before.empty()) logging::get("kestrix").info("{}: {}", x, foreign_folders_note(before));
  const std::string text = util::dump(nlohmann::ordered_json(found));
  if (text != was && !(found.empty() && was.empty())) store.set_meta(key, text);
}

// The program's own folders of out as the layout should know them: a stock that a folder's own
// listing holds stays there, also when the stored layout is older than the folder (a restore).
void learn_own_folders(ms_layout::Layout& layout, const fs::path& out, const std::set<std::string>& own) {
  for (const auto& name : own) {
    std::optional<metastock::MetaStockFolderIndex> listed;
    try {
      listed = metastock::read_own_listing(out / name);
    } catch (const std::system_error&) {  // unreadable: the writer names the folder
    }
    if (!listed || listed->empty()) continue;
    std::vector<std::string> symbols;
    for (const auto& [sym, entry] : *listed) symbols.push_back(sym);
    layout.learn(name, symbols);
  }
}

}  // namespace

void Runner::_export_layouts(ExportRun& e) {
  for (const auto& f : e.fmts) e.dirs.set(f, p.export_dir(f));
  for (const auto& [f, dir] : e.dirs) util::make_folders(dir);
  for (const auto& [f, dir] : e.dirs) layout::note_custom_drive(p, *store, f);
  for (const auto& [f, dir] : e.dirs)
    if (p.custom(f))
      e.held.emplace_back(dir, fmt::format("{}: {}. The export stopped there; the next one brings the files up to date "
                                           "once it is back.",
                                           x, config::lost_export_folder_message(dir.string())));
  // The text side's folders, before anything is written (NinjaTrader 8 keeps its files one
  // folder down, and a format's own folder holds its INDICES).
  for (const auto& f : e.fmts) {
    if (f == "metastock") continue;
    sweep_temps(p.export_dir(f), 1);
    sweep_temps(p.index_dir(f), 1);
  }
  sweep_temps(p.watchlist_dir("Lists"), 0);
  sweep_temps(p.watchlist_dir("NinjaTrader8"), 1);
  sweep_temps(p.export_root() / "Indices", 0);  // the index symbol list
  sweep_temps(p.review_dir, 0, util::Sweep::shared);

  const long per_folder = s.metastock_per_folder;
  for (const auto& key : e.symbols) e.out_syms.push_back(e.display.at(key));

  if (ticked(e, "metastock")) {
    const fs::path out = e.dirs.at("metastock");
    auto stored = ms_layout::Layout::from_json(store->get_meta("ms_layout"));
    const MsFolders found = ms_folders(out, stored, *store);
    tell_foreign_folders(e, x, out, found.foreign, *store);
    if (stored)
      e.layout = std::move(*stored);
    else if (auto on_disk = ms_layout::Layout::from_disk(out, found.own))
      e.layout = std::move(*on_disk);
    else
      e.layout = ms_layout::Layout::fresh(e.out_syms, per_folder, found.taken);
    if (stored) learn_own_folders(e.layout, out, found.own);
    for (const auto& [old_sym, new_sym] : e.renames) e.layout.rename(old_sym, new_sym);
    auto placed = e.layout.place(e.out_syms, per_folder + OVERFLOW_SLACK, found.taken);
    e.assign = std::move(placed.assign);
    for (auto& note : placed.notes) e.layout_notes.push_back(std::move(note));
    // Stored before any data file is written: a stopped export keeps its stocks' folders.
    store->set_meta("ms_layout", e.layout.to_json());
    metastock::WriterOptions opt;
    opt.assign = e.assign;
    opt.folders = e.layout.folder_names();
    opt.index_store = _ms_index();
    e.ms = std::make_unique<metastock::MetaStockWriter>(out, e.out_syms, per_folder, std::move(opt));
  }

  if (ticked(e, "nt8")) {
    if (auto own = ms_layout::Layout::from_json(store->get_meta("nt8_layout")))
      e.nl = std::move(*own);
    else if (auto copy = ms_layout::Layout::from_json(store->get_meta("ms_layout")))
      e.nl = std::move(*copy);
    else
      e.nl = ms_layout::Layout::fresh(e.out_syms, per_folder);
    for (const auto& [old_sym, new_sym] : e.renames) e.nl.rename(old_sym, new_sym);
    e.nt = std::make_unique<nt8::NT8Export>(e.dirs.at("nt8"), x, store->get_meta("nt8_names"), e.nl,
                                            p.index_dir("nt8"), p.watchlist_dir("NinjaTrader8"));
    e.nt->set_daily_writers(s.export_workers);
    for (auto& note : e.nt->place(e.out_syms, per_folder)) e.layout_notes.push_back(std::move(note));
  }

  e.wl_members = _watchlist_members(e.display, {e.out_syms.begin(), e.out_syms.end()});

  if (ticked(e, "metastock") && s.indices) {
    for (const auto& [list, members] : e.wl_members) {
      const std::string folder = ascii::safe("WL_" + list);
      metastock::WriterOptions opt;
      opt.assign.emplace();
      for (const auto& sym : members) opt.assign->set(sym, folder);
      opt.folders = {folder};
      opt.remove_leftovers = false;
      opt.index_store = _ms_index();
      e.wl_ms[list] =
          std::make_unique<metastock::MetaStockWriter>(p.watchlist_dir("MetaStock"), members, ONE_FOLDER, std::move(opt));
    }
  }

  for (const auto& [list, members] : e.wl_members)
    for (const auto& sym : members) e.member_of[sym].push_back(list);
}

nt8::WatchlistMembers Runner::_watchlist_members(const DisplayMap& display, const std::set<std::string>& exported) {
  nt8::WatchlistMembers out;
  for (const auto& [list, keys] : store->watchlists()) {
    std::set<std::string> syms;
    for (const auto& k : keys) {
      const std::string sym = display.value_or(k, k);
      if (exported.contains(sym)) syms.insert(sym);
    }
    if (!syms.empty()) out[list] = {syms.begin(), syms.end()};
  }
  return out;
}

void Runner::_write_watchlist_files(const nt8::WatchlistMembers& wl_members,
                                    std::vector<std::pair<std::string, std::error_code>>* refused) {
  const fs::path dir = p.watchlist_dir("Lists");
  util::make_folders(dir);
  for (const auto& [list, symbols] : wl_members) {
    const std::string file = ascii::safe(list) + ".txt";
    try {
      ascii::_write_text(dir / file, list_text(symbols), false, util::AtLink::replace);
    } catch (const std::system_error& err) {
      logging::get("kestrix").warning("Watchlist {} not written: {}", list, err.what());
      if (refused) refused->emplace_back(file, err.code());
    }
  }
}

metastock::IndexStore Runner::_ms_index() {
  return {[this](const std::string& key) { return store->get_meta(key, std::string()).value_or(""); },
          [this](const std::string& key, const std::string& value) { store->set_meta(key, value); }};
}

}  // namespace kestrix::pipeline
