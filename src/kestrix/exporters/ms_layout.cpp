/*
 * Builds, grows and stores the map from symbols to export folders. A layout comes from stored
 * JSON, from the folders on disk or from an even split of the symbols; place then gives new
 * symbols a folder, and learn and rename add entries for symbols found or renamed later. All of
 * them work on the same two members, folders and assign. The order of folders matters: _base_for
 * scans it to choose a family, and place fills a family's folders in that order.
 */
#include "kestrix/exporters/ms_layout.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::ms_layout {

namespace {

using Json = nlohmann::ordered_json;

bool is_base(const LayoutFolder& f) { return f.base == f.name; }

// Only name is lowered here, so the entries of taken must be in lower case already; otherwise a
// clash goes unseen.
bool in_use(const std::set<std::string>& taken, const std::string& name) {
  return taken.contains(util::ascii_lower(name));
}

std::optional<LayoutFolder> folder_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"name", "first", "base"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  LayoutFolder f{j["name"].get<std::string>(), j["first"].get<std::string>(), j["base"].get<std::string>()};
  // first is not checked, being a symbol that is only compared here and never becomes part of a
  // path.
  if (!metastock::plain_folder_name(f.name) || !metastock::plain_folder_name(f.base)) return std::nullopt;
  return f;
}

}  // namespace

std::optional<Layout> Layout::from_json(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  Json j;
  try {
    j = util::parse_json(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || !j.contains("folders") || !j.contains("assign")) return std::nullopt;
  const Json& jf = j["folders"];
  const Json& ja = j["assign"];
  if (!jf.is_array() || !ja.is_object()) return std::nullopt;
  Layout out;
  // One bad entry, here or among the assignments, gives up the whole layout rather than keeping
  // part of it.
  for (const auto& f : jf) {
    auto folder = folder_from_json(f);
    if (!folder) return std::nullopt;
    out.folders.push_back(std::move(*folder));
  }
  for (const auto& [sym, folder] : ja.items()) {
    if (!folder.is_string() || !metastock::plain_folder_name(folder.get_ref<const std::string&>())) return std::nullopt;
    out.assign.set(sym, folder.get<std::string>());
  }
  return out;
}

std::string Layout::to_json() const {
  Json folders_json = Json::array();
  for (const auto& f : folders) folders_json.push_back(Json{{"name", f.name}, {"first", f.first}, {"base", f.base}});
  Json assign_json = Json::object();
  for (const auto& [sym, folder] : assign) util::append_member(assign_json, sym, folder);
  Json j = Json::object();
  j["folders"] = std::move(folders_json);
  j["assign"] = std::move(assign_json);
  return util::dump(j);
}

std::optional<Layout> Layout::from_disk(const fs::path& out_dir, const std::set<std::string>& own) {
  if (!fs::exists(out_dir)) return std::nullopt;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(out_dir)) entries.push_back(e.path());
  // The order a directory is listed in is unspecified, and below the first folder to list a symbol
  // gets it, so the order must be fixed. The exact name breaks the tie between names that differ
  // only in case.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    const std::string an = a.filename().string(), bn = b.filename().string();
    const std::string al = util::ascii_lower(an), bl = util::ascii_lower(bn);
    return al != bl ? al < bl : an < bn;
  });
  Layout out;
  for (const auto& path : entries) {
    const std::string name = path.filename().string();
    if (!own.contains(name) || !fs::is_directory(path) || !metastock::is_stock_folder(name) ||
        !fs::is_regular_file(path / "MASTER"))
      continue;
    std::vector<std::string> symbols;
    if (const auto listed = metastock::read_own_listing(path))
      for (const auto& [sym, e] : *listed) symbols.push_back(sym);
    else
      symbols = read_folder_symbols(path);
    if (symbols.empty()) continue;
    // Each folder found becomes a base of its own, an overflow folder such as 03b_I-N too, since
    // its family is not read from its name.
    out.folders.push_back({name, *std::min_element(symbols.begin(), symbols.end()), name});
    for (const auto& sym : symbols)
      if (!out.assign.contains(sym)) out.assign.set(sym, name);
  }
  if (out.folders.empty()) return std::nullopt;
  // _base_for takes the last base whose first is not above the symbol, which finds the right range
  // only when folders ascend by first.
  std::stable_sort(out.folders.begin(), out.folders.end(),
                   [](const LayoutFolder& a, const LayoutFolder& b) { return a.first < b.first; });
  return out;
}

Layout Layout::fresh(std::vector<std::string> symbols, long per_folder, const std::set<std::string>& taken) {
  std::sort(symbols.begin(), symbols.end());
  // The lower bound keeps the loop's step above zero; with a step of 0 it would never end. With
  // 500 per folder, 1,200 symbols make blocks of 500, 500 and 200.
  const auto per = static_cast<std::size_t>(std::clamp(per_folder, 1L, 65000L));
  Layout out;
  for (std::size_t start = 0, block = 1; start < symbols.size(); start += per, ++block) {
    const std::size_t end = std::min(start + per, symbols.size());
    std::string name = metastock::_block_name(block, symbols[start], symbols[end - 1]);
    while (in_use(taken, name)) name = metastock::_block_name(++block, symbols[start], symbols[end - 1]);
    out.folders.push_back({name, symbols[start], name});
    for (std::size_t i = start; i < end; ++i) out.assign.set(symbols[i], name);
  }
  return out;
}

std::string Layout::_base_for(const std::string& sym) const {
  const LayoutFolder* chosen = nullptr;
  const LayoutFolder* first_base = nullptr;
  for (const auto& f : folders) {
    if (!is_base(f)) continue;
    if (!first_base) first_base = &f;
    if (f.first <= sym) chosen = &f;
  }
  if (chosen) return chosen->name;
  if (first_base) return first_base->name;
  return folders.empty() ? std::string() : folders.front().base;
}

Layout::Placement Layout::place(const std::vector<std::string>& symbols, long cap,
                                const std::set<std::string>& taken) {
  // The set drops duplicates and sorts the symbols, so which new ones get the last free places
  // does not depend on the order given.
  const std::set<std::string> current(symbols.begin(), symbols.end());
  if (folders.empty()) {
    const std::string first = current.empty() ? std::string("A") : *current.begin();
    std::string name;
    for (std::size_t n = 1; name.empty() || in_use(taken, name); ++n)
      name = fmt::format("{:02d}_{}-Z", n, metastock::_folder_char(first));
    folders.push_back({name, first, name});
  }
  // An overflow name passes over another program's folder and its own family's folders; a
  // folder of the layout that is of another family by that name is joined.
  auto free_name = [&](const std::string& name, const std::string& base) {
    return !in_use(taken, name) && std::none_of(folders.begin(), folders.end(), [&](const LayoutFolder& f) {
             return f.name == name && f.base == base;
           });
  };
  // Only symbols of this call count towards cap: an assigned stock that is not among them takes no
  // room, though it keeps its entry.
  std::unordered_map<std::string, long> count;
  for (const auto& [sym, folder] : assign)
    if (current.count(sym)) ++count[folder];

  Placement out;
  for (const auto& sym : current) {
    if (assign.contains(sym)) continue;
    const std::string base = _base_for(sym);
    std::string target;
    std::size_t family = 0;
    for (const auto& f : folders) {
      if (f.base != base) continue;
      // Full folders count as well, the base included, so the total is the first k to try for an
      // overflow name: a base alone gives 1 and so 03b_I-N, a base with one overflow folder gives
      // 2 and so 03c_I-N.
      ++family;
      if (target.empty() && count[f.name] < cap) target = f.name;
    }
    if (target.empty()) {
      int k = static_cast<int>(family);
      while (!free_name(_overflow_name(base, k), base)) ++k;
      target = _overflow_name(base, k);
      // The name may already be in folders under another base; count goes by name, so both entries
      // share one total.
      folders.push_back({target, sym, base});
      out.notes.push_back(fmt::format(
          "MetaStock folder {} is full ({} stocks); new stocks in its range now go to {}.", base, cap, target));
    }
    assign.set(sym, target);
    // Counted at once, so that the next symbol of the loop sees the place as used.
    ++count[target];
  }
  // Every symbol has an entry by now, so find has one to give. This second pass restores the
  // caller's order, which the sorted set lost.
  for (const auto& sym : symbols)
    if (!out.assign.contains(sym)) out.assign.set(sym, *assign.find(sym));
  return out;
}

void Layout::learn(const std::string& folder, const std::vector<std::string>& symbols) {
  std::vector<std::string> unknown;
  for (const auto& sym : symbols)
    if (!assign.contains(sym)) unknown.push_back(sym);
  if (unknown.empty()) return;
  if (std::none_of(folders.begin(), folders.end(), [&](const LayoutFolder& f) { return f.name == folder; })) {
    const std::string first = *std::min_element(unknown.begin(), unknown.end());
    // Without this test _base_for would answer with the base named by the first entry, and the new
    // folder would join a family that has no base folder in the layout.
    const bool any_base = std::any_of(folders.begin(), folders.end(), is_base);
    folders.push_back({folder, first, any_base ? _base_for(first) : folder});
  }
  for (const auto& sym : unknown) assign.set(sym, folder);
}

void Layout::rename(const std::string& old_sym, const std::string& new_sym) {
  const std::string* folder = assign.find(old_sym);
  if (!folder || assign.contains(new_sym)) return;
  // Copied first because folder points into assign, which the next line changes.
  const std::string target = *folder;
  assign.set(new_sym, target);
}

std::vector<std::string> Layout::folder_names() const {
  std::vector<std::string> out;
  out.reserve(folders.size());
  for (const auto& f : folders) out.push_back(f.name);
  return out;
}

std::vector<std::string> read_folder_symbols(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : metastock::read_folder_entries(folder))
    if (!e.sym.empty()) out.push_back(std::move(e.sym));
  return out;
}

std::string _overflow_name(std::string_view base, int k) {
  const auto cut = base.find('_');
  // A base without an underscore is all head, and the result then ends in one: ABC with k 1 gives
  // ABCb_.
  const std::string_view head = cut == std::string_view::npos ? base : base.substr(0, cut);
  const std::string_view tail = cut == std::string_view::npos ? std::string_view() : base.substr(cut + 1);
  // k 25 gives z itself and 26 goes on with z2, so no two values of k from 0 up share a letter
  // part.
  const std::string letter = k <= 25 ? std::string(1, static_cast<char>(97 + k)) : fmt::format("z{}", k - 24);
  return fmt::format("{}{}_{}", head, letter, tail);
}

}  // namespace kestrix::exporters::ms_layout
