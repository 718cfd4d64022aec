#include "kestrix/util/csv.hpp"

#include "kestrix/util/text.hpp"

namespace kestrix::util {

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };

bool blank_record(const std::vector<std::string>& rec) {
  for (const auto& f : rec) {
    if (!trim_view(f).empty()) return false;
  }
  return true;
}

}  // namespace

std::vector<std::vector<std::string>> parse_records(std::string_view text, char delim) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string field;
  State state = State::StartRecord;

  auto save_field = [&] {
    rec.push_back(std::move(field));
    field.clear();
  };
  auto end_record = [&] {
    records.push_back(std::move(rec));
    rec.clear();
    state = State::StartRecord;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool line_end = c == '\r' || c == '\n';
    if (line_end && state != State::InQuoted) {
      // CR LF is one line end; a lone CR or LF is one too.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (state != State::StartRecord) save_field();  // an empty line gives no fields
      end_record();
      continue;
    }
    switch (state) {
      case State::StartRecord:
      case State::StartField:
        if (c == '"') state = State::InQuoted;
        else if (c == delim) save_field(), state = State::StartField;
        else field += c, state = State::InField;
        break;
      case State::InField:
        if (c == delim) save_field(), state = State::StartField;
        else field += c;  // a quote inside an unquoted field is an ordinary character
        break;
      case State::InQuoted:
        if (c == '"') state = State::QuoteInQuoted;
        else field += c;
        break;
      case State::QuoteInQuoted:
        if (c == '"') field += c, state = State::InQuoted;
        else if (c == delim) save_field(), state = State::StartField;
        else field += c, state = State::InField;  // text after a closing quote is kept
        break;
    }
  }
  // The last line may lack a line end, and an unclosed quote runs to the end of the text.
  if (state != State::StartRecord) {
    save_field();
    end_record();
  }
  return records;
}

int CsvTable::col(std::string_view name) const {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return static_cast<int>(i);
  }
  return -1;
}

CsvTable read_table(std::string_view text, const ReadOptions& opt) {
  if (opt.strip_bom) text = strip_bom(text);
  CsvTable table;
  bool have_header = false;
  for (auto& rec : parse_records(text, opt.delim)) {
    if (opt.skip_blank && blank_record(rec)) continue;
    if (opt.trim) {
      for (auto& f : rec) f = trim(f);
    }
    if (!have_header) {
      table.header = std::move(rec);
      have_header = true;
      continue;
    }
    if (rec.size() > table.header.size() && opt.drop_long) continue;
    if (rec.size() < table.header.size() && opt.pad_short) rec.resize(table.header.size());
    table.rows.push_back(std::move(rec));
  }
  return table;
}

std::string csv_field(std::string_view field, char delim) {
  bool needs_quotes = false;
  for (char c : field) {
    if (c == delim || c == '"' || c == '\r' || c == '\n') {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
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
