// The review files an export leaves for the user in the exchange's review folder, and the rule
// that one file the system cannot write costs a warning, not the export.
//
// Every file is UTF-8 without a byte-order mark, every line ends with CR LF; CSV fields are
// quoted only when they must be. A text file without entries is zero bytes.
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/logging.hpp"
#include "kestrix/export/export.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"

namespace kestrix::pipeline {
namespace {

namespace ascii = exporters::ascii;
namespace fs = std::filesystem;

using Columns = std::vector<std::vector<std::string>>;

constexpr std::string_view SYMBOL_CHANGED = "Symbol changed:";

// A stored ex-date as YYYY-MM-DD, empty for 0. Throws std::invalid_argument for another value
// that is no date.
std::string ex_date_text(std::int64_t d) {
  if (d == 0) return {};  // an ex-date that could not be read: the subject gives its text
  if (!util::valid_ymd(d)) throw std::invalid_argument(fmt::format("review row with a bad ex-date: {}", d));
  return fmt::format("{:04}-{:02}-{:02}", util::year_of(d), util::month_of(d), util::day_of(d));
}

// A day's digits cut as YYYY-MM-DD: first four, next two, the rest.
std::string day_text(std::int64_t d) {
  const std::string t = std::to_string(d);
  const auto part = [&](std::size_t from, std::size_t n) { return from < t.size() ? t.substr(from, n) : ""; };
  return part(0, 4) + "-" + part(4, 2) + "-" + part(6, std::string::npos);
}

// The entries one per line, each ended by CR LF; nothing at all for none.
std::string lines(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + "\r\n";
  return out;
}

}  // namespace

void _warn_not_written(std::string_view name, const std::system_error& err, std::vector<std::string>& warnings,
                       std::vector<std::pair<std::string, std::error_code>>* refused) {
  std::string warning = fmt::format("{} not written: {}", name, err.what());
  logging::get("kestrix").warning("{}", warning);
  warnings.push_back(std::move(warning));
  if (refused) refused->emplace_back(std::string(name), err.code());
}

bool _written_or_warned(std::string_view name, std::vector<std::string>& warnings,
                        const std::function<void()>& write,
                        std::vector<std::pair<std::string, std::error_code>>* refused) {
  try {
    write();
    return true;
  } catch (const std::system_error& err) {
    _warn_not_written(name, err, warnings, refused);
    return false;
  }
}

void Runner::_write_reports(const std::vector<std::pair<std::string, std::int64_t>>& gaps,
                            const std::vector<std::string>& changed, std::vector<std::string>& warnings,
                            const DisplayMap* display,
                            std::vector<std::pair<std::string, std::error_code>>* refused) {
  const fs::path dir = p.review_dir;
  if (!_written_or_warned("review folder", warnings, [&] { util::make_folders(dir); }, refused)) return;
  const bool bse = x == "BSE";
  const auto shown = [&](const std::string& key) {
    const std::string* sym = display ? display->find(key) : nullptr;
    return sym && !sym->empty() ? *sym : key;
  };
  const auto csv = [&](std::string_view file, const std::vector<std::string>& header, const Columns& cols) {
    const auto write = [&] { ascii::_write_rows(dir / file, header, cols, false, ",", true, util::AtLink::replace); };
    _written_or_warned(file, warnings, write, refused);
  };
  const auto text = [&](std::string_view file, const std::vector<std::string>& entries) {
    const auto write = [&] { ascii::_write_text(dir / file, lines(entries), false, util::AtLink::replace); };
    _written_or_warned(file, warnings, write, refused);
  };

  Columns review(bse ? 4 : 3);
  for (const auto& item : store->review_items()) {
    std::size_t c = 0;
    if (bse) review[c++].push_back(shown(item.symbol));
    review[c++].push_back(item.symbol);
    review[c++].push_back(ex_date_text(item.ex_date));
    review[c].push_back(item.subject);
  }
  if (bse)
    csv("corporate_actions_to_review.csv", {"ticker", "scrip_code", "ex_date", "subject"}, review);
  else
    csv("corporate_actions_to_review.csv", {"symbol", "ex_date", "subject"}, review);

  Columns jumps(2);
  for (const auto& [sym, day] : gaps) {
    jumps[0].push_back(sym);
    jumps[1].push_back(day_text(day));
  }
  csv("unexplained_price_jumps.csv", {"symbol", "date"}, jumps);
  text("history_changed_since_last_export.txt", changed);

  if (bse) {
    Columns excluded(3);
    for (const auto& row : _excluded_list.value_or(std::vector<ExcludedRow>{})) {
      excluded[0].push_back(row.symbol);
      excluded[1].push_back(row.key);
      excluded[2].push_back(row.reason);
    }
    csv("excluded_instruments.csv", {"symbol", "scrip_code", "reason"}, excluded);
    Columns old(2);
    for (const auto& code : store->backfill_mismatches()) {
      old[0].push_back(code);
      old[1].push_back(shown(code));
    }
    csv("old_history_not_used.csv", {"scrip_code", "ticker"}, old);
  }

  std::vector<std::string> applied;
  for (const auto& w : warnings)
    if (w.starts_with(SYMBOL_CHANGED)) applied.push_back(w);
  text("symbol_changes_applied.txt", applied);
  const std::vector<std::string> all = warnings;  // the last file cannot list its own failure
  text("export_warnings.txt", all);
}

}  // namespace kestrix::pipeline
