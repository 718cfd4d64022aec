// The how-to texts of the Help list.
#include "kestrix/online/guide.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kestrix/exporters/nt8.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::guide {
namespace {

TEST(Guide, DailyUseIsTheFixedThirtyFourLines) {
  const std::string text(DAILY_USE);
  ASSERT_TRUE(text.ends_with("\n"));
  auto lines = util::split(text, "\n");
  lines.pop_back();
  ASSERT_EQ(lines.size(), 34u);
  EXPECT_EQ(lines[0], "DAILY USE - about a minute a day");
  EXPECT_EQ(lines[1], std::string(32, '='));
  std::size_t longest = 0;
  for (const auto& l : lines) longest = std::max(longest, l.size());
  // An exact figure, not an upper limit: rewrapping the text narrower fails here as well as
  // letting a line grow.
  EXPECT_EQ(longest, 88u);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find('\\'), std::string::npos);  // paths inside the data folder use "/"
  // The second column of step 3 keeps its alignment.
  EXPECT_NE(text.find("\n   NinjaTrader Tools > Import > Historical Data > select all files in\n"
                      "               exports/NSE/Stocks/NinjaTrader8/DAILY and Import. Also import\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Folders: exports/NSE/Stocks/<program>, exports/NSE/Indices/<program>,\n"
                             "exports/NSE/Watchlists. BSE: the same under exports/BSE/.\n"));
}

TEST(Guide, TheNinjaTraderGuideIsTheExportedReadMeItself) {
  // Comparing the data pointers shows that both names view the same storage, so a second copy with
  // equal wording fails. The comparison below adds the length, since a view of only the first part
  // would share the pointer.
  EXPECT_EQ(NT8_GUIDE.data(), exporters::nt8::README.data());
  EXPECT_EQ(NT8_GUIDE, exporters::nt8::README);
}

}  // namespace
}  // namespace kestrix::guide
