#include "kestrix/util/text.hpp"

namespace kestrix::util {

std::string float_text(double) { return {}; }
std::string cformat(const char*, double) { return {}; }
std::string fmt_g(double x) { return cformat("%g", x); }
std::string fmt_4g(double x) { return cformat("%.4g", x); }
std::string fmt_4f(double x) { return cformat("%.4f", x); }
double round_half_even(double x, int) { return x; }
double round_decimal(double x, int) { return x; }
std::string thousands(std::int64_t) { return {}; }
std::optional<double> parse_double(std::string_view) { return std::nullopt; }
std::optional<std::int64_t> parse_int(std::string_view) { return std::nullopt; }
std::string ascii_upper(std::string_view s) { return std::string(s); }
std::string ascii_lower(std::string_view s) { return std::string(s); }
bool iequals(std::string_view, std::string_view) { return false; }
bool starts_with(std::string_view, std::string_view) { return false; }
bool ends_with(std::string_view, std::string_view) { return false; }
bool istarts_with(std::string_view, std::string_view) { return false; }
bool iends_with(std::string_view, std::string_view) { return false; }
std::string_view trim_view(std::string_view s) { return s; }
std::string trim(std::string_view s) { return std::string(s); }
std::vector<std::string> split(std::string_view, std::string_view) { return {}; }
std::string join(const std::vector<std::string>&, std::string_view) { return {}; }
std::string latin1_to_utf8(std::string_view bytes) { return std::string(bytes); }
std::string_view strip_bom(std::string_view text) { return text; }

}  // namespace kestrix::util
