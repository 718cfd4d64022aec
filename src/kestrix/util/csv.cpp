#include "kestrix/util/csv.hpp"

namespace kestrix::util {

std::vector<std::vector<std::string>> parse_records(std::string_view, char) { return {}; }
int CsvTable::col(std::string_view) const { return -1; }
CsvTable read_table(std::string_view, const ReadOptions&) { return {}; }
std::string csv_field(std::string_view field, char) { return std::string(field); }
std::string csv_line(const std::vector<std::string>&, std::string_view, char) { return {}; }

}  // namespace kestrix::util
