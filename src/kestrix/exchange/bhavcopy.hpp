// Reader of the exchanges' daily price files ("bhavcopy").
//
// Turns the bytes of one NSE or BSE daily file, in the layout before or after the July 2024
// change ("UDiFF"), zipped or plain, into one normalised row per instrument and series.
// Pure functions: no network, no storage, no shared state; any thread may call them.
// Every failure is a std::runtime_error whose message says what is wrong with the file;
// a file of another day (WrongDay) and a zip of several price files (SeveralFiles) have
// classes of their own, so that the caller can say which day was answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/util/csv.hpp"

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

// The columns of a day table, in order.
inline constexpr std::array<std::string_view, 12> COLUMNS{
    "symbol", "series", "date", "open", "high", "low", "close", "volume", "isin", "name", "ticker", "prev"};
// BSE groups stored as series "SM" (SME platform).
inline constexpr std::array<std::string_view, 5> BSE_SME_GROUPS{"MS", "M", "MT", "IF", "IT"};
// BSE groups that are not shares.
inline constexpr std::array<std::string_view, 2> BSE_DEBT_GROUPS{"F", "G"};
// A zip member larger than this is refused (a day file is under 5 MB).
inline constexpr std::uint64_t MAX_MEMBER_BYTES = 64ull << 20;
// A price above this cannot be right: no share trades near a billion rupees, and MetaStock
// could not hold it.
inline constexpr double MAX_PRICE = 1e9;

bool is_sme_group(std::string_view group);
bool is_debt_group(std::string_view group);

// The file's rows name another trade date than the day asked for: a stale copy on the
// server, or an old file. Nothing of it may be stored under the day asked for.
class WrongDay : public std::runtime_error {
 public:
  WrongDay(std::int64_t file_date, std::int64_t asked);
  std::int64_t file_date() const { return file_date_; }
  std::int64_t asked() const { return asked_; }

 private:
  std::int64_t file_date_;
  std::int64_t asked_;
};

// A zip archive holding more than one price file: which one is the day's cannot be told.
class SeveralFiles : public std::runtime_error {
 public:
  explicit SeveralFiles(std::vector<std::string> names);
  // The CSV members, in archive order.
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// What the reader noticed in a file it read all the same.
struct ReadNotes {
  // "SYMBOL SERIES" of each pair given by more than one row with other prices or volume (the
  // first row stays), in file order, each once.
  std::vector<std::string> disagreeing;
  // "SYMBOL SERIES" of each row left out for an open, high, low or close that is negative, not
  // a number or above MAX_PRICE, or for a volume cell that is no whole number of shares (empty,
  // text, a sign, a fraction, an exponent, beyond the 64-bit range; "12.0" is 12), in file
  // order, each once. A row without a price, with a close of 0 or without a symbol is left out
  // unnamed.
  std::vector<std::string> unusable;
};

// Reads a daily file of the exchange: "BSE" (exactly) reads it as a BSE file, anything else
// as an NSE file. trade_date (YYYYMMDD) goes into every row. Where the layout carries the
// trade date (NSE's TIMESTAMP and TradDt, BSE's TradDt), a kept row that names another day
// makes the whole file WrongDay; an empty date cell claims nothing, and one in a form not
// known (see corpactions::parse_date; day-month-year also with "." or "/"; each with or
// without a time after it) fails the file with a message that quotes it.
// notes, when given, receives what was read through. Throws std::runtime_error.
ParsedDay parse(std::string_view blob, std::int64_t trade_date, std::string_view exchange = "NSE",
                ReadNotes* notes = nullptr);
ParsedDay parse_bse(std::string_view blob, std::int64_t trade_date, ReadNotes* notes = nullptr);

// A CSV file as read, before any layout is applied: the header and text cells. Rows shorter
// than the header read as padded with ""; rows longer than it are dropped, unless their
// surplus is a few blank cells (trailing commas), which are cut off.
struct RawTable {
  util::CsvTable csv;
  std::size_t width() const;
  // The name of column i with blanks and byte-order marks removed. REQUIRES: i < width().
  std::string_view column(std::size_t i) const;
  // Index of the first column of that (cleaned) name, -1 when absent.
  int col(std::string_view name) const;
  const util::Records& rows() const { return csv.rows(); }
};

// The raw table of a zipped ("PK" signature) or plain CSV file.
RawTable _read(std::string_view blob);
// The raw table of the one member whose name ends in ".csv" (any case); the entries of a
// "__MACOSX" folder (any case, any depth) that an archive made on a Mac carries are no price
// files. Throws SeveralFiles when the
// archive holds more than one.
RawTable _read_csv_from_zip(std::string_view blob);

// One row on its way into a day table: every cell still text (views into the raw table).
// date: the file's own trade date cell, "" when the layout has none.
struct PendingRow {
  std::string_view symbol, series, open, high, low, close, volume, isin, name, ticker, prev, date;
};

// Trims the text cells, keeps the rows whose series passes series_ok, turns the numbers,
// drops rows without usable prices (an empty cell, one that is negative, not a number or
// above MAX_PRICE, a close of 0, or an empty symbol), checks the
// file's date cells against trade_date (WrongDay), sets the date and keeps the first row of
// each (symbol, series).
ParsedDay _finish(std::vector<PendingRow> rows, std::int64_t trade_date,
                  const std::function<bool(std::string_view)>& series_ok, ReadNotes* notes = nullptr);

}  // namespace kestrix::bhavcopy
