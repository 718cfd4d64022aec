#include "kestrix/exporters/nt8.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <cmath>

#include "kestrix/exporters/ascii.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::nt8 {

namespace fs = std::filesystem;

namespace {

// Above this size a high goes to the per-row path: "%.2f" of such values no longer gives the
// digits of the per-row rounding reliably.
constexpr double BLOCK_HIGH_LIMIT = 1e12;

// Decimals of a row: 2 when the raw close is 1 or more, else 4 (also for a NaN close).
int row_decimals(double close) { return close >= 1.0 ? 2 : 4; }

// Removes trailing zeros and then a trailing "." of the decimal fraction that begins at or
// after `from`; leaves a field without a point ("inf", "-inf") alone.
void strip_fraction(std::string& s, std::size_t from) {
  if (s.find('.', from) == std::string::npos) return;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
}

void append_price(std::string& out, double v, int nd) {
  const std::size_t from = out.size();
  ascii::_append_fixed(out, v, nd);
  strip_fraction(out, from);
}

bool block_takes(double o, double h, double l, double c) {
  if (std::isnan(o) || std::isnan(h) || std::isnan(l) || std::isnan(c)) return false;
  if (!(h >= std::max(o, c) && l <= std::min(o, c) && h >= l)) return false;
  return std::isfinite(c) && std::fabs(h) < BLOCK_HIGH_LIMIT;
}

}  // namespace

fs::path nt8_path(const fs::path& out, std::string_view sym) { return out / (ascii::safe(sym) + ".Last.txt"); }

std::optional<std::string> _nt8_block(const bars::Bars& b, const std::vector<std::string>& d) {
  const std::size_t n = b.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!block_takes(b.o[i], b.h[i], b.l[i], b.c[i])) return std::nullopt;
  std::string text;
  text.reserve(n * 48);
  for (std::size_t i = 0; i < n; ++i) {
    const int nd = row_decimals(b.c[i]);
    text += d[i];
    for (double v : {b.o[i], b.h[i], b.l[i], b.c[i]}) {
      text += ';';
      append_price(text, v, nd);
    }
    text += ';';
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{}"), b.v[i]);
    text += '\n';
  }
  return text;
}

std::string _nt8_rows(const bars::Bars& b, const std::vector<std::string>& d) {
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const int nd = row_decimals(b.c[i]);
    const double o = util::round_decimal(b.o[i], nd);
    const double h = util::round_decimal(b.h[i], nd);
    const double l = util::round_decimal(b.l[i], nd);
    const double c = util::round_decimal(b.c[i], nd);
    // From the open, a later value replaces the running high (low) only when strictly larger
    // (smaller), so a NaN never replaces a number.
    double hi = o, lo = o;
    for (double v : {h, l, c}) {
      if (v > hi) hi = v;
      if (v < lo) lo = v;
    }
    text += d[i];
    for (double v : {o, hi, lo, c}) {
      text += ';';
      text += ascii::_fmt(v);
    }
    text += ';';
    fmt::format_to(std::back_inserter(text), FMT_COMPILE("{}"), b.v[i]);
    text += '\n';
  }
  return text;
}

void write_nt8(const fs::path& out, std::string_view sym, const bars::Bars& df, bool append) {
  const std::vector<std::string> d = ascii::_dates(df, "%Y%m%d");
  std::optional<std::string> text = _nt8_block(df, d);
  if (!text) text = _nt8_rows(df, d);
  ascii::_write_text(nt8_path(out, sym), *text, append);
}

}  // namespace kestrix::exporters::nt8
