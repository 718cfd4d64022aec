// Corporate actions, symbol changes and each stock's event map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrix::corpactions {

// A YYYYMMDD-shaped value after every real date: the open end of a piece.
inline constexpr std::int64_t OPEN_END = 99999999;

// One raw symbol's date range: from inclusive, to exclusive.
struct SymbolPiece {
  std::string symbol;
  std::int64_t from = 0;
  std::int64_t to = OPEN_END;
  bool operator==(const SymbolPiece&) const = default;
};

// One exchange rename: from `date` on, `old` trades as `new_`.
struct SymbolChange {
  std::string old;
  std::string new_;
  std::int64_t date = 0;
  bool operator==(const SymbolChange&) const = default;
};

}  // namespace kestrix::corpactions
