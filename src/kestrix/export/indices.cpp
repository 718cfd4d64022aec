// The index export of the closing: every stored index in every ticked format under a short
// file-safe symbol, and the list index_symbols.csv that says which symbol stands for which index.
//
// Symbols are given once and kept in meta index_symbol_map (JSON, name -> symbol): an index
// listed later never takes the symbol of one the user already charts, even when its name sorts
// first.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/indices/indices.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/json.hpp"

namespace kestrix::pipeline {
namespace {

namespace ascii = exporters::ascii;
namespace metastock = exporters::metastock;
namespace fs = std::filesystem;

constexpr std::string_view SYMBOL_MAP_KEY = "index_symbol_map";
constexpr std::string_view SYMBOL_LIST_FILE = "index_symbols.csv";

// The stored name -> symbol map; entries that are not a valid symbol, or repeat one, are left
// out, and so is anything when the text is absent or not a JSON object.
indices::IndexSymbols stored_symbols(const std::optional<std::string>& text) {
  indices::IndexSymbols out;
  if (!text) return out;
  const auto j = util::parse_json(*text, false);
  if (!j.is_object()) return out;
  std::set<std::string> seen;
  for (const auto& [name, sym] : j.items()) {
    if (!sym.is_string()) continue;
    const auto& s = sym.get_ref<const std::string&>();
    if (indices::valid_index_symbol(s) && seen.insert(s).second) out.set(name, s);
  }
  return out;
}

// The kept map with the new names added, as stored.
std::string symbols_json(const indices::IndexSymbols& kept, const indices::IndexSymbols& now) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, sym] : kept) j[name] = sym;
  for (const auto& [name, sym] : now) j[name] = sym;
  return util::dump(j, {.sort_keys = true});
}

// The MetaStock index tree: one folder (the last part of idx) beside whatever else its parent
// holds. Every index is written whole at every export, under the F number its folder index
// (kept in `index_store`, as for the stock folders) gives it, so a write the disk refuses
// leaves the folder's old files and its MASTER as they were. Its refusal, if the disk refused
// it, goes to refused as (folder name, reason, indices in it).
std::pair<std::vector<std::string>, std::vector<std::string>> write_metastock(
    const fs::path& idx, const indices::IndexSymbols& syms, const std::vector<bars::Bars>& frames,
    metastock::IndexStore index_store, std::vector<std::pair<std::string, std::string>>& refused,
    std::size_t& count) {
  const std::string folder = idx.filename().string();
  metastock::WriterOptions opt;
  opt.assign.emplace();
  std::vector<std::string> symbols;
  for (const auto& [name, sym] : syms) {
    symbols.push_back(sym);
    opt.assign->set(sym, folder);
  }
  opt.folders = {folder};
  opt.remove_leftovers = false;
  opt.index_store = std::move(index_store);
  metastock::MetaStockWriter w(idx.parent_path(), symbols, ONE_FOLDER, std::move(opt));
  std::size_t i = 0;
  for (const auto& [name, sym] : syms) {
    const bars::Bars& b = frames[i++];
    if (!b.empty()) w.add(sym, indices::index_title(name), b);
  }
  auto warnings = w.finish(true);
  refused = w.refused();
  count = symbols.size();
  return {std::move(warnings), w.locked()};
}

// One index's whole file in text format f (nt8 through nt).
void write_text(std::string_view f, const fs::path& d, const std::string& sym, const bars::Bars& b,
                exporters::nt8::NT8Export* nt, const config::Settings& s) {
  if (f == "csv") ascii::write_csv(d, sym, b);
  if (f == "nt8" && nt) nt->write_index(sym, b);
  if (f == "amibroker") ascii::write_amibroker(d, sym, b);
  if (f == "corvtool") ascii::write_corvtool(d, sym, b, s.corvtool);
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> Runner::_export_indices(
    const std::vector<std::string>& fmts, exporters::nt8::NT8Export* nt, std::vector<RefusedFolder>* refused) {
  const std::vector<std::string> names = store->index_names();
  if (names.empty()) return {};

  const indices::IndexSymbols kept = stored_symbols(store->get_meta(SYMBOL_MAP_KEY));
  const indices::IndexSymbols syms = indices::index_symbols(names, kept);
  const std::string map_text = symbols_json(kept, syms);
  if (store->get_meta(SYMBOL_MAP_KEY) != map_text) store->set_meta(SYMBOL_MAP_KEY, map_text);

  std::vector<bars::Bars> frames;
  frames.reserve(syms.size());
  for (const auto& [name, sym] : syms) frames.push_back(store->index_frame(name));

  std::vector<std::string> warnings, locked;
  if (ticked(fmts, "metastock")) {
    const fs::path idx = p.index_dir("metastock");
    std::vector<std::pair<std::string, std::string>> ms_refused;
    std::size_t count = 0;
    std::tie(warnings, locked) = write_metastock(idx, syms, frames, _ms_index(), ms_refused, count);
    for (const auto& [folder, why] : ms_refused)
      if (refused) refused->push_back({shown_path(idx.parent_path() / folder, s), why, count});
  }

  for (const auto& f : fmts) {
    if (f == "metastock") continue;
    const fs::path d = p.index_dir(f);
    if (f != "nt8") util::make_folders(d);
    std::size_t i = 0;
    for (const auto& [name, sym] : syms) {
      const bars::Bars& b = frames[i++];
      if (b.empty()) continue;
      try {
        write_text(f, d, sym, b, nt, s);
      } catch (const std::system_error&) {
        locked.push_back("INDICES/" + sym);
      }
    }
  }

  try {
    const fs::path list = p.export_root() / "Indices" / SYMBOL_LIST_FILE;
    util::make_folders(list.parent_path());
    std::vector<std::vector<std::string>> cols(2);
    for (const auto& [name, sym] : syms) {
      cols[0].push_back(name);
      cols[1].push_back(sym);
    }
    ascii::_write_rows(list, {"index", "symbol"}, cols, false, ",", true, util::AtLink::replace);
  } catch (const std::system_error&) {
    // The list only explains the symbols; the index files themselves are written.
  }
  return {std::move(warnings), std::move(locked)};
}

}  // namespace kestrix::pipeline
