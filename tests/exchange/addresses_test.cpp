/*
 * Pins down the addresses built for the daily price files, the corporate action lists and the
 * symbol change list of NSE and BSE, and which floor marks count as valid. The Addresses fixture
 * clears the variables that can replace a host before and after each test, so the expected texts
 * can rely on the built-in hosts. The builders of one address are checked against literal texts
 * first and then serve to spell out the expected lists of the fallback test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrix/exchange/nse_client.hpp"

namespace kestrix::nse_client {
namespace {

using Urls = std::vector<std::string>;

class Addresses : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {ENV_WWW, ENV_ARCHIVES, ENV_BSE_WWW, ENV_BSE_API}) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }

  const std::string A = "https://nsearchives.nseindia.com";
  const std::string B = "https://www.bseindia.com";
};

TEST_F(Addresses, DailyFileNamesOfEachForm) {
  // The old forms write the same day differently: 20230905 becomes 2023/SEP/cm05SEP2023 for NSE
  // and EQ050923, as day, month and two-digit year, for BSE.
  EXPECT_EQ(old_bhavcopy_url(20230905), A + "/content/historical/EQUITIES/2023/SEP/cm05SEP2023bhav.csv.zip");
  EXPECT_EQ(old_bhavcopy_url(20231201), A + "/content/historical/EQUITIES/2023/DEC/cm01DEC2023bhav.csv.zip");
  EXPECT_EQ(udiff_bhavcopy_url(20240708), A + "/content/cm/BhavCopy_NSE_CM_0_0_0_20240708_F_0000.csv.zip");
  EXPECT_EQ(bse_old_bhavcopy_url(20230905), B + "/download/BhavCopy/Equity/EQ050923_CSV.ZIP");
  EXPECT_EQ(bse_udiff_bhavcopy_url(20240719), B + "/download/BhavCopy/Equity/BhavCopy_BSE_CM_0_0_0_20240719_F_0000.CSV");
}

TEST_F(Addresses, FallbackFormOnlyWithinFourteenDaysOfTheSwitch) {
  // The switch is on 20240708: from that day the new form comes first, before it the old one. Both
  // edges are 14 calendar days away and still give two addresses, 20240624 and 20240722; a day
  // further out, 20240623 and 20240723 give one.
  struct Case {
    std::int64_t day;
    Urls nse;
  } cases[] = {
      {20240708, {udiff_bhavcopy_url(20240708), old_bhavcopy_url(20240708)}},
      {20240705, {old_bhavcopy_url(20240705), udiff_bhavcopy_url(20240705)}},
      {20240624, {old_bhavcopy_url(20240624), udiff_bhavcopy_url(20240624)}},
      {20240722, {udiff_bhavcopy_url(20240722), old_bhavcopy_url(20240722)}},
      {20240623, {old_bhavcopy_url(20240623)}},
      {20240723, {udiff_bhavcopy_url(20240723)}},
      {20150302, {A + "/content/historical/EQUITIES/2015/MAR/cm02MAR2015bhav.csv.zip"}},
      {20240801, {udiff_bhavcopy_url(20240801)}},
  };
  for (const auto& c : cases) EXPECT_EQ(bhavcopy_urls(c.day), c.nse) << c.day;

  EXPECT_EQ(bse_bhavcopy_urls(20240719),
            (Urls{B + "/download/BhavCopy/Equity/BhavCopy_BSE_CM_0_0_0_20240719_F_0000.CSV",
                  B + "/download/BhavCopy/Equity/EQ190724_CSV.ZIP"}));
  EXPECT_EQ(bse_bhavcopy_urls(20240623), (Urls{bse_old_bhavcopy_url(20240623)}));
  EXPECT_EQ(bse_bhavcopy_urls(20240723), (Urls{bse_udiff_bhavcopy_url(20240723)}));
}

TEST_F(Addresses, CorporateActionLists) {
  // NSE takes its dates as day-month-year with dashes, BSE as plain eight-digit numbers.
  EXPECT_EQ(corp_actions_url(20240101, 20241231),
            "https://www.nseindia.com/api/corporates-corporateActions?index=equities&from_date=01-01-2024"
            "&to_date=31-12-2024");
  EXPECT_EQ(bse_corp_actions_url(20240101, 20241231),
            "https://api.bseindia.com/BseIndiaAPI/api/DefaultData/w?Fdate=20240101&Purposecode=&TDate=20241231"
            "&ddlcategorys=E&ddlindustrys=&scripcode=&segment=0&strSearch=S");
  EXPECT_EQ(SYMBOL_CHANGE_URL(), A + "/content/equities/symbolchange.csv");
}

TEST_F(Addresses, HostsComeFromTheEnvironmentWhenSet) {
  ::setenv(ENV_ARCHIVES, "http://127.0.0.1:9/arch/", 1);
  ::setenv(ENV_BSE_API, "http://127.0.0.1:9/bapi", 1);
  // The slash at the end of the host from the environment is dropped, so the path does not start
  // with two.
  EXPECT_EQ(udiff_bhavcopy_url(20240708), "http://127.0.0.1:9/arch/content/cm/BhavCopy_NSE_CM_0_0_0_20240708_F_0000.csv.zip");
  EXPECT_EQ(BSE_API(), "http://127.0.0.1:9/bapi");
  EXPECT_EQ(WWW(), "https://www.nseindia.com");
  EXPECT_EQ(BSE_WWW(), B);
}

// A mark without a scheme passes, and the number is compared by value, so 1.0 equals 1. A scheme
// that is present but is text or null fails.
TEST(FloorValid, OnlyMarksOfTheCurrentScheme) {
  using J = nlohmann::ordered_json;
  EXPECT_TRUE(floor_valid(J::parse(R"({"scheme": 1, "date": 19941103})")));
  EXPECT_TRUE(floor_valid(J::parse(R"({"scheme": 1.0})")));
  EXPECT_TRUE(floor_valid(J::parse(R"({"date": 19941103})")));
  EXPECT_TRUE(floor_valid(J::object()));
  EXPECT_FALSE(floor_valid(J::parse(R"({"scheme": 2, "date": 19941103})")));
  EXPECT_FALSE(floor_valid(J::parse(R"({"scheme": "1"})")));
  EXPECT_FALSE(floor_valid(J::parse(R"({"scheme": null})")));
}

}  // namespace
}  // namespace kestrix::nse_client
