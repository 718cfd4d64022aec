// MBF numbers, F#.DAT / F#.MWD data files and reading their tails back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include <fmt/format.h>

#include "exporters/metastock_fixture.hpp"
#include "kestrix/exporters/metastock.hpp"
#include "kestrix/util/dates.hpp"
#include "support/full_disk.hpp"

namespace kestrix::exporters::metastock {
namespace {

using namespace testing;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

TEST(Mbf, KnownValuesEncodeAndDecode) {
  struct Case {
    double value;
    std::string mbf;
  };
  const Case cases[] = {
      {1.0, bytes({0x00, 0x00, 0x00, 0x81})},   {-1.0, bytes({0x00, 0x00, 0x80, 0x81})},
      {0.5, bytes({0x00, 0x00, 0x00, 0x80})},   {100.25, bytes({0x00, 0x80, 0x48, 0x87})},
      {0.0, bytes({0x00, 0x00, 0x00, 0x00})},   {-0.0, bytes({0x00, 0x00, 0x00, 0x00})},
      {1240115.0, bytes({0x98, 0x61, 0x17, 0x95})},  // 15 January 2024 as a date number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(_mbf1(c.value), 0, 4), hex(c.mbf, 0, 4)) << c.value;
    EXPECT_EQ(mbf_to_float(c.mbf), c.value == 0.0 ? 0.0 : c.value) << c.value;
  }
  const double values[] = {1.0, -1.0, 100.25};
  const auto words = ieee_to_mbf(values);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], 0x81000000u);
  EXPECT_EQ(words[1], 0x81800000u);
  EXPECT_EQ(words[2], 0x87488000u);
  EXPECT_EQ(_ms_date(20240115), 1240115);
  EXPECT_EQ(_ms_date(19991231), 991231);
}

TEST(Mbf, DecodeZeroExponentAndRejectExponentOne) {
  EXPECT_EQ(mbf_to_float(bytes({0x12, 0x34, 0x56, 0x00})), 0.0);
  EXPECT_THROW(mbf_to_float(bytes({0x00, 0x00, 0x00, 0x01})), std::domain_error);
  // Exponent byte 2 is a subnormal single, not an error.
  EXPECT_GT(mbf_to_float(bytes({0x00, 0x00, 0x40, 0x02})), 0.0);
}

TEST(Mbf, EverySingleInRangeRoundTrips) {
  std::mt19937 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t bits = rng();
    const std::uint32_t e = (bits >> 23) & 0xFF;
    if (e == 0 || e >= 254) continue;
    const float f = std::bit_cast<float>(bits);
    ASSERT_EQ(mbf_to_float(_mbf1(f)), static_cast<double>(f)) << std::hex << bits;
  }
}

TEST(Mbf, ValuesWithoutMbfFormAreRefused) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 0x1p127, -0x1p128, 1e300,
                     // rounds up to 2^127 in single precision
                     std::nextafter(0x1p127, 0.0)}) {
    EXPECT_THROW(_mbf1(bad), std::invalid_argument) << bad;
    const double one[] = {bad};
    EXPECT_THROW(ieee_to_mbf(one), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(_mbf1(0x1p126));
}

TEST(Pad, FixedWidthAscii) {
  EXPECT_EQ(_pad("ABC", 5), "ABC  ");
  EXPECT_EQ(_pad("ABC", 5, '\0'), std::string("ABC\0\0", 5));
  EXPECT_EQ(_pad("ABCDEFGHIJKLMNOPQRST", 14), "ABCDEFGHIJKLMN");
  EXPECT_EQ(_pad("S\xC3\xA9sa", 6), "S?sa  ");          // one "?" per character, not per byte
  EXPECT_EQ(_pad("\xE2\x82\xAC" "1", 3), "?1 ");        // three-byte character
  EXPECT_EQ(_pad("A\xFF" "B", 4), "A?B ");               // broken UTF-8 byte
  EXPECT_EQ(_pad("", 3, '\0'), std::string(3, '\0'));
}

TEST(DataPath, DatUpTo255ThenMwd) {
  EXPECT_EQ(_data_path("/x", 1), fs::path("/x/F1.DAT"));
  EXPECT_EQ(_data_path("/x", 255), fs::path("/x/F255.DAT"));
  EXPECT_EQ(_data_path("/x", 256), fs::path("/x/F256.MWD"));
  EXPECT_EQ(_data_path("/x", 1200), fs::path("/x/F1200.MWD"));
}

class DataFile : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path f = dir / "F1.DAT";
};

TEST_F(DataFile, EmptyBarsWriteHeaderAlone) {
  write_data_file(f, Bars{});
  EXPECT_EQ(read_bytes(f), std::string("\x00\x00\x01\x00", 4) + std::string(24, '\0'));
  EXPECT_TRUE(_file_ok(f));
  EXPECT_THAT(metastock_tail(f, 5), ::testing::IsEmpty());
}

TEST_F(DataFile, OneBarBytes) {
  write_data_file(f, Bars{std::vector<std::int64_t>{20240115}, std::vector<double>{100.25},
                          std::vector<double>{-0.0}, std::vector<double>{0.0}, std::vector<double>{1.0},
                          std::vector<std::int64_t>{123456789}});
  const std::string b = read_bytes(f);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(hex(b, 0, 4), "00 00 02 00");
  EXPECT_EQ(hex(b, 28, 4), "98 61 17 95");
  EXPECT_EQ(hex(b, 32, 4), "00 80 48 87");
  EXPECT_EQ(hex(b, 36, 8), "00 00 00 00 00 00 00 00");  // -0 and 0
  EXPECT_EQ(mbf_to_float(b.substr(48, 4)), 123456792.0);  // volume through single precision
  EXPECT_EQ(hex(b, 52, 4), "00 00 00 00");                  // open interest
  EXPECT_EQ(metastock_tail(f, 1), (std::vector<TailRow>{{20240115, 1.0}}));
}

TEST_F(DataFile, WrittenBarsReadBackAsSinglePrecision) {
  const Bars b = make_bars(300, 19950102, 12.34);
  write_data_file(f, b);
  EXPECT_EQ(fs::file_size(f), 28u * 301);
  const auto tail = metastock_tail(f, 1000);
  ASSERT_EQ(tail.size(), 300u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(tail[i].date, b.d[i]);
    EXPECT_EQ(tail[i].close, static_cast<double>(static_cast<float>(b.c[i])));
  }
  EXPECT_EQ(metastock_tail(f, 2), (std::vector<TailRow>{tail[298], tail[299]}));
  EXPECT_THAT(metastock_tail(f, 0), ::testing::IsEmpty());
}

TEST_F(DataFile, RefusedValuesTouchNoFile) {
  Bars bad = make_bars(3);
  std::vector<double> c = bad.c.to_vector();
  c[2] = std::numeric_limits<double>::quiet_NaN();
  bad.c = c;
  EXPECT_THROW(write_data_file(f, bad), std::invalid_argument);
  EXPECT_FALSE(fs::exists(f));

  write_data_file(f, make_bars(2));
  const std::string before = read_bytes(f);
  EXPECT_THROW(append_data_file(f, bad), std::invalid_argument);
  EXPECT_THROW(write_data_file(f, bad), std::invalid_argument);
  EXPECT_EQ(read_bytes(f), before);
}

TEST_F(DataFile, BarLimit) {
  const Bars too_many = make_bars(65535);
  EXPECT_THROW(write_data_file(f, too_many), std::length_error);
  EXPECT_FALSE(fs::exists(f));

  const Bars full = make_bars(65534);
  write_data_file(f, full);
  EXPECT_EQ(hex(read_bytes(f), 2, 2), "FF FF");
  EXPECT_TRUE(_file_ok(f));
  const std::string before = read_bytes(f);
  EXPECT_FALSE(append_data_file(f, make_bars(1, 30000101)));
  EXPECT_EQ(read_bytes(f), before);
}

TEST_F(DataFile, AppendEqualsWholeWrite) {
  const Bars all = make_bars(50);
  write_data_file(f, bars::Bars{all.d.slice(0, 30), all.o.slice(0, 30), all.h.slice(0, 30), all.l.slice(0, 30),
                                all.c.slice(0, 30), all.v.slice(0, 30)});
  ASSERT_TRUE(append_data_file(f, Bars{all.d.slice(30, 20), all.o.slice(30, 20), all.h.slice(30, 20),
                                       all.l.slice(30, 20), all.c.slice(30, 20), all.v.slice(30, 20)}));
  const fs::path whole = dir / "F2.DAT";
  write_data_file(whole, all);
  EXPECT_EQ(read_bytes(f), read_bytes(whole));
}

TEST_F(DataFile, AppendingTheSameBarsTwiceWritesThemOnce) {
  const Bars all = make_bars(10);
  const auto head = [&](std::size_t n) {
    return Bars{all.d.slice(0, n), all.o.slice(0, n), all.h.slice(0, n),
                all.l.slice(0, n), all.c.slice(0, n), all.v.slice(0, n)};
  };
  const auto from = [&](std::size_t k) {
    const std::size_t n = all.size() - k;
    return Bars{all.d.slice(k, n), all.o.slice(k, n), all.h.slice(k, n),
                all.l.slice(k, n), all.c.slice(k, n), all.v.slice(k, n)};
  };
  write_data_file(f, head(7));
  ASSERT_TRUE(append_data_file(f, from(7)));
  // An export interrupted before its index was saved hands the same days over again,
  // here together with days the file already had.
  ASSERT_TRUE(append_data_file(f, from(7)));
  ASSERT_TRUE(append_data_file(f, from(5)));
  const fs::path whole = dir / "F2.DAT";
  write_data_file(whole, all);
  EXPECT_EQ(read_bytes(f), read_bytes(whole));
}

TEST_F(DataFile, AppendRefusesInconsistentFilesUntouched) {
  write_data_file(f, make_bars(3));
  const std::string good = read_bytes(f);
  struct Case {
    const char* what;
    std::string content;  // empty: no file at all
  };
  const Case cases[] = {
      {"stray byte at the end", good + "x"},
      {"one record short", good.substr(0, good.size() - 28)},
      {"three bytes", good.substr(0, 3)},
      {"empty file", std::string()},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "case.DAT";
    write_bytes(p, c.content);
    EXPECT_FALSE(_file_ok(p)) << c.what;
    EXPECT_FALSE(append_data_file(p, make_bars(1, 20300101))) << c.what;
    EXPECT_FALSE(append_data_file(p, Bars{})) << c.what;
    EXPECT_EQ(read_bytes(p), c.content) << c.what;
  }
  const fs::path missing = dir / "F9.DAT";
  EXPECT_FALSE(append_data_file(missing, make_bars(1)));
  EXPECT_FALSE(_file_ok(missing));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(_file_ok(dir.path()));  // a folder is no data file

  EXPECT_TRUE(append_data_file(f, Bars{}));
  EXPECT_EQ(read_bytes(f), good);
}

// A power cut during an append can leave the last record's date on the disk and lose the rest of
// it from a sector boundary on (zeros to the end): no append goes after such a record, while a
// record whose volume and open interest are simply zero is extended.
TEST_F(DataFile, AppendRefusesALastRecordLostFromASectorBoundary) {
  // 18 bars: the last record starts at byte 504, so byte 512 is its high.
  write_data_file(f, make_bars(18));
  const std::string good = read_bytes(f);
  ASSERT_EQ(good.size(), 532u);
  const std::int64_t last = 20000103;  // any day the file holds: the check is of its bytes
  std::string lost = good;
  std::fill(lost.begin() + 512, lost.end(), '\0');
  write_bytes(f, lost);
  EXPECT_FALSE(append_data_file(f, make_bars(1, 20300101), last));
  EXPECT_EQ(read_bytes(f), lost);

  std::string no_volume = good;
  std::fill(no_volume.begin() + 524, no_volume.end(), '\0');
  write_bytes(f, no_volume);
  EXPECT_TRUE(append_data_file(f, make_bars(1, 20300101), last));
}

// A write the disk refuses part-way leaves no data file cut short and costs no bar the file
// held: a whole write leaves the old file byte for byte (a new one is not made, nor a temporary
// file left); an append is taken back to the records and count the file had and throws the
// refusal, whether its records or only its count found no room, since writing the file whole
// would lose its history on the same disk.
TEST_F(DataFile, RefusedWritesLeaveNoFileCutShort) {
  const Bars all = make_bars(50), first = bars::take(all, 0, 30), rest = bars::take(all, 30, 20);
  const fs::path whole = dir / "F2.DAT";
  write_data_file(whole, all);
  struct Case {
    const char* what;
    bool existed;       // f holds the first 30 bars before
    bool append;
    std::uint64_t room;  // bytes the disk takes
  };
  const Case cases[] = {
      {"new file", false, false, 28 * 51 / 2},
      {"new file, no room at all", false, false, 0},
      {"replaced file", true, false, 28 * 51 / 2},
      {"append, records cut", true, true, 28 * 20 / 2},
      {"append, records written and the count refused", true, true, 28 * 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(f);
    if (c.existed) write_data_file(f, first);
    const std::string before = read_bytes(f);
    {
      ::kestrix::testing::FullDisk disk(c.room);
      try {
        if (c.append) {
          (void)append_data_file(f, rest);
        } else {
          write_data_file(f, all);
        }
        ADD_FAILURE() << "the refusal was not reported";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
      }
      EXPECT_EQ(disk.refused(), 1u);
    }
    EXPECT_EQ(fs::exists(f), c.existed);
    if (c.existed) {
      EXPECT_EQ(read_bytes(f), before);
    }
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (c.existed ? std::set<std::string>{"F1.DAT", "F2.DAT"} : std::set<std::string>{"F2.DAT"}));
    if (c.append) {
      ASSERT_TRUE(append_data_file(f, rest));
    } else {
      write_data_file(f, all);
    }
    EXPECT_EQ(read_bytes(f), read_bytes(whole));
  }
}

TEST_F(DataFile, FirstHeaderWordIsNotLookedAtAndKept) {
  write_data_file(f, make_bars(2));
  std::string b = read_bytes(f);
  b[0] = 0x34;
  b[1] = 0x12;
  write_bytes(f, b);
  EXPECT_TRUE(_file_ok(f));
  ASSERT_TRUE(append_data_file(f, make_bars(1, 20300101)));
  const std::string after = read_bytes(f);
  EXPECT_EQ(hex(after, 0, 4), "34 12 04 00");
  EXPECT_EQ(after.size(), 28u * 4);
}

// The tail reader reads the last records its header counts, and a file whose size is not those
// records is damaged, never read for rows (a header raised before its records were written, bytes
// after them, a count of 0): what it gives is what the file holds, or nothing at all.
TEST_F(DataFile, TailReadsTheRecordsItsHeaderCountsAndCallsOtherSizesDamage) {
  write_data_file(f, make_bars(5, 20240101, 10.0));
  const std::string good = read_bytes(f);
  const auto all = metastock_tail(f, 10);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(metastock_tail(f, 2), (std::vector<TailRow>{all[3], all[4]}));
  // A header count of 1: no bar.
  std::string none(28, '\0');
  none[2] = 1;
  write_bytes(f, none);
  EXPECT_THAT(metastock_tail(f, 10), ::testing::IsEmpty());

  const auto problem = [&](const std::string& bytes) -> std::string {
    write_bytes(f, bytes);
    try {
      metastock_tail(f, 3);
      return "read";
    } catch (const DamagedFile& e) {
      EXPECT_EQ(e.file(), f);
      EXPECT_EQ(std::string(e.what()), f.string() + " is damaged: " + e.problem());
      return e.problem();
    }
  };
  std::string lying = good;
  lying[2] = 8;  // 7 bars claimed, 5 there
  EXPECT_EQ(problem(lying), "it holds 168 bytes, not the 8 records of 28 bytes its header counts");
  EXPECT_EQ(problem(good + std::string(56, '\x7f')), "it holds 224 bytes, not the 6 records of 28 bytes its header counts");
  for (char count : {0, 1}) {
    std::string b = good;
    b[2] = count;
    EXPECT_EQ(problem(b), fmt::format("it holds 168 bytes, not the {} records of 28 bytes its header counts", +count));
  }
  EXPECT_EQ(problem(good.substr(0, 3)), "it holds 3 bytes, too few for its header");
  EXPECT_THROW(metastock_tail(dir / "F77.DAT", 1), std::system_error);
}

// A folder of another program may hold 6-field records of 24 bytes (date, open, high, low,
// close, volume): the reader takes the record length its folder's index gives, and a record
// whose date number is no day of the calendar makes the file damaged, never a row.
class ForeignFolder : public ::testing::Test {
 protected:
  // A data file of `fields` fields per record (the header record as long) for the bars of b.
  static std::string records(const Bars& b, int fields) {
    const std::size_t len = 4 * static_cast<std::size_t>(fields);
    std::string out(len, '\0');
    out[2] = static_cast<char>((b.size() + 1) & 0xFF);
    out[3] = static_cast<char>((b.size() + 1) >> 8);
    for (std::size_t i = 0; i < b.size(); ++i) {
      const double v[] = {static_cast<double>(_ms_date(b.d[i])), b.o[i], b.h[i], b.l[i], b.c[i],
                          static_cast<double>(b.v[i]), 0.0};
      for (int k = 0; k < fields; ++k) out += _mbf1(v[k]);
    }
    return out;
  }
  // MASTER (and EMASTER) listing F1 with the given record length and field count.
  void list_f1(int length, int fields) {
    std::string m(53, '\0');
    m[0] = m[2] = 1;
    std::string r = _master_record(1, "ABC", "ABC LTD", 20240102, 20240104);
    r[3] = static_cast<char>(length);
    r[4] = static_cast<char>(fields);
    write_bytes(dir / "MASTER", m + r);
  }
  std::vector<TailRow> want() const {
    std::vector<TailRow> out;
    for (std::size_t i = 0; i < bars.size(); ++i) out.push_back({bars.d[i], static_cast<float>(bars.c[i])});
    return out;
  }

  TempDir dir;
  const Bars bars = make_bars(std::vector<std::int64_t>{20240102, 20240103, 20240104}, 10.3);
};

TEST_F(ForeignFolder, RecordsOfTheLengthItsIndexGives) {
  write_bytes(dir / "F1.DAT", records(bars, 6));
  list_f1(24, 6);
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 10), want());
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 1), std::vector<TailRow>{want().back()});
  // Listed in EMASTER alone: its field count.
  fs::remove(dir / "MASTER");
  std::string e = _emaster_record(1, "ABC", "ABC LTD", 20240102, 20240104);
  e[6] = 6;
  write_bytes(dir / "EMASTER", std::string(192, '\0') + e);
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 10), want());
  // Above 255, XMASTER marks the fields one bit each.
  write_bytes(dir / "F300.MWD", records(bars, 6));
  std::string x = _xmaster_record(300, "ABC", "ABC LTD", 20240102, 20240104);
  x[70] = 0x3F;
  write_bytes(dir / "XMASTER", std::string(150, '\0') + x);
  EXPECT_EQ(metastock_tail(dir / "F300.MWD", 10), want());
  // The program's own 28-byte records, listed or not.
  write_bytes(dir / "F1.DAT", records(bars, 7));
  list_f1(28, 7);
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 10), want());
  fs::remove(dir / "MASTER");
  fs::remove(dir / "EMASTER");
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 10), want());
}

TEST_F(ForeignFolder, RecordsReadInAnotherLengthOrOfAnotherFormAreADamagedFile) {
  const auto damaged = [&](const fs::path& f) -> std::string {
    try {
      const auto rows = metastock_tail(f, 10);
      return fmt::format("{} row(s), the first dated {}", rows.size(), rows.empty() ? 0 : rows[0].date);
    } catch (const DamagedFile& e) {
      return std::string(e.what()).find(f.string()) != std::string::npos ? "damaged" : e.what();
    }
  };
  // 24-byte records that no index describes, or that the index calls 28-byte ones.
  write_bytes(dir / "F1.DAT", records(bars, 6));
  EXPECT_EQ(damaged(dir / "F1.DAT"), "damaged");
  list_f1(28, 7);
  EXPECT_EQ(damaged(dir / "F1.DAT"), "damaged");
  // Forms not read here, and an index whose length and field count disagree.
  for (const auto& [length, fields] : std::vector<std::pair<int, int>>{{20, 5}, {32, 8}, {24, 7}, {0, 0}}) {
    list_f1(length, fields);
    EXPECT_EQ(damaged(dir / "F1.DAT"), "damaged") << length << " bytes, " << fields << " fields";
  }
  // A 28-byte record dated 30 February, or with a date number that is no whole day.
  fs::remove(dir / "MASTER");
  for (const double num : {1240230.0, 1240115.5, -5.0}) {
    std::string b = records(bars, 7);
    b.replace(28 * 2, 4, _mbf1(num));
    write_bytes(dir / "F1.DAT", b);
    EXPECT_EQ(damaged(dir / "F1.DAT"), "damaged") << num;
  }
}

// No MetaStock file holds a date outside 1900-2099: such a record, a record dated 0 and one on
// no calendar day are damage to the reader and to the append alike, named by record; the append
// then leaves the file as it was for the whole write.
TEST_F(ForeignFolder, DatesOutside1900To2099OrOnNoCalendarDayAreDamage) {
  struct Case {
    double num;
    const char* problem;
  };
  for (const auto& [num, problem] : std::vector<Case>{{0.0, "record 3 of 3 is dated 0"},
                                                       {41000712.0, "record 3 of 3 is dated 60000712"},
                                                       {-8769.0, "record 3 of 3 is dated 18991231"},
                                                       {2000101.0, "record 3 of 3 is dated 21000101"},
                                                       {1250231.0, "record 3 of 3 is dated 20250231"},
                                                       {1240115.5, "record 3 of 3 is dated 1240115.5"}}) {
    std::string b = records(bars, 7);
    b.replace(28 * 3, 4, _mbf1(num));
    write_bytes(dir / "F1.DAT", b);
    try {
      metastock_tail(dir / "F1.DAT", 10);
      ADD_FAILURE() << num << " read as a day";
    } catch (const DamagedFile& e) {
      EXPECT_EQ(e.problem(), problem);
    }
    const auto res = append_records(dir / "F1.DAT", make_bars(std::vector<std::int64_t>{20240105}, 11.0), 20240104);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.damage, problem);
    EXPECT_EQ(read_bytes(dir / "F1.DAT"), b);
  }
  // The last day of each end is a record like any.
  std::string b = records(bars, 7);
  b.replace(28 * 1, 4, _mbf1(101.0));       // 1900-01-01
  b.replace(28 * 3, 4, _mbf1(1991231.0));   // 2099-12-31
  write_bytes(dir / "F1.DAT", b);
  EXPECT_EQ(metastock_tail(dir / "F1.DAT", 10).back().date, 20991231);
}

// A file of 24-byte records that its index lists as such is appended to in that form and stays
// readable; one the index calls 28-byte, or lists in a form no file has, is damaged.
TEST_F(ForeignFolder, AppendsKeepTheRecordFormTheIndexGives) {
  write_bytes(dir / "F1.DAT", records(bars, 6));
  list_f1(24, 6);
  const Bars more = make_bars(std::vector<std::int64_t>{20240105, 20240108}, 10.3);
  ASSERT_TRUE(append_records(dir / "F1.DAT", more, 20240104).ok);
  EXPECT_EQ(read_bytes(dir / "F1.DAT").size(), 24u * 6);
  const auto rows = metastock_tail(dir / "F1.DAT", 10);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows.back().date, 20240108);

  list_f1(28, 7);
  EXPECT_EQ(append_records(dir / "F1.DAT", more, 20240108).damage,
            "it holds 144 bytes, not the 6 records of 28 bytes its header counts");
  list_f1(20, 5);
  EXPECT_EQ(append_records(dir / "F1.DAT", more, 20240108).damage,
            "its index lists it with records of 20 bytes and 5 fields, which no MetaStock data file has");
  EXPECT_EQ(read_bytes(dir / "F1.DAT").size(), 24u * 6);
}

// The real folders of other programs: every data file their index lists reads with calendar
// dates, the 6-field files of msdir_equis_a (listed in XMASTER) among them.
TEST(RealMetaStockFolders, EveryListedDataFileReadsWithCalendarDates) {
  const fs::path root = fs::path(KESTRIX_REALDATA) / "metastock";
  if (!fs::exists(root)) GTEST_SKIP() << "real data folder not found: " << root;
  std::size_t files = 0, rows = 0;
  for (const char* name : {"msdir_bbfinance", "msdir_equis_a", "msdir_equis_b", "msdir_stooq"}) {
    for (const auto& e : read_folder_entries(root / name)) {
      const fs::path f = _data_path(root / name, e.fno);
      if (!fs::exists(f)) continue;
      ++files;
      try {
        for (const auto& r : metastock_tail(f, 70000)) rows += util::valid_ymd(r.date) ? 1 : 0;
      } catch (const std::exception& err) {
        ADD_FAILURE() << err.what();
      }
    }
  }
  EXPECT_GT(files, 2800u);
  EXPECT_GT(rows, 0u);
  // The first 6-field file: four bars from 2 January 1990.
  const auto tail = metastock_tail(root / "msdir_equis_a" / "F2704.MWD", 10);
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail.front().date, 19900102);
  EXPECT_EQ(tail.back().date, 19900105);
  EXPECT_FLOAT_EQ(tail.front().close, 248.644f);
}

// Every truncation length and every single-byte corruption: the readers answer or throw a
// std::exception, and neither the checks nor the tail reader accept a file whose size disagrees
// with its header.
TEST_F(DataFile, TruncatedAndFlippedFilesFailCleanly) {
  write_data_file(f, make_bars(2, 20240101, 55.5));
  const std::string good = read_bytes(f);
  const fs::path p = dir / "attack.DAT";
  for (std::size_t len = 0; len <= good.size(); ++len) {
    write_bytes(p, good.substr(0, len));
    EXPECT_EQ(_file_ok(p), len == good.size()) << len;
    EXPECT_EQ(append_data_file(p, Bars{}), len == good.size()) << len;
    try {
      const auto rows = metastock_tail(p, 100);
      EXPECT_EQ(rows.size(), 2u);
      EXPECT_EQ(len, good.size());
    } catch (const DamagedFile&) {
      EXPECT_NE(len, good.size()) << "a whole file called damaged";
    }
  }
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (int mask : {0x01, 0xFF}) {
      std::string b = good;
      b[at] = static_cast<char>(b[at] ^ mask);
      write_bytes(p, b);
      try {
        (void)metastock_tail(p, 100);
      } catch (const std::exception&) {
      }
      if (at == 2 || at == 3) {
        EXPECT_FALSE(_file_ok(p)) << at;
        EXPECT_FALSE(append_data_file(p, make_bars(1, 20300101))) << at;
        EXPECT_EQ(read_bytes(p), b);
      } else {
        try {
          (void)append_data_file(p, make_bars(1, 20300101));
        } catch (const std::exception&) {
        }
      }
    }
  }
}

// Data files written by other programs.
class RealDataFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(KESTRIX_REALDATA) / "metastock";
    if (!fs::exists(root)) GTEST_SKIP() << "real MetaStock folders not found under " << root;
  }
  fs::path root;
};

TEST_F(RealDataFiles, KnownTails) {
  const auto near = [](double a, double b) { return std::fabs(a - b) < 1e-4 * std::max(1.0, std::fabs(b)); };
  auto t = metastock_tail(root / "msdir_equis_b" / "F2.DAT", 10);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].date, 19880819);
  EXPECT_TRUE(near(t[0].close, 1308.62));
  EXPECT_EQ(t[1].date, 19880822);
  EXPECT_TRUE(near(t[1].close, 1308.13));

  t = metastock_tail(root / "msdir_equis_b" / "F2853.MWD", 1);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].date, 19820105);
  EXPECT_TRUE(near(t[0].close, 7719.34));

  t = metastock_tail(root / "msdir_equis_a" / "F300.MWD", 10);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.front().date, 19800317);
  EXPECT_EQ(t.back().date, 19800320);
  EXPECT_TRUE(near(t.back().close, 1.0105));

  // A file of 24-byte records, as XMASTER lists it: all 4 bars its header announces.
  t = metastock_tail(root / "msdir_equis_a" / "F2705.MWD", 10);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t.front().date, 19980709);
  EXPECT_EQ(t.back().date, 19980714);
  EXPECT_TRUE(near(t.back().close, 1899.13));
}

TEST_F(RealDataFiles, EveryDataFileReads) {
  std::size_t files = 0, consistent = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(folder.path())) {
      if (!_is_ms_file(e.path()) || e.path().filename().string()[0] != 'F') continue;
      ++files;
      if (_file_ok(e.path())) ++consistent;
      EXPECT_NO_THROW((void)metastock_tail(e.path(), 100000)) << e.path();
    }
  }
  EXPECT_EQ(files, 2846u + 4u + 1u + 40u);
  EXPECT_EQ(files - consistent, 16u);  // the damaged files of the equis_a sample
}

}  // namespace
}  // namespace kestrix::exporters::metastock
