// Reader of the exchanges' daily price files ("bhavcopy").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrix::bhavcopy {

// One instrument and series of one exchange day, as the daily file gives it.
struct DayRow {
  std::string symbol;  // NSE symbol, or BSE scrip code
  std::string series;  // NSE series code; BSE "EQ" or "SM"
  std::int64_t date = 0;  // YYYYMMDD
  double open = 0, high = 0, low = 0, close = 0;
  std::int64_t volume = 0;
  std::string isin;    // "" when the file has none
  std::string name;    // "" when the file has none
  std::string ticker;  // BSE's short symbol (UDiFF files), else ""
  std::optional<double> prev;  // the exchange's own previous close, when given
};

// One exchange day: rows in file order, unique by (symbol, series).
using ParsedDay = std::vector<DayRow>;

}  // namespace kestrix::bhavcopy
