#include "kestrix/util/csv.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "kestrix/util/text.hpp"

namespace kestrix::util {

// Appends cells and records to a Records. Offsets fit 32 bits because the text is checked
// to be shorter than 4 GiB before reading starts.
struct RecordsWriter {
  Records& r;

  static void check_size(std::string_view text) {
    if (text.size() >= UINT32_MAX) throw std::length_error("CSV text of 4 GiB or more");
  }
  // Reserving the exact length of the text to store means it never grows by copying (which
  // would briefly need it twice).
  void reserve(std::size_t chars) { r.text_.reserve(r.text_.size() + chars); }
  void release_spare() { r.text_.shrink_to_fit(); }
  std::uint32_t cell_start() const { return r.ends_.empty() ? 0 : r.ends_.back(); }
  std::size_t cells_in_record() const { return r.ends_.size() - r.firsts_.back(); }
  std::string_view open_cell() const { return std::string_view(r.text_).substr(cell_start()); }

  void put(char c) { r.text_ += c; }
  void trim_open_cell() {
    const std::size_t start = cell_start();
    const std::string_view cell = open_cell();
    const std::string_view kept = trim_view(cell);
    const std::size_t lead = static_cast<std::size_t>(kept.data() - cell.data());
    r.text_.erase(start, lead);
    r.text_.resize(start + kept.size());
  }
  void cut_open_cell() { r.text_.resize(cell_start()); }
  void end_cell() { r.ends_.push_back(static_cast<std::uint32_t>(r.text_.size())); }
  // Empty cells before the open one.
  void add_empty_cells(std::size_t n) { r.ends_.insert(r.ends_.end(), n, cell_start()); }
  void end_record() { r.firsts_.push_back(static_cast<std::uint32_t>(r.ends_.size())); }
  // Forgets the cells of the record being read.
  void drop_record() {
    const std::uint32_t first = r.firsts_.back();
    r.text_.resize(first == 0 ? 0 : r.ends_[first - 1]);
    r.ends_.resize(first);
  }
  void pad_to(std::uint32_t width) { r.width_ = width; }
};

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };

// Runs the CSV state machine over text and tells the sink about each character of a cell
// (put), each end of a cell (field) and each end of a record (record).
template <class Sink>
void scan(std::string_view text, char delim, Sink& sink) {
  State state = State::StartRecord;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\r' || c == '\n';
    if (line_end && state != State::InQuoted) {
      // CR LF is one line end; a lone CR or LF is one too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (state != State::StartRecord) sink.field();  // an empty line gives no fields
      sink.record();
      state = State::StartRecord;
      continue;
    }
    switch (state) {
      case State::StartRecord:
      case State::StartField:
        if (c == '"') state = State::InQuoted;
        else if (c == delim) sink.field(), state = State::StartField;
        else sink.put(c), state = State::InField;
        break;
      case State::InField:
        if (c == delim) sink.field(), state = State::StartField;
        else sink.put(c);  // a quote inside an unquoted field is an ordinary character
        break;
      case State::InQuoted:
        if (c == '"') state = State::QuoteInQuoted;
        else sink.put(c);
        break;
      case State::QuoteInQuoted:
        if (c == '"') sink.put(c), state = State::InQuoted;
        else if (c == delim) sink.field(), state = State::StartField;
        else sink.put(c), state = State::InField;  // text after a closing quote is kept
        break;
    }
  }
  // The last line may lack a line end, and an unclosed quote runs to the end of the text.
  if (state != State::StartRecord) {
    sink.field();
    sink.record();
  }
}

// Counts the characters a text's cells hold.
struct CellChars {
  std::size_t n = 0;
  void put(char) { ++n; }
  void field() {}
  void record() {}
};

std::size_t cell_chars(std::string_view text, char delim) {
  CellChars count;
  scan(text, delim, count);
  return count.n;
}

// Keeps every record as it is.
struct AllRecords {
  RecordsWriter w;
  void put(char c) { w.put(c); }
  void field() { w.end_cell(); }
  void record() { w.end_record(); }
};

// Keeps the header and the rows that the options let through, deciding about each cell as
// it ends: a row is dropped as soon as it is known to go, and its cells are not kept. Empty
// cells of a row are kept only once a cell with text follows them, or the row grows past the
// header's width: up to it, padding reads the same.
struct TableRecords {
  TableRecords(const ReadOptions& o, std::size_t chars) : opt(o), chars_left(chars) {}

  const ReadOptions& opt;
  std::size_t chars_left;  // characters of cells still to come
  Records header;
  Records rows;
  RecordsWriter w{rows};  // the header is read into rows, then swapped into place
  bool have_header = false;
  std::size_t width = 0;
  bool dropping = false;    // the record being read is given up
  bool blank = true;        // every cell of the record so far is blank
  std::size_t surplus = 0;  // blank cells past the header's width, cut off
  std::size_t empties = 0;  // empty cells not stored yet

  void put(char c) {
    --chars_left;
    if (!dropping) w.put(c);
  }
  void field() {
    if (dropping) return;
    if (opt.trim) w.trim_open_cell();
    const std::string_view cell = w.open_cell();
    const bool cell_blank = trim_view(cell).empty();
    if (opt.cut_long && have_header && w.cells_in_record() + empties >= width) {
      w.cut_open_cell();
      return;
    }
    if (opt.drop_long && have_header && w.cells_in_record() + empties >= width) {
      if (cell_blank && ++surplus <= opt.blank_surplus) {
        w.cut_open_cell();
      } else {
        w.drop_record();
        dropping = true;
      }
      return;
    }
    blank = blank && cell_blank;
    if (have_header && opt.pad_short && cell.empty()) {
      ++empties;
      return;
    }
    w.add_empty_cells(empties);
    empties = 0;
    w.end_cell();
  }
  void record() {
    if (!dropping && opt.skip_blank && blank) {
      w.drop_record();
    } else if (!dropping) {
      if (w.cells_in_record() + empties > width) w.add_empty_cells(empties);
      w.end_record();
      if (!have_header) take_header();
    }
    dropping = false;
    blank = true;
    surplus = 0;
    empties = 0;
  }
  void take_header() {
    std::swap(header, rows);
    RecordsWriter{header}.release_spare();
    have_header = true;
    width = header[0].size();
    if (opt.pad_short) w.pad_to(static_cast<std::uint32_t>(width));
    w.reserve(chars_left);
  }
};

}  // namespace

std::string_view Record::operator[](std::size_t i) const {
  if (i >= stored_) return {};
  return owner_->cell(first_ + static_cast<std::uint32_t>(i));
}

std::vector<std::string> Record::strings() const { return {begin(), end()}; }

bool operator==(const Record& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

Record Records::operator[](std::size_t i) const {
  const std::uint32_t first = firsts_[i];
  const std::uint32_t stored = firsts_[i + 1] - first;
  return Record(this, first, stored, std::max(stored, width_));
}

Records parse_records(std::string_view text, char delim) {
  RecordsWriter::check_size(text);
  Records out;
  AllRecords sink{RecordsWriter{out}};
  sink.w.reserve(cell_chars(text, delim));
  scan(text, delim, sink);
  return out;
}

int CsvTable::col(std::string_view name) const {
  const Record h = header();
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == name) return static_cast<int>(i);
  }
  return -1;
}

CsvTable read_table(std::string_view text, const ReadOptions& opt) {
  RecordsWriter::check_size(text);
  if (opt.strip_bom) text = strip_bom(text);
  TableRecords sink(opt, cell_chars(text, opt.delim));
  sink.w.reserve(sink.chars_left);
  scan(text, opt.delim, sink);
  CsvTable table;
  table.header_ = std::move(sink.header);
  table.rows_ = std::move(sink.rows);
  return table;
}

void append_csv_field(std::string& out, std::string_view field, char delim) {
  bool needs_quotes = false;
  for (char c : field) {
    if (c == delim || c == '"' || c == '\r' || c == '\n') {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view field, char delim) {
  std::string out;
  append_csv_field(out, field, delim);
  return out;
}

std::string csv_line(const std::vector<std::string>& fields, std::string_view line_end, char delim) {
  std::string out;
  // A record of one empty field is written as "" so that it does not read back as a
  // blank line.
  if (fields.size() == 1 && fields[0].empty()) {
    out = "\"\"";
  } else {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) out += delim;
      out += csv_field(fields[i], delim);
    }
  }
  out += line_end;
  return out;
}

}  // namespace kestrix::util
