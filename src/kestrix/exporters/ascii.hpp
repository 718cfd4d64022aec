// Text exports: the general CSV, AmiBroker and CorvTool files. The read-back of the ends of
// exported text files is file_end.hpp, included here.
//
// File layouts (every line ends with CR LF, UTF-8 without a byte-order mark):
//   CSV        <safe>.csv   Date,Open,High,Low,Close,Volume      2024-01-05,123.4500,...,123456
//   AmiBroker  <safe>.txt   Ticker,Date,Open,High,Low,Close,Volume  ABC,20240105,123.4500,...
//   CorvTool   <safe><ext>  the kept columns of CorvToolFormat joined by its delimiter
// Prices are "%.4f" texts (correctly rounded from the binary value, "nan" for NaN), volumes
// plain integers. The NinjaTrader 8 data files (nt8.hpp) share `safe` and `_dates`.
//
// Writing: a full write writes the whole file with one write into a temporary file in its
// folder, renamed over the file only when complete (util::ReplacingFile, no fsync of its own: the
// export puts all its files on the disk at once before it stores its state); an append adds
// lines at the end (creating a missing file) and never writes a header. A write the disk or folder refuses never costs a file its old bytes: a full
// write leaves the old file as it was (a new file is simply not made) and no temporary file; an
// append is cut back to the file's size before it (the file removed when the append made it);
// an append cut short by a killed process or a power cut is found by `file_end`, and a killed
// full write's
// temporary file by util::remove_stale_temp_files. I/O failures throw std::system_error naming
// the path; a separator that is not exactly one character throws std::invalid_argument when a
// row must be written.
//
// Threads: every function may be called from several threads at once for different files;
// the only shared state is the process-wide date-text cache, which has its own lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/adjust/bars.hpp"
#include "kestrix/store/config.hpp"
#include "kestrix/exporters/file_end.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/util/fs.hpp"

namespace kestrix::exporters::ascii {

using bars::Bars;
using config::CorvToolFormat;

// --- Primitives ----------------------------------------------------------------------

// The file-name form of a symbol (also used for watchlist and index names): each of
// < > : " / \ | ? * and every control character becomes "_", so do leading dots; a name
// that is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any case) gets "_" appended;
// an empty name becomes "_". The result is one plain name that stays inside its folder.
std::string safe(std::string_view sym);

// The date of every bar formatted with a strftime pattern, in bar order. "%Y%m%d" gives the
// integer's digits directly; other patterns are formatted once per process and date (a
// process-wide cache guarded by a lock). Throws std::invalid_argument on a date that is not
// a calendar date.
std::vector<std::string> _dates(const Bars& b, const std::string& fmt);
// Number of dates cached for a pattern, or nullopt when the pattern has no cache entry.
std::optional<std::size_t> _date_cache_size(const std::string& fmt);

// Appends "%.<places>f" of v as C's printf gives it (correctly rounded from the binary value,
// ties to even; "-" on every negative value, negative zero included), "nan" for every NaN.
// REQUIRES: 0 <= places <= 4.
void _append_fixed(std::string& out, double v, int places);
// Appends a YYYYMMDD date as util::format_date(date, "%Y-%m-%d") gives it; throws
// std::invalid_argument for a date that is not on the calendar.
void _append_iso_date(std::string& out, std::int64_t date);

// The same texts written at p, for text built through a pointer (TextBuffer): each returns the
// end of what it wrote, which takes at most the room named below. The bytes of that room past
// the end returned may be overwritten.
inline constexpr std::size_t FIXED_ROOM = 320;  // "%.4f" of the largest double, with its sign
inline constexpr std::size_t INT_ROOM = 21;
inline constexpr std::size_t ISO_DATE_ROOM = 32;
char* _put_fixed(char* p, double v, int places);
// "%.<places>f" without the fraction's trailing zeros, and then without a point left alone
// ("12.5" for 12.50, "12" for 12.00); "nan", "inf" and "-inf" as they are. Takes FIXED_ROOM.
char* _put_fixed_trimmed(char* p, double v, int places);
char* _put_int(char* p, std::int64_t v);
char* _put_iso_date(char* p, std::int64_t date);

// Text written through a pointer: room(n) gives where to write up to n more characters,
// advance(p) takes the text up to p, view() shows the text written. The storage is the
// thread's own and kept from one file to the next (a second buffer alive on the same thread
// gets storage of its own), so that a file's text neither zero-fills nor faults in fresh pages.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t guess);
  ~TextBuffer();
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  char* room(std::size_t n) {
    if (size_ - used_ < n) grow(used_ + n);
    return data_ + used_;
  }
  void advance(const char* p) { used_ = static_cast<std::size_t>(p - data_); }
  void append(std::string_view s) { advance(std::copy(s.begin(), s.end(), room(s.size()))); }
  // The text so far; valid until the buffer is written to again or destroyed.
  std::string_view view() const { return {data_, used_}; }
  std::string take() && { return std::string(view()); }

  struct Storage {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    bool taken = false;
  };

 private:
  void grow(std::size_t need);
  std::unique_ptr<Storage> own_;  // set when the thread's storage was taken
  Storage* storage_;
  char* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};
// "%.4f" as C's printf gives it, "nan" for every NaN.
std::string _f4_text(double v);
// The price texts of every value, in order.
std::vector<std::string> _f4(std::span<const double> a);
// A shortest price text: "%.4f", then trailing zeros and a trailing "." removed
// (100.0 -> "100", 12.34567 -> "12.3457", -0.00001 -> "-0").
std::string _fmt(double v);

// Replaces path whole by bytes (append false: through a temporary file renamed over it, see
// Writing above) or extends it (append true, creating a missing file), with one write. On an
// I/O failure a full write leaves the old file as it was, or none when there was none; an
// append's file is cut back to its size before, or removed when the append created it; the
// error is thrown. at_link tells what a whole write does with a link at path: a stock's or
// index's file follows it, the program's own lists and review files replace it.
void _write_text(const std::filesystem::path& path, std::string_view bytes, bool append,
                 util::AtLink at_link = util::AtLink::follow);

// Every opening and write of a file here (the stock, index, list and review files of this
// module and of nt8.hpp) goes through util::disk().

// Writes rows given as text columns (row i = cols[0][i], cols[1][i], ..., up to the shortest
// column). Fields are joined by sep; a field holding sep, a double quote, CR or LF is written
// in double quotes with its quotes doubled; every line ends with CR LF. The header is written
// only when with_header is true and append is false. at_link as for _write_text.
void _write_rows(const std::filesystem::path& path, const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& cols, bool append,
                 std::string_view sep = ",", bool with_header = true,
                 util::AtLink at_link = util::AtLink::follow);

// Typed fields of the block writer, one per output column.
struct Const {  // the same text in every row
  std::string text;
};
struct Text {  // the i-th text in row i
  std::vector<std::string> texts;
};
struct F4 {  // the i-th value as a "%.4f" price text
  std::span<const double> values;
};
struct Int {  // the i-th value as decimal digits
  std::span<const std::int64_t> values;
};
struct IsoDate {  // the i-th YYYYMMDD date as "%Y-%m-%d" text; a non-calendar date is an error
  std::span<const std::int64_t> dates;
};
using Field = std::variant<Const, Text, F4, Int, IsoDate>;

// Writes n rows given as typed fields: the same bytes as _write_rows of the same rows. The
// whole text is built before the file is opened and written with one write; when a constant
// or text field needs quoting, or sep is one the fast path does not take (not one character,
// or one of " CR LF . - 0-9), the rows go through _write_rows instead.
// REQUIRES: every Text field holds n texts and every array n values.
void _write_block(const std::filesystem::path& path, const std::vector<std::string>& header,
                  const std::vector<Field>& fields, std::size_t n, bool append,
                  std::string_view sep = ",", bool with_header = true);

// --- CSV, AmiBroker and CorvTool files ---------------------------------------------------

// The AmiBroker import definition written as "KESTRIX.format" (each line ends with CR LF).
inline constexpr std::string_view AMI_FORMAT =
    "$FORMAT Ticker, Date_YMD, Open, High, Low, Close, Volume\r\n"
    "$SKIPLINES 1\r\n"
    "$SEPARATOR ,\r\n"
    "$CONT 1\r\n"
    "$GROUP 255\r\n"
    "$AUTOADD 1\r\n"
    "$DEBUG 1\r\n";
inline constexpr std::string_view AMI_FORMAT_FILE = "KESTRIX.format";
inline constexpr std::string_view LATEST_DAY_FILE = "_latest_day.txt";

std::filesystem::path csv_path(const std::filesystem::path& out, std::string_view sym);
// The file names of the stock files: csv_path(out, sym) is out / csv_name(sym), and so on.
std::string csv_name(std::string_view sym);
std::string amibroker_name(std::string_view sym);
std::string corvtool_name(std::string_view sym, const CorvToolFormat& f);
void write_csv(const std::filesystem::path& out, std::string_view sym, const Bars& df,
               bool append = false);

std::filesystem::path amibroker_path(const std::filesystem::path& out, std::string_view sym);
// The lines carry sym unchanged (quoted when it holds a comma, a quote, CR or LF).
void write_amibroker(const std::filesystem::path& out, std::string_view sym, const Bars& df,
                     bool append = false);

// Writes KESTRIX.format, then (when latest is not empty) _latest_day.txt with the last bar of
// every stock whose last date is the newest of all, in the given order; both are the
// program's own files, which replace a link at their names. A not-a-number price
// is an empty field there. Throws std::invalid_argument, after KESTRIX.format was written,
// when a pair holds no bars.
void write_amibroker_extras(const std::filesystem::path& out,
                            const std::vector<std::pair<std::string, Bars>>& latest);

// out / (safe(sym) + f.extension); the extension is appended as it stands.
std::filesystem::path corvtool_path(const std::filesystem::path& out, std::string_view sym,
                                    const CorvToolFormat& f);
// Columns by f.columns in order: "Ticker", "Date" (f.date_format), "Open", "High", "Low",
// "Close", "Volume" (exact names; any other name is skipped; a repeated name repeats).
void write_corvtool(const std::filesystem::path& out, std::string_view sym, const Bars& df,
                    const CorvToolFormat& f, bool append = false);

// The NinjaTrader 8 data file lives in nt8.hpp; its names are reachable from here too.
using nt8::_nt8_block;
using nt8::nt8_path;
using nt8::write_nt8;

// Year, month and day of a calendar date as YYYYMMDD.
std::int64_t _i(int year, int month, int day);

}  // namespace kestrix::exporters::ascii
