// CSV reading and writing with the scripting original's reader semantics.
//
// Read records are kept compactly: the cell texts one after another in one buffer, and one
// 32-bit end offset per cell and per record, so that a text costs at most about 5 bytes of
// memory per byte however it is cut into cells (a text of commas alone), and about 1.5 for
// a daily price file. Cells are handed out as string_views into that buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kestrix::util {

class Records;

// One record of a Records: a view, valid while that Records lives and is not changed.
class Record {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;
    iterator() = default;
    iterator(const Record* r, std::size_t i) : r_(r), i_(i) {}
    std::string_view operator*() const { return (*r_)[i_]; }
    iterator& operator++() { return ++i_, *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Record* r_ = nullptr;
    std::size_t i_ = 0;
  };

  Record() = default;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size(). A cell the record was padded with reads as "".
  std::string_view operator[](std::size_t i) const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }
  // The cells as owned strings.
  std::vector<std::string> strings() const;

  friend bool operator==(const Record& a, const std::vector<std::string>& b);

 private:
  friend class Records;
  Record(const Records* owner, std::uint32_t first, std::uint32_t stored, std::uint32_t size)
      : owner_(owner), first_(first), stored_(stored), size_(size) {}
  const Records* owner_ = nullptr;
  std::uint32_t first_ = 0;   // index of the record's first cell
  std::uint32_t stored_ = 0;  // cells held; the rest up to size_ are padding
  std::uint32_t size_ = 0;
};

// Records of one CSV text, in text order.
class Records {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Record;
    iterator() = default;
    iterator(const Records* r, std::size_t i) : r_(r), i_(i) {}
    Record operator*() const { return (*r_)[i_]; }
    iterator& operator++() { return ++i_, *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Records* r_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return firsts_.size() - 1; }
  bool empty() const { return size() == 0; }
  // REQUIRES: i < size().
  Record operator[](std::size_t i) const;
  Record front() const { return (*this)[0]; }
  Record back() const { return (*this)[size() - 1]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  friend class Record;
  friend struct RecordsWriter;
  std::string_view cell(std::uint32_t i) const {
    const std::uint32_t b = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(b, ends_[i] - b);
  }
  // The offsets grow in blocks and are never copied to grow, so reading never needs them
  // twice at once.
  std::string text_;                    // every stored cell's text, one after another
  std::deque<std::uint32_t> ends_;      // end of each cell in text_
  std::deque<std::uint32_t> firsts_{0};  // first cell of each record, then the cell count
  std::uint32_t width_ = 0;              // records shorter than this read as padded with ""
};

// Splits text into records: double-quote quoting, "" inside quotes is one quote, the
// delimiter and line breaks inside quotes are kept, CR LF / LF / CR end a record, an empty
// line gives an empty record (no fields), and text after a closing quote is appended to
// the field. A final line without a line end is still a record.
// Throws std::length_error for a text of 4 GiB or more.
Records parse_records(std::string_view text, char delim = ',');

struct ReadOptions {
  char delim = ',';
  bool strip_bom = true;    // drop a UTF-8 byte order mark before the header
  bool skip_blank = true;   // skip records with no fields or only empty/white-space fields
  bool pad_short = true;    // pad rows shorter than the header with ""
  bool trim = false;        // trim white space around every field (header too)
  bool drop_long = false;   // drop rows longer than the header (else kept whole) ...
  std::size_t blank_surplus = 0;  // ... except that up to this many blank cells past the
                                  // header's width are cut off instead
  bool cut_long = false;    // cut every cell past the header's width off while reading and
                            // keep the row (wins over drop_long)
};

// The header and the rows of a CSV text. A row is checked against the header's width while
// it is read: with drop_long, a row that grows too wide is given up at once; with cut_long,
// its cells past the width are never kept.
class CsvTable {
 public:
  // The first record (after skipped blank ones); empty when the text has none.
  Record header() const { return header_.empty() ? Record() : header_[0]; }
  const Records& rows() const { return rows_; }
  // Index of the first header field equal to name, -1 if absent.
  int col(std::string_view name) const;

 private:
  friend CsvTable read_table(std::string_view text, const ReadOptions& opt);
  Records header_;  // none or one record
  Records rows_;
};

// The first record (after skipped blank ones) is the header. Empty text gives an empty table.
// Throws std::length_error for a text of 4 GiB or more.
CsvTable read_table(std::string_view text, const ReadOptions& opt = {});

// Quotes a field only when it holds the delimiter, a double quote, CR or LF (quotes doubled).
std::string csv_field(std::string_view field, char delim = ',');
// csv_field(field, delim) appended to out.
void append_csv_field(std::string& out, std::string_view field, char delim = ',');
// The fields joined by delim, each through csv_field, followed by line_end.
std::string csv_line(const std::vector<std::string>& fields, std::string_view line_end = "\r\n",
                     char delim = ',');

}  // namespace kestrix::util
