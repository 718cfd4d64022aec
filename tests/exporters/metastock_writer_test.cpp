// The MetaStock folder writer: full and incremental trees, F-number bookkeeping, locked and
// leftover folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include <fmt/format.h>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/util/fs.hpp"
#include "support/full_disk.hpp"
#include "support/log_capture.hpp"

namespace kestrix::exporters::metastock {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Assign = OrderedMap<std::string>;

// The meta table of a store, in memory.
struct MemStore {
  std::map<std::string, std::string> data;
  IndexStore store() {
    return {[this](const std::string& k) {
              auto it = data.find(k);
              return it == data.end() ? std::string() : it->second;
            },
            [this](const std::string& k, const std::string& v) { data[k] = v; }};
  }
  // The stored folder indexes by folder name (keys differ between trees by their path).
  std::map<std::string, std::string> by_folder() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : data)
      if (k.starts_with("ms_index:")) out[fs::path(k).filename().string()] = v;
    return out;
  }
};

std::vector<std::string> keys_of(const std::map<std::string, Bars>& stocks) {
  std::vector<std::string> out;
  for (const auto& [sym, b] : stocks) out.push_back(sym);
  return out;
}

Bars head(const Bars& b, std::size_t n) { return bars::take(b, 0, n); }

WriterOptions with_folders(WriterOptions o, std::vector<std::string> folders) {
  o.folders = std::move(folders);
  return o;
}

class Writer : public ::testing::Test {
 protected:
  // One export as the export run drives it: last_date, then append / keep / add.
  std::vector<std::string> run(const fs::path& root, const std::map<std::string, Bars>& stocks, MemStore* store,
                               const Assign& assign, bool complete = true) {
    MetaStockWriter w(root, keys_of(stocks), 1000,
                      opts(assign, store));
    for (const auto& [sym, b] : stocks) {
      const auto last = w.last_date(sym);
      bool done = false;
      if (last) {
        const Bars fresh = bars::after(b, *last);
        done = fresh.empty() ? w.keep(sym) : w.append(sym, "Name of " + sym, fresh);
      }
      if (!done) w.add(sym, "Name of " + sym, b);
    }
    locked = w.locked();
    return w.finish(complete);
  }

  // Writer options with the fake file layer; a null store means no index store.
  WriterOptions opts(std::optional<Assign> assign, MemStore* store = nullptr) {
    WriterOptions o;
    o.assign = std::move(assign);
    if (store) o.index_store = store->store();
    return o;
  }
  // Without an assignment: folders are cut from the sorted symbols.
  WriterOptions blocks(bool remove_leftovers = true) {
    WriterOptions o;
    o.remove_leftovers = remove_leftovers;
    return o;
  }
  WriterOptions opts_without_leftovers(std::optional<Assign> assign) {
    WriterOptions o = opts(std::move(assign));
    o.remove_leftovers = false;
    return o;
  }

  Assign two_folders(const std::vector<std::string>& syms) {
    Assign a;
    for (const auto& s : syms) a.set(s, s < "M" ? "01_A-L" : "02_M-Z");
    return a;
  }

  TempDir dir;
  fs::path root = dir / "MetaStock";
  FakeOps ops;
  std::vector<std::string> locked;
};

TEST_F(Writer, FullThenOneDayEqualsFullWithThatDay) {
  // 300 stocks in one folder, so XMASTER and .MWD files take part.
  std::map<std::string, Bars> all, before;
  for (int i = 0; i < 300; ++i) {
    const std::string sym = fmt::format("S{:03d}", i);
    all[sym] = make_bars(40 + i % 7, 20200101, 10.0 + i);
    before[sym] = head(all[sym], all[sym].size() - 1);
  }
  Assign a;
  for (const auto& [sym, b] : all) a.set(sym, "01_A-Z");
  MemStore inc_store, full_store;
  EXPECT_THAT(run(root, before, &inc_store, a), IsEmpty());
  EXPECT_THAT(run(root, all, &inc_store, a), IsEmpty());
  const fs::path full_root = dir / "Full";
  run(full_root, all, &full_store, a);
  EXPECT_EQ(tree(root), tree(full_root));
  EXPECT_EQ(inc_store.by_folder(), full_store.by_folder());
  EXPECT_TRUE(fs::exists(root / "01_A-Z" / "XMASTER"));

  // Read back through the index files: every stock's bars as written.
  const auto entries = read_folder_entries(root / "01_A-Z");
  ASSERT_EQ(entries.size(), 300u);
  for (const auto& e : entries) {
    const Bars& b = all.at(e.sym);
    EXPECT_EQ(e.name, "Name of " + e.sym);
    EXPECT_EQ(e.first, b.d[0]);
    EXPECT_EQ(e.last, b.last_date());
    const auto tail = metastock_tail(_data_path(root / "01_A-Z", e.fno), 100);
    ASSERT_EQ(tail.size(), b.size()) << e.sym;
    for (std::size_t i = 0; i < b.size(); ++i) {
      EXPECT_EQ(tail[i].date, b.d[i]);
      EXPECT_EQ(tail[i].close, static_cast<double>(static_cast<float>(b.c[i])));
    }
  }
}

TEST_F(Writer, StoredIndexTextAndKey) {
  MemStore store;
  Assign a;
  a.set("ZED", "01_A-Z");
  a.set("ABC", "01_A-Z");
  run(root, {{"ZED", make_bars(3, 20240102)}, {"ABC", make_bars(2, 20240103)}}, &store, a);
  const std::string key = "ms_index:" + fs::canonical(root / "01_A-Z").string();
  ASSERT_EQ(store.data.count(key), 1u);
  EXPECT_EQ(store.data[key],
            "{\"ABC\": [1, \"Name of ABC\", 20240103, 20240104], \"ZED\": [2, \"Name of ZED\", 20240102, 20240104]}");

  // The key follows links to the folder's real path.
  fs::create_directory_symlink(root, dir / "link");
  MetaStockWriter w(dir / "link", {"ABC"}, 10, opts(a, &store));
  EXPECT_EQ(w._key("01_A-Z"), key);
  EXPECT_EQ(w.last_date("ABC"), 20240104);
}

TEST_F(Writer, FNumbersKeptAndNeverReusedWhileStored) {
  MemStore store;
  Assign a;
  std::map<std::string, Bars> first;
  for (int i = 1; i <= 40; ++i) {
    a.set(fmt::format("S{:02d}", i), "01_A-Z");
    first[fmt::format("S{:02d}", i)] = make_bars(3);
  }
  run(root, first, &store, a);

  a.set("NEW1", "01_A-Z");
  a.set("NEW2", "01_A-Z");
  std::vector<std::string> syms = keys_of(first);
  syms.push_back("NEW1");
  syms.push_back("NEW2");
  MetaStockWriter w(root, syms, 1000, opts(a, &store));
  w.add("NEW1", "n", make_bars(2));  // F41
  w.add("NEW2", "n", make_bars(2));  // F42: stored F1..F40 still hold their numbers
  w.add("S07", "renamed", make_bars(5));  // a full rewrite keeps F7
  for (int i = 1; i <= 40; ++i)
    if (i != 7 && i != 40) {
      ASSERT_TRUE(w.keep(fmt::format("S{:02d}", i)));
    }
  w.finish(true);  // S40 went through nothing: its file goes
  std::map<std::string, long> fno;
  for (const auto& e : read_folder_entries(root / "01_A-Z")) fno[e.sym] = e.fno;
  EXPECT_EQ(fno["NEW1"], 41);
  EXPECT_EQ(fno["NEW2"], 42);
  EXPECT_EQ(fno["S07"], 7);
  EXPECT_EQ(fno.count("S40"), 0u);
  EXPECT_FALSE(fs::exists(root / "01_A-Z" / "F40.DAT"));
  EXPECT_EQ(metastock_tail(root / "01_A-Z" / "F7.DAT", 10).size(), 5u);
}

// A stored index that is lost or damaged: the folder's own listing still says which entries are
// the program's (S1 and S2, no stocks of the folder now, go; S3 keeps its number and its days).
// With the listing gone too nothing says whose they are: those that are none of the folder's own
// stocks are kept as another program's, with their data files.
TEST_F(Writer, LostStoredIndexKeepsWhatTheFolderLists) {
  const std::pair<const char*, const char*> cases[] = {
      {"empty object", "{}"},
      {"empty text", ""},
      {"not JSON", "{\"A\": [1,"},
      {"wrong shape", "{\"S1\": [1, 2]}"},
      {"repeated F number", "{\"S1\": [1, \"a\", 20000103, 20000104], \"S2\": [1, \"b\", 20000103, 20000104]}"},
  };
  for (const bool listing : {true, false})
    for (const auto& [what, text] : cases) {
      const std::string label = std::string(what) + (listing ? ", listing kept" : ", listing gone");
      TempDir d;
      MemStore store;
      Assign a;
      std::map<std::string, Bars> stocks;
      for (int i = 1; i <= 3; ++i) {
        a.set("S" + std::to_string(i), "01_A-Z");
        stocks["S" + std::to_string(i)] = make_bars(2);
      }
      run(d / "MS", stocks, &store, a);
      const fs::path folder = d / "MS" / "01_A-Z";
      const std::string f1 = read_bytes(folder / "F1.DAT");
      store.data[index_key(d / "MS", "01_A-Z")] = text;
      if (!listing) fs::remove(own_listing_path(folder));
      Assign now;  // S1 and S2 are no stocks of the folder now
      now.set("S3", "01_A-Z");
      MetaStockWriter w(d / "MS", {"S3"}, 10, opts(now, &store));
      std::vector<std::pair<long, std::string>> listed;
      if (listing) {
        EXPECT_EQ(w.last_date("S3"), 20000104) << label;
        ASSERT_TRUE(w.append("S3", "three", make_bars(4))) << label;
        EXPECT_THAT(w.finish(), IsEmpty()) << label;
        EXPECT_FALSE(fs::exists(folder / "F1.DAT")) << label;
        for (const auto& e : read_folder_entries(folder)) listed.emplace_back(e.fno, e.sym);
        EXPECT_THAT(listed, ElementsAre(std::pair(3L, "S3"))) << label;
      } else {
        EXPECT_EQ(w.last_date("S3"), std::nullopt) << label;
        w.add("S3", "three", make_bars(4));
        EXPECT_THAT(w.finish(), ElementsAre(::testing::HasSubstr("holds 2 securities this program did not write (S1 "
                                                                 "and S2)")))
            << label;
        EXPECT_EQ(read_bytes(folder / "F1.DAT"), f1) << label;
        for (const auto& e : read_folder_entries(folder)) listed.emplace_back(e.fno, e.sym);
        EXPECT_THAT(listed, ElementsAre(std::pair(1L, "S1"), std::pair(2L, "S2"), std::pair(3L, "S3"))) << label;
      }
      EXPECT_EQ(metastock_tail(folder / "F3.DAT", 10).size(), 4u) << label;
    }
}

TEST_F(Writer, UntrustedStoredIndexClearsTheFolder) {
  struct Case {
    const char* what;
    std::function<void(MemStore&, const fs::path& folder)> spoil;
  };
  const Case cases[] = {
      {"data file missing", [](MemStore&, const fs::path& f) { fs::remove(f / "F3.DAT"); }},
      {"MASTER missing", [](MemStore&, const fs::path& f) { fs::remove(f / "MASTER"); }},
      {"no index store", nullptr},
  };
  for (const auto& c : cases) {
    TempDir d;
    MemStore store;
    Assign a;
    std::map<std::string, Bars> stocks;
    for (int i = 1; i <= 5; ++i) {
      a.set("S" + std::to_string(i), "01_A-Z");
      stocks["S" + std::to_string(i)] = make_bars(2);
    }
    run(d / "MS", stocks, &store, a);
    write_bytes(d / "MS" / "01_A-Z" / "notes.txt", "mine");
    if (c.spoil) c.spoil(store, d / "MS" / "01_A-Z");
    MetaStockWriter w(d / "MS", {"S5", "S4"}, 10,
                      opts(a, c.spoil ? &store : nullptr));
    EXPECT_EQ(w.last_date("S4"), std::nullopt) << c.what;
    EXPECT_FALSE(fs::exists(d / "MS" / "01_A-Z" / "F1.DAT")) << c.what;
    // With an index store the index files stay until they are written whole at the end: what
    // another program added there is not lost with a run that stops half-way.
    if (!c.spoil) {
      EXPECT_FALSE(fs::exists(d / "MS" / "01_A-Z" / "MASTER")) << c.what;
    }
    EXPECT_TRUE(fs::exists(d / "MS" / "01_A-Z" / "notes.txt")) << c.what;
    w.add("S5", "five", make_bars(2));
    w.add("S4", "four", make_bars(2));
    w.finish();
    std::vector<std::pair<long, std::string>> e;
    for (const auto& entry : read_folder_entries(d / "MS" / "01_A-Z")) e.emplace_back(entry.fno, entry.sym);
    // Each keeps the number the folder gave it; written wholly anew they are numbered in turn.
    if (c.spoil) {
      EXPECT_THAT(e, ElementsAre(std::pair(4L, "S4"), std::pair(5L, "S5"))) << c.what;
    } else {
      EXPECT_THAT(e, ElementsAre(std::pair(1L, "S5"), std::pair(2L, "S4"))) << c.what;
    }
  }
}

TEST_F(Writer, FolderInUseIsSkippedForTheRun) {
  MemStore store;
  const Assign a = two_folders({"ABC", "XYZ"});
  run(root, {{"ABC", make_bars(3)}, {"XYZ", make_bars(3)}}, &store, a);
  const auto before_tree = tree(root);
  const auto before_store = store.data;

  ops.refuse_rename.insert("01_A-L");
  kestrix::testing::LogCapture log("kestrix.exporters.metastock");
  MetaStockWriter w(root, {"ABC", "XYZ"}, 10, opts(a, &store));
  EXPECT_THAT(w.locked(), ElementsAre("01_A-L"));
  EXPECT_EQ(w.last_date("ABC"), -1);
  EXPECT_TRUE(w.keep("ABC"));
  EXPECT_TRUE(w.append("ABC", "n", make_bars(5)));
  w.add("ABC", "n", make_bars(9));
  ASSERT_TRUE(w.append("XYZ", "n", make_bars(5)));
  const auto warnings = w.finish(true);
  EXPECT_THAT(warnings, ElementsAre("MetaStock folder 01_A-L is in use by another program (usually MetaStock) and "
                                    "was not updated. Close it and click Re-export only."));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("WARNING MetaStock folder 01_A-L skipped: "));
  auto after = tree(root);
  for (const auto& [name, bytes] : before_tree)
    if (name.rfind("01_A-L", 0) == 0) {
      EXPECT_EQ(after[name], bytes) << name;
    }
  EXPECT_NE(after["02_M-Z/F1.DAT"], before_tree.at("02_M-Z/F1.DAT"));
  for (const auto& [k, v] : before_store)
    if (k.find("01_A-L") != std::string::npos) {
      EXPECT_EQ(store.data[k], v);
    }
}

// A folder whose probe cannot be undone, or whose index files or stored index cannot be
// written, is locked like one in use: one warning, one log line, its stored index unchanged;
// the other folder is written normally.
TEST_F(Writer, FolderThatFailsLaterIsLockedOnce) {
  enum Fault { probe_stuck, index_file, stored_index };
  const std::pair<Fault, const char*> cases[] = {
      {probe_stuck, "probe cannot be renamed back"},
      {index_file, "index file cannot be written"},
      {stored_index, "stored index cannot be written"},
  };
  for (const auto& [fault, what] : cases) {
    TempDir d;
    const fs::path r = d / "MS";
    FakeOps fops;
    MemStore store;
    const Assign a = two_folders({"ABC", "XYZ"});
    {
      MetaStockWriter first(r, {"ABC", "XYZ"}, 10, opts(a, &store));
      first.add("ABC", "n", make_bars(3));
      first.add("XYZ", "n", make_bars(3));
      first.finish();
    }
    const auto before_store = store.data;
    const std::string master = read_bytes(r / "01_A-L" / "MASTER");

    if (fault == probe_stuck) fops.fail_rename_back.insert("01_A-L._chk");
    if (fault == index_file) {
      fs::remove(r / "01_A-L" / "EMASTER");
      fs::create_directory(r / "01_A-L" / "EMASTER");
    }
    IndexStore is = store.store();
    if (fault == stored_index) {
      is.set = [&store](const std::string& k, const std::string& v) {
        if (k.find("01_A-L") != std::string::npos)
          throw std::system_error(EIO, std::generic_category(), "disk full");
        store.data[k] = v;
      };
    }
    WriterOptions o;
    o.assign = a;
    o.index_store = is;
    kestrix::testing::LogCapture log("kestrix.exporters.metastock");
    MetaStockWriter w(r, {"ABC", "XYZ"}, 10, o);
    const auto ld = w.last_date("ABC");
    if (!ld || *ld != -1) {
      ASSERT_TRUE(w.append("ABC", "n", make_bars(5))) << what;
    }
    ASSERT_TRUE(w.append("XYZ", "n", make_bars(5))) << what;
    const auto warnings = w.finish(true);
    EXPECT_THAT(w.locked(), ElementsAre("01_A-L")) << what;
    const std::string lock_warning =
        "MetaStock folder 01_A-L is in use by another program (usually MetaStock) and was not updated. Close it "
        "and click Re-export only.";
    if (fault == probe_stuck) {
      // The stuck probe looks like an old numbered folder; it is held too, so it stays.
      EXPECT_THAT(warnings, ElementsAre(lock_warning, "Old MetaStock folder 01_A-L._chk is in use and was left as "
                                                      "it is; delete it after closing MetaStock."));
    } else {
      EXPECT_THAT(warnings, ElementsAre(lock_warning)) << what;
    }
    EXPECT_EQ(log.lines().size(), 1u) << what;
    for (const auto& [k, v] : before_store) {
      if (k.find("01_A-L") != std::string::npos) {
        EXPECT_EQ(store.data[k], v) << what;
      } else {
        EXPECT_NE(store.data[k], v) << what;  // 02_M-Z took the new day
      }
    }
    if (fault == probe_stuck) {
      EXPECT_FALSE(fs::exists(r / "01_A-L"));
      EXPECT_EQ(read_bytes(r / "01_A-L._chk" / "MASTER"), master);
    }
    EXPECT_EQ(metastock_tail(r / "02_M-Z" / "F1.DAT", 10).size(), 5u) << what;
  }
}

TEST_F(Writer, UnknownSymbolsAreIgnored) {
  MetaStockWriter w(root, {"ABC"}, 10, opts(two_folders({"ABC"})));
  EXPECT_EQ(w.last_date("NOPE"), std::nullopt);
  EXPECT_TRUE(w.keep("NOPE"));
  EXPECT_TRUE(w.append("NOPE", "n", make_bars(2)));
  w.add("NOPE", "n", make_bars(2));
  w.finish();
  EXPECT_THAT(read_folder_entries(root / "01_A-L"), IsEmpty());
}

TEST_F(Writer, AppendKeepsStoredValuesWhenNothingIsNew) {
  MemStore store;
  const Assign a = two_folders({"ABC"});
  run(root, {{"ABC", make_bars(5)}}, &store, a);
  const std::string data = read_bytes(root / "01_A-L" / "F1.DAT");
  MetaStockWriter w(root, {"ABC"}, 10, opts(a, &store));
  EXPECT_TRUE(w.append("ABC", "", make_bars(4)));  // all on or before the stored last date
  w.finish();
  EXPECT_EQ(read_bytes(root / "01_A-L" / "F1.DAT"), data);
  EXPECT_THAT(read_folder_entries(root / "01_A-L"),
              ElementsAre(IndexEntry{1, "ABC", "Name of ABC", 20000103, 20000107}));
}

TEST_F(Writer, DamagedDataFileIsRewrittenUnderItsNumber) {
  MemStore store;
  const Assign a = two_folders({"ABC", "BCD"});
  run(root, {{"ABC", make_bars(5)}, {"BCD", make_bars(5)}}, &store, a);
  write_bytes(root / "01_A-L" / "F2.DAT", read_bytes(root / "01_A-L" / "F2.DAT") + "x");
  MetaStockWriter w(root, {"ABC", "BCD"}, 10, opts(a, &store));
  EXPECT_FALSE(w.append("BCD", "n", make_bars(6)));
  EXPECT_FALSE(w.keep("BCD"));
  w.add("BCD", "n", make_bars(6));
  EXPECT_TRUE(w.keep("ABC"));
  w.finish();
  EXPECT_EQ(metastock_tail(root / "01_A-L" / "F2.DAT", 10).size(), 6u);
}

// An export that appended and then stopped before its index was stored hands the same days
// over again in the next run: the data file must not get them twice.
TEST_F(Writer, InterruptedAppendIsNotRepeated) {
  MemStore store;
  const Assign a = two_folders({"ABC"});
  const Bars all = make_bars(12);
  run(root, {{"ABC", head(all, 10)}}, &store, a);
  {
    MetaStockWriter w(root, {"ABC"}, 10, opts(a, &store));
    ASSERT_TRUE(w.append("ABC", "n", all));
    // no finish: the run was killed
  }
  run(root, {{"ABC", all}}, &store, a);
  const fs::path full = dir / "Full";
  MemStore full_store;
  run(full, {{"ABC", all}}, &full_store, a);
  EXPECT_EQ(tree(root), tree(full));
}

TEST_F(Writer, AddWithoutBarsWritesNothingAndFinishDropsTheStock) {
  MemStore store;
  const Assign a = two_folders({"ABC", "BCD"});
  run(root, {{"ABC", make_bars(5)}, {"BCD", make_bars(5)}}, &store, a);
  MetaStockWriter w(root, {"ABC", "BCD"}, 10, opts(a, &store));
  w.add("ABC", "n", Bars{});
  ASSERT_TRUE(w.keep("BCD"));
  w.finish(true);
  EXPECT_FALSE(fs::exists(root / "01_A-L" / "F1.DAT"));
  EXPECT_THAT(read_folder_entries(root / "01_A-L"), ElementsAre(::testing::Field(&IndexEntry::sym, "BCD")));
}

TEST_F(Writer, LongSymbolWarnsOnEveryAdd) {
  MemStore store;
  const std::string sym = "ABCDEFGHIJKLMNO";  // 15 characters
  Assign a;
  a.set(sym, "01_A-Z");
  MetaStockWriter w(root, {sym}, 10, opts(a, &store));
  w.add(sym, "n", make_bars(2));
  w.add(sym, "n", make_bars(3));
  const std::string warn = sym + ": symbol longer than 14 characters, truncated in MetaStock";
  EXPECT_THAT(w.finish(), ElementsAre(warn, warn));
  EXPECT_EQ(read_folder_entries(root / "01_A-Z").at(0).sym, "ABCDEFGHIJKLMN");
  EXPECT_NE(store.data.begin()->second.find("\"ABCDEFGHIJKLMNO\""), std::string::npos);
}

TEST_F(Writer, StoppedRunCarriesOverUnreachedStocks) {
  MemStore store;
  Assign a;
  std::map<std::string, Bars> stocks;
  for (const char* s : {"A1", "A2", "A3"}) {
    a.set(s, "01_A-Z");
    stocks[s] = make_bars(4);
  }
  run(root, stocks, &store, a);
  MetaStockWriter w(root, {"A1", "A2", "A3"}, 10, opts(a, &store));
  ASSERT_TRUE(w.append("A2", "two", make_bars(6)));
  w.finish(false);
  EXPECT_TRUE(fs::exists(root / "01_A-Z" / "F1.DAT"));
  EXPECT_TRUE(fs::exists(root / "01_A-Z" / "F3.DAT"));
  const std::string text = store.data.begin()->second;
  EXPECT_EQ(text,
            "{\"A2\": [2, \"two\", 20000103, 20000108], \"A1\": [1, \"Name of A1\", 20000103, 20000106], "
            "\"A3\": [3, \"Name of A3\", 20000103, 20000106]}");
  EXPECT_EQ(read_folder_entries(root / "01_A-Z").size(), 3u);
}

TEST_F(Writer, FolderWithoutStocksIsEmptiedWhenComplete) {
  MemStore store;
  run(root, {{"ABC", make_bars(3)}, {"XYZ", make_bars(3)}}, &store, two_folders({"ABC", "XYZ"}));
  Assign a;
  a.set("XYZ", "02_M-Z");
  MetaStockWriter w(root, {"XYZ"}, 10,
                    with_folders(opts(a, &store), {"01_A-L", "02_M-Z"}));
  ASSERT_TRUE(w.keep("XYZ"));
  w.finish(true);
  EXPECT_FALSE(fs::exists(root / "01_A-L" / "F1.DAT"));
  EXPECT_THAT(read_folder_entries(root / "01_A-L"), IsEmpty());
  EXPECT_EQ(store.by_folder()["01_A-L"], "{}");
}

TEST_F(Writer, DataFileThatCannotBeWrittenLocksItsFolder) {
  MemStore store;
  const Assign a = two_folders({"ABC", "BCD"});
  MetaStockWriter w(root, {"ABC", "BCD"}, 10, opts(a, &store));
  ops.fault = [](std::string_view step, const fs::path&) { return step == "open" ? EBUSY : 0; };  // the file cannot be created
  w.add("ABC", "n", make_bars(2));
  w.add("BCD", "n", make_bars(2));  // nothing more is written there
  ops.fault = {};
  EXPECT_THAT(w.locked(), ElementsAre("01_A-L"));
  EXPECT_EQ(w.last_date("BCD"), -1);
  EXPECT_EQ(w.finish().size(), 1u);
  EXPECT_FALSE(fs::exists(root / "01_A-L" / "F2.DAT"));
  EXPECT_FALSE(fs::exists(root / "01_A-L" / "MASTER"));
  EXPECT_TRUE(store.data.empty());
}

// Something that is no file where a data file belongs (a folder, a named pipe) is never opened
// nor replaced: a new stock passes over its F number, a stock whose file it stands for is named
// in not_files() and keeps its entry, and the other stocks of the folder are written.
TEST_F(Writer, WhatIsNoFileInADataFilesPlaceIsLeftAloneAndTheOthersWritten) {
  MemStore store;
  const Assign a = two_folders({"ABC", "BCD"});
  const fs::path folder = root / "01_A-L";
  {
    MetaStockWriter w(root, {"ABC", "BCD"}, 10, opts(a, &store));
    fs::create_directories(folder / "F1.DAT");
    w.add("ABC", "n", make_bars(2));
    w.add("BCD", "n", make_bars(2));
    EXPECT_TRUE(w.locked().empty());
    EXPECT_TRUE(w.not_files().empty());
    w.finish();
  }
  auto listed = [&] {
    std::map<std::string, IndexEntry> out;
    for (const auto& e : read_folder_entries(folder)) out[e.sym] = e;
    return out;
  };
  const auto before = listed();
  ASSERT_EQ(before.at("ABC").fno, 2);
  ASSERT_EQ(before.at("BCD").fno, 3);
  fs::remove(folder / "F2.DAT");
  ASSERT_EQ(::mkfifo((folder / "F2.DAT").c_str(), 0644), 0);
  MetaStockWriter w(root, {"ABC", "BCD"}, 10, opts(a, &store));
  EXPECT_FALSE(w.keep("ABC"));
  EXPECT_FALSE(w.append("ABC", "n", make_bars(3)));
  w.add("ABC", "n", make_bars(3));
  w.add("BCD", "n", make_bars(3));
  ASSERT_EQ(w.not_files().size(), 1u);
  EXPECT_EQ(w.not_files()[0].sym, "ABC");
  EXPECT_EQ(w.not_files()[0].file, folder / "F2.DAT");
  EXPECT_EQ(w.not_files()[0].err.code().message(), "it is a named pipe, not a file");
  w.finish();
  EXPECT_TRUE(fs::is_fifo(folder / "F2.DAT"));
  EXPECT_TRUE(fs::is_directory(folder / "F1.DAT"));
  EXPECT_EQ(listed().at("ABC"), before.at("ABC"));
  EXPECT_EQ(metastock_tail(folder / "F3.DAT", 10).size(), 3u);
}

// A first export onto a disk that fills at any point leaves no file of a folder empty or cut
// short, and stores the index of no folder whose files are not all there; the next export,
// with room, writes the tree and the stored indexes of an export that had room all along.
TEST_F(Writer, DiskThatFillsDuringAFirstExport) {
  const std::map<std::string, Bars> stocks{{"ABC", make_bars(5)}, {"BCD", make_bars(6)}, {"XYZ", make_bars(7)}};
  const Assign a = two_folders(keys_of(stocks));
  MemStore full_store;
  run(dir / "Full", stocks, &full_store, a);
  const auto fresh = tree(dir / "Full");
  std::size_t total = 0;
  for (const auto& [name, bytes] : fresh) total += bytes.size();
  for (std::size_t room = 0; room < total; room += 37) {
    SCOPED_TRACE(room);
    TempDir d;
    const fs::path r = d / "MetaStock";
    MemStore store;
    {
      ::kestrix::testing::FullDisk disk(room);
      run(r, stocks, &store, a);
      EXPECT_GT(disk.refused(), 0u);
    }
    const auto left = tree(r);
    for (const auto& [name, bytes] : left) {
      ASSERT_TRUE(fresh.contains(name)) << name;
      EXPECT_EQ(bytes, fresh.at(name)) << name;
    }
    for (const auto& [folder, text] : store.by_folder()) {
      EXPECT_EQ(text, full_store.by_folder().at(folder)) << folder;
      for (const auto& [name, bytes] : fresh)
        if (name.starts_with(folder + "/")) {
          EXPECT_TRUE(left.contains(name)) << name;
        }
    }
    run(r, stocks, &store, a);
    EXPECT_EQ(tree(r), fresh);
    EXPECT_EQ(store.by_folder(), full_store.by_folder());
  }
}

// An exported tree on a disk that fills during the evening's export keeps every file it had,
// byte for byte: a refused append is cut back and never followed by a whole write (which would
// cost the stock's history), a stock rewritten whole keeps its old file, and index files that
// find no room leave the old ones and every data file they list. The folder is refused (no
// other program holds it), reported once, and its stored index is left; the next export with
// room makes the tree of an export that had room all along.
TEST_F(Writer, DiskThatFillsDuringAnEveningExportKeepsEveryFile) {
  struct Case {
    const char* what;
    bool rewrite;        // ABC is written whole (a new split) instead of appended
    std::uint64_t room;  // bytes the disk takes
    std::size_t refusals;
  };
  const Case cases[] = {
      {"appends refused", false, 0, 2},  // one per folder: nothing is tried there afterwards
      {"append cut short", false, 20, 2},
      {"rewrite refused", true, 0, 2},
      {"appends fit, index files do not", false, 3 * (REC_LEN + 2), 2},
  };
  const Assign a = two_folders({"ABC", "BCD", "XYZ"});
  const std::map<std::string, Bars> day5{{"ABC", make_bars(5)}, {"BCD", make_bars(5)}, {"XYZ", make_bars(5)}};
  const std::map<std::string, Bars> day6{{"ABC", make_bars(6)}, {"BCD", make_bars(6)}, {"XYZ", make_bars(6)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path r = d / "MetaStock";
    MemStore store;
    run(r, day5, &store, a);
    const auto before = tree(r);
    const auto stored_before = store.data;
    {
      ::kestrix::testing::FullDisk disk(c.room);
      MetaStockWriter w(r, keys_of(day5), 1000, opts(a, &store));
      if (c.rewrite) {
        w.add("ABC", "Name of ABC", make_bars(6, 20000103, 50.0));
      } else {
        EXPECT_TRUE(w.append("ABC", "Name of ABC", make_bars(6)));
      }
      EXPECT_TRUE(w.append("XYZ", "Name of XYZ", make_bars(6)));
      if (c.room == 0) {
        // Refused: the caller's whole write after the append is nothing, BCD is not looked at.
        w.add("ABC", "Name of ABC", make_bars(6));
        EXPECT_EQ(w.last_date("BCD"), -1);
      }
      // BCD is not handed over: a complete finish would drop it and delete its file.
      const auto warnings = w.finish(true);
      EXPECT_EQ(disk.refused(), c.refusals);
      EXPECT_THAT(w.locked(), IsEmpty());
      EXPECT_THAT(w.refused(), ElementsAre(std::pair<std::string, std::string>{"01_A-L", "No space left on device"},
                                           std::pair<std::string, std::string>{"02_M-Z", "No space left on device"}));
      EXPECT_THAT(warnings, ElementsAre("MetaStock folder 01_A-L could not be written (No space left on device) and "
                                        "was not updated; it is written on the next run.",
                                        "MetaStock folder 02_M-Z could not be written (No space left on device) and "
                                        "was not updated; it is written on the next run."));
    }
    const auto after = tree(r);
    for (const auto& [name, bytes] : before) {
      ASSERT_TRUE(after.contains(name)) << name;
      if (name.ends_with("F1.DAT") && c.room > 20) {
        EXPECT_EQ(metastock_tail(r / name, 10).size(), 6u) << name;  // the append that fitted
      } else {
        EXPECT_EQ(after.at(name), bytes) << name;
      }
    }
    EXPECT_EQ(after.size(), before.size());  // no temporary file left
    EXPECT_EQ(store.data, stored_before);

    MemStore fresh_store;
    run(d / "Fresh", day6, &fresh_store, a);
    run(r, day6, &store, a);
    EXPECT_EQ(tree(r), tree(d / "Fresh"));
    EXPECT_EQ(store.by_folder(), fresh_store.by_folder());
  }
}

// A folder on a read-only drive, or one this user may not change, is refused with the system's
// reason: not reported as held by another program, which only the sharing error of the probe
// (EBUSY) means. Nothing in it is touched.
TEST_F(Writer, ReadOnlyFolderIsRefusedNotInUse) {
  MemStore store;
  const Assign a = two_folders({"ABC", "XYZ"});
  run(root, {{"ABC", make_bars(3)}, {"XYZ", make_bars(3)}}, &store, a);
  const auto before = tree(root);
  for (const int err : {EROFS, EACCES, EPERM}) {
    const std::string why = std::error_code(err, std::generic_category()).message();
    SCOPED_TRACE(why);
    ops.refuse_rename = {"01_A-L"};
    ops.rename_error = err;
    MetaStockWriter w(root, {"ABC", "XYZ"}, 10, opts(a, &store));
    EXPECT_EQ(w.last_date("ABC"), -1);
    EXPECT_TRUE(w.append("ABC", "n", make_bars(4)));
    EXPECT_THAT(w.finish(true),
                ElementsAre("MetaStock folder 01_A-L could not be written (" + why +
                            ") and was not updated; it is written on the next run."));
    EXPECT_THAT(w.locked(), IsEmpty());
    EXPECT_THAT(w.refused(), ElementsAre(std::pair<std::string, std::string>{"01_A-L", why}));
    for (const auto& [name, bytes] : tree(root))
      if (name.starts_with("01_A-L")) {
        EXPECT_EQ(bytes, before.at(name)) << name;
      }
  }
  // A folder that is itself a mount root answers the probe "busy" whatever holds it: mounted
  // read-only it is refused as a read-only drive is; mounted writable it is written.
  ops.refuse_rename = {"01_A-L"};
  ops.rename_error = EBUSY;
  ops.mount_roots = {"01_A-L"};
  ops.read_only_mounts = {"01_A-L"};
  {
    MetaStockWriter w(root, {"ABC", "XYZ"}, 10, opts(a, &store));
    EXPECT_EQ(w.last_date("ABC"), -1);
    EXPECT_THAT(w.finish(true), ElementsAre("MetaStock folder 01_A-L could not be written (Read-only file system) "
                                            "and was not updated; it is written on the next run."));
    EXPECT_THAT(w.locked(), IsEmpty());
  }
  for (const auto& [name, bytes] : tree(root))
    if (name.starts_with("01_A-L")) {
      EXPECT_EQ(bytes, before.at(name)) << name;
    }
  ops.read_only_mounts.clear();
  {
    MetaStockWriter w(root, {"ABC", "XYZ"}, 10, opts(a, &store));
    EXPECT_TRUE(w.append("ABC", "n", make_bars(4)));
    EXPECT_THAT(w.finish(true), IsEmpty());
    EXPECT_THAT(w.locked(), IsEmpty());
    EXPECT_THAT(w.refused(), IsEmpty());
  }
  EXPECT_NE(tree(root).at("01_A-L/F1.DAT"), before.at("01_A-L/F1.DAT"));
  ops.mount_roots.clear();

  // A file the system refuses to make (the temporary file of a whole write) refuses its folder.
  ops.refuse_rename.clear();
  ops.fault = [](std::string_view step, const fs::path&) { return step == "open" ? EACCES : 0; };
  MetaStockWriter w(root, {"ABC", "XYZ"}, 10, opts(a, &store));
  w.add("ABC", "n", make_bars(9));
  ops.fault = {};
  EXPECT_THAT(w.refused(), ElementsAre(std::pair<std::string, std::string>{"01_A-L", "Permission denied"}));
}

// The temporary files of whole writes that a killed export left behind go with the next writer
// of their folder, and are never taken for data files; in an old folder they do not keep it.
TEST_F(Writer, KilledWritersTemporaryFilesGo) {
  MemStore store;
  const Assign a = two_folders({"ABC"});
  run(root, {{"ABC", make_bars(3)}}, &store, a);
  const auto before = tree(root);
  const std::string stale = ".F1.DAT.tmp.999999999.0.0badf00d";  // a writer that is gone
  write_bytes(root / "01_A-L" / stale, "half a file");
  fs::create_directories(root / "04_T-Z");
  write_bytes(root / "04_T-Z" / "MASTER", "x");
  write_bytes(root / "04_T-Z" / ".MASTER.tmp.999999999.0.0badf00d", "x");
  store.data[index_key(root, "04_T-Z")] = "{}";  // a folder of an earlier layout
  EXPECT_FALSE(_is_ms_file(stale));
  run(root, {{"ABC", make_bars(3)}}, &store, a);
  EXPECT_EQ(tree(root), before);
  EXPECT_FALSE(fs::exists(root / "04_T-Z"));
}

// A value without MetaStock form leaves that one stock out, with a warning naming it, on the
// append path and the full one alike; it used to end every export from then on.
TEST_F(Writer, AStockWithAValueMetaStockCannotHoldIsLeftOut) {
  MemStore store;
  const Assign a = two_folders({"ABC", "BCD"});
  run(root, {{"ABC", make_bars(3)}, {"BCD", make_bars(3)}}, &store, a);
  Bars bad = make_bars(4);
  bad.c = std::vector<double>{1.0, 1.0, 1.0, 1e39};  // the new day is out of range
  const std::vector<std::string> warnings = run(root, {{"ABC", bad}, {"BCD", make_bars(4)}}, &store, a);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "ABC: left out of MetaStock: the close of the bar of 20000106: the value 1e+39 cannot be written to a "
            "MetaStock file (only finite numbers of magnitude below 2^127 can)");
  EXPECT_TRUE(locked.empty());
  EXPECT_THAT(read_folder_entries(root / "01_A-L"),
              ElementsAre(IndexEntry{2, "BCD", "Name of BCD", 20000103, 20000106}));
  EXPECT_FALSE(fs::exists(root / "01_A-L" / "F1.DAT"));  // gone with its stock

  bad.o = std::vector<double>{1.0, std::numeric_limits<double>::infinity(), 1.0, 1.0};
  EXPECT_THAT(run(root, {{"ABC", bad}, {"BCD", make_bars(5)}}, &store, a),
              ElementsAre(::testing::StartsWith("ABC: left out of MetaStock: the open of the bar of 20000104")));
  EXPECT_EQ(metastock_tail(root / "01_A-L" / "F2.DAT", 10).size(), 5u);
}

TEST_F(Writer, LeftoverFolders) {
  auto make_folder = [&](const std::string& name, std::initializer_list<const char*> files) {
    fs::create_directories(root / name);
    for (const char* f : files) write_bytes(root / name / f, "x");
  };
  make_folder("04_T-Z", {"MASTER", "EMASTER", "F1.DAT"});
  make_folder("05_X-Z", {"MASTER", "F1.DAT", "mine.txt"});
  make_folder("06_Y-Z", {"F1.DAT"});                // no MASTER
  make_folder("00_INDICES", {"MASTER", "F1.DAT"});
  make_folder("WL_NIFTY", {"MASTER", "F1.DAT"});
  make_folder("07_Z-Z", {"MASTER"});
  ops.refuse_rename.insert("07_Z-Z");
  make_folder("08_ASX", {"MASTER", "EMASTER", "F1.DAT"});  // another program's: no stored index
  MemStore store;
  for (const char* f : {"04_T-Z", "05_X-Z", "06_Y-Z", "07_Z-Z"})
    store.data[index_key(root, f)] = "{\"OLD\": [1, \"n\", 20240102, 20240103]}";

  {
    MetaStockWriter keep_all(root, {"ABC"}, 10,
                             opts_without_leftovers(two_folders({"ABC"})));
    EXPECT_TRUE(fs::exists(root / "04_T-Z" / "MASTER"));
  }
  {
    MetaStockWriter no_record(root, {"ABC"}, 10, opts(two_folders({"ABC"})));
    EXPECT_TRUE(fs::exists(root / "04_T-Z" / "MASTER"));  // nothing says the folder is this program's
  }
  MetaStockWriter w(root, {"ABC"}, 10, opts(two_folders({"ABC"}), &store));
  EXPECT_FALSE(fs::exists(root / "04_T-Z"));
  for (const char* f : {"MASTER", "EMASTER", "F1.DAT"}) EXPECT_EQ(read_bytes(root / "08_ASX" / f), "x") << f;
  EXPECT_TRUE(fs::exists(root / "05_X-Z" / "mine.txt"));
  EXPECT_FALSE(fs::exists(root / "05_X-Z" / "MASTER"));
  EXPECT_TRUE(fs::exists(root / "06_Y-Z" / "F1.DAT"));
  EXPECT_TRUE(fs::exists(root / "00_INDICES" / "F1.DAT"));
  EXPECT_TRUE(fs::exists(root / "WL_NIFTY" / "F1.DAT"));
  EXPECT_TRUE(fs::exists(root / "07_Z-Z" / "MASTER"));
  EXPECT_THAT(w.locked(), IsEmpty());
  auto warnings = w.finish();
  std::sort(warnings.begin(), warnings.end());
  EXPECT_THAT(warnings,
              ElementsAre("Old MetaStock folder 05_X-Z is in use and was left as it is; delete it after closing MetaStock.",
                          "Old MetaStock folder 07_Z-Z is in use and was left as it is; delete it after closing MetaStock."));
}

// A security another program added to one of the program's folders: its records and data file
// stay as they are, its F number is given to no new stock, and the warning comes once.
TEST_F(Writer, ForeignEntryKeptWithItsFileAndNumber) {
  MemStore store;
  const Assign a = two_folders({"AAA", "BBB", "CCC"});
  ASSERT_THAT(run(root, {{"AAA", make_bars(5)}, {"BBB", make_bars(5)}}, &store, a), IsEmpty());
  const fs::path folder = root / "01_A-L";
  // F3, as the other program writes it: a field this program leaves zero is set.
  std::string m = read_bytes(folder / "MASTER"), e = read_bytes(folder / "EMASTER");
  std::string mrec = _master_record(3, "FRGN", "Foreign Ltd", 20200101, 20200110);
  std::string erec = _emaster_record(3, "FRGN", "Foreign Ltd", 20200101, 20200110);
  mrec[5] = 'Q';
  erec[100] = 'Q';
  m += mrec;
  e += erec;
  m[0] = e[0] = 3;
  m[2] = e[2] = 3;
  write_bytes(folder / "MASTER", m);
  write_bytes(folder / "EMASTER", e);
  write_bytes(folder / "F3.DAT", "the other program's bytes");
  const auto raw = [&] {
    std::vector<RawEntry> out;
    for (auto& r : read_raw_entries(folder))
      if (r.entry.fno == 3) out.push_back(std::move(r));
    return out;
  };
  const auto before = raw();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(before[0].master, mrec);

  const std::map<std::string, Bars> three{{"AAA", make_bars(6)}, {"BBB", make_bars(6)}, {"CCC", make_bars(4)}};
  EXPECT_THAT(run(root, three, &store, a),
              ElementsAre("MetaStock folder 01_A-L holds FRGN, which this program did not write; it was kept as it "
                          "is."));
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(read_bytes(folder / "F3.DAT"), "the other program's bytes");
  EXPECT_THAT(read_folder_entries(folder),
              ElementsAre(::testing::Field(&IndexEntry::fno, 1), ::testing::Field(&IndexEntry::fno, 2),
                          ::testing::Field(&IndexEntry::fno, 3),
                          ::testing::AllOf(::testing::Field(&IndexEntry::fno, 4), ::testing::Field(&IndexEntry::sym, "CCC"))));

  // Named once; a whole rewrite of the folder (a split) keeps it as well.
  EXPECT_THAT(run(root, three, &store, a), IsEmpty());
  fs::remove(folder / "F1.DAT");
  EXPECT_THAT(run(root, three, &store, a), IsEmpty());
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(read_bytes(folder / "F3.DAT"), "the other program's bytes");
  for (const auto& entry : read_folder_entries(folder))
    if (entry.fno != 3) {
      EXPECT_EQ(metastock_tail(_data_path(folder, entry.fno), 10).size(), three.at(entry.sym).size());
    }

  // A stored index that is lost: the folder's own stocks are written anew, the other one stays.
  store.data.erase(index_key(root, "01_A-L"));
  EXPECT_THAT(run(root, three, &store, a), IsEmpty());
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(read_bytes(folder / "F3.DAT"), "the other program's bytes");
  std::vector<std::string> syms;
  for (const auto& entry : read_folder_entries(folder)) syms.push_back(entry.sym);
  EXPECT_THAT(syms, ::testing::UnorderedElementsAre("AAA", "BBB", "CCC", "FRGN"));
}

TEST_F(Writer, BlocksWithoutAssignment) {
  const std::vector<std::string> syms = {"c", "A", "B", "D", "E"};
  MetaStockWriter two(root, syms, 2, blocks(false));
  EXPECT_THAT(two.folders(), ElementsAre("01_A-B", "02_D-E", "03_C-C"));
  MetaStockWriter one(dir / "one", syms, 0, blocks());
  EXPECT_EQ(one.folders().size(), 5u);
  MetaStockWriter all(dir / "all", syms, 70000, blocks());
  EXPECT_THAT(all.folders(), ElementsAre("01_A-C"));
  MetaStockWriter none(dir / "none", {}, 10, blocks());
  EXPECT_THAT(none.folders(), IsEmpty());
}

TEST_F(Writer, AssignmentMustBeCompleteAndPlain) {
  Assign a;
  a.set("ABC", "01_A-Z");
  EXPECT_THROW(MetaStockWriter(root, {"ABC", "XYZ"}, 10, opts(a)), std::invalid_argument);
  for (const char* bad : {"../x", "a/b", "..", ""}) {
    Assign b;
    b.set("ABC", bad);
    EXPECT_THROW(MetaStockWriter(root, {"ABC"}, 10, opts(b)), std::invalid_argument) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
}  // namespace kestrix::exporters::metastock
