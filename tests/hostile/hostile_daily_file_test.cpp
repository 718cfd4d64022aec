// Daily files built to make the reader run out of memory: each is read with memory in
// proportion to its text.
#define KESTRIX_HEAP_METER_DEFINE
#include "support/heap_meter.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrix/exchange/bhavcopy.hpp"
#include "support/fake_exchange.hpp"
#include "support/files.hpp"

namespace kestrix::bhavcopy {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 20240105;

const fs::path kHostile = fs::path(KESTRIX_SOURCE_DIR) / "tests/data/hostile";

// The size of the CSV member of the hostile zip.
constexpr std::size_t kUnzipped = 8'388'667;

// One row of eight million commas, zipped to 8 KB: the row is dropped as soon as it is too
// wide, and reading costs a few bytes per byte of text, not the 66 it used to.
TEST(HostileDailyFile, OneRowOfEightMillionCommas) {
  const std::string zip = testing::read_file(kHostile / "nse_zip_8KB_one_row_8M_commas.zip");
  ASSERT_EQ(zip.size(), 8316u);
  testing::HeapMeter meter;
  const ParsedDay day = parse(zip, kDay);
  const std::size_t peak = meter.peak_above_start();
  EXPECT_TRUE(day.empty());
  EXPECT_LT(peak, 4 * kUnzipped) << "peak heap " << peak << " bytes";
}

// Text of commas and line ends only, the most cells a byte can give: still about 4 bytes per
// byte of text, also when every row is kept.
TEST(HostileDailyFile, CellsAndRowsCostAFewBytesEach) {
  std::string wide = "SYMBOL,SERIES,OPEN,HIGH,LOW,CLOSE,TOTTRDQTY";
  wide.append(2'000'000, ',');
  wide += '\n';
  for (int i = 0; i < 200'000; ++i) wide += "A,,,,,,\n";
  for (const char* exchange : {"NSE", "BSE"}) {
    testing::HeapMeter meter;
    try {
      (void)parse(wide, kDay, exchange);
    } catch (const std::runtime_error&) {
      // BSE: not a BSE layout; the file was read all the same.
    }
    EXPECT_LT(meter.peak_above_start(), 4 * wide.size()) << exchange << ": peak heap " << meter.peak_above_start();
  }
}

TEST(HostileDailyFile, RealDailyFileReadsInAboutTwiceItsSize) {
  const fs::path file = fs::path(KESTRIX_REALDATA) / "nse_udiff/BhavCopy_NSE_CM_0_0_0_20250829_F_0000.csv";
  if (!fs::exists(file)) GTEST_SKIP() << "real data file absent: " << file;
  const std::string text = testing::read_file(file);
  testing::HeapMeter meter;
  const RawTable raw = _read(text);
  const std::size_t peak = meter.peak_above_start();
  EXPECT_GT(raw.rows().size(), 1000u);
  EXPECT_LT(peak, 2 * text.size()) << "peak heap " << peak << " bytes for " << text.size();
}

}  // namespace
}  // namespace kestrix::bhavcopy
