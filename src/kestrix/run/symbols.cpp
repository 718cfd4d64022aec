// Display symbols and the event overrides of a run.
#include <map>

#include "kestrix/run/pipeline.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::pipeline {
namespace {

// An empty text is not a code, so _manual looks it up like a symbol.
bool is_code(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string _clean_symbol(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Blanks, dots and other marks are dropped, not replaced: "M&M Ltd." becomes "M&MLTD". The
  // result can be empty, and callers must have a fallback.
  for (char c : util::ascii_upper(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '&' || c == '-') out.push_back(c);
  }
  return out;
}

DisplayMap Runner::display_symbols(const std::vector<std::string>& keys) {
  DisplayMap out;
  if (x != "BSE") {
    for (const auto& k : keys) out.set(k, k);
    return out;
  }
  const auto info = store->latest_info();
  std::vector<std::string> base;
  base.reserve(keys.size());
  // The uses must be counted over all keys before any symbol is given out, so that every key
  // sharing a symbol gets the suffix, the first included: 111 and 222, both "ABC", become
  // "ABC_111" and "ABC_222".
  std::map<std::string, int> uses;
  for (const auto& k : keys) {
    std::string b;
    if (auto it = info.find(k); it != info.end()) {
      b = _clean_symbol(it->second.ticker);
      if (b.empty()) b = _clean_symbol(it->second.name);
    }
    if (b.empty()) b = k;
    ++uses[b];
    base.push_back(std::move(b));
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    out.set(keys[i], uses[base[i]] > 1 ? base[i] + "_" + keys[i] : base[i]);
  return out;
}

void Runner::_name_refused_manual() {
  // The flag is set only once a refusal is logged, so the warning comes once per Runner, while a
  // usable file is checked again on each call.
  if (read_only_ || manual_named_) return;
  const auto refused = util::not_a_file(p.manual_actions_path);
  if (!refused) return;
  manual_named_ = true;
  log().warning("{}: {} cannot be read: {}; it is left as it is and no manual corporate action is applied; "
                "remove it, and the next run makes a new file for your corrections",
                x, p.manual_actions_path.filename().string(), refused->message());
}

corpactions::EventOverrides Runner::_manual(const DisplayMap& display) {
  _name_refused_manual();
  // A run that only reads (the health report) leaves a missing file for the next update to make.
  std::error_code ec;
  // Overrides already held in _export_manual win, and the file is then not loaded.
  corpactions::EventOverrides file = _export_manual ? *_export_manual
                                     : read_only_ && !std::filesystem::exists(p.manual_actions_path, ec)
                                         ? corpactions::EventOverrides{}
                                         : corpactions::load_manual(p.manual_actions_path);
  if (x != "BSE") return file;

  // Upper-case symbol -> scrip code: display symbols first, then tickers not taken yet.
  std::map<std::string, std::string> lookup;
  for (const auto& [key, sym] : display) lookup[util::ascii_upper(sym)] = key;
  // emplace leaves an existing entry alone, so a ticker never takes a symbol that is already on
  // display for another key.
  for (const auto& [key, tn] : store->latest_info())
    if (!tn.ticker.empty()) lookup.emplace(util::ascii_upper(tn.ticker), key);

  corpactions::EventOverrides out;
  for (const auto& [sd, factor] : file) {
    const auto& [sym, date] = sd;
    // A scrip code passes through as written, and so does a symbol the lookup does not know: its
    // override is kept under that name, not dropped.
    std::string key = sym;
    if (!is_code(sym)) {
      if (auto it = lookup.find(util::ascii_upper(sym)); it != lookup.end()) key = it->second;
    }
    out.set({key, date}, factor);
  }
  return out;
}

corpactions::EventOverrides Runner::_auto() { return crossfix::load(s, x); }

}  // namespace kestrix::pipeline
