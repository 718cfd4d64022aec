// Whose the entries of a MetaStock folder are: the folder's own listing and the stored index,
// the numbers a new stock may take, index records that name no file, other programs' entries
// written back after a power cut, and the words that name them. Other programs' entries are
// real ones, taken from the MetaStock folders of the test data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "support/fault_disk.hpp"
#include "support/log_capture.hpp"

namespace kestrix::exporters::metastock {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t M_LEN = 53, E_LEN = 192, X_LEN = 150;

// The export run's meta table, in memory. With hold_index the stored indexes are not written, as
// when an export stops between the index files and its record.
struct MetaTable {
  std::map<std::string, std::string> data;
  bool hold_index = false;
  IndexStore store() {
    return {[this](const std::string& k) {
              const auto it = data.find(k);
              return it == data.end() ? std::string() : it->second;
            },
            [this](const std::string& k, const std::string& v) {
              if (!(hold_index && k.starts_with("ms_index:"))) data[k] = v;
            }};
  }
};

// One export of every stock into folder 01_A-Z, as the export run drives the writer: the stored
// last date, then append or keep, else a whole write. The warnings of its finish.
std::vector<std::string> export_once(const fs::path& root, const std::map<std::string, Bars>& stocks, MetaTable& meta,
                                     std::map<std::string, std::optional<std::int64_t>>* known = nullptr) {
  std::vector<std::string> syms;
  WriterOptions opt;
  opt.assign.emplace();
  for (const auto& [sym, b] : stocks) {
    syms.push_back(sym);
    opt.assign->set(sym, "01_A-Z");
  }
  opt.index_store = meta.store();
  MetaStockWriter w(root, syms, 1000, std::move(opt));
  for (const auto& [sym, b] : stocks) {
    const auto last = w.last_date(sym);
    if (known) (*known)[sym] = last;
    bool done = false;
    if (last) {
      const Bars fresh = bars::after(b, *last);
      done = fresh.empty() ? w.keep(sym) : w.append(sym, "Name of " + sym, fresh);
    }
    if (!done) w.add(sym, "Name of " + sym, b);
  }
  return w.finish(true);
}

// (F number, symbol) of every entry the folder's index files list.
std::vector<std::pair<long, std::string>> listed(const fs::path& folder) {
  std::vector<std::pair<long, std::string>> out;
  for (const auto& e : read_folder_entries(folder)) out.emplace_back(e.fno, e.sym);
  return out;
}

// The records of F number fno in each index file (a file that does not list it: ""), and the
// bytes of its data files: what of another program's entry must stay as it is.
std::vector<std::string> bytes_of_entry(const fs::path& folder, long fno) {
  std::vector<std::string> out;
  for (const auto& raw : read_raw_entries(folder))
    if (raw.entry.fno == fno) {
      out.push_back(raw.master);
      out.push_back(raw.emaster);
      out.push_back(raw.xmaster);
    }
  for (const char* ext : {"DAT", "MWD"})
    if (const fs::path f = folder / fmt::format("F{}.{}", fno, ext); fs::exists(f)) out.push_back(read_bytes(f));
  return out;
}

// A real MetaStock folder of the test data.
fs::path real(const std::string& name) { return fs::path(KESTRIX_REALDATA) / "metastock" / name; }

// Record i (from 1) of a real index file, renumbered to fno.
std::string real_record(const fs::path& file, std::size_t len, std::size_t i, long fno) {
  std::string r = read_bytes(file).substr(len * i, len);
  if (len == M_LEN) r[0] = static_cast<char>(fno);
  if (len == E_LEN) r[2] = static_cast<char>(fno);
  if (len == X_LEN) {
    r[65] = static_cast<char>(fno & 0xFF);
    r[66] = static_cast<char>(fno >> 8);
  }
  return r;
}

// Appends rec to an index file (an XMASTER is made when there is none), its count raised.
void append_record(const fs::path& file, const std::string& rec) {
  const bool x = rec.size() == X_LEN;
  std::string b = fs::exists(file) ? read_bytes(file) : std::string("\x5D\xFEXM") + std::string(X_LEN - 4, '\0');
  b += rec;
  const std::size_t at = x ? 10 : 0;
  const unsigned n = static_cast<unsigned char>(b[at]) + 256u * static_cast<unsigned char>(b[at + 1]) + 1;
  for (const std::size_t c : x ? std::vector<std::size_t>{10, 14} : std::vector<std::size_t>{0}) {
    b[c] = static_cast<char>(n & 0xFF);
    b[c + 1] = static_cast<char>(n >> 8);
  }
  write_bytes(file, b);
}

// Another program's entry, as a real folder has it: .DJX of msdir_equis_b, listed in MASTER and
// EMASTER (or only EMASTER, or only XMASTER) of folder under fno, with its real data file.
enum class Kind { master, emaster_only, xmaster };
void plant(const fs::path& folder, Kind kind, long fno) {
  const fs::path b = real("msdir_equis_b");
  if (kind == Kind::xmaster) {
    append_record(folder / "XMASTER", real_record(b / "XMASTER", X_LEN, 1, fno));
  } else {
    if (kind == Kind::master) append_record(folder / "MASTER", real_record(b / "MASTER", M_LEN, 1, fno));
    append_record(folder / "EMASTER", real_record(b / "EMASTER", E_LEN, 1, fno));
  }
  write_bytes(_data_path(folder, fno), read_bytes(b / "F1.DAT"));
}

class OwnFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(real("msdir_equis_b"))) GTEST_SKIP() << "real MetaStock folders not found";
  }
  TempDir dir;
  fs::path root = dir / "MetaStock";
  fs::path folder = root / "01_A-Z";
  FakeOps ops;
};

// The record in the database is a cache of what the folder holds: restored from an older backup,
// made afresh, lost, or one export behind (stopped between the index files and the record), it
// never makes one of the program's stocks another program's, lists it twice or renumbers it.
TEST_F(OwnFolder, EveryOwnEntryKeptWhateverTheStoredIndexSays) {
  enum class Record { restored, fresh, lost, behind };
  for (const Record what : {Record::restored, Record::fresh, Record::lost, Record::behind}) {
    SCOPED_TRACE(static_cast<int>(what));
    TempDir d;
    const fs::path r = d / "MetaStock", f = r / "01_A-Z";
    MetaTable meta;
    std::map<std::string, Bars> stocks{{"AAA", make_bars(5)}, {"BBB", make_bars(5)}, {"CCC", make_bars(5)}};
    ASSERT_THAT(export_once(r, stocks, meta), IsEmpty());
    const MetaTable before = meta;
    plant(f, Kind::master, 4);  // another program's .DJX, seen by the next export
    const auto djx = bytes_of_entry(f, 4);
    for (auto& [sym, b] : stocks) b = make_bars(6);
    stocks["NEW"] = make_bars(4);  // a new listing
    meta.hold_index = what == Record::behind;
    export_once(r, stocks, meta);
    meta.hold_index = false;
    if (what == Record::restored) meta = before;
    if (what == Record::fresh) meta.data.clear();
    if (what == Record::lost) meta.data.erase(index_key(r, "01_A-Z"));

    for (auto& [sym, b] : stocks) b = make_bars(b.size() + 1);
    std::map<std::string, std::optional<std::int64_t>> known;
    for (const auto& w : export_once(r, stocks, meta, &known))
      for (const char* own : {"AAA", "BBB", "CCC", "NEW"}) EXPECT_THAT(w, ::testing::Not(HasSubstr(own)));
    EXPECT_THAT(listed(f), ElementsAre(std::pair(1L, "AAA"), std::pair(2L, "BBB"), std::pair(3L, "CCC"),
                                       std::pair(4L, ".DJX"), std::pair(5L, "NEW")));
    // Each stock's days were known and only the new one appended: the folder told them.
    EXPECT_EQ(known["NEW"], 20000106);
    EXPECT_EQ(known["AAA"], 20000108);
    EXPECT_EQ(bytes_of_entry(f, 4), djx);
    // The program's own files are those of an export that knew all along.
    MetaTable other;
    export_once(d / "fresh", stocks, other);
    for (const auto& [fno, sym] : std::vector<std::pair<long, std::string>>{{1, "AAA"}, {5, "NEW"}})
      EXPECT_EQ(read_bytes(_data_path(f, fno)), read_bytes(_data_path(d / "fresh" / "01_A-Z", sym == "NEW" ? 4 : 1)))
          << sym;
  }
}

// The listing is written with the index files, is no MetaStock file, and reads back only whole.
TEST_F(OwnFolder, TheListingReadsBackOnlyAsWrittenAndIsNoMetaStockFile) {
  MetaTable meta;
  export_once(root, {{"AAA", make_bars(3)}, {"M&M", make_bars(2)}}, meta);
  const std::string text = read_bytes(own_listing_path(folder));
  EXPECT_EQ(text, own_listing_text(meta.data.at(index_key(root, "01_A-Z"))));
  EXPECT_EQ(read_own_listing(folder), folder_index_from_json(meta.data.at(index_key(root, "01_A-Z"))));
  EXPECT_FALSE(_is_ms_file(own_listing_path(folder)));
  for (const std::string& bad : {text.substr(0, text.size() / 2), std::string("{\"entries\": {}}"),
                                 std::string("{\"written_by\": \"Corvantis Daybook\", \"entries\": {\"A\": [0]}}"), std::string()}) {
    write_bytes(own_listing_path(folder), bad);
    EXPECT_EQ(read_own_listing(folder), std::nullopt) << bad;
  }
  fs::remove(own_listing_path(folder));
  EXPECT_EQ(read_own_listing(folder), std::nullopt);
  write_bytes(own_listing_path(folder), text);
  _clear_folder(folder);
  EXPECT_EQ(read_bytes(own_listing_path(folder)), text);
}

// A number is given to a new stock only when no index file lists it and no data file of it is in
// the folder: another program's entry in any of the three files, of any number, and a data file
// no index lists keep theirs, byte for byte.
TEST_F(OwnFolder, ANewStockTakesNoNumberAnotherEntryOrDataFileHolds) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> plant;
    long held;
  };
  const Case cases[] = {
      {"MASTER and EMASTER entry", [](const fs::path& f) { plant(f, Kind::master, 3); }, 3},
      {"EMASTER-only entry", [](const fs::path& f) { plant(f, Kind::emaster_only, 3); }, 3},
      {"XMASTER entry numbered 3", [](const fs::path& f) { plant(f, Kind::xmaster, 3); }, 3},
      {"XMASTER entry numbered 300", [](const fs::path& f) { plant(f, Kind::xmaster, 300); }, 300},
      {"data file no index lists", [](const fs::path& f) { write_bytes(f / "F3.DAT", "someone's"); }, 3},
      {"another kind of data file", [](const fs::path& f) { write_bytes(f / "f3.mwd", "someone's"); }, 3},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path r = d / "MetaStock", f = r / "01_A-Z";
    MetaTable meta;
    export_once(r, {{"AAA", make_bars(3)}, {"BBB", make_bars(3)}}, meta);
    c.plant(f);
    const auto before = bytes_of_entry(f, c.held);
    const auto before_lower = fs::exists(f / "f3.mwd") ? read_bytes(f / "f3.mwd") : "";
    export_once(r, {{"AAA", make_bars(4)}, {"BBB", make_bars(4)}, {"NEW", make_bars(2)}}, meta);
    std::map<std::string, long> fno;
    for (const auto& [n, sym] : listed(f)) fno[sym] = n;
    EXPECT_EQ(fno["AAA"], 1) << c.what;
    EXPECT_NE(fno["NEW"], c.held) << c.what;
    EXPECT_EQ(fno["NEW"], c.held == 3 ? 4 : 301) << c.what;
    EXPECT_EQ(bytes_of_entry(f, c.held), before) << c.what;
    if (!before_lower.empty()) {
      EXPECT_EQ(read_bytes(f / "f3.mwd"), before_lower) << c.what;
    }
  }
}

// With neither the listing nor the record left (a folder of an earlier version whose record was
// lost), the folder's own stocks are written anew, under numbers no other entry holds; at the
// last number a folder can list, a new stock takes the lowest that nothing holds.
TEST_F(OwnFolder, WithoutAnyRecordOwnStocksTakeNumbersNothingHolds) {
  MetaTable meta;
  export_once(root, {{"AAA", make_bars(3)}, {"BBB", make_bars(3)}}, meta);
  plant(folder, Kind::master, 1 + 2);
  plant(folder, Kind::xmaster, 65535);
  const auto djx = bytes_of_entry(folder, 3);
  meta.data.clear();
  fs::remove(own_listing_path(folder));
  const auto warnings = export_once(root, {{"AAA", make_bars(4)}, {"BBB", make_bars(4)}, {"NEW", make_bars(2)}}, meta);
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("holds 2 securities this program did not write (.DJX and AZM.L)")));
  std::map<std::string, long> fno;
  for (const auto& [n, sym] : listed(folder)) fno[sym] = n;
  EXPECT_EQ(fno.size(), 5u);
  EXPECT_EQ(fno[".DJX"], 3);
  EXPECT_EQ(fno["AZM.L"], 65535);
  for (const char* own : {"AAA", "BBB", "NEW"}) {
    EXPECT_NE(fno[own], 3) << own;
    EXPECT_NE(fno[own], 65535) << own;
  }
  EXPECT_EQ(bytes_of_entry(folder, 3), djx);
  EXPECT_EQ(metastock_tail(_data_path(folder, fno["NEW"]), 10).size(), 2u);
}

// A record that names no file (F number 0, zero bytes, past its file's count) is no entry: it is
// not kept as another program's, never fails the export, and the index files lose it.
TEST_F(OwnFolder, RecordsThatNameNoFileAreNoEntries) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"XMASTER record of zero bytes", [](const fs::path& f) { append_record(f / "XMASTER", std::string(X_LEN, '\0')); }},
      {"MASTER record of zero bytes", [](const fs::path& f) { append_record(f / "MASTER", std::string(M_LEN, '\0')); }},
      {"EMASTER record of zero bytes", [](const fs::path& f) { append_record(f / "EMASTER", std::string(E_LEN, '\0')); }},
      {"a record past MASTER's count",
       [](const fs::path& f) { write_bytes(f / "MASTER", read_bytes(f / "MASTER") + _master_record(9, "PAST", "", 20000103, 20000104)); }},
  };
  for (const auto& [what, spoil] : cases) {
    TempDir d;
    const fs::path r = d / "MetaStock", f = r / "01_A-Z";
    MetaTable meta;
    export_once(r, {{"AAA", make_bars(3)}, {"BBB", make_bars(3)}}, meta);
    spoil(f);
    EXPECT_THAT(listed(f), ElementsAre(std::pair(1L, "AAA"), std::pair(2L, "BBB"))) << what;
    EXPECT_THAT(export_once(r, {{"AAA", make_bars(4)}, {"BBB", make_bars(4)}, {"NEW", make_bars(2)}}, meta), IsEmpty())
        << what;
    EXPECT_THAT(listed(f), ElementsAre(std::pair(1L, "AAA"), std::pair(2L, "BBB"), std::pair(3L, "NEW"))) << what;
    EXPECT_FALSE(fs::exists(f / "XMASTER")) << what;
    EXPECT_EQ(read_bytes(f / "MASTER").size(), 4 * M_LEN) << what;
    EXPECT_EQ(meta.data.count(kept_key(r, "01_A-Z")), 0u) << what;
  }
}

// Two records of one number in one file cannot be stored: nothing is written (the writer then
// leaves the folder as it is for the run, with a warning: failed()).
TEST_F(OwnFolder, IndexFilesThatWouldListANumberTwiceAreNotWritten) {
  MetaTable meta;
  export_once(root, {{"AAA", make_bars(3)}}, meta);
  const std::string m = read_bytes(folder / "MASTER"), l = read_bytes(own_listing_path(folder));
  RawEntry other{{1, "OTHER", "", 0, 0}, _master_record(1, "OTHER", "", 20000103, 20000104), {}, {}};
  EXPECT_THROW(_write_index(folder, {{1, "AAA", "", 20000103, 20000104}}, {other}, "{}"), std::invalid_argument);
  EXPECT_EQ(read_bytes(folder / "MASTER"), m);
  EXPECT_EQ(read_bytes(own_listing_path(folder)), l);
}

// Every real MetaStock folder of the test data, inside a folder of the program's: each of its
// entries (EMASTER-only ones and entries without a data file among them) stays with its records
// and data files as they are, and a stock added beside them takes a number none of them holds.
TEST_F(OwnFolder, RealFoldersAreKeptAsTheyStand) {
  for (const char* name : {"msdir_bbfinance", "msdir_equis_b", "msdir_stooq", "msdir_equis_a"}) {
    TempDir d;
    const fs::path r = d / "MetaStock", f = r / "01_A-Z";
    fs::create_directories(f);
    std::set<long> held;
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(real(name))) {
      write_bytes(f / e.path().filename(), read_bytes(e.path()));
      if (_is_ms_file(e.path()) && e.path().filename().string()[0] == 'F')
        files[e.path().filename().string()] = read_bytes(e.path());
    }
    const auto raw = read_raw_entries(f);
    for (const auto& e : raw) held.insert(e.entry.fno);
    MetaTable meta;
    meta.data[index_key(r, "01_A-Z")] = "{}";  // the program's folder, which holds no stock yet
    const auto warnings = export_once(r, {{"ZZNEW", make_bars(3)}}, meta);
    EXPECT_THAT(warnings, ElementsAre(HasSubstr("this program did not write"))) << name;
    long mine = 0;
    std::map<std::pair<bool, long>, RawEntry> now;  // (in XMASTER, F number) -> entry
    for (auto& e : read_raw_entries(f))
      if (e.entry.sym == "ZZNEW") {
        mine = e.entry.fno;
      } else {
        now[{!e.xmaster.empty(), e.entry.fno}] = e;
      }
    ASSERT_EQ(now.size(), raw.size()) << name;
    for (const auto& e : raw) {
      const RawEntry& n = now[{!e.xmaster.empty(), e.entry.fno}];
      EXPECT_EQ(n.master, e.master) << name << " F" << e.entry.fno;
      EXPECT_EQ(n.xmaster, e.xmaster) << name << " F" << e.entry.fno;
      if (!e.emaster.empty()) {  // else one is built for its MASTER record
        EXPECT_EQ(n.emaster, e.emaster) << name << " F" << e.entry.fno;
      }
    }
    for (const auto& [file, bytes] : files) EXPECT_EQ(read_bytes(f / file), bytes) << name << " " << file;
    EXPECT_FALSE(held.contains(mine)) << name;
    EXPECT_FALSE(files.contains(_data_path(f, mine).filename().string())) << name;
  }
}

// After a power cut that left an index file cut or zeroed, the entries of another program that
// the record holds come back from it, byte for byte, with one warning; their number stays theirs.
// An entry the other program removed itself (its index files whole) does not come back, and a
// record of earlier versions (numbers only) holds the number but brings nothing back.
TEST_F(OwnFolder, RecordedEntriesComeBackFromTheRecordAfterAPowerCut) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> cut;
    bool back;
    std::string old_record = {};
  };
  const auto zeros = [](const fs::path& file) { write_bytes(file, std::string(read_bytes(file).size(), '\0')); };
  const Case cases[] = {
      {"MASTER cut to 0 bytes", [](const fs::path& f) { write_bytes(f / "MASTER", ""); }, true},
      {"MASTER read as zeros", [&](const fs::path& f) { zeros(f / "MASTER"); }, true},
      {"MASTER and EMASTER read as zeros", [&](const fs::path& f) { zeros(f / "MASTER"), zeros(f / "EMASTER"); }, true},
      {"EMASTER cut in a record",
       [](const fs::path& f) { write_bytes(f / "EMASTER", read_bytes(f / "EMASTER").substr(0, 3 * E_LEN + 20)); }, true},
      {"the other program removed it, its files whole",
       [](const fs::path& f) {
         for (const auto& [file, len] : {std::pair("MASTER", M_LEN), std::pair("EMASTER", E_LEN)}) {
           std::string b = read_bytes(f / file);
           b.resize(3 * len);
           b[0] = 2;
           write_bytes(f / file, b);
         }
       },
       false},
      {"a record of an earlier version",
       [](const fs::path& f) { write_bytes(f / "MASTER", ""), write_bytes(f / "EMASTER", ""); }, false, "[3]"},
  };
  for (const auto& c : cases) {
    TempDir d;
    const fs::path r = d / "MetaStock", f = r / "01_A-Z";
    MetaTable meta;
    export_once(r, {{"AAA", make_bars(3)}, {"BBB", make_bars(3)}}, meta);
    plant(f, Kind::master, 3);
    const auto djx = bytes_of_entry(f, 3);
    ASSERT_THAT(export_once(r, {{"AAA", make_bars(4)}, {"BBB", make_bars(4)}}, meta), ElementsAre(HasSubstr(".DJX")));
    if (!c.old_record.empty()) meta.data[kept_key(r, "01_A-Z")] = c.old_record;
    c.cut(f);
    std::vector<std::string> warnings;
    std::vector<std::pair<std::string, std::string>> ops_seen;
    {
      kestrix::testing::FaultDisk disk;
      disk.fault = [&](std::string_view op, const fs::path& p) {
        if (op == "sync" || op == "rename") ops_seen.emplace_back(op, p.filename().string());
        return 0;
      };
      warnings = export_once(r, {{"AAA", make_bars(5)}, {"BBB", make_bars(5)}, {"NEW", make_bars(2)}}, meta);
    }
    std::map<std::string, long> fno;
    for (const auto& [n, sym] : listed(f)) fno[sym] = n;
    EXPECT_EQ(fno["NEW"], 4) << c.what;
    if (c.back) {
      EXPECT_EQ(bytes_of_entry(f, 3), djx) << c.what;
      EXPECT_THAT(warnings, ElementsAre(HasSubstr("a power cut had left an index file cut or emptied, and .DJX of "
                                                  "another program was written back")))
          << c.what;
    } else {
      EXPECT_EQ(fno.count(".DJX"), 0u) << c.what;
      EXPECT_THAT(warnings, IsEmpty()) << c.what;
    }
    // Each index file on the disk before its name, the folder's names after them.
    for (const char* file : {"KESTRIX_OWN.json", "MASTER", "EMASTER"}) {
      const auto synced = std::find_if(ops_seen.begin(), ops_seen.end(), [&](const auto& o) {
        return o.first == "sync" && o.second.find(file) != std::string::npos;
      });
      const auto renamed = std::find_if(ops_seen.begin(), ops_seen.end(), [&](const auto& o) {
        return o.first == "rename" && o.second.find(file) != std::string::npos;
      });
      EXPECT_TRUE(synced < renamed && renamed != ops_seen.end()) << c.what << " " << file;
    }
    ASSERT_FALSE(ops_seen.empty());
    EXPECT_EQ(ops_seen.back(), std::pair(std::string("sync"), std::string("01_A-Z"))) << c.what;
  }
}

// Words: another program's names are printable on one line, an entry goes by the longest name its
// records give, and the warning about it comes once; after that it is an information line.
TEST_F(OwnFolder, ForeignNamesArePrintableTheLongestAndToldOnce) {
  const std::pair<std::string, std::string> texts[] = {
      {"PLAIN-1&2", "PLAIN-1&2"},       {"EV\x1b[31mIL\nX", "EV\\x1b[31mIL\\nX"}, {"a\\b\tc\r", "a\\\\b\\tc\\r"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, {"bad\xFF", "bad\\xff"},                {"c1\xC2\x85", "c1\\u0085"},
  };
  for (const auto& [in, out] : texts) EXPECT_EQ(printable(in), out) << out;

  MetaTable meta;
  export_once(root, {{"AAA", make_bars(3)}}, meta);
  // MASTER holds 14 characters of a symbol and may hold none; EMASTER and XMASTER tell more.
  std::string m = _master_record(2, "", "SHORT", 20000103, 20000104);
  std::string e = _emaster_record(2, "EMNAME", "Longer name", 20000103, 20000104);
  append_record(folder / "MASTER", m);
  append_record(folder / "EMASTER", e);
  append_record(folder / "MASTER", _master_record(3, "", "", 20000103, 20000104));
  append_record(folder / "EMASTER", _emaster_record(3, "", "", 20000103, 20000104));
  append_record(folder / "MASTER", _master_record(4, "NL\nX", "", 20000103, 20000104));
  {
    kestrix::testing::LogCapture log("kestrix.exporters.metastock");
    EXPECT_THAT(export_once(root, {{"AAA", make_bars(4)}}, meta),
                ElementsAre("MetaStock folder 01_A-Z holds 3 securities this program did not write (EMNAME, F3 and "
                            "NL\\nX); they were kept as they are."));
    EXPECT_THAT(log.lines(), ElementsAre(::testing::StartsWith("WARNING MetaStock folder 01_A-Z holds 3 securities")));
  }
  kestrix::testing::LogCapture log("kestrix.exporters.metastock");
  EXPECT_THAT(export_once(root, {{"AAA", make_bars(5)}}, meta), IsEmpty());
  EXPECT_THAT(log.lines(), ElementsAre("INFO MetaStock folder 01_A-Z holds 3 securities this program did not write "
                                       "(EMNAME, F3 and NL\\nX); they are kept as they are."));
}

}  // namespace
}  // namespace kestrix::exporters::metastock
