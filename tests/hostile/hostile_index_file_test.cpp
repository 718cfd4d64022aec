// Index files and member lists built to make their readers run out of memory: each is read
// with a few bytes of memory per byte of its text, however it is cut into rows and cells.
#define KESTRIX_HEAP_METER_DEFINE
#include "support/heap_meter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kestrix/indices/indices.hpp"

namespace kestrix::indices {
namespace {

// Rows of one short cell, the most rows a byte can give: each row of the old owned table cost
// some 40 bytes of memory per byte of text (2.5 GB for a 60 MB file).
std::string short_rows(std::string_view header, std::string_view row, std::size_t bytes) {
  std::string text(header);
  text += '\n';
  while (text.size() < bytes) (text += row) += '\n';
  return text;
}

TEST(HostileIndexFile, ShortRowsCostAFewBytesEach) {
  constexpr std::size_t kBytes = 3'000'000;
  const struct {
    const char* what;
    std::string text;
    std::size_t (*read)(const std::string&);
  } cases[] = {
      {"index day, one cell a row", short_rows("Index Name,Index Date,Closing Index Value", "A", kBytes),
       [](const std::string& t) { return parse_nse_index_file(t, 20250829).size(); }},
      {"index day, two cells a row", short_rows("Index Name,Closing Index Value", "A,1", kBytes),
       [](const std::string& t) { return parse_nse_index_file(t, 20250829).size(); }},
      {"member list", short_rows("Company Name,Symbol", "x,A", kBytes),
       [](const std::string& t) { return parse_constituents(t).size(); }},
      {"history", short_rows("Date,Close", "1", kBytes), [](const std::string& t) { return parse_generic_ohlc(t).size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HeapMeter meter;
    EXPECT_LE(c.read(c.text), 1u);
    EXPECT_LT(meter.peak_above_start(), 5 * c.text.size()) << "peak heap " << meter.peak_above_start();
  }
}

// One row of eight million cells: cut to the header's width while it is read.
TEST(HostileIndexFile, AWideRowIsCutWhileRead) {
  std::string text = "Index Name,Closing Index Value\nNifty 50,24426.85";
  text.append(8'000'000, ',');
  text += "\nNifty Bank,53655.65\n";
  testing::HeapMeter meter;
  const IndexDayFrame t = parse_nse_index_file(text, 20250829);
  EXPECT_LT(meter.peak_above_start(), text.size()) << "peak heap " << meter.peak_above_start();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].close, 24426.85);
}

}  // namespace
}  // namespace kestrix::indices
