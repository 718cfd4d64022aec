// Symbols of an export: which stocks are written, under which file symbol, from which pieces
// of raw history, with which events, in which order, and which file symbols of the last export
// were replaced by a new one.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "kestrix/export/export.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Ends with "-RE" and then nothing but decimal digits: a rights entitlement's symbol.
bool rights_entitlement(std::string_view sym) {
  while (!sym.empty() && is_digit(sym.back())) sym.remove_suffix(1);
  return sym.ends_with("-RE");
}

// 12 characters, "INE", and a security type (8th and 9th characters) other than "01".
bool non_equity_isin(std::string_view isin) {
  return isin.size() == 12 && isin.starts_with("INE") && isin.substr(7, 2) != "01";
}

}  // namespace

void Runner::_export_symbols(ExportRun& e) {
  e.smap = corpactions::SymbolMap(store->symbol_changes());
  e.ranges = store->symbol_ranges(s.series);

  std::vector<std::string> raw;
  raw.reserve(e.ranges.size());
  for (const auto& [sym, range] : e.ranges) raw.push_back(sym);
  for (auto& [key, pieces] : e.smap.pieces(raw)) {
    std::vector<corpactions::SymbolPiece> kept;
    for (const auto& piece : pieces) {
      const auto it = e.ranges.find(piece.symbol);
      if (it != e.ranges.end() && it->second.first < piece.to && it->second.last >= piece.from) kept.push_back(piece);
    }
    if (!kept.empty()) e.pieces.set(key, std::move(kept));
  }

  std::vector<std::string> keys;
  keys.reserve(e.pieces.size());
  for (const auto& [key, pieces] : e.pieces) keys.push_back(key);
  e.display = display_symbols(keys);
  e.excluded = _excluded(keys, e.display);
  for (const auto& [key, reason] : e.excluded) e.pieces.erase(key);

  e.manual = _manual(e.display);
  const corpactions::EventOverrides confirmed = _auto();
  e.events = corpactions::events_by_symbol(*store, e.smap, e.manual, &confirmed);

  // In the order of the display symbols (a stable sort over the pieces' order).
  std::vector<std::pair<const std::string*, const std::string*>> order;  // display symbol, key
  order.reserve(e.pieces.size());
  for (const auto& [key, pieces] : e.pieces) order.emplace_back(&e.display.at(key), &key);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  DisplayMap current;
  e.symbols.reserve(order.size());
  for (const auto& [sym, key] : order) {
    e.symbols.push_back(*key);
    current.set(*key, *sym);
  }
  e.renames = _renames(e.smap, current);
}

TextPairs Runner::_excluded(const std::vector<std::string>& keys, const DisplayMap& display) {
  TextPairs out;
  if (x != "BSE") return out;
  const auto codes = store->scrip_codes();
  const std::set<std::string> equity(codes.begin(), codes.end());
  const auto isins = store->isins();
  const auto info = store->latest_info();

  std::vector<ExcludedRow> rows;
  for (const auto& k : keys) {
    const std::string sym = display.value_or(k, k);
    store::TickerName tn;
    if (auto it = info.find(k); it != info.end()) tn = it->second;
    std::string reason;
    if (rights_entitlement(sym) || rights_entitlement(util::ascii_upper(tn.ticker))) {
      reason = "rights entitlement";
    } else if (!equity.empty() && !equity.contains(k)) {
      const auto isin_it = isins.find(k);
      const std::string isin = isin_it == isins.end() ? "" : isin_it->second;
      const auto digits = std::count_if(sym.begin(), sym.end(), is_digit);
      if (non_equity_isin(isin))
        reason = "not an equity ISIN (" + isin + ")";
      else if (digits >= 3 && _clean_symbol(tn.name.empty() ? sym : tn.name) == sym)
        reason = "debt-like code, not in BSE equity list";
    }
    if (reason.empty()) continue;
    out.set(k, reason);
    rows.push_back({sym, k, reason});
  }
  std::sort(rows.begin(), rows.end(), [](const ExcludedRow& a, const ExcludedRow& b) { return a.key < b.key; });
  _excluded_list = std::move(rows);
  return out;
}

TextPairs Runner::_renames(const corpactions::SymbolMap& smap, const DisplayMap& current) {
  TextPairs out;
  nlohmann::ordered_json prev;
  try {
    prev = util::parse_json(store->get_meta("display_map").value_or(""));
  } catch (const nlohmann::json::exception&) {
    return out;  // absent, empty or unreadable: no earlier export to compare with
  }
  if (!prev.is_object() || prev.empty()) return out;

  std::set<std::string> now;
  for (const auto& [key, sym] : current) now.insert(sym);
  for (const auto& [key, value] : prev.items()) {
    if (!value.is_string()) continue;
    const std::string old = value.get<std::string>();
    if (x == "BSE") {
      const std::string* sym = current.find(key);
      if (sym && !sym->empty() && *sym != old && !now.contains(old)) out.set(old, *sym);
    } else {
      if (now.contains(old)) continue;
      const std::string sym = smap.resolve(old, 0);
      if (sym != old && now.contains(sym)) out.set(old, sym);
    }
  }
  return out;
}

}  // namespace kestrix::pipeline
