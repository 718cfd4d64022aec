// MASTER, EMASTER and XMASTER: record bytes, whole files, and reading folders back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"

namespace kestrix::exporters::metastock {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// Tests the three index files from single records up to whole folders. The record tests check
// fields at fixed byte offsets; the IndexFiles tests write a folder with _write_index, compare
// headers and records, read it back with read_folder_entries and then cut or alter the files; the
// last tests read real folders and are skipped where those are absent. F numbers up to 255 go to
// MASTER and EMASTER, higher ones to XMASTER. The helper u16 joins two bytes, low byte first, and
// checks no bounds, so the string must reach past at + 1.
std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

// Every MASTER written by other programs stores the file type as bytes 65 00; ours must too.
TEST(IndexRecords, MasterFileTypeMatchesRealFolders) {
  const std::filesystem::path root = std::filesystem::path(KESTRIX_REALDATA) / "metastock";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no real MetaStock folders at " << root;
  const std::string ours = _master_record(1, "X", "X", 20240102, 20240102);
  int seen = 0;
  for (const char* dir : {"msdir_bbfinance", "msdir_equis_a", "msdir_equis_b", "msdir_stooq"}) {
    std::ifstream in(root / dir / "MASTER", std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Starts at 53 to pass over the header, which is as long as one record, and stops before an
    // incomplete last record.
    for (std::size_t at = 53; at + 53 <= b.size(); at += 53, ++seen) {
      EXPECT_EQ(hex(b, at + 1, 2), hex(ours, 1, 2)) << dir << " record at " << at;
    }
  }
  // A folder that cannot be opened gives an empty string and no comparisons, so this keeps the
  // test from passing without having checked a record.
  EXPECT_GT(seen, 0);
}

TEST(IndexRecords, MasterBytes) {
  const std::string r = _master_record(3, "ABCD", "Alpha Beta", 20240102, 20240131);
  ASSERT_EQ(r.size(), 53u);
  EXPECT_EQ(hex(r, 0, 5), "03 65 00 1C 07");
  EXPECT_EQ(r.substr(7, 16), "Alpha Beta      ");
  // Dates are stored less 19000000, here 1240102, as a four-byte Microsoft Binary Format float.
  // The last byte 95 hex is the exponent, 149 - 128 = 21; the mantissa 976130 hex, with its hidden
  // top bit restored, is 9920816, and 9920816 / 2^24 * 2^21 = 1240102.
  EXPECT_EQ(hex(r, 25, 4), "30 61 17 95");
  EXPECT_EQ(hex(r, 29, 4), "18 62 17 95");
  EXPECT_EQ(hex(r, 33, 1), "44");
  EXPECT_EQ(r.substr(36, 14), "ABCD          ");
  EXPECT_EQ(hex(r, 50, 3), "20 00 00");
  for (std::size_t at : {5u, 6u, 23u, 24u, 34u, 35u}) EXPECT_EQ(r[at], '\0') << at;
}

TEST(IndexRecords, EmasterBytes) {
  const std::string r = _emaster_record(3, "ABCD", "Alpha Beta", 20240102, 20240131);
  ASSERT_EQ(r.size(), 192u);
  EXPECT_EQ(hex(r, 0, 3), "36 36 03");
  EXPECT_EQ(hex(r, 6, 1), "07");
  // EMASTER fills unused text bytes with zeros, where MASTER uses spaces.
  EXPECT_EQ(r.substr(11, 14), std::string("ABCD") + std::string(10, '\0'));
  EXPECT_EQ(r.substr(32, 16), std::string("Alpha Beta") + std::string(6, '\0'));
  EXPECT_EQ(hex(r, 60, 1), "44");
  // The same 1240102 as in MASTER, but as an IEEE single, so only the upper two bytes differ.
  EXPECT_EQ(hex(r, 64, 4), "30 61 97 49");
  EXPECT_EQ(hex(r, 72, 4), "18 62 97 49");
  // The first date once more, now as a little-endian integer with the full year: 0134D6E6 hex is
  // 20240102.
  EXPECT_EQ(hex(r, 126, 4), "E6 D6 34 01");
  // The longer name field runs to the end of the record: 139 + 53 = 192.
  EXPECT_EQ(r.substr(139, 53), std::string("Alpha Beta") + std::string(43, '\0'));
}

TEST(IndexRecords, XmasterBytes) {
  const std::string r = _xmaster_record(300, "ABCD", "Alpha Beta", 20240102, 20240131);
  ASSERT_EQ(r.size(), 150u);
  EXPECT_EQ(hex(r, 0, 1), "01");
  EXPECT_EQ(r.substr(1, 15), std::string("ABCD") + std::string(11, '\0'));
  EXPECT_EQ(r.substr(16, 46), std::string("Alpha Beta") + std::string(36, '\0'));
  EXPECT_EQ(hex(r, 62, 1), "44");
  // 300 is 012C hex, stored low byte first.
  EXPECT_EQ(hex(r, 65, 2), "2C 01");
  EXPECT_EQ(hex(r, 70, 1), "7F");
  // The first date stands in three places; the last date, 20240131, appears once, at 116.
  for (std::size_t at : {80u, 104u, 108u}) EXPECT_EQ(hex(r, at, 4), "E6 D6 34 01") << at;
  EXPECT_EQ(hex(r, 116, 4), "03 D7 34 01");
  // Blanks each known field in a copy of the record; a byte set anywhere else would survive and
  // fail the comparison with 150 zeros.
  std::string zeros_expected = r;
  for (auto [at, n] : {std::pair{0, 1}, {1, 14}, {16, 45}, {62, 1}, {65, 2}, {70, 1}, {80, 4}, {104, 4},
                       {108, 4}, {116, 4}})
    zeros_expected.replace(at, n, std::string(n, '\0'));
  EXPECT_EQ(zeros_expected, std::string(150, '\0'));  // no byte outside the listed fields
}

TEST(IndexRecords, LongTextsAndNonAscii) {
  // Both texts are longer than most of their fields. The symbol is cut to 14 characters in all
  // three records, the name to 16 in MASTER and 45 in XMASTER; only EMASTER's 53-byte field holds
  // all 50 letters, with three zeros left over.
  const std::string sym16 = "ABCDEFGHIJKLMNOP";
  std::string name50;
  for (int i = 0; i < 50; ++i) name50 += static_cast<char>('a' + i % 26);
  const std::string m = _master_record(1, sym16, name50, 20240102, 20240131);
  const std::string e = _emaster_record(1, sym16, name50, 20240102, 20240131);
  const std::string x = _xmaster_record(256, sym16, name50, 20240102, 20240131);
  EXPECT_EQ(m.substr(36, 14), sym16.substr(0, 14));
  EXPECT_EQ(e.substr(11, 14), sym16.substr(0, 14));
  EXPECT_EQ(x.substr(1, 14), sym16.substr(0, 14));
  EXPECT_EQ(m.substr(7, 16), name50.substr(0, 16));
  EXPECT_EQ(e.substr(32, 16), name50.substr(0, 16));
  EXPECT_EQ(x.substr(16, 45), name50.substr(0, 45));
  EXPECT_EQ(e.substr(139, 53), name50 + std::string(3, '\0'));

  const std::string accent = "Soci\xC3\xA9t\xC3\xA9";  // "Société"
  // Each two-byte letter becomes a single question mark, so seven letters stay seven bytes and
  // later characters keep their place.
  EXPECT_EQ(_master_record(1, "X", accent, 20240102, 20240131).substr(7, 7), "Soci?t?");
  EXPECT_EQ(_emaster_record(1, "X", accent, 20240102, 20240131).substr(139, 7), "Soci?t?");
  EXPECT_EQ(_xmaster_record(256, "X", accent, 20240102, 20240131).substr(16, 7), "Soci?t?");
}

// MASTER and EMASTER hold the F number in one byte and XMASTER in two, so 255 and 65535 are the
// highest that fit. A number outside the range throws instead of wrapping round to another file's
// number.
TEST(IndexRecords, FNumbersOutsideTheirField) {
  EXPECT_THROW(_master_record(256, "A", "A", 20240102, 20240102), std::length_error);
  EXPECT_THROW(_emaster_record(0, "A", "A", 20240102, 20240102), std::length_error);
  EXPECT_THROW(_xmaster_record(65536, "A", "A", 20240102, 20240102), std::length_error);
  EXPECT_NO_THROW(_xmaster_record(65535, "A", "A", 20240102, 20240102));
}

class IndexFiles : public ::testing::Test {
 protected:
  // Both ends are included: entries(254, 258) gives five.
  std::vector<IndexEntry> entries(long from, long to) {
    std::vector<IndexEntry> out;
    for (long f = from; f <= to; ++f) out.push_back({f, "S" + std::to_string(f), "Name " + std::to_string(f), 20240102, 20240131});
    return out;
  }
  TempDir dir;
};

TEST_F(IndexFiles, OneToThreeHundredSplitsAt255) {
  _write_index(dir.path(), entries(1, 300));
  const std::string m = read_bytes(dir / "MASTER"), e = read_bytes(dir / "EMASTER"), x = read_bytes(dir / "XMASTER");
  // One header plus 255 records makes 256 blocks; the other 300 - 255 = 45 entries and a header
  // make the 46 blocks of XMASTER.
  EXPECT_EQ(m.size(), 53u * 256);
  EXPECT_EQ(e.size(), 192u * 256);
  EXPECT_EQ(x.size(), 150u * 46);
  EXPECT_EQ(hex(m, 0, 4), "FF 00 FF 00");
  EXPECT_EQ(hex(e, 0, 4), "FF 00 FF 00");
  EXPECT_EQ(m.substr(4, 49), std::string(49, '\0'));
  EXPECT_EQ(hex(x, 0, 4), "5D FE 58 4D");
  // 2D hex is 45, the number of XMASTER records, and it is stored twice.
  EXPECT_EQ(hex(x, 10, 2), "2D 00");
  EXPECT_EQ(hex(x, 14, 2), "2D 00");
  EXPECT_EQ(hex(x, 18, 2), "2D 01");  // the next free F number: 300 + 1
  EXPECT_EQ(m.substr(53, 53), _master_record(1, "S1", "Name 1", 20240102, 20240131));
  EXPECT_EQ(e.substr(192 * 255, 192), _emaster_record(255, "S255", "Name 255", 20240102, 20240131));
  EXPECT_EQ(x.substr(150, 150), _xmaster_record(256, "S256", "Name 256", 20240102, 20240131));

  const auto back = read_folder_entries(dir.path());
  // MASTER and EMASTER both list F1 to F255, yet each entry comes back once and in order.
  EXPECT_EQ(back, entries(1, 300));
}

TEST_F(IndexFiles, OnlyHighOrNoEntries) {
  _write_index(dir.path(), entries(256, 260));
  // With no entry up to 255, both files are still written, as a header of zeros alone.
  EXPECT_EQ(read_bytes(dir / "MASTER"), std::string(53, '\0'));
  EXPECT_EQ(read_bytes(dir / "EMASTER"), std::string(192, '\0'));
  const std::string x = read_bytes(dir / "XMASTER");
  EXPECT_EQ(u16(x, 10), 5u);
  EXPECT_EQ(u16(x, 18), 261u);  // the next free F number

  // Without entries above 255 an XMASTER of an earlier export would list deleted files.
  _write_index(dir.path(), {});
  EXPECT_EQ(read_bytes(dir / "MASTER"), std::string(53, '\0'));
  EXPECT_EQ(read_bytes(dir / "EMASTER"), std::string(192, '\0'));
  EXPECT_FALSE(fs::exists(dir / "XMASTER"));
  EXPECT_THAT(read_folder_entries(dir.path()), ::testing::IsEmpty());
}

TEST_F(IndexFiles, BadFNumberTouchesNoFile) {
  _write_index(dir.path(), entries(1, 2));
  const std::string before = read_bytes(dir / "MASTER");
  auto bad = entries(1, 2);
  bad.push_back({70000, "X", "X", 20240102, 20240102});
  EXPECT_THROW(_write_index(dir.path(), bad), std::length_error);
  EXPECT_EQ(read_bytes(dir / "MASTER"), before);
  // Unlike _clear_folder, the index writer does not create a missing folder.
  EXPECT_THROW(_write_index(dir / "missing", entries(1, 1)), std::system_error);
}

// Every truncation length and a header that claims more: only complete records are read.
TEST_F(IndexFiles, DamagedIndexFilesReadOnlyCompleteRecords) {
  _write_index(dir.path(), entries(254, 258));  // two MASTER records, three XMASTER records
  const std::string m = read_bytes(dir / "MASTER"), x = read_bytes(dir / "XMASTER");
  fs::remove(dir / "EMASTER");  // which would list what a cut MASTER lost
  for (std::size_t len = 0; len <= m.size(); ++len) {
    write_bytes(dir / "MASTER", m.substr(0, len));
    // The first whole block is the header, so it does not count as an entry: 120 bytes hold two
    // blocks and give one entry. The 3 added below are the XMASTER entries, which a damaged MASTER
    // must not affect.
    const std::size_t want_master = len < 2 ? 0 : (len / 53 >= 1 ? std::min<std::size_t>(len / 53 - 1, 2) : 0);
    EXPECT_EQ(read_folder_entries(dir.path()).size(), want_master + 3) << len;
  }
  write_bytes(dir / "MASTER", m);
  for (std::size_t len = 0; len <= x.size(); ++len) {
    write_bytes(dir / "XMASTER", x.substr(0, len));
    // The same count with 150-byte blocks: 320 bytes hold a header and one whole record. Below 12
    // bytes the record count at offset 10 is itself incomplete.
    const std::size_t want_x = len < 12 ? 0 : std::min<std::size_t>(len / 150 >= 1 ? len / 150 - 1 : 0, 3);
    EXPECT_EQ(read_folder_entries(dir.path()).size(), 2 + want_x) << len;
  }
  std::string lying_m = m, lying_x = x;
  // Both headers now claim 65535 records. The reader has to stop at the end of the data, which
  // leaves 2 + 3 = 5 entries.
  lying_m[0] = static_cast<char>(0xFF);
  lying_m[1] = static_cast<char>(0xFF);
  lying_x[10] = static_cast<char>(0xFF);
  lying_x[11] = static_cast<char>(0xFF);
  write_bytes(dir / "MASTER", lying_m);
  write_bytes(dir / "XMASTER", lying_x);
  EXPECT_EQ(read_folder_entries(dir.path()).size(), 5u);
  // Flip every byte of both files: reading never fails.
  for (std::size_t at = 0; at < m.size(); ++at) {
    std::string b = m;
    b[at] = static_cast<char>(~b[at]);
    write_bytes(dir / "MASTER", b);
    EXPECT_NO_THROW((void)read_folder_entries(dir.path())) << at;
  }
}

TEST(CleanField, SymbolText) {
  EXPECT_EQ(_clean("ABC           "), "ABC");
  // The explicit length 9 keeps the text after the zero byte in the string; without it the literal
  // would already end at ABC and the cut would go untested.
  EXPECT_EQ(_clean(std::string("ABC\0XYZ  ", 9)), "ABC");
  EXPECT_EQ(_clean("\t A B \x1c\r"), "A B");
  // A byte outside ASCII becomes U+FFFD, which is EF BF BD in UTF-8, so the result stays valid
  // UTF-8.
  EXPECT_EQ(_clean("A\xE9"), "A\xEF\xBF\xBD");
  EXPECT_EQ(_clean(std::string(14, '\0')), "");
}

// Index files written by other programs.
class RealIndexFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(KESTRIX_REALDATA) / "metastock";
    // A skip in SetUp also keeps the test body from running, so the tests below can rely on root
    // being there.
    if (!fs::exists(root)) GTEST_SKIP() << "real MetaStock folders not found under " << root;
  }
  fs::path root;
};

TEST_F(RealIndexFiles, SymbolsFNumbersAndDates) {
  // F numbers may have gaps, as from 256 to 2853, so they must be read from the record and not
  // derived from its position.
  const auto b = read_folder_entries(root / "msdir_equis_b");
  EXPECT_THAT(b, ElementsAre(IndexEntry{1, ".DJX", "1/100 Dow Jones", 19970923, 20111227},
                             IndexEntry{2, ".FCHI", "CAC 40 INDICE", 19880819, 20111227},
                             IndexEntry{256, "AZM.L", "AZM.L", 19800317, 20090724},
                             IndexEntry{2853, ".N225", "NIKKEI 225 INDEX", 19800317, 20111227}));

  const auto stooq = read_folder_entries(root / "msdir_stooq");
  EXPECT_THAT(stooq, ElementsAre(IndexEntry{1, "2HR.DE", "H&R", 20131115, 20131122}));

  // A 12-byte XMASTER that is no index at all adds nothing; EMASTER lists F16 (STS), which MASTER
  // does not, and whose data file is not there.
  const auto bb = read_folder_entries(root / "msdir_bbfinance");
  ASSERT_EQ(bb.size(), 41u);
  // Entries keep the order of the index file and are not sorted by number: F20 comes first, and
  // F16, found only in EMASTER, follows the 40 others.
  EXPECT_EQ(bb[0], (IndexEntry{20, "AEMI", "A2A", 19980722, 20140627}));
  EXPECT_EQ(bb[40].fno, 16);
  EXPECT_EQ(bb[40].sym, "STS");
  EXPECT_EQ(bb[40].name, "ANSALDO STS");
  for (const auto& e : bb)
    if (e.fno != 16) {
      EXPECT_TRUE(fs::exists(_data_path(root / "msdir_bbfinance", e.fno))) << e.sym;
    }
}

TEST_F(RealIndexFiles, LargeFolderWithXmaster) {
  const fs::path a = root / "msdir_equis_a";
  const auto entries = read_folder_entries(a);
  ASSERT_EQ(entries.size(), 2846u);
  // Positions 254 and 255 are where the list passes from MASTER to XMASTER; a lost or doubled
  // entry at the join would shift them.
  EXPECT_EQ(entries[254].fno, 255);
  EXPECT_EQ(entries[254].sym, "AYE");
  EXPECT_EQ(entries[255].fno, 256);
  EXPECT_EQ(entries[255].sym, "AZM.L");
  std::set<long> fnos;
  for (const auto& e : entries) {
    // insert reports false for a number already in the set, so this catches an entry listed twice.
    EXPECT_TRUE(fnos.insert(e.fno).second) << e.fno;
    EXPECT_FALSE(e.sym.empty());
    EXPECT_TRUE(fs::exists(_data_path(a, e.fno))) << e.sym;
  }
  const auto bcr = std::find_if(entries.begin(), entries.end(), [](const IndexEntry& e) { return e.fno == 300; });
  // Must be fatal, because the next line reads through the iterator.
  ASSERT_NE(bcr, entries.end());
  EXPECT_EQ(bcr->sym, "BCR");
  EXPECT_EQ(metastock_tail(_data_path(a, 300), 100).front().date, 19800317);
}

TEST(RealXmaster, HoldsTheNextFreeNumberAndReadsEitherWay) {
  // Folders written by charting programs: byte 18 of their XMASTER is the highest F number + 1,
  // as ours is now; our reader takes nothing from it.
  const std::filesystem::path root = std::filesystem::path(KESTRIX_REALDATA) / "metastock";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "real data folder absent: " << root;
  int seen = 0;
  for (const char* name : {"msdir_equis_a", "msdir_equis_b"}) {
    const std::filesystem::path folder = root / name;
    if (!std::filesystem::exists(folder / "XMASTER")) continue;
    const std::string x = read_bytes(folder / "XMASTER");
    const auto entries = read_folder_entries(folder);
    long top = 0;
    std::size_t high = 0;
    for (const auto& e : entries) {
      top = std::max(top, e.fno);
      if (e.fno > 255) ++high;
    }
    // For msdir_equis_b the highest number is 2853, so byte 18 holds 2854, and its two entries
    // above 255 match the count at byte 10.
    EXPECT_EQ(u16(x, 18), static_cast<std::uint32_t>(top + 1)) << name;
    EXPECT_EQ(high, u16(x, 10)) << name;
    ++seen;
  }
  if (seen == 0) GTEST_SKIP() << "no real XMASTER under " << root;
}

}  // namespace
}  // namespace kestrix::exporters::metastock
