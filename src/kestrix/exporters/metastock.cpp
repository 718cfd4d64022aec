#include "kestrix/exporters/metastock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/logging.hpp"
#include "kestrix/util/dates.hpp"
#include "kestrix/util/disk.hpp"
#include "kestrix/util/folder_guard.hpp"
#include "kestrix/util/fs.hpp"
#include "kestrix/util/writeback.hpp"
#include "kestrix/util/json.hpp"
#include "kestrix/util/text.hpp"

namespace kestrix::exporters::metastock {

namespace {

using bars::Bars;

constexpr std::size_t MASTER_LEN = 53;
constexpr std::size_t EMASTER_LEN = 192;
constexpr std::size_t XMASTER_LEN = 150;
constexpr long MAX_RECORDS = 65535;  // the u16 last record number, header included
constexpr long MAX_FNO = 65535;

void put_u16(std::string& buf, std::size_t at, std::uint32_t v) {
  buf[at] = static_cast<char>(v & 0xFF);
  buf[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put_u32(std::string& buf, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) buf[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_bytes(std::string& buf, std::size_t at, std::string_view bytes) {
  std::memcpy(buf.data() + at, bytes.data(), bytes.size());
}

std::uint32_t get_u16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sets w to the MBF word of x; false when x has none (NaN, infinite, |x| >= 2^127).
inline bool mbf_encode(double x, std::uint32_t& w) {
  if (!(std::fabs(x) < 0x1p127)) return false;  // also NaN
  const auto u = std::bit_cast<std::uint32_t>(static_cast<float>(x));
  const std::uint32_t e = (u >> 23) & 0xFF;
  if (e >= 254) return false;  // rounded up to 2^127
  // e == 0: zero, -0 and subnormals, all stored as 0.
  w = e == 0 ? 0u : ((e + 2) << 24) | ((u >> 31) << 23) | (u & 0x7FFFFF);
  return true;
}

std::optional<std::uint32_t> mbf_word(double x) {
  std::uint32_t w;
  if (!mbf_encode(x, w)) return std::nullopt;
  return w;
}

[[noreturn]] void throw_no_mbf(double x, std::string_view where) {
  throw std::invalid_argument(
      fmt::format("{}: the value {} cannot be written to a MetaStock file (only finite numbers "
                  "of magnitude below 2^127 can)",
                  where, x));
}

// Encodes bars [from, size) as 28-byte records into out, which holds room for them. Throws
// std::invalid_argument, naming the bar and field, for a value without MBF form.
void encode_records(const Bars& b, std::size_t from, char* out) {
  static constexpr const char* FIELD_NAMES[] = {"date", "open", "high", "low", "close", "volume"};
  const std::int64_t* d = b.d.data();
  const double* prices[4] = {b.o.data(), b.h.data(), b.l.data(), b.c.data()};
  const std::int64_t* v = b.v.data();
  for (std::size_t k = from; k < b.size(); ++k, out += REC_LEN) {
    const double vals[6] = {static_cast<double>(d[k]) - 19000000.0, prices[0][k], prices[1][k], prices[2][k],
                            prices[3][k], static_cast<double>(v[k])};
    std::uint32_t w[7];
    bool ok = true;
    for (int f = 0; f < 6; ++f) ok &= mbf_encode(vals[f], w[f]);
    if (!ok) {
      for (int f = 0; f < 6; ++f)
        if (!mbf_encode(vals[f], w[f]))
          throw_no_mbf(vals[f], fmt::format("the {} of the bar of {}", FIELD_NAMES[f], d[k]));
    }
    w[6] = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, w, REC_LEN);
    } else {
      for (int f = 0; f < 7; ++f)
        for (int i = 0; i < 4; ++i) out[4 * f + i] = static_cast<char>((w[f] >> (8 * i)) & 0xFF);
    }
  }
}

// A per-thread buffer for whole data files, so writing thousands of files does not map and
// fault in fresh memory for each one.
std::string& scratch(std::size_t size) {
  thread_local std::string buf;
  if (buf.size() < size) buf.resize(size);
  return buf;
}

using util::UniqueFd;

// Writes n bytes at the file's position (at < 0) or at offset at; false with errno set when the
// system refuses some.
bool put_all(int fd, const char* p, std::size_t n, off_t at, const fs::path& path) {
  return util::disk().write(fd, std::string_view(p, n), path, at) == 0;
}

// Reads up to n bytes at offset; returns the count read (short at end of file), -1 on error.
ssize_t pread_full(int fd, char* p, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, p + got, n - got, at + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Writes path whole through a temporary file beside it that replaces it only when complete: a
// refused write (a full disk) leaves the old file as it was, be it a stock's whole history or
// the MASTER that makes the folder readable. No fsync, as for every exported file.
void write_whole(const fs::path& path, std::string_view bytes) { util::replace_file(path, bytes); }

// Reads a whole small file; nullopt when it does not exist. Something there that is no file
// (a named pipe, a device) is never opened: std::system_error names it.
std::optional<std::string> read_if_exists(const fs::path& path) {
  util::refuse_not_a_file(path, "cannot read");
  UniqueFd fd(util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    util::throw_errno("cannot read", path);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      util::throw_errno("cannot read", path);
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Decodes one UTF-8 character at s[i]; returns its length (0 for a broken sequence).
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const std::size_t len = utf8_len(s, i);
    i += len == 0 ? 1 : len;
  }
  return n;
}

void check_fno(long fno, long max, std::string_view file) {
  if (fno < 1 || fno > max)
    throw std::length_error(fmt::format("F number {} cannot be stored in {}", fno, file));
}

std::int64_t date_or_zero(const unsigned char* mbf) {
  try {
    const double v = mbf_to_float(mbf);
    if (std::fabs(v) > 1e9) return 0;
    return static_cast<std::int64_t>(std::nearbyint(v)) + 19000000;
  } catch (const std::domain_error&) {
    return 0;
  }
}

logging::Logger& ms_log() {
  static logging::Logger log = logging::get("kestrix.exporters.metastock");
  return log;
}

// The record length of the data file at path as its folder's index gives it (below).
std::size_t record_length(const fs::path& path);

// The YYYYMMDD date of a record's date number; nullopt, with what is wrong in problem, when it
// is no day of 1900-2099 (record `at` of `count` bars).
std::optional<std::int64_t> record_day(const unsigned char* rec, long at, long count, std::string& problem) {
  double num = 0;
  try {
    num = mbf_to_float(rec);
  } catch (const std::domain_error&) {
    problem = fmt::format("record {} of {} has an undecodable date", at, count);
    return std::nullopt;
  }
  const bool whole = std::fabs(num) < 1e9 && num == std::nearbyint(num);
  const std::int64_t date = whole ? static_cast<std::int64_t>(num) + 19000000 : 0;
  if (whole && ms_day(date)) return date;
  problem = fmt::format("record {} of {} is dated {}", at, count,
                        num == 0 ? std::string("0") : whole ? std::to_string(date) : fmt::format("{}", num));
  return std::nullopt;
}

}  // namespace

DamagedFile::DamagedFile(fs::path file, std::string problem)
    : std::runtime_error(fmt::format("{} is damaged: {}", file.string(), problem)),
      file_(std::move(file)),
      problem_(std::move(problem)) {}

bool ms_day(std::int64_t date) { return date >= 19000101 && date <= 20991231 && util::valid_ymd(date); }

bool plain_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// ---- numbers ---------------------------------------------------------------------------

std::vector<std::uint32_t> ieee_to_mbf(std::span<const double> values) {
  std::vector<std::uint32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto w = mbf_word(values[i]);
    if (!w) throw_no_mbf(values[i], fmt::format("value {}", i));
    out[i] = *w;
  }
  return out;
}

std::string _mbf1(double v) {
  auto w = mbf_word(v);
  if (!w) throw_no_mbf(v, "value");
  std::string out(4, '\0');
  put_u32(out, 0, *w);
  return out;
}

double mbf_to_float(const unsigned char* b) {
  if (b[3] == 0) return 0.0;
  if (b[3] == 1) throw std::domain_error("MetaStock number with exponent byte 1 has no value");
  const std::uint32_t word = (static_cast<std::uint32_t>(b[2] & 0x80) << 24) |
                             (static_cast<std::uint32_t>(b[3] - 2) << 23) |
                             (static_cast<std::uint32_t>(b[2] & 0x7F) << 16) |
                             (static_cast<std::uint32_t>(b[1]) << 8) | b[0];
  return static_cast<double>(std::bit_cast<float>(word));
}

std::int64_t _ms_date(std::int64_t yyyymmdd) { return yyyymmdd - 19000000; }

std::string _pad(std::string_view text, std::size_t n, char fill) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < text.size() && out.size() < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      out += '?';
      const std::size_t len = utf8_len(text, i);
      i += len == 0 ? 1 : len;
    }
  }
  out.resize(n, fill);
  return out;
}

std::vector<double> _columns(const Bars& b) {
  std::vector<double> t(b.size() * FIELDS);
  for (std::size_t i = 0; i < b.size(); ++i) {
    double* row = &t[i * FIELDS];
    row[0] = static_cast<double>(b.d[i]) - 19000000.0;
    row[1] = b.o[i];
    row[2] = b.h[i];
    row[3] = b.l[i];
    row[4] = b.c[i];
    row[5] = static_cast<double>(b.v[i]);
    row[6] = 0.0;
  }
  return t;
}

// ---- data files ------------------------------------------------------------------------


void write_data_file(const fs::path& path, const Bars& df) {
  const std::size_t n = df.size();
  if (n + 1 > static_cast<std::size_t>(MAX_RECORDS))
    throw std::length_error(fmt::format("{} bars do not fit in a MetaStock data file (at most 65,534)", n));
  const std::size_t size = REC_LEN * (n + 1);
  std::string& buf = scratch(size);
  std::memset(buf.data(), 0, REC_LEN);
  put_u16(buf, 2, static_cast<std::uint32_t>(n + 1));
  encode_records(df, 0, buf.data() + REC_LEN);
  write_whole(path, std::string_view(buf.data(), size));
}

namespace {

// Whether the file's last record ends in the zeros that a write lost with the power leaves from
// a sector boundary on: zeros from such a boundary at or before its close to the file's end (a
// whole record always ends with its zero open interest, often with a zero volume).
bool ends_in_lost_page(int fd, off_t size, off_t len) {
  constexpr off_t SECTOR = 512, CLOSE_AT = 16;
  const off_t start = size - len;
  char rec[REC_LEN];
  if (start < 0 || len > REC_LEN || pread_full(fd, rec, static_cast<std::size_t>(len), start) != len) return false;
  off_t zeros_from = size;
  while (zeros_from > start && rec[zeros_from - 1 - start] == 0) --zeros_from;
  for (off_t at = start + CLOSE_AT; at >= start; --at)
    if (at % SECTOR == 0 && at >= zeros_from) return true;
  return false;
}

// Whether the len bytes at `at` are all zero: a record whose write was lost.
bool all_zero(int fd, off_t at, std::size_t len) {
  char rec[REC_LEN];
  if (len > REC_LEN || pread_full(fd, rec, len, at) != static_cast<ssize_t>(len)) return false;
  return std::all_of(rec, rec + len, [](char c) { return c == 0; });
}

}  // namespace

AppendResult append_records(const fs::path& path, const Bars& df, std::int64_t holds, std::size_t rec_len) {
  // Conversion errors are the caller's: check every value before the file is opened.
  std::string records(REC_LEN * df.size(), '\0');
  encode_records(df, 0, records.data());

  if (util::not_a_file(path)) return {};  // never opened; the whole write says why
  std::size_t len = rec_len;
  try {
    if (len == 0) len = record_length(path);
  } catch (const DamagedFile& e) {
    return {false, e.problem()};
  }
  if (len != REC_LEN) {  // records without open interest: the first 24 bytes of each
    for (std::size_t k = 0; k < df.size(); ++k) std::memmove(records.data() + k * len, records.data() + k * REC_LEN, len);
    records.resize(df.size() * len);
  }
  UniqueFd fd(util::disk().open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A folder that refuses the file refuses a whole write as much; any other failure (a
    // missing file above all) is the caller's to mend by writing the file whole.
    if (util::disk_refuses(std::error_code(errno, std::generic_category()))) util::throw_errno("cannot append to", path);
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  unsigned char head[4];
  if (pread_full(fd.get(), reinterpret_cast<char*>(head), 4, 0) != 4)
    return {false, fmt::format("it holds {} bytes, too few for its header", st.st_size), true};
  const long last = static_cast<long>(get_u16(head + 2));
  const auto rec_off = static_cast<off_t>(len);
  // A size that records of the other form would give is no write cut short.
  if (st.st_size != rec_off * last)
    return {false, fmt::format("it holds {} bytes, not the {} records of {} bytes its header counts", st.st_size, last, len),
            st.st_size != static_cast<off_t>(len == REC_LEN ? 24 : REC_LEN) * last};

  // Only bars after the file's last record, so an append repeated after an interrupted
  // export does not write its days twice.
  std::size_t from = 0;
  if (last >= 2) {
    unsigned char rec[4];
    if (pread_full(fd.get(), reinterpret_cast<char*>(rec), 4, rec_off * (last - 1)) != 4) return {};
    std::string problem;
    const auto file_last = record_day(rec, last - 1, last - 1, problem);
    if (!file_last) return {false, problem, all_zero(fd.get(), rec_off * (last - 1), len)};
    if (ends_in_lost_page(fd.get(), st.st_size, rec_off))
      return {false, fmt::format("record {} of {} ends in the zeros a lost write leaves", last - 1, last - 1), true};
    if (*file_last < holds) return {};
    auto d = df.d.span();
    from = static_cast<std::size_t>(std::upper_bound(d.begin(), d.end(), *file_last) - d.begin());
  }
  if (last < 2 && holds != 0) return {};  // no record, while the index gives it days
  const std::size_t n = df.size() - from;
  if (last + static_cast<long>(n) > MAX_RECORDS) return {};
  if (n == 0) return {true, {}};

  const std::string_view body = std::string_view(records).substr(from * len);
  const off_t size_before = rec_off * last;
  // Records first, count second. A refused write (a full disk) takes the append back: the file
  // is cut to its records before it and keeps its count, as the folder's index files list it;
  // cutting and rewriting the count in place need no free space. Should even that fail, the
  // size no longer matches the header, which the next append or check rejects. The refusal is
  // the caller's to hear: a whole write of the file would only lose the bars it holds.
  char count[2];
  count[0] = static_cast<char>((last + n) & 0xFF);
  count[1] = static_cast<char>(((last + n) >> 8) & 0xFF);
  const bool body_written = put_all(fd.get(), body.data(), body.size(), size_before, path);
  if (!body_written || !put_all(fd.get(), count, 2, 2, path)) {
    const int err = errno;
    // The count is written back only when its own write may have changed it.
    if (util::disk().truncate(fd.get(), size_before, path) == 0 && body_written)
      (void)util::disk().write(fd.get(), std::string_view(reinterpret_cast<const char*>(head) + 2, 2), path, 2);
    util::throw_errno("cannot append to", path, err);
  }
  util::hint_writeback(fd.get());
  if (const int err = fd.close(); err != 0) util::throw_errno("cannot append to", path, err);
  return {true, {}};
}

bool append_data_file(const fs::path& path, const Bars& df, std::int64_t holds) {
  return append_records(path, df, holds).ok;
}

bool _file_ok(const fs::path& path) {
  if (util::not_a_file(path)) return false;
  UniqueFd fd(util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  unsigned char head[4];
  if (pread_full(fd.get(), reinterpret_cast<char*>(head), 4, 0) != 4) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_size == static_cast<off_t>(REC_LEN) * static_cast<off_t>(get_u16(head + 2));
}

fs::path _data_path(const fs::path& folder, long fno) {
  return folder / fmt::format("F{}.{}", fno, fno <= MAX_MASTER ? "DAT" : "MWD");
}

namespace {

// The F number of a data file's name: "F12.DAT", "F300.MWD" (any letter case); 0 for any other.
long fno_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.find('.');
  if (name.size() < 2 || (name[0] != 'F' && name[0] != 'f') || dot == std::string::npos || dot < 2) return 0;
  long fno = 0;
  const auto [end, ec] = std::from_chars(name.data() + 1, name.data() + dot, fno);
  return ec == std::errc() && end == name.data() + dot ? fno : 0;
}

// The fields of F number fno's records as the folder's index lists them: record length and
// field count from MASTER (bytes 3 and 4), else the field count of EMASTER (byte 6), else the
// fields marked in XMASTER (byte 70, one bit per field); nullopt when no index lists fno.
struct RecordForm {
  int length;
  int fields;
};
std::optional<RecordForm> listed_form(const fs::path& folder, long fno) {
  if (fno < 1) return std::nullopt;
  if (fno <= MAX_MASTER) {
    if (const auto m = read_if_exists(folder / "MASTER")) {
      const auto* p = reinterpret_cast<const unsigned char*>(m->data());
      for (std::size_t at = MASTER_LEN; at + MASTER_LEN <= m->size(); at += MASTER_LEN)
        if (p[at] == fno) return RecordForm{p[at + 3], p[at + 4]};
    }
    if (const auto e = read_if_exists(folder / "EMASTER")) {
      const auto* p = reinterpret_cast<const unsigned char*>(e->data());
      for (std::size_t at = EMASTER_LEN; at + EMASTER_LEN <= e->size(); at += EMASTER_LEN)
        if (p[at + 2] == fno) return RecordForm{4 * p[at + 6], p[at + 6]};
    }
    return std::nullopt;
  }
  if (const auto x = read_if_exists(folder / "XMASTER")) {
    const auto* p = reinterpret_cast<const unsigned char*>(x->data());
    for (std::size_t at = XMASTER_LEN; at + XMASTER_LEN <= x->size(); at += XMASTER_LEN) {
      if (static_cast<long>(get_u16(p + at + 65)) != fno) continue;
      const int fields = std::popcount(static_cast<unsigned>(p[at + 70]));
      return RecordForm{4 * fields, fields};
    }
  }
  return std::nullopt;
}

// Every F number the folder's index files list, with its record form, from one read of each.
std::unordered_map<long, RecordForm> listed_forms(const fs::path& folder) {
  std::unordered_map<long, RecordForm> out;
  if (const auto x = read_if_exists(folder / "XMASTER")) {
    const auto* p = reinterpret_cast<const unsigned char*>(x->data());
    for (std::size_t at = XMASTER_LEN; at + XMASTER_LEN <= x->size(); at += XMASTER_LEN) {
      const int fields = std::popcount(static_cast<unsigned>(p[at + 70]));
      out.insert_or_assign(static_cast<long>(get_u16(p + at + 65)), RecordForm{4 * fields, fields});
    }
  }
  if (const auto e = read_if_exists(folder / "EMASTER")) {
    const auto* p = reinterpret_cast<const unsigned char*>(e->data());
    for (std::size_t at = EMASTER_LEN; at + EMASTER_LEN <= e->size(); at += EMASTER_LEN)
      out.insert_or_assign(static_cast<long>(p[at + 2]), RecordForm{4 * p[at + 6], p[at + 6]});
  }
  if (const auto m = read_if_exists(folder / "MASTER")) {  // MASTER wins, as for one file
    const auto* p = reinterpret_cast<const unsigned char*>(m->data());
    for (std::size_t at = MASTER_LEN; at + MASTER_LEN <= m->size(); at += MASTER_LEN)
      out.insert_or_assign(static_cast<long>(p[at]), RecordForm{p[at + 3], p[at + 4]});
  }
  return out;
}

// The record length of the data file at path: the one its folder's index gives, 28 when no
// index lists it. Records of 7 fields (28 bytes) and of 6 (24 bytes, no open interest) are
// read; any other form, or an index whose length and field count disagree, is DamagedFile.
std::size_t record_length(const fs::path& path) {
  const auto form = listed_form(path.parent_path(), fno_of(path));
  if (!form) return REC_LEN;
  if (form->length != 4 * form->fields || (form->fields != 6 && form->fields != FIELDS))
    throw DamagedFile(path, fmt::format("its index lists it with records of {} bytes and {} fields, which no "
                                        "MetaStock data file has", form->length, form->fields));
  return static_cast<std::size_t>(form->length);
}

}  // namespace

std::vector<TailRow> metastock_tail(const fs::path& path, long n) {
  util::refuse_not_a_file(path, "cannot read");
  const std::size_t len = record_length(path);
  UniqueFd fd(util::disk().open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) util::throw_errno("cannot read", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) util::throw_errno("cannot read", path);
  if (!S_ISREG(st.st_mode))
    throw std::system_error(util::not_a_file(path).value_or(std::make_error_code(std::errc::invalid_argument)),
                            "cannot read " + path.string());
  unsigned char head[4];
  const ssize_t got = pread_full(fd.get(), reinterpret_cast<char*>(head), 4, 0);
  if (got < 0) util::throw_errno("cannot read", path);
  if (got < 4) throw DamagedFile(path, fmt::format("it holds {} bytes, too few for its header", st.st_size));
  const long records = static_cast<long>(get_u16(head + 2));
  const auto rec_len = static_cast<off_t>(len);
  if (st.st_size != rec_len * records)
    throw DamagedFile(path, fmt::format("it holds {} bytes, not the {} records of {} bytes its header counts",
                                        st.st_size, records, len));
  const long count = records - 1;
  const long k = std::min(n, count);
  if (k <= 0) return {};
  std::string buf(len * static_cast<std::size_t>(k), '\0');
  const ssize_t r = pread_full(fd.get(), buf.data(), buf.size(), rec_len * (1 + count - k));
  if (r < 0) util::throw_errno("cannot read", path);
  if (r != static_cast<ssize_t>(buf.size())) throw DamagedFile(path, "it grew shorter while it was read");
  std::vector<TailRow> out;
  for (long i = 0; i < k; ++i) {
    const auto* rec = reinterpret_cast<const unsigned char*>(buf.data()) + static_cast<std::size_t>(i) * len;
    const long at = count - k + 1 + i;
    // Both forms hold date, open, high, low and close first.
    std::string problem;
    const auto date = record_day(rec, at, count, problem);
    if (!date) throw DamagedFile(path, problem);
    try {
      out.push_back({*date, mbf_to_float(rec + 16)});
    } catch (const std::domain_error&) {
      throw DamagedFile(path, fmt::format("record {} of {} has an undecodable close", at, count));
    }
  }
  return out;
}

// ---- index files -----------------------------------------------------------------------

// MASTER record, 53 bytes:
//   0 u8 fno | 1 u16 101 (file type, bytes 65 00) | 3 u8 28 | 4 u8 7 | 7 name[16] space-filled | 25 MBF first |
//   29 MBF last | 33 'D' | 36 symbol[14] space-filled | 50 0x20 | other bytes zero.
std::string _master_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                           std::int64_t last) {
  check_fno(fno, MAX_MASTER, "MASTER");
  std::string r(MASTER_LEN, '\0');
  r[0] = static_cast<char>(fno);
  // The file type is the little-endian u16 101, bytes 65 00, as every MetaStock folder
  // written by other programs has it; readers that check the field expect that order.
  r[1] = 0x65;
  r[2] = 0x00;
  r[3] = static_cast<char>(REC_LEN);
  r[4] = static_cast<char>(FIELDS);
  put_bytes(r, 7, _pad(name, 16));
  put_bytes(r, 25, _mbf1(static_cast<double>(_ms_date(first))));
  put_bytes(r, 29, _mbf1(static_cast<double>(_ms_date(last))));
  r[33] = 'D';
  put_bytes(r, 36, _pad(sym, 14));
  r[50] = 0x20;
  return r;
}

// EMASTER record, 192 bytes:
//   0 "66" | 2 u8 fno | 6 u8 7 | 11 symbol[14] | 32 name[16] | 60 'D' | 64 IEEE first date
//   number | 72 IEEE last date number | 126 u32 first YYYYMMDD | 139 name[53]; texts
//   zero-filled, other bytes zero.
std::string _emaster_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                            std::int64_t last) {
  check_fno(fno, MAX_MASTER, "EMASTER");
  std::string r(EMASTER_LEN, '\0');
  r[0] = '6';
  r[1] = '6';
  r[2] = static_cast<char>(fno);
  r[6] = static_cast<char>(FIELDS);
  put_bytes(r, 11, _pad(sym, 14, '\0'));
  put_bytes(r, 32, _pad(name, 16, '\0'));
  r[60] = 'D';
  put_u32(r, 64, std::bit_cast<std::uint32_t>(static_cast<float>(_ms_date(first))));
  put_u32(r, 72, std::bit_cast<std::uint32_t>(static_cast<float>(_ms_date(last))));
  put_u32(r, 126, static_cast<std::uint32_t>(first));
  put_bytes(r, 139, _pad(name, 53, '\0'));
  return r;
}

// XMASTER record, 150 bytes:
//   0 u8 1 | 1 symbol[14] | 16 name[45] | 62 'D' | 65 u16 fno | 70 0x7F | 80 u32 first |
//   104 u32 first | 108 u32 first | 116 u32 last; texts zero-filled, other bytes zero.
std::string _xmaster_record(long fno, std::string_view sym, std::string_view name, std::int64_t first,
                            std::int64_t last) {
  check_fno(fno, MAX_FNO, "XMASTER");
  std::string r(XMASTER_LEN, '\0');
  r[0] = 1;
  put_bytes(r, 1, _pad(sym, 14, '\0'));
  put_bytes(r, 16, _pad(name, 45, '\0'));
  r[62] = 'D';
  put_u16(r, 65, static_cast<std::uint32_t>(fno));
  r[70] = 0x7F;
  put_u32(r, 80, static_cast<std::uint32_t>(first));
  put_u32(r, 104, static_cast<std::uint32_t>(first));
  put_u32(r, 108, static_cast<std::uint32_t>(first));
  put_u32(r, 116, static_cast<std::uint32_t>(last));
  return r;
}

namespace {

// The F number of a record of each index file.
long master_fno(const unsigned char* r) { return r[0]; }
long emaster_fno(const unsigned char* r) { return r[2]; }
long xmaster_fno(const unsigned char* r) { return static_cast<long>(get_u16(r + 65)); }

// A date of an EMASTER record: its YYYYMMDD word, or the IEEE single of the date number; 0 when
// neither is a date.
std::int64_t emaster_date(const unsigned char* r, std::size_t ieee_at, std::size_t word_at) {
  if (word_at != 0) {
    const auto w = static_cast<std::int64_t>(get_u32(r + word_at));
    if (ms_day(w)) return w;
  }
  const float f = std::bit_cast<float>(get_u32(r + ieee_at));
  if (!std::isfinite(f) || std::fabs(f) > 1e9f) return 0;
  const std::int64_t d = static_cast<std::int64_t>(std::nearbyint(f)) + 19000000;
  return ms_day(d) ? d : 0;
}

std::string field(std::string_view rec, std::size_t at, std::size_t n) { return _clean(rec.substr(at, n)); }

IndexEntry master_entry(std::string_view rec) {
  const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
  return {master_fno(r), field(rec, 36, 14), field(rec, 7, 16), date_or_zero(r + 25), date_or_zero(r + 29)};
}
IndexEntry emaster_entry(std::string_view rec) {
  const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
  std::string name = field(rec, 139, 53);
  if (name.empty()) name = field(rec, 32, 16);
  return {emaster_fno(r), field(rec, 11, 14), std::move(name), emaster_date(r, 64, 126), emaster_date(r, 72, 0)};
}
IndexEntry xmaster_entry(std::string_view rec) {
  const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
  return {xmaster_fno(r), field(rec, 1, 14), field(rec, 16, 45), get_u32(r + 80), get_u32(r + 116)};
}

// One index file: its header's record count at count_at, records of len bytes.
struct IndexFileForm {
  std::string_view name;
  std::size_t len;
  std::size_t count_at;
  long (*fno)(const unsigned char*);
};
constexpr IndexFileForm MASTER_FORM{"MASTER", MASTER_LEN, 0, master_fno};
constexpr IndexFileForm EMASTER_FORM{"EMASTER", EMASTER_LEN, 0, emaster_fno};
constexpr IndexFileForm XMASTER_FORM{"XMASTER", XMASTER_LEN, 10, xmaster_fno};

// The records a file's header counts that the file holds whole and that name a file (F number
// not 0), in file order.
std::vector<std::string_view> counted_records(const std::optional<std::string>& file, const IndexFileForm& f) {
  std::vector<std::string_view> out;
  if (!file || file->size() < f.count_at + 2) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(file->data());
  const std::size_t count = get_u16(p + f.count_at);
  for (std::size_t i = 1; i <= count && f.len * (i + 1) <= file->size(); ++i)
    if (f.fno(p + f.len * i) != 0) out.push_back(std::string_view(*file).substr(f.len * i, f.len));
  return out;
}

// Whether an index file is cut or zeroed, as a power cut leaves one renamed before its bytes
// reached the disk: shorter than its header, not whole records, a header that counts other
// records than the file holds, or counted records that name no file. A missing file is neither.
bool cut_or_zeroed(const std::optional<std::string>& file, const IndexFileForm& f) {
  if (!file) return false;
  if (file->size() < f.len || file->size() % f.len != 0) return true;
  const std::size_t count = get_u16(reinterpret_cast<const unsigned char*>(file->data()) + f.count_at);
  return count != file->size() / f.len - 1 || counted_records(file, f).size() != count;
}

// A folder's index files as read once: the entries, each with its records, and which files a
// power cut left cut or zeroed.
struct IndexRead {
  std::vector<RawEntry> entries;
  bool master_lost = false, emaster_lost = false, xmaster_lost = false;
};

IndexRead read_index(const fs::path& folder) {
  const auto m = read_if_exists(folder / "MASTER");
  const auto e = read_if_exists(folder / "EMASTER");
  const auto x = read_if_exists(folder / "XMASTER");
  IndexRead out;
  out.master_lost = cut_or_zeroed(m, MASTER_FORM);
  out.emaster_lost = cut_or_zeroed(e, EMASTER_FORM);
  out.xmaster_lost = cut_or_zeroed(x, XMASTER_FORM);
  const auto ms = counted_records(m, MASTER_FORM);
  const auto es = counted_records(e, EMASTER_FORM);
  const auto first_with = [](const std::vector<std::string_view>& recs, const IndexFileForm& f, long fno) {
    for (const auto rec : recs)
      if (f.fno(reinterpret_cast<const unsigned char*>(rec.data())) == fno) return std::string(rec);
    return std::string();
  };
  // An F number once per group: MASTER with EMASTER, and XMASTER.
  std::set<long> seen;
  for (const auto rec : ms) {
    IndexEntry entry = master_entry(rec);
    if (!seen.insert(entry.fno).second) continue;
    std::string em = first_with(es, EMASTER_FORM, entry.fno);
    out.entries.push_back({std::move(entry), std::string(rec), std::move(em), {}});
  }
  for (const auto rec : es) {
    IndexEntry entry = emaster_entry(rec);
    if (!seen.insert(entry.fno).second) continue;
    out.entries.push_back({std::move(entry), {}, std::string(rec), {}});
  }
  seen.clear();
  for (const auto rec : counted_records(x, XMASTER_FORM)) {
    IndexEntry entry = xmaster_entry(rec);
    if (!seen.insert(entry.fno).second) continue;
    out.entries.push_back({std::move(entry), {}, {}, std::string(rec)});
  }
  return out;
}

// Writes each file (name, bytes) in folder whole, in the order given: a new file put on the disk
// before it is renamed over the old one. The folder is synced by the caller.
void write_durably(const fs::path& folder, std::string_view name, std::string_view bytes) {
  util::ReplacingFile f(folder / std::string(name));
  f.write(bytes);
  if (util::disk().sync(f.fd()) != 0) util::throw_errno("cannot write", folder / std::string(name));
  f.commit(false);
}

}  // namespace

std::string shown_name(const RawEntry& raw) {
  const auto longest = [](std::initializer_list<std::string> texts) {
    std::string best;
    for (const auto& t : texts)
      if (char_count(t) > char_count(best)) best = t;
    return best;
  };
  const auto at = [](const std::string& rec, std::size_t from, std::size_t n) {
    return rec.size() >= from + n ? field(rec, from, n) : std::string();
  };
  std::string name = longest({at(raw.master, 36, 14), at(raw.emaster, 11, 14), at(raw.xmaster, 1, 14), raw.entry.sym});
  if (name.empty())
    name = longest({at(raw.master, 7, 16), at(raw.emaster, 32, 16), at(raw.emaster, 139, 53), at(raw.xmaster, 16, 45)});
  return name.empty() ? fmt::format("F{}", raw.entry.fno) : printable(name);
}

void _write_index(const fs::path& folder, const std::vector<IndexEntry>& recs, const std::vector<RawEntry>& kept,
                  std::optional<std::string_view> own_listing) {
  // Every record first: one that cannot be stored throws before any file is written.
  std::vector<RawEntry> mgroup, xgroup;
  mgroup.reserve(recs.size() + kept.size());
  for (const auto& e : recs) {
    check_fno(e.fno, MAX_FNO, "an index file");
    const bool six = e.fields == 6;  // records without open interest
    if (e.fno <= MAX_MASTER) {
      std::string m = _master_record(e.fno, e.sym, e.name, e.first, e.last);
      std::string em = _emaster_record(e.fno, e.sym, e.name, e.first, e.last);
      if (six) {
        m[3] = 24;
        m[4] = 6;
        em[6] = 6;
      }
      mgroup.push_back({e, std::move(m), std::move(em), {}});
    } else {
      std::string xm = _xmaster_record(e.fno, e.sym, e.name, e.first, e.last);
      if (six) xm[70] = 0x3F;
      xgroup.push_back({e, {}, {}, std::move(xm)});
    }
  }
  for (const auto& k : kept) {
    RawEntry r = k;
    const auto& e = r.entry;
    if (!r.xmaster.empty()) {
      check_fno(e.fno, MAX_FNO, "XMASTER");
      xgroup.push_back(std::move(r));
      continue;
    }
    check_fno(e.fno, MAX_MASTER, "MASTER");
    // A MASTER record without its EMASTER record gets one built from its entry and record form.
    // One that EMASTER alone lists stays there alone: MASTER names the data files a charting
    // program opens, and such an entry may have none (as F16 of a real folder).
    if (r.emaster.empty()) {
      r.emaster = _emaster_record(e.fno, e.sym, e.name, e.first, e.last);
      r.emaster[6] = r.master.size() > 4 ? r.master[4] : static_cast<char>(FIELDS);
    }
    mgroup.push_back(std::move(r));
  }
  const auto by_fno = [](const RawEntry& a, const RawEntry& b) { return a.entry.fno < b.entry.fno; };
  std::stable_sort(mgroup.begin(), mgroup.end(), by_fno);
  std::stable_sort(xgroup.begin(), xgroup.end(), by_fno);
  for (const auto* group : {&mgroup, &xgroup})
    for (std::size_t i = 1; i < group->size(); ++i)
      if ((*group)[i].entry.fno == (*group)[i - 1].entry.fno)
        throw std::invalid_argument(fmt::format("{} would list F number {} twice", group == &mgroup ? "MASTER" : "XMASTER",
                                                (*group)[i].entry.fno));
  std::string master(MASTER_LEN, '\0'), emaster(EMASTER_LEN, '\0');
  master.reserve(MASTER_LEN * (mgroup.size() + 1));
  emaster.reserve(EMASTER_LEN * (mgroup.size() + 1));
  long m_top = 0, e_top = 0, top_all = 0, m_count = 0;
  for (const auto& r : mgroup) {
    if (!r.master.empty()) {
      master += r.master;
      m_top = std::max(m_top, r.entry.fno);
      ++m_count;
    }
    emaster += r.emaster;
    e_top = std::max(e_top, r.entry.fno);
  }
  for (const auto& r : xgroup) top_all = std::max(top_all, r.entry.fno);
  top_all = std::max(top_all, e_top);
  put_u16(master, 0, static_cast<std::uint32_t>(m_count));
  put_u16(master, 2, static_cast<std::uint32_t>(m_top));
  put_u16(emaster, 0, static_cast<std::uint32_t>(mgroup.size()));
  put_u16(emaster, 2, static_cast<std::uint32_t>(e_top));
  std::string xmaster;
  if (!xgroup.empty()) {
    xmaster.assign(XMASTER_LEN, '\0');
    xmaster[0] = static_cast<char>(0x5D);
    xmaster[1] = static_cast<char>(0xFE);
    xmaster[2] = 'X';
    xmaster[3] = 'M';
    put_u16(xmaster, 10, static_cast<std::uint32_t>(xgroup.size()));
    put_u16(xmaster, 14, static_cast<std::uint32_t>(xgroup.size()));
    // The next free F number, as charting programs read it: one they write must not land on ours.
    put_u16(xmaster, 18, static_cast<std::uint32_t>(std::min(top_all + 1, MAX_FNO)));
    for (const auto& r : xgroup) xmaster += r.xmaster;
  }
  // The listing first: an index file renamed before it never lists an entry of this program's
  // that no listing names (see MetaStockWriter, whose entries).
  if (own_listing) write_durably(folder, OWN_LISTING, *own_listing);
  write_durably(folder, "MASTER", master);
  write_durably(folder, "EMASTER", emaster);
  if (!xgroup.empty()) {
    write_durably(folder, "XMASTER", xmaster);
  } else if (util::disk().remove(folder / "XMASTER") != 0 && errno != ENOENT) {
    util::throw_errno("cannot delete", folder / "XMASTER");
  }
  util::sync_folder(folder);
}

std::string _clean(std::string_view b) {
  b = b.substr(0, std::min(b.find('\0'), b.size()));
  auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
  while (!b.empty() && blank(static_cast<unsigned char>(b.front()))) b.remove_prefix(1);
  while (!b.empty() && blank(static_cast<unsigned char>(b.back()))) b.remove_suffix(1);
  std::string out;
  out.reserve(b.size());
  for (char ch : b) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      out += "\xEF\xBF\xBD";
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<IndexEntry> read_folder_entries(const fs::path& folder) {
  std::vector<IndexEntry> out;
  const auto m = read_if_exists(folder / "MASTER");
  std::set<long> in_master;
  for (const auto rec : counted_records(m, MASTER_FORM)) {
    out.push_back(master_entry(rec));
    in_master.insert(out.back().fno);
  }
  if (const auto e = read_if_exists(folder / "EMASTER"))
    for (const auto rec : counted_records(e, EMASTER_FORM))
      if (IndexEntry entry = emaster_entry(rec); in_master.insert(entry.fno).second) out.push_back(std::move(entry));
  if (const auto x = read_if_exists(folder / "XMASTER"))
    for (const auto rec : counted_records(x, XMASTER_FORM)) out.push_back(xmaster_entry(rec));
  return out;
}

std::vector<RawEntry> read_raw_entries(const fs::path& folder) { return read_index(folder).entries; }

// ---- housekeeping ----------------------------------------------------------------------

namespace {

// Renames from to to, never over an existing entry at to (fails with EEXIST instead).
void rename_new(const fs::path& from, const fs::path& to) {
  if (util::rename_new(from, to) != 0) util::throw_errno("cannot rename", from);
}

void remove_file(const fs::path& p) {
  if (util::disk().remove(p) != 0) util::throw_errno("cannot delete", p);
}

// Owner read and write, which clears a read-only flag.
void make_writable(const fs::path& p) {
  if (util::disk().chmod(p, S_IRUSR | S_IWUSR) != 0) util::throw_errno("cannot make writable", p);
}

bool read_only_mount(const fs::path& p) {
  struct statvfs vfs {};
  return util::disk().statfs(p, vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
}

}  // namespace

bool is_stock_folder(std::string_view name) {
  const auto head = name.substr(0, 2);
  if (head.empty()) return false;
  for (char c : head)
    if (c < '0' || c > '9') return false;
  return util::ascii_upper(name) != INDEX_FOLDER;
}

bool _is_ms_file(const fs::path& p) {
  const std::string name = util::ascii_upper(p.filename().string());
  if (name == "MASTER" || name == "EMASTER" || name == "XMASTER") return true;
  const std::string ext = util::ascii_upper(p.filename().extension().string());
  if (ext != ".DAT" && ext != ".MWD" && ext != ".DOP") return false;
  const std::string stem = name.substr(0, name.size() - ext.size());
  return stem.size() >= 2 && stem[0] == 'F' &&
         std::all_of(stem.begin() + 1, stem.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void _unlink(const fs::path& p, int tries) {
  for (int i = 0; i < tries; ++i) {
    try {
      if (util::disk().access(p, W_OK) != 0) make_writable(p);
      remove_file(p);
      return;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::no_such_file_or_directory) return;
      const bool refused = e.code() == std::errc::permission_denied ||
                           e.code() == std::errc::operation_not_permitted ||
                           e.code() == std::errc::device_or_resource_busy;
      if (!refused || i == tries - 1) throw;
      util::disk().pause(0.4);
    }
  }
}

bool _folder_in_use(const fs::path& folder_in) {
  const fs::path folder = folder_in.has_filename() ? folder_in : folder_in.parent_path();
  std::error_code ec;
  if (!fs::exists(folder, ec)) return false;
  const fs::path probe = folder.parent_path() / (folder.filename().string() + "._chk");
  try {
    rename_new(folder, probe);
  } catch (const std::system_error& e) {
    // A read-only drive or a folder this user may not change refuses the rename too: that is
    // no program holding the folder, and its files cannot be written either.
    if (util::disk_refuses(e.code())) throw;
    if (e.code() == std::errc::device_or_resource_busy && util::disk().mount_root(folder)) {
      if (read_only_mount(folder))
        throw std::system_error(EROFS, std::generic_category(), "cannot write " + folder.string());
      return false;  // a mount root cannot be probed; its files are written, or refused, one by one
    }
    return true;
  }
  try {
    rename_new(probe, folder);
  } catch (const std::system_error&) {
    util::disk().pause(0.5);
    rename_new(probe, folder);
  }
  return false;
}

void _clear_folder(const fs::path& folder, const std::set<long>& keep, bool index_files) {
  util::make_folders(folder);
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.symlink_status().type() == fs::file_type::directory) continue;
    if (!_is_ms_file(entry.path())) continue;
    const std::string upper = util::ascii_upper(entry.path().filename().string());
    if (upper == "MASTER" || upper == "EMASTER" || upper == "XMASTER" ? !index_files : keep.contains(fno_of(entry.path())))
      continue;
    _unlink(entry.path(), 5);
  }
}

std::string _folder_char(std::string_view sym) {
  if (sym.empty()) return "_";
  const std::size_t len = utf8_len(sym, 0);
  if (len == 0) return "_";
  if (len > 1) return std::string(sym.substr(0, len));
  const char c = sym[0];
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '.' ||
      std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos)
    return "_";
  return util::ascii_upper(std::string_view(&c, 1));
}

std::string _block_name(std::size_t n, std::string_view first_sym, std::string_view last_sym) {
  return fmt::format("{:02d}_{}-{}", n, _folder_char(first_sym), _folder_char(last_sym));
}

// ---- the folder index as text ----------------------------------------------------------

std::string folder_index_to_json(const MetaStockFolderIndex& idx) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [sym, e] : idx)
    util::append_member(j, sym, nlohmann::ordered_json::array({e.fno, e.name, e.first, e.last}));
  return util::dump(j);
}

namespace {

MetaStockFolderIndex index_of(const nlohmann::ordered_json& j);

}  // namespace

MetaStockFolderIndex folder_index_from_json(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = util::parse_json(text);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return index_of(j);
}

namespace {

MetaStockFolderIndex index_of(const nlohmann::ordered_json& j) {
  MetaStockFolderIndex out;
  if (!j.is_object()) return {};
  std::set<long> seen;
  for (const auto& [sym, v] : j.items()) {
    if (!v.is_array() || v.size() != 4 || !v[0].is_number_integer() || !v[1].is_string() ||
        !v[2].is_number_integer() || !v[3].is_number_integer())
      return {};
    const auto fno = v[0].get<std::int64_t>();
    if (fno < 1 || fno > MAX_FNO || !seen.insert(static_cast<long>(fno)).second) return {};
    out.set(sym, StockEntry{static_cast<long>(fno), v[1].get<std::string>(), v[2].get<std::int64_t>(),
                            v[3].get<std::int64_t>()});
  }
  return out;
}

}  // namespace

// ---- the folder's own listing, the record of other programs' entries ---------------------

namespace {

constexpr std::string_view WRITTEN_BY = "Corvantis Daybook";

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// The bytes of hex text; nullopt for text that is not pairs of hexadecimal digits.
std::optional<std::string> bytes_of(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
    out[i] = static_cast<char>(v);
  }
  return out;
}

}  // namespace

fs::path own_listing_path(const fs::path& folder) { return folder / std::string(OWN_LISTING); }

std::string own_listing_text(std::string_view index_json) {
  return fmt::format("{{\"written_by\": \"{}\", \"entries\": {}}}", WRITTEN_BY, index_json);
}

std::optional<MetaStockFolderIndex> read_own_listing(const fs::path& folder) {
  const auto text = read_if_exists(own_listing_path(folder));
  if (!text) return std::nullopt;
  nlohmann::ordered_json j;
  try {
    j = util::parse_json(*text);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // cut short: the folder is still this program's, its entries are not told
  }
  if (!j.is_object() || !j.contains("written_by") || !j["written_by"].is_string() ||
      j["written_by"].get_ref<const std::string&>() != WRITTEN_BY || !j.contains("entries") || !j["entries"].is_object())
    return std::nullopt;
  MetaStockFolderIndex idx = index_of(j["entries"]);
  if (idx.empty() && !j["entries"].empty()) return std::nullopt;  // not of the stored shape
  return idx;
}

std::string kept_to_json(const std::vector<RawEntry>& kept) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& raw : kept) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["fno"] = raw.entry.fno;
    e["name"] = shown_name(raw);
    e["master"] = hex_of(raw.master);
    e["emaster"] = hex_of(raw.emaster);
    e["xmaster"] = hex_of(raw.xmaster);
    j.push_back(std::move(e));
  }
  return util::dump(j);
}

std::vector<RawEntry> kept_from_json(std::string_view text) {
  std::vector<RawEntry> out;
  const nlohmann::ordered_json j = util::parse_json(text.empty() ? std::string_view("[]") : text, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_number_integer()) {  // an earlier version noted the number alone
      const auto fno = v.get<std::int64_t>();
      if (fno >= 1 && fno <= MAX_FNO) out.push_back({IndexEntry{static_cast<long>(fno), {}, {}, 0, 0}, {}, {}, {}});
      continue;
    }
    if (!v.is_object() || !v.contains("fno") || !v["fno"].is_number_integer()) continue;
    const auto fno = v["fno"].get<std::int64_t>();
    if (fno < 1 || fno > MAX_FNO) continue;
    RawEntry raw{IndexEntry{static_cast<long>(fno), {}, {}, 0, 0}, {}, {}, {}};
    for (const auto& [key, len, rec] : {std::tuple{"master", MASTER_LEN, &raw.master},
                                        std::tuple{"emaster", EMASTER_LEN, &raw.emaster},
                                        std::tuple{"xmaster", XMASTER_LEN, &raw.xmaster}}) {
      if (!v.contains(key) || !v[key].is_string()) continue;
      const auto bytes = bytes_of(v[key].get_ref<const std::string&>());
      if (bytes && bytes->size() == len) *rec = *bytes;
    }
    // The records name the entry; a record of another number is none of this one's.
    if (!raw.master.empty() && master_entry(raw.master).fno != fno) raw.master.clear();
    if (!raw.emaster.empty() && emaster_entry(raw.emaster).fno != fno) raw.emaster.clear();
    if (!raw.xmaster.empty() && xmaster_entry(raw.xmaster).fno != fno) raw.xmaster.clear();
    if (!raw.xmaster.empty()) raw.master.clear(), raw.emaster.clear();
    if (!raw.master.empty()) raw.entry = master_entry(raw.master);
    else if (!raw.emaster.empty()) raw.entry = emaster_entry(raw.emaster);
    else if (!raw.xmaster.empty()) raw.entry = xmaster_entry(raw.xmaster);
    out.push_back(std::move(raw));
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t len = utf8_len(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (len == 1) {
      if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
      else out += static_cast<char>(c);
    } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));  // C1 controls, U+0080-U+009F
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// ---- the folder writer -----------------------------------------------------------------

MetaStockWriter::MetaStockWriter(fs::path out_dir, std::vector<std::string> symbols, long per_folder,
                                 WriterOptions opt)
    : out_dir_(std::move(out_dir)),
      index_store_(std::move(opt.index_store)) {
  util::make_folders(out_dir_);
  std::sort(symbols.begin(), symbols.end());
  per_folder = std::clamp(per_folder, 1L, 65000L);

  std::set<std::string> known;
  auto add_folder = [&](const std::string& name) {
    if (!plain_folder_name(name))
      throw std::invalid_argument(fmt::format("MetaStock folder name \"{}\" is not one plain folder name", name));
    if (known.insert(name).second) folders_.push_back(name);
  };
  if (opt.assign) {
    if (!opt.folders.empty()) {
      for (const auto& f : opt.folders) add_folder(f);
    } else {
      std::set<std::string> distinct;
      for (const auto& [sym, folder] : *opt.assign) distinct.insert(folder);
      for (const auto& f : distinct) add_folder(f);
    }
    for (const auto& sym : symbols) {
      const std::string* folder = opt.assign->find(sym);
      if (!folder) throw std::invalid_argument("no MetaStock folder assigned to " + sym);
      folder_of_[sym] = *folder;
      add_folder(*folder);
    }
  } else {
    const std::size_t per = static_cast<std::size_t>(per_folder);
    for (std::size_t start = 0, block = 1; start < symbols.size(); start += per, ++block) {
      const std::size_t end = std::min(start + per, symbols.size());
      const std::string name = _block_name(block, symbols[start], symbols[end - 1]);
      add_folder(name);
      for (std::size_t i = start; i < end; ++i) folder_of_[symbols[i]] = name;
    }
  }
  for (const auto& name : folders_) _prepare(name);
  if (opt.remove_leftovers) remove_leftovers();
}

void MetaStockWriter::remove_leftovers() {
  const std::set<std::string> mine(folders_.begin(), folders_.end());
  // Listed first: the probe renames entries of out_dir while the loop runs.
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(out_dir_)) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    if (entry.is_directory(ec) && is_stock_folder(name) && !mine.count(name) &&
        fs::is_regular_file(entry.path() / "MASTER", ec) && _recorded(name))
      old.push_back(entry.path());
  }
  for (const auto& path : old) {
    const std::string name = path.filename().string();
    try {
      if (_folder_in_use(path)) throw std::system_error(EBUSY, std::generic_category(), "in use");
      _clear_folder(path);
      if (util::disk().remove(own_listing_path(path)) != 0 && errno != ENOENT)
        util::throw_errno("cannot delete", own_listing_path(path));
      util::remove_stale_temp_files(path, util::Sweep::exclusive);
      util::remove_path(path);
    } catch (const std::system_error&) {
      warnings_.push_back("Old MetaStock folder " + name +
                          " is in use and was left as it is; delete it after closing MetaStock.");
    }
  }
}

std::string index_key(const fs::path& out_dir, std::string_view folder) {
  return "ms_index:" + fs::weakly_canonical(out_dir / folder).string();
}

std::string kept_key(const fs::path& out_dir, std::string_view folder) {
  return "ms_kept:" + fs::weakly_canonical(out_dir / folder).string();
}

std::string foreign_key(const fs::path& out_dir) { return "ms_foreign:" + fs::weakly_canonical(out_dir).string(); }

std::string MetaStockWriter::_key(const std::string& name) const { return index_key(out_dir_, name); }

bool MetaStockWriter::in_folder(const std::string& sym, const std::string& folder) const {
  const auto it = folder_of_.find(sym);
  return it != folder_of_.end() && it->second == folder;
}

bool MetaStockWriter::_recorded(const std::string& name) const {
  if (!index_store_) return false;
  // A folder left under its probe name by a rename back that failed is the folder itself.
  constexpr std::string_view PROBE = "._chk";
  const std::string own = name.ends_with(PROBE) ? name.substr(0, name.size() - PROBE.size()) : name;
  std::error_code ec;
  return !index_store_->get(_key(own)).empty() || fs::is_regular_file(own_listing_path(out_dir_ / name), ec);
}

namespace {

// A symbol as a MASTER or XMASTER record gives it back (14 characters of ASCII, "?" for others).
std::string index_symbol(std::string_view sym) { return _clean(_pad(sym, 14)); }

// The F number of a MetaStock data file's name (F<digits>.DAT, .MWD, .DOP in any letter case); 0
// for any other name.
long data_file_fno(const std::string& name) { return _is_ms_file(name) ? fno_of(name) : 0; }

// Number -> symbol of an index.
std::unordered_map<long, std::string> symbols_by_number(const MetaStockFolderIndex& idx) {
  std::unordered_map<long, std::string> out;
  for (const auto& [sym, e] : idx) out.emplace(e.fno, sym);
  return out;
}

}  // namespace

MetaStockFolderIndex MetaStockWriter::_sort_entries(const std::string& name, const fs::path& folder,
                                                    std::set<long>& mine) {
  const std::string text = index_store_->get(_key(name));
  const MetaStockFolderIndex stored = folder_index_from_json(text.empty() ? "{}" : text);
  const std::optional<MetaStockFolderIndex> listed = read_own_listing(folder);
  IndexRead read = read_index(folder);
  std::vector<RawEntry> recorded = kept_from_json(index_store_->get(kept_key(out_dir_, name)));

  // The listing is the folder's latest word on the program's entries; the stored index adds the
  // entries of the index files that it lists and the listing does not (the listing may be older:
  // a folder put back from a copy).
  MetaStockFolderIndex base = listed ? *listed : stored;
  const auto listed_sym = symbols_by_number(base);
  const auto stored_sym = symbols_by_number(stored);
  std::set<std::string> own_syms;  // the folder's stocks, as its index files give their symbols
  for (const auto& [sym, f] : folder_of_)
    if (f == name) own_syms.insert(index_symbol(sym));
  for (const auto& [sym, e] : base) mine.insert(e.fno);
  for (const auto& [sym, e] : stored) mine.insert(e.fno);

  std::vector<RawEntry> foreign;
  for (auto& raw : read.entries) {
    const long fno = raw.entry.fno;
    // The program lists an F number up to 255 in MASTER and EMASTER, a higher one in XMASTER.
    const bool its_file = (fno <= MAX_MASTER) == raw.xmaster.empty();
    const auto lists = [&](const std::unordered_map<long, std::string>& by_number) {
      const auto it = by_number.find(fno);
      return its_file && it != by_number.end() && index_symbol(it->second) == raw.entry.sym;
    };
    if (lists(listed_sym)) continue;
    if (lists(stored_sym)) {
      const std::string& sym = stored_sym.at(fno);
      if (!base.contains(sym) && !listed_sym.contains(fno)) base.set(sym, *stored.find(sym));
      continue;
    }
    if (!listed && stored.empty() && own_syms.contains(raw.entry.sym)) {
      mine.insert(fno);  // neither record is left: taken for the program's, and written anew
      continue;
    }
    foreign.push_back(std::move(raw));
  }

  // Recorded entries of other programs that a cut or zeroed index file lost, and records of
  // them that such a file lost, come back from the record.
  auto& back = written_back_[name];
  for (auto& rec : recorded) {
    const bool in_x = !rec.xmaster.empty();
    if (!in_x && rec.master.empty() && rec.emaster.empty()) continue;  // a number noted by an earlier version
    const auto it = std::find_if(foreign.begin(), foreign.end(), [&](const RawEntry& f) {
      return f.entry.fno == rec.entry.fno && f.xmaster.empty() != in_x;
    });
    if (it == foreign.end()) {
      const bool lost = in_x ? read.xmaster_lost : read.master_lost || read.emaster_lost;
      const bool taken = std::any_of(base.begin(), base.end(), [&](const auto& b) { return b.second.fno == rec.entry.fno; });
      if (!lost || taken) continue;
      back.push_back(shown_name(rec));
      foreign.push_back(std::move(rec));
      continue;
    }
    bool filled = false;
    if (!in_x && it->master.empty() && read.master_lost && !rec.master.empty()) it->master = rec.master, filled = true;
    if (!in_x && it->emaster.empty() && read.emaster_lost && !rec.emaster.empty()) it->emaster = rec.emaster, filled = true;
    if (filled) back.push_back(shown_name(*it));
  }

  // Another program's entry holds its number now: the stock that the program's word gives that
  // number is written anew under another.
  auto& held = held_[name];
  for (const auto& raw : foreign) {
    held.insert(raw.entry.fno);
    mine.erase(raw.entry.fno);
    const bool same_file = (raw.entry.fno <= MAX_MASTER) == raw.xmaster.empty();
    if (!same_file) continue;
    for (auto it = base.begin(); it != base.end(); ++it)
      if (it->second.fno == raw.entry.fno) {
        base.erase(it->first);
        break;
      }
  }
  for (const auto& rec : recorded) held.insert(rec.entry.fno);
  for (const auto& [sym, e] : base) held.insert(e.fno);
  foreign_[name] = std::move(foreign);
  return base;
}

void MetaStockWriter::_prepare(const std::string& name) {
  const fs::path folder = out_dir_ / name;
  recs_by_[name];
  try {
    if (_folder_in_use(folder))
      throw std::system_error(EBUSY, std::generic_category(), "folder in use: " + folder.string());
    // Temporary files of whole writes that a killed export left behind: the writer runs under
    // the data folder's job lock, so no other process writes in its folders.
    util::remove_stale_temp_files(folder, util::Sweep::exclusive);
    // A writer without an index store is given folders that are wholly its own.
    std::set<long> mine;
    MetaStockFolderIndex own = index_store_ ? _sort_entries(name, folder, mine) : MetaStockFolderIndex{};
    // One listing of the folder instead of a lookup per data file.
    std::error_code ec;
    const auto present = util::folder_names(folder, ec);
    std::set<long> files;  // the numbers of the data files in the folder
    if (present)
      for (const auto& file : *present)
        if (const long fno = data_file_fno(file); fno != 0) files.insert(fno);
    bool trusted = !own.empty() && fs::is_regular_file(folder / "MASTER") && present;
    for (auto it = own.begin(); trusted && it != own.end(); ++it)
      trusted = present->contains(_data_path(folder, it->second.fno).filename().string());
    if (trusted) {
      existing_[name] = std::move(own);
      auto& forms = forms_[name];
      for (const auto& [fno, form] : listed_forms(folder))
        if (form.length != REC_LEN || form.fields != FIELDS) forms[fno] = static_cast<std::size_t>(form.length);
    } else {
      // Written anew: the program's data files go, the index files are written whole at the end
      // (until then they still list what another program added); every other file stays, and
      // each stock keeps the number the folder gave it.
      // A data file no index lists is another program's while the folder has an index file;
      // in a folder without one no charting program sees it: a first export cut short left it.
      const bool indexed = present && (present->contains("MASTER") || present->contains("EMASTER") ||
                                       present->contains("XMASTER"));
      std::set<long> keep;
      if (index_store_)
        for (const long fno : files)
          if (!mine.contains(fno) && (indexed || held_[name].contains(fno))) keep.insert(fno);
      _clear_folder(folder, keep, /*index_files=*/!index_store_);
      auto& numbers = numbers_[name];
      for (const auto& [sym, e] : own) numbers.emplace(sym, e.fno);
      existing_[name] = {};
      files = keep;
    }
    // A data file no index lists is none of the program's to take.
    held_[name].insert(files.begin(), files.end());
  } catch (const std::system_error& e) {
    existing_.erase(name);
    foreign_.erase(name);
    held_.erase(name);
    numbers_.erase(name);
    written_back_.erase(name);
    _lock(name, e);
  }
}

long MetaStockWriter::_next_fno(const std::string& folder) const {
  long top = 0;
  const auto existing = existing_.find(folder);
  const auto recs = recs_by_.find(folder);
  const auto held = held_.find(folder);
  if (existing != existing_.end())
    for (const auto& [sym, e] : existing->second) top = std::max(top, e.fno);
  if (recs != recs_by_.end())
    for (const auto& [sym, e] : recs->second) top = std::max(top, e.fno);
  if (held != held_.end() && !held->second.empty()) top = std::max(top, *held->second.rbegin());
  // An F number whose path holds something that is no file (util::not_a_file) is passed over.
  const fs::path dir = out_dir_ / folder;
  while (top < MAX_FNO && util::not_a_file(_data_path(dir, top + 1))) ++top;
  if (top < MAX_FNO) return top + 1;
  // Past the highest number a folder can list: the lowest that nothing holds.
  std::set<long> used;
  if (existing != existing_.end())
    for (const auto& [sym, e] : existing->second) used.insert(e.fno);
  if (recs != recs_by_.end())
    for (const auto& [sym, e] : recs->second) used.insert(e.fno);
  if (held != held_.end()) used.insert(held->second.begin(), held->second.end());
  for (long fno = 1; fno <= MAX_FNO; ++fno)
    if (!used.contains(fno) && !util::not_a_file(_data_path(dir, fno))) return fno;
  return 0;
}

void MetaStockWriter::_lock(const std::string& name, const std::system_error& err) {
  if (is_locked(name)) return;
  if (util::disk_refuses(err.code())) {
    refused_.emplace_back(name, err.code().message());
    warnings_.push_back(fmt::format("MetaStock folder {} could not be written ({}) and was not updated; it is "
                                    "written on the next run.",
                                    name, err.code().message()));
  } else {
    locked_.push_back(name);
    warnings_.push_back("MetaStock folder " + name +
                        " is in use by another program (usually MetaStock) and was not updated. Close it and "
                        "click Re-export only.");
  }
  ms_log().warning("MetaStock folder {} skipped: {}", name, err.what());
}

std::size_t MetaStockWriter::count_in(const std::string& name) const {
  return static_cast<std::size_t>(
      std::count_if(folder_of_.begin(), folder_of_.end(), [&](const auto& f) { return f.second == name; }));
}

std::vector<std::string> MetaStockWriter::symbols_in(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [sym, folder] : folder_of_)
    if (folder == name) out.push_back(sym);
  return out;
}

bool MetaStockWriter::is_locked(const std::string& name) const {
  return std::find(locked_.begin(), locked_.end(), name) != locked_.end() ||
         std::any_of(refused_.begin(), refused_.end(), [&](const auto& r) { return r.first == name; });
}

const std::string* MetaStockWriter::folder_for(const std::string& sym) const {
  auto it = folder_of_.find(sym);
  return it == folder_of_.end() ? nullptr : &it->second;
}

const StockEntry* MetaStockWriter::stored(const std::string& folder, const std::string& sym) const {
  auto it = existing_.find(folder);
  return it == existing_.end() ? nullptr : it->second.find(sym);
}

std::optional<std::int64_t> MetaStockWriter::last_date(const std::string& sym) const {
  const std::string* folder = folder_for(sym);
  if (!folder) return std::nullopt;
  if (is_locked(*folder)) return -1;
  if (const StockEntry* e = stored(*folder, sym)) return e->last;
  return std::nullopt;
}

bool MetaStockWriter::keep(const std::string& sym) {
  const std::string* folder = folder_for(sym);
  if (!folder || is_locked(*folder)) return true;
  const StockEntry* e = stored(*folder, sym);
  if (!e || !_file_ok(_data_path(out_dir_ / *folder, e->fno))) return false;
  recs_by_[*folder].set(sym, *e);
  return true;
}

bool MetaStockWriter::append(const std::string& sym, const std::string& name, const Bars& part) {
  const Appended a = append_file(sym, part);
  append_done(sym, name, a);
  return a.ok;
}

MetaStockWriter::Appended MetaStockWriter::append_file(const std::string& sym, const Bars& part) const {
  const std::string* folder = folder_for(sym);
  if (!folder || is_locked(*folder)) return {};
  const StockEntry* e = stored(*folder, sym);
  if (!e) return {false, std::nullopt, std::nullopt};
  const Bars rows = bars::after(part, e->last);
  try {
    const fs::path file = _data_path(out_dir_ / *folder, e->fno);
    // A form other than this writer's own is looked up again (and judged) by the append.
    const auto forms = forms_.find(*folder);
    const bool other_form = forms != forms_.end() && forms->second.contains(e->fno);
    AppendResult res = append_records(file, rows, e->last, other_form ? 0 : REC_LEN);
    if (!res.ok) {
      Appended out{false, std::nullopt, std::nullopt};
      if (!res.damage.empty()) out.damaged.emplace(file, std::move(res.damage));
      out.interrupted = res.interrupted;
      return out;
    }
  } catch (const std::invalid_argument&) {
    return {false, std::nullopt, std::nullopt};  // written whole instead, where add leaves the stock out and says why
  } catch (const std::system_error& err) {
    return {true, std::nullopt, err};  // the file is as it was; append_done skips the folder
  }
  return {true, StockEntry{e->fno, e->name, e->first, rows.empty() ? e->last : rows.last_date()}, std::nullopt};
}

void MetaStockWriter::append_done(const std::string& sym, const std::string& name, const Appended& a) {
  const std::string* folder = folder_for(sym);
  if (!folder) return;
  if (a.refused) _lock(*folder, *a.refused);
  if (!a.entry || is_locked(*folder)) return;
  StockEntry entry = *a.entry;
  if (!name.empty()) entry.name = name;
  recs_by_[*folder].set(sym, std::move(entry));
}

void MetaStockWriter::add(const std::string& sym, const std::string& name, const Bars& df) {
  const std::string* folder = folder_for(sym);
  if (!folder || df.empty() || is_locked(*folder)) return;
  const StockEntry* e = stored(*folder, sym);
  long fno = e ? e->fno : 0;
  if (fno == 0)
    if (const auto numbers = numbers_.find(*folder); numbers != numbers_.end())
      if (const auto it = numbers->second.find(sym); it != numbers->second.end()) fno = it->second;
  if (fno == 0) fno = _next_fno(*folder);
  if (fno == 0) {
    warnings_.push_back(fmt::format("{}: left out of MetaStock: folder {} lists every file number it can hold", sym,
                                    *folder));
    return;
  }
  if (char_count(sym) > 14) warnings_.push_back(sym + ": symbol longer than 14 characters, truncated in MetaStock");
  const fs::path file = _data_path(out_dir_ / *folder, fno);
  if (const auto code = util::not_a_file(file)) {
    not_files_.push_back({sym, file, std::system_error(*code, "cannot write " + file.string())});
    if (e) recs_by_[*folder].set(sym, *e);
    return;
  }
  try {
    write_data_file(file, df);
  } catch (const std::system_error& err) {
    _lock(*folder, err);
    return;
  } catch (const std::invalid_argument& err) {
    warnings_.push_back(fmt::format("{}: left out of MetaStock: {}", sym, err.what()));
    return;
  } catch (const std::length_error& err) {
    warnings_.push_back(fmt::format("{}: left out of MetaStock: {}", sym, err.what()));
    return;
  }
  recs_by_[*folder].set(sym, StockEntry{fno, name, df.d[0], df.last_date()});
  if (auto forms = forms_.find(*folder); forms != forms_.end()) forms->second.erase(fno);
}

namespace {

// "A", "A and B", "A, B, C, D, E and 3 more".
std::string few_names(const std::vector<std::string>& names) {
  constexpr std::size_t SHOWN = 5;
  std::string list;
  for (std::size_t i = 0; i < std::min(names.size(), SHOWN); ++i)
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  if (names.size() > SHOWN) list += fmt::format(" and {} more", names.size() - SHOWN);
  return list;
}

}  // namespace

void MetaStockWriter::_note_kept(const std::string& folder, const std::vector<RawEntry>& foreign) {
  const std::string key = kept_key(out_dir_, folder);
  const std::string was = index_store_ ? index_store_->get(key) : std::string();
  std::set<long> noted;
  for (const auto& rec : kept_from_json(was)) noted.insert(rec.entry.fno);
  const auto back_of = written_back_.find(folder);
  static const std::vector<std::string> none;
  const std::vector<std::string>& back = back_of == written_back_.end() ? none : back_of->second;
  std::vector<std::string> seen_now, seen_before;
  for (const auto& raw : foreign) {
    std::string name = shown_name(raw);
    if (std::find(back.begin(), back.end(), name) != back.end()) continue;  // named by the warning below
    (noted.contains(raw.entry.fno) ? seen_before : seen_now).push_back(std::move(name));
  }
  // The first time as a warning, after that as information: they are kept every time.
  const auto holds = [&](const std::vector<std::string>& names, std::string_view kept, std::string_view were) {
    return names.size() == 1
               ? fmt::format("MetaStock folder {} holds {}, which this program did not write; it {} as it is.",
                             printable(folder), names[0], kept)
               : fmt::format("MetaStock folder {} holds {} securities this program did not write ({}); they {} as "
                             "they are.",
                             printable(folder), names.size(), few_names(names), were);
  };
  if (!seen_now.empty()) {
    std::string message = holds(seen_now, "was kept", "were kept");
    ms_log().warning("{}", message);
    foreign_notes_.push_back(message);
    warnings_.push_back(std::move(message));
  }
  if (!seen_before.empty()) ms_log().info("{}", holds(seen_before, "is kept", "are kept"));
  if (!back.empty()) {
    std::string message = fmt::format(
        "MetaStock folder {}: a power cut had left an index file cut or emptied, and {} of another program {} "
        "written back into it as this program had recorded {}.",
        printable(folder), few_names(back), back.size() == 1 ? "was" : "were", back.size() == 1 ? "it" : "them");
    ms_log().warning("{}", message);
    foreign_notes_.push_back(message);
    warnings_.push_back(std::move(message));
  }
  if (!index_store_) return;
  if (const std::string text = kept_to_json(foreign); text != was && !(foreign.empty() && was.empty()))
    index_store_->set(key, text);
}

void MetaStockWriter::_fail(const std::string& folder, const std::string& what) {
  failed_.emplace_back(folder, what);
  std::string message = fmt::format(
      "MetaStock folder {} was not updated: {}. The record was written by another program: remove that security "
      "there (or move it to a folder of its own), then click Re-export only.",
      printable(folder), what);
  ms_log().error("{}", message);
  warnings_.push_back(std::move(message));
}

std::vector<std::string> MetaStockWriter::finish(bool complete) {
  for (const auto& folder : folders_) {
    if (is_locked(folder)) continue;
    MetaStockFolderIndex& recs = recs_by_[folder];
    static const MetaStockFolderIndex none;
    auto it = existing_.find(folder);
    const MetaStockFolderIndex& old = it == existing_.end() ? none : it->second;
    const fs::path dir = out_dir_ / folder;
    std::vector<long> gone;  // data files of stocks no longer in the folder
    for (const auto& [sym, e] : old) {
      if (recs.contains(sym)) continue;
      if (complete) {
        gone.push_back(e.fno);
      } else {
        recs.set(sym, e);
      }
    }
    std::vector<IndexEntry> records;
    records.reserve(recs.size());
    const auto forms = forms_.find(folder);
    for (const auto& [sym, e] : recs) {
      bool six = false;
      if (forms != forms_.end())
        if (const auto form = forms->second.find(e.fno); form != forms->second.end()) six = form->second == 24;
      records.push_back({e.fno, sym, e.name, e.first, e.last, six ? 6 : FIELDS});
    }
    std::sort(records.begin(), records.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return std::tie(a.fno, a.sym) < std::tie(b.fno, b.sym); });
    const auto kept = foreign_.find(folder);
    static const std::vector<RawEntry> no_entries;
    const std::vector<RawEntry>& foreign = kept == foreign_.end() ? no_entries : kept->second;
    try {
      const std::string text = folder_index_to_json(recs);
      _write_index(dir, records, foreign, own_listing_text(text));
      if (index_store_) index_store_->set(_key(folder), text);
      _note_kept(folder, foreign);
    } catch (const std::system_error& e) {
      _lock(folder, e);
      continue;
    } catch (const std::logic_error& e) {  // a record that cannot be stored: nothing was written
      _fail(folder, e.what());
      continue;
    }
    // Only once the index files no longer list them: a folder whose index files the disk
    // refuses keeps every file its old ones list.
    for (const long fno : gone) {
      try {
        _unlink(_data_path(dir, fno), 5);
      } catch (const std::system_error&) {
        // The entry is dropped all the same; the file is an orphan no index lists.
      }
    }
  }
  return warnings_;
}

}  // namespace kestrix::exporters::metastock
