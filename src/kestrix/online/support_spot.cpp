// The spot-check sheet.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrix/adjust/adjust.hpp"
#include "kestrix/exchange/corpactions.hpp"
#include "kestrix/run/pipeline.hpp"
#include "kestrix/platform/clock.hpp"
#include "kestrix/adjust/quality.hpp"
#include "kestrix/store/store.hpp"
#include "kestrix/online/support.hpp"
#include "kestrix/util/calendar.hpp"
#include "kestrix/util/csv.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/sample.hpp"
#include "kestrix/util/text.hpp"

namespace fs = std::filesystem;

namespace kestrix::support {
namespace {

// The order here must match the cells that _add_rows builds by position; stocks and indices share
// these eight columns and are told apart by type.
const std::vector<std::string> HEADER{"type", "symbol", "date", "open", "high", "low", "close", "volume"};

// A price as a float prints; a missing one as an empty field.
std::string _price(double x) { return std::isnan(x) ? std::string() : util::float_text(x); }

// One line per bar of b, oldest first.
void _add_rows(std::string& out, std::string_view type, std::string_view symbol, const bars::Bars& b) {
  for (std::size_t i = 0; i < b.size(); ++i)
    out += util::csv_line({std::string(type), std::string(symbol), util::dmy(b.d[i]),
                           _price(b.o[i]), _price(b.h[i]), _price(b.l[i]), _price(b.c[i]), std::to_string(b.v[i])});
}

// Today's stocks that still trade: at least one piece whose raw symbol's own last bar (over the
// whole database) is on or after the newest "ok" day.
corpactions::PieceMap _trading(const corpactions::PieceMap& pieces,
                               const std::map<std::string, store::DateRange>& ranges, std::int64_t last_ok) {
  // pieces groups raw symbols by stock while ranges is looked up by raw symbol, so a renamed stock
  // passes through whichever piece still has recent bars. With last_ok 20240510, pieces ending
  // 20230131 and 20240510 keep the stock, and its whole list goes into the result, the old piece
  // included.
  corpactions::PieceMap out;
  for (const auto& [key, list] : pieces) {
    const bool trades = std::any_of(list.begin(), list.end(), [&](const corpactions::SymbolPiece& piece) {
      const auto it = ranges.find(piece.symbol);
      return it != ranges.end() && it->second.last >= last_ok;
    });
    if (trades) out[key] = list;
  }
  return out;
}

}  // namespace

fs::path spot_check(pipeline::Runner& runner, int n, int days, std::optional<std::uint64_t> seed) {
  store::Store& st = *runner.store;
  const std::vector<std::string>& series = runner.s.series;

  const corpactions::SymbolMap smap(st.symbol_changes());
  const auto ranges = st.symbol_ranges(series);
  // With no "ok" day the threshold is 0, which any dated range reaches, so no stock is dropped as
  // no longer trading.
  const std::int64_t last_ok = st.last_ok_day().value_or(0);
  std::vector<std::string> raw;
  for (const auto& [sym, range] : ranges) raw.push_back(sym);
  const corpactions::PieceMap kept = _trading(smap.pieces(raw), ranges, last_ok);

  std::vector<std::string> keys;
  for (const auto& [key, list] : kept) keys.push_back(key);
  const pipeline::DisplayMap display = runner.display_symbols(keys);
  const corpactions::EventMap events = corpactions::events_by_symbol(st, smap, runner._manual(display));

  // A draw depends on the order of the list, so sorting fixes that order and lets the same seed
  // repeat its sample.
  std::sort(keys.begin(), keys.end());
  std::string sheet = util::csv_line(HEADER);
  const corpactions::ExDateFactors none;
  for (const auto& key : util::sample_seeded(std::move(keys), n, seed)) {
    const corpactions::ExDateFactors* ev = events.find(key);
    // The bars of all the stock's pieces are adjusted before anything is cut. The cut comes last,
    // so days counts the bars that quality::check returned, not the stored ones.
    const bars::BarFrame adjusted = adjust::apply(st.bars_for(*kept.find(key), series), ev ? *ev : none);
    const bars::BarFrame clean = quality::check(adjusted).first;
    const std::string* shown = display.find(key);
    _add_rows(sheet, "stock", shown ? *shown : key, bars::tail(clean, days));
  }
  // Indices go in without adjustment or quality check, in the order of index_names; a main index
  // that is not stored is simply absent.
  for (const auto& name : st.index_names()) {
    if (std::find(std::begin(MAIN_INDICES), std::end(MAIN_INDICES), name) == std::end(MAIN_INDICES)) continue;
    _add_rows(sheet, "index", name, bars::tail(st.index_frame(name), days));
  }

  const util::DateTime now = util::local_now(runner.clock().wall());
  // The name holds the date alone, so a second run on the same day replaces the first sheet.
  const fs::path path = runner.p.review_dir / fmt::format("spot_check_{}.csv", now.date);
  util::make_folders(runner.p.review_dir);
  util::write_file_atomic(path, sheet);
  return path;
}

}  // namespace kestrix::support
