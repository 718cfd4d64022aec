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
    return {false, fmt::format("it holds {} bytes, too few for its header", st.st_size)};
  const long last = static_cast<long>(get_u16(head + 2));
  const auto rec_off = static_cast<off_t>(len);
  if (st.st_size != rec_off * last)
    return {false, fmt::format("it holds {} bytes, not the {} records of {} bytes its header counts", st.st_size, last, len)};

  // Only bars after the file's last record, so an append repeated after an interrupted
  // export does not write its days twice.
  std::size_t from = 0;
  if (last >= 2) {
    unsigned char rec[4];
    if (pread_full(fd.get(), reinterpret_cast<char*>(rec), 4, rec_off * (last - 1)) != 4) return {};
    std::string problem;
    const auto file_last = record_day(rec, last - 1, last - 1, problem);
    if (!file_last) return {false, problem};
    if (ends_in_lost_page(fd.get(), st.st_size, rec_off))
      return {false, fmt::format("record {} of {} ends in the zeros a lost write leaves", last - 1, last - 1)};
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

void _write_index(const fs::path& folder, const std::vector<IndexEntry>& recs, const std::vector<RawEntry>& kept) {
  std::vector<RawEntry> all;
  all.reserve(recs.size() + kept.size());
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
      all.push_back({e, std::move(m), std::move(em), {}});
    } else {
      std::string xm = _xmaster_record(e.fno, e.sym, e.name, e.first, e.last);
      if (six) xm[70] = 0x3F;
      all.push_back({e, {}, {}, std::move(xm)});
    }
  }
  for (const auto& k : kept) {
    check_fno(k.entry.fno, MAX_FNO, "an index file");
    RawEntry r = k;
    if (r.entry.fno <= MAX_MASTER && r.emaster.empty()) {
      const auto& e = r.entry;
      r.emaster = _emaster_record(e.fno, e.sym, e.name, e.first, e.last);
      r.emaster[6] = r.master.size() > 4 ? r.master[4] : static_cast<char>(FIELDS);
    }
    all.push_back(std::move(r));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const RawEntry& a, const RawEntry& b) { return a.entry.fno < b.entry.fno; });
  std::string master, emaster, xmaster;
  long n = 0, top = 0, xn = 0, top_all = 0;
  for (const auto& r : all) {
    top_all = std::max(top_all, r.entry.fno);
    if (r.entry.fno <= MAX_MASTER) {
      master += r.master;
      emaster += r.emaster;
      ++n;
      top = std::max(top, r.entry.fno);
    } else {
      xmaster += r.xmaster;
      ++xn;
    }
  }
  std::string mh(MASTER_LEN, '\0');
  put_u16(mh, 0, static_cast<std::uint32_t>(n));
  put_u16(mh, 2, static_cast<std::uint32_t>(top));
  std::string eh(EMASTER_LEN, '\0');
  put_u16(eh, 0, static_cast<std::uint32_t>(n));
  put_u16(eh, 2, static_cast<std::uint32_t>(top));
  write_whole(folder / "MASTER", mh + master);
  write_whole(folder / "EMASTER", eh + emaster);
  if (xn == 0) {
    if (util::disk().remove(folder / "XMASTER") != 0 && errno != ENOENT)
      util::throw_errno("cannot delete", folder / "XMASTER");
    return;
  }
  std::string xh(XMASTER_LEN, '\0');
  xh[0] = static_cast<char>(0x5D);
  xh[1] = static_cast<char>(0xFE);
  xh[2] = 'X';
  xh[3] = 'M';
  put_u16(xh, 10, static_cast<std::uint32_t>(xn));
  put_u16(xh, 14, static_cast<std::uint32_t>(xn));
  // The next free F number, as charting programs read it: one they write must not land on ours.
  put_u16(xh, 18, static_cast<std::uint32_t>(top_all + 1));
  write_whole(folder / "XMASTER", xh + xmaster);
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
  if (auto m = read_if_exists(folder / "MASTER")) {
    const auto* p = reinterpret_cast<const unsigned char*>(m->data());
    const std::size_t count = m->size() < 2 ? 0 : get_u16(p);
    for (std::size_t i = 1; i <= count && MASTER_LEN * (i + 1) <= m->size(); ++i) {
      const unsigned char* r = p + MASTER_LEN * i;
      if (r[0] == 0) continue;
      out.push_back({r[0], _clean(m->substr(MASTER_LEN * i + 36, 14)),
                     _clean(m->substr(MASTER_LEN * i + 7, 16)), date_or_zero(r + 25), date_or_zero(r + 29)});
    }
  }
  if (auto x = read_if_exists(folder / "XMASTER")) {
    const auto* p = reinterpret_cast<const unsigned char*>(x->data());
    const std::size_t count = x->size() < 12 ? 0 : get_u16(p + 10);
    for (std::size_t i = 1; i <= count && XMASTER_LEN * (i + 1) <= x->size(); ++i) {
      const unsigned char* r = p + XMASTER_LEN * i;
      out.push_back({static_cast<long>(get_u16(r + 65)), _clean(x->substr(XMASTER_LEN * i + 1, 14)),
                     _clean(x->substr(XMASTER_LEN * i + 16, 45)), get_u32(r + 80), get_u32(r + 116)});
    }
  }
  return out;
}

std::vector<RawEntry> read_raw_entries(const fs::path& folder) {
  std::vector<RawEntry> out;
  std::vector<IndexEntry> entries = read_folder_entries(folder);
  if (entries.empty()) return out;
  // Each entry with the first record of its F number in its own index file.
  const auto m = read_if_exists(folder / "MASTER");
  const auto e = read_if_exists(folder / "EMASTER");
  const auto x = read_if_exists(folder / "XMASTER");
  auto record = [](const std::optional<std::string>& file, std::size_t len, std::size_t at_fno, bool wide,
                   long fno) -> std::string {
    if (!file) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(file->data());
    for (std::size_t at = len; at + len <= file->size(); at += len)
      if ((wide ? static_cast<long>(get_u16(p + at + at_fno)) : static_cast<long>(p[at + at_fno])) == fno)
        return file->substr(at, len);
    return {};
  };
  std::set<long> seen;
  for (auto& entry : entries) {
    if (!seen.insert(entry.fno).second) continue;
    RawEntry r{std::move(entry), {}, {}, {}};
    if (r.entry.fno <= MAX_MASTER) {
      r.master = record(m, MASTER_LEN, 0, false, r.entry.fno);
      r.emaster = record(e, EMASTER_LEN, 2, false, r.entry.fno);
      if (r.master.empty()) continue;
    } else {
      r.xmaster = record(x, XMASTER_LEN, 65, true, r.entry.fno);
      if (r.xmaster.empty()) continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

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

void _clear_folder(const fs::path& folder, const std::set<long>& keep) {
  util::make_folders(folder);
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.symlink_status().type() == fs::file_type::directory) continue;
    if (!_is_ms_file(entry.path())) continue;
    if (const long fno = fno_of(entry.path()); fno != 0 && keep.contains(fno)) continue;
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

MetaStockFolderIndex folder_index_from_json(std::string_view text) {
  MetaStockFolderIndex out;
  nlohmann::ordered_json j;
  try {
    j = util::parse_json(text);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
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
  return !index_store_->get(_key(own)).empty();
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
    MetaStockFolderIndex stored;
    if (index_store_) {
      std::string text = index_store_->get(_key(name));
      stored = folder_index_from_json(text.empty() ? "{}" : text);
    }
    // Entries of the index files that the stored index does not hold are another program's. A
    // folder without a usable stored index (lost, or index files written before the disk refused
    // the rest) keeps those whose symbol is none of the folder's own stocks. A writer without an
    // index store is given folders that are wholly its own.
    std::set<long> ours, kept;
    for (const auto& [sym, e] : stored) ours.insert(e.fno);
    std::vector<RawEntry> foreign;
    if (index_store_)
      for (auto& raw : read_raw_entries(folder))
        if (!ours.contains(raw.entry.fno) && !(stored.empty() && in_folder(raw.entry.sym, name))) {
          kept.insert(raw.entry.fno);
          foreign.push_back(std::move(raw));
        }
    foreign_[name] = std::move(foreign);
    bool trusted = !stored.empty() && fs::is_regular_file(folder / "MASTER");
    if (trusted) {
      // One listing of the folder instead of a lookup per data file.
      std::error_code ec;
      const auto present = util::folder_names(folder, ec);
      for (auto it = stored.begin(); trusted && it != stored.end(); ++it)
        trusted = present && present->contains(_data_path(folder, it->second.fno).filename().string());
    }
    if (trusted) {
      existing_[name] = std::move(stored);
      auto& forms = forms_[name];
      for (const auto& [fno, form] : listed_forms(folder))
        if (form.length != REC_LEN || form.fields != FIELDS) forms[fno] = static_cast<std::size_t>(form.length);
    } else {
      _clear_folder(folder, kept);
      existing_[name] = {};
    }
  } catch (const std::system_error& e) {
    existing_.erase(name);
    foreign_.erase(name);
    _lock(name, e);
  }
}

long MetaStockWriter::_next_fno(const std::string& folder) const {
  long top = 0;
  if (auto it = existing_.find(folder); it != existing_.end())
    for (const auto& [sym, e] : it->second) top = std::max(top, e.fno);
  if (auto it = recs_by_.find(folder); it != recs_by_.end())
    for (const auto& [sym, e] : it->second) top = std::max(top, e.fno);
  if (auto it = foreign_.find(folder); it != foreign_.end())
    for (const auto& raw : it->second) top = std::max(top, raw.entry.fno);
  // An F number whose path holds something that is no file (util::not_a_file) is passed over.
  while (util::not_a_file(_data_path(out_dir_ / folder, top + 1))) ++top;
  return top + 1;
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
  const long fno = e ? e->fno : _next_fno(*folder);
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

void MetaStockWriter::_note_kept(const std::string& folder, const std::vector<RawEntry>& foreign) {
  std::vector<long> fnos;
  for (const auto& raw : foreign) fnos.push_back(raw.entry.fno);
  std::sort(fnos.begin(), fnos.end());
  const std::string text = nlohmann::ordered_json(fnos).dump();
  std::set<long> noted;
  if (index_store_) {
    const std::string was = index_store_->get(kept_key(out_dir_, folder));
    const auto j = nlohmann::ordered_json::parse(was.empty() ? "[]" : was, nullptr, false);
    if (j.is_array())
      for (const auto& v : j)
        if (v.is_number_integer()) noted.insert(v.get<long>());
  }
  std::vector<std::string> named;
  for (const auto& raw : foreign)
    if (!noted.contains(raw.entry.fno))
      named.push_back(raw.entry.sym.empty() ? fmt::format("F{}", raw.entry.fno) : raw.entry.sym);
  if (!named.empty()) {
    constexpr std::size_t SHOWN = 5;
    std::string list;
    for (std::size_t i = 0; i < std::min(named.size(), SHOWN); ++i)
      list += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + named[i];
    if (named.size() > SHOWN) list += fmt::format(" and {} more", named.size() - SHOWN);
    const std::string message =
        named.size() == 1
            ? fmt::format("MetaStock folder {} holds {}, which this program did not write; it was kept as it is.",
                          folder, list)
            : fmt::format("MetaStock folder {} holds {} securities this program did not write ({}); they were kept "
                          "as they are.",
                          folder, named.size(), list);
    warnings_.push_back(message);
    ms_log().warning("{}", message);
  }
  if (index_store_ && (!named.empty() || noted.size() != fnos.size()))
    index_store_->set(kept_key(out_dir_, folder), text);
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
    const std::vector<RawEntry>& foreign = kept == foreign_.end() ? std::vector<RawEntry>{} : kept->second;
    try {
      _write_index(dir, records, foreign);
      if (index_store_) index_store_->set(_key(folder), folder_index_to_json(recs));
      _note_kept(folder, foreign);
    } catch (const std::system_error& e) {
      _lock(folder, e);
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
