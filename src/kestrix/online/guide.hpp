// The short how-to texts of the Help list: the daily routine and the NinjaTrader 8 import
// guide. Constants only.
#pragma once

#include <string_view>

#include "kestrix/exporters/nt8.hpp"

namespace kestrix::guide {

// What to do each day, in four steps, then the export folders (34 lines, each ending with a
// line feed; paths inside the data folder written with "/").
inline constexpr std::string_view DAILY_USE = R"(DAILY USE - about a minute a day
================================

1. Let the program update
   Turn on "Automatic daily update" once (default 19:30, after NSE and BSE publish).
   Every weekday it downloads the new day, applies new splits, bonuses and symbol
   changes, and updates every folder. The PC must be on; missed days are caught up
   on the next run. Or click "Download / Update now" whenever you like.

2. Check the Status box
   "Last trading day" should be today's (or the last trading) date. Click
   "Health status" now and then (or whenever something looks odd): it checks the
   new days in every program's files and lists any problem first, with what to do.

3. Bring the new day into your charting software
   MetaStock   Nothing to do. Open the folder as usual; it is already updated.
               (Close MetaStock during the update, or that folder waits a day.)
   NinjaTrader Tools > Import > Historical Data > select all files in
               exports/NSE/Stocks/NinjaTrader8/DAILY and Import. Also import
               .../NinjaTrader8/REIMPORT if it has files (stocks with a new split
               or bonus).
               See the "NinjaTrader 8 guide" button for full steps.
   AmiBroker   File > Import ASCII > exports/NSE/Stocks/AmiBroker/_latest_day.txt with
               format KESTRIX.format. After a split or bonus, re-import the stocks
               listed in review/history_changed_since_last_export.txt.
   Corvantis Data Tool / CSV   The files are updated in place; reopen them.

4. Once a week (2 minutes)
   Open Tools & help > Review list. unexplained_price_jumps.csv shows days where a price
   halved or doubled with no recorded split or bonus. If one is a real split the
   exchange missed, add it with "Manual adjustments".

Folders: exports/NSE/Stocks/<program>, exports/NSE/Indices/<program>,
exports/NSE/Watchlists. BSE: the same under exports/BSE/.
)";

// The NinjaTrader 8 import guide: the export's own read-me, the very text written as
// README_NT8.txt, so the window and the file never differ.
inline constexpr std::string_view NT8_GUIDE = exporters::nt8::README;

}  // namespace kestrix::guide
