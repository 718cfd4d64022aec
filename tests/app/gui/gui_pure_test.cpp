// The window's pure parts: scaling and fitting, the drawn tick pictures, opening paths and
// addresses, and the type names shown in the error box.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "app/gui/open.hpp"
#include "app/gui/scaling.hpp"
#include "app/gui/tick.hpp"
#include "app/gui/tk.hpp"
#include "kestrix/platform/opener.hpp"
#include "support/fake_opener.hpp"
#include "support/files.hpp"

namespace kestrix::gui {
namespace {

namespace fs = std::filesystem;
using testing::FakeOpener;
using testing::TempDir;

// The first argument is the dpi and 96 is unscaled, so px gives n * dpi / 96 with the fraction cut
// off: 10 at 120 dpi is 12.5 and becomes 12, and 1 at 95.9 dpi falls to 0.
TEST(Scaling, PxTruncatesTowardZero) {
  EXPECT_EQ(px(96, 37), 37);
  EXPECT_EQ(px(120, 10), 12);
  EXPECT_EQ(px(120, 40), 50);
  EXPECT_EQ(px(95.9, 100), 99);
  EXPECT_EQ(px(95.9, 1), 0);
}

TEST(Scaling, FitTable) {
  struct Case {
    double P;
    // Screen size, then the wanted window size before scaling.
    int sw, sh, w, h;
    Placement want;
  };
  // Traced for the 120 dpi row: 920 scales to 1150. 780 would scale to 975, but the height stops
  // at the screen's 768 less a scaled 100 (125), giving 643. Left is (1366 - 1150) / 2 = 108; top
  // is half the free height, 62, less a scaled 20 (25), giving 37. The last pair is 560x420
  // scaled, capped at the unscaled row's own size when that is smaller, as 500x300 shows.
  const Case cases[] = {
      {96, 1920, 1080, 880, 600, {880, 600, 520, 220, 560, 420}},
      {96, 1920, 1080, 500, 300, {500, 300, 710, 370, 500, 300}},
      {144, 1920, 1080, 920, 780, {1380, 930, 270, 45, 840, 630}},
      {120, 1366, 768, 920, 780, {1150, 643, 108, 37, 700, 525}},
      {96, 1024, 600, 920, 780, {920, 500, 52, 30, 560, 420}},
  };
  for (const auto& c : cases) {
    // The leading :: is needed: inside kestrix a plain testing names the project's own helper
    // namespace.
    SCOPED_TRACE(::testing::PrintToString(c.P) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh));
    EXPECT_EQ(fit(c.P, c.sw, c.sh, c.w, c.h), c.want);
  }
}

// Tallies pixels by colour. A colour that never occurs gets no key, so at() on the result throws
// for it while count() gives 0.
std::map<std::string, int> counts(const TickPicture& pic, bool skip_transparent = true) {
  std::map<std::string, int> n;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      bool t = false;
      for (const auto& p : pic.transparent) t = t || (p.first == x && p.second == y);
      if (!(skip_transparent && t)) ++n[pic.at(x, y)];
    }
  return n;
}

// 15 scaled by dpi / 96: 144 dpi gives 22.5, which goes to the even 22, and 72 dpi gives 11.25,
// which the floor lifts to 14.
TEST(TickPictures, SizeRoundsHalfToEvenWithAFloor) {
  EXPECT_EQ(tick_size(96), 15);
  EXPECT_EQ(tick_size(120), 19);
  EXPECT_EQ(tick_size(144), 22);
  EXPECT_EQ(tick_size(72), 14);
}

TEST(TickPictures, At96) {
  const auto off = draw_tick(15, false), on = draw_tick(15, true);
  EXPECT_EQ(off.width, 20);
  EXPECT_EQ(off.height, 15);
  // The box is 15x15 and the 5 columns to its right are a transparent gap: 5 * 15 = 75, plus the 4
  // corner pixels.
  EXPECT_EQ(off.transparent.size(), 79u);
  EXPECT_EQ(on.transparent.size(), 79u);
  for (auto [x, y] : {std::pair{0, 0}, {14, 0}, {0, 14}, {14, 14}, {15, 3}, {19, 14}})
    EXPECT_NE(std::find(off.transparent.begin(), off.transparent.end(), std::pair{x, y}), off.transparent.end());
  EXPECT_EQ(off.at(1, 0), TICK_BORDER);
  EXPECT_EQ(off.at(0, 1), TICK_BORDER);
  EXPECT_EQ(off.at(1, 1), TICK_BORDER);
  EXPECT_EQ(off.at(2, 1), TICK_WHITE);
  EXPECT_EQ(off.at(2, 2), TICK_WHITE);
  const auto n_off = counts(off), n_on = counts(on);
  // The outline of a 15x15 square has 56 pixels; it loses the 4 corners and gains the 4 diagonal
  // neighbours such as (1, 1). With the 165 white ones that makes 221, which is 300 less the 79
  // transparent.
  EXPECT_EQ(n_off.at(TICK_BORDER), 56);
  EXPECT_EQ(n_off.at(TICK_WHITE), 165);
  EXPECT_EQ(n_on.at(TICK_WHITE), 25);
  EXPECT_EQ(n_on.at(TICK_GREEN), 196);
  // The ticked picture has no border colour; its 25 white and 196 green pixels fill the same 221.
  EXPECT_EQ(n_on.count(TICK_BORDER), 0u);
}

TEST(TickPictures, At144And72) {
  const auto off = draw_tick(tick_size(144), false), on = draw_tick(tick_size(144), true);
  EXPECT_EQ(off.width, 29);
  EXPECT_EQ(off.height, 22);
  // The gap is 7 * 22 = 154 pixels, and each of the four corners adds 3.
  EXPECT_EQ(off.transparent.size(), 166u);
  EXPECT_EQ(counts(off).at(TICK_BORDER), 84);
  EXPECT_EQ(counts(on).at(TICK_WHITE), 60);
  EXPECT_EQ(counts(on).at(TICK_GREEN), 412);
  // Three transparent pixels in the top-left corner, in order of rows.
  EXPECT_EQ(off.transparent[0], (std::pair{0, 0}));
  EXPECT_EQ(off.transparent[1], (std::pair{1, 0}));
  const auto small = draw_tick(tick_size(72), true);
  EXPECT_EQ(small.width, 19);
  EXPECT_EQ(small.height, 14);
}

TEST(TickPictures, SegmentDistance) {
  EXPECT_DOUBLE_EQ(seg_dist(0, 1, -1, 0, 1, 0), 1.0);  // over the middle
  EXPECT_DOUBLE_EQ(seg_dist(4, 4, 0, 0, 1, 0), 5.0);   // past the end: to the end point
  EXPECT_DOUBLE_EQ(seg_dist(-3, 4, 0, 0, 1, 0), 5.0);  // before the start
}

// A dot counts only with something on both sides of it, so 1.3 is taken for a file although it
// could be a folder's name.
TEST(Open, ExtensionRuleAsWritten) {
  for (const char* file : {"manual_corporate_actions.csv", "1.3", "a.b.c"}) EXPECT_TRUE(names_file(file)) << file;
  for (const char* folder : {"review", ".x", "x.", "."}) EXPECT_FALSE(names_file(folder)) << folder;
}

TEST(Open, CreatesWhatIsMissingAndHandsAnAbsolutePath) {
  TempDir dir;
  FakeOpener opener;
  const auto csv = dir / "a" / "b" / "manual_corporate_actions.csv";
  open_creating(opener, csv);
  EXPECT_TRUE(fs::is_regular_file(csv));
  EXPECT_EQ(fs::file_size(csv), 0u);

  open_creating(opener, dir / "1.3");
  EXPECT_TRUE(fs::is_regular_file(dir / "1.3"));
  open_creating(opener, dir / ".x");
  open_creating(opener, dir / "x.");
  EXPECT_TRUE(fs::is_directory(dir / ".x"));
  EXPECT_TRUE(fs::is_directory(dir / "x."));

  // An existing file is opened untouched.
  { std::ofstream(dir / "keep.txt") << "data"; }
  open_creating(opener, dir / "keep.txt");
  EXPECT_EQ(testing::read_file(dir / "keep.txt"), "data");

  // Callers that open a folder always get a folder.
  open_folder(opener, dir / "Charts.MS");
  // By the extension rule this name would have become a file.
  EXPECT_TRUE(fs::is_directory(dir / "Charts.MS"));

  // A relative path reaches the opener absolute, so it never reads as an option.
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before other tests can see it.
  fs::current_path(dir.path());
  open_creating(opener, "-rf");
  fs::current_path(cwd);

  const auto opened = opener.opened();
  // One entry per call in call order, which makes the relative path the last, at index 6.
  ASSERT_EQ(opened.size(), 7u);
  EXPECT_EQ(opened[0], csv.string());
  for (const auto& o : opened) EXPECT_EQ(o.front(), '/') << o;
  EXPECT_EQ(opened[6], (dir / "-rf").string());
}

TEST(Open, OnlyHttpsMailAndFileAddresses) {
  FakeOpener opener;
  platform::open_url(opener, "https://corvantis-daybook.example/");
  platform::open_url(opener, "mailto:support@corvantis-daybook.example");
  platform::open_url(opener, "file:///tmp/UserGuide.html");
  for (const char* bad : {"http://x.example/", "--help", "javascript:alert(1)", "/etc/passwd"})
    EXPECT_THROW(platform::open_url(opener, bad), std::invalid_argument) << bad;
  // Only the three accepted addresses arrived; the refused ones threw before reaching the opener.
  EXPECT_EQ(opener.opened().size(), 3u);
}

namespace deep::inner {
// Sits in nested namespaces inside an unnamed one, so its full name has several qualifiers to
// strip.
struct StrangeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace deep::inner

TEST(ErrorBox, TypeNameWithoutNamespace) {
  EXPECT_EQ(short_type_name(deep::inner::StrangeFailure("x")), "StrangeFailure");
  EXPECT_EQ(short_type_name(std::invalid_argument("x")), "invalid_argument");
  EXPECT_EQ(short_type_name(fs::filesystem_error("x", std::error_code())), "filesystem_error");
}

}  // namespace
}  // namespace kestrix::gui
