// The NinjaTrader 8 export object: instrument names, folders and file finding, and the closing
// files (DAILY and REIMPORT sets, import lists, mapping, duplicates report, read-me).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/ascii.hpp"
#include "kestrix/exporters/nt8.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/product.hpp"
#include "support/fault_disk.hpp"
#include "support/full_disk.hpp"

namespace kestrix::exporters::nt8 {
namespace {

using metastock::testing::read_bytes;
using metastock::testing::TempDir;
using ms_layout::Layout;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace chr = std::chrono;
namespace fs = std::filesystem;

// Bars on the given dates; each close is the date's day number, so files show which bars.
bars::Bars on(const std::vector<std::int64_t>& d) {
  std::vector<double> o, h, l, c;
  std::vector<std::int64_t> v;
  for (auto day : d) {
    const double x = 100.0 + static_cast<double>(day % 100);
    o.push_back(x);
    h.push_back(x + 1);
    l.push_back(x - 1);
    c.push_back(x);
    v.push_back(1000);
  }
  return bars::Bars{d, o, h, l, c, v};
}

void touch(const fs::path& p, const std::string& bytes = "x\n") {
  fs::create_directories(p.parent_path());
  metastock::testing::write_bytes(p, bytes);
}

// File names in a folder, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return {out.begin(), out.end()};
}

std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\r\n";
  return out;
}

// ---- Names ------------------------------------------------------------------------------

TEST(Clean, KeepsCapitalLettersAndDigits) {
  const std::pair<const char*, const char*> cases[] = {
      {"GMRP&UI", "GMRPUI"}, {"BAJAJ-AUTO", "BAJAJAUTO"}, {"M&M", "MM"}, {"m&m", "MM"},
      {"&-_.", ""},          {"3MINDIA", "3MINDIA"},       {"Ä1", "1"}};
  for (const auto& [sym, want] : cases) EXPECT_EQ(clean(sym), want) << sym;
  EXPECT_EQ(list_name("01_A-C"), "01_A-C-NT8-Symbol-Import-List.txt");
}

TEST(Names, GivenByBaseSuffixAndNumber) {
  struct Step {
    const char* sym;
    bool index;
    const char* name;
  };
  struct Case {
    const char* exchange;
    std::optional<std::string> stored;
    std::vector<Step> steps;
    std::vector<std::string> dups;
  };
  const Case cases[] = {
      {"BSE", {}, {{"RELIANCE", false, "RELIANCEBSE"}, {"SENSEX", true, "SENSEX"}}, {}},
      {"NSE", {}, {{"RELIANCE", false, "RELIANCE"}, {"NIFTY 50", true, "NIFTY50"}}, {}},
      {"NSE", {}, {{"&", false, "X"}, {"-", false, "X2"}}, {"- and & both map to X: - is named X2"}},
      {"BSE", {}, {{"&", false, "XBSE"}, {"-", false, "XBSE2"}}, {"- and & both map to XBSE: - is named XBSE2"}},
      {"NSE",
       {},
       {{"MM", false, "MM"}, {"M&M", false, "MM2"}, {"M-M", false, "MM3"}, {"M&M", true, "MM2"}},
       {"M&M and MM both map to MM: M&M is named MM2", "M-M and MM both map to MM: M-M is named MM3"}},
      // Stored names win; a stored name is never reported again.
      {"NSE", R"({"M&M": "MM"})", {{"MM", false, "MM2"}, {"M&M", false, "MM"}},
       {"MM and M&M both map to MM: MM is named MM2"}},
      // A stock and an index of one symbol share one entry: the first call decides.
      {"BSE", {}, {{"SENSEX", false, "SENSEXBSE"}, {"SENSEX", true, "SENSEXBSE"}}, {}},
      {"BSE", {}, {{"SENSEX", true, "SENSEX"}, {"SENSEX", false, "SENSEX"}}, {}},
      // An index name is taken for stocks too.
      {"NSE", {}, {{"NIFTY", true, "NIFTY"}, {"NIFTY&", false, "NIFTY2"}},
       {"NIFTY& and NIFTY both map to NIFTY: NIFTY& is named NIFTY2"}},
      // Unreadable stored texts give no names, without an error.
      {"NSE", "not json", {{"M&M", false, "MM"}}, {}},
      {"NSE", "[1, 2]", {{"M&M", false, "MM"}}, {}},
      {"NSE", "", {{"M&M", false, "MM"}}, {}},
  };
  for (const auto& c : cases) {
    Layout layout;
    NT8Export x("/nonexistent", c.exchange, c.stored, layout);
    for (const auto& s : c.steps) EXPECT_EQ(x.name(s.sym, s.index), s.name) << c.exchange << " " << s.sym;
    EXPECT_EQ(x.dups(), c.dups);
  }
}

TEST(Names, PlaceNamesPlainSymbolsFirstInCodeOrder) {
  Layout layout;
  NT8Export x("/nonexistent", "NSE", std::nullopt, layout);
  x.place({"M&M", "m&m", "MM", "BAJAJ-AUTO", "BAJAJAUTO"}, 1000);
  const auto names = x.names();
  EXPECT_EQ(names.at("MM"), "MM");
  EXPECT_EQ(names.at("BAJAJAUTO"), "BAJAJAUTO");
  EXPECT_EQ(names.at("BAJAJ-AUTO"), "BAJAJAUTO2");
  EXPECT_EQ(names.at("M&M"), "MM2");  // "M&M" < "m&m" by character code
  EXPECT_EQ(names.at("m&m"), "MM3");
  EXPECT_THAT(x.dups(), ElementsAre("BAJAJ-AUTO and BAJAJAUTO both map to BAJAJAUTO: BAJAJ-AUTO is named BAJAJAUTO2",
                                    "M&M and MM both map to MM: M&M is named MM2",
                                    "m&m and MM both map to MM: m&m is named MM3"));
}

TEST(Names, StoredTextIsSortedAsciiJsonAndKeepsNamesAcrossRuns) {
  Layout layout;
  std::string stored;
  {
    NT8Export x("/nonexistent", "NSE", std::nullopt, layout);
    x.name("M&M");
    x.name("BAJAJ-AUTO");
    EXPECT_EQ(x.names_json(), R"({"BAJAJ-AUTO": "BAJAJAUTO", "M&M": "MM"})");
    x.name("Ä&");
    EXPECT_EQ(x.names_json(), R"({"BAJAJ-AUTO": "BAJAJAUTO", "M&M": "MM", "\u00c4&": "X"})");
    x.place({"MM", "ZZ"}, 1000);  // MM clashes with the stored M&M
    stored = x.names_json();
  }
  // A later run names the same symbols the same way, whatever the order, and reports nothing.
  NT8Export y("/nonexistent", "NSE", stored, layout);
  y.place({"ZZ", "MM", "M&M", "AA"}, 1000);
  const auto names = y.names();
  EXPECT_EQ(names.at("M&M"), "MM");
  EXPECT_EQ(names.at("MM"), "MM2");
  EXPECT_EQ(names.at("Ä&"), "X");
  EXPECT_EQ(names.at("AA"), "AA");
  EXPECT_THAT(y.dups(), IsEmpty());
  EXPECT_EQ(NT8Export("/x", "NSE", std::nullopt, layout).names_json(), "{}");
}

// Names read back from a damaged database that would leave the stock's folder are given anew.
TEST(Names, StoredNamesThatAreNoPlainFileNameAreGivenAnew) {
  Layout layout;
  NT8Export x("/x", "NSE", R"({"A": "../../../evil", "B": "a\\b", "C": "..", "D": "DD"})", layout);
  const auto names = x.names();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"D", "DD"}}));
  EXPECT_EQ(x.name("A"), "A");
  EXPECT_EQ(x.path("A"), fs::path("/x/A.Last.txt"));
}

TEST(Names, ConcurrentCallsNeverGiveOneNameTwice) {
  // Symbols of a few bases, named from several threads at once (writer threads name through
  // `write` and `path`): every symbol gets exactly one name and no name is given twice.
  std::vector<std::string> syms;
  for (int base = 0; base < 4; ++base)
    for (const char* shape : {"{}", "{}&", "-{}", "{}.", "&{}&", "{}-", "{}_"})
      syms.push_back(fmt::format(fmt::runtime(shape), fmt::format("B{}", base)));
  for (int round = 0; round < 20; ++round) {
    Layout layout;
    NT8Export x("/nonexistent", "BSE", std::nullopt, layout);
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> got(6);
    for (std::size_t t = 0; t < got.size(); ++t)
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < syms.size(); ++i) got[t].push_back(x.name(syms[(i + t * 5) % syms.size()]));
      });
    for (auto& th : threads) th.join();
    const auto names = x.names();
    ASSERT_EQ(names.size(), syms.size());
    std::set<std::string> distinct;
    for (const auto& [sym, nm] : names) distinct.insert(nm);
    EXPECT_EQ(distinct.size(), syms.size());
    for (std::size_t t = 0; t < got.size(); ++t)
      for (std::size_t i = 0; i < syms.size(); ++i)
        EXPECT_EQ(got[t][i], names.at(syms[(i + t * 5) % syms.size()]));
    EXPECT_EQ(x.dups().size(), syms.size() - 4);
  }
}

// ---- Folders and paths --------------------------------------------------------------------

TEST(Place, AssignsFoldersAndRewordsOverflowNotes) {
  std::vector<std::string> full;
  Layout layout({{"01_A-H", "A", "01_A-H"}, {"03_I-N", "I", "03_I-N"}}, {});
  for (int i = 0; i < 1500; ++i) {
    full.push_back(fmt::format("J{:04d}", i));
    layout.assign.set(full.back(), "03_I-N");
  }
  NT8Export x("/r", "NSE", std::nullopt, layout);
  auto symbols = full;
  symbols.insert(symbols.end(), {"K1", "BETA"});
  const auto notes = x.place(symbols, 1000);
  EXPECT_THAT(notes, ElementsAre("NinjaTrader folder 03_I-N is full (1500 stocks); new stocks in its range now go to "
                                 "03b_I-N."));
  EXPECT_EQ(*x.assign.find("K1"), "03b_I-N");
  EXPECT_EQ(*layout.assign.find("K1"), "03b_I-N");  // recorded in the caller's layout
  EXPECT_EQ(x.folder("BETA"), fs::path("/r/01_A-H"));
  EXPECT_EQ(x.folder("J0001"), fs::path("/r/03_I-N"));
}

TEST(Paths, FolderAndFileOfPlacedAndUnplacedSymbols) {
  TempDir t;
  const fs::path root = t / "root";
  Layout layout({{"01_A-C", "A", "01_A-C"}, {"02_D-H", "D", "02_D-H"}}, {});
  layout.assign.set("GAMMA", "02_D-H");  // in the layout, not in this export
  NT8Export x(root, "NSE", R"({"M&M": "MM"})", layout);
  x.place({"ALPHA"}, 1000);

  // Placed: its folder, whether or not the file exists.
  EXPECT_EQ(x.path("ALPHA"), root / "01_A-C" / "ALPHA.Last.txt");
  EXPECT_EQ(x.folder("GAMMA"), root / "02_D-H");
  EXPECT_EQ(x.folder("NIFTY 50"), root / "01_A-Z");

  // Not placed: found in a stock folder, never in a special one, else the root file.
  touch(root / "DAILY" / "DELTA.Last.txt");
  touch(root / "02_D-H" / "DELTA.Last.txt");
  touch(root / "DAILY" / "EPS.Last.txt");
  touch(root / "00_INDICES" / "NIFTY50.Last.txt");
  touch(root / "watchlists" / "MM.Last.txt");
  touch(root / "03_I-N" / "MM.Last.txt");
  touch(root / "03_I-N" / "CON_.Last.txt");
  EXPECT_EQ(x.path("DELTA"), root / "02_D-H" / "DELTA.Last.txt");
  EXPECT_EQ(x.path("EPS"), root / "EPS.Last.txt");
  EXPECT_EQ(x.path("NIFTY 50"), root / "NIFTY50.Last.txt");
  EXPECT_EQ(x.path("M&M"), root / "03_I-N" / "MM.Last.txt");  // by its stored name
  EXPECT_EQ(x.path("CON"), root / "03_I-N" / "CON_.Last.txt");
  EXPECT_EQ(x.path("a&b"), root / "AB.Last.txt");  // a guess gives no X and no number
  EXPECT_THAT(x.names(), ::testing::Contains(::testing::Key("ALPHA")));
  EXPECT_EQ(x.names().count("a&b"), 0u);  // path names nothing

  Layout empty;
  NT8Export bse(t / "missing", "BSE", std::nullopt, empty);
  EXPECT_EQ(bse.path("TCS"), t / "missing" / "TCSBSE.Last.txt");
}

// ---- Writing and the closing files ----------------------------------------------------------

const std::vector<std::int64_t> JAN = {20240101, 20240102, 20240103, 20240104, 20240105,
                                       20240108, 20240109, 20240110, 20240111, 20240112};
const std::vector<std::int64_t> DEC = {20231204, 20231205, 20231206, 20231207, 20231208,
                                       20231211, 20231212, 20231213, 20231214, 20231215};
const std::vector<std::int64_t> SUSPENDED = {20231220, 20231221, 20231222, 20231225, 20231226,
                                             20231227, 20231228, 20231229, 20240101, 20240102};

struct Export {
  TempDir t;
  Layout layout;
  fs::path root = t / "Stocks";
  fs::path idx = t / "Indices";
  fs::path wl = t / "Watchlists";
  std::unique_ptr<NT8Export> x;
  chr::system_clock::time_point now = chr::system_clock::now();

  explicit Export(std::string_view exchange = "NSE", std::optional<std::string> stored = std::nullopt) {
    layout = Layout({{"01_A-C", "A", "01_A-C"}, {"02_D-Z", "D", "02_D-Z"}}, {});
    x = std::make_unique<NT8Export>(root, exchange, stored, layout, idx, wl);
    x->set_clock([this] { return now; });
  }
  std::string file(const fs::path& p) const { return read_bytes(p); }
};

TEST(Daily, RecentInstrumentsOnlyWithTheirOwnLastBars) {
  Export e;
  e.x->place({"ALPHA", "BRAVO", "SUSP"}, 1000);
  std::vector<std::int64_t> long_history = DEC;
  long_history.insert(long_history.end(), JAN.begin(), JAN.end());
  for (const auto* sym : {"ALPHA", "BRAVO", "SUSP"}) e.x->write(sym, on({20230102}));
  e.x->done("ALPHA", on(long_history), false);
  e.x->done("BRAVO", on(DEC), false);  // delisted: last bar 2023-12-15
  e.x->done("SUSP", on(SUSPENDED), false);
  e.x->write_index("NIFTY 50", on(JAN));
  touch(e.root / "DAILY" / "BRAVO.Last.txt");      // from an earlier export
  touch(e.root / "DAILY" / "notes.txt", "keep\n");  // not a data file

  EXPECT_EQ(e.x->_recent_cutoff(), 20240101);
  EXPECT_THAT(e.x->finish({}, true), IsEmpty());
  EXPECT_THAT(listing(e.root / "DAILY"), ElementsAre("ALPHA.Last.txt", "NIFTY50.Last.txt", "SUSP.Last.txt", "notes.txt"));
  EXPECT_EQ(e.file(e.root / "DAILY" / "ALPHA.Last.txt"), e.file(e.idx / "NIFTY50.Last.txt"));  // the last ten only
  EXPECT_EQ(e.file(e.root / "DAILY" / "SUSP.Last.txt").substr(0, 9), "20231220;");
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), lines({"ALPHA", "NIFTY50", "SUSP"}));
  EXPECT_FALSE(fs::exists(e.root / "REIMPORT"));
  EXPECT_FALSE(fs::exists(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"));
}

// The next evening's DAILY set: a file whose bytes would not change (a stock without a new
// bar, a list, the read-me) is left as it is, the same file; a changed one is a new file, the
// old one left whole for whoever holds it.
TEST(Daily, AFileThatWouldNotChangeIsLeftAlone) {
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  std::vector<std::int64_t> later = JAN;
  later.push_back(20240116);
  Export first;
  first.x->place({"ALPHA", "SUSP"}, 1000);
  first.x->done("ALPHA", on(JAN), false);
  first.x->done("SUSP", on(JAN), false);
  ASSERT_THAT(first.x->finish({}, true), IsEmpty());
  const fs::path alpha = first.root / "DAILY" / "ALPHA.Last.txt", susp = first.root / "DAILY" / "SUSP.Last.txt";
  const std::string alpha_before = first.file(alpha);
  const auto alpha_inode = inode(alpha), susp_inode = inode(susp);
  const fs::path readme = first.root / "README_NT8.txt", list = first.root / "DAILY-NT8-Symbol-Import-List.txt";
  const auto readme_inode = inode(readme), list_inode = inode(list);
  fs::create_hard_link(alpha, first.t / "ALPHA.backup");

  NT8Export next(first.root, "NSE", first.x->names_json(), first.layout, first.idx, first.wl);
  next.place({"ALPHA", "SUSP"}, 1000);
  next.done("ALPHA", on(later), false);
  next.done("SUSP", on(JAN), false);  // no bar on the new day: the same ten bars
  ASSERT_THAT(next.finish({}, true), IsEmpty());
  EXPECT_EQ(inode(susp), susp_inode);
  EXPECT_EQ(inode(readme), readme_inode);  // lists and read-me as they were: left alone too
  EXPECT_EQ(inode(list), list_inode);
  EXPECT_NE(inode(alpha), alpha_inode);
  EXPECT_TRUE(first.file(alpha).ends_with("\n20240116;116;117;115;116;1000\n")) << first.file(alpha);
  EXPECT_EQ(first.file(first.t / "ALPHA.backup"), alpha_before);
  EXPECT_EQ(first.file(first.root / "DAILY-NT8-Symbol-Import-List.txt"), lines({"ALPHA", "SUSP"}));
}

// A changed DAILY set is replaced as one folder: the old set waits beside it under a hidden
// name, which no lookup takes for a stock folder, until the next export frees it together with
// the new folder of a writer that was killed.
TEST(Daily, TheReplacedSetWaitsHiddenUntilTheNextExportFreesIt) {
  const auto hidden = [](const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& name : listing(root))
      if (name.starts_with(".")) out.push_back(name);
    return out;
  };
  std::vector<std::int64_t> later = JAN;
  later.push_back(20240116);
  Export e;
  e.x->place({"ALPHA"}, 1000);
  e.x->write("ALPHA", on(JAN));
  e.x->done("ALPHA", on(JAN), false);
  ASSERT_THAT(e.x->finish({}, true), IsEmpty());
  EXPECT_THAT(hidden(e.root), IsEmpty());  // a new DAILY: nothing replaced
  {
    NT8Export next(e.root, "NSE", e.x->names_json(), e.layout, e.idx, e.wl);
    next.place({"ALPHA"}, 1000);
    next.write("ALPHA", on({20240116}), true);
    next.done("ALPHA", on(later), false);
    ASSERT_THAT(next.finish({}, true), IsEmpty());
  }
  const auto waiting = hidden(e.root);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(waiting[0].starts_with(".DAILY.old.")) << waiting[0];
  EXPECT_TRUE(read_bytes(e.root / waiting[0] / "ALPHA.Last.txt").ends_with("\n20240112;112;113;111;112;1000\n"));
  EXPECT_TRUE(read_bytes(e.root / "DAILY" / "ALPHA.Last.txt").ends_with("\n20240116;116;117;115;116;1000\n"));

  const pid_t child = kestrix::testing::gone_process_id();
  ASSERT_GT(child, 0);
  const fs::path killed = e.root / fmt::format(".DAILY.tmp.{}.1.0000abcd", child);
  touch(killed / "ALPHA.Last.txt");
  {
    NT8Export third(e.root, "NSE", e.x->names_json(), e.layout, e.idx, e.wl);
    EXPECT_EQ(third.path("ALPHA"), e.root / "01_A-C" / "ALPHA.Last.txt");
    third.place({"ALPHA"}, 1000);
    third.done("ALPHA", on(later), false);
    ASSERT_THAT(third.finish({}, true), IsEmpty());
  }  // waits for the sets before it to be freed
  const auto left = hidden(e.root);  // only the set this export replaced
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], waiting[0]);
  EXPECT_TRUE(left[0].starts_with(".DAILY.old.")) << left[0];
  EXPECT_TRUE(read_bytes(e.root / "DAILY" / "ALPHA.Last.txt").ends_with("\n20240116;116;117;115;116;1000\n"));
}

// The two exchanges' exports free their replaced and killed sets side by side, whichever starts
// first; a set of a killed run that had this process's id goes too, and this process's own new
// set stays.
TEST(Daily, EachFolderFreesItsLeftSetsWhileTheOtherFreesItsOwn) {
  TempDir tmp;
  const fs::path nse = tmp.path() / "NSE", bse = tmp.path() / "BSE";
  const pid_t gone = kestrix::testing::gone_process_id();
  ASSERT_GT(gone, 0);
  std::string earlier = util::temp_suffix(2);  // the same id, another process's mark
  earlier.back() = earlier.back() == '0' ? '1' : '0';
  for (const auto& root : {nse, bse}) {
    fs::create_directories(root / "DAILY");
    const int files = root == nse ? 3000 : 3;  // NSE's takes a while to free
    for (int i = 0; i < files; ++i)
      touch(root / fmt::format(".DAILY.old.{}.1.0000abcd", gone) / fmt::format("S{}.Last.txt", i));
    touch(root / (".DAILY.tmp." + earlier) / "ALPHA.Last.txt");
    touch(root / (".DAILY.tmp." + util::temp_suffix(3)) / "ALPHA.Last.txt");
  }
  {
    std::jthread first = remove_replaced_daily(nse), second = remove_replaced_daily(bse);
  }
  for (const auto& root : {nse, bse}) {
    SCOPED_TRACE(root.filename().string());
    std::vector<std::string> hidden;
    for (const auto& name : listing(root))
      if (name.starts_with(".")) hidden.push_back(name);
    EXPECT_THAT(hidden, ElementsAre(".DAILY.tmp." + util::temp_suffix(3)));
  }
}

// A drive whose file system makes no hard links or cannot swap two folders (exFAT and vfat
// refuse a link with EPERM and the swap with EINVAL; others answer EXDEV or "not supported")
// gets the same DAILY set every evening: a refused link copies the file, a refused swap writes
// the set file by file, and no refusal is reported as a file not written. A file of the old set
// held elsewhere keeps its bytes.
TEST(Daily, ADriveWithoutLinksOrFolderSwapsGetsTheSameSetEveryEvening) {
  struct Case {
    const char* what;
    int link_err;
    int swap_err;
  };
  const Case cases[] = {{"no links (exFAT, vfat)", EPERM, 0},
                        {"no links across the share", EXDEV, 0},
                        {"links not supported", EOPNOTSUPP, 0},
                        {"no folder swap", 0, EINVAL},
                        {"a swap refused for another reason", 0, EXDEV},
                        {"neither", EPERM, EINVAL}};
  // Three evenings: a new day for ALPHA each evening, SUSP unchanged, a user's note kept.
  const auto evenings = [](Export& e) {
    std::vector<std::int64_t> days = JAN;
    touch(e.root / "DAILY" / "notes.txt", "keep\n");
    for (int evening = 0; evening < 3; ++evening) {
      if (evening > 0) days.push_back(20240115 + evening);
      NT8Export x(e.root, "NSE", e.x->names_json(), e.layout, e.idx, e.wl);
      x.place({"ALPHA", "SUSP"}, 1000);
      x.done("ALPHA", on(days), false);
      x.done("SUSP", on(JAN), false);
      EXPECT_THAT(x.finish({}, true), IsEmpty()) << "evening " << evening;
      if (evening == 1) fs::create_hard_link(e.root / "DAILY" / "ALPHA.Last.txt", e.t / "ALPHA.held");
    }
  };
  Export plain;
  evenings(plain);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Export e;
    kestrix::testing::FaultDisk disk;
    disk.fault = [&](std::string_view op, const fs::path&) { return op == "link" ? c.link_err : 0; };
    disk.rename_with = [&](const fs::path& from, const fs::path& to, unsigned flags) {
      if ((flags & RENAME_EXCHANGE) && c.swap_err != 0) return errno = c.swap_err, -1;
      return disk.base().rename(from, to, flags);
    };
    evenings(e);
    EXPECT_EQ(listing(e.root / "DAILY"), listing(plain.root / "DAILY"));
    for (const auto& name : listing(plain.root / "DAILY"))
      EXPECT_EQ(e.file(e.root / "DAILY" / name), plain.file(plain.root / "DAILY" / name)) << name;
    EXPECT_EQ(e.file(e.t / "ALPHA.held"), plain.file(plain.t / "ALPHA.held"));
    EXPECT_NE(e.file(e.t / "ALPHA.held"), e.file(e.root / "DAILY" / "ALPHA.Last.txt"));
    for (const auto& name : listing(e.root))  // nothing half-made left beside it
      EXPECT_FALSE(name.starts_with(".DAILY.tmp.")) << name;
  }
}

// A DAILY that is a link to a folder elsewhere stays a link: its files are written where it
// leads, one by one.
TEST(Daily, ADailyFolderThatIsALinkStaysOne) {
  std::vector<std::int64_t> later = JAN;
  later.push_back(20240116);
  Export e;
  fs::create_directories(e.root);
  fs::create_directories(e.t / "elsewhere");
  fs::create_directory_symlink(e.t / "elsewhere", e.root / "DAILY");
  const std::vector<std::int64_t> first = JAN;
  for (const auto* bars : std::vector<const std::vector<std::int64_t>*>{&first, &later}) {
    NT8Export x(e.root, "NSE", e.x->names_json(), e.layout, e.idx, e.wl);
    x.place({"ALPHA"}, 1000);
    x.done("ALPHA", on(*bars), false);
    ASSERT_THAT(x.finish({}, true), IsEmpty());
  }
  EXPECT_TRUE(fs::is_symlink(e.root / "DAILY"));
  EXPECT_TRUE(read_bytes(e.t / "elsewhere" / "ALPHA.Last.txt").ends_with("\n20240116;116;117;115;116;1000\n"));
  EXPECT_THAT(listing(e.t / "elsewhere"), ElementsAre("ALPHA.Last.txt"));
  for (const auto& name : listing(e.root)) EXPECT_FALSE(name.starts_with(".")) << name;
}

TEST(Daily, CandidatesKeepOnlyTheirLastBarsNotTheHistory) {
  // Thousands of stocks are recorded before `finish`: a candidate must not keep the whole
  // history's arrays alive.
  Export e;
  e.x->place({"ALPHA"}, 1000);
  // A long history: a slice of a few times the kept bars would be allowed to share.
  std::vector<std::int64_t> history;
  for (int day = 0; day < 200; ++day) history.push_back(util::add_days(20230101, day));
  history.insert(history.end(), DEC.begin(), DEC.end());
  history.insert(history.end(), JAN.begin(), JAN.end());
  const bars::Bars full = on(history);
  e.x->done("ALPHA", full, false);
  e.x->write_index("NIFTY", full);
  ASSERT_EQ(e.x->daily.size(), 2u);
  for (const auto& [nm, b] : e.x->daily) {
    EXPECT_EQ(b.d.to_vector(), JAN) << nm;
    EXPECT_EQ(b.c.back(), full.c.back()) << nm;
    EXPECT_TRUE(b.d.data() < full.d.begin() || b.d.data() >= full.d.end()) << nm;
    EXPECT_TRUE(b.c.data() < full.c.begin() || b.c.data() >= full.c.end()) << nm;
  }
}

TEST(Daily, CutoffTable) {
  struct Case {
    std::vector<std::vector<std::int64_t>> candidates;
    std::int64_t cutoff;
  };
  const Case cases[] = {
      {{{20240110, 20240111, 20240112}, {20240112}}, 20240110},  // fewer than ten dates: the oldest
      {{{}, {20240105}}, 20240105},                              // a candidate without bars adds nothing
      {{{}}, 0},
      {{}, 0},
      {{JAN, DEC}, 20240101},
  };
  for (const auto& c : cases) {
    Export e;
    e.x->place({"A"}, 1000);
    for (const auto& d : c.candidates) e.x->done("A", on(d), false);
    EXPECT_EQ(e.x->_recent_cutoff(), c.cutoff);
  }
}

TEST(Daily, NoCandidateEmptiesTheFolderAndGivesAnEmptyList) {
  Export e;
  touch(e.root / "DAILY" / "OLD.Last.txt");
  touch(e.root / "DAILY" / "OLD2.LAST.TXT");  // patterns ignore letter case
  e.x->write_index("EMPTY", on({}));
  EXPECT_THAT(e.x->finish({}, false), IsEmpty());
  EXPECT_THAT(listing(e.root / "DAILY"), IsEmpty());
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), "");
  EXPECT_TRUE(fs::exists(e.root / "DAILY-NT8-Symbol-Import-List.txt"));
}

TEST(Reimport, ChangedHistoryIsKeptForThirtyDays) {
  Export e;
  e.x->place({"ALPHA", "CON"}, 1000);
  std::vector<std::int64_t> history = DEC;
  history.insert(history.end(), JAN.begin(), JAN.end());
  e.x->done("ALPHA", on(history), true);
  e.x->done("CON", on({20240112}), true);
  const std::string whole = e.file(e.root / "REIMPORT" / "ALPHA.Last.txt");  // every bar
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 20);
  EXPECT_EQ(whole.substr(0, 9), "20231204;");
  const fs::path old_file = e.root / "REIMPORT" / "OLD.Last.txt";
  const fs::path edge_file = e.root / "REIMPORT" / "EDGE.Last.txt";
  touch(old_file);
  touch(edge_file);
  const auto keep = chr::seconds(30 * 86400);
  fs::last_write_time(old_file, chr::file_clock::from_sys(e.now - keep - chr::seconds(1)));
  fs::last_write_time(edge_file, chr::file_clock::from_sys(e.now - keep));

  EXPECT_THAT(e.x->finish({}, false), IsEmpty());
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(edge_file));
  // Made from file names: the device name CON shows as its file name.
  EXPECT_EQ(e.file(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"), lines({"ALPHA", "CON_", "EDGE"}));
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), lines({"ALPHA", "CON"}));
  EXPECT_TRUE(fs::exists(e.root / "DAILY" / "CON_.Last.txt"));
}

TEST(Reimport, ListFollowsTheFolder) {
  {
    Export e;
    fs::create_directories(e.root / "REIMPORT");
    EXPECT_THAT(e.x->finish({}, true), IsEmpty());
    EXPECT_EQ(e.file(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"), "");
    EXPECT_TRUE(fs::exists(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"));
  }
  {
    Export e;
    touch(e.root / "REIMPORT-NT8-Symbol-Import-List.txt", "OLD\r\n");
    EXPECT_THAT(e.x->finish({}, true), IsEmpty());
    EXPECT_EQ(e.file(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"), "OLD\r\n");
  }
}

TEST(Finish, CompleteExportWritesEveryListAndFile) {
  Export e;
  e.x->place({"BAJAJ-AUTO", "M&M", "DELISTED", "NIFTY", "ÄBC"}, 1000);
  for (const auto* sym : {"BAJAJ-AUTO", "M&M", "NIFTY", "ÄBC"}) e.x->done(sym, on(JAN), false);
  e.x->keep("DELISTED");
  e.x->write_index("NIFTY", on(JAN));  // also a stock of this export: one mapping line
  e.x->write_index("NIFTY BANK", on(JAN));
  e.layout.folders.push_back({"05_P-R", "P", "05_P-R"});
  touch(e.root / "05_P-R-NT8-Symbol-Import-List.txt");       // a folder without stocks now
  touch(e.root / "00_INDICES-NT8-Symbol-Import-List.txt");   // never deleted by the clean-up
  // The user's own files, named like lists: no folder of the layout has these names.
  touch(e.root / "My-NT8-Symbol-Import-List.txt", "AAPL\r\n");
  touch(e.root / "03_X-Y-nt8-symbol-import-list.TXT");
  touch(e.wl / "OLD LIST-NT8-Symbol-Import-List.txt", "A\r\n");
  const WatchlistMembers watchlists{{"NIFTY 50", {"M&M", "BAJAJ-AUTO", "UNNAMED"}},
                                    {"OLD LIST", {"UNNAMED"}},
                                    {"../evil", {"M&M"}}};

  EXPECT_THAT(e.x->finish(watchlists, true), IsEmpty());

  EXPECT_THAT(listing(e.root),
              ElementsAre("00_INDICES-NT8-Symbol-Import-List.txt", "01_A-C-NT8-Symbol-Import-List.txt",
                          "02_D-Z-NT8-Symbol-Import-List.txt", "03_X-Y-nt8-symbol-import-list.TXT", "DAILY",
                          "DAILY-NT8-Symbol-Import-List.txt", "Duplicate-Symbols.txt",
                          "My-NT8-Symbol-Import-List.txt", "NT8-All Symbol-Import-List.txt", "README_NT8.txt",
                          "Symbol-Mapping.txt"));
  EXPECT_EQ(e.file(e.root / "My-NT8-Symbol-Import-List.txt"), "AAPL\r\n");
  EXPECT_EQ(e.file(e.root / "01_A-C-NT8-Symbol-Import-List.txt"), lines({"BAJAJAUTO"}));
  EXPECT_EQ(e.file(e.root / "02_D-Z-NT8-Symbol-Import-List.txt"), lines({"BC", "DELISTED", "MM", "NIFTY"}));
  EXPECT_EQ(e.file(e.root / "NT8-All Symbol-Import-List.txt"), lines({"BAJAJAUTO", "BC", "DELISTED", "MM", "NIFTY"}));
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), lines({"BAJAJAUTO", "BC", "MM", "NIFTY", "NIFTYBANK"}));
  EXPECT_EQ(e.file(e.idx / "Indices-NT8-Symbol-Import-List.txt"), lines({"NIFTY", "NIFTYBANK"}));
  EXPECT_EQ(e.file(e.root / "Symbol-Mapping.txt"),
            lines({"BAJAJ-AUTO=BAJAJAUTO", "DELISTED=DELISTED", "M&M=MM", "NIFTY=NIFTY", "NIFTY BANK=NIFTYBANK",
                   "?BC=BC"}));
  EXPECT_EQ(e.file(e.root / "Duplicate-Symbols.txt"),
            "Duplicate mapped symbols report\r\n\r\nNo duplicate mapped symbols found.\r\n");
  EXPECT_EQ(e.file(e.root / "Duplicate-Symbols.txt").size(), 71u);
  // A watchlist name becomes a file name inside wl_root only through the file-safe rule.
  EXPECT_THAT(listing(e.wl), ElementsAre("NIFTY 50-NT8-Symbol-Import-List.txt", "OLD LIST-NT8-Symbol-Import-List.txt",
                                         ascii::safe("../evil") + "-NT8-Symbol-Import-List.txt"));
  EXPECT_EQ(ascii::safe("../evil").find('/'), std::string::npos);
  EXPECT_EQ(e.file(e.wl / "NIFTY 50-NT8-Symbol-Import-List.txt"), lines({"BAJAJAUTO", "MM"}));
  EXPECT_EQ(e.file(e.wl / "OLD LIST-NT8-Symbol-Import-List.txt"), "A\r\n");  // no named member: kept as it was
  EXPECT_EQ(e.file(e.root / "README_NT8.txt"), std::string(README));
}

TEST(Finish, ClashesAreReported) {
  Export e("NSE", R"({"MM": "MM"})");
  e.x->place({"M&M", "MM", "M-M"}, 1000);
  for (const auto* sym : {"M&M", "MM", "M-M"}) e.x->keep(sym);
  EXPECT_THAT(e.x->finish({}, true), IsEmpty());
  EXPECT_EQ(e.file(e.root / "Duplicate-Symbols.txt"),
            lines({"Duplicate mapped symbols report", "", "M&M and MM both map to MM: M&M is named MM2",
                   "M-M and MM both map to MM: M-M is named MM3"}));
}

TEST(Finish, StoppedExportRefreshesOnlyDailyAndReimport) {
  Export e;
  e.x->place({"ALPHA", "ZETA"}, 1000);
  e.x->done("ALPHA", on(JAN), true);
  e.x->done("ZETA", on(JAN), false);
  e.x->write_index("SENSEX", on(JAN));
  const std::map<std::string, std::string> before{
      {"01_A-C-NT8-Symbol-Import-List.txt", "OLD\r\n"}, {"09_X-Y-NT8-Symbol-Import-List.txt", "OLD\r\n"},
      {"NT8-All Symbol-Import-List.txt", "OLD\r\n"},    {"Symbol-Mapping.txt", "OLD\r\n"},
      {"Duplicate-Symbols.txt", "OLD\r\n"},             {"README_NT8.txt", "OLD\r\n"}};
  for (const auto& [file, bytes] : before) touch(e.root / file, bytes);

  EXPECT_THAT(e.x->finish({{"NIFTY 50", {"ALPHA"}}}, false), IsEmpty());
  for (const auto& [file, bytes] : before) EXPECT_EQ(e.file(e.root / file), bytes) << file;
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), lines({"ALPHA", "SENSEX", "ZETA"}));
  EXPECT_EQ(e.file(e.root / "REIMPORT-NT8-Symbol-Import-List.txt"), lines({"ALPHA"}));
  EXPECT_FALSE(fs::exists(e.idx / "Indices-NT8-Symbol-Import-List.txt"));
  EXPECT_FALSE(fs::exists(e.wl));
}

TEST(Finish, FirstFileErrorEndsWithOneWarning) {
  Export e;
  e.x->place({"ALPHA", "BETA", "DELTA"}, 1000);
  for (const auto* sym : {"ALPHA", "BETA", "DELTA"}) e.x->done(sym, on(JAN), false);
  touch(e.root / "DAILY" / "ALPHA.Last.txt", "old\n");
  touch(e.root / "DAILY" / "GONE.Last.txt", "old\n");
  fs::create_directories(e.root / "DAILY" / "BETA.Last.txt");  // cannot be replaced
  touch(e.root / "DAILY-NT8-Symbol-Import-List.txt", "OLD\r\n");

  const auto warnings = e.x->finish({}, true);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("NinjaTrader lists not fully written: "));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("BETA.Last.txt"));
  EXPECT_NE(e.file(e.root / "DAILY" / "ALPHA.Last.txt"), "old\n");  // before the failure: rewritten
  EXPECT_FALSE(fs::exists(e.root / "DAILY" / "DELTA.Last.txt"));   // after it: not written
  EXPECT_TRUE(fs::exists(e.root / "DAILY" / "GONE.Last.txt"));     // clean-up not reached
  EXPECT_EQ(e.file(e.root / "DAILY-NT8-Symbol-Import-List.txt"), "OLD\r\n");
  EXPECT_FALSE(fs::exists(e.root / "README_NT8.txt"));
}

// An evening export on a disk that fills: whatever room is left, every file of the earlier
// export is still there, as it was or as a fresh export writes it; no file is made half and
// nothing temporary is left.
TEST(Finish, AFullDiskKeepsEveryFileAsItWasOrWhole) {
  using Tree = std::map<std::string, std::string>;
  const auto tree = [](const fs::path& top) {
    Tree out;
    for (const auto& f : fs::recursive_directory_iterator(top))
      if (f.is_regular_file() && !kestrix::testing::in_replaced_daily_set(f.path())) out[fs::relative(f.path(), top).string()] = read_bytes(f.path());
    return out;
  };
  const std::vector<std::string> syms = {"ALPHA", "BETA", "DELTA", "ZETA"};
  std::vector<std::int64_t> later = DEC;
  later.insert(later.end(), JAN.begin(), JAN.end());
  // One export over the folders of e, by an object that takes over the names of the last one.
  const auto run = [&](Export& e, const std::vector<std::int64_t>& days) {
    e.x = std::make_unique<NT8Export>(e.root, "NSE", e.x->names_json(), e.layout, e.idx, e.wl);
    e.x->set_clock([&e] { return e.now; });
    e.x->place(syms, 1000);
    for (const auto& sym : syms) {
      try {
        e.x->write(sym, on(days), false);
      } catch (const std::system_error&) {  // the export goes on with the next stock
      }
      try {
        e.x->done(sym, on(days), true);
      } catch (const std::system_error&) {
      }
    }
    try {
      e.x->write_index("NIFTY 50", on(days));
    } catch (const std::system_error&) {
    }
    return e.x->finish({{"LIST", {"ALPHA", "ZETA"}}}, true);
  };
  Export fresh;
  ASSERT_THAT(run(fresh, later), IsEmpty());
  const Tree want = tree(fresh.t.path());
  for (const std::uint64_t room : {0, 60, 700, 3000}) {
    SCOPED_TRACE(room);
    Export e;
    ASSERT_THAT(run(e, DEC), IsEmpty());
    const Tree before = tree(e.t.path());
    {
      const kestrix::testing::FullDisk disk(room);
      EXPECT_THAT(run(e, later), ::testing::Not(IsEmpty()));
      EXPECT_GT(disk.refused(), 0u);
    }
    const Tree after = tree(e.t.path());
    for (const auto& [file, bytes] : before) {
      ASSERT_TRUE(after.contains(file)) << file << " is gone";
      EXPECT_TRUE(after.at(file) == bytes || after.at(file) == want.at(file)) << file;
    }
    for (const auto& [file, bytes] : after) {
      EXPECT_EQ(file.find(".tmp."), std::string::npos) << file;
      EXPECT_TRUE(before.contains(file) || bytes == want.at(file)) << file << " is made half";
    }
    if (room == 0) {
      EXPECT_EQ(after, before);
    }
    // With room again, the next export gives the fresh export's files.
    EXPECT_THAT(run(e, later), IsEmpty());
    EXPECT_EQ(tree(e.t.path()), want);
  }
}

// Thousands of DAILY files go out on several threads: the files and lists are those of one
// thread, and a file that cannot be written still gives the one warning that names it.
TEST(Finish, DailyFilesOnSeveralThreadsEqualOneThread) {
  std::vector<std::string> syms;
  for (int i = 0; i < 300; ++i) syms.push_back(fmt::format("S{:03}", i));
  auto run = [&](Export& e, int writers) {
    e.x->set_daily_writers(writers);
    e.x->place(syms, 1000);
    for (std::size_t i = 0; i < syms.size(); ++i) {
      std::vector<std::int64_t> d = DEC;
      d.insert(d.end(), JAN.begin(), JAN.begin() + static_cast<std::ptrdiff_t>(1 + i % JAN.size()));
      e.x->done(syms[i], on(d), false);
    }
    return e.x->finish({}, true);
  };
  Export one, four, broken;
  EXPECT_THAT(run(one, 1), IsEmpty());
  EXPECT_THAT(run(four, 4), IsEmpty());
  const auto names = listing(one.root / "DAILY");
  ASSERT_EQ(names.size(), syms.size());
  EXPECT_EQ(listing(four.root / "DAILY"), names);
  for (const auto& n : names) EXPECT_EQ(four.file(four.root / "DAILY" / n), one.file(one.root / "DAILY" / n)) << n;
  EXPECT_EQ(four.file(four.root / "DAILY-NT8-Symbol-Import-List.txt"),
            one.file(one.root / "DAILY-NT8-Symbol-Import-List.txt"));

  fs::create_directories(broken.root / "DAILY" / "S150.Last.txt");  // cannot be replaced
  const auto warnings = run(broken, 4);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("S150.Last.txt"));
  EXPECT_FALSE(fs::exists(broken.root / "DAILY-NT8-Symbol-Import-List.txt"));
}

TEST(Finish, UnwritableRootGivesAWarningNotAnError) {
  Export e;
  touch(e.root, "a file where the folder should be");
  const auto warnings = e.x->finish({}, true);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("NinjaTrader lists not fully written: "));
}

TEST(Write, StockFilesInTheirFoldersIndicesWithoutSuffix) {
  Export e("BSE");
  e.x->place({"RELIANCE", "ABB"}, 1000);
  e.x->write("RELIANCE", on({20240102}));
  e.x->write("RELIANCE", on({20240103}), true);
  e.x->done("RELIANCE", on({20240102, 20240103}), false);
  e.x->write_index("SENSEX", on({20240103}));
  EXPECT_EQ(e.file(e.root / "02_D-Z" / "RELIANCEBSE.Last.txt"),
            "20240102;102;103;101;102;1000\n20240103;103;104;102;103;1000\n");
  EXPECT_EQ(e.x->path("RELIANCE"), e.root / "02_D-Z" / "RELIANCEBSE.Last.txt");
  EXPECT_TRUE(fs::exists(e.idx / "SENSEX.Last.txt"));
  EXPECT_THAT(e.x->index_written, ElementsAre("SENSEX"));
  EXPECT_THAT(e.x->finish({}, true), IsEmpty());
  EXPECT_TRUE(fs::exists(e.root / "DAILY" / "SENSEX.Last.txt"));
  EXPECT_EQ(e.file(e.idx / "Indices-NT8-Symbol-Import-List.txt"), lines({"SENSEX"}));

  // A failed index write records nothing.
  Export f;
  touch(f.idx, "a file where the folder should be");
  EXPECT_THROW(f.x->write_index("NIFTY", on({20240103})), std::system_error);
  EXPECT_THAT(f.x->index_written, IsEmpty());
  EXPECT_THAT(f.x->daily, IsEmpty());
}

TEST(Write, WriterThreadsAlongsideTheExportThread) {
  Export e;
  std::vector<std::string> syms;
  for (int i = 0; i < 40; ++i) syms.push_back(fmt::format("S{:02d}&", i));
  e.x->place(syms, 1000);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < syms.size(); i += 4) {
        e.x->write(syms[i], on({20240102}));
        (void)e.x->path(syms[i]);
      }
    });
  for (const auto& s : syms) e.x->done(s, on({20240102}), false);
  for (auto& w : writers) w.join();
  EXPECT_EQ(listing(e.root / "02_D-Z").size(), syms.size());
  EXPECT_THAT(e.x->finish({}, true), IsEmpty());
  EXPECT_EQ(listing(e.root / "DAILY").size(), syms.size());
}

TEST(RemoveLegacy, DeletesFlatFilesAndAnEmptiedIndicesFolder) {
  Export e;
  touch(e.root / "ABB.Last.txt");
  touch(e.root / "TCS.LAST.TXT");
  touch(e.root / "README_NT8.txt");
  touch(e.root / "01_A-C" / "ABB.Last.txt");
  touch(e.root / "INDICES" / "NIFTY.Last.txt");
  e.x->remove_legacy();
  EXPECT_THAT(listing(e.root), ElementsAre("01_A-C", "README_NT8.txt"));
  EXPECT_TRUE(fs::exists(e.root / "01_A-C" / "ABB.Last.txt"));

  Export f;
  touch(f.root / "INDICES" / "NIFTY.Last.txt");
  touch(f.root / "INDICES" / "notes.txt");
  f.x->remove_legacy();
  EXPECT_THAT(listing(f.root / "INDICES"), ElementsAre("notes.txt"));

  Export missing;
  missing.x->remove_legacy();  // no root: nothing to do, no error
  EXPECT_FALSE(fs::exists(missing.root));
}

TEST(Lists, DistinctSortedCrLfLines) {
  Export e;
  e.x->_write_list(e.t / "new" / "x-NT8-Symbol-Import-List.txt", {"TCS", "ABB", "TCS", "3MINDIA"});
  const std::string bytes = e.file(e.t / "new" / "x-NT8-Symbol-Import-List.txt");
  EXPECT_EQ(bytes, "3MINDIA\r\nABB\r\nTCS\r\n");
  EXPECT_EQ(bytes.size(), 19u);
}

TEST(Readme, FiftyFourCrLfAsciiLinesWithTheVideoAddress) {
  const std::string text(README);
  std::vector<std::string> ls;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    ls.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(ls.size(), 54u);
  for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
  EXPECT_EQ(ls[0], "Corvantis Daybook - NinjaTrader 8 files");
  EXPECT_EQ(ls[1], std::string(ls[0].size() + 1, '='));
  EXPECT_EQ(ls[5], "Video - how to download NinjaTrader 8: " + std::string(NT8_VIDEO_URL));
  EXPECT_EQ(ls[9], R"(exports\NSE\Stocks\NinjaTrader8\      stocks (this folder): 01_A-C\ 02_D-H\ ... DAILY\ REIMPORT\)");
  EXPECT_EQ(ls[26], R"(3. Click "Select files", open folder 01_..., press Ctrl+A, Open, then Import.)");
  EXPECT_EQ(ls[53], "inside NinjaTrader.");
}

}  // namespace
}  // namespace kestrix::exporters::nt8
