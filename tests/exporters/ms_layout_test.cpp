// The frozen export-folder layout: fresh blocks, reading folders from disk, stored text,
// placing new stocks with overflow folders, renames.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/exporters/ms_layout.hpp"

namespace kestrix::exporters::ms_layout {
namespace {

using metastock::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Numbers are padded to five digits so that string order is also number order: syms("J", 1500)
// runs from J00000 to J01499. With bare numbers J10 would sort before J2 and the block boundaries
// tested below would move.
std::vector<std::string> syms(const std::string& prefix, int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back(fmt::format("{}{:05d}", prefix, i));
  return out;
}

// Joins by appending to its own copy of a, so a list such as full can be used again in later
// calls. It neither sorts nor drops duplicates.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Three base folders with no stock assigned: each range starts at its folder's first symbol and
// runs up to the next folder's.
Layout three_bases() {
  return Layout({{"01_A-H", "AAA", "01_A-H"}, {"02_I-Q", "IAA", "02_I-Q"}, {"03_R-Z", "RAA", "03_R-Z"}}, {});
}

// A MetaStock folder holding MASTER records for the given (F number, symbol) pairs.
void ms_folder(const fs::path& folder, const std::vector<std::pair<long, std::string>>& recs) {
  // The folder is made even for an empty recs, which gives a folder whose index lists no symbol.
  fs::create_directories(folder);
  std::vector<metastock::IndexEntry> entries;
  for (const auto& [fno, sym] : recs) entries.push_back({fno, sym, sym, 20240102, 20240103});
  metastock::_write_index(folder, entries);
}

// The names of every folder in dir: each taken for one this program wrote.
std::set<std::string> every_folder(const fs::path& dir) {
  std::set<std::string> out;
  // The error_code forms keep a missing dir from throwing: the loop does not run and the set stays
  // empty, which the first run of WithWriter needs, as its root does not exist yet.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// The folder's name and first symbol come from the smallest stock, not the first one passed, and
// its range is left open up to Z: RRR, BBB, MMM give 01_B-Z.
TEST(Place, EmptyLayoutGetsOneBaseFolder) {
  Layout l;
  const auto p = l.place({"RRR", "BBB", "MMM"}, 1500);
  EXPECT_THAT(l.folders, ElementsAre(LayoutFolder{"01_B-Z", "BBB", "01_B-Z"}));
  using Item = std::pair<std::string, std::string>;
  // Compared as a sequence, since place hands the stocks back in the order they were passed, not
  // sorted.
  EXPECT_EQ(std::vector<Item>(p.assign.begin(), p.assign.end()),
            (std::vector<Item>{{"RRR", "01_B-Z"}, {"BBB", "01_B-Z"}, {"MMM", "01_B-Z"}}));
  EXPECT_THAT(p.notes, IsEmpty());

  Layout none;
  // Placing no stocks still makes a folder, one that covers the whole alphabet.
  const auto q = none.place({}, 1500);
  EXPECT_THAT(none.folders, ElementsAre(LayoutFolder{"01_A-Z", "A", "01_A-Z"}));
  EXPECT_TRUE(q.assign.empty());
  EXPECT_THAT(q.notes, IsEmpty());

  Layout unsafe;
  // The first character of a symbol goes into a folder name, so one that is not fit for it becomes
  // "_": "01_", then "_" for the dot, then "-Z".
  unsafe.place({"../etc"}, 10);
  EXPECT_EQ(unsafe.folders[0].name, "01__-Z");
}

// A stock goes to the last base whose first symbol is not above it, so IAA itself already belongs
// to 02_I-Q. 3AA sorts below AAA, under every base, and falls to the first one; lower-case "a"
// sorts after the capitals and lands in the last.
TEST(Place, NewStockGoesToTheRangeOfItsBase) {
  const std::pair<const char*, const char*> cases[] = {
      {"HZZ", "01_A-H"}, {"IBB", "02_I-Q"}, {"3AA", "01_A-H"}, {"IAA", "02_I-Q"}, {"ZZZ", "03_R-Z"}, {"a", "03_R-Z"}};
  for (const auto& [sym, folder] : cases) {
    Layout l = three_bases();
    EXPECT_EQ(*l.place({sym}, 10).assign.find(sym), folder) << sym;
  }
}

TEST(Place, FullFamilyGetsOverflowFoldersNamedAfterItsBase) {
  Layout l({{"03_I-N", "IAA", "03_I-N"}}, {});
  const auto full = syms("J", 1500);
  l.place(full, 1500);
  // The stocks already placed are passed again because room is counted over the stocks of the
  // call, not over all that were ever assigned. The 1500 J stocks fill the base, so K1 opens
  // 03b_I-N and K2 follows it there, with one note for both.
  const auto p = l.place(cat(full, {"K1", "K2"}), 1500);
  EXPECT_THAT(l.folder_names(), ElementsAre("03_I-N", "03b_I-N"));
  EXPECT_EQ(l.folders[1], (LayoutFolder{"03b_I-N", "K1", "03_I-N"}));
  EXPECT_EQ(*p.assign.find("K1"), "03b_I-N");
  EXPECT_EQ(*p.assign.find("K2"), "03b_I-N");
  EXPECT_THAT(p.notes, ElementsAre("MetaStock folder 03_I-N is full (1500 stocks); new stocks in its range now go to 03b_I-N."));

  // K1, K2 and these 1498 make 1500, so 03b_I-N is exactly full and M1 has to open 03c_I-N. The
  // note still names the base folder as the full one.
  const auto more = syms("L", 1498);
  l.place(cat(cat(full, {"K1", "K2"}), more), 1500);
  const auto q = l.place(cat(cat(full, {"K1", "K2"}), cat(more, {"M1"})), 1500);
  EXPECT_THAT(l.folder_names(), ElementsAre("03_I-N", "03b_I-N", "03c_I-N"));
  EXPECT_THAT(q.notes, ElementsAre("MetaStock folder 03_I-N is full (1500 stocks); new stocks in its range now go to 03c_I-N."));

  // Stocks no longer exported free their room: the base folder takes new stocks again.
  const auto r = l.place(cat(syms("J", 1400), {"M2"}), 1500);
  // Only 1400 of the 1500 places in the base are used in this call, so it is chosen before the
  // overflow folders, although the layout still lists both of them.
  EXPECT_EQ(*r.assign.find("M2"), "03_I-N");
  EXPECT_THAT(r.notes, IsEmpty());
}

// Stocks with an assignment skip both the range lookup and the cap: a cap of 1 makes no overflow
// folder and no note here, and an assignment to an unlisted folder is kept without adding that
// folder.
TEST(Place, AssignedStocksNeverMove) {
  Assignment a;
  a.set("AAA", "01_A-H");
  a.set("GONE", "09_X-Y");  // a folder the layout does not list
  Layout l({{"01_A-H", "AAA", "01_A-H"}}, a);
  const auto p = l.place({"GONE", "AAA"}, 1);  // 01_A-H already at the cap
  EXPECT_EQ(*p.assign.find("GONE"), "09_X-Y");
  EXPECT_EQ(*p.assign.find("AAA"), "01_A-H");
  EXPECT_THAT(p.notes, IsEmpty());
  EXPECT_EQ(l.folders.size(), 1u);
}

TEST(Place, OverflowNameAlreadyTakenJoinsThatFolder) {
  TempDir dir;
  ms_folder(dir / "03_I-N", {{1, "IAA"}, {2, "IBB"}});
  ms_folder(dir / "03b_I-N", {{1, "KAA"}});
  // Read from disk, 03b_I-N becomes a base of its own starting at KAA, since a folder's name is
  // not used to tie it to a family.
  auto l = Layout::from_disk(dir.path(), every_folder(dir.path()));
  ASSERT_TRUE(l);
  EXPECT_THAT(l->folders, ElementsAre(LayoutFolder{"03_I-N", "IAA", "03_I-N"}, LayoutFolder{"03b_I-N", "KAA", "03b_I-N"}));
  // ICC lies between IAA and KAA, so it belongs to 03_I-N, which IAA and IBB fill at a cap of 2.
  // The overflow name is then 03b_I-N, and the folder gets a second entry, this time in the family
  // of 03_I-N; folder_names can therefore hold a name twice.
  const auto p = l->place({"IAA", "IBB", "ICC"}, 2);
  EXPECT_THAT(l->folder_names(), ElementsAre("03_I-N", "03b_I-N", "03b_I-N"));
  EXPECT_EQ(*p.assign.find("ICC"), "03b_I-N");
}

// No entry here has its own name as its base, so there is no range to look in. The stock still
// gets a folder, the listed one with room, rather than a new one.
TEST(Place, LayoutWithoutBaseFolderUsesTheFirstEntrysFamily) {
  Layout l({{"03b_I-N", "KAA", "03_I-N"}}, {});
  const auto p = l.place({"ZZZ"}, 10);
  EXPECT_EQ(*p.assign.find("ZZZ"), "03b_I-N");
}

// The letter goes between the number and the underscore, with 1 giving b, as the base folder
// itself stands for a. After z at 25 a number is added, so 26 gives z2; a name without an
// underscore gets one at its end.
TEST(OverflowName, Letters) {
  EXPECT_EQ(_overflow_name("03_I-N", 1), "03b_I-N");
  EXPECT_EQ(_overflow_name("03_I-N", 2), "03c_I-N");
  EXPECT_EQ(_overflow_name("03_I-N", 25), "03z_I-N");
  EXPECT_EQ(_overflow_name("03_I-N", 26), "03z2_I-N");
  EXPECT_EQ(_overflow_name("05", 1), "05b_");
}

TEST(Fresh, AlphabeticalBlocks) {
  // The stocks are sorted before they are cut into blocks of 1000: the A stocks, B00000 to B00999,
  // then the remaining 500 from B01000. The B stocks are passed first to show that input order
  // does not matter.
  const Layout l = Layout::fresh(cat(syms("B", 1500), syms("A", 1000)), 1000);
  EXPECT_THAT(l.folder_names(), ElementsAre("01_A-A", "02_B-B", "03_B-B"));
  EXPECT_EQ(l.folders[2].first, "B01000");
  EXPECT_EQ(l.assign.size(), 2500u);
  EXPECT_EQ(*l.assign.find("B01499"), "03_B-B");
  EXPECT_EQ(l.assign.begin()->first, "A00000");  // assign in sorted order

  // A cap of 0 works as 1, so each stock gets a block of its own.
  EXPECT_EQ(Layout::fresh({"b", "a", "c"}, 0).folder_names(), (std::vector<std::string>{"01_A-A", "02_B-B", "03_C-C"}));
  EXPECT_THAT(Layout::fresh({"b", "a", "c"}, 70000).folder_names(), ElementsAre("01_A-C"));
  // Unlike place, fresh makes no folder for an empty list.
  EXPECT_TRUE(Layout::fresh({}, 10).folders.empty());
}

TEST(Json, StoredTextRoundTrips) {
  Assignment a;
  a.set("ZZ", "01_A-Z");
  a.set("M&M", "01_A-Z");
  a.set("Soci\xC3\xA9t\xC3\xA9", "02_S-Z");
  const Layout l({{"01_A-Z", "AAA", "01_A-Z"}, {"01b_A-Z", "ZZ", "01_A-Z"}}, a);
  const std::string text = l.to_json();
  EXPECT_EQ(text,
            "{\"folders\": [{\"name\": \"01_A-Z\", \"first\": \"AAA\", \"base\": \"01_A-Z\"}, {\"name\": \"01b_A-Z\", "
            "\"first\": \"ZZ\", \"base\": \"01_A-Z\"}], \"assign\": {\"ZZ\": \"01_A-Z\", \"M&M\": \"01_A-Z\", "
            "\"Soci\\u00e9t\\u00e9\": \"02_S-Z\"}}");
  const auto back = Layout::from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->folders, l.folders);
  EXPECT_TRUE(back->assign == l.assign);
  EXPECT_EQ(back->to_json(), text);
  EXPECT_EQ(Layout().to_json(), "{\"folders\": [], \"assign\": {}}");
}

// Both keys are required and each value must have its expected type; a layout is never read in
// part. std::nullopt stands for a store that holds no text at all.
TEST(Json, UnreadableTextGivesNoLayout) {
  for (const char* text : {"", "[]", "42", "{\"folders\": []}", "{\"assign\": {}}", "{\"folders\": [", "null",
                           "{\"folders\": {}, \"assign\": {}}", "{\"folders\": [{\"name\": 1}], \"assign\": {}}",
                           "{\"folders\": [], \"assign\": {\"A\": 3}}"})
    EXPECT_FALSE(Layout::from_json(std::string(text))) << text;
  EXPECT_FALSE(Layout::from_json(std::nullopt));
}

// A damaged database must not lead a writer out of its export folder: a stored folder name
// that is not one plain name makes the whole layout unreadable.
TEST(Json, FolderNamesThatLeaveTheFolderGiveNoLayout) {
  // Puts the three names into the three places where the text holds one: a folder's name, its base
  // and an assignment. to_json writes them unchecked, so the refusal tested here is that of
  // from_json.
  auto text = [](std::string name, std::string base, std::string assigned) {
    return Layout({{std::move(name), "A", std::move(base)}}, [&] {
             Assignment a;
             a.set("A", assigned);
             return a;
           }())
        .to_json();
  };
  // Plain names must be read first, or the refusals below could come from some other defect in the
  // text.
  ASSERT_TRUE(Layout::from_json(text("01_A-Z", "01_A-Z", "01_A-Z")));
  // The last name is built with its length, as a string made from the bare literal would end at
  // the zero byte and be a plain "a".
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "../../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(Layout::from_json(text(bad, "01_A-Z", "01_A-Z"))) << bad;
    EXPECT_FALSE(Layout::from_json(text("01_A-Z", bad, "01_A-Z"))) << bad;
    EXPECT_FALSE(Layout::from_json(text("01_A-Z", "01_A-Z", bad))) << bad;
  }
}

TEST(FromDisk, TakesNumberedMetaStockFolders) {
  TempDir dir;
  // A missing folder and an empty one both give no layout rather than an empty one, so a caller
  // can tell that it has to start afresh.
  EXPECT_FALSE(Layout::from_disk(dir / "missing", every_folder(dir / "missing")));
  EXPECT_FALSE(Layout::from_disk(dir.path(), every_folder(dir.path())));

  ms_folder(dir / "03_I-N", {{1, "M&M"}});
  const auto one = Layout::from_disk(dir.path(), every_folder(dir.path()));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->to_json(),
            "{\"folders\": [{\"name\": \"03_I-N\", \"first\": \"M&M\", \"base\": \"03_I-N\"}], \"assign\": {\"M&M\": \"03_I-N\"}}");

  // Number 00 is left out in either letter case, and WL_TOP because it has no number.
  ms_folder(dir / "00_indices", {{1, "NIFTY"}});
  ms_folder(dir / "00_INDICES", {{1, "SENSEX"}});
  ms_folder(dir / "WL_TOP", {{1, "TOP"}});
  ms_folder(dir / "05_Z-Z", {});                          // lists no symbol
  fs::create_directories(dir / "06_X-X");                  // no MASTER
  // Records out of order, one of them above 255 and so in XMASTER: the folder's first symbol is
  // the smallest, AAB, not that of the first record, and ZZZ is found too.
  ms_folder(dir / "7", {{2, "ABC"}, {1, "AAB"}, {300, "ZZZ"}});
  ms_folder(dir / "03b_I-N", {{1, "M&M"}, {2, "MAA"}});   // M&M stays with 03_I-N, visited first
  const auto l = Layout::from_disk(dir.path(), every_folder(dir.path()));
  ASSERT_TRUE(l);
  // Folders are ordered by first symbol, not by number, so 7 with AAB comes before 03_I-N. 03b_I-N
  // has M&M as its first because its index lists it, even though that stock is assigned to 03_I-N.
  EXPECT_THAT(l->folders, ElementsAre(LayoutFolder{"7", "AAB", "7"}, LayoutFolder{"03_I-N", "M&M", "03_I-N"},
                                      LayoutFolder{"03b_I-N", "M&M", "03b_I-N"}));
  EXPECT_EQ(*l->assign.find("M&M"), "03_I-N");
  EXPECT_EQ(*l->assign.find("MAA"), "03b_I-N");
  EXPECT_EQ(*l->assign.find("ZZZ"), "7");
  EXPECT_FALSE(l->assign.contains("NIFTY"));
  EXPECT_FALSE(l->assign.contains("TOP"));
}

TEST(FromDisk, MasterRecordsWithFNumberZeroAreSkipped) {
  TempDir dir;
  ms_folder(dir / "01_A-Z", {{1, "AAA"}});
  std::string m = metastock::testing::read_bytes(dir / "01_A-Z" / "MASTER");
  // The first MASTER record starts right after the 53-byte header, and its first byte is the F
  // number. The same number is cleared in EMASTER below, after its 192-byte header, so that
  // neither file still lists the stock.
  m[53] = 0;
  metastock::testing::write_bytes(dir / "01_A-Z" / "MASTER", m);
  std::string e = metastock::testing::read_bytes(dir / "01_A-Z" / "EMASTER");
  e[192 + 2] = 0;
  metastock::testing::write_bytes(dir / "01_A-Z" / "EMASTER", e);
  EXPECT_THAT(read_folder_symbols(dir / "01_A-Z"), IsEmpty());
  EXPECT_FALSE(Layout::from_disk(dir.path(), every_folder(dir.path())));
}

// A folder's own listing gives its stocks as they are, where the index files hold 14 characters
// of a symbol and "?" for what is not ASCII.
TEST(FromDisk, TheFoldersOwnListingGivesWholeSymbols) {
  TempDir dir;
  // The first symbol has 17 characters, so its index record holds only ABCDEFGHIJKLMN; the second
  // starts with a two-byte UTF-8 letter.
  ms_folder(dir / "01_A-Z", {{1, "ABCDEFGHIJKLMNOPQ"}, {2, "\xC3\x89TAT"}});
  metastock::MetaStockFolderIndex idx;
  idx.set("ABCDEFGHIJKLMNOPQ", {1, "", 20240102, 20240103});
  idx.set("\xC3\x89TAT", {2, "", 20240102, 20240103});
  metastock::testing::write_bytes(metastock::own_listing_path(dir / "01_A-Z"),
                                  metastock::own_listing_text(metastock::folder_index_to_json(idx)));
  const auto l = Layout::from_disk(dir.path(), every_folder(dir.path()));
  ASSERT_TRUE(l);
  // The lookup is tested before it is dereferenced, so a missing stock fails the comparison
  // instead of crashing the test.
  EXPECT_EQ(l->assign.find("ABCDEFGHIJKLMNOPQ") ? *l->assign.find("ABCDEFGHIJKLMNOPQ") : "", "01_A-Z");
  EXPECT_TRUE(l->assign.contains("\xC3\x89TAT"));
  // The cut symbol must not show up as a stock beside the whole one.
  EXPECT_FALSE(l->assign.contains("ABCDEFGHIJKLMN"));
}

// What a folder of the program's holds joins a layout that does not know it (one put back from an
// older backup): its unknown stocks take it, and an unknown folder joins the family of its range.
TEST(Learn, WhatAFolderHoldsJoinsAnOlderLayout) {
  Layout l({{"01_A-M", "A", "01_A-M"}, {"02_N-Z", "N", "02_N-Z"}}, {});
  l.assign.set("ABC", "01_A-M");
  // ABC already has a folder, so the new entry starts at AZZ, the first stock it really takes. AZZ
  // lies between A and N, which puts 01b_A-M in the family of 01_A-M.
  l.learn("01b_A-M", {"ABC", "AZZ", "BBB"});
  EXPECT_EQ(*l.assign.find("ABC"), "01_A-M");  // a stock never moves
  EXPECT_EQ(*l.assign.find("AZZ"), "01b_A-M");
  EXPECT_EQ(l.folders.back(), (LayoutFolder{"01b_A-M", "AZZ", "01_A-M"}));
  // The folder is already listed, so only the stock is added and the count stays at three.
  l.learn("02_N-Z", {"NEW"});
  EXPECT_EQ(*l.assign.find("NEW"), "02_N-Z");
  EXPECT_EQ(l.folders.size(), 3u);
  EXPECT_EQ(l._base_for("ZZZ"), "02_N-Z");  // the ranges stay those of the base folders
  Layout none;
  // With no base to join, the learned folder becomes its own.
  none.learn("05_K-Z", {"KK"});
  EXPECT_EQ(none.folders, (std::vector<LayoutFolder>{{"05_K-Z", "KK", "05_K-Z"}}));
}

TEST(FromDisk, RealFolders) {
  const fs::path real = fs::path(KESTRIX_REALDATA) / "metastock" / "msdir_equis_b";
  if (!fs::exists(real)) GTEST_SKIP() << "real MetaStock folders not found: " << real;
  TempDir dir;
  fs::create_directory(dir / "01_A-Z");
  // The copy gets a numbered name, without which from_disk would pass it over. EMASTER is not
  // copied: the symbols are read without it.
  for (const char* f : {"MASTER", "XMASTER"}) fs::copy_file(real / f, dir / "01_A-Z" / f);
  // The symbols come in record order, not sorted.
  EXPECT_THAT(read_folder_symbols(dir / "01_A-Z"), ElementsAre(".DJX", ".FCHI", "AZM.L", ".N225"));
  const auto l = Layout::from_disk(dir.path(), every_folder(dir.path()));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->folders[0].first, ".DJX");
  EXPECT_EQ(l->assign.size(), 4u);
}

// The old name keeps its assignment beside the new one. A new name that already has a folder stays
// there, and renaming an unknown stock adds nothing.
TEST(Rename, NewNameTakesTheOldFolder) {
  Assignment a;
  a.set("OLD", "02_M-Z");
  a.set("TAKEN", "01_A-L");
  Layout l({{"01_A-L", "A", "01_A-L"}, {"02_M-Z", "M", "02_M-Z"}}, a);
  l.rename("OLD", "ANEW");
  EXPECT_EQ(*l.assign.find("ANEW"), "02_M-Z");
  EXPECT_EQ(*l.assign.find("OLD"), "02_M-Z");
  l.rename("OLD", "TAKEN");
  EXPECT_EQ(*l.assign.find("TAKEN"), "01_A-L");
  l.rename("NOPE", "X");
  EXPECT_FALSE(l.assign.contains("X"));
}

// One exchange's MetaStock export as the export run drives the layout and the writer.
TEST(WithWriter, LayoutKeepsStocksInTheirFoldersAcrossRuns) {
  TempDir dir;
  const fs::path root = dir / "MetaStock";
  metastock::testing::FakeOps ops;
  std::map<std::string, std::string> meta;
  auto run = [&](const std::vector<std::string>& stocks) {
    // The sources are tried in order: the stored layout, the folders on disk, then fresh blocks.
    // Going to fresh blocks too early would move stocks that already have files.
    auto l = Layout::from_json(meta.count("ms_layout") ? std::optional(meta["ms_layout"]) : std::nullopt);
    if (!l) l = Layout::from_disk(root, every_folder(root));
    if (!l) l = Layout::fresh(stocks, 2);
    // Fresh blocks hold 2 stocks but placing allows 3, so each full block has room for one
    // newcomer. The layout is stored only after place, so that the folders it adds are known to
    // the next run.
    auto p = l->place(stocks, 3);
    meta["ms_layout"] = l->to_json();
    metastock::WriterOptions o;
    o.assign = p.assign;
    o.folders = l->folder_names();
    o.index_store = metastock::IndexStore{[&](const std::string& k) { return meta.count(k) ? meta[k] : std::string(); },
                                          [&](const std::string& k, const std::string& v) { meta[k] = v; }};
    metastock::MetaStockWriter w(root, stocks, 2, o);
    for (const auto& s : stocks) w.add(s, s, metastock::testing::make_bars(2));
    auto warnings = w.finish();
    // The layout's notes join the writer's warnings, so an empty result means that neither had
    // anything to report.
    warnings.insert(warnings.end(), p.notes.begin(), p.notes.end());
    return warnings;
  };
  EXPECT_THAT(run({"ACC", "BEL", "TCS", "WIPRO"}), IsEmpty());
  EXPECT_THAT(metastock::testing::tree(root),
              ::testing::Contains(::testing::Key("01_A-B/MASTER")));
  EXPECT_THAT(metastock::read_folder_entries(root / "02_T-W"), ::testing::SizeIs(2));
  // AXIS takes the third and last place in 01_A-B beside ACC and BEL; BPCL, in the same range,
  // finds it full and opens 01b_A-B.
  const auto notes = run({"ACC", "AXIS", "BEL", "BPCL", "TCS", "WIPRO"});
  EXPECT_THAT(notes, ElementsAre("MetaStock folder 01_A-B is full (3 stocks); new stocks in its range now go to 01b_A-B."));
  EXPECT_THAT(read_folder_symbols(root / "01_A-B"), ::testing::UnorderedElementsAre("ACC", "AXIS", "BEL"));
  EXPECT_THAT(read_folder_symbols(root / "01b_A-B"), ElementsAre("BPCL"));

  meta.erase("ms_layout");  // stored layout lost: the folders on disk keep every stock where it is
  EXPECT_THAT(run({"ACC", "AXIS", "BEL", "BPCL", "TCS", "WIPRO"}), IsEmpty());
  EXPECT_THAT(read_folder_symbols(root / "01b_A-B"), ElementsAre("BPCL"));
}

}  // namespace
}  // namespace kestrix::exporters::ms_layout

namespace kestrix::exporters::ms_layout {
namespace {

// Another program's MetaStock folders in the export folder: never taken into a layout, and no
// new folder of the layout takes a name in use there.
TEST(ForeignFolders, NeverTakenAndTheirNamesAvoided) {
  TempDir dir;
  ms_folder(dir / "01_ASX", {{1, "BHP"}, {2, "RIO"}});
  ms_folder(dir / "02_M-Z", {{1, "MMM"}});
  // Both folders have numbered names and readable indexes, but only those in the set of own names
  // are taken; an empty set gives no layout.
  EXPECT_FALSE(Layout::from_disk(dir.path(), {}));
  const auto own = Layout::from_disk(dir.path(), {"02_M-Z"});
  ASSERT_TRUE(own);
  EXPECT_THAT(own->folder_names(), ElementsAre("02_M-Z"));
  EXPECT_FALSE(own->assign.contains("BHP"));

  // Block names: a taken name (any letter case) moves its block and the ones after it on.
  const std::vector<std::string> syms{"AAA", "ABB", "MMM", "ZZZ"};
  EXPECT_THAT(Layout::fresh(syms, 2).folder_names(), ElementsAre("01_A-A", "02_M-Z"));
  // The taken name matches 01_A-A without regard to case, as both would be one folder on a file
  // system that ignores case. The first block moves to 02 and pushes the second to 03.
  EXPECT_THAT(Layout::fresh(syms, 2, {"01_a-a"}).folder_names(), ElementsAre("02_A-A", "03_M-Z"));
  EXPECT_THAT(Layout::fresh(syms, 2, {"02_m-z"}).folder_names(), ElementsAre("01_A-A", "03_M-Z"));

  Layout empty;
  // The single base folder made for an empty layout moves on past both taken numbers.
  empty.place({"BHP"}, 10, {"01_b-z", "02_b-z"});
  EXPECT_THAT(empty.folder_names(), ElementsAre("03_B-Z"));

  // Overflow folders pass over a taken name, and later ones over their own family's.
  Layout full({{"03_I-N", "I", "03_I-N"}}, {});
  // With a cap of 1, IAA fills the base and IBB needs an overflow folder; 03b is in use by others,
  // so it gets 03c.
  const auto p = full.place({"IAA", "IBB"}, 1, {"03b_i-n"});
  EXPECT_EQ(*p.assign.find("IBB"), "03c_I-N");
  // 03c_I-N is now full with IBB, and 03b is still passed as taken, so ICC goes on to 03d.
  const auto q = full.place({"IAA", "IBB", "ICC"}, 1, {"03b_i-n"});
  EXPECT_EQ(*q.assign.find("ICC"), "03d_I-N");
}

}  // namespace
}  // namespace kestrix::exporters::ms_layout
